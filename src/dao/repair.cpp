// Rebuilding a damaged database from what can still be read. Only data is copied: the
// definitions of the rebuilt tables come from the caller, or from the layer itself for its
// own tables, and a stored definition is used only for a table nobody else knows, and only
// when it is one plain CREATE TABLE.
#include "dao/internal.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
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
  else sqlite3_extended_result_codes(db, 1);
  return owned;
}

// Whether the text is exactly one statement of the kind the schema entry says ("table":
// CREATE TABLE; "index": CREATE [UNIQUE] INDEX), prepared on `db` without running it.
// The stored text of a damaged or foreign file may hold anything; nothing else is taken.
std::optional<Stmt> plainDefinition(sqlite3* db, const std::string& sql, const std::string& kind) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, &tail) != SQLITE_OK || !raw) {
    sqlite3_finalize(raw);
    return std::nullopt;
  }
  std::string rest = tail ? std::string(tail) : std::string();
  bool writes = sqlite3_stmt_readonly(raw) == 0;  // a definition writes the schema
  sqlite3_finalize(raw);
  if (!writes) return std::nullopt;
  if (rest.find_first_not_of(" \t\r\n;") != std::string::npos) return std::nullopt;  // a second statement
  auto words = scanTopLevel(sql).words;
  auto at = [&](size_t i) { return i < words.size() ? words[i].first : std::string(); };
  bool shape = at(0) == "CREATE" && (kind == "table" ? at(1) == "TABLE"
                                                     : at(1) == "INDEX" || (at(1) == "UNIQUE" && at(2) == "INDEX"));
  // A table made from a query would run that query.
  bool query = std::any_of(words.begin(), words.end(), [](auto& w) { return w.first == "SELECT"; });
  if (!shape || query) return std::nullopt;
  auto st = Stmt::tryPrepare(db, sql);
  return st;
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) { return a > INT64_MAX - b ? INT64_MAX : a + b; }
// The point halfway between lo and hi (lo < hi), without overflow.
std::int64_t midpoint(std::int64_t lo, std::int64_t hi) {
  std::uint64_t gap = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(lo) + gap / 2);
}

// Reads the rows of a table in row-id order and hands each to `take`. Where damage stops
// the read, a fresh read is sought past it (growing steps, then halving back), so that the
// damage costs only the rows it hides. Every read step and every seek spends one unit of
// `budget`, which the caller bounds by the size of the file: the salvage ends whatever the
// damage, without needing the table's highest row id. Returns whether damage was met.
bool salvageRows(sqlite3* src, const std::string& table, const std::string& colList, std::int64_t& budget,
                 const std::function<void(const Stmt&)>& take) {
  std::string from = " FROM " + quoteIdent(table);
  auto range = Stmt::tryPrepare(src, "SELECT rowid" + colList + from + " WHERE rowid > ? ORDER BY rowid");
  if (!range) return true;
  auto readsAfter = [&](std::int64_t x) {
    --budget;
    range->reset();
    range->bindInt64(1, x);
    int rc = range->tryStep();
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
  };
  bool damaged = false;
  std::int64_t after = INT64_MIN;
  while (budget > 0) {
    range->reset();
    range->bindInt64(1, after);
    int rc;
    while ((rc = range->tryStep()) == SQLITE_ROW && --budget > 0) {
      after = range->int64(0);
      take(*range);
    }
    if (rc == SQLITE_DONE) break;
    damaged = true;
    if (budget <= 0) break;
    // Reads after `after` fail: find a point past it where they work again.
    std::int64_t bad = after, base = std::max<std::int64_t>(after, -1), good = bad;
    bool found = false;
    for (std::int64_t step = 1; budget > 0; step = step < (INT64_MAX / 2) ? step * 2 : step) {
      std::int64_t x = saturatingAdd(base, step);
      if (readsAfter(x)) {
        found = true;
        good = x;
        break;
      }
      if (x == INT64_MAX) break;
    }
    if (!found) break;
    while (budget > 0 && static_cast<std::uint64_t>(good) - static_cast<std::uint64_t>(bad) > 1) {
      std::int64_t mid = midpoint(bad, good);
      if (readsAfter(mid)) good = mid;
      else bad = mid;
    }
    // Rows next to the damage may still be found one by one.
    if (static_cast<std::uint64_t>(good) - static_cast<std::uint64_t>(after) <= 4096) {
      if (auto one = Stmt::tryPrepare(src, "SELECT rowid" + colList + from + " WHERE rowid = ?")) {
        for (std::int64_t id = after + 1; id <= good && budget > 0; ++id, --budget) {
          one->reset();
          one->bindInt64(1, id);
          if (one->tryStep() == SQLITE_ROW) take(*one);
        }
      }
    }
    after = good;
  }
  return damaged;
}

