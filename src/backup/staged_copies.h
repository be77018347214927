// The copies of a backup or a restore made beside their targets under temporary names,
// and moved onto their targets together only once every copy is made and checked: the
// targets are then all new, or (whatever failed) all as they were, never a mix.
#pragma once

#include <string>
#include <vector>

#include "backup/backup_set.h"
#include "common/file_copy.h"
#include "common/media_retry.h"

namespace backup {

class StagedCopies {
 public:
  StagedCopies(std::vector<SetCopy> copies, common::FileCopier& copier);
  // Removes the staged files that were not moved into place.
  ~StagedCopies();
  StagedCopies(const StagedCopies&) = delete;
  StagedCopies& operator=(const StagedCopies&) = delete;

  const std::vector<SetCopy>& copies() const { return copies_; }

  // Copies every source to a new temporary file beside its target (the files of an
  // earlier pass are removed first); a failed copy does not stop the next one. The
  // temporary file gets the group and permissions of the target it will replace; a new
  // target gets those of its source, and in a shared folder (one its group may write, or
  // whose new files take its group) the folder's group with group read and write. A group
  // is given only where this account may give it (it belongs to that group). The digest of
  // each copy is taken as the copier writes it; once all are written they are forced to
  // the disk together, and the swap puts in place only a copy that is still the file
  // written (the same file, with no other name).
  common::CopyPass copyAll();

  // The staged file of the copy at index; empty where none is staged.
  const std::string& staged(std::size_t index) const { return staged_[index]; }
  // What the staged file of the copy at index held when it was written, as the swap
  // notes it (common::FileDigest); empty where none is staged. The one digest of a copy
  // that the swap, the backup's manifest and the restore's check of it all use.
  const std::string& digest(std::size_t index) const { return digests_[index]; }

  // Moves the staged files of a complete pass onto their targets as one set (SwapIntoPlace:
  // the targets lie in one folder, which the caller holds). When a move fails, the
  // targets already replaced get their former files back (a target that was not there
  // before is removed again), so that every target is as it was; the outcome then names
  // the file whose move failed.
  common::CopyOutcome commit();
  // After a failed commit: whether every target is as it was. When not, the record of the
  // swap stays beside the targets for the next run there.
  bool undone() const { return undone_; }

  // Removes the staged files.
  void discard();

 private:
  std::vector<SetCopy> copies_;
  common::FileCopier& copier_;
  std::vector<std::string> staged_;   // per copy; empty where no file is staged
  std::vector<std::string> digests_;  // per copy: what its staged file held when written
  std::vector<common::FileIdentity> identities_;  // per copy: its staged file once written
  bool undone_ = true;
};

}  // namespace backup
