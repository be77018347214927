// The backup and the restore of the four network database files: the buttons cmdBackUp
// and cmdRestore of the setup page, with their dialogs.
#pragma once

#include <string>
#include <vector>

#include "common/file_copy.h"
#include "common/job_record.h"
#include "common/sys_admin_form.h"

namespace backup {

// Copies the four files to the folder of the file chosen in a save dialog (the personal
// master to the chosen file itself), through `copier`.
void cmdBackUp_Click(common::SysAdminForm& form, common::FileCopier& copier);

// Copies a backup chosen in an open dialog back over the four files, through `copier`.
void cmdRestore_Click(common::SysAdminForm& form, common::FileCopier& copier);

// The save dialog of the backup: BackupTarget, or DialogCancelled set to 1.
void SelectBackupTarget(common::SysAdminForm& form);
// The open dialog of the restore: RestoreSource, or DialogCancelled set to 1.
void SelectRestoreSource(common::SysAdminForm& form);

// The folder both dialogs open in: the program folder's parent, or the user's home folder
// when the program folder lies in the root.
std::string InitialFolder(const std::string& programFolder);

// The start of the program in the masters' folder (the personal master's): a swap that a
// stopped restore left is finished or undone, and the hidden copies of such a restore are
// removed; the administrator is told which was done. Nothing is done while another copy
// of the program backs up or restores there. False (after saying why) when a record there
// could be neither finished nor undone: no master may then be opened.
// Where hidden files of a swap are there without their record (it was moved away), no
// master may be opened either: the databases may be a mix of two sets. They are named,
// and left as they are until a restore puts a whole set in place.
bool TidyMastersFolder(common::SysAdminForm& form);

// What the next start does about a backup or restore that the program's end cut short (its
// job record names the place it worked in: the backup's chosen target, the restore's chosen
// source), and the lines that say so. The backup's folder is put right as the next backup
// there would put it (a swap finished or undone, the hidden copies it made there removed:
// only files of the program's own name forms made by this account); a restore cut before
// its swap left its copies in the masters' folder, which TidyMastersFolder has already
// removed, and replaced nothing.
std::vector<std::string> TidyStoppedRun(common::SysAdminForm& form, common::RecordedJob job, const std::string& place);

// Whether the masters' folder holds a swap's record, or former files a swap kept: what
// TidyMastersFolder must see to before the databases are used.
bool MastersFolderHoldsASwap(const common::SysAdminForm& form);

// Connects both buttons; they copy through the data layer's database copy.
void InstallBackupHandlers(common::SysAdminForm& form);
// The same, copying through `copier` (which must outlive the form's use of the buttons).
void InstallBackupHandlers(common::SysAdminForm& form, common::FileCopier& copier);

}  // namespace backup
