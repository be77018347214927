// A job the process's end cuts short: stopped by SIGTERM at each point its record
// reaches, the next start tells what it had done in each database and what it had not,
// and the databases hold just that.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/job_record.h"
#include "common/settings.h"
#include "common/sys_admin_form.h"
#include "dao/dao.h"
#include "shell/first_start.h"
#include "shell/startup.h"
#include "support/crashed_writer.h"
#include "support/held_elsewhere.h"
#include "support/last_year.h"
#include "support/temp_dir.h"
#include "ui/scripted_host.h"

namespace {

namespace fs = std::filesystem;
using dao::Value;
using shell_testing::kLastYearFolder;
using shell_testing::kStandAloneFolder;

dao::Workspace& ws() { return dao::Workspace::defaultWorkspace(); }

long count(const std::string& path, const std::string& sql, const std::string& connect = "") {
  dao::Database db = ws().openDatabase(path, {dao::OpenMode::Shared, connect});
  dao::Recordset rs = db.openRecordset(sql, dao::RecordsetType::Snapshot);
  const long n = rs.field(0).toLong();
  rs.close();
  db.close();
  ws().close();
  return n;
}

class StoppedJobTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { template_ = shell_testing::EveryJobsInstallation("stopped-job"); }
  void TearDown() override { ws().close(); }

  std::string file(const std::string& name) const { return dir.file(name); }

  // The installation with a user logged on in the system database and a client of each
  // master held open by her.
  void installWithMarks() {
    for (auto& e : fs::directory_iterator(dir.path())) fs::remove_all(e.path());
    shell_testing::InstallCopyOf(template_, dir.path());
    dao::Database db = ws().openDatabase(file("SysAdmin2027.mdb"), {dao::OpenMode::Shared, common::passwordConnect()});
    db.execute("INSERT INTO UserNames (UserName, LoggedOn) VALUES ('Anna', ?)", {Value::boolean(true)});
    db.close();
    ws().close();
    testing_support::executeOn(file("Qarn2027Lan.mdb"), "INSERT INTO Qarn2027 (DCLNO, UserName) VALUES (1, 'Anna')");
    testing_support::executeOn(file("QarnTrust2027Lan.Mdb"),
                               "INSERT INTO TRUSTDetails (TDCLNO, UserName) VALUES (1, 'Anna')");
    testing_support::executeOn(file("QarnCompany2027Lan.Mdb"),
                               "INSERT INTO CompanyDetails (CDCLNO, UserName) VALUES (1, 'Anna')");
  }

