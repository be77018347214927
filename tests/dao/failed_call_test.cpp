// A call on a file that fails once (one EIO on the way to the drive or the share) is told
// as a disk or network error, and never as a file that is not there, a read-only file or
// a file another program holds: the layer tells the cause from the errno of the call that
// failed, not from the engine's code alone.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dao_testing.h"
#include "support/killed_at_call.h"

namespace {

class FailedCallTest : public dao_testing::DaoTest {};

// Each case: a sound database, one call on one of its files failing with EIO, and what the
// layer raised for the step that met it.
TEST_F(FailedCallTest, OneCallThatFailsIsToldAsADiskOrNetworkErrorWhateverTheEngineSaid) {
  const std::string path = file("Clients.mdb");
  {
    dao::Database db = create("Clients.mdb");
    db.createTable("Clients", {dao_testing::field("Name", dao::Type::Text, 20)});
    db.execute("INSERT INTO Clients (Name) VALUES ('Smith')");
  }
  ws().close();

  // The open and a write of the database, in a child: its exit status is the number raised
  // (0 for none) modulo 256, read back below as the case's number.
  const auto openAndWrite = [&] {
    const int number = dao_testing::errorOf([&] {
      dao::Database db = ws().openDatabase(path);
      db.execute("INSERT INTO Clients (Name) VALUES ('Jones')");
      db.close();
    });
    ws().close();
    ::_exit(number % 256);
  };
  // Every open of the database and of its lock file the step makes, each failing in turn:
  // the engine's own (once told "Could not find file"), its read-write open, which it tries
  // again read-only (once "read-only" at the write), and the lock file's, which the layer
  // tries again read-only, and so fail two in a row (once "open on another workstation").
  // A step may go on past a failed open the layer makes again.
  const std::optional<std::vector<std::string>> calls = testing_support::CallsMade("openat", openAndWrite);
  if (!calls) GTEST_SKIP() << "strace cannot be run here";
  for (const auto& [opened, inARow] : {std::pair{path, 0}, std::pair{path + ".ldb", 1}}) {
    int opens = 0;
    for (const std::string& line : *calls) opens += line.find("\"" + opened + "\"") != std::string::npos;
    EXPECT_GT(opens, 0) << opened << " is never opened";
    int told = 0;
    for (int n = 1; n <= opens; ++n) {
      SCOPED_TRACE("open " + std::to_string(n) + " of " + opened + " failing");
      const std::string before = dao_testing::readBytes(path);
      const std::optional<int> status = testing_support::StatusWithCallsFailingAt(
          {{"openat", std::to_string(n) + ".." + std::to_string(n + inARow), "EIO", opened}}, openAndWrite);
      ASSERT_TRUE(status && WIFEXITED(*status));
      const int number = WEXITSTATUS(*status);
      EXPECT_TRUE(number == 0 || number == dao::err::DiskOrNetworkError % 256) << "raised " << number << " (mod 256)";
      if (number != 0) {
        ++told;
        EXPECT_EQ(dao_testing::readBytes(path), before) << "the file was changed";
      }
    }
    EXPECT_GT(told, 0) << "no failed open of " << opened << " was met";
  }

  // What is so is still said so.
  EXPECT_EQ(dao_testing::errorOf([&] { ws().openDatabase(file("Missing.mdb")); }), dao::err::FileNotFound);
}

}  // namespace
