// A read that fails once, in any job (a disk or network fault: one pread64, openat or
// newfstatat failing with EIO), is told as a read that failed and never as damage: no job
// calls a sound file damaged, no note of damage is left beside it, and the next start
// finds nothing to say.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "builder/builder.h"
#include "common/path_files.h"
#include "common/sys_admin_form.h"
#include "dao/dao.h"
#include "merge/merge_run.h"
#include "merge/selection.h"
#include "shell/startup.h"
#include "support/crashed_writer.h"
#include "support/killed_at_call.h"
#include "support/last_year.h"
#include "support/temp_dir.h"
#include "ui/scripted_host.h"
#include "first_start.h"

namespace {

namespace fs = std::filesystem;

// A host that also writes each message to a file as it is shown: what a job run in a child
// process said.
class LoggingHost : public ui::ScriptedHost {
 public:
  std::string log;
  int msgBox(const std::string& text, int style, const std::string& title) override {
    if (!log.empty()) std::ofstream(log, std::ios::app) << title << ": " << text << "\n\x1e\n";
    return ui::ScriptedHost::msgBox(text, style, title);
  }
};

std::vector<std::string> messagesIn(const std::string& log) {
  std::ifstream in(log);
  std::vector<std::string> found;
  std::string line, message;
  while (std::getline(in, line))
    if (line == "\x1e") {
      found.push_back(message);
      message.clear();
    } else {
      message += line + "\n";
    }
  return found;
}

// What a message says only of damage.
bool saysDamage(const std::string& text) {
  for (const char* words : {"damaged", "Unrecognized database format", "rebuilds it", "Error 3343"})
    if (text.find(words) != std::string::npos) return true;
  return false;
}

// The engine's own check of a file, through plain SQLite.
std::string quickCheck(const std::string& path) {
  sqlite3* db = nullptr;
  std::string answer = "not opened";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    answer.clear();
    sqlite3_exec(
        db, "PRAGMA quick_check",
        [](void* out, int, char** values, char**) {
          *static_cast<std::string*>(out) += values[0] ? values[0] : "";
          return 0;
        },
        &answer, nullptr);
  }
  sqlite3_close(db);
  return answer;
}

class ReadFaultTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { templateDir_ = shell_testing::FirstStartInstallation(); }
  void TearDown() override { dao::Workspace::defaultWorkspace().close(); }

  // A fresh installation in its own folder, a stand-alone installation and last year's
  // personal database beside it, and a form started on it.
  void fresh() {
    dao::Workspace::defaultWorkspace().close();
    form.reset();
    fs::remove_all(root());
    fs::create_directories(folder());
    for (auto& entry : fs::directory_iterator(templateDir_))
      if (entry.path().extension() == ".mdb" || entry.path().extension() == ".Mdb")
        fs::copy_file(entry.path(), folder() + "/" + entry.path().filename().string());
    common::writePathFile(folder() + "/DBSysPath.txt", {folder() + "/SysAdmin2027.mdb"});
    common::writePathFile(folder() + "/DBMPath.Txt", {folder() + "/Qarn2027Lan.mdb", folder() + "/QarnTrust2027Lan.Mdb",
                                                      folder() + "/QarnCompany2027Lan.Mdb"});
    fs::create_directories(root() + "/Ann's PC");
    testing_support::makeStandAlone(standAlone());
    testing_support::makeStandAloneCompany(merge::StandAloneCompanyPath(standAlone()));
    for (double n : {1.0, 2.0}) testing_support::addRow(standAlone(), "Qarn2027", {{"DCLNO", n}});
    fs::create_directories(root() + "/Last year");
    testing_support::makeLastYearPersonal(lastYear());
    testing_support::addLastYearPersonalClient(lastYear(), 7, {{"MPERSDECEASED", 0.0}});
    testing_support::makeLastYearTrust(lastYearFile(testing_support::kLastYearTrustFile));
    for (double n = 1; n <= 20; ++n)
      testing_support::addRow(lastYearFile(testing_support::kLastYearTrustFile), "TRUSTDetails",
                              {{"TDCLNO", n}, {"TrustName", "Trust " + std::to_string(static_cast<int>(n))}});
    testing_support::makeLastYearCompany(lastYearFile(testing_support::kLastYearCompanyFile));
    for (double n : {4.0, 12.0})
      testing_support::addRow(lastYearFile(testing_support::kLastYearCompanyFile), "CompanyDetails", {{"CDCLNO", n}});
    fs::create_directories(root() + "/Backups");
    dao::Workspace::defaultWorkspace().close();
    host.log.clear();
    host.clearRecord();
    form = std::make_unique<common::SysAdminForm>(host, folder());
    shell::InstallShellHandlers(*form);
    shell::StartupSequence(*form);
    dao::Workspace::defaultWorkspace().close();
    for (const auto& m : host.messages()) ADD_FAILURE() << "the start before the job said: " << m.text;
    host.clearRecord();
  }

  std::string root() const { return dir.file("office"); }
  std::string folder() const { return root() + "/Program"; }
  std::string standAlone() const { return root() + "/Ann's PC/Qarn2027.mdb"; }
  std::string lastYear() const { return lastYearFile(testing_support::kLastYearPersonalFile); }
  std::string lastYearFile(const std::string& name) const { return root() + "/Last year/" + name; }

  // Every database file of the office.
  std::vector<std::string> databases() const {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(root())) {
      const std::string ext = e.path().extension().string();
      if (e.is_regular_file() && (ext == ".mdb" || ext == ".Mdb" || ext == ".MDB")) found.push_back(e.path().string());
    }
    return found;
  }
  std::vector<std::string> notes() const {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(root()))
      if (e.path().string().find(".damaged") != std::string::npos) found.push_back(e.path().string());
    return found;
  }

  // The jobs, each as the administrator runs it from the window.
  struct Job {
    const char* what;
    std::function<void()> run;
  };
  std::vector<Job> jobs() {
    return {
        {"the start",
         [this] {
           common::SysAdminForm again(host, folder());
           shell::InstallShellHandlers(again);
           shell::StartupSequence(again);
           dao::Workspace::defaultWorkspace().close();
         }},
        {"the backup",
         [this] {
           host.queueSaveFile(root() + "/Backups/Qarn2027Lan.Mdb");
           form->cmdBackUp.click();
         }},
        {"the merge",
         [this] {
           host.queueOpenFile(standAlone());
           merge::cmdLocateImportDBs_Click(*form);
           merge::WorkingCopier copier;
           merge::RunMerge(*form, copier);
         }},
        {"the clearing of all users",
         [this] {
           host.queueMsgBoxAnswer(ui::vbYes);
           form->cmdClearUsers.click();
         }},
        {"the whole personal import",
         [this] {
           form->ImportKind = common::PrevYearImport::Personal;
           form->cmdContinueImport.click();
           host.queueOpenFile(lastYear());
           form->cmdLocateDB.click();
           form->cmdImpWholeDB.click();
         }},
    };
  }

  // The import of the first assessment of last year's file of the kind, as the
  // administrator chooses it from the list.
  void importSelected(common::PrevYearImport kind, const std::string& lastYearName) {
    form->ImportKind = kind;
    form->cmdContinueImport.click();
    host.queueOpenFile(lastYearFile(lastYearName));
    form->cmdLocateDB.click();
    form->lstPrevYear.selectByUser(0);
    form->cmdImpSelAss.click();
  }
  // The one-assessment imports and the save of the user list, each with the file it writes.
  struct WritingJob {
    Job job;
    std::string writes;
  };
  std::vector<WritingJob> writingJobs() {
    using common::PrevYearImport;
    return {
        {{"the import of a selected personal assessment",
          [this] { importSelected(PrevYearImport::Personal, testing_support::kLastYearPersonalFile); }},
         "Qarn2027Lan.mdb"},
        {{"the import of a selected trust",
          [this] { importSelected(PrevYearImport::Trust, testing_support::kLastYearTrustFile); }},
         "QarnTrust2027Lan.Mdb"},
        {{"the import of a selected company",
          [this] { importSelected(PrevYearImport::Company, testing_support::kLastYearCompanyFile); }},
         "QarnCompany2027Lan.Mdb"},
        {{"the save of the user list",
          [this] {
            form->cmdAddNew.click();
            form->txtUserName.setTextByUser("Zed");
            form->cmdUpdate.click();
          }},
         "SysAdmin2027.mdb"},
    };
  }

  // The job's messages and what it left, with a read failing: never damage, no note, every
  // file sound; and the next start finds nothing to say. Whether a read that failed was told.
  bool toldNoDamage(const std::string& log) {
    bool told = false;
    for (const std::string& text : messagesIn(log)) {
      EXPECT_FALSE(saysDamage(text)) << text;
      if (text.find("Error 3043") != std::string::npos || text.find("could not be read") != std::string::npos) told = true;
    }
    EXPECT_EQ(notes(), std::vector<std::string>{});
    for (const std::string& file : databases()) EXPECT_EQ(quickCheck(file), "ok") << file;
    host.clearRecord();
    {
      common::SysAdminForm next(host, folder());
      shell::InstallShellHandlers(next);
      shell::StartupSequence(next);
      dao::Workspace::defaultWorkspace().close();
    }
    for (const auto& m : host.messages()) ADD_FAILURE() << "the next start said: " << m.title << ": " << m.text;
    EXPECT_EQ(notes(), std::vector<std::string>{});
    return told;
  }

  static fs::path templateDir_;
  testing_support::TempDir dir;
  LoggingHost host;
  std::unique_ptr<common::SysAdminForm> form;
};

