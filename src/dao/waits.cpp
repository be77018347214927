// Waiting for other processes: one allowance of waiting for a run as a whole, shown while
// it lasts. Everything runs on one thread, so the state is the process's own.
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "dao/internal.h"

namespace dao {

using namespace detail;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

namespace {

// A wait is made of pauses this long, so that a read that ends lets the run go on at once
// and the window is repainted while it waits.
constexpr milliseconds kPause{20};

struct WaitState {
  nanoseconds limit = std::chrono::seconds(30);
  int runs = 0;                // WaitingRun objects alive
  nanoseconds runWaited{0};    // what the outermost of them has waited
  WaitObserver observer;       // the outermost one's
  sqlite3* shown = nullptr;    // the connection whose wait the observer was told of
  std::string shownPath;
  sqlite3* gaveUp = nullptr;   // the connection whose wait ran out, until it is raised
  std::string gaveUpPath;
};

WaitState& state() {
  static WaitState s;
  return s;
}

int onBusy(void* arg, int count) {
  auto& c = *static_cast<Connection*>(arg);
  WaitState& s = state();
  nanoseconds& waited = s.runs > 0 ? s.runWaited : c.waited;
  if (s.runs == 0 && c.depth() == 0 && count == 0) waited = nanoseconds(0);  // a statement on its own
  if (waited >= s.limit) {
    s.gaveUp = c.db;
    s.gaveUpPath = c.canonicalPath;
    return 0;
  }
  const auto start = Clock::now();
  if (s.observer) {
    s.shown = c.db;
    s.shownPath = c.canonicalPath;
    // Inside SQLite's busy handler: the observer may not use the layer, and nothing it
    // throws may cross the engine's C frames.
    try {
      s.observer(c.canonicalPath, true);
    } catch (...) {
      // Showing the wait failed; the wait goes on.
    }
  }
  std::this_thread::sleep_for(std::min<nanoseconds>(kPause, s.limit - waited));
  waited += Clock::now() - start;
  return 1;
}

}  // namespace

void setWaitLimit(milliseconds limit) { state().limit = limit < milliseconds(0) ? milliseconds(0) : limit; }
milliseconds waitLimit() { return std::chrono::duration_cast<milliseconds>(state().limit); }

WaitingRun::WaitingRun(WaitObserver observer) {
  WaitState& s = state();
  if (s.runs++ > 0) return;
  s.runWaited = nanoseconds(0);
  s.observer = std::move(observer);
}

WaitingRun::~WaitingRun() {
  WaitState& s = state();
  if (--s.runs > 0) return;
  if (s.shown && s.observer) s.observer(s.shownPath, false);
  s.shown = nullptr;
  s.observer = nullptr;
}

namespace detail {

void installWaitHandler(Connection& c) { sqlite3_busy_handler(c.db, onBusy, &c); }

bool waitOnce(Connection& c, int count) { return onBusy(&c, count) != 0; }

bool waitOnce(sqlite3* db, int count) {
  const std::shared_ptr<Connection> c = connectionOfHandle(db);
  return c && waitOnce(*c, count);
}

void beginWaitingCall(sqlite3* db) {
  if (state().gaveUp == db) state().gaveUp = nullptr;
}

int settleWait(sqlite3* db, int rc) {
  WaitState& s = state();
  if (s.shown == db) {
    s.shown = nullptr;
    if (s.observer) s.observer(s.shownPath, false);
  }
  if (s.gaveUp == db && (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE)) return SQLITE_BUSY;
  return rc;
}

int pastOtherCommits(sqlite3* db, const std::function<int(bool again)>& call, Connection* c) {
  const int autocommit = sqlite3_get_autocommit(db);
  int rc = call(false);
  for (int count = 0; rc == SQLITE_READONLY_ROLLBACK && sqlite3_get_autocommit(db) == autocommit &&
                      (c ? waitOnce(*c, count) : waitOnce(db, count));
       ++count)
    rc = call(true);
  return rc;
}

int execWaiting(sqlite3* db, const char* sql, int (*callback)(void*, int, char**, char**), void* arg) {
  beginWaitingCall(db);
  return settleWait(db, pastOtherCommits(db, [&](bool) { return sqlite3_exec(db, sql, callback, arg, nullptr); }));
}

int returnToRollbackJournal(Connection& c) {
  for (int count = 0;; ++count) {
    std::string mode;
    auto first = [](void* out, int n, char** values, char**) {
      if (n > 0 && values[0]) *static_cast<std::string*>(out) = values[0];
      return 0;
    };
    const int rc = execWaiting(c.db, "PRAGMA journal_mode = DELETE", first, &mode);
    if (rc == SQLITE_OK && mode == "delete") return SQLITE_OK;
    if (rc != SQLITE_OK && (rc & 0xff) != SQLITE_BUSY && (rc & 0xff) != SQLITE_LOCKED) return rc;
    if (!waitOnce(c, count)) {
      failIfWaitGivenUp(c.db);
      return SQLITE_BUSY;
    }
  }
}

void failIfWaitGivenUp(sqlite3* db) {
  WaitState& s = state();
  if (!db || s.gaveUp != db) return;
  s.gaveUp = nullptr;
  failWaitGivenUp(s.gaveUpPath);
}

void failWaitGivenUp(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  const long seconds = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(state().limit).count());
  fail(err::BusyTooLong, "Other workstations are using the database '" + name + "' (" + path +
                             ") and did not finish with it within " + std::to_string(seconds) +
                             (seconds == 1 ? " second" : " seconds") + ". The job can be tried again when they have.");
}

}  // namespace detail

}  // namespace dao
