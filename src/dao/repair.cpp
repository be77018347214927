// Rebuilding a damaged database from what can still be read. Only data is copied: the
// definitions of the rebuilt tables come from the caller, or from the layer itself for its
// own tables, and a stored definition is used only for a table nobody else knows, and only
// when it is one plain CREATE TABLE.
#include "dao/internal.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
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

// A connection that reads a list of tables as it is stored, an entry that does not parse
// keeping no other from being read, and may write it. Set on the connection itself,
// whatever the process's other connections are given.
OwnConnection openStoredSchema(const std::string& path, int flags) {
  OwnConnection db = openOwn(path, flags);
  if (db) {
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_DEFENSIVE, 0, nullptr);
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_WRITABLE_SCHEMA, 1, nullptr);
  }
  return db;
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

// Reads the rows of a table in row-id order and hands each to `take`, which answers whether
// the row fits the table. Where damage stops the read, a fresh read is sought past it
// (growing steps, then halving back) from the largest row id of a fitting row read so far,
// so that the damage costs only the rows it hides and the read never goes back behind it.
// A row that does not fit, or comes out of row-id order, is garbage a damaged page gave: it
// is not taken and moves nothing. Every read step and every seek spends one unit of
// `budget`, which the caller bounds by the size of the file: the salvage ends whatever the
// damage, without needing the table's highest row id. Returns whether damage was met;
// `budget` is left with the units not spent.
bool salvageRows(sqlite3* src, const std::string& table, const std::string& colList, std::int64_t& budget,
                 const std::function<bool(const Stmt&)>& take) {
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
  bool any = false;  // whether a row was taken: `after` is then the largest row id taken
  std::int64_t after = INT64_MIN;
  auto offer = [&](const Stmt& row) {
    std::int64_t id = row.int64(0);
    if (any && id <= after) {
      damaged = true;
      return;
    }
    if (!take(row)) {
      damaged = true;
      return;
    }
    any = true;
    after = id;
  };
  std::int64_t seekFrom = INT64_MIN;
  while (budget > 0) {
    range->reset();
    range->bindInt64(1, seekFrom);
    int rc;
    while ((rc = range->tryStep()) == SQLITE_ROW && --budget > 0) offer(*range);
    if (rc == SQLITE_DONE) break;
    damaged = true;
    if (budget <= 0) break;
    // Reads after `from` fail: find a point past it where they work again.
    const std::int64_t start = any ? std::max(after, seekFrom) : seekFrom;
    std::int64_t bad = start, base = std::max<std::int64_t>(start, -1), good = bad;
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
    if (static_cast<std::uint64_t>(good) - static_cast<std::uint64_t>(start) <= 4096) {
      if (auto one = Stmt::tryPrepare(src, "SELECT rowid" + colList + from + " WHERE rowid = ?")) {
        for (std::int64_t id = start + 1; id <= good && budget > 0; ++id, --budget) {
          one->reset();
          one->bindInt64(1, id);
          if (one->tryStep() == SQLITE_ROW) offer(*one);
        }
      }
    }
    seekFrom = any ? std::max(after, good) : good;
  }
  return damaged;
}

// The row ids an index of the table lists, when the index reads to its end without an
// error; nothing otherwise (a damaged index may list anything).
std::optional<std::set<std::int64_t>> rowidsOfIndex(sqlite3* src, const std::string& table, const std::string& index) {
  auto st = Stmt::tryPrepare(src, "SELECT rowid FROM " + quoteIdent(table) + " INDEXED BY " + quoteIdent(index));
  if (!st) return std::nullopt;
  std::set<std::int64_t> ids;
  int rc;
  while ((rc = st->tryStep()) == SQLITE_ROW) ids.insert(st->int64(0));
  if (rc != SQLITE_DONE) return std::nullopt;
  return ids;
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
  bool sqlLost = false;  // found on a page whose overflow holding its definition is lost
};

// The kind of an entry of the list of tables: its type word, or where that is damaged, the
// kind its definition makes.
std::string kindOf(const std::string& type, const std::string& sql) {
  if (type == "table" || type == "index" || type == "view" || type == "trigger") return type;
  auto words = scanTopLevel(sql).words;
  auto at = [&](size_t i) { return i < words.size() ? words[i].first : std::string(); };
  if (at(0) == "CREATE" && at(1) == "TABLE") return "table";
  if (at(0) == "CREATE" && (at(1) == "INDEX" || (at(1) == "UNIQUE" && at(2) == "INDEX"))) return "index";
  return type;
}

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

// A table's records as a file stores them: its fields in the stored order, the classes
// each may hold, whether it must hold a value, the most characters a text field holds (0:
// no bound), and the field that is the row id itself (stored as Null).
struct StoredShape {
  std::vector<std::string> names;
  std::vector<unsigned> classes;
  std::vector<bool> required;
  std::vector<int> maxChars;
  int rowidField = -1;
};

