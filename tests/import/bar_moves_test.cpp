// The progress bar of the whole trust and company imports follows the rows the data layer
// reads and writes, also inside the statements that carry every row at once: from 0, in
// many steps, never back (never first where the last run left it), past three quarters
// before the records' own steps take it to the end, into an empty master and appending to a
// full one.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "builder/builder.h"
#include "common/progress.h"
#include "common/sys_admin_form.h"
#include "dao/dao.h"
#include "import/prev_year.h"
#include "import/registry.h"
#include "support/last_year.h"
#include "support/temp_dir.h"
#include "support/window_thread_reads.h"
#include "ui/scripted_host.h"
#include "../../bench/client_files.h"

namespace {

// Enough rows that the last quarter of the bar lasts many of the window's ticks on a busy
// machine (at 300 it lasted one or two).
constexpr long kClients = 3000;

struct Job {
  const char* name;
  std::function<void(const std::string& path)> makeLastYear;  // empty, of its kind
  std::vector<std::string> clientColumns;
  std::function<void(common::SysAdminForm&, const std::string& lastYear)> point;  // the form at last year's file
  std::function<void(common::SysAdminForm&)> click;
  const char* mainTable;
};

const std::vector<Job>& jobs() {
  static const std::vector<Job> all = {
      {"whole trust import", [](const std::string& p) { testing_support::makeLastYearTrust(p); }, {"TDCLNO"},
       [](common::SysAdminForm& form, const std::string& p) {
         form.PrevDBPath = p;
         form.ImportKind = common::PrevYearImport::Trust;
       },
       imports::cmdImpWholeDB_Click, "TRUSTDetails"},
      {"whole company import", [](const std::string& p) { testing_support::makeLastYearCompany(p); }, {"CDCLNO"},
       [](common::SysAdminForm& form, const std::string& p) {
         form.PrevCompanyDBPath = p;
         form.ImportKind = common::PrevYearImport::Company;
       },
       imports::cmdImpWholeDB_Click, "CompanyDetails"},
  };
  return all;
}

// While each import works on its thread, the window shows the bar at every pump (here every
// millisecond); the bar as the pumps painted it takes many values. The
// second run appends to the master the first filled, the bar full from the first.
TEST(BarMovesTest, TheBarOfEveryWholeImportMovesWithTheRowsFromZero) {
  imports::RegisterImports();
  for (const Job& job : jobs()) {
    SCOPED_TRACE(job.name);
    testing_support::TempDir dir;
    const std::string lastYear = dir.file("last year.mdb");
    job.makeLastYear(lastYear);
    dao::Workspace::defaultWorkspace().close();
    bench_support::fillClientTables(lastYear, job.clientColumns, kClients);
    ui::ScriptedHost host;
    common::SysAdminForm form{host, dir.path().string()};
    form.paths = common::MasterPaths::inFolder(dir.path().string());
    ASSERT_TRUE(builder::MakeNewDb(form.paths));
    dao::Workspace::defaultWorkspace().close();
    job.point(form, lastYear);
    std::vector<int> bar;
    form.HScroll2.onChange = [&] { bar.push_back(form.HScroll2.value()); };
    // As in the program: the work on a thread of its own, the window showing its bar.
    host.runWorkOnAThread(std::chrono::milliseconds(1));
    std::vector<int> atPumps;
    host.duringLoop = [&] { atPumps.push_back(form.HScroll2.value()); };
    for (const bool append : {false, true}) {
      SCOPED_TRACE(append ? "appending" : "into the empty master");
      form.HScroll2.setValue(32767);  // as a run before this one left it
      bar.clear();
      atPumps.clear();
      host.clearRecord();
      {
        // Nor does the window's thread touch a file meanwhile.
        const testing_support::WindowThreadReads reads;
        job.click(form);
        EXPECT_EQ(reads.onWindowThread(), 0);
      }
      dao::Workspace::defaultWorkspace().close();
      ASSERT_EQ(host.messages().size(), 1u);
      EXPECT_EQ(host.messages()[0].text.rfind("The Transfer has been completed.", 0), 0u) << host.messages()[0].text;
      ASSERT_FALSE(bar.empty());
      EXPECT_EQ(bar.front(), 0);
      EXPECT_EQ(bar.back(), 32767);
      EXPECT_TRUE(std::is_sorted(bar.begin(), bar.end()));
      // No pump shows the last run's bar: from the first pump on it is at 0 and moves on.
      ASSERT_FALSE(atPumps.empty());
      EXPECT_EQ(atPumps.front(), 0);
      // As many values as the work's pace gives the window's ticks: several, at any pace.
      const std::set<int> painted(atPumps.begin(), atPumps.end());
      EXPECT_GE(painted.size(), 5u) << atPumps.size() << " pumps";
      EXPECT_TRUE(std::is_sorted(atPumps.begin(), atPumps.end()));
      // The rows carry the bar past three quarters: the steps of the records come at the end.
      EXPECT_TRUE(std::any_of(painted.begin(), painted.end(), [](int v) { return v > 24575 && v < 32767; }));
      EXPECT_EQ(testing_support::queryRows(job.mainTable == std::string("TRUSTDetails") ? form.paths.trust
                                                                                         : form.paths.company,
                                           std::string("SELECT count(*) FROM ") + job.mainTable)[0][0]
                    .toLong(),
                (append ? 2 : 1) * kClients);
    }
  }
}

}  // namespace
