#include "users/page_change.h"

#include "users/sessions.h"
#include "users/user_list.h"

namespace users {

void SSIndexTab1_Click(common::SysAdminForm& form) {
  if (form.BADPATH) {
    common::ApplyDatabaseButtons(form, {.backupRestore = false, .clearUsers = false, .merge = false,
                                        .continueImport = false});
    // The one way to a whole set again.
    if (form.SetNotWhole) form.cmdRestore.setEnabled(true);
    return;
  }
  switch (form.SSIndexTab1.tab()) {
    case 0:
      RefreshUserListAndLock(form);
      ApplyBackupRestoreLock(form);
      break;
    case 1:
      RefreshOpenLists(form);
      break;
    case 2: {
      // The trust and company files have no version of their own: all three rows show
      // the personal master database's.
      const std::string version = form.txtQarnDBVersion.text();
      form.txtQarnDBImport.setText(form.paths.personal);
      form.txtQarnDBVersionImport.setText(version);
      form.txtQarnTrustDBImport.setText(form.paths.trust);
      form.txtQarnTrustDBVersionImport.setText(version);
      form.txtQarnCompDBImport.setText(form.paths.company);
      form.txtQarnCompDBVersionImport.setText(version);
      break;
    }
    default:
      break;
  }
  UpdateClearUsersButton(form);
}

}  // namespace users
