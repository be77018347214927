// One holder per file: while the engine has a file open, the program reads it through the
// engine's own handle, its own opens of it are refused, and a descriptor closed on a file
// this process holds a lock on fails the test that closed it.
#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "dao/dao.h"
#include "dao/engine_files.h"
#include "dao/internal.h"
#include "dao_testing.h"

namespace {

class EngineFilesTest : public dao_testing::DaoTest {
 protected:
  // Another program: forked before this process opens any file, so that it shares none
  // of this process's SQLite state. On each request it tries to begin writing the file
  // (plain SQLite, no wait) and answers whether it could.
  void SetUp() override {
    ASSERT_EQ(::pipe(ask_), 0);
    ASSERT_EQ(::pipe(answer_), 0);
    child_ = ::fork();
    if (child_ == 0) {
      ::close(ask_[1]);
      ::close(answer_[0]);
      char c;
      while (::read(ask_[0], &c, 1) == 1) {
        sqlite3* db = nullptr;
        char could = 0;
        if (sqlite3_open_v2(file("Held.mdb").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK)
          could = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
        sqlite3_close(db);
        if (::write(answer_[1], &could, 1) != 1) break;
      }
      ::_exit(0);
    }
  }
  void TearDown() override {
    ::close(ask_[1]);
    ::waitpid(child_, nullptr, 0);
    for (int fd : {ask_[0], answer_[0], answer_[1]}) ::close(fd);
    DaoTest::TearDown();
  }
  bool writableElsewhere() {
    char c = 1, could = 0;
    return ::write(ask_[1], &c, 1) == 1 && ::read(answer_[0], &could, 1) == 1 && could;
  }
  int ask_[2] = {-1, -1}, answer_[2] = {-1, -1};
  pid_t child_ = -1;
};

TEST_F(EngineFilesTest, AFileTheEngineHoldsIsReadThroughItsHandleAndKeepsItsLocks) {
  const std::string path = file("Held.mdb");
  dao::Database db = create("Held.mdb");
  db.createTable("Clients", {dao_testing::field("Name", dao::Type::Text, 20)});
  dao::Transaction tx(db);
  db.execute("INSERT INTO Clients (Name) VALUES ('written')");
  ASSERT_TRUE(dao::engineHasOpen(path));
  ASSERT_FALSE(writableElsewhere());

  std::string header;
  ASSERT_TRUE(dao::readThroughEngine(
      path, [&](const unsigned char* bytes, std::size_t n) { header.append(reinterpret_cast<const char*>(bytes), n); }, 0,
      16));
  EXPECT_EQ(header, std::string("SQLite format 3", 16));
  EXPECT_TRUE(dao::looksLikeDatabase(path));
  EXPECT_GT(dao::sizeThroughEngine(path), 0);

  // The program's own open is refused and reported; the engine's lock stays.
  int fd = 0;
  EXPECT_NONFATAL_FAILURE(fd = dao::openFile(path, O_RDONLY | O_CLOEXEC), "was opened by the program itself");
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_FALSE(writableElsewhere());

  // A plain open and close lets go of the engine's lock: the guard fails the test.
  EXPECT_NONFATAL_FAILURE(::close(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), "was closed while this process held");
  EXPECT_TRUE(writableElsewhere());
  tx.rollback();
}

TEST_F(EngineFilesTest, AFileTheEngineHasNotOpenIsOpenedAsUsual) {
  const std::string path = file("Free.mdb");
  create("Free.mdb").close();
  EXPECT_FALSE(dao::engineHasOpen(path));
  EXPECT_FALSE(dao::readThroughEngine(path, [](const unsigned char*, std::size_t) {}));
  const int fd = dao::openFile(path, O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  ::close(fd);
}

}  // namespace

namespace {

// A commit whose change reached the file before the engine reported an error (here the
// journal's removal, after the commit point) says that its change was written: its mark,
// written inside the transaction, reads back from the file.
TEST_F(EngineFilesTest, ACommitThatFailsAfterItsChangeIsInTheFileSaysSo) {
  const std::string path = file("Held.mdb");
  dao::Database db = create("Held.mdb");
  db.createTable("Clients", {dao_testing::field("Name", dao::Type::Text, 20)});
  auto& hook = dao::detail::journalDeletedForTesting();
  struct Reset {
    std::function<int(const std::string&)>& h;
    ~Reset() { h = nullptr; }
  } reset{hook};
  hook = [](const std::string& deleted) {
    return deleted.size() > 8 && deleted.compare(deleted.size() - 8, 8, "-journal") == 0 ? SQLITE_IOERR_DELETE : SQLITE_OK;
  };
  dao::Error failure(0, "");
  {
    dao::Transaction tx(db);
    db.execute("INSERT INTO Clients (Name) VALUES ('written')");
    try {
      tx.commit();
    } catch (const dao::Error& e) {
      failure = e;
    }
  }
  hook = nullptr;
  EXPECT_EQ(failure.number(), dao::err::DiskOrNetworkError);
  EXPECT_TRUE(failure.writtenAnyway()) << failure.description();
  EXPECT_NE(failure.description().find("saved in the file all the same"), std::string::npos) << failure.description();
  ws().close();
  dao::Database again = ws().openDatabase(path);
  EXPECT_EQ(again.openRecordset("SELECT count(*) FROM Clients", dao::RecordsetType::Snapshot).field(0).toLong(), 1);
}

}  // namespace
