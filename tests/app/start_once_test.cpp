// The built program starts once: the process started is the one that reaches the window,
// as built and installed set-group-id (where the C library runs it in its secure mode).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::string fileText(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The one child of process `pid` (0 while it has none).
pid_t childOf(pid_t pid) {
  std::istringstream children(fileText("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
  pid_t child = 0;
  children >> child;
  return child;
}

// The line of /proc/<pid>/status that starts with `key`, without it.
std::string statusLine(pid_t pid, const std::string& key) {
  std::istringstream status(fileText("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind(key, 0) == 0) return line.substr(key.size());
  return {};
}

struct Started {
  int execs = 0;             // the program's executions the trace saw
  bool reachedWindow = false;  // its window's platform was loaded, and it was still running a second later
  std::string gids;          // real, effective, saved and file-system group of the running program
};

// Runs the program under strace, tracing its executions, until it has loaded its window's
// platform (at most 20 s), then a second more, and ends it.
Started runTraced(const fs::path& program, const fs::path& log) {
  const pid_t tracer = fork();
  if (tracer == 0) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    execlp("strace", "strace", "-f", "-qq", "-e", "trace=execve", "-o", log.c_str(), program.c_str(), nullptr);
    _exit(127);
  }
  Started run;
  pid_t started = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline && !run.reachedWindow) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!started) started = childOf(tracer);
    if (started && fileText("/proc/" + std::to_string(started) + "/maps").find("libqoffscreen") != std::string::npos) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      run.reachedWindow = kill(started, 0) == 0 && childOf(tracer) == started;
      run.gids = statusLine(started, "Gid:");
    }
  }
  if (started) kill(started, SIGKILL);
  int status = 0;
  waitpid(tracer, &status, 0);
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
    const gid_t group = 65534;  // nogroup: a group the test's own process does not run in
    if (c.setGroupId) {
      if (geteuid() != 0) GTEST_SKIP() << "only root can give the program another group";
      ASSERT_EQ(chown(program.c_str(), 0, group), 0);
      ASSERT_EQ(chmod(program.c_str(), 02755), 0);
    }
    const Started run = runTraced(program, dir.path() / "trace.log");
    EXPECT_TRUE(run.reachedWindow);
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
