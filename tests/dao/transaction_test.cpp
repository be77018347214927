// dao::Transaction: commit, rollback when it goes uncommitted (an exception included),
// nesting with beginTrans/commitTrans/rollback, and the layer's own levels inside it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "dao/dao.h"
#include "dao_testing.h"
#include "support/in_child.h"

namespace {

using dao::Type;
using dao::Value;
using dao_testing::countRows;
using dao_testing::errorOf;
using dao_testing::field;
using dao_testing::requiredField;
using dao_testing::rowsInFile;
using dao_testing::scalar;

class TransactionTest : public dao_testing::DaoTest {
 protected:
  void SetUp() override {
    db = create("Trans.mdb");
    db.createTable("Clients", {requiredField("ID", Type::Long), field("Name", Type::Text, 20)});
    db.createIndex("Clients", {"PrimaryKey", {"ID"}, true, true});
    path = db.path();
  }
  void insert(int id, const std::string& name = "x") {
    db.execute("INSERT INTO Clients (ID, Name) VALUES (?, ?)", {Value(id), Value(name)});
  }
  // The IDs in the table as this process sees them, in order.
  std::vector<std::int64_t> ids() {
    std::vector<std::int64_t> out;
    for (auto rs = db.openRecordset("SELECT ID FROM Clients ORDER BY ID"); !rs.eof(); rs.moveNext())
      out.push_back(rs.field(0).toLong());
    return out;
  }
  dao::Database db;
  std::string path;
};

// A property of the file is written with the transaction it is set in, or not at all, is
// found by its name in any capitals, and its table is none that listings show.
TEST_F(TransactionTest, APropertyGoesWithItsTransaction) {
  EXPECT_EQ(db.property("Merged"), std::nullopt);
  {
    dao::Transaction tx(db);
    db.setProperty("Merged", "not kept");
    insert(1);
    EXPECT_EQ(db.property("MERGED"), "not kept");
  }
  EXPECT_EQ(db.property("Merged"), std::nullopt);
  EXPECT_TRUE(ids().empty());
  {
    dao::Transaction tx(db);
    db.setProperty("Merged", "first");
    db.setProperty("merged", "second");
    insert(2);
    tx.commit();
  }
  db.close();
  dao::Database again = ws().openDatabase(path);
  EXPECT_EQ(again.property("Merged"), "second");
  EXPECT_EQ(again.tableNames(), std::vector<std::string>{"Clients"});
  EXPECT_EQ(rowsInFile(path, "_dao_properties"), 1);
  again.close();
}

TEST_F(TransactionTest, CommitWritesToTheFileAndAnUncommittedOneIsRolledBack) {
  {
    dao::Transaction tx(db);
    EXPECT_TRUE(tx.active());
    EXPECT_TRUE(db.inTransaction());
    insert(1);
    dao::Recordset rs = db.openRecordset("Clients", dao::RecordsetType::Table);
    rs.addNew();
    rs.setField("ID", 2);
    rs.update();
    EXPECT_EQ(rowsInFile(path, "Clients"), 0) << "written to the file before the commit";
    tx.commit();
    EXPECT_FALSE(tx.active());
    EXPECT_FALSE(db.inTransaction());
    EXPECT_EQ(rowsInFile(path, "Clients"), 2);
  }
  {
    dao::Transaction tx(db);
    insert(3);
    db.execute("DELETE FROM Clients WHERE ID = 1");
    EXPECT_EQ(ids(), (std::vector<std::int64_t>{2, 3}));
  }  // goes without a commit
  EXPECT_FALSE(db.inTransaction());
  EXPECT_EQ(ids(), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(rowsInFile(path, "Clients"), 2);

  dao::Transaction tx(db);
  insert(4);
  tx.rollback();
  EXPECT_FALSE(tx.active());
  tx.rollback();  // a second rollback does nothing
  EXPECT_EQ(ids(), (std::vector<std::int64_t>{1, 2}));
}

TEST_F(TransactionTest, AnExceptionLeavingTheScopeRollsBackEveryWriteOfIt) {
  insert(1, "kept");
  auto run = [&] {
    dao::Transaction tx(db);
    insert(2);
    db.execute("UPDATE Clients SET Name = 'changed' WHERE ID = 1");
    db.createTable("Notes", {field("Text", Type::Memo)});
    dao::Recordset rs = db.openRecordset("Clients", dao::RecordsetType::Table);
    rs.addNew();
    rs.setField("ID", 1);  // a duplicate key: the update raises
    rs.update();
    tx.commit();
  };
  EXPECT_EQ(errorOf(run), dao::err::DuplicateKey);
  EXPECT_FALSE(db.inTransaction());
  EXPECT_EQ(ids(), std::vector<std::int64_t>{1});
  EXPECT_EQ(scalar(db, "SELECT Name FROM Clients WHERE ID = 1").toString(), "kept");
  EXPECT_FALSE(db.hasTable("Notes"));

  // Any exception, not only the layer's.
  try {
    dao::Transaction tx(db);
    insert(5);
    throw std::runtime_error("a step of the run failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(ids(), std::vector<std::int64_t>{1});
}

TEST_F(TransactionTest, NestedTransactionsArePartOfTheOuterOne) {
  {
    dao::Transaction outer(db);
    insert(1);
    {
      dao::Transaction inner(db);
      insert(2);
      inner.commit();
    }
    {
      dao::Transaction inner(db);
      insert(3);
    }  // rolls back only its own writes
    EXPECT_TRUE(outer.active());
    EXPECT_EQ(ids(), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(rowsInFile(path, "Clients"), 0) << "an inner commit reached the file";
  }  // the outer one rolls back the committed inner one too
  EXPECT_EQ(ids(), std::vector<std::int64_t>{});

  // With the begin/commit/rollback of the database, either way round.
  db.beginTrans();
  insert(4);
  {
    dao::Transaction inner(db);
    insert(5);
  }
  EXPECT_TRUE(db.inTransaction());
  db.commitTrans();
  EXPECT_EQ(rowsInFile(path, "Clients"), 1);

  {
    dao::Transaction outer(db);
    insert(6);
    db.beginTrans();
    insert(7);  // left open: ending the outer one ends it as well
    outer.commit();
  }
  EXPECT_FALSE(db.inTransaction());
  EXPECT_EQ(rowsInFile(path, "Clients"), 3);
  EXPECT_EQ(ids(), (std::vector<std::int64_t>{4, 6, 7}));
}

TEST_F(TransactionTest, CommitOfAnEndedTransactionRaisesAndWritesNothing) {
  struct Case {
    const char* what;
    void (*end)(dao::Database&, dao::Transaction&);
    int expected;
  };
  const std::vector<Case> cases = {
      {"rolled back through the database", [](dao::Database& d, dao::Transaction&) { d.rollback(); },
       dao::err::NoTransaction},
      {"rolled back through another handle on the file",
       [](dao::Database& d, dao::Transaction&) { dao::Workspace::defaultWorkspace().openDatabase(d.path()).rollback(); },
       dao::err::NoTransaction},
      {"committed already", [](dao::Database&, dao::Transaction& t) { t.commit(); }, dao::err::NoTransaction},
      {"rolled back already", [](dao::Database&, dao::Transaction& t) { t.rollback(); }, dao::err::NoTransaction},
      {"database closed", [](dao::Database& d, dao::Transaction&) { d.close(); }, dao::err::ObjectClosed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!db.isOpen()) db = ws().openDatabase(path);
    db.execute("DELETE FROM Clients");
    std::int64_t before = rowsInFile(path, "Clients");
    {
      dao::Transaction tx(db);
      insert(1);
      c.end(db, tx);
      EXPECT_FALSE(tx.active());
      bool alreadyCommitted = std::string(c.what) == "committed already";
      EXPECT_EQ(errorOf([&] { tx.commit(); }), c.expected);
      EXPECT_EQ(rowsInFile(path, "Clients"), alreadyCommitted ? 1 : before);
    }
    if (db.isOpen()) {
      EXPECT_FALSE(db.inTransaction());
    }
  }
}

// A failed statement undoes only itself: the writes of the transaction around it stay.
TEST_F(TransactionTest, FailedStatementInsideATransactionLeavesItsEarlierWrites) {
  dao::Transaction tx(db);
  insert(1);
  for (const char* failing : {
           "INSERT INTO Clients (ID, Name) SELECT value, CASE WHEN value = 4 THEN json('no json') ELSE 'n' END "
           "FROM json_each('[2, 3, 4]')",
           "INSERT INTO Clients (ID, Name) VALUES (2, 'a'), (3, 'b'))"}) {
    SCOPED_TRACE(failing);
    EXPECT_NE(errorOf([&] { db.execute(failing); }), 0);
    EXPECT_EQ(ids(), std::vector<std::int64_t>{1});
  }
  EXPECT_TRUE(tx.active());
  insert(2);
  tx.commit();
  EXPECT_EQ(rowsInFile(path, "Clients"), 2);
}

// Closing a handle rolls back the transaction it left open; another handle on the same
// file then sees its current row as it is again, not as the rolled-back write left it.
TEST_F(TransactionTest, RollbackOnCloseRefreshesTheRowsOtherHandlesShow) {
  insert(1, "before");
  dao::Database other = ws().openDatabase(path);
  dao::Recordset rs = other.openRecordset("Clients", dao::RecordsetType::Table);
  EXPECT_EQ(rs.field("Name").toString(), "before");

  dao::Database writer = ws().openDatabase(path);
  writer.beginTrans();
  writer.execute("UPDATE Clients SET Name = 'during'");
  EXPECT_EQ(rs.field("Name").toString(), "during") << "one connection per file: the write shows at once";
  writer.close();
  EXPECT_FALSE(other.inTransaction());
  EXPECT_EQ(rs.field("Name").toString(), "before");
}

// A scratch database's commits are not forced to the disk, but its journal is kept: a
// transaction that goes uncommitted is undone, in this process and when the process ends
// in the middle of it after some of its pages already reached the file.
TEST_F(TransactionTest, AScratchDatabaseIsNotForcedToTheDiskButStillRollsBack) {
  EXPECT_NE(scalar(db, "SELECT synchronous FROM pragma_synchronous").toLong(), 0)
      << "a database is forced to the disk by default";
  const std::string scratch = file("Scratch.mdb");
  auto makeScratch = [&] {
    dao::Database s = ws().createDatabase(scratch, dao_testing::kLocale, dao::Durability::Scratch);
    s.createTable("Rows", {field("Text", Type::Memo)});
    s.execute("INSERT INTO [Rows] ([Text]) VALUES ('committed')");
    return s;
  };
  {
    dao::Database s = makeScratch();
    EXPECT_EQ(scalar(s, "SELECT synchronous FROM pragma_synchronous").toLong(), 0);
    dao::Transaction tx(s);
    s.execute("UPDATE [Rows] SET [Text] = 'changed'");
    tx.rollback();
    EXPECT_EQ(scalar(s, "SELECT [Text] FROM [Rows]").toString(), "committed");
    s.close();
  }
  std::filesystem::remove(scratch);

  auto child = testing_support::RunInChild([&] {
    dao::Database s = makeScratch();
    const auto committed = std::filesystem::file_size(scratch);
    s.beginTrans();
    s.execute("PRAGMA cache_size = 100");  // a transaction's cache is made small enough to overflow here
    s.execute("UPDATE [Rows] SET [Text] = 'changed'");
    // Rows beyond what the page cache holds, so that pages of the transaction are written
    // to the file before the commit that never comes.
    const std::string text(4000, 'x');
    for (int i = 0; i < 5000 && std::filesystem::file_size(scratch) < committed + (4 << 20); ++i)
      s.execute("INSERT INTO [Rows] ([Text]) VALUES (?)", {Value(text)});
    std::error_code noJournal;
    const auto journal = std::filesystem::file_size(scratch + "-journal", noJournal);
    if (std::filesystem::file_size(scratch) == committed) return 1;
    return !noJournal && journal > 0 ? 0 : 2;  // the process ends here
  });
  ASSERT_NE(child, 1) << "no page of the transaction reached the file";
  EXPECT_EQ(child, 0) << "no journal on the disk to undo the transaction with";
  dao::Database s = ws().openDatabase(scratch);
  EXPECT_EQ(scalar(s, "SELECT group_concat([Text]) FROM [Rows]").toString(), "committed");
  EXPECT_EQ(scalar(s, "SELECT quick_check FROM pragma_quick_check").toString(), "ok");
}

// A statement that reads this file and writes another locks only the one it writes: a
// writer elsewhere on the file it reads does not stop it.
TEST_F(TransactionTest, StatementIntoAnotherFileDoesNotLockTheOneItReads) {
  insert(1, "a");
  insert(2, "b");
  std::string target = file("Target.mdb");
  {
    dao::Database t = ws().createDatabase(target, dao_testing::kLocale);
    t.createTable("Clients", {requiredField("ID", Type::Long), field("Name", Type::Text, 20)});
    t.close();
  }
  sqlite3* elsewhere = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &elsewhere, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(elsewhere, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  dao::ExecResult r;
  EXPECT_EQ(errorOf([&] { r = db.executeInto(target, "T", "INSERT INTO T.Clients SELECT ID, Name FROM Clients"); }), 0);
  EXPECT_EQ(r.rowsAffected, 2);

  sqlite3_exec(elsewhere, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(elsewhere);
  EXPECT_EQ(rowsInFile(target, "Clients"), 2);
}

}  // namespace

namespace {

// A run that keeps its database in one transaction reads another file attached to it:
// what it copied in goes with a rollback, the file stays attached until the transaction
// ends, and the same name can be attached again once it has.
TEST_F(TransactionTest, AttachedFileInsideOneTransaction) {
  std::string source = file("Source's file.mdb");
  {
    dao::Database s = ws().createDatabase(source, dao_testing::kLocale);
    s.createTable("Clients", {requiredField("ID", Type::Long), field("Name", Type::Text, 20)});
    s.execute("INSERT INTO Clients (ID, Name) VALUES (7, 'seven'), (8, 'eight')");
    s.close();
  }
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "rolled back");
    {
      dao::Transaction tx(db);
      insert(1, "a");
      dao::Attachment from = db.attach(source, "LastYear");
      EXPECT_EQ(db.execute("INSERT INTO main.Clients SELECT ID, Name FROM LastYear.Clients").rowsAffected, 2);
      from.detach();  // waits for the transaction
      EXPECT_EQ(db.execute("INSERT INTO main.Clients SELECT ID + 10, Name FROM LastYear.Clients").rowsAffected, 2);
      if (commit) tx.commit();
    }
    EXPECT_EQ(errorOf([&] { db.execute("SELECT count(*) FROM LastYear.Clients"); }), dao::err::ObjectNotFound);
    EXPECT_EQ(rowsInFile(path, "Clients"), commit ? 5 : 0);
    EXPECT_EQ(ws().openDatabaseCount(), 1) << "the attached file's open is closed";
  }
  EXPECT_EQ(errorOf([&] { db.attach(path, "Self"); }), dao::err::InvalidArgument);
  EXPECT_EQ(errorOf([&] { db.attach(file("gone.mdb"), "Gone"); }), dao::err::FileNotFound);
}

}  // namespace
