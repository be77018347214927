// The window on the offscreen platform shows every caption whole: at the size it opens
// with and at its minimum size, at the default font and at a font one third larger, on
// every page and inner page, each widget has the room its caption needs (measured with
// the widget's own font and the style's margins) and no tab bar needs scroll arrows.
// Path boxes show the end of a path that does not fit.
#include <gtest/gtest.h>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOption>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/form_view.h"
#include "app/main_window.h"
#include "app/widgets.h"
#include "shell/main_frame.h"
#include "shell/startup.h"
#include "support/temp_dir.h"
#include "ui/scripted_host.h"

namespace {

std::string describe(const QWidget* w) {
  std::string name = w->objectName().toStdString();
  for (const QWidget* p = w->parentWidget(); name.empty() && p != nullptr; p = p->parentWidget()) {
    if (!p->objectName().isEmpty()) name = p->objectName().toStdString() + "/" + w->metaObject()->className();
  }
  return name.empty() ? w->metaObject()->className() : name;
}

std::string sizeText(QSize s) { return std::to_string(s.width()) + "x" + std::to_string(s.height()); }

// Every visible widget under `root` whose caption does not fit in the room the widget has,
// as "name "caption": needs WxH, has WxH".
std::vector<std::string> cutCaptions(QWidget& root) {
  std::vector<std::string> cut;
  auto check = [&cut](const QWidget* w, const QString& caption, QSize needs, QSize has) {
    if (needs.width() > has.width() || needs.height() > has.height()) {
      cut.push_back(describe(w) + " \"" + caption.toStdString() + "\": needs " + sizeText(needs) + ", has " +
                    sizeText(has));
    }
  };
  for (QWidget* w : root.findChildren<QWidget*>()) {
    if (!w->isVisible()) continue;
    const QFontMetrics fm = w->fontMetrics();
    QStyle* style = w->style();
    if (auto* button = qobject_cast<QPushButton*>(w)) {
      QStyleOptionButton opt;
      opt.initFrom(button);
      opt.text = button->text();
      if (button->autoDefault()) opt.features |= QStyleOptionButton::AutoDefaultButton;
      // Beyond the style's margins a caption keeps half a character's width free on either
      // side: one that touches the button's edge looks cut.
      const QSize text = fm.size(Qt::TextShowMnemonic, button->text()) + QSize(fm.averageCharWidth(), 0);
      check(w, button->text(), style->sizeFromContents(QStyle::CT_PushButton, &opt, text, button), button->size());
    } else if (auto* option = qobject_cast<QRadioButton*>(w)) {
      QStyleOptionButton opt;
      opt.initFrom(option);
      opt.text = option->text();
      const QSize text = fm.size(Qt::TextShowMnemonic, option->text());
      check(w, option->text(), style->sizeFromContents(QStyle::CT_RadioButton, &opt, text, option), option->size());
    } else if (auto* label = qobject_cast<QLabel*>(w)) {
      if (label->text().isEmpty()) continue;
      const int margin = label->margin();
      const QRect room = label->contentsRect().adjusted(margin, margin, -margin, -margin);
      const int mnemonic = label->buddy() != nullptr ? Qt::TextShowMnemonic : 0;
      QSize needs = fm.size(mnemonic, label->text());
      if (label->wordWrap()) {
        needs = fm.boundingRect(QRect(0, 0, room.width(), 100000), Qt::TextWordWrap | mnemonic, label->text()).size();
      }
      check(w, label->text(), needs, room.size());
    } else if (auto* frame = qobject_cast<QGroupBox*>(w)) {
      if (frame->title().isEmpty()) continue;
      QStyleOptionGroupBox opt;
      opt.initFrom(frame);
      opt.text = frame->title();
      opt.textAlignment = frame->alignment();
      opt.lineWidth = 1;
      opt.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
      // The style measures the place of the title from the font itself (and paints it
      // there); all of that place must lie inside the frame.
      const QRect place = style->subControlRect(QStyle::CC_GroupBox, &opt, QStyle::SC_GroupBoxLabel, frame);
      check(w, frame->title(), place.size(), place.intersected(frame->rect()).size());
    } else if (auto* bar = qobject_cast<QTabBar*>(w)) {
      for (QToolButton* arrow : bar->findChildren<QToolButton*>()) {
        if (arrow->isVisible()) cut.push_back(describe(bar->parentWidget()) + ": the tab bar shows scroll arrows");
      }
      const int space = style->pixelMetric(QStyle::PM_TabBarTabHSpace, nullptr, bar);
      for (int i = 0; i < bar->count(); ++i) {
        const QRect room = bar->tabRect(i).intersected(bar->rect());
        const QSize text = fm.size(Qt::TextShowMnemonic, bar->tabText(i));
        check(bar->parentWidget(), bar->tabText(i), QSize(text.width() + space, text.height()), room.size());
      }
    }
  }
  return cut;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  return all;
}

void settle() {
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QCoreApplication::processEvents();
  }
}

