// Sections 6 and 7 of the start-up, which locate the system database and the masters
// where they cannot be reached, and the setup page's locate actions.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/data_errors.h"
#include "common/message_path.h"
#include "common/settings.h"
#include "dao/own_names.h"
#include "masters/database_check.h"
#include "masters/file_kind.h"
#include "shell/startup.h"
#include "shell/startup_internal.h"
#include "users/user_list.h"

namespace shell {

using namespace startup;

namespace {

constexpr const char* kDbFilter = "Access Database (.mdb)|*.mdb";
constexpr long kMustExist = ui::cdlOFNFileMustExist | ui::cdlOFNPathMustExist;  // 6144

// The system database as the setup page's caption and its dialog name it.
const char* const kSystemDbName = "SysAdmin2027.Mdb";
const char* const kNoPathSet = "No path has been set.\r\nDo you want to continue setting the path?";
const char* const kIncorrectFile = "Incorrect File Selected!";
const char* const kLocateCorrectFile = "Do you want to locate correct file?";
const char* const kNotInDefaultFolder = "Database can not be found in the default folder!\r\nDo you want to set the search path?";

// Why the file at `path` could not be opened as the system database, from the error of
// openCheckedSystemDatabase.
std::string whyNotSystemDb(const std::string& path, int error) {
  if (error == dao::err::NotValidPassword)
    return std::string("its password was refused; the password setting of the program (the line DatabasePassword= of ") +
           common::kSettingsFile + " in the program folder, or the suite's own password when there is no such file) "
           "does not match the database";
  if (error == dao::err::ObjectNotFound)
    return masters::OtherKindNamed(path, masters::FileKind::System).value_or("it has no table UserNames, the list of user names");
  return common::ProblemWith(path, error, true).reason;
}

// Why the system database could not be opened, for a failure that is not a missing file.
void reportSystemDbNotOpened(common::SysAdminForm& form, int error) {
  const std::string& path = form.paths.system;
  // Told from what the file holds, read as work of the job.
  const std::string why = form.host.runWorkFor([&] { return whyNotSystemDb(path, error); });
  form.host.msgBox("The system database " + common::PathForMessage(path) + " could not be opened: " + why +
                       ".\r\nThe user list stays locked until the system database can be read.",
                   ui::vbExclamation, "System database not opened");
}

// Whether a failed open says that the database is not where the path file says: not
// there, or its folder not there. A drive or network that failed a read of it is no such
// thing, and is told as what it is.
bool notFound(int error) {
  return IsUnreachable(error) && error != dao::err::DiskOrNetworkError;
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

}  // namespace

namespace startup {

// Section 6: false ends the start-up.
bool locateSystemDb(common::SysAdminForm& form) {
  form.MainDBPathSet = false;
  form.SysDBPathSet = false;
  form.UsersLoggedOn = false;
  const std::string title = "Main SysAdmin2027.Mdb Database not found!";
  std::string sysFile = form.inProgramFolder(kSysPathFile);
  std::optional<std::string> text;
  if (!readPathFile(form, sysFile, text)) return false;
  if (!text || text->empty()) {
    form.paths.system.clear();
    cmdLocateSystemDB_Click(form);
    if (!noPathLoop(form, form.SysDBPathSet, title, [&] { cmdLocateSystemDB_Click(form); })) return false;
    savePaths(form, sysFile, {form.paths.system});
  } else {
    auto fields = parsePathFields(*text);
    if (!fields.empty()) form.paths.system = fields[0];
  }

  // The opens and checks are work of the job; the questions and dialogs the window's.
  const auto opened = [&form](bool marker) {
    return form.host.runWorkFor([&form, marker] {
      const int error = attempt([&] { openCheckedSystemDatabase(form.paths.system, marker).close(); });
      ws().close();
      return error;
    });
  };
  int error = opened(false);
  while (notFound(error)) {
    if (form.host.msgBox(kNotInDefaultFolder, ui::vbYesNo, "The System Admin Database not found!") != ui::vbYes ||
        !LocateSysAdminDb(form)) {
      form.unload();
      return false;
    }
    error = opened(true);
  }
  form.txtUserMainDB.setText(form.paths.system);
  std::optional<std::string> version;
  if (error == 0) {
    users::RefreshUserList(form, [&version](dao::Database& db) { attempt([&] { version = versionText(db); }); });
  } else {
    // Found, but not usable: said why, and its user list is not read.
    reportSystemDbNotOpened(form, error);
    form.List1.clear();
    form.UsersLoggedOn = false;
    form.UserListRead = false;
  }
  showVersion(version, form.txtQarnSysAdminDBVersion);
  savePaths(form, sysFile, {form.paths.system});
  return true;
}

}  // namespace startup

namespace {

// Whether the marker test's failure says that the file is no personal master: another
// kind of database (no table Qarn2027), one with another password, or no database of
// this program; a damaged file, one held elsewhere or one the account may not write is
// another matter.
bool isWrongFile(const std::string& path, int error) {
  if (error == dao::err::ObjectNotFound || error == dao::err::NotValidPassword) return true;
  if (error != dao::err::NotADatabase && error != dao::err::CannotRepair) return false;
  return !dao::nonFileKind(path).empty() || !dao::looksLikeDatabase(path);
}

// Whether the file is a personal master that can be read: it opens as a source, which
// writes nothing, with its main table.
bool readsAsPersonalMaster(const std::string& path) {
  const int error = attempt([&] {
    dao::Database db = openMaster(path, Access::Source);
    db.openRecordset(names::PersonalMainTable, dao::RecordsetType::Table).close();
    db.close();
  });
  ws().close();
  return error == 0;
}

// The message for a chosen personal master that opens as none but is no wrong file: one
// the account may not write, one in use, one damaged. It names the file and the reason.
void reportMasterNotUsable(common::SysAdminForm& form, const std::string& path, int error) {
  // Told from what the file holds, read as work of the job.
  const auto [problem, sound] = form.host.runWorkFor(
      [&] { return std::pair(common::ProblemWith(path, error, true), readsAsPersonalMaster(path)); });
  const std::string text =
      sound ? "The file " + common::PathForMessage(path) +
                  " is a sound personal master database, but the program cannot write it: " + problem.reason + "."
            : "The personal master database " + common::PathForMessage(path) + " cannot be opened: " + problem.reason +
                  ".";
  form.host.msgBox(text + "\r\n" + problem.remedy +
                       "\r\nIts path has been kept; the program uses it as soon as it can be opened and written.",
                   ui::vbExclamation, sound ? "Database cannot be written" : common::kNotOpenedTitle);
}

// Why no master can be at `path`, beside the chosen personal master, where none is: the
// system's words for what stopped a file being made there (a /proc/PID/fd folder, a
// folder of read-only media); nothing where a file stands at the path or one can be made
// beside it, which the start then makes the master (the one made here to tell is removed
// at once).
std::optional<std::string> neitherThereNorMade(const std::string& path) {
  struct stat there {};
  if (::stat(path.c_str(), &there) == 0) return std::nullopt;
  int e = errno;
  if (e == ENOENT) {
    std::string made;
    dao::Descriptor probe = dao::createFileBeside(path, 0600, made);
    e = errno;
    if (probe.isOpen()) {
      probe.reset();
      ::unlink(made.c_str());
      return std::nullopt;
    }
  }
  return dao::systemErrorText(e);
}

// What keeps the jobs from working in the masters at `paths` (the chosen personal master,
// and the trust and company masters beside it that are there), checked for their use
// (masters::CheckDatabase): the first of them so refused, by path and reason; nothing when
// none is. A trust or company master that is not beside the chosen one and cannot be made
// there refuses the choice first. A file whose header says the jobs cannot read it is
// refused unopened, and one of its kind whose check could not be completed is refused with
// what stopped the check. A
// file that cannot be opened now (held elsewhere, say) is left to the steps that open it,
// and so is a file of another kind (the open of the chosen master tells that).
std::optional<std::string> mastersUnusable(const common::MasterPaths& paths) {
  const std::pair<masters::DatabaseKind, const std::string*> files[] = {{masters::DatabaseKind::Personal, &paths.personal},
                                                                       {masters::DatabaseKind::Trust, &paths.trust},
                                                                       {masters::DatabaseKind::Company, &paths.company}};
  for (const auto& [kind, path] : files)
    if (const std::optional<std::string> why = path == &paths.personal ? std::nullopt : neitherThereNorMade(*path))
      return common::PathForMessage(paths.personal) + " cannot be used as the personal master database: the " +
             masters::KindName(kind) + " is to be beside it, " + common::PathForMessage(*path) +
             ", where none is found and none can be made (" + *why + ")";
  for (const auto& [kind, path] : files) {
    const masters::DatabaseCheck check = masters::CheckDatabase(kind, *path, masters::DatabaseUse::Jobs, "");
    ws().close();
    if (check.wrong && (check.ofKind || check.foreignEncoding))
      return common::PathForMessage(*path) + " cannot be used as the " + masters::KindName(kind) + ": " + *check.wrong;
  }
  return std::nullopt;
}

// Whether the chosen file may be taken as the personal master as far as its kind goes: it
// is no stand-alone installation's database, or the administrator says to take it all
// the same.
bool standAloneTaken(common::SysAdminForm& form, const std::string& path) {
  const std::optional<masters::RecognisedFile> kind = masters::RecogniseFile(path);
  ws().close();
  if (!kind || kind->kind != masters::FileKind::StandAlone) return true;
  return form.host.msgBox("The file " + common::PathForMessage(path) + " is " + kind->name +
                              ", not the network's personal master database (" + names::PersonalMasterFile +
                              ").\r\nTaken as the personal master, the network's jobs write into it, and the trust "
                              "and company masters are made beside it.\r\nDo you want to use it as the personal "
                              "master database all the same? (No chooses another file.)",
                          ui::vbYesNo | ui::vbQuestion, "Stand-alone database chosen") == ui::vbYes;
}

// The test of a personal master chosen in its dialog (form.paths.personal): it must open,
// shared, with its main table, and it and the masters beside it must be ones the jobs can
// work in (mastersUnusable). While it is no personal master (no database, another kind,
// one with a password) or one of them cannot be used, "Incorrect File Selected!" names
// the file and why and asks for another file. A file that is a master but cannot be opened
// for another reason (the account may not write it, it is in use or damaged) is reported
// as that and taken, as any chosen file that is no wrong one. False when the user gives up
// (No, or Cancel in the dialog): the paths and BADPATH are put back to `before`; after No,
// and after Cancel where `closeOnCancel`, the form is asked to close. Otherwise `version`
// holds the chosen master's version where it could be opened and written. The test of each
// file chosen is one work of the job (its questions asked of the window's thread); the
// dialogs are the window's.
bool personalMasterChosen(common::SysAdminForm& form, std::optional<std::string>& version,
                          const common::MasterPaths& before, bool badPathBefore, bool closeOnCancel) {
  const auto giveUp = [&](bool close) {
    // Nothing of the refused choice stays, should the program not be closed.
    form.paths = before;
    form.BADPATH = badPathBefore;
    if (close) form.unload();
    return false;
  };
  enum class Choice { Taken, Another, Refused };
  struct Tested {
    Choice choice;
    std::string why;  // for a refused file
  };
  for (;;) {
    const Tested tested = form.host.runWorkFor([&]() -> Tested {
      version.reset();
      // Checked before anything opens them to write.
      const std::optional<std::string> unusable = mastersUnusable(form.paths);
      if (unusable) return {Choice::Refused, *unusable};
      // A stand-alone installation's database holds the personal master's tables, and the
      // start would make the network's other masters beside it and write into it: it is
      // taken only when the administrator says so.
      if (!standAloneTaken(form, form.paths.personal)) {
        ws().close();
        return {Choice::Another, {}};
      }
      int refused = 0;
      const int error = attempt([&] {
        dao::Database db = openMaster(form.paths.personal);
        db.openRecordset(names::PersonalMainTable, dao::RecordsetType::Table).close();
        // Opened, but read-only for this account (the engine falls back to reading it): told
        // as a master on read-only media is, its path kept.
        if (::access(form.paths.personal.c_str(), W_OK) != 0)
          refused = errno == EROFS ? dao::err::ReadOnly : dao::err::NoPermission;
        else
          attempt([&] { version = versionText(db); });
        db.close();
      });
      ws().close();
      if (error == 0) {
        if (refused != 0) reportMasterNotUsable(form, form.paths.personal, refused);
        return {Choice::Taken, {}};
      }
      if (!isWrongFile(form.paths.personal, error)) {
        reportMasterNotUsable(form, form.paths.personal, error);
        return {Choice::Taken, {}};
      }
      return {Choice::Refused, common::PathForMessage(form.paths.personal) + " is no personal master database (" +
                                   names::PersonalMasterFile + "): " +
                                   masters::OtherKindNamed(form.paths.personal, masters::FileKind::Personal)
                                       .value_or(common::ProblemWith(form.paths.personal, error, false).reason)};
    });
    if (tested.choice == Choice::Taken) return true;
    if (tested.choice == Choice::Refused &&
        form.host.msgBox(std::string(kIncorrectFile) + "\r\n" + tested.why + ".\r\n" + kLocateCorrectFile, ui::vbYesNo,
                         " Qarnel 2026 NetWork Database not found!") != ui::vbYes)
      return giveUp(true);
    if (!LocateMasterDb(form)) return giveUp(closeOnCancel);
  }
}

}  // namespace

namespace startup {

// Section 7: false ends the start-up.
bool locateMasters(common::SysAdminForm& form) {
  const std::string title = "Main Qarnel2027 Database not found!";
  std::string masterFile = form.inProgramFolder(kMasterPathFile);
  const common::MasterPaths before = form.paths;
  const bool badPathBefore = form.BADPATH;
  bool chosen = false;
  std::optional<std::string> text;
  if (!readPathFile(form, masterFile, text)) return false;
  if (!text || text->empty()) {
    form.paths.personal.clear();
    form.paths.company.clear();
    LocateMasterDb(form);
    if (!noPathLoop(form, form.MainDBPathSet, title, [&] { LocateMasterDb(form); })) return false;
    chosen = true;
  } else {
    takeMasterFields(form, parsePathFields(*text));
  }
  showMasterPaths(form);

  // The path file's master is asked for again only when it cannot be reached; a file chosen
  // in the dialog must be a personal master.
  int error = chosen ? 0 : form.host.runWorkFor([&form] {
    const int failed = attempt([&] { openMaster(form.paths.personal, Access::Exclusive).close(); });
    ws().close();
    return failed;
  });
  // One that is there and could not be read is told as that, its path kept.
  if (!notFound(error) && IsUnreachable(error)) reportMasterNotUsable(form, form.paths.personal, error);
  while (notFound(error)) {
    if (form.host.msgBox(kNotInDefaultFolder, ui::vbYesNo, title) != ui::vbYes || !LocateMasterDb(form)) {
      form.unload();
      return false;
    }
    chosen = true;
    error = 0;
  }
  std::optional<std::string> version;
  if (chosen && !personalMasterChosen(form, version, before, badPathBefore, true)) return false;

  version = form.host.runWorkFor([&form] {
    std::optional<std::string> read;
    attempt([&] {
      dao::Database db = openMaster(form.paths.personal, Access::Exclusive);
      read = versionText(db);
      db.close();
    });
    ws().close();
    return read;
  });
  showVersion(version, form.txtQarnDBVersion);
  copyMasterVersion(form);
  showMasterPaths(form);
  savePaths(form, masterFile, masterPaths(form));
  return true;
}

}  // namespace startup

namespace {

void showDialog(common::SysAdminForm& form, const std::string& title, const std::optional<std::string>& fileName) {
  auto& dlg = form.CommonDialog1;
  dlg.flags = kMustExist;
  dlg.initDir = form.programFolder;
  if (fileName) dlg.fileName = *fileName;
  dlg.dialogTitle = title;
  dlg.filter = kDbFilter;
}

// The system database's dialog opens in the program folder and proposes the system
// database's name, spelt as a file of that name there is spelt (the first start makes
// SysAdmin2027.mdb), so that Enter chooses it.
void showSystemDbDialog(common::SysAdminForm& form, const std::string& title) {
  const std::string there =
      form.host.runWorkFor([&form] { return common::FileBeside(form.inProgramFolder(kSystemDbName), kSystemDbName); });
  showDialog(form, title, fs::path(there).filename().string());
}

// Whether the file chosen in a system database's dialog opens as the system database (its
// password and its table UserNames, read whole for damage). When it does not, a message
// names it, says why and ends with `nothingTaken`, and nothing is taken from it.
// The file is checked for the jobs first (masters::CheckDatabase, read whole as a source:
// damage, and values that break their fields' rules, are told as such), so that a refused
// file is only looked at: nothing beside it is played back into it, and no note of damage
// is left beside it. Only a file the check takes is then opened where it lies.
bool opensAsSystemDb(common::SysAdminForm& form, const std::string& chosen, const std::string& nothingTaken) {
  const std::string why = form.host.runWorkFor([&chosen] {
    std::string refused;
    const masters::DatabaseCheck check = masters::CheckDatabase(
        masters::DatabaseKind::System, chosen, masters::DatabaseUse::Jobs, common::passwordConnect(), true);
    ws().close();
    if (check.error != 0) refused = whyNotSystemDb(chosen, check.error);
    else if (check.wrong && !check.ofKind && !check.foreignEncoding) refused = whyNotSystemDb(chosen, dao::err::ObjectNotFound);
    else if (check.wrong) refused = *check.wrong;
    else if (const int error = attempt([&] {
               dao::Database db = openSystemDatabase(chosen);
               db.openRecordset("UserNames", dao::RecordsetType::Table).close();
               db.checkForDamage();
               db.close();
             });
             error != 0)
      refused = whyNotSystemDb(chosen, error);
    // Opened, but read-only for this account (the engine falls back to reading it): refused
    // as one on read-only media is.
    else if (::access(chosen.c_str(), W_OK) != 0)
      refused = common::ProblemWith(chosen, errno == EROFS ? dao::err::ReadOnly : dao::err::NoPermission, true).reason;
    ws().close();
    return refused;
  });
  if (why.empty()) return true;
  form.host.msgBox("The file " + common::PathForMessage(chosen) + " is not a system database (" + kSystemDbName +
                       ") that the program can use: " + why + ".\r\n" + nothingTaken,
                   ui::vbExclamation, "Not a system database");
  return false;
}

}  // namespace

void cmdLocateSystemDB_Click(common::SysAdminForm& form) {
  showSystemDbDialog(form, "Locate File Name : SysAdmin2027.Mdb");
  if (!common::chooseFileForPathFile(form)) {
    form.SysDBPathSet = false;
    return;
  }
  const std::string kept = form.paths.system.empty() ? std::string("It has not been taken as the system database.")
                                                     : "The program goes on using the system database " +
                                                           common::PathForMessage(form.paths.system) + ".";
  if (!opensAsSystemDb(form, form.CommonDialog1.fileName, kept)) return;
  form.paths.system = form.CommonDialog1.fileName;
  if (!form.paths.system.empty()) form.SysDBPathSet = true;
  form.txtUserMainDB.setText(form.paths.system);
  savePaths(form, form.inProgramFolder(kSysPathFile), {form.paths.system});
  users::RefreshUserList(form);
  users::ApplyUserListLock(form);
  // Backup and restore only while nobody is logged on, and only with a list that could be read.
  users::ApplyBackupRestoreLock(form);
}

bool LocateSysAdminDb(common::SysAdminForm& form) {
  showSystemDbDialog(form, "Locate File Name : SysAdmin2027");
  if (!common::chooseFileForPathFile(form)) return false;
  if (opensAsSystemDb(form, form.CommonDialog1.fileName, "It has not been taken as the system database."))
    form.paths.system = form.CommonDialog1.fileName;
  return true;
}

void txtUserMainDB_Change(common::SysAdminForm& form) { form.paths.system = form.txtUserMainDB.text(); }

bool LocateMasterDb(common::SysAdminForm& form) {
  showDialog(form, "Locate File Name : Qarn2027Lan.mdb", form.paths.personal);
  if (!common::chooseFileForPathFile(form)) {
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
  if (!common::chooseFileForPathFile(form)) return;
  const common::MasterPaths before = form.paths;
  const bool badPathBefore = form.BADPATH;
  form.paths.personal = form.CommonDialog1.fileName;
  form.paths.takeTrustAndCompanyBesidePersonal();
  std::optional<std::string> version;
  if (!personalMasterChosen(form, version, before, badPathBefore, false)) return;
  form.BADPATH = false;
  common::ApplyDatabaseButtons(form, {.backupRestore = true, .clearUsers = true, .merge = true});
  showMasterPaths(form);
  savePaths(form, form.inProgramFolder(kMasterPathFile), masterPaths(form));
  showVersion(version, form.txtQarnDBVersion);
  copyMasterVersion(form);
}

}  // namespace shell
