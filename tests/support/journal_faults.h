// A disk that fails a commit after its commit point: while a JournalRemovalFails lives, the
// removal of the journal of one database reports an I/O error once the journal is gone,
// so that the commit's change is in the file although the commit reports an error.
#pragma once

#include <string>

namespace testing_support {

class JournalRemovalFails {
 public:
  explicit JournalRemovalFails(const std::string& database);
  ~JournalRemovalFails();
  JournalRemovalFails(const JournalRemovalFails&) = delete;
  JournalRemovalFails& operator=(const JournalRemovalFails&) = delete;
};

}  // namespace testing_support
