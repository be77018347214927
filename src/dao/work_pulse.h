// The layer's pulse: while the layer works, a callback registered by the program runs at
// least every few tens of milliseconds, so that a window can repaint during a long job.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace dao {

// Registers `pulse` for as long as the object lives. The layer calls the newest live
// registration's pulse, on the thread that registered it, once `interval` of work has
// passed since the last call (or since the registration): from the statements of every
// connection the layer opens (SQLite's progress handler, every few thousand steps of its
// machine, also inside one long statement), from the layer's own long loops (file copies
// and digests) and while it waits for the disk to take a file or the file system to free
// one. A pulse is never re-entered: work the pulse itself does calls no pulse.
class WorkPulse {
 public:
  WorkPulse(std::function<void()> pulse, std::chrono::milliseconds interval);
  ~WorkPulse();
  WorkPulse(const WorkPulse&) = delete;
  WorkPulse& operator=(const WorkPulse&) = delete;
};


// Calls the pulse when its interval has passed (nothing on another thread, nothing
// without a registration). The layer's long loops call it; so may a worker's.
void PulseWork();

// Rows the layer's connections have read and written since the program started: each row a
// statement gave, and each row an insert, update or delete wrote (also each row of a
// set-based statement, as it is written). A job's progress is the growth of this count.
std::uint64_t RowsWorked();

// Runs `work` (a wait for the disk or the file system, which takes no pulse itself) on a
// thread of its own while the pulse goes on, where a pulse is registered on this thread:
// its result. Where no thread can be started, `work` runs on this one, without the pulse.
int WhilePulsing(const std::function<int()>& work);

// Runs fsync on `fd` while the pulse goes on (the disk may take a while to take a large
// file): fsync's result, with errno set as fsync set it.
int SyncPulsing(int fd);

}  // namespace dao
