#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/job_record.h"
#include "common/message_path.h"
#include "common/progress.h"
#include "support/journal_faults.h"
#include "support/held_elsewhere.h"
#include "support/plain_writer.h"
#include "support/window_thread_reads.h"
#include "users/sessions.h"
#include "users/user_list.h"
#include "users_testing.h"

namespace {

using users_testing::Name;
using users_testing::UserRow;

struct Held {
  double number;
  Name user;
  bool operator==(const Held&) const = default;
};

const char* const kClearOneTitle = "Qarnel 2027 NetWork Clearing!";

// Logged-on users and open assessments in all four databases, with user names in mixed
// capitals, missing (Null) and empty ones.
class SessionsTest : public users_testing::UsersTest {
 protected:
  void SetUp() override {
    build(true);
    seedUsers({{"Anna", true}, {"bob", true}, {"Carl", false}, {"Dee", true}});
    using users_testing::exec;
    using V = dao::Value;
    exec(form.paths.personal, false,
         "INSERT INTO Qarn2027 (DCLNO, UserName, PERS2, Surname, LastUserName) VALUES (?, ?, ?, ?, 'last')",
         {{1.0, "ANNA", "A.B.", "Smith"}, {2.0, "anna", V(), "Jones"}, {3.0, "bob", "C.", "Brown"},
          {4.0, V(), "D.", "Null"}, {5.0, "", "E.", "Free"}, {6.0, "Carl", "F.", "Green"}});
    exec(form.paths.trust, false, "INSERT INTO TRUSTDetails (TDCLNO, UserName, TrustName, LastUserName) VALUES (?, ?, ?, 'last')",
         {{1.0, "Anna", "Family Trust"}, {2.0, "aNNa", V()}, {3.0, V(), "Nobody Trust"}});
    exec(form.paths.company, false,
         "INSERT INTO CompanyDetails (CDCLNO, UserName, CompanyRegName, LastUserName) VALUES (?, ?, ?, 'last')",
         {{1.0, "ANNA", "Acme"}, {2.0, "bob", "Bobco"}, {3.0, V(), "Void"}});
  }

  // The holder of every row of a main client table, in client-number order; every other
  // field that the clearing must leave alone is checked too.
  std::vector<Held> held(const std::string& path, const std::string& table, const std::string& number) {
    std::vector<Held> out;
    for (auto& row : users_testing::query(path, false,
                                          "SELECT " + number + ", UserName, LastUserName FROM " + table + " ORDER BY " + number)) {
      EXPECT_EQ(row[2].toString(), "last");
      out.push_back({row[0].toDouble(), users_testing::nameOf(row[1])});
    }
    return out;
  }
  std::vector<Held> personal() { return held(form.paths.personal, "Qarn2027", "DCLNO"); }
  std::vector<Held> trust() { return held(form.paths.trust, "TRUSTDetails", "TDCLNO"); }
  std::vector<Held> company() { return held(form.paths.company, "CompanyDetails", "CDCLNO"); }

  std::vector<std::vector<std::string>> lists() {
    return {items(form.lstUsersLoggedOn), items(form.lstPersDataOpen), items(form.lstTrustDataOpen),
            items(form.lstCompDataOpen)};
  }

