// Jobs run from their buttons in the program's own window, and how alive the window stays.
//
//   build/window_bench [folder] [clients]
//
// It starts the program in a program folder of its own inside the folder (a new temporary
// folder by default): the main frame, the administration form and Qt's main window as
// main() makes them, on Qt's offscreen platform, the start-up making the masters. Beside
// it lie last year's personal, trust and company databases and a stand-alone installation
// (its personal and trust file and its company file), each of `clients` clients (10,000 by
// default, every field filled, as import_bench and carry_bench build them). Then it runs,
// each from its button as the administrator does: the locate of last year's personal file
// (the list of its clients filled), the import of one assessment, the whole personal
// import twice (into the empty master, then appending); the locate of last year's trust
// file, the import of the selected trust and the whole trust import; the locate of last
// year's company file and the whole company import; the merge of the stand-alone
// installation; the change to the tab "Restoring after Network Failure" (one client in a
// thousand of each master held open, three users logged on) and the clearing of every
// logged-on user; the backup into a folder of its own and the restore from it; and, once
// the program has ended and one page of its personal master was overwritten, the
// program's start again, which repairs the master, and once more with damage noted beside
// the rebuilt master, which the start reads whole, and once more with the personal master
// held by another program (a transaction begun exclusive, as in the sqlite3 shell) past
// the start's wait, which the settings file makes 3 s, until the start's message names
// it. Each job's work runs on the host's worker while the window's thread turns its own
// loop, where it paints and takes input: a timer of 10 ms on that thread notes the longest
// time between two of its ticks (the longest gap between two turns of the window's thread,
// in which it could neither paint nor take input) during each job; the values the progress
// bar took are sampled at every tick; the process's resident memory (RSS) is read before
// and after each job. It prints whether the targets are met: no job left a gap of more than
// 100 ms between two turns of the window's thread, the bar of each whole import and of
// the merge was set to 0 and took at least 20 values from there
// (that 0 included) to its end (until a run sets its bar to 0 the window shows the one the
// last run left), and after each job the process holds at most 20 MiB more than before it.
// The exit status is 0 when the jobs went through and ended as they should, met or not,
// and 2 when the benchmark could not run or a job did not end as it should. A folder given keeps the inputs (last year's three files and the
// stand-alone installation), for runs from the window; no other file of the folder is
// touched.
#include <QApplication>
#include <QElapsedTimer>
#include <QProgressBar>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/main_window.h"
#include "app/qt_host.h"
#include "backup/texts.h"
#include "bench_support.h"
#include "client_files.h"
#include "common/settings.h"
#include "common/sys_admin_form.h"
#include "dao/dao.h"
#include "dao/page_cache.h"
#include "import/import_end.h"
#include "last_year_files.h"
#include "merge/merge_run.h"
#include "shell/main_frame.h"
#include "shell/startup.h"
#include "support/held_elsewhere.h"
#include "support/last_year.h"
#include "ui/host.h"

namespace fs = std::filesystem;
using namespace bench_support;

