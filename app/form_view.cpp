/*
 * Builds the Qt widgets for the administration form and lays them out in its pages. The
 * constructor puts three pages, each in a scrolling PageArea, into a tab widget; the third page
 * holds a second tab widget with two more pages. Below the tabs it adds the waiting line, and it
 * parks cmdOK and CommonDialog1 in a hidden widget. Every builder reads its controls from the
 * shared form_ reference, and controls that overlap share one grid cell through stack. Once
 * everything is built, controls with a positive z are raised in that order. On the previous-year
 * page, an event filter moves the year label over its placeholder in the wrapped warning line, one
 * event-loop turn later.
 */
#include "app/form_view.h"

#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

#include "app/widgets.h"

namespace app {

namespace {

// Converted by px in versionBox, so the box width follows the same scale as the rest of the form.
constexpr int kVersionColumn = 840;  // twips: the width of the version boxes

// Puts widgets in one cell, one over the other (the last added on top).
QWidget* stack(QWidget* parent, std::initializer_list<QWidget*> layers) {
  // The cell's zero margins keep every layer exactly over the same rectangle, so a covering layer
  // hides the one below it completely.
  auto* cell = new QWidget(parent);
  auto* grid = new QGridLayout(cell);
  grid->setContentsMargins(0, 0, 0, 0);
  for (QWidget* w : layers) {
    // Reparenting puts each widget above the cell's earlier children, which is what puts the last
    // layer on top; a widget made with another parent is moved here.
    w->setParent(cell);
    grid->addWidget(w, 0, 0);
  }
  return cell;
}

// Returns the box it is given, so it can wrap a factory call inside addWidget.
QLineEdit* versionBox(QLineEdit* box) {
  box->setFixedWidth(px(kVersionColumn));
  return box;
}

// A page of the form in an area of its own that scrolls where the window leaves the page
// less height than it needs (a small screen, a large font). The page keeps at least the
// size it needs; the area is as wide as the page and the scroll bar beside it, so that
// nothing of the page's width is cut, and asks for the page's whole height.
class PageArea : public QScrollArea {
 public:
  explicit PageArea(QWidget* page) {
    setObjectName("pageArea");
    setFrameShape(QFrame::NoFrame);
    // Resizable, so the page grows with the area whenever the area is larger than the page's
    // minimum.
    setWidgetResizable(true);
    // No horizontal bar is needed, because both size hints add the vertical bar's width to the
    // page's width.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWidget(page);
  }

  // For a page that needs 600 x 900 and a 16-pixel bar, this asks for 616 x 900.
  QSize sizeHint() const override { return widget()->minimumSizeHint() + QSize(barWidth(), 0); }
  // Only the width is kept whole; the height is the scroll area's own small minimum, so the window
  // can be shorter than the page and the page scrolls.
  QSize minimumSizeHint() const override {
    return QSize(widget()->minimumSizeHint().width() + barWidth(), QScrollArea::minimumSizeHint().height());
  }

 private:
  // Counted whether or not the bar is showing at the moment, so the width never jumps when the bar
  // appears.
  int barWidth() const { return style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, verticalScrollBar()); }
};

}  // namespace

