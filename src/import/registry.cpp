/*
 * Keeps one map from a pair of button and import kind to the procedure that pair starts. Each
 * kind's register function fills it through RegisterImport, and FindImport looks the pair up.
 */
#include "import/registry.h"

#include <map>
#include <utility>

#include "import/company/company_import.h"
#include "import/personal/personal_import.h"
#include "import/trust/trust_import.h"

namespace imports {

namespace {

using Table = std::map<std::pair<ImportButton, common::PrevYearImport>, ImportProcedure>;

// A function-local static, so the map exists before the first registration, whatever order static
// objects start in.
Table& table() {
  static Table procedures;
  return procedures;
}

}  // namespace

void RegisterImport(ImportButton button, common::PrevYearImport kind, ImportProcedure procedure) {
  auto key = std::make_pair(button, kind);
  if (procedure)
    table()[key] = std::move(procedure);
  else
    table().erase(key);
}

const ImportProcedure* FindImport(ImportButton button, common::PrevYearImport kind) {
  auto it = table().find(std::make_pair(button, kind));
  return it == table().end() ? nullptr : &it->second;
}

void RegisterImports() {
  personal::RegisterPersonalImports();
  company::RegisterCompanyImports();
  trust::RegisterTrustImports();
}

}  // namespace imports
