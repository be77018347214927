// Carrying one selected personal assessment of last year's personal database forward into
// this year's personal master database: the worker that does it on the files, the handler
// of the import button that presents it, and the steps the personal imports share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/data_errors.h"
#include "common/progress.h"
#include "common/sys_admin_form.h"
#include "dao/dao.h"
#include "import/import_end.h"
#include "masters/lock_fields.h"
#include "masters/row_copy.h"

namespace imports::personal {

// Messages of the personal imports (OK only, no icon).
inline constexpr const char* kPrevFileNotFoundText =
    "The Qarnel2026 (Qarn2026LAN.mdb) cannot be found.  Please refer to the help for information!";
inline constexpr const char* kPrevDatabaseEmptyText = "The Qarnel2026 database is empty!";
// After the completion message: the lock fields could not be tidied.
inline constexpr const char* kLockFieldsNotTidiedText =
    "The assessment has been imported, but its lock fields were not tidied because other users have the master "
    "database open.\r\nThe import did not fail.";

// How a personal import ended.
using ImportStatus = ImportEnd;

// Opens last year's database at `lastYearPath` into `lastYear` and the query on it into
// `source`, moved to its last record (a forward-only query stays on its first):
// FileNotFound when the file is not there, NothingToImport when the query finds no
// record, Done otherwise.
ImportStatus OpenLastYearQuery(const std::string& lastYearPath, const std::string& query,
                               const std::vector<dao::Value>& params, dao::Database& lastYear,
                               dao::Recordset& source, dao::RecordsetType type = dao::RecordsetType::Dynaset);

// Presents how a personal import ended: the two early ends, or "The Transfer has been
// completed." with the number of clients written (with the OK button enabled when the main table has rows, and the default
// workspace closed) followed by the warnings of rows left out and, with
// `lockFieldsNotTidiedText`, of lock fields not tidied.
void ReportPersonalImportEnd(common::SysAdminForm& form, ImportStatus status, std::size_t clientsWritten,
                             const std::vector<common::RowsLeftOut>& rowsLeftOut, common::ImportScope scope,
                             const masters::LockFieldsResult& lockFields, const char* lockFieldsNotTidiedText);

// What carrying one assessment forward did.
struct AssessmentImport {
  using Status = ImportStatus;  // NothingToImport: the client is not there, or is marked deceased
  Status status = Status::Done;
  std::size_t recordsWritten = 0;  // main rows (and as many lump-sum rows) written
  double clientNumber = 0;         // the number the child rows were written under
  std::vector<common::RowsLeftOut> rowsLeftOut;
  masters::LockFieldsResult lockFields;
};

// Carries last year's client `selected` forward from the personal database at
// `lastYearPath` into this year's personal master database at `personalPath`: its
// records (main row and lump-sum row each) under keep or append numbering, its child
// rows under the number of the last record written, then removes the client's sold
// capital-gains assets and tidies the lock fields of this year's main table. Progress is
// reported for each record read and written. The assessment is written whole or not at
// all: this year's master is written in one transaction, and a failure of the
// data-access layer passes to the caller with the master as it was before. Every row
// carried comes from one state of last year's file, which is read only inside that
// transaction, attached to the master.
AssessmentImport CarrySelectedAssessmentForward(const std::string& lastYearPath, const std::string& personalPath,
                                                double selected, const common::ProgressReport& progress);

// "&Import a selected assessment" with the import kind personal. Builds or reopens the
// personal staging database and empties it; with no assessment selected puts the focus
// on lstPrevYear and ends. Otherwise holds the previous-year page, carries the selected
// assessment forward on the progress display and reports "The Transfer has been
// completed." (with a warning for rows left out and for lock fields not tidied). Every
// failure of the data-access layer that the import does not expect is reported with the
// engine's number and description; the import then stops without the completion message.
// A commit that reported an error after the assessment reached the file all the same
// (dao::Error::writtenAnyway) is reported as an import done, naming the error
// (ImportStoppedText).
void ImportSelectedPersonalAssessment(common::SysAdminForm& form);

// Builds or reopens the personal staging database at `stagingPath` and empties its nine
// tables. A file there that cannot be read as a database (no bytes, damaged) is removed
// and the staging database built anew.
void EmptyPersonalStaging(const std::string& stagingPath);

// The client numbers of the rows one run wrote, record by record (this year's and last
// year's), the numbering, and last year's numbers of the records whose main or lump-sum
// row holds a value its field refuses (masters::WriteRowsTogether): those were left out,
// both rows of them.
struct RowsWritten {
  masters::Numbering numbering = masters::Numbering::Keep;
  std::vector<double> clientNumbers;
  std::vector<double> oldNumbers;
  std::vector<double> refused;
};

// Writes the main row (as `mainRow` makes it) and the lump-sum row of every record into
// the personal master database `master`, which the caller keeps open (and in its
// transaction): keep numbering when this year's Qarn2027 is empty, otherwise append
// numbering from its highest client number. Progress advances once per record. A record
// whose main or lump-sum row holds a value its field refuses is left out, both rows of it
// (no number is spent on it); any other failure passes to the caller.
RowsWritten WriteMainAndLumpSumRows(dao::Database& master, const std::vector<masters::CarriedRecord>& records,
                                    const masters::RowMap& mainRow, const common::ProgressReport& progress);

// Puts the main rows `w` left out first among `rowsLeftOut`, as an entry of this year's
// main table (nothing when there are none).
void AddMainRowsRefused(std::vector<common::RowsLeftOut>& rowsLeftOut, const RowsWritten& w);

// Registers the personal imports with the previous-year page's import buttons.
void RegisterPersonalImports();

}  // namespace imports::personal
