// The progress display of the previous-year page: the frame fraProgressBar with the scroll
// bar HScroll2 used as a bar from 0 to 32767. An import shows it once it has found
// records to import and moves the bar on once for each record read and once for each
// record written, so that the bar ends at 32767. The bar is never set back and the frame
// never hidden: a later import starts from where the last one left the bar.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/sys_admin_form.h"
#include "dao/dao.h"

namespace common {

// The step and the running total of one import.
struct ProgressRun {
  double ProgressStep = 0;
  double ProgressValue = 0;
};

// Shows the frame in front of the page's detail frames, lets the window paint once and
// computes the step for `records` records (at least 1): 32767 / (2 x records), unrounded.
// The bar keeps its value until the first advance.
ProgressRun StartProgressDisplay(SysAdminForm& form, std::int32_t records);

// Adds the step to the total and sets the bar to the total rounded to the nearest whole
// number, a half going to the even neighbour (16383.5 gives 16384).
void AdvanceProgressDisplay(SysAdminForm& form, ProgressRun& run);

// The rounding the bar uses: nearest whole number, halves to the even neighbour.
double RoundHalfEven(double value);

// How a worker reports its progress without knowing the form: `started` once, when it
// knows how many records it carries, then `advanced` once for each record read and once
// for each record written. Either may be left empty.
struct ProgressReport {
  std::function<void(std::int32_t records)> started;
  std::function<void()> advanced;

  void start(std::int32_t records) const {
    if (started) started(records);
  }
  void advance() const {
    if (advanced) advanced();
  }
};

// The report that shows a worker's progress on the form's progress display.
ProgressReport ProgressDisplayOf(SysAdminForm& form);

// What the form's waiting line says while a job waits for other workstations to finish
// with the database at `path`.
std::string WaitingText(const std::string& path);

// A job that writes the network databases: while it lives, all its waits for other
// workstations together last at most the wait limit (the setting BusyWaitSeconds), and
// while it waits the form's waiting line (lblWaiting) names the database and the window
// is repainted (the user's clicks wait until the job is done). A wait that runs out fails the job's statement with 3046.
class WaitingShown {
 public:
  explicit WaitingShown(SysAdminForm& form);

 private:
  dao::WaitingRun run_;
};

}  // namespace common
