// The list of tables of a damaged file: the definitions the repair may take from it, the
// entries found on its pages where SQLite cannot read them, and a copy of the file with the
// list made anew.
#include "repair/repair_internal.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace dao::detail::repairing {

namespace fs = std::filesystem;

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

std::optional<std::string> ownTableSql(const std::string& name) {
  if (iequals(name, kInfoTable)) return std::string("CREATE TABLE ") + kInfoTable + " (name TEXT, value TEXT)";
  if (iequals(name, kSecurityTable)) return std::string("CREATE TABLE ") + kSecurityTable + " (hash TEXT)";
  if (iequals(name, kPropertiesTable)) return std::string("CREATE TABLE ") + kPropertiesTable + " (name TEXT, value TEXT)";
  if (iequals(name, kFieldPropsTable))
    return std::string("CREATE TABLE ") + kFieldPropsTable +
           " (tbl TEXT COLLATE NOCASE, fld TEXT COLLATE NOCASE, allow_zero_length INTEGER, attributes INTEGER)";
  return std::nullopt;
}

std::string unplacedTableSql(std::size_t values) {
  std::string sql = std::string("CREATE TABLE ") + quoteIdent(kUnplacedTable) + " (tables TEXT, row INTEGER";
  for (std::size_t k = 1; k <= values; ++k) sql += ", " + quoteIdent("value" + std::to_string(k));
  return sql + ")";
}

std::optional<std::size_t> unplacedValues(sqlite3* db) {
  const std::vector<std::string> fields = storedColumns(db, kUnplacedTable);
  if (fields.size() < 2 || fields[0] != "tables" || fields[1] != "row") return std::nullopt;
  for (std::size_t k = 2; k < fields.size(); ++k)
    if (fields[k] != "value" + std::to_string(k - 1)) return std::nullopt;
  return fields.size() - 2;
}

RepairReport::Unplaced unplacedHeld(sqlite3* db) {
  RepairReport::Unplaced held;
  if (!unplacedValues(db)) return held;
  std::set<std::string> fits;
  auto st = Stmt::tryPrepare(db, std::string("SELECT tables, COUNT(*) FROM ") + quoteIdent(kUnplacedTable) + " GROUP BY tables");
  while (st && st->tryStep() == SQLITE_ROW) {
    held.rows += st->int64(1);
    const std::string tables = st->text(0);
    for (std::size_t at = 0; at < tables.size();) {
      const std::size_t end = std::min(tables.find(", ", at), tables.size());
      if (end > at) fits.insert(tables.substr(at, end - at));
      at = end + 2;
    }
  }
  if (held.rows > 0) {
    held.table = kUnplacedTable;
    held.values = static_cast<std::size_t>(*unplacedValues(db));
    held.couldBelongTo.assign(fits.begin(), fits.end());
  }
  return held;
}

namespace {

// Whether a declared type is one this layer writes, word for word: a stray byte in a stored
// definition that joins a field to the next leaves a type that is not.
bool declTypeWritten(const std::string& decl) {
  const std::string d = lower(decl);
  for (const char* word : {"boolean", "short", "long", "double", "datetime", "longtext", "memo", "text"})
    if (d == word) return true;
  if (d.size() < 7 || d.rfind("text(", 0) != 0 || d.back() != ')') return false;
  return std::all_of(d.begin() + 5, d.end() - 1, [](char c) { return c >= '0' && c <= '9'; });
}

// Whether two names of one length differ, case aside, in a single byte: a name a damaged
// byte changed.
bool oneByteApart(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  std::size_t differ = 0;
  for (std::size_t k = 0; k < a.size(); ++k) differ += ascii::toLower(a[k]) != ascii::toLower(b[k]);
  return differ == 1;
}

// Whether a declared type is a plain one: words of ASCII letters and digits, one blank
// between them, then at most a size in parentheses. A stray byte that joins a field to the
// next leaves quotes, commas or other bytes in it.
bool plainDeclType(const std::string& decl) {
  auto letter = [](char c) { return ascii::isAlpha(c) || c == '_'; };
  constexpr auto digit = ascii::isDigit;
  std::size_t i = 0;
  while (i < decl.size() && decl[i] != '(') {
    if (!letter(decl[i])) return false;
    while (i < decl.size() && (letter(decl[i]) || digit(decl[i]))) ++i;
    if (i < decl.size() && decl[i] == ' ' && i + 1 < decl.size() && letter(decl[i + 1])) ++i;
  }
  if (i == 0 || i == decl.size()) return i > 0;
  ++i;  // the size: digits, and at most one comma
  bool comma = false;
  for (; i + 1 < decl.size(); ++i)
    if (!digit(decl[i]) && !(decl[i] == ',' && !comma && (comma = true))) return false;
  return decl.back() == ')' && digit(decl[decl.size() - 2]);
}

}  // namespace

