// The page "Restoring after Network Failure" on a large installation: the change to its
// tab, which reads who is logged on and which assessments are held open.
//
//   build/users_bench [folder] [rounds] [clients]
//
// Builds the four network databases in the folder (a new temporary folder by default):
// the personal, trust and company masters with `clients` clients each (30,000 by
// default), every field of the main tables filled, one client in a thousand held open by
// one of seven users, and a system database where three of five users are logged on. Then,
// in each round (5 by default), it times in a process of its own, as a run of the program
// would be, the change to the page's tab on a scripted host: the four lists read and
// filled. It prints the best time over the rounds and whether the tab changes within 0.1 s
// (the target). The exit status is 0 when the runs went through, met or not, and 2 when
// the benchmark could not run. A folder given
// keeps the installation (its four databases under the names the program expects); no
// other file of the folder is touched.
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "builder/builder.h"
#include "common/master_paths.h"
#include "common/sys_admin_form.h"
#include "dao/dao.h"
#include "dao/page_cache.h"
#include "ui/scripted_host.h"
#include "users/page_change.h"

namespace fs = std::filesystem;
using namespace bench_support;

namespace {

constexpr double kTargetSeconds = 0.1;
constexpr long kClients = 30000;
constexpr long kOneHeldIn = 1000;

// Fills a master's main table with `clients` rows, every field filled; one row in
// kOneHeldIn held open by one of seven users.
void fillMain(const std::string& path, const std::string& table, const std::string& keyField, long clients) {
  sqlite3* db = nullptr;
  check(db, sqlite3_open(path.c_str(), &db), "open " + path);
  std::string names, values;
  for (const Column& c : columnsOf(db, "main", table)) {
    names += (names.empty() ? "" : ", ") + quoted(c.name);
    std::string value = valueOfType(c);
    if (c.name == keyField) value = "i";
    if (c.name == "UserName")
      value = "CASE WHEN i % " + std::to_string(kOneHeldIn) + " = 0 THEN 'clerk' || (i % 7) ELSE '' END";
    values += (values.empty() ? "" : ", ") + value;
  }
  exec(db, "BEGIN");
  exec(db, "INSERT INTO " + quoted(table) + " (" + names + ") WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
               std::to_string(clients) + ") SELECT " + values + " FROM n");
  exec(db, "COMMIT");
  sqlite3_close(db);
}

void fillUsers(const std::string& path) {
  sqlite3* db = nullptr;
  check(db, sqlite3_open(path.c_str(), &db), "open " + path);
  exec(db, "DELETE FROM UserNames");
  exec(db, "INSERT INTO UserNames (UserName, LoggedOn) VALUES ('clerk0', -1), ('clerk1', 0), ('clerk2', -1), "
           "('clerk3', 0), ('clerk4', -1)");
  sqlite3_close(db);
}

// The seconds the change to the page's tab takes; the lists are checked against what was built.
double changeTab(const std::string& folder, long clients) {
  ui::ScriptedHost host;
  common::SysAdminForm form(host, folder);
  form.paths = common::MasterPaths::inFolder(folder);
  form.SSIndexTab1.setTab(1);
  const Clock::time_point start = Clock::now();
  users::SSIndexTab1_Click(form);
  const double seconds = since(start);
  dao::Workspace::defaultWorkspace().close();
  const long held = clients / kOneHeldIn;
  if (form.lstUsersLoggedOn.listCount() != 3 || form.lstPersDataOpen.listCount() != held ||
      form.lstTrustDataOpen.listCount() != held || form.lstCompDataOpen.listCount() != held)
    throw std::runtime_error("the lists hold " + std::to_string(form.lstUsersLoggedOn.listCount()) + ", " +
                             std::to_string(form.lstPersDataOpen.listCount()) + ", " +
                             std::to_string(form.lstTrustDataOpen.listCount()) + " and " +
                             std::to_string(form.lstCompDataOpen.listCount()) + " entries, not 3 and " +
                             std::to_string(held) + " each");
  if (!host.messages().empty()) throw std::runtime_error("a message: " + host.messages()[0].text);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  sqlite3_config(SQLITE_CONFIG_PCACHE2, dao::HugePageCacheMethods());  // as the program does
  const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / ("users_bench_" + std::to_string(getpid()));
  const bool ownFolder = argc <= 1;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const long clients = argc > 3 ? std::max(1L, std::atol(argv[3])) : kClients;
  try {
    fs::create_directories(folder);
    const common::MasterPaths paths = common::MasterPaths::inFolder(folder.string());
    removeDatabases({paths.system, paths.personal, paths.trust, paths.company});
    const Clock::time_point start = Clock::now();
    if (!builder::MakeNewSysDb(paths.system) || !builder::MakeNewDb(paths))
      throw std::runtime_error("the databases could not be built in " + folder.string());
    dao::Workspace::defaultWorkspace().close();
    fillUsers(paths.system);
    fillMain(paths.personal, "Qarn2027", "DCLNO", clients);
    fillMain(paths.trust, "TRUSTDetails", "TDCLNO", clients);
    fillMain(paths.company, "CompanyDetails", "CDCLNO", clients);
    std::printf("installation of %ld clients of each kind built in %.1f s\n", clients, since(start));

    double best = std::numeric_limits<double>::infinity();
    for (int round = 0; round < rounds; ++round)
      best = std::min(best, inOwnProcess([&] { return changeTab(folder.string(), clients); }));
    keepInputsOnly({paths.system, paths.personal, paths.trust, paths.company}, {});
    std::printf("tab \"Restoring after Network Failure\" changed in %.3f s (best of %d rounds)\n", best, rounds);
    const bool met = best <= kTargetSeconds;
    std::printf("target (%ld clients within %.1f s): %s\n", clients, kTargetSeconds, met ? "met" : "NOT met");
    if (ownFolder) fs::remove_all(folder);
    return 0;  // a missed target is told above; the runs themselves went through
  } catch (const std::exception& e) {
    std::fprintf(stderr, "users_bench: %s\n", e.what());
    if (ownFolder) fs::remove_all(folder);
    return 2;
  }
}
