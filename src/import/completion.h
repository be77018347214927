// How an import that has carried its rows forward ends on the previous-year page: the same
// for every kind of import.
#pragma once

#include <string>
#include <vector>

#include "common/data_errors.h"
#include "common/sys_admin_form.h"
#include "masters/lock_fields.h"

namespace imports {

inline constexpr const char* kTransferCompletedText = "The Transfer has been completed.";

// Enables cmdOK when the lock-field walk found rows, closes the default workspace, shows
// "The Transfer has been completed." (OK only, the program's title), then names the rows
// left out and, when other users had the master open, shows `lockFieldsNotTidiedText`.
void PresentTransferCompleted(common::SysAdminForm& form, const masters::LockFieldsResult& lockFields,
                              const std::vector<common::RowsLeftOut>& rowsLeftOut,
                              const std::string& lockFieldsNotTidiedText);

}  // namespace imports
