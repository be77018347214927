// Copying and deleting whole files, with the error numbers the program has always shown
// for them, and the copiers that the copying parts of the program work through.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "dao/copy.h"
#include "dao/own_names.h"

namespace common {

// Error numbers of file operations.
namespace fileerr {
constexpr int OutOfMemory = 7;
constexpr int FileNotFound = 53;       // the file is missing from an existing folder
constexpr int DeviceIO = 57;           // device input/output error
constexpr int DiskFull = 61;
constexpr int TooManyFiles = 67;
constexpr int DeviceUnavailable = 68;  // the device or network share is gone
constexpr int PermissionDenied = 70;   // no permission, read-only, or held open by another program
constexpr int DiskNotReady = 71;       // no medium in the drive
constexpr int PathFileAccess = 75;     // any other fault of the path or file
constexpr int PathNotFound = 76;       // a folder on the way is missing
}  // namespace fileerr

// The numbers that mean that the medium or the path is not ready, full, faulty or not
// writable: a copy that ends in one of them may well succeed once the administrator has
// seen to the medium.
inline constexpr std::array<int, 6> MediaErrorCodes = {71, 70, 68, 57, 61, 76};
bool IsMediaError(int number);

// The number for an operating-system error (errno) of a file operation. A missing entry
// (ENOENT) counts as a missing folder on the way (76); ErrorNumberForFile tells a missing
// file from a missing folder.
int FileErrorNumber(int errnoValue);
// The number for errno of an operation on the file at path: a missing file in an existing
// folder is 53, in a missing folder 76.
int ErrorNumberForFile(int errnoValue, const std::string& path);

// A short text for a number ("disk full"); the numbers of the data layer that a copy of a
// database can end in are named too. Empty for a number it does not know.
std::string FileErrorText(int number);

// The file number a failure of the data layer's copy of a database means (a missing
// file 53, a missing folder 76, no permission or locked 70, a full disk 61, a read or
// write fault 57); a number with no such meaning is kept. A database held open elsewhere
// keeps the layer's number (3045, 3356): it is no fault of the medium.
int FileNumberOfLayerError(int layerNumber);

// What a file operation did: 0, or the error number and a description for the log-less
// messages of the program.
struct FileResult {
  int number = 0;
  std::string description;
  std::string digest;  // a copier's copy that was made: the digest of what it wrote (FileDigest's)
  // A database copier's copy that failed with 3343: the database the layer found damaged
  // or no database (the source its copy was read from), as the layer's error names it.
  std::string damaged;
  bool ok() const { return number == 0; }
  static FileResult failure(int number, std::string description) { return {number, std::move(description), {}, {}}; }
};

// "QarnTrust2027Lan.Mdb: disk full (61)": a failure named for a message.
std::string FailureLine(const std::string& name, const FileResult& result);

// Writes a whole copy of the file at source to target, replacing a file that is there,
// and takes its digest as it writes it (FileResult::digest).
// The copy is made under a temporary name beside the target and takes the target's name
// only once it is complete and on disk, so that a failed copy never leaves part of a file
// under the target's name. A replaced target's permissions are kept; a new one gets the
// source's. Not for a database this process has open through the data layer (closing a
// file of it would let the engine's locks go): copy those with DatabaseCopier.
FileResult CopyFile(const std::string& source, const std::string& target);

// Deletes the file at path.
FileResult DeleteFile(const std::string& path);


// Moves `from` onto `to` in one step (replacing it), and syncs the folder unless told not to.
FileResult MoveFile(const std::string& from, const std::string& to, bool syncFolder = true);

// The mark of the names this program makes for its own files beside another file: "." +
// that file's name + the mark + six random letters or digits. Made by
// dao::createFileBeside (through CreateFileBeside here) and recognised by
// dao::isOwnNameBeside (IsHiddenNameBeside) only, so that no file an administrator named
// is ever taken for one of them.
inline constexpr const char* kOwnNameMark = dao::kOwnNameMark;
// The form of such a name (dao::OwnForm): a scratch file's, or a swap's copy or kept
// former file, each with a mark of its own.
using OwnForm = dao::OwnForm;

// A new, empty file beside `target` under a name of its own (a hidden name made from the
// target's, with the mark above), made exclusively and without following a link by
// dao::createFileBeside, with the permissions `mode`; its path in `path`. The failure
// names the target's folder.
FileResult CreateFileBeside(const std::string& target, unsigned mode, std::string& path,
                            OwnForm form = OwnForm::Scratch);

// Writes a small file whole or not at all: under a hidden name beside it (of the `form`
// given), forced to the disk, then given its name in one rename (replacing what had the
// name, whose permissions it keeps; a new file gets 0644). A failure part-way leaves the
// former file as it was, and nothing beside it; a kill part-way leaves the former file and
// at most the hidden one.
FileResult WriteFileWhole(const std::string& path, const std::string& text, OwnForm form = OwnForm::Scratch);

// Whether `entry` (a bare file name) is one of the names CreateFileBeside makes beside a
// file named `name`, or beside such a file, or the journal or lock file the data layer
// keeps beside one of those: "." + name + the mark and six letters or digits, once or
// twice over, with "-journal" or ".ldb" after it or not. The name compares without regard
// to case; the mark exactly. A name that merely looks like one (".Qarn2027Lan.mdb.backup",
// ".SysAdmin2027.Mdb.2026v1") is not one.
bool IsHiddenNameBeside(const std::string& entry, const std::string& name, OwnForm form = OwnForm::Scratch);

// The digest of what the regular file at path holds, as 64 lower-case hex digits
// (dao::PassContent: BLAKE2b-256 of the BLAKE2b-256 digests of its parts of 1 MiB; or, as
// `kind` asks, SHA-256 of the whole, the digest records of earlier versions hold), read
// without following a link and without waiting on a pipe; empty when there is no such
// file or it cannot be read whole. `identity`, when given, gets the file as read: its
// device and inode, its number of names, its owner and its size. A copier's copy has the
// same digest taken as it was written (FileResult::digest).
struct FileIdentity {
  unsigned long long device = 0, inode = 0, links = 0, owner = 0, size = 0;
  bool operator==(const FileIdentity&) const = default;
};
enum class DigestKind { Parts, Sha256 };
std::string FileDigest(const std::string& path, FileIdentity* identity = nullptr, DigestKind kind = DigestKind::Parts);

// The identity (as above) of the regular file at path, a link not followed; nothing when
// there is none.
std::optional<FileIdentity> IdentityOf(const std::string& path);

// The permission bits of the file at path, or of `otherwise` when there is no such file.
unsigned PermissionsOf(const std::string& path, unsigned otherwise);

// One whole-file copy, as the copying parts of the program make it. Tests put a copier
// of their own in its place to script failures.
class FileCopier {
 public:
  virtual ~FileCopier() = default;
  virtual FileResult copy(const std::string& source, const std::string& target) = 0;
};

// CopyFile.
class PlainFileCopier : public FileCopier {
 public:
  FileResult copy(const std::string& source, const std::string& target) override;
};

// A database copied consistently while others may be writing to it, and checked, by the
// data layer; written under a temporary name beside the target and moved into place when
// complete, like CopyFile, but not forced to the disk: the caller forces its copies (and
// their folder) once it has made them all, so that the disk takes them in one go
// (backup::StagedCopies does, before anything relies on them). The data layer's errors are given the file numbers they mean
// (a missing source 53, a missing folder 76, no permission 70, a full disk 61, a read or
// write fault 57); the others (a source held open elsewhere, a file that is no database,
// or a copy that fails its check) keep the layer's number.
class DatabaseCopier : public FileCopier {
 public:
  // `connect`: the connect string of a password-protected source.
  explicit DatabaseCopier(std::string connect = "") : connect_(std::move(connect)) {}
  FileResult copy(const std::string& source, const std::string& target) override;

  // The sizes and times of the copies this copier made, added up.
  const dao::CopyStats& totals() const { return totals_; }

 private:
  std::string connect_;
  dao::CopyStats totals_;
};

}  // namespace common
