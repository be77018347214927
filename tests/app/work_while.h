// A job's work that waits on the host's worker while the test acts on the window's thread:
// what the user does while a job runs.
#pragma once

#include <QTimer>

#include <condition_variable>
#include <functional>
#include <mutex>

#include "ui/host.h"

namespace app_testing {

// Runs a work on `host`'s worker that waits until `act` has run on the window's thread, from
// the window's loop while the job's work runs (inside a job: the user's input dropped, a close
// kept for after it).
inline void WorkWhile(ui::Host& host, const std::function<void()>& act) {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  QTimer::singleShot(0, [&] {
    act();
    std::lock_guard lock(mutex);
    done = true;
    changed.notify_all();
  });
  host.runWork([&] {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return done; });
  });
}

}  // namespace app_testing
