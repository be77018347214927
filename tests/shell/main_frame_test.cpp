/*
 * Tests the program's main frame: its version caption, its start-up, its OK buttons with the exit
 * question, and the single-instance lock kept in a file. FrameTest gives each case a temporary
 * folder, a scripted host and a lock path in that folder. The host records messages and returns
 * answers queued before the click that asks. Cases that need a second process fork a child to act
 * as a second copy or as a holder that is later killed. Other cases check where the lock file may
 * live, and its owner, type and mode.
 */
#include "shell/main_frame.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>

#include "support/accounts.h"
#include "support/temp_dir.h"
#include "ui/scripted_host.h"

namespace {

// Minor is padded to at least two digits and revision to at least three, and wider numbers stay
// whole: (1, 123, 1234) gives "1.123.1234" and (10, 0, 45) gives "10.00.045".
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
  // Members are built in declaration order, so dir exists before lockPath is taken from it.
  std::string lockPath = dir.file("instance.lock");
};

TEST_F(FrameTest, LoadShowsVersionBusyPointerAndRunsTheFormsLoad) {
  shell::MDIForm1 frame(host, dir.path().string(), lockPath);
  std::string seen;
  // The expected record "created load-busy" shows that the creation hook runs first, before the
  // form counts as loaded, and that the host's busy pointer is on while formLoad runs.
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
  // The answer must be queued before the click, or the host has nothing to return; No leaves both
  // the frame and the form loaded.
  host.queueMsgBoxAnswer(ui::vbNo);
  frame.cmdOK.click();
  EXPECT_TRUE(frame.loaded());
  EXPECT_TRUE(frame.formLoaded());

  host.queueMsgBoxAnswer(ui::vbYes);
  frame.cmdOK.click();
  EXPECT_FALSE(frame.loaded());
  EXPECT_FALSE(frame.formLoaded());
  // One closing question for each click of OK: the No, then the Yes.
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
  // Yes to the form's own OK unloads only the form; the frame's later OK adds no message, so the
  // count stays at one.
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
  // The child uses its own host, so the parent's record stays empty; _exit leaves without running
  // destructors or the test framework's exit handling in the child.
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
    // Exit code 2 means refused, but with the wrong message, title, style or leftover state.
    _exit(loaded ? 0 : (rightMessage ? 1 : 2));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, which matches no expected code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(FrameTest, SecondCopyIsRefusedWhileTheFirstRunsAndTheFirstKeepsRunning) {
  shell::MDIForm1 first(host, dir.path().string(), lockPath);
  ASSERT_TRUE(first.load());
  EXPECT_EQ(runSecondCopy(dir.path().string(), lockPath), 1);
  EXPECT_TRUE(first.loaded());
  EXPECT_TRUE(first.formLoaded());
  EXPECT_TRUE(host.messages().empty());

  // Closed, the first still holds the lock for as long as its process lives: whatever it
  // still does, no second copy starts beside it.
  host.queueMsgBoxAnswer(ui::vbYes);
  // The first frame object still lives in this process after its unload, so the lock stays taken.
  ASSERT_TRUE(first.requestUnload());
  EXPECT_EQ(runSecondCopy(dir.path().string(), lockPath), 1);
}

TEST_F(FrameTest, LockOfAKilledCopyIsReleased) {
  // The pipe makes the parent wait until the child has tried to take the lock; without it the
  // parent's checks could run first.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    ui::ScriptedHost childHost;
    shell::MDIForm1 holder(childHost, dir.path().string(), lockPath);
    const char ok = holder.load() ? 'y' : 'n';
    (void)!write(ready[1], &ok, 1);
    // The holder sleeps with the lock held until the signal ends it.
    pause();
    _exit(0);
  }
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  {
    // Built in its own scope, so the refused frame is gone before the holder is killed.
    shell::MDIForm1 refused(host, dir.path().string(), lockPath);
    EXPECT_FALSE(refused.load());
  }
  // SIGKILL leaves the holder no cleanup; the later load succeeds only because the lock ends with
  // the killed process.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  shell::MDIForm1 after(host, dir.path().string(), lockPath);
  EXPECT_TRUE(after.load());
  close(ready[0]);
  close(ready[1]);
}


