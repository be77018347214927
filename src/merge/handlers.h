// Connects the controls of the merge page to their handlers.
#pragma once

#include "common/sys_admin_form.h"

namespace merge {

// Sets the Click events of cmdLocateImportDBs (the selection) and cmdImportNow (the run).
void InstallMergeHandlers(common::SysAdminForm& form);

}  // namespace merge
