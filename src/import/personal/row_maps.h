// The carried-forward main row of Qarn2027 and lump-sum row of IRP5IncDed, as data for
// the row writer of the row-copy engine (masters/row_copy.h): one rule for every field
// the personal imports write. The import of one selected assessment and the import of
// the whole database share them; they differ only where their maps say so.
#pragma once

#include <string>
#include <vector>

#include "common/names.h"
#include "dao/dao.h"
#include "masters/row_copy.h"

namespace imports::personal {

using masters::CarriedRecord;
using masters::FieldRule;
using masters::Numbering;
using masters::RowMap;

// Tables of the personal databases: last year's main table, this year's, the lump sums.
inline constexpr const char* kLastYearMainTable = common::names::PrevPersonalMainTable;
inline constexpr const char* kMainTable = common::names::PersonalMainTable;
inline constexpr const char* kLumpSumTable = "IRP5IncDed";
// Index of the client number of this year's main table.
inline constexpr const char* kMainClientIndex = "PERSNUM";

// Where the lump-sum read keeps the client number of the lump-sum row.
inline constexpr const char* kLumpSumKey = "IRP5IncDed.DCLNO";

// The main row of one selected assessment: 239 fields, the 66 carried ones first in the
// order of the source query.
const RowMap& SelectedAssessmentMainRow();
// The main row of the whole-database import: the same, except that PERS8 is always 0
// (last year's Pers8 is then not read).
const RowMap& WholeDatabaseMainRow();
// The lump-sum row: 144 fields; DCLNO by the numbering, MaxNum and the history up to last
// year from the lump-sum read, everything of this year 0 or one blank.
const RowMap& LumpSumRow();

// The 51 history columns of the lump-sum row, 2010 to last year, each year's three in turn.
const std::vector<std::string>& LumpSumHistoryColumns();

// The query on last year's lump-sum rows: DCLNO, then each history column read as it is
// stored whatever its column declares (masters::CarriedColumnRead), " FROM [IRP5IncDed] "
// (of the file attached as `alias`, when given) and `rest` (its condition and order).
std::string LumpSumQuery(const std::string& rest, const std::string& alias = {});

// The lump-sum values of a record. With last year's lump-sum row (the current row of
// `lastYearRow`): its DCLNO, its 51 history values as they are, and MaxNum 1. Without
// (null): the client number, 0 for every history value, and `maxNumWhenMissing`. A run
// of many records passes `history`, a reader of the history columns on `lastYearRow`'s
// recordset, so that their places are found once.
void SetLumpSumValues(const dao::Recordset* lastYearRow, const dao::Value& clientNumber,
                      const dao::Value& maxNumWhenMissing, CarriedRecord& record,
                      masters::CarriedReader* history = nullptr);

// Sets the record's lump-sum values from last year's lump-sum row of `clientNumber` in
// `lastYear` (the first of that number, as a seek on its index finds it), or from
// nothing when there is none. The history values are read as they are stored, whatever
// their columns declare (masters::CarriedColumnRead), as a whole import reads them. With
// `alias`, last year's file is the one attached to `lastYear` under that name.
void ReadLumpSumValues(dao::Database& lastYear, const dao::Value& clientNumber, const dao::Value& maxNumWhenMissing,
                       CarriedRecord& record, const std::string& alias = {});

}  // namespace imports::personal
