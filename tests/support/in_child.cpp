/*
 * The three runners share one fork. The child runs prepare, then body only when prepare succeeded,
 * else it sends -1, and writes the int through a pipe before _exit. The parent reads it and reaps
 * the child. It gives nothing when the int did not arrive whole or the child did not exit
 * normally.
 */
#include "support/in_child.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

namespace testing_support {

namespace {

std::optional<int> run(const std::function<bool()>& prepare, const std::function<int()>& body) {
  int channel[2];
  if (pipe(channel) != 0) return std::nullopt;
  pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    close(channel[0]);
    int value = -1;
    if (prepare()) value = body();
    (void)!write(channel[1], &value, sizeof value);
    _exit(0);
  }
  close(channel[1]);
  int value = 0;
  bool answered = read(channel[0], &value, sizeof value) == sizeof value;
  close(channel[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!answered || !WIFEXITED(status)) return std::nullopt;
  return value;
}

}  // namespace

std::optional<int> RunInChild(const std::function<int()>& body) {
  return run([] { return true; }, body);
}

std::optional<int> RunUnprivileged(const std::function<int()>& body) {
  return run(
      [] {
        if (geteuid() != 0) return true;
        constexpr uid_t kNobody = 65534;
        // Group first: once the user is nobody, the process may no longer change its group.
        return setgid(kNobody) == 0 && setuid(kNobody) == 0;
      },
      body);
}

std::optional<int> RunWithFileSizeLimit(long bytes, const std::function<int()>& body) {
  return run(
      [bytes] {
        // Ignored, so a write past the limit fails with EFBIG instead of the signal killing the
        // child.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
        return setrlimit(RLIMIT_FSIZE, &limit) == 0;
      },
      body);
}

}  // namespace testing_support
