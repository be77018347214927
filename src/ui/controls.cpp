/*
 * Keeps each control's state in memory and reports every visible change through changed(), which
 * calls the observer when one is set. Most setters return early on an unchanged value, so
 * observers and events fire only on real changes. The click and ...ByUser methods stand for a
 * user's action: they act only when the control and every container above it are enabled, visible
 * and uncovered, and only inside an entered JobScope on the host. The plain setters skip those
 * checks. Stacking comes from one counter shared by every control.
 */
#include "ui/controls.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "dao/ascii.h"

namespace ui {

namespace {

// Shared by all controls: each zOrder call takes the next value, so the control raised last stands
// above every one raised before it. The first call gives 1.
std::atomic<std::uint64_t> zCounter{0};

std::string lowered(const std::string& s) { return dao::ascii::lower(s); }

// The first `characters` characters of a UTF-8 text.
std::string firstCharacters(const std::string& text, int characters) {
  // Counts only lead bytes, skipping 10xxxxxx continuation bytes. For "héllo" and 2: count becomes
  // 1 at byte 0 and 2 at byte 1, byte 2 is skipped, and byte 3 returns substr(0, 3), which is
  // "hé".
  int count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) != 0x80) {  // the start of a character
      if (count == characters) return text.substr(0, i);
      ++count;
    }
  }
  // Reached when the text has no more than `characters` characters, so it comes back whole.
  return text;
}

}  // namespace

// ---------------------------------------------------------------- Control

Control::Control(std::string name, int index) : name_(std::move(name)), index_(index) {}

// A negative index means the control stands alone. Name "Paths" with index 2 gives "Paths(2)".
std::string Control::fullName() const {
  if (index_ < 0) return name_;
  return name_ + "(" + std::to_string(index_) + ")";
}

void Control::changed() {
  if (observer_) observer_();
}

void Control::setEnabled(bool enabled) {
  if (enabled_ == enabled) return;
  enabled_ = enabled;
  changed();
}

void Control::setVisible(bool visible) {
  if (visible_ == visible) return;
  visible_ = visible;
  changed();
}

void Control::setGeometry(int left, int top, int width, int height) {
  geometry_ = Geometry{left, top, width, height};
  changed();
}

void Control::setFontBold(bool bold) {
  if (fontBold_ == bold) return;
  fontBold_ = bold;
  changed();
}

void Control::setFontSize(double points) {
  if (fontSize_ == points) return;
  fontSize_ = points;
  changed();
}

void Control::setForeColor(int rgb) {
  if (foreColor_ == rgb) return;
  foreColor_ = rgb;
  changed();
}

// Walks from this control up through its containers. It fails at the first one that is disabled or
// hidden, or that has a visible cover whose z_ is equal or higher. A tie counts as covered, so two
// controls never raised (both at 0) block each other.
bool Control::reachable() const {
  for (const Control* c = this; c != nullptr; c = c->container_) {
    if (!c->enabled_ || !c->visible_) return false;
    for (const Control* cover : c->covers_) {
      if (cover->visible_ && cover->z_ >= c->z_) return false;
    }
  }
  return true;
}

void Control::zOrder() {
  z_ = ++zCounter;
  changed();
}

void Control::setFocus() {
  ++focusRequests_;
  changed();
}

// ---------------------------------------------------------------- CommandButton

CommandButton::CommandButton(std::string name, int index, std::string caption)
    : Control(std::move(name), index), caption_(std::move(caption)) {}

void CommandButton::setCaption(const std::string& caption) {
  if (caption_ == caption) return;
  caption_ = caption;
  changed();
}

// A click on an unreachable button, or one whose job could not be entered, is dropped without
// running onClick.
void CommandButton::click() {
  if (!reachable()) return;
  const JobScope job(host());
  if (!job.entered()) return;
  if (onClick) onClick();
}

// Setting the value to true runs onClick with no reachability or job check. Setting it to false
// does nothing.
void CommandButton::setValue(bool pressed) {
  if (pressed && onClick) onClick();
}

// ---------------------------------------------------------------- TextBox

TextBox::TextBox(std::string name, int index) : Control(std::move(name), index) {}

void TextBox::setText(const std::string& text) {
  if (text_ == text) return;
  text_ = text;
  changed();
  // onChange runs after the observer, and only when the text really changed.
  if (onChange) onChange();
}

void TextBox::setLocked(bool locked) {
  if (locked_ == locked) return;
  locked_ = locked;
  changed();
}

void TextBox::setMaxLength(int characters) {
  if (maxLength_ == characters) return;
  maxLength_ = characters;
  changed();
}

void TextBox::setAlignment(Alignment alignment) {
  if (alignment_ == alignment) return;
  alignment_ = alignment;
  changed();
}

void TextBox::setTextByUser(const std::string& text) {
  if (!reachable() || locked_) return;
  const JobScope job(host());
  if (!job.entered()) return;
  // A positive maxLength_ cuts the user's text to that many characters, not bytes. Zero or less
  // leaves it whole.
  setText(maxLength_ > 0 ? firstCharacters(text, maxLength_) : text);
}

