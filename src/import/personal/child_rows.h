// The nine child tables of a personal assessment and the insert statements that carry
// their rows forward, as data. Each statement runs on the database that holds the source
// rows and writes the target file, which the data-access layer attaches for it under an
// alias with the path bound as a parameter. The import of one assessment, the import of
// the whole database and its staging copies build their statements from the same table.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "dao/dao.h"

namespace imports::personal {

// One target column of a child-row statement and the value it receives.
struct ChildColumn {
  enum class Kind {
    ClientNumber,  // the copy number: the source's own DCLNO, or the new client number
    Carried,       // the source column of the same name
    Literal,       // a number literal (`value`); a text column stores its digits as text
    MovedFrom,     // the source column `value` of last year's table (its own column in the staging copy)
  };
  std::string name;
  Kind kind = Kind::Carried;
  std::string value;
};

struct ChildTable {
  std::string target;          // this year's table, and the staging table of the same name
  std::string lastYearSource;  // last year's table
  std::vector<ChildColumn> columns;
  std::vector<std::string> orderBy;  // source columns the copied rows are added in order of
};

// The nine tables in the order their statements run.
const std::vector<ChildTable>& ChildTables();

// The order in which a run empties the nine tables of the personal staging database.
const std::vector<std::string>& StagingTables();

// Where a statement reads its rows.
enum class ChildSource {
  LastYear,  // last year's personal database: only rows whose client is in last year's main
             // table and not marked deceased
  Staging,   // the staging database: every staged row
};

struct SqlStatement {
  std::string sql;
  std::vector<dao::Value> params;
};

// The statement that copies `table` into the table of the same name in the database
// attached as `targetAlias`. With a selection number only that client's rows are read;
// with a copy number the rows get it as their client number, otherwise they keep their own.
SqlStatement ChildInsert(const ChildTable& table, ChildSource source, const std::string& targetAlias,
                         std::optional<double> selectionNumber, std::optional<double> copyNumber);

}  // namespace imports::personal
