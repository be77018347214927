#include "shell/startup.h"

#include <algorithm>
#include <fstream>
#include <functional>

#include "backup/handlers.h"
#include "builder/builder.h"
#include "builder/conversions.h"
#include "common/path_files.h"
#include "shell/version_info.h"
#include "import/handlers.h"
#include "import/personal/personal_import.h"
#include "merge/handlers.h"
#include "users/handlers.h"
#include "users/user_list.h"

namespace shell {

using common::kMasterPathFile;
using common::kSysPathFile;
using common::parsePathFields;
using common::readTextFile;
using common::writePathFile;

namespace {

constexpr const char* kDbFilter = "Access Database (.mdb)|*.mdb";
constexpr long kMustExist = ui::cdlOFNFileMustExist | ui::cdlOFNPathMustExist;  // 6144

const char* const kNoPathSet = "No path has been set.\r\nDo you want to continue setting the path?";
const char* const kNotInDefaultFolder = "Database can not be found in the default folder!\r\nDo you want to set the search path?";

dao::Workspace& ws() { return dao::Workspace::defaultWorkspace(); }

std::string sysConnect() { return builder::passwordConnect(); }

// Runs a step whose failure the start-up passes over; returns the error number, or 0.
int attempt(const std::function<void()>& step) {
  try {
    step();
    return 0;
  } catch (const dao::Error& e) {
    return e.number();
  }
}

// UpDateDB of the first settings row; nothing when the table has no row.
std::optional<dao::Value> firstVersion(dao::Database& db) {
  dao::Recordset rs = db.openRecordset("DefInvOpt", dao::RecordsetType::Table);
  if (rs.eof()) return std::nullopt;
  return rs.field("UpDateDB");
}

// The version as a number (an empty one reads 0); nothing when it cannot be read.
std::optional<int> readVersion(dao::Database& db) {
  auto v = firstVersion(db);
  if (!v) return std::nullopt;
  return static_cast<int>(v->toLong());
}

// Shows the version in the box; a box keeps its text when there is no version to show.
void showVersion(dao::Database& db, ui::TextBox& box) {
  auto v = firstVersion(db);
  if (v && !v->isNull()) box.setText(v->toString());
}

void setFirstVersion(dao::Database& db, int version) {
  dao::Recordset rs = db.openRecordset("DefInvOpt", dao::RecordsetType::Table);
  rs.moveFirst();
  rs.edit();
  rs.setField("UpDateDB", version);
  rs.update();
  rs.close();
}

std::vector<std::string> masterPaths(const common::SysAdminForm& form) {
  return {form.PersonalDBPath, form.TrustDBPath, form.CompanyDBPath};
}

// The master paths from the fields of DBMPath.Txt; a path without a field keeps its value.
void takeMasterFields(common::SysAdminForm& form, const std::vector<std::string>& fields) {
  std::string* paths[] = {&form.PersonalDBPath, &form.TrustDBPath, &form.CompanyDBPath};
  for (size_t i = 0; i < fields.size() && i < 3; ++i) *paths[i] = fields[i];
}

bool runMakeNewDb(const common::SysAdminForm& form) {
  try {
    return builder::MakeNewDb({form.PersonalDBPath, form.TrustDBPath, form.CompanyDBPath});
  } catch (const dao::Error&) {
    return false;
  }
}

bool runMakeNewSysDb(const common::SysAdminForm& form) {
  try {
    return builder::MakeNewSysDb(form.SysAdminDBPath);
  } catch (const dao::Error&) {
    return false;
  }
}

void reportNotUpToDate(common::SysAdminForm& form, const std::string& path) {
  form.host.msgBox("The database " + path +
                       " could not be brought up to date.\r\nIts version was left as it was, so the next start of the "
                       "program will try again.",
                   ui::vbExclamation, "Database not up to date");
}

void showMasterPaths(common::SysAdminForm& form) {
  form.txtQarnDB.setText(form.PersonalDBPath);
  form.txtQarnTrustDB.setText(form.TrustDBPath);
  form.txtQarnCompDB.setText(form.CompanyDBPath);
}

void copyMasterVersion(common::SysAdminForm& form) {
  form.txtQarnTrustDBVersion.setText(form.txtQarnDBVersion.text());
  form.txtQarnCompDBVersion.setText(form.txtQarnDBVersion.text());
}

// ------------------------------------------------------------------ sections

void setCaptionsAndPaths(common::SysAdminForm& form) {
  form.setCaption("Database Administration for Qarnel 2027 Network");
  form.lblLabels(0).setCaption("(SysAdmin2027.Mdb)");
  form.lblLabels(11).setCaption("(Qarn2027Lan.Mdb)");
  form.lblLabels(3).setCaption("(QarnTrust2027Lan.Mdb)");
  form.lblLabels(12).setCaption("(QarnCompany2027Lan.Mdb)");
  form.SSIndexTab2.setTabCaption(0, "Import Individual 2027 Databases to Network");
  form.SSIndexTab2.setTabCaption(1, "Import 2026 NetWork Databases");
  form.Label5(3).setCaption("Qarnel2026.");
  form.lblLabels(13).setCaption("(Qarn2027Lan.Mdb)");
  form.lblLabels(6).setCaption("(QarnTrust2027Lan.Mdb)");
  form.lblLabels(7).setCaption("(QarnCompany2027Lan.Mdb)");
  form.lblLabels(20).setCaption("(Qarn2027.Mdb)");
  form.lblLabels(19).setCaption("(QarnCompany2027.Mdb)");

  form.SysAdminDBPath = form.inProgramFolder("SysAdmin2027.mdb");
  form.PersonalDBPath = form.inProgramFolder("Qarn2027Lan.mdb");
  form.TrustDBPath = form.inProgramFolder("QarnTrust2027Lan.Mdb");
  form.CompanyDBPath = form.inProgramFolder("QarnCompany2027Lan.Mdb");
  form.PersonalStagingDBPath = form.inProgramFolder("TransDB.mdb");
  form.TrustStagingDBPath = form.inProgramFolder("TransTrustDB.mdb");
  form.CompanyStagingDBPath = form.inProgramFolder("TransCompanyDB.mdb");
}

// Returns MasterPathFileCreated.
bool readPathFiles(common::SysAdminForm& form) {
  std::string sysFile = form.inProgramFolder(kSysPathFile);
  if (auto text = readTextFile(sysFile)) {
    auto fields = parsePathFields(*text);
    if (!fields.empty()) form.SysAdminDBPath = fields[0];
  } else {
    writePathFile(sysFile, {form.SysAdminDBPath});
  }

  std::string masterFile = form.inProgramFolder(kMasterPathFile);
  auto text = readTextFile(masterFile);
  if (!text) {
    writePathFile(masterFile, masterPaths(form));
    return true;
  }
  if (text->empty()) return true;
  takeMasterFields(form, parsePathFields(*text));
  return false;
}

// Section 2: false ends the start-up.
bool networkTest(common::SysAdminForm& form, bool masterPathFileCreated) {
  int error = attempt([&] { ws().openDatabase(form.PersonalDBPath).close(); });
  if (IsUnreachable(error) && !masterPathFileCreated) {
    form.host.msgBox("It appears that there is a problem with the Network!\r\nRe-establish the network link and try again?",
                     ui::vbExclamation, "Network Error!");
    form.BADPATH = true;
    form.cmdBackUp.setEnabled(false);
    form.cmdRestore.setEnabled(false);
    return false;
  }
  return true;
}

void addMasterSettingsRow(common::SysAdminForm& form, bool upToDate) {
  attempt([&] {
    dao::Database db = ws().openDatabase(form.PersonalDBPath);
    dao::Recordset rs = db.openRecordset("DefInvOpt", dao::RecordsetType::Table);
    rs.addNew();
    rs.setField("UpDateDB", upToDate ? 1 : 0);
    rs.setField("LoanThreshold", 3000);
    rs.setField("OffIntRate", 8);
    rs.setField("DisclaimerYesNo", false);
    rs.setField("VerNum", VersionDigits());
    rs.update();
    db.close();
  });
}

// Section 3: opening, creating and repairing the masters.
void openCreateOrRepairMasters(common::SysAdminForm& form) {
  std::vector<std::string> unrepairable;
  for (const std::string& path : masterPaths(form)) {
    int error = attempt([&] {
      dao::Database db = ws().openDatabase(path);
      db.checkIntegrity();
      db.close();
    });
    if (error == dao::err::FileNotFound) {
      bool ok = runMakeNewDb(form);
      attempt([&] { builder::AddBlankHeadFoot(form.PersonalDBPath); });
      addMasterSettingsRow(form, ok);
      if (!ok) reportNotUpToDate(form, form.PersonalDBPath);
    } else if (error == dao::err::NotADatabase) {
      for (const std::string& p : masterPaths(form)) {
        int repairError = attempt([&] { ws().repairDatabase(p); });
        if (repairError == dao::err::CannotRepair &&
            std::find(unrepairable.begin(), unrepairable.end(), p) == unrepairable.end()) {
          unrepairable.push_back(p);
          form.host.msgBox("The database " + p +
                               " cannot be repaired: it is not a database of this program.\r\nThe file has been left "
                               "unchanged.",
                           ui::vbExclamation, "Database not repaired");
        }
      }
    }
  }
  ws().close();
}

// Section 4: upgrading the masters.
void upgradeMasters(common::SysAdminForm& form) {
  std::optional<int> version;
  attempt([&] {
    dao::Database db = ws().openDatabase(form.PersonalDBPath);
    version = readVersion(db);
    db.close();
  });
  ws().close();
  if (!version || *version >= 1) return;
  bool ok = runMakeNewDb(form);
  attempt([&] { builder::ConvertFundContributions(form.PersonalDBPath); });
  if (!ok) {
    reportNotUpToDate(form, form.PersonalDBPath);
    return;
  }
  attempt([&] {
    dao::Database db = ws().openDatabase(form.PersonalDBPath);
    setFirstVersion(db, 1);
    db.close();
  });
  ws().close();
}

// Section 5: creating or upgrading the system database.
void createOrUpgradeSystemDb(common::SysAdminForm& form) {
  int error = attempt([&] { ws().openDatabase(form.SysAdminDBPath, true, false, sysConnect()).close(); });
  if (error == dao::err::FileNotFound) {
    bool ok = runMakeNewSysDb(form);
    attempt([&] {
      dao::Database db = ws().openDatabase(form.SysAdminDBPath, true, false, sysConnect());
      dao::Recordset rs = db.openRecordset("DefInvOpt", dao::RecordsetType::Table);
      rs.addNew();
      rs.setField("UpDateDB", ok ? 1 : 0);
      rs.setField("VerNum", VersionDigits());
      rs.update();
      db.close();
    });
    if (!ok) reportNotUpToDate(form, form.SysAdminDBPath);
  }
  ws().close();

  std::optional<int> version;
  attempt([&] {
    dao::Database db = ws().openDatabase(form.SysAdminDBPath, true, false, sysConnect());
    version = readVersion(db);
    db.close();
  });
  ws().close();
  if (!version || *version >= 1) return;
  if (!runMakeNewSysDb(form)) {
    reportNotUpToDate(form, form.SysAdminDBPath);
    return;
  }
  attempt([&] {
    dao::Database db = ws().openDatabase(form.SysAdminDBPath, true, false, sysConnect());
    setFirstVersion(db, 1);
    db.close();
  });
  ws().close();
}

// Asks the "No path has been set." question until a file is chosen; false when the user
// gives up (the form has then been asked to close).
bool noPathLoop(common::SysAdminForm& form, const bool& pathSet, const std::string& title,
                const std::function<void()>& locate) {
  while (!pathSet) {
    if (form.host.msgBox(kNoPathSet, ui::vbYesNo, title) != ui::vbYes) {
      form.unload();
      return false;
    }
    locate();
  }
  return true;
}

// Section 6: false ends the start-up.
bool locateSystemDb(common::SysAdminForm& form) {
  form.MainDBPathSet = false;
  form.SysDBPathSet = false;
  form.UsersLoggedOn = false;
  const std::string title = "Main SysAdmin2027.Mdb Database not found!";
  std::string sysFile = form.inProgramFolder(kSysPathFile);
  auto text = readTextFile(sysFile);
  if (!text || text->empty()) {
    form.SysAdminDBPath.clear();
    cmdLocateSystemDB_Click(form);
    if (!noPathLoop(form, form.SysDBPathSet, title, [&] { cmdLocateSystemDB_Click(form); })) return false;
    writePathFile(sysFile, {form.SysAdminDBPath});
  } else {
    auto fields = parsePathFields(*text);
    if (!fields.empty()) form.SysAdminDBPath = fields[0];
  }

  int error = attempt([&] { ws().openDatabase(form.SysAdminDBPath, true, false, sysConnect()).close(); });
  while (IsUnreachable(error)) {
    if (form.host.msgBox(kNotInDefaultFolder, ui::vbYesNo, "The System Admin Database not found!") != ui::vbYes ||
        !LocateSysAdminDb(form)) {
      ws().close();
      form.unload();
      return false;
    }
    error = attempt([&] {
      dao::Database db = ws().openDatabase(form.SysAdminDBPath, true, false, sysConnect());
      db.openRecordset("UserNames", dao::RecordsetType::Table).close();
      db.close();
    });
  }
  form.txtUserMainDB.setText(form.SysAdminDBPath);
  auto db = users::RefreshUserList(form);
  attempt([&] {
    if (db) showVersion(*db, form.txtQarnSysAdminDBVersion);
  });
  if (db) db->close();
  ws().close();
  writePathFile(sysFile, {form.SysAdminDBPath});
  return true;
}

// Section 7: false ends the start-up.
bool locateMasters(common::SysAdminForm& form) {
  const std::string title = "Main Qarnel2027 Database not found!";
  std::string masterFile = form.inProgramFolder(kMasterPathFile);
  auto text = readTextFile(masterFile);
  if (!text || text->empty()) {
    form.PersonalDBPath.clear();
    form.CompanyDBPath.clear();
    LocateMasterDb(form);
    if (!noPathLoop(form, form.MainDBPathSet, title, [&] { LocateMasterDb(form); })) return false;
  } else {
    takeMasterFields(form, parsePathFields(*text));
  }
  showMasterPaths(form);

  int error = attempt([&] { ws().openDatabase(form.PersonalDBPath, true).close(); });
  while (IsUnreachable(error)) {
    if (form.host.msgBox(kNotInDefaultFolder, ui::vbYesNo, title) != ui::vbYes || !LocateMasterDb(form)) {
      ws().close();
      form.unload();
      return false;
    }
    error = attempt([&] {
      dao::Database db = ws().openDatabase(form.PersonalDBPath, true);
      db.openRecordset("Qarn2027", dao::RecordsetType::Table).close();
      db.close();
    });
  }
  ws().close();

  attempt([&] {
    dao::Database db = ws().openDatabase(form.PersonalDBPath, true);
    showVersion(db, form.txtQarnDBVersion);
    db.close();
  });
  copyMasterVersion(form);
  ws().close();
  showMasterPaths(form);
  writePathFile(masterFile, masterPaths(form));
  return true;
}

void finalState(common::SysAdminForm& form) {
  users::ApplyUserListLock(form);
  if (!form.UserListRead) {
    // Without a readable user list nobody can tell who is logged on.
    form.cmdBackUp.setEnabled(false);
    form.cmdRestore.setEnabled(false);
  }
  form.txtQarnDBImport.setText(form.PersonalDBPath);
  form.txtQarnTrustDBImport.setText(form.TrustDBPath);
  form.txtQarnCompDBImport.setText(form.CompanyDBPath);
  form.txtQarnDBVersionImport.setText(form.txtQarnDBVersion.text());
  form.txtQarnTrustDBVersionImport.setText(form.txtQarnDBVersion.text());
  form.txtQarnCompDBVersionImport.setText(form.txtQarnDBVersion.text());
  form.ImportKind = "PI";
  form.host.setBusyPointer(false);
}

void showDialog(common::SysAdminForm& form, const std::string& title, const std::optional<std::string>& fileName) {
  auto& dlg = form.CommonDialog1;
  dlg.flags = kMustExist;
  dlg.initDir = form.programFolder;
  if (fileName) dlg.fileName = *fileName;
  dlg.dialogTitle = title;
  dlg.filter = kDbFilter;
}

}  // namespace

bool IsUnreachable(int n) {
  return n == 3001 || n == dao::err::ObjectNotFound || n == dao::err::FileNotFound || n == 3043 ||
         n == dao::err::InvalidPath || n == 3059;
}

double VersionDigits() {
  return std::stod(std::to_string(kVersionMajor) + std::to_string(kVersionMinor) + std::to_string(kVersionRevision));
}

void LoadSettings(const std::string& programFolder) {
  std::ifstream in(programFolder + "/sysadmin.ini");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string key = "DatabasePassword=";
    if (line.rfind(key, 0) == 0) builder::setDatabasePassword(line.substr(key.size()));
  }
}

