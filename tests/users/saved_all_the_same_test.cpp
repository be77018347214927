// What the jobs that write the network databases from this page and the merge page say
// when their commit fails: where the change is in the file all the same (the commit's
// mark reads back), the message says that it was saved and names the error; where it is
// not, the message says that nothing was written, and the file is as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/data_errors.h"
#include "common/message_path.h"
#include "common/settings.h"
#include "common/texts.h"
#include "merge/merge_run.h"
#include "merge/selection.h"
#include "support/held_elsewhere.h"
#include "support/journal_faults.h"
#include "support/last_year.h"
#include "users_testing.h"

namespace {

namespace fs = std::filesystem;
using users_testing::UserRow;

// The system database with two users, this year's masters with client 1 held open by
// Anna, and a stand-alone installation of two clients.
class SavedAllTheSameTest : public users_testing::UsersTest {
 protected:
  std::string standAlone;

  void SetUp() override { fresh(); }
  void fresh() {
    dao::Workspace::defaultWorkspace().close();
    for (const std::string& f : {form.paths.system, form.paths.personal, form.paths.trust, form.paths.company})
      if (!f.empty()) fs::remove(f);
    build(true);
    seedUsers({{"Anna", false}, {"bob", false}});
    users_testing::exec(form.paths.personal, false, "INSERT INTO Qarn2027 (DCLNO, UserName) VALUES (1, 'Anna')");
    const fs::path installation = dir.path() / "Ann's PC";
    fs::remove_all(installation);
    fs::create_directory(installation);
    standAlone = (installation / "Qarn2027.mdb").string();
    testing_support::makeStandAlone(standAlone);
    testing_support::makeStandAloneCompany(merge::StandAloneCompanyPath(standAlone));
    for (double n : {1.0, 2.0}) testing_support::addRow(standAlone, "Qarn2027", {{"DCLNO", n}});
    dao::Workspace::defaultWorkspace().close();
    host.clearRecord();
  }

  double personalClients() {
    return users_testing::query(form.paths.personal, false, "SELECT count(*) FROM Qarn2027")[0][0].toDouble();
  }
  std::optional<std::string> holderOfClient1() {
    return users_testing::nameOf(
        users_testing::query(form.paths.personal, false, "SELECT UserName FROM Qarn2027 WHERE DCLNO = 1")[0][0]);
  }

  void merge() {
    host.queueOpenFile(standAlone);
    merge::cmdLocateImportDBs_Click(form);
    host.clearRecord();
    merge::WorkingCopier copier;
    merge::RunMerge(form, copier);
  }
  void saveList() {
    showPage(0);
    host.clearRecord();
    form.cmdAddNew.click();
    form.txtUserName.setTextByUser("Zed");
    form.cmdUpdate.click();
  }
  void clearAll() {
    showPage(1);
    host.clearRecord();
    host.queueMsgBoxAnswer(ui::vbYes);
    form.cmdClearUsers.click();
  }

