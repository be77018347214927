// Data steps on the master databases: the conversions the start-up runs after building or
// upgrading the personal master, and repairs of rows an administrator can run by hand.
#pragma once

#include <string>

#include "dao/dao.h"

namespace masters {

// Moves the contents of the old fund contribution fields (before version 1) into the
// fields of the current layout, in PFCC, ProvFund4003 and RACC. An empty table is skipped.
// Given the open master, it is part of the transaction the caller holds it in.
void ConvertFundContributions(const std::string& personalPath);
void ConvertFundContributions(dao::Database& personal);

// Whether the personal master's HeadFoot holds a row (false where the table is not there).
bool HasHeadFootRow(dao::Database& personal);
// Gives HeadFoot a row of empty header and footer lines when it has none; a failure passes
// to the caller (inside the caller's transaction, which then writes nothing).
void AddBlankHeadFoot(dao::Database& personal);

// Null-to-zero repairs of the personal master.
void FixNullLocDivTaxFree(const std::string& personalPath);
void FixNullEmployer4475(const std::string& personalPath);

// Gives the tracking fields of every trust whose ProvTaxPaidTrusts1 is Null their empty values.
void ResetTrustTracking(const std::string& trustPath);

}  // namespace masters
