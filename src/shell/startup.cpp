#include "shell/startup.h"

#include <algorithm>
#include <filesystem>
#include <functional>

#include "backup/handlers.h"
#include "builder/builder.h"
#include "common/data_errors.h"
#include "common/message_path.h"
#include "common/names.h"
#include "common/path_files.h"
#include "common/settings.h"
#include "common/small_files.h"
#include "dao/dao.h"
#include "import/handlers.h"
#include "import/registry.h"
#include "masters/conversions.h"
#include "masters/opens.h"
#include "merge/handlers.h"
#include "shell/version_info.h"
#include "users/handlers.h"
#include "users/user_list.h"

namespace shell {

using common::kMasterPathFile;
using common::kSysPathFile;
using common::parsePathFields;
using common::readTextFile;
using common::savePathFile;
using masters::Access;
using masters::openMaster;
using masters::openSystemDatabase;
namespace names = common::names;
namespace fs = std::filesystem;

namespace {

constexpr const char* kDbFilter = "Access Database (.mdb)|*.mdb";
constexpr long kMustExist = ui::cdlOFNFileMustExist | ui::cdlOFNPathMustExist;  // 6144

// The system database as the setup page's caption and its dialog name it.
const char* const kSystemDbName = "SysAdmin2027.Mdb";
const char* const kNoPathSet = "No path has been set.\r\nDo you want to continue setting the path?";
const char* const kIncorrectFile = "Incorrect File Selected!";
const char* const kLocateCorrectFile = "Do you want to locate correct file?";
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

void reportNotUpToDate(common::SysAdminForm& form, const std::string& path) {
  form.host.msgBox("The database " + common::PathForMessage(path) +
                       " could not be brought up to date.\r\nIts version was left as it was, so the next start of the "
                       "program will try again.",
                   ui::vbExclamation, "Database not up to date");
}

// A file of no bytes holds nothing: it is what an interrupted creation of an earlier
// version of the program left, and is made again as a missing one.
// The same goes for a file left under the temporary name of a creation.
void dropEmptyFile(const std::string& path) {
  std::error_code ec;
  if (fs::is_regular_file(path, ec) && fs::file_size(path, ec) == 0 && !ec) fs::remove(path, ec);
  for (const char* suffix : {"", "-journal", ".ldb"}) fs::remove(builder::CreationName(path) + suffix, ec);
}

// The three masters, each with its schema routine and its own version.
enum class Master { Personal, Trust, Company };
constexpr Master kMasters[] = {Master::Personal, Master::Trust, Master::Company};

const std::string& pathOf(const common::SysAdminForm& form, Master m) {
  return m == Master::Personal ? form.paths.personal : m == Master::Trust ? form.paths.trust : form.paths.company;
}

const std::vector<builder::SchemaCall>& schemaOf(Master m) {
  static const std::vector<builder::SchemaCall> personal = [] {
    auto calls = builder::schemas::personalMaster();
    auto& more = builder::schemas::personalMasterExtended();
    calls.insert(calls.end(), more.begin(), more.end());
    return calls;
  }();
  return m == Master::Personal ? personal : m == Master::Trust ? builder::schemas::trustMaster() : builder::schemas::companyMaster();
}

// The settings row of a new personal master (its version is 1 only when complete).
void addMasterSettingsRow(const std::string& personalPath, int version) {
  dao::Database db = openMaster(personalPath);
  dao::Recordset rs = db.openRecordset("DefInvOpt", dao::RecordsetType::Table);
  rs.addNew();
  rs.setField("UpDateDB", version);
  rs.setField("LoanThreshold", 3000);
  rs.setField("OffIntRate", 8);
  rs.setField("DisclaimerYesNo", false);
  rs.setField("VerNum", VersionDigits());
  rs.update();
  db.close();
}

void addSystemSettingsRow(const std::string& systemPath, int version) {
  dao::Database db = openSystemDatabase(systemPath);
  dao::Recordset rs = db.openRecordset("DefInvOpt", dao::RecordsetType::Table);
  rs.addNew();
  rs.setField("UpDateDB", version);
  rs.setField("VerNum", VersionDigits());
  rs.update();
  db.close();
}

// Each master's version: the personal master's in the first row of its settings table,
// the trust and company masters' (which have no settings table) in the file's own
// version number. Nothing when it cannot be read.
std::optional<int> masterVersion(const std::string& path, Master m) {
  std::optional<int> version;
  attempt([&] {
    dao::Database db = openMaster(path);
    version = m == Master::Personal ? readVersion(db) : std::optional<int>(db.userVersion());
    db.close();
  });
  ws().close();
  return version;
}

void setMasterVersion(const std::string& path, Master m, int version) {
  dao::Database db = openMaster(path);
  if (m == Master::Personal) setFirstVersion(db, version);
  else db.setUserVersion(version);
  db.close();
}

// Runs the master's schema routine: a missing master is created whole with its first rows
// (the personal master's blank header and footer and settings row, version 1); an existing
// one is completed in place. True when it finished.
bool makeMaster(Master m, const std::string& path) {
  try {
    switch (m) {
      case Master::Personal:
        return builder::MakeNewPersonalDb(path, [](const std::string& made) {
          masters::AddBlankHeadFoot(made);
          addMasterSettingsRow(made, 1);
          return true;
        });
      case Master::Trust:
      case Master::Company: {
        auto firstRows = [](const std::string& made) {
          setMasterVersion(made, Master::Trust, 1);
          return true;
        };
        return m == Master::Trust ? builder::MakeNewTrustDb(path, firstRows) : builder::MakeNewCompanyDb(path, firstRows);
      }
    }
  } catch (const dao::Error&) {
  }
  return false;
}

// Whether every table of the file is one the schema makes: a file of this program,
// perhaps left incomplete, and not another database the path happens to name.
bool holdsOnlyTablesOf(dao::Database& db, const std::vector<builder::SchemaCall>& schema) {
  for (const std::string& t : db.tableNames())
    if (!builder::SchemaTableDef(schema, t)) return false;
  return true;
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

// Section 1: a path file that is there but is no file the program can read (a pipe, a
// device, a folder, a file far larger than any path file) ends the start-up; it is
// neither waited on nor written over.
bool pathFilesReadable(common::SysAdminForm& form) {
  for (const char* name : {kSysPathFile, kMasterPathFile}) {
    const std::string path = form.inProgramFolder(name);
    common::SmallFile file = common::ReadSmallFile(path);
    if (file.state != common::SmallFile::State::Unreadable) continue;
    endStartup(form,
               unreadableFileText("path file", path, file.problem,
                                  "Replace it with the path file, or remove it so that the program makes it again"),
               "Path file not read");
    return false;
  }
  return true;
}

// Returns MasterPathFileCreated.
bool readPathFiles(common::SysAdminForm& form) {
  std::string sysFile = form.inProgramFolder(kSysPathFile);
  // What a write of either file stopped part-way left beside it goes first.
  for (const char* name : {kSysPathFile, kMasterPathFile}) common::tidyPathFileLeftovers(form.inProgramFolder(name));
  if (auto text = readTextFile(sysFile)) {
    auto fields = parsePathFields(*text);
    if (!fields.empty()) form.paths.system = fields[0];
  } else {
    savePathFile(form.host, sysFile, {form.paths.system});
  }

  std::string masterFile = form.inProgramFolder(kMasterPathFile);
  auto text = readTextFile(masterFile);
  if (!text) {
    savePathFile(form.host, masterFile, masterPaths(form));
    return true;
  }
  if (text->empty()) return true;
  takeMasterFields(form, parsePathFields(*text));
  return false;
}

// Section 2: false ends the start-up.
bool networkTest(common::SysAdminForm& form, bool masterPathFileCreated) {
  int error = attempt([&] { openMaster(form.paths.personal).close(); });
  // A folder that holds none of the masters is one a first start was stopped in before
  // it could make them, not a network that is down.
  bool noMasterYet = error == dao::err::FileNotFound && !fs::exists(form.paths.trust) && !fs::exists(form.paths.company);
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

// What the start-up says after a repair of a master: which tables lost rows, how many,
// and where the damaged original was kept. A list of tables that had to be rebuilt is said
// as such: every table the program defines is sought and accounted for whatever the list
// still named, so a loss is told by its table's line and by nothing else.
void reportRepair(common::SysAdminForm& form, const std::string& path, const dao::RepairReport& report) {
  std::string lines;
  for (const auto& t : report.tables) {
    std::int64_t lost = t.lost();
    if (lost > 0)
      lines += "\r\n" + t.table + ": " + std::to_string(lost) + " of " + std::to_string(t.before) +
               " rows could not be recovered";
    else if (lost < 0)
      lines += "\r\n" + t.table + ": some rows could not be read; " + std::to_string(t.recovered) + " were recovered";
  }
  std::string text = "The database " + common::PathForMessage(path) + " was damaged and has been rebuilt from what could be read.";
  if (!lines.empty()) text += "\r\nRows that could not be recovered:" + lines;
  if (report.listDamaged) text += "\r\nThe list of tables was damaged and has been rebuilt.";
  if (lines.empty()) text += "\r\nEvery row was recovered.";
  text += "\r\nThe damaged original has been kept as " + common::PathForMessage(report.keptAs) + ".";
  form.host.msgBox(text, ui::vbExclamation, "Database repaired");
}

// `damaged`: the master's own check found damage (the others are repaired where they are
// damaged too).
void repairMaster(common::SysAdminForm& form, Master m, bool damaged, std::vector<std::string>& reported) {
  const std::string& p = pathOf(form, m);
  const auto& schema = schemaOf(m);
  // Every table the schema makes, so that one a damaged list of tables no longer names is
  // still sought and accounted for.
  std::vector<std::string> defined;
  for (const builder::SchemaCall& call : schema)
    if (call.kind == builder::SchemaCall::Table) defined.emplace_back(call.name);
  // A repair reads the whole file: the window painted first, with the busy pointer over
  // it until the repair is done (the main frame's pulse keeps it painted meanwhile).
  struct BusyWhileRepairing {
    ui::Host& host;
    explicit BusyWhileRepairing(ui::Host& h) : host(h) {
      host.setBusyPointer(true);
      host.pumpPaintEvents();
    }
    ~BusyWhileRepairing() { host.setBusyPointer(false); }
  } busy(form.host);
  try {
    dao::RepairReport report = ws().repair(
        p, [&schema](const std::string& table) { return builder::SchemaTableDef(schema, table); }, defined, true);
    if (!report.keptAs.empty()) {
      reportRepair(form, p, report);
      // Once the kept original is named, its record goes: a stop before this is named by
      // the next start.
      ws().putBackStoppedRepair(p);
      // The rebuilt file holds the tables and fields the damaged one still listed: the
      // schema routine completes it. A settings row or version it lost is made again when
      // the masters are brought up to date next.
      bool completed = makeMaster(m, p);
      ws().close();
      if (!completed) reportNotUpToDate(form, p);
    }
  } catch (const dao::Error& e) {
    if (std::find(reported.begin(), reported.end(), p) != reported.end()) return;
    const std::string kind = dao::nonFileKind(p);
    // Gone: not ours to say.
    if (e.number() != dao::err::CannotRepair && !dao::looksLikeDatabase(p) && kind.empty()) return;
    // A repair kept from the file (another workstation holds it, the disk is full) says
    // why where the file is known to be damaged; its damage stays noted, so the next start
    // tries again. One not known to be damaged is left to the steps that open it.
    const bool kept = kind.empty() && e.number() != dao::err::CannotRepair && e.number() != dao::err::NotADatabase;
    if (kept && !damaged && !dao::damageNoted(p)) return;
    reported.push_back(p);
    const common::FileProblem problem = common::ProblemWith(p, e.number(), true);
    std::string why = !kind.empty()                ? " is " + kind + ", not a database."
                      : kept                       ? " is damaged and could not be rebuilt now: " + problem.reason + "."
                      : dao::looksLikeDatabase(p) ? " is damaged and could not be rebuilt from what can be read."
                                                  : " cannot be repaired: it is not a database of this program.";
    std::string text = "The database " + common::PathForMessage(p) + why + "\r\nThe file has been left unchanged.";
    if (kept) text += " " + problem.remedy + " The next start of the program tries again to rebuild it.";
    form.host.msgBox(text, ui::vbExclamation, "Database not repaired");
  }
}

// Section 3: opening, creating and repairing the masters. Returns the masters it made or
// completed and could not finish: reported already, and tried again at the next start.
std::vector<Master> openCreateOrRepairMasters(common::SysAdminForm& form) {
  std::vector<Master> notFinished;
  std::vector<std::string> reported;
  for (Master m : kMasters) {
    const std::string& path = pathOf(form, m);
    dropEmptyFile(path);
    int error = attempt([&] {
      dao::Database db = openMaster(path);
      db.checkForDamage();
      db.close();
    });
    if (error == dao::err::FileNotFound) {
      // Every master: a missing one is created whole, an existing one completed.
      bool personalExisted = fs::exists(form.paths.personal);
      std::vector<Master> failed;
      for (Master each : kMasters)
        if (!makeMaster(each, pathOf(form, each))) failed.push_back(each);
      ws().close();
      for (Master f : failed) {
        // An existing master that could not be completed is tried again at the next start.
        attempt([&] { setMasterVersion(pathOf(form, f), f, 0); });
        reportNotUpToDate(form, pathOf(form, f));
        notFinished.push_back(f);
      }
      if (personalExisted && failed.empty()) {
        attempt([&] { masters::AddBlankHeadFoot(form.paths.personal); });
        attempt([&] { addMasterSettingsRow(form.paths.personal, 1); });
      }
    } else if (error == dao::err::NotADatabase) {
      for (Master each : kMasters) repairMaster(form, each, each == m, reported);
    }
    ws().close();
  }
  ws().close();
  return notFinished;
}

// Section 4: upgrading the masters, each by its own version. A master section 3 has just
// tried and reported is left for the next start.
void upgradeMasters(common::SysAdminForm& form, const std::vector<Master>& triedThisStart) {
  for (Master m : kMasters) {
    if (std::find(triedThisStart.begin(), triedThisStart.end(), m) != triedThisStart.end()) continue;
    const std::string& path = pathOf(form, m);
    std::optional<int> version = masterVersion(path, m);
    bool incomplete = false;
    if (!version && m == Master::Personal) {
      // A personal master without its settings row was left by an interrupted start:
      // completed, and given the row, when it holds only tables of its schema.
      attempt([&] {
        dao::Database db = openMaster(path);
        incomplete = holdsOnlyTablesOf(db, schemaOf(m));
        db.close();
      });
      ws().close();
    }
    if (!incomplete && (!version || *version >= 1)) continue;
    bool ok = makeMaster(m, path);
    if (m == Master::Personal) {
      if (incomplete) {
        attempt([&] { masters::AddBlankHeadFoot(path); });
        if (ok) ok = attempt([&] { addMasterSettingsRow(path, 1); }) == 0;
      } else if (ok) {
        ok = attempt([&] { masters::ConvertFundContributions(path); }) == 0;
      }
    }
    if (ok && !incomplete) ok = attempt([&] { setMasterVersion(path, m, 1); }) == 0;
    ws().close();
    if (!ok) reportNotUpToDate(form, path);
  }
}

// Opens the system database (and, for a file the user chose, its marker table UserNames)
// and reads it whole for damage, as it is small: a damaged one is neither completed nor
// read as a user list. 3343 when damage is found.
dao::Database openCheckedSystemDatabase(const std::string& path, bool marker = false) {
  dao::Database db = openSystemDatabase(path);
  if (marker) db.openRecordset("UserNames", dao::RecordsetType::Table).close();
  db.checkForDamage();
  db.checkIntegrity();
  return db;
}

// Section 5: creating or upgrading the system database.
void createOrUpgradeSystemDb(common::SysAdminForm& form) {
  const std::string& path = form.paths.system;
  dropEmptyFile(path);
  int error = attempt([&] { openSystemDatabase(path).close(); });
  ws().close();
  if (error == dao::err::FileNotFound) {
    // Created whole: schema, password and settings row, or no file at all.
    bool ok = false;
    try {
      ok = builder::MakeNewSysDb(path, [](const std::string& made) {
        addSystemSettingsRow(made, 1);
        return true;
      });
    } catch (const dao::Error&) {
    }
    ws().close();
    if (!ok) reportNotUpToDate(form, path);
    return;
  }

  std::optional<int> version;
  bool incomplete = false;
  attempt([&] {
    dao::Database db = openCheckedSystemDatabase(path);
    attempt([&] { version = readVersion(db); });
    // A system database without its settings row or tables was left by an interrupted start.
    incomplete = !version && holdsOnlyTablesOf(db, builder::schemas::systemDb());
    db.close();
  });
  ws().close();
  if (!incomplete && (!version || *version >= 1)) return;
  bool ok = false;
  try {
    ok = builder::MakeNewSysDb(path);
  } catch (const dao::Error&) {
  }
  if (ok) ok = attempt([&] {
                 if (incomplete) addSystemSettingsRow(path, 1);
                 else {
                   dao::Database db = openSystemDatabase(path);
                   setFirstVersion(db, 1);
                   db.close();
                 }
               }) == 0;
  ws().close();
  if (!ok) reportNotUpToDate(form, path);
}

// Why the file at `path` could not be opened as the system database, from the error of
// openCheckedSystemDatabase.
std::string whyNotSystemDb(const std::string& path, int error) {
  if (error == dao::err::NotValidPassword)
    return std::string("its password was refused; the password setting of the program (the line DatabasePassword= of ") +
           common::kSettingsFile + " in the program folder, or the suite's own password when there is no such file) "
           "does not match the database";
  if (error == dao::err::ObjectNotFound) return "it has no table UserNames, the list of user names";
  return common::ProblemWith(path, error, true).reason;
}

// Why the system database could not be opened, for a failure that is not a missing file.
void reportSystemDbNotOpened(common::SysAdminForm& form, int error) {
  const std::string& path = form.paths.system;
  const std::string why = whyNotSystemDb(path, error);
  form.host.msgBox("The system database " + common::PathForMessage(path) + " could not be opened: " + why +
                       ".\r\nThe user list stays locked until the system database can be read.",
                   ui::vbExclamation, "System database not opened");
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
    savePathFile(form.host, sysFile, {form.paths.system});
  } else {
    auto fields = parsePathFields(*text);
    if (!fields.empty()) form.paths.system = fields[0];
  }

  int error = attempt([&] { openCheckedSystemDatabase(form.paths.system).close(); });
  while (IsUnreachable(error)) {
    if (form.host.msgBox(kNotInDefaultFolder, ui::vbYesNo, "The System Admin Database not found!") != ui::vbYes ||
        !LocateSysAdminDb(form)) {
      ws().close();
      form.unload();
      return false;
    }
    error = attempt([&] { openCheckedSystemDatabase(form.paths.system, true).close(); });
  }
  form.txtUserMainDB.setText(form.paths.system);
  std::optional<dao::Database> db;
  if (error == 0) {
    db = users::RefreshUserList(form);
  } else {
    // Found, but not usable: said why, and its user list is not read.
    reportSystemDbNotOpened(form, error);
    form.List1.clear();
    form.UsersLoggedOn = false;
    form.UserListRead = false;
  }
  attempt([&] {
    if (db) showVersion(*db, form.txtQarnSysAdminDBVersion);
  });
  if (db) db->close();
  ws().close();
  savePathFile(form.host, sysFile, {form.paths.system});
  return true;
}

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
  const common::FileProblem problem = common::ProblemWith(path, error, true);
  const bool sound = readsAsPersonalMaster(path);
  const std::string text =
      sound ? "The file " + common::PathForMessage(path) +
                  " is a sound personal master database, but the program cannot write it: " + problem.reason + "."
            : "The personal master database " + common::PathForMessage(path) + " cannot be opened: " + problem.reason +
                  ".";
  form.host.msgBox(text + "\r\n" + problem.remedy +
                       "\r\nIts path has been kept; the program uses it as soon as it can be opened and written.",
                   ui::vbExclamation, sound ? "Database cannot be written" : "Database not opened");
}

// The test of a personal master chosen in its dialog (form.paths.personal): it must open,
// shared, with its main table. While it is no personal master (no database, another kind,
// one with a password), "Incorrect File Selected!" names it and why and asks for another
// file. A file that is a master but cannot be opened for another reason (the account may
// not write it, it is in use or damaged) is reported as that and taken, as any chosen file
// that is no wrong one. False when the user gives up (No, or Cancel in the dialog): the
// paths and BADPATH are put back to `before`; after No, and after Cancel where
// `closeOnCancel`, the form is asked to close. Otherwise `db` holds the chosen master,
// open, where it could be opened.
bool personalMasterChosen(common::SysAdminForm& form, std::optional<dao::Database>& db,
                          const common::MasterPaths& before, bool badPathBefore, bool closeOnCancel) {
  auto markerTest = [&] {
    return attempt([&] {
      if (db) db->close();
      db.reset();
      db = openMaster(form.paths.personal);
      db->openRecordset(names::PersonalMainTable, dao::RecordsetType::Table);
    });
  };
  const auto giveUp = [&](bool close) {
    if (db) db->close();
    ws().close();
    // Nothing of the refused choice stays, should the program not be closed.
    form.paths = before;
    form.BADPATH = badPathBefore;
    if (close) form.unload();
    return false;
  };
  for (int error = markerTest(); error != 0; error = markerTest()) {
    if (!isWrongFile(form.paths.personal, error)) {
      if (db) db->close();
      db.reset();
      ws().close();
      reportMasterNotUsable(form, form.paths.personal, error);
      return true;
    }
    const common::FileProblem problem = common::ProblemWith(form.paths.personal, error, false);
    if (form.host.msgBox(std::string(kIncorrectFile) + "\r\n" + common::PathForMessage(form.paths.personal) +
                             " is no personal master database (" + names::PersonalMasterFile + "): " + problem.reason +
                             ".\r\n" + kLocateCorrectFile,
                         ui::vbYesNo, " Qarnel 2026 NetWork Database not found!") != ui::vbYes)
      return giveUp(true);
    if (!LocateMasterDb(form)) return giveUp(closeOnCancel);
  }
  return true;
}

// Section 7: false ends the start-up.
bool locateMasters(common::SysAdminForm& form) {
  const std::string title = "Main Qarnel2027 Database not found!";
  std::string masterFile = form.inProgramFolder(kMasterPathFile);
  const common::MasterPaths before = form.paths;
  const bool badPathBefore = form.BADPATH;
  bool chosen = false;
  auto text = readTextFile(masterFile);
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
  int error = chosen ? 0 : attempt([&] { openMaster(form.paths.personal, Access::Exclusive).close(); });
  while (IsUnreachable(error)) {
    if (form.host.msgBox(kNotInDefaultFolder, ui::vbYesNo, title) != ui::vbYes || !LocateMasterDb(form)) {
      ws().close();
      form.unload();
      return false;
    }
    chosen = true;
    error = 0;
  }
  if (chosen) {
    std::optional<dao::Database> db;
    const bool taken = personalMasterChosen(form, db, before, badPathBefore, true);
    if (db) db->close();
    if (!taken) {
      ws().close();
      return false;
    }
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
  savePathFile(form.host, masterFile, masterPaths(form));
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
  const std::string there = common::FileBeside(form.inProgramFolder(kSystemDbName), kSystemDbName);
  showDialog(form, title, fs::path(there).filename().string());
}

// Whether the file chosen in a system database's dialog opens as the system database (its
// password and its table UserNames, read whole for damage). When it does not, a message
// names it, says why and ends with `nothingTaken`, and nothing is taken from it.
bool opensAsSystemDb(common::SysAdminForm& form, const std::string& chosen, const std::string& nothingTaken) {
  const int error = attempt([&] { openCheckedSystemDatabase(chosen, true).close(); });
  ws().close();
  if (error == 0) return true;
  form.host.msgBox("The file " + common::PathForMessage(chosen) + " is not a system database (" + kSystemDbName +
                       ") that the program can use: " + whyNotSystemDb(chosen, error) + ".\r\n" + nothingTaken,
                   ui::vbExclamation, "Not a system database");
  return false;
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
  form.host.pumpEvents();
  setCaptionsAndPaths(form);
  if (!pathFilesReadable(form)) return;
  bool masterPathFileCreated = readPathFiles(form);
  form.host.setBusyPointer(false);
  // A repair stopped between its renames left a master's name empty: the damaged original
  // its record names goes back under it, to be repaired again below. What no record of this
  // program's names is not guessed at: no master is opened.
  for (const std::string* master : {&form.paths.personal, &form.paths.trust, &form.paths.company})
    if (const dao::StoppedRepair stopped = ws().putBackStoppedRepair(*master); stopped.kind == dao::StoppedRepair::Kind::Refused) {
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

  if (!networkTest(form, masterPathFileCreated)) return;
  upgradeMasters(form, openCreateOrRepairMasters(form));
  createOrUpgradeSystemDb(form);
  if (!locateSystemDb(form)) return;
  if (!locateMasters(form)) return;
  finalState(form);
}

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
  savePathFile(form.host, form.inProgramFolder(kSysPathFile), {form.paths.system});
  auto db = users::RefreshUserList(form);
  if (db) db->close();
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
  std::optional<dao::Database> db;
  if (!personalMasterChosen(form, db, before, badPathBefore, false)) return;
  form.BADPATH = false;
  common::ApplyDatabaseButtons(form, {.backupRestore = true, .clearUsers = true, .merge = true});
  showMasterPaths(form);
  savePathFile(form.host, form.inProgramFolder(kMasterPathFile), masterPaths(form));
  attempt([&] {
    if (db && db->isOpen()) showVersion(*db, form.txtQarnDBVersion);
  });
  copyMasterVersion(form);
  if (db) db->close();
  ws().close();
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
  attempt([&] {
    dao::Database db = openSystemDatabase(form.paths.system);
    showVersion(db, form.txtQarnSysAdminDBVersion);
    db.close();
  });
  attempt([&] {
    dao::Database db = openMaster(form.paths.personal);
    showVersion(db, form.txtQarnDBVersion);
    db.close();
  });
  copyMasterVersion(form);
  ws().close();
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
  const std::optional<std::string> settingsProblem = common::loadSettings(form.programFolder);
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
