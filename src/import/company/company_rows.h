// The carried-forward row of CompanyDetails, as data: one rule for each of the 117 fields
// a company import writes (the client number, the 64 particulars carried from last year's
// row and the 52 tax and tracking fields that start again). The same table builds the
// query on last year's file, names the columns the load keeps and drives the row writer.
#pragma once

#include "common/names.h"
#include "dao/dao.h"
#include "masters/row_copy.h"

namespace imports::company {

using masters::CarriedRecord;
using masters::Numbering;
using masters::RowMap;

// The main table of both company master databases, its client number and the index
// that orders it.
inline constexpr const char* kCompanyTable = common::names::CompanyMainTable;
inline constexpr const char* kClientColumn = "CDCLNO";
inline constexpr const char* kClientIndex = "CDCLNOIndex";
// The financial year-end, a day number held in a Double field.
inline constexpr const char* kYearEndColumn = "vdtCompFinYearEndDate";

// CDCLNO by the numbering, then the 64 carried columns in the order last year's row is
// read, then the 52 resets.
const RowMap& CompanyCarryForwardRow();

// The financial year-end one year on: the same day and month of the next year, a
// 29 February becoming the 28th. A time of day is kept. A number outside the dates the
// engine knows (1 January 100 to 31 December 9999) is no day and stays as it is.
double FinancialYearEndNextYear(double dayNumber);
// The same for a value as read: a Null stays Null, any other value becomes a Double.
// A text that does not read as a number raises 3421.
dao::Value FinancialYearEndNextYear(const dao::Value& lastYear);

}  // namespace imports::company
