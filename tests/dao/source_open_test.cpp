// Files this program did not make: a source is read where it lies (write-protected
// media included) and held shared where it can be, and no connection runs code a file
// brings (triggers and views of a foreign file; schema edits, whatever the file).
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "dao/dao.h"
#include "dao/copy.h"
#include "dao/internal.h"
#include "dao_testing.h"
#include "other_process.h"
#include "support/in_utf16.h"
#include "support/read_only_folder.h"

namespace {

namespace fs = std::filesystem;
using dao_testing::countRows;
using dao_testing::errorOf;
using dao_testing::OtherProcess;
using dao_testing::readBytes;
using dao_testing::scalar;

class SourceOpenTest : public dao_testing::DaoTest {
 protected:
  // A database with two clients in a folder of its own.
  std::string makeSource(const std::string& folder) {
    fs::create_directory(dir.path() / folder);
    const std::string path = (dir.path() / folder / "Source.mdb").string();
    dao::Database db = ws().createDatabase(path, dao_testing::kLocale);
    db.createTable("Clients", {dao_testing::field("No", dao::Type::Double), dao_testing::field("Name", dao::Type::Text, 20)});
    db.execute("INSERT INTO Clients VALUES (1, 'Smith'), (2, 'Jones')");
    db.close();
    fs::remove(path + ".ldb");
    return path;
  }
};

TEST_F(SourceOpenTest, ASourceOnWriteProtectedMediaIsReadWhereItLies) {
  const std::string source = makeSource("media");
  const std::string bytes = readBytes(source);
  dao::Database target = create("Target.mdb");
  target.createTable("Clients", {dao_testing::field("No", dao::Type::Double), dao_testing::field("Name", dao::Type::Text, 20)});
  {
    testing_support::ReadOnlyFolder media(dir.path() / "media");
    // A database open as any other needs its lock file beside it.
    EXPECT_EQ(errorOf([&] { ws().openDatabase(source); }), dao::err::FileInUse);

    dao::Database db = ws().openDatabase(source, dao::OpenMode::Source);
    EXPECT_EQ(countRows(db, "Clients"), 2);
    EXPECT_EQ(scalar(db, "SELECT Name FROM Clients WHERE No = 2").toString(), "Jones");
    EXPECT_NE(errorOf([&] { db.execute("DELETE FROM Clients"); }), 0);
    {
      // Attached as a source to a database that is written, it is read and never written.
      dao::Attachment from = target.attach(source, "Other", dao::OpenMode::Source);
      EXPECT_EQ(target.execute("INSERT INTO Clients SELECT No, Name FROM Other.Clients").rowsAffected, 2);
      EXPECT_NE(errorOf([&] { target.execute("DELETE FROM Other.Clients"); }), 0);
    }
    db.close();
  }
  EXPECT_EQ(countRows(target, "Clients"), 2);
  EXPECT_EQ(readBytes(source), bytes);
  EXPECT_FALSE(fs::exists(source + ".ldb"));
}

// Where no hold can be had (here its lock file is a folder) and nobody is kept out, the
// open keeps one read transaction: no writer commits to the file until it closes.
TEST_F(SourceOpenTest, ASourceWithoutAHoldIsOneConsistentRead) {
  const std::string source = makeSource("unheld");
  fs::create_directory(source + ".ldb");
  dao::Database db = ws().openDatabase(source, dao::OpenMode::Source);
  EXPECT_EQ(countRows(db, "Clients"), 2);

  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open_v2(source.c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(writer, "DELETE FROM Clients", nullptr, nullptr, nullptr) & 0xff, SQLITE_BUSY);
  EXPECT_EQ(countRows(db, "Clients"), 2);
  // What such an open wrote into another file would stay inside its read: it attaches nothing.
  dao::Database other = create("Other.mdb");
  EXPECT_EQ(errorOf([&] { db.attach(other.path(), "T"); }), dao::err::ReadOnly);
  db.close();
  EXPECT_EQ(sqlite3_exec(writer, "DELETE FROM Clients", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(writer);
}

TEST_F(SourceOpenTest, ASourceThatCanBeHeldIsHeldShared) {
  const std::string source = makeSource("share");
  OtherProcess other(source);
  ASSERT_EQ(other.open(true), 0);
  EXPECT_EQ(errorOf([&] { ws().openDatabase(source, dao::OpenMode::Source); }), dao::err::FileInUse);
  ASSERT_EQ(other.closeAll(), 0);

  dao::Database db = ws().openDatabase(source, dao::OpenMode::Source);
  EXPECT_TRUE(fs::exists(source + ".ldb"));
  EXPECT_EQ(other.open(false), 0) << "a shared hold lets others read";
  EXPECT_EQ(other.closeAll(), 0);
  EXPECT_NE(other.open(true), 0) << "a held source is not opened exclusively elsewhere";
  EXPECT_EQ(countRows(db, "Clients"), 2);
}

TEST_F(SourceOpenTest, NoFileRunsCodeItBrings) {
  const std::string path = makeSource("foreign");
  {
    // The file carries a trigger that notes each update, and a view. (The merge's tests
    // give a stand-alone file triggers that would never end.)
    dao::Database db = ws().openDatabase(path);
    db.execute("CREATE TABLE Log (n DOUBLE)");
    db.execute("CREATE TRIGGER Noted AFTER UPDATE ON Clients BEGIN INSERT INTO Log VALUES (new.No); END");
    db.execute("CREATE VIEW Numbers AS SELECT No FROM Clients");
    db.execute("UPDATE Clients SET No = No");
    EXPECT_EQ(countRows(db, "Log"), 2) << "the trigger runs where the file is this program's own";
    db.execute("DELETE FROM Log");
    db.close();
  }
  for (dao::OpenMode mode : {dao::OpenMode::Foreign, dao::OpenMode::Source}) {
    dao::Database db = ws().openDatabase(path, mode);
    if (mode == dao::OpenMode::Foreign) {
      EXPECT_EQ(db.execute("UPDATE Clients SET No = No + 10").rowsAffected, 2);
    }
    EXPECT_EQ(countRows(db, "Log"), 0);
    EXPECT_NE(errorOf([&] { db.openRecordset("SELECT count(*) FROM Numbers"); }), 0);
    db.close();
  }
  {
    // Attached as a source to a database of this program's own, it cannot be written, so
    // none of its triggers can fire there.
    dao::Database own = create("Own.mdb");
    dao::Attachment from = own.attach(path, "Other", dao::OpenMode::Source);
    EXPECT_NE(errorOf([&] { own.execute("UPDATE Other.Clients SET No = No + 1"); }), 0);
    EXPECT_EQ(scalar(own, "SELECT count(*) FROM Other.Log").toLong(), 0);
  }
  // Whatever the file, no connection edits its list of tables by hand.
  dao::Database db = ws().openDatabase(path);
  db.execute("PRAGMA writable_schema = ON");
  EXPECT_NE(errorOf([&] { db.execute("UPDATE sqlite_master SET sql = 'CREATE TABLE x (y)' WHERE name = 'Log'"); }), 0);
  EXPECT_TRUE(db.hasTable("Log"));
}

}  // namespace

namespace {

// A source in WAL mode, as a copy of a file in use is left (a committed row, Brown, only
// in its -wal; with or without its -shm): read as a source, directly and attached, and
// copied whole, its rows arrive and it stays byte for byte as it was, -wal and -shm
// included; the private copy it is read from goes with the read.
TEST_F(SourceOpenTest, ASourceInWalModeIsReadWholeAndStaysAsItWas) {
  const std::string made = makeSource("in use");
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open_v2(made.c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; "
                                 "INSERT INTO Clients VALUES (3, 'Brown')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // The private copies are made in a temporary folder of this test's own, where no other
  // test's copies come and go.
  const fs::path temporary = dir.path() / "temporary";
  fs::create_directory(temporary);
  struct Restore {
    std::optional<std::string> was;
    ~Restore() { was ? setenv("TMPDIR", was->c_str(), 1) : unsetenv("TMPDIR"); }
  } restore{getenv("TMPDIR") ? std::optional<std::string>(getenv("TMPDIR")) : std::nullopt};
  ASSERT_EQ(setenv("TMPDIR", temporary.c_str(), 1), 0);
  auto privateCopies = [] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
      n += e.path().filename().string().rfind("SysAdminSource-", 0) == 0;
    return n;
  };
  const int copiesBefore = privateCopies();
  for (bool withShm : {true, false}) {
    SCOPED_TRACE(withShm ? "with its -shm" : "without a -shm");
    const std::string folder = withShm ? "wal with shm" : "wal alone";
    fs::create_directory(dir.path() / folder);
    const std::string source = (dir.path() / folder / "Source.mdb").string();
    std::vector<std::string> parts = {"", "-wal"};
    if (withShm) parts.push_back("-shm");
    for (const std::string& part : parts) testing_support::CopyFileBytes(made + part, source + part);
    std::vector<std::string> bytes;
    for (const std::string& part : parts) bytes.push_back(readBytes(source + part));
    ASSERT_GT(bytes[1].size(), 0u);

    {
      dao::Database db = ws().openDatabase(source, dao::OpenMode::Source);
      EXPECT_EQ(countRows(db, "Clients"), 3);
      EXPECT_EQ(scalar(db, "SELECT Name FROM Clients WHERE No = 3").toString(), "Brown");
      dao::Database target = create(folder + " target.mdb");
      target.createTable("Clients", {dao_testing::field("No", dao::Type::Double),
                                     dao_testing::field("Name", dao::Type::Text, 20)});
      {
        dao::Attachment from = target.attach(source, "Other", dao::OpenMode::Source);
        EXPECT_EQ(target.execute("INSERT INTO Clients SELECT No, Name FROM Other.Clients").rowsAffected, 3);
      }
      db.close();
      target.close();
    }
    const std::string copied = (dir.path() / (folder + " copy.mdb")).string();
    dao::copyDatabase(source, copied);
    {
      dao::Database copy = ws().openDatabase(copied);
      EXPECT_EQ(countRows(copy, "Clients"), 3);
      copy.close();
    }
    ws().close();
    for (std::size_t i = 0; i < parts.size(); ++i) EXPECT_EQ(readBytes(source + parts[i]), bytes[i]) << parts[i];
    EXPECT_EQ(fs::exists(source + "-shm"), withShm);
    EXPECT_EQ(privateCopies(), copiesBefore);
  }
  sqlite3_close(writer);
}

// A private copy takes no lock another program sees: one made while another program
// wrote the file is made again after a pause of the layer's wait, shown as every wait for
// another program is; a file written under every copy until the run's allowance is spent
// is told as other workstations using it (3046). Its text stored in UTF-8 or in UTF-16
// (read from a copy made UTF-8) alike.
TEST_F(SourceOpenTest, APrivateCopyMadeWhileAnotherProgramWroteIsMadeAgainWithinTheWait) {
  struct Limit {
    std::chrono::milliseconds was = dao::waitLimit();
    ~Limit() { dao::setWaitLimit(was); }
  } limit;
  dao::setWaitLimit(std::chrono::milliseconds(400));
  auto& hook = dao::detail::privateCopyMadeForTesting();
  struct Reset {
    std::function<void(int)>& h;
    ~Reset() { h = nullptr; }
  } reset{hook};
  for (const bool utf16 : {false, true}) {
    SCOPED_TRACE(utf16 ? "UTF-16" : "UTF-8");
    std::string source = makeSource(utf16 ? "busy16" : "busy8");
    if (utf16) {
      testing_support::copyInUtf16(source, source + ".16");
      fs::rename(source + ".16", source);
    }
    // The other program's writes: each on a connection of its own, closed again, so that
    // no connection of this process is open on the file while the layer opens it.
    auto write = [&](const std::string& sql) {
      sqlite3* writer = nullptr;
      EXPECT_EQ(sqlite3_open_v2(source.c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
      EXPECT_EQ(sqlite3_exec(writer, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(writer);
    };
    write("PRAGMA journal_mode = WAL");
    int added = 0;
    struct Case {
      const char* what;
      int writtenUnder;  // the copies another program writes the file under
      bool read;
    };
    for (const Case& c : {Case{"written under the first two copies", 2, true},
                          Case{"written under every copy", 1000000, false}}) {
      SCOPED_TRACE(c.what);
      hook = [&](int attempt) {
        if (attempt > c.writtenUnder) return;
        write("INSERT INTO Clients VALUES (" + std::to_string(10 + added++) + ", 'Added')");
      };
      std::vector<std::pair<std::string, bool>> shown;  // what the run's observer was told
      dao::Error e(0, "");
      {
        dao::WaitingRun run([&](const std::string& path, bool waiting) {
          if (shown.empty() || shown.back() != std::make_pair(path, waiting)) shown.emplace_back(path, waiting);
        });
        try {
          dao::Database db = ws().openDatabase(source, dao::OpenMode::Source);
          // Every row committed before the copy that counted is read.
          EXPECT_EQ(countRows(db, "Clients"), 2 + added);
          db.close();
        } catch (const dao::Error& failed) {
          e = failed;
        }
        ws().close();
      }
      const std::string canonical = fs::canonical(source).string();
      EXPECT_EQ(shown, (std::vector<std::pair<std::string, bool>>{{canonical, true}, {canonical, false}}));
      if (c.read) {
        EXPECT_EQ(e.number(), 0) << e.description();
      } else {
        EXPECT_EQ(e.number(), dao::err::BusyTooLong) << e.description();
        EXPECT_NE(e.description().find(canonical), std::string::npos) << e.description();
      }
    }
  }
}

// A writer of another program that holds the file while its copy is made (its transaction
// begun, its journal written beside the file) cannot change the file under the copy's
// shared lock: its journal is its own, neither copied nor a reason to copy again, and its
// change is not read. A file in UTF-16, read from a copy whatever lies beside it.
TEST_F(SourceOpenTest, AWritersJournalBesideTheFileDoesNotMakeTheCopyAgain) {
  std::string source = makeSource("held16");
  testing_support::copyInUtf16(source, source + ".16");
  fs::rename(source + ".16", source);
  int go[2], begun[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(begun), 0);
  const pid_t writer = ::fork();  // before this process opens the file
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    char c = 0;
    if (::read(go[0], &c, 1) != 1) _exit(1);
    sqlite3* db = nullptr;
    sqlite3_open_v2(source.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    const int rc = sqlite3_exec(db, "BEGIN IMMEDIATE; UPDATE Clients SET Name = 'Uncommitted'", nullptr, nullptr, nullptr);
    if (::write(begun[1], rc == SQLITE_OK ? "y" : "n", 1) != 1 || ::read(go[0], &c, 1) != 1) _exit(1);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    _exit(0);
  }
  auto& hook = dao::detail::privateCopyMadeForTesting();
  struct Reset {
    std::function<void(int)>& h;
    ~Reset() { h = nullptr; }
  } reset{hook};
  std::vector<int> copies;
  char answer = 0;
  hook = [&](int attempt) {
    copies.push_back(attempt);
    if (attempt != 1) return;
    // The writer begins while the first copy is held.
    EXPECT_EQ(::write(go[1], "g", 1), 1);
    EXPECT_EQ(::read(begun[0], &answer, 1), 1);
    EXPECT_TRUE(fs::exists(source + "-journal"));
  };
  {
    dao::Database db = ws().openDatabase(source, dao::OpenMode::Source);
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM Clients WHERE Name = 'Uncommitted'").toLong(), 0);
    db.close();
  }
  ws().close();
  EXPECT_EQ(answer, 'y');
  EXPECT_EQ(copies, std::vector<int>{1}) << "the copy was made again for the writer's journal";
  EXPECT_EQ(::write(go[1], "g", 1), 1);
  int status = 0;
  ::waitpid(writer, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {go[0], go[1], begun[0], begun[1]}) ::close(fd);
}

}  // namespace
