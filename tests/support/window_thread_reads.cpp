/*
 * Installs two test hooks in the dao layer and clears them on destruction. Each hook counts one
 * call, by whether it ran on the thread that built the object or on another. The counters are
 * atomic because the hooks fire from worker threads as well.
 */
#include "support/window_thread_reads.h"

#include <atomic>

#include "dao/internal.h"

namespace testing_support {

struct WindowThreadReads::State {
  std::thread::id window = std::this_thread::get_id();
  std::atomic<int> onWindow{0};
  std::atomic<int> elsewhere{0};
};

WindowThreadReads::WindowThreadReads() : state_(new State) {
  // Both lambdas hold the raw State pointer, so the hooks must be cleared, as the destructor does,
  // before state_ is deleted.
  dao::detail::lockCalledForTesting() = [s = state_](dev_t, ino_t, bool) {
    ++(std::this_thread::get_id() == s->window ? s->onWindow : s->elsewhere);
    return 0;  // SQLITE_OK: the call goes on
  };
  dao::detail::fileCalledForTesting() = [s = state_] {
    ++(std::this_thread::get_id() == s->window ? s->onWindow : s->elsewhere);
  };
}

WindowThreadReads::~WindowThreadReads() {
  dao::detail::lockCalledForTesting() = nullptr;
  dao::detail::fileCalledForTesting() = nullptr;
  delete state_;
}

int WindowThreadReads::onWindowThread() const { return state_->onWindow.load(); }
int WindowThreadReads::elsewhere() const { return state_->elsewhere.load(); }

}  // namespace testing_support
