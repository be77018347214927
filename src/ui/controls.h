// Toolkit-neutral window controls. Each control holds the state a window shows (caption,
// text, enabled, visible, list items, ...) and its events as std::function slots; the
// handlers set these slots. A front end draws the control and follows it through the
// observer, which is called after every change of state. Tests read the state directly and
// act as the user through the methods marked "as the user", which do nothing unless the
// user could reach the control (it and every container it lies in are enabled and visible)
// and no job of its window runs: each runs its event as a job of the window (ui::JobScope).
//
// Setting state from code behaves as the original controls did: a text box's Change runs
// whenever its text changes, setting a list box's index or an option button's value runs
// its Click, and setting a tab control's current tab runs its page change.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ui/host.h"

namespace ui {

// Position and size in twips (15 twips make one pixel at 96 dpi).
struct Geometry {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  bool isSet() const { return width > 0 || height > 0; }
  int right() const { return left + width; }
  int bottom() const { return top + height; }
};

enum class Alignment { Left, Right, Center };

// Colours as 0xRRGGBB; Control::kDefaultColour means "the system's colour".
constexpr int kRed = 0xFF0000;

class Control {
 public:
  static constexpr int kDefaultColour = -1;
  static constexpr double kDefaultFontSize = 8.25;

  explicit Control(std::string name, int index = -1);
  virtual ~Control() = default;
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // The control's name, and its index when it belongs to a control array (-1 otherwise).
  const std::string& name() const { return name_; }
  int index() const { return index_; }
  // "cmdOK", or "lblLabels(17)" for an element of a control array.
  std::string fullName() const;

  bool enabled() const { return enabled_; }
  void setEnabled(bool enabled);
  bool visible() const { return visible_; }
  void setVisible(bool visible);

  const Geometry& geometry() const { return geometry_; }
  void setGeometry(int left, int top, int width, int height);

  bool fontBold() const { return fontBold_; }
  void setFontBold(bool bold);
  double fontSize() const { return fontSize_; }
  void setFontSize(double points);
  int foreColor() const { return foreColor_; }
  void setForeColor(int rgb);

  // The frame (or other control) this control lies in; nullptr for one on a page or the
  // form itself.
  Control* container() const { return container_; }
  void setContainer(Control* container) { container_ = container; }

  // A control that lies over this one when it is visible, unless this one has been
  // brought in front of it since (a larger z()).
  void addCover(const Control& cover) { covers_.push_back(&cover); }

  // True when the user could act on the control: it and each of its containers is
  // enabled and visible and not covered. (Pages of a tab control are not taken into
  // account: a control on a page not shown counts as reachable.)
  bool reachable() const;

  // Brings the control in front of the controls that share its place. z() grows with each
  // call on any control, so of two controls the one with the larger z() is in front; 0
  // means never brought to the front.
  void zOrder();
  std::uint64_t z() const { return z_; }

  // Gives the control the keyboard focus. focusRequests() counts the calls.
  void setFocus();
  int focusRequests() const { return focusRequests_; }

  // Called after every change of state of this control (one observer; a front end).
  void setObserver(std::function<void()> observer) { observer_ = std::move(observer); }

  // The window the control is on: what the user does on it runs as a job of that window
  // (ui::JobScope), refused while another job runs. A control on no window has none.
  void attach(Host& host) { host_ = &host; }
  Host* host() const { return host_; }

 protected:
  void changed();

 private:
  std::string name_;
  int index_;
  bool enabled_ = true;
  bool visible_ = true;
  Geometry geometry_;
  bool fontBold_ = false;
  double fontSize_ = kDefaultFontSize;
  int foreColor_ = kDefaultColour;
  Control* container_ = nullptr;
  std::vector<const Control*> covers_;
  std::uint64_t z_ = 0;
  int focusRequests_ = 0;
  std::function<void()> observer_;
  Host* host_ = nullptr;
};

// Elements of a control array by index: lblLabels(17). Asking for an index the array does
// not hold throws std::out_of_range.
template <class T>
class ControlArray {
 public:
  explicit ControlArray(std::string name) : name_(std::move(name)) {}
  ControlArray(const ControlArray&) = delete;
  ControlArray& operator=(const ControlArray&) = delete;

  const std::string& name() const { return name_; }

