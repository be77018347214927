// Connects the controls of the previous-year page to their handlers.
#pragma once

#include "common/sys_admin_form.h"

// Sets the events of cmdContinueImport, the kind option buttons optWhichDBImport(0..2),
// cmdLocateDB, lstPrevYear (Click and DblClick), cmdImpSelAss and cmdImpWholeDB. The
// import procedures themselves are registered with imports::RegisterImport (registry.h).
void InstallImportHandlers(common::SysAdminForm& form);
