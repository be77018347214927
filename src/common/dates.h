// Date values the program writes, as day serials counted from 30 December 1899.
#pragma once

namespace common {

constexpr double NoDate = -36522;         // 1 January 1800: no date set in a tracking date
constexpr double NoAssessDate = -36523;   // 31 December 1799: reset assessment dates
constexpr double NoDateNumber = -693959;  // no date in a date held as a number
constexpr double TaxYearStart = 46082;    // 1 March 2026
constexpr double TaxYearEnd = 46446;      // 28 February 2027

}  // namespace common
