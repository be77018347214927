// A disk that fails a commit after its commit point: while a JournalRemovalFails lives, the
// removal of the journal of one database reports an I/O error once the journal is gone,
// so that the commit's change is in the file although the commit reports an error.
//
// What the layer then meets when it reads the file back to tell whether the change is
// there can fail too:
// - LockFails: from the journal's removal on, every lock and unlock of the file fails (a
//   network share that drops at the commit point). The removal itself then succeeds, and
//   the commit reports the failed unlock.
// - HeldPastWait: just before the read-back, another process holds the file for writing
//   (its lock bytes, as a committing writer holds them) until the object is destroyed, so
//   that the read-back waits out the layer's wait.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace testing_support {

class JournalRemovalFails {
 public:
  enum class ReadBack { Works, LockFails, HeldPastWait };
  explicit JournalRemovalFails(const std::string& database, ReadBack readBack = ReadBack::Works);
  ~JournalRemovalFails();
  JournalRemovalFails(const JournalRemovalFails&) = delete;
  JournalRemovalFails& operator=(const JournalRemovalFails&) = delete;

  // Whether the read-back met the fault asked for (HeldPastWait: the other process held the
  // file; LockFails: a lock call failed after the commit point).
  bool faultMet() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The name of a read-back, for a test's trace.
const char* ReadBackName(JournalRemovalFails::ReadBack readBack);

}  // namespace testing_support
