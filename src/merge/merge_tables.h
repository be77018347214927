// The tables each step of the merge carries from a stand-alone installation into this
// year's master databases, as data. A step carries every client of its main table and
// the rows of its child tables under the clients' new numbers. Of each table it carries
// the columns that both the stand-alone table and the master table have, except `In Use`,
// the lock fields of the main table (a merged client starts free: UserName and
// LastUserName empty, DateLastSaved 0) and the columns listed as left out, which stay
// empty in the merged rows.
#pragma once

#include <string>
#include <vector>

namespace merge {

struct MergedTable {
  std::string name;
  std::vector<std::string> leftOut;
};

struct MergeTables {
  MergedTable main;
  std::string clientColumn;           // the client number in the main table and in every child table
  std::vector<MergedTable> children;  // in the order they are carried
};

// The names of the tables of a step: its main table, then its child tables.
std::vector<std::string> MergeTableNames(const MergeTables& tables);

// The personal clients of the stand-alone database: Qarn2027 and its 46 child tables.
const MergeTables& PersonalMergeTables();
// The trusts of the stand-alone database: TRUSTDetails and its 18 child tables.
const MergeTables& TrustMergeTables();
// The companies of the stand-alone company database: CompanyDetails and Adjustments.
const MergeTables& CompanyMergeTables();

// The columns a merged row gets as constants: a merged client is held by no one.
inline constexpr const char* kLockUserName = "UserName";
inline constexpr const char* kLockLastUserName = "LastUserName";
inline constexpr const char* kLockDateLastSaved = "DateLastSaved";

}  // namespace merge
