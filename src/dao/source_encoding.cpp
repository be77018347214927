// A source whose text is stored in UTF-16 (a file of another program, or of a system set
// up for it), read from a private copy in UTF-8, the encoding of every file this program
// makes: SQLite attaches a file only beside others of its own encoding, and reads a
// blob's bytes as text of the connection's encoding.
#include "dao/internal.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace dao::detail {

namespace {

namespace fs = std::filesystem;

struct OwnDb {
  sqlite3* db = nullptr;
  OwnDb() = default;
  OwnDb(const OwnDb&) = delete;
  OwnDb& operator=(const OwnDb&) = delete;
  ~OwnDb() {
    if (db) sqlite3_close_v2(db);
  }
};

// Opens a file of the private folder on a connection of its own, running nothing the
// file stores.
void openOwn(OwnDb& own, const std::string& path, int flags) {
  const int rc = sqlite3_open_v2(path.c_str(), &own.db, flags, engineFileSystem());
  if (rc != SQLITE_OK) failSqlite(own.db, rc, "open");
  sqlite3_extended_result_codes(own.db, 1);
  secureConnection(own.db);
  disableTriggers(own.db);
  orderUnknownCollationsByBytes(own.db);  // an index ordered by one is made again in that order
}

// A statement that makes a table, index, trigger or view, as the file keeps it: one
// statement, beginning with its CREATE word. A virtual table is not made here (see
// keepVirtualTables).
void create(sqlite3* to, const std::string& type, const std::string& name, const std::string& sql) {
  if (!istartsWith(sql, "CREATE ")) fail(err::CannotRepair, "the definition of its " + type + " " + name + " is not one SQLite writes");
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(to, sql.c_str(), static_cast<int>(sql.size()), &st, &tail);
  // Each function of the other program the definition calls gets its stand-in, once: the
  // definition is made as the engine takes it from the file.
  for (int tries = 0; rc != SQLITE_OK && tries < 64 && standInForUnknownFunction(to, sqlite3_errmsg(to)); ++tries)
    rc = sqlite3_prepare_v2(to, sql.c_str(), static_cast<int>(sql.size()), &st, &tail);
  const std::string why = rc != SQLITE_OK ? sqlite3_errmsg(to) : "it holds more than one statement";
  const bool one = rc == SQLITE_OK && st && std::string_view(tail).find_first_not_of(" \t\r\n;") == std::string_view::npos;
  const int stepped = one ? sqlite3_step(st) : rc;
  sqlite3_finalize(st);
  if (!one) fail(err::CannotRepair, "the definition of its " + type + " " + name + " cannot be made again (" + why + ")");
  if (stepped != SQLITE_DONE) failSqlite(to, stepped, "create");
}

struct Entry {
  std::string type, name, sql;
};

std::string pragmaValue(sqlite3* db, const char* pragma) {
  int rc = SQLITE_OK;
  std::string answer = pragmaAnswer(db, pragma, rc);
  if (rc != SQLITE_OK) failSqlite(db, rc, pragma);
  return answer;
}

// The whole number a pragma of the file answers, as text for a pragma that sets it.
std::string pragmaNumber(sqlite3* db, const char* pragma) {
  const std::string answer = pragmaValue(db, pragma);
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(answer.data(), answer.data() + answer.size(), n);
  if (ec != std::errc() || end != answer.data() + answer.size())
    fail(err::CannotRepair, std::string("its ") + pragma + " answers '" + answer + "'");
  return std::to_string(n);
}

// Runs `write` on the list of tables of the conversion's own file, which it may then write
// directly, and has the engine read that list again.
void writeListOfTables(sqlite3* to, const std::function<void()>& write) {
  sqlite3_db_config(to, SQLITE_DBCONFIG_DEFENSIVE, 0, nullptr);
  exec(to, "PRAGMA writable_schema = ON");
  write();
  exec(to, "PRAGMA schema_version = " + std::to_string(std::stoll(pragmaNumber(to, "PRAGMA main.schema_version")) + 1));
  exec(to, "PRAGMA writable_schema = OFF");
  sqlite3_db_config(to, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
}

// The definitions of the file's virtual tables, kept in the copy's list of tables as the
// file keeps them, after their rows: the rows of such a table lie in ordinary tables of
// the file (its module's), which are copied as any other, and the definition needs no
// module until a statement reads the table, as it does in the file itself. A module the
// engine has not got is then told where the table is read, alike in either encoding.
void keepVirtualTables(sqlite3* to, const std::vector<std::pair<std::string, std::string>>& kept) {
  if (kept.empty()) return;
  writeListOfTables(to, [&] {
    for (const auto& [name, sql] : kept) {
      Stmt add(to, "INSERT INTO main.sqlite_master (type, name, tbl_name, rootpage, sql) VALUES ('table', ?1, ?1, 0, ?2)");
      add.bindText(1, name);
      add.bindText(2, sql);
      add.step();
    }
  });
}

// The plain table a table with stored computed fields is first written into.
constexpr const char* kPlainTable = "_converted_rows";

// Gives `table` the pages of the plain table (whose records hold the same values in the
// same order, the fields computed when read left out) and the plain table its empty ones,
// drops the plain table and makes the table's indexes again from its rows. The file is
// the conversion's own, so its list of tables is written directly.
void takePagesOf(sqlite3* to, const std::string& table) {
  writeListOfTables(to, [&] {
    auto rootOf = [&](const std::string& name) {
      Stmt root(to, "SELECT rootpage FROM main.sqlite_master WHERE type = 'table' AND name = ?");
      root.bindText(1, name);
      if (!root.step()) fail(err::Unexpected, "the conversion lost its table " + name);
      return root.int64(0);
    };
    const std::int64_t tablePages = rootOf(table), plainPages = rootOf(kPlainTable);
    Stmt swap(to, "UPDATE main.sqlite_master SET rootpage = CASE name WHEN ?1 THEN ?2 ELSE ?3 END"
                  " WHERE type = 'table' AND name IN (?1, ?4)");
    swap.bindText(1, table);
    swap.bindInt64(2, plainPages);
    swap.bindInt64(3, tablePages);
    swap.bindText(4, kPlainTable);
    swap.step();
  });
  exec(to, std::string("DROP TABLE main.") + kPlainTable);
  exec(to, "REINDEX main." + quoteIdent(table));
}

// The name by which a statement reaches the row ids of a table none of whose columns
// takes it; empty for a table without row ids, or whose columns take every such name.
std::string rowidName(sqlite3* from, const std::string& table, const std::vector<std::string>& columns) {
  for (const char* candidate : {"rowid", "_rowid_", "oid"}) {
    bool taken = false;
    for (const std::string& c : columns) taken = taken || iequals(c, candidate);
    if (taken) continue;
    return Stmt::tryPrepare(from, std::string("SELECT ") + candidate + " FROM main." + quoteIdent(table)) ? candidate
                                                                                                         : std::string();
  }
  return {};
}

// Copies every row of `table`, each under its row id, its values as they are stored. A
// stored computed field keeps the value the file stores, which its formula need not give
// again (it may call what another program defined otherwise): such a table's rows are
// written into a plain table of as many fields, whose pages then become the table's, and
// the table's indexes are made again from them.
void copyRows(sqlite3* from, sqlite3* to, const std::string& table) {
  std::vector<std::string> all, stored;  // every column; those a row stores a value of
  bool computedStored = false;
  {
    Stmt info(from, "SELECT name, hidden FROM pragma_table_xinfo(?, 'main')");
    info.bindText(1, table);
    while (info.step()) {
      all.push_back(info.text(0));
      const std::int64_t hidden = info.int64(1);  // 2: computed when read, 3: computed and stored
      if (hidden == 0 || hidden == 3) stored.push_back(info.text(0));
      computedStored = computedStored || hidden == 3;
    }
  }
  const std::string rowid = rowidName(from, table, all);
  if (computedStored && rowid.empty())
    fail(err::NotSupportedForObject, "its table " + table +
                                         " stores computed fields without row ids, which cannot be copied as stored");
  std::string names = rowid, places = rowid.empty() ? "" : "?", plain, plainNames = rowid;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    names += (names.empty() ? "" : ", ") + quoteIdent(stored[i]);
    places += places.empty() ? "?" : ", ?";
    plain += (i ? ", c" : "c") + std::to_string(i);
    plainNames += ", c" + std::to_string(i);
  }
  if (names.empty()) return;
  if (computedStored) exec(to, std::string("CREATE TABLE main.") + kPlainTable + " (" + plain + ")");
  {
    Stmt read(from, "SELECT " + names + " FROM main." + quoteIdent(table));
    Stmt write(to, "INSERT INTO main." + (computedStored ? std::string(kPlainTable) : quoteIdent(table)) + " (" +
                       (computedStored ? plainNames : names) + ") VALUES (" + places + ")");
    while (read.step()) {
      for (int i = 0; i < read.columns(); ++i) write.bindColumnOf(i + 1, read, i);
      write.step();
      write.reset();
    }
  }
  if (computedStored) takePagesOf(to, table);
}

}  // namespace

