// Sections 3 to 5 of the start-up: the masters opened, made, completed or repaired and
// brought up to date, and the system database made or completed.
#include <algorithm>
#include <filesystem>
#include <map>

#include "builder/builder.h"
#include "common/data_errors.h"
#include "common/ignoring_case.h"
#include "common/message_path.h"
#include "common/progress.h"
#include "masters/conversions.h"
#include "masters/database_check.h"
#include "merge/merge_record.h"
#include "merge/merge_tables.h"
#include "shell/startup.h"
#include "shell/startup_internal.h"

namespace shell {

using namespace startup;

namespace {

// UpDateDB of the first settings row; nothing when the table has no row (or is not there).
// A read that fails raises its error: it is never taken for a missing row.
std::optional<dao::Value> firstVersion(dao::Database& db) {
  if (!db.hasTable("DefInvOpt")) return std::nullopt;
  dao::Recordset rs = db.openRecordset("DefInvOpt", dao::RecordsetType::Table);
  if (rs.eof()) return std::nullopt;
  return rs.field("UpDateDB");
}

// The version as a number (an empty one reads 0); nothing when the table has no row.
std::optional<int> readVersion(dao::Database& db) {
  auto v = firstVersion(db);
  if (!v) return std::nullopt;
  return static_cast<int>(v->toLong());
}

}  // namespace

namespace startup {

std::optional<std::string> versionText(dao::Database& db) {
  auto v = firstVersion(db);
  if (!v || v->isNull()) return std::nullopt;
  return v->toString();
}

void showVersion(const std::optional<std::string>& version, ui::TextBox& box) {
  if (version) box.setText(*version);
}

}  // namespace startup

namespace {

void setFirstVersion(dao::Database& db, int version) {
  dao::Recordset rs = db.openRecordset("DefInvOpt", dao::RecordsetType::Table);
  rs.moveFirst();
  rs.edit();
  rs.setField("UpDateDB", version);
  rs.update();
  rs.close();
}

// What one write of the start-up left in its file, as the layer's commit mark tells it:
// saved (`error` then holds what its commit reported all the same, if anything), not
// saved (the file as it was before the write), or not known.
struct Written {
  enum class Saved { Yes, No, NotKnown };
  Saved saved = Saved::Yes;
  std::optional<dao::Error> error;
  bool done() const { return saved == Saved::Yes; }
};

// Opens a database with `open` and makes `write` on it one transaction of the layer: all of
// it is in the file or none of it, and its commit is marked as every commit is.
Written writeWhole(const std::function<dao::Database()>& open, const std::function<void(dao::Database&)>& write) {
  try {
    dao::Database db = open();  // closed on every way out, when it goes
    dao::Transaction transaction(db);
    write(db);
    transaction.commit();
    db.close();
    return {};
  } catch (const dao::Error& e) {
    if (e.writtenAnyway()) return {Written::Saved::Yes, e};
    return {e.savedNotKnown() ? Written::Saved::NotKnown : Written::Saved::No, e};
  }
}

std::string named(const std::string& path) { return "The database " + common::PathForMessage(path); }

void reportNotUpToDate(common::SysAdminForm& form, const std::string& path) {
  form.host.msgBox(named(path) +
                       " could not be brought up to date.\r\nIts version was left as it was, so the next start of the "
                       "program will try again.",
                   ui::vbExclamation, "Database not up to date");
}

// What a start's write of a database says. Done: nothing, or, where its commit reported an
// error after the write was in the file, that it is done and the error. Not known: so, with
// what the next start does about it. Not done: `notDone`.
void reportWrite(common::SysAdminForm& form, const Written& w, const std::string& done,
                 const std::string& what, const std::string& nextStart, const std::function<void()>& notDone) {
  switch (w.saved) {
    case Written::Saved::Yes:
      if (w.error)
        form.host.msgBox(common::SavedAllTheSameText(*w.error, done, form.paths), ui::vbExclamation,
                         common::kDataErrorTitle);
      return;
    case Written::Saved::NotKnown:
      form.host.msgBox(common::SavedNotKnownLines(*w.error, what, form.paths) + "\r\n" + nextStart, ui::vbExclamation,
                       common::kDataErrorTitle);
      return;
    case Written::Saved::No:
      notDone();
      return;
  }
}

// The end of a master's or the system database's upgrade: its new version written, or not.
void reportUpgrade(common::SysAdminForm& form, const std::string& path, const Written& w) {
  reportWrite(form, w, named(path) + " has been brought up to date", "the new version of the database " + common::PathForMessage(path),
              "The next start of the program reads its version again and brings it up to date where it is not.",
              [&] { reportNotUpToDate(form, path); });
}

// A file of no bytes holds nothing: it is what an interrupted creation of an earlier
// version of the program left, and is made again as a missing one.
// The same goes for a file left under the temporary name of a creation.
void dropEmptyFile(const std::string& path) {
  std::error_code ec;
  if (fs::is_regular_file(path, ec) && fs::file_size(path, ec) == 0 && !ec) fs::remove(path, ec);
  builder::RemoveCreationLeftovers(path);
}

constexpr Master kMasters[] = {Master::Personal, Master::Trust, Master::Company};

const std::string& pathOf(const common::SysAdminForm& form, Master m) {
  return m == Master::Personal ? form.paths.personal : m == Master::Trust ? form.paths.trust : form.paths.company;
}

const std::vector<builder::SchemaCall>& schemaOf(Master m) {
  return masters::SchemaOf(m == Master::Personal ? masters::DatabaseKind::Personal
                           : m == Master::Trust  ? masters::DatabaseKind::Trust
                                                 : masters::DatabaseKind::Company);
}

// The settings row of a new personal master (its version is 1 only when complete).
void addMasterSettingsRow(dao::Database& db, int version) {
  dao::Recordset rs = db.openRecordset("DefInvOpt", dao::RecordsetType::Table);
  rs.addNew();
  rs.setField("UpDateDB", version);
  rs.setField("LoanThreshold", 3000);
  rs.setField("OffIntRate", 8);
  rs.setField("DisclaimerYesNo", false);
  rs.setField("VerNum", VersionDigits());
  rs.update();
}

void addSystemSettingsRow(dao::Database& db, int version) {
  dao::Recordset rs = db.openRecordset("DefInvOpt", dao::RecordsetType::Table);
  rs.addNew();
  rs.setField("UpDateDB", version);
  rs.setField("VerNum", VersionDigits());
  rs.update();
}

// What the start reads of a master before it brings it up to date: its version (nothing
// where the personal master's settings table has no row) and whether the personal master's
// HeadFoot holds its row.
struct MasterState {
  std::optional<int> version;
  bool headFoot = true;
};

// Each master's version: the personal master's in the first row of its settings table,
// the trust and company masters' (which have no settings table) in the file's own
// version number. Nothing when the master could not be read (`failed` then holds why): a
// read that failed is neither a missing row nor a missing header and footer.
std::optional<MasterState> readMaster(const std::string& path, Master m, std::optional<dao::Error>& failed) {
  std::optional<MasterState> state;
  try {
    dao::Database db = openMaster(path);
    MasterState read;
    if (m == Master::Personal) {
      read.version = readVersion(db);
      read.headFoot = masters::HasHeadFootRow(db);
    } else {
      read.version = db.userVersion();
    }
    db.close();
    state = read;
  } catch (const dao::Error& e) {
    failed = e;
  }
  ws().close();
  return state;
}

void setMasterVersion(dao::Database& db, Master m, int version) {
  if (m == Master::Personal) setFirstVersion(db, version);
  else db.setUserVersion(version);
}

// The first rows of a new database, written in one transaction on the file made under its
// temporary name: true when they are in it (a commit that reported an error after they
// were leaves a whole file all the same).
bool writeFirstRows(const std::function<dao::Database()>& open, const std::function<void(dao::Database&)>& write) {
  return writeWhole(open, write).done();
}

// Runs the master's schema routine: a missing master is created whole with its first rows
// (the personal master's blank header and footer and settings row, version 1); an existing
// one is completed in place. True when it finished.
bool makeMaster(Master m, const std::string& path) {
  try {
    const builder::FirstRows firstRows = [m](const std::string& made) {
      return writeFirstRows([&made] { return openMaster(made); }, [m](dao::Database& db) {
        if (m == Master::Personal) {
          masters::AddBlankHeadFoot(db);
          addMasterSettingsRow(db, 1);
        } else {
          db.setUserVersion(1);
        }
      });
    };
    switch (m) {
      case Master::Personal: return builder::MakeNewPersonalDb(path, firstRows);
      case Master::Trust: return builder::MakeNewTrustDb(path, firstRows);
      case Master::Company: return builder::MakeNewCompanyDb(path, firstRows);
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

// A table of a master in the start's words: by what it holds, its name after it (the
// personal clients (Qarn2027), the personal clients' rows in CARALL, the rows an earlier
// repair set aside (_dao_unplaced)); a table of none of these by its name.
std::string tableHolding(Master m, const std::string& table) {
  const merge::MergeTables& tables = m == Master::Personal ? merge::PersonalMergeTables()
                                     : m == Master::Trust  ? merge::TrustMergeTables()
                                                           : merge::CompanyMergeTables();
  const std::string who = m == Master::Personal ? "the personal clients" : m == Master::Trust ? "the trusts" : "the companies";
  if (common::EqualIgnoringCase(table, dao::kUnplacedTable)) return "the rows an earlier repair set aside (" + table + ")";
  if (common::EqualIgnoringCase(table, tables.main.name)) return who + " (" + table + ")";
  for (const merge::MergedTable& child : tables.children)
    if (common::EqualIgnoringCase(table, child.name)) return who + "' rows in " + table;
  return table;
}

// Rows named by their client numbers, each once, and by their row ids where no number is
// known: "clients 466, 834; rows 17, 18".
std::string rowsNamed(const std::vector<dao::TableRecovery::DamagedRow>& rows) {
  std::vector<std::string> keys, ids;
  for (const auto& row : rows) {
    auto& list = row.key.empty() ? ids : keys;
    const std::string name = row.key.empty() ? std::to_string(row.rowid) : row.key;
    if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
  }
  auto joined = [](const std::vector<std::string>& names, const char* one, const char* many) {
    std::string text = names.size() == 1 ? one : many;
    for (std::size_t i = 0; i < names.size(); ++i) text += (i ? ", " : " ") + names[i];
    return text;
  };
  std::string text = keys.empty() ? "" : joined(keys, "client", "clients");
  if (!ids.empty()) text += (text.empty() ? "" : "; ") + joined(ids, "row", "rows");
  return text;
}

// How the administrator moves the rows a repair set aside into the table they belong to:
// the statements for the first of the tables they could belong to, its fields as the
// master defines them, each row under its row id.
std::string movingSetAside(Master m, const dao::RepairReport::Unplaced& aside) {
  if (aside.couldBelongTo.empty()) return {};
  const std::string& into = aside.couldBelongTo.front();
  const auto def = builder::SchemaTableDef(schemaOf(m), into);
  if (!def) return {};
  std::string fields = "rowid", values = "row";
  for (std::size_t k = 0; k < def->fields.size() && k < aside.values; ++k) {
    fields += ", \"" + def->fields[k].name + "\"";
    values += ", value" + std::to_string(k + 1);
  }
  const std::string which = " FROM " + aside.table + " WHERE ', ' || tables || ', ' LIKE '%, " + into + ", %'";
  return "\r\nEach holds the tables it could belong to (tables), its row number (row) and its values in the order of "
         "the table's fields (value1, value2, ...). To move those that belong to " + into +
         " there, with the database closed on every workstation, an administrator can run in an SQLite tool:\r\n"
         "INSERT INTO \"" + into + "\" (" + fields + ") SELECT " + values + which + ";\r\nDELETE" + which + ";";
}

// What the start-up says after a repair of a master: which tables lost rows, how many and,
// where an index tells them, which clients, and where the damaged original was kept. A
// table is named by what it holds; one that lost nothing, and the layer's own tables but
// that of the rows set aside, are not named (a loss of the layer's own keeps the closing
// "Every row was recovered." away). A table whose rows the damage left nothing to count by
// is named as such, and as one that lost rows only where an index names rows it lost.
// A list of tables that had to be rebuilt is said as such: every table the program
// defines is sought and accounted for whatever the list still named, so a loss is told by
// its table's line and by nothing else. A loss of the master's properties is a loss of its
// record of merged stand-alone installations, told in the merge's words. Rows an earlier
// repair set aside are named while the master holds them, with how to move them.
void reportRepair(common::SysAdminForm& form, Master m, const std::string& path, const dao::RepairReport& report) {
  std::string lines, damaged, unread, record, uncounted;
  bool ownLost = false;
  for (const auto& t : report.tables) {
    if (t.properties) {
      record = merge::LostMergeRecordText(path, form.paths);
      continue;
    }
    if (!t.table.empty() && t.table[0] == '_' && !common::EqualIgnoringCase(t.table, dao::kUnplacedTable)) {
      ownLost = ownLost || t.lost() != 0 || !t.damaged.empty() || !t.unread.empty();
      continue;
    }
    const std::string table = tableHolding(m, t.table);
    // Rows kept as the best that could be read, not as they were written: named by their
    // client numbers (their row ids where the table has none).
    if (!t.damaged.empty()) damaged += "\r\n" + table + ": " + rowsNamed(t.damaged);
    // Rows kept with fields that could not be read, those fields left empty: named with them.
    if (!t.unread.empty()) {
      unread += "\r\n" + table + ":";
      for (std::size_t i = 0; i < t.unread.size(); ++i) {
        const auto& row = t.unread[i];
        std::string fields;
        for (const std::string& f : row.fields) fields += (fields.empty() ? "" : ", ") + f;
        unread += (i ? "; " : " ") + (row.key.empty() ? "row " + std::to_string(row.rowid) : row.key) + " (" + fields + ")";
      }
    }
    std::int64_t lost = t.lost();
    const std::string which = t.lostRows.empty() ? ""
                              : static_cast<std::int64_t>(t.lostRows.size()) == lost ? " (" + rowsNamed(t.lostRows) + ")"
                                                                                     : " (among them " + rowsNamed(t.lostRows) + ")";
    if (lost > 0)
      lines += "\r\n" + table + ": " + std::to_string(lost) + " of " + std::to_string(t.before) + " rows could not be recovered" + which;
    // A loss the damage left no count of is said only where rows are known lost (an index
    // lists them); otherwise the table is named as one whose loss is not known, never as
    // one that lost rows.
    else if (lost < 0 && !t.lostRows.empty())
      lines += "\r\n" + table + ": some rows could not be recovered (" + rowsNamed(t.lostRows) + " among them); " +
               std::to_string(t.recovered) + " were recovered";
    else if (lost < 0)
      uncounted += "\r\n" + table + ": " + std::to_string(t.recovered) + " rows were recovered";
  }
  std::string text = "The database " + common::PathForMessage(path) + " was damaged and has been rebuilt from what could be read.";
  if (!lines.empty()) text += "\r\nRows that could not be recovered:" + lines;
  if (!uncounted.empty())
    text += "\r\nTables whose rows the damage left nothing to count by, so that whether they lost rows is not known:" + uncounted;
  if (!damaged.empty()) text += "\r\nRows kept as far as they could be read, their contents damaged:" + damaged;
  if (!unread.empty()) text += "\r\nRows kept with fields that could not be read, those fields left empty:" + unread;
  if (!record.empty()) text += "\r\n" + record;
  if (report.listDamaged) text += "\r\nThe list of tables was damaged and has been rebuilt.";
  if (report.unplaced.rows > 0) {
    std::string tables;
    for (std::size_t i = 0; i < report.unplaced.couldBelongTo.size(); ++i)
      tables += (i == 0 ? "" : i + 1 == report.unplaced.couldBelongTo.size() ? " or " : ", ") + report.unplaced.couldBelongTo[i];
    text += "\r\n" + std::to_string(report.unplaced.rows) + " rows that could belong to " + tables +
            " were kept in the table " + report.unplaced.table + "." + movingSetAside(m, report.unplaced);
  }
  if (lines.empty() && uncounted.empty() && damaged.empty() && unread.empty() && record.empty() && report.unplaced.rows == 0 &&
      !ownLost)
    text += "\r\nEvery row was recovered.";
  text += "\r\nThe damaged original has been kept as " + common::PathForMessage(report.keptAs) + ".";
  form.host.msgBox(text, ui::vbExclamation, "Database repaired");
}

// `damaged`: the master's own check found damage (the others are repaired where they are
// damaged too). When the master was rebuilt: whether the schema routine completed it.
std::optional<bool> repairMaster(common::SysAdminForm& form, Master m, bool damaged, std::vector<std::string>& reported) {
  const std::string& p = pathOf(form, m);
  const auto& schema = schemaOf(m);
  // Every table the schema makes, so that one a damaged list of tables no longer names is
  // still sought and accounted for.
  std::vector<std::string> defined;
  for (const builder::SchemaCall& call : schema)
    if (call.kind == builder::SchemaCall::Table) defined.emplace_back(call.name);
  // A repair reads the whole file: it runs on the host's worker, the busy pointer over the
  // window until it is done and the waiting line naming the file.
  struct BusyWhileRepairing {
    ui::Host& host;
    explicit BusyWhileRepairing(ui::Host& h) : host(h) { host.setBusyPointer(true); }
    ~BusyWhileRepairing() { host.setBusyPointer(false); }
  } busy(form.host);
  try {
    dao::RepairReport report;
    {
      // The waiting line is the window's: set and cleared there, from the work.
      struct Line {
        common::SysAdminForm& form;
        std::optional<common::LineShown> shown;
        Line(common::SysAdminForm& f, const std::string& text) : form(f) {
          form.host.askWindow([&] { shown.emplace(form, text); });
        }
        ~Line() {
          form.host.askWindow([&] { shown.reset(); });
        }
      } repairing(form, common::RepairingText(p));
      form.host.runWork([&] {
        report = ws().repair(
            p, [&schema](const std::string& table) { return builder::SchemaTableDef(schema, table); }, defined, true);
      });
    }
    if (!report.keptAs.empty()) {
      reportRepair(form, m, p, report);
      // Once the kept original is named, its record goes: a stop before this is named by
      // the next start.
      ws().putBackStoppedRepair(p);
      // The rebuilt file holds the tables and fields the damaged one still listed: the
      // schema routine completes it. A settings row or version it lost is made again when
      // the masters are brought up to date next; one it could not complete is told as any
      // master the start could not complete.
      bool completed = makeMaster(m, p);
      ws().close();
      return completed;
    }
  } catch (const dao::Error& e) {
    if (std::find(reported.begin(), reported.end(), p) != reported.end()) return std::nullopt;
    const std::string kind = dao::nonFileKind(p);
    // Gone: not ours to say. A repair the drive stopped between its renames may have left
    // the name empty itself: that is told, and the next start puts the original back.
    if (e.number() != dao::err::CannotRepair && e.number() != dao::err::DiskOrNetworkError && !dao::looksLikeDatabase(p) &&
        kind.empty())
      return std::nullopt;
    // A repair kept from the file (another workstation holds it, the disk is full) says
    // why where the file is known to be damaged; its damage stays noted, so the next start
    // tries again. One not known to be damaged is left to the steps that open it.
    const bool kept = kind.empty() && e.number() != dao::err::CannotRepair && e.number() != dao::err::NotADatabase;
    const common::FileProblem problem = common::ProblemWith(p, e.number(), true);
    if (kept && !damaged && !dao::damageNoted(p)) {
      // A master not known to be damaged, read whole beside the one that is: a read or
      // write that failed on it or on the repair's copy of it is told as that, not as damage.
      if (e.number() == dao::err::DiskOrNetworkError) {
        reported.push_back(p);
        form.host.msgBox("The database " + common::PathForMessage(p) + " could not be read whole at this start to check it: " +
                             problem.reason + ".\r\nThe file has been left unchanged. " + problem.remedy,
                         ui::vbExclamation, "Database not checked");
      }
      return std::nullopt;
    }
    reported.push_back(p);
    std::string why = !kind.empty()                ? " is " + kind + ", not a database."
                      : kept                       ? " is damaged and could not be rebuilt now: " + problem.reason + "."
                      : dao::looksLikeDatabase(p) ? " is damaged and could not be rebuilt from what can be read."
                                                  : " cannot be repaired: it is not a database of this program.";
    // Where the drive stopped the repair between its renames, the original lies under the
    // name the repair moved it to, and the next start puts it back: it is not "unchanged".
    std::error_code gone;
    const bool movedAside = kept && !std::filesystem::exists(std::filesystem::symlink_status(p, gone));
    std::string text = "The database " + common::PathForMessage(p) + why +
                       (movedAside ? "\r\nThe file was moved aside for the repair and could not be put back under its "
                                     "name; the next start of the program puts it back."
                                   : "\r\nThe file has been left unchanged.");
    if (kept) text += " " + problem.remedy + " The next start of the program tries again to rebuild it.";
    form.host.msgBox(text, ui::vbExclamation, "Database not repaired");
  }
  return std::nullopt;
}

}  // namespace

namespace startup {

// Section 3: opening, creating and repairing the masters. Returns the masters it made or
// completed and could not finish: reported already, and tried again at the next start.
// `held` gets the masters another program or workstation kept from it past the start's
// wait, named in one message.
std::vector<Master> openCreateOrRepairMasters(common::SysAdminForm& form, std::vector<std::string>& held) {
  std::vector<std::string> reported;
  // The last try of each master's making or completion at this start, which a later try
  // of the same start replaces: what the section says is what it leaves.
  enum class Made { Whole, NotMade, NotCompleted };
  std::map<Master, Made> lastTry;
  for (Master m : kMasters) {
    const std::string& path = pathOf(form, m);
    dropEmptyFile(path);
    int error = 0;
    form.host.runWork([&] {
      error = attempt([&] {
        dao::Database db = openMaster(path);
        db.checkForDamage();
        db.close();
      });
    });
    if (error == dao::err::FileNotFound) {
      // Every master: a missing one is created whole, an existing one completed. A
      // personal master that was there keeps its rows; one without its settings row or
      // header and footer is given them when the masters are brought up to date.
      for (Master each : kMasters) {
        const std::string& p = pathOf(form, each);
        lastTry[each] = makeMaster(each, p) ? Made::Whole : fs::exists(p) ? Made::NotCompleted : Made::NotMade;
      }
      ws().close();
    } else if (error == dao::err::NotADatabase) {
      for (Master each : kMasters)
        if (const std::optional<bool> completed = repairMaster(form, each, each == m, reported))
          lastTry[each] = *completed ? Made::Whole : Made::NotCompleted;
    } else if (common::IsHeldElsewhere(error) || error == dao::err::Locked || error == dao::err::BusyTooLong) {
      held.push_back(path);
    }
    ws().close();
  }
  if (!held.empty())
    common::ReportHeldElsewhere(form.host, held, "could not be opened at this start",
                                "The jobs that work in the masters are not available now. Close the program on the "
                                "other workstations, then start this program again.");
  std::vector<Master> notFinished;
  for (const auto& [m, made] : lastTry) {
    if (made == Made::Whole) continue;
    notFinished.push_back(m);
    const std::string& path = pathOf(form, m);
    if (made == Made::NotMade) {
      // Nothing takes its name but a whole file. A missing trust or company master is made
      // at the next start; a missing personal master is asked for where the start
      // locates the masters.
      form.host.msgBox(named(path) + " could not be made, and no file was left under its name." +
                           (m == Master::Personal ? "" : " The next start of the program makes it again."),
                       ui::vbExclamation, "Database not made");
      continue;
    }
    // An existing master that could not be completed is tried again at the next start:
    // its version is set back for it.
    const Written w = writeWhole([&] { return openMaster(path); }, [m](dao::Database& db) { setMasterVersion(db, m, 0); });
    ws().close();
    std::string text = named(path) + " could not be brought up to date";
    if (w.done())
      text += ".\r\nIts version was set back, so the next start of the program will try again.";
    else if (w.saved == Written::Saved::NotKnown)
      text += ".\r\n" + common::SavedNotKnownLines(*w.error, "its version, set back so that the next start of the program tries again,", form.paths);
    else
      text += ", and its version could not be set back for the next start of the program to try again:\r\n" +
              common::DataErrorText(*w.error, form.paths);
    form.host.msgBox(text, ui::vbExclamation, "Database not up to date");
  }
  ws().close();
  return notFinished;
}

// Section 4: upgrading the masters, each by its own version. A master section 3 has just
// tried and reported is left for the next start. The new version is written in one
// transaction with the conversion and the rows the master lacks, and its outcome told.
void upgradeMasters(common::SysAdminForm& form, const std::vector<Master>& triedThisStart) {
  for (Master m : kMasters) {
    if (std::find(triedThisStart.begin(), triedThisStart.end(), m) != triedThisStart.end()) continue;
    const std::string& path = pathOf(form, m);
    std::optional<dao::Error> failed;
    const std::optional<MasterState> state = form.host.runWorkFor([&] { return readMaster(path, m, failed); });
    // Not read: left to the steps that open it (damage is noted for the next start's
    // repair), but a read the drive failed is told here, nothing written; the next start
    // reads it again.
    if (!state) {
      if (failed->number() != dao::err::DiskOrNetworkError) continue;
      form.host.msgBox(named(path) + " could not be brought up to date: its version could not be read.\r\n" +
                           common::DataErrorText(*failed, form.paths) +
                           "\r\nIts version was left as it was, so the next start of the program will try again.",
                       ui::vbExclamation, "Database not up to date");
      continue;
    }
    bool incomplete = false;
    if (!state->version) {
      // A personal master without its settings row was left by an interrupted start:
      // completed, and given the row, when it holds only tables of its schema.
      attempt([&] {
        dao::Database db = openMaster(path);
        incomplete = holdsOnlyTablesOf(db, schemaOf(m));
        db.close();
      });
      ws().close();
      if (!incomplete) continue;
    }
    if (!incomplete && *state->version >= 1) {
      // Up to date: a header and footer row it lacks is added.
      if (state->headFoot) continue;
      const Written w = writeWhole([&] { return openMaster(path); }, [](dao::Database& db) { masters::AddBlankHeadFoot(db); });
      ws().close();
      reportWrite(form, w, "The blank header and footer row has been added to " + common::PathForMessage(path),
                  "the blank header and footer row of " + common::PathForMessage(path),
                  "The next start of the program looks again and adds it where it is missing.", [&] {
                    form.host.msgBox("The blank header and footer row could not be added to " +
                                         common::PathForMessage(path) + ":\r\n" +
                                         common::DataErrorText(*w.error, form.paths) +
                                         "\r\nThe next start of the program tries again.",
                                     ui::vbExclamation, common::kDataErrorTitle);
                  });
      continue;
    }
    const bool completed = form.host.runWorkFor([&] {
      const bool made = makeMaster(m, path);
      ws().close();
      return made;
    });
    if (!completed) {
      reportNotUpToDate(form, path);
      continue;
    }
    const Written w = form.host.runWorkFor([&] {
      Written written = writeWhole([&] { return openMaster(path); }, [&](dao::Database& db) {
        if (m != Master::Personal) return db.setUserVersion(1);
        masters::AddBlankHeadFoot(db);
        if (incomplete) return addMasterSettingsRow(db, 1);
        masters::ConvertFundContributions(db);
        setFirstVersion(db, 1);
      });
      ws().close();
      return written;
    });
    reportUpgrade(form, path, w);
  }
}

// Opens the system database (and, for a file the user chose, its marker table UserNames)
// and reads it whole for damage, as it is small: a damaged one is neither completed nor
// read as a user list. 3343 when damage is found.
dao::Database openCheckedSystemDatabase(const std::string& path, bool marker) {
  dao::Database db = openSystemDatabase(path);
  if (marker) db.openRecordset("UserNames", dao::RecordsetType::Table).close();
  db.checkForDamage(true);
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
        return writeFirstRows([&made] { return openSystemDatabase(made); },
                              [](dao::Database& db) { addSystemSettingsRow(db, 1); });
      });
    } catch (const dao::Error&) {
    }
    ws().close();
    if (!ok)
      form.host.msgBox(named(path) +
                           " could not be made, and no file was left under its name. The next start of the program "
                           "makes it again.",
                       ui::vbExclamation, "Database not made");
    return;
  }

  // The version, or that the settings table has no row: nothing when it could not be read.
  std::optional<std::optional<int>> version;
  bool incomplete = false;
  attempt([&] {
    dao::Database db = openCheckedSystemDatabase(path);
    version.emplace(readVersion(db));
    // A system database without its settings row or tables was left by an interrupted start.
    incomplete = !*version && holdsOnlyTablesOf(db, builder::schemas::systemDb());
    db.close();
  });
  ws().close();
  if (!version || (!incomplete && (!*version || **version >= 1))) return;
  bool ok = false;
  try {
    ok = builder::MakeNewSysDb(path);
  } catch (const dao::Error&) {
  }
  ws().close();
  if (!ok) {
    reportNotUpToDate(form, path);
    return;
  }
  const Written w = writeWhole([&] { return openSystemDatabase(path); }, [incomplete](dao::Database& db) {
    if (incomplete) addSystemSettingsRow(db, 1);
    else setFirstVersion(db, 1);
  });
  ws().close();
  reportUpgrade(form, path, w);
}

}  // namespace startup

}  // namespace shell
