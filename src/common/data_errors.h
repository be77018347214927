// How a handler tells the administrator what the data-access layer could not do: a
// failure no step handles itself, databases that another workstation holds open, and rows
// that a statement selected but could not write. Workers return or raise these; only
// handlers show them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/master_paths.h"
#include "dao/dao.h"
#include "ui/host.h"

namespace common {

inline constexpr const char* kDataErrorTitle = "Database error";
inline constexpr const char* kHeldElsewhereTitle = "Database in use";
inline constexpr const char* kNotOpenedTitle = "Database not opened";
inline constexpr const char* kRowsLeftOutTitle = "Rows not carried forward";

// "Error N: description", the line every report of a data-access failure shows; a long
// path in the description is shortened (PathsShortenedIn). Damage met in a database the
// error names (3343 on a file that begins as a database) adds DamageText, a full disk
// RoomText.
std::string DataErrorText(const dao::Error& error);
std::string DataErrorText(const dao::Error& error, const MasterPaths& paths);

// The line that names the damaged database of a 3343 (PathForMessage), and, given this
// year's paths, says what mends it: for a master in which the damage was noted, that the
// next start of the program rebuilds it (close the program and start it again); for the
// system database, that the start does not rebuild it; for the personal staging
// database, that the next import makes it again; for any other file (last year's, a
// stand-alone or backup file), that the program does not repair it. Empty for any other
// error.
std::string DamageText(const dao::Error& error, const MasterPaths* paths);

// For a write refused for want of space (3026) whose error names where (a file, or the
// temporary folder): the line that names it, the disk (folder) that is full and how much
// room is left on it, and says to make room. Empty for any other error.
std::string RoomText(const dao::Error& error);

// The message of a job whose commit reported an error that leaves it unknown whether the
// change is in the file (dao::Error::savedNotKnown): "It is not known whether <what> was
// saved: saving it reported an error, and <file> could not be read afterwards to tell." (or,
// for a file without the layer's marks, "… <file> holds no mark of this program's saves to
// tell it by …"),
// the error, then "Before <again>, look in <file> whether <lookFor>." The file is the one
// the error names.
std::string SavedNotKnownText(const dao::Error& error, const std::string& what, const std::string& again,
                              const std::string& lookFor, const MasterPaths& paths);
// Its first two lines, for a caller that says itself what comes next: "It is not known
// whether <what> was saved: ...", then the error.
std::string SavedNotKnownLines(const dao::Error& error, const std::string& what, const MasterPaths& paths);

// The message of a job whose commit reported an error after its change was in the file
// (dao::Error::writtenAnyway): "<done>: the database holds the change, although saving it
// reported an error:", then the error.
std::string SavedAllTheSameText(const dao::Error& error, const std::string& done, const MasterPaths& paths);

// Shows DataErrorText(error, paths), OK only, with the exclamation icon, under the title
// "Database error"; a database held elsewhere that the error names is shown as
// ReportHeldElsewhere shows it instead.
void ReportDataError(ui::Host& host, const dao::Error& error, const MasterPaths& paths);

// True when the error is 3343 naming its database: that database is damaged (or is no
// database), which concerns it alone, so a pass over several databases goes on with the
// others.
bool IsDamage(const dao::Error& error);

// True when the error (or the number) means that another program or workstation holds the
// file open, so that an exclusive open was refused.
bool IsHeldElsewhere(const dao::Error& error);
bool IsHeldElsewhere(int number);

// When the error is a database held elsewhere and names it: shows the "Database in use"
// message naming it ("could not be used") and gives true. Otherwise shows nothing.
bool ReportIfHeldElsewhere(ui::Host& host, const dao::Error& error);

// Names, in one message, the databases that could not be opened because they are held
// open elsewhere (each path as PathForMessage shows it); `what` ends its first line ("were
// not cleared", "could not be read"). Nothing is shown for an empty list. A database whose
// lock file the account can neither open nor make (a folder it may not write) is refused
// as one held elsewhere although nobody need hold it: such databases are named in a
// message of their own ("Database not opened"), each with that reason, before it.
// `remedy` is the last line of the message of the databases held elsewhere.
void ReportHeldElsewhere(ui::Host& host, const std::vector<std::string>& paths, const std::string& what,
                         const std::string& remedy = "Close the program on the other workstations and try again.");

// Why a file or folder could not be used, for a message that names it: the reason, as
// the end of a sentence ("it is not there", "the account may not write in its folder
// /srv/qarnel", "another program or workstation holds it open", "it is damaged", "it is
// not a database of this program"), and what to do next, as a sentence. `number` is the
// failure's number: a file number (file_copy.h) or one of the data-access layer. What the
// number leaves open (the file or its folder, permission or a file in use) is told from
// what is at `path` now; `writing` says whether the file was to be written (a permission
// then concerns writing, else reading).
struct FileProblem {
  std::string reason;
  std::string remedy;
};
FileProblem ProblemWith(const std::string& path, int number, bool writing);
// "<path>: <reason>. <remedy>", the path as PathForMessage shows it.
std::string ProblemLine(const std::string& path, int number, bool writing);

// Rows of one table that a statement selected but could not write.
struct RowsLeftOut {
  std::string table;
  std::int64_t rows = 0;
};

// Adds `more` to `into`, table by table: the rows of a table already in `into` are added
// to its count, a new table goes to the end.
void AddRowsLeftOut(std::vector<RowsLeftOut>& into, const std::vector<RowsLeftOut>& more);
// Puts `rows` rows left out of `table` first in `into` (nothing when there are none): the
// main rows an import left out come before the rows of other tables.
void PutRowsLeftOutFirst(std::vector<RowsLeftOut>& into, const std::string& table, std::int64_t rows);

// What an import carried forward: one assessment, or the whole of last year's database.
enum class ImportScope { Assessment, WholeDatabase };

// The warning that names each table with rows not carried forward and their number, one
// line per table (the rows of a table named twice in `leftOut` are added up), under a first
// line that says what the rows were part of.
std::string RowsLeftOutText(const std::vector<RowsLeftOut>& leftOut, ImportScope scope);
// The same under a first line of the caller's own, one line per entry of `leftOut`.
std::string RowsLeftOutText(const std::vector<RowsLeftOut>& leftOut, const std::string& firstLine);
// The end of a completion line: "no row was left out." or "N rows were left out (named in
// the next message)." for the rows of every entry of `leftOut`.
std::string LeftOutClause(const std::vector<RowsLeftOut>& leftOut);
// Shows RowsLeftOutText(leftOut, scope) (exclamation icon, title "Rows not carried
// forward"); nothing for an empty list.
void ReportRowsLeftOut(ui::Host& host, const std::vector<RowsLeftOut>& leftOut, ImportScope scope);

}  // namespace common