// The application's font for one test: the default one scaled, back to the default after.
class ScaledFont {
 public:
  explicit ScaledFont(double scale) : saved_(QApplication::font()) {
    QFont font = saved_;
    font.setPointSizeF(saved_.pointSizeF() * scale);
    QApplication::setFont(font);
  }
  ~ScaledFont() { QApplication::setFont(saved_); }
  ScaledFont(const ScaledFont&) = delete;
  ScaledFont& operator=(const ScaledFont&) = delete;

 private:
  QFont saved_;
};

// The program started in a fresh folder at the font of the test, with its window.
class WindowLayoutTest : public ::testing::TestWithParam<double> {
 protected:
  void SetUp() override {
    font_.emplace(GetParam());
    frame_ = std::make_unique<shell::MDIForm1>(host, dir.path().string(), dir.file("lock"));
    frame_->formLoad = shell::LoadAdministrationForm;
    window_ = std::make_unique<app::MainWindow>(*frame_);
    ASSERT_TRUE(frame_->load());
    ASSERT_TRUE(frame_->formLoaded());
  }

  shell::MDIForm1& startedFrame() { return *frame_; }
  app::MainWindow& startedWindow() { return *window_; }

  testing_support::TempDir dir;
  ui::ScriptedHost host;

 private:
  std::optional<ScaledFont> font_;  // back to the default after the window has gone
  std::unique_ptr<shell::MDIForm1> frame_;
  std::unique_ptr<app::MainWindow> window_;
};

// The OK button of the strip along the bottom, whole inside the window.
void expectOKInView(app::MainWindow& window) {
  auto* strip = window.findChild<QWidget*>("Picture1");
  ASSERT_NE(strip, nullptr);
  auto* ok = strip->findChild<QPushButton*>();
  ASSERT_NE(ok, nullptr);
  EXPECT_TRUE(ok->isVisible());
  const QRect place(ok->mapTo(&window, QPoint(0, 0)), ok->size());
  EXPECT_TRUE(window.rect().contains(place)) << "OK at " << place.y() << " in a window " << sizeText(window.size());
}

// The whole form can be seen: it fills the workspace, which needs no scroll bar; the tab
// bar and the OK button are in view; each page shown keeps the size it needs, is as wide as
// its area, and either shows whole or its area scrolls over all its height. Returns whether
// a page shown scrolls.
bool expectWholeFormReachable(app::MainWindow& window) {
  QMdiSubWindow* sub = window.formWindow();
  auto* mdi = qobject_cast<QMdiArea*>(sub->mdiArea());
  EXPECT_NE(mdi, nullptr);
  if (mdi == nullptr) return false;
  EXPECT_TRUE(mdi->viewport()->rect().contains(sub->geometry()))
      << "form " << sizeText(sub->size()) << " in a workspace of " << sizeText(mdi->viewport()->size());
  EXPECT_FALSE(mdi->horizontalScrollBar()->isVisible());
  EXPECT_FALSE(mdi->verticalScrollBar()->isVisible());
  EXPECT_GE(sub->width(), window.formView()->minimumSizeHint().width());
  EXPECT_GE(sub->height(), window.formView()->minimumSizeHint().height());
  auto* tabs = window.findChild<QTabWidget*>("SSIndexTab1");
  EXPECT_NE(tabs, nullptr);
  if (tabs != nullptr) {
    const QRect bar(tabs->tabBar()->mapTo(&window, QPoint(0, 0)), tabs->tabBar()->size());
    EXPECT_TRUE(window.rect().contains(bar));
  }
  bool scrolls = false;
  for (QScrollArea* area : window.findChildren<QScrollArea*>("pageArea")) {
    if (!area->isVisible()) continue;
    const QWidget* page = area->widget();
    EXPECT_GE(page->width(), page->minimumSizeHint().width());
    EXPECT_GE(page->height(), page->minimumSizeHint().height());
    EXPECT_EQ(page->width(), area->viewport()->width());
    const int hidden = page->height() - area->viewport()->height();
    const QScrollBar* bar = area->verticalScrollBar();
    EXPECT_EQ(bar->isVisible(), hidden > 0) << "page " << sizeText(page->size()) << " in an area of "
                                            << sizeText(area->viewport()->size());
    if (hidden > 0) {
      EXPECT_EQ(bar->maximum() - bar->minimum(), hidden);
      scrolls = true;
    }
  }
  expectOKInView(window);
  return scrolls;
}

