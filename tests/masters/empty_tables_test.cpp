// Emptying the tables of a staging database: every row goes, in one run that writes the
// file whole or not at all, and a file whose tables are empty already is not written.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "masters/row_copy.h"
#include "support/last_year.h"
#include "support/table_defs.h"
#include "support/temp_dir.h"

namespace {

using testing_support::field;
using testing_support::queryRows;

// Reads the whole file in binary, so a change to any byte shows in the comparison.
std::string bytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class EmptyTablesTest : public ::testing::Test {
 protected:
  // Three tables of one DCLNO column each, all empty at the start of every test.
  void SetUp() override {
    auto db = dao::Workspace::defaultWorkspace().createDatabase(path, "");
    for (const char* table : {"Alpha", "Beta", "Gamma"}) db.createTable(table, {field("DCLNO", dao::Type::Double)});
    db.close();
  }
  void TearDown() override { dao::Workspace::defaultWorkspace().close(); }

  // Takes the first cell of the single row that COUNT(*) returns.
  long long rows(const std::string& table) { return queryRows(path, "SELECT COUNT(*) FROM " + table)[0][0].toLong(); }

  testing_support::TempDir dir;
  std::string path = dir.file("TransDB.mdb");
};

TEST_F(EmptyTablesTest, EveryRowOfTheNamedTablesGoes) {
  testing_support::executeOn(path, "INSERT INTO Alpha (DCLNO) VALUES (1), (2)");
  testing_support::executeOn(path, "INSERT INTO Gamma (DCLNO) VALUES (3)");
  masters::EmptyTables(path, {"Alpha", "Beta", "Gamma"});
  for (const char* table : {"Alpha", "Beta", "Gamma"}) EXPECT_EQ(rows(table), 0) << table;
}

// With no rows to delete, the file's bytes must match exactly what SetUp wrote.
TEST_F(EmptyTablesTest, EmptyTablesLeaveTheFileUnwritten) {
  const std::string before = bytesOf(path);
  masters::EmptyTables(path, {"Alpha", "Beta", "Gamma"});
  EXPECT_EQ(bytesOf(path), before);
}

// Alpha comes before the missing table in the list yet keeps both its rows, so nothing is written
// unless every named table is found.
TEST_F(EmptyTablesTest, AFailureLeavesEveryTableAsItWas) {
  testing_support::executeOn(path, "INSERT INTO Alpha (DCLNO) VALUES (1), (2)");
  try {
    masters::EmptyTables(path, {"Alpha", "Missing", "Gamma"});
    // Reached only if EmptyTables returns normally.
    ADD_FAILURE() << "no error";
  } catch (const dao::Error& e) {
    EXPECT_EQ(e.number(), dao::err::ObjectNotFound);
  }
  EXPECT_EQ(rows("Alpha"), 2);
}

}  // namespace
