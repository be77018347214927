#include "shell/startup.h"

#include <algorithm>
#include <functional>

#include "builder/builder.h"
#include "common/names.h"
#include "common/path_files.h"
#include "common/settings.h"
#include "dao/dao.h"
#include "import/handlers.h"
#include "import/registry.h"
#include "masters/conversions.h"
#include "masters/opens.h"
#include "shell/version_info.h"
#include "users/handlers.h"
#include "users/user_list.h"

namespace shell {

using common::kMasterPathFile;
using common::kSysPathFile;
using common::parsePathFields;
using common::readTextFile;
using common::writePathFile;
using masters::Access;
using masters::openMaster;
using masters::openSystemDatabase;
namespace names = common::names;

namespace {

constexpr const char* kDbFilter = "Access Database (.mdb)|*.mdb";
constexpr long kMustExist = ui::cdlOFNFileMustExist | ui::cdlOFNPathMustExist;  // 6144

const char* const kNoPathSet = "No path has been set.\r\nDo you want to continue setting the path?";
const char* const kNotInDefaultFolder = "Database can not be found in the default folder!\r\nDo you want to set the search path?";

dao::Workspace& ws() { return dao::Workspace::defaultWorkspace(); }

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
  return {form.paths.personal, form.paths.trust, form.paths.company};
}

// The master paths from the fields of DBMPath.Txt; a path without a field keeps its value.
void takeMasterFields(common::SysAdminForm& form, const std::vector<std::string>& fields) {
  std::string* paths[] = {&form.paths.personal, &form.paths.trust, &form.paths.company};
  for (size_t i = 0; i < fields.size() && i < 3; ++i) *paths[i] = fields[i];
}

bool runMakeNewDb(const common::SysAdminForm& form) {
  try {
    return builder::MakeNewDb(form.paths);
  } catch (const dao::Error&) {
    return false;
  }
}

bool runMakeNewSysDb(const common::SysAdminForm& form) {
  try {
    return builder::MakeNewSysDb(form.paths.system);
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
  form.txtQarnDB.setText(form.paths.personal);
  form.txtQarnTrustDB.setText(form.paths.trust);
  form.txtQarnCompDB.setText(form.paths.company);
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

  form.paths = common::MasterPaths::inFolder(form.programFolder);
}

// Returns MasterPathFileCreated.
bool readPathFiles(common::SysAdminForm& form) {
  std::string sysFile = form.inProgramFolder(kSysPathFile);
  if (auto text = readTextFile(sysFile)) {
    auto fields = parsePathFields(*text);
    if (!fields.empty()) form.paths.system = fields[0];
  } else {
    writePathFile(sysFile, {form.paths.system});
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
  int error = attempt([&] { openMaster(form.paths.personal).close(); });
  if (IsUnreachable(error) && !masterPathFileCreated) {
    form.host.msgBox("It appears that there is a problem with the Network!\r\nRe-establish the network link and try again?",
                     ui::vbExclamation, "Network Error!");
    form.BADPATH = true;
    common::ApplyDatabaseButtons(form, {.backupRestore = false});
    return false;
  }
  return true;
}

void addMasterSettingsRow(common::SysAdminForm& form, bool upToDate) {
  attempt([&] {
    dao::Database db = openMaster(form.paths.personal);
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
      dao::Database db = openMaster(path);
      db.checkIntegrity();
      db.close();
    });
    if (error == dao::err::FileNotFound) {
      bool ok = runMakeNewDb(form);
      attempt([&] { masters::AddBlankHeadFoot(form.paths.personal); });
      addMasterSettingsRow(form, ok);
      if (!ok) reportNotUpToDate(form, form.paths.personal);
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
    dao::Database db = openMaster(form.paths.personal);
    version = readVersion(db);
    db.close();
  });
  ws().close();
  if (!version || *version >= 1) return;
  bool ok = runMakeNewDb(form);
  attempt([&] { masters::ConvertFundContributions(form.paths.personal); });
  if (!ok) {
    reportNotUpToDate(form, form.paths.personal);
    return;
  }
  attempt([&] {
    dao::Database db = openMaster(form.paths.personal);
    setFirstVersion(db, 1);
    db.close();
  });
  ws().close();
}

// Section 5: creating or upgrading the system database.
void createOrUpgradeSystemDb(common::SysAdminForm& form) {
  int error = attempt([&] { openSystemDatabase(form.paths.system).close(); });
  if (error == dao::err::FileNotFound) {
    bool ok = runMakeNewSysDb(form);
    attempt([&] {
      dao::Database db = openSystemDatabase(form.paths.system);
      dao::Recordset rs = db.openRecordset("DefInvOpt", dao::RecordsetType::Table);
      rs.addNew();
      rs.setField("UpDateDB", ok ? 1 : 0);
      rs.setField("VerNum", VersionDigits());
      rs.update();
      db.close();
    });
    if (!ok) reportNotUpToDate(form, form.paths.system);
  }
  ws().close();

  std::optional<int> version;
  attempt([&] {
    dao::Database db = openSystemDatabase(form.paths.system);
    version = readVersion(db);
    db.close();
  });
  ws().close();
  if (!version || *version >= 1) return;
  if (!runMakeNewSysDb(form)) {
    reportNotUpToDate(form, form.paths.system);
    return;
  }
  attempt([&] {
    dao::Database db = openSystemDatabase(form.paths.system);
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
    form.paths.system.clear();
    cmdLocateSystemDB_Click(form);
    if (!noPathLoop(form, form.SysDBPathSet, title, [&] { cmdLocateSystemDB_Click(form); })) return false;
    writePathFile(sysFile, {form.paths.system});
  } else {
    auto fields = parsePathFields(*text);
    if (!fields.empty()) form.paths.system = fields[0];
  }

  int error = attempt([&] { openSystemDatabase(form.paths.system).close(); });
  while (IsUnreachable(error)) {
    if (form.host.msgBox(kNotInDefaultFolder, ui::vbYesNo, "The System Admin Database not found!") != ui::vbYes ||
        !LocateSysAdminDb(form)) {
      ws().close();
      form.unload();
      return false;
    }
    error = attempt([&] {
      dao::Database db = openSystemDatabase(form.paths.system);
      db.openRecordset("UserNames", dao::RecordsetType::Table).close();
      db.close();
    });
  }
  form.txtUserMainDB.setText(form.paths.system);
  auto db = users::RefreshUserList(form);
  attempt([&] {
    if (db) showVersion(*db, form.txtQarnSysAdminDBVersion);
  });
  if (db) db->close();
  ws().close();
  writePathFile(sysFile, {form.paths.system});
  return true;
}

// Section 7: false ends the start-up.
bool locateMasters(common::SysAdminForm& form) {
  const std::string title = "Main Qarnel2027 Database not found!";
  std::string masterFile = form.inProgramFolder(kMasterPathFile);
  auto text = readTextFile(masterFile);
  if (!text || text->empty()) {
    form.paths.personal.clear();
    form.paths.company.clear();
    LocateMasterDb(form);
    if (!noPathLoop(form, form.MainDBPathSet, title, [&] { LocateMasterDb(form); })) return false;
  } else {
    takeMasterFields(form, parsePathFields(*text));
  }
  showMasterPaths(form);

  int error = attempt([&] { openMaster(form.paths.personal, Access::Exclusive).close(); });
  while (IsUnreachable(error)) {
    if (form.host.msgBox(kNotInDefaultFolder, ui::vbYesNo, title) != ui::vbYes || !LocateMasterDb(form)) {
      ws().close();
      form.unload();
      return false;
    }
    error = attempt([&] {
      dao::Database db = openMaster(form.paths.personal, Access::Exclusive);
      db.openRecordset(names::PersonalMainTable, dao::RecordsetType::Table).close();
      db.close();
    });
  }
  ws().close();

  attempt([&] {
    dao::Database db = openMaster(form.paths.personal, Access::Exclusive);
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
  // Without a readable user list nobody can tell who is logged on.
  if (!form.UserListRead) common::ApplyDatabaseButtons(form, {.backupRestore = false});
  form.txtQarnDBImport.setText(form.paths.personal);
  form.txtQarnTrustDBImport.setText(form.paths.trust);
  form.txtQarnCompDBImport.setText(form.paths.company);
  form.txtQarnDBVersionImport.setText(form.txtQarnDBVersion.text());
  form.txtQarnTrustDBVersionImport.setText(form.txtQarnDBVersion.text());
  form.txtQarnCompDBVersionImport.setText(form.txtQarnDBVersion.text());
  form.ImportKind = common::PrevYearImport::Personal;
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
  form.paths.system = form.CommonDialog1.fileName;
  if (!form.paths.system.empty()) form.SysDBPathSet = true;
  form.txtUserMainDB.setText(form.paths.system);
  writePathFile(form.inProgramFolder(kSysPathFile), {form.paths.system});
  auto db = users::RefreshUserList(form);
  if (db) db->close();
  users::ApplyUserListLock(form);
  // Backup and restore only while nobody is logged on, and only with a list that could be read.
  common::ApplyDatabaseButtons(form, {.backupRestore = !form.UsersLoggedOn && form.UserListRead});
}

bool LocateSysAdminDb(common::SysAdminForm& form) {
  showDialog(form, "Locate File Name : SysAdmin2027", std::nullopt);
  if (!form.CommonDialog1.showOpen()) return false;
  form.paths.system = form.CommonDialog1.fileName;
  return true;
}

void txtUserMainDB_Change(common::SysAdminForm& form) { form.paths.system = form.txtUserMainDB.text(); }

bool LocateMasterDb(common::SysAdminForm& form) {
  showDialog(form, "Locate File Name : Qarn2027Lan.mdb", form.paths.personal);
  if (!form.CommonDialog1.showOpen()) {
    form.MainDBPathSet = false;
    return false;
  }
  form.paths.personal = form.CommonDialog1.fileName;
  form.paths.takeTrustAndCompanyBesidePersonal();
  if (!form.paths.personal.empty()) {
    form.MainDBPathSet = true;
    form.BADPATH = false;
  }
  return true;
}

void cmdLocateClientDB_Click(common::SysAdminForm& form) {
  showDialog(form, "Locate File Name : Qarn2027Lan.mdb", form.paths.personal);
  if (!form.CommonDialog1.showOpen()) return;
  form.paths.personal = form.CommonDialog1.fileName;
  form.paths.takeTrustAndCompanyBesidePersonal();
  form.BADPATH = false;
  common::ApplyDatabaseButtons(form, {.backupRestore = true, .clearUsers = true, .merge = true});

  // The chosen file must hold the personal main table.
  std::optional<dao::Database> db;
  auto markerTest = [&] {
    return attempt([&] {
      if (db) db->close();
      db.reset();
      db = openMaster(form.paths.personal);
      db->openRecordset(names::PersonalMainTable, dao::RecordsetType::Table);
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
  imports::RegisterImports();
}

void LoadAdministrationForm(common::SysAdminForm& form) {
  common::loadSettings(form.programFolder);
  builder::setMessageSink(
      [&form](const std::string& text, const std::string& title) { form.host.msgBox(text, ui::vbInformation, title); });
  InstallShellHandlers(form);
  StartupSequence(form);
}

}  // namespace shell
