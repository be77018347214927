// The step that ends every import and every merge step: the main client table of the
// target master database gets no missing lock value. A missing UserName or LastUserName
// becomes the empty string and a missing DateLastSaved the date 0 (30 December 1899);
// a value that is there, a user's name or the empty string included, stays.
#pragma once

#include <cstdint>
#include <string>

#include "dao/dao.h"

namespace masters {

struct LockFieldsResult {
  std::int64_t rows = 0;      // rows of the table walked (the OK button goes on when there were any)
  bool heldElsewhere = false; // the database is open elsewhere: nothing was tidied
};

// Opens the database at targetPath exclusively and fills in the missing lock values of
// every row of mainTable in one statement. An empty table is left as it is. When other users have the database open the step
// is left out and says so. The database is closed again on every way out; any other
// failure of the data-access layer passes to the caller.
LockFieldsResult NormaliseLockFields(const std::string& targetPath, const std::string& mainTable);
// The same in the database a run has open (a master it holds in its transaction, which
// the step joins): the exclusive hold is taken on the run's own connection for the step.
LockFieldsResult NormaliseLockFields(dao::Database& target, const std::string& mainTable);

}  // namespace masters
