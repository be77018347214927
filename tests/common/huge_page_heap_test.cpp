#include "common/huge_page_heap.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

// What a child process that calls StartWithHugePageHeap with GLIBC_TUNABLES set to
// `before` (unset for nullopt) and `program` prints: the setting the started program
// sees ("started: ..."), or, when it is not started, the setting the child goes on with
// ("on: ...").
std::string outcome(const std::optional<std::string>& before, const char* program) {
  int out[2];
  if (pipe(out) != 0) return "no pipe";
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    if (before) setenv("GLIBC_TUNABLES", before->c_str(), 1);
    else unsetenv("GLIBC_TUNABLES");
    // The started program prints the setting it was given.
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                    const_cast<char*>("printf 'started: %s' \"${GLIBC_TUNABLES-unset}\""), nullptr};
    common::StartWithHugePageHeap(argv, program);
    const char* now = std::getenv("GLIBC_TUNABLES");
    std::printf("on: %s", now ? now : "unset");
    std::fflush(stdout);
    _exit(0);
  }
  close(out[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return text;
}

TEST(HugePageHeapTest, TheProgramStartsAgainOnceWithHugePagesAsked) {
  struct Case {
    std::optional<std::string> before;
    const char* program;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, "/bin/sh", "started: glibc.malloc.hugetlb=1"},
      {"glibc.malloc.arena_max=2", "/bin/sh", "started: glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1"},
      // Asked already (by an earlier start, or otherwise by whoever started it): not again.
      {"glibc.malloc.hugetlb=1", "/bin/sh", "on: glibc.malloc.hugetlb=1"},
      {"glibc.malloc.hugetlb=0", "/bin/sh", "on: glibc.malloc.hugetlb=0"},
      // Cannot be started again: on with the environment as it was.
      {std::nullopt, "/nonexistent/program", "on: unset"},
      {"glibc.malloc.arena_max=2", "/nonexistent/program", "on: glibc.malloc.arena_max=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before.value_or("unset") + std::string(" -> ") + c.program);
    EXPECT_EQ(outcome(c.before, c.program), c.expected);
  }
}

}  // namespace
