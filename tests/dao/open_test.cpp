// Creating and opening databases: errors, the password check, exclusive opens between
// processes, and closing the workspace.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dao/dao.h"
#include "dao_testing.h"
#include "other_process.h"

namespace {

using dao_testing::errorOf;
using dao_testing::kLocale;
using dao_testing::readBytes;
using dao_testing::writeBytes;
namespace fs = std::filesystem;

using dao_testing::OtherProcess;

class OpenTest : public dao_testing::DaoTest {
 protected:
  // A database with one table and one row, closed again.
  std::string makeDatabase(const std::string& name, const std::string& locale = kLocale) {
    // file() gives a path inside the test folder; the locale argument is the connect string of the
    // create, and a ";pwd=" part appended to it gives the database a password, as the password
    // tests below do.
    std::string path = file(name);
    dao::Database db = ws().createDatabase(path, locale);
    db.createTable("Clients", {dao_testing::field("Name", dao::Type::Text, 20)});
    db.execute("INSERT INTO Clients (Name) VALUES ('Smith')");
    // Closing before returning leaves no handle of this process open on the file, so each test
    // decides for itself which holds exist.
    db.close();
    return path;
  }
};

// Each mode must show the one table and the one row that makeDatabase wrote, so the same closed
// file reads back whole whether it is opened shared or exclusively.
TEST_F(OpenTest, CreatedDatabaseOpensSharedAndExclusive) {
  std::string path = makeDatabase("Clients.mdb");
  for (dao::OpenMode mode : {dao::OpenMode::Shared, dao::OpenMode::Exclusive}) {
    dao::Database db = ws().openDatabase(path, mode);
    EXPECT_TRUE(db.isOpen());
    EXPECT_EQ(db.path(), path);
    EXPECT_EQ(db.tableNames(), std::vector<std::string>{"Clients"});
    EXPECT_EQ(dao_testing::countRows(db, "Clients"), 1);
    db.close();
    db.close();  // a second close does nothing
    EXPECT_FALSE(db.isOpen());
  }
}

TEST_F(OpenTest, FailedCreatesAndOpensReportTheirNumberAndChangeNothing) {
  const std::string kDatabase = "<database>";
  enum Action { Create, Open, OpenExclusive };
  struct Case {
    const char* what;
    std::string name;                    // inside the test folder
    std::optional<std::string> content;  // none: the file does not exist
    Action action;
    int expected;
  };
  // Built with an explicit length of 20 so the embedded NUL bytes are kept, then padded with 2000
  // filler bytes; such a file must be refused with the same number as plain text.
  const std::string jetHeader = std::string("\0\1\0\0Standard Jet DB\0", 20) + std::string(2000, '\x11');
  std::string randomBytes;
  // Repeatable bytes: each is (i * 7919 + 13) % 251, so values stay within 0..250 and the same
  // 8192 bytes are written every run; for example i = 0 gives 13 and i = 1 gives 7932 % 251 = 151.
  for (int i = 0; i < 8192; ++i) randomBytes += static_cast<char>((i * 7919 + 13) % 251);
  const std::vector<Case> cases = {
      {"create over a database", "a.mdb", kDatabase, Create, 3204},
      {"create over a file that is not a database", "b.mdb", std::string("some text\n"), Create, 3204},
      {"create in a missing folder", "missing/c.mdb", std::nullopt, Create, 3044},
      {"open a missing file", "d.mdb", std::nullopt, Open, 3024},
      {"open exclusively a missing file", "e.mdb", std::nullopt, OpenExclusive, 3024},
      {"open in a missing folder", "missing/f.mdb", std::nullopt, Open, 3044},
      {"open a text file", "g.mdb", std::string("Name,Amount\nSmith,12\n"), Open, 3343},
      {"open an empty file", "h.mdb", std::string(), Open, 3343},
      {"open another engine's file", "i.mdb", jetHeader, Open, 3343},
      {"open exclusively another engine's file", "j.mdb", jetHeader, OpenExclusive, 3343},
      {"open random bytes", "k.mdb", randomBytes, Open, 3343},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = file(c.name);
    // kDatabase asks for a real database made by makeDatabase; any other content is written raw;
    // no content leaves the path absent.
    if (c.content == kDatabase) {
      makeDatabase(c.name);
    } else if (c.content) {
      writeBytes(path, *c.content);
    }
    // The bytes are read before the call so that a failed create or open can be shown to leave the
    // file exactly as it was.
    std::string before = c.content ? readBytes(path) : std::string();
    int got = errorOf([&] {
      if (c.action == Create) ws().createDatabase(path, kLocale);
      else ws().openDatabase(path, dao_testing::exclusiveIf(c.action == OpenExclusive));
    });
    EXPECT_EQ(got, c.expected);
    if (c.content) {
      EXPECT_EQ(readBytes(path), before) << "the file was changed";
    } else {
      EXPECT_FALSE(fs::exists(path)) << "a file was made";
    }
    // No failed call may leave a database counted as open; ws().close() then resets the workspace
    // before the next case.
    EXPECT_EQ(ws().openDatabaseCount(), 0);
    ws().close();
  }
}

TEST_F(OpenTest, ANameWhoseRemovedFileIsStillOpenIsNotCreatedOver) {
  // Creating the name again while the removed file is open would hand back the removed
  // file: every row written to the "new" database would be lost with it.
  std::string path = makeDatabase("Scratch.mdb");
  // The open handle keeps the removed file alive, so a create at the same path must be refused and
  // must make no new file there.
  dao::Database old = ws().openDatabase(path);
  fs::remove(path);
  EXPECT_EQ(errorOf([&] { ws().createDatabase(path, kLocale); }), 3045);
  EXPECT_FALSE(fs::exists(path));
  old.close();
  // Once the old handle is closed the create succeeds and yields a database with no tables, not
  // the removed one with its Clients table.
  dao::Database made = ws().createDatabase(path, kLocale);
  EXPECT_TRUE(made.tableNames().empty()) << "the removed file came back";
  made.close();
  EXPECT_TRUE(fs::exists(path));
}

TEST_F(OpenTest, PasswordIsCheckedAndNeverStored) {
  const std::string password = "Kw7-Geheim";
  std::string path = makeDatabase("System.mdb", kLocale + ";pwd=" + password);
  // The raw bytes of the file are searched for the password text, here and again after every open
  // attempt below.
  EXPECT_EQ(readBytes(path).find(password), std::string::npos) << "the password text is in the file";

  struct Case {
    const char* what;
    std::string connect;
    bool exclusive;
    int expected;
  };
  // The password must match exactly: other letter case, one extra character, an empty value and no
  // connect string all fail with the same number.
  const std::vector<Case> cases = {
      {"right password, shared", ";pwd=" + password, false, 0},
      {"right password, exclusive", ";pwd=" + password, true, 0},
      {"no connect string", "", false, 3031},
      {"no connect string, exclusive", "", true, 3031},
      {"empty password", ";pwd=", false, 3031},
      {"wrong password", ";pwd=vorp", false, 3031},
      {"password in other letter case", ";pwd=kw7-geheim", false, 3031},
      {"password with more after it", ";pwd=" + password + "x", false, 3031},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(errorOf([&] {
                // The braced options pair an open mode with a connect string; the inner
                // expectation runs only when the open succeeds and checks that Clients is the only
                // table listed.
                dao::Database db = ws().openDatabase(path, {dao_testing::exclusiveIf(c.exclusive), c.connect});
                EXPECT_EQ(db.tableNames(), std::vector<std::string>{"Clients"}) << "bookkeeping tables are listed";
              }),
              c.expected);
    ws().close();
  }
  EXPECT_EQ(readBytes(path).find(password), std::string::npos);
}

// A password that passed once is not checked slowly again, but only for the database it
// belongs to.
TEST_F(OpenTest, PasswordThatPassedOpensOnlyItsOwnDatabase) {
  std::string first = makeDatabase("First.mdb", kLocale + ";pwd=Erste");
  std::string second = makeDatabase("Second.mdb", kLocale + ";pwd=Zweite");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first opens" : "opens again");
    EXPECT_EQ(errorOf([&] { ws().openDatabase(first, {dao::OpenMode::Shared, ";PWD=Erste"}); }), 0);
    EXPECT_EQ(errorOf([&] { ws().openDatabase(second, {dao::OpenMode::Shared, ";pwd=Erste"}); }), 3031);
    EXPECT_EQ(errorOf([&] { ws().openDatabase(first, {dao::OpenMode::Shared, ";pwd=Zweite"}); }), 3031);
    EXPECT_EQ(errorOf([&] { ws().openDatabase(second, {dao::OpenMode::Exclusive, ";x=1;pwd=Zweite;y=2"}); }), 0);
    ws().close();
  }
}

