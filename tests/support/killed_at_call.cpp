/*
 * Every helper builds strace options and passes them to UnderStrace. UnderStrace forks the child
 * that runs the test code, held on a pipe, and a second child that execs strace attached to it by
 * pid. The parent reads strace's error output until it reports the attach, then lets the child go,
 * so every call the code makes is traced. When no attach is heard within a minute, both are
 * killed. KilledAtCall checks the child's wait status for SIGKILL; CallsMade reads the trace file
 * strace wrote.
 */
#include "support/killed_at_call.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

namespace testing_support {

namespace {

// Runs `run` in a child that strace, run with `options`, is attached to before it goes on:
// the child's wait status, or nothing when strace could not be attached.
std::optional<int> UnderStrace(const std::vector<std::string>& options, const std::function<void()>& run) {
  int go[2], said[2];
  if (::pipe(go) != 0) return std::nullopt;
  if (::pipe(said) != 0) {
    ::close(go[0]);
    ::close(go[1]);
    return std::nullopt;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(go[1]);
    char c;
    // Exits 3 without running anything when the go pipe gives no byte.
    if (::read(go[0], &c, 1) != 1) ::_exit(3);
    run();
    ::_exit(0);
  }
  ::close(go[0]);
  const pid_t tracer = ::fork();
  if (tracer == 0) {
    ::close(go[1]);
    ::close(said[0]);
    // Standard output goes nowhere and standard error into the pipe the parent reads for the
    // attach message.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(said[1], 2);
    // Quiet but for the attach, which it says once the child is stopped for it: from
    // then on the child makes no call strace does not see.
    std::vector<std::string> args = {"strace", "--quiet=personality,exit"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("-p");
    args.push_back(std::to_string(child));
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp("strace", argv.data());
    ::_exit(127);
  }
  ::close(said[1]);
  // The child goes on once strace says it is attached to it (a minute at the most), or not
  // at all once strace has ended without.
  bool traced = false;
  std::string heard;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!traced && tracer > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{said[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
    char text[256];
    const ssize_t n = ::read(said[0], text, sizeof text);
    if (n <= 0) break;  // strace ended
    heard.append(text, static_cast<std::size_t>(n));
    // The whole text heard so far is searched, so a message split across two reads is still found.
    traced = heard.find(" attached") != std::string::npos;
  }
  // Without the attach the child is killed before it is let go, so the test code never runs
  // untraced.
  if (!traced) {
    ::kill(child, SIGKILL);
    if (tracer > 0) ::kill(tracer, SIGKILL);
  }
  (void)!::write(go[1], "g", 1);
  ::close(go[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (tracer > 0) ::waitpid(tracer, nullptr, 0);
  ::close(said[0]);
  if (!traced) return std::nullopt;
  return status;
}

}  // namespace

std::optional<bool> KilledAtCall(const std::string& call, int n, const std::function<void()>& run,
                                 const std::string& failing) {
  // With call "rename", n 2 and no failing call this gives -o /dev/null -e trace=rename -e
  // inject=rename:signal=KILL:when=2; the trace lines themselves are thrown away.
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

std::optional<int> StatusWithCallsFailing(const std::string& calls, const std::string& error,
                                          const std::function<void()>& run) {
  return UnderStrace({"-o", "/dev/null", "-e", "trace=" + calls, "-e", "inject=" + calls + ":error=" + error}, run);
}

std::optional<int> StatusWithCallFailingAt(const std::string& call, int n, const std::string& error,
                                           const std::function<void()>& run) {
  return StatusWithCallsFailingAt({{call, std::to_string(n), error}}, run);
}

std::optional<int> StatusWithCallsFailingAt(const std::vector<FailingCall>& failing, const std::function<void()>& run) {
  std::string calls;
  std::vector<std::string> options = {"-o", "/dev/null"};
  for (const FailingCall& f : failing) {
    calls += (calls.empty() ? "" : ",") + f.call;
    options.push_back("-e");
    options.push_back("inject=" + f.call + ":error=" + f.error + ":when=" + f.when);
    if (!f.file.empty()) {
      options.push_back("-P");
      options.push_back(f.file);
    }
  }
  // Inserted after "-o /dev/null" once the loop has gathered every call. For example, {fsync, 2,
  // EIO} and {write, 1+, ENOSPC, x.db} give -e trace=fsync,write, then one inject per call, then
  // -P x.db.
  options.insert(options.begin() + 2, {"-e", "trace=" + calls});
  return UnderStrace(options, run);
}

std::optional<std::vector<std::string>> CallsMade(const std::string& calls, const std::function<void()>& run) {
  char name[] = "/tmp/calls-made-XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd < 0) return std::nullopt;
  ::close(fd);
  // -s 4096 keeps strace from cutting string arguments short; the temporary file is read and
  // removed even when strace was not attached.
  const std::optional<int> status = UnderStrace({"-o", name, "-s", "4096", "-e", "trace=" + calls}, run);
  std::vector<std::string> lines;
  std::ifstream in(name);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ::unlink(name);
  if (!status) return std::nullopt;
  return lines;
}

}  // namespace testing_support
