#include "support/killed_at_call.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace testing_support {

std::optional<bool> KilledAtCall(const std::string& call, int n, const std::function<void()>& run,
                                 const std::string& failing) {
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
    const std::string trace = "trace=" + call + (failing.empty() ? "" : "," + failing),
                      inject = "inject=" + call + ":signal=KILL:when=" + std::to_string(n);
    const std::string pid = std::to_string(child);
    if (failing.empty()) {
      ::execlp("strace", "strace", "-qq", "-o", "/dev/null", "-e", trace.c_str(), "-e", inject.c_str(), "-p", pid.c_str(),
               static_cast<char*>(nullptr));
    } else {
      const std::string fail = "inject=" + failing + ":error=EPERM";
      ::execlp("strace", "strace", "-qq", "-o", "/dev/null", "-e", trace.c_str(), "-e", inject.c_str(), "-e", fail.c_str(),
               "-p", pid.c_str(), static_cast<char*>(nullptr));
    }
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
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace testing_support
