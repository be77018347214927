// The layer's pulse inside the engine's single long calls: a commit that writes every page
// the transaction changed, and an integrity check that reads every page, each one step of
// the engine's machine, pulse as they read and write the pages.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <new>
#include <optional>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "dao/dao.h"
#include "dao/internal.h"
#include "dao/work_pulse.h"
#include "dao_testing.h"
#include "support/in_child.h"
#include "support/killed_at_call.h"

namespace {

using dao::Type;
using dao::Value;
using dao_testing::field;
using dao_testing::requiredField;

class WorkPulseTest : public dao_testing::DaoTest {
 protected:
  void SetUp() override {
    db = create("Pulse.mdb");
    db.createTable("Notes", {requiredField("ID", Type::Long), field("Note", Type::Memo)});
  }
  // Some thousands of pages of notes, in the transaction the caller may hold open.
  void fill() {
    db.execute(
        "INSERT INTO Notes (ID, Note) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
        "SELECT i, printf('%.3000c', 'x') FROM n");
  }
  // How often the pulse ran during `work`, at every look the layer takes.
  int pulsesDuring(const std::function<void()>& work) {
    int pulses = 0;
    dao::WorkPulse pulse([&] { ++pulses; }, std::chrono::milliseconds(0));
    work();
    return pulses;
  }
  dao::Database db;
};

TEST_F(WorkPulseTest, ACommitPulsesAsItWritesThePages) {
  dao::Transaction tx(db);
  fill();
  // Thousands of pages written in the one step of the commit: a pulse for each of many.
  EXPECT_GE(pulsesDuring([&] { tx.commit(); }), 1000);
  EXPECT_EQ(db.openRecordset("SELECT count(*) FROM Notes").field(0).toLong(), 3000);
}

TEST_F(WorkPulseTest, AnIntegrityCheckPulsesAsItReadsThePages) {
  fill();
  const std::string path = db.path();
  db.close();
  dao::Workspace::defaultWorkspace().close();  // nothing left in a cache: the check reads the file
  db = dao::Workspace::defaultWorkspace().openDatabase(path);
  EXPECT_GE(pulsesDuring([&] { db.checkIntegrity(); }), 1000);
}

// A pulse that calls the layer, as a window's paint must never do, is refused with 3032 at
// every call that reaches the engine, wherever the pulse runs: inside one long statement (the
// progress handler) and inside the commit that writes its pages (the file system's writes).
// The pulse lets the error through; the statement and the commit go on as without it.
TEST_F(WorkPulseTest, TheLayerRefusesEveryCallFromInsideThePulseAndTheWorkCompletes) {
  const std::string other = create("Other.mdb").path();
  dao::Recordset open = db.openRecordset("Notes", dao::RecordsetType::Table);
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"a read through the same connection", [&] { db.openRecordset("SELECT count(*) FROM Notes").field(0); }},
      {"a write through it", [&] { db.execute("INSERT INTO Notes (ID) VALUES (-1)"); }},
      {"a transaction begun", [&] { dao::Transaction inner(db); }},
      {"a move of an open recordset", [&] { open.moveFirst(); }},
      {"an open of another database", [&] { ws().openDatabase(other); }},
      {"a close of the database", [&] { db.close(); }},
      {"a close of every database", [&] { ws().close(); }},
  };
  enum Phase { Statement, Commit, Phases };
  Phase phase = Statement;
  std::map<std::pair<int, std::size_t>, std::vector<int>> answers;  // by phase and call: the errors (0: done)
  std::size_t next = 0;
  {
    dao::WorkPulse pulse(
        [&] {
          const std::size_t call = next++ % calls.size();
          std::vector<int>& got = answers[{phase, call}];
          try {
            calls[call].second();
            got.push_back(0);
          } catch (const dao::Error& e) {
            got.push_back(e.number());
            throw;  // out of the pulse: no failure of the work
          }
        },
        std::chrono::milliseconds(0));
    dao::Transaction tx(db);
    fill();
    phase = Commit;
    tx.commit();
  }
  for (int p = Statement; p < Phases; ++p)
    for (std::size_t call = 0; call < calls.size(); ++call) {
      SCOPED_TRACE(std::string(p == Statement ? "in the statement: " : "in the commit: ") + calls[call].first);
      const std::vector<int>& got = answers[{p, call}];
      EXPECT_FALSE(got.empty()) << "never made";
      EXPECT_EQ(std::count(got.begin(), got.end(), dao::err::CannotPerform), static_cast<long>(got.size()));
    }
  ASSERT_TRUE(db.isOpen());
  EXPECT_TRUE(open.isOpen());
  EXPECT_EQ(db.openRecordset("SELECT count(*) FROM Notes").field(0).toLong(), 3000);
  const std::string path = db.path();
  ws().close();
  dao::Database again = ws().openDatabase(path);
  again.checkIntegrity();
  EXPECT_EQ(again.openRecordset("SELECT count(*) FROM Notes WHERE length(Note) = 3000").field(0).toLong(), 3000);
}