// Keeps a reference only, so the form must outlive the view: the destructor still touches its
// controls.
FormView::FormView(common::SysAdminForm& form, QWidget* parent) : QWidget(parent), form_(form) {
  setObjectName(fromStd(form.name()));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  QTabWidget* tabs = makeTabs(form.SSIndexTab1, this,
                              {new PageArea(buildSetupPage()), new PageArea(buildClearingPage()),
                               new PageArea(buildImportPage())});
  layout->addWidget(tabs);
  // The waiting line, shown only while a job waits, keeps the margins of the pages' text.
  QLabel* waiting = makeLabel(form.lblWaiting, this);
  const int margin = style()->pixelMetric(QStyle::PM_LayoutLeftMargin);
  // With a 9-pixel layout margin, this gives 9 at the sides and 3 above and below.
  waiting->setContentsMargins(margin, margin / 3, margin, margin / 3);
  layout->addWidget(waiting);
  // Built before the raising loop, so findChild can also reach the hidden widgets.
  buildOutsideTheVisibleArea();

  // What was brought to the front at creation is shown in front.
  std::vector<ui::Control*> raised;
  for (ui::Control* c : form.controls()) {
    if (c->z() > 0) raised.push_back(c);
  }
  // Sorted ascending, so the highest z is raised last and ends on top. For example, z values 2 and
  // 1 raise the z-1 control first and then the z-2 control. Controls left at z 0 keep the order
  // they were created in.
  std::sort(raised.begin(), raised.end(), [](ui::Control* a, ui::Control* b) { return a->z() < b->z(); });
  for (ui::Control* c : raised) {
    // Widgets are matched by object name against fullName(); a control with no widget of that name
    // is skipped.
    if (auto* w = findChild<QWidget*>(fromStd(c->fullName()))) w->raise();
  }
}

FormView::~FormView() {
  // Clears every control's observer while the form, which outlives this view, still holds them.
  for (ui::Control* c : form_.controls()) c->setObserver(nullptr);
}

QSize FormView::sizeHint() const {
  // The designed size at the font shown, and no smaller than the pages need to show whole.
  const QSize designed(px(common::SysAdminForm::kWidth), px(common::SysAdminForm::kHeight));
  // Takes the larger value in each direction. For example, a designed 800 x 600 against a layout
  // hint of 820 x 550 gives 820 x 600.
  return designed.expandedTo(QWidget::sizeHint());
}

// ---------------------------------------------------------------- page 0

