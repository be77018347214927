// Building and reading table definitions in tests: a plain field to create a table with,
// and the names of a table's fields and indexes in their order.
#pragma once

#include <string>
#include <vector>

#include "dao/dao.h"

namespace testing_support {

// A field of the given type and size, neither required nor with a default.
inline dao::FieldDef field(const std::string& name, dao::Type type, int size = 0) {
  dao::FieldDef f;
  f.name = name;
  f.type = type;
  f.size = size;
  return f;
}

inline std::vector<std::string> fieldNames(const dao::TableDef& def) {
  std::vector<std::string> names;
  for (const auto& f : def.fields) names.push_back(f.name);
  return names;
}

inline std::vector<std::string> indexNames(const dao::TableDef& def) {
  std::vector<std::string> names;
  for (const auto& i : def.indexes) names.push_back(i.name);
  return names;
}

}  // namespace testing_support
