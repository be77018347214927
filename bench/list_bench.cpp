// The list of last year's clients, filled in the window.
//
//   build/list_bench [folder] [rounds] [sizes...]
//
// For each size (10,000 and 20,000 clients by default) it builds, in the folder (a new
// temporary folder by default), last year's personal database of that many clients, every
// field filled (as import_bench builds it). Then, in each round (5 by default), it times in
// a process of its own, as a run of the program would be, the locate of that file on the
// previous-year page: the window (on Qt's offscreen platform, at 1024 x 768) shows the
// page, the click on "Locate" chooses the file, and the clock stops when the list holds
// every client and the window has drawn it. It prints the best time of each size over the
// rounds and the growth of the time from the smallest size to the largest, and whether the
// targets are met: the list of 10,000 clients (or of the smallest size, where there is none
// of 10,000) fills within 0.5 s and twice the clients take at most 2.5 x the time. The exit
// status is 0 when the runs went through, met or not, and 2 when the benchmark could not run. A folder given keeps last year's file of each
// size, in a folder named by the size, for a locate from the window; no other file of the
// folder is touched.
#include <QApplication>
#include <QListView>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/form_view.h"
#include "app/qt_host.h"
#include "bench_support.h"
#include "dao/page_cache.h"
#include "common/sys_admin_form.h"
#include "dao/dao.h"
#include "import/handlers.h"
#include "last_year_files.h"

namespace fs = std::filesystem;
using namespace bench_support;

namespace {

constexpr double kTargetSeconds = 0.5;
constexpr long kTargetClients = 10000;
// Twice the clients within this many times the time.
constexpr double kDoubleGrowth = 2.5;

// The program's window services, but for the file dialog, which chooses the given file.
class ChoosingHost : public app::QtHost {
 public:
  explicit ChoosingHost(std::string chosen) : chosen_(std::move(chosen)) {}
  std::optional<std::string> openFileDialog(const ui::FileDialogRequest&) override { return chosen_; }

 private:
  std::string chosen_;
};

// The seconds from the click on "Locate" to the list of `clients` clients drawn.
double locateInTheWindow(const std::string& lastYear, long clients) {
  int argc = 3;
  char name[] = "list_bench", option[] = "-platform", platform[] = "offscreen";
  char* argv[] = {name, option, platform, nullptr};
  QApplication application(argc, argv);
  ChoosingHost host(lastYear);
  // The program's folder, where the locate writes its path file: one of the run's own.
  const fs::path programFolder = fs::temp_directory_path() / ("list_bench_program_" + std::to_string(getpid()));
  fs::create_directories(programFolder);
  common::SysAdminForm form(host, programFolder.string());
  InstallImportHandlers(form);
  form.ImportKind = common::PrevYearImport::Personal;
  app::FormView view(form);
  view.resize(1024, 768);
  view.show();
  form.SSIndexTab1.setTab(2);
  form.SSIndexTab2.setTab(1);
  form.cmdContinueImport.click();
  QApplication::processEvents();
  auto* list = view.findChild<QListView*>("lstPrevYear");
  if (!list || !list->isVisible()) throw std::runtime_error("the list of last year's clients is not shown");

  const Clock::time_point start = Clock::now();
  form.cmdLocateDB.click();
  QApplication::processEvents();
  list->repaint();
  const double seconds = since(start);
  dao::Workspace::defaultWorkspace().close();
  fs::remove_all(programFolder);
  if (list->model()->rowCount() != clients || form.lstPrevYear.listCount() != clients)
    throw std::runtime_error("the list holds " + std::to_string(list->model()->rowCount()) + " clients, not " +
                             std::to_string(clients));
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  sqlite3_config(SQLITE_CONFIG_PCACHE2, dao::HugePageCacheMethods());  // as the program does
  fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / ("list_bench_" + std::to_string(getpid()));
  const bool ownFolder = argc <= 1;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  std::vector<long> sizes;
  for (int i = 3; i < argc; ++i) sizes.push_back(std::max(1L, std::atol(argv[i])));
  if (sizes.empty()) sizes = {kTargetClients, 2 * kTargetClients};
  std::sort(sizes.begin(), sizes.end());
  try {
    std::map<long, double> best;
    for (long clients : sizes) {
      const fs::path dir = folder / std::to_string(clients);
      fs::create_directories(dir);
      const std::string lastYear = (dir / "Qarn2026LAN.MDB").string();
      removeDatabases({lastYear});
      const Clock::time_point start = Clock::now();
      buildLastYear(lastYear, clients);
      dao::Workspace::defaultWorkspace().close();  // nothing open when a run's process starts
      std::printf("%ld clients: last year's database built in %.2f s (%.1f MB)\n", clients, since(start),
                  static_cast<double>(fs::file_size(lastYear)) / 1e6);
      double& time = best[clients] = std::numeric_limits<double>::infinity();
      for (int round = 0; round < rounds; ++round)
        time = std::min(time, inOwnProcess([&] { return locateInTheWindow(lastYear, clients); }));
      keepInputsOnly({lastYear}, {});
      std::printf("  list filled in %.3f s (best of %d rounds)\n", time, rounds);
    }

    const long smallest = sizes.front(), largest = sizes.back();
    const long target = best.count(kTargetClients) ? kTargetClients : smallest;
    bool met = best[target] <= kTargetSeconds;
    if (largest != smallest) {
      const double growth = best[largest] / best[smallest];
      std::printf("%ld -> %ld clients: %.2f x the time for %.2f x the rows\n", smallest, largest, growth,
                  static_cast<double>(largest) / static_cast<double>(smallest));
      if (largest == 2 * smallest) met = met && growth <= kDoubleGrowth;
    }
    std::printf("targets (%ld clients within %.1f s; twice the clients within %.1f x the time): %s\n", target,
                kTargetSeconds, kDoubleGrowth, met ? "met" : "NOT met");
    if (ownFolder) fs::remove_all(folder);
    return 0;  // a missed target is told above; the runs themselves went through
  } catch (const std::exception& e) {
    std::fprintf(stderr, "list_bench: %s\n", e.what());
    if (ownFolder) fs::remove_all(folder);
    return 2;
  }
}