  // Runs the program in a child process: its start, then `job`, stopped by SIGTERM as the
  // job's record is written for the `stopAt`-th time. Whether SIGTERM ended it.
  bool stoppedAt(int stopAt, const std::function<void(common::SysAdminForm&, ui::ScriptedHost&)>& job) {
    ws().close();
    const pid_t pid = fork();
    if (pid == 0) {
      ui::ScriptedHost host;
      common::SysAdminForm form(host, dir.path().string());
      shell::InstallShellHandlers(form);
      shell::StartupSequence(form);
      int writes = 0;
      common::detail::jobRecordWrittenForTesting() = [&] {
        if (++writes == stopAt) raise(SIGTERM);
      };
      job(form, host);
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM;
  }

  // The messages of the next start, as "title: text".
  std::vector<std::string> nextStart() {
    ui::ScriptedHost host;
    {
      common::SysAdminForm form(host, dir.path().string());
      shell::InstallShellHandlers(form);
      shell::StartupSequence(form);
      ws().close();
    }
    std::vector<std::string> said;
    for (const auto& m : host.messages()) said.push_back(m.title + ": " + m.text);
    return said;
  }

  static fs::path template_;
  testing_support::TempDir dir;
};

fs::path StoppedJobTest::template_;

// The clearing of all logged-on users commits database by database: stopped before its
// first commit, while a commit is being saved, and after each, the next start names the
// databases cleared, the one whose saving was cut, and those not cleared; the marks are
// gone from just the databases it names cleared.
TEST_F(StoppedJobTest, TheClearingOfAllUsersStoppedAtEachCommitIsToldDatabaseByDatabase) {
  const std::string cleared = "cleared", notCleared = "not cleared", notKnown = "not known whether it was cleared";
  struct Case {
    int stopAt;  // the record's write: 1 at its start, then before and after each commit
    std::vector<std::string> told;  // system, personal, trust, company
  };
  const Case cases[] = {
      {1, {notCleared, notCleared, notCleared, notCleared}},
      // Cut just before the engine's commit: the journal beside the system database shows
      // that nothing of it was written.
      {2, {notCleared, notCleared, notCleared, notCleared}},
      {3, {cleared, notCleared, notCleared, notCleared}},
      {5, {cleared, cleared, notCleared, notCleared}},
      {7, {cleared, cleared, cleared, notCleared}},
      {9, {cleared, cleared, cleared, cleared}},
  };
  const std::vector<std::pair<std::string, std::string>> marks = {
      {"SysAdmin2027.mdb", "SELECT COUNT(*) FROM UserNames WHERE LoggedOn <> 0"},
      {"Qarn2027Lan.mdb", "SELECT COUNT(*) FROM Qarn2027 WHERE UserName <> ''"},
      {"QarnTrust2027Lan.Mdb", "SELECT COUNT(*) FROM TRUSTDetails WHERE UserName <> ''"},
      {"QarnCompany2027Lan.Mdb", "SELECT COUNT(*) FROM CompanyDetails WHERE UserName <> ''"}};
  for (const Case& c : cases) {
    SCOPED_TRACE("stopped at write " + std::to_string(c.stopAt));
    installWithMarks();
    ASSERT_TRUE(stoppedAt(c.stopAt, [](common::SysAdminForm& form, ui::ScriptedHost& host) {
      host.queueMsgBoxAnswer(ui::vbYes);
      form.cmdClearUsers.click();
    }));
    std::string expected = "Job stopped: The program ended before the clearing of all logged-on users had ended.";
    bool left = false;
    for (std::size_t i = 0; i < marks.size(); ++i) {
      expected += "\r\n" + file(marks[i].first) + ": " + c.told[i] + ".";
      left = left || c.told[i] != cleared;
    }
    expected += left ? "\r\nRun \"Clear All Logged on Users\" again to clear the databases not cleared."
                     : "\r\nNothing of it is left to do.";
    const std::vector<std::string> said = nextStart();
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said[0], expected);
    EXPECT_FALSE(fs::exists(file(common::kJobRecordFile)));
    for (std::size_t i = 0; i < marks.size(); ++i) {
      // A commit cut while it was saved is in the file or not: either is whole.
      if (c.told[i] == notKnown) continue;
      const std::string connect = i == 0 ? common::passwordConnect() : "";
      EXPECT_EQ(count(file(marks[i].first), marks[i].second, connect), c.told[i] == cleared ? 0 : 1) << marks[i].first;
    }
    // Told once.
    for (const std::string& m : nextStart()) EXPECT_NE(m.rfind("Job stopped", 0), 0u) << m;
  }
}

// The whole personal import commits into the master once: stopped before, while and after
// it is saved, the next start says which, and the master holds last year's clients or
// none.
TEST_F(StoppedJobTest, AnImportStoppedAtItsCommitIsToldWithWhatTheMasterHolds) {
  struct Case {
    int stopAt;
    const char* told;
    long clients;  // in the master afterwards; -1 where either is whole
  };
  const Case cases[] = {
      {1, "nothing of the import was saved in it; it is as it was before", 0},
      // Cut just before the engine's commit: its journal shows that nothing was written.
      {2, "nothing of the import was saved in it; it is as it was before", 0},
      {3, "the import was saved in it", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("stopped at write " + std::to_string(c.stopAt));
    installWithMarks();
    testing_support::executeOn(file("Qarn2027Lan.mdb"), "DELETE FROM Qarn2027");
    const std::string lastYear = (dir.path() / kLastYearFolder / testing_support::kLastYearPersonalFile).string();
    ASSERT_TRUE(stoppedAt(c.stopAt, [&lastYear](common::SysAdminForm& form, ui::ScriptedHost& host) {
      form.SSIndexTab1.setTab(2);
      form.SSIndexTab2.setTab(1);
      form.cmdContinueImport.click();
      form.optWhichDBImport(0).click();
      host.queueOpenFile(lastYear);
      form.cmdLocateDB.click();
      form.cmdImpWholeDB.click();
    }));
    const std::vector<std::string> said = nextStart();
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said[0], "Job stopped: The program ended before an import of last year's databases had ended.\r\n" +
                           file("Qarn2027Lan.mdb") + ": " + c.told + "." +
                           (c.clients == 3 ? "\r\nNothing of it is left to do."
                                           : "\r\nWhere it is not known, look in the master whether the clients "
                                             "imported are there before importing again; where nothing was saved, "
                                             "run the import again."));
    if (c.clients >= 0) {
      EXPECT_EQ(count(file("Qarn2027Lan.mdb"), "SELECT COUNT(*) FROM Qarn2027"), c.clients);
    }
  }
}

