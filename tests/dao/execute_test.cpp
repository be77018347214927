// Statements: rows written and left out, statements that write another file, and
// transactions.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dao/dao.h"
#include "dao/rows_worked.h"
#include "dao_testing.h"

namespace {

using dao::Type;
using dao::Value;
using dao_testing::countRows;
using dao_testing::errorOf;
using dao_testing::field;
using dao_testing::requiredField;
using dao_testing::rowsInFile;
using dao_testing::scalar;
namespace fs = std::filesystem;

class ExecuteTest : public dao_testing::DaoTest {
 protected:
  void SetUp() override {
    db = create("Exec.mdb");
    db.createTable("Src", {field("ID", Type::Long), field("Name", Type::Text, 20), field("Code", Type::Text, 10)});
    db.execute("INSERT INTO Src VALUES (1, 'Smith', 'AB'), (2, 'Jones', 'ABCDEFG'), (3, NULL, 'C'), (1, 'Dup', 'D')");
    db.createTable("Dst", {requiredField("ID", Type::Long), requiredField("Name", Type::Text, 20),
                           field("Code", Type::Text, 4), field("Sm", Type::Integer)});
    db.createIndex("Dst", {"PrimaryKey", {"ID"}, true, true});
  }
  dao::Database db;
};

TEST_F(ExecuteTest, RowsThatCannotBeWrittenAreLeftOutAndCounted) {
  struct Case {
    const char* what;
    const char* sql;
    std::int64_t affected;
    std::int64_t leftOut;
    std::int64_t rowsAfter;  // Dst starts with one row (9, 'Base', 'Z')
  };
  const std::vector<Case> cases = {
      {"rows that fit", "INSERT INTO Dst (ID, Name, Code) SELECT ID, Name, Code FROM Src WHERE Name = 'Smith'", 1, 0, 2},
      {"text too long", "INSERT INTO Dst (ID, Name, Code) SELECT ID, Name, Code FROM Src WHERE ID = 2", 0, 1, 1},
      {"required field empty", "INSERT INTO Dst (ID, Name, Code) SELECT ID, Name, Code FROM Src WHERE ID = 3", 0, 1, 1},
      {"duplicate key in the rows", "INSERT INTO Dst (ID, Name, Code) SELECT ID, Name, Code FROM Src WHERE ID = 1", 1,
       1, 2},
      {"duplicate of a stored key", "INSERT INTO Dst (ID, Name) VALUES (9, 'Again')", 0, 1, 1},
      {"integer out of range", "INSERT INTO Dst (ID, Name, Sm) VALUES (10, 'Big', 40000)", 0, 1, 1},
      {"every kind together", "INSERT INTO Dst (ID, Name, Code) SELECT ID, Name, Code FROM Src", 1, 3, 2},
      {"update that fits", "UPDATE Dst SET Code = 'Q'", 1, 0, 1},
      {"update beyond the size", "UPDATE Dst SET Code = Code || 'LONGER'", 0, 1, 1},
      {"update to Null of a required field", "UPDATE Dst SET Name = NULL", 0, 1, 1},
      {"delete", "DELETE FROM Dst", 1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    db.execute("DELETE FROM Dst");
    db.execute("INSERT INTO Dst (ID, Name, Code) VALUES (9, 'Base', 'Z')");
    dao::ExecResult r;
    EXPECT_EQ(errorOf([&] { r = db.execute(c.sql); }), 0);
    EXPECT_EQ(r.rowsAffected, c.affected);
    EXPECT_EQ(r.rowsLeftOut, c.leftOut);
    EXPECT_EQ(countRows(db, "Dst"), c.rowsAfter);
  }
  // A row left out of an update keeps its values.
  db.execute("INSERT INTO Dst (ID, Name, Code) VALUES (9, 'Base', 'Z')");
  db.execute("UPDATE Dst SET Name = NULL, Code = 'Y'");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM Dst WHERE Name = 'Base' AND Code = 'Z'").toLong(), 1);
}

TEST_F(ExecuteTest, ParametersAreBoundAndBadStatementsRaise) {
  dao::ExecResult r = db.execute("INSERT INTO Dst (ID, Name, Code, Sm) VALUES (?, ?, ?, ?)",
                                 {Value(11), Value("O'Neil'); DROP --"), Value(), Value(-5)});
  EXPECT_EQ(r.rowsAffected, 1);
  EXPECT_EQ(scalar(db, "SELECT Name FROM Dst WHERE ID = ?", {11}).toString(), "O'Neil'); DROP --");
  EXPECT_TRUE(scalar(db, "SELECT Code FROM Dst WHERE ID = 11").isNull());
  EXPECT_TRUE(db.hasTable("Src"));

  for (const char* sql : {"INSERT INTO Dst VALUES (", "SELEC * FROM Src", "DELETE FROM Missing"}) {
    SCOPED_TRACE(sql);
    EXPECT_NE(errorOf([&] { db.execute(sql); }), 0);
  }
}

TEST_F(ExecuteTest, StatementIntoAnotherFileBindsItsPath) {
  fs::path folder = dir.path() / "Tax's Files" / "Last Year";
  fs::create_directories(folder);
  std::string target = (folder / "\xC3\x84rger \xC3\xB1 2026.mdb").string();
  {
    dao::Database t = ws().createDatabase(target, dao_testing::kLocale);
    t.createTable("Clients", {requiredField("ID", Type::Long), field("Name", Type::Text, 20)});
    t.createIndex("Clients", {"PrimaryKey", {"ID"}, true, true});
    t.close();
  }
  const std::string sql = "INSERT INTO Target.Clients (ID, Name) SELECT ID, Name FROM Src WHERE Name IS NOT NULL";

  dao::ExecResult first = db.executeInto(target, "Target", sql);
  EXPECT_EQ(first.rowsAffected, 2);
  EXPECT_EQ(first.rowsLeftOut, 1);  // the second row with ID 1

  // Attached only for the statement: the same alias serves again.
  dao::ExecResult second = db.executeInto(target, "Target", sql);
  EXPECT_EQ(second.rowsAffected, 0);
  EXPECT_EQ(second.rowsLeftOut, 3);
  EXPECT_EQ(db.tableNames().size(), 2u);

  dao::Database t = ws().openDatabase(target);
  EXPECT_EQ(countRows(t, "Clients"), 2);
  EXPECT_EQ(scalar(t, "SELECT Name FROM Clients WHERE ID = 2").toString(), "Jones");
  t.close();

  struct Case {
    const char* what;
    std::string path;
    int expected;
  };
  for (const auto& c : std::vector<Case>{{"missing file", (folder / "None.mdb").string(), 3024},
                                         {"missing folder", (folder / "None" / "None.mdb").string(), 3044}}) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(errorOf([&] { db.executeInto(c.path, "Target", sql); }), c.expected);
    EXPECT_FALSE(fs::exists(c.path)) << "the target was made";
  }
  EXPECT_EQ(countRows(db, "Src"), 4);
}

TEST_F(ExecuteTest, AStatementReadingAnotherFileTakesPartInTheTransaction) {
  // Last year's file, read by statements that write this database in one transaction.
  std::string source = file("Source.mdb");
  {
    dao::Database s = ws().createDatabase(source, dao_testing::kLocale);
    s.createTable("Clients", {field("ID", Type::Long), field("Name", Type::Text, 20)});
    s.execute("INSERT INTO Clients VALUES (5, 'Five'), (6, 'Six')");
    s.close();
  }
  const std::string copy = "INSERT INTO main.Dst (ID, Name) SELECT ID, Name FROM Src2026.Clients WHERE ID = ?";
  const std::string path = db.path();
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "rolled back");
    db.beginTrans();
    EXPECT_EQ(db.executeInto(source, "Src2026", copy, {5}).rowsAffected, 1);
    // The file stays attached while the transaction reads it, and serves the next statement.
    EXPECT_EQ(db.executeInto(source, "Src2026", copy, {6}).rowsAffected, 1);
    // The name stands for that file until the transaction ends.
    EXPECT_EQ(errorOf([&] { db.executeInto(file("Other.mdb"), "Src2026", copy, {5}); }), dao::err::FileNotFound);
    EXPECT_EQ(errorOf([&] { db.executeInto(path, "Src2026", copy, {5}); }), 0) << "this file itself";
    EXPECT_EQ(rowsInFile(path, "Dst"), 0) << "written to the file before the commit";
    commit ? db.commitTrans() : db.rollback();
    EXPECT_EQ(rowsInFile(path, "Dst"), commit ? 2 : 0);
    // Detached when the transaction ended: the name is free for another file.
    EXPECT_NE(errorOf([&] { db.execute("SELECT * FROM Src2026.Clients"); }), 0);
  }
  EXPECT_EQ(ws().openDatabaseCount(), 1);

  // The other way round is refused at once: this database's transaction keeps every other
  // connection from writing it.
  dao::Database s = ws().openDatabase(source);
  db.beginTrans();
  EXPECT_EQ(errorOf([&] { s.executeInto(path, "Target", "INSERT INTO Target.Dst (ID, Name) SELECT ID, Name FROM Clients"); }),
            dao::err::Locked);
  db.rollback();
  db.execute("DELETE FROM Dst");
  EXPECT_EQ(s.executeInto(path, "Target", "INSERT INTO Target.Dst (ID, Name) SELECT ID, Name FROM Clients").rowsAffected, 2);
}

