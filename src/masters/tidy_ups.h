// The tidy-ups the imports run on this year's master databases once they have written
// their rows: sold capital-gains assets are removed, and trusts with rental properties
// are marked as itemising their rental income. Each works either in the master a run has
// open, or on a path: then it opens the master database itself (shared) and closes it
// again before it returns. None shows a message; each passes a failure of the
// data-access layer on to its caller as dao::Error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dao/dao.h"

namespace masters {

// For each of the given clients of the personal master database at `personalPath`: walks
// the client's capital-gains assets (CGTDetails) in asset-number order, deletes every
// sold asset (sale date above NoDateNumber) with its cost lines, numbers the remaining
// assets 1, 2, 3, ... with their cost lines following them, and, when an asset was sold,
// sets the asset count of the remaining rows and the client's flag ICGT (1 while assets
// remain, 0 otherwise). A client without a sold asset keeps its count and its flag.
// Clients not in the list are not touched. The work is one transaction. Returns the
// number of sold assets removed.
std::int64_t PurgeSoldCGTAssets(const std::string& personalPath, const std::vector<double>& clientNumbers);
// The same in the personal master a run has open (and holds in its transaction, which the
// tidy-up joins).
std::int64_t PurgeSoldCGTAssets(dao::Database& personal, const std::vector<double>& clientNumbers);

// The same on the trust master database at `trustPath`: TrustCGTDetails, its cost lines
// and the flag ItemiseCapGain of TRUSTIncExpend.
std::int64_t PurgeSoldTrustCGTAssets(const std::string& trustPath, const std::vector<double>& clientNumbers);
// The same in the trust master a run has open (and holds in its transaction, which the
// tidy-up joins).
std::int64_t PurgeSoldTrustCGTAssets(dao::Database& trust, const std::vector<double>& clientNumbers);

// Sets ItemiseRentalInc of TRUSTIncExpend to 1 for each of the given trusts of the trust
// master database at `trustPath` that has a row in TrustPropRentDetails; never sets it to
// 0. Trusts not in the list are not touched. Returns the number of income rows it set
// (those set already included).
std::int64_t MarkTrustRentalIncome(const std::string& trustPath, const std::vector<double>& clientNumbers);
// The same in the trust master a run has open (and holds in its transaction).
std::int64_t MarkTrustRentalIncome(dao::Database& trust, const std::vector<double>& clientNumbers);

}  // namespace masters