void StartupSequence(common::SysAdminForm& form) {
  // Section 1: the form, its captions, the default paths and the path files.
  form.show();
  form.host.pumpEvents();
  setCaptionsAndPaths(form);
  bool masterPathFileCreated = readPathFiles(form);
  form.host.setBusyPointer(false);

  if (!networkTest(form, masterPathFileCreated)) return;
  openCreateOrRepairMasters(form);
  upgradeMasters(form);
  createOrUpgradeSystemDb(form);
  if (!locateSystemDb(form)) return;
  if (!locateMasters(form)) return;
  finalState(form);
}

void cmdLocateSystemDB_Click(common::SysAdminForm& form) {
  showDialog(form, "Locate File Name : SysAdmin2027.Mdb", std::nullopt);
  if (!form.CommonDialog1.showOpen()) {
    form.SysDBPathSet = false;
    return;
  }
  form.SysAdminDBPath = form.CommonDialog1.fileName;
  if (!form.SysAdminDBPath.empty()) form.SysDBPathSet = true;
  form.txtUserMainDB.setText(form.SysAdminDBPath);
  writePathFile(form.inProgramFolder(kSysPathFile), {form.SysAdminDBPath});
  auto db = users::RefreshUserList(form);
  if (db) db->close();
  users::ApplyUserListLock(form);
  // Backup and restore only while nobody is logged on, and only with a list that could be read.
  bool free = !form.UsersLoggedOn && form.UserListRead;
  form.cmdBackUp.setEnabled(free);
  form.cmdRestore.setEnabled(free);
}

