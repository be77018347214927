// How the user and session handlers tell the administrator about a failure of the
// data-access layer: the engine's number and description in a message box.
#pragma once

#include <string>
#include <vector>

#include "common/sys_admin_form.h"
#include "dao/dao.h"

namespace users {

inline constexpr const char* kDataErrorTitle = "Database error";

// "Error <number>: <description>", OK only, with the exclamation icon.
void ReportDataError(common::SysAdminForm& form, const dao::Error& error);

// True when the error means that another program or workstation holds the file open, so
// that an exclusive open was refused.
bool IsHeldElsewhere(const dao::Error& error);

// Names the databases that could not be opened because they are held open elsewhere;
// `what` ends the first line ("were not cleared", "could not be read").
void ReportHeldElsewhere(common::SysAdminForm& form, const std::vector<std::string>& paths, const std::string& what);

// User names compare without regard to case.
bool SameUserName(const std::string& a, const std::string& b);

}  // namespace users
