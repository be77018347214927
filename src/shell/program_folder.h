// The program folder: the folder the executable is in, exactly as the bytes of its name,
// whatever their encoding. The path files and, on a first start, the databases are kept
// there.
#pragma once

#include <optional>
#include <string>

namespace shell {

// The folder of an executable's path: everything before its last "/" ("/" for a program
// in the root folder; "." for a bare file name).
std::string ProgramFolderOf(const std::string& executablePath);

// The path of this process's executable as the system gives it (/proc/self/exe); nothing
// when it cannot be read.
std::optional<std::string> ExecutablePath();

}  // namespace shell
