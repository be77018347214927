// Rebuilding a damaged database from what can still be read.
#include "dao/internal.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace dao {

namespace fs = std::filesystem;
using namespace detail;

namespace {

struct CloseConnection {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
// A connection of the repair's own, outside the process's shared ones: the repair holds
// the file exclusively and no other open of it exists meanwhile.
using OwnConnection = std::unique_ptr<sqlite3, CloseConnection>;

OwnConnection openOwn(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  OwnConnection owned(db);
  if (rc != SQLITE_OK) owned.reset();
  return owned;
}

// Whether the text of a prepared statement is a plain definition of the kind ("table" or
// "index") the schema entry says: the schema of a damaged or foreign file may hold any
// SQL, and the repair runs nothing else from it.
bool isPlainDefinition(const std::string& sql, const std::string& kind) {
  auto words = scanTopLevel(sql).words;
  auto at = [&](size_t i) { return i < words.size() ? words[i].first : std::string(); };
  bool shape = at(0) == "CREATE" && (kind == "table" ? at(1) == "TABLE"
                                                     : at(1) == "INDEX" || (at(1) == "UNIQUE" && at(2) == "INDEX"));
  // A table made from a query would run that query.
  bool query = std::any_of(words.begin(), words.end(), [](auto& w) { return w.first == "SELECT"; });
  return shape && !query;
}

// Copies the rows of a table in row-id order. Where a damaged page stops the read, the copy
// goes on after it, skipping ahead in growing steps until rows can be read again, so that
// the damage costs only the rows near it.
void copySalvageableRows(sqlite3* src, const std::string& table, const std::string& colList, int columns, Stmt& ins) {
  std::int64_t maxRowid = INT64_MAX;
  if (auto last = Stmt::tryPrepare(src, "SELECT max(rowid) FROM " + quoteIdent(table));
      last && last->tryStep() == SQLITE_ROW && last->type(0) != SQLITE_NULL)
    maxRowid = last->int64(0);
  auto rd = Stmt::tryPrepare(src, "SELECT rowid, " + colList + " FROM " + quoteIdent(table) + " WHERE rowid > ? ORDER BY rowid");
  if (!rd) return;
  auto copyRow = [&](const Stmt& from) {
    for (int i = 0; i <= columns; ++i) ins.bindColumnOf(i + 1, from, i);
    ins.tryStep();  // a row the rebuilt table refuses is left out
    ins.reset();
  };
  // Whether a read of the rows after `threshold` can start.
  auto readable = [&](std::int64_t threshold) {
    rd->reset();
    rd->bindInt64(1, threshold);
    int rc = rd->tryStep();
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
  };
  std::int64_t after = INT64_MIN;
  while (true) {
    rd->reset();
    rd->bindInt64(1, after);
    int rc;
    while ((rc = rd->tryStep()) == SQLITE_ROW) {
      after = rd->int64(0);
      copyRow(*rd);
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
      if (auto one = Stmt::tryPrepare(src, "SELECT rowid, " + colList + " FROM " + quoteIdent(table) + " WHERE rowid = ?")) {
        for (std::int64_t id = bad + 1; id <= good; ++id) {
          one->reset();
          one->bindInt64(1, id);
          if (one->tryStep() == SQLITE_ROW) copyRow(*one);
        }
      }
    }
    after = good;
  }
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

  OwnConnection src = openOwn(canon, SQLITE_OPEN_READONLY);
  if (!src) fail(err::CannotRepair, "'" + path + "' could not be read; it was left unchanged.");

  // A sound file needs no rebuilding.
  {
    int rc;
    if (pragmaAnswer(src.get(), "PRAGMA integrity_check(1)", rc) == "ok" && rc == SQLITE_OK) return "";
  }

  // Read the schema; without it nothing can be rebuilt.
  std::vector<std::pair<std::string, std::string>> tables, indexes;  // name, sql
  {
    auto st = Stmt::tryPrepare(src.get(), "SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL");
    int rc = SQLITE_ERROR;
    while (st && (rc = st->tryStep()) == SQLITE_ROW) {
      std::string type = st->text(0), name = st->text(1), sql = st->text(2);
      if (type == "table" && !istartsWith(name, "sqlite_")) tables.push_back({name, sql});
      else if (type == "index") indexes.push_back({name, sql});
    }
    if (rc != SQLITE_DONE)
      fail(err::CannotRepair, "The structure of '" + path + "' cannot be read; it was left unchanged.");
  }

  std::string rebuilt = canon + ".rebuild";
  std::error_code ec;
  fs::remove(rebuilt, ec);
  OwnConnection dst = openOwn(rebuilt, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!dst) {
    fs::remove(rebuilt, ec);
    fail(err::CannotRepair, "No repaired copy of '" + path + "' could be written; it was left unchanged.");
  }
  try {
    exec(dst.get(), "BEGIN");
    for (auto& [name, sql] : tables) {
      // Only the first statement of the stored text is taken, as SQLite itself takes it.
      auto create = Stmt::tryPrepare(dst.get(), sql);
      if (!create || !isPlainDefinition(create->sqlText(), "table"))
        fail(err::CannotRepair, "The structure of '" + path + "' cannot be rebuilt; it was left unchanged.");
      create->step();
      // Copy row by row, so that a damaged page loses only the rows on it.
      std::vector<std::string> cols;
      {
        Stmt info(dst.get(), "SELECT name FROM pragma_table_info(?)");
        info.bindText(1, name);
        while (info.step()) cols.push_back(info.text(0));
      }
      std::string colList, marks;
      for (size_t i = 0; i < cols.size(); ++i) {
        colList += (i ? ", " : "") + quoteIdent(cols[i]);
        marks += i ? ", ?" : "?";
      }
      Stmt ins(dst.get(), "INSERT OR IGNORE INTO " + quoteIdent(name) + " (rowid, " + colList + ") VALUES (?, " + marks + ")");
      copySalvageableRows(src.get(), name, colList, static_cast<int>(cols.size()), ins);
    }
    for (auto& [name, sql] : indexes) {
      // A unique index that no longer holds is left out.
      auto create = Stmt::tryPrepare(dst.get(), sql);
      if (create && isPlainDefinition(create->sqlText(), "index")) create->tryStep();
    }
    exec(dst.get(), "COMMIT");
  } catch (...) {
    dst.reset();  // closing it undoes what was written
    fs::remove(rebuilt, ec);
    throw;
  }
  dst.reset();
  src.reset();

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