QWidget* FormView::buildSetupPage() {
  common::SysAdminForm& f = form_;
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);

  // The system database.
  QGroupBox* frame2 = makeFrame(f.Frame2, page);
  auto* g2 = new QGridLayout(frame2);
  g2->addWidget(makeLabel(f.lblLabels(0), frame2), 0, 0);
  g2->addWidget(makeLabel(f.lblLabels(17), frame2), 0, 1);
  g2->addWidget(makePathBox(f.txtUserMainDB, frame2), 1, 0);
  g2->addWidget(versionBox(makeTextBox(f.txtQarnSysAdminDBVersion, frame2)), 1, 1);
  // Row 2 holds the locate button, spanning both columns and aligned right, under the path and
  // version.
  g2->addWidget(makeButton(f.cmdLocateSystemDB, frame2), 2, 0, 1, 2, Qt::AlignRight);
  // Only the path column stretches; the version box has a fixed width.
  g2->setColumnStretch(0, 1);
  layout->addWidget(frame2);

  // The master databases.
  QGroupBox* frame3 = makeFrame(f.Frame3, page);
  auto* g3 = new QGridLayout(frame3);
  g3->addWidget(makeLabel(f.lblLabels(8), frame3), 0, 3);
  // name and file are indices into lblLabels for the row's two labels.
  struct Row {
    int name, file;
    ui::TextBox& path;
    ui::TextBox& version;
  };
  int r = 1;
  // The rows fill grid rows 1 to 3, below the version heading in row 0, so r is 4 when the button
  // is added after the loop.
  for (const Row& row : {Row{9, 11, f.txtQarnDB, f.txtQarnDBVersion}, Row{4, 3, f.txtQarnTrustDB, f.txtQarnTrustDBVersion},
                         Row{10, 12, f.txtQarnCompDB, f.txtQarnCompDBVersion}}) {
    g3->addWidget(makeLabel(f.lblLabels(row.name), frame3), r, 0);
    g3->addWidget(makeLabel(f.lblLabels(row.file), frame3), r, 1);
    g3->addWidget(makePathBox(row.path, frame3), r, 2);
    g3->addWidget(versionBox(makeTextBox(row.version, frame3)), r, 3);
    ++r;
  }
  g3->addWidget(makeButton(f.cmdLocateClientDB, frame3), r, 0, 1, 4, Qt::AlignRight);
  g3->setColumnStretch(2, 1);
  layout->addWidget(frame3);

  // The user names; Frame1 lies across the row of the four buttons.
  QGroupBox* frame4 = makeFrame(f.Frame4, page);
  auto* g4 = new QGridLayout(frame4);
  QListView* list1 = makeListBox(f.List1, frame4);
  // Keeps the list usable when the page is squeezed and scrolls.
  list1->setMinimumHeight(px(900));
  g4->addWidget(makeLabel(f.lblLabels(2), frame4, list1), 0, 0);
  g4->addWidget(makeLabel(f.lblLabels(1), frame4), 0, 1);
  // The list spans rows 1 and 2, and row 2 takes the extra height, so the list grows while the
  // user-name box stays at the top of column 1.
  g4->addWidget(list1, 1, 0, 2, 1);
  g4->addWidget(makeTextBox(f.txtUserName, frame4), 1, 1);
  g4->setRowStretch(2, 1);
  auto* buttonRow = new QWidget(frame4);
  auto* buttons = new QHBoxLayout(buttonRow);
  buttons->setContentsMargins(0, 0, 0, 0);
  for (ui::CommandButton* b : {&f.cmdAddNew, &f.cmdEdit, &f.cmdDelete, &f.cmdUpdate}) {
    buttons->addWidget(makeButton(*b, buttonRow));
  }
  QGroupBox* frame1 = makeFrame(f.Frame1, frame4);
  auto* g1 = new QVBoxLayout(frame1);
  g1->setContentsMargins(4, 2, 4, 2);
  QLabel* lockedText = makeLabel(f.Label1(1), frame1);
  // Room for two lines of the locked text, plus 2 pixels.
  lockedText->setMinimumHeight(2 * lockedText->fontMetrics().lineSpacing() + 2);
  g1->addWidget(lockedText);
  // Frame1 comes second in the stack, so it lies over the row of four buttons in row 3 across both
  // columns.
  g4->addWidget(stack(frame4, {buttonRow, frame1}), 3, 0, 1, 2);
  g4->setColumnStretch(0, 1);
  g4->setColumnStretch(1, 1);
  // Frame4 alone stretches, so it takes the page's spare height.
  layout->addWidget(frame4, 1);

  // Backup and restore; the busy animation covers the frame while it plays.
  QGroupBox* frame11 = makeFrame(f.Frame11, page);
  auto* g11 = new QHBoxLayout(frame11);
  g11->addStretch();
  g11->addWidget(makeButton(f.cmdBackUp, frame11));
  g11->addStretch();
  g11->addWidget(makeButton(f.cmdRestore, frame11));
  g11->addStretch();
  // The animation is the last layer, so it lies over the backup and restore buttons.
  layout->addWidget(stack(page, {frame11, makeAnimation(f.Animation2, page)}));
  return page;
}

// ---------------------------------------------------------------- page 1

QWidget* FormView::buildClearingPage() {
  common::SysAdminForm& f = form_;
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  struct ListFrame {
    ui::Frame& frame;
    ui::ListBox& list;
  };
  for (const ListFrame& lf : {ListFrame{f.Frame5, f.lstUsersLoggedOn}, ListFrame{f.Frame6, f.lstPersDataOpen},
                              ListFrame{f.Frame7, f.lstTrustDataOpen}, ListFrame{f.Frame8, f.lstCompDataOpen}}) {
    QGroupBox* frame = makeFrame(lf.frame, page);
    auto* v = new QVBoxLayout(frame);
    QListView* list = makeListBox(lf.list, frame);
    // Half the designed list height. For example, a designed height of 1200 gives px(1200)/2. The
    // four frames all have stretch 1, so they share the spare height equally.
    list->setMinimumHeight(px(lf.list.geometry().height) / 2);
    v->addWidget(list);
    layout->addWidget(frame, 1);
  }
  auto* row = new QHBoxLayout;
  // Given the designed width and aligned to the bottom of the row.
  row->addWidget(makeButton(f.cmdClearUsers, page, px(f.cmdClearUsers.geometry().width)), 0, Qt::AlignBottom);
  row->addStretch();
  row->addWidget(makeButton(f.cmdClearSelectedUser, page, px(f.cmdClearSelectedUser.geometry().width)));
  layout->addLayout(row);
  return page;
}

