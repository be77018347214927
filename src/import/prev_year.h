// The previous-year page: the warning cover, the kind of import, locating last year's
// database and listing its assessments, selecting one, and the two import buttons.
#pragma once

#include <string>

#include "common/sys_admin_form.h"
#include "dao/dao.h"

namespace imports {

// The warning cover's Continue: hides the cover for the rest of the run.
void cmdContinueImport_Click(common::SysAdminForm& form);

// A kind option button (0 personal, 1 trust, 2 company): empties the list and the detail
// boxes, disables both import buttons, shows the kind's detail frame, sets ImportKind
// and clears AssessmentSelected.
void optWhichDBImport_Click(common::SysAdminForm& form, int index);

// "&Locate Database": asks for last year's database of the current kind, checks that it
// holds last year's tables, records its path, lists its assessments in name order with no
// row selected (an earlier selection no longer stands) and checks that last year's
// personal database has the latest version. A cancelled dialog, a refused file or a file
// that cannot be read leaves the earlier path, list and path file as they were.
void cmdLocateDB_Click(common::SysAdminForm& form);

// A click on a row: its details in the kind's detail boxes, and AssessmentSelected set.
void lstPrevYear_Click(common::SysAdminForm& form);
// A double-click on a row: presses "&Import a selected assessment" while it is enabled.
void lstPrevYear_DblClick(common::SysAdminForm& form);

// The import buttons: each starts the procedure registered for ImportKind (registry.h),
// or does nothing when the kind has none.
void cmdImpSelAss_Click(common::SysAdminForm& form);
void cmdImpWholeDB_Click(common::SysAdminForm& form);

// Last year's client number of the selected row of lstPrevYear (its element of
// PrevYearRows, as a number): 0 when no row is selected or the row holds no number.
double SelectedPrevYearClientNo(const common::SysAdminForm& form);

// The tax reference of a continuation row from its four parts: joined with "/" when the
// first part holds a character, otherwise with one blank; a missing part counts as empty.
std::string JoinTaxReference(const dao::Value& part1, const dao::Value& part2, const dao::Value& part3,
                             const dao::Value& part4);


// Where the version check looks for last year's personal database beside a trust or
// company file: the file of that name in the same folder (its name matched without regard
// to case when no file has the exact name).
std::string PersonalFileBeside(const std::string& chosenPath);

}  // namespace imports
