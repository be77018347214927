/*
 * Turns failures of the data-access layer and of file operations into the administrator's
 * messages. ProblemWith takes a failure number and checks what is at the path now to give a reason
 * and a remedy. DataErrorText joins the error line with DamageText, when a database the error
 * names is damaged, and RoomText, when the disk is full. ReportHeldElsewhere sorts the paths it
 * gets into those whose lock file cannot be used and those really held elsewhere, and shows a
 * message for each group. The rows-left-out helpers add up counts per table and write them out,
 * one line per table.
 */
#include "common/data_errors.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "common/file_copy.h"
#include "common/message_path.h"

namespace common {

namespace {

// The description goes through PathsShortenedIn, so a long path inside it is shortened the same
// way as the other paths in the message.
std::string errorLine(const dao::Error& error) {
  return "Error " + std::to_string(error.number()) + ": " + PathsShortenedIn(error.description());
}

// Compares the files' identity on disk, so two different spellings, or a link and its target,
// still match. An empty path or any filesystem error, such as a missing file, gives false rather
// than throwing.
bool sameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  return !a.empty() && !b.empty() && std::filesystem::equivalent(a, b, ec) && !ec;
}

// A bare file name has no parent, so "." (the current folder) is used; access and statvfs then
// still get a real path.
std::string folderOf(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// Whether the account may do `mode` (R_OK, W_OK) to what is at path; errno tells why not.
bool mayDo(const std::string& path, int mode) { return ::access(path.c_str(), mode) == 0; }

// The reason for a refused read or write, told from the file and its folder as they are.
// Empty when both allow it (the refusal then came from a program holding the file).
std::string permissionReason(const std::string& path, bool writing) {
  std::error_code ec;
  const std::string folder = folderOf(path);
  // errno is read when the lambda runs, so it must be called straight after the failed mayDo it
  // explains; any call in between could change it.
  const auto readOnlyMedium = [] { return errno == EROFS; };
  // A folder needs read and search rights to be opened, and its write right is checked only when
  // writing.
  if (std::filesystem::is_directory(path, ec)) {
    if (!mayDo(path, R_OK | X_OK)) return "the account may not open it";
    if (writing && !mayDo(path, W_OK))
      return readOnlyMedium() ? "it lies on a read-only medium or file system" : "the account may not write in it";
    return {};
  }
  // Checked in this order: reading the file, searching its folder, then, when writing, writing the
  // file and writing in its folder. The first refusal found is the one reported, so an existing
  // unreadable file is reported even when writing.
  if (std::filesystem::exists(path, ec) && !mayDo(path, R_OK)) return "the account may not read it";
  if (!mayDo(folder, X_OK)) return "the account may not open its folder " + PathForMessage(folder);
  if (!writing) return {};
  if (std::filesystem::exists(path, ec) && !mayDo(path, W_OK))
    return readOnlyMedium() ? "it lies on a read-only medium or file system" : "the account may not write it";
  // Reached when writing and the file is absent or writable: the folder's write right is still
  // checked.
  if (!mayDo(folder, W_OK))
    return readOnlyMedium() ? "it lies on a read-only medium or file system"
                            : "the account may not write in its folder " + PathForMessage(folder);
  return {};
}

// Whether a link stands at path that leads to no file: its target is missing, or links
// lead round in a loop.
bool linkToNothing(const std::string& path) {
  // lstat looks at the path itself and stat follows it. Only a link whose stat fails (missing
  // target or a loop) counts; a missing path or a path that is no link gives false.
  struct stat link {}, target {};
  return ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && ::stat(path.c_str(), &target) != 0;
}

constexpr const char* kLinkToNothing = "it is a link that leads to no file (its target is missing, or links lead round "
                                       "in a loop)";

constexpr const char* kPermissionRemedy =
    "Give the account that right there (or ask whoever looks after the computer or the share to), or choose another "
    "place.";
constexpr const char* kInUseRemedy = "Close it in the program or on the workstation that has it open, then try again.";

}  // namespace

FileProblem ProblemWith(const std::string& path, int number, bool writing) {
  namespace err = dao::err;
  std::error_code ec;
  const std::string folder = folderOf(path);
  switch (number) {
    // The file numbers and the data-access numbers that mean the same thing share one case. For a
    // missing file, a dangling link is told first, then a missing folder, and only then the file
    // itself.
    case fileerr::FileNotFound:
    case fileerr::PathNotFound:
    case err::FileNotFound:
    case err::InvalidPath:
      if (linkToNothing(path)) return {kLinkToNothing, "Choose the database file itself."};
      if (!std::filesystem::is_directory(folder, ec))
        return {"its folder " + PathForMessage(folder) + " is not there",
                "See that the drive or network share is connected and the folder is there, or choose another place."};
      return {"it is not there", "Put the file there, or choose the place where it is."};
    case fileerr::PermissionDenied:
    case err::NoPermission:
    case err::ReadOnly:
      // The permission bits as they are now are checked first. When they allow the access,
      // ReadOnly and NoPermission still get a reason of their own, and a plain PermissionDenied is
      // put down to a program holding the file.
      if (std::string why = permissionReason(path, writing); !why.empty()) return {why, kPermissionRemedy};
      if (number == err::ReadOnly) return {"it is read-only", kPermissionRemedy};
      if (number == err::NoPermission)
        return {writing ? "the account may not write it, or its folder" : "the account may not read it",
                kPermissionRemedy};
      return {"another program holds it open or locked", kInUseRemedy};
    case err::FileInUse:
    case err::AlreadyExclusive:
      // A regular file whose lock file cannot be opened or made is reported as a lock-file
      // problem, not as one in use; a folder is never checked this way.
      if (!std::filesystem::is_directory(path, ec) && !dao::lockFileUsable(path))
        return {"its lock file (its name with .ldb added) can be neither opened nor made; the account needs the right "
                "to write in its folder, or an empty lock file there that it may read",
                kPermissionRemedy};
      return {"it is held open by another program", kInUseRemedy};
    case err::Locked:
    case err::BusyTooLong:
      return {"another program or workstation kept it locked", "Try again when the other program has finished with it."};
    case err::NotADatabase:
    case err::CannotRepair: {
      // Checked from the most specific to the least: a dangling link, something other than a file,
      // a regular file of zero length, a file that starts like a database (damaged), and otherwise
      // a file that is no database of this program.
      if (linkToNothing(path)) return {kLinkToNothing, "Choose the database file itself."};
      if (std::string kind = dao::nonFileKind(path); !kind.empty())
        return {"it is " + kind + ", not a database", "Choose the database file itself."};
      // Because of the !ec test, a failed size lookup is never taken as an empty file.
      if (std::filesystem::is_regular_file(path, ec) && std::filesystem::file_size(path, ec) == 0 && !ec)
        return {"it is empty (0 bytes)", "Use a sound copy of it, from a backup."};
      if (dao::looksLikeDatabase(path)) return {"it is damaged", "Use a sound copy of it, from a backup."};
      return {"it is not a database of this program", "Choose the file of that name that the suite made."};
    }
    case err::NotSupportedForObject:
      // A sound file that holds what only the program that made it reads: a virtual table,
      // or a definition calling a function this program does not run for a file it did not
      // make (stored in UTF-16, it could not be converted for that reason too).
      return {"it holds tables, indexes or checks of another program that this program cannot read",
              "Choose the file of that name that the suite made."};
    case err::ObjectNotFound:
      return {"it is a database of another kind: it lacks the tables of the file it should be",
              "Choose the file of that name that the suite made."};
    case err::NotValidPassword:
      return {"its password is not the one the program opens it with",
              "Choose the file of that name that the suite made, or set the program's password setting to match it."};
    case fileerr::DiskFull:
    case err::DiskFull:
      return {"the disk is full", "Make room on the disk, then try again."};
    case fileerr::DeviceIO:
    case fileerr::DeviceUnavailable:
    case fileerr::DiskNotReady:
    case err::DiskOrNetworkError:
      return {"the drive or network share could not be read or written",
              "See that the drive or network share is connected and working, then try again."};
    default: {
      // An unknown number is shown as "error N (text)", or just "error N" when FileErrorText has
      // no text for it.
      const std::string text = FileErrorText(number);
      return {"error " + std::to_string(number) + (text.empty() ? "" : " (" + text + ")"), "Try again."};
    }
  }
}

std::string ProblemLine(const std::string& path, int number, bool writing) {
  const FileProblem problem = ProblemWith(path, number, writing);
  return PathForMessage(path) + ": " + problem.reason + ". " + problem.remedy;
}

std::string DamageText(const dao::Error& error, const MasterPaths* paths) {
  const std::string& path = error.path();
  // Only a damage error that names a file which still looks like a database gets a line. The line
  // starts with a line break because it is appended after the error line.
  if (!IsDamage(error) || !dao::looksLikeDatabase(path)) return {};
  const std::string named = "\r\nThe damaged database is " + PathForMessage(path) + ".";
  if (!paths) return named;
  // The system database is checked first. A master in whose file the damage was not noted gets
  // only the naming line, and any path that matches none of the paths checked here is told that it
  // is not repaired.
  if (sameFile(path, paths->system))
    return named + " The program does not rebuild the system database: its next start reports it as damaged.";
  if (sameFile(path, paths->personal) || sameFile(path, paths->trust) || sameFile(path, paths->company)) {
    if (!dao::damageNoted(path)) return named;
    return named +
           "\r\nThe next start of the program rebuilds it from what can still be read and keeps the damaged file "
           "beside it: close the program and start it again.";
  }
  if (sameFile(path, paths->personalStaging)) return named + " It is the import's scratch file: the next import makes it again.";
  return named + " The program does not repair it.";
}

std::string RoomText(const dao::Error& error) {
  const std::string& place = error.path();
  // Only a full-disk error that names a place gets a line. That place may be a folder or a file;
  // for a file, the space is measured on its folder.
  if (error.number() != dao::err::DiskFull || place.empty()) return {};
  std::error_code ec;
  const bool folder = std::filesystem::is_directory(place, ec);
  const std::string disk = folder ? place : folderOf(place);
  struct statvfs vfs {};
  std::string room;
  // If statvfs fails, the amount of free room is left out and the rest of the line stays.
  if (::statvfs(disk.c_str(), &vfs) == 0) {
    // Free space is the blocks an ordinary account may use times the fragment size. Below 10 MB it
    // is shown in KB, rounded up (1500 bytes gives 2 KB); above, in MB, rounded up (25 MB and one
    // byte gives 26 MB).
    const unsigned long long bytes = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
    room = bytes < 10ull * 1024 * 1024 ? std::to_string((bytes + 1023) / 1024) + " KB"
                                       : std::to_string((bytes + 1024 * 1024 - 1) / (1024 * 1024)) + " MB";
    room = " (" + room + " free)";
  }
  // When the error names a folder, the "could not be written" lead-in is left out and only the
  // disk is named.
  return "\r\n" + (folder ? std::string() : PathForMessage(place) + " could not be written: ") + "the disk of the folder " +
         PathForMessage(disk) + " is full" + room + ". Make room on the disk, then try again.";
}

// Without the master paths, DamageText can only name the damaged file, never say what mends it.
std::string DataErrorText(const dao::Error& error) {
  return errorLine(error) + DamageText(error, nullptr) + RoomText(error);
}

std::string DataErrorText(const dao::Error& error, const MasterPaths& paths) {
  return errorLine(error) + DamageText(error, &paths) + RoomText(error);
}

std::string SavedNotKnownLines(const dao::Error& error, const std::string& what, const MasterPaths& paths) {
  // notKnownUnmarked picks the explanation: the file has no save marks of this program, or it
  // could not be read back to check.
  const std::string why = error.notKnownUnmarked()
                              ? " holds no mark of this program's saves to tell it by (it was not made by this program)"
                              : " could not be read afterwards to tell";
  return "It is not known whether " + what + " was saved: saving it reported an error, and " +
         PathForMessage(error.path()) + why + ".\r\n" + DataErrorText(error, paths);
}

std::string SavedNotKnownText(const dao::Error& error, const std::string& what, const std::string& again,
                              const std::string& lookFor, const MasterPaths& paths) {
  // The closing instruction names the same file the error names, the one the user is told to look
  // in.
  return SavedNotKnownLines(error, what, paths) + "\r\nBefore " + again + ", look in " + PathForMessage(error.path()) +
         " whether " + lookFor + ".";
}

// done leads the sentence, and the error text follows on its own lines.
std::string SavedAllTheSameText(const dao::Error& error, const std::string& done, const MasterPaths& paths) {
  return done + ": the database holds the change, although saving it reported an error:\r\n" + DataErrorText(error, paths);
}

void ReportDataError(ui::Host& host, const dao::Error& error, const MasterPaths& paths) {
  // A database held elsewhere gets its own "in use" message in place of the generic error box,
  // never both.
  if (ReportIfHeldElsewhere(host, error)) return;
  host.msgBox(DataErrorText(error, paths), ui::vbExclamation, kDataErrorTitle);
}

// Without a path there is no database to blame, so a bare NotADatabase error does not count as
// damage.
bool IsDamage(const dao::Error& error) { return error.number() == dao::err::NotADatabase && !error.path().empty(); }

bool IsHeldElsewhere(int number) { return number == dao::err::FileInUse || number == dao::err::AlreadyExclusive; }

bool IsHeldElsewhere(const dao::Error& error) { return IsHeldElsewhere(error.number()); }

bool ReportIfHeldElsewhere(ui::Host& host, const dao::Error& error) {
  // The path is needed to name the database, so an error without one is left for the caller to
  // report.
  if (!IsHeldElsewhere(error) || error.path().empty()) return false;
  ReportHeldElsewhere(host, {error.path()}, "could not be used");
  return true;
}

void ReportHeldElsewhere(ui::Host& host, const std::vector<std::string>& paths, const std::string& what,
                         const std::string& remedy) {
  // A file whose lock file this account can neither open nor make is refused as one held
  // elsewhere, but nobody need hold it: that is told as what it is.
  std::vector<std::string> held, noLockFile;
  for (const std::string& p : paths) {
    std::error_code ec;
    // A missing path is no regular file, so it is counted as held. Only existing regular files
    // whose lock file cannot be used go to the other list.
    const bool lockFileWanting = std::filesystem::is_regular_file(p, ec) && !dao::lockFileUsable(p);
    (lockFileWanting ? noLockFile : held).push_back(p);
  }
  // The lock-file message comes first, so one call can show two message boxes.
  if (!noLockFile.empty()) {
    std::string text = (noLockFile.size() == 1 ? "This database " : "These databases ") + what + ":";
    for (const std::string& p : noLockFile)
      text += "\r\n" + PathForMessage(p) + ": " + ProblemWith(p, dao::err::FileInUse, true).reason + ".";
    text += "\r\n" + std::string(kPermissionRemedy);
    host.msgBox(text, ui::vbExclamation, kNotOpenedTitle);
  }
  if (held.empty()) return;
  std::string text = held.size() == 1 ? "This database is open on another workstation and " + what + ":"
                                      : "These databases are open on another workstation and " + what + ":";
  for (const std::string& p : held) text += "\r\n" + PathForMessage(p);
  text += "\r\n" + remedy;
  host.msgBox(text, ui::vbExclamation, kHeldElsewhereTitle);
}

// Entries are matched by exact, case-sensitive table name. For example, into {A:2} plus more {A:3,
// B:1} gives {A:5, B:1}; a new table keeps the order in which it first appears.
void AddRowsLeftOut(std::vector<RowsLeftOut>& into, const std::vector<RowsLeftOut>& more) {
  for (const RowsLeftOut& m : more) {
    auto same = std::find_if(into.begin(), into.end(), [&m](const RowsLeftOut& r) { return r.table == m.table; });
    if (same == into.end())
      into.push_back(m);
    else
      same->rows += m.rows;
  }
}

// The entry is inserted even when the table is already listed. RowsLeftOutText(scope) later merges
// the two entries, and the merged line keeps the first position.
void PutRowsLeftOutFirst(std::vector<RowsLeftOut>& into, const std::string& table, std::int64_t rows) {
  if (rows > 0) into.insert(into.begin(), {table, rows});
}

std::string RowsLeftOutText(const std::vector<RowsLeftOut>& leftOut, ImportScope scope) {
  std::vector<RowsLeftOut> byTable;
  // Merges into a fresh list, so a table listed twice is shown once with its rows added up.
  AddRowsLeftOut(byTable, leftOut);
  const char* of = scope == ImportScope::WholeDatabase ? "last year's database" : "the assessment";
  return RowsLeftOutText(byTable, std::string("Some rows of ") + of +
                                      " could not be carried forward and are missing from this year's database:");
}

std::string RowsLeftOutText(const std::vector<RowsLeftOut>& leftOut, const std::string& firstLine) {
  std::string text = firstLine;
  for (const RowsLeftOut& t : leftOut)
    text += "\r\n" + t.table + ": " + std::to_string(t.rows) + (t.rows == 1 ? " row" : " rows");
  return text;
}

std::string LeftOutClause(const std::vector<RowsLeftOut>& leftOut) {
  // Sums the rows of every entry. An empty list, or entries that all count zero, give the "no row"
  // clause.
  std::int64_t rows = 0;
  for (const RowsLeftOut& r : leftOut) rows += r.rows;
  if (rows == 0) return "no row was left out.";
  return std::to_string(rows) + (rows == 1 ? " row was" : " rows were") + " left out (named in the next message).";
}

void ReportRowsLeftOut(ui::Host& host, const std::vector<RowsLeftOut>& leftOut, ImportScope scope) {
  // Only an empty list is skipped; a list whose entries all count zero is still shown.
  if (!leftOut.empty()) host.msgBox(RowsLeftOutText(leftOut, scope), ui::vbExclamation, kRowsLeftOutTitle);
}

}  // namespace common