// ---------------------------------------------------------------- page 2

QWidget* FormView::buildImportPage() {
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  // The import page holds only this nested tab widget.
  layout->addWidget(makeTabs(form_.SSIndexTab2, page, {buildMergePage(), buildPreviousYearPage()}));
  return page;
}

QWidget* FormView::buildMergePage() {
  common::SysAdminForm& f = form_;
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  struct Row {
    int name, file;
    ui::TextBox& path;
    ui::TextBox& version;
  };
  // Heading in row 0, column 3, over the version column; the database rows start at row 1. The
  // grid is returned so the caller can add more below.
  auto databaseRows = [&](QGroupBox* frame, int heading, std::initializer_list<Row> rows) {
    auto* g = new QGridLayout(frame);
    g->addWidget(makeLabel(f.lblLabels(heading), frame), 0, 3);
    int r = 1;
    for (const Row& row : rows) {
      g->addWidget(makeLabel(f.lblLabels(row.name), frame), r, 0);
      g->addWidget(makeLabel(f.lblLabels(row.file), frame), r, 1);
      g->addWidget(makePathBox(row.path, frame), r, 2);
      g->addWidget(versionBox(makeTextBox(row.version, frame)), r, 3);
      ++r;
    }
    g->setColumnStretch(2, 1);
    return g;
  };

  QGroupBox* frame9 = makeFrame(f.Frame9, page);
  databaseRows(frame9, 16,
               {Row{15, 13, f.txtQarnDBImport, f.txtQarnDBVersionImport},
                Row{5, 6, f.txtQarnTrustDBImport, f.txtQarnTrustDBVersionImport},
                Row{14, 7, f.txtQarnCompDBImport, f.txtQarnCompDBVersionImport}});
  layout->addWidget(frame9);

  QGroupBox* frame10 = makeFrame(f.Frame10, page);
  QGridLayout* g10 = databaseRows(frame10, 23,
                                  {Row{22, 20, f.txtQarnDBImportSource, f.txtQarnDBVersionImportSource},
                                   Row{21, 19, f.txtQarnCompDBImportSource, f.txtQarnCompDBVersionImportSoure}});
  // Frame10 has two rows (1 and 2), so its locate button goes in row 3, across all four columns.
  g10->addWidget(makeButton(f.cmdLocateImportDBs, frame10), 3, 0, 1, 4, Qt::AlignRight);
  layout->addWidget(frame10);

  QPushButton* importNow = makeButton(f.cmdImportNow, page);
  importNow->setMinimumWidth(px(f.cmdImportNow.geometry().width));
  layout->addSpacing(8);
  layout->addWidget(importNow, 0, Qt::AlignHCenter);
  QWidget* animation = makeAnimation(f.Animation1, page);
  animation->setMinimumHeight(px(f.Animation1.geometry().height) / 2);
  layout->addWidget(animation);
  // The merge's bar with its scale, under the animation: the form's design places its
  // frame below what the window shows, where no one could see the merge's progress.
  QGroupBox* frame12 = makeFrame(f.Frame12, page);
  auto* g12 = new QVBoxLayout(frame12);
  g12->addWidget(makeProgressBar(f.HScroll1, frame12));
  g12->addWidget(makeScaleLabel(f.Label3, frame12));
  g12->addWidget(makeScaleLabel(f.Label2(0), frame12));
  layout->addWidget(frame12);
  // Pushes everything to the top of the page when it is taller than its content.
  layout->addStretch();
  return page;
}

