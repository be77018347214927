/*
 * Turns a data-access error into one exclamation message box, with its number and description,
 * under the shared data-error title.
 */
#include "import/report.h"

#include <string>

namespace imports {

void ReportDataError(common::SysAdminForm& form, const dao::Error& error) {
  form.host.msgBox("Error " + std::to_string(error.number()) + ": " + error.description(), ui::vbExclamation,
                   kDataErrorTitle);
}

}  // namespace imports
