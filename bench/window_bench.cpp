// Jobs run from their buttons in the program's own window, and how alive the window stays.
//
//   build/window_bench [folder] [clients]
//
// It starts the program in a program folder of its own inside the folder (a new temporary
// folder by default): the main frame, the administration form and Qt's main window as
// main() makes them, on Qt's offscreen platform, the start-up making the masters. Last
// year's personal database of `clients` clients (10,000 by default, every field filled,
// as import_bench builds it) lies beside it. Then it runs, each from its button as the
// administrator does: the locate of last year's file (the list of its clients filled),
// and the whole personal import, twice (into the empty master, then appending). A timer
// of 10 ms notes the longest time between two of its ticks (the longest time the window
// went without an event pump) during each job; the values the progress bar took are
// sampled at every tick; the process's resident memory (RSS) is read before and after each
// job. The exit status is 0 when no job left the window without a pump for more than
// 100 ms, the bar of each import started from 0, took at least 20 values and ended full,
// and after each job the process holds at most 20 MiB more than before it; 1 when not; 2
// when the benchmark could not run. A folder given keeps last year's file (Qarn2026LAN.MDB),
// for a run from the window; no other file of the folder is touched.
#include <QApplication>
#include <QElapsedTimer>
#include <QProgressBar>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/main_window.h"
#include "app/qt_host.h"
#include "bench_support.h"
#include "common/sys_admin_form.h"
#include "dao/dao.h"
#include "dao/page_cache.h"
#include "import/import_end.h"
#include "last_year_files.h"
#include "shell/main_frame.h"
#include "shell/startup.h"
#include "ui/host.h"

namespace fs = std::filesystem;
using namespace bench_support;

