// Carrying companies of last year's company master database forward into this year's:
// the one company selected in the previous-year list, or every company of the file. The
// worker does it on the files; the handlers of the import buttons present it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/progress.h"
#include "common/sys_admin_form.h"
#include "dao/dao.h"
#include "import/company/company_rows.h"
#include "import/import_end.h"
#include "masters/lock_fields.h"

namespace imports::company {

// Messages of the company imports (OK only, no icon).
inline constexpr const char* kPrevCompanyNotFoundText =
    "The Qarnel 2026 (QarnCompany2026Lan.Mdb) cannot be found.  Please refer to the help for information!";
inline constexpr const char* kPrevCompanyEmptyText = "The Qarnel 2026 Company database is empty!";
// After the completion message: the lock fields could not be tidied.
inline constexpr const char* kCompanyLockFieldsNotTidiedText =
    "The companies have been imported, but their lock fields were not tidied because other users have the company "
    "master database open.\r\nThe import did not fail.";
// After the error of a run that failed: its rows and lock fields are one transaction.
inline constexpr const char* kCompanyLeftAsItWasText =
    "This year's company database was left as it was before the import.";

// ---------------------------------------------------------------- the worker

// Which companies of last year's CompanyDetails a run carries forward.
struct CompanySelection {
  bool wholeDatabase = false;  // every company whose client number is above 0
  dao::Value clientNumber;     // otherwise: the companies with this number (Null finds none)
};

// What carrying companies forward did.
struct CompanyImport {
  // NothingToImport: the selection found no company in last year's file.
  using Status = ImportEnd;
  Status status = Status::Done;
  Numbering numbering = Numbering::Keep;
  std::int32_t companiesWritten = 0;
  masters::LockFieldsResult lockFields;
  // Last year's companies left out of a whole run: those whose number is text.
  std::vector<common::RowsLeftOut> rowsLeftOut;
};

// Carries the selected companies of last year's company database at `lastYearPath`
// forward into this year's company master database at `companyPath`: adds one
// CompanyDetails row for each under keep or append numbering (the whole database by one
// statement with last year's file attached, where its rows allow it, reading no company
// into memory) and tidies the lock fields of the table. The master is written whole or not
// at all: a failure of the data-access layer passes to the caller and leaves it as it
// was. Progress is reported for each company read and written.
CompanyImport CarryCompaniesForward(const std::string& lastYearPath, const std::string& companyPath,
                                    const CompanySelection& selection, const common::ProgressReport& progress);

// The steps of the worker, each usable on its own.

// Counts the selected companies of last year's file into `count`: FileNotFound or
// NothingToImport end the run before anything is written. The file is closed again.
CompanyImport::Status CountPreviousYearCompanies(const std::string& lastYearPath, const CompanySelection& selection,
                                                 std::int32_t& count);

// ---------------------------------------------------------------- the handlers

// "&Import a selected assessment" with the import kind company. With no row of the
// current list selected it puts the focus on lstPrevYear and ends. Otherwise it holds
// the previous-year page, builds or reopens the company staging database, carries the
// companies with the selected row's client number forward on the progress display and
// reports "The Transfer has been completed." (with a note when the lock fields could not
// be tidied). A failure of the data-access layer is reported with the engine's number and
// description, and the import stops without the completion message.
void ImportSelectedCompanyAssessment(common::SysAdminForm& form);

// "&Import Complete Database" with the import kind company: the same for every company
// of last year's file whose client number is above 0.
void ImportWholeCompanyDatabase(common::SysAdminForm& form);

// Registers the company imports with the previous-year page's import buttons.
void RegisterCompanyImports();

}  // namespace imports::company