QWidget* FormView::buildPreviousYearPage() {
  common::SysAdminForm& f = form_;
  auto* page = new QWidget;
  // The content gets a widget of its own because the warning cover later shares the page's single
  // grid cell with it.
  auto* content = new QWidget(page);
  auto* layout = new QVBoxLayout(content);

  layout->addWidget(makeLabel(f.Label7, content));
  auto* kinds = new QHBoxLayout;
  // Option buttons 0 to 2 in one row, with the spare width after them.
  for (int i = 0; i < 3; ++i) kinds->addWidget(makeOptionButton(f.optWhichDBImport(i), content));
  kinds->addStretch();
  layout->addLayout(kinds);

  auto* listRow = new QHBoxLayout;
  listRow->addWidget(makeListBox(f.lstPrevYear, content), 1);
  auto* buttons = new QVBoxLayout;
  for (ui::CommandButton* b : {&f.cmdLocateDB, &f.cmdImpSelAss, &f.cmdImpWholeDB}) {
    buttons->addWidget(makeButton(*b, content));
  }
  buttons->addStretch();
  listRow->addLayout(buttons);
  layout->addLayout(listRow, 1);

  // The details of the selected assessment, one frame per kind, and the progress display,
  // all in the same place below the list.
  QGroupBox* pers = makeFrame(f.frmPersImport, content);
  auto* gp = new QGridLayout(pers);
  gp->addWidget(makeLabel(f.Label1(0), pers), 0, 0);
  gp->addWidget(makeTextBox(f.Text1, pers), 0, 1);
  gp->addWidget(makeLabel(f.Label1(2), pers), 1, 0);
  gp->addWidget(makeTextBox(f.Text2, pers), 1, 1);
  gp->addWidget(makeLabel(f.Label1(3), pers), 2, 0);
  gp->addWidget(makeTextBox(f.Text3, pers), 2, 1);
  gp->setColumnStretch(1, 1);

  QGroupBox* trust = makeFrame(f.fraTrustImport, content);
  auto* gt = new QGridLayout(trust);
  gt->addWidget(makeLabel(f.Label1(7), trust), 0, 0);
  gt->addWidget(makeLabel(f.Label11, trust), 0, 1);
  gt->addWidget(makeTextBox(f.Text8, trust), 0, 2);
  gt->addWidget(makeLabel(f.Label1(6), trust), 1, 0);
  gt->addWidget(makeLabel(f.Label1(9), trust), 1, 1);
  gt->addWidget(makeTextBox(f.Text7, trust), 1, 2);
  gt->addWidget(makeLabel(f.Label9, trust), 2, 0);
  gt->addWidget(makeLabel(f.Label1(40), trust), 2, 1);
  gt->addWidget(makeTextBox(f.Text6, trust), 2, 2);
  gt->setColumnStretch(2, 1);

  QGroupBox* comp = makeFrame(f.fraCompImport, content);
  auto* gc = new QGridLayout(comp);
  gc->addWidget(makeLabel(f.Label1(5), comp), 0, 0);
  gc->addWidget(makeTextBox(f.Text5, comp), 0, 1);
  gc->addWidget(makeLabel(f.Label1(4), comp), 1, 0);
  gc->addWidget(makeTextBox(f.Text4, comp), 1, 1);
  gc->setRowStretch(2, 1);
  gc->setColumnStretch(1, 1);

  QGroupBox* progress = makeFrame(f.fraProgressBar, content);
  auto* gb = new QVBoxLayout(progress);
  gb->setSpacing(0);
  gb->addStretch();
  gb->addWidget(makeScaleLabel(f.Label6, progress));
  gb->addWidget(makeScaleLabel(f.Label2(1), progress));
  gb->addWidget(makeProgressBar(f.HScroll2, progress));
  gb->addStretch();

  // Progress is the last layer, so it lies on top wherever several frames are visible at once.
  layout->addWidget(stack(content, {trust, comp, pers, progress}));

  // The warning that covers the page until Continue is pressed.
  QGroupBox* cover = makeFrame(f.Frame13, page);
  auto* gw = new QVBoxLayout(cover);
  gw->addWidget(makeLabel(f.Label4, cover));
  gw->addStretch();
  warningLine_ = makeWrappedLabel(f.Label5(1), cover);
  gw->addWidget(warningLine_);
  // The caption text that the wrapped warning line is searched for, in order to place the year
  // label over it.
  warningPlaceholder_ = plainCaption(f.Label5(3).caption());
  // Not added to any layout; placeLabelOverWarning sets its geometry inside the cover.
  warningYear_ = makeLabel(f.Label5(3), cover);  // placed by hand over the end of Label5(1)
  // Fills its background so the placeholder text underneath does not show through.
  warningYear_->setAutoFillBackground(true);
  // Kept to one line, so its width matches the horizontalAdvance measured for it.
  warningYear_->setWordWrap(false);
  gw->addStretch();
  gw->addWidget(makeLabel(f.Label5(0), cover));
  gw->addWidget(makeLabel(f.Label5(2), cover));
  gw->addWidget(makeButton(f.cmdContinueImport, cover), 0, Qt::AlignHCenter);
  gw->addStretch();
  // Both labels are watched, since a move or resize of either one changes where the year label
  // should go.
  warningLine_->installEventFilter(this);
  warningYear_->installEventFilter(this);

  auto* grid = new QGridLayout(page);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->addWidget(content, 0, 0);
  // Added after the content in the same cell, so the cover lies over the whole page.
  grid->addWidget(cover, 0, 0);
  return page;
}