// Three handles in this process, two of them exclusive, all open at once on one file, and the
// child process is kept out of it the whole time.
TEST_F(OpenTest, OpensInThisProcessShareItsExclusiveHold) {
  std::string path = makeDatabase("Shared.mdb");
  OtherProcess other(path);

  dao::Database shared = ws().openDatabase(path, dao::OpenMode::Shared);
  dao::Database first = ws().openDatabase(path, dao::OpenMode::Exclusive);
  dao::Database second = ws().openDatabase(path, dao::OpenMode::Exclusive);
  EXPECT_EQ(other.open(false), 3045) << "this process holds the file exclusively";

  first.execute("INSERT INTO Clients (Name) VALUES ('Jones')");
  // Two rows, the one from makeDatabase plus the one inserted through first, so every handle of
  // the process reads the same data.
  EXPECT_EQ(dao_testing::countRows(second, "Clients"), 2);
  EXPECT_EQ(dao_testing::countRows(shared, "Clients"), 2);

  first.close();
  EXPECT_EQ(other.open(false), 3045) << "a second exclusive handle is still open";
  second.close();
  shared.close();
  // The child's open is granted only after all three handles are closed; it keeps that hold until
  // the OtherProcess is destroyed at the end of the test.
  EXPECT_EQ(other.open(true), 0) << "every handle of this process is closed";
}

