// Running a piece of a test in a child process: with rights or limits the test process
// itself must not take on. The child ends with _exit and never runs this process's
// teardown.
#pragma once

#include <functional>
#include <optional>

namespace testing_support {

// Runs body in a forked child and gives back the number it returned; nothing when the
// child did not end normally.
std::optional<int> RunInChild(const std::function<int()>& body);

// The same, with the child's rights dropped to those of the unprivileged user nobody
// when the tests run as root, so that file permissions apply to it.
std::optional<int> RunUnprivileged(const std::function<int()>& body);

// The same, with files the child writes limited to `bytes` each (a write beyond fails as
// on a full disk).
std::optional<int> RunWithFileSizeLimit(long bytes, const std::function<int()>& body);

}  // namespace testing_support
