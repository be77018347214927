/*
 * Drives the previous-year page's progress bar and waiting line for a job run on the host's
 * worker. RunJobWork sets up a WaitingShown and a JobDisplay, then runs the work with the
 * display's report. The work's callbacks write counts under the display's mutex, and the window's
 * thread shows a copy of them on HScroll2, never moving it back. WaitingShown keeps its wait state
 * under its own mutex and shows it on lblWaiting through the hook it registers with the host.
 */
#include "common/progress.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <utility>

namespace common {

namespace {
// Equals the top of HScroll2's range (0 to 32767, set in layOut), so the records' steps add up to
// it.
constexpr double kBarMaximum = 32767;
}

void ShowShareOfRun(ui::ScrollBar& bar, double share) {
  // Short of the end: only the last record ends the run.
  const int value = bar.min() + static_cast<int>(std::min(share, 0.99) * (bar.max() - bar.min()));
  if (value > bar.value()) bar.setValue(value);
}

ProgressReport JobDisplay::report() {
  // A work the host runs on the window's thread (a test's) shows each step at once.
  return {[this](std::int32_t records) {
            const std::uint64_t rows = dao::RowsWorked();
            {
              std::lock_guard lock(mutex_);
              Published& p = published_;
              ++p.starts;
              // There are two steps for each record, one read and one write. With 10 records each
              // step is 1638.35, and 20 advances reach 32767. Rows are counted from here but are
              // not followed until expected() names a total.
              p.step = kBarMaximum / (2.0 * static_cast<double>(records));
              p.value = 0;
              p.rowsAtStart = rows;
              p.rowsExpected = 0;
            }
            if (!form_.host.onWorker()) showSteps();
          },
          [this] {
            {
              std::lock_guard lock(mutex_);
              published_.value += published_.step;
            }
            if (!form_.host.onWorker()) showSteps();
          },
          [this](std::uint64_t rows) {
            const std::uint64_t now = dao::RowsWorked();
            std::lock_guard lock(mutex_);
            // Rows are counted from this call, so rows worked before it do not move the bar.
            published_.rowsAtStart = now;
            published_.rowsExpected = rows;
          }};
}

void JobDisplay::show() {
  const Published p = showSteps();
  if (p.starts > 0 && p.rowsExpected > 0)
    ShowShareOfRun(form_.HScroll2,
                   static_cast<double>(dao::RowsWorked() - p.rowsAtStart) / static_cast<double>(p.rowsExpected));
}

JobDisplay::Published JobDisplay::showSteps() {
  Published p;
  {
    std::lock_guard lock(mutex_);
    p = published_;
  }
  if (p.starts == 0) return p;
  ui::ScrollBar& bar = form_.HScroll2;
  // A new start (a changed count of starts) brings the frame to the front and resets the bar to 0.
  if (p.starts != startsShown_) {
    startsShown_ = p.starts;
    form_.fraProgressBar.setVisible(true);
    form_.fraProgressBar.zOrder();
    bar.setValue(0);
  }
  // The float total is rounded before it reaches the bar: 3 steps of 1638.35 give 4915.05, shown
  // as 4915.
  const int value = static_cast<int>(RoundHalfEven(p.value));
  // Rows shown between the records may have taken the bar further already.
  if (value > bar.value() || value >= static_cast<int>(kBarMaximum)) bar.setValue(value);
  return p;
}

void RunJobWork(SysAdminForm& form, const std::function<void(const ProgressReport&)>& work) {
  if (form.host.onWorker()) {  // inside a work: the display is the outer work's
    work(ProgressReport{});
    return;
  }
  const WaitingShown waits(form);
  JobDisplay display(form);
  // The display and the work are captured by reference; both live until runWork returns.
  form.host.runWork([&display, &work] { work(display.report()); }, [&display] { display.show(); });
}

std::string WaitingText(const std::string& path) {
  return "Waiting for other workstations to finish with the database " +
         std::filesystem::path(path).filename().string() + " (" + path + ")...";
}

std::string RepairingText(const std::string& path) {
  return "Repairing the database " + std::filesystem::path(path).filename().string() + " (" + path + ")...";
}

LineShown::LineShown(SysAdminForm& form, const std::string& text) : form_(form) {
  form_.lblWaiting.setCaption(text);
  form_.lblWaiting.setVisible(true);
}

LineShown::~LineShown() { form_.lblWaiting.setVisible(false); }

WaitingShown::WaitingShown(SysAdminForm& form)
    : form_(form),
      show_([this] { show(); }),
      run_([this](const std::string& path, bool waiting) {
        {
          std::lock_guard lock(mutex_);
          waiting_ = waiting;
          if (waiting) waitingFor_ = path;
        }
        if (!form_.host.onWorker()) show();  // else the window's thread shows it at its interval
      }) {
  form_.host.addWorkShow(&show_);
}

WaitingShown::~WaitingShown() { form_.host.removeWorkShow(&show_); }

void WaitingShown::show() {
  bool waiting;
  std::string path;
  {
    std::lock_guard lock(mutex_);
    waiting = waiting_;
    path = waitingFor_;
  }
  if (waiting) {
    const std::string text = WaitingText(path);
    // The caption is set only when the path changed, and the line is shown each time.
    if (form_.lblWaiting.caption() != text) form_.lblWaiting.setCaption(text);
    form_.lblWaiting.setVisible(true);
    shown_ = true;
  } else if (std::exchange(shown_, false)) {
    form_.lblWaiting.setVisible(false);
  }
}

double RoundHalfEven(double value) {
  double lower = std::floor(value);
  double fraction = value - lower;
  if (fraction > 0.5) return lower + 1;
  if (fraction < 0.5) return lower;
  // An exact half goes to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
  return std::fmod(lower, 2.0) == 0 ? lower : lower + 1;
}

}  // namespace common