// cmdOK lies below the form's visible area: it exists but is never seen.
void FormView::buildOutsideTheVisibleArea() {
  common::SysAdminForm& f = form_;
  auto* below = new QWidget(this);
  below->setObjectName("belowTheVisibleArea");
  // Hidden, and it is not in the layout, so it takes no room in the view.
  below->hide();
  auto* layout = new QVBoxLayout(below);
  layout->addWidget(makeButton(f.cmdOK, below));
  makePlaceholder(f.CommonDialog1, below);
}

bool FormView::eventFilter(QObject* watched, QEvent* event) {
  if ((watched == warningLine_ || watched == warningYear_) &&
      (event->type() == QEvent::Resize || event->type() == QEvent::Move || event->type() == QEvent::Show ||
       event->type() == QEvent::FontChange)) {
    // After the event has been handled, so that the wrap is up to date.
    QTimer::singleShot(0, this, [this] { placeLabelOverWarning(); });
  }
  // Never consumes the event; it only watches.
  return QWidget::eventFilter(watched, event);
}

// Label5(3) lies over the year placeholder at the end of Label5(1) and names the year there.
void FormView::placeLabelOverWarning() {
  // Both pointers are null until the previous-year page has been built.
  if (warningLine_ == nullptr || warningYear_ == nullptr) return;
  const QRect part = warningLine_->rectOf(warningPlaceholder_);
  // A null rectangle (placeholder not found) leaves the year label where it is.
  if (part.isNull()) return;
  const QFontMetrics fm(warningYear_->font());
  // For example, a 40-pixel placeholder and a 52-pixel year text give a width of 60.
  const int width = std::max(part.width(), fm.horizontalAdvance(warningYear_->text())) + 8;
  const int height = std::max(part.height(), fm.height()) + 2;
  // The centre is mapped from the warning line into the year label's parent, the cover, because
  // setGeometry takes the parent's coordinates.
  const QPoint centre = warningLine_->mapTo(warningYear_->parentWidget(), part.center());
  // For example, a centre of (200, 100) with a size of 60 x 18 gives the rectangle (170, 91, 60,
  // 18).
  const QRect place(centre.x() - width / 2, centre.y() - height / 2, width, height);
  // Setting the geometry sends move and resize events back to the filter; skipping a setGeometry
  // that changes nothing ends that round.
  if (warningYear_->geometry() != place) warningYear_->setGeometry(place);
  // Keeps it above the warning line, its sibling in the cover.
  warningYear_->raise();
}

}  // namespace app