  void clearOne(int entry, int answer) {
    form.lstUsersLoggedOn.selectByUser(entry);
    host.queueMsgBoxAnswer(answer);
    form.cmdClearSelectedUser.click();
  }
};

const std::vector<std::vector<std::string>> kListsAtStart = {
    {"Anna", "bob", "Dee"},
    {"anna       Jones", "ANNA      A.B. Smith", "bob      C. Brown", "Carl      F. Green"},
    {"aNNa      ", "Anna      Family Trust"},
    {"ANNA         Acme", "bob         Bobco"}};
const std::vector<Held> kPersonalAtStart = {{1, "ANNA"}, {2, "anna"}, {3, "bob"}, {4, {}}, {5, ""}, {6, "Carl"}};
const std::vector<Held> kTrustAtStart = {{1, "Anna"}, {2, "aNNa"}, {3, {}}};
const std::vector<Held> kCompanyAtStart = {{1, "ANNA"}, {2, "bob"}, {3, {}}};

TEST_F(SessionsTest, ClearingOneUserClearsItsMarksInEveryDatabaseWithoutRegardToCase) {
  showPage(1);
  ASSERT_EQ(lists(), kListsAtStart);
  EXPECT_TRUE(form.cmdClearUsers.enabled());
  EXPECT_FALSE(form.cmdClearSelectedUser.enabled());

  // No changes nothing but the button.
  clearOne(0, ui::vbNo);
  ASSERT_EQ(host.messages().size(), 1u);
  EXPECT_EQ(host.messages()[0].text,
            "You are about to Clear the selected User 'Anna'\r\nand Close Open Assessments associated with this "
            "User!!! \r\nDo you want to Continue?");
  EXPECT_EQ(host.messages()[0].title, kClearOneTitle);
  EXPECT_EQ(host.messages()[0].style, ui::vbYesNo);
  EXPECT_FALSE(form.cmdClearSelectedUser.enabled());
  EXPECT_EQ(lists(), kListsAtStart);
  EXPECT_EQ(personal(), kPersonalAtStart);

  clearOne(0, ui::vbYes);
  EXPECT_EQ(host.messages().back().text,
            "The clearing of the user 'Anna' has been completed:\r\nUsers logged off: 1\r\nPersonal assessments closed: "
            "2\r\nTrust assessments closed: 2\r\nCompany assessments closed: 1");
  EXPECT_EQ(host.messages().back().title, kClearOneTitle);
  EXPECT_EQ(host.messages().back().style, ui::vbInformation);
  EXPECT_EQ(users(), (std::vector<UserRow>{{"Anna", false}, {"bob", true}, {"Carl", false}, {"Dee", true}}));
  EXPECT_EQ(personal(), (std::vector<Held>{{1, ""}, {2, ""}, {3, "bob"}, {4, {}}, {5, ""}, {6, "Carl"}}));
  EXPECT_EQ(trust(), (std::vector<Held>{{1, ""}, {2, ""}, {3, {}}}));
  EXPECT_EQ(company(), (std::vector<Held>{{1, ""}, {2, "bob"}, {3, {}}}));
  EXPECT_EQ(lists(), (std::vector<std::vector<std::string>>{{"bob", "Dee"},
                                                            {"bob      C. Brown", "Carl      F. Green"},
                                                            {},
                                                            {"bob         Bobco"}}));
  EXPECT_FALSE(form.cmdClearSelectedUser.enabled());
  EXPECT_TRUE(form.cmdClearUsers.enabled());

  // A user whose name has left UserNames since the list was read: UserNames stays as it
  // is, and the user's open assessments are still cleared.
  users_testing::exec(form.paths.system, true, "DELETE FROM UserNames WHERE UserName = 'bob'");
  clearOne(0, ui::vbYes);
  EXPECT_EQ(users(), (std::vector<UserRow>{{"Anna", false}, {"Carl", false}, {"Dee", true}}));
  EXPECT_EQ(personal(), (std::vector<Held>{{1, ""}, {2, ""}, {3, ""}, {4, {}}, {5, ""}, {6, "Carl"}}));
  EXPECT_EQ(company(), (std::vector<Held>{{1, ""}, {2, ""}, {3, {}}}));
  EXPECT_EQ(lists(), (std::vector<std::vector<std::string>>{{"Dee"}, {"Carl      F. Green"}, {}, {}}));

  // A logged-on row with an empty name is listed as an empty entry, and clearing that entry
  // logs the row off; rows held by nobody (empty or missing name) stay as they are.
  users_testing::exec(form.paths.system, true, "INSERT INTO UserNames (UserName, LoggedOn) VALUES ('', -1)");
  showPage(1);
  ASSERT_EQ(items(form.lstUsersLoggedOn), (std::vector<std::string>{"", "Dee"}));
  clearOne(0, ui::vbYes);
  EXPECT_EQ(users(), (std::vector<UserRow>{{"", false}, {"Anna", false}, {"Carl", false}, {"Dee", true}}));
  EXPECT_EQ(personal(), (std::vector<Held>{{1, ""}, {2, ""}, {3, ""}, {4, {}}, {5, ""}, {6, "Carl"}}));
  EXPECT_EQ(lists(), (std::vector<std::vector<std::string>>{{"Dee"}, {"Carl      F. Green"}, {}, {}}));

  EXPECT_EQ(host.messages().size(), 7u) << "four questions, and what each clearing cleared";
  EXPECT_TRUE(host.unexpected().empty());
  EXPECT_EQ(dao::Workspace::defaultWorkspace().openDatabaseCount(), 0);
}

TEST_F(SessionsTest, ClearingAllUsersClearsEveryMarkAndEmptiesTheLists) {
  showPage(1);
  host.queueMsgBoxAnswer(ui::vbNo);
  form.cmdClearUsers.click();
  EXPECT_EQ(lists(), kListsAtStart);
  EXPECT_EQ(trust(), kTrustAtStart);

  host.queueMsgBoxAnswer(ui::vbYes);
  form.cmdClearUsers.click();
  ASSERT_EQ(host.messages().size(), 3u);
  EXPECT_EQ(host.messages()[1].text,
            "You are about Clear All Logged On users\r\nand Close Open Assessments! \r\nDo you want to Continue?");
  EXPECT_EQ(host.messages()[2].text,
            "The clearing of all logged on users has been completed:\r\nUsers logged off: 3\r\nPersonal assessments "
            "closed: 4\r\nTrust assessments closed: 2\r\nCompany assessments closed: 2");
  EXPECT_EQ(host.messages()[2].title, "Qarnel 202 NetWork Clearing!");
  EXPECT_EQ(host.messages()[1].title, "Qarnel 202 NetWork Clearing!");
  EXPECT_EQ(host.messages()[1].style, ui::vbYesNo);
  EXPECT_EQ(users(), (std::vector<UserRow>{{"Anna", false}, {"bob", false}, {"Carl", false}, {"Dee", false}}));
  EXPECT_EQ(personal(), (std::vector<Held>{{1, ""}, {2, ""}, {3, ""}, {4, {}}, {5, ""}, {6, ""}}));
  EXPECT_EQ(trust(), (std::vector<Held>{{1, ""}, {2, ""}, {3, {}}}));
  EXPECT_EQ(company(), (std::vector<Held>{{1, ""}, {2, ""}, {3, {}}}));
  EXPECT_EQ(lists(), std::vector<std::vector<std::string>>(4));
  EXPECT_TRUE(form.cmdClearUsers.enabled());

  // The page shown again finds nothing, and the button follows the empty lists.
  showPage(1);
  EXPECT_EQ(lists(), std::vector<std::vector<std::string>>(4));
  EXPECT_FALSE(form.cmdClearUsers.enabled());
  EXPECT_TRUE(host.unexpected().empty());
}

// With the work on a thread of its own, as the window's host runs it, neither clearing
// touches a file on the window's thread: its job's record is written and removed as its
// work, on the worker.
TEST_F(SessionsTest, TheWindowsThreadTouchesNoFileInAClearing) {
  showPage(1);
  host.runWorkOnAThread(std::chrono::milliseconds(1));
  for (const bool all : {false, true}) {
    SCOPED_TRACE(all ? "all users" : "one user");
    host.clearRecord();
    const testing_support::WindowThreadReads reads;
    if (all) {
      host.queueMsgBoxAnswer(ui::vbYes);
      form.cmdClearUsers.click();
    } else {
      clearOne(1, ui::vbYes);
    }
    ASSERT_EQ(host.messages().size(), 2u);
    EXPECT_EQ(host.messages()[1].text.rfind("The clearing of ", 0), 0u) << host.messages()[1].text;
    EXPECT_EQ(reads.onWindowThread(), 0);
    EXPECT_GT(reads.elsewhere(), 0);
    EXPECT_FALSE(std::filesystem::exists(form.inProgramFolder(common::kJobRecordFile)));
  }
  EXPECT_TRUE(host.unexpected().empty());
}

// Backup and restore follow the marks: off while the user list shows someone logged on,
// on again once a clearing leaves nobody marked, and a clearing that leaves a mark keeps
// them off.
TEST_F(SessionsTest, BackupAndRestoreFollowTheMarksTheClearingLeaves) {
  auto backupRestore = [&] {
    EXPECT_EQ(form.cmdBackUp.enabled(), form.cmdRestore.enabled());
    return form.cmdRestore.enabled();
  };
  showPage(0);
  EXPECT_TRUE(form.UsersLoggedOn);
  EXPECT_FALSE(backupRestore());
  showPage(1);
  clearOne(0, ui::vbYes);  // Anna; bob and Dee stay
  EXPECT_FALSE(backupRestore());
  EXPECT_FALSE(form.cmdAddNew.enabled());
  host.queueMsgBoxAnswer(ui::vbYes);
  form.cmdClearUsers.click();
  EXPECT_FALSE(form.UsersLoggedOn);
  EXPECT_TRUE(backupRestore());
  EXPECT_TRUE(form.cmdAddNew.enabled()) << "the user list is open again";
  // A user who logs on again is seen at the next refresh of the users page.
  users_testing::exec(form.paths.system, true, "UPDATE UserNames SET LoggedOn = -1 WHERE UserName = 'Carl'");
  showPage(0);
  EXPECT_FALSE(backupRestore());
}

// The clearing of every user and the save of the user list while another program writes
// the four databases through plain SQLite every few milliseconds: every commit it was told
// succeeded is in its file, and each job did what it says.
TEST_F(SessionsTest, TheClearingAndTheListSaveBesideAProgramWritingEveryDatabaseLoseNoneOfItsCommits) {
  dao::Workspace::defaultWorkspace().close();
  const std::vector<std::string> files = {form.paths.system, form.paths.personal, form.paths.trust, form.paths.company};
  testing_support::PlainWriter writer(files);
  writer.waitForCommits(3);
  const users::SessionsPass cleared = users::ClearSessions(form.paths, std::nullopt);
  users::WriteUserNames(form.paths.system, {"Anna", "bob", "Carl", "Dee", "Zed"});
  dao::Workspace::defaultWorkspace().close();
  writer.waitForCommits(3);
  const auto commits = writer.stop();
  EXPECT_GT(commits.size(), 4u);
  for (const auto& commit : commits) {
    const std::vector<long> held = testing_support::PlainWriter::numbersIn(files[commit.file]);
    EXPECT_NE(std::find(held.begin(), held.end(), commit.number), held.end()) << files[commit.file] << ": " << commit.number << " lost";
  }
  EXPECT_FALSE(cleared.failure.has_value());
  EXPECT_TRUE(cleared.heldElsewhere.empty());
  EXPECT_EQ(users(), (std::vector<UserRow>{{"Anna", false}, {"bob", false}, {"Carl", false}, {"Dee", false}, {"Zed", false}}));
  EXPECT_EQ(personal(), (std::vector<Held>{{1, ""}, {2, ""}, {3, ""}, {4, {}}, {5, ""}, {6, ""}}));
}

TEST_F(SessionsTest, EveryPassOverTablesWithRowsEnablesOK) {
  struct Case {
    const char* what;
    std::function<void()> act;
  };
  const Case cases[] = {
      {"refresh", [&] { showPage(1); }},
      {"clearing one user", [&] { clearOne(0, ui::vbYes); }},
      {"clearing all users",
       [&] {
         host.queueMsgBoxAnswer(ui::vbYes);
         form.cmdClearUsers.click();
       }},
  };
  showPage(1);
  for (const Case& c : cases) {
    form.cmdOK.setEnabled(false);
    c.act();
    EXPECT_TRUE(form.cmdOK.enabled()) << c.what;
  }

  // Four tables without rows: the button is left as it was.
  users_testing::exec(form.paths.system, true, "DELETE FROM UserNames");
  users_testing::exec(form.paths.personal, false, "DELETE FROM Qarn2027");
  users_testing::exec(form.paths.trust, false, "DELETE FROM TRUSTDetails");
  users_testing::exec(form.paths.company, false, "DELETE FROM CompanyDetails");
  form.cmdOK.setEnabled(false);
  showPage(1);
  EXPECT_FALSE(form.cmdOK.enabled());
  EXPECT_TRUE(host.unexpected().empty());
}

TEST_F(SessionsTest, AMasterHeldOpenElsewhereIsNamedAndTheOthersAreCleared) {
  showPage(1);
  ASSERT_EQ(dao::Workspace::defaultWorkspace().openDatabaseCount(), 0);

  // Another workstation: a process that holds the trust master open exclusively.
  testing_support::HeldElsewhere other(form.paths.trust, true);
  ASSERT_EQ(other.answer(), 'y');

  host.queueMsgBoxAnswer(ui::vbYes);
  form.cmdClearUsers.click();

  other.release();

  ASSERT_EQ(host.messages().size(), 3u);
  EXPECT_EQ(host.messages()[1].title, "Database in use");
  // The trust database, in use, is left out of what was cleared.
  EXPECT_EQ(host.messages()[2].text,
            "The clearing of all logged on users has been done in part; cleared:\r\nUsers logged off: 3\r\nPersonal "
            "assessments closed: 4\r\nCompany assessments closed: 2\r\nNot cleared: " +
                common::PathForMessage(form.paths.trust));
  EXPECT_NE(host.messages()[1].text.find(form.paths.trust), std::string::npos) << host.messages()[1].text;
  EXPECT_EQ(host.messages()[1].text.find(form.paths.personal), std::string::npos);
  EXPECT_EQ(users(), (std::vector<UserRow>{{"Anna", false}, {"bob", false}, {"Carl", false}, {"Dee", false}}));
  EXPECT_EQ(personal(), (std::vector<Held>{{1, ""}, {2, ""}, {3, ""}, {4, {}}, {5, ""}, {6, ""}}));
  EXPECT_EQ(company(), (std::vector<Held>{{1, ""}, {2, ""}, {3, {}}}));
  EXPECT_EQ(trust(), kTrustAtStart);
  // The trust list still shows what is left to clear.
  EXPECT_EQ(lists(), (std::vector<std::vector<std::string>>{{}, {}, kListsAtStart[2], {}}));
  EXPECT_EQ(dao::Workspace::defaultWorkspace().openDatabaseCount(), 0);

  // Once the other workstation lets go, clearing again finishes the job.
  host.queueMsgBoxAnswer(ui::vbYes);
  form.cmdClearUsers.click();
  EXPECT_EQ(trust(), (std::vector<Held>{{1, ""}, {2, ""}, {3, {}}}));
  ASSERT_EQ(host.messages().size(), 5u);
  EXPECT_EQ(host.messages()[4].text,
            "The clearing of all logged on users has been completed:\r\nUsers logged off: 0\r\nPersonal assessments "
            "closed: 0\r\nTrust assessments closed: 2\r\nCompany assessments closed: 0");
  EXPECT_TRUE(host.unexpected().empty());
}

TEST_F(SessionsTest, AReadElsewhereThatOutlastsTheWaitEndsTheClearingAtThatDatabase) {
  showPage(1);
  setWait(1);
  // Another program reads the personal master the whole time.
  testing_support::HeldElsewhere reader(form.paths.personal, testing_support::HeldElsewhere::Hold::PlainRead);
  ASSERT_EQ(reader.answer(), 'y');
  noteWaitingLines();
  host.queueMsgBoxAnswer(ui::vbYes);
  form.cmdClearUsers.click();
  host.duringLoop = nullptr;
  reader.release();

  EXPECT_EQ(waitingLines, (std::vector<std::string>{common::WaitingText(form.paths.personal)}));
  EXPECT_FALSE(form.lblWaiting.visible());
  ASSERT_EQ(host.messages().size(), 3u);
  EXPECT_EQ(host.messages()[1].title, "Database error");
  EXPECT_EQ(host.messages()[1].text.rfind("Error 3046: Other workstations are using the database 'Qarn2027Lan.mdb'", 0), 0u)
      << host.messages()[1].text;
  // The system database, cleared before the failure, is named as cleared.
  EXPECT_EQ(host.messages()[2].text, "The clearing of all logged on users has been done in part; cleared:\r\nUsers logged "
                                     "off: 3\r\nNot cleared: " + common::PathForMessage(form.paths.personal) + ", " +
                                         common::PathForMessage(form.paths.trust) + ", " +
                                         common::PathForMessage(form.paths.company));
  EXPECT_EQ(users(), (std::vector<UserRow>{{"Anna", false}, {"bob", false}, {"Carl", false}, {"Dee", false}}));
  EXPECT_EQ(personal(), kPersonalAtStart);
  EXPECT_EQ(trust(), kTrustAtStart);
  EXPECT_EQ(company(), kCompanyAtStart);
  // Only the system database was cleared: the lists of the others still show what is left.
  EXPECT_EQ(lists(), (std::vector<std::vector<std::string>>{{}, kListsAtStart[1], kListsAtStart[2], kListsAtStart[3]}));
  EXPECT_EQ(dao::Workspace::defaultWorkspace().openDatabaseCount(), 0);
}

// A clearing whose save in the trust master is not known (the journal's removal and every
// lock call after it fail), alone and with the company master read elsewhere past the
// wait: never "completed"; the last message names what was cleared, what is not known and
// what was not cleared.
TEST_F(SessionsTest, AClearingWithADatabaseNotKnownOrNotClearedIsDoneInPart) {
  struct Case {
    bool companyHeld;
    std::string last;
  };
  const std::string trustPath = common::PathForMessage(form.paths.trust);
  const std::string companyPath = common::PathForMessage(form.paths.company);
  const std::string cleared = "The clearing of all logged on users has been done in part; cleared:\r\nUsers logged off: "
                              "3\r\nPersonal assessments closed: 4";
  const std::vector<Case> cases = {
      {false, cleared + "\r\nCompany assessments closed: 2\r\nNot known whether cleared: " + trustPath},
      {true, cleared + "\r\nNot known whether cleared: " + trustPath + "\r\nNot cleared: " + companyPath},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.companyHeld ? "company read elsewhere" : "trust alone");
    dao::Workspace::defaultWorkspace().close();
    for (const std::string& f : {form.paths.system, form.paths.personal, form.paths.trust, form.paths.company})
      std::filesystem::remove(f);
    SetUp();
    showPage(1);
    host.clearRecord();
    setWait(1);
    std::optional<testing_support::HeldElsewhere> reader;
    if (c.companyHeld) {
      reader.emplace(form.paths.company, testing_support::HeldElsewhere::Hold::PlainRead);
      ASSERT_EQ(reader->answer(), 'y');
    }
    {
      const testing_support::JournalRemovalFails failing(form.paths.trust,
                                                         testing_support::JournalRemovalFails::ReadBack::LockFails);
      host.queueMsgBoxAnswer(ui::vbYes);
      form.cmdClearUsers.click();
      EXPECT_TRUE(failing.faultMet());
    }
    if (reader) reader->release();
    setWait(30);
    ASSERT_FALSE(host.messages().empty());
    EXPECT_EQ(host.messages().back().text, c.last);
    for (const auto& m : host.messages()) EXPECT_EQ(m.text.find("completed"), std::string::npos) << m.text;
    EXPECT_EQ(company() == kCompanyAtStart, c.companyHeld);
    EXPECT_EQ(dao::Workspace::defaultWorkspace().openDatabaseCount(), 0);
  }
}

}  // namespace
