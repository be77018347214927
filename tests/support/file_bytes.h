// What a file holds, read by a child process, so that a test's read never lets go of the
// locks its own connections hold on the file (closing any descriptor of a file lets go of
// every POSIX lock the process holds on it).
#pragma once

#include <string>

namespace testing_support {

std::string FileBytes(const std::string& path);
// Writes what `from` holds into a new file `to`.
void CopyFileBytes(const std::string& from, const std::string& to);

}  // namespace testing_support