bool storedAsDefined(sqlite3* src, const std::string& table, const TableDef& def) {
  auto st = Stmt::tryPrepare(src, "SELECT name, type FROM pragma_table_info(?) ORDER BY cid");
  if (!st) return false;
  st->bindText(1, table);
  std::vector<std::pair<std::string, Type>> stored;
  std::vector<std::string> decls;
  while (st->tryStep() == SQLITE_ROW) {
    stored.emplace_back(st->text(0), parseDeclType(st->text(1)).type);
    decls.push_back(st->text(1));
  }
  // A definition SQLite reads whole, every field the program's under its name with a plain
  // type: SQLite reads each value under its field's name, whatever the types and the order
  // (a table made by an older program, or by another).
  bool byNames = !stored.empty();
  for (std::size_t i = 0; i < stored.size() && byNames; ++i)
    byNames = def.field(stored[i].first) && (declTypeWritten(decls[i]) || plainDeclType(decls[i]));
  if (byNames) return true;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (!declTypeWritten(decls[i])) return false;
    const FieldDef* f = def.field(stored[i].first);
    if (f && stored[i].second != f->type) return false;
  }
  // The program's fields in the program's order, but one whose stored name differs from the
  // program's in a single byte: that field under a damaged name, whose values SQLite would
  // read under it while the program's field came back empty. The fields of an older layout,
  // kept beside the program's or in place of ones it added later, stand in another order or
  // differ by more.
  if (stored.size() == def.fields.size()) {
    std::size_t renamed = 0, oneByte = 0;
    for (std::size_t i = 0; i < stored.size(); ++i) {
      const std::string a = lower(stored[i].first), b = lower(def.fields[i].name);
      if (a == b) continue;
      ++renamed;
      if (oneByteApart(a, b) && stored[i].second == def.fields[i].type) ++oneByte;
    }
    if (renamed == 1 && oneByte == 1) return false;
  }
  return !stored.empty();
}

std::string kindOf(const std::string& type, const std::string& sql) {
  if (type == "table" || type == "index" || type == "view" || type == "trigger") return type;
  auto words = scanTopLevel(sql).words;
  auto at = [&](size_t i) { return i < words.size() ? words[i].first : std::string(); };
  if (at(0) == "CREATE" && at(1) == "TABLE") return "table";
  if (at(0) == "CREATE" && (at(1) == "INDEX" || (at(1) == "UNIQUE" && at(2) == "INDEX"))) return "index";
  return type;
}

bool nameTablesFromDefinitions(std::vector<SchemaEntry>& schema, const KnownTables& known,
                               const std::vector<std::string>& defined) {
  if (!known) return false;
  auto unknownTable = [&](const SchemaEntry& e) {
    return e.type == "table" && !istartsWith(e.name, "sqlite_") && !ownTableSql(e.name) && !known(e.name);
  };
  std::set<std::string> listed;  // lower-case names of the tables the program knows that the list names
  for (auto& e : schema)
    if (e.type == "table" && !unknownTable(e)) listed.insert(lower(e.name));
  OwnConnection scratch = openOwn(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!scratch) return false;
  bool changed = false;
  for (auto e = schema.begin(); e != schema.end();) {
    if (!unknownTable(*e)) {
      ++e;
      continue;
    }
    // The name the stored definition gives the table, as SQLite reads it: SQLite reads the
    // table from the file under that name.
    std::string named;
    if (auto create = plainDefinition(scratch.get(), e->sql, "table"); create && create->tryStep() == SQLITE_DONE) {
      {
        Stmt made(scratch.get(), "SELECT name FROM sqlite_master WHERE type = 'table'");
        if (made.tryStep() == SQLITE_ROW) named = made.text(0);
      }
      if (!named.empty()) exec(scratch.get(), "DROP TABLE " + quoteIdent(named));
    }
    if (!named.empty() && iequals(named, e->name)) {  // a table of its own, not the program's
      ++e;
      continue;
    }
    // The program's tables and the layer's own.
    auto free = [&](const std::string& n) {
      return !n.empty() && (ownTableSql(n) || known(n)) && !istartsWith(n, "sqlite_") && !listed.count(lower(n));
    };
    if (free(named)) {
      listed.insert(lower(named));
      e->name = e->table = named;
      changed = true;
      ++e;
      continue;
    }
    // A definition that does not parse: the program's table the entry's other name gives,
    // or whose name differs from the stored one in a single byte, where the list names no
    // table of that name. It is read from its pages by the program's definition.
    std::string name = named.empty() && free(e->table) ? e->table : std::string();
    std::vector<std::string> names = defined;
    names.insert(names.end(), {kInfoTable, kSecurityTable, kFieldPropsTable});
    for (const std::string& d : names)
      if (name.empty() && named.empty() && free(d) && oneByteApart(d, e->name)) name = d;
    if (!name.empty()) {
      listed.insert(lower(name));
      e->name = e->table = name;
      e->sql = ownTableSql(name) ? *ownTableSql(name) : createTableSql(name, known(name)->fields);
      changed = true;
      ++e;
      continue;
    }
    // Nothing of it can be told: its pages are told apart by what they hold.
    e = schema.erase(e);
    changed = true;
  }
  return changed;
}

