/*
 * Opens the source read-only and hands the connection to the layer's encoding copy; the Close
 * guard closes it on return or throw, and a failed open's handle is closed before the throw.
 */
#include "support/in_utf16.h"

#include <sqlite3.h>

#include <stdexcept>

#include "dao/internal.h"

namespace testing_support {

void copyInUtf16(const std::string& from, const std::string& to) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(from.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("cannot read " + from);
  }
  struct Close {
    sqlite3* db;
    ~Close() { sqlite3_close(db); }
  } close{db};
  dao::detail::copyInEncoding(db, to, "UTF-16le");
}

}  // namespace testing_support
