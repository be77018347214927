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
#include <map>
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
  else {
    sqlite3_extended_result_codes(db, 1);
    secureConnection(db);
    disableTriggers(db);  // the repair runs nothing stored in either file
  }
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
    // Steps double until they pass the largest row id there can be (some 64 reads), so
    // that a table none of whose rows can be read costs no more than that.
    for (std::int64_t step = 1; budget > 0; step = step <= INT64_MAX / 2 ? step * 2 : INT64_MAX) {
      std::int64_t x = saturatingAdd(base, step);
      if (readsAfter(x)) {
        found = true;
        good = x;
        break;
      }
      if (x == INT64_MAX || step == INT64_MAX) break;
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
  std::int64_t rootPage = 0;
};

// A table being rebuilt: the fields the repaired copy takes from the damaged file (its own
// names, in its order), and what was recovered.
struct RebuiltTable {
  const SchemaEntry* entry = nullptr;
  std::optional<TableDef> def;
  std::vector<std::string> cols;
  TableRecovery rec;
};

constexpr unsigned classBit(StoredValue::Class c) { return 1u << static_cast<unsigned>(c); }

// The storage classes a stored field may hold, by its declared type: a field of text
// affinity holds no numbers; this layer's number, date and yes/no fields hold no text or
// blob (every write to them is checked); any other field may hold anything.
unsigned storageClassesOf(const std::string& declType) {
  using C = StoredValue::Class;
  std::string d = lower(declType);
  auto has = [&](const char* w) { return d.find(w) != std::string::npos; };
  if (!has("int") && (has("char") || has("clob") || has("text"))) return classBit(C::Null) | classBit(C::Text) | classBit(C::Blob);
  ColumnType ct = parseDeclType(declType);
  if (ct.known && ct.type != Type::Text && ct.type != Type::Memo)
    return classBit(C::Null) | classBit(C::Integer) | classBit(C::Real);
  return ~0u;
}

// A table's records as the damaged file stores them: its fields in the stored order, the
// classes each may hold, and the field that is the row id itself (stored as Null).
struct StoredShape {
  std::vector<std::string> names;
  std::vector<unsigned> classes;
  int rowidField = -1;
};

std::optional<StoredShape> storedShape(sqlite3* db, const std::string& table) {
  StoredShape shape;
  int keys = 0, integerKey = -1;
  if (auto st = Stmt::tryPrepare(db, "SELECT name, type, pk FROM pragma_table_info(?) ORDER BY cid")) {
    st->bindText(1, table);
    while (st->tryStep() == SQLITE_ROW) {
      shape.names.push_back(st->text(0));
      shape.classes.push_back(storageClassesOf(st->text(1)));
      if (st->int64(2) > 0) {
        ++keys;
        if (iequals(st->text(1), "INTEGER")) integerKey = static_cast<int>(shape.names.size()) - 1;
      }
    }
  }
  if (shape.names.empty()) return std::nullopt;
  if (keys == 1) shape.rowidField = integerKey;
  return shape;
}

// The names of a table's fields in the file, in its order; none when they cannot be read.
std::vector<std::string> storedColumns(sqlite3* db, const std::string& table) {
  auto shape = storedShape(db, table);
  return shape ? shape->names : std::vector<std::string>{};
}

bool fitsShape(const StoredShape& shape, const std::vector<StoredRow>& rows) {
  // A row written before a field was added holds fewer values than the table has fields.
  return std::all_of(rows.begin(), rows.end(), [&](const StoredRow& row) {
    if (row.values.size() > shape.classes.size()) return false;
    for (std::size_t j = 0; j < row.values.size(); ++j)
      if (!(shape.classes[j] & classBit(row.values[j].cls))) return false;
    return true;
  });
}

