// Another workstation for tests: a child process that opens a database through its own
// default workspace (and, when asked, reads it) and keeps it open until it is released. The child is forked when the
// object is made and has answered before the constructor returns; it leaves with _exit
// and never runs this process's teardown.
#pragma once

#include <sys/types.h>

#include <string>

namespace testing_support {

class HeldElsewhere {
 public:
  // Shared or exclusive: the file is open. Reading: open shared, with a read of it begun
  // and not ended, so that no other process can write the file until it is released.
  // PlainRead: the same read through SQLite alone, as a program other than this suite
  // reads the file, without the hold an open of the suite takes. PlainWrite: a transaction
  // begun exclusive through SQLite alone and not ended (`BEGIN EXCLUSIVE` in the sqlite3
  // shell), so that no other process can read or write the file until it is released.
  enum class Hold { Shared, Exclusive, Reading, PlainRead, PlainWrite };

  // Opens the file shared, or exclusively when asked, with the connect string given (a
  // password). Throws std::runtime_error when the child cannot be started.
  HeldElsewhere(const std::string& path, bool exclusive, const std::string& connect = "");
  HeldElsewhere(const std::string& path, Hold hold, const std::string& connect = "");
  // Releases the child, when that was not done yet.
  ~HeldElsewhere();
  HeldElsewhere(const HeldElsewhere&) = delete;
  HeldElsewhere& operator=(const HeldElsewhere&) = delete;

  // 'y' when the child holds the file open, 'n' when it could not open it, 0 when it gave
  // no answer.
  char answer() const { return answer_; }

  // Lets the child close the file and leave, and waits until it has.
  void release();

 private:
  pid_t pid_ = -1;
  int release_ = -1;  // write end of the pipe the child waits on
  char answer_ = 0;
};

}  // namespace testing_support