// The number of rows the damaged file says a table holds, by any count that can be read
// (the table itself or one of its indexes); -1 when none can.
std::int64_t countWhereReadable(sqlite3* src, const std::string& table, const std::vector<std::string>& indexes) {
  std::vector<std::string> counts = {"SELECT count(*) FROM " + quoteIdent(table),
                                     "SELECT count(*) FROM " + quoteIdent(table) + " NOT INDEXED"};
  for (auto& idx : indexes) counts.push_back("SELECT count(*) FROM " + quoteIdent(table) + " INDEXED BY " + quoteIdent(idx));
  std::int64_t best = -1;
  for (auto& sql : counts)
    if (auto st = Stmt::tryPrepare(src, sql); st && st->tryStep() == SQLITE_ROW) best = std::max(best, st->int64(0));
  return best;
}

std::vector<std::string> storedColumns(sqlite3* db, const std::string& table) {
  std::vector<std::string> cols;
  if (auto st = Stmt::tryPrepare(db, "SELECT name FROM pragma_table_info(?) ORDER BY cid")) {
    st->bindText(1, table);
    while (st->tryStep() == SQLITE_ROW) cols.push_back(st->text(0));
  }
  return cols;
}

// The definitions the layer gives its own tables.
std::optional<std::string> ownTableSql(const std::string& name) {
  if (iequals(name, kInfoTable)) return std::string("CREATE TABLE ") + kInfoTable + " (name TEXT, value TEXT)";
  if (iequals(name, kSecurityTable)) return std::string("CREATE TABLE ") + kSecurityTable + " (hash TEXT)";
  if (iequals(name, kFieldPropsTable))
    return std::string("CREATE TABLE ") + kFieldPropsTable +
           " (tbl TEXT COLLATE NOCASE, fld TEXT COLLATE NOCASE, allow_zero_length INTEGER, attributes INTEGER)";
  return std::nullopt;
}

struct SchemaEntry {
  std::string type, name, table, sql;
};

struct RemoveOnFailure {
  std::string path;
  bool keep = false;
  ~RemoveOnFailure() {
    if (keep) return;
    std::error_code ec;
    for (const char* suffix : {"", "-journal", ".ldb"}) fs::remove(path + suffix, ec);
  }
};

}  // namespace

std::string Workspace::repairDatabase(const std::string& path) { return repair(path, {}).keptAs; }

