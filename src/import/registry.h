// The import procedures that the two buttons of the previous-year page start, by import
// kind; a kind without an entry leaves the button without effect.
//
// To add an import (say the trust imports, in import/trust/):
//  1. Write its handler, void(common::SysAdminForm&), beside its workers, which take paths.
//  2. Build its rows from data with the row-copy engine of masters/row_copy.h.
//  3. Give it a RegisterTrustImports() that calls RegisterImport for its kind and buttons.
//  4. Call that from RegisterImports() in import/registry.cpp; the shell calls it once.
//  5. Test the workers directly and the handler through the buttons on a ScriptedHost.
#pragma once

#include <functional>

#include "common/sys_admin_form.h"

namespace imports {

// An import procedure: it takes its whole input from the form state and the selected row
// of lstPrevYear, and reports its own progress, failures and completion.
using ImportProcedure = std::function<void(common::SysAdminForm&)>;

enum class ImportButton {
  SelectedAssessment,  // cmdImpSelAss, "&Import a selected assessment" (and a double-click on a row)
  CompleteDatabase,    // cmdImpWholeDB, "&Import Complete Database"
};

// Registers the procedure that `button` starts when ImportKind is `kind`. A later
// registration replaces an earlier one; an empty procedure removes the entry.
void RegisterImport(ImportButton button, common::PrevYearImport kind, ImportProcedure procedure);

// The registered procedure, or nullptr when the kind has none.
const ImportProcedure* FindImport(ImportButton button, common::PrevYearImport kind);

// Registers every import of this program; the shell calls it once at start.
void RegisterImports();

}  // namespace imports
