// Carrying last year's trusts forward into this year's trust master database: one selected
// trust, or every trust of last year's trust database. The workers do it on the files;
// the handlers of the two import buttons present it. Each run writes this year's trust
// master whole or not at all: its rows, child rows, tidy-ups and lock-field normalisation
// are one transaction, and a failure leaves the file as it was before the run.
#pragma once

#include <string>
#include <vector>

#include "common/data_errors.h"
#include "common/progress.h"
#include "common/sys_admin_form.h"
#include "dao/dao.h"
#include "masters/lock_fields.h"
#include "masters/row_copy.h"

namespace imports::trust {

// Messages of the trust imports (OK only, no icon).
inline constexpr const char* kLastYearNotFoundText =
    "The Qarnel 2026 (QarnTrust2026Lan.Mdb) cannot be found.  Please refer to the help for information!";
inline constexpr const char* kLastYearNotFoundTitle = "File not found";
inline constexpr const char* kLastYearEmptyText = "The Qarnel 2026 database is empty!";
// After the completion message: the lock fields could not be filled in.
inline constexpr const char* kLockFieldsNotTidiedText =
    "The trusts have been imported, but their lock fields were not tidied because other users have the trust "
    "database open.\r\nThe import did not fail.";

// What a run did.
struct TrustImport {
  enum class Status {
    Done,
    FileNotFound,     // last year's file is not there: nothing was written
    NothingToImport,  // last year's file holds no trust to carry
  };
  Status status = Status::Done;
  masters::Numbering numbering = masters::Numbering::Keep;
  std::vector<double> numbers{};  // this year's number of each trust written, in the order written
  std::vector<common::RowsLeftOut> rowsLeftOut{};
  masters::LockFieldsResult lockFields{};
};

// A failure of the data-access layer during a run, with the phase of the run it happened
// in ("writing the trusts into this year's trust database", ...). This year's trust
// master is then as it was before the run.
class TrustImportFailure : public dao::Error {
 public:
  TrustImportFailure(std::string phase, const dao::Error& error)
      : dao::Error(error), phase_(std::move(phase)) {}
  const std::string& phase() const { return phase_; }

 private:
  std::string phase_;
};

// Carries last year's trust `selected` forward from the trust database at `lastYearPath`
// into this year's trust master at `trustPath`: each of its rows in TRUSTDetails as a new
// main row (keep numbering into an empty TRUSTDetails, append numbering otherwise) with a
// fresh TRUSTIncExpend row, paired with last year's income rows of the trust by position;
// its child rows under the number of the last row written; then marks its rental income,
// removes its sold capital-gains assets and fills in missing lock values. Progress is
// reported for each record read and written. A number last year's file holds for more
// than one trust is refused as the whole import refuses it.
TrustImport CarrySelectedTrustForward(const std::string& lastYearPath, const std::string& trustPath, double selected,
                                      const common::ProgressReport& progress);

// The same for every trust of last year's file numbered above 0, in the order of their
// numbers, each paired with the first of last year's income rows under its number; the
// main and income rows go in by one statement each where this year's tables take every
// row so. Under keep numbering every child row of last year goes along under its own
// number. Under append numbering the child rows go through the staging database at
// `stagingPath` (rebuilt when it cannot be opened), where they move from each trust's old
// number to its new one, and the rows of no trust carried stay behind, counted in
// `rowsLeftOut`. Last year's file holding the number of a trust carried more than once is
// refused (3022 naming the file and the numbers), as the other imports and the merge refuse
// it, with nothing written: whose child rows are whose is no longer known.
TrustImport CarryTrustDatabaseForward(const std::string& lastYearPath, const std::string& trustPath,
                                      const std::string& stagingPath, const common::ProgressReport& progress);

// "&Import a selected assessment" with the import kind trust. With no row of lstPrevYear
// clicked, puts the focus on the list and ends. Otherwise holds the previous-year page,
// carries the selected trust forward on the progress display and reports "The Transfer
// has been completed." (with a warning for rows left out and for lock fields not tidied).
// A failure is reported with the engine's number, its description and the phase of the
// run; this year's trust master is then as it was.
void ImportSelectedTrustAssessment(common::SysAdminForm& form);

// "&Import Complete Database" with the import kind trust: the same for every trust.
void ImportWholeTrustDatabase(common::SysAdminForm& form);

// Registers both with the previous-year page's import buttons for the trust kind.
void RegisterTrustImports();

}  // namespace imports::trust
