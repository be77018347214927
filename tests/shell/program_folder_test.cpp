// The program folder: decided from the executable's path, whatever the bytes of its name.
#include "shell/program_folder.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/path_files.h"
#include "shell/startup.h"
#include "support/temp_dir.h"
#include "ui/scripted_host.h"

namespace {

namespace fs = std::filesystem;

TEST(ProgramFolder, IsTheExecutablesFolderAsItsBytes) {
  struct Case {
    std::string executable;
    std::string folder;
  };
  const std::vector<Case> cases = {
      {"/opt/qarnel/sysadmin", "/opt/qarnel"},
      {"/opt/caf\xe9 \xff\xfe\x80/sysadmin", "/opt/caf\xe9 \xff\xfe\x80"},
      {"/srv/O'Brien, \xc3\xa4 & Co/bin/sysadmin", "/srv/O'Brien, \xc3\xa4 & Co/bin"},
      {"/sysadmin", "/"},
      {"sysadmin", "."},
  };
  // Each case pairs an executable path with the folder expected back, compared byte for byte: a
  // file at the root gives "/", and a bare name with no slash gives "."; streaming the path in
  // names the failing case.
  for (const auto& c : cases) EXPECT_EQ(shell::ProgramFolderOf(c.executable), c.folder) << c.executable;
}

TEST(ProgramFolder, FirstStartInAFolderWhoseNameIsNoUtf8KeepsEverythingThere) {
  testing_support::TempDir dir;
  // The folder name carries raw high bytes, so any conversion through a text encoding on the way
  // to disk would yield another path.
  const std::string folder = dir.file("Qarnel caf\xe9 \xff\xfe");
  fs::create_directory(folder);
  const std::string programFolder = shell::ProgramFolderOf(folder + "/sysadmin");
  ASSERT_EQ(programFolder, folder);

  // The second start runs over what the first one made, so it checks those files are found again
  // rather than made anew.
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start == 1 ? "first start" : "second start");
    ui::ScriptedHost host;
    common::SysAdminForm form(host, programFolder);
    shell::InstallShellHandlers(form);
    shell::StartupSequence(form);
    // Closing the default workspace releases the database files before the checks read them and
    // before the next start opens them.
    dao::Workspace::defaultWorkspace().close();
    EXPECT_TRUE(host.messages().empty());
    EXPECT_TRUE(host.unexpected().empty());
    EXPECT_EQ(form.ImportKind, common::PrevYearImport::Personal);
    for (const char* name : {"DBSysPath.txt", "DBMPath.Txt", "SysAdmin2027.mdb", "Qarn2027Lan.mdb",
                             "QarnTrust2027Lan.Mdb", "QarnCompany2027Lan.Mdb"})
      EXPECT_TRUE(fs::exists(folder + "/" + name)) << name;
    // The path file must hold the full path, quoted and ended with CR LF, the folder's bytes
    // unchanged.
    EXPECT_EQ(common::readTextFile(folder + "/DBSysPath.txt"), "\"" + folder + "/SysAdmin2027.mdb\"\r\n");
    EXPECT_EQ(common::parsePathFields(common::readTextFile(folder + "/DBMPath.Txt").value_or("")),
              (std::vector<std::string>{folder + "/Qarn2027Lan.mdb", folder + "/QarnTrust2027Lan.Mdb",
                                        folder + "/QarnCompany2027Lan.Mdb"}));
  }
}

}  // namespace