std::optional<StoredShape> storedShape(sqlite3* db, const std::string& table) {
  StoredShape shape;
  int keys = 0, integerKey = -1;
  if (auto st = Stmt::tryPrepare(db, "SELECT name, type, pk, \"notnull\" FROM pragma_table_info(?) ORDER BY cid")) {
    st->bindText(1, table);
    while (st->tryStep() == SQLITE_ROW) {
      shape.names.push_back(st->text(0));
      shape.classes.push_back(storageClassesOf(st->text(1)));
      shape.required.push_back(st->int64(3) != 0);
      ColumnType ct = parseDeclType(st->text(1));
      shape.maxChars.push_back(ct.known && ct.type == Type::Text ? ct.size : 0);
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

// The shape of the named fields of a table, in the order given; a field the table does not
// list holds anything.
StoredShape shapeOver(sqlite3* db, const std::string& table, const std::vector<std::string>& fields) {
  StoredShape all = storedShape(db, table).value_or(StoredShape{});
  StoredShape shape;
  for (auto& f : fields) {
    auto it = std::find_if(all.names.begin(), all.names.end(), [&](auto& n) { return iequals(n, f); });
    std::size_t j = static_cast<std::size_t>(it - all.names.begin());
    bool listed = it != all.names.end();
    shape.names.push_back(f);
    shape.classes.push_back(listed ? all.classes[j] : ~0u);
    shape.required.push_back(listed && all.required[j]);
    shape.maxChars.push_back(listed ? all.maxChars[j] : 0);
    if (listed && static_cast<int>(j) == all.rowidField) shape.rowidField = static_cast<int>(shape.names.size()) - 1;
  }
  return shape;
}

// Whether the bytes are text this layer could have written: UTF-8 without a NUL, of no
// more than `maxChars` characters (0: no bound).
bool plainText(const std::string& bytes, int maxChars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < bytes.size(); ++chars) {
    auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (c == 0 || len == 0 || i + len > bytes.size()) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return maxChars <= 0 || chars <= static_cast<std::size_t>(maxChars);
}

// Whether a record read from a damaged file can be a row of the table of that shape, its
// values in the shape's order (a row written before a field was added holds fewer): every
// value of a class its field holds, text that this layer could have written, a value in
// every field that must hold one, and not the empty record zeroed bytes read as (every
// field Null: such a record holds nothing that tells it from them).
bool rowFits(const StoredShape& shape, const std::vector<StoredValue>& values) {
  if (values.size() > shape.classes.size()) return false;
  bool allNull = true;
  for (std::size_t j = 0; j < shape.classes.size(); ++j) {
    if (j >= values.size()) continue;  // the field's default
    const StoredValue& v = values[j];
    if (!(shape.classes[j] & classBit(v.cls))) return false;
    if (v.cls == StoredValue::Class::Text && !plainText(v.bytes, shape.maxChars[j])) return false;
    if (v.cls == StoredValue::Class::Null && shape.required[j] && static_cast<int>(j) != shape.rowidField) return false;
    allNull = allNull && v.cls == StoredValue::Class::Null;
  }
  return !allNull;
}

// Whether every text of a record is text this layer could have written: a record whose
// overflow pages were written over holds bytes that are not.
bool plainValues(const std::vector<StoredValue>& values) {
  return std::all_of(values.begin(), values.end(),
                     [](const StoredValue& v) { return v.cls != StoredValue::Class::Text || plainText(v.bytes, 0); });
}

bool fitsShape(const StoredShape& shape, const std::vector<StoredRow>& rows) {
  return std::all_of(rows.begin(), rows.end(), [&](const StoredRow& row) { return rowFits(shape, row.values); });
}

// A value SQLite read, as a record stores it.
StoredValue storedValueOf(const Stmt& st, int i) {
  StoredValue v;
  switch (st.type(i)) {
    case SQLITE_INTEGER: v.cls = StoredValue::Class::Integer; v.integer = st.int64(i); break;
    case SQLITE_FLOAT: v.cls = StoredValue::Class::Real; v.real = st.dbl(i); break;
    case SQLITE_TEXT: v.cls = StoredValue::Class::Text; v.bytes = st.text(i); break;
    case SQLITE_BLOB: v.cls = StoredValue::Class::Blob; v.bytes = st.text(i); break;
    default: break;
  }
  return v;
}

// A table being rebuilt: the fields the repaired copy takes from the damaged file (its own
// names, in its order), the rows its indexes list and the rows written.
struct RebuiltTable {
  const SchemaEntry* entry = nullptr;
  std::optional<TableDef> def;
  std::vector<std::string> cols;
  StoredShape fits;                  // the rebuilt table's shape over `cols`, in their order
  std::set<std::int64_t> listed;     // the row ids its indexes that read whole list
  bool listedWhole = false;          // whether one index read whole
  std::set<std::int64_t> written;    // the row ids written into the rebuilt file
  std::set<std::int64_t> intact;     // those written from an intact page of its b-tree
  bool damaged = false;              // the read met damage or a row that does not fit
  TableRecovery rec;
  // Whether rows are known to exist that were not read.
  bool fallsShort() const {
    return std::any_of(listed.begin(), listed.end(), [&](std::int64_t id) { return !written.count(id); });
  }
};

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
  std::vector<bool> reached;        // the pages its damaged b-tree leads to
  std::vector<PageReader::KeyRange> ranges;  // the row ids its keys bound each page to
};

// The rows SQLite no longer reaches, or reaches wrongly, because a page of a damaged
// table's b-tree is damaged, read from the table-leaf pages themselves. A table is damaged
// when its b-tree cannot be walked whole, its read met damage or its indexes list rows the
// read did not reach. A page is taken for a damaged table only when no sound table's or
// index's b-tree holds it and it is not on the freelist (no deleted row comes back), it
// reads cleanly, and its records fit the damaged table whose own b-tree leads to it, or
// else fit exactly one damaged table: a page two tables could own is nobody's. The pages
// of a damaged table's own b-tree are read again this way. Where the freelist cannot be
// read whole, a page nothing leads to is taken only when an index of the table lists
// every row on it. When the list of tables cannot be walked, or a damaged table's fields
// are unknown, no page can be told apart and none is taken. `insert` writes one row into
// its table. A damaged b-tree may also lead SQLite into a page of another table or of the
// freelist: the rows the salvage read there are not the damaged table's, and `disown`
// takes each back out.
void recoverFromPages(const std::string& path, const std::vector<bool>& alsoFree, sqlite3* src, sqlite3* dst,
                      const std::vector<SchemaEntry>& schema,
                      std::vector<RebuiltTable>& rebuilt,
                      const std::function<void(RebuiltTable&, const StoredShape&, const StoredRow&, bool)>& insert,
                      const std::function<void(RebuiltTable&, const StoredShape&, const StoredRow&)>& disown) {
  auto reader = PageReader::open(path);
  if (!reader || reader->textEncoding() != SQLITE_UTF8) return;  // this layer writes UTF-8 files only
  const std::size_t slots = std::size_t(reader->pageCount()) + 1;
  std::vector<bool> taken(slots);
  if (!reader->walkTree(1, taken)) return;
  // Where the freelist cannot be read whole, a page nothing leads to may be a freed one:
  // it is taken only for a table whose index lists every row on it, or whose own b-tree
  // leads to it (as SQLite's own read of that table would).
  std::vector<bool> free(slots);
  const bool freeKnown = reader->markFreePages(free);
  for (std::size_t n = 0; n < slots && n < alsoFree.size(); ++n)
    if (alsoFree[n]) free[n] = true;
  if (freeKnown)
    for (std::size_t n = 0; n < slots; ++n)
      if (free[n]) taken[n] = true;
  std::vector<PageOwner> owners;
  for (auto& e : schema) {
    if (e.rootPage <= 0) continue;  // a view or trigger
    std::vector<bool> mine(slots);
    std::vector<PageReader::KeyRange> ranges;
    bool whole = e.rootPage <= UINT32_MAX && reader->walkTree(static_cast<std::uint32_t>(e.rootPage), mine, &ranges);
    auto r = std::find_if(rebuilt.begin(), rebuilt.end(), [&](const RebuiltTable& t) { return t.entry == &e; });
    bool damaged = e.type == "table" && (!whole || (r != rebuilt.end() && (r->damaged || r->fallsShort())));
    if (whole && !damaged) {
      for (std::size_t n = 0; n < slots; ++n)
        if (mine[n]) taken[n] = true;
    }
    if (!damaged || withoutRowid(e.sql)) continue;
    if (r != rebuilt.end()) r->damaged = true;
    // The fields as the file stores them; where SQLite cannot read its definition, those
    // of the table as rebuilt.
    auto shape = storedShape(src, e.name);
    if (!shape && r != rebuilt.end()) shape = storedShape(dst, e.name);
    if (!shape) return;
    owners.push_back({std::move(*shape), r != rebuilt.end() ? &*r : nullptr, std::move(mine), std::move(ranges)});
  }
  if (std::none_of(owners.begin(), owners.end(), [](const PageOwner& o) { return o.rebuilt; })) return;

  const std::vector<bool> none(slots);  // no page kept out of an overflow chain
  for (auto& o : owners) {
    if (!o.rebuilt) continue;
    for (std::uint32_t n = 1; n <= reader->pageCount(); ++n) {
      if (!o.reached[n] || !taken[n]) continue;
      if (auto rows = reader->tableLeafRows(n, none))
        for (auto& row : *rows) disown(*o.rebuilt, o.shape, row);
    }
  }

  auto fitting = [](const StoredShape& shape, const std::vector<StoredRow>& rows) {
    return static_cast<std::size_t>(
        std::count_if(rows.begin(), rows.end(), [&](const StoredRow& row) { return rowFits(shape, row.values); }));
  };
  for (std::uint32_t n = 2; n <= reader->pageCount(); ++n) {
    if (taken[n]) continue;
    auto cells = reader->tableLeafCells(n, taken);
    if (!cells || cells->rows.empty()) continue;
    const std::vector<StoredRow>& rows = cells->rows;
    // The page of the damaged table whose own b-tree leads to it, where its rows fit that
    // table (of a damaged page, the cells that read whole and fit, each on its own);
    // otherwise, a page that reads whole, of the one damaged table all its rows fit. A page
    // two tables could own is nobody's.
    const PageOwner* owner = nullptr;
    int owners_ = 0;
    for (auto& o : owners) {
      if (!o.reached[n]) continue;
      std::size_t fit = fitting(o.shape, rows);
      if (cells->whole ? fit == rows.size() : fit > 0) {
        owner = &o;
        ++owners_;
      }
    }
    const bool leadsTo = owners_ > 0;
    if (!leadsTo && cells->whole)
      for (auto& o : owners)
        if (fitsShape(o.shape, rows)) {
          owner = &o;
          ++owners_;
        }
    if (owners_ != 1 || !owner->rebuilt) continue;
    const RebuiltTable& r = *owner->rebuilt;
    auto listed = [&](const StoredRow& row) { return r.listed.count(row.rowid) > 0; };
    if (!freeKnown && !leadsTo && !(r.listedWhole && std::all_of(rows.begin(), rows.end(), listed))) continue;
    // A page its table's b-tree leads to that reads whole, its row ids within the bounds the
    // tree's keys give it, holds its rows where they belong: where a damaged page claimed
    // one of their row ids first, the row here is the real one.
    const bool intact = leadsTo && cells->whole && std::all_of(rows.begin(), rows.end(), [&](const StoredRow& row) {
                          return owner->ranges[n].holds(row.rowid);
                        });
    for (auto& row : rows)
      if (cells->whole || rowFits(owner->shape, row.values)) insert(*owner->rebuilt, owner->shape, row, intact);
  }
}

// The tables whose b-trees walk whole, through pages no other b-tree and no freed page
// shares, every leaf reading whole (lower-case names): a read of such a table meets only
// its own rows.
std::set<std::string> tablesOnOwnPages(const std::string& path, const std::vector<SchemaEntry>& schema) {
  std::set<std::string> sound;
  auto reader = PageReader::open(path);
  if (!reader) return sound;
  const std::size_t slots = std::size_t(reader->pageCount()) + 1;
  std::vector<int> trees(slots);
  std::vector<bool> free(slots), list(slots);
  reader->markFreePages(free);
  reader->walkTree(1, list);
  for (std::size_t n = 0; n < slots; ++n) trees[n] = (free[n] ? 1 : 0) + (list[n] ? 1 : 0);
  std::vector<std::pair<std::string, std::vector<bool>>> walked;
  for (auto& e : schema) {
    if (e.rootPage <= 1 || e.rootPage > reader->pageCount()) continue;
    std::vector<bool> mine(slots);
    bool whole = reader->walkTree(static_cast<std::uint32_t>(e.rootPage), mine);
    for (std::size_t n = 0; n < slots; ++n) trees[n] += mine[n] ? 1 : 0;
    if (whole && e.type == "table") walked.emplace_back(lower(e.name), std::move(mine));
  }
  const std::vector<bool> none(slots);
  for (auto& [name, mine] : walked) {
    bool alone = true;
    for (std::size_t n = 0; n < slots && alone; ++n) {
      if (!mine[n]) continue;
      alone = trees[n] == 1;
      if (auto cells = alone ? reader->tableLeafCells(static_cast<std::uint32_t>(n), none) : std::nullopt)
        alone = cells->whole;
    }
    if (alone) sound.insert(name);
  }
  return sound;
}

// Entries of the list of tables found on its table-leaf pages (which a damaged page 1, the
// list's root, no longer leads to) that the entries read through SQLite lack, by name.
// Pages of the freelist are passed over where it reads whole; an entry whose root page
// another entry has is not taken.
std::vector<SchemaEntry> schemaEntriesOnPages(const std::string& path, const std::vector<SchemaEntry>& read) {
  std::vector<SchemaEntry> found;
  auto reader = PageReader::open(path);
  if (!reader || reader->textEncoding() != SQLITE_UTF8) return found;
  const std::size_t slots = std::size_t(reader->pageCount()) + 1;
  std::vector<bool> free(slots), none(slots);
  if (!reader->markFreePages(free)) free.assign(slots, false);
  std::set<std::string> names;
  std::set<std::int64_t> roots;
  for (auto& e : read) {
    names.insert(lower(e.name));
    if (e.rootPage > 0) roots.insert(e.rootPage);
  }
  using C = StoredValue::Class;
  auto take = [&](const StoredRow& row, bool cut) {
    const auto& v = row.values;
    auto textAt = [&](std::size_t i) { return v.size() > i && v[i].cls == C::Text; };
    if (cut ? v.size() < 4 : v.size() != 5) return;
    if (!textAt(0) || !textAt(1) || !textAt(2) || v[3].cls != C::Integer) return;
    if (!cut && v[4].cls != C::Text && v[4].cls != C::Null) return;
    SchemaEntry e{v[0].bytes, v[1].bytes, v[2].bytes, cut ? std::string() : v[4].bytes, v[3].integer};
    e.sqlLost = cut;
    e.type = kindOf(e.type, e.sql);
    bool tree = e.type == "table" || e.type == "index";
    if (!tree && e.type != "view" && e.type != "trigger") return;
    if (!plainText(e.name, 0) || !plainText(e.table, 0) || !plainText(e.sql, 0)) return;
    if (tree != (e.rootPage > 1 && e.rootPage <= reader->pageCount())) return;
    if (names.count(lower(e.name)) || (tree && roots.count(e.rootPage))) return;
    names.insert(lower(e.name));
    if (tree) roots.insert(e.rootPage);
    found.push_back(std::move(e));
  };
  // Page 1 too: where the list's root is whole but an entry's overflow is lost, the entry's
  // leading values (its kind, names and root page) are still on it.
  for (std::uint32_t n = 1; n <= reader->pageCount(); ++n) {
    if (free[n]) continue;
    auto cells = reader->tableLeafCells(n, none);
    if (!cells) continue;
    for (auto& row : cells->rows) take(row, false);
    for (auto& row : cells->cut) take(row, true);
  }
  return found;
}

// Writes a copy of the file at `to` whose list of tables holds `entries`, made anew on page 1
// with the rest of the file as it was: a source SQLite reads the tables of a file whose
// list's root is damaged from. The copy's freelist is left empty, so that the new list's
// pages are added at its end and no page of the file is written over. Whether it was made.
bool writeSourceWithSchema(const std::string& from, const std::string& to, const std::vector<SchemaEntry>& entries) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return false;
  {
    std::fstream f(to, std::ios::in | std::ios::out | std::ios::binary);
    unsigned char h[100];
    if (!f.read(reinterpret_cast<char*>(h), sizeof h)) return false;
    std::uint32_t pageSize = (std::uint32_t(h[16]) << 8) | h[17];
    if (pageSize == 1) pageSize = 65536;
    const std::uint32_t usable = pageSize - h[20];
    const auto size = fs::file_size(to, ec);
    if (ec || pageSize < 512 || usable < 480 || size < pageSize) return false;
    if (h[52] || h[53] || h[54] || h[55]) return false;  // pages of pointers to keep: not a file of this layer
    auto put32 = [&](std::size_t at, std::uint32_t v) {
      for (int k = 0; k < 4; ++k) h[at + k] = static_cast<unsigned char>(v >> (24 - 8 * k));
    };
    put32(28, static_cast<std::uint32_t>(size / pageSize));  // the page count, held by the change counter
    std::memcpy(h + 92, h + 24, 4);
    put32(32, 0);  // no freelist
    put32(36, 0);
    std::string page(pageSize - 100, '\0');
    page[0] = 0x0D;  // an empty table leaf
    page[5] = static_cast<char>((usable >> 8) & 0xFF);
    page[6] = static_cast<char>(usable & 0xFF);
    f.seekp(0);
    f.write(reinterpret_cast<const char*>(h), sizeof h);
    f.write(page.data(), static_cast<std::streamsize>(page.size()));
    if (!f.flush()) return false;
  }
  OwnConnection db = openStoredSchema(to, SQLITE_OPEN_READWRITE);
  if (!db) return false;
  if (sqlite3_exec(db.get(), "PRAGMA journal_mode = OFF; BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
  auto ins = Stmt::tryPrepare(db.get(), "INSERT INTO sqlite_master (type, name, tbl_name, rootpage, sql) VALUES (?, ?, ?, ?, ?)");
  if (!ins) return false;
  for (auto& e : entries) {
    ins->bindText(1, e.type);
    ins->bindText(2, e.name);
    ins->bindText(3, e.table);
    ins->bindInt64(4, e.rootPage);
    if (!e.sql.empty()) ins->bindText(5, e.sql);
    if (ins->tryStep() != SQLITE_DONE) return false;
    ins->reset();
  }
  return sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Writes a copy of the file at `to` whose header gives the page size and reserved bytes
// its pages show, and the format's fixed fields their values, so that SQLite reads the
// pages as they were written. Whether it was made.
bool writeSourceWithGeometry(const std::string& from, const std::string& to, const PageGeometry& g) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return false;
  std::fstream f(to, std::ios::in | std::ios::out | std::ios::binary);
  unsigned char h[100];
  if (!f.read(reinterpret_cast<char*>(h), sizeof h)) return false;
  const std::uint32_t stored = g.pageSize == 65536 ? 1 : g.pageSize;
  h[16] = static_cast<unsigned char>(stored >> 8);
  h[17] = static_cast<unsigned char>(stored & 0xFF);
  if (h[18] != 1 && h[18] != 2) h[18] = 1;  // the write and read versions
  if (h[19] != 1 && h[19] != 2) h[19] = 1;
  h[20] = static_cast<unsigned char>(g.reserved);
  h[21] = 64;  // the payload fractions, fixed by the format
  h[22] = 32;
  h[23] = 32;
  f.seekp(0);
  f.write(reinterpret_cast<const char*>(h), sizeof h);
  return static_cast<bool>(f.flush());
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

  // A sound file needs no rebuilding: it opens and reads as any open reads it, its list of
  // tables parsed, and every page checks.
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
  // Where the header's page size or reserved bytes disagree with what the pages show, the
  // file is read through a copy whose header gives what they show.
  std::string readFrom = canon;
  const std::string reheaded = canon + ".repairing-header";
  RemoveOnFailure dropReheaded{reheaded};
  if (auto geometry = pageGeometryOf(canon); geometry && !geometry->agrees) {
    src.reset();
    if (!writeSourceWithGeometry(canon, reheaded, *geometry))
      fail(err::CannotRepair, "'" + path + "' could not be read; it was left unchanged.");
    readFrom = reheaded;
  }
  // From here on, a schema entry that cannot be parsed must not keep the others from being
  // read: a fresh connection that reads the list of tables as it is stored.
  src = openStoredSchema(readFrom, SQLITE_OPEN_READONLY);
  if (!src) fail(err::CannotRepair, "'" + path + "' could not be read; it was left unchanged.");

  // The bound of each table's reads in the salvage: no more steps than the file could hold
  // cells. Each table has a bound of its own, so that damage in one never empties another.
  std::int64_t budget = 0;
  {
    std::int64_t pageSize = 4096, pages = 0;
    if (auto st = Stmt::tryPrepare(src.get(), "PRAGMA page_size"); st && st->tryStep() == SQLITE_ROW) pageSize = st->int64(0);
    std::error_code ec;
    auto size = static_cast<std::int64_t>(fs::file_size(readFrom, ec));
    pages = ec ? 0 : size / std::max<std::int64_t>(pageSize, 512) + 1;
    budget = pages * (pageSize / 4 + 1) + 100000;
  }

  // The list of tables and indexes, read like any table: the entries that can be read. An
  // entry whose kind word is damaged takes its kind from its definition.
  std::vector<SchemaEntry> schema;
  std::int64_t schemaBudget = budget;
  bool schemaDamaged = salvageRows(src.get(), "sqlite_master", ", type, name, tbl_name, sql, rootpage", schemaBudget, [&](const Stmt& st) {
    SchemaEntry e{st.text(1), st.text(2), st.text(3), st.type(4) == SQLITE_NULL ? "" : st.text(4), st.int64(5)};
    e.type = kindOf(e.type, e.sql);
    schema.push_back(std::move(e));
    return true;
  });
  // Where the list of tables met damage, entries on its pages that the read did not reach;
  // with them, the tables are read from a copy whose list is made anew. The copy sits
  // beside the file and goes when the repair ends.
  std::string pagesOf = readFrom;  // the file whose pages the page scan reads
  const std::string source = canon + ".repairing-source";
  RemoveOnFailure dropSource{source};
  // The list made anew holds every entry when the list's b-tree walks whole and its
  // freelist reads (only a cell or an entry's overflow was damaged): the pages of the file
  // can then be told apart as for a sound list, the freed ones by the file's own freelist
  // (the copy has none).
  bool listRebuiltWhole = false;
  std::vector<bool> originalFree;
  if (schemaDamaged) {
    bool listWalks = false, freeReads = false;
    if (auto reader = PageReader::open(readFrom)) {
      const std::size_t slots = std::size_t(reader->pageCount()) + 1;
      std::vector<bool> list(slots);
      originalFree.assign(slots, false);
      listWalks = reader->walkTree(1, list);
      freeReads = reader->markFreePages(originalFree);
    }
    auto more = schemaEntriesOnPages(readFrom, schema);
    // An entry whose definition is lost: a table the caller defines is read by that
    // definition (the one the table was made by); any other such entry is left out.
    more.erase(std::remove_if(more.begin(), more.end(),
                              [&](SchemaEntry& e) {
                                if (!e.sqlLost) return false;
                                std::optional<TableDef> def;
                                if (e.type != "table" || !known || !(def = known(e.name))) return true;
                                e.sql = createTableSql(e.name, def->fields);
                                return false;
                              }),
               more.end());
    if (!more.empty()) {
      std::vector<SchemaEntry> whole = schema;
      std::set<std::string> seen;
      whole.erase(std::remove_if(whole.begin(), whole.end(), [&](const SchemaEntry& e) { return !seen.insert(lower(e.name)).second; }),
                  whole.end());
      whole.insert(whole.end(), more.begin(), more.end());
      if (writeSourceWithSchema(readFrom, source, whole)) {
        if (OwnConnection copy = openStoredSchema(source, SQLITE_OPEN_READONLY)) {
          src = std::move(copy);
          schema = std::move(whole);
          pagesOf = source;
          listRebuiltWhole = listWalks && freeReads;
        }
      }
    }
  }

  // Each name once: a list that names a table twice keeps its first entry.
  std::vector<const SchemaEntry*> tables;
  std::set<std::string> tableNames;  // lower-case
  for (auto& e : schema)
    if (e.type == "table" && !istartsWith(e.name, "sqlite_") && tableNames.insert(lower(e.name)).second)
      tables.push_back(&e);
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

  const std::set<std::string> soundTrees = tablesOnOwnPages(pagesOf, schema);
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
    RebuiltTable table;
    table.entry = t;
    table.def = def;
    table.cols = cols;
    table.fits = shapeOver(dst.get(), name, cols);
    TableRecovery& rec = table.rec;
    rec.table = name;
    bool propsTable = iequals(name, kFieldPropsTable);
    std::vector<StoredValue> values(cols.size());
    std::int64_t left = budget;
    // A row that does not fit the table is kept only where the table's read meets no
    // damage and its b-tree is its own: such a row is what the file holds, not garbage.
    const bool ownPages = soundTrees.count(lower(name)) > 0;
    std::vector<std::int64_t> misfits;
    rec.readErrors = salvageRows(src.get(), name, colList, left, [&](const Stmt& row) {
      if (propsTable && propsWritten(row.text(1))) return true;
      for (std::size_t i = 0; i < cols.size(); ++i) values[i] = storedValueOf(row, static_cast<int>(i) + 1);
      const bool fits = rowFits(table.fits, values);
      if (!fits && !(ownPages && plainValues(values))) return false;
      for (int i = 0; i <= static_cast<int>(cols.size()); ++i) ins.bindColumnOf(i + 1, row, i);
      bool wrote = ins.tryStep() == SQLITE_DONE && sqlite3_changes(dst.get()) > 0;
      ins.reset();
      if (wrote) table.written.insert(row.int64(0));
      if (wrote && !fits) misfits.push_back(row.int64(0));
      return wrote;  // a refused row is left out
    });
    if (rec.readErrors && !misfits.empty()) {
      Stmt drop(dst.get(), "DELETE FROM " + quoteIdent(name) + " WHERE rowid = ?");
      for (std::int64_t id : misfits) {
        drop.bindInt64(1, id);
        drop.tryStep();
        drop.reset();
        table.written.erase(id);
      }
    }
    rec.reads = budget - left;
    table.damaged = rec.readErrors;
    // The rows the table's indexes list: what the file says existed, whatever its pages.
    for (auto& e : schema) {
      if (e.type != "index" || !iequals(e.table, name)) continue;
      if (auto ids = rowidsOfIndex(src.get(), name, e.name)) {
        table.listed.insert(ids->begin(), ids->end());
        table.listedWhole = true;
      }
    }
    copied.push_back(std::move(table));
  }

  // Rows on sound pages that a damaged b-tree no longer leads to. Only when the list of
  // tables read whole: a table missing from it could own any page.
  if (!schemaDamaged || listRebuiltWhole) {
    // One statement for each table and number of values, with the positions of the values
    // whose fields the rebuilt table has and the shape of those fields there.
    struct PageInsert {
      Stmt st, replace;
      std::vector<std::size_t> at;
      StoredShape fits;
    };
    std::map<std::pair<const RebuiltTable*, std::size_t>, PageInsert> inserts;
    std::vector<StoredValue> picked;
    auto disown = [&](RebuiltTable& r, const StoredShape& shape, const StoredRow& row) {
      if (!r.written.count(row.rowid)) return;
      // SQLite read the record by the damaged table's fields, position for position.
      std::string where = "rowid = ?";
      std::vector<const StoredValue*> bound;
      for (std::size_t j = 0; j < row.values.size() && j < shape.names.size(); ++j) {
        if (static_cast<int>(j) == shape.rowidField ||
            std::none_of(r.cols.begin(), r.cols.end(), [&](auto& c) { return iequals(c, shape.names[j]); }))
          continue;
        where += " AND " + quoteIdent(shape.names[j]) + " IS ?";
        bound.push_back(&row.values[j]);
      }
      auto st = Stmt::tryPrepare(dst.get(), "DELETE FROM " + quoteIdent(r.rec.table) + " WHERE " + where);
      if (!st) return;
      st->bindInt64(1, row.rowid);
      for (std::size_t k = 0; k < bound.size(); ++k) st->bindStored(static_cast<int>(k) + 2, *bound[k]);
      if (st->tryStep() == SQLITE_DONE && sqlite3_changes(dst.get()) > 0) r.written.erase(row.rowid);
    };
    recoverFromPages(pagesOf, originalFree, src.get(), dst.get(), schema, copied, [&](RebuiltTable& r, const StoredShape& shape, const StoredRow& row, bool intact) {
      const auto& values = row.values;
      if (iequals(r.rec.table, kFieldPropsTable) && values[0].cls == StoredValue::Class::Text && propsWritten(values[0].bytes))
        return;
      auto key = std::make_pair(static_cast<const RebuiltTable*>(&r), values.size());
      auto found = inserts.find(key);
      if (found == inserts.end()) {
        std::vector<std::size_t> at;
        std::vector<std::string> names;
        std::string colList, marks;
        for (std::size_t j = 0; j < values.size(); ++j)
          if (std::any_of(r.cols.begin(), r.cols.end(), [&](auto& c) { return iequals(c, shape.names[j]); })) {
            at.push_back(j);
            names.push_back(shape.names[j]);
            colList += ", " + quoteIdent(shape.names[j]);
            marks += ", ?";
          }
        const std::string into = " INTO " + quoteIdent(r.rec.table) + " (rowid" + colList + ") VALUES (?" + marks + ")";
        Stmt st(dst.get(), "INSERT OR IGNORE" + into), replace(dst.get(), "INSERT OR REPLACE" + into);
        found = inserts.emplace(key, PageInsert{std::move(st), std::move(replace), std::move(at), shapeOver(dst.get(), r.rec.table, names)}).first;
      }
      auto& [ignore, replace, at, fits] = found->second;
      picked.clear();
      for (std::size_t j : at) {
        StoredValue v = values[j];
        if (static_cast<int>(j) == shape.rowidField && v.cls == StoredValue::Class::Null) {
          v.cls = StoredValue::Class::Integer;
          v.integer = row.rowid;
        }
        picked.push_back(std::move(v));
      }
      if (!rowFits(fits, picked)) {
        r.damaged = true;
        return;
      }
      // A row of an intact page in its tree takes its row id from a row a damaged page gave.
      const bool over = intact && r.written.count(row.rowid) && !r.intact.count(row.rowid);
      Stmt& st = over ? replace : ignore;
      st.bindInt64(1, row.rowid);
      for (std::size_t k = 0; k < picked.size(); ++k) st.bindStored(static_cast<int>(k) + 2, picked[k]);
      if (st.tryStep() == SQLITE_DONE && sqlite3_changes(dst.get()) > 0) {
        r.written.insert(row.rowid);
        if (intact) r.intact.insert(row.rowid);
      }  // a refused row is left out
      st.reset();
    }, disown);
  }

  // A damaged table's rows that an index read whole does not list: the index says they do
  // not exist (a damaged b-tree led the read into a freed page of deleted rows).
  for (RebuiltTable& r : copied) {
    if (!r.damaged || !r.listedWhole) continue;
    std::vector<std::int64_t> unlisted;
    for (std::int64_t id : r.written)
      if (!r.listed.count(id)) unlisted.push_back(id);
    if (unlisted.empty()) continue;
    Stmt drop(dst.get(), "DELETE FROM " + quoteIdent(r.entry->name) + " WHERE rowid = ?");
    for (std::int64_t id : unlisted) {
      drop.bindInt64(1, id);
      if (drop.tryStep() == SQLITE_DONE) r.written.erase(id);
      drop.reset();
    }
  }

  // What was recovered, against what the indexes and the read pages say existed. The count
  // holds only where it is known: when the table met no damage, or an index read whole.
  for (RebuiltTable& r : copied) {
    r.rec.recovered = static_cast<std::int64_t>(r.written.size());
    r.rec.readErrors = r.damaged || r.fallsShort();
    std::set<std::int64_t> existed = r.written;
    existed.insert(r.listed.begin(), r.listed.end());
    r.rec.before = !r.rec.readErrors || r.listedWhole ? static_cast<std::int64_t>(existed.size()) : -1;
  }

  for (RebuiltTable& r : copied) {
    const std::string& name = r.entry->name;
    // The layer's own tables are named only where they lost rows: their rows are the
    // file's settings, and a loss of them is a loss like any other.
    if (!isOwnTable(name) || r.rec.lost() != 0) report.tables.push_back(r.rec);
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
  report.listDamaged = schemaDamaged;
  return report;
}

}  // namespace dao
