// Data steps on the master databases: the conversions the start-up runs after building or
// upgrading the personal master, and repairs of rows an administrator can run by hand.
#pragma once

#include <string>

namespace masters {

// Moves the contents of the old fund contribution fields (before version 1) into the
// fields of the current layout, in PFCC, ProvFund4003 and RACC. An empty table is skipped.
void ConvertFundContributions(const std::string& personalPath);

// Gives HeadFoot a row of empty header and footer lines when it has none.
void AddBlankHeadFoot(const std::string& personalPath);

// Null-to-zero repairs of the personal master.
void FixNullIRP5Total(const std::string& personalPath);
void FixNullLocDivTaxFree(const std::string& personalPath);
void FixNullEmployer4475(const std::string& personalPath);

// Gives the tracking fields of every trust whose ProvTaxPaidTrusts1 is Null their empty values.
void ResetTrustTracking(const std::string& trustPath);

}  // namespace masters
