// The import procedures that the two buttons of the previous-year page start, by import
// kind. Each import registers its own procedures; a kind without an entry leaves the
// button without effect.
#pragma once

#include <functional>
#include <string>

#include "common/sys_admin_form.h"

namespace imports {

// An import procedure: it takes its whole input from the form state and the selected row
// of lstPrevYear, and reports its own progress, failures and completion.
using ImportProcedure = std::function<void(common::SysAdminForm&)>;

enum class ImportButton {
  SelectedAssessment,  // cmdImpSelAss, "&Import a selected assessment" (and a double-click on a row)
  CompleteDatabase,    // cmdImpWholeDB, "&Import Complete Database"
};

// Registers the procedure that `button` starts when ImportKind is `kind` ("PI", "TI" or
// "CI"; compared without regard to case). A later registration replaces an earlier one;
// an empty procedure removes the entry.
void RegisterImport(ImportButton button, const std::string& kind, ImportProcedure procedure);

// The registered procedure, or nullptr when the kind has none.
const ImportProcedure* FindImport(ImportButton button, const std::string& kind);

}  // namespace imports
