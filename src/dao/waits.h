// Waiting for other processes: the wait limit of a run of work and who is told of a wait.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace dao {

// A write must wait while another process (another workstation) reads the file. The
// waits of a run count against one allowance, the wait limit, in all: never a fresh wait
// for each attempt. Once it is spent, the statement that waits fails with 3046 naming the
// file, and the run ends as any failed run does (a transaction rolls back). The limit is
// 30 seconds unless set.
void setWaitLimit(std::chrono::milliseconds limit);
std::chrono::milliseconds waitLimit();

// Told, while a run waits, the file it waits for (waiting true, again every few
// hundredths of a second), and once the wait is over (false). It runs inside SQLite's busy
// handler, on the thread that waits, where the engine allows no use of its connections: it
// only notes the wait (for a window to show) and never calls the layer; what it throws is
// dropped and the wait goes on.
using WaitObserver = std::function<void(const std::string& path, bool waiting)>;

// A run of work: while it lives every wait of the process counts against one allowance
// of the wait limit, and is shown through the observer. Runs nest; an inner one shares
// the outer's allowance and observer. Outside any run, each outermost transaction, and
// each statement outside a transaction, has an allowance of its own.
class WaitingRun {
 public:
  explicit WaitingRun(WaitObserver observer = {});
  ~WaitingRun();
  WaitingRun(const WaitingRun&) = delete;
  WaitingRun& operator=(const WaitingRun&) = delete;
};

}  // namespace dao