TEST_P(WindowLayoutTest, EveryCaptionIsWholeOnEveryPage) {
  shell::MDIForm1& frame = startedFrame();
  app::MainWindow& window = startedWindow();
  common::SysAdminForm& form = *frame.form();
  auto* tabs = window.findChild<QTabWidget*>("SSIndexTab1");
  auto* inner = window.findChild<QTabWidget*>("SSIndexTab2");
  ASSERT_NE(tabs, nullptr);
  ASSERT_NE(inner, nullptr);

  // Each page and inner page, in each of the states that change what it shows.
  struct State {
    std::string name;
    std::function<void()> enter;
  };
  const std::vector<State> states = {
      {"setup page", [&] { tabs->setCurrentIndex(0); }},
      {"setup page, users logged on", [&] { form.Frame1.setVisible(true); }},
      {"clearing page", [&] { tabs->setCurrentIndex(1); }},
      {"merge page", [&] {
         tabs->setCurrentIndex(2);
         inner->setCurrentIndex(0);
       }},
      {"previous-year page, warning", [&] { inner->setCurrentIndex(1); }},
      {"previous-year page, personal", [&] { form.cmdContinueImport.click(); }},
      {"previous-year page, trusts", [&] { form.optWhichDBImport(1).click(); }},
      {"previous-year page, companies", [&] { form.optWhichDBImport(2).click(); }},
      {"previous-year page, progress", [&] {
         form.fraProgressBar.setVisible(true);
         form.fraProgressBar.zOrder();
       }},
  };
  auto walk = [&](const std::string& size) {
    for (const State& state : states) {
      state.enter();
      settle();
      EXPECT_EQ(joined(cutCaptions(window)), "") << state.name << ", " << size;
    }
    expectWholeFormReachable(window);
    form.Frame1.setVisible(false);
    form.Frame13.setVisible(true);
    form.fraProgressBar.setVisible(false);
  };
  // However narrow the window, a tab control keeps room for all its tabs.
  for (QTabWidget* t : {tabs, inner}) {
    EXPECT_GE(t->tabBar()->minimumSizeHint().width(), t->tabBar()->sizeHint().width());
  }

  settle();
  const QSize opening = window.size();
  walk("opening size");
  // The window opened at the size its pages need: showing them did not make it grow.
  EXPECT_EQ(window.size(), opening);

  // The window cannot be made smaller than its minimum, where the pages scroll.
  window.resize(1, 1);
  settle();
  EXPECT_EQ(window.size(), window.minimumSize());
  walk("minimum size");
  EXPECT_TRUE(host.unexpected().empty());
}

// The waiting line below the pages keeps a margin, as the pages' text does, at each font.
TEST_P(WindowLayoutTest, TheWaitingLineKeepsTheLeftMargin) {
  app::MainWindow& window = startedWindow();
  common::SysAdminForm& form = *startedFrame().form();
  form.lblWaiting.setCaption("Waiting for another workstation to finish using the database");
  form.lblWaiting.setVisible(true);
  settle();
  auto* line = window.findChild<QLabel*>("lblWaiting");
  ASSERT_NE(line, nullptr);
  ASSERT_TRUE(line->isVisible());
  const int textLeft = line->mapTo(&window, line->contentsRect().topLeft()).x();
  EXPECT_GE(textLeft, window.style()->pixelMetric(QStyle::PM_LayoutLeftMargin));
  EXPECT_LE(line->mapTo(&window, line->contentsRect().topRight()).x(),
            window.width() - window.style()->pixelMetric(QStyle::PM_LayoutRightMargin));
}

