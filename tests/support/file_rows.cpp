/*
 * Reads SQLite files read-only through plain SQLite: integrityOf gives the integrity check's first
 * row, and FileRows gives a text dump of the schema followed by each table's rows.
 */
#include "support/file_rows.h"

#include <sqlite3.h>

#include <vector>

namespace testing_support {

std::string integrityOf(const std::string& path) {
  sqlite3* raw = nullptr;
  std::string result = "cannot open";
  if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(raw, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      // Only the first row of the check is kept, so problems reported after it are not seen.
      result = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
  }
  // Closed even when the open failed, since sqlite3_open_v2 can hand back a handle then too.
  sqlite3_close(raw);
  return result;
}

std::string FileRows(const std::string& path, const ValueShown& shown) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return "<no database>";
  }
  std::string out;
  auto each = [&](const std::string& sql, const std::function<void(sqlite3_stmt*)>& row) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      // A statement that does not prepare is noted in the dump in angle brackets instead of ending
      // it.
      out += "<" + sql + ": " + sqlite3_errmsg(db) + ">\n";
      return;
    }
    while (sqlite3_step(st) == SQLITE_ROW) row(st);
    sqlite3_finalize(st);
  };
  auto text = [](sqlite3_stmt* st, int i) {
    // Read as a blob so each value's bytes are taken whole, embedded zeros too; NULL gives an
    // empty string.
    const auto* t = sqlite3_column_blob(st, i);
    return t ? std::string(static_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(st, i))) : std::string();
  };
  std::vector<std::string> tables;
  each("SELECT type, name, sql FROM sqlite_master ORDER BY type, name", [&](sqlite3_stmt* st) {
    out += text(st, 0) + " " + text(st, 1) + ": " + text(st, 2) + "\n";
    if (text(st, 0) == "table") tables.push_back(text(st, 1));
  });
  for (const std::string& t : tables) {
    // The 'commit mark' row of _dao_info is left out of the dump.
    const std::string which = t == "_dao_info" ? " WHERE name <> 'commit mark'" : "";
    each("SELECT * FROM \"" + t + "\"" + which + " ORDER BY rowid", [&](sqlite3_stmt* st) {
      out += t + ":";
      for (int i = 0; i < sqlite3_column_count(st); ++i)
        out += " " + std::to_string(sqlite3_column_type(st, i)) + "[" + (shown ? shown(t, text(st, i)) : text(st, i)) + "]";
      out += "\n";
    });
  }
  sqlite3_close(db);
  return out;
}

}  // namespace testing_support