TEST_F(OpenTest, ExclusiveHoldsKeepOtherProcessesOut) {
  struct Case {
    const char* what;
    bool otherFirst;      // the other process opens first, this one second
    bool firstExclusive;
    bool secondExclusive;
    int expected;         // for the second open
  };
  const std::vector<Case> cases = {
      {"this exclusive, other shared", false, true, false, 3045},
      {"this exclusive, other exclusive", false, true, true, 3045},
      {"this shared, other exclusive", false, false, true, 3045},
      {"this shared, other shared", false, false, false, 0},
      {"other exclusive, this shared", true, true, false, 3045},
      {"other exclusive, this exclusive", true, true, true, 3045},
      {"other shared, this exclusive", true, false, true, 3045},
      {"other shared, this shared", true, false, false, 0},
  };
  // n gives each case a file of its own, and the OtherProcess is forked anew for each case, so no
  // hold from an earlier case can reach a later one.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = makeDatabase("Locked" + std::to_string(++n) + ".mdb");
    OtherProcess other(path);
    dao::Database mine;
    // When otherFirst is set, the child takes the first hold and this process tries the second;
    // after both let go, this process must get in.
    if (c.otherFirst) {
      ASSERT_EQ(other.open(c.firstExclusive), 0);
      auto second = dao_testing::exclusiveIf(c.secondExclusive);
      EXPECT_EQ(errorOf([&] { mine = ws().openDatabase(path, second); }), c.expected);
      // Closing the workspace drops whatever this process opened, including a successful second
      // open, before the child is told to let go.
      ws().close();
      EXPECT_EQ(other.closeAll(), 0);
      EXPECT_EQ(errorOf([&] { mine = ws().openDatabase(path, second); }), 0) << "after the other let go";
    } else {
      mine = ws().openDatabase(path, dao_testing::exclusiveIf(c.firstExclusive));
      EXPECT_EQ(other.open(c.secondExclusive), c.expected);
      EXPECT_EQ(other.closeAll(), 0);
      ws().close();  // closing the workspace lets go of the file
      EXPECT_EQ(other.open(c.secondExclusive), 0) << "after this process let go";
    }
    ws().close();
  }
}