void copyInEncoding(sqlite3* from, const std::string& to, const char* encoding) {
  std::vector<Entry> entries;
  {
    Stmt list(from, "SELECT type, name, sql FROM main.sqlite_master WHERE sql IS NOT NULL ORDER BY rowid");
    while (list.step()) entries.push_back({list.text(0), list.text(1), list.text(2)});
  }
  OwnDb target;
  openOwn(target, to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  sqlite3* db = target.db;
  // The file's definitions are made as they are, a check calling a function the engine
  // runs only for trusted files included: no check is run here, and an index or computed
  // field calling one was refused by the connection that read them (`from`, read-only).
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 1, nullptr);
  // Set before anything is written; numbers the file gave, and the encoding one of three.
  exec(db, std::string("PRAGMA encoding = '") + encoding + "'");
  exec(db, "PRAGMA page_size = " + pragmaNumber(from, "PRAGMA main.page_size"));
  exec(db, "PRAGMA auto_vacuum = " + pragmaNumber(from, "PRAGMA main.auto_vacuum"));
  // A scratch file, removed when it is not whole; the rows are copied as they are, not
  // checked again.
  exec(db, "PRAGMA synchronous = OFF");
  exec(db, "PRAGMA ignore_check_constraints = ON");
  exec(db, "BEGIN");
  // Tables, indexes, triggers and views in the order the file made them (SQLite makes
  // its own tables), then the rows of the tables.
  std::vector<std::string> tables;
  std::vector<std::pair<std::string, std::string>> virtualTables;
  for (const Entry& e : entries) {
    if (e.type == "table" && istartsWith(e.name, "sqlite_")) continue;
    if (e.type == "table" && istartsWith(e.sql, "CREATE VIRTUAL")) {
      virtualTables.emplace_back(e.name, e.sql);
      continue;
    }
    create(db, e.type, e.name, e.sql);
    if (e.type == "table") tables.push_back(e.name);
  }
  for (const std::string& t : tables) copyRows(from, db, t);
  keepVirtualTables(db, virtualTables);
  if (tableExists(from, "sqlite_sequence")) {
    // The numbers AUTOINCREMENT gave last, which may lie above every row id kept.
    exec(db, "DELETE FROM main.sqlite_sequence");
    copyRows(from, db, "sqlite_sequence");
  }
  exec(db, "PRAGMA user_version = " + pragmaNumber(from, "PRAGMA main.user_version"));
  exec(db, "PRAGMA application_id = " + pragmaNumber(from, "PRAGMA main.application_id"));
  exec(db, "COMMIT");
}