bool LocateSysAdminDb(common::SysAdminForm& form) {
  showDialog(form, "Locate File Name : SysAdmin2027", std::nullopt);
  if (!form.CommonDialog1.showOpen()) return false;
  form.SysAdminDBPath = form.CommonDialog1.fileName;
  return true;
}

void txtUserMainDB_Change(common::SysAdminForm& form) { form.SysAdminDBPath = form.txtUserMainDB.text(); }

bool DeriveMasterPaths(common::SysAdminForm& form) {
  std::string p = form.PersonalDBPath;
  auto b = p.find_first_not_of(' ');
  auto e = p.find_last_not_of(' ');
  p = b == std::string::npos ? std::string() : p.substr(b, e - b + 1);
  auto slash = p.find_last_of('/');
  if (slash == std::string::npos) return false;
  std::string folder = p.substr(0, slash);
  form.TrustDBPath = folder + "/QarnTrust2027Lan.Mdb";
  form.CompanyDBPath = folder + "/QarnCompany2027Lan.Mdb";
  return true;
}

bool LocateMasterDb(common::SysAdminForm& form) {
  showDialog(form, "Locate File Name : Qarn2027Lan.mdb", form.PersonalDBPath);
  if (!form.CommonDialog1.showOpen()) {
    form.MainDBPathSet = false;
    return false;
  }
  form.PersonalDBPath = form.CommonDialog1.fileName;
  DeriveMasterPaths(form);
  if (!form.PersonalDBPath.empty()) {
    form.MainDBPathSet = true;
    form.BADPATH = false;
  }
  return true;
}

