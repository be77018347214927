// The small text files of the program folder (the path files, the settings file), read so
// that nothing put in their place can stall the program: a file is read only when it is a
// regular file, and only up to a size none of them reaches. A named pipe is never waited
// on, and a link to a device that never ends is never read.
#pragma once

#include <cstddef>
#include <string>

namespace common {

// More than any path file or settings file holds.
inline constexpr std::size_t kSmallFileLimit = 64 * 1024;

struct SmallFile {
  enum class State { Read, Missing, Unreadable };
  State state = State::Missing;
  std::string text;     // Read: the whole text
  std::string problem;  // Unreadable: what is wrong, as "it is a named pipe, not a file"
};

// Reads the file at path. Missing when there is nothing of that name (or its folder is
// missing); Unreadable when something is there that is not a regular file, is larger
// than `limit` (kSmallFileLimit unless told), or cannot be opened or read.
SmallFile ReadSmallFile(const std::string& path, std::size_t limit = kSmallFileLimit);

// The text after a UTF-8 byte-order mark at its start, as some editors save it.
std::string WithoutByteOrderMark(std::string text);

}  // namespace common