// ---------------------------------------------------------------- where the lock lives

namespace fs = std::filesystem;

struct stat statOf(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a link is seen as a link; a path that cannot be read gets mode
  // 0.
  if (::lstat(path.c_str(), &st) != 0) st.st_mode = 0;
  return st;
}

// The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, so 0600
// can be compared directly.
mode_t modeOf(const std::string& path) { return statOf(path).st_mode & 07777; }

void makeFolder(const std::string& path, mode_t mode) {
  fs::create_directory(path);
  // chmod after creation sets the exact mode whatever the umask.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

TEST(InstanceLockPath, AFolderInTheHomeWhateverTheEnvironmentAndARunsOwnOnlyInItsOwnFolder) {
  testing_support::TempDir dir;
  const std::string home = dir.file("home");
  const std::string inHome = home + "/.cache/qarnel2027-sysadmin/instance.lock";
  makeFolder(home, 0755);
  makeFolder(dir.file("run"), 0700);
  makeFolder(dir.file("open"), 0755);
  fs::create_directory_symlink(dir.file("run"), dir.file("link"));

  const char* wasRuntime = std::getenv("XDG_RUNTIME_DIR");
  const std::string savedRuntime = wasRuntime ? wasRuntime : "";
  // The session's runtime folder makes no difference: a start from a desktop and one from
  // an `su` or `ssh` shell meet the same lock.
  for (const char* runtime : {"", "/run/user/somewhere"}) {
    SCOPED_TRACE(runtime);
    ::setenv("XDG_RUNTIME_DIR", runtime, 1);  // the test's own process; put back below
    std::string problem;
    EXPECT_EQ(shell::InstanceLockPath(home, problem), inHome);
    EXPECT_EQ(problem, "");
    // The program's folder in the home is kept at 0700 for each value of the runtime variable.
    EXPECT_EQ(modeOf(home + "/.cache/qarnel2027-sysadmin"), 0700u);
  }
  if (wasRuntime) ::setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");

  // A run's own lock only in a folder of this account's alone.
  struct Case {
    const char* what;
    std::string folder;
    std::optional<std::string> lock;
  };
  // Only the 0700 folder yields a lock; a folder open to others, a link to the 0700 folder and a
  // missing folder each give nullopt.
  for (const Case& c : {Case{"this account's own folder", dir.file("run"), dir.file("run") + "/instance.lock"},
                        Case{"a folder others may enter", dir.file("open"), std::nullopt},
                        Case{"a link to a folder", dir.file("link"), std::nullopt},
                        Case{"a missing folder", dir.file("gone"), std::nullopt}}) {
    SCOPED_TRACE(c.what);
    std::string problem;
    EXPECT_EQ(shell::InstanceLockIn(c.folder, problem), c.lock);
    // A problem text is given exactly when no lock path is returned.
    EXPECT_EQ(problem.empty(), c.lock.has_value()) << problem;
  }

  // A folder of the program's in the home that others may enter is kept to the account.
  ASSERT_EQ(::chmod((home + "/.cache/qarnel2027-sysadmin").c_str(), 0777), 0);
  std::string problem;
  // After the folder is opened to 0777, the next call sets it back to 0700.
  EXPECT_EQ(shell::InstanceLockPath(home, problem), inHome);
  EXPECT_EQ(modeOf(home + "/.cache/qarnel2027-sysadmin"), 0700u);

  // No home folder: no place for the lock.
  EXPECT_EQ(shell::InstanceLockPath(dir.file("no home"), problem), std::nullopt);
  // The message names the program's folder under the missing home.
  EXPECT_EQ(problem, "the folder " + dir.file("no home") + "/.cache/qarnel2027-sysadmin cannot be made");
}

// The lock's home folder is the account's own, whatever $HOME says.
TEST(InstanceLockPath, TheHomeFolderIsTheAccountsEntryNotHOME) {
  // The account is looked up by effective uid; without an entry the test is skipped.
  const passwd* pw = ::getpwuid(::geteuid());
  if (!pw || !pw->pw_dir || !*pw->pw_dir) GTEST_SKIP() << "this account has no entry with a home folder";
  const std::string entry = pw->pw_dir;
  const char* was = std::getenv("HOME");
  const std::string saved = was ? was : "";
  ::setenv("HOME", "/tmp/another home", 1);
  EXPECT_EQ(shell::AccountHome(), entry);
  if (was) ::setenv("HOME", saved.c_str(), 1);
  else ::unsetenv("HOME");
}

// Each case puts a link, a dangling link, a FIFO or a world-writable file where the lock goes. The
// load must put a regular 0600 file there without going through the link and still refuse a second
// copy.
TEST_F(FrameTest, SomethingElseInPlaceOfTheLockFileIsReplacedByThisAccountsOwn) {
  const std::string target = dir.file("target");
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"a link to a file", [&] { fs::create_symlink(target, lockPath); }},
      {"a link to nowhere", [&] { fs::create_symlink(target + ".gone", lockPath); }},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(lockPath.c_str(), 0666), 0); }},
      {"its own file that others may write", [&] {
         { std::ofstream(lockPath) << ""; }
         ASSERT_EQ(::chmod(lockPath.c_str(), 0666), 0);
       }},
  };
  { std::ofstream(target) << "untouched"; }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host.clearRecord();
    // Clears what the previous case left, so each case starts from its own object only.
    fs::remove(lockPath);
    c.make();
    shell::MDIForm1 frame(host, dir.path().string(), lockPath);
    ASSERT_TRUE(frame.load());
    EXPECT_TRUE(host.messages().empty());
    EXPECT_TRUE(S_ISREG(statOf(lockPath).st_mode));
    EXPECT_EQ(modeOf(lockPath), 0600u);
    EXPECT_EQ(runSecondCopy(dir.path().string(), lockPath), 1) << "a second copy is still refused";
    // The dangling link's target is never created.
    EXPECT_FALSE(fs::exists(target + ".gone"));
    host.queueMsgBoxAnswer(ui::vbYes);
    frame.requestUnload();
  }
  std::ifstream in(target);
  // The linked file's text is unchanged, so nothing was written through the link.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "untouched");
}

