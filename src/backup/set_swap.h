// Putting the four files of a backup or restore in place as one set. Before the first
// rename a record of the swap is written beside the targets and forced to the disk: each
// target, the checked copy that replaces it and the name its former file is kept under.
// The record is removed last, after the former files. A run that ends anywhere in between
// leaves the record, and the next run in that folder (the next start of the program for
// the masters' folder, the next backup into a backup folder) finishes the swap, or undoes
// it where it cannot be finished, so that the folder holds one whole set.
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

// One file of a swap: the target, and its checked copy beside it under a hidden name.
struct SwapFile {
  std::string target;
  std::string staged;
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
// targets must lie in one folder, which the caller holds with a FolderLock. On failure the
// targets already replaced get their former files back and every staged copy is removed.
// Empty when the set is in place.
std::optional<SwapFailure> SwapIntoPlace(const std::vector<SwapFile>& files);

// What the next run did with a record it found.
struct SwapRecovery {
  enum class Kind {
    None,      // no record
    Finished,  // every new file is in place
    Undone,    // every former file is back
    Failed,    // neither could be done; the record and the files are left as they are
  };
  Kind kind = Kind::None;
  std::vector<std::string> files;  // Failed: the files that could not be put right; else empty
};

// Finishes or undoes the swap a record in the folder describes. The caller holds the folder.
SwapRecovery RecoverSwap(const std::string& folder);

// Removes what runs that ended early left in the folder: the hidden copies made beside
// the files named (and the hidden copies of the record). Nothing else, and nothing while a
// record is there. The caller holds the folder.
void RemoveLeftovers(const std::string& folder, const std::vector<std::string>& names);

// A run's start in the folder it will write: its hold on the folder, and what was done
// with a record found there. Where the folder is held by another run nothing is done.
// Where the file system takes no lock, a record is still finished or undone, so that the
// set is whole, but no leftover is removed.
struct FolderStart {
  explicit FolderStart(const std::string& folder, const std::vector<std::string>& names);
  common::FolderLock lock;
  SwapRecovery recovery;
  bool busy() const { return lock.state() == common::FolderLock::State::HeldElsewhere; }
};

// Called at each step of a swap ("recorded", "kept N", "placed N" for the file at index N,
// "formers removed"), so that a test can stop the program there.
void setSwapCheckpoint(std::function<void(const std::string& step)> checkpoint);

}  // namespace backup
