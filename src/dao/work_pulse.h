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
//
// The pulse runs inside the engine's own calls: SQLite's progress handler, its file
// system's reads, writes and syncs, and its page cache. SQLite's rule for such callbacks is
// that they must not use the connection that called them (a progress handler or a file
// method that runs a statement, or opens or closes a connection, leaves the engine's state
// undefined: a read in the middle of a commit ends the process). So a pulse only paints and
// reads counts (RowsWorked); it never calls the layer. The layer enforces it: every one of
// its calls that reaches a connection (an open or creation, a statement, a recordset, a
// transaction, a close, a copy, a repair, the engine's lock) raises dao::Error 3032
// (err::CannotPerform) when made on a thread that is running its pulse, and does nothing;
// the work the pulse interrupted goes on as if the pulse had not run (an error the pulse
// lets through ends the pulse, never the work). The same holds while a wait for another
// workstation tells its observer (WaitingRun), which runs inside SQLite's busy handler.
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

// Runs `work` (a wait for the disk or the file system, which takes no pulse itself) on
// another thread while the pulse goes on, where a pulse is registered on this thread: its
// result, with errno as `work` left it (and what it threw, thrown here). The other thread is
// one helper, started at the first such wait and kept, waiting for the next, until the
// process ends (a process forked from this one starts its own when it needs one). Wherever
// the helper cannot be had (no thread or no memory to be had, or it is busy), `work` runs
// on this thread, without the pulse: never an exception of its own, as the engine's C code
// calls it.
int WhilePulsing(const std::function<int()>& work);

// Runs fsync on `fd` while the pulse goes on (the disk may take a while to take a large
// file): fsync's result, with errno set as fsync set it.
int SyncPulsing(int fd);

}  // namespace dao
