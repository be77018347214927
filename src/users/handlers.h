// Connects the controls of the user-name list, the clearing page and the main tab
// control's page change to their handlers.
#pragma once

#include "common/sys_admin_form.h"

namespace users {

void InstallUserHandlers(common::SysAdminForm& form);

}  // namespace users