// On a screen of 1024 x 768 pixels the window opens inside the screen's free area: at the
// default font with every page whole, at a font one third larger with the page scrolling.
// It can be made as small as that screen less a title bar and a panel.
TEST_P(WindowLayoutTest, FitsTheSmallestScreen) {
  app::MainWindow& window = startedWindow();
  settle();
  // The tests' screen is that screen.
  const QRect screen = window.screen()->availableGeometry();
  ASSERT_EQ(screen.size(), QSize(1024, app::MainWindow::kSmallScreenHeight));
  EXPECT_LE(window.height() + app::MainWindow::kTitleBarRoom, screen.height());
  EXPECT_LE(window.width(), screen.width());
  // Only at the larger font is the form given less than the height it asks for.
  EXPECT_EQ(window.formWindow()->height() < window.formView()->sizeHint().height(), GetParam() > 1.0)
      << sizeText(window.formWindow()->size()) << " for a form of " << sizeText(window.formView()->sizeHint());

  // Whether a page scrolls on any page of the form, each checked; at `end` each page area is
  // scrolled to its end, where the page's bottom edge shows above the strip.
  auto* tabs = window.findChild<QTabWidget*>("SSIndexTab1");
  EXPECT_NE(tabs, nullptr);
  auto anyPageScrolls = [&](bool end) {
    bool scrolls = false;
    for (int i = 0; tabs != nullptr && i < tabs->count(); ++i) {
      tabs->setCurrentIndex(i);
      settle();
      scrolls = expectWholeFormReachable(window) || scrolls;
      for (QScrollArea* area : window.findChildren<QScrollArea*>("pageArea")) {
        if (!end || !area->isVisible()) continue;
        area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
        settle();
        EXPECT_EQ(area->widget()->geometry().bottom(), area->viewport()->rect().bottom()) << "page " << i;
        expectOKInView(window);
      }
    }
    return scrolls;
  };
  // At the default font every page shows whole.
  const bool scrollsAtOpening = anyPageScrolls(false);
  if (GetParam() == 1.0) {
    EXPECT_FALSE(scrollsAtOpening);
  }

  window.resize(1, 1);
  settle();
  const int room = app::MainWindow::kSmallScreenHeight - app::MainWindow::kTitleBarRoom - app::MainWindow::kPanelRoom;
  EXPECT_LE(window.minimumSize().height(), room);
  EXPECT_EQ(window.size(), window.minimumSize());
  EXPECT_TRUE(anyPageScrolls(true));
  EXPECT_TRUE(host.unexpected().empty());
}

class PathBoxTest : public ::testing::Test {
 protected:
  testing_support::TempDir dir;
  ui::ScriptedHost host;
};

// The box as it is drawn, and a plain text box of the same place and font drawn with the
// text `text`.
std::pair<QImage, QImage> drawnAndExpected(app::PathBox& box, const QString& text) {
  QLineEdit plain(box.parentWidget());
  plain.setGeometry(box.geometry());
  plain.setFont(box.font());
  plain.setReadOnly(box.isReadOnly());
  plain.setText(text);
  plain.setCursorPosition(0);
  plain.show();
  return {box.grab().toImage(), plain.grab().toImage()};
}

