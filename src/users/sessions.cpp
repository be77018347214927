#include "users/sessions.h"

#include <functional>
#include <string>
#include <vector>

#include "common/data_errors.h"
#include "common/names.h"
#include "masters/opens.h"
#include "ui/host.h"
#include "users/user_names.h"

namespace users {

namespace {

namespace names = common::names;

dao::Workspace& ws() { return dao::Workspace::defaultWorkspace(); }

// One of the four databases of the page, with its table of lock marks and its list.
struct LockTable {
  const std::string& path;
  bool system;
  const char* table;
  ui::ListBox& list;
};

std::vector<LockTable> lockTables(common::SysAdminForm& form) {
  return {{form.paths.system, true, "UserNames", form.lstUsersLoggedOn},
          {form.paths.personal, false, names::PersonalMainTable, form.lstPersDataOpen},
          {form.paths.trust, false, names::TrustMainTable, form.lstTrustDataOpen},
          {form.paths.company, false, names::CompanyMainTable, form.lstCompDataOpen}};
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
  std::string table = t.table;
  if (table == names::PersonalMainTable) return user + "      " + text(rs, "PERS2") + " " + text(rs, "Surname");
  if (table == names::TrustMainTable) return user + "      " + text(rs, "TrustName");
  return user + "         " + text(rs, "CompanyRegName");
}

// Takes the mark off the current row; the change is saved at once.
void clearMark(const LockTable& t, dao::Recordset& rs) {
  rs.edit();
  if (t.system) {
    rs.setField("LoggedOn", false);
  } else {
    rs.setField("UserName", "");
  }
  rs.update();
}

// Opens the database exclusively and its table as a table recordset, runs `work` on it
// and closes both, also when `work` fails.
void withTable(const LockTable& t, const std::function<void(dao::Recordset&)>& work) {
  dao::Database db;
  try {
    db = t.system ? masters::openSystemDatabase(t.path) : masters::openMaster(t.path, masters::Access::Exclusive);
    dao::Recordset rs = db.openRecordset(t.table, dao::RecordsetType::Table);
    work(rs);
    rs.close();
    db.close();
  } catch (const dao::Error&) {
    db.close();
    throw;
  }
}

// Visits every row of a table that has rows once, in UserNameIndex order, then enables
// cmdOK. The walk stays correct when `visit` changes the user name it is ordered by.
void walk(common::SysAdminForm& form, dao::Recordset& rs, const std::function<void()>& visit) {
  rs.setIndex("UserNameIndex");  // also goes back to the first row
  if (rs.eof()) return;
  for (; !rs.eof(); rs.moveNext()) visit();
  form.cmdOK.setEnabled(true);
}

// Runs `step` on each database in turn. A database held open elsewhere is left out and
// named at the end; any other failure is reported and ends the run.
void forEachDatabase(common::SysAdminForm& form, const std::string& notDone,
                     const std::function<void(const LockTable&)>& step) {
  std::vector<std::string> heldElsewhere;
  for (const LockTable& t : lockTables(form)) {
    try {
      step(t);
    } catch (const dao::Error& e) {
      if (common::IsHeldElsewhere(e)) {
        heldElsewhere.push_back(t.path);
        continue;
      }
      common::ReportHeldElsewhere(form.host, heldElsewhere, notDone);
      common::ReportDataError(form.host, e);
      return;
    }
  }
  common::ReportHeldElsewhere(form.host, heldElsewhere, notDone);
}

// Fills the list from the open table (the list is emptied first).
void fillList(common::SysAdminForm& form, const LockTable& t, dao::Recordset& rs) {
  t.list.clear();
  walk(form, rs, [&] {
    if (marked(t, rs)) t.list.addItem(entry(t, rs));
  });
}

}  // namespace

void RefreshOpenLists(common::SysAdminForm& form) {
  forEachDatabase(form, "could not be read", [&](const LockTable& t) {
    withTable(t, [&](dao::Recordset& rs) { fillList(form, t, rs); });
  });
}

void UpdateClearUsersButton(common::SysAdminForm& form) {
  bool any = form.lstUsersLoggedOn.listCount() > 0 || form.lstPersDataOpen.listCount() > 0 ||
             form.lstTrustDataOpen.listCount() > 0 || form.lstCompDataOpen.listCount() > 0;
  form.cmdClearUsers.setEnabled(any);
}

void lstUsersLoggedOn_Click(common::SysAdminForm& form) {
  form.cmdClearSelectedUser.setEnabled(true);
  form.SelLoggedOnUser = form.lstUsersLoggedOn.text();
}

void cmdClearSelectedUser_Click(common::SysAdminForm& form) {
  form.cmdClearSelectedUser.setEnabled(false);
  const std::string user = form.SelLoggedOnUser;
  const std::string question = "You are about to Clear the selected User '" + user +
                               "'\r\nand Close Open Assessments associated with this User!!! \r\nDo you want to Continue?";
  if (form.host.msgBox(question, ui::vbYesNo, "Qarnel 2027 NetWork Clearing!") == ui::vbYes) {
    forEachDatabase(form, "were not cleared", [&](const LockTable& t) {
      withTable(t, [&](dao::Recordset& rs) {
        if (t.system) {
          // The user's row (rows, should the name stand twice in other capitals) is logged
          // off; a name no longer in the table changes nothing here.
          if (!rs.eof()) {
            rs.setIndex("UserNameIndex");
            rs.seek("=", {dao::Value::text(user)});
            for (; !rs.noMatch() && !rs.eof() && SameUserName(text(rs, "UserName"), user); rs.moveNext()) {
              if (rs.field("LoggedOn").toBool()) clearMark(t, rs);
            }
          }
          fillList(form, t, rs);
        } else {
          t.list.clear();
          walk(form, rs, [&] {
            const std::string holder = text(rs, "UserName");
            if (holder.empty()) return;
            if (SameUserName(holder, user)) {
              clearMark(t, rs);
            } else {
              t.list.addItem(entry(t, rs));
            }
          });
        }
      });
    });
    ws().close();
  }
  UpdateClearUsersButton(form);
}

void cmdClearUsers_Click(common::SysAdminForm& form) {
  const std::string question = "You are about Clear All Logged On users\r\nand Close Open Assessments! \r\nDo you want to Continue?";
  if (form.host.msgBox(question, ui::vbYesNo, "Qarnel 202 NetWork Clearing!") != ui::vbYes) return;
  forEachDatabase(form, "were not cleared", [&](const LockTable& t) {
    withTable(t, [&](dao::Recordset& rs) {
      t.list.clear();
      walk(form, rs, [&] {
        if (marked(t, rs)) clearMark(t, rs);
      });
    });
  });
  ws().close();
}

}  // namespace users
