// A first start makes the system database with the password of the settings and opens it
// again and again: the password's slow hash is worked out once, when the file is made,
// and a later start in the same run of the program does not work it out again.
#include <gtest/gtest.h>

#include <filesystem>

#include "dao/dao.h"
#include "shell/startup.h"
#include "support/temp_dir.h"
#include "ui/scripted_host.h"

namespace {

std::uint64_t slowHashesOfAStartIn(const testing_support::TempDir& dir) {
  const std::uint64_t before = dao::passwordHashesWorkedOut();
  ui::ScriptedHost host;
  common::SysAdminForm form(host, dir.path().string());
  shell::InstallShellHandlers(form);
  shell::StartupSequence(form);
  dao::Workspace::defaultWorkspace().close();
  EXPECT_TRUE(host.messages().empty());
  EXPECT_TRUE(std::filesystem::exists(dir.file("SysAdmin2027.mdb")));
  return dao::passwordHashesWorkedOut() - before;
}

TEST(StartupHashTest, AFirstStartWorksOutThePasswordHashOnce) {
  testing_support::TempDir dir;
  EXPECT_EQ(slowHashesOfAStartIn(dir), 1u) << "first start";
  EXPECT_EQ(slowHashesOfAStartIn(dir), 0u) << "a later start in the same run";
}

}  // namespace
