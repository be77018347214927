/*
 * Builds the four databases once per suite in a template folder. Each test then copies them into a
 * masters folder whose name has blanks, an apostrophe and an ampersand, and adds client 1, 10 and
 * 20 and the user ANNE. It then wires a form on the scripted host to the backup handlers, with
 * TestCopier as their copier. The helpers read state back as client-number lines, raw bytes or
 * folder listings. Backup and restore are driven by queueing the host's dialog answers before a
 * button is clicked. Each database is opened and closed per step, and the default workspace is
 * closed after each batch of work.
 */
#include "backup_testing.h"

#include "support/message_text.h"
#include "support/file_bytes.h"

#include <fstream>
#include <iterator>

namespace backup_testing {

// Shared by every test of the suite: created in SetUpTestSuite, deleted and reset to null in
// TearDownTestSuite.
testing_support::TempDir* BackupTest::template_ = nullptr;

namespace {

dao::Database open(const std::string& path) {
  return dao::Workspace::defaultWorkspace().openDatabase(path, {dao::OpenMode::Shared, common::passwordConnect()});
}

std::string join(const std::vector<dao::Value>& values) {
  std::string s;
  // Commas go only between values: 1 then 2 gives "1,2", and no values give "".
  for (const dao::Value& v : values) s += (s.empty() ? "" : ",") + v.toString();
  return s;
}

std::vector<dao::Value> column(const std::string& path, const std::string& sql) {
  dao::Database db = open(path);
  std::vector<dao::Value> out;
  // Only the first column of each row is kept.
  for (dao::Recordset rs = db.openRecordset(sql); !rs.eof(); rs.moveNext()) out.push_back(rs.field(0));
  db.close();
  return out;
}

}  // namespace

void BackupTest::SetUpTestSuite() {
  template_ = new testing_support::TempDir;
  ASSERT_TRUE(builder::MakeNewSysDb(template_->file("SysAdmin2027.mdb")));
  ASSERT_TRUE(builder::MakeNewDb({.personal = template_->file("Qarn2027Lan.mdb"),
                                  .trust = template_->file("QarnTrust2027Lan.Mdb"),
                                  .company = template_->file("QarnCompany2027Lan.Mdb")}));
  // The version rows the start-up gives a new personal master and system database.
  for (const char* name : {"SysAdmin2027.mdb", "Qarn2027Lan.mdb"}) {
    dao::Database db = open(template_->file(name));
    db.execute("INSERT INTO DefInvOpt (UpDateDB) VALUES (1)");
    db.close();
  }
  // Closes the workspace so that no template file is held open when SetUp copies it.
  dao::Workspace::defaultWorkspace().close();
}

void BackupTest::TearDownTestSuite() {
  delete template_;
  template_ = nullptr;
}

void BackupTest::SetUp() {
  programFolder = dir.file("program");
  masters = dir.file("O'Brien & Co masters");
  backups = dir.file("Backup 'Monday'");
  for (const std::string& f : {programFolder, masters, backups}) fs::create_directory(f);
  // Two names end in ".mdb" and two in ".Mdb", as kMasterNames spells them.
  for (const char* name : {"SysAdmin2027.mdb", "Qarn2027Lan.mdb", "QarnTrust2027Lan.Mdb", "QarnCompany2027Lan.Mdb"})
    fs::copy_file(template_->file(name), masters + "/" + name);
  // This is the first state, kOld: personal 1, trust 10, company 20, users ANNE.
  addClients(masters, 1, 10, 20, "ANNE");

  form = std::make_unique<common::SysAdminForm>(host, programFolder);
  form->paths.system = system();
  form->paths.personal = personal();
  form->paths.trust = trust();
  form->paths.company = company();
  copier = std::make_unique<TestCopier>(*form);
  backup::InstallBackupHandlers(*form, *copier);
}

std::vector<std::string> BackupTest::backupFiles(const std::string& folder) const {
  // The personal and system files end in ".Mdb" here, unlike their names in the masters' folder.
  return {folder + "/Qarn2027Lan.Mdb", folder + "/QarnTrust2027Lan.Mdb", folder + "/QarnCompany2027Lan.Mdb",
          folder + "/SysAdmin2027.Mdb"};
}

void BackupTest::addClients(const std::string& folder, double personalNo, double trustNo, double companyNo,
                            const std::string& user) {
  auto exec = [](const std::string& path, const std::string& sql, const std::vector<dao::Value>& params) {
    dao::Database db = open(path);
    db.execute(sql, params);
    db.close();
  };
  exec(backup::FileIn(folder, "Qarn2027Lan.Mdb"), "INSERT INTO Qarn2027 (DCLNO) VALUES (?)", {personalNo});
  exec(backup::FileIn(folder, "QarnTrust2027Lan.Mdb"), "INSERT INTO TRUSTDetails (TDCLNO) VALUES (?)", {trustNo});
  exec(backup::FileIn(folder, "QarnCompany2027Lan.Mdb"), "INSERT INTO CompanyDetails (CDCLNO) VALUES (?)", {companyNo});
  // LoggedOn is 0, so no added user is marked logged on.
  exec(backup::FileIn(folder, "SysAdmin2027.Mdb"), "INSERT INTO UserNames (UserName, LoggedOn) VALUES (?, 0)", {user});
  dao::Workspace::defaultWorkspace().close();
}

Contents BackupTest::contents(const std::vector<std::string>& files) const {
  // The order must match backupFiles and masterFiles, and files needs four entries. After adding
  // 2, 11, 21 and BEN, the first line is "personal 1,2".
  Contents c = {
      "personal " + join(column(files[0], "SELECT DCLNO FROM Qarn2027 ORDER BY DCLNO")),
      "trust " + join(column(files[1], "SELECT TDCLNO FROM TRUSTDetails ORDER BY TDCLNO")),
      "company " + join(column(files[2], "SELECT CDCLNO FROM CompanyDetails ORDER BY CDCLNO")),
      "users " + join(column(files[3], "SELECT UserName FROM UserNames ORDER BY UserName")),
  };
  dao::Workspace::defaultWorkspace().close();
  return c;
}

std::vector<std::string> BackupTest::bytes(const std::vector<std::string>& files) const {
  std::vector<std::string> out;
  for (const std::string& f : files) out.push_back(testing_support::FileBytes(f));
  return out;
}

std::set<std::string> BackupTest::namesIn(const std::string& folder) const {
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(folder)) {
    std::string name = e.path().filename().string();
    // Only ".ldb" lock files are left out; other hidden names are kept.
    if (e.path().extension() != ".ldb") names.insert(name);
  }
  return names;
}