void convertToUtf8(const std::string& copy, const std::string& source,
                   const std::function<void(int error, std::uint64_t needed)>& temporaryFails) {
  const std::string folder = fs::path(copy).parent_path().string(), converted = folder + "/Converted.db";
  std::error_code ec;
  const auto size = static_cast<std::uint64_t>(fs::file_size(copy, ec));
  auto removeConverted = [&] {
    fs::remove(converted, ec);
    fs::remove(converted + "-journal", ec);
  };
  try {
    OwnDb from;
    openOwn(from, copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    // The copy's journal played back, or its log moved into it: pages only, while the
    // definitions are read as the engine reads those of a trusted file (a read-write
    // connection parses every check), for nothing of them runs.
    sqlite3_db_config(from.db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 1, nullptr);
    exec(from.db, "PRAGMA journal_mode = DELETE");
    if (iequals(pragmaValue(from.db, "PRAGMA encoding"), "UTF-8")) return;
    struct statvfs room {};
    if (::statvfs(folder.c_str(), &room) == 0 && static_cast<std::uint64_t>(room.f_bavail) * room.f_frsize < size + 65536)
      throw Error(err::DiskFull, "Not enough space on disk.");
    // Read as a file from outside is read where it lies, read-only: the engine then leaves
    // its checks, which nothing here runs, unparsed.
    sqlite3_close_v2(from.db);
    from.db = nullptr;
    openOwn(from, copy, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    copyInEncoding(from.db, converted, "UTF-8");
  } catch (const Error& e) {
    removeConverted();
    if (e.number() == err::DiskFull) temporaryFails(ENOSPC, size);
    // Damage met in the copy is the source's own, and so is a definition the engine does
    // not run for a file from outside, whatever its encoding.
    if (e.number() == err::NotADatabase) {
      noteDamageOf(source);
      throw Error(e.number(), e.description(), source);
    }
    if (e.number() == err::NotSupportedForObject && !e.path().empty()) {
      std::string text = e.description();  // names the file it read, the copy
      for (std::size_t at = 0; (at = text.find(e.path(), at)) != std::string::npos; at += source.size())
        text.replace(at, e.path().size(), source);
      throw Error(e.number(), text, source);
    }
    throw Error(err::NotSupportedForObject,
                "'" + source + "' is stored in UTF-16, and this program's databases in UTF-8: it could not be converted (" +
                    e.description() + "). It was left as it is.",
                source);
  }
  // The copy in UTF-8 takes the place of the copy it was made of.
  if (std::rename(converted.c_str(), copy.c_str()) != 0) {
    const int e = errno;
    removeConverted();
    temporaryFails(e, size);
  }
}

}  // namespace dao::detail
