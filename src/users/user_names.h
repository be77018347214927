// User names as the suite compares them.
#pragma once

#include <string>

#include "common/ignoring_case.h"

namespace users {

// User names compare without regard to case.
inline bool SameUserName(const std::string& a, const std::string& b) { return common::EqualIgnoringCase(a, b); }

}  // namespace users
