#include "support/journal_faults.h"

#include <sqlite3.h>

#include <filesystem>

#include "dao/internal.h"

namespace testing_support {

JournalRemovalFails::JournalRemovalFails(const std::string& database) {
  const std::string journal = std::filesystem::canonical(database).string() + "-journal";
  dao::detail::journalDeletedForTesting() = [journal](const std::string& deleted) {
    return deleted == journal ? SQLITE_IOERR_DELETE : SQLITE_OK;
  };
}

JournalRemovalFails::~JournalRemovalFails() { dao::detail::journalDeletedForTesting() = nullptr; }

}  // namespace testing_support
