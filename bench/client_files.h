// The files of an installation filled for the benchmarks: every table that holds a client
// number given one row for each client, every field filled, through the sqlite3 library.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"

namespace bench_support {

// The names of the files of an installation in one folder: last year's masters and a
// stand-alone installation's files, as the program looks for them.
struct InstallationNames {
  std::filesystem::path folder;
  std::string file(const std::string& name) const { return (folder / name).string(); }
  std::string lastYearPersonal() const { return file("Qarn2026LAN.MDB"); }
  std::string lastYearTrust() const { return file("QarnTrust2026LAN.MDB"); }
  std::string lastYearCompany() const { return file("QarnCompany2026LAN.MDB"); }
  std::string standAlone() const { return file("Qarn2027.Mdb"); }
  std::string standAloneCompany() const { return file("QarnCompany2027.Mdb"); }
};

inline std::vector<std::string> tablesOf(sqlite3* db, const std::string& schema) {
  std::vector<std::string> tables;
  sqlite3_stmt* st = nullptr;
  const std::string sql = "SELECT name FROM " + schema + ".sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite%'";
  check(db, sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), sql);
  while (sqlite3_step(st) == SQLITE_ROW) tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  return tables;
}

inline bool same(const std::string& a, const std::string& b) { return sqlite3_stricmp(a.c_str(), b.c_str()) == 0; }

inline sqlite3* openRaw(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + path);
  }
  return db;
}


// The value of a column in row i of a filled table, whose client is i.
inline std::string clientValueSql(const Column& c, const std::string& clientColumn) {
  if (c.name == "In Use") return "0";
  if (same(c.name, clientColumn)) return "i";
  return valueOfType(c);
}

// Gives every table of the file that has one of `clientColumns` one row for each of
// `clients` clients, numbered 1 to clients.
inline void fillClientTables(const std::string& path, const std::vector<std::string>& clientColumns, long clients) {
  sqlite3* db = openRaw(path);
  exec(db, "BEGIN");
  for (const std::string& table : tablesOf(db, "main")) {
    const std::vector<Column> cols = columnsOf(db, "main", table);
    std::string clientColumn;
    for (const Column& c : cols)
      for (const std::string& k : clientColumns)
        if (same(c.name, k)) clientColumn = k;
    if (clientColumn.empty() || table.rfind("Temp", 0) == 0) continue;
    std::string names, values;
    for (const Column& c : cols) {
      names += (names.empty() ? "" : ", ") + quoted(c.name);
      values += (values.empty() ? "" : ", ") + clientValueSql(c, clientColumn);
    }
    exec(db, "INSERT INTO " + quoted(table) + " (" + names +
                 ") WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                 std::to_string(clients) + ") SELECT " + values + " FROM n");
  }
  exec(db, "COMMIT");
  sqlite3_close(db);
}

}  // namespace bench_support
