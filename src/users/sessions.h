// The clearing page: who the system database marks as logged on, which assessments of
// the three master databases are marked as held open and by whom, and clearing them after
// a network failure. Every database is opened exclusively, one at a time, in the order
// system, personal, trust, company, and closed again before the next.
#pragma once

#include "common/sys_admin_form.h"

namespace users {

// Empties and refills lstUsersLoggedOn, lstPersDataOpen, lstTrustDataOpen and
// lstCompDataOpen. A database held open elsewhere is named in one message at the end and
// its list keeps what it showed; any other failure is reported and ends the refresh.
void RefreshOpenLists(common::SysAdminForm& form);

// cmdClearUsers is enabled while any of the four lists holds an entry.
void UpdateClearUsersButton(common::SysAdminForm& form);

// Event handlers of the clearing page.
void lstUsersLoggedOn_Click(common::SysAdminForm& form);
void cmdClearSelectedUser_Click(common::SysAdminForm& form);
void cmdClearUsers_Click(common::SysAdminForm& form);

}  // namespace users
