// The built program starts once: the process started is the one that reaches the window,
// as built and installed set-group-id (where the C library runs it in its secure mode).
//
// The program runs under strace in a process group of its own. strace starts short-lived
// probe children of its own before the program, so the program is known by its execution:
// the process of the group whose executable is the program's file. Whatever way the test
// ends (a failed assertion too), the whole group is killed and every process of it reaped.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long the program may take to reach its window on a loaded machine.
constexpr auto kStartLimit = std::chrono::seconds(90);

std::string fileText(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits until `condition` holds, looking again every few milliseconds, until `limit` has
// passed; whether it held.
bool waitUntil(const std::function<bool()>& condition, Clock::duration limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The line of /proc/<pid>/status that starts with `key`, without it.
std::string statusLine(pid_t pid, const std::string& key) {
  std::istringstream status(fileText("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind(key, 0) == 0) return line.substr(key.size());
  return {};
}

// The processes of process group `group` whose executable is `program`.
std::vector<pid_t> runningIn(pid_t group, const fs::path& program) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (getpgid(pid) != group) continue;
    std::error_code unreadable;
    if (fs::read_symlink(entry.path() / "exe", unreadable) == program) found.push_back(pid);
  }
  return found;
}

// Whether the main thread of `pid` sleeps in poll: the event loop of its window (or of a
// message box it shows).
bool waitsInItsEventLoop(pid_t pid) {
  std::istringstream call(fileText("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/syscall"));
  long number = -1;
  call >> number;
#ifdef SYS_poll
  if (number == SYS_poll) return true;
#endif
  return number == SYS_ppoll;
}

// Whether process `pid` holds a lock on `file` (as /proc/locks lists them).
bool holdsLockOn(pid_t pid, const fs::path& file) {
  struct stat st {};
  if (stat(file.c_str(), &st) != 0) return false;
  std::istringstream locks(fileText("/proc/locks"));
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, device;
    long holder = 0;
    fields >> number >> kind >> mode >> access >> holder >> device;
    if (holder == pid && device.ends_with(":" + std::to_string(st.st_ino))) return true;
  }
  return false;
}

// strace running `program` in a process group of its own; the group is killed and every
// process of it reaped when this ends.
class TracedRun {
 public:
  TracedRun(const fs::path& program, const fs::path& log, const fs::path& runtimeDir) {
    // Processes of the group whose parent ends (the program, when strace is killed) are
    // reaped here rather than by init, so that the end can wait for every one of them.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    tracer_ = fork();
    if (tracer_ == 0) {
      setpgid(0, 0);
      setenv("QT_QPA_PLATFORM", "offscreen", 1);
      // The instance lock of this run's own: a copy of the program the account runs
      // already does not keep this one from starting.
      const std::string lockFolder = "--instance-lock-folder=" + runtimeDir.string();
      execlp("strace", "strace", "-f", "-qq", "-e", "trace=execve", "-o", log.c_str(), program.c_str(),
             lockFolder.c_str(), nullptr);
      _exit(127);
    }
    if (tracer_ > 0) setpgid(tracer_, tracer_);  // whichever of the two runs first
  }
  ~TracedRun() { end(); }
  TracedRun(const TracedRun&) = delete;
  TracedRun& operator=(const TracedRun&) = delete;

  pid_t group() const { return tracer_; }

  // Kills every process of the group and reaps them, 30 s at the most; whether they were
  // all reaped.
  bool end() {
    if (tracer_ <= 0) return true;
    kill(-tracer_, SIGKILL);
    const bool reaped = waitUntil(
        [this] {
          for (;;) {
            const pid_t pid = waitpid(-tracer_, nullptr, WNOHANG);
            if (pid > 0) continue;
            return pid < 0 && errno == ECHILD;  // none of the group is left
          }
        },
        std::chrono::seconds(30));
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    tracer_ = -1;
    return reaped;
  }

 private:
  pid_t tracer_ = -1;
};

struct Started {
  int execs = 0;               // the program's executions the trace saw
  bool reachedWindow = false;  // it holds its instance lock, its window's platform was loaded and it waits in its event loop
  std::string gids;            // real, effective, saved and file-system group of the running program
  std::string failure;         // why it did not reach the window
};

// Runs the program under strace, tracing its executions, until it holds its instance lock
// (in `runtimeDir`) and waits in its event loop with its window's platform loaded, and ends
// it.
Started runTraced(const fs::path& program, const fs::path& log, const fs::path& runtimeDir) {
  Started run;
  {
    TracedRun traced(program, log, runtimeDir);
    if (traced.group() < 0) {
      run.failure = "strace could not be started";
      return run;
    }
    std::vector<pid_t> running;
    if (!waitUntil([&] { return !(running = runningIn(traced.group(), program)).empty(); }, kStartLimit)) {
      run.failure = "the program was not executed";
    } else {
      const pid_t started = running.front();
      const std::string maps = "/proc/" + std::to_string(started) + "/maps";
      const auto reached = [&] {
        return holdsLockOn(started, runtimeDir / "instance.lock") &&
               fileText(maps).find("libqoffscreen") != std::string::npos && waitsInItsEventLoop(started);
      };
      // Until it waits there, or no longer runs the program.
      // Seen once is enough: a timer of the window's wakes its thread from that wait now and then.
      bool seen = false;
      waitUntil([&] { return (seen = reached()) || runningIn(traced.group(), program) != running; }, kStartLimit);
      run.gids = statusLine(started, "Gid:");
      // Still the one process that runs the program, and still running it.
      run.reachedWindow = seen && runningIn(traced.group(), program) == std::vector<pid_t>{started};
      if (!run.reachedWindow)
        run.failure = "the program did not reach its window as the one process running it";
    }
    EXPECT_TRUE(traced.end()) << "a process of the run was left";
  }
  std::istringstream trace(fileText(log));
  for (std::string line; std::getline(trace, line);)
    if (line.find("execve(") != std::string::npos && line.find("= 0") != std::string::npos) ++run.execs;
  return run;
}

TEST(StartOnceTest, TheProcessStartedIsTheOneThatReachesTheWindow) {
  if (system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  struct Case {
    const char* what;
    bool setGroupId;
  };
  for (const Case c : {Case{"as built", false}, Case{"installed set-group-id", true}}) {
    SCOPED_TRACE(c.what);
    testing_support::TempDir dir;
    const fs::path program = dir.path() / "sysadmin";
    fs::copy_file(SYSADMIN_PROGRAM, program);
    const fs::path runtimeDir = dir.path() / "runtime";
    fs::create_directory(runtimeDir);
    fs::permissions(runtimeDir, fs::perms::owner_all);
    const gid_t group = 65534;  // nogroup: a group the test's own process does not run in
    if (c.setGroupId) {
      if (geteuid() != 0) GTEST_SKIP() << "only root can give the program another group";
      ASSERT_EQ(chown(program.c_str(), 0, group), 0);
      ASSERT_EQ(chmod(program.c_str(), 02755), 0);
    }
    const Started run = runTraced(program, dir.path() / "trace.log", runtimeDir);
    EXPECT_TRUE(run.reachedWindow) << run.failure;
    EXPECT_EQ(run.execs, 1) << fileText(dir.path() / "trace.log").substr(0, 2000);
    if (c.setGroupId && run.reachedWindow) {
      std::istringstream gids(run.gids);
      gid_t real = 0, effective = 0;
      gids >> real >> effective;
      if (effective != group) GTEST_SKIP() << "the folder's file system ignores set-group-id";
      EXPECT_NE(real, effective);
    }
  }
}

}  // namespace
