// Gives the clients of a working copy their new numbers through a map of old to new
// numbers: one row of the map for each client, and one UPDATE for each table, so that no
// number given on the way can meet a number still to be changed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dao/dao.h"

namespace merge {

struct Renumbering {
  std::int64_t clients = 0;      // clients renumbered (highest + 1 to highest + clients)
  std::vector<double> repeated;  // client numbers held by more than one client; then nothing changed
};

// In `workingCopy`, a scratch copy that nothing else reads: numbers the rows of
// `mainTable` highest + 1, highest + 2, ... in ascending order of their client numbers
// (clients without a number first; clients of equal number in stored order), and gives
// every row of `childTables` the new number of its client. Child rows whose number
// belongs to no client are left without a number, so that none of them can join a client
// under its new number. When two clients share a number their child rows cannot be told apart: the
// numbers are returned in `repeated` and the working copy is left as it was. One
// transaction; a failure of the data-access layer passes to the caller with nothing
// changed.
Renumbering RenumberClients(dao::Database& workingCopy, const std::string& mainTable, const std::string& clientColumn,
                            const std::vector<std::string>& childTables, double highest);

}  // namespace merge