// An import stopped while its commit was saved: what the master's files show tells the
// next start. A rollback journal left beside the master means that the commit had not
// happened: one that had begun to write the file is played back (the master as it was),
// one whose header SQLite had not completed had written nothing of it; the start says
// nothing was saved. Without a journal (a commit ends by removing it) it is not known.
TEST_F(StoppedJobTest, AnImportCutWhileSavingIsToldFromTheJournalBesideTheMaster) {
  enum class Journal { Played, NotCompleted, None };
  struct Case {
    Journal journal;
    const char* told;
  };
  const Case cases[] = {
      {Journal::Played, "nothing of the import was saved in it; it is as it was before"},
      {Journal::NotCompleted, "nothing of the import was saved in it; it is as it was before"},
      {Journal::None, "not known whether the import was saved in it"},
  };
  const std::string journal = file("Qarn2027Lan.mdb") + "-journal";
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.journal));
    installWithMarks();
    testing_support::executeOn(file("Qarn2027Lan.mdb"), "DELETE FROM Qarn2027");
    const std::string lastYear = (dir.path() / kLastYearFolder / testing_support::kLastYearPersonalFile).string();
    ASSERT_TRUE(stoppedAt(2, [&lastYear](common::SysAdminForm& form, ui::ScriptedHost& host) {
      form.SSIndexTab1.setTab(2);
      form.SSIndexTab2.setTab(1);
      form.cmdContinueImport.click();
      form.optWhichDBImport(0).click();
      host.queueOpenFile(lastYear);
      form.cmdLocateDB.click();
      form.cmdImpWholeDB.click();
    }));
    // Cut just before the engine's commit: the import's pages journaled, the journal's
    // header not yet completed.
    ASSERT_TRUE(fs::exists(journal));
    if (c.journal == Journal::Played) {
      // A commit that had written part of the file: enough rows that pages leave the cache
      // for the file, its journal beside it, then the end of the process.
      fs::remove(journal);
      std::string sql = "PRAGMA cache_size = 1; BEGIN;";
      for (int i = 0; i < 300; ++i)
        sql += "INSERT INTO Qarn2027 (DCLNO, UserName) VALUES (" + std::to_string(100 + i) + ", '" +
               std::string(40, 'u') + "');";
      ASSERT_TRUE(testing_support::DieMidTransaction(file("Qarn2027Lan.mdb"), sql));
      ASSERT_TRUE(fs::exists(journal));
    }
    if (c.journal == Journal::None) fs::remove(journal);
    const std::vector<std::string> said = nextStart();
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said[0], "Job stopped: The program ended before an import of last year's databases had ended.\r\n" +
                           file("Qarn2027Lan.mdb") + ": " + c.told +
                           ".\r\nWhere it is not known, look in the master whether the clients imported are there "
                           "before importing again; where nothing was saved, run the import again.");
    if (c.journal == Journal::Played) EXPECT_FALSE(fs::exists(journal)) << "played back";
    EXPECT_EQ(count(file("Qarn2027Lan.mdb"), "SELECT COUNT(*) FROM Qarn2027"), 0);
  }
}