// ---------------------------------------------------------------- Label

Label::Label(std::string name, int index, std::string caption)
    : Control(std::move(name), index), caption_(std::move(caption)) {}

void Label::setCaption(const std::string& caption) {
  if (caption_ == caption) return;
  caption_ = caption;
  changed();
}

void Label::setAlignment(Alignment alignment) {
  if (alignment_ == alignment) return;
  alignment_ = alignment;
  changed();
}

// ---------------------------------------------------------------- ListBox

ListBox::ListBox(std::string name, int index, bool sorted) : Control(std::move(name), index), sorted_(sorted) {}

const ListBox::Item& ListBox::item(int index) const {
  if (index < 0 || index >= listCount())
    throw std::out_of_range(fullName() + ": no entry " + std::to_string(index));
  return items_[static_cast<std::size_t>(index)];
}

// Reuses the const overload so both share one range check.
ListBox::Item& ListBox::item(int index) { return const_cast<Item&>(static_cast<const ListBox*>(this)->item(index)); }

// When the box is sorted, `index` is ignored and the text goes to its sorted place.
void ListBox::addItem(const std::string& text, int index) {
  insertItem(text, index);
  changed();
}

// One changed() covers the whole batch; insertItem itself never calls it.
void ListBox::addItems(std::vector<std::string> texts) {
  items_.reserve(items_.size() + texts.size());
  for (std::string& text : texts) insertItem(std::move(text), -1);
  changed();
}

void ListBox::insertItem(std::string text, int index) {
  int at;
  // upper_bound on the lowered text puts a new item after any existing item that is equal ignoring
  // case. With "apple" and "Banana" listed, "banana" goes in at 2.
  if (sorted_) {
    const std::string key = lowered(text);
    const auto it = std::upper_bound(items_.begin(), items_.end(), key,
                                     [](const std::string& k, const Item& i) { return k < lowered(i.text); });
    at = static_cast<int>(it - items_.begin());
  } else if (index < 0) {
    at = listCount();
  } else {
    if (index > listCount()) throw std::out_of_range(fullName() + ": cannot add at " + std::to_string(index));
    at = index;
  }
  items_.insert(items_.begin() + at, Item{std::move(text), 0});
  // Keeps the same entry selected when it moves down. A selection of -1 never moves, because `at`
  // is never negative.
  if (listIndex_ >= at) ++listIndex_;
  // Records where the last insert landed, including a sorted insert.
  newIndex_ = at;
}

void ListBox::removeItem(int index) {
  item(index);  // range check
  items_.erase(items_.begin() + index);
  // Removing the selected entry clears the selection; removing an entry above it shifts it up by
  // one.
  if (listIndex_ == index) {
    listIndex_ = -1;
  } else if (listIndex_ > index) {
    --listIndex_;
  }
  changed();
}

void ListBox::clear() {
  items_.clear();
  listIndex_ = -1;
  newIndex_ = -1;
  changed();
}

const std::string& ListBox::list(int index) const { return item(index).text; }

void ListBox::setList(int index, const std::string& text) {
  item(index).text = text;
  changed();
}

long ListBox::itemData(int index) const { return item(index).itemData; }

void ListBox::setItemData(int index, long data) {
  item(index).itemData = data;
  changed();
}

// -1 is accepted and clears the selection. onClick fires only for a real entry and only when the
// selection changed.
void ListBox::setListIndex(int index) {
  if (index < -1 || index >= listCount())
    throw std::out_of_range(fullName() + ": no entry " + std::to_string(index));
  if (index == listIndex_) return;
  listIndex_ = index;
  changed();
  if (index >= 0 && onClick) onClick();
}

std::string ListBox::text() const { return listIndex_ >= 0 ? items_[static_cast<std::size_t>(listIndex_)].text : std::string(); }

void ListBox::selectByUser(int index) {
  if (!reachable() || index < 0 || index >= listCount()) return;
  const JobScope job(host());
  if (!job.entered()) return;
  select(index);
}

// Unlike setListIndex, onClick fires even when the same entry is chosen again.
void ListBox::select(int index) {
  if (listIndex_ != index) {
    listIndex_ = index;
    changed();
  }
  if (onClick) onClick();
}

void ListBox::dblClickByUser(int index) {
  if (!reachable() || index < 0 || index >= listCount()) return;
  const JobScope job(host());
  if (!job.entered()) return;
  select(index);
  if (onDblClick) onDblClick();
}

void ListBox::dblClickSelectedByUser() {
  // Does nothing when no entry is selected.
  if (!reachable() || listIndex_ < 0) return;
  const JobScope job(host());
  if (!job.entered()) return;
  if (onDblClick) onDblClick();
}

// ---------------------------------------------------------------- OptionButton

void OptionGroup::add(OptionButton& button) {
  // The group keeps a pointer to the button, and the button keeps one back to the group; neither
  // owns the other.
  buttons_.push_back(&button);
  button.group_ = this;
}