TEST_F(ExecuteTest, AHandleThatGoesUndoesOnlyTheLevelsItBegan) {
  // A run holds the file in a transaction; a step of it opens the file once more and nests.
  const std::string path = db.path();
  db.beginTrans();
  db.execute("INSERT INTO Dst (ID, Name) VALUES (1, 'run')");
  {
    dao::Database step = ws().openDatabase(path);
    step.beginTrans();
    step.execute("INSERT INTO Dst (ID, Name) VALUES (2, 'committed step')");
    step.commitTrans();
  }
  {
    dao::Database step = ws().openDatabase(path);
    step.beginTrans();
    step.execute("INSERT INTO Dst (ID, Name) VALUES (3, 'abandoned step')");
  }  // goes with its level open
  EXPECT_TRUE(db.inTransaction()) << "the run's transaction was ended by a step's handle";
  db.commitTrans();
  EXPECT_EQ(rowsInFile(path, "Dst"), 2);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM Dst WHERE ID = 3").toDouble(), 0);

  // The run's own handle going undoes the whole transaction.
  {
    dao::Database run = ws().openDatabase(path);
    run.beginTrans();
    run.execute("DELETE FROM Dst");
  }
  EXPECT_FALSE(db.inTransaction());
  EXPECT_EQ(rowsInFile(path, "Dst"), 2);
}