// A merge's steps save last to first; one whose saving fails (its master read on another
// workstation past the wait, set short) leaves the later ones saved, and those are taken
// out of their masters again. Stopped as its record is written at every point it reaches
// (its start, each saving, each taking out) and run to its end, the next start tells each
// master as it then holds the merge: merged where it holds the step's clients, not merged
// where it holds none of them, or not known; a step taken out is never told merged.
TEST_F(StoppedJobTest, AMergeStoppedAtEveryPointIsToldAsItsMastersHoldIt) {
  const std::pair<const char*, const char*> masters[] = {
      {"Qarn2027Lan.mdb", "Qarn2027"}, {"QarnTrust2027Lan.Mdb", "TRUSTDetails"}, {"QarnCompany2027Lan.Mdb", "CompanyDetails"}};
  const std::string merged = "merged", notMerged = "not merged; it is as it was before",
                    notKnown = "not known whether it was merged";
  // The trust master held: the company step is taken out; the personal one: both.
  for (const char* held : {"QarnTrust2027Lan.Mdb", "Qarn2027Lan.mdb"}) {
    SCOPED_TRACE(held);
    bool ended = false;
    std::vector<std::string> toldOfCompany;  // at each point, in turn
    for (int stopAt = 1; !ended && stopAt <= 20; ++stopAt) {
      SCOPED_TRACE("stopped at write " + std::to_string(stopAt));
      shell_testing::InstallCopyOf(template_, dir.path());
      std::ofstream(file(common::kSettingsFile)) << "BusyWaitSeconds=1\r\n";
      std::vector<long> before;
      for (const auto& [name, table] : masters) before.push_back(count(file(name), std::string("SELECT COUNT(*) FROM ") + table));
      {
        testing_support::HeldElsewhere reader(file(held), testing_support::HeldElsewhere::Hold::Reading);
        ASSERT_EQ(reader.answer(), 'y');
        ended = !stoppedAt(stopAt, [this](common::SysAdminForm& form, ui::ScriptedHost& host) {
          common::loadSettings(form.programFolder);  // the wait, as the program's start sets it
          host.queueOpenFile((dir.path() / kStandAloneFolder / "Qarn2027.Mdb").string());
          form.cmdLocateImportDBs.click();
          form.cmdImportNow.click();
        });
      }
      std::string told;
      for (const std::string& m : nextStart())
        if (m.rfind("Job stopped: ", 0) == 0) told = m;
      EXPECT_FALSE(fs::exists(file(common::kJobRecordFile)));
      if (ended) {
        // Run to its end: nothing to tell, and every step taken out or never saved.
        EXPECT_EQ(told, "");
        for (std::size_t i = 0; i < std::size(masters); ++i)
          EXPECT_EQ(count(file(masters[i].first), std::string("SELECT COUNT(*) FROM ") + masters[i].second), before[i])
              << masters[i].first;
        break;
      }
      ASSERT_EQ(told.rfind("Job stopped: The program ended before the merge of a stand-alone installation had ended.", 0), 0u)
          << told;
      for (std::size_t i = 0; i < std::size(masters); ++i) {
        const std::string line = "\r\n" + file(masters[i].first) + ": ";
        const std::size_t at = told.find(line);
        ASSERT_NE(at, std::string::npos) << told;
        const std::string said = told.substr(at + line.size(), told.find("\r\n", at + line.size()) - at - line.size());
        const long now = count(file(masters[i].first), std::string("SELECT COUNT(*) FROM ") + masters[i].second);
        if (said == notKnown + ".") continue;
        ASSERT_TRUE(said == merged + "." || said == notMerged + ".") << said;
        EXPECT_EQ(now > before[i], said == merged + ".") << masters[i].first << ": " << said;
        if (i == 2) toldOfCompany.push_back(said);
      }
    }
    EXPECT_TRUE(ended) << "the merge ran to its end";
    // The company step was stopped saved, then taken out.
    const auto saved = std::find(toldOfCompany.begin(), toldOfCompany.end(), merged + ".");
    EXPECT_NE(saved, toldOfCompany.end());
    EXPECT_NE(std::find(saved, toldOfCompany.end(), notMerged + "."), toldOfCompany.end());
  }
}

}  // namespace
