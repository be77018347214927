// The page change of the administration form's main tab control: each page is brought up
// to date from the databases and the form state when it comes to the front.
#pragma once

#include "common/sys_admin_form.h"

namespace users {

// Runs when SSIndexTab1 shows another page (the page now shown is SSIndexTab1.tab()).
// While the start-up could not reach the master databases (BADPATH) it only keeps the
// buttons that reach the databases disabled (but the restore, while it is the way to a
// whole set of databases again: SetNotWhole).
void SSIndexTab1_Click(common::SysAdminForm& form);

}  // namespace users
