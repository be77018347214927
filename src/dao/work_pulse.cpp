#include "dao/work_pulse.h"

#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "dao/internal.h"

namespace dao {

namespace {

using Clock = std::chrono::steady_clock;

// SQLite's machine steps between two looks at the clock: a few microseconds of work.
constexpr int kStepsBetweenLooks = 1000;

struct Registration {
  const WorkPulse* owner;
  std::function<void()> pulse;
  Clock::duration interval;
};

// The registrations live on the thread that made them; other threads only read whether
// there is one and whose it is.
std::atomic<int> registered{0};
std::atomic<std::thread::id> pulseThread{};
std::vector<Registration>& registrations() {
  static std::vector<Registration> all;
  return all;
}
Clock::time_point lastPulse;
bool pulsing = false;

std::atomic<std::uint64_t> rowsWorked{0};

int onProgress(void*) {
  PulseWork();
  return 0;  // never interrupts the statement
}

void onRowWritten(void*, int, const char*, const char*, sqlite3_int64) {
  rowsWorked.fetch_add(1, std::memory_order_relaxed);
}

// Every connection opened in the process, as it opens.
int onConnection(sqlite3* db, const char**, const sqlite3_api_routines*) {
  sqlite3_progress_handler(db, kStepsBetweenLooks, onProgress, nullptr);
  sqlite3_update_hook(db, onRowWritten, nullptr);
  return SQLITE_OK;
}

}  // namespace

WorkPulse::WorkPulse(std::function<void()> pulse, std::chrono::milliseconds interval) {
  registrations().push_back({this, std::move(pulse), interval});
  pulseThread.store(std::this_thread::get_id());
  lastPulse = Clock::now();
  registered.fetch_add(1);
}

WorkPulse::~WorkPulse() {
  auto& all = registrations();
  for (auto it = all.begin(); it != all.end(); ++it) {
    if (it->owner == this) {
      all.erase(it);
      break;
    }
  }
  registered.fetch_sub(1);
}

void PulseWork() {
  if (registered.load(std::memory_order_relaxed) == 0 || pulseThread.load() != std::this_thread::get_id() || pulsing)
    return;
  auto& all = registrations();
  if (all.empty()) return;
  const Clock::time_point now = Clock::now();
  if (now - lastPulse < all.back().interval) return;
  pulsing = true;
  try {
    const std::function<void()> pulse = all.back().pulse;  // the pulse may end its own registration
    pulse();
  } catch (...) {
    // A pulse only paints; what failed in it is no failure of the work.
  }
  pulsing = false;
  lastPulse = Clock::now();
}

std::uint64_t RowsWorked() { return rowsWorked.load(std::memory_order_relaxed); }

namespace detail {

void countRowsRead(std::uint64_t rows) { rowsWorked.fetch_add(rows, std::memory_order_relaxed); }

void installWorkPulse() { sqlite3_auto_extension(reinterpret_cast<void (*)()>(onConnection)); }

}  // namespace detail

int WhilePulsing(const std::function<int()>& work) {
  if (registered.load() == 0 || pulseThread.load() != std::this_thread::get_id() || pulsing) return work();
  std::future<std::pair<int, int>> done;
  try {
    done = std::async(std::launch::async, [&work] {
      const int rc = work();
      return std::pair<int, int>(rc, errno);
    });
  } catch (const std::system_error&) {
    // No thread to be had (the system's limit of them reached): the work is done here,
    // without the pulse, rather than not at all. Callers include the engine's own calls,
    // which no exception may cross.
    return work();
  }
  while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) PulseWork();
  const auto [rc, error] = done.get();
  errno = error;
  return rc;
}

int SyncPulsing(int fd) {
  return WhilePulsing([fd] { return ::fsync(fd); });
}

}  // namespace dao
