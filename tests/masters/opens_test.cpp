// The opens of the network databases: the system database with the password of the
// settings, a master shared or exclusively.
#include "masters/opens.h"

#include <gtest/gtest.h>

#include "builder/builder.h"
#include "common/settings.h"
#include "support/held_elsewhere.h"
#include "support/temp_dir.h"

namespace {

class OpensTest : public ::testing::Test {
 protected:
  // Closing the default workspace after each test keeps a database left open by one test from
  // holding its file into the next.
  void TearDown() override { dao::Workspace::defaultWorkspace().close(); }
  testing_support::TempDir dir;
};

TEST_F(OpensTest, TheSystemDatabaseOpensExclusivelyWithThePasswordOfTheSettings) {
  const std::string path = dir.file("SysAdmin2027.mdb");
  ASSERT_TRUE(builder::MakeNewSysDb(path));
  {
    // The inner scope closes this database before the password changes, so the later open starts
    // from a closed file.
    dao::Database db = masters::openSystemDatabase(path);
    EXPECT_TRUE(db.hasTable("UserNames"));
  }
  // The settings password is saved here and put back at the end, so later tests open with it
  // again.
  const std::string suites = common::databasePassword();
  common::setDatabasePassword("another");
  try {
    masters::openSystemDatabase(path);
    ADD_FAILURE() << "opened with another password";
  } catch (const dao::Error& e) {
    EXPECT_EQ(e.number(), dao::err::NotValidPassword);
  }
  common::setDatabasePassword(suites);
}

TEST_F(OpensTest, AMasterOpensSharedOrExclusively) {
  const std::string path = dir.file("Qarn2027Lan.mdb");
  dao::Workspace::defaultWorkspace().createDatabase(path, "").close();
  {
    // Another workstation has the file open: a shared open is let in, an exclusive one not.
    testing_support::HeldElsewhere other(path, false);
    // The test stops here unless the helper answers 'y', since the checks below depend on the file
    // being held.
    ASSERT_EQ(other.answer(), 'y');
    EXPECT_NO_THROW(masters::openMaster(path).close());
    try {
      masters::openMaster(path, masters::Access::Exclusive);
      ADD_FAILURE() << "opened exclusively while the file is open elsewhere";
    } catch (const dao::Error& e) {
      // Either error number is accepted for the refused exclusive open.
      EXPECT_TRUE(e.number() == dao::err::FileInUse || e.number() == dao::err::AlreadyExclusive) << e.number();
    }
  }
  // The holder went out of scope with the block, so an exclusive open now succeeds.
  EXPECT_NO_THROW(masters::openMaster(path, masters::Access::Exclusive).close());
  try {
    masters::openMaster(dir.file("missing.mdb"));
    ADD_FAILURE() << "opened a missing file";
  } catch (const dao::Error& e) {
    EXPECT_EQ(e.number(), dao::err::FileNotFound);
  }
}

}  // namespace
