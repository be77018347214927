// A call that fails once at the start (an open, read or write the drive or network share
// fails with EIO) is told as what it is, naming the file: never as damage of a sound
// master, never as a path that has not been set, and a repair it stopped says that the
// next start tries again. Each case runs a start in a child process with one call on one
// file failing, as `strace -e inject=CALL:error=EIO:when=N -P FILE` makes it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/job_record.h"
#include "common/sys_admin_form.h"
#include "dao/dao.h"
#include "shell/startup.h"
#include "support/file_bytes.h"
#include "support/killed_at_call.h"
#include "support/temp_dir.h"
#include "first_start.h"

namespace {

namespace fs = std::filesystem;

const char* const kPersonal = "Qarn2027Lan.mdb";
const char* const kTrust = "QarnTrust2027Lan.Mdb";
const char* const kCompany = "QarnCompany2027Lan.Mdb";

// The numbers (counted from 1 among all calls of its kind, as strace's when= counts them)
// of the calls of `call` the trace shows on a file named `named`, or whose name begins
// with it where it ends in "~" (a hidden copy's name, its last letters chosen as it is
// made). `calls` is a trace of openat, close and the calls on descriptors.
std::vector<int> callsOnFile(const std::vector<std::string>& calls, const std::string& call, const std::string& named) {
  std::map<int, std::string> names;
  std::vector<int> found;
  int n = 0;
  const auto ends = [&](const std::string& path) {
    const std::string name = fs::path(path).filename().string();
    return named.back() == '~' ? name.rfind(named, 0) == 0 : name == named;
  };
  for (const std::string& line : calls) {
    const std::size_t open = line.find('(');
    if (open == std::string::npos) continue;
    const std::string kind = line.substr(0, open);
    const std::size_t result = line.rfind("= ");
    std::string name;
    if (kind == "openat") {
      const std::size_t from = line.find('"'), to = line.find('"', from + 1);
      if (from == std::string::npos || to == std::string::npos) continue;
      name = line.substr(from + 1, to - from - 1);
      if (result != std::string::npos && std::atoi(line.c_str() + result + 2) >= 0)
        names[std::atoi(line.c_str() + result + 2)] = name;
    } else {
      const int fd = std::atoi(line.c_str() + open + 1);
      name = names.count(fd) ? names[fd] : std::string();
      if (kind == "close") names.erase(fd);
    }
    if (kind != call) continue;
    ++n;
    if (ends(name)) found.push_back(n);
  }
  return found;
}

class StartFaultTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { template_ = shell_testing::FirstStartInstallation(); }
  void TearDown() override { dao::Workspace::defaultWorkspace().close(); }

  std::string folder() const { return dir.file("Program"); }
  std::string in(const std::string& name) const { return folder() + "/" + name; }

  // A fresh copy of a first start's installation; with `damaged`, its personal master
  // damaged (two of its pages overwritten) and noted so, which makes the start repair
  // every master.
  void fresh(bool damaged) {
    dao::Workspace::defaultWorkspace().close();
    fs::remove_all(folder());
    fs::create_directories(folder());
    shell_testing::InstallCopyOf(template_, folder());
    if (!damaged) return;
    std::fstream f(in(kPersonal), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4096);
    for (int i = 0; i < 8192; ++i) f.put(static_cast<char>(i * 37 + 5));
    f.close();
    std::ofstream(in(std::string(kPersonal) + ".damaged")).close();
  }

  // A start of the program in a child process, its messages written to the log.
  std::function<void()> start() {
    return [this] {
      shell_testing::LoggingHost host(log());
      common::SysAdminForm form(host, folder());
      shell::InstallShellHandlers(form);
      shell::StartupSequence(form);
      dao::Workspace::defaultWorkspace().close();
    };
  }
  std::string log() const { return dir.file("messages.log"); }

  static fs::path template_;
  testing_support::TempDir dir;
};

fs::path StartFaultTest::template_;