// A table without row ids keeps its rows in an index b-tree, never on a table-leaf page.
bool withoutRowid(const std::string& sql) {
  auto words = scanTopLevel(sql).words;
  for (std::size_t i = 0; i + 1 < words.size(); ++i)
    if (words[i].first == "WITHOUT" && words[i + 1].first == "ROWID") return true;
  return false;
}

// A damaged table that could own a table-leaf page nothing else owns.
struct PageOwner {
  StoredShape shape;
  RebuiltTable* rebuilt = nullptr;  // null for a table the repair does not rebuild
};

// The rows SQLite no longer reaches because a root or interior page of a damaged table's
// b-tree is damaged, read from the table-leaf pages below it. A page is taken for a damaged
// table only when nothing else can own it: it is on no b-tree that can be walked and not on
// the freelist (no deleted row comes back), it reads cleanly, and every record on it fits
// that table's fields and no other damaged table's. When the list of tables or the freelist
// cannot be read whole, or a damaged table's fields are unknown, no page can be told apart
// and none is taken. `insert` writes one row into its table.
void recoverFromPages(const std::string& path, sqlite3* src, const std::vector<SchemaEntry>& schema,
                      std::vector<RebuiltTable>& rebuilt,
                      const std::function<void(RebuiltTable&, const StoredShape&, const StoredRow&)>& insert) {
  auto reader = PageReader::open(path);
  if (!reader || reader->textEncoding() != SQLITE_UTF8) return;  // this layer writes UTF-8 files only
  std::vector<bool> taken(std::size_t(reader->pageCount()) + 1);
  if (!reader->walkTree(1, taken) || !reader->markFreePages(taken)) return;
  std::vector<PageOwner> owners;
  for (auto& e : schema) {
    if (e.rootPage <= 0) continue;  // a view or trigger
    bool whole = e.rootPage <= UINT32_MAX && reader->walkTree(static_cast<std::uint32_t>(e.rootPage), taken);
    if (e.type != "table") continue;
    auto r = std::find_if(rebuilt.begin(), rebuilt.end(), [&](const RebuiltTable& t) { return t.entry == &e; });
    bool damaged = !whole || (r != rebuilt.end() && r->rec.readErrors);
    if (!damaged || withoutRowid(e.sql)) continue;
    auto shape = storedShape(src, e.name);
    if (!shape) return;
    owners.push_back({std::move(*shape), r != rebuilt.end() ? &*r : nullptr});
  }
  if (std::none_of(owners.begin(), owners.end(), [](const PageOwner& o) { return o.rebuilt; })) return;

  for (std::uint32_t n = 2; n <= reader->pageCount(); ++n) {
    if (taken[n]) continue;
    auto rows = reader->tableLeafRows(n, taken);
    if (!rows || rows->empty()) continue;
    const PageOwner* owner = nullptr;
    int fitting = 0;
    for (auto& o : owners)
      if (fitsShape(o.shape, *rows)) {
        owner = &o;
        ++fitting;
      }
    if (fitting != 1 || !owner->rebuilt) continue;  // a page two tables could own is nobody's
    for (auto& row : *rows) insert(*owner->rebuilt, owner->shape, row);
  }
}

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
  // A schema entry that cannot be parsed must not keep the others from being read. That
  // takes writable_schema, which defensive mode refuses: it is let go on this connection
  // alone, which reads the damaged file and writes nothing of it.
  sqlite3_db_config(src.get(), SQLITE_DBCONFIG_DEFENSIVE, 0, nullptr);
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
  bool schemaDamaged = salvageRows(src.get(), "sqlite_master", ", type, name, tbl_name, sql, rootpage", budget, [&](const Stmt& st) {
    schema.push_back({st.text(1), st.text(2), st.text(3), st.type(4) == SQLITE_NULL ? "" : st.text(4), st.int64(5)});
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
  // The properties of a table the caller defines were written from its definition.
  auto propsWritten = [&](const std::string& ofTable) { return definedByCaller.count(lower(ofTable)) > 0; };
  exec(dst.get(), "BEGIN");
  std::vector<RebuiltTable> copied;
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
    RebuiltTable table{t, def, cols, {}};
    TableRecovery& rec = table.rec;
    rec.table = name;
    bool propsTable = iequals(name, kFieldPropsTable);
    rec.readErrors = salvageRows(src.get(), name, colList, budget, [&](const Stmt& row) {
      if (propsTable && propsWritten(row.text(1))) return;
      for (int i = 0; i <= static_cast<int>(cols.size()); ++i) ins.bindColumnOf(i + 1, row, i);
      if (ins.tryStep() == SQLITE_DONE && sqlite3_changes(dst.get()) > 0) ++rec.recovered;  // a refused row is left out
      ins.reset();
    });
    std::vector<std::string> indexNames;
    for (auto& e : schema)
      if (e.type == "index" && iequals(e.table, name)) indexNames.push_back(e.name);
    rec.before = countWhereReadable(src.get(), name, indexNames);
    copied.push_back(std::move(table));
  }

  // Rows on sound pages that the damaged b-tree no longer leads to. Only when the list of
  // tables read whole: a table missing from it could own any page.
  bool metDamage = std::any_of(copied.begin(), copied.end(), [](const RebuiltTable& r) { return r.rec.readErrors; });
  if (metDamage && !schemaDamaged) {
    // One statement for each table and number of values, with the positions of the values
    // whose fields the rebuilt table has.
    struct PageInsert {
      Stmt st;
      std::vector<std::size_t> at;
    };
    std::map<std::pair<const RebuiltTable*, std::size_t>, PageInsert> inserts;
    recoverFromPages(canon, src.get(), schema, copied, [&](RebuiltTable& r, const StoredShape& shape, const StoredRow& row) {
      const auto& values = row.values;
      if (iequals(r.rec.table, kFieldPropsTable) && values[0].cls == StoredValue::Class::Text && propsWritten(values[0].bytes))
        return;
      auto key = std::make_pair(static_cast<const RebuiltTable*>(&r), values.size());
      auto found = inserts.find(key);
      if (found == inserts.end()) {
        std::vector<std::size_t> at;
        std::string colList, marks;
        for (std::size_t j = 0; j < values.size(); ++j)
          if (std::any_of(r.cols.begin(), r.cols.end(), [&](auto& c) { return iequals(c, shape.names[j]); })) {
            at.push_back(j);
            colList += ", " + quoteIdent(shape.names[j]);
            marks += ", ?";
          }
        Stmt st(dst.get(), "INSERT OR IGNORE INTO " + quoteIdent(r.rec.table) + " (rowid" + colList + ") VALUES (?" + marks + ")");
        found = inserts.emplace(key, PageInsert{std::move(st), std::move(at)}).first;
      }
      auto& [st, at] = found->second;
      st.bindInt64(1, row.rowid);
      for (std::size_t k = 0; k < at.size(); ++k) {
        std::size_t j = at[k];
        int param = static_cast<int>(k) + 2;
        if (static_cast<int>(j) == shape.rowidField && values[j].cls == StoredValue::Class::Null) st.bindInt64(param, row.rowid);
        else st.bindStored(param, values[j]);
      }
      if (st.tryStep() == SQLITE_DONE && sqlite3_changes(dst.get()) > 0) ++r.rec.recovered;  // a refused row is left out
      st.reset();
    });
  }

  for (RebuiltTable& r : copied) {
    const std::string& name = r.entry->name;
    if (!isOwnTable(name)) report.tables.push_back(r.rec);
    // Indexes, once every row is in: the program's where it defines the table, otherwise
    // plain stored ones. A unique index that no longer holds is left out.
    if (r.def) {
      const std::vector<std::string> columns = storedColumns(dst.get(), name);
      for (auto& idx : r.def->indexes) {
        std::vector<std::string> stored;
        for (auto& f : idx.fields)
          for (auto& c : columns)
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