// Entries of the list of tables found on its table-leaf pages (which a damaged page 1, the
// list's root, no longer leads to) that the entries read through SQLite lack, by name.
// Pages of the freelist are passed over where it reads whole; an entry whose root page
// another entry has is not taken.
std::vector<SchemaEntry> schemaEntriesOnPages(PageReader* reader, const std::vector<SchemaEntry>& read) {
  std::vector<SchemaEntry> found;
  if (!reader || reader->textEncoding() != SQLITE_UTF8) return found;
  reader->newPass();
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
  // Only records that begin as an entry does (three texts, then an integer) are decoded:
  // the rows of every table of the file are passed over on the leaf, their overflow unread.
  const PageReader::LeadingTypes entryLike = [](const std::uint64_t* types, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint64_t t = types[i];
      const bool text = t >= 13 && t % 2 == 1, integer = (t >= 1 && t <= 6) || t == 8 || t == 9;
      if (i < 3 ? !text : !integer) return false;
    }
    return true;
  };
  // Page 1 too: where the list's root is whole but an entry's overflow is lost, the entry's
  // leading values (its kind, names and root page) are still on it.
  for (std::uint32_t n = 1; n <= reader->pageCount(); ++n) {
    if (free[n]) continue;
    auto cells = reader->tableLeafCells(n, none, entryLike);
    if (!cells) continue;
    for (auto& row : cells->rows) take(row, false);
    for (auto& row : cells->cut) take(row, true);
  }
  return found;
}

// Writes a copy of the file beside `beside` (its name in `to`) whose list of tables holds `entries`, made anew on page 1
// with the rest of the file as it was: a source SQLite reads the tables of a file whose
// list's root is damaged from. The copy's freelist is left empty, so that the new list's
// pages are added at its end and no page of the file is written over. Whether it was made.
bool writeSourceWithSchema(const std::string& from, const std::string& beside, std::string& to,
                           const std::vector<SchemaEntry>& entries) {
  std::error_code ec;
  const auto size = fs::file_size(from, ec);
  if (ec) return false;
  bool made = copyWithHeader(from, beside, to, [&](unsigned char* h, std::string& page) {
    const std::uint32_t pageSize = statedPageSize(h);
    const std::uint32_t usable = pageSize - h[20];
    if (pageSize < 512 || usable < 480 || size < pageSize) return false;
    if (h[52] || h[53] || h[54] || h[55]) return false;  // pages of pointers to keep: not a file of this layer
    putBe32(h + 28, static_cast<std::uint32_t>(size / pageSize));  // the page count, held by the change counter
    std::memcpy(h + 92, h + 24, 4);
    putBe32(h + 32, 0);  // no freelist
    putBe32(h + 36, 0);
    page.assign(pageSize - 100, '\0');
    page[0] = 0x0D;  // an empty table leaf
    page[5] = static_cast<char>((usable >> 8) & 0xFF);
    page[6] = static_cast<char>(usable & 0xFF);
    return true;
  });
  if (!made) return false;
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

}  // namespace dao::detail::repairing
