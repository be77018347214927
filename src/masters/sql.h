// Pieces of the statements the masters' steps build. Only names of this program's tables
// and columns go into statement text; every value is a bound parameter.
#pragma once

#include <cstddef>
#include <string>

namespace masters {

// A table or column name in square brackets, as SQLite's dialect allows.
inline std::string Bracketed(const std::string& name) { return "[" + name + "]"; }

// A table of the file attached to the connection as `alias`: "[alias].[table]"; without an
// alias, "[table]" as the connection finds it.
inline std::string Qualified(const std::string& alias, const std::string& table) {
  return (alias.empty() ? "" : Bracketed(alias) + ".") + Bracketed(table);
}

// n parameter markers separated by commas: "?, ?, ?".
inline std::string Placeholders(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
  return s;
}

}  // namespace masters
