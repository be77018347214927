/*
 * Checks the ui controls on their own or with a ScriptedHost. It covers sorted and unsorted lists,
 * selection and click rules, and when user actions are refused. It also covers text limits, option
 * groups, tab changes, z-order, scroll ranges, file dialog settings kept between uses, and
 * animation autoplay.
 */
#include "ui/controls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/scripted_host.h"

namespace {

// Collects item texts in list order, so a whole list compares in one expectation.
std::vector<std::string> texts(const ui::ListBox& list) {
  std::vector<std::string> out;
  for (const auto& item : list.items()) out.push_back(item.text);
  return out;
}

TEST(ListBox, SortedListInsertsWithoutRegardToCaseAndKeepsTheSelectionOnItsEntry) {
  ui::ListBox list("List1", -1, true);
  int clicks = 0;
  list.onClick = [&] { ++clicks; };
  list.addItem("mary");
  list.addItem("Bob");
  // A user selection fires onClick once; the inserts after it move the selected entry without
  // another click.
  list.selectByUser(1);  // "mary"
  list.addItem("alice");
  list.addItem("MARY");  // equal entries keep the order they came in
  list.addItem("zed");
  // Sorting ignores case: "alice" < "Bob" < "mary" = "MARY" < "zed", with "MARY" after the equal
  // "mary" that came first.
  EXPECT_EQ(texts(list), (std::vector<std::string>{"alice", "Bob", "mary", "MARY", "zed"}));
  // newIndex is where the last addItem landed: "zed" at 4.
  EXPECT_EQ(list.newIndex(), 4);
  // The selection followed "mary" from 1 to 2 when "alice" went in ahead of it.
  EXPECT_EQ(list.listIndex(), 2);
  EXPECT_EQ(list.text(), "mary");
  EXPECT_EQ(clicks, 1);

  // Removing an entry above the selection shifts its index down by one, here 2 to 1.
  list.removeItem(0);
  EXPECT_EQ(list.listIndex(), 1);
  list.removeItem(1);  // the selected entry
  // With the selected entry gone, nothing is selected and text() is empty.
  EXPECT_EQ(list.listIndex(), -1);
  EXPECT_EQ(list.text(), "");
  list.clear();
  EXPECT_EQ(list.listCount(), 0);
}

TEST(ListBox, UnsortedListKeepsOrderAndItemData) {
  ui::ListBox list("lstPrevYear");
  list.addItem("b");
  list.addItem("a");
  // The second argument inserts at that index, so "c" goes first and "b" and "a" move to 1 and 2.
  list.addItem("c", 0);
  // Item data follows position: 42 belongs to "b" at index 1.
  list.setItemData(1, 42);
  EXPECT_EQ(texts(list), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(list.itemData(1), 42);
  // Index 3 is past the last of 0..2 and throws.
  EXPECT_THROW(list.list(3), std::out_of_range);
}

TEST(ListBox, CodeSelectionRunsClickOnlyOnAChangeToAnEntry) {
  ui::ListBox list("lst");
  list.addItem("a");
  list.addItem("b");
  int clicks = 0;
  list.onClick = [&] { ++clicks; };
  // Only the first call clicks: setting index 1 again changes nothing, and -1 clears the selection
  // without a click.
  list.setListIndex(1);
  list.setListIndex(1);
  list.setListIndex(-1);
  EXPECT_EQ(clicks, 1);
  EXPECT_FALSE(list.selected(1));
}

TEST(ListBox, DoubleClickSelectsAndClicksFirst) {
  ui::ListBox list("lst");
  list.addItem("a");
  std::string events;
  list.onClick = [&] { events += "click "; };
  list.onDblClick = [&] { events += "dbl"; };
  // A user double-click selects the item first, so onClick runs before onDblClick.
  list.dblClickByUser(0);
  EXPECT_EQ(events, "click dbl");
  EXPECT_EQ(list.listIndex(), 0);
}

TEST(UserActions, NeedTheControlAndEveryContainerEnabledAndVisible) {
  ui::Frame frame("Frame13");
  ui::CommandButton button("cmdContinueImport", "Con&tinue");
  button.setContainer(&frame);
  ui::ListBox list("List1");
  list.addItem("x");
  list.setContainer(&frame);
  int clicks = 0;
  button.onClick = [&] { ++clicks; };
  list.onClick = [&] { ++clicks; };

  button.click();
  EXPECT_EQ(clicks, 1);
  // Each refused click below leaves the count at 1: a disabled button, a hidden frame, then a
  // disabled frame.
  button.setEnabled(false);
  button.click();
  button.setEnabled(true);
  frame.setVisible(false);
  button.click();
  // The list inside the hidden frame ignores the user's selection, so listIndex stays -1.
  list.selectByUser(0);
  frame.setVisible(true);
  frame.setEnabled(false);
  button.click();
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(list.listIndex(), -1);

  // Code may still press the button.
  button.setValue(true);
  EXPECT_EQ(clicks, 2);
}

TEST(TextBox, UserTypingStopsAtMaxLengthAndLockedBoxesTakeNothing) {
  ui::TextBox box("txtUserName");
  box.setMaxLength(20);
  int changes = 0;
  box.onChange = [&] { ++changes; };
  // Typed text is cut to the 20-character MaxLength and fires onChange.
  box.setTextByUser("abcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(box.text(), "abcdefghijklmnopqrst");
  box.setTextByUser("Zoë Ångström-Düsseldorf-X");  // characters, not bytes
  EXPECT_EQ(box.text(), "Zoë Ångström-Düsseld");
  // Text set from code ignores MaxLength.
  box.setText("code may set a text longer than the limit");
  EXPECT_EQ(box.text(), "code may set a text longer than the limit");
  box.setText("code may set a text longer than the limit");  // unchanged: no Change
  // Three changes: the two typed texts and the first setText.
  EXPECT_EQ(changes, 3);

  // A locked box refuses typed text, and nothing changes.
  box.setLocked(true);
  box.setTextByUser("typed");
  EXPECT_EQ(box.text(), "code may set a text longer than the limit");
}

TEST(OptionButton, SelectingOneClearsItsGroupAndClicksOnlyOnAChange) {
  ui::OptionGroup group;
  ui::OptionButton a("opt", 0, "Personal"), b("opt", 1, "Trusts"), c("opt", 2, "Company");
  group.add(a);
  group.add(b);
  group.add(c);
  std::vector<int> clicked;
  for (ui::OptionButton* o : {&a, &b, &c}) o->onClick = [&clicked, o] { clicked.push_back(o->index()); };
  // setValue(true) and a user click both select and click once; clicking the already selected b
  // again adds nothing.
  a.setValue(true);
  b.click();
  b.click();  // already selected
  c.setValue(true);
  EXPECT_EQ(clicked, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(a.value());
  EXPECT_FALSE(b.value());
  EXPECT_TRUE(c.value());
}

TEST(IndexTab, PageChangeGetsThePreviousPage) {
  ui::IndexTab tabs("SSIndexTab1", {"a", "b", "c"});
  std::vector<std::pair<int, int>> changes;
  // onClick receives the page before the change, while tab() already gives the new one.
  tabs.onClick = [&](int previous) { changes.emplace_back(previous, tabs.tab()); };
  tabs.selectTabByUser(2);
  // Choosing the current tab again is no change and is not reported; setTab from code is reported
  // like a user's choice.
  tabs.selectTabByUser(2);
  tabs.setTab(0);
  EXPECT_EQ(changes, (std::vector<std::pair<int, int>>{{0, 2}, {2, 0}}));
}

TEST(Control, ZOrderPutsTheLastRaisedInFrontAndObserverSeesChanges) {
  ui::Frame pers("frmPersImport"), trust("fraTrustImport"), progress("fraProgressBar");
  progress.setVisible(false);
  int notified = 0;
  progress.setObserver([&] { ++notified; });
  // Each zOrder call raises its control above every one raised before it.
  trust.zOrder();
  pers.zOrder();
  EXPECT_GT(pers.z(), trust.z());
  progress.setVisible(true);
  progress.zOrder();
  EXPECT_GT(progress.z(), pers.z());
  // The observer saw two changes: the frame shown again and its raise.
  EXPECT_EQ(notified, 2);
}

TEST(ScrollBar, ValueStaysInItsRange) {
  ui::ScrollBar bar("HScroll2");
  // Values outside 0..32767 are clamped to the nearer end.
  bar.setValue(40000);
  EXPECT_EQ(bar.value(), 32767);
  bar.setValue(-1);
  EXPECT_EQ(bar.value(), 0);
}

TEST(CommonDialog, SettingsPersistAndCancelKeepsTheFileName) {
  ui::ScriptedHost host;
  ui::CommonDialog dialog("CommonDialog1");
  dialog.attach(host);
  dialog.dialogTitle = "Locate";
  dialog.filter = "Access Database (.mdb)|*.mdb";
  dialog.initDir = "/prog";
  dialog.flags = 6144;
  dialog.fileName = "proposed.mdb";
  // Answers are queued in order: the first dialog picks a file, the second is cancelled.
  host.queueOpenFile("/data/chosen.mdb");
  host.queueCancel();

  EXPECT_TRUE(dialog.showOpen());
  EXPECT_EQ(dialog.fileName, "/data/chosen.mdb");
  // A cancelled dialog returns false and leaves fileName as the last choice.
  EXPECT_FALSE(dialog.showSave());
  EXPECT_EQ(dialog.fileName, "/data/chosen.mdb");

  ASSERT_EQ(host.dialogs().size(), 2u);
  EXPECT_EQ(host.dialogs()[0].request,
            (ui::FileDialogRequest{"Locate", "Access Database (.mdb)|*.mdb", "/prog", "proposed.mdb", 6144}));
  EXPECT_FALSE(host.dialogs()[0].save);
  EXPECT_TRUE(host.dialogs()[1].save);
  EXPECT_EQ(host.dialogs()[1].request.fileName, "/data/chosen.mdb");  // left from the first use
  EXPECT_TRUE(host.unexpected().empty());
}

TEST(Animation, AutoPlayStartsOnOpen) {
  ui::Animation anim("Animation2");
  // Without autoplay, open loads the file but does not play it.
  anim.open("/prog/working.avi");
  EXPECT_FALSE(anim.playing());
  anim.setAutoPlay(true);
  anim.open("/prog/working.avi");
  EXPECT_TRUE(anim.playing());
  anim.stop();
  EXPECT_FALSE(anim.playing());
  EXPECT_EQ(anim.file(), "/prog/working.avi");
}

}  // namespace
