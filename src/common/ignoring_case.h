// Names compared as the suite compares them: without regard to the case of ASCII letters.
#pragma once

#include <string>

#include "dao/ascii.h"

namespace common {

inline bool EqualIgnoringCase(const std::string& a, const std::string& b) {
  return dao::ascii::iequals(a, b);
}

}  // namespace common
