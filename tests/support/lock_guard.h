// The suite's guard over the process's POSIX locks (lock_guard.cpp): every test program
// fails the running test when a descriptor of a file is closed while this process holds
// a POSIX lock on that file, which would let go of the engine's locks on it.
#pragma once

#include <string>

namespace testing_support {

// Fails the running test for a lock on `file` let go by a close.
void LockDropped(const std::string& file);
// Judges the closes of this process (the test program's own; a forked child is not
// judged). On from the start of every test program.
void GuardLocks();

}  // namespace testing_support
