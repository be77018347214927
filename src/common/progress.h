// The progress display of the previous-year page: the frame fraProgressBar with the scroll
// bar HScroll2 used as a bar from 0 to 32767. An import shows it once it has found
// records to import, sets the bar to 0 and moves it on once for each record read and once
// for each record written, so that the bar ends at 32767. Between those steps, while one
// statement copies many rows, the bar follows the rows the data layer reads and writes
// (dao::RowsWorked) against the rows the run expects. The work runs on the host's worker;
// the window's thread shows what it publishes (JobDisplay).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <memory>
#include <mutex>

#include "common/sys_admin_form.h"
#include "dao/dao.h"
#include "dao/rows_worked.h"

namespace common {

// Moves `bar` to `share` (0 to 1) of its way from its minimum to its maximum, never back
// and never to the end: what a run of several steps, or of rows, shows.
void ShowShareOfRun(ui::ScrollBar& bar, double share);

// The rounding the bar uses: nearest whole number, halves to the even neighbour.
double RoundHalfEven(double value);

// How a worker reports its progress without knowing the form: `started` once, when it
// knows how many records it carries, then `advanced` once for each record read and once
// for each record written. A worker whose statements copy many rows at once says, after
// the start, how many rows (as dao::RowsWorked counts them) it expects to work, so that
// the bar moves inside those statements too. Any may be left empty.
struct ProgressReport {
  std::function<void(std::int32_t records)> started;
  std::function<void()> advanced;
  std::function<void(std::uint64_t rows)> expected;

  void start(std::int32_t records) const {
    if (started) started(records);
  }
  void advance() const {
    if (advanced) advanced();
  }
  void expect(std::uint64_t rows) const {
    if (expected) expected(rows);
  }
};

// The steps of a report held back until released: a job that first works its rows by
// statements (the bar following the rows they work) shows its records' steps only once
// those rows are in. Where nothing is held, `report()` is the report itself.
class HeldSteps {
 public:
  HeldSteps(const ProgressReport& shown, bool hold) : shown_(shown), held_(shown) {
    if (hold) held_.advanced = [this] { ++count_; };
  }
  HeldSteps(const HeldSteps&) = delete;
  HeldSteps& operator=(const HeldSteps&) = delete;

  const ProgressReport& report() const { return held_; }
  // Shows the steps held so far.
  void release() {
    for (; count_ > 0; --count_) shown_.advance();
  }

 private:
  const ProgressReport& shown_;
  ProgressReport held_;
  std::int64_t count_ = 0;
};

// What a job's work publishes for the window's progress display while it runs on the
// host's worker (ui::Host::runWork): each start, the bar's value by the records' steps,
// the rows the work expects. The work writes it through report(); the window's thread
// shows it (show(), at the host's interval and once at the end), reading these counts and
// the layer's count of rows worked (dao::RowsWorked) and nothing of the layer else. The bar
// moves from 0 at each start (the frame shown in front of the page's detail frames) by the
// records' steps, each 32767 / (2 x records), their total rounded to the nearest whole
// number, a half going to the even neighbour (16383.5 gives 16384); between them by the
// rows worked against the rows expected; never back.
class JobDisplay {
 public:
  explicit JobDisplay(SysAdminForm& form) : form_(form) {}
  JobDisplay(const JobDisplay&) = delete;
  JobDisplay& operator=(const JobDisplay&) = delete;

  // For the work: its progress, published.
  ProgressReport report();
  // On the window's thread: the form's bar as the work published it.
  void show();

 private:
  struct Published {
    int starts = 0;  // each start of the bar
    double step = 0;
    double value = 0;  // the records' steps so far
    std::uint64_t rowsAtStart = 0;
    std::uint64_t rowsExpected = 0;
  };
  // The bar by the records' steps alone (what a work on the window's thread shows at each);
  // what was published.
  Published showSteps();

  SysAdminForm& form_;
  std::mutex mutex_;
  Published published_;  // under mutex_
  int startsShown_ = 0;  // the window's thread's own
};

// Runs `work`, a job's work, on the host's worker (ui::Host::runWork) with the form's
// progress display and waiting line following it: the work is given the report that
// publishes its progress, and its waits for other workstations are one run
// (WaitingShown), named on the waiting line while they last.
void RunJobWork(SysAdminForm& form, const std::function<void(const ProgressReport&)>& work);

// What the form's waiting line says while a job waits for other workstations to finish
// with the database at `path`.
std::string WaitingText(const std::string& path);

// What the waiting line says while the start repairs the database at `path`.
std::string RepairingText(const std::string& path);

// The waiting line says `text` while the object lives, on the window's thread: a long work
// of the start (a repair) names its file while it runs on the host's worker.
class LineShown {
 public:
  LineShown(SysAdminForm& form, const std::string& text);
  ~LineShown();
  LineShown(const LineShown&) = delete;
  LineShown& operator=(const LineShown&) = delete;

 private:
  SysAdminForm& form_;
};

// A job that writes the network databases: while it lives, all its waits for other
// workstations together last at most the wait limit (the setting BusyWaitSeconds), and
// while it waits the form's waiting line (lblWaiting) names the database. A wait that runs
// out fails the job's statement with 3046.
//
// The waits of a job's work on the host's worker (ui::Host::runWork) are published and
// shown by the window's thread with the work's other counts; a wait of a work the host runs
// on the window's thread (a test's) is shown at once.
class WaitingShown {
 public:
  explicit WaitingShown(SysAdminForm& form);
  ~WaitingShown();
  WaitingShown(const WaitingShown&) = delete;
  WaitingShown& operator=(const WaitingShown&) = delete;

 private:
  // On the window's thread: the waiting line as the waits left it.
  void show();

  SysAdminForm& form_;
  std::mutex mutex_;
  bool waiting_ = false;  // under mutex_, with the file waited for
  std::string waitingFor_;
  bool shown_ = false;  // the window's thread's own: this run shows the waiting line
  const std::function<void()> show_;
  dao::WaitingRun run_;  // last: the observer uses the rest
};

}  // namespace common