TEST_F(PathBoxTest, ALongPathShowsItsFileNameAndWholeAsItsTip) {
  common::SysAdminForm form(host, dir.path().string());
  app::FormView view(form);
  view.resize(view.sizeHint());
  view.show();
  auto* pages = view.findChild<QTabWidget*>("SSIndexTab1");
  ASSERT_NE(pages, nullptr);
  const std::string folder = "/srv/practice share/client's data/Qarnel 2027 network installation/databases";

  struct Case {
    ui::TextBox& control;
    int page;
    std::string file;
  };
  for (const Case& c : {Case{form.txtUserMainDB, 0, "SysAdmin2027.mdb"}, Case{form.txtQarnDB, 0, "Qarn2027Lan.mdb"},
                        Case{form.txtQarnTrustDB, 0, "QarnTrust2027Lan.Mdb"},
                        Case{form.txtQarnCompDB, 0, "QarnCompany2027Lan.Mdb"},
                        Case{form.txtQarnDBImport, 2, "Qarn2027Lan.mdb"},
                        Case{form.txtQarnTrustDBImport, 2, "QarnTrust2027Lan.Mdb"},
                        Case{form.txtQarnCompDBImport, 2, "QarnCompany2027Lan.Mdb"},
                        Case{form.txtQarnDBImportSource, 2, "Qarn2027.Mdb"},
                        Case{form.txtQarnCompDBImportSource, 2, "QarnCompany2027.Mdb"}}) {
    SCOPED_TRACE(c.control.name());
    pages->setCurrentIndex(c.page);
    auto* box = dynamic_cast<app::PathBox*>(view.findChild<QLineEdit*>(QString::fromStdString(c.control.name())));
    ASSERT_NE(box, nullptr);
    const std::string path = folder + "/" + c.file;
    c.control.setText(path);
    settle();

    // The file name shows after an ellipsis, and is what is drawn.
    const QString shown = box->shownText();
    EXPECT_TRUE(shown.startsWith(QChar(0x2026))) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QString::fromStdString("/" + c.file))) << shown.toStdString();
    const auto [drawn, expected] = drawnAndExpected(*box, shown);
    EXPECT_FALSE(drawn.isNull());
    EXPECT_TRUE(drawn == expected);
    // The text and the tip are the whole path.
    EXPECT_EQ(box->toolTip().toStdString(), path);
    EXPECT_EQ(box->text().toStdString(), path);
    EXPECT_EQ(c.control.text(), path);

    // A path that fits shows whole; an empty box has no tip.
    c.control.setText("/srv/Qarn2027Lan.mdb");
    EXPECT_EQ(box->shownText().toStdString(), "/srv/Qarn2027Lan.mdb");
    c.control.setText("");
    EXPECT_EQ(box->toolTip(), "");
  }

  // The one path box the user may type in: the cursor stands at the end of a path the
  // program put there, so that the file name shows while it is edited; what is typed
  // reaches the control and the tip.
  pages->setCurrentIndex(2);
  auto* editable = dynamic_cast<app::PathBox*>(view.findChild<QLineEdit*>("txtQarnDBImport"));
  ASSERT_NE(editable, nullptr);
  const std::string path = folder + "/Qarn2027.mdb";
  form.txtQarnDBImport.setText(path);
  editable->setFocus();
  QTest::keyClicks(editable, "x");
  EXPECT_EQ(form.txtQarnDBImport.text(), path + "x");
  EXPECT_EQ(editable->toolTip().toStdString(), path + "x");
}

TEST(ElidedPath, LeavesOutLeadingFoldersFirst) {
  const QFont font = QApplication::font();
  const QFontMetrics fm(font);
  const QString ellipsis(QChar(0x2026));
  const QString path = "/one/two/three/file.mdb";
  struct Case {
    QString fits;      // the widest text that must fit
    QString expected;  // what is shown
  };
  for (const Case& c : {Case{path, path}, Case{ellipsis + "/two/three/file.mdb", ellipsis + "/two/three/file.mdb"},
                        Case{ellipsis + "/three/file.mdb", ellipsis + "/three/file.mdb"},
                        Case{ellipsis + "/file.mdb", ellipsis + "/file.mdb"}}) {
    EXPECT_EQ(app::elidedPath(path, fm, fm.horizontalAdvance(c.fits)), c.expected);
  }
  // Not even the file name fits: its end is shown.
  const QString end = app::elidedPath(path, fm, fm.horizontalAdvance(ellipsis + "e.mdb"));
  EXPECT_TRUE(end.startsWith(ellipsis) && end.endsWith(".mdb")) << end.toStdString();
  EXPECT_FALSE(end.contains('/')) << end.toStdString();
  // A Windows-style path too.
  EXPECT_EQ(app::elidedPath("C:\\one\\file.mdb", fm, fm.horizontalAdvance(ellipsis + "\\file.mdb")),
            ellipsis + "\\file.mdb");
}

TEST(DesignedSizes, FollowTheFont) {
  const int atDefault = app::px(common::SysAdminForm::kWidth);
  const ScaledFont font(4.0 / 3.0);
  EXPECT_GE(app::px(common::SysAdminForm::kWidth), atDefault * 5 / 4);
}

INSTANTIATE_TEST_SUITE_P(Fonts, WindowLayoutTest, ::testing::Values(1.0, 4.0 / 3.0),
                         [](const ::testing::TestParamInfo<double>& info) {
                           return info.param == 1.0 ? std::string("DefaultFont") : std::string("FontOneThirdLarger");
                         });

}  // namespace
