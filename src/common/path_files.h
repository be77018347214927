// The path files of the program folder: one line of double-quoted paths separated by
// commas, ended by CR LF. The suite's other programs read them too, so the format stays
// as it is: it has no way to write a double quote inside a path, and a path holding one is
// refused when it is chosen.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/sys_admin_form.h"
#include "ui/host.h"

namespace common {

constexpr const char* kSysPathFile = "DBSysPath.txt";
constexpr const char* kMasterPathFile = "DBMPath.Txt";

// The titles of the refusal of a path that no path file can hold, and of the report of a
// path file that was not written as it should be.
constexpr const char* kPathNotUsableTitle = "Path not usable";
constexpr const char* kPathFileNotWrittenTitle = "Path file not written";
// ... and of one written whole and put in place that could not be read back to check it.
constexpr const char* kPathFileNotReadBackTitle = "Path file not read back";

// The whole text of a file; nothing when it is missing or cannot be read as a small
// file (see ReadSmallFile: a pipe, a device, a folder, a file larger than any path file).
std::optional<std::string> readTextFile(const std::string& path);

// The fields of a path file's text, in order. Blanks and line ends before a field are
// skipped; a quoted field runs to the next double quote (commas inside belong to it); an
// unquoted field runs to the next comma or line end. A UTF-8 byte-order mark at the start
// is passed over.
std::vector<std::string> parsePathFields(const std::string& text);

// The file `name` in the folder of `path`: the file of exactly that name when there is
// one, else one whose name matches without regard to case, else the exact name.
std::string FileBeside(const std::string& path, const std::string& name);

// Whether a path file can hold the path: it holds no double quote. Every other byte
// (commas, blanks at either end, line ends, bytes that are no UTF-8) reads back as written.
bool fitsPathFile(const std::string& path);

// Writes the paths in double quotes, separated by commas, and CR LF. False on failure;
// a path that no path file can hold, or a path file that is no regular file (a pipe, a
// folder), is a failure, and the file is then left untouched. The file is written whole or
// not at all (common::WriteFileWhole): a failure part-way leaves the former one as it was.
bool writePathFile(const std::string& path, const std::vector<std::string>& paths);

// Removes the hidden temporary files a write of the path file at `path` (or of the file a
// link there leads to) stopped part-way left beside it: plain files of this account under
// the name such a write gives them, and nothing else (a link of that name is neither
// followed nor removed, another account's file is its own). writePathFile does so first.
void tidyPathFileLeftovers(const std::string& path);

// Writes the path file and reads it back. When it cannot be written or does not read back
// exactly as written, says so in a message box and gives false; one written and put in
// place whose read-backs both failed is told as not read back, not as not written.
bool savePathFile(ui::Host& host, const std::string& path, const std::vector<std::string>& paths);

// The path of the file itself where `path` names a link to it (a link put beside the
// databases, or a name such as /proc/PID/fd/N a dialog may be given): the links followed
// to the file's own name in its own folder, where the files kept beside it are. The path
// as given where it names no link, or a link that cannot be read or leads to no regular
// file (which is then named as chosen where it is refused).
std::string FileItself(const std::string& path);

// Why a chosen path cannot be used, as the end of a sentence: a link that leads to a file with no name of its own in a folder (one removed
// while a program holds it open, reached as /proc/PID/fd/N), where no file kept beside it
// can be, and which is gone once that program closes it. Nothing for any other path. Every
// place a file is chosen asks it.
std::optional<std::string> NoNameOfItsOwn(const std::string& path);

// Shows the form's file dialog to open a file whose path goes into a path file, as set
// up by the caller. A chosen link is taken as the path of the file it leads to, so that
// the files kept beside it are looked for beside the file itself. A chosen path that no
// path file can hold, or a link to a file that has no name of its own in a folder (one
// removed while a program holds it open, /proc/PID/fd/N), is refused with a message and
// the dialog comes again, with the file name it had before. False when it was cancelled.
// The chosen path is looked at on the host's worker, as work of the job (ui::Host::runWork).
bool chooseFileForPathFile(SysAdminForm& form);

}  // namespace common
