// Files whose text is stored in UTF-16, as another program may keep them.
#pragma once

#include <string>

namespace testing_support {

// Writes a new file at `to` holding the whole of the database at `from` (every table with
// its rows under their row ids and their values as stored, its indexes, triggers and
// views) with its text stored in UTF-16 (little-endian).
void copyInUtf16(const std::string& from, const std::string& to);

}  // namespace testing_support