struct Case {
  const char* what;
  bool damaged;  // the personal master damaged, which makes the start repair every master
  std::string call;    // the kind of call that fails
  std::string named;  // the name of the file it fails on (see callsOnFile)
  std::vector<std::string> says;     // the messages hold each of these
  std::vector<std::string> neverSays;
  std::vector<std::string> unchanged;  // files whose bytes stay as they were
};

TEST_F(StartFaultTest, OneCallThatFailsAtTheStartIsToldAsWhatItIsNamingTheFile) {
  // What is said only of a damaged file, said of a sound one.
  const auto damageOf = [](const std::string& name) {
    return std::vector<std::string>{name + " is damaged", "could not be rebuilt from what can be read", "Error 3343",
                                    "Unrecognized database format"};
  };
  const auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::string sysPathFile = "DBSysPath.txt", masterPathFile = "DBMPath.Txt";
  const Case cases[] = {
      // Once one master is damaged, every master is read whole by the repair: a call on a
      // sound one or on its repair copy is a disk or network error, the file unchanged.
      {"a write of the company master's repair copy", true, "write", "." + std::string(kCompany) + ".sysadmin~",
       {kCompany, "could not be read or written"}, damageOf(kCompany), {kCompany}},
      {"a read of the trust master's repair copy", true, "pread64", "." + std::string(kTrust) + ".sysadmin~",
       {kTrust, "could not be read or written"}, damageOf(kTrust), {kTrust}},
      {"a read of the trust master", true, "pread64", kTrust, {}, damageOf(kTrust), {kTrust}},
      // The damaged master's own repair stopped by a failed call: told with its retry.
      {"an open of the damaged master's repair copy", true, "openat", "." + std::string(kPersonal) + ".sysadmin~",
       {"The next start of the program tries again to rebuild it"},
       {"could not be rebuilt from what can be read", "read-only"}, {kPersonal}},
      {"a read of the damaged master's repair copy", true, "pread64", "." + std::string(kPersonal) + ".sysadmin~",
       {"The next start of the program tries again to rebuild it"},
       {"could not be rebuilt from what can be read", "read-only"}, {kPersonal}},
      // A path file that holds the path is never taken for one that does not.
      {"an open of the system path file", false, "openat", sysPathFile, {}, {"No path has been set", "default folder"},
       {sysPathFile, masterPathFile}},
      {"a read of the system path file", false, "read", sysPathFile, {}, {"No path has been set", "default folder"},
       {sysPathFile, masterPathFile}},
      {"an open of the master path file", false, "openat", masterPathFile, {},
       {"No path has been set", "default folder"}, {sysPathFile, masterPathFile}},
      // A lock file that could not be opened is no database open elsewhere.
      {"an open of the trust master's lock file", false, "openat", std::string(kTrust) + ".ldb", {},
       with(damageOf(kTrust), {"open on another workstation", "held open by another program"}), {kTrust}},
  };
  for (const Case& c : cases) {
    fresh(c.damaged);
    const std::optional<std::vector<std::string>> calls =
        testing_support::CallsMade("openat,close,read,write,pread64,pwrite64", start());
    if (!calls) GTEST_SKIP() << "strace cannot be run here";
    const std::vector<int> all = callsOnFile(*calls, c.call, c.named);
    EXPECT_FALSE(all.empty()) << c.what << ": the start makes no such call";
    // At most six of them, spread over the start: each as its number among all calls of its
    // kind, or for a file of a name known beforehand among the calls on that file (strace
    // -P), which the child's own read of the pipe that lets it go on cannot shift.
    const bool known = c.named.back() != '~';
    std::vector<int> points;
    for (std::size_t k = 0; k < std::min<std::size_t>(6, all.size()); ++k) {
      const std::size_t at = k * all.size() / std::min<std::size_t>(6, all.size());
      points.push_back(known ? static_cast<int>(at) + 1 : all[at]);
    }
    for (const int n : points) {
      SCOPED_TRACE(std::string(c.what) + ": " + c.call + " number " + std::to_string(n) + (known ? " on it" : "") +
                   " failing");
      fresh(c.damaged);
      std::map<std::string, std::string> before;
      for (const std::string& name : c.unchanged) before[name] = testing_support::FileBytes(in(name));
      fs::remove(log());
      const std::optional<int> status = testing_support::StatusWithCallsFailingAt(
          {{c.call, std::to_string(n), "EIO", known ? in(c.named) : std::string()}}, start());
      ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << (status ? *status : -1);
      std::ifstream in(log());
      const std::string said(std::istreambuf_iterator<char>(in), {});
      for (const std::string& words : c.neverSays) EXPECT_EQ(said.find(words), std::string::npos) << said;
      // What a case says is said where the failed call was met (a call the layer made
      // again may let the start go on whole, and then nothing is to be said).
      if (!said.empty()) {
        for (const std::string& words : c.says) EXPECT_NE(said.find(words), std::string::npos) << said;
      }
      for (const auto& [name, bytes] : before) EXPECT_EQ(testing_support::FileBytes(this->in(name)), bytes) << name;
    }
  }
}

