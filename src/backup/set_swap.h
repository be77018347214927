// Putting the four files of a backup or restore in place as one set, by a fixed order of
// steps whose state the names in the folder tell: every copy is written whole beside its
// target under a name of the program's own and forced to the disk, its digest noted as it
// was written; then a record of the swap (each target, its copy's name and digest, the name
// its former file is kept under and that file's digest) is written and forced to the
// disk; then, target by target, the former file is kept under its name (a second link) and
// the copy renamed onto the target; then the former files are removed, and the record
// last. Whoever finds a record decides from which of those names are there, and from the
// digests, never from a file's time or size: a copy still there means the renames did not
// end, and the swap is finished (when every copy left is the one noted) or undone (each
// replaced target gets its former file back); no copy left means they ended. A target is
// never removed but by its former file or its checked copy taking its place. A record the
// rule cannot resolve is left as it is, with everything it names, and the run stops.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/file_copy.h"
#include "common/folder_lock.h"

namespace backup {

// The record's name in the folder of the set.
inline constexpr const char* kSwapRecordName = ".SysAdminSetSwap";

// One file of a swap: the target, its checked copy beside it under a hidden name, the
// digest of that copy taken as it was written (common::FileDigest's), and the identity of
// the copy's file once written.
struct SwapFile {
  std::string target;
  std::string staged;
  std::string digest;
  common::FileIdentity identity;
};

// What a swap that failed part-way left: the index of the file whose move failed and why.
// Every target is then as it was, unless a former file could not be put back: the record
// then stays for the next run in the folder.
struct SwapFailure {
  std::size_t index = 0;
  common::FileResult result;
  bool undone = true;
};

// Moves every staged copy onto its target as one set, under a record (see above). The
// targets must lie in one folder, which the caller holds with a FolderLock. A copy that is
// no longer the file that was written (another file under its name, a second name for it)
// is not moved (nothing is then changed). On failure
// the targets already replaced get their former files back and every staged copy is
// removed. Empty when the set is in place.
std::optional<SwapFailure> SwapIntoPlace(const std::vector<SwapFile>& files);

// What a record found in a folder must hold before a run acts on it, so that a record can
// only finish or undo this program's own work: the names its targets must have, in order
// (spelt as the set spells them), and the check a copy must pass before a finish puts
// it in place as the target at an index (what is wrong with it; nothing when it is fit).
struct SwapRoles {
  std::vector<std::string> targets;
  std::function<std::optional<std::string>(std::size_t index, const std::string& path)> checkCopy;
};

// What the next run did with a record it found.
struct SwapRecovery {
  enum class Kind {
    None,      // no record
    Finished,  // every new file is in place
    Undone,    // every former file is back
    Failed,    // neither could be done; the record and the files are left as they are
    Refused,   // the record is not one the run may act on, or what the folder holds is not
               // what the record's steps can leave; nothing was renamed or removed
  };
  Kind kind = Kind::None;
  // Failed: the files that could not be put right. Refused: for each target the record
  // names (as far as it can be read), which hidden files hold its new and its old set.
  std::vector<std::string> files;
  std::string refusal;             // Refused: why, as the end of a line naming the record
};

// Whether the folder holds a record (of any kind: a link or a pipe of that name counts).
bool HasSwapRecord(const std::string& folder);

// Finishes or undoes the swap a record in the folder describes. The caller holds the folder.
// The record is acted on only when it is a regular file of this account, no larger than a
// record gets, opened without waiting, and each name in it plays its own role: its
// targets are the names `roles` gives, each copy and kept former file is a regular file
// (no link, no second name) of this account with a name this program makes beside its
// target (common::IsHiddenNameBeside), no name comes twice, and each copy a finish would
// put in place passes `roles.checkCopy`. In a folder where each account may remove only
// its own files (the sticky bit), a target of another account is not replaced or removed
// either. A copy is put in place only when it holds what its digest notes, a former file
// only when it holds what its own digest notes; a swap that can be neither finished nor
// undone so (a replaced target whose former file is gone or changed, a target gone) is
// Refused too, and nothing in the folder is touched.
SwapRecovery RecoverSwap(const std::string& folder, const SwapRoles& roles);

// Removes what runs that ended early left in the folder: the hidden copies made beside
// the files named (and the hidden copies of the record), each a plain file of this
// account with a name this program makes (common::IsHiddenNameBeside) as a scratch file or
// a swap's copy; the former files a swap kept only with `formersToo`, once a whole set
// has been put in place. Nothing else, and nothing while a record is there. The caller
// holds the folder.
void RemoveLeftovers(const std::string& folder, const std::vector<std::string>& names, bool formersToo = false);

// The former files a swap kept beside the files named (plain files of this account under
// a name of that form) that lie in the folder, by name; with `copiesToo`, its copies too.
// Without a record they are what is left of a swap whose record was moved away: the
// folder may hold a mix of two sets.
std::vector<std::string> FormersLeft(const std::string& folder, const std::vector<std::string>& names,
                                     bool copiesToo = false);

// A run's start in the folder it will write: its hold on the folder, and what was done
// with a record found there. Where the folder is held by another run nothing is done.
// Where the file system takes no lock, a record is still finished or undone, so that the
// set is whole, but no leftover is removed; nor where a swap's former files lie there
// without their record (see FormersLeft).
struct FolderStart {
  FolderStart(const std::string& folder, const std::vector<std::string>& names, const SwapRoles& roles);
  common::FolderLock lock;
  SwapRecovery recovery;
  bool busy() const { return lock.state() == common::FolderLock::State::HeldElsewhere; }
};

// A file name as a line of a record or manifest ("%" and a line end escaped), and back.
std::string EscapedName(const std::string& name);
std::string UnescapedName(const std::string& text);
// Whether the text is the bare name of a file in the folder: not empty, "." or "..", and
// with no slash or control character.
bool IsPlainName(const std::string& name);
// Whether the text is a digest as common::FileDigest gives it.
bool IsDigest(const std::string& text);

// Writes a small file of the backup whole (common::WriteFileWhole), under a hidden name of
// the swap's copies beside it.
common::FileResult WriteWhole(const std::string& path, const std::string& text);

// Called at each step of a swap ("recorded", "kept N", "placed N" for the file at index N,
// "formers removed"), so that a test can stop the program there.
void setSwapCheckpoint(std::function<void(const std::string& step)> checkpoint);

}  // namespace backup