  // The one message that names an error of the layer; empty when there is none or more.
  std::string errorMessage() {
    std::string found;
    int count = 0;
    for (const auto& m : host.messages())
      if (m.text.find("Error 30") != std::string::npos) {
        found = m.text;
        ++count;
      }
    EXPECT_EQ(count, 1);
    return found;
  }
};

// Each job × a commit whose change is in the file although it reported an error (the
// journal's removal fails after the commit point) and one that is not (another program
// reads the file until the wait runs out).
TEST_F(SavedAllTheSameTest, EachJobSaysWhetherItsFailedCommitIsInTheFile) {
  struct Job {
    const char* what;
    std::function<std::string()> target;  // the file whose commit fails
    std::function<void()> run;
    std::function<bool()> written;  // the job's change is in the file
    std::vector<std::string> savedSays, notSavedSays;
    std::string notKnownSays;  // besides the common words of a saving not known
    std::function<void(bool inTheFile)> after;  // what the job shows or does next
  };
  const std::vector<Job> jobs = {
      {"the merge", [&] { return form.paths.personal; }, [&] { merge(); }, [&] { return personalClients() == 3; },
       {merge::kMergedWithErrorText, "Personal clients: 2 merged; the personal master database",
        "merging it again merges nothing twice"},
       {"The merge did not complete.", "Personal clients: not merged; the personal master database is as it was"},
       "Personal clients: not known whether merged",
       [&](bool inTheFile) {
         // Merged again, the file is refused by its digest where its step was saved; where it
         // was not, the personal step merges it now, nothing else of the installation (which
         // holds no trust or company, so that no master notes those steps) standing in the way.
         host.clearRecord();
         merge();
         ASSERT_EQ(host.messages().size(), 1u);
         const std::string& again = host.messages()[0].text;
         EXPECT_EQ(again.rfind(inTheFile ? merge::kAllMergedBeforeText : merge::kMergeCompletedText, 0), 0u) << again;
         EXPECT_EQ(host.messages()[0].title, inTheFile ? merge::kAllMergedBeforeTitle : common::ProgramTitle);
         EXPECT_EQ(again.find("no record"), std::string::npos) << again;
         EXPECT_EQ(personalClients(), 3);
       }},
      {"the user-list save", [&] { return form.paths.system; }, [&] { saveList(); },
       [&] { return users() == std::vector<UserRow>{{"Anna", false}, {"bob", false}, {"Zed", false}}; },
       {"The user names have been saved: the system database holds the names the list shows"},
       {"The user names were not saved: the system database still holds the names it held before."},
       "whether it holds the names the list shows",
       [&](bool) { EXPECT_EQ(items(form.List1), (std::vector<std::string>{"Anna", "bob", "Zed"})); }},
      {"the clearing of all users", [&] { return form.paths.personal; }, [&] { clearAll(); },
       [&] { return holderOfClient1() == ""; }, {"The marks in "},
       {"Nothing was cleared in " + form.paths.personal + " or in " + form.paths.trust + ", " + form.paths.company + "."},
       "whether the marks are still there",
       [&](bool inTheFile) {
         // The list shows the marks the file holds; where that is not known, what it showed.
         EXPECT_EQ(items(form.lstPersDataOpen).empty(), inTheFile);
       }},
  };
  using ReadBack = testing_support::JournalRemovalFails::ReadBack;
  for (const Job& job : jobs)
    for (bool inTheFile : {true, false}) {
      SCOPED_TRACE(std::string(job.what) + (inTheFile ? ", saved all the same" : ", not saved"));
      fresh();
      const std::string target = fs::canonical(job.target()).string();
      std::optional<testing_support::JournalRemovalFails> failing;
      std::optional<testing_support::HeldElsewhere> reader;
      if (inTheFile) {
        failing.emplace(target);
      } else {
        setWait(1);
        reader.emplace(target, testing_support::HeldElsewhere::Hold::PlainRead,
                       target == fs::canonical(form.paths.system).string() ? common::passwordConnect() : "");
        ASSERT_EQ(reader->answer(), 'y');
      }

      job.run();
      failing.reset();
      if (reader) reader->release();
      setWait(30);
      EXPECT_EQ(dao::Workspace::defaultWorkspace().openDatabaseCount(), 0);
      dao::Workspace::defaultWorkspace().close();

      const std::string text = errorMessage();
      EXPECT_NE(text.find(inTheFile ? "Error 3043" : "Error 3046"), std::string::npos) << text;
      for (const std::string& says : inTheFile ? job.savedSays : job.notSavedSays)
        EXPECT_NE(text.find(says), std::string::npos) << says << "\n" << text;
      for (const std::string& never : inTheFile ? job.notSavedSays : job.savedSays)
        EXPECT_EQ(text.find(never), std::string::npos) << never << "\n" << text;
      if (inTheFile) {
        for (const char* never : {"not saved", "not merged", "as it was", "Nothing was cleared"})
          EXPECT_EQ(text.find(never), std::string::npos) << never << "\n" << text;
      }
      EXPECT_EQ(job.written(), inTheFile);
      job.after(inTheFile);
    }

  // The same commits saved, with the read-back of their mark failing: the job says that it
  // could not tell, names the file, and says what to look at; never that it was saved or
  // that the file is as it was.
  for (const Job& job : jobs)
    for (const ReadBack readBack : {ReadBack::LockFails, ReadBack::HeldPastWait}) {
      SCOPED_TRACE(std::string(job.what) + ", " + testing_support::ReadBackName(readBack));
      fresh();
      const std::string target = fs::canonical(job.target()).string();
      setWait(1);
      {
        const testing_support::JournalRemovalFails failing(target, readBack);
        job.run();
        EXPECT_TRUE(failing.faultMet());
      }
      setWait(30);
      EXPECT_EQ(dao::Workspace::defaultWorkspace().openDatabaseCount(), 0);
      dao::Workspace::defaultWorkspace().close();

      const std::string text = errorMessage();
      for (const std::string& says : {std::string("It is not known whether"), common::PathForMessage(target),
                                      std::string("could not be told"), std::string("Before "), job.notKnownSays})
        EXPECT_NE(text.find(says), std::string::npos) << says << "\n" << text;
      for (const std::string& never : job.savedSays) EXPECT_EQ(text.find(never), std::string::npos) << never << "\n" << text;
      for (const std::string& never : job.notSavedSays)
        EXPECT_EQ(text.find(never), std::string::npos) << never << "\n" << text;
      for (const char* never : {"not saved", "not merged;", "as it was", "Nothing was cleared", "all the same"})
        EXPECT_EQ(text.find(never), std::string::npos) << never << "\n" << text;
      EXPECT_TRUE(job.written());
    }
}

}  // namespace
