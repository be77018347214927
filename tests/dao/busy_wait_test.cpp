// Writing a file that another process is reading: the waits of a run count against one
// allowance in all, are shown while they last, and once it is spent the run fails with
// 3046 naming the file and leaves the file as it was; a read that ends in time lets the
// write go on.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "dao/dao.h"
#include "dao_testing.h"
#include "support/held_elsewhere.h"

namespace {

namespace fs = std::filesystem;
using dao::Type;
using dao::Value;
using dao_testing::errorOf;
using dao_testing::field;
using dao_testing::readBytes;
using dao_testing::rowsInFile;
using testing_support::HeldElsewhere;

// What the observer of a run was told.
struct Shown {
  int waits = 0;  // calls while waiting
  int ends = 0;   // calls once a wait was over
  std::string path;
  bool waiting = false;
};

class BusyWaitTest : public dao_testing::DaoTest {
 protected:
  void SetUp() override {
    dao::setWaitLimit(std::chrono::milliseconds(500));
    dao::Database db = create("Busy.mdb");
    db.createTable("Clients", {field("ID", Type::Long), field("Name", Type::Memo)});
    for (int id = 1; id <= 3; ++id) db.execute("INSERT INTO Clients (ID, Name) VALUES (?, 'x')", {Value(id)});
    path = db.path();
    db.close();
  }
  void TearDown() override {
    dao::setWaitLimit(std::chrono::seconds(30));
    DaoTest::TearDown();
  }
  static dao::WaitObserver observer(Shown& shown) {
    return [&shown](const std::string& file, bool waiting) {
      (waiting ? shown.waits : shown.ends) += 1;
      shown.path = file;
      shown.waiting = waiting;
    };
  }
  void insert(dao::Database& db, int id, const std::string& name = "y") {
    db.execute("INSERT INTO Clients (ID, Name) VALUES (?, ?)", {Value(id), Value(name)});
  }

  std::string path;
};

TEST_F(BusyWaitTest, AReadThatOutlastsTheAllowanceEndsTheRunNamingTheFileAndNothingIsWritten) {
  // How a run meets the reader: at the commit of its transaction, at a statement of its
  // own, or part-way through a transaction too large for the cache, which SQLite would
  // otherwise go on with after giving up writing its cache out.
  enum class Where { Commit, Statement, CacheSpill };
  for (Where where : {Where::Commit, Where::Statement, Where::CacheSpill}) {
    SCOPED_TRACE(static_cast<int>(where));
    const std::string before = readBytes(path);
    HeldElsewhere reader(path, HeldElsewhere::Hold::Reading);
    ASSERT_EQ(reader.answer(), 'y');
    Shown shown;
    int written = 0;
    {
      dao::WaitingRun run(observer(shown));
      dao::Database db = ws().openDatabase(path);
      int error = 0;
      if (where == Where::Statement) {
        error = errorOf([&] { insert(db, 10); });
      } else {
        dao::Transaction tx(db);
        error = errorOf([&] {
          if (where == Where::CacheSpill) db.execute("PRAGMA cache_size = 10");
          for (int id = 10; id < (where == Where::CacheSpill ? 400 : 11); ++id, ++written)
            insert(db, id, std::string(3000, 'z'));
          tx.commit();
        });
      }
      try {
        insert(db, 99);  // the allowance of the run is spent: no second wait
        ADD_FAILURE() << "a write after the allowance was spent went through";
      } catch (const dao::Error& e) {
        EXPECT_EQ(e.number(), dao::err::BusyTooLong);
        EXPECT_NE(e.description().find("Other workstations are using the database 'Busy.mdb'"), std::string::npos)
            << e.description();
        EXPECT_NE(e.description().find("can be tried again"), std::string::npos) << e.description();
      }
      EXPECT_EQ(error, dao::err::BusyTooLong);
      const int waitsBefore = shown.waits;
      EXPECT_EQ(errorOf([&] { insert(db, 98); }), dao::err::BusyTooLong);
      EXPECT_EQ(shown.waits, waitsBefore);
    }
    EXPECT_GT(shown.waits, 0);
    EXPECT_FALSE(shown.waiting);
    EXPECT_EQ(shown.path, fs::canonical(path).string());
    if (where == Where::CacheSpill) {
      EXPECT_LT(written, 390);  // stopped once the wait ran out
    }
    ws().close();
    reader.release();
    EXPECT_EQ(readBytes(path), before);
    EXPECT_EQ(rowsInFile(path, "Clients"), 3);
  }
}

TEST_F(BusyWaitTest, AReadThatEndsDuringTheWaitLetsTheRunGoOn) {
  dao::setWaitLimit(std::chrono::seconds(20));
  for (bool ownStatement : {false, true}) {
    SCOPED_TRACE(ownStatement);
    HeldElsewhere reader(path, HeldElsewhere::Hold::Reading);
    ASSERT_EQ(reader.answer(), 'y');
    Shown shown;
    dao::WaitingRun run([&](const std::string& file, bool waiting) {
      observer(shown)(file, waiting);
      if (waiting) reader.release();  // the other workstation finishes while the run waits
    });
    dao::Database db = ws().openDatabase(path);
    if (ownStatement) {
      EXPECT_EQ(errorOf([&] { insert(db, 20); }), 0);
    } else {
      dao::Transaction tx(db);
      insert(db, 20);
      EXPECT_EQ(errorOf([&] { tx.commit(); }), 0);
    }
    EXPECT_GT(shown.waits, 0);
    EXPECT_EQ(shown.ends, 1);
    EXPECT_FALSE(shown.waiting);
    EXPECT_EQ(rowsInFile(path, "Clients"), 4);
    db.execute("DELETE FROM Clients WHERE ID = 20");
    EXPECT_EQ(rowsInFile(path, "Clients"), 3);
  }
}

TEST_F(BusyWaitTest, ATransactionHoldsItsWritesBackToTheCommitSoOthersReadMeanwhile) {
  const auto committed = fs::file_size(path);
  dao::Database db = ws().openDatabase(path);
  dao::Transaction tx(db);
  // Far more than SQLite's usual cache of 2,000 KiB.
  for (int id = 10; id < 3010; ++id) insert(db, id, std::string(4000, 'w'));
  EXPECT_EQ(fs::file_size(path), committed) << "pages were written before the commit";
  {
    HeldElsewhere reader(path, HeldElsewhere::Hold::Reading);
    EXPECT_EQ(reader.answer(), 'y') << "another process could not read the file while it was written";
  }
  tx.commit();
  EXPECT_EQ(rowsInFile(path, "Clients"), 3003);
}

// A wait's observer runs inside SQLite's busy handler: what it throws ends there, and the
// wait and the run go on to their end.
TEST_F(BusyWaitTest, WhatTheObserverOfAWaitThrowsEndsThereAndTheRunGoesOn) {
  dao::setWaitLimit(std::chrono::seconds(20));
  HeldElsewhere reader(path, HeldElsewhere::Hold::Reading);
  ASSERT_EQ(reader.answer(), 'y');
  dao::Database db = ws().openDatabase(path);
  int told = 0;
  {
    dao::WaitingRun run([&](const std::string&, bool waiting) {
      if (!waiting) return;
      if (++told >= 4) reader.release();  // the other workstation finishes
      throw std::runtime_error("showing the wait failed");
    });
    dao::Transaction tx(db);
    insert(db, 30);
    EXPECT_EQ(errorOf([&] { tx.commit(); }), 0);
  }
  EXPECT_GE(told, 4);
  EXPECT_EQ(rowsInFile(path, "Clients"), 4);
}

}  // namespace
