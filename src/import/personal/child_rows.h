// The nine child tables of a personal assessment whose rows are carried forward, as data
// for the child-row statements of the row-copy engine (masters/row_copy.h). The import of
// one assessment, the import of the whole database and its staging copies build their
// statements from the same tables.
#pragma once

#include <string>
#include <vector>

#include "masters/row_copy.h"

namespace imports::personal {

// The nine tables in the order their statements run.
const std::vector<masters::ChildTable>& ChildTables();

// The client number DCLNO, and last year's clients carried: those of Qarn2026 whose
// MPERSDECEASED is 0.
const masters::ClientKey& ClientKey();

// The order in which a run empties the nine tables of the personal staging database.
const std::vector<std::string>& StagingTables();

}  // namespace imports::personal
