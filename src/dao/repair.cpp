// Rebuilding a damaged database from what can still be read.
#include "dao/internal.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace dao {

namespace fs = std::filesystem;
using namespace detail;

namespace {

// Copies the rows of a table in row-id order. Where a damaged page stops the read, the copy
// goes on after it, skipping ahead in growing steps until rows can be read again, so that
// the damage costs only the rows near it.
void copySalvageableRows(sqlite3* src, const std::string& table, const std::string& colList, int columns, Stmt& ins) {
  std::int64_t maxRowid = INT64_MAX;
  {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(src, ("SELECT max(rowid) FROM " + quoteIdent(table)).c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL)
      maxRowid = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_stmt* rd = nullptr;
  std::string sql = "SELECT rowid, " + colList + " FROM " + quoteIdent(table) + " WHERE rowid > ? ORDER BY rowid";
  if (sqlite3_prepare_v2(src, sql.c_str(), -1, &rd, nullptr) != SQLITE_OK) {
    sqlite3_finalize(rd);
    return;
  }
  auto copyRow = [&](sqlite3_stmt* from) {
    for (int i = 0; i <= columns; ++i) sqlite3_bind_value(ins.raw(), i + 1, sqlite3_column_value(from, i));
    sqlite3_step(ins.raw());
    sqlite3_reset(ins.raw());
    sqlite3_clear_bindings(ins.raw());
  };
  // Whether a read of the rows after `threshold` can start.
  auto readable = [&](std::int64_t threshold) {
    sqlite3_reset(rd);
    sqlite3_bind_int64(rd, 1, threshold);
    int rc = sqlite3_step(rd);
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
  };
  std::int64_t after = INT64_MIN;
  while (true) {
    sqlite3_reset(rd);
    sqlite3_bind_int64(rd, 1, after);
    int rc;
    while ((rc = sqlite3_step(rd)) == SQLITE_ROW) {
      after = sqlite3_column_int64(rd, 0);
      copyRow(rd);
    }
    if (rc == SQLITE_DONE) break;
    // Skip ahead in growing steps to a point where reading works again, then back to the
    // first such point.
    std::int64_t bad = after == INT64_MIN ? 0 : after;
    std::int64_t good = bad, step = 1;
    bool found = false;
    while (good < maxRowid) {
      good = step > maxRowid - bad ? maxRowid : bad + step;
      if (readable(good)) {
        found = true;
        break;
      }
      step *= 2;
    }
    if (!found) break;
    std::int64_t lo = bad;
    while (good - lo > 1) {
      std::int64_t mid = lo + (good - lo) / 2;
      if (readable(mid)) good = mid;
      else lo = mid;
    }
    // Rows near the damage may still be found one by one.
    if (good - bad <= 4096) {
      sqlite3_stmt* one = nullptr;
      std::string single = "SELECT rowid, " + colList + " FROM " + quoteIdent(table) + " WHERE rowid = ?";
      if (sqlite3_prepare_v2(src, single.c_str(), -1, &one, nullptr) == SQLITE_OK) {
        for (std::int64_t id = bad + 1; id <= good; ++id) {
          sqlite3_reset(one);
          sqlite3_bind_int64(one, 1, id);
          if (sqlite3_step(one) == SQLITE_ROW) copyRow(one);
        }
      }
      sqlite3_finalize(one);
    }
    after = good;
  }
  sqlite3_finalize(rd);
}

}  // namespace

std::string Workspace::repairDatabase(const std::string& path) {
  requireFile(path);
  if (!hasSqliteHeader(path))
    fail(err::CannotRepair, "'" + path + "' is not a database this program can repair; it was left unchanged.");
  std::string canon = canonical(path);
  if (isHeld(canon)) fail(err::FileInUse, "Could not use '" + path + "'; file already in use.");
  acquireHold(canon, true);
  struct Release {
    std::string c;
    ~Release() { releaseHold(c, true); }
  } release{canon};

  sqlite3* src = nullptr;
  if (sqlite3_open_v2(canon.c_str(), &src, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(src);
    fail(err::CannotRepair, "'" + path + "' could not be read; it was left unchanged.");
  }
  struct CloseSrc {
    sqlite3* db;
    ~CloseSrc() { sqlite3_close_v2(db); }
  } closeSrc{src};

  // A sound file needs no rebuilding.
  {
    int rc;
    if (pragmaAnswer(src, "PRAGMA integrity_check(1)", rc) == "ok" && rc == SQLITE_OK) return "";
  }

  // Read the schema; without it nothing can be rebuilt.
  std::vector<std::pair<std::string, std::string>> tables, indexes;  // name, sql
  {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(src, "SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL", -1, &st, nullptr) !=
        SQLITE_OK) {
      sqlite3_finalize(st);
      fail(err::CannotRepair, "The structure of '" + path + "' cannot be read; it was left unchanged.");
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::string type = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      std::string name = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
      std::string sql = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
      if (type == "table" && !istartsWith(name, "sqlite_")) tables.push_back({name, sql});
      else if (type == "index") indexes.push_back({name, sql});
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE)
      fail(err::CannotRepair, "The structure of '" + path + "' cannot be read; it was left unchanged.");
  }

  std::string rebuilt = canon + ".rebuild";
  std::error_code ec;
  fs::remove(rebuilt, ec);
  sqlite3* dst = nullptr;
  if (sqlite3_open_v2(rebuilt.c_str(), &dst, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(dst);
    fail(err::CannotRepair, "No repaired copy of '" + path + "' could be written; it was left unchanged.");
  }
  try {
    exec(dst, "BEGIN");
    for (auto& [name, sql] : tables) {
      exec(dst, sql);
      // Copy row by row, so that a damaged page loses only the rows on it.
      std::vector<std::string> cols;
      {
        Stmt info(dst, "SELECT name FROM pragma_table_info(?)");
        info.bindText(1, name);
        while (info.step()) cols.push_back(info.text(0));
      }
      std::string colList, marks;
      for (size_t i = 0; i < cols.size(); ++i) {
        colList += (i ? ", " : "") + quoteIdent(cols[i]);
        marks += i ? ", ?" : "?";
      }
      Stmt ins(dst, "INSERT OR IGNORE INTO " + quoteIdent(name) + " (rowid, " + colList + ") VALUES (?, " + marks + ")");
      copySalvageableRows(src, name, colList, static_cast<int>(cols.size()), ins);
    }
    for (auto& [name, sql] : indexes) {
      char* errmsg = nullptr;
      sqlite3_exec(dst, sql.c_str(), nullptr, nullptr, &errmsg);  // a unique index that no longer holds is left out
      if (errmsg) sqlite3_free(errmsg);
    }
    exec(dst, "COMMIT");
  } catch (...) {
    sqlite3_close_v2(dst);
    fs::remove(rebuilt, ec);
    throw;
  }
  sqlite3_close_v2(dst);
  closeSrc.db = nullptr;
  sqlite3_close_v2(src);

  // Keep the damaged original beside the rebuilt file under a name of its own.
  auto stamp = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  char when[32];
  std::strftime(when, sizeof when, "%Y%m%d-%H%M%S", std::localtime(&stamp));
  std::string kept = canon + ".damaged-" + when;
  for (int n = 2; fileExists(kept); ++n) kept = canon + ".damaged-" + when + "-" + std::to_string(n);
  fs::rename(canon, kept, ec);
  if (ec) {
    fs::remove(rebuilt, ec);
    fail(err::CannotRepair, "'" + path + "' could not be replaced by its repaired copy.");
  }
  fs::rename(rebuilt, canon, ec);
  if (ec) {
    fs::rename(kept, canon, ec);
    fail(err::CannotRepair, "'" + path + "' could not be replaced by its repaired copy.");
  }
  return kept;
}

}  // namespace dao