std::set<std::string> BackupTest::hiddenIn(const std::string& folder) const {
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().front() == '.') names.insert(e.path().filename().string());
  return names;
}

void BackupTest::backUpTo(const std::string& folder) {
  // Answers the save dialog with the personal file in the folder.
  host.queueSaveFile(folder + "/Qarn2027Lan.Mdb");
  form->cmdBackUp.click();
  ASSERT_TRUE(testing_support::opensWith(host.messages().back().text, backup::kBackupCompleted)) << host.messages().back().text;
  host.clearRecord();
  // Resets the copier's counters and per-copy records so that later checks see only the next run.
  copier->calls = 0;
  copier->animationPlaying.clear();
  copier->targetFolderHeld.clear();
}

std::string BackupTest::backUpTwoStates() {
  backUpTo(backups);
  const std::string otherBackup = dir.file("other backup");
  fs::create_directory(otherBackup);
  addClients(masters, 2, 11, 21, "BEN");
  backUpTo(otherBackup);
  return otherBackup;
}

void BackupTest::restoreFrom(const std::string& file) {
  // Answers are queued in the order the handler asks: Yes to the warning, then the file.
  host.queueMsgBoxAnswer(ui::vbYes);
  host.queueOpenFile(file);
  form->cmdRestore.click();
}

void BackupTest::restoreWithoutManifestFrom(const std::string& file) {
  host.queueMsgBoxAnswer(ui::vbYes);
  host.queueOpenFile(file);
  // The second Yes answers the question about restoring a folder without a manifest.
  host.queueMsgBoxAnswer(ui::vbYes);
  form->cmdRestore.click();
}

}  // namespace backup_testing
