#include "app/widgets.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QFrame>
#include <QGroupBox>
#include <QLineEdit>
#include <QAbstractListModel>
#include <QItemSelectionModel>
#include <QListView>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QResizeEvent>
#include <QSignalBlocker>
#include <QStyle>
#include <QStyleOption>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <list>
#include <memory>
#include <vector>

namespace app {

int px(int twips) {
  const double lineHeight = QFontMetricsF(QApplication::font()).height();
  return qRound(twips / static_cast<double>(kTwipsPerPixel) * lineHeight / kDesignedLineHeight);
}

QString fromStd(const std::string& s) { return QString::fromStdString(s); }

QString plainCaption(const std::string& caption) {
  const QString in = fromStd(caption);
  QString out;
  for (qsizetype i = 0; i < in.size(); ++i) {
    if (in[i] == '&') {
      if (i + 1 < in.size() && in[i + 1] == '&') {
        out += '&';
        ++i;
      }
      continue;
    }
    out += in[i];
  }
  return out;
}

void remeasure(QWidget* widget) {
  for (QWidget* w = widget; w != nullptr; w = w->parentWidget()) w->updateGeometry();
}

namespace {

Qt::Alignment qtAlignment(ui::Alignment a) {
  switch (a) {
    case ui::Alignment::Right: return Qt::AlignRight | Qt::AlignVCenter;
    case ui::Alignment::Center: return Qt::AlignHCenter | Qt::AlignVCenter;
    case ui::Alignment::Left: break;
  }
  return Qt::AlignLeft | Qt::AlignVCenter;
}

QFont fontOf(const ui::Control& control) {
  QFont f = QApplication::font();
  const double base = f.pointSizeF() > 0 ? f.pointSizeF() : 9.0;
  f.setPointSizeF(base * control.fontSize() / ui::Control::kDefaultFontSize);
  f.setBold(control.fontBold());
  return f;
}

// While a job runs the window takes no input: every control that takes input is drawn
// disabled, whatever the program has set; the updates of those controls, run again when
// that changes.
bool windowBusy = false;
std::list<std::function<void()>>& busyFollowers() {
  static std::list<std::function<void()>> followers;
  return followers;
}

// Runs `update` again whenever the window becomes busy or usable, while `widget` lives.
void followWhileBusy(QWidget* widget, const std::function<void()>& update) {
  auto& followers = busyFollowers();
  const auto entry = followers.insert(followers.end(), update);
  QObject::connect(widget, &QObject::destroyed, [entry] { busyFollowers().erase(entry); });
}

// What was last shown of a control's common state, so that only changes reach the widget.
struct Shown {
  bool takesInput = false;
  bool first = true;
  bool enabled = true;
  bool visible = true;
  bool bold = false;
  double size = 0;
  int colour = ui::Control::kDefaultColour;
  std::uint64_t z = 0;
  int focus = 0;
};

void applyCommon(const ui::Control& control, QWidget* widget, Shown& shown) {
  if (shown.first || shown.bold != control.fontBold() || shown.size != control.fontSize()) {
    widget->setFont(fontOf(control));
    remeasure(widget);
    shown.bold = control.fontBold();
    shown.size = control.fontSize();
  }
  if (shown.first || shown.colour != control.foreColor()) {
    if (control.foreColor() != ui::Control::kDefaultColour) {
      QPalette p = widget->palette();
      const QColor c(QRgb(static_cast<unsigned>(control.foreColor())));
      p.setColor(QPalette::WindowText, c);
      p.setColor(QPalette::Text, c);
      p.setColor(QPalette::ButtonText, c);
      widget->setPalette(p);
    }
    shown.colour = control.foreColor();
  }
  const bool enabled = control.enabled() && !(shown.takesInput && windowBusy);
  if (shown.first || shown.enabled != enabled) {
    widget->setEnabled(enabled);
    shown.enabled = enabled;
  }
  if (shown.first || shown.visible != control.visible()) {
    widget->setHidden(!control.visible());
    shown.visible = control.visible();
  }
  if (shown.first) {
    shown.z = control.z();
    shown.focus = control.focusRequests();
  }
  if (shown.z != control.z()) {
    shown.z = control.z();
    widget->raise();
  }
  if (shown.focus != control.focusRequests()) {
    shown.focus = control.focusRequests();
    widget->setFocus(Qt::OtherFocusReason);
  }
  shown.first = false;
}

// Makes `widget` follow `control`: `sync` shows the control's own state, after the
// common state. Returns the update, which the caller may run after a user action. A
// control that takes input is drawn disabled while the window is busy.
template <class Sync>
std::function<void()> follow(ui::Control& control, QWidget* widget, Sync sync, bool takesInput = false) {
  widget->setObjectName(fromStd(control.fullName()));
  auto shown = std::make_shared<Shown>();
  shown->takesInput = takesInput;
  QPointer<QWidget> guard(widget);
  std::function<void()> update = [&control, guard, shown, sync]() {
    if (!guard) return;
    applyCommon(control, guard, *shown);
    sync();
  };
  control.setObserver(update);
  update();
  if (takesInput) followWhileBusy(widget, update);
  return update;
}

}  // namespace

void applyCommon(const ui::Control& control, QWidget* widget) {
  Shown shown;
  applyCommon(control, widget, shown);
}

void setWindowBusy(bool busy) {
  if (windowBusy == busy) return;
  windowBusy = busy;
  for (const auto& update : busyFollowers()) update();
}

bool windowShownBusy() { return windowBusy; }

QWidget* keyboardRest(QWidget* window) {
  for (const QMdiArea* area : window->findChildren<QMdiArea*>()) {
    for (QMdiSubWindow* sub : area->subWindowList()) {
      if (sub->isVisibleTo(window) && sub->widget() != nullptr) return sub->widget();
    }
  }
  return window;
}

namespace {

// Breaks a caption into lines at blanks so that no line is wider than `width` pixels.
QString wrapCaption(const std::string& caption, const QFont& font, int width) {
  const QFontMetrics fm(font);
  const QStringList words = fromStd(caption).split(' ');
  QStringList lines;
  QString line;
  for (const QString& word : words) {
    const QString candidate = line.isEmpty() ? word : line + ' ' + word;
    if (!line.isEmpty() && fm.horizontalAdvance(plainCaption(candidate.toStdString())) > width) {
      lines << line;
      line = word;
    } else {
      line = candidate;
    }
  }
  lines << line;
  return lines.join('\n');
}

// A push button whose caption keeps half a character's width free on either side beyond
// the style's margins, so that it never touches the button's edge.
class Button : public QPushButton {
 public:
  using QPushButton::QPushButton;

