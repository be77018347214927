// Carrying one selected personal assessment of last year's personal database forward into
// this year's personal master database, and the steps the personal imports share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/data_errors.h"
#include "common/sys_admin_form.h"

namespace imports::personal {

// Messages of the personal imports (OK only, no icon).
inline constexpr const char* kPrevFileNotFoundText =
    "The Qarnel2026 (Qarn2026LAN.mdb) cannot be found.  Please refer to the help for information!";
inline constexpr const char* kPrevFileNotFoundTitle = "File not found";
inline constexpr const char* kPrevDatabaseEmptyText = "The Qarnel2026 database is empty!";
inline constexpr const char* kTransferCompletedText = "The Transfer has been completed.";
// After the completion message: the lock fields could not be tidied.
inline constexpr const char* kLockFieldsNotTidiedText =
    "The assessment has been imported, but its lock fields were not tidied because other users have the master "
    "database open.\r\nThe import did not fail.";

// "&Import a selected assessment" with the import kind personal. Builds or reopens the
// personal staging database and empties it; with no assessment selected puts the focus
// on lstPrevYear and ends. Otherwise carries the selected assessment forward (main row,
// lump-sum row, child rows) under keep or append numbering, removes the client's sold
// capital-gains assets, tidies the lock fields of this year's main table and reports
// "The Transfer has been completed.". Every failure of the data-access layer that the
// import does not expect is reported with the engine's number and description; the
// import then stops without the completion message. While it runs, the previous-year
// page's buttons, list and kind options are disabled.
void ImportSelectedPersonalAssessment(common::SysAdminForm& form);

// Builds or reopens the personal staging database at PersonalStagingDBPath and empties
// its nine tables.
void EmptyPersonalStaging(const common::SysAdminForm& form);

// Copies the child rows of last year's client `selectionNumber` from PrevDBPath into
// PersonalDBPath: under their own client number, or under `newNumber` when given. Returns
// the tables with rows that could not be written, in statement order.
std::vector<common::RowsLeftOut> CopyChildRows(const common::SysAdminForm& form, double selectionNumber,
                                       std::optional<double> newNumber);

// Registers the personal imports with the previous-year page's import buttons.
void RegisterPersonalImports();

}  // namespace imports::personal
