#include "users/sessions.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>

#include "common/data_errors.h"
#include "common/job_record.h"
#include "common/message_path.h"
#include "common/names.h"
#include "common/progress.h"
#include "masters/opens.h"
#include "ui/host.h"
#include "users/user_list.h"
#include "users/user_names.h"

namespace users {

namespace {

namespace names = common::names;

using Entries = std::optional<std::vector<std::string>>;

constexpr const char* kClearOneTitle = "Qarnel 2027 NetWork Clearing!";
constexpr const char* kClearAllTitle = "Qarnel 202 NetWork Clearing!";

// One of the four databases of the page, with its table of lock marks.
struct LockTable {
  const std::string& path;
  bool system;
  const char* table;
};

std::array<LockTable, 4> lockTables(const common::MasterPaths& paths) {
  return {LockTable{paths.system, true, "UserNames"}, LockTable{paths.personal, false, names::PersonalMainTable},
          LockTable{paths.trust, false, names::TrustMainTable}, LockTable{paths.company, false, names::CompanyMainTable}};
}

// The databases lockTables names, as a job's record names them.
const std::vector<common::InstalledDb> kClearedInOrder = {common::InstalledDb::System, common::InstalledDb::Personal,
                                                          common::InstalledDb::Trust, common::InstalledDb::Company};

std::string text(const dao::Recordset& rs, const char* field) { return rs.field(field).toString(); }

// True when the current row carries the table's mark: a logged-on user, or an assessment
// held open (a missing user name counts as free).
bool marked(const LockTable& t, const dao::Recordset& rs) {
  return t.system ? rs.field("LoggedOn").toBool() : !text(rs, "UserName").empty();
}

// The list entry of a marked row.
std::string entry(const LockTable& t, const dao::Recordset& rs) {
  const std::string user = text(rs, "UserName");
  if (t.system) return user;
  const std::string table = t.table;
  if (table == names::PersonalMainTable) return user + "      " + text(rs, "PERS2") + " " + text(rs, "Surname");
  if (table == names::TrustMainTable) return user + "      " + text(rs, "TrustName");
  return user + "         " + text(rs, "CompanyRegName");
}

// A marked row: its row id, the user who holds it and its list entry.
struct MarkedRow {
  std::int64_t rowid;
  std::string user;
  std::string entry;
};

// The rows of the table that carry its mark, in UserNameIndex order: one query whose WHERE
// passes every marked row (and a few that are not, such as a LoggedOn of "False", which
// `marked` then leaves out), reading only the fields of the mark and the entry. A page of
// 30,000 clients with a handful held open reads a handful of rows.
std::vector<MarkedRow> markedRows(const LockTable& t, dao::Database& db) {
  std::string fields = "rowid, [UserName]";
  if (t.system)
    fields += ", [LoggedOn]";
  else if (std::string(t.table) == names::PersonalMainTable)
    fields += ", [PERS2], [Surname]";
  else if (std::string(t.table) == names::TrustMainTable)
    fields += ", [TrustName]";
  else
    fields += ", [CompanyRegName]";
  const std::string table = std::string("[") + t.table + "]";
  std::string sql = "SELECT " + fields + " FROM " + table +
                    (t.system ? " WHERE [LoggedOn] IS NOT NULL AND [LoggedOn] <> 0" : " WHERE [UserName] <> ''") +
                    " ORDER BY ";
  const dao::TableDef def = db.tableDef(t.table);
  if (const dao::IndexDef* order = def.index("UserNameIndex"))
    for (const std::string& field : order->fields) sql += "[" + field + "], ";
  sql += "rowid";
  std::vector<MarkedRow> rows;
  dao::Recordset rs = db.openRecordset(sql, dao::RecordsetType::ForwardOnly);
  for (; !rs.eof(); rs.moveNext())
    if (marked(t, rs)) rows.push_back({static_cast<std::int64_t>(rs.field(0).toDouble()), text(rs, "UserName"), entry(t, rs)});
  rs.close();
  return rows;
}

// True when the table holds any row.
bool hasRows(const LockTable& t, dao::Database& db) {
  dao::Recordset rs = db.openRecordset(std::string("SELECT 1 FROM [") + t.table + "] LIMIT 1", dao::RecordsetType::ForwardOnly);
  const bool any = !rs.eof();
  rs.close();
  return any;
}

// Takes the mark off a row; the change is saved with the database's transaction. False
// when the row could not be written (its mark stays).
bool clearMark(const LockTable& t, dao::Database& db, std::int64_t rowid) {
  const std::string table = std::string("[") + t.table + "]";
  if (t.system)
    return db.execute("UPDATE " + table + " SET [LoggedOn] = ? WHERE rowid = ?",
                      {dao::Value::boolean(false), dao::Value::dbl(static_cast<double>(rowid))})
               .rowsAffected > 0;
  return db.execute("UPDATE " + table + " SET [UserName] = '' WHERE rowid = ?", {dao::Value::dbl(static_cast<double>(rowid))})
             .rowsAffected > 0;
}

// What a step does with one database, open exclusively: it may start the list of entries
// (then filled as far as the step gets), says whether the table has rows and counts the
// marks it cleared.
struct StepResult {
  bool hasRows = false;
  std::int64_t cleared = 0;
};
using Step = std::function<StepResult(const LockTable&, dao::Database&, Entries&)>;

// Runs `step` on each database in turn, opening it and closing it again; a step that
// `writes` runs in one transaction of its database. A database held open elsewhere or
// damaged is left out; any other failure ends the pass. The list of a database whose step
// failed keeps what it showed: the step may have ended before it read a single row, and a
// failed transaction changed none. A commit that reports an error after its change is in
// the file cleared the database all the same: its list shows what the step left, the
// error is kept, and the pass goes on.
SessionsPass forEachDatabase(const common::MasterPaths& paths, bool writes, const Step& step) {
  SessionsPass pass;
  std::size_t i = 0;
  for (const LockTable& t : lockTables(paths)) {
    const std::size_t index = i++;
    Entries& entries = pass.entries[index];
    std::int64_t cleared = 0;
    try {
      dao::Database db = t.system ? masters::openSystemDatabase(t.path)
                                  : masters::openMaster(t.path, masters::Access::Exclusive);
      std::optional<dao::Transaction> transaction;
      if (writes) transaction.emplace(db);
      const StepResult done = step(t, db, entries);
      if (done.hasRows) pass.walkedRows = true;
      cleared = done.cleared;
      if (transaction) transaction->commit();
      pass.cleared[index] = cleared;
    } catch (const dao::Error& e) {
      if (e.writtenAnyway() || e.savedNotKnown()) {
        if (e.writtenAnyway()) pass.cleared[index] = cleared;
        if (e.savedNotKnown()) entries.reset();  // the marks it holds are not known
        pass.savedWithError.push_back({t.path, e});
        continue;
      }
      if (common::IsHeldElsewhere(e)) {
        pass.heldElsewhere.push_back(t.path);
        continue;
      }
      if (common::IsDamage(e)) {
        entries.reset();
        pass.damaged.push_back(e);
        continue;
      }
      entries.reset();
      pass.failure = e;
      pass.failedIn = t.path;
      break;
    }
  }
  return pass;
}

// The entries of the marked rows of the open database's table.
StepResult listMarks(const LockTable& t, dao::Database& db, Entries& entries) {
  entries.emplace();
  for (MarkedRow& row : markedRows(t, db)) entries->push_back(std::move(row.entry));
  return {.hasRows = !entries->empty() || hasRows(t, db)};
}

// The clearing's report of a failure that ended the pass: the database where it ended and
// those after it were not cleared.
std::string notClearedText(const SessionsPass& pass, const common::MasterPaths& paths) {
  std::string text = common::DataErrorText(*pass.failure, paths) + "\r\nNothing was cleared in " +
                     common::PathForMessage(pass.failedIn);
  bool after = false, any = false;
  for (const LockTable& t : lockTables(paths)) {
    if (after) {
      text += (any ? ", " : " or in ") + common::PathForMessage(t.path);
      any = true;
    }
    after = after || t.path == pass.failedIn;
  }
  return text + ".";
}

// Fills the page's lists from a pass, then reports what it left out or ended on; a
// clearing also names the databases it cleared although saving reported an error.
void present(common::SysAdminForm& form, const SessionsPass& pass, const std::string& notDone, bool clearing) {
  ui::ListBox* lists[] = {&form.lstUsersLoggedOn, &form.lstPersDataOpen, &form.lstTrustDataOpen,
                          &form.lstCompDataOpen};
  for (std::size_t i = 0; i < pass.entries.size(); ++i) {
    if (!pass.entries[i]) continue;
    lists[i]->clear();
    for (const std::string& e : *pass.entries[i]) lists[i]->addItem(e);
  }
  if (pass.walkedRows) form.cmdOK.setEnabled(true);
  common::ReportHeldElsewhere(form.host, pass.heldElsewhere, notDone);
  for (const dao::Error& e : pass.damaged) common::ReportDataError(form.host, e, form.paths);
  for (const SessionsPass::SavedWithError& saved : pass.savedWithError)
    form.host.msgBox(saved.error.savedNotKnown()
                         ? common::SavedNotKnownText(saved.error, "the clearing of the marks in that database",
                                                     "clearing again", "the marks are still there", form.paths)
                         : common::SavedAllTheSameText(
                               saved.error, "The marks in " + common::PathForMessage(saved.path) + " have been cleared",
                               form.paths),
                     ui::vbExclamation, common::kDataErrorTitle);
  if (pass.failure && clearing)
    form.host.msgBox(notClearedText(pass, form.paths), ui::vbExclamation, common::kDataErrorTitle);
  else if (pass.failure)
    common::ReportDataError(form.host, *pass.failure, form.paths);
}

// Whether the clearing of the database at `path` was saved is not known.
bool notKnown(const SessionsPass& pass, const std::string& path) {
  for (const SessionsPass::SavedWithError& saved : pass.savedWithError)
    if (saved.path == path && saved.error.savedNotKnown()) return true;
  return false;
}

// What a clearing took off, database by database (those it reached and cleared). Where a
// database was left out (in use or damaged, named in the messages before), not reached
// after a failure, or its clearing is not known, the clearing is done in part: the text
// names those databases too.
std::string clearedText(const SessionsPass& pass, const common::MasterPaths& paths, const std::optional<std::string>& user) {
  static const char* const what[] = {"Users logged off", "Personal assessments closed", "Trust assessments closed",
                                     "Company assessments closed"};
  std::string lines, notCleared, unknown;
  std::size_t i = 0;
  for (const LockTable& t : lockTables(paths)) {
    const std::size_t index = i++;
    if (pass.entries[index])
      lines += "\r\n" + std::string(what[index]) + ": " + std::to_string(pass.cleared[index]);
    else
      (notKnown(pass, t.path) ? unknown : notCleared) += (", " + common::PathForMessage(t.path));
  }
  const bool whole = notCleared.empty() && unknown.empty();
  std::string text = (user ? "The clearing of the user '" + *user + "'" : std::string("The clearing of all logged on users")) +
                     (whole ? " has been completed:" : " has been done in part; cleared:") + lines;
  if (!unknown.empty()) text += "\r\nNot known whether cleared: " + unknown.substr(2);
  if (!notCleared.empty()) text += "\r\nNot cleared: " + notCleared.substr(2);
  return text;
}

// After a clearing's reports: what it cleared; after a failure that ended it (whose
// message names what it did not clear), only when it cleared a database before.
void presentCleared(common::SysAdminForm& form, const SessionsPass& pass, const std::optional<std::string>& user,
                    const char* title) {
  const bool reachedAny = std::any_of(pass.entries.begin(), pass.entries.end(), [](const Entries& e) { return e.has_value(); });
  if (!pass.failure || reachedAny) form.host.msgBox(clearedText(pass, form.paths, user), ui::vbInformation, title);
}

}  // namespace

SessionsPass ReadSessions(const common::MasterPaths& paths) {
  return forEachDatabase(paths, false, listMarks);
}

SessionsPass ClearSessions(const common::MasterPaths& paths, const std::optional<std::string>& user) {
  return forEachDatabase(paths, true, [&](const LockTable& t, dao::Database& db, Entries& entries) {
    StepResult done;
    if (t.system && user) {
      // The user's row (rows, should the name stand twice in other capitals) is logged
      // off; a name no longer in the table changes nothing here.
      dao::Recordset rs = db.openRecordset(t.table, dao::RecordsetType::Table);
      if (!rs.eof()) {
        rs.setIndex("UserNameIndex");
        rs.seek("=", {dao::Value::text(*user)});
        for (; !rs.noMatch() && !rs.eof() && SameUserName(text(rs, "UserName"), *user); rs.moveNext()) {
          if (!rs.field("LoggedOn").toBool()) continue;
          rs.edit();
          rs.setField("LoggedOn", false);
          rs.update();
          ++done.cleared;
        }
      }
      rs.close();
      done.hasRows = listMarks(t, db, entries).hasRows;
      return done;
    }
    entries.emplace();
    for (MarkedRow& row : markedRows(t, db)) {
      if ((!user || SameUserName(row.user, *user)) && clearMark(t, db, row.rowid)) {
        ++done.cleared;
      } else {
        entries->push_back(std::move(row.entry));
      }
    }
    done.hasRows = done.cleared > 0 || !entries->empty() || hasRows(t, db);
    return done;
  });
}

void RefreshOpenLists(common::SysAdminForm& form) {
  SessionsPass pass;
  form.host.runWork([&pass, paths = form.paths] { pass = ReadSessions(paths); });
  present(form, pass, "could not be read", false);
}

void UpdateClearUsersButton(common::SysAdminForm& form) {
  bool any = form.lstUsersLoggedOn.listCount() > 0 || form.lstPersDataOpen.listCount() > 0 ||
             form.lstTrustDataOpen.listCount() > 0 || form.lstCompDataOpen.listCount() > 0;
  common::ApplyDatabaseButtons(form, {.clearUsers = any});
}

void lstUsersLoggedOn_Click(common::SysAdminForm& form) {
  form.cmdClearSelectedUser.setEnabled(true);
  form.SelLoggedOnUser = form.lstUsersLoggedOn.text();
}

namespace {

// After a clearing: the user list shows the system database's marks as the pass left them,
// and backup and restore follow them (enabled again once nobody is marked logged on).
void followClearedMarks(common::SysAdminForm& form, const SessionsPass& pass) {
  if (!pass.entries[0] || !form.UserListRead) return;
  form.UsersLoggedOn = !pass.entries[0]->empty();
  ApplyUserListLock(form);
  if (!form.BADPATH) ApplyBackupRestoreLock(form);
}

}  // namespace

void cmdClearSelectedUser_Click(common::SysAdminForm& form) {
  form.cmdClearSelectedUser.setEnabled(false);
  const std::string user = form.SelLoggedOnUser;
  const std::string question = "You are about to Clear the selected User '" + user +
                               "'\r\nand Close Open Assessments associated with this User!!! \r\nDo you want to Continue?";
  if (form.host.msgBox(question, ui::vbYesNo, kClearOneTitle) == ui::vbYes) {
    const common::JobRecord record(form, common::RecordedJob::ClearUser, kClearedInOrder);
    SessionsPass pass;
    common::RunJobWork(form, [&pass, paths = form.paths, &user](const common::ProgressReport&) {
      pass = ClearSessions(paths, user);
    });
    present(form, pass, "were not cleared", true);
    presentCleared(form, pass, user, kClearOneTitle);
    dao::Workspace::defaultWorkspace().close();
    followClearedMarks(form, pass);
  }
  UpdateClearUsersButton(form);
}

void cmdClearUsers_Click(common::SysAdminForm& form) {
  const std::string question = "You are about Clear All Logged On users\r\nand Close Open Assessments! \r\nDo you want to Continue?";
  if (form.host.msgBox(question, ui::vbYesNo, kClearAllTitle) != ui::vbYes) return;
  SessionsPass pass;
  const common::JobRecord record(form, common::RecordedJob::ClearAllUsers, kClearedInOrder);
  common::RunJobWork(form, [&pass, paths = form.paths](const common::ProgressReport&) {
    pass = ClearSessions(paths, std::nullopt);
  });
  present(form, pass, "were not cleared", true);
  presentCleared(form, pass, std::nullopt, kClearAllTitle);
  dao::Workspace::defaultWorkspace().close();
  followClearedMarks(form, pass);
}

}  // namespace users
