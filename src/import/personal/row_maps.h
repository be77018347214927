// The carried-forward main row of Qarn2027 and lump-sum row of IRP5IncDed, as data: one
// rule for every field the personal imports write, interpreted by one row writer. The
// import of one selected assessment and the import of the whole database share them;
// they differ only where their maps say so.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/names.h"
#include "dao/dao.h"

namespace imports::personal {

// Tables of the personal databases: last year's main table, this year's, the lump sums.
inline constexpr const char* kLastYearMainTable = common::names::PrevPersonalMainTable;
inline constexpr const char* kMainTable = common::names::PersonalMainTable;
inline constexpr const char* kLumpSumTable = "IRP5IncDed";
// Index of the client number: this year's main table, and the lump-sum table.
inline constexpr const char* kMainClientIndex = "PERSNUM";
inline constexpr const char* kLumpSumClientIndex = "indxDCLNO";

// Keep numbering: this year's main table was empty, every assessment keeps last year's
// client number. Append numbering: new numbers above the highest one there.
enum class Numbering { Keep, Append };

// How one field of a new row gets its value.
struct FieldRule {
  enum class Kind {
    Carried,              // the carried value of `source`, exactly as read (Null stays Null)
    PlusOne,              // the carried value of `source` plus 1; Null stays Null
    Constant,             // `value`
    ClientNumber,         // keep numbering: the carried value of `source`; append numbering: the new number
    CarriedWhenKeeping,   // keep numbering: the carried value of `source`; append numbering: `value`
    ConstantByNumbering,  // keep numbering: `value`; append numbering: `appendValue`
  };
  std::string field;
  Kind kind = Kind::Constant;
  std::string source;
  dao::Value value;
  dao::Value appendValue;
};
using RowMap = std::vector<FieldRule>;

// The values read from last year's files for one record, by name (without regard to case).
class CarriedRecord {
 public:
  void set(const std::string& name, const dao::Value& value);
  // 3265 (item not found) for a name that was not read.
  const dao::Value& get(const std::string& name) const;

 private:
  struct Less {
    bool operator()(const std::string& a, const std::string& b) const;
  };
  std::map<std::string, dao::Value, Less> values_;
};

// Where the lump-sum read keeps the client number of the lump-sum row.
inline constexpr const char* kLumpSumKey = "IRP5IncDed.DCLNO";

// The main row of one selected assessment: 239 fields, the 66 carried ones first in the
// order of the source query.
const RowMap& SelectedAssessmentMainRow();
// The main row of the whole-database import: the same, except that PERS8 is always 0
// (last year's Pers8 is then not read).
const RowMap& WholeDatabaseMainRow();
// The lump-sum row: 144 fields; DCLNO by the numbering, MaxNum and the history of 2010
// to 2026 from the lump-sum read, everything of this year 0 or one blank.
const RowMap& LumpSumRow();

// The 51 history columns of the lump-sum row, 2010 to 2026, each year's three in turn.
const std::vector<std::string>& LumpSumHistoryColumns();

// The source columns of a map's carried rules, in map order, each once.
std::vector<std::string> CarriedColumns(const RowMap& map);

// The source query on last year's main table: the carried columns of `map`, then
// " FROM [Qarn2026] WHERE " and `condition` (with its own order clause).
std::string MainRowQuery(const RowMap& map, const std::string& condition);

// Copies the named columns of the current record of `source` into `record`.
void ReadCarried(const dao::Recordset& source, const std::vector<std::string>& columns, CarriedRecord& record);

// Seeks last year's lump-sum row of `clientNumber` on the recordset's current index.
// Found: its DCLNO, its 51 history values as they are, and MaxNum 1. Not found: the
// client number, 0 for every history value, and `maxNumWhenMissing`.
void ReadLumpSumValues(dao::Recordset& lastYearLumpSums, const dao::Value& clientNumber,
                       const dao::Value& maxNumWhenMissing, CarriedRecord& record);

// Adds one row to `target` with every field of `map` set, and saves it; under append
// numbering the row's client number is `newClientNumber`. A refused value or save passes
// to the caller with nothing saved.
void WriteRow(dao::Recordset& target, const RowMap& map, const CarriedRecord& record, Numbering numbering,
              const dao::Value& newClientNumber);

}  // namespace imports::personal
