// The administration form's start-up and the actions that point the program at its
// system and master databases.
#pragma once

#include <string>

#include "common/sys_admin_form.h"

namespace shell {

// The form's load procedure: captions, default paths and path files, the network test,
// creating, repairing and upgrading the databases, locating the ones it cannot reach, and
// the final state of the pages.
void StartupSequence(common::SysAdminForm& form);

// Connects the controls of the setup page to their handlers.
void InstallShellHandlers(common::SysAdminForm& form);

// The administration form's load as the program runs it: the settings file, every
// handler of the form, then the start-up.
void LoadAdministrationForm(common::SysAdminForm& form);

// The setup page's locate actions.
void cmdLocateSystemDB_Click(common::SysAdminForm& form);
// A choice of the system database, taken only when the file opens as one (otherwise a
// message says why and the path stays); false when the dialog was cancelled.
bool LocateSysAdminDb(common::SysAdminForm& form);
void txtUserMainDB_Change(common::SysAdminForm& form);
void cmdLocateClientDB_Click(common::SysAdminForm& form);
// A bare choice of the personal master; false when the dialog was cancelled.
bool LocateMasterDb(common::SysAdminForm& form);

// After a restore has replaced the databases: the setup page shows what they now hold, as
// the start-up shows it (the user list read again with its lock, the backup and restore
// buttons by it, the versions); the other pages read the databases when they come to the
// front, as always.
void ShowReplacedDatabases(common::SysAdminForm& form);

// The error numbers that mean a database file cannot be reached.
bool IsUnreachable(int errorNumber);

// The program's version digits as the settings rows store them (1.1.0 gives 110).
double VersionDigits();

}  // namespace shell
