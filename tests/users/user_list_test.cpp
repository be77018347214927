/*
 * Tests the user-name page: adding, editing, deleting and saving names in the UserNames table of
 * the system database. Each test drives the form by user-style clicks and typing, with message-box
 * answers queued on a scripted host before the click that asks. It then checks the messages shown,
 * the list, the table rows and which controls end open. Other tests cover a failed save that must
 * leave the table whole, a list that could not be read, saves refused because a user logged on
 * meanwhile, and a save that waits for a read held by another process.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/progress.h"
#include "support/held_elsewhere.h"
#include "support/window_thread_reads.h"
#include "users/user_list.h"
#include "users_testing.h"

namespace {

using users_testing::UserRow;

// Each act maps to one control action in the step loops. Refresh shows tab 2 and then tab 0, which
// reads the list again. LogOnMeanwhile sets LoggedOn = -1 straight in the table, outside the form.
enum class Act { Select, Add, Edit, Delete, Update, Type, Refresh, LogOnMeanwhile };

// The defaults let a step be written as {Act::Add}. An answer of 0 queues nothing, because the
// loops queue only a nonzero answer.
struct Step {
  Act act;
  std::string text = {};  // typed name, or the user who logs on meanwhile
  int index = 0;          // entry of List1 to select
  int answer = 0;         // answer to the question the step asks, if any
};

// Compared as a whole against the expected messages; the style is checked apart in the loop.
struct Shown {
  std::string text;
  std::string title;
  bool operator==(const Shown&) const = default;
};

// The results expected once every step has run: the messages in order, the list entries, the table
// rows, whether OK is enabled and what the name box holds.
struct Case {
  const char* name;
  std::vector<Step> steps;
  std::vector<Shown> messages;
  std::vector<std::string> list;
  std::vector<UserRow> table;
  bool okEnabled;
  std::string nameBox;
};

// No one is logged on, and "bob" is lower case, so a typed "BOB" shows that duplicates are found
// without regard to case.
const std::vector<UserRow> kSeed = {{"Anna", false}, {"bob", false}, {"Carl", false}};
const std::vector<std::string> kSeedList = {"Anna", "bob", "Carl"};

// Message texts are compared exactly, so these keep the wording the form shows, spelling included.
const char* const kAddDup = "This User Name Already exits!\r\n";
// A prefix: the loop uses it to tell information messages from yes/no questions.
const char* const kNoName = "No user name has been chosen.\r\nClick a name in the list of user names first, then press \"";
const char* const kEditTitle = "Qarnel System Admin : Editing User Name";
// The tail that a failed save adds to its database error message.
const char* const kNotSaved = "The user names were not saved: the system database still holds the names it held before.";

class UserListTest : public users_testing::UsersTest {};

TEST_F(UserListTest, AddEditDeleteAndUpdateFollowTheEntryStates) {
  // For example, "add a duplicate, Yes goes on": "CARL" matches "Carl", the question is answered
  // Yes, entry stays open, and "Carla" typed next is saved as a fourth row.
  const std::vector<Case> cases = {
      {"add", {{Act::Add}, {Act::Type, "Dave"}, {Act::Update}}, {}, {"Anna", "bob", "Carl", "Dave"},
       {{"Anna"}, {"bob"}, {"Carl"}, {"Dave"}}, true, "Dave"},
      {"add a name listed in other capitals, No",
       {{Act::Add}, {Act::Type, "BOB"}, {Act::Update, "", 0, ui::vbNo}},
       {{std::string(kAddDup) + "BOB\r\nDo you want to continue Adding New User Name", "Qarnel System Admin"}},
       kSeedList, kSeed, true, ""},
      {"add a duplicate, Yes goes on",
       {{Act::Add}, {Act::Type, "CARL"}, {Act::Update, "", 0, ui::vbYes}, {Act::Type, "Carla"}, {Act::Update}},
       {{std::string(kAddDup) + "CARL\r\nDo you want to continue Adding New User Name", "Qarnel System Admin"}},
       {"Anna", "bob", "Carl", "Carla"}, {{"Anna"}, {"bob"}, {"Carl"}, {"Carla"}}, true, "Carla"},
      {"add a blank name, Yes goes on",
       {{Act::Add}, {Act::Update, "", 0, ui::vbYes}, {Act::Type, "Eve"}, {Act::Update}},
       {{"Blank User Names are not Valid!\r\nDo you want to continue adding a New User Name",
         "Qarnel System Admin : Adding User Name"}},
       {"Anna", "bob", "Carl", "Eve"}, {{"Anna"}, {"bob"}, {"Carl"}, {"Eve"}}, true, "Eve"},
      {"edit to the same name in other capitals",
       {{Act::Select, "", 1}, {Act::Edit}, {Act::Type, "BOB"}, {Act::Update}}, {}, {"Anna", "BOB", "Carl"},
       {{"Anna"}, {"BOB"}, {"Carl"}}, true, "BOB"},
      {"edit into another entry's name, No",
       {{Act::Select, "", 0}, {Act::Edit}, {Act::Type, "carl"}, {Act::Update, "", 0, ui::vbNo}},
       {{std::string(kAddDup) + "Do you want to continue Editing User Name\r\ncarl", kEditTitle}}, kSeedList, kSeed,
       false, ""},
      {"edit to a blank name, No",
       {{Act::Select, "", 2}, {Act::Edit}, {Act::Type, ""}, {Act::Update, "", 0, ui::vbNo}},
       {{"Blank User Names are not Valid!\r\nDo you want to continue Editing User Name", kEditTitle}}, kSeedList,
       kSeed, false, ""},
      {"delete, Yes", {{Act::Select, "", 1}, {Act::Delete, "", 0, ui::vbYes}},
       {{"Please confirm the Deletion of\r\nbob", ""}}, {"Anna", "Carl"}, {{"Anna"}, {"Carl"}}, true, ""},
      {"delete, No, keeps who logged on meanwhile",
       {{Act::Select, "", 1}, {Act::LogOnMeanwhile, "CARL"}, {Act::Delete, "", 0, ui::vbNo}},
       {{"Please confirm the Deletion of\r\nbob", ""}}, kSeedList, {{"Anna"}, {"bob"}, {"Carl", true}}, true, ""},
      {"delete, Yes, keeps who logged on meanwhile",
       {{Act::Select, "", 0}, {Act::LogOnMeanwhile, "bob"}, {Act::Delete, "", 0, ui::vbYes}},
       {{"Please confirm the Deletion of\r\nAnna", ""}}, {"bob", "Carl"}, {{"bob", true}, {"Carl"}}, true, ""},
      {"edit a name logged on meanwhile into other capitals keeps it logged on",
       {{Act::Select, "", 1}, {Act::LogOnMeanwhile, "bob"}, {Act::Edit}, {Act::Type, "BOB"}, {Act::Update}}, {},
       {"Anna", "BOB", "Carl"}, {{"Anna"}, {"BOB", true}, {"Carl"}}, true, "BOB"},
      {"a refresh forgets the selection: Delete and Edit say that no name is chosen",
       {{Act::Select, "", 1}, {Act::Refresh}, {Act::Delete}, {Act::Edit}},
       {{std::string(kNoName) + "Delete UserName\" again.", "Qarnel2027SysAdmin"},
        {std::string(kNoName) + "Edit UserName\" again.", "Qarnel2027SysAdmin"}},
       kSeedList, kSeed, true, "Anna"},
  };

  build(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own host and form, so recorded messages and edit modes do not carry over.
    // Only the system database path is shared, and seedUsers rewrites its rows for every case.
    ui::ScriptedHost host;
    common::SysAdminForm form(host, dir.path().string());
    form.paths.system = this->form.paths.system;
    users::InstallUserHandlers(form);
    seedUsers(kSeed);
    // Showing tab 2 and then tab 0 makes the user page read the list afresh.
    form.SSIndexTab1.selectTabByUser(2);
    form.SSIndexTab1.selectTabByUser(0);
    ASSERT_EQ(items(form.List1), kSeedList);

    for (const Step& s : c.steps) {
      // The answer has to be queued before the action, because the message box the action shows
      // takes it at once.
      if (s.answer) host.queueMsgBoxAnswer(s.answer);
      switch (s.act) {
        case Act::Select: form.List1.selectByUser(s.index); break;
        case Act::Add: form.cmdAddNew.click(); break;
        case Act::Edit: form.cmdEdit.click(); break;
        case Act::Delete: form.cmdDelete.click(); break;
        case Act::Update: form.cmdUpdate.click(); break;
        case Act::Type: form.txtUserName.setTextByUser(s.text); break;
        case Act::Refresh:
          form.SSIndexTab1.selectTabByUser(2);
          form.SSIndexTab1.selectTabByUser(0);
          break;
        case Act::LogOnMeanwhile:
          // The "CARL" case expects Carl to be marked, so this match ignores case in the database.
          users_testing::exec(form.paths.system, true, "UPDATE UserNames SET LoggedOn = -1 WHERE UserName = ?",
                              {{dao::Value::text(s.text)}});
          break;
      }
    }

    std::vector<Shown> shown;
    for (const auto& m : host.messages()) {
      // Only the "no name chosen" notices are information messages; every other message here is a
      // yes/no question.
      EXPECT_EQ(m.style, m.text.rfind(kNoName, 0) == 0 ? ui::vbInformation : ui::vbYesNo) << m.text;
      shown.push_back({m.text, m.title});
    }
    EXPECT_EQ(shown, c.messages);
    EXPECT_TRUE(host.unexpected().empty());
    EXPECT_EQ(items(form.List1), c.list);
    EXPECT_EQ(users(), c.table);
    // Every case ends idle: the name box and Update closed, the rest open.
    EXPECT_EQ(form.UserEditMode, common::UserEdit::None);
    EXPECT_EQ(form.UserSelected, common::Selection::None);
    EXPECT_TRUE(form.cmdAddNew.enabled() && form.cmdEdit.enabled() && form.cmdDelete.enabled() && form.List1.enabled());
    EXPECT_FALSE(form.cmdUpdate.enabled());
    EXPECT_FALSE(form.txtUserName.enabled());
    // After an Update the box keeps the saved name; after a No it is empty.
    EXPECT_EQ(form.txtUserName.text(), c.nameBox);
    // OK ends disabled only after an edit answered No.
    EXPECT_EQ(form.cmdOK.enabled(), c.okEnabled);
  }
}

// The cases run as one sequence on the same form.
TEST_F(UserListTest, EntryStatesOpenOnlyTheNameBoxAndUpdate) {
  build(false);
  seedUsers(kSeed);
  showPage(0);
  form.List1.selectByUser(2);
  EXPECT_EQ(form.txtUserName.text(), "Carl");
  // The index is zero-based, so 2 is the third entry, Carl.
  EXPECT_EQ(form.SelUserIndex, 2);
  for (bool editing : {false, true}) {
    SCOPED_TRACE(editing ? "editing" : "adding");
    (editing ? form.cmdEdit : form.cmdAddNew).click();
    EXPECT_EQ(form.UserEditMode, editing ? common::UserEdit::Editing : common::UserEdit::Adding);
    EXPECT_EQ(form.txtUserName.text(), editing ? "Carl" : "");
    EXPECT_TRUE(form.txtUserName.enabled() && form.cmdUpdate.enabled());
    EXPECT_FALSE(form.cmdAddNew.enabled() || form.cmdEdit.enabled() || form.cmdDelete.enabled() || form.List1.enabled());
    // While adding, OK stays enabled; while editing it is turned off.
    EXPECT_EQ(form.cmdOK.enabled(), !editing);
    // A twenty-first character cannot be typed.
    form.txtUserName.setTextByUser(std::string(25, 'x'));
    EXPECT_EQ(form.txtUserName.text(), std::string(20, 'x'));
    // Leaving the page and coming back ends the entry unsaved; the mode stays until the
    // next Add, Edit or Delete.
    showPage(0);
    // Showing the page again closes the name box and Update but leaves UserEditMode set.
    EXPECT_EQ(form.UserEditMode, editing ? common::UserEdit::Editing : common::UserEdit::Adding);
    EXPECT_FALSE(form.cmdUpdate.enabled() || form.txtUserName.enabled());
    EXPECT_TRUE(form.cmdAddNew.enabled() && form.List1.enabled());
    EXPECT_EQ(users(), kSeed);
    // Carl is selected again so that the editing pass has an entry to edit.
    form.List1.selectByUser(2);
  }
  EXPECT_TRUE(host.messages().empty());
}

TEST_F(UserListTest, AFailedSaveLeavesTheTableWhole) {
  build(false);
  seedUsers(kSeed);
  showPage(0);
  // An entry the table cannot hold, sorted first, makes the rewrite fail just after the
  // old rows were deleted.
  form.List1.addItem(std::string(51, 'a'));
  // Adding "Zed" saves the whole list, the over-long entry included.
  form.cmdAddNew.click();
  form.txtUserName.setTextByUser("Zed");
  form.cmdUpdate.click();

  ASSERT_EQ(host.messages().size(), 1u);
  EXPECT_EQ(host.messages()[0].title, "Database error");
  EXPECT_EQ(host.messages()[0].text.rfind("Error 3163: ", 0), 0u) << host.messages()[0].text;
  EXPECT_TRUE(host.messages()[0].text.ends_with("\r\n" + std::string(kNotSaved))) << host.messages()[0].text;
  // The old rows are back, so the deletion done before the failure did not stay.
  EXPECT_EQ(users(), kSeed);
  // The program goes on: the list can be put right and saved.
  form.List1.removeItem(0);
  form.cmdAddNew.click();
  form.txtUserName.setTextByUser("Zoe");
  form.cmdUpdate.click();
  // "Zed" stayed in the list after the failed save, so this save writes it with "Zoe". No second
  // message is shown.
  EXPECT_EQ(users(), (std::vector<UserRow>{{"Anna"}, {"bob"}, {"Carl"}, {"Zed"}, {"Zoe"}}));
  EXPECT_EQ(host.messages().size(), 1u);
}

TEST_F(UserListTest, AListThatCouldNotBeReadIsNeverSaved) {
  build(false);
  seedUsers(kSeed);
  const std::string sysPath = form.paths.system;
  // The page reads from a file that does not exist, so the read fails with error 3024 and the list
  // stays empty.
  form.paths.system = dir.file("missing.mdb");
  showPage(0);

  ASSERT_EQ(host.messages().size(), 1u);
  EXPECT_EQ(host.messages()[0].title, "Database error");
  EXPECT_EQ(host.messages()[0].text.rfind("Error 3024: ", 0), 0u) << host.messages()[0].text;
  EXPECT_TRUE(form.List1.items().empty());
  // With the list unread, Add, Edit and Delete stay closed, so nothing can be changed and saved
  // over the table.
  EXPECT_FALSE(form.cmdAddNew.enabled() || form.cmdEdit.enabled() || form.cmdDelete.enabled());

  // Even an Update pressed from code leaves the table alone.
  form.paths.system = sysPath;
  form.cmdUpdate.setValue(true);
  EXPECT_EQ(users(), kSeed);

  // With the real path back, showing the page reads all three names.
  showPage(0);
  EXPECT_EQ(items(form.List1), kSeedList);
  EXPECT_EQ(host.messages().size(), 1u);
}

// The marks are read again when the list is saved: a user who logged on after the page
// was read is neither renamed nor deleted, whatever the list shows; the save writes
// nothing, names the user, and the list is read again, locked.
TEST_F(UserListTest, ASaveThatWouldRenameOrDeleteAUserLoggedOnMeanwhileIsRefused) {
  // Each case ends in a save that would rename or delete bob after bob logged on.
  struct Refused {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Refused> cases = {
      {"rename", {{Act::Select, "", 1}, {Act::Edit}, {Act::LogOnMeanwhile, "bob"}, {Act::Type, "Bert"}, {Act::Update}}},
      {"delete", {{Act::Select, "", 1}, {Act::LogOnMeanwhile, "BOB"}, {Act::Delete, "", 0, ui::vbYes}}},
  };
  build(false);
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    seedUsers(kSeed);
    showPage(0);
    // Backup is enabled beforehand, so the refusal has to turn it off.
    form.cmdBackUp.setEnabled(true);
    host.clearRecord();
    for (const Step& s : c.steps) {
      if (s.answer) host.queueMsgBoxAnswer(s.answer);
      switch (s.act) {
        case Act::Select: form.List1.selectByUser(s.index); break;
        case Act::Edit: form.cmdEdit.click(); break;
        case Act::Delete: form.cmdDelete.click(); break;
        case Act::Update: form.cmdUpdate.click(); break;
        case Act::Type: form.txtUserName.setTextByUser(s.text); break;
        case Act::LogOnMeanwhile:
          users_testing::exec(form.paths.system, true, "UPDATE UserNames SET LoggedOn = -1 WHERE UserName = ?",
                              {{dao::Value::text("bob")}});
          break;
        default: break;
      }
    }
    ASSERT_FALSE(host.messages().empty());
    EXPECT_EQ(host.messages().back().text,
              "The user names were not saved: a user who is marked as logged on is neither renamed nor deleted, and "
              "these users are marked so now:\r\nbob\r\nThe list shows the names the system database holds. Please "
              "change them once the users have logged off (or their marks have been cleared on the clearing page).");
    // Only bob's mark changed; bob was neither renamed nor deleted.
    EXPECT_EQ(users(), (std::vector<UserRow>{{"Anna"}, {"bob", true}, {"Carl"}}));
    EXPECT_EQ(items(form.List1), kSeedList);
    EXPECT_TRUE(form.UsersLoggedOn);
    // The list is read again with a user marked, which locks it like any logged-on user does.
    EXPECT_FALSE(form.cmdAddNew.enabled() || form.cmdEdit.enabled() || form.cmdDelete.enabled());
    EXPECT_FALSE(form.cmdBackUp.enabled() || form.cmdRestore.enabled()) << "no backup or restore under a logged-on user";
  }
}

TEST_F(UserListTest, ALoggedOnUserLocksTheListAndEmptyTableLeavesNameBoxAndOK) {
  build(false);
  // The row with no name is listed as an empty entry, sorted first.
  seedUsers({{"Anna", false}, {"bob", true}, {std::nullopt, false}});
  showPage(0);
  EXPECT_EQ(items(form.List1), (std::vector<std::string>{"", "Anna", "bob"}));
  EXPECT_TRUE(form.UsersLoggedOn);
  EXPECT_TRUE(form.Frame1.visible());
  EXPECT_FALSE(form.cmdAddNew.enabled() || form.cmdEdit.enabled() || form.cmdDelete.enabled() ||
               form.cmdUpdate.enabled());

  // An empty table hides the frame and opens Add, yet leaves the name box text and the OK button
  // as they were set.
  seedUsers({});
  form.txtUserName.setText("kept");
  form.cmdOK.setEnabled(false);
  showPage(0);
  EXPECT_TRUE(form.List1.items().empty());
  EXPECT_FALSE(form.Frame1.visible());
  EXPECT_TRUE(form.cmdAddNew.enabled());
  EXPECT_EQ(form.txtUserName.text(), "kept");
  EXPECT_FALSE(form.cmdOK.enabled());
  EXPECT_TRUE(host.messages().empty());
}

TEST_F(UserListTest, ASaveThatWaitsForAReadElsewhereGoesOnWhenItEndsAndLeavesTheTableWholeWhenItDoesNot) {
  build(false);
  seedUsers(kSeed);
  showPage(0);
  for (bool readEnds : {true, false}) {
    SCOPED_TRACE(readEnds);
    // The first pass waits long enough for the reader to let go; the second gives up while the
    // read is still held.
    setWait(readEnds ? 20 : 1);
    waitingLines.clear();
    host.clearRecord();
    testing_support::HeldElsewhere reader(form.paths.system, testing_support::HeldElsewhere::Hold::PlainRead,
                                          common::passwordConnect());
    ASSERT_EQ(reader.answer(), 'y');
    noteWaitingLines();
    if (readEnds) {
      // The hook already set by noteWaitingLines is kept and called first, so waiting lines are
      // still noted. Then the reader is released as soon as the first waiting line appears.
      auto note = host.duringLoop;
      host.duringLoop = [&, note] {
        note();
        if (!waitingLines.empty()) reader.release();
      };
    }
    // The window's thread touches no file meanwhile: the list is read and saved as work.
    const testing_support::WindowThreadReads reads;
    form.cmdAddNew.click();
    form.txtUserName.setTextByUser(readEnds ? "Zed" : "Zoe");
    form.cmdUpdate.click();
    host.duringLoop = nullptr;
    EXPECT_EQ(reads.onWindowThread(), 0);
    reader.release();

    // Exactly one waiting line, naming the system database, in both passes. The label is hidden
    // again once the save is over.
    EXPECT_EQ(waitingLines, (std::vector<std::string>{common::WaitingText(form.paths.system)}));
    EXPECT_FALSE(form.lblWaiting.visible());
    if (readEnds) {
      EXPECT_TRUE(host.messages().empty());
      EXPECT_EQ(users(), (std::vector<UserRow>{{"Anna"}, {"bob"}, {"Carl"}, {"Zed"}}));
    } else {
      ASSERT_EQ(host.messages().size(), 1u);
      EXPECT_EQ(host.messages()[0].text.rfind("Error 3046: Other workstations are using the database 'SysAdmin2027.mdb'", 0), 0u)
          << host.messages()[0].text;
      EXPECT_TRUE(host.messages()[0].text.ends_with("\r\n" + std::string(kNotSaved))) << host.messages()[0].text;
      // "Zed" from the first pass is still there and "Zoe" was not written, so the table is whole.
      EXPECT_EQ(users(), (std::vector<UserRow>{{"Anna"}, {"bob"}, {"Carl"}, {"Zed"}}));
    }
  }
}

}  // namespace