fs::path ReadFaultTest::templateDir_;

// Each job × each kind of read failing once, at points spread over the job's reads.
TEST_F(ReadFaultTest, AReadThatFailsOnceInAnyJobIsNeverToldAsDamage) {
  const std::string log = dir.file("messages.log");
  int faultsMet = 0;
  for (const Job& job : jobs())
    for (const std::string call : {"pread64", "openat", "newfstatat"}) {
      fresh();
      const std::optional<std::vector<std::string>> calls = testing_support::CallsMade(call, job.run);
      if (!calls) GTEST_SKIP() << "strace cannot be run here";
      const int made = static_cast<int>(calls->size());
      constexpr int kPoints = 6;
      for (int k = 0; k < kPoints && k < made; ++k) {
        const int n = 1 + k * made / kPoints;
        SCOPED_TRACE(std::string(job.what) + ", " + call + " number " + std::to_string(n) + " of " +
                     std::to_string(made) + " failing");
        fresh();
        fs::remove(log);
        host.log = log;
        const std::optional<int> status = testing_support::StatusWithCallFailingAt(call, n, "EIO", job.run);
        host.log.clear();
        ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << (status ? *status : -1);
        if (toldNoDamage(log)) ++faultsMet;
      }
    }
  // Some of the faults were met by the jobs and told as reads that failed.
  EXPECT_GT(faultsMet, 0);
}

// The numbers (counted from 1 among all of them) of the job's pread64 calls that read
// `database` while its write is open: from the first write of its journal until the
// journal is closed. `calls` is the job's trace of openat, close, pread64 and pwrite64.
std::vector<int> readsInsideTheWrite(const std::vector<std::string>& calls, const std::string& database) {
  std::vector<int> found;
  std::set<int> files;
  int journal = -1, n = 0;
  bool writing = false;
  for (const std::string& line : calls) {
    const std::size_t open = line.find('(');
    if (open == std::string::npos) continue;
    const std::string call = line.substr(0, open);
    const int first = std::atoi(line.c_str() + open + 1);
    if (call == "pread64") {
      ++n;
      if (writing && files.count(first)) found.push_back(n);
    } else if (call == "pwrite64") {
      writing = writing || first == journal;
    } else if (call == "close") {
      files.erase(first);
      if (first == journal) journal = -1, writing = false;
    } else if (call == "openat") {
      const std::size_t from = line.find('"'), to = line.find('"', from + 1);
      const std::size_t result = line.rfind("= ");
      if (from == std::string::npos || to == std::string::npos || result == std::string::npos) continue;
      const std::string path = line.substr(from + 1, to - from - 1);
      const int fd = std::atoi(line.c_str() + result + 2);
      if (fd < 0) continue;
      if (path == database) files.insert(fd);
      if (path == database + "-journal") journal = fd;
    }
  }
  return found;
}

