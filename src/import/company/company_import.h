// Carrying companies of last year's company master database forward into this year's:
// the one company selected in the previous-year list, or every company of the file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/sys_admin_form.h"
#include "dao/dao.h"
#include "import/company/company_rows.h"

namespace imports::company {

// Messages of the company imports (OK only, no icon).
inline constexpr const char* kPrevCompanyNotFoundText =
    "The Qarnel 2026 (QarnCompany2026Lan.Mdb) cannot be found.  Please refer to the help for information!";
inline constexpr const char* kPrevCompanyNotFoundTitle = "File not found";
inline constexpr const char* kPrevCompanyEmptyText = "The Qarnel 2026 Company database is empty!";
inline constexpr const char* kTransferCompletedText = "The Transfer has been completed.";
// After the completion message: the lock fields could not be tidied.
inline constexpr const char* kCompanyLockFieldsNotTidiedText =
    "The companies have been imported, but their lock fields were not tidied because other users have the company "
    "master database open.\r\nThe import did not fail.";

// "&Import a selected assessment" with the import kind company. With no row of the
// current list selected it puts the focus on lstPrevYear and ends. Otherwise it builds or
// reopens the company staging database, reads every company of last year's file with the
// selected row's client number and carries them forward.
void ImportSelectedCompanyAssessment(common::SysAdminForm& form);

// "&Import Complete Database" with the import kind company: the same for every company
// of last year's file whose client number is above 0.
void ImportWholeCompanyDatabase(common::SysAdminForm& form);

// Both carry the companies forward into this year's CompanyDetails under keep numbering
// (an empty table keeps last year's numbers) or append numbering (numbers on from the
// highest), tidy its lock fields and report "The Transfer has been completed.". The run
// writes this year's company master whole or not at all: a failure of the data-access
// layer is reported with the engine's number and description and leaves the file as it
// was. While it runs, the previous-year page's buttons, list and kind options are
// disabled.

// Registers the company imports with the previous-year page's import buttons.
void RegisterCompanyImports();

// ---------------------------------------------------------------- the steps of a run

// Which companies of last year's CompanyDetails a run carries forward.
struct CompanySelection {
  bool wholeDatabase = false;  // every company whose client number is above 0
  dao::Value clientNumber;     // otherwise: the companies with this number (Null finds none)
};

// The progress of one run: started once companies are found, advanced once for each
// company read and once for each company written.
struct RunProgress {
  std::function<void(std::int32_t companies)> start;
  std::function<void()> advance;
};

enum class LoadResult {
  Loaded,
  LastYearNotFound,  // no file at lastYearPath
  NoCompanies,       // the selection found no company
};

// Reads the selected companies of last year's company database into `companies`, one
// record per company with its 65 carried columns, the financial year-end already moved a
// year on, in the order of their client numbers. The file is closed again on every way out.
LoadResult LoadPreviousYearCompanies(const std::string& lastYearPath, const CompanySelection& selection,
                                     const RunProgress& progress, std::vector<CarriedRecord>& companies);

// Adds the carry-forward row of one company to `companyDetails` (a table recordset on
// this year's CompanyDetails) and saves it: CDCLNO is last year's number under keep
// numbering and `clientNumber` under append numbering. A refused value or save passes to
// the caller with nothing saved.
void WriteCompanyCarryForwardRecord(dao::Recordset& companyDetails, const CarriedRecord& company,
                                    Numbering numbering, double clientNumber);

struct WriteResult {
  Numbering numbering = Numbering::Keep;
  std::int32_t written = 0;
};

// Writes every company into CompanyDetails of the open company master database: keep
// numbering when the table is empty, otherwise numbers on from its highest client number
// in the order of `companies`.
WriteResult WriteCompanies(dao::Database& master, const std::vector<CarriedRecord>& companies,
                           const RunProgress& progress);

}  // namespace imports::company
