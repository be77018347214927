#include "shell/main_frame.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_dir.h"
#include "ui/scripted_host.h"

namespace {

TEST(VersionCaption, PadsMinorToTwoAndRevisionToThreeDigits) {
  struct Case {
    int major, minor, revision;
    const char* shown;
  };
  for (const Case& c : {Case{1, 1, 0, "1.01.000"}, Case{1, 12, 7, "1.12.007"}, Case{1, 123, 1234, "1.123.1234"},
                        Case{10, 0, 45, "10.00.045"}}) {
    EXPECT_EQ(shell::formatVersionCaption(c.major, c.minor, c.revision),
              std::string("Qarnel2027 SysAdmin Ver: ") + c.shown);
  }
}

class FrameTest : public ::testing::Test {
 protected:
  testing_support::TempDir dir;
  ui::ScriptedHost host;
  std::string lockPath = dir.file("instance.lock");
};

TEST_F(FrameTest, LoadShowsVersionBusyPointerAndRunsTheFormsLoad) {
  shell::MDIForm1 frame(host, dir.path().string(), lockPath);
  std::string seen;
  frame.onFormCreated = [&](common::SysAdminForm& f) { seen += f.loaded() ? "created-loaded " : "created "; };
  frame.formLoad = [&](common::SysAdminForm& f) {
    seen += host.busy() ? "load-busy" : "load";
    f.show();
  };
  ASSERT_TRUE(frame.load());
  EXPECT_EQ(seen, "created load-busy");
  EXPECT_EQ(frame.caption(), shell::versionCaption());
  EXPECT_TRUE(frame.formLoaded());
  EXPECT_TRUE(frame.form()->visible());
  EXPECT_EQ(frame.form()->programFolder, dir.path().string());
}

TEST_F(FrameTest, OKAsksTheClosingQuestionAndNoKeepsBothWindows) {
  shell::MDIForm1 frame(host, dir.path().string(), lockPath);
  ASSERT_TRUE(frame.load());
  host.queueMsgBoxAnswer(ui::vbNo);
  frame.cmdOK.click();
  EXPECT_TRUE(frame.loaded());
  EXPECT_TRUE(frame.formLoaded());

  host.queueMsgBoxAnswer(ui::vbYes);
  frame.cmdOK.click();
  EXPECT_FALSE(frame.loaded());
  EXPECT_FALSE(frame.formLoaded());
  ASSERT_EQ(host.messages().size(), 2u);
  for (const auto& m : host.messages()) {
    EXPECT_EQ(m.text, "The System Admin program will now Close!\r\nDo you want to Exit the program?");
    EXPECT_EQ(m.style, ui::vbYesNo);
    EXPECT_EQ(m.title, "Qarnel System Admin");
  }
  EXPECT_TRUE(host.unexpected().empty());
}

TEST_F(FrameTest, FormsOKClosesOnlyTheFormAndThenTheFrameClosesWithoutAQuestion) {
  shell::MDIForm1 frame(host, dir.path().string(), lockPath);
  ASSERT_TRUE(frame.load());
  host.queueMsgBoxAnswer(ui::vbYes);
  frame.form()->cmdOK.click();
  EXPECT_FALSE(frame.formLoaded());
  EXPECT_TRUE(frame.loaded());

  frame.cmdOK.click();
  EXPECT_FALSE(frame.loaded());
  EXPECT_EQ(host.messages().size(), 1u);
  EXPECT_TRUE(host.unexpected().empty());
}

// Runs a second copy in a child process; its exit code tells whether it was refused
// (1) with the right message, or loaded (0).
int runSecondCopy(const std::string& folder, const std::string& lockPath) {
  const pid_t pid = fork();
  if (pid == 0) {
    ui::ScriptedHost childHost;
    shell::MDIForm1 second(childHost, folder, lockPath);
    const bool loaded = second.load();
    bool rightMessage = childHost.messages().size() == 1 &&
                        childHost.messages()[0].text ==
                            "Qarnel2027 SysAdmin is already running(open) on this computer!\r\n"
                            "The First Instance of the program is probably minimised.  Check your Taskbar.\r\n"
                            "Having the program open twice will cause errors in the working of the program.  \r\n"
                            "This second instance will now be closed down!" &&
                        childHost.messages()[0].style == 16 &&
                        childHost.messages()[0].title == "Qarnel2027 SysAdmin Currently Loaded!!!!!" &&
                        second.form() == nullptr && !second.loaded();
    _exit(loaded ? 0 : (rightMessage ? 1 : 2));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(FrameTest, SecondCopyIsRefusedWhileTheFirstRunsAndTheFirstKeepsRunning) {
  shell::MDIForm1 first(host, dir.path().string(), lockPath);
  ASSERT_TRUE(first.load());
  EXPECT_EQ(runSecondCopy(dir.path().string(), lockPath), 1);
  EXPECT_TRUE(first.loaded());
  EXPECT_TRUE(first.formLoaded());
  EXPECT_TRUE(host.messages().empty());

  // Once the first has closed, a new copy may run.
  host.queueMsgBoxAnswer(ui::vbYes);
  ASSERT_TRUE(first.requestUnload());
  EXPECT_EQ(runSecondCopy(dir.path().string(), lockPath), 0);
}

TEST_F(FrameTest, LockOfAKilledCopyIsReleased) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    ui::ScriptedHost childHost;
    shell::MDIForm1 holder(childHost, dir.path().string(), lockPath);
    const char ok = holder.load() ? 'y' : 'n';
    (void)!write(ready[1], &ok, 1);
    pause();
    _exit(0);
  }
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  {
    shell::MDIForm1 refused(host, dir.path().string(), lockPath);
    EXPECT_FALSE(refused.load());
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  shell::MDIForm1 after(host, dir.path().string(), lockPath);
  EXPECT_TRUE(after.load());
  close(ready[0]);
  close(ready[1]);
}

}  // namespace
