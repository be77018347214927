// The rows a trust carries into the new year, as data for the row-copy engine: the main
// row of TRUSTDetails, the fresh income and expenditure row of TRUSTIncExpend, and the
// seven child tables with the columns each resets. The import of one selected trust and
// the import of the whole trust database write the same rows.
#pragma once

#include <string>
#include <vector>

#include "common/names.h"
#include "dao/dao.h"
#include "masters/row_copy.h"

namespace imports::trust {

using masters::CarriedRecord;
using masters::ChildTable;
using masters::RowMap;

// The main table of the trust databases (last year's and this year's), its client number
// and the index this year's numbering reads the highest number from.
inline constexpr const char* kMainTable = common::names::TrustMainTable;
inline constexpr const char* kClientColumn = "TDCLNO";
inline constexpr const char* kClientIndex = "TDCLNOIndex";
// One row per trust of the year's income and expenditure.
inline constexpr const char* kIncomeTable = "TRUSTIncExpend";
// Last year's capital gain, read with the trust; it becomes this year's loss brought forward.
inline constexpr const char* kCapGainColumn = "TrustCapGain";
// Where a record keeps the loss brought forward worked out from last year's capital gain.
inline constexpr const char* kLossBroughtForward = "CGLossPrevYear";

// TRUSTDetails: the client number (by the numbering), the 45 particulars and amounts as
// last year held them, the three dates held as numbers reset to NoDateNumber, and the 47
// tracking fields empty (0, NoDate or ""). The lock fields and CGLossNextYear are not
// written. Its carried columns, in order, are the columns of last year's main-row query.
const RowMap& TrustMainRow();

// TRUSTIncExpend: the client number, every amount and flag 0, and CGLossPrevYear the
// loss brought forward of the record.
const RowMap& TrustIncomeRow();

// Half of last year's capital gain when it was a loss (below 0); 0 for a gain, no loss or
// no value at all.
dao::Value LossBroughtForward(const dao::Value& lastYearCapGain);

// The seven child tables in the order their statements run: beneficiaries, rental
// properties (this tax year's dates, the year's amounts 0), capital-gains assets and
// their four kinds of cost lines. Each keeps its name from last year to this year.
const std::vector<ChildTable>& TrustChildTables();

// The client number TDCLNO, and last year's trusts carried by the whole-database import:
// those numbered above 0. Under append numbering child rows of any other number stay
// behind (they would keep last year's number); under keep numbering every row goes.
const masters::ClientKey& TrustClientKey();

// The order in which a run empties the seven tables of the trust staging database.
const std::vector<std::string>& TrustStagingTables();

}  // namespace imports::trust