void cmdLocateClientDB_Click(common::SysAdminForm& form) {
  showDialog(form, "Locate File Name : Qarn2027Lan.mdb", form.PersonalDBPath);
  if (!form.CommonDialog1.showOpen()) return;
  form.PersonalDBPath = form.CommonDialog1.fileName;
  DeriveMasterPaths(form);
  form.BADPATH = false;
  for (ui::CommandButton* b : {&form.cmdBackUp, &form.cmdRestore, &form.cmdClearUsers, &form.cmdLocateImportDBs,
                               &form.cmdImportNow})
    b->setEnabled(true);

  // The chosen file must hold the personal main table.
  std::optional<dao::Database> db;
  auto markerTest = [&] {
    return attempt([&] {
      if (db) db->close();
      db.reset();
      db = ws().openDatabase(form.PersonalDBPath);
      db->openRecordset("Qarn2027", dao::RecordsetType::Table);
    });
  };
  while (markerTest() == dao::err::ObjectNotFound) {
    if (form.host.msgBox("Incorrect File Selected!\r\nDo you want to locate correct file?", ui::vbYesNo,
                         " Qarnel 2026 NetWork Database not found!") != ui::vbYes) {
      if (db) db->close();
      ws().close();
      form.unload();
      return;
    }
    LocateMasterDb(form);
  }
  showMasterPaths(form);
  writePathFile(form.inProgramFolder(kMasterPathFile), masterPaths(form));
  attempt([&] {
    if (db && db->isOpen()) showVersion(*db, form.txtQarnDBVersion);
  });
  copyMasterVersion(form);
  if (db) db->close();
  ws().close();
}

void InstallShellHandlers(common::SysAdminForm& form) {
  form.cmdLocateSystemDB.onClick = [&form] { cmdLocateSystemDB_Click(form); };
  form.cmdLocateClientDB.onClick = [&form] { cmdLocateClientDB_Click(form); };
  form.txtUserMainDB.onChange = [&form] { txtUserMainDB_Change(form); };
  users::InstallUserHandlers(form);
  InstallImportHandlers(form);
  backup::InstallBackupHandlers(form);
  merge::InstallMergeHandlers(form);
  imports::personal::RegisterPersonalImports();
}

void LoadAdministrationForm(common::SysAdminForm& form) {
  LoadSettings(form.programFolder);
  builder::setMessageSink(
      [&form](const std::string& text, const std::string& title) { form.host.msgBox(text, ui::vbInformation, title); });
  InstallShellHandlers(form);
  StartupSequence(form);
}

}  // namespace shell