  template <class... Args>
  T& add(int index, Args&&... args) {
    auto [it, inserted] = elements_.try_emplace(index, name_, index, std::forward<Args>(args)...);
    if (!inserted) throw std::logic_error(name_ + ": index used twice");
    return it->second;
  }

  T& operator()(int index) { return at(index); }
  const T& operator()(int index) const { return at(index); }
  T& at(int index) {
    auto it = elements_.find(index);
    if (it == elements_.end()) throw std::out_of_range(name_ + "(" + std::to_string(index) + ") does not exist");
    return it->second;
  }
  const T& at(int index) const { return const_cast<ControlArray*>(this)->at(index); }
  bool contains(int index) const { return elements_.count(index) != 0; }
  std::size_t size() const { return elements_.size(); }

  // Iterates in index order over (index, element) pairs.
  auto begin() { return elements_.begin(); }
  auto end() { return elements_.end(); }
  auto begin() const { return elements_.begin(); }
  auto end() const { return elements_.end(); }

 private:
  std::string name_;
  std::map<int, T> elements_;
};

// A push button.
class CommandButton : public Control {
 public:
  CommandButton(std::string name, int index = -1, std::string caption = {});
  explicit CommandButton(std::string name, std::string caption) : CommandButton(std::move(name), -1, std::move(caption)) {}

  const std::string& caption() const { return caption_; }
  void setCaption(const std::string& caption);

  std::function<void()> onClick;

  // As the user: a click (or the access key) on the button.
  void click();
  // From code: setting the value to pressed runs Click whatever the button's state.
  void setValue(bool pressed);

 private:
  std::string caption_;
};

// A text box. MaxLength (0: no limit) limits what the user types; code may set any text.
class TextBox : public Control {
 public:
  TextBox(std::string name, int index = -1);

  const std::string& text() const { return text_; }
  // From code; runs Change when the text differs from the current one.
  void setText(const std::string& text);

  bool locked() const { return locked_; }
  void setLocked(bool locked);
  int maxLength() const { return maxLength_; }
  void setMaxLength(int characters);
  Alignment alignment() const { return alignment_; }
  void setAlignment(Alignment alignment);

  std::function<void()> onChange;

  // As the user: replaces the text by typing. Nothing happens in a locked or unreachable
  // box; characters past MaxLength are not taken.
  void setTextByUser(const std::string& text);

 private:
  std::string text_;
  bool locked_ = false;
  int maxLength_ = 0;
  Alignment alignment_ = Alignment::Left;
};

// A label.
class Label : public Control {
 public:
  Label(std::string name, int index = -1, std::string caption = {});
  explicit Label(std::string name, std::string caption) : Label(std::move(name), -1, std::move(caption)) {}

  const std::string& caption() const { return caption_; }
  void setCaption(const std::string& caption);
  Alignment alignment() const { return alignment_; }
  void setAlignment(Alignment alignment);

 private:
  std::string caption_;
  Alignment alignment_ = Alignment::Left;
};

// A single-selection list box. A sorted list inserts each new entry in alphabetical
// order without regard to case (after entries that compare equal).
class ListBox : public Control {
 public:
  struct Item {
    std::string text;
    long itemData = 0;
  };

  ListBox(std::string name, int index = -1, bool sorted = false);

  bool sorted() const { return sorted_; }

  // Adds an entry: at its sorted place, else at `index` (-1: at the end). The selection
  // stays on the entry it was on.
  void addItem(const std::string& text, int index = -1);
  // Adds the entries as addItem does, one after the other, in one change (a long list
  // fills in one step).
  void addItems(std::vector<std::string> texts);
  // The position of the entry added last (-1 before any).
  int newIndex() const { return newIndex_; }
  // Removes the entry at `index`; removing the selected entry leaves no selection.
  void removeItem(int index);
  void clear();

  int listCount() const { return static_cast<int>(items_.size()); }
  const std::string& list(int index) const;
  // Replaces the text of an entry in place (a sorted list is not re-sorted).
  void setList(int index, const std::string& text);
  long itemData(int index) const;
  void setItemData(int index, long data);
  const std::vector<Item>& items() const { return items_; }

  // Index of the selected entry, -1 for none.
  int listIndex() const { return listIndex_; }
  // From code; selecting an entry (not -1) that was not selected runs Click.
  void setListIndex(int index);
  bool selected(int index) const { return index >= 0 && index == listIndex_; }
  // The text of the selected entry, empty without one.
  std::string text() const;