// A read that fails once inside the write of a job that writes one file (a one-assessment
// import, the save of the user list), at each page read of that file while its write is
// open: told as a read that failed, never as damage, and no note is left.
TEST_F(ReadFaultTest, AReadThatFailsOnceInsideAWriteIsNeverToldAsDamage) {
  const std::string log = dir.file("messages.log");
  for (const WritingJob& w : writingJobs()) {
    fresh();
    const std::string written = folder() + "/" + w.writes;
    const std::optional<std::vector<std::string>> calls =
        testing_support::CallsMade("openat,close,pread64,pwrite64", w.job.run);
    if (!calls) GTEST_SKIP() << "strace cannot be run here";
    const std::vector<int> reads = readsInsideTheWrite(*calls, written);
    EXPECT_FALSE(reads.empty()) << w.job.what << " read nothing of the file while writing it";
    // At most a dozen of them, spread over the write.
    constexpr std::size_t kPoints = 12;
    std::vector<int> chosen;
    for (std::size_t k = 0; k < std::min(kPoints, reads.size()); ++k) chosen.push_back(reads[k * reads.size() / std::min(kPoints, reads.size())]);
    int told = 0;
    for (const int n : chosen) {
      SCOPED_TRACE(std::string(w.job.what) + ", pread64 number " + std::to_string(n) + " failing");
      fresh();
      fs::remove(log);
      host.log = log;
      const std::optional<int> status = testing_support::StatusWithCallFailingAt("pread64", n, "EIO", w.job.run);
      host.log.clear();
      ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << (status ? *status : -1);
      if (toldNoDamage(log)) ++told;
    }
    // Such reads were met by the job and told as reads that failed (a read the engine or
    // the layer makes again may let the job end whole).
    if (!chosen.empty()) EXPECT_GT(told, 0) << w.job.what;
  }
}

