// Keeps the previous-year page still while an import runs: its buttons, the list and the
// kind options are disabled, so that a click waiting when the import lets the window
// paint cannot start a second import or change the selection under the running one.
// Each control gets back the state it had when the lock was taken.
#pragma once

#include <utility>
#include <vector>

#include "common/sys_admin_form.h"

namespace imports {

class PrevYearPageLock {
 public:
  explicit PrevYearPageLock(common::SysAdminForm& form);
  ~PrevYearPageLock();
  PrevYearPageLock(const PrevYearPageLock&) = delete;
  PrevYearPageLock& operator=(const PrevYearPageLock&) = delete;

 private:
  std::vector<std::pair<ui::Control*, bool>> held_;
};

}  // namespace imports
