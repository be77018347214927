// The layer's pulse inside the engine's single long calls: a commit that writes every page
// the transaction changed, and an integrity check that reads every page, each one step of
// the engine's machine, pulse as they read and write the pages.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <functional>
#include <string>

#include "dao/dao.h"
#include "dao/work_pulse.h"
#include "dao_testing.h"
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
