// The progress bar of the whole trust and company imports follows the rows the data layer
// reads and writes, also inside the statements that carry every row at once: from 0, in
// many steps, never back, past three quarters before the records' own steps take it to the
// end, into an empty master and appending to a full one.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "builder/builder.h"
#include "common/sys_admin_form.h"
#include "dao/dao.h"
#include "import/company/company_import.h"
#include "import/trust/trust_import.h"
#include "support/last_year.h"
#include "support/temp_dir.h"
#include "ui/scripted_host.h"
#include "../../bench/client_files.h"

namespace {

constexpr long kClients = 300;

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
       [](common::SysAdminForm& form, const std::string& p) { form.PrevDBPath = p; },
       imports::trust::ImportWholeTrustDatabase, "TRUSTDetails"},
      {"whole company import", [](const std::string& p) { testing_support::makeLastYearCompany(p); }, {"CDCLNO"},
       [](common::SysAdminForm& form, const std::string& p) { form.PrevCompanyDBPath = p; },
       imports::company::ImportWholeCompanyDatabase, "CompanyDetails"},
  };
  return all;
}

// While each import works, the data layer pumps the window from inside its statements
// (here at every look it takes); the bar as the pumps painted it takes many values. The
// second run appends to the master the first filled, the bar full from the first.
TEST(BarMovesTest, TheBarOfEveryWholeImportMovesWithTheRowsFromZero) {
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
    host.pumpDuringWork(std::chrono::milliseconds(0));
    std::vector<int> atPumps;
    host.duringPump = [&] { atPumps.push_back(form.HScroll2.value()); };
    for (const bool append : {false, true}) {
      SCOPED_TRACE(append ? "appending" : "into the empty master");
      form.HScroll2.setValue(32767);  // as a run before this one left it
      bar.clear();
      atPumps.clear();
      host.clearRecord();
      job.click(form);
      dao::Workspace::defaultWorkspace().close();
      ASSERT_EQ(host.messages().size(), 1u);
      EXPECT_EQ(host.messages()[0].text.rfind("The Transfer has been completed.", 0), 0u) << host.messages()[0].text;
      ASSERT_FALSE(bar.empty());
      EXPECT_EQ(bar.front(), 0);
      EXPECT_EQ(bar.back(), 32767);
      EXPECT_TRUE(std::is_sorted(bar.begin(), bar.end()));
      // The pumps before the bar was shown see the last run's bar: from the first at 0 on.
      const auto shown = std::find(atPumps.begin(), atPumps.end(), 0);
      const std::set<int> painted(shown, atPumps.end());
      EXPECT_GE(painted.size(), 20u) << atPumps.size() << " pumps";
      EXPECT_TRUE(std::is_sorted(shown, atPumps.end()));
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