  QSize sizeHint() const override {
    QStyleOptionButton option;
    initStyleOption(&option);
    QSize caption = fontMetrics().size(Qt::TextShowMnemonic, text());
    caption.rwidth() += fontMetrics().averageCharWidth();
    return style()->sizeFromContents(QStyle::CT_PushButton, &option, caption, this).expandedTo(QPushButton::sizeHint());
  }
  QSize minimumSizeHint() const override { return sizeHint(); }
};

}  // namespace

QPushButton* makeButton(ui::CommandButton& button, QWidget* parent, int wrapWidth) {
  auto* w = new Button(parent);
  w->setAutoDefault(false);
  follow(button, w, [&button, w, wrapWidth] {
    const QString caption =
        wrapWidth > 0 ? wrapCaption(button.caption(), w->font(), wrapWidth) : fromStd(button.caption());
    if (w->text() != caption) {
      w->setText(caption);
      remeasure(w);
    }
  }, true);
  QObject::connect(w, &QPushButton::clicked, w, [&button] { button.click(); });
  return w;
}

namespace {

// Makes the line edit `w` show and edit the text box's text. A path box keeps its whole
// text as its tooltip and, when the program sets its text, moves the cursor to the end,
// so that the file name shows; another box keeps the cursor where it was.
void followTextBox(ui::TextBox& box, QLineEdit* w, bool path) {
  // MaxLength is kept by the control: QLineEdit's own limit would also cut texts that the
  // program sets, which may be longer.
  auto update = follow(box, w, [&box, w, path] {
    const QString text = fromStd(box.text());
    if (w->text() != text) {
      const QSignalBlocker block(w);
      const int cursor = w->cursorPosition();
      w->setText(text);
      w->setCursorPosition(path ? static_cast<int>(text.size()) : std::min<int>(cursor, static_cast<int>(text.size())));
    }
    const QString tip = path || box.locked() ? text : QString();
    if (w->toolTip() != tip) w->setToolTip(tip);
    w->setReadOnly(box.locked());
    w->setAlignment(qtAlignment(box.alignment()));
  }, true);
  QObject::connect(w, &QLineEdit::textEdited, w, [&box, update](const QString& text) {
    box.setTextByUser(text.toStdString());
    update();  // shows the text as the control took it
  });
}

}  // namespace

QLineEdit* makeTextBox(ui::TextBox& box, QWidget* parent) {
  auto* w = new QLineEdit(parent);
  followTextBox(box, w, false);
  return w;
}

PathBox* makePathBox(ui::TextBox& box, QWidget* parent) {
  auto* w = new PathBox(parent);
  followTextBox(box, w, true);
  return w;
}

// ---------------------------------------------------------------- PathBox

QString elidedPath(const QString& path, const QFontMetrics& metrics, int width) {
  if (metrics.horizontalAdvance(path) <= width) return path;
  const QString ellipsis(QChar(0x2026));
  auto nextSeparator = [&path](qsizetype from) {
    const qsizetype slash = path.indexOf('/', from);
    const qsizetype backslash = path.indexOf('\\', from);
    if (slash < 0) return backslash;
    return backslash < 0 ? slash : std::min(slash, backslash);
  };
  for (qsizetype cut = nextSeparator(1); cut > 0; cut = nextSeparator(cut + 1)) {
    const QString shown = ellipsis + path.mid(cut);
    if (metrics.horizontalAdvance(shown) <= width) return shown;
  }
  return metrics.elidedText(path, Qt::ElideLeft, width);
}

PathBox::PathBox(QWidget* parent) : QLineEdit(parent) {}

QSize PathBox::minimumSizeHint() const {
  // The line edit's own hint is room for 17 characters.
  constexpr int kShownCharacters = 26;
  const QSize hint = QLineEdit::sizeHint();
  return QSize(hint.width() + (kShownCharacters - 17) * fontMetrics().horizontalAdvance(QLatin1Char('x')),
               QLineEdit::minimumSizeHint().height());
}

// Where QLineEdit draws its text: the style's contents rectangle less the text margins
// and the box's own small margins.
QRect PathBox::textRoom() const {
  QStyleOptionFrame option;
  initStyleOption(&option);
  const QRect contents = style()->subElementRect(QStyle::SE_LineEditContents, &option, this);
  return contents.marginsRemoved(textMargins()).adjusted(2, 1, -2, -1);
}

QString PathBox::shownText() const { return elidedPath(text(), fontMetrics(), textRoom().width()); }

void PathBox::paintEvent(QPaintEvent* event) {
  const QString shown = shownText();
  if (hasFocus() || shown == text()) {
    QLineEdit::paintEvent(event);
    return;
  }
  QPainter painter(this);
  QStyleOptionFrame option;
  initStyleOption(&option);
  style()->drawPrimitive(QStyle::PE_PanelLineEdit, &option, &painter, this);
  painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Text));
  painter.drawText(textRoom(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
}

QLabel* makeLabel(ui::Label& label, QWidget* parent, QWidget* buddy) {
  auto* w = new QLabel(parent);
  if (buddy != nullptr) w->setBuddy(buddy);
  follow(label, w, [&label, w, buddy] {
    const QString text = buddy != nullptr ? fromStd(label.caption()) : plainCaption(label.caption());
    if (w->text() != text) {
      w->setText(text);
      remeasure(w);
    }
    w->setAlignment(qtAlignment(label.alignment()));
    w->setWordWrap(text.size() > 40);
  });
  return w;
}

namespace {

class ScaleLabel : public QLabel {
 public:
  using QLabel::QLabel;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    const QStringList words = text().split(' ', Qt::SkipEmptyParts);
    if (words.isEmpty()) return;
    const QFontMetrics fm(font());
    const int width = contentsRect().width();
    for (qsizetype i = 0; i < words.size(); ++i) {
      const int wordWidth = fm.horizontalAdvance(words[i]);
      const double centre = words.size() == 1 ? width / 2.0 : static_cast<double>(i) * (width - 1) / (words.size() - 1);
      int left = static_cast<int>(centre - wordWidth / 2.0);
      left = std::clamp(left, 0, std::max(0, width - wordWidth));
      painter.drawText(QRect(contentsRect().left() + left, contentsRect().top(), wordWidth, contentsRect().height()),
                       Qt::AlignCenter, words[i]);
    }
  }
  QSize minimumSizeHint() const override { return QSize(10, QFontMetrics(font()).height()); }
};

}  // namespace

