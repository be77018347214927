#include "users/user_list.h"

#include <functional>
#include <string>

#include "common/data_errors.h"
#include "common/progress.h"
#include "common/texts.h"
#include "masters/opens.h"
#include "ui/host.h"
#include "users/user_names.h"

namespace users {

namespace {

const char* const kTitle = "Qarnel System Admin";
const char* const kAddingTitle = "Qarnel System Admin : Adding User Name";
const char* const kEditingTitle = "Qarnel System Admin : Editing User Name";
const char* const kBlankName = "Blank User Names are not Valid!";
const char* const kNameExists = "This User Name Already exits!";
// Edit and Delete act on the name chosen in the list; without one they say so.
const char* const kChooseNameFirst = "No user name has been chosen.\r\nClick a name in the list of user names first, then press \"";
const char* const kNotSaved = "The user names were not saved: the system database still holds the names it held before.";
const char* const kSavedAllTheSame =
    "The user names have been saved: the system database holds the names the list shows, although saving them "
    "reported an error:";
const char* const kLoggedOnKept =
    "The user names were not saved: a user who is marked as logged on is neither renamed nor deleted, and these "
    "users are marked so now:";
const char* const kLoggedOnKeptLast =
    "The list shows the names the system database holds. Please change them once the users have logged off (or "
    "their marks have been cleared on the clearing page).";

// Refills the list from the system database, read as work of the job; `alsoRead` is given
// the system database on the worker, where it could be opened, before it is closed.
void refresh(common::SysAdminForm& form, std::optional<dao::Error>& failure,
             const std::function<void(dao::Database&)>& alsoRead) {
  form.List1.clear();
  form.UsersLoggedOn = false;
  form.UserListRead = false;
  // The refilled list has no selection. An entry in progress ends unsaved because the lock
  // closes Update; UserEditMode keeps its value until the next Add, Edit or Delete.
  form.UserSelected = common::Selection::None;
  form.SelUserIndex = 0;
  // What the rows hold, as far as they were read.
  struct Read {
    std::optional<std::string> first;  // the first name, where the table has a row
    long count = 0;
    std::vector<std::string> names;
    bool loggedOn = false;
    bool whole = false;  // every row read
  } read;
  const std::string path = form.paths.system;
  form.host.runWork([&] {
    std::optional<dao::Database> db;
    try {
      db = masters::openSystemDatabase(path);
      dao::Recordset rs = db->openRecordset("UserNames", dao::RecordsetType::Table);
      if (!rs.eof()) {
        rs.setIndex("UserNameIndex");
        read.first = rs.field("UserName").toString();
        read.count = static_cast<long>(rs.recordCount());
        for (; !rs.eof(); rs.moveNext()) {
          read.names.push_back(rs.field("UserName").toString());
          if (rs.field("LoggedOn").toBool()) read.loggedOn = true;
        }
      }
      rs.close();
      read.whole = true;
    } catch (const dao::Error& e) {
      // The list stays as far as it was read and is not saved (UserListRead stays False).
      failure = e;
    }
    if (db && alsoRead) alsoRead(*db);
    if (db) db->close();
  });
  if (read.first) {
    form.txtUserName.setText(*read.first);
    form.RecCount = read.count;
  }
  for (const std::string& name : read.names) form.List1.addItem(name);
  form.UsersLoggedOn = read.loggedOn;
  if (read.first && read.whole) form.cmdOK.setEnabled(true);
  form.UserListRead = read.whole;
}

// Add, Edit and Delete go together.
void enableListButtons(common::SysAdminForm& form, bool enabled) {
  form.cmdAddNew.setEnabled(enabled);
  form.cmdEdit.setEnabled(enabled);
  form.cmdDelete.setEnabled(enabled);
}

// Idle state of the buttons: no entry in progress.
void endEntry(common::SysAdminForm& form) {
  form.UserEditMode = common::UserEdit::None;
  enableListButtons(form, true);
  form.cmdUpdate.setEnabled(false);
  form.List1.setEnabled(true);
}

// Adding or editing: only the name box and Update are open.
void openEntry(common::SysAdminForm& form) {
  enableListButtons(form, false);
  form.cmdUpdate.setEnabled(true);
  form.List1.setEnabled(false);
  form.txtUserName.setEnabled(true);
  form.txtUserName.setFocus();
}

void abandonEntry(common::SysAdminForm& form) {
  endEntry(form);
  form.txtUserName.setEnabled(false);
}

bool selectionValid(const common::SysAdminForm& form) {
  return form.SelUserIndex >= 0 && form.SelUserIndex < form.List1.listCount();
}

// Checks the name being added or edited and puts it into the list. False when the
// entry goes on or was abandoned (nothing is saved then).
bool applyEntry(common::SysAdminForm& form, bool adding) {
  const std::string name = form.txtUserName.text();
  if (name.empty()) {
    std::string text = std::string(kBlankName) + "\r\n" +
                       (adding ? "Do you want to continue adding a New User Name" : "Do you want to continue Editing User Name");
    if (form.host.msgBox(text, ui::vbYesNo, adding ? kAddingTitle : kEditingTitle) == ui::vbYes) {
      form.txtUserName.setFocus();
    } else {
      abandonEntry(form);
    }
    return false;
  }
  if (!adding && !selectionValid(form)) {
    abandonEntry(form);
    return false;
  }
  for (int i = 0; i < form.List1.listCount(); ++i) {
    if (!adding && i == form.SelUserIndex) continue;
    if (!SameUserName(form.List1.list(i), name)) continue;
    std::string text = adding ? std::string(kNameExists) + "\r\n" + name + "\r\nDo you want to continue Adding New User Name"
                              : std::string(kNameExists) + "\r\nDo you want to continue Editing User Name\r\n" + name;
    if (form.host.msgBox(text, ui::vbYesNo, adding ? kTitle : kEditingTitle) == ui::vbYes) {
      openEntry(form);
    } else {
      abandonEntry(form);
      form.txtUserName.setText("");
    }
    return false;
  }
  if (adding) {
    form.List1.addItem(name);
  } else {
    form.List1.setList(form.SelUserIndex, name);
  }
  form.txtUserName.setEnabled(false);
  return true;
}

}  // namespace

void RefreshUserList(common::SysAdminForm& form, const std::function<void(dao::Database&)>& alsoRead) {
  std::optional<dao::Error> failure;
  refresh(form, failure, alsoRead);
}

void ApplyUserListLock(common::SysAdminForm& form) {
  bool locked = form.UsersLoggedOn || !form.UserListRead;
  enableListButtons(form, !locked);
  form.cmdUpdate.setEnabled(false);
  form.Frame1.setVisible(form.UsersLoggedOn);
  if (!locked) form.List1.setEnabled(true);
  if (!form.UsersLoggedOn) form.txtUserName.setEnabled(false);
}

void RefreshUserListAndLock(common::SysAdminForm& form) {
  std::optional<dao::Error> failure;
  refresh(form, failure, {});
  ApplyUserListLock(form);
  if (failure) common::ReportDataError(form.host, *failure, form.paths);
}

void ApplyBackupRestoreLock(common::SysAdminForm& form) {
  common::ApplyDatabaseButtons(form, {.backupRestore = !form.UsersLoggedOn && form.UserListRead});
}

std::vector<std::string> WriteUserNames(const std::string& systemPath, const std::vector<std::string>& names) {
  dao::Database db;
  try {
    db = masters::openSystemDatabase(systemPath);
    dao::Transaction tx(db);
    // The marks as they are now, not as the list was read: a user who logged on since
    // stays logged on under the name, and is not renamed or removed.
    std::vector<std::string> loggedOn, dropped;
    {
      dao::Recordset rows = db.openRecordset("SELECT UserName, LoggedOn FROM UserNames");
      for (; !rows.eof(); rows.moveNext()) {
        if (rows.field("LoggedOn").toBool()) loggedOn.push_back(rows.field("UserName").toString());
      }
      rows.close();
    }
    auto named = [&names](const std::string& user) {
      for (const std::string& name : names)
        if (SameUserName(name, user)) return true;
      return false;
    };
    for (const std::string& user : loggedOn)
      if (!named(user)) dropped.push_back(user);
    // Nothing was written: the transaction ends with its scope, the database with its handle.
    if (!dropped.empty()) return dropped;
    db.execute("DELETE FROM UserNames");
    dao::Recordset rs = db.openRecordset("UserNames", dao::RecordsetType::Table);
    for (const std::string& name : names) {
      rs.addNew();
      rs.setField("UserName", name);
      for (const std::string& user : loggedOn)
        if (SameUserName(name, user)) rs.setField("LoggedOn", true);
      rs.update();
    }
    tx.commit();
    rs.close();
    db.close();
    return {};
  } catch (const dao::Error&) {
    db.close();  // an uncommitted transaction has been rolled back as it went
    throw;
  }
}

void SaveUserList(common::SysAdminForm& form) {
  // A list that was not read from the table would drop the names the table holds.
  if (!form.UserListRead) return;
  std::vector<std::string> names;
  for (const auto& item : form.List1.items()) names.push_back(item.text);
  try {
    std::vector<std::string> loggedOn;
    common::RunJobWork(form, [&loggedOn, &names, system = form.paths.system](const common::ProgressReport&) {
      loggedOn = WriteUserNames(system, names);
    });
    if (!loggedOn.empty()) {
      std::string text = kLoggedOnKept;
      for (const std::string& user : loggedOn) text += "\r\n" + user;
      form.host.msgBox(text + "\r\n" + kLoggedOnKeptLast, ui::vbExclamation, kTitle);
      RefreshUserListAndLock(form);
      ApplyBackupRestoreLock(form);
    }
  } catch (const dao::Error& e) {
    // The list keeps the names as entered, so that the next update can save them.
    if (e.writtenAnyway())
      form.host.msgBox(std::string(kSavedAllTheSame) + "\r\n" + common::DataErrorText(e, form.paths), ui::vbExclamation,
                       common::kDataErrorTitle);
    else if (e.savedNotKnown())
      form.host.msgBox(common::SavedNotKnownText(e, "the list of user names", "saving the list again",
                                                 "it holds the names the list shows", form.paths),
                       ui::vbExclamation, common::kDataErrorTitle);
    else if (!common::ReportIfHeldElsewhere(form.host, e))
      form.host.msgBox(common::DataErrorText(e, form.paths) + "\r\n" + kNotSaved, ui::vbExclamation, common::kDataErrorTitle);
  }
}

void List1_Click(common::SysAdminForm& form) {
  form.txtUserName.setText(form.List1.text());
  form.SelUserIndex = static_cast<std::int16_t>(form.List1.listIndex());
  form.UserSelected = common::Selection::Selected;
}

void cmdAddNew_Click(common::SysAdminForm& form) {
  form.UserEditMode = common::UserEdit::Adding;
  form.txtUserName.setText("");
  openEntry(form);
}

namespace {

// Says that no name is chosen for the button of that caption; true when none is.
bool noNameChosen(common::SysAdminForm& form, const char* button) {
  if (form.UserSelected != common::Selection::None) return false;
  form.host.msgBox(std::string(kChooseNameFirst) + button + "\" again.", ui::vbInformation, common::ProgramTitle);
  return true;
}

}  // namespace

void cmdEdit_Click(common::SysAdminForm& form) {
  if (noNameChosen(form, "Edit UserName")) return;
  form.UserSelected = common::Selection::None;
  form.UserEditMode = common::UserEdit::Editing;
  form.cmdOK.setEnabled(false);
  openEntry(form);
}

void cmdDelete_Click(common::SysAdminForm& form) {
  if (noNameChosen(form, "Delete UserName")) return;
  form.UserSelected = common::Selection::None;
  enableListButtons(form, false);
  form.cmdUpdate.setEnabled(false);
  form.List1.setEnabled(false);
  int answer = form.host.msgBox("Please confirm the Deletion of\r\n" + form.txtUserName.text(), ui::vbYesNo, "");
  if (answer == ui::vbYes && selectionValid(form)) form.List1.removeItem(form.SelUserIndex);
  endEntry(form);
  form.txtUserName.setText("");
  form.txtUserName.setEnabled(false);
  SaveUserList(form);
}

void cmdUpdate_Click(common::SysAdminForm& form) {
  form.UserSelected = common::Selection::None;
  if (form.UserEditMode != common::UserEdit::None) {
    if (!applyEntry(form, form.UserEditMode == common::UserEdit::Adding)) return;
  }
  endEntry(form);
  form.cmdOK.setEnabled(true);
  SaveUserList(form);
}

}  // namespace users
