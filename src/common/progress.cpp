#include "common/progress.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>

namespace common {

namespace {
constexpr double kBarMaximum = 32767;
}

WindowPulse::WindowPulse(ui::Host& host) : WindowPulse(host, nullptr) {}

WindowPulse::WindowPulse(ui::Host& host, std::function<void()> beforePaint)
    : pulse_(
          [&host, beforePaint = std::move(beforePaint)] {
            if (beforePaint) beforePaint();
            // Only painting: a click taken in the middle of a statement would start
            // another job on the same connection.
            host.pumpPaintEvents();
          },
          host.workPumpInterval()) {}

ProgressRun StartProgressDisplay(SysAdminForm& form, std::int32_t records) {
  form.fraProgressBar.setVisible(true);
  form.fraProgressBar.zOrder();
  form.HScroll2.setValue(0);
  form.host.pumpEvents();
  ProgressRun run;
  run.ProgressStep = kBarMaximum / (2.0 * static_cast<double>(records));
  run.ProgressValue = 0;
  run.rowsAtStart = dao::RowsWorked();
  return run;
}

void AdvanceProgressDisplay(SysAdminForm& form, ProgressRun& run) {
  run.ProgressValue += run.ProgressStep;
  const int value = static_cast<int>(RoundHalfEven(run.ProgressValue));
  // Rows shown between the records may have taken the bar further already.
  if (value > form.HScroll2.value() || value >= static_cast<int>(kBarMaximum)) form.HScroll2.setValue(value);
}

void ShowRowsWorked(ui::ScrollBar& bar, const ProgressRun& run) {
  if (run.rowsExpected == 0) return;
  ShowShareOfRun(bar, static_cast<double>(dao::RowsWorked() - run.rowsAtStart) / static_cast<double>(run.rowsExpected));
}

void ShowShareOfRun(ui::ScrollBar& bar, double share) {
  // Short of the end: only the last record ends the run.
  const int value = bar.min() + static_cast<int>(std::min(share, 0.99) * (bar.max() - bar.min()));
  if (value > bar.value()) bar.setValue(value);
}

ProgressReport ProgressDisplayOf(SysAdminForm& form) {
  auto run = std::make_shared<ProgressRun>();
  const auto moveByRows = [&form, weak = std::weak_ptr<ProgressRun>(run)] {
    if (const auto r = weak.lock()) ShowRowsWorked(form.HScroll2, *r);
  };
  return {[&form, run, moveByRows](std::int32_t records) {
            *run = StartProgressDisplay(form, records);
            run->pulse = std::make_shared<WindowPulse>(form.host, moveByRows);
          },
          [&form, run] { AdvanceProgressDisplay(form, *run); },
          [run](std::uint64_t rows) {
            run->rowsAtStart = dao::RowsWorked();
            run->rowsExpected = rows;
          }};
}

std::string WaitingText(const std::string& path) {
  return "Waiting for other workstations to finish with the database " +
         std::filesystem::path(path).filename().string() + " (" + path + ")...";
}

WaitingShown::WaitingShown(SysAdminForm& form)
    : run_([&form](const std::string& path, bool waiting) {
        if (waiting) {
          const std::string text = WaitingText(path);
          if (form.lblWaiting.caption() != text) form.lblWaiting.setCaption(text);
          form.lblWaiting.setVisible(true);
        } else {
          form.lblWaiting.setVisible(false);
        }
        // Only painting: a click taken in the middle of a statement would run another
        // job on the same connection.
        form.host.pumpPaintEvents();
      }) {}

double RoundHalfEven(double value) {
  double lower = std::floor(value);
  double fraction = value - lower;
  if (fraction > 0.5) return lower + 1;
  if (fraction < 0.5) return lower;
  return std::fmod(lower, 2.0) == 0 ? lower : lower + 1;
}

}  // namespace common