// A job that ended and whose record could not be removed (its removal failing each time)
// is not told at the next start as one the program's end cut short, and the record goes.
TEST_F(StartFaultTest, AJobWhoseRecordCouldNotBeRemovedIsNotToldAsCutShort) {
  fresh(false);
  const std::string record = in(common::kJobRecordFile);
  const std::optional<int> status = testing_support::StatusWithCallsFailingAt(
      {{"unlink", "1+", "EIO", record}, {"unlinkat", "1+", "EIO", record}}, [&] {
        ui::ScriptedHost host;
        common::SysAdminForm form(host, folder());
        { common::JobRecord job(form, common::RecordedJob::ClearAllUsers, {common::InstalledDb::System}); }
        ::_exit(fs::exists(record) ? 0 : 1);
      });
  if (!status) GTEST_SKIP() << "strace cannot be run here";
  ASSERT_TRUE(WIFEXITED(*status));
  ASSERT_EQ(WEXITSTATUS(*status), 0) << "the record's removal did not fail";
  fs::remove(log());
  start()();
  std::ifstream told(log());
  const std::string said(std::istreambuf_iterator<char>(told), {});
  EXPECT_EQ(said.find("The program ended before"), std::string::npos) << said;
  EXPECT_EQ(said.find("Job stopped"), std::string::npos) << said;
  EXPECT_FALSE(fs::exists(record));
}

// A first start whose personal master could not be made (the link that gives the made file
// its name failing each time) says so; the next start names the master missing from its
// folder and asks, never "a problem with the Network", and makes nothing unasked.
TEST_F(StartFaultTest, AMasterTheFirstStartCouldNotMakeIsNamedAtTheNextStartNotTakenForTheNetwork) {
  dao::Workspace::defaultWorkspace().close();
  fs::remove_all(folder());
  fs::create_directories(folder());
  const std::optional<int> status = testing_support::StatusWithCallsFailingAt(
      {{"link", "1+", "EIO", in(kPersonal)}, {"linkat", "1+", "EIO", in(kPersonal)}}, start());
  if (!status) GTEST_SKIP() << "strace cannot be run here";
  ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  const auto said = [this] {
    std::ifstream told(log());
    return std::string(std::istreambuf_iterator<char>(told), {});
  };
  const std::string first = said();
  EXPECT_NE(first.find(std::string(kPersonal) + " could not be made"), std::string::npos) << first;
  ASSERT_FALSE(fs::exists(in(kPersonal)));
  ASSERT_TRUE(fs::exists(in(kTrust)));
  ASSERT_TRUE(fs::exists(in("DBMPath.Txt")));

  fs::remove(log());
  start()();  // the question is answered No
  const std::string next = said();
  EXPECT_NE(next.find("Personal master database missing: The personal master database " + in(kPersonal) +
                      " is not in its folder"),
            std::string::npos)
      << next;
  EXPECT_EQ(next.find("Network"), std::string::npos) << next;
  EXPECT_FALSE(fs::exists(in(kPersonal)));
}

}  // namespace
