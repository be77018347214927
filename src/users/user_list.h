// The user names of the system database, as the setup page shows and edits them.
#pragma once

#include <optional>

#include "common/sys_admin_form.h"
#include "dao/dao.h"

namespace users {

// Refills List1 from UserNames of the system database at SysAdminDBPath (opened
// exclusively with the password) and sets UsersLoggedOn, RecCount, txtUserName and cmdOK.
// UserListRead tells whether the system database could be read. Returns the system
// database, left open for the caller, or nothing when it could not be opened.
std::optional<dao::Database> RefreshUserList(common::SysAdminForm& form);

// The user-name buttons by whether users are logged on: locked while a user is logged on
// or while the list could not be read from the system database.
void ApplyUserListLock(common::SysAdminForm& form);

}  // namespace users
