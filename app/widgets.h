// Qt widgets for the toolkit-neutral controls. Each make* function creates the widget
// (objectName = the control's full name), shows the control's state in it, follows the
// control through its observer and forwards the user's actions to the control.
#pragma once

#include <QLabel>
#include <QString>
#include <QStringList>

#include <vector>

#include "ui/controls.h"

class QWidget;
class QPushButton;
class QLineEdit;
class QListWidget;
class QRadioButton;
class QGroupBox;
class QProgressBar;
class QTabWidget;

namespace app {

constexpr int kTwipsPerPixel = 15;
inline int px(int twips) { return twips / kTwipsPerPixel; }

QString fromStd(const std::string& s);
// A caption as text without access keys: "&&" gives "&", a single "&" is dropped.
QString plainCaption(const std::string& caption);

// Font, colour, enabled and visible as the control has them.
void applyCommon(const ui::Control& control, QWidget* widget);

// A button whose caption is too wide for `wrapWidth` pixels (0: no limit) is shown on
// more than one line.
QPushButton* makeButton(ui::CommandButton& button, QWidget* parent, int wrapWidth = 0);
QLineEdit* makeTextBox(ui::TextBox& box, QWidget* parent);
// A label with an access key names the widget that the key moves to (its buddy).
QLabel* makeLabel(ui::Label& label, QWidget* parent, QWidget* buddy = nullptr);
// A scale label: the words of its caption spread evenly over its width.
QLabel* makeScaleLabel(ui::Label& label, QWidget* parent);
QListWidget* makeListBox(ui::ListBox& list, QWidget* parent);
QRadioButton* makeOptionButton(ui::OptionButton& option, QWidget* parent);
QGroupBox* makeFrame(ui::Frame& frame, QWidget* parent);
// A scroll bar that the program uses as a bar of progress.
QProgressBar* makeProgressBar(ui::ScrollBar& bar, QWidget* parent);
// A tab control with its pages, one per tab.
QTabWidget* makeTabs(ui::IndexTab& tabs, QWidget* parent, const std::vector<QWidget*>& pages);
QWidget* makeAnimation(ui::Animation& animation, QWidget* parent);
// A control with nothing to show (the file dialog): an invisible placeholder.
QWidget* makePlaceholder(ui::Control& control, QWidget* parent);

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