// The thread a wait for the disk is handed to is one helper, started once and waiting for
// the next wait: every wait runs on it (not on the caller's thread), the pulse goes on
// meanwhile on the caller's, and the work's result, errno and exception come back.
long ThreadNumber() { return static_cast<long>(::syscall(SYS_gettid)); }

TEST(WhilePulsingTest, EveryWaitIsHandedToOneHelperThreadWhileThePulseGoesOn) {
  int pulses = 0;
  dao::WorkPulse pulse([&pulses] { ++pulses; }, std::chrono::milliseconds(0));
  std::vector<long> ranOn;
  for (int i = 0; i < 5; ++i) {
    const int before = pulses;
    errno = 0;
    const int rc = dao::WhilePulsing([&] {
      ranOn.push_back(ThreadNumber());
      // Waits until the caller's thread has pulsed (a bound far above any machine's pause).
      for (int n = 0; n < 60000 && pulses == before; ++n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      errno = EXDEV;
      return 40 + i;
    });
    EXPECT_EQ(rc, 40 + i);
    EXPECT_EQ(errno, EXDEV);
    EXPECT_GT(pulses, before) << "no pulse while the work ran";
  }
  ASSERT_EQ(ranOn.size(), 5u);
  EXPECT_NE(ranOn[0], ThreadNumber());
  for (long thread : ranOn) EXPECT_EQ(thread, ranOn[0]) << "a thread of its own for a later wait";
  EXPECT_THROW(dao::WhilePulsing([]() -> int { throw std::runtime_error("thrown by the work"); }), std::runtime_error);
  EXPECT_EQ(dao::WhilePulsing([] { return static_cast<int>(ThreadNumber()); }), ranOn[0]) << "the helper did not wait on";
}

// Where the helper cannot be started, whatever the failure (no memory, no thread), the work is
// done on the caller's thread and nothing is thrown; a later wait starts it. Each case runs
// in a child process, which starts a helper of its own (the one this process may have
// started has no thread there) and leaves by the end of a process, which waits for its helper.
TEST(WhilePulsingTest, AHelperThatCannotBeStartedLeavesTheWorkInPlaceAndALaterWaitStartsIt) {
  {
    dao::WorkPulse pulse([] {}, std::chrono::milliseconds(0));
    dao::WhilePulsing([] { return 0; });  // this process's helper, which no child has
  }
  const std::vector<std::pair<const char*, std::function<void()>>> failures = {
      {"no memory", [] { throw std::bad_alloc(); }},
      {"no thread", [] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); }},
      {"nothing", [] {}},
  };
  for (const auto& [what, failure] : failures) {
    SCOPED_TRACE(what);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int status = 0;
      {
        dao::WorkPulse pulse([] {}, std::chrono::milliseconds(0));
        dao::detail::pulseHelperStartingForTesting() = failure;
        const long caller = ThreadNumber();
        try {
          errno = 0;
          long first = 0;
          const int rc = dao::WhilePulsing([&first] {
            first = ThreadNumber();
            errno = ENOENT;
            return 42;
          });
          const bool failing = std::string(what) != "nothing";
          if (rc != 42 || errno != ENOENT) status = 1;
          if ((first == caller) != failing) status = 2;
          dao::detail::pulseHelperStartingForTesting() = nullptr;
          long later = 0;
          dao::WhilePulsing([&later] {
            later = ThreadNumber();
            return 0;
          });
          if (later == caller) status = 3;
        } catch (...) {
          status = 4;
        }
      }
      std::exit(status);  // the process's end, with its helper waiting
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (::waitpid(child, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (::waitpid(child, &status, WNOHANG) == 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ADD_FAILURE() << "the child did not end";
      continue;
    }
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// Where the system gives no more threads, the work waited for is done on the caller's
// thread: its result and errno come back, and nothing is thrown (the engine's own calls,
// C code, wait on it).
TEST(WhilePulsingTest, WithoutAThreadToBeHadTheWorkIsDoneInPlace) {
  const std::optional<int> status = testing_support::StatusWithCallsFailing("clone,clone3", "EAGAIN", [] {
    int pulses = 0;
    dao::WorkPulse pulse([&pulses] { ++pulses; }, std::chrono::milliseconds(0));
    try {
      errno = 0;
      const int rc = dao::WhilePulsing([] {
        errno = ENOENT;
        return 42;
      });
      ::_exit(rc == 42 && errno == ENOENT ? 0 : 1);
    } catch (...) {
      ::_exit(2);
    }
  });
  if (!status) GTEST_SKIP() << "strace cannot be run here";
  ASSERT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

}  // namespace