TEST_F(ExecuteTest, TransactionsCommitOrRollBackEveryWrite) {
  std::string path = db.path();
  db.beginTrans();
  EXPECT_TRUE(db.inTransaction());
  db.execute("INSERT INTO Dst (ID, Name) VALUES (1, 'a')");
  dao::Recordset rs = db.openRecordset("Dst", dao::RecordsetType::Table);
  rs.addNew();
  rs.setField("ID", 2);
  rs.setField("Name", "b");
  rs.update();
  EXPECT_EQ(countRows(db, "Dst"), 2);
  EXPECT_EQ(rowsInFile(path, "Dst"), 0) << "written to the file before the commit";
  db.rollback();
  EXPECT_FALSE(db.inTransaction());
  EXPECT_EQ(countRows(db, "Dst"), 0);

  db.beginTrans();
  db.execute("INSERT INTO Dst (ID, Name) VALUES (3, 'c')");
  db.execute("DELETE FROM Src WHERE ID = 1");
  db.commitTrans();
  EXPECT_FALSE(db.inTransaction());
  EXPECT_EQ(rowsInFile(path, "Dst"), 1);
  EXPECT_EQ(rowsInFile(path, "Src"), 2);

  // One file is the whole database: the rollback journal, never a write-ahead log.
  std::string header = dao_testing::readBytes(path).substr(0, 20);
  EXPECT_EQ(header[18], 1);
  EXPECT_EQ(header[19], 1);
}

}  // namespace

namespace {

// The count of rows worked (what a job's bar follows): each row a statement of the layer's
// connections writes, one by one or set-based, and each row it gives; a connection the
// layer did not open counts nothing, as the layer sets nothing on the process's others.
TEST_F(ExecuteTest, RowsWorkedCountsTheRowsOfTheLayersConnectionsAlone) {
  const std::uint64_t before = dao::RowsWorked();
  db.execute("INSERT INTO Dst (ID, Name) WITH RECURSIVE n(i) AS (SELECT 100 UNION ALL SELECT i + 1 FROM n "
             "WHERE i < 599) SELECT i, 'N' FROM n");
  const std::uint64_t written = dao::RowsWorked() - before;
  EXPECT_GE(written, 500u);
  EXPECT_LT(written, 520u);
  std::int64_t read = 0;
  for (dao::Recordset rs = db.openRecordset("SELECT ID FROM Dst", dao::RecordsetType::Snapshot); !rs.eof(); rs.moveNext())
    ++read;
  EXPECT_EQ(read, 500);
  EXPECT_GE(dao::RowsWorked() - before, written + 500u);

  const std::uint64_t beforeForeign = dao::RowsWorked();
  sqlite3* foreign = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file("Foreign.db").c_str(), &foreign, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            nullptr),
            SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(foreign,
                         "CREATE TABLE t(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                         "300) INSERT INTO t SELECT i FROM n",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close_v2(foreign);
  EXPECT_EQ(dao::RowsWorked(), beforeForeign) << "a connection the layer did not open was counted";
}

}  // namespace
