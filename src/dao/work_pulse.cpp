#include "dao/work_pulse.h"

#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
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

// How deep this thread is in program code run from inside the engine's calls (the pulse, a
// wait's observer).
thread_local int insideCallback = 0;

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
    const detail::InsideEngineCallback inside;
    const std::function<void()> pulse = all.back().pulse;  // the pulse may end its own registration
    pulse();
  } catch (...) {
    // A pulse only paints; what failed in it (a call of the layer it was refused, too) is
    // no failure of the work.
  }
  pulsing = false;
  lastPulse = Clock::now();
}

std::uint64_t RowsWorked() { return rowsWorked.load(std::memory_order_relaxed); }

namespace detail {

void countRowsRead(std::uint64_t rows) { rowsWorked.fetch_add(rows, std::memory_order_relaxed); }

void installWorkPulse() { sqlite3_auto_extension(reinterpret_cast<void (*)()>(onConnection)); }

}  // namespace detail

namespace {

// The thread WhilePulsing hands its work to: started once, at the first work that needs it,
// it waits for one work at a time and runs it. At the process's end it is told to stop and
// is waited for; a process forked from this one has no such thread (only the forking thread
// goes on in a child) and leaves this one's state untouched, starting its own.
class Helper {
 public:
  // The helper of this process, started where there is none yet; null where none can be
  // started (no thread or no memory to be had) or the process is ending.
  static Helper* ofThisProcess() noexcept;

  // Hands `work` over: false, with nothing handed, where the helper is busy.
  bool hand(const std::function<int()>& work) noexcept;
  // Waits at most `pause` for the work handed to end: whether it has.
  bool waitDone(std::chrono::milliseconds pause) noexcept;
  // The ended work's result and errno, or what it threw; the helper is free again.
  std::pair<int, int> take();

 private:
  void serve();
  static void endAtExit() noexcept;

  std::mutex mutex_;
  std::condition_variable changed_;
  const std::function<int()>* work_ = nullptr;  // handed and not yet taken back
  bool running_ = false, done_ = false, stopping_ = false;
  int rc_ = 0, errno_ = 0;
  std::exception_ptr thrown_;
  pid_t pid_ = 0;
  std::thread thread_;
};

std::mutex helperMutex;
Helper* helper = nullptr;  // never freed: at the end its thread has stopped, and a child does not own it
bool processEnding = false;

Helper* Helper::ofThisProcess() noexcept {
  try {
    std::lock_guard lock(helperMutex);
    // A helper recorded by the process this one was forked from has no thread here; its
    // state (a lock its thread held at the fork too) is left as it is.
    if (helper && helper->pid_ == ::getpid()) return helper;
    if (processEnding) return nullptr;
    if (const auto& hook = detail::pulseHelperStartingForTesting(); hook) hook();
    auto made = std::make_unique<Helper>();
    made->pid_ = ::getpid();
    made->thread_ = std::thread([h = made.get()] { h->serve(); });
    helper = made.release();
    static const bool endsAtExit = std::atexit(endAtExit) == 0;
    (void)endsAtExit;
    return helper;
  } catch (...) {
    // No thread, no memory or no lock to be had: the caller does the work itself.
    return nullptr;
  }
}

void Helper::endAtExit() noexcept {
  Helper* h = nullptr;
  {
    std::lock_guard lock(helperMutex);
    processEnding = true;
    if (helper && helper->pid_ == ::getpid()) h = helper;
  }
  if (!h) return;
  {
    std::lock_guard lock(h->mutex_);
    h->stopping_ = true;
  }
  h->changed_.notify_all();
  // A work that ends the process runs on the helper itself, which cannot wait for itself.
  if (h->thread_.get_id() == std::this_thread::get_id()) h->thread_.detach();
  else h->thread_.join();  // it stops once the work it runs (if any) has ended
}

void Helper::serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return (work_ && !running_) || stopping_; });
    if (!work_ || running_) return;  // stopping, with nothing handed
    running_ = true;
    const std::function<int()>& work = *work_;
    lock.unlock();
    int rc = -1, error = 0;
    std::exception_ptr thrown;
    try {
      rc = work();
      error = errno;
    } catch (...) {
      thrown = std::current_exception();
    }
    lock.lock();
    rc_ = rc;
    errno_ = error;
    thrown_ = thrown;
    done_ = true;
    changed_.notify_all();
    if (stopping_) return;
  }
}

bool Helper::hand(const std::function<int()>& work) noexcept {
  try {
    {
      std::lock_guard lock(mutex_);
      if (work_ || stopping_) return false;
      work_ = &work;
      running_ = false;
      done_ = false;
    }
    changed_.notify_all();
    return true;
  } catch (...) {
    return false;
  }
}

bool Helper::waitDone(std::chrono::milliseconds pause) noexcept {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, pause, [this] { return done_; });
}

std::pair<int, int> Helper::take() {
  std::exception_ptr thrown;
  std::pair<int, int> result;
  {
    std::lock_guard lock(mutex_);
    result = {rc_, errno_};
    thrown = std::exchange(thrown_, nullptr);
    work_ = nullptr;
    running_ = false;
    done_ = false;
  }
  if (thrown) std::rethrow_exception(thrown);
  return result;
}

}  // namespace

int WhilePulsing(const std::function<int()>& work) {
  if (registered.load() == 0 || pulseThread.load() != std::this_thread::get_id() || pulsing) return work();
  // Callers include the engine's own calls, which no exception may cross: wherever the
  // helper cannot be had, the work is done here, without the pulse, rather than not at all.
  Helper* h = Helper::ofThisProcess();
  if (!h || !h->hand(work)) return work();
  while (!h->waitDone(std::chrono::milliseconds(10))) PulseWork();
  const auto [rc, error] = h->take();
  errno = error;
  return rc;
}

namespace detail {

InsideEngineCallback::InsideEngineCallback() { ++insideCallback; }
InsideEngineCallback::~InsideEngineCallback() { --insideCallback; }

void refuseInsideEngineCallback() {
  if (insideCallback > 0)
    fail(err::CannotPerform,
         "Cannot perform this operation: the database was called from inside the engine's own work (the window's "
         "pulse or a wait's observer), where the engine allows no use of its files.");
}

std::function<void()>& pulseHelperStartingForTesting() {
  static std::function<void()> hook;
  return hook;
}

}  // namespace detail

int SyncPulsing(int fd) {
  return WhilePulsing([fd] { return ::fsync(fd); });
}

}  // namespace dao
