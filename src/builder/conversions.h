// Data steps on the master databases: the conversions the start-up runs after building or
// upgrading the personal master, and repairs of rows an administrator can run by hand.
#pragma once

#include <string>

namespace builder {

// Moves the contents of the old fund contribution fields (before version 1) into the
// fields of the current layout, in PFCC, ProvFund4003 and RACC. An empty table is skipped.
void ConvertFundContributions(const std::string& personalDBPath);

// Gives HeadFoot a row of empty header and footer lines when it has none.
void AddBlankHeadFoot(const std::string& personalDBPath);

// Null-to-zero repairs of the personal master.
void FixNullIRP5Total(const std::string& personalDBPath);
void FixNullLocDivTaxFree(const std::string& personalDBPath);
void FixNullEmployer4475(const std::string& personalDBPath);

// Gives the tracking fields of every trust whose ProvTaxPaidTrusts1 is Null their empty values.
void ResetTrustTracking(const std::string& trustDBPath);

}  // namespace builder
