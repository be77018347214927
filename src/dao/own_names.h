// The names this program makes for its own files beside another file, and the one place
// such a file is made. Kept in the data layer, the lowest layer that writes beside a
// database (its repair's scratch files), so that every part of the program makes and
// recognises these names through the same code.
#pragma once

#include "dao/engine_files.h"

#include <string>
#include <vector>

namespace dao {

// The mark of the names this program makes for its own files beside another file: "." +
// that file's name + the mark + six random letters or digits.
inline constexpr const char* kOwnNameMark = ".sysadmin~";

// The forms of those names, each with a mark of its own, so that each mechanism knows its
// own files and no other: scratch files (the repair's, a copy's temporary file) carry
// kOwnNameMark; the copies a swap of a set of files puts in place carry ".sysadmin-new~",
// and the former files it keeps aside meanwhile ".sysadmin-old~"; the record a repair keeps
// beside a database while it puts the rebuilt file in place ".sysadmin-repair~".
enum class OwnForm { Scratch, SwapCopy, SwapFormer, RepairRecord };
const char* ownMark(OwnForm form);

// Makes a new, empty file beside `target` under a name of its own (a hidden name made
// from the target's, with the mark of `form`), exclusively and without following a link,
// with the permissions `mode`. Its path goes in `path`; the answer is the file, open for
// reading and writing, or none with errno set (and `path` left as it was).
Descriptor createFileBeside(const std::string& target, unsigned mode, std::string& path, OwnForm form = OwnForm::Scratch);

// Whether `entry` (a bare file name) is one of the names createFileBeside makes in `form`
// beside a file named `name`, or a name of any form beside such a file, or the journal or
// lock file the data layer keeps beside one of those: "." + name + the form's mark and six
// letters or digits, then once more a mark and six letters or digits or not, with
// "-journal" or ".ldb" after it or not. The name compares without regard to case; the
// marks exactly.
bool isOwnNameBeside(const std::string& entry, const std::string& name, OwnForm form = OwnForm::Scratch);

// Whether a plain file of the running account is at `path` (a link is not followed): the
// only kind of file the program removes or puts back among the names it makes.
bool isOwnPlainFile(const std::string& path);

// The names of `form` that createFileBeside made beside `path` and that stand in its folder
// (whatever file each names, whoever owns it), in order.
std::vector<std::string> ownNamesBeside(const std::string& path, OwnForm form);

}  // namespace dao
