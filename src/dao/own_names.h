// The names this program makes for its own files beside another file, and the one place
// such a file is made. Kept in the data layer, the lowest layer that writes beside a
// database (its repair's scratch files), so that every part of the program makes and
// recognises these names through the same code.
#pragma once

#include <string>

namespace dao {

// The mark of the names this program makes for its own files beside another file: "." +
// that file's name + the mark + six random letters or digits.
inline constexpr const char* kOwnNameMark = ".sysadmin~";

// Makes a new, empty file beside `target` under a name of its own (a hidden name made
// from the target's, with the mark above), exclusively and without following a link, with
// the permissions `mode`. Its path goes in `path`; the answer is the file, open for reading
// and writing, or -1 with errno set (and `path` left as it was).
int createFileBeside(const std::string& target, unsigned mode, std::string& path);

// Whether `entry` (a bare file name) is one of the names createFileBeside makes beside a
// file named `name`, or beside such a file, or the journal or lock file the data layer
// keeps beside one of those: "." + name + the mark and six letters or digits, once or
// twice over, with "-journal" or ".ldb" after it or not. The name compares without regard
// to case; the mark exactly.
bool isOwnNameBeside(const std::string& entry, const std::string& name);

// Whether a plain file of the running account is at `path` (a link is not followed): the
// only kind of file the program removes or puts back among the names it makes.
bool isOwnPlainFile(const std::string& path);

}  // namespace dao
