// Qt widgets for the toolkit-neutral controls. Each make* function creates the widget
// (objectName = the control's full name), shows the control's state in it, follows the
// control through its observer and forwards the user's actions to the control.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QString>
#include <QStringList>

#include <vector>

#include "ui/controls.h"

class QWidget;
class QPushButton;
class QListView;
class QRadioButton;
class QGroupBox;
class QProgressBar;
class QTabWidget;

namespace app {

// The form was laid out in twips, 15 to a pixel, for a font whose lines are 13 pixels
// high. px() gives the pixels of a designed size at the application's font, so that the
// designed sizes grow and shrink with the font.
constexpr int kTwipsPerPixel = 15;
constexpr double kDesignedLineHeight = 13;
int px(int twips);

QString fromStd(const std::string& s);
// A caption as text without access keys: "&&" gives "&", a single "&" is dropped.
QString plainCaption(const std::string& caption);

// After a change of a widget's caption or font: the widget and every widget it lies in
// are measured afresh, also on pages not shown, whose layouts would otherwise keep the
// sizes from before.
void remeasure(QWidget* widget);

// Font, colour, enabled and visible as the control has them.
void applyCommon(const ui::Control& control, QWidget* widget);

// While a job runs the window takes no input: every control that takes input (buttons,
// text boxes, lists, option buttons, the tabs) is drawn disabled, whatever the program has
// set; labels, frames and bars are drawn as they are. False: as the program has set.
void setWindowBusy(bool busy);
bool windowShownBusy();

// Where the keyboard rests in `window` when none of its controls is to have it: inside the
// form (the widget of the window's MDI sub-window shown), on no control, where the form's
// access keys act (Qt matches them only while the keyboard is inside the sub-window) and
// Tab goes to the form's first control; a window with no form shown keeps it itself.
QWidget* keyboardRest(QWidget* window);

// A button whose caption is too wide for `wrapWidth` pixels (0: no limit) is shown on
// more than one line.
QPushButton* makeButton(ui::CommandButton& button, QWidget* parent, int wrapWidth = 0);
QLineEdit* makeTextBox(ui::TextBox& box, QWidget* parent);
class PathBox;
// A text box that holds the path of a file.
PathBox* makePathBox(ui::TextBox& box, QWidget* parent);
// A label with an access key names the widget that the key moves to (its buddy).
QLabel* makeLabel(ui::Label& label, QWidget* parent, QWidget* buddy = nullptr);
// A scale label: the words of its caption spread evenly over its width.
QLabel* makeScaleLabel(ui::Label& label, QWidget* parent);
QListView* makeListBox(ui::ListBox& list, QWidget* parent);
QRadioButton* makeOptionButton(ui::OptionButton& option, QWidget* parent);
QGroupBox* makeFrame(ui::Frame& frame, QWidget* parent);
// A scroll bar that the program uses as a bar of progress.
QProgressBar* makeProgressBar(ui::ScrollBar& bar, QWidget* parent);
// A tab control with its pages, one per tab.
QTabWidget* makeTabs(ui::IndexTab& tabs, QWidget* parent, const std::vector<QWidget*>& pages);
QWidget* makeAnimation(ui::Animation& animation, QWidget* parent);
// A control with nothing to show (the file dialog): an invisible placeholder.
QWidget* makePlaceholder(ui::Control& control, QWidget* parent);

// A text box for a file's path. A path that does not fit is shown by its end, the file
// name, after an ellipsis; the box's text and tooltip are the whole path. While the box
// has the focus it shows the text as any text box does.
class PathBox : public QLineEdit {
 public:
  explicit PathBox(QWidget* parent);
  // What the box shows while it does not have the focus.
  QString shownText() const;
  // Room for a file name of the usual length after its ellipsis.
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QRect textRoom() const;
};

// `path` as it fits in `width` pixels: whole, or without as many leading folders as needed
// after an ellipsis, or, when not even the file name fits, the end of the file name.
QString elidedPath(const QString& path, const QFontMetrics& metrics, int width);

class WrappedLabel;
WrappedLabel* makeWrappedLabel(ui::Label& label, QWidget* parent);

// A label that wraps its caption itself, line by line, so that the place of each word is
// known: used for a label that another label lies over.
class WrappedLabel : public QLabel {
 public:
  explicit WrappedLabel(QWidget* parent);
  void setCaption(const QString& caption);
  const QString& caption() const { return caption_; }
  // Where `part` (the last occurrence) is drawn, in this label's coordinates.
  QRect rectOf(const QString& part) const;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void rewrap();
  QString caption_;
  QStringList lines_;
};

}  // namespace app
