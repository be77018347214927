#include "common/progress.h"

#include <cmath>
#include <filesystem>
#include <memory>

namespace common {

namespace {
constexpr double kBarMaximum = 32767;
}

ProgressRun StartProgressDisplay(SysAdminForm& form, std::int32_t records) {
  form.fraProgressBar.setVisible(true);
  form.fraProgressBar.zOrder();
  form.host.pumpEvents();
  ProgressRun run;
  run.ProgressStep = kBarMaximum / (2.0 * static_cast<double>(records));
  run.ProgressValue = 0;
  return run;
}

void AdvanceProgressDisplay(SysAdminForm& form, ProgressRun& run) {
  run.ProgressValue += run.ProgressStep;
  form.HScroll2.setValue(static_cast<int>(RoundHalfEven(run.ProgressValue)));
}

ProgressReport ProgressDisplayOf(SysAdminForm& form) {
  auto run = std::make_shared<ProgressRun>();
  return {[&form, run](std::int32_t records) { *run = StartProgressDisplay(form, records); },
          [&form, run] { AdvanceProgressDisplay(form, *run); }};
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
