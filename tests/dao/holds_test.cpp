// Holds on a database between the processes of several accounts: the lock file beside the
// database whatever the umask and owner, and holds that cannot be taken.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dao/dao.h"
#include "dao_testing.h"
#include "other_process.h"

namespace {

using dao_testing::Account;
using dao_testing::errorOf;
using dao_testing::OtherProcess;
using dao_testing::ProcessSetup;
namespace fs = std::filesystem;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

uid_t ownerOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return static_cast<uid_t>(-1);
  return st.st_uid;
}

class HoldsTest : public dao_testing::DaoTest {
 protected:
  // A database with one table, closed again, in the test folder.
  std::string makeDatabase(const std::string& name) {
    dao::Database db = create(name);
    db.createTable("Clients", {dao_testing::field("Name", dao::Type::Text, 20)});
    db.close();
    return file(name);
  }
};

// The side file is made for every account, whatever the umask of the process that makes it.
TEST_F(HoldsTest, LockFileIsMadeReadableAndWritableForEveryAccountWhateverTheUmask) {
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0777}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    std::string path = makeDatabase("Umask" + std::to_string(mask) + ".mdb");
    fs::remove(path + ".ldb");
    OtherProcess maker(path, ProcessSetup{std::nullopt, mask});
    ASSERT_EQ(maker.open(true), 0);
    EXPECT_EQ(modeOf(path + ".ldb"), 0666u);
    EXPECT_EQ(errorOf([&] { ws().openDatabase(path); }), 3045) << "the maker's hold is met";
    EXPECT_EQ(maker.closeAll(), 0);
  }
}

