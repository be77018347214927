// The window's thread touches no file while a job's work runs on the host's worker: while
// a WindowThreadReads lives, every lock and unlock of a database file the engine opened,
// every open of a file (the engine's and the program's own, dao::openFile), every close of
// a descriptor openFile gave and every removal the engine makes is counted, on the thread
// that made it (a test's window thread, its host running the work on a thread of its own).
// Every read and write of a database takes a lock first; every other read or write of a
// file, an open.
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

  // The file calls made on the window's thread, and those made on any other.
  int onWindowThread() const;
  int elsewhere() const;

 private:
  struct State;
  State* state_;
};

}  // namespace testing_support
