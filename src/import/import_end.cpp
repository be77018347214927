#include "import/import_end.h"

#include "common/texts.h"
#include "dao/dao.h"
#include "ui/host.h"

namespace imports {

void PresentImportEnd(common::SysAdminForm& form, ImportEnd end, const ImportTexts& texts,
                      const masters::LockFieldsResult& lockFields,
                      const std::vector<common::RowsLeftOut>& rowsLeftOut) {
  switch (end) {
    case ImportEnd::FileNotFound:
      form.host.msgBox(texts.fileNotFound, ui::vbOKOnly, kPrevFileNotFoundTitle);
      return;
    case ImportEnd::NothingToImport:
      form.host.msgBox(texts.nothingToImport, ui::vbOKOnly, common::ProgramTitle);
      return;
    case ImportEnd::Done:
      break;
  }
  PresentTransferCompleted(form, lockFields, rowsLeftOut, texts.lockFieldsNotTidied);
}

void PresentTransferCompleted(common::SysAdminForm& form, const masters::LockFieldsResult& lockFields,
                              const std::vector<common::RowsLeftOut>& rowsLeftOut,
                              const std::string& lockFieldsNotTidiedText) {
  if (lockFields.rows > 0) form.cmdOK.setEnabled(true);
  dao::Workspace::defaultWorkspace().close();
  form.host.msgBox(kTransferCompletedText, ui::vbOKOnly, common::ProgramTitle);
  common::ReportRowsLeftOut(form.host, rowsLeftOut);
  if (lockFields.heldElsewhere) form.host.msgBox(lockFieldsNotTidiedText, ui::vbInformation, common::ProgramTitle);
}

}  // namespace imports
