// Names compared as the suite compares them: without regard to the case of ASCII letters.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>

namespace common {

inline bool EqualIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace common
