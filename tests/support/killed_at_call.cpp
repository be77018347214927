#include "support/killed_at_call.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace testing_support {

namespace {

// Runs `run` in a child that strace, run with `options`, is attached to before it goes on:
// the child's wait status, or nothing when strace could not be attached.
std::optional<int> UnderStrace(const std::vector<std::string>& options, const std::function<void()>& run) {
  int go[2];
  if (::pipe(go) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(go[1]);
    char c;
    if (::read(go[0], &c, 1) != 1) ::_exit(3);
    run();
    ::_exit(0);
  }
  ::close(go[0]);
  const pid_t tracer = ::fork();
  if (tracer == 0) {
    ::close(go[1]);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<std::string> args = {"strace", "-qq"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("-p");
    args.push_back(std::to_string(child));
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp("strace", argv.data());
    ::_exit(127);
  }
  // The child goes on once strace is attached to it.
  bool traced = false;
  for (int i = 0; i < 500 && !traced; ++i) {
    std::ifstream status("/proc/" + std::to_string(child) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("TracerPid:", 0) == 0) traced = std::stoi(line.substr(10)) != 0;
    int ended = 0;
    if (!traced && ::waitpid(tracer, &ended, WNOHANG) == tracer) break;
    if (!traced) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (traced) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  else ::kill(child, SIGKILL);
  (void)!::write(go[1], "g", 1);
  ::close(go[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::waitpid(tracer, nullptr, 0);
  if (!traced) return std::nullopt;
  return status;
}

}  // namespace

std::optional<bool> KilledAtCall(const std::string& call, int n, const std::function<void()>& run,
                                 const std::string& failing) {
  std::vector<std::string> options = {"-o", "/dev/null", "-e", "trace=" + call + (failing.empty() ? "" : "," + failing), "-e",
                                      "inject=" + call + ":signal=KILL:when=" + std::to_string(n)};
  if (!failing.empty()) {
    options.push_back("-e");
    options.push_back("inject=" + failing + ":error=EPERM");
  }
  const std::optional<int> status = UnderStrace(options, run);
  if (!status) return std::nullopt;
  return WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL;
}

std::optional<std::vector<std::string>> CallsMade(const std::string& calls, const std::function<void()>& run) {
  char name[] = "/tmp/calls-made-XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd < 0) return std::nullopt;
  ::close(fd);
  const std::optional<int> status = UnderStrace({"-o", name, "-s", "4096", "-e", "trace=" + calls}, run);
  std::vector<std::string> lines;
  std::ifstream in(name);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ::unlink(name);
  if (!status) return std::nullopt;
  return lines;
}

}  // namespace testing_support
