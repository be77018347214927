// The path files of the program folder: one line of double-quoted paths separated by
// commas, ended by CR LF.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace common {

constexpr const char* kSysPathFile = "DBSysPath.txt";
constexpr const char* kMasterPathFile = "DBMPath.Txt";

// The whole text of a file; nothing when it cannot be opened for reading.
std::optional<std::string> readTextFile(const std::string& path);

// The fields of a path file's text, in order. Blanks and line ends before a field are
// skipped; a quoted field runs to the next double quote (commas inside belong to it); an
// unquoted field runs to the next comma or line end.
std::vector<std::string> parsePathFields(const std::string& text);

// The file `name` in the folder of `path`: the file of exactly that name when there is
// one, else one whose name matches without regard to case, else the exact name.
std::string FileBeside(const std::string& path, const std::string& name);

// Writes the paths in double quotes, separated by commas, and CR LF. False on failure.
bool writePathFile(const std::string& path, const std::vector<std::string>& paths);

}  // namespace common
