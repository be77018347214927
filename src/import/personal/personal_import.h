// Carrying one selected personal assessment of last year's personal database forward into
// this year's personal master database: the worker that does it on the files, the handler
// of the import button that presents it, and the steps the personal imports share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/data_errors.h"
#include "common/progress.h"
#include "common/sys_admin_form.h"
#include "dao/dao.h"
#include "import/import_end.h"
#include "import/phases.h"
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

// The steps of a personal import (of one assessment or of the whole database), as a
// failure names them.
enum class PersonalImportPhase {
  Staging,          // building or emptying the staging database
  Load,             // reading last year's assessments
  WriteLoop,        // the main and lump-sum rows
  DirectCopy,       // keep numbering (and one assessment): the child rows into this year's database
  StagingCopy,      // append numbering: the child rows into the staging database, under their new numbers
  FinalCopy,        // append numbering: the renumbered child rows into this year's database
  TidyUp,           // the sold capital-gains assets of the clients written
  LockFields,       // the missing lock values of this year's main table
  Commit,           // saving this year's database
};

// What the phase was doing, to end "The import stopped while ...".
const char* PersonalImportPhaseText(PersonalImportPhase phase);

// A failure of the data-access layer in one step of a personal import. This year's master
// is then as it was before the run (nothing of the run is in it), but for a commit that
// reported an error after the run was in the file (dao::Error::writtenAnyway) or whose
// outcome is not known (dao::Error::savedNotKnown).
class PersonalImportFailure : public dao::Error {
 public:
  PersonalImportFailure(PersonalImportPhase phase, const dao::Error& cause) : dao::Error(cause), phase_(phase) {}
  PersonalImportPhase phase() const { return phase_; }

 private:
  PersonalImportPhase phase_;
};

// Runs one phase of a personal import: a failure of the layer in it names the phase.
template <class Step>
auto InPersonalPhase(PersonalImportPhase phase, Step&& step) -> decltype(step()) {
  return InPhase<PersonalImportFailure>(phase, std::forward<Step>(step));
}

// Shows how a personal import stopped (ReportImportStopped): `run` names it ("The import
// of the assessment", "The import of the whole database").
void ReportPersonalImportStopped(common::SysAdminForm& form, const std::string& run, const PersonalImportFailure& f);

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
// completed." (with a warning for rows left out and for lock fields not tidied). A
// failure of the data-access layer is told as the whole import tells it
// (ReportPersonalImportStopped): the step it stopped in, the engine's number and
// description, and that this year's master was left as it was; a commit that reported an
// error after the assessment reached the file all the same (dao::Error::writtenAnyway) is
// reported as an import done, naming the error, and one whose outcome is not known says so.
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

// The condition that a client's deceased mark (of last year's main table, as `as` when
// given) is neither Yes nor No but text or a blob, as another program may leave it: such a
// client is not known to be alive, so no import carries it, and it is counted with its rows
// among the rows left out (RowsOfUnreadableMarks).
std::string DeceasedMarkIsNoYesOrNo(const std::string& as = {});

// The rows of last year's main and child tables (the file attached to `master` as
// masters::kLastYearAlias) of the clients a run selects (`selected`, a condition on the
// main table's columns with the parameters `params`; their numbers no text) whose deceased
// mark is neither Yes nor No, by this year's tables: the child rows of a number that a
// selected client not marked deceased holds too go with that client. None when there are
// no such clients.
std::vector<common::RowsLeftOut> RowsOfUnreadableMarks(dao::Database& master, const std::string& selected,
                                                       const std::vector<dao::Value>& params);

// Puts the main rows `w` left out first among `rowsLeftOut`, as an entry of this year's
// main table (nothing when there are none).
void AddMainRowsRefused(std::vector<common::RowsLeftOut>& rowsLeftOut, const RowsWritten& w);

// Registers the personal imports with the previous-year page's import buttons.
void RegisterPersonalImports();

}  // namespace imports::personal