QLabel* makeScaleLabel(ui::Label& label, QWidget* parent) {
  auto* w = new ScaleLabel(parent);
  follow(label, w, [&label, w] {
    const QString text = plainCaption(label.caption());
    if (w->text() != text) {
      w->setText(text);
      remeasure(w);
    }
  });
  return w;
}

namespace {

// The lines a list box shows. The view asks only for the lines it draws, so that a list of
// a practice's clients is handed over in one call, with no item made for each line.
class ListLines : public QAbstractListModel {
 public:
  using QAbstractListModel::QAbstractListModel;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override {
    return parent.isValid() ? 0 : static_cast<int>(lines_.size());
  }
  QVariant data(const QModelIndex& index, int role) const override {
    if (role != Qt::DisplayRole || !index.isValid() || index.row() >= rowCount()) return {};
    return fromStd(lines_[static_cast<std::size_t>(index.row())]);
  }

  // Brings the lines up to the entries with few changes: one entry added or removed, or
  // the rest from the first that differs in one change.
  void follow(const std::vector<ui::ListBox::Item>& items) {
    const auto sameText = [](const std::string& s, const ui::ListBox::Item& i) { return s == i.text; };
    std::size_t first = 0;
    while (first < lines_.size() && first < items.size() && lines_[first] == items[first].text) ++first;
    if (first == lines_.size() && first == items.size()) return;
    const auto at = [](auto& v, std::size_t k) { return v.begin() + static_cast<std::ptrdiff_t>(k); };
    const int row = static_cast<int>(first);
    if (items.size() == lines_.size() + 1 && std::equal(at(lines_, first), lines_.end(), at(items, first + 1), sameText)) {
      beginInsertRows({}, row, row);
      lines_.insert(at(lines_, first), items[first].text);
      endInsertRows();
    } else if (items.size() + 1 == lines_.size() &&
               std::equal(at(lines_, first + 1), lines_.end(), at(items, first), sameText)) {
      beginRemoveRows({}, row, row);
      lines_.erase(at(lines_, first));
      endRemoveRows();
    } else {
      beginResetModel();
      lines_.resize(first);
      lines_.reserve(items.size());
      for (std::size_t i = first; i < items.size(); ++i) lines_.push_back(items[i].text);
      endResetModel();
    }
  }