// A missing parent folder, or a folder where the lock file should be: the program warns once and
// runs without the check.
TEST_F(FrameTest, WhenNoLockCanBeMadeItSaysSoAndRuns) {
  fs::create_directory(dir.file("a folder"));
  for (const std::string& path : {dir.file("missing/instance.lock"), dir.file("a folder")}) {
    SCOPED_TRACE(path);
    host.clearRecord();
    shell::MDIForm1 frame(host, dir.path().string(), path);
    ASSERT_TRUE(frame.load());
    EXPECT_TRUE(frame.loaded());
    EXPECT_TRUE(frame.formLoaded());
    ASSERT_EQ(host.messages().size(), 1u);
    EXPECT_EQ(host.messages()[0].text,
              "Qarnel2027 SysAdmin cannot tell whether it is already running on this computer: the lock file " + path +
                  " cannot be made, or belongs to another account.\r\nThe program will run. Do not open it a "
                  "second time.");
    EXPECT_EQ(host.messages()[0].title, "Second copy not checked");
    EXPECT_EQ(host.messages()[0].style, ui::vbExclamation);
    EXPECT_TRUE(host.unexpected().empty());
  }
}

// ---------------------------------------------------------------- other accounts' files

// The program of the account 'nobody', whose lock another account tries to take first.
class LockOfAnotherAccountTest : public FrameTest {
 protected:
  // Skipped without two other accounts. The test folder is made 0755 so the switched account can
  // reach the run folder, which is owned by 'nobody' and kept at 0700.
  void SetUp() override {
    std::string whyNot;
    auto accounts = testing_support::twoOtherAccounts(whyNot);
    if (!accounts) GTEST_SKIP() << whyNot;
    mine = accounts->first;
    other = accounts->second;
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    makeFolder(runtimeDir, 0700);
    ASSERT_EQ(::chown(runtimeDir.c_str(), mine.uid, mine.gid), 0);
  }