namespace {

constexpr long kClients = 10000;
constexpr double kLongestGapMs = 100;
constexpr double kMostMemoryKeptMiB = 20;
constexpr std::size_t kLeastBarValues = 20;
// The wait the program folder's settings give the start whose master another program holds.
constexpr int kHeldWaitSeconds = 3;

// The program's window services, but for its modal boxes and dialogs: a file dialog
// chooses the given file, a message box is noted and answered with its first button.
class BenchHost : public app::QtHost {
 public:
  std::string chosen;
  std::vector<std::string> messages;
  std::optional<std::string> openFileDialog(const ui::FileDialogRequest&) override { return chosen; }
  std::optional<std::string> saveFileDialog(const ui::FileDialogRequest&) override { return chosen; }
  int msgBox(const std::string& text, int style, const std::string&) override {
    messages.push_back(text);
    return ui::answersOf(style).front();
  }
};

double residentMiB() { return static_cast<double>(statusKiB("VmRSS")) / 1024.0; }

struct JobFigures {
  double seconds = 0;
  double longestGapMs = 0;
  std::vector<int> bar;  // each value the bar showed at a tick, in order
  // Where in `bar` the run's own values begin: after the run set its bar to 0 (the ticks
  // before it saw the bar the last run left); npos when it never did.
  std::size_t startedAt = std::string::npos;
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
  QMetaObject::Connection reset;
  if (bar)
    reset = QObject::connect(bar, &QProgressBar::valueChanged, [&](int value) {
      if (value == bar->minimum() && f.startedAt == std::string::npos) f.startedAt = f.bar.size();
    });
  const Clock::time_point start = Clock::now();
  sinceTick.start();
  timer.start();
  click();
  QObject::disconnect(reset);
  if (bar && f.startedAt == std::string::npos && !f.bar.empty() && f.bar.front() == bar->minimum()) f.startedAt = 0;
  f.longestGapMs = std::max(f.longestGapMs, static_cast<double>(sinceTick.nsecsElapsed()) / 1e6);
  timer.stop();
  f.seconds = since(start);
  if (bar && (f.bar.empty() || f.bar.back() != bar->value())) f.bar.push_back(bar->value());
  QApplication::processEvents();
  f.memoryAfter = residentMiB();
  return f;
}

// What a job's bar is held to: none shown, its values shown, or a bar that is shown at 0
// and moves from there in at least kLeastBarValues values to its end.
enum class Bar { None, Shown, Moves };

bool report(const char* job, const JobFigures& f, Bar kind) {
  std::printf("%-28s %7.3f s  longest gap between turns %6.1f ms  RSS %6.1f -> %6.1f MiB\n", job, f.seconds,
              f.longestGapMs, f.memoryBefore, f.memoryAfter);
  bool met = f.longestGapMs <= kLongestGapMs && f.memoryAfter - f.memoryBefore <= kMostMemoryKeptMiB;
  if (kind != Bar::None) {
    // Until the run sets its bar to 0, the window shows the bar the last run left; from
    // there on, the values the ticks saw, and the 0 the run started from.
    const bool started = f.startedAt != std::string::npos;
    std::set<int> distinct;
    if (started) {
      distinct.insert(f.bar.begin() + static_cast<std::ptrdiff_t>(std::min(f.startedAt, f.bar.size())), f.bar.end());
      distinct.insert(0);
    }
    std::printf("  the bar: %zu distinct values from 0, last %d (at the click: %d)\n", distinct.size(),
                f.bar.empty() ? -1 : f.bar.back(), f.bar.empty() ? -1 : f.bar.front());
    if (kind == Bar::Moves)
      met = met && started && f.bar.back() == 32767 && distinct.size() >= kLeastBarValues;
  }
  std::fflush(stdout);
  return met;
}

// The files the runs read.
struct Inputs : bench_support::InstallationNames {
  std::string personal() const { return lastYearPersonal(); }
  std::string trust() const { return lastYearTrust(); }
  std::string company() const { return lastYearCompany(); }
  std::vector<std::string> all() const { return {personal(), trust(), company(), standAlone(), standAloneCompany()}; }

  void build(long clients) const {
    removeDatabases(all());
    buildLastYear(personal(), clients);
    testing_support::makeLastYearTrust(trust());
    testing_support::makeLastYearCompany(company());
    testing_support::makeStandAlone(standAlone());
    testing_support::makeStandAloneCompany(standAloneCompany());
    dao::Workspace::defaultWorkspace().close();
    fillClientTables(trust(), {"TDCLNO"}, clients);
    fillClientTables(company(), {"CDCLNO"}, clients);
    fillClientTables(standAlone(), {"DCLNO", "TDCLNO"}, clients);
    fillClientTables(standAloneCompany(), {"CDCLNO"}, clients);
  }
};

// One client in a thousand of each master held open by one of seven users, three users
// logged on: written by plain SQL, as the suite's main program writes them.
void holdSomeOpen(const common::MasterPaths& paths) {
  dao::Workspace::defaultWorkspace().close();
  const std::pair<std::string, const char*> masters[] = {
      {paths.personal, "Qarn2027"}, {paths.trust, "TRUSTDetails"}, {paths.company, "CompanyDetails"}};
  for (const auto& [path, table] : masters) {
    sqlite3* db = openRaw(path);
    exec(db, std::string("UPDATE ") + table + " SET UserName = 'clerk' || (rowid % 7) WHERE rowid % 1000 = 1");
    sqlite3_close(db);
  }
  sqlite3* db = openRaw(paths.system);
  exec(db, "DELETE FROM UserNames");
  exec(db, "INSERT INTO UserNames (UserName, LoggedOn) VALUES ('clerk0', -1), ('clerk1', 0), ('clerk2', -1), "
           "('clerk3', 0), ('clerk4', -1)");
  sqlite3_close(db);
}

// Overwrites page 1 of a database after its 100-byte header: the start finds the master
// damaged and repairs it.
void spoilFirstPage(const std::string& path) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  unsigned char size[2] = {};
  file.seekg(16);
  file.read(reinterpret_cast<char*>(size), 2);
  const std::size_t pageSize = size[0] == 0 && size[1] == 1 ? 65536 : (std::size_t{size[0]} << 8 | size[1]);
  std::string bytes(pageSize - 100, '\0');
  for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>(((k + 100) * 37 + 5) % 256);
  file.seekp(100);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!file) throw std::runtime_error("page 1 of " + path + " could not be overwritten");
}