OptionButton::OptionButton(std::string name, int index, std::string caption)
    : Control(std::move(name), index), caption_(std::move(caption)) {}

void OptionButton::setCaption(const std::string& caption) {
  if (caption_ == caption) return;
  caption_ = caption;
  changed();
}

void OptionButton::setValue(bool value) {
  if (value_ == value) return;
  value_ = value;
  // Turning one button on turns off every other set button in its group, and each of them reports
  // its own change. Turning a button off leaves the others alone.
  if (value && group_ != nullptr) {
    for (OptionButton* other : group_->buttons()) {
      if (other != this && other->value_) {
        other->value_ = false;
        other->changed();
      }
    }
  }
  changed();
  // onClick fires only when the button is turned on.
  if (value && onClick) onClick();
}

void OptionButton::click() {
  // A click on a button that is already set does nothing.
  if (!reachable() || value_) return;
  const JobScope job(host());
  if (!job.entered()) return;
  setValue(true);
}

// ---------------------------------------------------------------- Frame

Frame::Frame(std::string name, int index, std::string caption)
    : Control(std::move(name), index), caption_(std::move(caption)) {}

void Frame::setCaption(const std::string& caption) {
  if (caption_ == caption) return;
  caption_ = caption;
  changed();
}

// ---------------------------------------------------------------- ScrollBar

ScrollBar::ScrollBar(std::string name, int index) : Control(std::move(name), index) {}

void ScrollBar::setRange(int min, int max) {
  min_ = min;
  max_ = max;
  // min may be above max; the current value is clamped into the range either way, without firing
  // onChange. A value of 50 under setRange(10, 20) becomes 20.
  value_ = std::clamp(value_, std::min(min_, max_), std::max(min_, max_));
  changed();
}

void ScrollBar::setValue(int value) {
  // Clamps before comparing. With a range of 0 to 10, setValue(15) becomes 10, and nothing happens
  // if the value is already 10.
  value = std::clamp(value, std::min(min_, max_), std::max(min_, max_));
  if (value_ == value) return;
  value_ = value;
  changed();
  if (onChange) onChange();
}

// ---------------------------------------------------------------- IndexTab

IndexTab::IndexTab(std::string name, std::vector<std::string> tabCaptions)
    : Control(std::move(name)), captions_(std::move(tabCaptions)) {}

const std::string& IndexTab::tabCaption(int tab) const {
  if (tab < 0 || tab >= tabs()) throw std::out_of_range(fullName() + ": no tab " + std::to_string(tab));
  return captions_[static_cast<std::size_t>(tab)];
}

void IndexTab::setTabCaption(int tab, const std::string& caption) {
  tabCaption(tab);  // range check
  captions_[static_cast<std::size_t>(tab)] = caption;
  changed();
}

void IndexTab::setTab(int tab) {
  tabCaption(tab);  // range check
  if (tab == tab_) return;
  const int previous = tab_;
  tab_ = tab;
  changed();
  // onClick receives the tab that was shown before.
  if (onClick) onClick(previous);
}

void IndexTab::selectTabByUser(int tab) {
  if (!reachable() || tab < 0 || tab >= tabs()) return;
  const JobScope job(host());
  if (!job.entered()) return;
  setTab(tab);
}

// ---------------------------------------------------------------- Animation

Animation::Animation(std::string name, int index) : Control(std::move(name), index) {}

void Animation::setAutoPlay(bool autoPlay) {
  if (autoPlay_ == autoPlay) return;
  autoPlay_ = autoPlay;
  // Turning autoplay on starts playing only when a file is open. Turning it off does not stop a
  // clip that is playing.
  if (autoPlay_ && !file_.empty()) playing_ = true;
  changed();
}

void Animation::open(const std::string& file) {
  file_ = file;
  // Opening a file plays it only when autoplay is on.
  playing_ = autoPlay_;
  changed();
}

void Animation::stop() {
  if (!playing_) return;
  playing_ = false;
  changed();
}

void Animation::close() {
  file_.clear();
  playing_ = false;
  changed();
}

// ---------------------------------------------------------------- CommonDialog

CommonDialog::CommonDialog(std::string name, int index) : Control(std::move(name), index) { setVisible(false); }

Host& CommonDialog::dialogHost() {
  // A dialog needs a host to show anything; without one it throws logic_error naming the control.
  if (host() == nullptr) throw std::logic_error(fullName() + " has no host");
  return *host();
}

// The current fileName goes in as the dialog's starting name.
FileDialogRequest CommonDialog::request() const { return FileDialogRequest{dialogTitle, filter, initDir, fileName, flags}; }

bool CommonDialog::showOpen() {
  const auto chosen = dialogHost().openFileDialog(request());
  // On a cancel, fileName keeps its old value and false is returned.
  if (!chosen) return false;
  fileName = *chosen;
  return true;
}

bool CommonDialog::showSave() {
  const auto chosen = dialogHost().saveFileDialog(request());
  if (!chosen) return false;
  // The chosen name replaces fileName, so the next request starts from it.
  fileName = *chosen;
  return true;
}

}  // namespace ui
