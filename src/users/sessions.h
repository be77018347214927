// The clearing page: who the system database marks as logged on, which assessments of
// the three master databases are marked as held open and by whom, and clearing them after
// a network failure. Every database is opened exclusively, one at a time, in the order
// system, personal, trust, company, and closed again before the next. The workers read
// and clear the marks on the files; the handlers fill the page's lists and report.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/master_paths.h"
#include "common/sys_admin_form.h"
#include "dao/dao.h"

namespace users {

// What one pass over the four databases found, in the order system, personal, trust,
// company.
struct SessionsPass {
  // The entries each database's list shows after the pass: the logged-on users of the
  // system database, "user      name" for an assessment held open. Nothing for a database
  // that was not reached or whose step failed (its list keeps what it showed).
  std::array<std::optional<std::vector<std::string>>, 4> entries;
  bool walkedRows = false;                 // a table with rows was read
  // The marks a clearing took off in each database (saved, or saved although saving
  // reported an error); 0 for a database it did not clear.
  std::array<std::int64_t, 4> cleared{};
  std::vector<std::string> heldElsewhere;  // databases left out: open on another workstation
  std::vector<dao::Error> damaged;         // databases left out: damaged (common::IsDamage)
  std::optional<dao::Error> failure;       // any other failure, which ended the pass there
  std::string failedIn;                    // the database of `failure`
  // Databases whose clearing was saved although its commit reported an error after the
  // change was in the file (dao::Error::writtenAnyway): cleared, and the pass went on; or
  // where that is not known (dao::Error::savedNotKnown): the pass went on, the list keeps
  // what it showed, and the message says so.
  struct SavedWithError {
    std::string path;
    dao::Error error;
  };
  std::vector<SavedWithError> savedWithError;
};

// Reads the marks of the four databases.
SessionsPass ReadSessions(const common::MasterPaths& paths);

// Clears the marks of `user` (without regard to case) in the four databases, or every
// mark when no user is given; the entries are the marks left. Each database is cleared in
// one transaction: one whose clearing fails keeps every mark it had.
SessionsPass ClearSessions(const common::MasterPaths& paths, const std::optional<std::string>& user);

// Empties and refills lstUsersLoggedOn, lstPersDataOpen, lstTrustDataOpen and
// lstCompDataOpen. A database held open elsewhere is named in one message at the end and
// its list keeps what it showed; a damaged one is named in a message of its own (which
// says what mends it) and its list keeps what it showed, the other databases read all the
// same; any other failure is reported and ends the refresh, and the lists from that
// database on keep what they showed. The clearings report the same way; a failure there
// says that nothing was cleared in that database and those after it, and a database whose
// clearing was saved although saving it reported an error is named with the error. A
// clearing ends, unless it cleared nothing before a failure, with what it cleared in each
// database; one that left a database out, did not reach it or cannot tell whether it was
// cleared says it was done in part and names those databases.
void RefreshOpenLists(common::SysAdminForm& form);

// cmdClearUsers is enabled while any of the four lists holds an entry.
void UpdateClearUsersButton(common::SysAdminForm& form);

// Event handlers of the clearing page.
void lstUsersLoggedOn_Click(common::SysAdminForm& form);
void cmdClearSelectedUser_Click(common::SysAdminForm& form);
void cmdClearUsers_Click(common::SysAdminForm& form);

}  // namespace users