RepairReport Workspace::repair(const std::string& path, const KnownTables& known) {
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

  // Read-write, so that a hot journal left by an interrupted write is rolled back first.
  OwnConnection src = openOwn(canon, SQLITE_OPEN_READWRITE);
  if (!src) fail(err::CannotRepair, "'" + path + "' could not be read; it was left unchanged.");
  // A schema entry that cannot be parsed must not keep the others from being read.
  sqlite3_exec(src.get(), "PRAGMA writable_schema = ON", nullptr, nullptr, nullptr);

  // A sound file needs no rebuilding.
  {
    bool soundHeader = true;
    try {
      checkHeaderAndSize(canon);
    } catch (const Error&) {
      soundHeader = false;
    }
    int rc;
    if (soundHeader && pragmaAnswer(src.get(), "PRAGMA integrity_check(1)", rc) == "ok" && rc == SQLITE_OK) {
      clearDamageNote(canon);
      return {};
    }
  }

  // The bound of every read of the salvage: no more steps than the file could hold cells.
  std::int64_t budget = 0;
  {
    std::int64_t pageSize = 4096, pages = 0;
    if (auto st = Stmt::tryPrepare(src.get(), "PRAGMA page_size"); st && st->tryStep() == SQLITE_ROW) pageSize = st->int64(0);
    std::error_code ec;
    auto size = static_cast<std::int64_t>(fs::file_size(canon, ec));
    pages = ec ? 0 : size / std::max<std::int64_t>(pageSize, 512) + 1;
    budget = pages * (pageSize / 4 + 1) + 100000;
  }

  // The list of tables and indexes, read like any table: the entries that can be read.
  std::vector<SchemaEntry> schema;
  salvageRows(src.get(), "sqlite_master", ", type, name, tbl_name, sql", budget, [&](const Stmt& st) {
    schema.push_back({st.text(1), st.text(2), st.text(3), st.type(4) == SQLITE_NULL ? "" : st.text(4)});
  });
  std::vector<const SchemaEntry*> tables;
  for (auto& e : schema)
    if (e.type == "table" && !istartsWith(e.name, "sqlite_")) tables.push_back(&e);
  if (tables.empty())
    fail(err::CannotRepair, "The structure of '" + path + "' cannot be read; it was left unchanged.");

  std::string rebuilt = canon + ".repairing";
  RemoveOnFailure cleanup{rebuilt};
  {
    std::error_code ec;
    for (const char* suffix : {"", "-journal"}) fs::remove(rebuilt + suffix, ec);  // left by an interrupted repair
  }
  OwnConnection dst = openOwn(rebuilt, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!dst) fail(err::CannotRepair, "No repaired copy of '" + path + "' could be written; it was left unchanged.");

  RepairReport report;
  std::set<std::string> definedByCaller;  // lower-case names
  exec(dst.get(), "BEGIN");
  for (const SchemaEntry* t : tables) {
    const std::string& name = t->name;
    std::optional<TableDef> def;
    if (isOwnTable(name)) {
      auto sql = ownTableSql(name);
      if (!sql) continue;  // nothing the layer keeps
      exec(dst.get(), *sql);
    } else if (known && (def = known(name))) {
      // The program's definition, and any stored field it does not name (an old layout
      // that a conversion still reads), rebuilt from the field's type as the layer reads it.
      std::vector<FieldDef> fields = def->fields;
      try {
        for (auto& c : tableColumns(src.get(), name))
          if (!def->field(c.name)) {
            FieldDef extra = c.def;
            extra.required = false;
            fields.push_back(extra);
          }
      } catch (const Error&) {
        // The stored fields cannot be read: the program's definition alone.
      }
      exec(dst.get(), createTableSql(name, fields));
      storeFieldProps(dst.get(), name, fields);
      definedByCaller.insert(lower(name));
    } else {
      auto create = plainDefinition(dst.get(), t->sql, "table");
      if (!create)
        fail(err::CannotRepair, "The structure of '" + path + "' cannot be rebuilt: the definition of table '" + name +
                                    "' is not one this program can take; it was left unchanged.");
      create->step();
      if (!tableExists(dst.get(), name))
        fail(err::CannotRepair, "The structure of '" + path + "' cannot be rebuilt; it was left unchanged.");
    }

    // The fields both files have; the stored file's names where it can list them.
    std::vector<std::string> cols = storedColumns(dst.get(), name), from = storedColumns(src.get(), name);
    if (!from.empty())
      cols.erase(std::remove_if(cols.begin(), cols.end(),
                                [&](const std::string& c) {
                                  return std::none_of(from.begin(), from.end(), [&](auto& f) { return iequals(f, c); });
                                }),
                 cols.end());
    std::string colList, marks;
    for (auto& c : cols) {
      colList += ", " + quoteIdent(c);
      marks += ", ?";
    }
    Stmt ins(dst.get(), "INSERT OR IGNORE INTO " + quoteIdent(name) + " (rowid" + colList + ") VALUES (?" + marks + ")");
    TableRecovery rec;
    rec.table = name;
    bool propsOfKnown = iequals(name, kFieldPropsTable);
    rec.readErrors = salvageRows(src.get(), name, colList, budget, [&](const Stmt& row) {
      // The properties of a table the caller defines were written from its definition.
      if (propsOfKnown && definedByCaller.count(lower(row.text(1)))) return;
      for (int i = 0; i <= static_cast<int>(cols.size()); ++i) ins.bindColumnOf(i + 1, row, i);
      if (ins.tryStep() == SQLITE_DONE && sqlite3_changes(dst.get()) > 0) ++rec.recovered;  // a refused row is left out
      ins.reset();
    });
    std::vector<std::string> indexNames;
    for (auto& e : schema)
      if (e.type == "index" && iequals(e.table, name)) indexNames.push_back(e.name);
    rec.before = countWhereReadable(src.get(), name, indexNames);
    if (!isOwnTable(name)) report.tables.push_back(rec);

    // Indexes: the program's where it defines the table, otherwise plain stored ones. A
    // unique index that no longer holds is left out.
    if (def) {
      for (auto& idx : def->indexes) {
        std::vector<std::string> stored;
        for (auto& f : idx.fields)
          for (auto& c : storedColumns(dst.get(), name))
            if (iequals(c, f)) stored.push_back(c);
        if (stored.size() != idx.fields.size()) continue;
        if (auto st = Stmt::tryPrepare(dst.get(), createIndexSql(name, idx, stored))) st->tryStep();
      }
    } else {
      for (auto& e : schema)
        if (e.type == "index" && iequals(e.table, name) && !e.sql.empty())
          if (auto create = plainDefinition(dst.get(), e.sql, "index")) create->tryStep();
    }
  }
  exec(dst.get(), "COMMIT");
  dst.reset();
  src.reset();

  // Keep the damaged original beside the rebuilt file under a name of its own, with any
  // journal that could not be rolled back, so that neither is ever applied to the new file.
  auto stamp = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  char when[32];
  std::strftime(when, sizeof when, "%Y%m%d-%H%M%S", std::localtime(&stamp));
  std::string kept = canon + ".damaged-" + when;
  for (int n = 2; fileExists(kept); ++n) kept = canon + ".damaged-" + when + "-" + std::to_string(n);
  std::error_code ec;
  fs::rename(canon, kept, ec);
  if (ec) fail(err::CannotRepair, "'" + path + "' could not be replaced by its repaired copy; it was left unchanged.");
  if (fileExists(canon + "-journal")) fs::rename(canon + "-journal", kept + "-journal", ec);
  fs::rename(rebuilt, canon, ec);
  if (ec) {
    fs::rename(kept, canon, ec);
    fail(err::CannotRepair, "'" + path + "' could not be replaced by its repaired copy; it was left unchanged.");
  }
  cleanup.keep = true;
  clearDamageNote(canon);
  report.keptAs = kept;
  return report;
}

}  // namespace dao
