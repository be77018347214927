// Every job of the program, run as the administrator runs it (through the form's
// handlers), while another program writes each of the four databases and each file the
// job reads through plain SQLite every few milliseconds, as the suite's main program does
// from other workstations. One rule is checked after every case:
//  (a) every commit the other program was told succeeded is in its file; only where the
//      job put another file in a database's place (a restore) may a commit be missing, and
//      then only one begun before the job held that database;
//  (b) the job's message is its text of success and the databases hold what it did, or
//      it is a refusal or failure and the databases hold what they held before;
//  (c) no database is left open.
// The cases: each job crossed with the journal mode of the four databases (rollback
// journal, write-ahead log) and, where a job reads files of its own, with theirs.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backup/handlers.h"
#include "backup/texts.h"
#include "common/file_copy.h"
#include "common/path_files.h"
#include "common/settings.h"
#include "common/sys_admin_form.h"
#include "dao/dao.h"
#include "shell/startup.h"
#include "support/message_text.h"
#include "support/built_once.h"
#include "shell/first_start.h"
#include "support/last_year.h"
#include "support/plain_writer.h"
#include "support/temp_dir.h"
#include "ui/scripted_host.h"

namespace {

namespace fs = std::filesystem;
using shell_testing::kBackupFolder;
using shell_testing::kLastYearFolder;
using shell_testing::kStandAloneFolder;
using dao::Value;
using testing_support::PlainWriter;
using std::chrono::microseconds;

dao::Workspace& ws() { return dao::Workspace::defaultWorkspace(); }

constexpr const char* kSystem = "SysAdmin2027.mdb";
constexpr const char* kPersonal = "Qarn2027Lan.mdb";
constexpr const char* kTrust = "QarnTrust2027Lan.Mdb";
constexpr const char* kCompany = "QarnCompany2027Lan.Mdb";
constexpr const char* kNewBackupFolder = "backup 'Tuesday'";
constexpr const char* kTransferCompleted = "The Transfer has been completed.";
constexpr const char* kMergeDone = "The File Transfer has been successfull !";

// The values of the first column of a query, joined with commas, read through plain
// SQLite (while the writer may still be writing).
std::string column(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string out = "?";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 10000);  // the writer may be committing
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      out.clear();
      while (sqlite3_step(st) == SQLITE_ROW) {
        const unsigned char* v = sqlite3_column_text(st, 0);
        out += (out.empty() ? "" : ",") + std::string(v ? reinterpret_cast<const char*>(v) : "Null");
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

// What the jobs change in a set of the four databases: the client numbers of the three
// masters, the user names (a star for one marked logged on) and how many clients are
// marked open by a user.
std::string contents(const std::string& system, const std::string& personal, const std::string& trust,
                     const std::string& company) {
  auto heldIn = [](const std::string& path, const std::string& table) {
    return column(path, "SELECT count(*) FROM [" + table + "] WHERE coalesce(UserName, '') <> ''");
  };
  return "personal " + column(personal, "SELECT CAST(DCLNO AS INTEGER) FROM Qarn2027 ORDER BY DCLNO") + "; trust " +
         column(trust, "SELECT CAST(TDCLNO AS INTEGER) FROM TRUSTDetails ORDER BY TDCLNO") + "; company " +
         column(company, "SELECT CAST(CDCLNO AS INTEGER) FROM CompanyDetails ORDER BY CDCLNO") + "; users " +
         column(system, "SELECT UserName || CASE WHEN LoggedOn THEN '*' ELSE '' END FROM UserNames ORDER BY UserName") +
         "; open " + heldIn(personal, "Qarn2027") + "," + heldIn(trust, "TRUSTDetails") + "," +
         heldIn(company, "CompanyDetails");
}

// A copier as the program's that notes, on the writer's clock, when the first copy began.
class NotingCopier : public common::FileCopier {
 public:
  common::FileResult copy(const std::string& source, const std::string& target) override {
    if (!first && clock) first = clock();
    return real_.copy(source, target);
  }
  std::function<microseconds()> clock;
  std::optional<microseconds> first;

 private:
  common::DatabaseCopier real_{common::passwordConnect()};
};

// Damages the root page of HeadFoot (a table no other program writes) of the personal
// master and lets a read meet it, so that the program notes the damage and its next start
// repairs the master.
void damagePersonalMaster(const std::string& personal) {
  std::size_t root = 0;
  {
    dao::Database db = ws().openDatabase(personal);
    dao::Recordset rs = db.openRecordset("SELECT rootpage FROM sqlite_master WHERE name = 'HeadFoot'");
    root = static_cast<std::size_t>(rs.field(0).toLong());
    db.close();
  }
  ws().close();
  std::string bytes;
  {
    std::ifstream in(personal, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::size_t pageSize = (static_cast<unsigned char>(bytes[16]) << 8) | static_cast<unsigned char>(bytes[17]);
  for (std::size_t k = 0; k < pageSize; ++k) bytes[(root - 1) * pageSize + k] = static_cast<char>((k * 37 + 5) % 256);
  { std::ofstream(personal, std::ios::binary | std::ios::trunc) << bytes; }
  {
    dao::Database db = ws().openDatabase(personal);
    EXPECT_THROW(db.openRecordset("SELECT * FROM HeadFoot", dao::RecordsetType::Snapshot), dao::Error);
    db.close();
  }
  ws().close();
  ASSERT_TRUE(dao::damageNoted(personal));
}

class BesideAWriterTest : public ::testing::Test {
 public:
  // An installation after its first start (the four databases and the path files), last
  // year's three files with clients, a stand-alone installation and a backup of the
  // installation as it was first made.
  static void SetUpTestSuite() {
    template_ = shell_testing::EveryJobsInstallation("beside-a-writer");
  }

  void TearDown() override { ws().close(); }

  std::string file(const std::string& name) const { return dir.file(name); }
  std::string lastYear(const std::string& name) const { return (dir.path() / kLastYearFolder / name).string(); }
  std::string standAlone(const std::string& name) const { return (dir.path() / kStandAloneFolder / name).string(); }
  std::vector<std::string> masters() const { return {file(kSystem), file(kPersonal), file(kTrust), file(kCompany)}; }
  std::vector<std::string> backupSet() const {
    const fs::path b = dir.path() / kBackupFolder;
    return {(b / "SysAdmin2027.Mdb").string(), (b / "Qarn2027Lan.Mdb").string(), (b / "QarnTrust2027Lan.Mdb").string(),
            (b / "QarnCompany2027Lan.Mdb").string()};
  }
  std::string mastersHold() const { return contents(file(kSystem), file(kPersonal), file(kTrust), file(kCompany)); }

  // A fresh copy of the installation in this case's folder.
  void install() {
    shell_testing::InstallCopyOf(template_, dir.path());
  }

  // The program's start, with every handler; backups and restores copy through `copier`.
  void start() {
    form.reset();
    form = std::make_unique<common::SysAdminForm>(host, dir.path().string());
    shell::InstallShellHandlers(*form);
    shell::StartupSequence(*form);
    backup::InstallBackupHandlers(*form, copier);
  }

  // Brings a page of the form to the front as the user does, so that its page change runs.
  void showPage(int page) {
    if (form->SSIndexTab1.tab() == page) form->SSIndexTab1.selectTabByUser(page == 0 ? 1 : 0);
    form->SSIndexTab1.selectTabByUser(page);
  }

  // The previous-year page with last year's file of a kind (0 personal, 1 trust, 2
  // company) located.
  void locateLastYear(int kind, const std::string& path) {
    showPage(2);
    form->SSIndexTab2.selectTabByUser(1);
    form->cmdContinueImport.click();
    form->optWhichDBImport(kind).click();
    host.queueOpenFile(path);
    form->cmdLocateDB.click();
  }
  // Whether the steps so far said nothing: a refusal ends the job there.
  bool quiet() const {
    for (const auto& m : host.messages())
      if ((m.style & 7) != ui::vbYesNo) return false;
    return true;
  }
  // Selects the row of the list that shows `text` and imports it.
  void importSelected(const std::string& text) {
    if (!quiet()) return;
    const auto& items = form->lstPrevYear.items();
    for (std::size_t i = 0; i < items.size(); ++i)
      if (items[i].text.find(text) != std::string::npos) {
        form->lstPrevYear.selectByUser(static_cast<int>(i));
        form->cmdImpSelAss.click();
        return;
      }
    ADD_FAILURE() << text << " is not listed";
  }

  static fs::path template_;
  testing_support::TempDir dir;
  ui::ScriptedHost host;
  NotingCopier copier;
  std::unique_ptr<common::SysAdminForm> form;
};

fs::path BesideAWriterTest::template_;

// A variant of the files a job reads besides the four databases.
enum class Sources { None, Rollback, Wal, Untouched, Written };
const char* nameOf(Sources s) {
  switch (s) {
    case Sources::None: return "no files of its own";
    case Sources::Rollback: return "its files in the rollback journal";
    case Sources::Wal: return "its files in the write-ahead log";
    case Sources::Untouched: return "the backup's files left alone";
    case Sources::Written: return "the backup's files written too";
  }
  return "";
}

struct Job {
  const char* name;
  std::vector<Sources> variants;
  // The files the job reads that the writer writes too.
  std::function<std::vector<std::string>(BesideAWriterTest&)> sources;
  // What the job needs in the files before it runs.
  std::function<void(BesideAWriterTest&)> prepare;
  // The job, as the administrator runs it (the start itself for the repair).
  std::function<void(BesideAWriterTest&)> run;
  // The program's text of success: the one message the job shows, or none.
  std::optional<std::string> success;
  // What the four databases hold after a success.
  std::function<std::string(BesideAWriterTest&)> after;
  // Beginnings (or titles) of the refusals and failures that change nothing, and of those
  // true only where the writer writes the job's own files too.
  std::vector<std::string> refusals;
  std::vector<std::string> sourceRefusals;
  // Whether the job puts other files in the databases' places.
  bool replacesMasters = false;
  // A check of the job's own result beyond the databases (a backup's folder).
  std::function<void(BesideAWriterTest&, bool succeeded)> alsoCheck;
};

// Refusals that change nothing and are true under a writer that never stops: a file held
// at the moment.
const std::vector<std::string> kBusyRefusals = {"Database in use"};
// Last year's file in the write-ahead log that kept changing while it was copied: the
// locate says its version could not be read, or the import that it is in use.
const std::vector<std::string> kLastYearRefusals = {
    "Please ensure that you are importing from the latest version of Qarnel2026!!\r\nIts version could not be read",
    "Database in use"};

}  // namespace

TEST_F(BesideAWriterTest, EveryJobKeepsEveryCommitOfAnotherProgramAndSaysWhatItDid) {
  auto clients = [](const std::string& table, const std::string& number, double n) {
    return [=](BesideAWriterTest& t) {
      const std::string path = table == "Qarn2027" ? t.file(kPersonal) : table == "TRUSTDetails" ? t.file(kTrust) : t.file(kCompany);
      testing_support::executeOn(path, "INSERT INTO [" + table + "] ([" + number + "]) VALUES (?)", {Value(n)});
    };
  };
  auto holding = [](const char* personal, const char* trust, const char* company, const char* users, const char* open) {
    return [=](BesideAWriterTest&) {
      return std::string("personal ") + personal + "; trust " + trust + "; company " + company + "; users " + users +
             "; open " + open;
    };
  };
  auto users = [](std::vector<std::pair<const char*, bool>> names) {
    return [=](BesideAWriterTest& t) {
      for (const auto& [name, on] : names)
      {
        dao::Database db = ws().openDatabase(t.file(kSystem), {dao::OpenMode::Shared, common::passwordConnect()});
        db.execute("INSERT INTO UserNames (UserName, LoggedOn) VALUES (?, ?)", {Value(name), Value::boolean(on)});
        db.close();
      }
    };
  };
  auto lastYearFile = [](const char* name) {
    return [=](BesideAWriterTest& t) { return std::vector<std::string>{t.lastYear(name)}; };
  };
  auto noSources = [](BesideAWriterTest&) { return std::vector<std::string>{}; };
  auto nothing = [](BesideAWriterTest&) {};
  // Anna and bob logged on, each with a client open in a master.
  auto loggedOn = [&](BesideAWriterTest& t) {
    users({{"Anna", true}, {"bob", true}, {"Carl", false}})(t);
    testing_support::executeOn(t.file(kPersonal), "INSERT INTO Qarn2027 (DCLNO, UserName) VALUES (1, 'Anna')");
    testing_support::executeOn(t.file(kTrust), "INSERT INTO TRUSTDetails (TDCLNO, UserName) VALUES (1, 'bob')");
    testing_support::executeOn(t.file(kCompany), "INSERT INTO CompanyDetails (CDCLNO, UserName) VALUES (1, 'ANNA')");
  };
  const std::vector<Sources> journals = {Sources::Rollback, Sources::Wal};
  using namespace testing_support;

  // The imports of last year's files: the kind (0 personal, 1 trust, 2 company), its file,
  // the client this year's master holds already (none: last year's numbers are kept), the
  // row imported alone (none: the whole file) and the numbers the master holds after.
  struct Import {
    const char* name;
    int kind;
    const char* file;
    double already;
    const char* row;
    const char* after;
  };
  const Import imports[] = {
      {"the whole personal import, keeping the numbers", 0, kLastYearPersonalFile, 0, nullptr, "1,2,5"},
      {"the whole personal import, numbering on", 0, kLastYearPersonalFile, 40, nullptr, "40,41,42,43"},
      {"one personal assessment, numbering on", 0, kLastYearPersonalFile, 40, "Two", "40,41"},
      {"the whole trust import, keeping the numbers", 1, kLastYearTrustFile, 0, nullptr, "5,6"},
      {"the whole trust import, numbering on", 1, kLastYearTrustFile, 40, nullptr, "40,41,42"},
      {"one trust, keeping its number", 1, kLastYearTrustFile, 0, "Six Trust", "6"},
      {"the whole company import, keeping the numbers", 2, kLastYearCompanyFile, 0, nullptr, "17,23"},
      {"the whole company import, numbering on", 2, kLastYearCompanyFile, 40, nullptr, "40,41,42"},
  };
  const char* const mains[][2] = {{"Qarn2027", "DCLNO"}, {"TRUSTDetails", "TDCLNO"}, {"CompanyDetails", "CDCLNO"}};
  std::vector<Job> jobs;
  for (const Import& i : imports) {
    const char* held[3] = {"", "", ""};
    held[i.kind] = i.after;
    jobs.push_back(
        {i.name, journals, lastYearFile(i.file),
         [=](BesideAWriterTest& t) {
           if (i.already != 0) clients(mains[i.kind][0], mains[i.kind][1], i.already)(t);
         },
         [=](BesideAWriterTest& t) {
           t.locateLastYear(i.kind, t.lastYear(i.file));
           if (i.row)
             t.importSelected(i.row);
           else if (t.quiet())
             t.form->cmdImpWholeDB.click();
         },
         kTransferCompleted, holding(held[0], held[1], held[2], "", "0,0,0"), kBusyRefusals, kLastYearRefusals});
  }
  for (Job& job : std::vector<Job>{
      {"the merge of a stand-alone installation", journals,
       [](BesideAWriterTest& t) {
         return std::vector<std::string>{t.standAlone("Qarn2027.Mdb"), t.standAlone("QarnCompany2027.Mdb")};
       },
       [&](BesideAWriterTest& t) {
         clients("Qarn2027", "DCLNO", 40)(t);
         clients("CompanyDetails", "CDCLNO", 40)(t);
       },
       [](BesideAWriterTest& t) {
         t.showPage(2);
         t.form->SSIndexTab2.selectTabByUser(0);
         t.host.queueOpenFile(t.standAlone("Qarn2027.Mdb"));
         t.form->cmdLocateImportDBs.click();
         if (t.quiet()) t.form->cmdImportNow.click();
       },
       kMergeDone, holding("40,41,42", "1", "40,41", "", "0,0,0"), kBusyRefusals, {"Database in use"}},
      {"the backup", {Sources::None}, noSources, nothing,
       [](BesideAWriterTest& t) {
         t.showPage(0);
         fs::create_directory(t.dir.path() / kNewBackupFolder);
         t.host.queueSaveFile((t.dir.path() / kNewBackupFolder / "Qarn2027Lan.Mdb").string());
         t.form->cmdBackUp.click();
       },
       backup::kBackupCompleted, holding("", "", "", "", "0,0,0"), kBusyRefusals, {}, false,
       [](BesideAWriterTest& t, bool succeeded) {
         const fs::path b = t.dir.path() / kNewBackupFolder;
         std::set<std::string> names;
         for (auto& e : fs::directory_iterator(b))
           if (e.path().extension() != ".ldb") names.insert(e.path().filename().string());
         if (succeeded) {
           EXPECT_EQ(names.size(), 5u) << "the backup's folder holds " << testing::PrintToString(names);
           EXPECT_EQ(contents((b / "SysAdmin2027.Mdb").string(), (b / "Qarn2027Lan.Mdb").string(),
                              (b / "QarnTrust2027Lan.Mdb").string(), (b / "QarnCompany2027Lan.Mdb").string()),
                     t.mastersHold());
         } else {
           EXPECT_TRUE(names.empty()) << "a refused backup wrote " << testing::PrintToString(names);
         }
       }},
      {"the restore", {Sources::Untouched, Sources::Written},
       [](BesideAWriterTest& t) { return t.backupSet(); },
       [&](BesideAWriterTest& t) {
         clients("Qarn2027", "DCLNO", 40)(t);
         clients("TRUSTDetails", "TDCLNO", 40)(t);
         users({{"Zed", false}})(t);
       },
       [](BesideAWriterTest& t) {
         t.showPage(0);
         t.host.queueMsgBoxAnswer(ui::vbYes);
         t.host.queueOpenFile(t.backupSet()[1]);
         t.form->cmdRestore.click();
       },
       backup::kRestoreCompleted,
       [](BesideAWriterTest& t) {
         const auto b = t.backupSet();
         return contents(b[0], b[1], b[2], b[3]);
       },
       // A backup's file another program writes is not what its manifest notes, or it was in
       // use while it was read.
       kBusyRefusals, {backup::kRestoreUnlikeManifest, backup::kRestoreBadSources}, true},
      {"the start's repair of a damaged master", {Sources::None}, noSources,
       [](BesideAWriterTest& t) { damagePersonalMaster(t.file(kPersonal)); },
       [](BesideAWriterTest& t) { t.start(); }, "Database repaired", holding("", "", "", "", "0,0,0"), {}, {}},
      {"the save of the user list", {Sources::None}, noSources, users({{"Anna", false}, {"bob", false}}),
       [](BesideAWriterTest& t) {
         t.showPage(0);
         t.form->cmdAddNew.click();
         t.form->txtUserName.setTextByUser("Zed");
         t.form->cmdUpdate.click();
       },
       std::nullopt, holding("", "", "", "Anna,bob,Zed", "0,0,0"), kBusyRefusals, {}},
      {"the clearing of every user", {Sources::None}, noSources,
       loggedOn,
       [](BesideAWriterTest& t) {
         t.showPage(1);
         t.host.queueMsgBoxAnswer(ui::vbYes);
         t.form->cmdClearUsers.click();
       },
       "The clearing of all logged on users has been completed:", holding("1", "1", "1", "Anna,bob,Carl", "0,0,0"), kBusyRefusals, {}},
      {"the clearing of one user", {Sources::None}, noSources,
       loggedOn,
       [](BesideAWriterTest& t) {
         t.showPage(1);
         t.form->lstUsersLoggedOn.selectByUser(0);  // Anna
         t.host.queueMsgBoxAnswer(ui::vbYes);
         t.form->cmdClearSelectedUser.click();
       },
       "The clearing of the user 'Anna' has been completed:", holding("1", "1", "1", "Anna,bob*,Carl", "0,1,0"), kBusyRefusals, {}},
       })
    jobs.push_back(std::move(job));

  // A commit to a source in the write-ahead log takes its time (a count to 100,000 inside
  // it), as a user's save does: such a file is read from a copy, which a writer committing
  // every millisecond would keep from ever being made.
  const std::string slowly =
      "SELECT count(*) FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100000) "
      "SELECT x FROM c)";
  std::string grid;
  const auto began = std::chrono::steady_clock::now();
  for (const Job& job : jobs) {
    for (const bool walMasters : {false, true}) {
      for (const Sources variant : job.variants) {
        const std::string what = std::string(job.name) + ", the databases in " +
                                 (walMasters ? "the write-ahead log" : "the rollback journal") + ", " + nameOf(variant);
        SCOPED_TRACE(what);
        install();
        const std::vector<std::string> sources = job.sources(*this);
        if (walMasters)
          for (const std::string& m : masters()) setJournalMode(m, "WAL");
        if (variant == Sources::Wal)
          for (const std::string& s : sources) setJournalMode(s, "WAL");
        job.prepare(*this);
        ws().close();
        const bool startIsTheJob = job.name == std::string("the start's repair of a damaged master");
        if (!startIsTheJob) start();
        ws().close();
        const std::string before = mastersHold();
        const std::string expected = job.after(*this);
        ws().close();

        std::vector<std::string> files = masters(), alsoRun(files.size());
        if (variant != Sources::Untouched)
          for (const std::string& s : sources) {
            files.push_back(s);
            alsoRun.push_back(variant == Sources::Wal ? slowly : "");
          }
        copier.first.reset();
        std::vector<PlainWriter::Commit> commits;
        bool succeeded = false;
        int attempts = 0;
        microseconds jobFrom{0}, jobTo{0};
        {
          PlainWriter writer(files, alsoRun);
          copier.clock = [&writer] { return writer.now(); };
          // A commit to every file before the job and after it; the job pauses wherever it
          // lets the window paint until the writer has tried every file, so that it also
          // tries while the job runs.
          EXPECT_TRUE(writer.waitForCommits(1)) << "the writer did not get to write every file";
          host.duringLoop = [&writer] { EXPECT_TRUE(writer.waitForTries(1)) << "the writer did not try while the job paused"; };
          jobFrom = writer.now();
          // A job refused with a true message, having changed nothing, is run again (five
          // times at the most), as the administrator would.
          for (bool again = true; again;) {
            again = false;
            ++attempts;
            host.clearRecord();
            job.run(*this);

            // (c) nothing left open.
            EXPECT_EQ(ws().openDatabaseCount(), 0) << "databases left open";
            ws().close();
            EXPECT_TRUE(host.unexpected().empty()) << host.unexpected().front();

            // (b) the message is true of what the databases hold.
            std::vector<ui::ScriptedHost::Message> said;
            for (const auto& m : host.messages())
              if ((m.style & 7) != ui::vbYesNo) said.push_back(m);
            std::string shown;
            for (const auto& m : said) shown += "[" + m.title + "] " + m.text + "\n";
            const std::string now = mastersHold();
            if (said.empty()) {
              succeeded = !job.success.has_value();
              EXPECT_TRUE(succeeded) << "nothing was said";
              EXPECT_EQ(now, expected) << "the job said nothing, as on success";
            } else if (said.size() == 1 && job.success && (testing_support::opensWith(said[0].text, *job.success) || said[0].title == *job.success)) {
              succeeded = true;
              EXPECT_EQ(now, expected) << "the job said it succeeded: " << shown;
            } else {
              bool knownRefusal = false;
              std::vector<std::string> refusals = job.refusals;
              if (variant != Sources::None && variant != Sources::Untouched)
                refusals.insert(refusals.end(), job.sourceRefusals.begin(), job.sourceRefusals.end());
              for (const std::string& r : refusals)
                knownRefusal = knownRefusal || (said.size() == 1 && (said[0].text.starts_with(r) || said[0].title == r));
              EXPECT_TRUE(knownRefusal) << "the job said: " << shown;
              EXPECT_EQ(now, before) << "the job refused, yet the databases changed: " << shown;
              again = knownRefusal && now == before && attempts < 5 && !::testing::Test::HasFailure();
            }
            if (job.alsoCheck) job.alsoCheck(*this, succeeded);
            form.reset();
            if (again && !startIsTheJob) start();
            ws().close();
          }
          host.duringLoop = nullptr;
          jobTo = writer.now();
          ws().close();
          EXPECT_TRUE(writer.waitForCommits(1)) << "the writer did not get to write every file after the job";
          commits = writer.stop();
          copier.clock = nullptr;
        }

        // (a) every commit the writer was told succeeded is in its file.
        for (const PlainWriter::Commit& commit : commits) {
          const std::string& path = files[commit.file];
          const std::vector<long> held = PlainWriter::numbersIn(path);
          if (std::find(held.begin(), held.end(), commit.number) != held.end()) continue;
          if (job.replacesMasters && succeeded && commit.file < 4) {
            // Only a commit begun before the restore held the databases (as it does before
            // its first copy) may have gone into a file the restore replaced.
            ASSERT_TRUE(copier.first.has_value()) << "a restore that copied nothing";
            EXPECT_LT(commit.began, *copier.first)
                << path << ": commit " << commit.number << " begun once the restore held the databases was lost";
          } else {
            ADD_FAILURE() << path << ": commit " << commit.number << " was lost";
          }
        }
        const auto during = std::count_if(commits.begin(), commits.end(), [&](const PlainWriter::Commit& c) {
          return c.at > jobFrom && c.began < jobTo;
        });
        grid += what + ": " + (succeeded ? "done" : "refused") + " after " + std::to_string(attempts) + " run(s), " +
                std::to_string(commits.size()) + " commits, " + std::to_string(during) + " while it ran\n";
      }
    }
  }
  std::cout << grid << "in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count()
            << " ms\n";
}
