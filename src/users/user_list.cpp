#include "users/user_list.h"

#include "builder/builder.h"

namespace users {

std::optional<dao::Database> RefreshUserList(common::SysAdminForm& form) {
  form.List1.clear();
  form.UsersLoggedOn = false;
  form.UserListRead = false;
  std::optional<dao::Database> db;
  try {
    db = dao::Workspace::defaultWorkspace().openDatabase(form.SysAdminDBPath, true, false, builder::passwordConnect());
    dao::Recordset rs = db->openRecordset("UserNames", dao::RecordsetType::Table);
    if (!rs.eof()) {
      rs.setIndex("UserNameIndex");
      form.txtUserName.setText(rs.field("UserName").toString());
      form.RecCount = static_cast<long>(rs.recordCount());
      for (; !rs.eof(); rs.moveNext()) {
        form.List1.addItem(rs.field("UserName").toString());
        if (rs.field("LoggedOn").toBool()) form.UsersLoggedOn = true;
      }
      form.cmdOK.setEnabled(true);
    }
    rs.close();
    form.UserListRead = true;
  } catch (const dao::Error&) {
    // A file that cannot be read as the system database leaves the list empty.
  }
  return db;
}

void ApplyUserListLock(common::SysAdminForm& form) {
  bool locked = form.UsersLoggedOn || !form.UserListRead;
  form.cmdAddNew.setEnabled(!locked);
  form.cmdEdit.setEnabled(!locked);
  form.cmdDelete.setEnabled(!locked);
  form.cmdUpdate.setEnabled(false);
  form.Frame1.setVisible(form.UsersLoggedOn);
}

}  // namespace users