 private:
  std::vector<std::string> lines_;
};

}  // namespace

QListView* makeListBox(ui::ListBox& list, QWidget* parent) {
  auto* w = new QListView(parent);
  auto* lines = new ListLines(w);
  w->setModel(lines);
  w->setSelectionMode(QAbstractItemView::SingleSelection);
  w->setUniformItemSizes(true);
  QItemSelectionModel* selection = w->selectionModel();
  const auto currentRow = [w] { return w->currentIndex().isValid() ? w->currentIndex().row() : -1; };
  auto update = follow(list, w, [&list, w, lines, selection, currentRow] {
    const QSignalBlocker block(w), blockSelection(selection);
    lines->follow(list.items());
    if (currentRow() != list.listIndex()) {
      if (list.listIndex() < 0) {
        w->setCurrentIndex({});
        w->clearSelection();
      } else {
        w->setCurrentIndex(lines->index(list.listIndex()));
      }
    }
  }, true);
  // A click with the mouse and a move with the arrow keys both select and click. The
  // press of a click that changes the row has clicked already; its release must not
  // click again. A click on the row already selected clicks on its release.
  auto pressChanged = std::make_shared<bool>(false);
  QObject::connect(selection, &QItemSelectionModel::currentRowChanged, w,
                   [&list, update, pressChanged](const QModelIndex& current) {
                     if (!current.isValid()) return;
                     *pressChanged = QApplication::mouseButtons() != Qt::NoButton;
                     list.selectByUser(current.row());
                     update();
                   });
  QObject::connect(w, &QListView::clicked, w, [&list, update, pressChanged](const QModelIndex& index) {
    if (*pressChanged) {
      *pressChanged = false;
      return;
    }
    list.selectByUser(index.row());
    update();
  });
  QObject::connect(w, &QListView::doubleClicked, w, [&list, update](const QModelIndex&) {
    list.dblClickSelectedByUser();
    update();
  });
  return w;
}

