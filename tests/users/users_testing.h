// A form on a scripted host over real system and master databases in a fresh folder,
// with the user and session handlers installed, and helpers to seed and read the lock
// fields.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/settings.h"
#include "common/sys_admin_form.h"
#include "dao/dao.h"
#include "support/built_once.h"
#include "support/temp_dir.h"
#include "ui/scripted_host.h"
#include "users/handlers.h"

namespace users_testing {

using Name = std::optional<std::string>;  // nullopt: a missing (Null) user name

struct UserRow {
  Name name;
  bool loggedOn = false;
  bool operator==(const UserRow&) const = default;
};

inline dao::Value nameValue(const Name& n) { return n ? dao::Value::text(*n) : dao::Value::null(); }
inline Name nameOf(const dao::Value& v) { return v.isNull() ? Name() : Name(v.toString()); }

inline dao::Database open(const std::string& path, bool system) {
  return dao::Workspace::defaultWorkspace().openDatabase(path, {dao::OpenMode::Shared, system ? common::passwordConnect() : std::string()});
}

// Runs statements on a database and closes it again.
inline void exec(const std::string& path, bool system, const std::string& sql,
                 const std::vector<std::vector<dao::Value>>& rows = {{}}) {
  dao::Database db = open(path, system);
  for (const auto& params : rows) db.execute(sql, params);
  db.close();
}

// The rows of one query, each as its columns' values.
inline std::vector<std::vector<dao::Value>> query(const std::string& path, bool system, const std::string& sql) {
  dao::Database db = open(path, system);
  dao::Recordset rs = db.openRecordset(sql);
  std::vector<std::vector<dao::Value>> rows;
  for (; !rs.eof(); rs.moveNext()) {
    std::vector<dao::Value> row;
    for (int i = 0; i < rs.fieldCount(); ++i) row.push_back(rs.field(i));
    rows.push_back(row);
  }
  db.close();
  return rows;
}

class UsersTest : public ::testing::Test {
 protected:
  testing_support::TempDir dir;
  ui::ScriptedHost host;
  common::SysAdminForm form{host, dir.path().string()};

  // Puts a new system database in place, and the three masters when asked.
  void build(bool masters) {
    form.paths.system = dir.file("SysAdmin2027.mdb");
    form.paths.personal = dir.file("Qarn2027Lan.mdb");
    form.paths.trust = dir.file("QarnTrust2027Lan.Mdb");
    form.paths.company = dir.file("QarnCompany2027Lan.Mdb");
    common::MasterPaths wanted{.system = form.paths.system};
    if (masters) {
      wanted.personal = form.paths.personal;
      wanted.trust = form.paths.trust;
      wanted.company = form.paths.company;
    }
    testing_support::copyNewDatabases(wanted);
    dao::Workspace::defaultWorkspace().close();
    users::InstallUserHandlers(form);
  }

  void TearDown() override {
    dao::Workspace::defaultWorkspace().close();
    dao::setWaitLimit(std::chrono::seconds(30));
  }

  // How long a job waits for other workstations, set as the administrator sets it.
  void setWait(int seconds) {
    std::ofstream(form.inProgramFolder(common::kSettingsFile)) << "BusyWaitSeconds=" << seconds << "\r\n";
    common::loadSettings(form.programFolder);
  }

  // Each line the waiting line showed while the window was kept alive, once each time: the
  // job's work on a thread of its own, the window's loop turning while it waits.
  std::vector<std::string> waitingLines;
  void noteWaitingLines() {
    host.runWorkOnAThread(std::chrono::milliseconds(5));
    host.duringLoop = [this] {
      if (form.lblWaiting.visible() && (waitingLines.empty() || waitingLines.back() != form.lblWaiting.caption()))
        waitingLines.push_back(form.lblWaiting.caption());
    };
  }

  void seedUsers(const std::vector<UserRow>& rows) {
    std::vector<std::vector<dao::Value>> params;
    for (const UserRow& r : rows) params.push_back({nameValue(r.name), dao::Value::boolean(r.loggedOn)});
    exec(form.paths.system, true, "DELETE FROM UserNames");
    if (!params.empty()) exec(form.paths.system, true, "INSERT INTO UserNames (UserName, LoggedOn) VALUES (?, ?)", params);
  }

  // UserNames in name order.
  std::vector<UserRow> users() {
    std::vector<UserRow> out;
    for (auto& row : query(form.paths.system, true, "SELECT UserName, LoggedOn FROM UserNames ORDER BY UserName, rowid"))
      out.push_back({nameOf(row[0]), row[1].toBool()});
    return out;
  }

  // Brings the page to the front as the user, so that its page change runs (the page
  // shown before is left quietly first when it is the same one).
  void showPage(int page) {
    if (form.SSIndexTab1.tab() == page) {
      auto handler = std::move(form.SSIndexTab1.onClick);
      form.SSIndexTab1.onClick = nullptr;
      form.SSIndexTab1.setTab(page == 0 ? 1 : 0);
      form.SSIndexTab1.onClick = std::move(handler);
    }
    form.SSIndexTab1.selectTabByUser(page);
  }

  std::vector<std::string> items(const ui::ListBox& list) {
    std::vector<std::string> out;
    for (const auto& i : list.items()) out.push_back(i.text);
    return out;
  }
};

}  // namespace users_testing
