/*
 * Ends a finished import on the previous-year page in a fixed order: cmdOK is enabled only when
 * the lock-field walk found rows, the default workspace is closed, then the completion box, the
 * rows left out and any lock-field note follow.
 */
#include "import/completion.h"

#include "common/texts.h"
#include "dao/dao.h"
#include "ui/host.h"

namespace imports {

void PresentTransferCompleted(common::SysAdminForm& form, const masters::LockFieldsResult& lockFields,
                              const std::vector<common::RowsLeftOut>& rowsLeftOut,
                              const std::string& lockFieldsNotTidiedText) {
  if (lockFields.rows > 0) form.cmdOK.setEnabled(true);
  dao::Workspace::defaultWorkspace().close();
  form.host.msgBox(kTransferCompletedText, ui::vbOKOnly, common::ProgramTitle);
  common::ReportRowsLeftOut(form.host, rowsLeftOut);
  // The note comes last, after the completion box, so the import is reported as done before the
  // untidied lock fields are mentioned.
  if (lockFields.heldElsewhere) form.host.msgBox(lockFieldsNotTidiedText, ui::vbInformation, common::ProgramTitle);
}

}  // namespace imports
