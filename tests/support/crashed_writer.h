// Another program that dies in the middle of a transaction, as a crashed workstation
// leaves a database: what it wrote stays where it wrote it, with its journal or log
// beside the file.
#pragma once

#include <string>

namespace testing_support {

// Runs `sql` (which begins a transaction and leaves it open) on the file through plain
// SQLite in a child process, which then ends without a commit or a close. Whether the
// statements ran.
bool DieMidTransaction(const std::string& path, const std::string& sql);

}  // namespace testing_support
