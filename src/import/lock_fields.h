// The step that ends every import and every merge step: the main client table of the
// target master database gets no missing lock value. A missing UserName or LastUserName
// becomes the empty string and a missing DateLastSaved the date 0 (30 December 1899);
// a value that is there, a user's name or the empty string included, stays.
#pragma once

#include <string>

#include "common/sys_admin_form.h"
#include "dao/dao.h"

namespace imports {

// Opens the database at targetPath exclusively, walks every row of mainTable once on its
// UserNameIndex and fills in the missing lock values, each with an edit and a save of its
// own. Enables cmdOK when the table has a row; an empty table is left as it is. The
// database is closed again on every way out. A failure of the data-access layer (the
// exclusive open refused among them) passes to the caller.
void NormaliseLockFields(common::SysAdminForm& form, const std::string& targetPath, const std::string& mainTable);

}  // namespace imports
