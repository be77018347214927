// The user names of the system database, as the setup page shows and edits them. The list
// box List1 is the working copy: every change is made there first, and the table
// UserNames is then rewritten from it by SaveUserList.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/sys_admin_form.h"
#include "dao/dao.h"

namespace users {

// Refills List1 from UserNames of the system database at paths.system (opened
// exclusively with the password) and sets UsersLoggedOn, RecCount, txtUserName and cmdOK.
// UserListRead tells whether the system database could be read. Refilling the list drops
// the remembered selection and ends an entry in progress. The database is read as work of
// the job (ui::Host::runWork); `alsoRead`, where given, is given the system database on
// the worker, where it could be opened, before it is closed again. Reports nothing.
void RefreshUserList(common::SysAdminForm& form, const std::function<void(dao::Database&)>& alsoRead = {});

// The user-name buttons by whether users are logged on: locked while a user is logged on
// or while the list could not be read from the system database.
void ApplyUserListLock(common::SysAdminForm& form);

// The refresh of the setup page: RefreshUserList, the system database closed again, a
// failure reported by its number and description, then the user-list lock.
void RefreshUserListAndLock(common::SysAdminForm& form);

// Backup and restore only while the user list was read and nobody is marked logged on:
// cmdBackUp and cmdRestore follow UserListRead and UsersLoggedOn.
void ApplyBackupRestoreLock(common::SysAdminForm& form);

// Replaces the rows of UserNames of the system database at `systemPath` by `names`, in
// one transaction, keeping the LoggedOn flag of every name that stays (in whatever
// capitals). The marks are read in that transaction: when a user marked logged on would
// be renamed or removed, nothing is written and the answer names those users (none when
// the names were written). A failure raises dao::Error and leaves the table as it was,
// but for a commit that reports an error after the names are in the file
// (dao::Error::writtenAnyway).
std::vector<std::string> WriteUserNames(const std::string& systemPath, const std::vector<std::string>& names);

// Writes the entries of List1 with WriteUserNames. Does nothing when the list was not
// filled from the system database at its last refresh. A failure is reported, saying
// whether the system database holds the names or the ones it held before; a list that
// would rename or remove a user marked logged on is refused, naming the users, and read
// again from the system database.
void SaveUserList(common::SysAdminForm& form);

// Event handlers of the user-name list and its buttons.
void List1_Click(common::SysAdminForm& form);
void cmdAddNew_Click(common::SysAdminForm& form);
void cmdEdit_Click(common::SysAdminForm& form);
void cmdDelete_Click(common::SysAdminForm& form);
void cmdUpdate_Click(common::SysAdminForm& form);

}  // namespace users
