#include "users/sessions.h"

#include <functional>
#include <optional>

#include "common/data_errors.h"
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

// Takes the mark off the current row; the change is saved with the database's transaction.
void clearMark(const LockTable& t, dao::Recordset& rs) {
  rs.edit();
  if (t.system) {
    rs.setField("LoggedOn", false);
  } else {
    rs.setField("UserName", "");
  }
  rs.update();
}

// Visits every row of a table once, in UserNameIndex order; true when the table had rows.
// The walk stays correct when `visit` changes the user name it is ordered by.
bool walk(dao::Recordset& rs, const std::function<void()>& visit) {
  rs.setIndex("UserNameIndex");  // also goes back to the first row
  if (rs.eof()) return false;
  for (; !rs.eof(); rs.moveNext()) visit();
  return true;
}

// What a step does with one database's table, open exclusively: it may start the list of
// entries (then filled as far as the step gets) and says whether it walked rows.
using Step = std::function<void(const LockTable&, dao::Recordset&, Entries&, bool& walkedRows)>;

// Runs `step` on each database in turn, opening it and its table and closing both again;
// a step that `writes` runs in one transaction of its database. A database held open
// elsewhere or damaged is left out; any other failure ends the pass. The list of a
// database whose step failed keeps what it showed: the step may have ended before it read
// a single row, and a failed transaction changed none. A commit that reports an error
// after its change is in the file cleared the database all the same: its list shows what
// the step left, the error is kept, and the pass goes on.
SessionsPass forEachDatabase(const common::MasterPaths& paths, bool writes, const Step& step) {
  SessionsPass pass;
  std::size_t i = 0;
  for (const LockTable& t : lockTables(paths)) {
    Entries& entries = pass.entries[i++];
    try {
      dao::Database db = t.system ? masters::openSystemDatabase(t.path)
                                  : masters::openMaster(t.path, masters::Access::Exclusive);
      std::optional<dao::Transaction> transaction;
      if (writes) transaction.emplace(db);
      dao::Recordset rs = db.openRecordset(t.table, dao::RecordsetType::Table);
      bool walked = false;
      step(t, rs, entries, walked);
      if (walked) pass.walkedRows = true;
      rs.close();
      if (transaction) transaction->commit();
    } catch (const dao::Error& e) {
      if (e.writtenAnyway() || e.savedNotKnown()) {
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

// The entries of the marked rows of the open table.
bool listMarks(const LockTable& t, dao::Recordset& rs, Entries& entries) {
  entries.emplace();
  return walk(rs, [&] {
    if (marked(t, rs)) entries->push_back(entry(t, rs));
  });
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
                         :"The marks in " + common::PathForMessage(saved.path) +
                         " have been cleared: the database holds the change, although saving it reported an error:\r\n" +
                         common::DataErrorText(saved.error, form.paths),
                     ui::vbExclamation, common::kDataErrorTitle);
  if (pass.failure && clearing)
    form.host.msgBox(notClearedText(pass, form.paths), ui::vbExclamation, common::kDataErrorTitle);
  else if (pass.failure)
    common::ReportDataError(form.host, *pass.failure, form.paths);
}

}  // namespace

SessionsPass ReadSessions(const common::MasterPaths& paths) {
  return forEachDatabase(paths, false, [](const LockTable& t, dao::Recordset& rs, Entries& entries, bool& walked) {
    walked = listMarks(t, rs, entries);
  });
}

SessionsPass ClearSessions(const common::MasterPaths& paths, const std::optional<std::string>& user) {
  return forEachDatabase(paths, true, [&](const LockTable& t, dao::Recordset& rs, Entries& entries, bool& walked) {
    if (!user) {
      entries.emplace();
      walked = walk(rs, [&] {
        if (marked(t, rs)) clearMark(t, rs);
      });
    } else if (t.system) {
      // The user's row (rows, should the name stand twice in other capitals) is logged
      // off; a name no longer in the table changes nothing here.
      if (!rs.eof()) {
        rs.setIndex("UserNameIndex");
        rs.seek("=", {dao::Value::text(*user)});
        for (; !rs.noMatch() && !rs.eof() && SameUserName(text(rs, "UserName"), *user); rs.moveNext()) {
          if (rs.field("LoggedOn").toBool()) clearMark(t, rs);
        }
      }
      walked = listMarks(t, rs, entries);
    } else {
      entries.emplace();
      walked = walk(rs, [&] {
        const std::string holder = text(rs, "UserName");
        if (holder.empty()) return;
        if (SameUserName(holder, *user)) {
          clearMark(t, rs);
        } else {
          entries->push_back(entry(t, rs));
        }
      });
    }
  });
}

void RefreshOpenLists(common::SysAdminForm& form) {
  present(form, ReadSessions(form.paths), "could not be read", false);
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
  if (form.host.msgBox(question, ui::vbYesNo, "Qarnel 2027 NetWork Clearing!") == ui::vbYes) {
    common::WaitingShown waits(form);
    const SessionsPass pass = ClearSessions(form.paths, user);
    present(form, pass, "were not cleared", true);
    dao::Workspace::defaultWorkspace().close();
    followClearedMarks(form, pass);
  }
  UpdateClearUsersButton(form);
}

void cmdClearUsers_Click(common::SysAdminForm& form) {
  const std::string question = "You are about Clear All Logged On users\r\nand Close Open Assessments! \r\nDo you want to Continue?";
  if (form.host.msgBox(question, ui::vbYesNo, "Qarnel 202 NetWork Clearing!") != ui::vbYes) return;
  SessionsPass pass;
  {
    common::WaitingShown waits(form);
    pass = ClearSessions(form.paths, std::nullopt);
    present(form, pass, "were not cleared", true);
  }
  dao::Workspace::defaultWorkspace().close();
  followClearedMarks(form, pass);
}

}  // namespace users
