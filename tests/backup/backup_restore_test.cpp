// Backing up the four network databases and restoring them, through the buttons of the
// setup page, on real files.
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <chrono>
#include <set>
#include <optional>

#include "backup/backup_set.h"
#include "backup/set_swap.h"
#include "backup/staged_copies.h"
#include "backup_testing.h"
#include "common/progress.h"
#include "support/crashed_writer.h"
#include "support/held_elsewhere.h"
#include "support/in_child.h"
#include "support/last_year.h"
#include "support/plain_writer.h"
#include "support/read_only_folder.h"

namespace backup_testing {
namespace {

using namespace backup;
using Msg = ui::ScriptedHost::Message;

const Contents kFirstState = {"personal 1", "trust 10", "company 20", "users ANNE"};

// Runs statements on the file through SQLite alone, as another program would.
void plainSql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

// Rewrites part of the statement that made a table, as a program writing the schema would;
// the text to replace must be there.
void replaceInStatement(const std::string& path, const std::string& table, const std::string& from,
                        const std::string& to) {
  auto quoted = [](const std::string& text) {
    std::string q = "'";
    for (char c : text) q += c == '\'' ? std::string("''") : std::string(1, c);
    return q + "'";
  };
  plainSql(path, "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = replace(sql, " + quoted(from) + ", " +
                     quoted(to) + ") WHERE name = " + quoted(table) + " AND instr(sql, " + quoted(from) +
                     ") > 0; PRAGMA writable_schema = OFF");
}

std::vector<std::string> texts(const std::vector<Msg>& messages) {
  std::vector<std::string> out;
  for (const Msg& m : messages) out.push_back(m.text);
  return out;
}


// ---------------------------------------------------------------- the round trip

TEST_F(BackupTest, ABackupIsRestoredAsItWasMade) {
  host.queueSaveFile(backups + "/Qarn2027Lan.Mdb");
  form->cmdBackUp.click();

  ASSERT_EQ(host.dialogs().size(), 1u);
  EXPECT_TRUE(host.dialogs()[0].save);
  EXPECT_EQ(host.dialogs()[0].request,
            (ui::FileDialogRequest{kBackupDialogTitle, "Access Database (.mdb)|*.mdb", dir.path().string(),
                                   "Qarn2027Lan.Mdb", 6144}));
  ASSERT_EQ(host.messages().size(), 1u);
  EXPECT_EQ(host.messages()[0].text, "Backing up of Database's completed !");
  EXPECT_EQ(host.messages()[0].style, ui::vbOKOnly);
  EXPECT_EQ(host.messages()[0].title, "");
  EXPECT_EQ(namesIn(backups), kBackupNames);
  EXPECT_EQ(contents(backupFiles(backups)), kFirstState);
  EXPECT_EQ(copier->animationPlaying, std::vector<bool>(4, true)) << "the busy animation plays while copying";
  EXPECT_EQ(copier->targetFolderHeld, std::vector<bool>(4, true)) << "the backup holds the folder it writes";
  EXPECT_EQ(form->Animation2.file(), programFolder + "/working.avi") << "a missing clip changes nothing";
  EXPECT_FALSE(form->Animation2.visible());
  EXPECT_FALSE(host.busy());
  EXPECT_EQ(form->BackupTarget, backups + "/Qarn2027Lan.Mdb");

  // Work goes on, then the backup is restored.
  addClients(masters, 2, 11, 21, "BEN");
  host.clearRecord();
  copier->targetFolderHeld.clear();
  restoreFrom(backups + "/Qarn2027Lan.Mdb");

  ASSERT_EQ(host.messages().size(), 2u);
  EXPECT_EQ(host.messages()[0].text, kRestoreWarning);
  EXPECT_EQ(host.messages()[0].style, 292);
  EXPECT_EQ(host.messages()[0].title, "RESTORE !!");
  EXPECT_EQ(host.messages()[1].text,
            "Restoring of Database completed !\r\nPlease exit SysAdmin program and enter it again \r\n"
            "to ensure database structures are updated !");
  EXPECT_EQ(host.messages()[1].style, ui::vbOKOnly);
  ASSERT_EQ(host.dialogs().size(), 1u);
  EXPECT_FALSE(host.dialogs()[0].save);
  EXPECT_EQ(host.dialogs()[0].request.flags, 4096);
  EXPECT_EQ(host.dialogs()[0].request.title, "Restore File Qarn2027Lan.Mdb FROM Backup Drive/Path Source?");
  EXPECT_EQ(contents(masterFiles()), kFirstState);
  EXPECT_EQ(namesIn(masters), kMasterNames) << "the files keep their spelling; nothing is left beside them";
  EXPECT_EQ(hiddenIn(masters), std::set<std::string>{}) << "no copy, and no lock file of one, is left beside them";
  EXPECT_EQ(copier->targetFolderHeld, std::vector<bool>(4, true)) << "the restore holds the masters' folder";
  EXPECT_FALSE(form->Animation2.visible());
  EXPECT_FALSE(host.busy());
  EXPECT_TRUE(host.unexpected().empty());
}

TEST_F(BackupTest, EveryOtherFileGoesToTheFolderOfTheChosenFileWhateverItsName) {
  // "Monday.mdb": the folder is not the chosen path less a fixed count of characters.
  const std::string chosen = backups + "/Monday.mdb";
  host.queueSaveFile(chosen);
  form->cmdBackUp.click();
  EXPECT_EQ(texts(host.messages()), std::vector<std::string>{kBackupCompleted});
  EXPECT_EQ(namesIn(backups),
            (std::set<std::string>{"Monday.mdb", "QarnTrust2027Lan.Mdb", "QarnCompany2027Lan.Mdb", "SysAdmin2027.Mdb"}));

  addClients(masters, 2, 11, 21, "BEN");
  host.clearRecord();
  restoreFrom(chosen);
  EXPECT_EQ(host.messages().back().text, kRestoreCompleted);
  EXPECT_EQ(contents(masterFiles()), kFirstState);
}

TEST_F(BackupTest, CopyPlansTakeEachFolderFromItsFile) {
  struct Case {
    const char* what;
    std::vector<SetCopy> copies;
    std::vector<std::pair<std::string, std::string>> expected;
  };
  const std::vector<Case> cases = {
      {"backup to a name of another length",
       BackupCopies("/srv/net data/Qarn2027Lan.mdb", "/media/E Backup/Monday.mdb"),
       {{"/srv/net data/Qarn2027Lan.mdb", "/media/E Backup/Monday.mdb"},
        {"/srv/net data/QarnTrust2027Lan.Mdb", "/media/E Backup/QarnTrust2027Lan.Mdb"},
        {"/srv/net data/QarnCompany2027Lan.Mdb", "/media/E Backup/QarnCompany2027Lan.Mdb"},
        {"/srv/net data/SysAdmin2027.Mdb", "/media/E Backup/SysAdmin2027.Mdb"}}},
      {"restore from a name of another length into a master path with blanks around it",
       RestoreCopies("/media/B/Tuesday's.mdb", "  /srv/d/Qarn2027Lan.mdb "),
       {{"/media/B/Tuesday's.mdb", "  /srv/d/Qarn2027Lan.mdb "},
        {"/media/B/QarnTrust2027Lan.Mdb", "/srv/d/QarnTrust2027Lan.Mdb"},
        {"/media/B/QarnCompany2027Lan.Mdb", "/srv/d/QarnCompany2027Lan.Mdb"},
        {"/media/B/SysAdmin2027.Mdb", "/srv/d/SysAdmin2027.Mdb"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.copies.size(), c.expected.size());
    for (std::size_t i = 0; i < c.copies.size(); ++i) {
      EXPECT_EQ(c.copies[i].source, c.expected[i].first);
      EXPECT_EQ(c.copies[i].target, c.expected[i].second);
    }
  }
  // Existing files are found whatever the letter case of their names.
  EXPECT_EQ(FileIn(masters, "SYSADMIN2027.MDB"), system());
  EXPECT_EQ(FileIn(masters, "QarnTrust2027Lan.Mdb"), trust());
  EXPECT_EQ(FileIn(masters, "Other.Mdb"), masters + "/Other.Mdb");
}

// ---------------------------------------------------------------- cancelling

TEST_F(BackupTest, CancellingChangesNoFile) {
  const auto before = bytes(masterFiles());

  host.queueMsgBoxAnswer(ui::vbNo);
  form->cmdRestore.click();
  EXPECT_EQ(host.messages().size(), 1u);
  EXPECT_TRUE(host.dialogs().empty());
  EXPECT_TRUE(form->Animation2.file().empty()) << "the animation never started";
  EXPECT_EQ(host.pointerChanges(), (std::vector<bool>{true, false}));

  host.clearRecord();
  host.queueCancel();
  form->cmdBackUp.click();
  EXPECT_EQ(texts(host.messages()), std::vector<std::string>{"User has cancelled the operation!"});
  EXPECT_EQ(form->DialogCancelled, 0);
  EXPECT_FALSE(form->Animation2.visible());
  EXPECT_TRUE(namesIn(backups).empty());

  host.clearRecord();
  host.queueMsgBoxAnswer(ui::vbYes);
  host.queueCancel();
  form->cmdRestore.click();
  EXPECT_EQ(texts(host.messages()), (std::vector<std::string>{kRestoreWarning, "User has cancelled the Restore operation!"}));
  EXPECT_EQ(form->DialogCancelled, 1);
  EXPECT_FALSE(form->Animation2.visible());
  EXPECT_FALSE(host.busy());
  EXPECT_EQ(copier->calls, 0);
  EXPECT_EQ(bytes(masterFiles()), before);

  // The next backup's dialog works as usual.
  host.clearRecord();
  backUpTo(backups);
  EXPECT_EQ(form->DialogCancelled, 0);
}

// ---------------------------------------------------------------- failures of the backup

TEST_F(BackupTest, ABackupWithAMissingDatabaseNamesItAndLeavesTheBackupFolderAsItWas) {
  backUpTo(backups);
  const auto before = bytes(backupFiles(backups));
  addClients(masters, 2, 11, 21, "BEN");
  fs::remove(system());

  host.queueSaveFile(backups + "/Qarn2027Lan.Mdb");
  form->cmdBackUp.click();
  ASSERT_EQ(host.messages().size(), 1u);
  EXPECT_EQ(host.messages()[0].text, lines({"Backing up of Database's was NOT completed !",
                                            "SysAdmin2027.Mdb: file not found (53)",
                                            "No file of the backup folder has been changed."}));
  EXPECT_EQ(host.messages()[0].style, ui::vbCritical);
  EXPECT_EQ(bytes(backupFiles(backups)), before) << "never a mix of two backups";
  EXPECT_EQ(namesIn(backups), kBackupNames);
  EXPECT_FALSE(form->Animation2.visible());
}

TEST_F(BackupTest, ASourceHeldByAnotherProgramIsNamedAsInUseNotAsFaultyMedia) {
  backUpTo(backups);
  const auto before = bytes(backupFiles(backups));
  addClients(masters, 2, 11, 21, "BEN");
  testing_support::HeldElsewhere other(trust(), true);
  ASSERT_EQ(other.answer(), 'y');

  host.queueSaveFile(backups + "/Qarn2027Lan.Mdb");
  form->cmdBackUp.click();

  ASSERT_EQ(host.messages().size(), 1u) << host.messages()[0].text;
  EXPECT_EQ(host.messages()[0].title, "Database in use");
  EXPECT_EQ(host.messages()[0].text,
            lines({"This database is open on another workstation and could not be backed up; no file of the backup "
                   "folder has been changed:",
                   trust(), "Close the program on the other workstations and try again."}));
  EXPECT_EQ(bytes(backupFiles(backups)), before);
  EXPECT_EQ(namesIn(backups), kBackupNames);
  EXPECT_FALSE(form->Animation2.visible());
  EXPECT_FALSE(host.busy());
}

// Another program in the middle of writing a master (it holds SQLite's exclusive lock):
// the backup's read waits for it within the job's allowance, on the waiting line, and
// then says the backup was not made; the backup folder is as it was.
TEST_F(BackupTest, TheBackupsReadWaitsForAWriterWithinTheJobsAllowance) {
  backUpTo(backups);
  const auto before = bytes(backupFiles(backups));
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t writer = ::fork();
  if (writer == 0) {
    sqlite3* db = nullptr;
    char c = sqlite3_open_v2(trust().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                     sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK
                 ? 'y'
                 : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(done[0], &c, 1);
    ::_exit(0);
  }
  char answer = 0;
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ASSERT_EQ(answer, 'y');
  const auto limit = dao::waitLimit();
  dao::setWaitLimit(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  host.queueSaveFile(backups + "/Qarn2027Lan.Mdb");
  form->cmdBackUp.click();
  const auto waited = std::chrono::steady_clock::now() - start;
  dao::setWaitLimit(limit);
  (void)!::write(done[1], "x", 1);
  ::waitpid(writer, nullptr, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);

  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_LT(waited, std::chrono::seconds(10)) << "the job's allowance, not a wait of its own";
  EXPECT_EQ(form->lblWaiting.caption(), common::WaitingText(fs::canonical(trust()).string()));
  ASSERT_EQ(host.messages().size(), 1u);
  const std::string& said = host.messages()[0].text;
  EXPECT_EQ(said.rfind(kBackupFailed, 0), 0u) << said;
  EXPECT_NE(said.find("QarnTrust2027Lan.Mdb: Other workstations are using the database 'QarnTrust2027Lan.Mdb'"),
            std::string::npos)
      << said;
  EXPECT_EQ(bytes(backupFiles(backups)), before);
}

TEST_F(BackupTest, AFullMediumIsReportedAndOkWritesTheBackup) {
  copier->failAt = {{2, common::fileerr::DiskFull}};
  host.queueSaveFile(backups + "/Qarn2027Lan.Mdb");
  host.queueMsgBoxAnswer(ui::vbOK);
  form->cmdBackUp.click();

  ASSERT_EQ(host.messages().size(), 2u);
  EXPECT_EQ(host.messages()[0].text,
            lines({"There is a problem Writing to the Chosen Media?",
                   "Please ensure that the Device is available and has sufficient space for the file.", "",
                   "QarnTrust2027Lan.Mdb: disk full (61)"}));
  EXPECT_EQ(host.messages()[0].style, ui::vbOKCancel);
  EXPECT_EQ(host.messages()[0].title, "Chosen Media Faulty!");
  EXPECT_EQ(host.messages()[1].text, kBackupCompleted);
  EXPECT_EQ(copier->calls, 8) << "OK copies the whole set again";
  EXPECT_EQ(host.pumps(), 1);
  EXPECT_EQ(contents(backupFiles(backups)), kFirstState);
  EXPECT_EQ(namesIn(backups), kBackupNames);
}

TEST_F(BackupTest, CancelAtAReadOnlyMediumEndsTheBackupWithTheOldBackupKept) {
  backUpTo(backups);
  const auto before = bytes(backupFiles(backups));
  addClients(masters, 2, 11, 21, "BEN");
  copier->failAt = {{4, common::fileerr::PermissionDenied}, {8, common::fileerr::PermissionDenied}};

  host.queueSaveFile(backups + "/Qarn2027Lan.Mdb");
  host.queueMsgBoxAnswer(ui::vbOK);
  host.queueMsgBoxAnswer(ui::vbCancel);
  form->cmdBackUp.click();

  EXPECT_EQ(host.messages().size(), 2u) << "the medium stays faulty: asked again after OK, no completion";
  EXPECT_EQ(host.messages()[1].title, "Chosen Media Faulty!");
  EXPECT_EQ(bytes(backupFiles(backups)), before);
  EXPECT_EQ(namesIn(backups), kBackupNames);
  EXPECT_FALSE(form->Animation2.visible());
  EXPECT_FALSE(host.busy());
}

// ---------------------------------------------------------------- failures of the restore

TEST_F(BackupTest, ARestoreFromABackupThatIsNotWholeChangesNothing) {
  struct Case {
    const char* what;
    std::function<void(const std::string& folder)> spoil;
    std::string line;
  };
  // A field of the company master's CompanyDetails declared otherwise: the statement that
  // made the table rewritten, and the line the restore gives for it.
  auto companyStatement = [](const std::string& from, const std::string& to) {
    return [from, to](const std::string& f) { replaceInStatement(f + "/QarnCompany2027Lan.Mdb", "CompanyDetails", from, to); };
  };
  auto companyField = [](const std::string& field, const std::string& declared, const std::string& ours) {
    return "QarnCompany2027Lan.Mdb: not of the shape of a company master database: the field CompanyDetails." + field +
           " is declared as " + declared + " where this program declares " + ours + "; such a file is not restored";
  };
  const std::string userNameCheck = "CHECK (length(\"UserName\") <= 50)";
  const std::string userName = "\"UserName\" TEXT(50) COLLATE NOCASE " + userNameCheck;
  const std::vector<Case> cases = {
      {"a file missing", [](const std::string& f) { fs::remove(f + "/QarnTrust2027Lan.Mdb"); },
       "QarnTrust2027Lan.Mdb: file not found (53)"},
      {"a file of another program",
       [](const std::string& f) { std::ofstream(f + "/QarnCompany2027Lan.Mdb", std::ios::trunc) << "Standard Jet DB"; },
       "QarnCompany2027Lan.Mdb: not a database, or damaged (3343)"},
      {"a database of another kind",
       [](const std::string& f) {
         fs::remove(f + "/QarnCompany2027Lan.Mdb");
         fs::copy_file(f + "/QarnTrust2027Lan.Mdb", f + "/QarnCompany2027Lan.Mdb");
       },
       "QarnCompany2027Lan.Mdb: not a company master database of Qarnel 2027"},
      {"last year's personal master under this year's name",
       [](const std::string& f) {
         fs::remove(f + "/Qarn2027Lan.Mdb");
         testing_support::makeLastYearPersonal(f + "/Qarn2027Lan.Mdb");
       },
       "Qarn2027Lan.Mdb: a personal master database of 2026, not of 2027"},
      {"a trust master of another year, without fields this year's has",
       [](const std::string& f) {
         dao::Database db = dao::Workspace::defaultWorkspace().openDatabase(f + "/QarnTrust2027Lan.Mdb");
         for (const char* field : {"TrustsFinsSignedDate", "TrustsFinsSignedCHK1", "TrustsFinsSigned"})
           db.deleteField("TRUSTDetails", field);
         db.close();
       },
       "QarnTrust2027Lan.Mdb: not of the shape of a trust master database: the table TRUSTDetails has no field "
       "TrustsFinsSignedDate"},
      {"a master without a table of its kind",
       [](const std::string& f) { testing_support::executeOn(f + "/QarnCompany2027Lan.Mdb", "DROP TABLE Adjustments"); },
       "QarnCompany2027Lan.Mdb: not of the shape of a company master database: it has no table Adjustments"},
      {"a key column of the wrong type",
       [](const std::string& f) {
         dao::Database db = dao::Workspace::defaultWorkspace().openDatabase(f + "/Qarn2027Lan.Mdb");
         db.execute("ALTER TABLE CARALL RENAME COLUMN DCLNO TO OldKey");
         dao::FieldDef key;
         key.name = "DCLNO";
         key.type = dao::Type::Text;
         key.size = 10;
         db.appendField("CARALL", key);
         db.close();
       },
       "Qarn2027Lan.Mdb: not of the shape of a personal master database: the field CARALL.DCLNO is TEXT(10) where it "
       "should be DOUBLE"},
      {"tables that carry an endless trigger",
       [](const std::string& f) {
         testing_support::executeOn(f + "/Qarn2027Lan.Mdb",
                                    "CREATE TRIGGER Endless AFTER UPDATE ON Qarn2027 BEGIN INSERT INTO CARALL (DCLNO) "
                                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT i FROM n; END");
       },
       "Qarn2027Lan.Mdb: holds a trigger (Endless) that this program does not make; such a file is not restored"},
      {"a view",
       [](const std::string& f) {
         testing_support::executeOn(f + "/QarnCompany2027Lan.Mdb", "CREATE VIEW Companies AS SELECT CDCLNO FROM CompanyDetails");
       },
       "QarnCompany2027Lan.Mdb: holds a view (Companies) that this program does not make; such a file is not restored"},
      {"a check that raises on every row written",
       [](const std::string& f) {
         plainSql(f + "/Qarn2027Lan.Mdb",
                  "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = substr(sql, 1, length(sql) - 1) || "
                  "', CHECK (abs(-9223372036854775808) > 0))' WHERE name = 'Qarn2027'; PRAGMA writable_schema = OFF");
       },
       "Qarn2027Lan.Mdb: not of the shape of a personal master database: the table Qarn2027 holds a CHECK that this "
       "program does not make; such a file is not restored"},
      {"a field more", [](const std::string& f) { plainSql(f + "/Qarn2027Lan.Mdb", "ALTER TABLE Qarn2027 ADD COLUMN Extra INTEGER"); },
       "Qarn2027Lan.Mdb: not of the shape of a personal master database: the table Qarn2027 has a field Extra that this "
       "program does not make; such a file is not restored"},
      {"a generated field",
       [](const std::string& f) {
         plainSql(f + "/QarnTrust2027Lan.Mdb", "ALTER TABLE TRUSTDetails ADD COLUMN Twice GENERATED ALWAYS AS (TDCLNO * 2)");
       },
       "QarnTrust2027Lan.Mdb: not of the shape of a trust master database: the field TRUSTDetails.Twice is generated, "
       "which this program never makes; such a file is not restored"},
      {"a foreign collation on a field of the builder's", companyStatement("COLLATE NOCASE", "COLLATE RTRIM"),
       companyField("UserName", "\"UserName\" TEXT(50) COLLATE RTRIM " + userNameCheck, userName)},
      // The checks the layer puts on a field of another type or rule, each on a field of the
      // builder's where the layer does not put it.
      {"a number-range check on a text field",
       companyStatement(userNameCheck, userNameCheck + " CHECK (\"UserName\" BETWEEN -32768 AND 32767)"),
       companyField("UserName", userName + " CHECK (\"UserName\" BETWEEN -32768 AND 32767)", userName)},
      {"NOT NULL on a field that may be empty",
       companyStatement("\"UserName\" TEXT(50) COLLATE NOCASE", "\"UserName\" TEXT(50) COLLATE NOCASE NOT NULL"),
       companyField("UserName", "\"UserName\" TEXT(50) COLLATE NOCASE NOT NULL " + userNameCheck, userName)},
      {"the zero-length rule on a field that allows an empty text",
       companyStatement(userNameCheck, userNameCheck + " CHECK (\"UserName\" <> '')"),
       companyField("UserName", userName + " CHECK (\"UserName\" <> '')", userName)},
      {"a range check on the client number",
       companyStatement("\"CDCLNO\" DOUBLE", "\"CDCLNO\" DOUBLE CHECK (\"CDCLNO\" BETWEEN -32768 AND 32767)"),
       companyField("CDCLNO", "\"CDCLNO\" DOUBLE CHECK (\"CDCLNO\" BETWEEN -32768 AND 32767)", "\"CDCLNO\" DOUBLE")},
      {"a unique index the program does not make",
       [](const std::string& f) {
         plainSql(f + "/QarnCompany2027Lan.Mdb", "CREATE UNIQUE INDEX Planted ON CompanyDetails (CompanyRegName)");
       },
       "QarnCompany2027Lan.Mdb: not of the shape of a company master database: the table CompanyDetails holds a unique "
       "index Planted that this program does not make; such a file is not restored"},
      {"an index on an expression that raises",
       [](const std::string& f) {
         plainSql(f + "/Qarn2027Lan.Mdb", "CREATE INDEX Overflow ON Qarn2027 (abs(-9223372036854775807 - 1 - DCLNO))");
       },
       "Qarn2027Lan.Mdb: not of the shape of a personal master database: the table Qarn2027 holds an index Overflow on "
       "an expression or with a condition, which this program does not make; such a file is not restored"},
      {"a master kept in WAL mode",
       [](const std::string& f) { plainSql(f + "/Qarn2027Lan.Mdb", "PRAGMA journal_mode = WAL"); },
       "Qarn2027Lan.Mdb: it is kept in the engine's write-ahead-log (WAL) mode, which this program does not use and "
       "which does not work in a network folder; such a file is not restored"},
      {"a system database without its version row",
       [](const std::string& f) {
         dao::Database db = dao::Workspace::defaultWorkspace().openDatabase(f + "/SysAdmin2027.Mdb",
                                                                            {dao::OpenMode::Shared, common::passwordConnect()});
         db.execute("DELETE FROM DefInvOpt");
         db.close();
       },
       "SysAdmin2027.Mdb: its settings table DefInvOpt has no version row"},
  };
  backUpTo(backups);
  addClients(masters, 2, 11, 21, "BEN");
  const auto before = bytes(masterFiles());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = dir.file(std::string("spoilt ") + c.what);
    fs::copy(backups, folder);
    c.spoil(folder);
    dao::Workspace::defaultWorkspace().close();
    host.clearRecord();
    restoreFrom(folder + "/Qarn2027Lan.Mdb");
    ASSERT_EQ(host.messages().size(), 2u);
    EXPECT_EQ(host.messages()[1].text,
              lines({"The databases cannot be restored from the chosen backup:", c.line,
                     "Nothing has been restored: the databases are as they were."}));
    EXPECT_EQ(host.messages()[1].style, ui::vbCritical);
    EXPECT_EQ(copier->calls, 0);
    EXPECT_EQ(bytes(masterFiles()), before);
    EXPECT_FALSE(form->Animation2.visible());
  }
}

TEST_F(BackupTest, ARestoreIsRefusedWhileAUserHasAMasterOpen) {
  backUpTo(backups);
  addClients(masters, 2, 11, 21, "BEN");
  const auto before = bytes(masterFiles());
  {
    testing_support::HeldElsewhere user(trust(), false);
    ASSERT_EQ(user.answer(), 'y');
    restoreFrom(backups + "/Qarn2027Lan.Mdb");
    ASSERT_EQ(host.messages().size(), 2u);
    EXPECT_EQ(host.messages()[1].text,
              lines({"These databases are open by users of Qarnel:", "QarnTrust2027Lan.Mdb",
                     "Please ask every user to close Qarnel, then restore again.",
                     "Nothing has been restored: the databases are as they were."}));
    EXPECT_EQ(copier->calls, 0);
    EXPECT_EQ(bytes(masterFiles()), before);
  }
  // Once the user has left, the same restore goes through.
  host.clearRecord();
  restoreFrom(backups + "/Qarn2027Lan.Mdb");
  EXPECT_EQ(host.messages().back().text, kRestoreCompleted);
  EXPECT_EQ(contents(masterFiles()), kFirstState);
}

// Another program reading a master through SQLite alone, without the holds of this suite:
// the restore waits for it within the job's allowance on the waiting line, then names
// the database as in use and changes nothing.
TEST_F(BackupTest, ARestoreWaitsForAPlainSqliteReaderThenNamesTheDatabase) {
  backUpTo(backups);
  addClients(masters, 2, 11, 21, "BEN");
  const auto before = bytes(masterFiles());
  const auto limit = dao::waitLimit();
  dao::setWaitLimit(std::chrono::milliseconds(300));
  {
    testing_support::HeldElsewhere reader(personal(), testing_support::HeldElsewhere::Hold::PlainRead);
    ASSERT_EQ(reader.answer(), 'y');
    const auto start = std::chrono::steady_clock::now();
    restoreFrom(backups + "/Qarn2027Lan.Mdb");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300)) << "it waited";
    ASSERT_EQ(host.messages().size(), 2u);
    EXPECT_EQ(host.messages()[1].text, lines({"This database is open on another workstation and could not be "
                                              "replaced; nothing has been restored:",
                                              personal(), "Close the program on the other workstations and try again."}));
    EXPECT_EQ(host.messages()[1].title, "Database in use");
    EXPECT_EQ(form->lblWaiting.caption(), common::WaitingText(fs::canonical(personal()).string()));
    EXPECT_FALSE(form->lblWaiting.visible());
    EXPECT_EQ(copier->calls, 0);
    EXPECT_EQ(bytes(masterFiles()), before);
  }
  dao::setWaitLimit(limit);
  host.clearRecord();
  restoreFrom(backups + "/Qarn2027Lan.Mdb");
  EXPECT_EQ(host.messages().back().text, kRestoreCompleted);
  EXPECT_EQ(contents(masterFiles()), kFirstState);
}

// Other programs working in the masters through plain SQLite, beyond the suite's holds:
// a transaction of their own, a reader of a master in the write-ahead-log mode, a writer
// of one that crashed and left its log. The restore takes the engine's lock on every
// master whatever the hold gave, waits within the job's allowance and names the one in
// use, changing nothing; a master in the log mode is returned to the rollback journal
// under the lock, and no log is left beside a file put in place.
// A backup and a restore while another program writes every master and every file of the
// backup set through plain SQLite every few milliseconds. The backup only reads: every
// commit the writer was told succeeded is in its file. The restore replaces the masters
// whole: a commit to a master begun once it holds them (before its first copy) waits for
// the restored file and is in it; the set it reads keeps every commit. Each says it is done, and is.
TEST_F(BackupTest, ABackupAndARestoreBesideAProgramWritingEveryFileLoseNoneOfItsCommits) {
  using testing_support::PlainWriter;
  auto inFile = [](const std::string& file) {
    const std::vector<long> held = PlainWriter::numbersIn(file);
    return std::set<long>(held.begin(), held.end());
  };
  {
    SCOPED_TRACE("backup");
    dao::Workspace::defaultWorkspace().close();
    const std::vector<std::string> files = masterFiles();
    PlainWriter writer(files);
    ::usleep(30000);
    backUpTo(backups);
    ::usleep(30000);
    const auto commits = writer.stop();
    EXPECT_GT(commits.size(), 4u);
    for (const auto& commit : commits)
      EXPECT_TRUE(inFile(files[commit.file]).count(commit.number)) << files[commit.file] << ": " << commit.number << " lost";
  }
  {
    SCOPED_TRACE("restore");
    dao::Workspace::defaultWorkspace().close();
    std::vector<std::string> files = masterFiles();
    const std::size_t targets = files.size();
    for (const std::string& f : backupFiles(backups)) files.push_back(f);
    PlainWriter writer(files);
    std::optional<std::chrono::microseconds> held;
    copier->duringCopy = [&] {
      if (!held) held = writer.now();
    };
    ::usleep(30000);
    host.clearRecord();
    restoreFrom(backups + "/Qarn2027Lan.Mdb");
    copier->duringCopy = nullptr;
    ::usleep(30000);
    const auto commits = writer.stop();
    ASSERT_FALSE(host.messages().empty());
    EXPECT_EQ(host.messages().back().text, kRestoreCompleted);
    ASSERT_TRUE(held.has_value());
    for (const auto& commit : commits) {
      const std::string& file = files[commit.file];
      if (commit.file < targets) {
        // A commit begun once the restore held the masters could only have gone into the
        // restored file: one into the former file while the restore held it is lost.
        if (commit.began > *held)
          EXPECT_TRUE(inFile(file).count(commit.number)) << file << ": commit " << commit.number << " went in during the restore and was lost";
      } else {
        EXPECT_TRUE(inFile(file).count(commit.number)) << file << ": " << commit.number << " lost";
      }
    }
  }
}

TEST_F(BackupTest, ARestoreLocksEveryMasterAgainstPlainSqliteAndLeavesNoLogBeside) {
  backUpTo(backups);
  addClients(masters, 2, 11, 21, "BEN");
  const std::string saved = dir.file("masters saved");
  fs::copy(masters, saved);
  const auto limit = dao::waitLimit();
  dao::setWaitLimit(std::chrono::milliseconds(200));
  auto plain = [](const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    if (sql) {
      EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    }
    return db;
  };
  auto logBeside = [](const std::string& path) { return fs::exists(path + "-wal") || fs::exists(path + "-shm"); };
  struct Case {
    std::string what;
    std::function<sqlite3*(const std::string& master)> before;  // a connection kept open, or none
    bool restored;
  };
  const std::vector<Case> cases = {
      {"a transaction of another program", [&](const std::string& m) { return plain(m, "BEGIN EXCLUSIVE"); }, false},
      {"a reader of a master in the log mode",
       [&](const std::string& m) {
         sqlite3_close(plain(m, "PRAGMA journal_mode = WAL"));
         return plain(m, "SELECT count(*) FROM sqlite_master");
       },
       false},
      {"a master left in the log mode", [&](const std::string& m) {
         sqlite3_close(plain(m, "PRAGMA journal_mode = WAL"));
         return nullptr;
       }, true},
      {"a crashed writer's log beside a master",
       [&](const std::string& m) {
         // The files as a crash leaves them: the log beside, holding committed rows.
         EXPECT_TRUE(testing_support::DieMidTransaction(
             m, "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; PRAGMA user_version = 5"));
         EXPECT_TRUE(fs::exists(m + "-wal"));
         return nullptr;
       },
       true},
  };
  for (const Case& c : cases)
    for (const std::string& master : {trust(), personal()}) {
      SCOPED_TRACE(c.what + ": " + master);
      fs::remove_all(masters);
      fs::copy(saved, masters);
      sqlite3* other = c.before(master);
      const auto before = bytes(masterFiles());
      host.clearRecord();
      copier->calls = 0;
      // While the set is copied, every master keeps the suite's hold (its .ldb): no other
      // workstation of the suite gets in (a master in WAL mode included).
      std::vector<std::string> notKept;
      copier->duringCopy = [&] {
        for (const std::string& m : masterFiles()) {
          const auto kept = testing_support::RunInChild([&] {
            const int fd = ::open((m + ".ldb").c_str(), O_RDONLY | O_CLOEXEC);
            return fd >= 0 && ::flock(fd, LOCK_SH | LOCK_NB) == 0 ? 1 : 0;
          });
          if (kept != 0) notKept.push_back(m);
        }
      };
      restoreFrom(backups + "/Qarn2027Lan.Mdb");
      copier->duringCopy = nullptr;
      EXPECT_EQ(notKept, std::vector<std::string>{});
      ASSERT_FALSE(host.messages().empty());
      if (c.restored) {
        EXPECT_EQ(host.messages().back().text, kRestoreCompleted);
        EXPECT_EQ(contents(masterFiles()), kFirstState);
      } else {
        EXPECT_EQ(host.messages().back().title, "Database in use");
        EXPECT_NE(host.messages().back().text.find(master), std::string::npos) << host.messages().back().text;
        EXPECT_EQ(copier->calls, 0);
        EXPECT_EQ(bytes(masterFiles()), before);
      }
      if (other) sqlite3_close(other);
      if (c.restored) {
        for (const std::string& m : masterFiles()) EXPECT_FALSE(logBeside(m)) << m;
      }
      dao::Workspace::defaultWorkspace().close();
    }
  dao::setWaitLimit(limit);
}

// A backup file changed after the restore checked it (while it waited for a master, say):
// what the restore puts in place is checked as it was written, so a trigger that reached
// the copy stops the restore before anything is replaced.
TEST_F(BackupTest, ARestoreChecksTheCopiesItPutsInPlace) {
  backUpTo(backups);
  addClients(masters, 2, 11, 21, "BEN");
  const auto before = bytes(masterFiles());
  // Copies as the program does, but changes the trust backup just before its copy.
  class ChangingCopier : public common::FileCopier {
   public:
    common::FileResult copy(const std::string& source, const std::string& target) override {
      if (source.ends_with("QarnTrust2027Lan.Mdb")) {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open(source.c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, "CREATE TRIGGER t AFTER INSERT ON TRUSTDetails BEGIN SELECT 1; END", nullptr, nullptr,
                               nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
      }
      return real.copy(source, target);
    }
    common::DatabaseCopier real{common::passwordConnect()};
  } changing;
  backup::InstallBackupHandlers(*form, changing);
  restoreFrom(backups + "/Qarn2027Lan.Mdb");
  ASSERT_FALSE(host.messages().empty());
  const std::string said = host.messages().back().text;
  EXPECT_TRUE(said.starts_with(std::string(kRestoreBadSources) + "\r\nQarnTrust2027Lan.Mdb: holds a trigger")) << said;
  EXPECT_TRUE(said.ends_with(kRestoreNothingChanged)) << said;
  EXPECT_EQ(bytes(masterFiles()), before);
  EXPECT_EQ(namesIn(masters), kMasterNames) << "no copy is left";
  EXPECT_EQ(hiddenIn(masters), std::set<std::string>{}) << "nor a lock file of one";
}

// A personal master the start-up upgraded from the layout before the present one keeps the
// old fields of its contribution tables, as the builder removes none of them: a backup of
// it restores.
TEST_F(BackupTest, ABackupOfAMasterUpgradedFromTheOldLayoutRestores) {
  {
    dao::Database db = dao::Workspace::defaultWorkspace().openDatabase(personal());
    for (const char* table : {"PFCC", "ProvFund4003", "RACC"}) {
      dao::FieldDef amount;
      amount.name = "Taxpayer contrib";
      amount.type = dao::Type::Double;
      db.appendField(table, amount);
    }
    dao::FieldDef description;
    description.name = "Pension fund (current contributions)";
    description.type = dao::Type::Text;
    description.size = 60;
    db.appendField("PFCC", description);
    db.execute("INSERT INTO PFCC (DCLNO, [Taxpayer contrib], [Total contrib]) VALUES (1, 0, 1500)");
    db.close();
  }
  backUpTo(backups);
  addClients(masters, 2, 11, 21, "BEN");
  restoreFrom(backups + "/Qarn2027Lan.Mdb");
  EXPECT_EQ(host.messages().back().text, kRestoreCompleted);
  EXPECT_EQ(contents(masterFiles()), kFirstState);
}

// A restore that cannot write its copies in the masters' folder (here: files there may
// not grow past 16 KB, as on a full disk) says so with the engine's error, not that the
// chosen media is faulty; the masters are as they were.
TEST_F(BackupTest, ARestoreThatCannotWriteInTheMastersFolderSaysSo) {
  backUpTo(backups);
  addClients(masters, 2, 11, 21, "BEN");
  const auto before = bytes(masterFiles());
  const std::optional<int> said = testing_support::RunWithFileSizeLimit(16 * 1024, [&] {
    restoreFrom(backups + "/Qarn2027Lan.Mdb");
    const Msg& last = host.messages().back();
    const std::string head = lines({kRestoreWriteFault, masters, "Qarn2027Lan.Mdb: Not enough space on disk ("});
    if (last.title == kRestoreWriteFaultTitle && last.text.rfind(head, 0) == 0 &&
        last.text.find("File too large") != std::string::npos)
      return 0;
    std::fprintf(stderr, "%s\n%s\n", last.title.c_str(), last.text.c_str());
    return 1;
  });
  EXPECT_EQ(said, 0);
  EXPECT_EQ(bytes(masterFiles()), before);
}

TEST_F(BackupTest, ABackupWhoseTargetNameIsHeldByAnythingButAFileIsRefused) {
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string line;
  };
  const std::string outside = dir.file("outside.mdb");
  std::ofstream(outside) << "the administrator's";
  const std::vector<Case> cases = {
      {"a folder of the administrator's",
       [&] {
         fs::create_directory(backups + "/QarnCompany2027Lan.Mdb");
         std::ofstream(backups + "/QarnCompany2027Lan.Mdb/notes.txt") << "mine";
       },
       backups + "/QarnCompany2027Lan.Mdb: a folder"},
      {"a link", [&] { fs::create_symlink(outside, backups + "/SysAdmin2027.Mdb"); }, backups + "/SysAdmin2027.Mdb: a link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(backups);
    fs::create_directory(backups);
    c.plant();
    const std::set<std::string> planted = namesIn(backups);
    host.clearRecord();
    host.queueSaveFile(backups + "/Qarn2027Lan.Mdb");
    form->cmdBackUp.click();
    ASSERT_EQ(host.messages().size(), 1u);
    EXPECT_EQ(host.messages()[0].text, lines({kBackupTargetNotAFile, c.line, kBackupChooseAnother, kBackupLeftAsItWas}));
    EXPECT_EQ(namesIn(backups), planted) << "nothing of the administrator's is moved";
    EXPECT_EQ(copier->calls, 0);
  }
  EXPECT_TRUE(fs::exists(dir.file("outside.mdb")));
}

TEST_F(BackupTest, ARestoreInterruptedAtTheThirdCopyLeavesEveryDatabaseAsItWas) {
  struct Case {
    int number;
    std::string message;
    std::string title;
  };
  const std::vector<Case> cases = {
      {common::fileerr::DeviceIO,
       lines({"There is a problem Coping?",
              "Please ensure that the Device is available and correctly plugged in/inserted!", "",
              "QarnCompany2027Lan.Mdb: device input/output error (57)",
              "Nothing has been restored: the databases are as they were."}),
       "Chosen Media Faulty!"},
      {common::fileerr::PermissionDenied,
       lines({"There is a problem Restoring?",
              "The 'Look in' (copy from path) was not originally set correctly and Qarnel is confused!",
              "To reset path correctly the program needs to be exited and re-started.", "",
              "QarnCompany2027Lan.Mdb: permission denied, or the file is in use (70)",
              "Nothing has been restored: the databases are as they were."}),
       "Path Error!"},
      {dao::err::NotADatabase,
       lines({"Restoring of Database was NOT completed !", "QarnCompany2027Lan.Mdb: not a database, or damaged (3343)",
              "Nothing has been restored: the databases are as they were."}),
       "RESTORE !!"},
  };
  backUpTo(backups);
  addClients(masters, 2, 11, 21, "BEN");
  const auto before = bytes(masterFiles());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    copier->calls = 0;
    copier->failAt = {{3, c.number}};
    host.clearRecord();
    restoreFrom(backups + "/Qarn2027Lan.Mdb");

    ASSERT_EQ(host.messages().size(), 2u);
    EXPECT_EQ(host.messages()[1].text, c.message);
    EXPECT_EQ(host.messages()[1].style, ui::vbCritical);
    EXPECT_EQ(host.messages()[1].title, c.title);
    EXPECT_EQ(copier->calls, 4) << "every copy is tried; none is made again";
    EXPECT_EQ(bytes(masterFiles()), before);
    EXPECT_EQ(namesIn(masters), kMasterNames);
    EXPECT_FALSE(form->Animation2.visible());
    EXPECT_FALSE(host.busy());
  }
}

// A backup written over the databases it copies, or a restore of the databases onto
// themselves, would overwrite one database with another.
TEST_F(BackupTest, CopiesOntoTheDatabasesThemselvesAreRefused) {
  const auto before = bytes(masterFiles());
  host.queueSaveFile(masters + "/QarnTrust2027Lan.Mdb");
  form->cmdBackUp.click();
  restoreFrom(personal());

  EXPECT_EQ(texts(host.messages()),
            (std::vector<std::string>{lines({kBackupOverSources, "Qarn2027Lan.Mdb", kBackupChooseAnother}),
                                      kRestoreWarning,
                                      lines({kRestoreFromSources, "Qarn2027Lan.Mdb", kRestoreChooseBackup})}));
  EXPECT_EQ(copier->calls, 0);
  EXPECT_EQ(bytes(masterFiles()), before);
}

// A backup saved under the name of another of its databases would hold that database
// twice and the personal master not at all: it is refused, and the folder keeps its backup.
TEST_F(BackupTest, ABackupNamedAsAnotherOfItsDatabasesIsRefused) {
  backUpTo(backups);
  const auto before = bytes(backupFiles(backups));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"QarnTrust2027Lan.Mdb", "QarnTrust2027Lan.Mdb"},
      {"qarncompany2027lan.MDB", "QarnCompany2027Lan.Mdb"},
      {"SysAdmin2027.Mdb", "SysAdmin2027.Mdb"},
  };
  for (const auto& [chosen, named] : cases) {
    SCOPED_TRACE(chosen);
    host.clearRecord();
    copier->calls = 0;
    host.queueSaveFile(backups + "/" + chosen);
    form->cmdBackUp.click();
    EXPECT_EQ(texts(host.messages()),
              std::vector<std::string>{lines({kBackupNameTaken, named, kBackupChooseAnotherName, kBackupLeftAsItWas})});
    EXPECT_EQ(copier->calls, 0);
    EXPECT_EQ(bytes(backupFiles(backups)), before);
    EXPECT_EQ(namesIn(backups), kBackupNames);
    EXPECT_FALSE(host.busy());
  }
}

TEST_F(BackupTest, ABackupOnWriteProtectedMediaIsRestored) {
  backUpTo(backups);
  addClients(masters, 2, 11, 21, "BEN");
  const auto backupBytes = bytes(backupFiles(backups));
  {
    testing_support::ReadOnlyFolder media(backups);
    host.clearRecord();
    restoreFrom(backups + "/Qarn2027Lan.Mdb");
    EXPECT_EQ(texts(host.messages()).back(), kRestoreCompleted);
    EXPECT_EQ(contents(masterFiles()), kFirstState);
  }
  EXPECT_EQ(bytes(backupFiles(backups)), backupBytes);
  EXPECT_EQ(namesIn(masters), kMasterNames);
}

// The system database this installation uses may lie elsewhere than the masters; a
// backup whose system database is that file, by a second name or a link, is refused,
// naming both files, and nothing changes.
TEST_F(BackupTest, ARestoreSetHoldingOneOfThisYearsDatabasesIsRefused) {
  const std::string elsewhere = dir.file("system folder");
  fs::create_directory(elsewhere);
  form->paths.system = elsewhere + "/SysAdmin2027.mdb";
  fs::copy_file(system(), form->paths.system);
  backUpTo(backups);
  for (const bool symbolic : {false, true}) {
    SCOPED_TRACE(symbolic ? "symbolic link" : "hard link");
    const std::string linked = backups + "/SysAdmin2027.Mdb";
    fs::remove(linked);
    if (symbolic)
      fs::create_symlink(form->paths.system, linked);
    else
      fs::create_hard_link(form->paths.system, linked);
    const auto before = bytes(masterFiles());
    const auto systemBefore = bytes({form->paths.system});
    const int copies = copier->calls;
    host.clearRecord();
    restoreFrom(backups + "/Qarn2027Lan.Mdb");
    ASSERT_EQ(host.messages().size(), 2u);
    const std::string said = host.messages()[1].text;
    EXPECT_NE(said.find("The file " + linked + " is this year's database " + form->paths.system), std::string::npos)
        << said;
    EXPECT_NE(said.find(kRestoreNothingChanged), std::string::npos) << said;
    EXPECT_EQ(copier->calls, copies) << "nothing copied";
    EXPECT_EQ(bytes(masterFiles()), before);
    EXPECT_EQ(bytes({form->paths.system}), systemBefore);
  }
}

// ---------------------------------------------------------------- moving the copies into place

// Makes the file at path immutable ("+i") or not ("-i"); false where the file system has
// no immutable files.
bool chattr(const std::string& path, const char* flag) {
  return std::system(("chattr " + std::string(flag) + " " + shellQuoted(path) + " 2>/dev/null").c_str()) == 0;
}

// Takes the immutable mark off the files it names when it goes.
struct Unlock {
  std::vector<std::string> paths;
  ~Unlock() {
    for (const std::string& p : paths) chattr(p, "-i");
  }
};

// A target that cannot be replaced (made immutable) stops the move; the targets replaced
// before it get their former files back.
TEST_F(BackupTest, AFailedMoveIntoPlacePutsBackTheFilesAlreadyReplaced) {
  backUpTo(backups);
  addClients(masters, 2, 11, 21, "BEN");
  const auto before = bytes(masterFiles());
  if (!chattr(company(), "+i")) GTEST_SKIP() << "the file system has no immutable files";
  Unlock unlock{{company()}};

  StagedCopies staged(RestoreCopies(backups + "/Qarn2027Lan.Mdb", personal()), *copier);
  ASSERT_TRUE(staged.copyAll().complete());
  common::CopyOutcome placed = staged.commit();
  EXPECT_EQ(placed.name, "QarnCompany2027Lan.Mdb");
  EXPECT_EQ(placed.result.number, common::fileerr::PermissionDenied);
  EXPECT_TRUE(staged.undone());
  EXPECT_EQ(bytes(masterFiles()), before);
  EXPECT_EQ(namesIn(masters), kMasterNames);
}

// When a replaced target cannot be given its former file back either, the restore does not
// say that nothing changed: the swap stays recorded, and the next start undoes it.
TEST_F(BackupTest, AMoveThatCannotBeUndoneIsLeftToTheNextStart) {
  backUpTo(backups);
  addClients(masters, 2, 11, 21, "BEN");
  const auto before = bytes(masterFiles());
  if (!chattr(company(), "+i")) GTEST_SKIP() << "the file system has no immutable files";
  Unlock unlock{{company(), personal()}};
  setSwapCheckpoint([&](const std::string& step) {
    if (step == "placed 0") chattr(personal(), "+i");
  });
  restoreFrom(backups + "/Qarn2027Lan.Mdb");
  setSwapCheckpoint({});

  ASSERT_EQ(host.messages().size(), 2u);
  EXPECT_EQ(host.messages()[1].text,
            lines({kRestoreFailed, "QarnCompany2027Lan.Mdb: permission denied, or the file is in use (70)",
                   kSwapLeftForNextRun}));
  chattr(personal(), "-i");
  chattr(company(), "-i");
  host.clearRecord();
  TidyMastersFolder(*form);
  ASSERT_EQ(host.messages().size(), 1u);
  EXPECT_EQ(host.messages()[0].text, lines({kSwapInterrupted, masters, kSwapUndone}));
  EXPECT_EQ(bytes(masterFiles()), before);
  EXPECT_EQ(namesIn(masters), kMasterNames);
}

}  // namespace
}  // namespace backup_testing
