#include "backup/staged_copies.h"

#include <unistd.h>

#include "backup/set_swap.h"
#include "dao/own_names.h"

namespace backup {

namespace {

constexpr unsigned kNewFileMode = 0644;

// The lock file a check of the copy made beside it, when it is this account's own plain
// file: it goes with the copy, whether the copy took its target's name or was thrown away.
void removeLockFileOf(const std::string& copy) {
  const std::string lock = copy + ".ldb";
  if (dao::isOwnPlainFile(lock)) ::unlink(lock.c_str());
}

}  // namespace

StagedCopies::StagedCopies(std::vector<SetCopy> copies, common::FileCopier& copier)
    : copies_(std::move(copies)), copier_(copier), staged_(copies_.size()), digests_(copies_.size()) {}

StagedCopies::~StagedCopies() { discard(); }

void StagedCopies::discard() {
  for (std::string& s : staged_) {
    if (!s.empty()) {
      ::unlink(s.c_str());
      removeLockFileOf(s);
    }
    s.clear();
  }
  for (std::string& d : digests_) d.clear();
}

common::CopyPass StagedCopies::copyAll() {
  discard();
  common::CopyPass pass;
  for (std::size_t i = 0; i < copies_.size(); ++i) {
    const SetCopy& c = copies_[i];
    unsigned mode = common::PermissionsOf(c.target, common::PermissionsOf(c.source, kNewFileMode));
    std::string staged;
    common::FileResult result = common::CreateFileBeside(c.target, mode, staged, common::OwnForm::SwapCopy);
    if (result.ok()) {
      staged_[i] = staged;
      result = copier_.copy(c.source, staged);
    }
    if (result.ok()) {
      digests_[i] = common::FileDigest(staged);
      if (digests_[i].empty()) result = common::FileResult::failure(common::fileerr::DeviceIO, staged + ": not read back");
    }
    pass.copies.push_back({c.file->name, result});
  }
  return pass;
}

common::CopyOutcome StagedCopies::commit() {
  std::vector<SwapFile> files;
  for (std::size_t i = 0; i < copies_.size(); ++i) {
    if (staged_[i].empty()) {
      discard();
      return {copies_[i].file->name, common::FileResult::failure(common::fileerr::FileNotFound, "not copied")};
    }
    files.push_back({copies_[i].target, staged_[i], digests_[i]});
  }
  const std::optional<SwapFailure> failure = SwapIntoPlace(files);
  for (std::string& s : staged_) {
    if (!failure) removeLockFileOf(s);
    s.clear();
  }
  undone_ = !failure || failure->undone;
  if (failure) return {copies_[failure->index].file->name, failure->result};
  return {};
}

}  // namespace backup