  std::function<void()> onClick;
  std::function<void()> onDblClick;

  // As the user: selects the entry with the mouse or the arrow keys, then Click runs.
  void selectByUser(int index);
  // As the user: double-clicks the entry (it is selected and Click runs first).
  void dblClickByUser(int index);
  // For a front end that has delivered the Click of the first press already: the second
  // press of a double-click on the selected entry runs DblClick only.
  void dblClickSelectedByUser();

 private:
  const Item& item(int index) const;
  Item& item(int index);
  // addItem without telling the observer.
  void insertItem(std::string text, int index);
  // Selects the entry and runs Click, as the user's selection does.
  void select(int index);

  bool sorted_;
  std::vector<Item> items_;
  int listIndex_ = -1;
  int newIndex_ = -1;
};

class OptionButton;

// The option buttons that exclude each other (those of one container).
class OptionGroup {
 public:
  void add(OptionButton& button);
  const std::vector<OptionButton*>& buttons() const { return buttons_; }

 private:
  std::vector<OptionButton*> buttons_;
};

class OptionButton : public Control {
 public:
  OptionButton(std::string name, int index = -1, std::string caption = {});

  const std::string& caption() const { return caption_; }
  void setCaption(const std::string& caption);

  bool value() const { return value_; }
  // From code. Setting it True clears the other buttons of the group and, when it was
  // False, runs Click.
  void setValue(bool value);

  OptionGroup* group() const { return group_; }

  std::function<void()> onClick;

  // As the user: selects the button. A button that is already selected does nothing.
  void click();

 private:
  friend class OptionGroup;
  std::string caption_;
  bool value_ = false;
  OptionGroup* group_ = nullptr;
};

// A frame: a caption and a border around other controls (whose container it is).
class Frame : public Control {
 public:
  Frame(std::string name, int index = -1, std::string caption = {});
  explicit Frame(std::string name, std::string caption) : Frame(std::move(name), -1, std::move(caption)) {}

  const std::string& caption() const { return caption_; }
  void setCaption(const std::string& caption);

 private:
  std::string caption_;
};

// A horizontal scroll bar. A value outside min..max is brought into the range.
class ScrollBar : public Control {
 public:
  ScrollBar(std::string name, int index = -1);

  int min() const { return min_; }
  int max() const { return max_; }
  void setRange(int min, int max);
  int value() const { return value_; }
  void setValue(int value);

  std::function<void()> onChange;

 private:
  int min_ = 0;
  int max_ = 32767;
  int value_ = 0;
};

// A tab control with pages. The page-change event gets the page shown before.
class IndexTab : public Control {
 public:
  IndexTab(std::string name, std::vector<std::string> tabCaptions);

  int tabs() const { return static_cast<int>(captions_.size()); }
  const std::string& tabCaption(int tab) const;
  void setTabCaption(int tab, const std::string& caption);

  int tab() const { return tab_; }
  // From code; showing another page runs the page change.
  void setTab(int tab);

  std::function<void(int previousTab)> onClick;

  // As the user: brings the page to the front.
  void selectTabByUser(int tab);

 private:
  std::vector<std::string> captions_;
  int tab_ = 0;
};

// An animation control that plays a clip file.
class Animation : public Control {
 public:
  Animation(std::string name, int index = -1);

  bool autoPlay() const { return autoPlay_; }
  void setAutoPlay(bool autoPlay);

  // Opens the clip; with AutoPlay on it starts playing at once.
  void open(const std::string& file);
  void stop();
  void close();

  const std::string& file() const { return file_; }
  bool playing() const { return playing_; }

 private:
  std::string file_;
  bool autoPlay_ = false;
  bool playing_ = false;
};

// The file dialog. Its settings stay from one use to the next. ShowOpen and ShowSave
// return true when a file was chosen (FileName then holds its full path) and false when
// the user cancelled (FileName keeps its value). CancelError is kept as a setting for
// the handlers that test it; the dialog itself never raises an error.
class CommonDialog : public Control {
 public:
  CommonDialog(std::string name, int index = -1);

  std::string dialogTitle;
  std::string filter;
  std::string initDir;
  std::string fileName;
  long flags = 0;
  bool cancelError = false;

  bool showOpen();
  bool showSave();

  FileDialogRequest request() const;

 private:
  Host& dialogHost();
};

}  // namespace ui
