#include "common/progress.h"

#include <cmath>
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

double RoundHalfEven(double value) {
  double lower = std::floor(value);
  double fraction = value - lower;
  if (fraction > 0.5) return lower + 1;
  if (fraction < 0.5) return lower;
  return std::fmod(lower, 2.0) == 0 ? lower : lower + 1;
}

}  // namespace common
