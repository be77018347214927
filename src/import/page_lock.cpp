/*
 * Disables the previous-year page's buttons, list and kind options while the lock lives, recording
 * each one's enabled state for the destructor to restore.
 */
#include "import/page_lock.h"

namespace imports {

PrevYearPageLock::PrevYearPageLock(common::SysAdminForm& form) {
  std::vector<ui::Control*> controls = {&form.cmdLocateDB, &form.cmdImpSelAss, &form.cmdImpWholeDB,
                                        &form.lstPrevYear, &form.cmdContinueImport};
  // Kind options 0 to 2, and only those the control array holds.
  for (int i = 0; i < 3; ++i)
    if (form.optWhichDBImport.contains(i)) controls.push_back(&form.optWhichDBImport(i));
  for (ui::Control* c : controls) {
    held_.emplace_back(c, c->enabled());
    c->setEnabled(false);
  }
}

PrevYearPageLock::~PrevYearPageLock() {
  for (auto& [control, enabled] : held_) control->setEnabled(enabled);
}

}  // namespace imports