QRadioButton* makeOptionButton(ui::OptionButton& option, QWidget* parent) {
  auto* w = new QRadioButton(parent);
  w->setAutoExclusive(false);  // the control keeps its group
  auto update = follow(option, w, [&option, w] {
    const QSignalBlocker block(w);
    const QString caption = fromStd(option.caption());
    if (w->text() != caption) {
      w->setText(caption);
      remeasure(w);
    }
    w->setChecked(option.value());
  }, true);
  QObject::connect(w, &QRadioButton::clicked, w, [&option, update] {
    option.click();
    update();
  });
  return w;
}

QGroupBox* makeFrame(ui::Frame& frame, QWidget* parent) {
  auto* w = new QGroupBox(parent);
  w->setAutoFillBackground(true);  // frames that share a place hide each other
  follow(frame, w, [&frame, w] {
    const QString caption = fromStd(frame.caption());
    if (w->title() != caption) {
      w->setTitle(caption);
      remeasure(w);
    }
  });
  return w;
}

QProgressBar* makeProgressBar(ui::ScrollBar& bar, QWidget* parent) {
  auto* w = new QProgressBar(parent);
  w->setTextVisible(false);
  follow(bar, w, [&bar, w] {
    w->setEnabled(true);  // the program disables the bar so that the user cannot move it; a bar is never moved
    w->setRange(bar.min(), bar.max());
    w->setValue(bar.value());
  });
  return w;
}

