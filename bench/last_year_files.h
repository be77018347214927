// Last year's personal database of a practice, filled for the benchmarks: every field of
// every row filled, through the sqlite3 library.
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

#include "bench_support.h"
#include "dao/dao.h"
#include "support/last_year.h"

namespace bench_support {

// The value of a column of row i (1, 2, ...) of a client `client`, row `j` of the client.
inline std::string valueSql(const Column& c, const std::string& client, const std::string& j) {
  const std::string& n = c.name;
  if (n == "In Use") return "0";
  if (n == "DCLNO") return client;
  if (n == "MPERSDECEASED") return "0";
  if (n == "PropNum" || n == "CGTAssetNum" || n == "CGTAsset Number") return j;
  if (n == "CGTMaxNum") return "2";
  if (n == "DateSale") return "CASE WHEN " + client + " % 10 = 0 AND " + j + " = 1 THEN 45000 ELSE -693959 END";
  return valueOfType(c);
}

// Fills a table of last year's file with `perClient` rows for each of `clients` clients.
inline void fill(sqlite3* db, const std::string& table, long clients, int perClient) {
  std::vector<Column> cols = columnsOf(db, "main", table);
  const std::string client = "((i + " + std::to_string(perClient - 1) + ") / " + std::to_string(perClient) + ")";
  const std::string j = "(1 + (i - 1) % " + std::to_string(perClient) + ")";
  std::string names, values;
  for (const Column& c : cols) {
    names += (names.empty() ? "" : ", ") + quoted(c.name);
    values += (values.empty() ? "" : ", ") + valueSql(c, client, j);
  }
  exec(db, "INSERT INTO " + quoted(table) + " (" + names + ") WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
               std::to_string(clients * perClient) + ") SELECT " + values + " FROM n");
}

// Builds last year's personal database at path: `clients` clients, each with a lump-sum
// row, two rental properties, two capital-gains assets (one client in ten has sold one)
// with two lines in each cost table, a continuation row, a car row and a trend row.
inline void buildLastYear(const std::string& path, long clients) {
  testing_support::makeLastYearPersonal(path);
  dao::Workspace::defaultWorkspace().close();
  sqlite3* db = nullptr;
  check(db, sqlite3_open(path.c_str(), &db), "open");
  exec(db, "BEGIN");
  fill(db, "Qarn2026", clients, 1);
  fill(db, "IRP5IncDed", clients, 1);
  for (const char* t : {"PropRentDetails", "CGTDetails", "CGTAcqCost", "CGTImproveMade", "CGTSaleCost", "CGTImproveMadeBefore"})
    fill(db, t, clients, 2);
  for (const char* t : {"Qarn2026Cont", "carall", "AnnualTrends"}) fill(db, t, clients, 1);
  exec(db, "COMMIT");
  sqlite3_close(db);
}

}  // namespace bench_support
