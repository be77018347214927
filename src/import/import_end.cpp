/*
 * Builds and shows how an import run ends on the previous-year page. PresentImportEnd chooses by
 * ImportEnd: FileNotFound and NothingToImport show their own box and return, while Done goes on to
 * PresentTransferCompleted. A failed run goes through ReportImportStopped, which builds its text
 * with ImportStoppedText on the host's worker and shows it unless the error was already reported
 * as files held elsewhere.
 */
#include "import/import_end.h"

#include "common/data_errors.h"
#include "common/texts.h"
#include "dao/dao.h"
#include "ui/host.h"

namespace imports {

std::string TransferCompletedText(const Carried& carried, const std::vector<common::RowsLeftOut>& rowsLeftOut) {
  // For example, a count of 3 with many "companies" gives the completion text, a line break, then
  // "3 companies were carried forward into this year's company database; " followed by the
  // left-out clause. Only a count of exactly 1 takes the singular word and "was".
  return std::string(kTransferCompletedText) + "\r\n" + std::to_string(carried.count) + " " +
         (carried.count == 1 ? std::string(carried.one) + " was" : std::string(carried.many) + " were") +
         " carried forward into this year's " + carried.database + "; " + common::LeftOutClause(rowsLeftOut);
}

void PresentImportEnd(common::SysAdminForm& form, ImportEnd end, const ImportTexts& texts,
                      const masters::LockFieldsResult& lockFields, const Carried& carried,
                      const std::vector<common::RowsLeftOut>& rowsLeftOut, common::ImportScope scope) {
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
  PresentTransferCompleted(form, lockFields, carried, rowsLeftOut, scope, texts.lockFieldsNotTidied);
}

void PresentTransferCompleted(common::SysAdminForm& form, const masters::LockFieldsResult& lockFields,
                              const Carried& carried, const std::vector<common::RowsLeftOut>& rowsLeftOut, common::ImportScope scope,
                              const std::string& lockFieldsNotTidiedText) {
  if (lockFields.rows > 0) form.cmdOK.setEnabled(true);
  // The default workspace is closed through runWork, on the host's worker, before any box is
  // shown.
  form.host.runWork([] { dao::Workspace::defaultWorkspace().close(); });
  form.host.msgBox(TransferCompletedText(carried, rowsLeftOut), ui::vbOKOnly, common::ProgramTitle);
  common::ReportRowsLeftOut(form.host, rowsLeftOut, scope);
  if (lockFields.heldElsewhere) form.host.msgBox(lockFieldsNotTidiedText, ui::vbInformation, common::ProgramTitle);
}

std::string ImportStoppedText(const std::string& run, const std::string& phase, const dao::Error& error,
                              const std::string& database, const common::MasterPaths& paths) {
  // The three cases are checked in order: written anyway, then saved but not known, then the plain
  // stop. Written anyway reports the run as completed and warns against importing again.
  if (error.writtenAnyway())
    return run + " has been completed: this year's " + database + " holds everything it imported.\r\n" +
           "Saving it reported an error all the same:\r\n" + common::DataErrorText(error, paths) +
           "\r\nDo not import again: the clients are there.";
  if (error.savedNotKnown()) {
    std::string what = run;
    // Indexing [0] needs a non-empty run; whatever its first letter is, it becomes 't', so run is
    // expected to begin with "The".
    what[0] = 't';  // "The import ..." within the sentence
    return common::SavedNotKnownText(error, what, "importing again",
                                     "it holds the clients of this import: where it does, do not import them again",
                                     paths);
  }
  // Only this last case says the master was left as it was before the import.
  return run + " stopped while " + phase + ".\r\n" + common::DataErrorText(error, paths) + "\r\nThis year's " +
         database + " was left as it was before the import.";
}

void ReportImportStopped(common::SysAdminForm& form, const std::string& run, const std::string& phase,
                         const dao::Error& error, const std::string& database) {
  // The report looks at the files the error names (held, damaged): on the host's worker, its
  // box on the window's thread.
  form.host.runWork([&] {
    // When ReportIfHeldElsewhere returns true, the stopped text is not shown at all.
    if (common::ReportIfHeldElsewhere(form.host, error)) return;
    form.host.msgBox(ImportStoppedText(run, phase, error, database, form.paths), ui::vbExclamation,
                     common::kDataErrorTitle);
  });
}

}  // namespace imports