QTabWidget* makeTabs(ui::IndexTab& tabs, QWidget* parent, const std::vector<QWidget*>& pages) {
  auto* w = new QTabWidget(parent);
  // Every tab shows its whole caption; the tab control is never narrower than its tabs.
  w->tabBar()->setUsesScrollButtons(false);
  w->tabBar()->setElideMode(Qt::ElideNone);
  for (int i = 0; i < tabs.tabs(); ++i) {
    w->addTab(i < static_cast<int>(pages.size()) ? pages[static_cast<std::size_t>(i)] : new QWidget, QString());
  }
  auto update = follow(tabs, w, [&tabs, w] {
    const QSignalBlocker block(w);
    for (int i = 0; i < tabs.tabs() && i < w->count(); ++i) {
      const QString caption = fromStd(tabs.tabCaption(i));
      if (w->tabText(i) != caption) {
        w->setTabText(i, caption);
        remeasure(w->tabBar());
      }
    }
    if (w->currentIndex() != tabs.tab()) w->setCurrentIndex(tabs.tab());
    // While the window is busy its tabs take no click; the pages are drawn as they are.
    w->tabBar()->setEnabled(!windowBusy);
  });
  followWhileBusy(w, update);
  QObject::connect(w, &QTabWidget::currentChanged, w, [&tabs, update](int index) {
    tabs.selectTabByUser(index);
    update();  // a refused change goes back
  });
  return w;
}

QWidget* makeAnimation(ui::Animation& animation, QWidget* parent) {
  // An opaque panel over what it covers; the clip shows as a running busy bar while it
  // plays.
  auto* w = new QFrame(parent);
  w->setFrameShape(QFrame::StyledPanel);
  w->setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(w);
  auto* bar = new QProgressBar(w);
  bar->setTextVisible(false);
  layout->addStretch();
  layout->addWidget(bar);
  layout->addStretch();
  follow(animation, w, [&animation, bar] {
    if (animation.playing()) {
      bar->setRange(0, 0);
    } else {
      bar->setRange(0, 1);
      bar->setValue(0);
    }
  });
  return w;
}

QWidget* makePlaceholder(ui::Control& control, QWidget* parent) {
  auto* w = new QWidget(parent);
  w->setObjectName(fromStd(control.fullName()));
  w->hide();
  return w;
}

// ---------------------------------------------------------------- WrappedLabel

WrappedLabel* makeWrappedLabel(ui::Label& label, QWidget* parent) {
  auto* w = new WrappedLabel(parent);
  follow(label, w, [&label, w] { w->setCaption(plainCaption(label.caption())); });
  return w;
}

WrappedLabel::WrappedLabel(QWidget* parent) : QLabel(parent) {
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Minimum);
  setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  setWordWrap(false);
}

void WrappedLabel::setCaption(const QString& caption) {
  if (caption == caption_) return;
  caption_ = caption;
  rewrap();
}

void WrappedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  if (event->size().width() != event->oldSize().width()) rewrap();
}

void WrappedLabel::rewrap() {
  const QFontMetrics fm(font());
  const int width = std::max(40, contentsRect().width() - 4);
  lines_.clear();
  QString line;
  for (const QString& word : caption_.split(' ', Qt::SkipEmptyParts)) {
    const QString candidate = line.isEmpty() ? word : line + ' ' + word;
    if (!line.isEmpty() && fm.horizontalAdvance(candidate) > width) {
      lines_ << line;
      line = word;
    } else {
      line = candidate;
    }
  }
  if (!line.isEmpty()) lines_ << line;
  setMinimumHeight(std::max<int>(1, static_cast<int>(lines_.size())) * fm.lineSpacing() + 2 * margin() + 4);
  const QString wrapped = lines_.join('\n');
  if (text() != wrapped) {
    setText(wrapped);
    remeasure(this);
  }
}

QRect WrappedLabel::rectOf(const QString& part) const {
  const QFontMetrics fm(font());
  const QRect area = contentsRect();
  for (qsizetype i = lines_.size() - 1; i >= 0; --i) {
    const qsizetype at = lines_[i].lastIndexOf(part);
    if (at < 0) continue;
    const int lineWidth = fm.horizontalAdvance(lines_[i]);
    const int left = area.left() + (area.width() - lineWidth) / 2 + fm.horizontalAdvance(lines_[i].left(at));
    const int top = area.top() + static_cast<int>(i) * fm.lineSpacing();
    return QRect(left, top, fm.horizontalAdvance(part), fm.height());
  }
  return {};
}

}  // namespace app
