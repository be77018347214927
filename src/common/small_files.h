// The small text files of the program folder (the path files, the settings file), read by
// the program's one reader of small files (dao/small_files.h): only a regular file, and
// only up to a size none of them reaches.
#pragma once

#include <string>

#include "dao/small_files.h"

namespace common {

using SmallFile = dao::SmallFile;

// Reads the file at path (dao::readSmallFile, following a link). Missing when there is
// nothing of that name (or its folder is missing); Unreadable when something is there that
// is not a regular file, is larger than 64 KB (dao::kSmallFileLimit), or cannot be opened
// or read.
inline SmallFile ReadSmallFile(const std::string& path) { return dao::readSmallFile(path); }

// The text after a UTF-8 byte-order mark at its start, as some editors save it.
inline std::string WithoutByteOrderMark(std::string text) {
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  return text;
}

}  // namespace common