  // Starts the program of 'nobody' with a lock of its run's own in its folder, in a child
  // process.
  // 0 when it loads without a message and a second copy of 'nobody' is then refused.
  int startMine() {
    const pid_t pid = fork();
    if (pid == 0) {
      // Exit codes: 90 account switch failed, 4 no lock path, 1 not loaded, 2 a message shown, 3
      // the second copy was not refused.
      if (!testing_support::switchTo(mine)) _exit(90);
      std::string problem;
      const auto lock = shell::InstanceLockIn(runtimeDir, problem);
      if (!lock) _exit(4);
      ui::ScriptedHost childHost;
      shell::MDIForm1 frame(childHost, dir.path().string(), lock);
      if (!frame.load()) _exit(1);
      if (!childHost.messages().empty()) _exit(2);
      // The second copy runs in a grandchild under the same account, so the refusal is tested
      // between processes of 'nobody'.
      const pid_t second = fork();
      if (second == 0) {
        ui::ScriptedHost secondHost;
        shell::MDIForm1 again(secondHost, dir.path().string(), lock);
        _exit(again.load() ? 0 : 1);
      }
      int status = 0;
      waitpid(second, &status, 0);
      _exit(WIFEXITED(status) && WEXITSTATUS(status) == 1 ? 0 : 3);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // A file made and held by an account that is not 'nobody', until the object goes.
  struct Squatter {
    explicit Squatter(const std::string& path, const testing_support::Account& account) {
      // O_EXCL fails on an existing path, leaving fd at -1, which the tests assert against. The
      // flock lasts until the destructor closes the file.
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
      if (fd >= 0) {
        (void)!::fchown(fd, account.uid, account.gid);
        ::flock(fd, LOCK_EX);
      }
    }
    ~Squatter() {
      if (fd >= 0) ::close(fd);
    }
    int fd = -1;
  };

  testing_support::Account mine;
  testing_support::Account other;
  std::string runtimeDir = dir.file("run");
};

TEST_F(LockOfAnotherAccountTest, HeldFileOfAnotherAccountInTheNewPlaceDoesNotStopTheProgram) {
  const std::string lock = runtimeDir + "/instance.lock";
  Squatter squatter(lock, other);  // only root could put it there
  ASSERT_GE(squatter.fd, 0);
  EXPECT_EQ(startMine(), 0);
  // The program replaced the other account's file with its own, owned by 'nobody' with mode 0600.
  EXPECT_EQ(statOf(lock).st_uid, mine.uid);
  EXPECT_EQ(modeOf(lock), 0600u);
}

TEST_F(LockOfAnotherAccountTest, HeldFileOfAnotherAccountInTheOldFixedPlaceDoesNotStopTheProgram) {
  // The test is skipped when anything already exists at that path, so it never removes a file it
  // did not make.
  const std::string old = "/tmp/qarnel2027-sysadmin-" + std::to_string(mine.uid) + ".lock";
  if (fs::exists(fs::symlink_status(old))) GTEST_SKIP() << old << " is there already";
  {
    Squatter squatter(old, other);
    ASSERT_GE(squatter.fd, 0);
    EXPECT_EQ(startMine(), 0);
  }
  // Removed only after the squatter's scope has closed its descriptor.
  fs::remove(old);
  EXPECT_TRUE(fs::exists(runtimeDir + "/instance.lock"));
}

}  // namespace