// What runs that ended early left of the program's own files, and a start over it: the
// staging files' hot journals are played back, their notes of damage go once the file is
// read whole and sound, a staging file really damaged goes with its side files (the next
// import makes it again), and a note left by a creation that did not end goes; the start
// says nothing. What another account left is not removed.
TEST_F(ReadFaultTest, TheNextStartHealsWhatStoppedRunsLeftOfTheProgramsOwnFiles) {
  fresh();
  const std::string personalStaging = folder() + "/TransDB.mdb", trustStaging = folder() + "/TransTrustDB.mdb",
                    companyStaging = folder() + "/TransCompanyDB.mdb";
  ASSERT_TRUE(builder::MakeTemp_Personal_DB(personalStaging));
  ASSERT_TRUE(builder::MakeTemp_Trust_DB(trustStaging));
  ASSERT_TRUE(builder::MakeTemp_Company_DB(companyStaging));
  dao::Workspace::defaultWorkspace().close();
  const std::string untouched = quickCheck(trustStaging);
  ASSERT_EQ(untouched, "ok");

  // The personal staging file: an import's transaction that another process died in once
  // its cache had spilled into the file, its journal hot.
  ASSERT_TRUE(testing_support::DieMidTransaction(
      personalStaging, "PRAGMA cache_size = 2; BEGIN; CREATE TABLE Scratch (x); WITH RECURSIVE n(i) AS (SELECT 1 "
                       "UNION ALL SELECT i + 1 FROM n WHERE i < 400) INSERT INTO Scratch SELECT randomblob(900) FROM n;"));
  ASSERT_TRUE(fs::exists(personalStaging + "-journal"));
  // The trust staging file: sound, with a note of damage (as a read that failed once left
  // one before).
  std::ofstream(trustStaging + ".damaged").close();
  // The company staging file: damaged (its pages after the first overwritten), noted.
  {
    std::fstream f(companyStaging, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4096);
    for (int i = 0; i < 8192; ++i) f.put(static_cast<char>(i * 37 + 5));
  }
  ASSERT_NE(quickCheck(companyStaging), "ok");
  std::ofstream(companyStaging + ".damaged").close();
  // A note a first start's creation of the personal master left, and one of another
  // account beside the master's creation name of the trust master.
  const std::string creatingNote = folder() + "/Qarn2027Lan.mdb.creating.damaged";
  const std::string othersNote = folder() + "/QarnTrust2027Lan.Mdb.creating.damaged";
  std::ofstream(creatingNote).close();
  std::ofstream(othersNote).close();
  const bool othersOwned = ::chown(othersNote.c_str(), 65534, 65534) == 0;

  host.clearRecord();
  {
    common::SysAdminForm next(host, folder());
    shell::InstallShellHandlers(next);
    shell::StartupSequence(next);
    dao::Workspace::defaultWorkspace().close();
  }
  for (const auto& m : host.messages()) ADD_FAILURE() << "the start said: " << m.title << ": " << m.text;

  EXPECT_FALSE(fs::exists(personalStaging + "-journal"));
  EXPECT_EQ(quickCheck(personalStaging), "ok");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(personalStaging.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    EXPECT_NE(sqlite3_exec(db, "SELECT * FROM Scratch", nullptr, nullptr, nullptr), SQLITE_OK)
        << "the dead transaction was rolled back";
    sqlite3_close(db);
  }
  EXPECT_FALSE(fs::exists(trustStaging + ".damaged"));
  EXPECT_EQ(quickCheck(trustStaging), "ok");
  EXPECT_FALSE(fs::exists(companyStaging));
  EXPECT_FALSE(fs::exists(companyStaging + ".damaged"));
  EXPECT_FALSE(fs::exists(creatingNote));
  if (othersOwned) EXPECT_TRUE(fs::exists(othersNote)) << "another account's file stays";
}

// Writes of the personal import's staging file that fail (the drive refusing one, two in a
// row: the build and the build again of a file that could not be read, or every one) are
// told as writes that failed, naming the file, never as a file of no database format; the
// next start finds nothing to say.
TEST_F(ReadFaultTest, WritesOfTheStagingFileThatFailAreToldAsAWriteThatFailedNamingIt) {
  const std::string log = dir.file("messages.log");
  const std::string staging = folder() + "/TransDB.mdb";
  const Job whole = jobs().back();
  ASSERT_EQ(std::string(whole.what), "the whole personal import");
  for (const std::string when : {"1", "2", "1..2", "1+"}) {
    SCOPED_TRACE("pwrite64 number " + when + " on TransDB.mdb failing");
    fresh();
    fs::remove(log);
    host.log = log;
    const std::optional<int> status =
        testing_support::StatusWithCallsFailingAt({{"pwrite64", when, "EIO", staging}}, whole.run);
    host.log.clear();
    if (!status) GTEST_SKIP() << "strace cannot be run here";
    ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    const std::vector<std::string> said = messagesIn(log);
    ASSERT_FALSE(said.empty()) << "the import said nothing";
    for (const std::string& text : said) {
      EXPECT_FALSE(saysDamage(text)) << text;
      EXPECT_EQ(text.find("The Transfer has been completed."), std::string::npos) << text;
      // The master was not written: nothing is to be looked for in the scratch file.
      EXPECT_EQ(text.find("It is not known"), std::string::npos) << text;
      EXPECT_NE(text.find("This year's database was left as it was"), std::string::npos) << text;
    }
    EXPECT_NE(said.front().find("TransDB.mdb"), std::string::npos) << said.front();
    EXPECT_NE(said.front().find("could not be read or written"), std::string::npos) << said.front();
    EXPECT_FALSE(fs::exists(staging)) << "the half-made staging file stays";
    toldNoDamage(log);
  }
}

}  // namespace
