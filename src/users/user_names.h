// User names as the suite compares them.
#pragma once

#include <cctype>
#include <string>

namespace users {

// User names compare without regard to case.
inline bool SameUserName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace users
