// A commit of a master that reports an error after the transaction reached the file: while
// a JournalRemovalFails lives, the engine's removal of the master's rollback journal (after
// the commit point) fails with a disk error.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <string>

#include "dao/internal.h"

class JournalRemovalFails {
 public:
  explicit JournalRemovalFails(const std::string& master)
      : journal_(std::filesystem::canonical(master).string() + "-journal") {
    dao::detail::journalDeletedForTesting() = [journal = journal_](const std::string& deleted) {
      return deleted == journal ? SQLITE_IOERR_DELETE : SQLITE_OK;
    };
  }
  ~JournalRemovalFails() { dao::detail::journalDeletedForTesting() = nullptr; }
  JournalRemovalFails(const JournalRemovalFails&) = delete;
  JournalRemovalFails& operator=(const JournalRemovalFails&) = delete;

 private:
  std::string journal_;
};