TEST_F(HoldsTest, LockFileThatIsNoPlainFileRefusesTheHoldAndNeverHangs) {
  struct Case {
    const char* what;
    void (*make)(const std::string& ldb, const std::string& elsewhere);
  };
  const std::vector<Case> cases = {
      {"a link to another file",
       [](const std::string& ldb, const std::string& elsewhere) { fs::create_symlink(elsewhere, ldb); }},
      {"a link to nowhere",
       [](const std::string& ldb, const std::string& elsewhere) { fs::create_symlink(elsewhere + ".gone", ldb); }},
      {"a pipe", [](const std::string& ldb, const std::string&) { ASSERT_EQ(::mkfifo(ldb.c_str(), 0666), 0); }},
      {"a folder", [](const std::string& ldb, const std::string&) { fs::create_directory(ldb); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = makeDatabase("Odd" + std::to_string(++n) + ".mdb");
    fs::remove(path + ".ldb");
    std::string elsewhere = file("elsewhere" + std::to_string(n));
    dao_testing::writeBytes(elsewhere, "untouched");
    c.make(path + ".ldb", elsewhere);
    for (bool exclusive : {false, true}) EXPECT_EQ(errorOf([&] { ws().openDatabase(path, dao_testing::exclusiveIf(exclusive)); }), 3045);
    EXPECT_EQ(dao_testing::readBytes(elsewhere), "untouched");
    EXPECT_FALSE(fs::exists(elsewhere + ".gone")) << "a file was made through the link";
    EXPECT_EQ(ws().openDatabaseCount(), 0);
  }
}

// ---------------------------------------------------------------- two accounts

// Processes of two accounts other than root (root may open any file, so it would never
// show a fault of the file modes), on a shared folder that every account may write, as
// an administrator sets one up.
class TwoAccountsTest : public HoldsTest {
 protected:
  void SetUp() override {
    std::string whyNot;
    auto accounts = testing_support::twoOtherAccounts(whyNot);
    if (!accounts) GTEST_SKIP() << whyNot;
    first = accounts->first;
    second = accounts->second;
    fs::permissions(dir.path(), fs::perms::all);
  }

  // A database every account may read and write.
  std::string sharedDatabase(const std::string& name) {
    std::string path = makeDatabase(name);
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
    fs::remove(path + ".ldb");
    return path;
  }

  Account first;
  Account second;
};

TEST_F(TwoAccountsTest, NoTwoAccountsHoldOneDatabaseExclusivelyAtOnceWhateverTheUmask) {
  struct Case {
    bool firstExclusive;
    bool secondExclusive;
    int expected;  // for the second account's open
  };
  const std::vector<Case> cases = {
      {true, true, 3045}, {true, false, 3045}, {false, true, 3045}, {false, false, 0}};
  int n = 0;
  for (mode_t mask : {mode_t{022}, mode_t{077}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE("umask " + std::to_string(mask) + (c.firstExclusive ? ", exclusive" : ", shared") +
                   (c.secondExclusive ? " then exclusive" : " then shared"));
      std::string path = sharedDatabase("Master" + std::to_string(++n) + ".mdb");
      OtherProcess one(path, ProcessSetup{first, mask});
      OtherProcess two(path, ProcessSetup{second, mask});
      ASSERT_EQ(one.open(c.firstExclusive), 0);
      EXPECT_EQ(ownerOf(path + ".ldb"), first.uid);
      EXPECT_EQ(modeOf(path + ".ldb"), 0666u);
      EXPECT_EQ(two.open(c.secondExclusive), c.expected);
      // And the other way round, once the first has let go.
      EXPECT_EQ(one.closeAll(), 0);
      EXPECT_EQ(two.closeAll(), 0);
      ASSERT_EQ(two.open(c.firstExclusive), 0);
      EXPECT_EQ(one.open(c.secondExclusive), c.expected);
      EXPECT_EQ(errorOf([&] { ws().openDatabase(path, dao_testing::exclusiveIf(c.secondExclusive)); }), c.expected) << "root meets it too";
      ws().close();
    }
  }
}

TEST_F(TwoAccountsTest, LockFileOfAnotherAccountThatOnlyItMayWriteIsLockedReadOnly) {
  std::string path = sharedDatabase("Theirs.mdb");
  // As an earlier version left it: made by the first account with the umask 022.
  dao_testing::writeBytes(path + ".ldb", "");
  ASSERT_EQ(::chown((path + ".ldb").c_str(), first.uid, first.gid), 0);
  fs::permissions(path + ".ldb", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                     fs::perms::others_read);
  OtherProcess one(path, ProcessSetup{first, 022});
  OtherProcess two(path, ProcessSetup{second, 022});
  ASSERT_EQ(two.open(true), 0) << "the second account holds it through a read-only handle";
  EXPECT_EQ(one.open(true), 3045);
  EXPECT_EQ(one.open(false), 3045);
  EXPECT_EQ(two.closeAll(), 0);
  ASSERT_EQ(one.open(true), 0);
  EXPECT_EQ(two.open(false), 3045);
  EXPECT_EQ(two.open(true), 3045);
}

TEST_F(TwoAccountsTest, HoldThatCannotBeTakenIsRefusedNeverGranted) {
  // A folder only root may write: the lock file cannot be made there by the accounts.
  fs::create_directory(file("closed"));
  std::string path = file("closed/Qarn2026LAN.MDB");
  ws().createDatabase(path, dao_testing::kLocale).close();
  fs::remove(path + ".ldb");
  fs::permissions(path, fs::perms::all & ~fs::perms::owner_exec & ~fs::perms::group_exec & ~fs::perms::others_exec);
  OtherProcess one(path, ProcessSetup{first, 022});
  OtherProcess two(path, ProcessSetup{second, 022});
  for (bool exclusive : {true, false}) {
    SCOPED_TRACE(exclusive ? "exclusive" : "shared");
    EXPECT_EQ(one.open(exclusive), 3045);
    EXPECT_EQ(two.open(exclusive), 3045);
  }
  EXPECT_FALSE(fs::exists(path + ".ldb"));

  // Once the lock file is there, every account meets the holds on it.
  dao::Database mine = ws().openDatabase(path);
  mine.close();
  ASSERT_TRUE(fs::exists(path + ".ldb"));
  ASSERT_EQ(one.open(true), 0);
  EXPECT_EQ(two.open(false), 3045);
  EXPECT_EQ(errorOf([&] { ws().openDatabase(path); }), 3045);
}

}  // namespace
