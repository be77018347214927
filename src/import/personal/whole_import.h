// Carrying every personal assessment of last year's personal database forward into this
// year's personal master database at once: the worker that does it on the files and the
// handler of "&Import Complete Database" that presents it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "common/data_errors.h"
#include "common/progress.h"
#include "common/sys_admin_form.h"
#include "dao/dao.h"
#include "import/personal/personal_import.h"
#include "masters/lock_fields.h"
#include "masters/row_copy.h"

namespace imports::personal {

// After the completion message: the lock fields could not be tidied.
inline constexpr const char* kWholeLockFieldsNotTidiedText =
    "The assessments have been imported, but their lock fields were not tidied because other users have the master "
    "database open.\r\nThe import did not fail.";

// What carrying the whole database forward did.
struct WholeDatabaseImport {
  // NothingToImport: last year's table holds no client above 0 that is not marked deceased.
  using Status = ImportStatus;
  Status status = Status::Done;
  masters::Numbering numbering = masters::Numbering::Keep;
  std::vector<double> clientNumbers;  // the number each record was written under, in the order read
  std::vector<common::RowsLeftOut> rowsLeftOut;
  masters::LockFieldsResult lockFields;
};

// Carries every client of last year's personal database at `lastYearPath` whose number
// is above 0 and who is not marked deceased forward into this year's personal master
// database at `personalPath`, in ascending order of last year's numbers: a main row and a
// lump-sum row each, under keep numbering (this year's Qarn2027 empty) or append
// numbering, then their child rows: straight from last year's file when keeping numbers,
// otherwise through the staging database at `stagingPath`, where they get their new
// numbers. Then the sold capital-gains assets of the clients written are removed and the
// lock fields of this year's main table tidied. The staging database is made again when
// it cannot be read.
//
// This year's master is written in one transaction: a failure in any step raises
// PersonalImportFailure naming the step, with the master exactly as it was.
WholeDatabaseImport CarryWholeDatabaseForward(const std::string& lastYearPath, const std::string& personalPath,
                                              const std::string& stagingPath, const common::ProgressReport& progress);

// "&Import Complete Database" with the import kind personal: holds the previous-year
// page, carries the whole database forward on the progress display and reports "The
// Transfer has been completed." (with a warning for rows left out and for lock fields not
// tidied), or the step that failed, with the engine's number and description.
void ImportWholePersonalDatabase(common::SysAdminForm& form);

}  // namespace imports::personal
