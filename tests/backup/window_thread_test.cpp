// A backup and a restore run with their work on a thread of its own, as the window's host
// runs it: the window's thread touches no file in either, from the click to the end
// message, whatever way the job ends (the job's record written and removed, the folders
// held and let go, the staged copies made, checked and removed, all on the worker).
#include <chrono>

#include "backup_testing.h"
#include "support/message_text.h"
#include "support/window_thread_reads.h"

namespace backup_testing {
namespace {
using namespace backup;

TEST_F(BackupTest, TheWindowsThreadTouchesNoFileInABackupOrARestore) {
  host.runWorkOnAThread(std::chrono::milliseconds(1));
  struct Round {
    const char* what;
    std::function<void()> run;
    const char* lastMessage;
  };
  const Round rounds[] = {
      {"a backup",
       [&] {
         host.queueSaveFile(backups + "/Qarn2027Lan.Mdb");
         form->cmdBackUp.click();
       },
       kBackupCompleted},
      {"a backup whose medium stays faulty, cancelled",
       [&] {
         copier->failAt = {{copier->calls + 2, common::fileerr::PermissionDenied}};
         host.queueSaveFile(backups + "/Qarn2027Lan.Mdb");
         host.queueMsgBoxAnswer(ui::vbCancel);
         form->cmdBackUp.click();
       },
       "There is a problem Writing to the Chosen Media?"},
      {"a restore", [&] { restoreFrom(backups + "/Qarn2027Lan.Mdb"); }, kRestoreCompleted},
      {"a restore whose copy fails",
       [&] {
         copier->failAt = {{copier->calls + 3, common::fileerr::DiskFull}};
         restoreFrom(backups + "/Qarn2027Lan.Mdb");
       },
       "There is a problem Coping?"},
  };
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.what);
    host.clearRecord();
    {
      const testing_support::WindowThreadReads reads;
      round.run();
      ASSERT_FALSE(host.messages().empty());
      EXPECT_TRUE(testing_support::opensWith(host.messages().back().text, round.lastMessage))
          << host.messages().back().text;
      EXPECT_EQ(reads.onWindowThread(), 0);
      EXPECT_GT(reads.elsewhere(), 0);
    }
    EXPECT_FALSE(fs::exists(programFolder + "/SysAdminJob.rec")) << "the job's record is removed at its end";
    EXPECT_EQ(hiddenIn(backups), std::set<std::string>{kManifestName}) << "no staged copy is left";
    EXPECT_EQ(hiddenIn(masters), std::set<std::string>{}) << "no staged copy is left";
    EXPECT_FALSE(host.busy());
    EXPECT_TRUE(host.unexpected().empty());
  }
}

}  // namespace
}  // namespace backup_testing