namespace {

constexpr long kClients = 10000;
constexpr double kMostWithoutPumpMs = 100;
constexpr double kMostMemoryKeptMiB = 20;
constexpr std::size_t kLeastBarValues = 20;

// The program's window services, but for its modal boxes and dialogs: a file dialog
// chooses the given file, a message box is noted and answered with its first button.
class BenchHost : public app::QtHost {
 public:
  std::string chosen;
  std::vector<std::string> messages;
  std::optional<std::string> openFileDialog(const ui::FileDialogRequest&) override { return chosen; }
  int msgBox(const std::string& text, int style, const std::string&) override {
    messages.push_back(text);
    return ui::answersOf(style).front();
  }
};

double residentMiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

struct JobFigures {
  double seconds = 0;
  double longestGapMs = 0;
  std::vector<int> bar;  // each value the bar showed at a tick, in order
  double memoryBefore = 0, memoryAfter = 0;
};

// Runs `click` with the 10 ms timer going.
JobFigures watched(QProgressBar* bar, const std::function<void()>& click) {
  JobFigures f;
  QApplication::processEvents();
  f.memoryBefore = residentMiB();
  QElapsedTimer sinceTick;
  QTimer timer;
  timer.setInterval(10);
  QObject::connect(&timer, &QTimer::timeout, [&] {
    f.longestGapMs = std::max(f.longestGapMs, static_cast<double>(sinceTick.nsecsElapsed()) / 1e6);
    sinceTick.restart();
    if (bar && (f.bar.empty() || f.bar.back() != bar->value())) f.bar.push_back(bar->value());
  });
  const Clock::time_point start = Clock::now();
  sinceTick.start();
  timer.start();
  click();
  f.longestGapMs = std::max(f.longestGapMs, static_cast<double>(sinceTick.nsecsElapsed()) / 1e6);
  timer.stop();
  f.seconds = since(start);
  if (bar && (f.bar.empty() || f.bar.back() != bar->value())) f.bar.push_back(bar->value());
  QApplication::processEvents();
  f.memoryAfter = residentMiB();
  return f;
}

bool report(const char* job, const JobFigures& f, bool movesBar) {
  std::printf("%-28s %7.3f s  longest without a pump %6.1f ms  RSS %6.1f -> %6.1f MiB\n", job, f.seconds,
              f.longestGapMs, f.memoryBefore, f.memoryAfter);
  bool met = f.longestGapMs <= kMostWithoutPumpMs && f.memoryAfter - f.memoryBefore <= kMostMemoryKeptMiB;
  if (movesBar) {
    std::printf("  the bar's values (%zu):", f.bar.size());
    for (int v : f.bar) std::printf(" %d", v);
    std::printf("\n");
    const std::set<int> distinct(f.bar.begin(), f.bar.end());
    met = met && !f.bar.empty() && f.bar.front() == 0 && f.bar.back() == 32767 && distinct.size() >= kLeastBarValues;
  }
  return met;
}

int runInTheWindow(const fs::path& folder, const std::string& lastYear) {
  int argc = 3;
  char name[] = "window_bench", option[] = "-platform", platform[] = "offscreen";
  char* argv[] = {name, option, platform, nullptr};
  QApplication application(argc, argv);
  const fs::path programFolder = folder / "program";
  fs::remove_all(programFolder);
  fs::create_directories(programFolder);
  BenchHost host;
  shell::MDIForm1 frame(host, programFolder.string(), (programFolder / "bench-instance.lock").string());
  frame.formLoad = shell::LoadAdministrationForm;
  app::MainWindow window(frame);
  window.resize(1024, 768);
  if (!frame.load() || !frame.formLoaded()) throw std::runtime_error("the program did not start");
  if (!host.messages.empty()) throw std::runtime_error("the start showed \"" + host.messages.front() + "\"");
  common::SysAdminForm& form = *frame.form();
  QApplication::processEvents();
  auto* bar = window.findChild<QProgressBar*>("HScroll2");
  if (!bar) throw std::runtime_error("no progress bar in the window");

  bool met = true;
  form.SSIndexTab1.setTab(2);
  form.ImportKind = common::PrevYearImport::Personal;
  form.cmdContinueImport.click();
  host.chosen = lastYear;
  met = report("locate (the list filled)", watched(nullptr, [&] { form.cmdLocateDB.click(); }), false) && met;
  for (const char* job : {"whole personal import", "whole personal import again"}) {
    host.messages.clear();
    met = report(job, watched(bar, [&] { form.cmdImpWholeDB.click(); }), true) && met;
    if (host.messages.empty() || host.messages.front().rfind(imports::kTransferCompletedText, 0) != 0)
      throw std::runtime_error(std::string("the import did not complete: ") +
                               (host.messages.empty() ? "no message" : host.messages.front()));
  }
  frame.requestUnload();
  dao::Workspace::defaultWorkspace().close();
  fs::remove_all(programFolder);
  std::fflush(stdout);
  return met ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  dao::UseHugePageCache();  // as the program does
  const bool ownFolder = argc <= 1;
  const fs::path folder =
      ownFolder ? fs::temp_directory_path() / ("window_bench_" + std::to_string(getpid())) : fs::path(argv[1]);
  const long clients = argc > 2 ? std::max(1L, std::atol(argv[2])) : kClients;
  try {
    fs::create_directories(folder);
    const std::string lastYear = (folder / "Qarn2026LAN.MDB").string();
    removeDatabases({lastYear});
    buildLastYear(lastYear, clients);
    dao::Workspace::defaultWorkspace().close();
    std::printf("%ld clients of last year, the program's window on the offscreen platform\n", clients);
    const int status = inOwnProcess([&] { return static_cast<double>(runInTheWindow(folder, lastYear)); }) == 0 ? 0 : 1;
    keepInputsOnly({lastYear}, {});
    std::printf("targets (no job without a pump for more than %.0f ms; the bar from 0 in at least %zu values to "
                "its end; at most %.0f MiB kept after a job): %s\n",
                kMostWithoutPumpMs, kLeastBarValues, kMostMemoryKeptMiB, status == 0 ? "met" : "NOT met");
    if (ownFolder) fs::remove_all(folder);
    return status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "window_bench: %s\n", e.what());
    if (ownFolder) fs::remove_all(folder);
    return 2;
  }
}
