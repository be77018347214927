// The window's thread opens no database while a job's work runs on the host's worker:
// while a WindowThreadReads lives, every lock and unlock of a database file the engine
// opened on the thread that made it (a test's window thread, its host running the work on
// a thread of its own) is counted. Every read and write of a database takes a lock first.
#pragma once

#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class WindowThreadReads {
 public:
  WindowThreadReads();
  ~WindowThreadReads();
  WindowThreadReads(const WindowThreadReads&) = delete;
  WindowThreadReads& operator=(const WindowThreadReads&) = delete;

  // The lock calls made on the window's thread, and those made on any other.
  int onWindowThread() const;
  int elsewhere() const;

 private:
  struct State;
  State* state_;
};

}  // namespace testing_support
