// A kill at a given system call, as `strace -e inject=CALL:signal=KILL:when=N` makes it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// Runs `run` in a child process that strace kills at its n-th call of `call` (rename,
// link, unlink, fsync, ...): nothing when strace cannot be run, else whether the child was
// killed (false: it ended before its n-th such call). `failing` names a call that fails
// each time with EPERM meanwhile ("link": a file system without hard links), or nothing.
std::optional<bool> KilledAtCall(const std::string& call, int n, const std::function<void()>& run,
                                 const std::string& failing = {});

// The wait status of a child process that runs `run` while every call of `calls` (a list
// as strace's trace= takes it) fails with `error` (EAGAIN, ...), then ends with status 0:
// nothing when strace cannot be run.
std::optional<int> StatusWithCallsFailing(const std::string& calls, const std::string& error,
                                          const std::function<void()>& run);

// The wait status of a child process that runs `run` while its n-th call of `call` fails
// with `error` (EIO, ENOSPC, ...), once, then ends with status 0: nothing when strace
// cannot be run. The n counts as CallsMade numbers the calls of one kind.
std::optional<int> StatusWithCallFailingAt(const std::string& call, int n, const std::string& error,
                                           const std::function<void()>& run);

// A call that fails: which of its calls (as strace's when= counts them: "2", "2..3", "1+")
// and with what error (EIO, EPERM, ...). With `file`, only the calls on that file count
// and fail (strace's -P: by name for an open, by descriptor for a read or write), and
// every fault of the run is so limited to the files named.
struct FailingCall {
  std::string call, when, error;
  std::string file = {};
};

// The wait status of a child process that runs `run` while the calls `failing` names fail
// each as its rule says (several faults at once), then ends with status 0: nothing when
// strace cannot be run.
std::optional<int> StatusWithCallsFailingAt(const std::vector<FailingCall>& failing, const std::function<void()>& run);

// The calls of `calls` (a list as strace's trace= takes it) that `run` makes in a child
// process, one line each as strace writes them (the call's name, arguments and answer), in
// order: nothing when strace cannot be run.
std::optional<std::vector<std::string>> CallsMade(const std::string& calls, const std::function<void()>& run);

}  // namespace testing_support
