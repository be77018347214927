#include "shell/startup.h"

#include "backup/handlers.h"
#include "builder/builder.h"
#include "common/data_errors.h"
#include "common/job_record.h"
#include "common/message_path.h"
#include "common/progress.h"
#include "common/settings.h"
#include "common/small_files.h"
#include "import/handlers.h"
#include "import/registry.h"
#include "merge/handlers.h"
#include "shell/startup_internal.h"
#include "shell/version_info.h"
#include "users/handlers.h"
#include "users/user_list.h"

namespace shell {

using namespace startup;

namespace startup {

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

std::vector<std::string> masterPaths(const common::SysAdminForm& form) {
  return {form.paths.personal, form.paths.trust, form.paths.company};
}

// The master paths from the fields of DBMPath.Txt; a path without a field keeps its value.
void takeMasterFields(common::SysAdminForm& form, const std::vector<std::string>& fields) {
  std::string* paths[] = {&form.paths.personal, &form.paths.trust, &form.paths.company};
  for (size_t i = 0; i < fields.size() && i < 3; ++i) *paths[i] = fields[i];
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

}  // namespace startup

namespace {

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

// Ends the start-up before any database is opened: the form stays without its database
// buttons, as after a network error. The path boxes show the paths the start-up was
// given, and the user list, which was not read, is locked without saying that anyone is
// logged on.
void stopStartup(common::SysAdminForm& form) {
  form.host.setBusyPointer(false);
  form.BADPATH = true;
  common::ApplyDatabaseButtons(form, {.backupRestore = false});
  showMasterPaths(form);
  form.txtUserMainDB.setText(form.paths.system);
  users::ApplyUserListLock(form);
}

// The same where the masters' folder holds a replacement of the databases that could not
// be finished or undone: no job runs but the restore, which puts a whole set in place.
void holdJobsUntilSetWhole(common::SysAdminForm& form) {
  stopStartup(form);
  common::ApplyDatabaseButtons(form, {.clearUsers = false, .merge = false, .continueImport = false});
  form.List1.clear();
  form.UserListRead = false;
  form.UsersLoggedOn = false;
  users::ApplyUserListLock(form);
  form.SetNotWhole = true;
  form.cmdRestore.setEnabled(true);
}

// The same, with the message that says why.
void endStartup(common::SysAdminForm& form, const std::string& text, const std::string& title) {
  form.host.setBusyPointer(false);
  form.host.msgBox(text, ui::vbExclamation, title);
  stopStartup(form);
}

// The message for a file of the program folder that is there but cannot be read.
std::string unreadableFileText(const std::string& what, const std::string& path, const std::string& problem,
                               const std::string& remedy) {
  return "The " + what + " " + common::PathForMessage(path) + " cannot be read: " + problem +
         ".\r\nNo database has been opened. " + remedy + ", and start the program again.";
}

}  // namespace

namespace startup {

bool readPathFile(common::SysAdminForm& form, const std::string& path, std::optional<std::string>& text) {
  common::SmallFile file = form.host.runWorkFor([&path] {
    common::SmallFile read = common::ReadSmallFile(path);
    // A read the drive or network failed is tried once more: it is no sign of the file.
    if (read.state == common::SmallFile::State::Unreadable && read.error != 0) read = common::ReadSmallFile(path);
    return read;
  });
  text.reset();
  if (file.state == common::SmallFile::State::Read) text = std::move(file.text);
  if (file.state != common::SmallFile::State::Unreadable) return true;
  if (file.error != 0 && file.error != EACCES && file.error != EPERM)
    endStartup(form,
               "The path file " + common::PathForMessage(path) + " could not be read: " +
                   common::ProblemWith(path, dao::err::DiskOrNetworkError, false).reason + " (" +
                   dao::systemErrorText(file.error) +
                   ").\r\nNo database has been opened, and the file has been left as it is. See that the drive or "
                   "network share is connected and working, and start the program again.",
               "Path file not read");
  else
    endStartup(form,
               unreadableFileText("path file", path, file.problem,
                                  "Replace it with the path file, or remove it so that the program makes it again"),
               "Path file not read");
  return false;
}

void savePaths(common::SysAdminForm& form, const std::string& path, const std::vector<std::string>& paths) {
  form.host.runWork([&] { savePathFile(form.host, path, paths); });
}

}  // namespace startup

namespace {

// Section 1: a path file that is there but is no file the program can read (a pipe, a
// device, a folder, a file far larger than any path file) ends the start-up; it is
// neither waited on nor written over.
bool pathFilesReadable(common::SysAdminForm& form) {
  std::optional<std::string> text;
  for (const char* name : {kSysPathFile, kMasterPathFile})
    if (!readPathFile(form, form.inProgramFolder(name), text)) return false;
  return true;
}

// Returns MasterPathFileCreated; nothing where the start-up was ended.
std::optional<bool> readPathFiles(common::SysAdminForm& form) {
  std::string sysFile = form.inProgramFolder(kSysPathFile);
  // What a write of either file stopped part-way left beside it goes first.
  form.host.runWork([&form] {
    for (const char* name : {kSysPathFile, kMasterPathFile}) common::tidyPathFileLeftovers(form.inProgramFolder(name));
  });
  std::optional<std::string> text;
  if (!readPathFile(form, sysFile, text)) return std::nullopt;
  if (text) {
    auto fields = parsePathFields(*text);
    if (!fields.empty()) form.paths.system = fields[0];
  } else {
    savePaths(form, sysFile, {form.paths.system});
  }

  std::string masterFile = form.inProgramFolder(kMasterPathFile);
  if (!readPathFile(form, masterFile, text)) return std::nullopt;
  if (!text) {
    savePaths(form, masterFile, masterPaths(form));
    return true;
  }
  if (text->empty()) return true;
  takeMasterFields(form, parsePathFields(*text));
  return false;
}

// Whether `path` names no file in a folder that is there: a master missing from its
// folder, not one behind a network that cannot be reached.
bool missingFromItsFolder(const std::string& path) {
  std::error_code ec;
  const fs::file_status file = fs::symlink_status(path, ec);
  if (file.type() != fs::file_type::not_found) return false;
  return fs::is_directory(fs::path(path).parent_path(), ec);
}

// The personal master missing from a folder that holds the other masters (a first start
// that could not make it, or a master moved or removed since): said plainly, and made
// again, empty, only when the administrator answers Yes. False ends the start-up, the
// page left for "Locate Master Client Database".
bool personalMasterMissing(common::SysAdminForm& form) {
  const std::string& path = form.paths.personal;
  // The other masters are looked for as work of the start.
  const auto [trust, company] = form.host.runWorkFor(
      [&form] { return std::pair(fs::exists(form.paths.trust), fs::exists(form.paths.company)); });
  const std::string others = trust && company ? "the trust and company masters are" : trust ? "the trust master is" : "the company master is";
  const std::string text =
      "The personal master database " + common::PathForMessage(path) + " is not in its folder " +
      common::PathForMessage(fs::path(path).parent_path().string()) + ", where " + others + ".\r\n"
      "If it was never made (a start that could not make it said so), the program can make it now, empty: "
      "answer Yes.\r\nIf it was moved or removed, answer No, then choose it with \"Locate Master Client Database\" "
      "on this page, or put it back and start the program again.\r\nMake an empty personal master database now?";
  if (form.host.msgBox(text, ui::vbYesNo | ui::vbExclamation, "Personal master database missing") == ui::vbYes)
    return true;
  stopStartup(form);
  return false;
}

// Section 2: false ends the start-up.
bool networkTest(common::SysAdminForm& form, bool masterPathFileCreated) {
  int error = 0;
  bool noMasterYet = false, missing = false;
  form.host.runWork([&] {
    error = attempt([&] { openMaster(form.paths.personal).close(); });
    // A folder that holds none of the masters is one a first start was stopped in before
    // it could make them, not a network that is down.
    noMasterYet = error == dao::err::FileNotFound && !fs::exists(form.paths.trust) && !fs::exists(form.paths.company);
    missing = IsUnreachable(error) && !masterPathFileCreated && !noMasterYet && missingFromItsFolder(form.paths.personal);
  });
  if (missing) return personalMasterMissing(form);
  if (IsUnreachable(error) && !masterPathFileCreated && !noMasterYet) {
    // The page shows the paths while the message names the one it could not reach.
    stopStartup(form);
    form.host.msgBox("It appears that there is a problem with the Network!\r\nRe-establish the network link and try again?" +
                         std::string("\r\nThe personal master database ") +
                         common::ProblemLine(form.paths.personal, error, false) +
                         "\r\nWhere it has moved, choose it with \"Locate Master Client Database\" on this page.",
                     ui::vbExclamation, "Network Error!");
    return false;
  }
  return true;
}

void finalState(common::SysAdminForm& form) {
  users::ApplyUserListLock(form);
  // Backup and restore only while nobody is logged on, as when the system database is
  // located; without a readable user list nobody can tell who is.
  users::ApplyBackupRestoreLock(form);
  form.txtQarnDBImport.setText(form.paths.personal);
  form.txtQarnTrustDBImport.setText(form.paths.trust);
  form.txtQarnCompDBImport.setText(form.paths.company);
  form.txtQarnDBVersionImport.setText(form.txtQarnDBVersion.text());
  form.txtQarnTrustDBVersionImport.setText(form.txtQarnDBVersion.text());
  form.txtQarnCompDBVersionImport.setText(form.txtQarnDBVersion.text());
  form.ImportKind = common::PrevYearImport::Personal;
  form.host.setBusyPointer(false);
}

}  // namespace

bool IsUnreachable(int n) {
  return n == dao::err::InvalidArgument || n == dao::err::ObjectNotFound || n == dao::err::FileNotFound ||
         n == dao::err::DiskOrNetworkError || n == dao::err::InvalidPath || n == dao::err::OperationCancelled;
}

double VersionDigits() {
  return std::stod(std::to_string(kVersionMajor) + std::to_string(kVersionMinor) + std::to_string(kVersionRevision));
}

void StartupSequence(common::SysAdminForm& form) {
  // Section 1: the form, its captions, the default paths and the path files.
  form.show();
  setCaptionsAndPaths(form);
  if (!pathFilesReadable(form)) return;
  const std::optional<bool> pathFilesRead = readPathFiles(form);
  if (!pathFilesRead) return;
  const bool masterPathFileCreated = *pathFilesRead;
  form.host.setBusyPointer(false);
  // The start's work on the databases is one run, as a job's is: its waits for other
  // workstations keep the window painted and name the database on the waiting line.
  common::WaitingShown waits(form);
  // A repair stopped between its renames left a master's name empty: the damaged original
  // its record names goes back under it, to be repaired again below. What no record of this
  // program's names is not guessed at: no master is opened.
  for (const std::string* master : {&form.paths.personal, &form.paths.trust, &form.paths.company})
    if (const dao::StoppedRepair stopped = form.host.runWorkFor([master] { return ws().putBackStoppedRepair(*master); });
        stopped.kind == dao::StoppedRepair::Kind::Refused) {
      form.host.msgBox(common::PathsShortenedIn(stopped.text), ui::vbCritical, "Stopped repair");
      holdJobsUntilSetWhole(form);
      return;
    } else if (stopped.kind == dao::StoppedRepair::Kind::Tidied && !stopped.keptAs.empty()) {
      // The repair was stopped before it could name the original it kept: named here.
      form.host.msgBox("The repair of the database " + common::PathForMessage(*master) +
                           " was stopped before it ended.\r\nThe damaged original it had kept aside has been left as " +
                           common::PathForMessage(stopped.keptAs) + ".",
                       ui::vbExclamation, "Stopped repair");
    }
  // Before any master is opened: a restore stopped while it put the files in place is
  // finished or undone, and what stopped runs left there is removed. Where its record can
  // be neither (or is gone, its former files left), no master is opened.
  if (!backup::TidyMastersFolder(form)) {
    holdJobsUntilSetWhole(form);
    return;
  }

  // A job the program's end cut short is told before anything else is opened: the record
  // read and tidied as work, its message asked of the window.
  form.host.runWork([&form] {
    common::TellStoppedJob(form, [&form](common::RecordedJob job, const std::string& place) {
      return backup::TidyStoppedRun(form, job, place);
    });
    healStagingFiles(form);
  });
  if (!networkTest(form, masterPathFileCreated)) return;
  // Sections 3 to 5 are one work: their messages and the waiting line's text are asked of
  // the window's thread as they come.
  std::vector<std::string> held;
  form.host.runWork([&form, &held] {
    upgradeMasters(form, openCreateOrRepairMasters(form, held));
    createOrUpgradeSystemDb(form);
  });
  if (!locateSystemDb(form)) return;
  if (!locateMasters(form)) return;
  finalState(form);
  // A master another program held at the start, still in force: the page is left with the
  // jobs that work in the masters disabled (a locate of the master, or a change to the first
  // page, sets them again as they set them).
  const std::vector<std::string> inForce = masterPaths(form);
  if (std::any_of(held.begin(), held.end(),
                  [&](const std::string& p) { return std::find(inForce.begin(), inForce.end(), p) != inForce.end(); }))
    common::ApplyDatabaseButtons(form, {.backupRestore = false, .clearUsers = false, .merge = false});
}

void ShowReplacedDatabases(common::SysAdminForm& form) {
  // A replacement that could not be finished or undone: the window is as a start leaves
  // it when it finds one, and no edit writes into a set that may be a mix.
  if (backup::MastersFolderHoldsASwap(form)) {
    holdJobsUntilSetWhole(form);
    return;
  }
  // A whole set in place of one the start refused: the start is to run again.
  if (form.SetNotWhole) {
    form.SetNotWhole = false;
    common::ApplyDatabaseButtons(form, {.backupRestore = false});
    return;
  }
  users::RefreshUserListAndLock(form);
  users::ApplyBackupRestoreLock(form);
  std::optional<std::string> systemVersion, masterVersion;
  form.host.runWork([&] {
    attempt([&] {
      dao::Database db = openSystemDatabase(form.paths.system);
      systemVersion = versionText(db);
      db.close();
    });
    attempt([&] {
      dao::Database db = openMaster(form.paths.personal);
      masterVersion = versionText(db);
      db.close();
    });
    ws().close();
  });
  showVersion(systemVersion, form.txtQarnSysAdminDBVersion);
  showVersion(masterVersion, form.txtQarnDBVersion);
  copyMasterVersion(form);
}

void InstallShellHandlers(common::SysAdminForm& form) {
  form.DatabasesReplaced = [&form] { ShowReplacedDatabases(form); };
  form.cmdLocateSystemDB.onClick = [&form] { cmdLocateSystemDB_Click(form); };
  form.cmdLocateClientDB.onClick = [&form] { cmdLocateClientDB_Click(form); };
  form.txtUserMainDB.onChange = [&form] { txtUserMainDB_Change(form); };
  users::InstallUserHandlers(form);
  InstallImportHandlers(form);
  backup::InstallBackupHandlers(form);
  merge::InstallMergeHandlers(form);
  imports::RegisterImports();
}

void LoadAdministrationForm(common::SysAdminForm& form) {
  const std::optional<std::string> settingsProblem =
      form.host.runWorkFor([&form] { return common::loadSettings(form.programFolder); });
  builder::setMessageSink(
      [&form](const std::string& text, const std::string& title) { form.host.msgBox(text, ui::vbInformation, title); });
  InstallShellHandlers(form);
  if (settingsProblem) {
    // Without its settings the program does not know the system database's password.
    form.show();
    setCaptionsAndPaths(form);
    endStartup(form,
               unreadableFileText("settings file", form.inProgramFolder(common::kSettingsFile), *settingsProblem,
                                  "Replace it with the settings file, or remove it to use the suite's own password"),
               "Settings not read");
    return;
  }
  StartupSequence(form);
}

}  // namespace shell
