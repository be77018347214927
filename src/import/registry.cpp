#include "import/registry.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <utility>

#include "import/personal/personal_import.h"
#include "import/trust/trust_import.h"

namespace imports {

namespace {

using Table = std::map<std::pair<ImportButton, std::string>, ImportProcedure>;

Table& table() {
  static Table procedures;
  return procedures;
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

}  // namespace

void RegisterImport(ImportButton button, const std::string& kind, ImportProcedure procedure) {
  auto key = std::make_pair(button, upper(kind));
  if (procedure)
    table()[key] = std::move(procedure);
  else
    table().erase(key);
}

const ImportProcedure* FindImport(ImportButton button, const std::string& kind) {
  auto it = table().find(std::make_pair(button, upper(kind)));
  return it == table().end() ? nullptr : &it->second;
}

void RegisterImports() {
  personal::RegisterPersonalImports();
  trust::RegisterTrustImports();
}

}  // namespace imports
