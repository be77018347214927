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
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "dao/dao.h"
#include "dao/engine_files.h"
#include "dao/internal.h"
#include "repair/repair_internal.h"
#include "dao_testing.h"
#include "support/file_bytes.h"
#include "support/journal_faults.h"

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
  dao::Descriptor fd;
  EXPECT_NONFATAL_FAILURE(fd = dao::openFile(path, O_RDONLY | O_CLOEXEC), "was opened by the program itself");
  EXPECT_FALSE(fd.isOpen());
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
  // The descriptor is the answer's own: it closes when its last owner goes, and not before.
  int number = -1;
  {
    dao::Descriptor fd = dao::openFile(path, O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(fd.isOpen());
    number = fd.get();
    const dao::Descriptor moved = std::move(fd);
    EXPECT_FALSE(fd.isOpen());
    EXPECT_EQ(moved.get(), number);
    EXPECT_NE(::fcntl(number, F_GETFD), -1);
  }
  EXPECT_EQ(::fcntl(number, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

// The repair reads the pages of a master while its own connection has the file open: every
// reader of the file's bytes goes through the engine's handle, and the lock another
// connection holds stays.
TEST_F(EngineFilesTest, TheRepairsReadersReadAFileTheEngineHoldsThroughItsHandle) {
  const std::string path = file("Held.mdb");
  dao::Database db = create("Held.mdb");
  db.createTable("Clients", {dao_testing::field("Name", dao::Type::Text, 200)});
  for (int i = 0; i < 200; ++i) db.execute("INSERT INTO Clients (Name) VALUES ('" + std::string(150, 'a' + i % 26) + "')");
  dao::Transaction tx(db);
  db.execute("INSERT INTO Clients (Name) VALUES ('written')");
  ASSERT_FALSE(writableElsewhere());
  std::string bytes;
  ASSERT_TRUE(dao::readThroughEngine(
      path, [&](const unsigned char* b, std::size_t n) { bytes.append(reinterpret_cast<const char*>(b), n); }));
  const std::uint32_t pageSize = dao::detail::be16(reinterpret_cast<const unsigned char*>(bytes.data()) + 16);
  ASSERT_GT(bytes.size() / pageSize, 3u);

  namespace detail = dao::detail;
  const std::pair<const char*, std::function<bool()>> readers[] = {
      {"the page reader",
       [&] {
         auto reader = detail::PageReader::open(path);
         std::vector<bool> reached(bytes.size() / pageSize + 1, false);
         return reader && reader->pageCount() == bytes.size() / pageSize && reader->walkTree(1, reached);
       }},
      {"the page geometry",
       [&] {
         const auto g = detail::pageGeometryOf(path);
         return g && g->pageSize == pageSize && g->agrees;
       }},
      {"the header check", [&] { return detail::repairing::headerAsWritten(path); }},
      {"the copy with a header of its own",
       [&] {
         std::string copy;
         const bool made =
             detail::repairing::copyWithHeader(path, path, copy, [](unsigned char*, std::string&) { return true; });
         const bool same = made && dao_testing::readBytes(copy) == bytes;
         if (!copy.empty()) ::unlink(copy.c_str());
         return same;
       }},
      {"a readable file",
       [&] {
         const dao::ReadableFile f(path);
         std::string head(16, '\0');
         return f.throughEngine() && f.size() == static_cast<std::int64_t>(bytes.size()) &&
                f.readWhole(head.data(), head.size(), 0) && head == bytes.substr(0, 16);
       }},
  };
  for (const auto& [what, read] : readers) {
    SCOPED_TRACE(what);
    EXPECT_TRUE(read());
    EXPECT_FALSE(writableElsewhere()) << "the engine's lock on the file was let go";
  }
  tx.rollback();
}

// A readable file goes through the engine's handle exactly when the engine has the file
// open, and never through a link it was told not to follow.
TEST_F(EngineFilesTest, AReadableFileGoesThroughTheEngineOnlyForAFileItHasOpen) {
  dao::Database held = create("Held.mdb");
  create("Free.mdb").close();
  ASSERT_TRUE(dao::engineHasOpen(file("Held.mdb")));
  ASSERT_EQ(::symlink("Held.mdb", file("Link.mdb").c_str()), 0);
  struct Case {
    const char* what;
    std::string path;
    int flags;
    bool open, throughEngine;
    int error;
  };
  constexpr int kPlain = O_RDONLY | O_CLOEXEC, kNoLink = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  const Case cases[] = {
      {"a file the engine has open", file("Held.mdb"), kNoLink, true, true, 0},
      {"a file it has not", file("Free.mdb"), kNoLink, true, false, 0},
      {"a link to the engine's file, not followed", file("Link.mdb"), kNoLink, false, false, ELOOP},
      {"a link to the engine's file, followed", file("Link.mdb"), kPlain, true, true, 0},
      {"no file", file("Missing.mdb"), kNoLink, false, false, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const dao::ReadableFile f(c.path, c.flags);
    EXPECT_EQ(f.isOpen(), c.open);
    EXPECT_EQ(f.throughEngine(), c.throughEngine);
    EXPECT_EQ(f.error(), c.error);
    std::string head(16, '\0');
    EXPECT_EQ(f.readWhole(head.data(), head.size(), 0), c.open);
    if (c.open) EXPECT_EQ(head, std::string("SQLite format 3", 16));
  }

  // Once the engine lets the file go, the file is read by a descriptor of its own.
  const dao::ReadableFile f(file("Held.mdb"));
  ASSERT_TRUE(f.throughEngine());
  held.close();
  ws().close();
  ASSERT_FALSE(dao::engineHasOpen(file("Held.mdb")));
  std::string head(16, '\0');
  EXPECT_TRUE(f.readWhole(head.data(), head.size(), 0));
  EXPECT_FALSE(f.throughEngine());
  EXPECT_EQ(head, std::string("SQLite format 3", 16));
  EXPECT_GT(f.size(), 0);
}

}  // namespace

namespace {

// A commit whose change reached the file before the engine reported an error (here the
// journal's removal, after the commit point) says that its change was written where its
// mark, written inside the transaction, reads back from the file: rows, the schema alone or
// the file's version number alone.
// Where the mark cannot be read back (the lock calls fail from the commit point on, or
// another program holds the file past the wait), or the file has no _dao_info to hold one
// (a file the layer did not make), it says that whether the change was saved is not known,
// and names the file. The change is in the file in every case.
TEST_F(EngineFilesTest, ACommitThatFailsAfterItsChangeIsInTheFileSaysWhatIsKnown) {
  using ReadBack = testing_support::JournalRemovalFails::ReadBack;
  for (const bool layers : {true, false})
    for (const char* const write : {"a row", "the schema alone", "the file's version alone"})
      for (const ReadBack readBack : {ReadBack::Works, ReadBack::LockFails, ReadBack::HeldPastWait}) {
        SCOPED_TRACE(std::string(layers ? "the layer's file" : "another program's file") +
                     ", " + write + ", " + testing_support::ReadBackName(readBack));
        ws().close();
        const std::string path = file("Held.mdb");
        std::filesystem::remove(path);
        if (layers) {
          create("Held.mdb").createTable("Clients", {dao_testing::field("Name", dao::Type::Text, 20)});
          ws().close();
        } else {
          sqlite3* plain = nullptr;
          ASSERT_EQ(sqlite3_open(path.c_str(), &plain), SQLITE_OK);
          ASSERT_EQ(sqlite3_exec(plain, "CREATE TABLE Clients (Name TEXT)", nullptr, nullptr, nullptr), SQLITE_OK);
          sqlite3_close(plain);
        }
        dao::setWaitLimit(std::chrono::seconds(1));
        dao::Database db = ws().openDatabase(path);
        dao::Error failure(0, "");
        {
          testing_support::JournalRemovalFails failing(path, readBack);
          dao::Transaction tx(db);
          const std::string what = write;
          if (what == "a row") db.execute("INSERT INTO Clients (Name) VALUES ('written')");
          else if (what == "the schema alone") db.execute("CREATE TABLE Added (Name TEXT)");
          else db.setUserVersion(7);
          try {
            tx.commit();
          } catch (const dao::Error& e) {
            failure = e;
          }
          if (readBack != ReadBack::Works && layers) EXPECT_TRUE(failing.faultMet());
        }
        dao::setWaitLimit(std::chrono::seconds(30));
        const bool known = layers && readBack == ReadBack::Works;
        EXPECT_NE(failure.number(), 0);
        EXPECT_EQ(failure.writtenAnyway(), known) << failure.description();
        EXPECT_EQ(failure.savedNotKnown(), !known) << failure.description();
        EXPECT_NE(failure.description().find(known ? "saved in the file all the same" : "could not be told"),
                  std::string::npos)
            << failure.description();
        EXPECT_EQ(failure.description().find("not written"), std::string::npos) << failure.description();
        EXPECT_EQ(std::filesystem::canonical(failure.path()), std::filesystem::canonical(path));
        ws().close();
        dao::Database again = ws().openDatabase(path);
        const std::string what = write;
        if (what == "the file's version alone")
          EXPECT_EQ(again.userVersion(), 7);
        else
          EXPECT_EQ(again.openRecordset(what == "a row" ? "SELECT count(*) FROM Clients"
                                                        : "SELECT count(*) FROM sqlite_master WHERE name = 'Added'",
                                        dao::RecordsetType::Snapshot)
                        .field(0)
                        .toLong(),
                    1);
      }
}

// A transaction that changes nothing leaves the file as it was: no mark is written.
TEST_F(EngineFilesTest, ATransactionThatChangesNothingWritesNoMark) {
  const std::string path = file("Held.mdb");
  create("Held.mdb").createTable("Clients", {dao_testing::field("Name", dao::Type::Text, 20)});
  ws().close();
  const std::string before = testing_support::FileBytes(path);
  {
    dao::Database db = ws().openDatabase(path);
    dao::Transaction tx(db);
    db.openRecordset("SELECT count(*) FROM Clients", dao::RecordsetType::Snapshot);
    tx.commit();
  }
  ws().close();
  EXPECT_EQ(testing_support::FileBytes(path), before);
}

// The layer's file system is its own connections' alone: SQLite's default stays its unix
// one, and a connection that plain SQLite opens in the process after the layer has worked
// goes through that, unknown to the layer, and works as in any program, on the file the
// layer holds too, whose lock its close leaves in place.
TEST_F(EngineFilesTest, APlainConnectionOfTheProcessKeepsSQLitesOwnFileSystem) {
  const auto fileSystemOf = [](sqlite3* c) {
    sqlite3_vfs* v = nullptr;
    return sqlite3_file_control(c, "main", SQLITE_FCNTL_VFS_POINTER, &v) == SQLITE_OK && v ? std::string(v->zName)
                                                                                            : std::string();
  };
  const std::string held = file("Held.mdb");
  dao::Database db = create("Held.mdb");
  db.createTable("Clients", {dao_testing::field("Name", dao::Type::Text, 20)});
  dao::Transaction tx(db);
  db.execute("INSERT INTO Clients (Name) VALUES ('written')");
  ASSERT_TRUE(dao::engineHasOpen(held));
  ASSERT_FALSE(writableElsewhere());
  ASSERT_NE(sqlite3_vfs_find(nullptr), nullptr);
  EXPECT_STREQ(sqlite3_vfs_find(nullptr)->zName, "unix");

  const std::string other = file("Other.db");
  sqlite3* plain = nullptr;
  ASSERT_EQ(sqlite3_open(other.c_str(), &plain), SQLITE_OK);
  EXPECT_EQ(fileSystemOf(plain), "unix");
  EXPECT_EQ(sqlite3_exec(plain, "CREATE TABLE T (N); BEGIN; INSERT INTO T VALUES (1);", nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_FALSE(dao::engineHasOpen(other));
  EXPECT_EQ(sqlite3_exec(plain, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(plain);
  EXPECT_EQ(dao_testing::rowsInFile(other, "T"), 1);

  // The file the layer holds: read beside its writer, and closed.
  plain = nullptr;
  ASSERT_EQ(sqlite3_open_v2(held.c_str(), &plain, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  EXPECT_EQ(fileSystemOf(plain), "unix");
  EXPECT_EQ(sqlite3_exec(plain, "SELECT count(*) FROM Clients", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(plain);
  EXPECT_FALSE(writableElsewhere());
  tx.commit();
  EXPECT_EQ(dao_testing::countRows(db, "Clients"), 1);
}

}  // namespace
