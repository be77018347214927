// Carrying last year's trusts forward into this year's trust master database: one selected
// trust, or every trust of last year's trust database. Each run writes this year's trust
// master whole or not at all: its rows, child rows, tidy-ups and lock-field normalisation
// are one transaction, and a failure leaves the file as it was before the run.
#pragma once

#include "common/sys_admin_form.h"

namespace imports::trust {

// Messages of the trust imports (OK only, no icon).
inline constexpr const char* kLastYearNotFoundText =
    "The Qarnel 2026 (QarnTrust2026Lan.Mdb) cannot be found.  Please refer to the help for information!";
inline constexpr const char* kLastYearNotFoundTitle = "File not found";
inline constexpr const char* kLastYearEmptyText = "The Qarnel 2026 database is empty!";

// "&Import a selected assessment" with the import kind trust. With no row of lstPrevYear
// clicked, puts the focus on the list and ends. Otherwise carries the selected trust of
// last year's trust database (PrevDBPath) forward into TrustDBPath: its main row and a
// fresh income and expenditure row (keep numbering into an empty TRUSTDetails, append
// numbering otherwise), its beneficiaries, rental properties and capital-gains assets;
// marks its rental income, removes its sold assets, fills in missing lock values and
// reports "The Transfer has been completed.". Rows that could not be carried, and lock
// fields left because other users have the file open, are reported after that. Any other
// failure is reported with the engine's number, its description and the phase of the run;
// this year's trust master is then as it was. The page's controls are disabled meanwhile.
void ImportSelectedTrustAssessment(common::SysAdminForm& form);

// "&Import Complete Database" with the import kind trust: the same for every trust of
// last year's trust database numbered above 0. Under append numbering the child rows go
// through the trust staging database (TrustStagingDBPath, rebuilt when it cannot be
// opened), where they move from each trust's old number to its new one.
void ImportWholeTrustDatabase(common::SysAdminForm& form);

// Registers both with the previous-year page's import buttons under the kind "TI".
void RegisterTrustImports();

}  // namespace imports::trust
