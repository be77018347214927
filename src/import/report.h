// How the import page tells the user of a failure of the data-access layer that no step
// handles itself: the engine's error number and description in a message box.
#pragma once

#include "common/sys_admin_form.h"
#include "dao/dao.h"

namespace imports {

inline constexpr const char* kDataErrorTitle = "Database error";

// Shows "Error <number>: <description>", OK only, with the exclamation icon, under the
// title above (the one the setup page's handlers use for the same purpose).
void ReportDataError(common::SysAdminForm& form, const dao::Error& error);

}  // namespace imports