TEST_F(OpenTest, DroppedHandleLetsGoWhenTheWorkspaceCloses) {
  std::string path = makeDatabase("Dropped.mdb");
  OtherProcess other(path);
  // The returned Database is a temporary that is destroyed at the end of the statement, yet the
  // workspace keeps counting it; only ws().close() frees the file for the child's exclusive open.
  ws().openDatabase(path, dao::OpenMode::Exclusive);  // the handle is dropped at once
  ws().close();
  EXPECT_EQ(ws().openDatabaseCount(), 0);
  EXPECT_EQ(other.open(true), 0) << "this process still holds the file";
}

TEST_F(OpenTest, ClosingTheWorkspaceClosesEverythingOpenedThroughIt) {
  std::string a = makeDatabase("A.mdb");
  std::string b = makeDatabase("B.mdb");
  dao::Database dbA = ws().openDatabase(a);
  dao::Database dbB = ws().openDatabase(b, dao::OpenMode::Exclusive);
  // One table recordset and one query recordset, on different databases, so closing the workspace
  // is checked against both kinds.
  dao::Recordset table = dbA.openRecordset("Clients", dao::RecordsetType::Table);
  dao::Recordset query = dbB.openRecordset("SELECT * FROM Clients");
  EXPECT_EQ(ws().openDatabaseCount(), 2);

  ws().close();
  EXPECT_EQ(ws().openDatabaseCount(), 0);
  EXPECT_FALSE(dbA.isOpen());
  EXPECT_FALSE(table.isOpen());
  // After the workspace closes, every use of a recordset or database handle reports 3420 instead
  // of reaching the file.
  EXPECT_EQ(errorOf([&] { table.moveFirst(); }), 3420);
  EXPECT_EQ(errorOf([&] { query.field("Name"); }), 3420);
  EXPECT_EQ(errorOf([&] { dbB.execute("DELETE FROM Clients"); }), 3420);

  // The workspace stays usable, and closing a database closes its recordsets.
  dao::Database again = ws().openDatabase(b, dao::OpenMode::Exclusive);
  dao::Recordset rs = again.openRecordset("Clients", dao::RecordsetType::Table);
  EXPECT_EQ(rs.field("Name").toString(), "Smith");
  // Closing one database alone also invalidates the recordsets opened through it, with the same
  // number.
  again.close();
  EXPECT_EQ(errorOf([&] { rs.moveNext(); }), 3420);
  EXPECT_EQ(ws().openDatabaseCount(), 0);
}

// The options say exclusive or shared, and carry the connect string.
TEST_F(OpenTest, OptionsFormOpensExclusiveOrSharedWithItsConnectString) {
  const std::string password = "Kw7-Geheim";
  std::string path = makeDatabase("Old.mdb", kLocale + ";pwd=" + password);
  OtherProcess other(path);

  dao::Database exclusive = ws().openDatabase(path, {dao::OpenMode::Exclusive, ";pwd=" + password});
  // The child gets 3045 while this process holds the file exclusively, and 3031 once the hold is
  // only shared, which shows it got as far as the password check.
  EXPECT_EQ(other.open(false), 3045) << "an exclusive open";
  exclusive.close();
  dao::Database shared = ws().openDatabase(path, {dao::OpenMode::Shared, ";pwd=" + password});
  EXPECT_EQ(other.open(false), 3031) << "a shared open lets others in (who then need the password)";
  shared.close();

  // Without the right password every form of open fails with 3031, including the call with no
  // options at all, and none of them stays counted as open.
  EXPECT_EQ(errorOf([&] { ws().openDatabase(path, dao::OpenMode::Exclusive); }), 3031);
  EXPECT_EQ(errorOf([&] { ws().openDatabase(path, {dao::OpenMode::Shared, ";pwd=vorp"}); }), 3031);
  EXPECT_EQ(errorOf([&] { ws().openDatabase(path); }), 3031);
  EXPECT_EQ(ws().openDatabaseCount(), 0);
}

}  // namespace