// The program as main() makes it: the frame, the form and the window, on `host`.
struct Program {
  shell::MDIForm1 frame;
  app::MainWindow window;
  Program(BenchHost& host, const fs::path& programFolder)
      : frame(host, programFolder.string(), (programFolder / "bench-instance.lock").string()), window(frame) {
    frame.formLoad = shell::LoadAdministrationForm;
    window.resize(1024, 768);
  }
  ~Program() {
    frame.requestUnload();
    dao::Workspace::defaultWorkspace().close();
  }
};

// Whether the first message shown opens with `text`; raises otherwise, naming the job.
void expectMessage(const BenchHost& host, const char* job, const std::string& text) {
  if (host.messages.empty() || host.messages.front().rfind(text, 0) != 0)
    throw std::runtime_error(std::string(job) + " did not complete: " +
                             (host.messages.empty() ? "no message" : host.messages.front()));
}

int runInTheWindow(const Inputs& in) {
  int argc = 3;
  char name[] = "window_bench", option[] = "-platform", platform[] = "offscreen";
  char* argv[] = {name, option, platform, nullptr};
  QApplication application(argc, argv);
  const fs::path programFolder = in.folder / "program";
  fs::remove_all(programFolder);
  fs::create_directories(programFolder);
  BenchHost host;
  bool met = true;
  std::string personalMaster;
  {
    Program program(host, programFolder);
    if (!program.frame.load() || !program.frame.formLoaded()) throw std::runtime_error("the program did not start");
    if (!host.messages.empty()) throw std::runtime_error("the start showed \"" + host.messages.front() + "\"");
    common::SysAdminForm& form = *program.frame.form();
    personalMaster = form.paths.personal;
    QApplication::processEvents();
    auto* bar = program.window.findChild<QProgressBar*>("HScroll2");
    auto* mergeBar = program.window.findChild<QProgressBar*>("HScroll1");
    if (!bar || !mergeBar) throw std::runtime_error("no progress bar in the window");

    // Runs the click of one job, checks its first message and reports it.
    const auto job = [&](const char* what, ui::CommandButton& button, Bar kind, const std::string& completed,
                         QProgressBar* itsBar = nullptr) {
      host.messages.clear();
      QProgressBar* shown = kind == Bar::None ? nullptr : itsBar ? itsBar : bar;
      met = report(what, watched(shown, [&] { button.click(); }), kind) && met;
      if (!completed.empty()) expectMessage(host, what, completed);
    };
    const auto locate = [&](common::PrevYearImport kind, const std::string& file, const char* what) {
      form.SSIndexTab1.setTab(2);
      form.SSIndexTab2.setTab(1);
      form.ImportKind = kind;
      form.cmdContinueImport.click();
      host.chosen = file;
      job(what, form.cmdLocateDB, Bar::None, "");
      if (form.lstPrevYear.listCount() == 0) throw std::runtime_error(std::string(what) + " listed no client");
      form.lstPrevYear.setListIndex(0);
    };
    const std::string transferred = imports::kTransferCompletedText;

    locate(common::PrevYearImport::Personal, in.personal(), "locate personal (the list)");
    job("one personal assessment", form.cmdImpSelAss, Bar::Shown, transferred);
    job("whole personal import", form.cmdImpWholeDB, Bar::Moves, transferred);
    job("whole personal import again", form.cmdImpWholeDB, Bar::Moves, transferred);
    locate(common::PrevYearImport::Trust, in.trust(), "locate trust (the list)");
    job("the selected trust", form.cmdImpSelAss, Bar::Shown, transferred);
    job("whole trust import", form.cmdImpWholeDB, Bar::Moves, transferred);
    locate(common::PrevYearImport::Company, in.company(), "locate company (the list)");
    job("the selected company", form.cmdImpSelAss, Bar::Shown, transferred);
    job("whole company import", form.cmdImpWholeDB, Bar::Moves, transferred);

    form.SSIndexTab2.setTab(0);
    host.chosen = in.standAlone();
    form.cmdLocateImportDBs.click();
    job("merge", form.cmdImportNow, Bar::Moves, merge::kMergeCompletedText, mergeBar);

    holdSomeOpen(form.paths);
    form.SSIndexTab1.setTab(0);
    QApplication::processEvents();
    host.messages.clear();
    met = report("tab Restoring after Network Failure",
                 watched(nullptr, [&] { form.SSIndexTab1.setTab(1); }), Bar::None) && met;
    if (form.lstPersDataOpen.listCount() == 0) throw std::runtime_error("the users page lists no assessment held open");
    job("clear all logged-on users", form.cmdClearUsers, Bar::None, "");
    if (form.lstPersDataOpen.listCount() != 0) throw std::runtime_error("the clearing left assessments held open");

    const fs::path backupFolder = in.folder / "program" / "backup";
    fs::create_directories(backupFolder);
    form.SSIndexTab1.setTab(0);
    host.chosen = (backupFolder / "Qarn2027Lan.mdb").string();
    job("backup", form.cmdBackUp, Bar::None, backup::kBackupCompleted);
    job("restore", form.cmdRestore, Bar::None, "");
    if (host.messages.size() < 2 || host.messages.back().rfind(backup::kRestoreCompleted, 0) != 0)
      throw std::runtime_error("the restore did not complete: " +
                               (host.messages.empty() ? std::string("no message") : host.messages.back()));
  }

  // The program started again in its folder, timed as a job; `started` then looks at what
  // the start did, while the program is still up.
  const auto startAgain = [&](const char* what, const std::function<void()>& started) {
    host.messages.clear();
    Program program(host, programFolder);
    bool loaded = false;
    met = report(what, watched(nullptr, [&] { loaded = program.frame.load() && program.frame.formLoaded(); }), Bar::None) &&
          met;
    if (!loaded) throw std::runtime_error(std::string("the program did not start: ") + what);
    started();
  };
  // The start again, on a personal master whose first page was overwritten.
  spoilFirstPage(personalMaster);
  startAgain("start-up repairing the master", [&] {
    for (const std::string& m : host.messages) std::printf("  said: %s\n", m.substr(0, m.find('\r')).c_str());
  });
  // The start again, the damage a job met noted beside the rebuilt master: the master is
  // read whole, every index against its table, and found sound.
  std::ofstream(personalMaster + ".damaged").put('\n');
  startAgain("start-up reading a noted master whole", [&] {
    if (!host.messages.empty() || fs::exists(personalMaster + ".damaged"))
      throw std::runtime_error("the sound master read whole was not found sound");
  });
  // The start again, the personal master held by another program for the whole of the
  // start's wait (a transaction begun exclusive, as in the sqlite3 shell): from the start
  // through its message naming the master, and the wait's end between them.
  {
    std::ofstream(programFolder / common::kSettingsFile) << common::kWaitKey << kHeldWaitSeconds << "\n";
    testing_support::HeldElsewhere other(personalMaster, testing_support::HeldElsewhere::Hold::PlainWrite);
    if (other.answer() != 'y') throw std::runtime_error("no other program could hold the master");
    startAgain("start-up, the master held past its wait", [&] {
      if (host.messages.size() != 1 || host.messages.front().find(personalMaster) == std::string::npos)
        throw std::runtime_error("the start did not name the held master: " +
                                 (host.messages.empty() ? std::string("no message") : host.messages.front()));
    });
  }
  fs::remove_all(programFolder);
  std::fflush(stdout);
  return met ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  sqlite3_config(SQLITE_CONFIG_PCACHE2, dao::HugePageCacheMethods());  // as the program does
  const bool ownFolder = argc <= 1;
  const fs::path folder =
      ownFolder ? fs::temp_directory_path() / ("window_bench_" + std::to_string(getpid())) : fs::path(argv[1]);
  const long clients = argc > 2 ? std::max(1L, std::atol(argv[2])) : kClients;
  try {
    fs::create_directories(folder);
    const Inputs in{folder};
    in.build(clients);
    dao::Workspace::defaultWorkspace().close();
    std::printf("%ld clients of each kind, the program's window on the offscreen platform\n", clients);
    const int status = inOwnProcess([&] { return static_cast<double>(runInTheWindow(in)); }) == 0 ? 0 : 1;
    keepInputsOnly(in.all(), {});
    std::printf("targets (no gap over %.0f ms between two turns of the window's thread in any job; the bar from 0 "
                "in at least %zu values to "
                "its end; at most %.0f MiB kept after a job): %s\n",
                kLongestGapMs, kLeastBarValues, kMostMemoryKeptMiB, status == 0 ? "met" : "NOT met");
    if (ownFolder) fs::remove_all(folder);
    return 0;  // a missed target is told above; the jobs themselves went through
  } catch (const std::exception& e) {
    std::fprintf(stderr, "window_bench: %s\n", e.what());
    if (ownFolder) fs::remove_all(folder);
    return 2;
  }
}
