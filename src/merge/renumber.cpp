/*
 * Renumbers a working copy's clients in one transaction. A temporary map holds each main row's row
 * id, old number and new number. A repeated old number ends the call before any table is changed
 * or the transaction committed. Otherwise the child tables and then the main table take their new
 * numbers from the map, and the map is dropped.
 */
#include "merge/renumber.h"

#include "masters/sql.h"

namespace merge {

namespace {

// The map lives in the temp schema, so it is seen only on this connection.
constexpr const char* kMap = "temp.[MergeClientNumbers]";

}  // namespace

Renumbering RenumberClients(dao::Database& workingCopy, const std::string& mainTable, const std::string& clientColumn,
                            const std::vector<std::string>& childTables, double highest) {
  const std::string main = "main." + masters::Bracketed(mainTable);
  const std::string client = masters::Bracketed(clientColumn);
  Renumbering result;

  // This clears a map that an earlier call left behind before the transaction begins.
  workingCopy.execute(std::string("DROP TABLE IF EXISTS ") + kMap);
  dao::Transaction transaction(workingCopy);
  // RowNo keeps the main row's rowid, so each client finds its own new number even where its old
  // number is null.
  workingCopy.execute("CREATE TEMP TABLE [MergeClientNumbers] (RowNo INTEGER PRIMARY KEY, OldNo DOUBLE, NewNo DOUBLE)");
  workingCopy.execute("CREATE INDEX temp.[MergeClientNumbersByOldNo] ON [MergeClientNumbers] (OldNo)");
  // Null numbers sort first, and ties fall to rowid. With highest 100, old numbers 7 and 3 get 102
  // and 101.
  workingCopy.execute(std::string("INSERT INTO ") + kMap + " (RowNo, OldNo, NewNo) SELECT rowid, " + client +
                          ", ? + row_number() OVER (ORDER BY " + client + ", rowid) FROM " + main,
                      {dao::Value::dbl(highest)});

  // Null numbers are left out, so several clients without a number are not counted as repeated.
  dao::Recordset repeated = workingCopy.openRecordset(std::string("SELECT OldNo FROM ") + kMap +
                                                          " WHERE OldNo IS NOT NULL GROUP BY OldNo "
                                                          "HAVING count(*) > 1 ORDER BY OldNo",
                                                      dao::RecordsetType::Snapshot);
  for (; !repeated.eof(); repeated.moveNext()) result.repeated.push_back(repeated.field(0).toDouble());
  repeated.close();
  if (!result.repeated.empty()) return result;

  // A child row whose number belongs to no client finds no row in the map and is left
  // without a number, so that it cannot join a client under its new number.
  for (const std::string& table : childTables) {
    const std::string child = "main." + masters::Bracketed(table);
    // The lookup reads old numbers from the map, not from the table, so a new number such as 101
    // cannot be taken for an old client numbered 101.
    workingCopy.execute("UPDATE " + child + " SET " + client + " = (SELECT NewNo FROM " + kMap +
                        " WHERE OldNo = " + child + "." + client + ")");
  }
  // Every main row is updated, so the count includes clients that had no number.
  result.clients = workingCopy
                       .execute("UPDATE " + main + " SET " + client + " = (SELECT NewNo FROM " + kMap +
                                " WHERE RowNo = " + main + ".rowid)")
                       .rowsAffected;
  workingCopy.execute(std::string("DROP TABLE ") + kMap);
  transaction.commit();
  return result;
}

}  // namespace merge
