/*
 * Wires the clicks of the user-list, clearing-page and tab controls to their handlers.
 */
#include "users/handlers.h"

#include "users/page_change.h"
#include "users/sessions.h"
#include "users/user_list.h"

namespace users {

void InstallUserHandlers(common::SysAdminForm& form) {
  // Each lambda keeps this pointer, so the form must outlive every handler installed here.
  common::SysAdminForm* f = &form;
  form.List1.onClick = [f] { List1_Click(*f); };
  form.cmdAddNew.onClick = [f] { cmdAddNew_Click(*f); };
  form.cmdEdit.onClick = [f] { cmdEdit_Click(*f); };
  form.cmdDelete.onClick = [f] { cmdDelete_Click(*f); };
  form.cmdUpdate.onClick = [f] { cmdUpdate_Click(*f); };
  form.lstUsersLoggedOn.onClick = [f] { lstUsersLoggedOn_Click(*f); };
  form.cmdClearSelectedUser.onClick = [f] { cmdClearSelectedUser_Click(*f); };
  form.cmdClearUsers.onClick = [f] { cmdClearUsers_Click(*f); };
  // The page index passed in is ignored; the handler reads SSIndexTab1.tab() itself.
  form.SSIndexTab1.onClick = [f](int) { SSIndexTab1_Click(*f); };
}

}  // namespace users
