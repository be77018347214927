// The digest of a database's rows, by which a master knows a stand-alone file it merged
// before: the same for the same rows whatever their order, row ids or text encoding, and
// the same value the masters recorded it as, so that a file merged before stays known.
#include <gtest/gtest.h>

#include <string>

#include "dao/dao.h"
#include "support/file_rows.h"
#include "support/in_utf16.h"
#include "support/temp_dir.h"

namespace {

dao::Workspace& ws() { return dao::Workspace::defaultWorkspace(); }

std::string rowsDigestOf(const std::string& path) {
  dao::Database db = ws().openDatabase(path, dao::OpenMode::Foreign);
  std::string digest = db.rowsDigest();
  db.close();
  return digest;
}

// Every storage class, a stored computed field, and texts and blobs long and short, in a
// file written by plain SQL in the given order of rows.
void makeFile(const std::string& path, bool reversed) {
  const char* rows[] = {
      "(1, 12, 2.5, 'Ann', NULL, x'00ff')",
      "(2, -9223372036854775808, 1e308, '', x'', NULL)",
      "(3, 0, -0.0, 'O''Brien ' || char(8364), 'x' || char(0) || 'y', x'3132')",
      "(4, NULL, NULL, printf('%.100000c', 'a'), printf('%.70000c', 'b'), zeroblob(70000))",
  };
  std::string sql =
      "CREATE TABLE Clients (Id INTEGER PRIMARY KEY, N INTEGER, R DOUBLE, T TEXT, U, B BLOB, "
      "Twice INTEGER GENERATED ALWAYS AS (N * 2) STORED, Half GENERATED ALWAYS AS (R / 2) VIRTUAL);"
      "CREATE TABLE [Notes of clients] (Client DOUBLE, Note LONGTEXT);";
  for (int i = 0; i < 4; ++i)
    sql += std::string("INSERT INTO Clients (Id, N, R, T, U, B) VALUES ") + rows[reversed ? 3 - i : i] + ";";
  for (int i = 0; i < 3; ++i)
    sql += "INSERT INTO [Notes of clients] VALUES (" + std::to_string(reversed ? 3 - i : i + 1) + ", 'note');";
  dao::Database db = ws().createDatabase(path, "");
  for (std::size_t at = 0, end; at < sql.size(); at = end + 1) {
    end = sql.find(';', at);
    db.execute(sql.substr(at, end - at));
  }
  db.close();
}

TEST(RowsDigestTest, TheSameRowsGiveTheDigestMastersRecordedThemBy) {
  testing_support::TempDir dir;
  const std::string inOrder = dir.file("in order.mdb"), reversed = dir.file("reversed.mdb"),
                    utf16 = dir.file("in UTF-16.mdb");
  makeFile(inOrder, false);
  makeFile(reversed, true);
  testing_support::copyInUtf16(inOrder, utf16);

  const std::string digest = rowsDigestOf(inOrder);
  EXPECT_EQ(digest, "86c903be0efe93455fca62ec9f70952219dde8bf3918639c2b9f91754709cbf1");
  EXPECT_EQ(rowsDigestOf(reversed), digest);
  EXPECT_EQ(rowsDigestOf(utf16), digest);
  EXPECT_EQ(ws().openDatabaseCount(), 0);
}

}  // namespace
