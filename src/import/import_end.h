// How the handler of an import presents the end of a run: the message of a run that
// ended early, or the completion message with what the run could not do after it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/data_errors.h"
#include "common/sys_admin_form.h"
#include "masters/lock_fields.h"

namespace imports {

inline constexpr const char* kTransferCompletedText = "The Transfer has been completed.";
inline constexpr const char* kPrevFileNotFoundTitle = "File not found";

// How a run ended.
enum class ImportEnd {
  Done,
  FileNotFound,     // last year's file is not there: nothing was written
  NothingToImport,  // last year's file holds nothing the run selects: nothing was written
};

// The messages of one kind of import (OK only, no icon).
struct ImportTexts {
  const char* fileNotFound;         // under the title "File not found"
  const char* nothingToImport;      // under the program's title
  const char* lockFieldsNotTidied;  // after the completion message, with the information icon
};

// What a run carried forward, for the second line of its completion message.
struct Carried {
  std::int64_t count = 0;
  const char* one = "client";     // the kind in the singular ...
  const char* many = "clients";   // ... and in the plural
  const char* database = "personal database";  // this year's database it went into
};

// "The Transfer has been completed." and a line saying how many clients, trusts or
// companies went into which database and how many rows were left out (named, table by
// table, in the message after it).
std::string TransferCompletedText(const Carried& carried, const std::vector<common::RowsLeftOut>& rowsLeftOut);

// FileNotFound and NothingToImport: their message. Done: enables cmdOK when the lock-field
// pass walked rows, closes the default workspace, shows "The Transfer has been
// completed." with what was carried (TransferCompletedText) under the program's title,
// then the rows left out (of one assessment or of
// the whole database, as `scope` says) and the note that the lock fields were not tidied,
// where there are any.
void PresentImportEnd(common::SysAdminForm& form, ImportEnd end, const ImportTexts& texts,
                      const masters::LockFieldsResult& lockFields, const Carried& carried,
                      const std::vector<common::RowsLeftOut>& rowsLeftOut = {},
                      common::ImportScope scope = common::ImportScope::Assessment);

// The end of a run that carried its rows forward: enables cmdOK when the lock-field walk
// found rows, closes the default workspace, shows "The Transfer has been completed." with
// what was carried (TransferCompletedText; OK only, the program's title), then names the rows left out, one line per table, and, when
// other users had the master open, shows `lockFieldsNotTidiedText`.
void PresentTransferCompleted(common::SysAdminForm& form, const masters::LockFieldsResult& lockFields,
                              const Carried& carried, const std::vector<common::RowsLeftOut>& rowsLeftOut, common::ImportScope scope,
                              const std::string& lockFieldsNotTidiedText);

// The message of an import that stopped part-way, in the one order every import uses:
// "<run> stopped while <phase>.", then "Error N: description" (with the damaged database
// named and what mends it, common::DamageText, from this year's paths), then "This
// year's <database> was left as it was before the import." When the commit reported the
// error after the import was saved in the file all the same (dao::Error::writtenAnyway),
// it says that the import has been completed, and names the error; when whether it was
// saved is not known (dao::Error::savedNotKnown), it says so, names the file and says to
// look whether the clients are there before importing again (common::SavedNotKnownText).
std::string ImportStoppedText(const std::string& run, const std::string& phase, const dao::Error& error,
                              const std::string& database, const common::MasterPaths& paths);

// Shows ImportStoppedText with the exclamation icon under the title "Database error"; a
// database held elsewhere that the error names is shown as in use instead
// (common::ReportIfHeldElsewhere).
void ReportImportStopped(common::SysAdminForm& form, const std::string& run, const std::string& phase,
                         const dao::Error& error, const std::string& database);

}  // namespace imports
