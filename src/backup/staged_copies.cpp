#include "backup/staged_copies.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "backup/set_swap.h"
#include "dao/dao.h"
#include "dao/engine_files.h"
#include "dao/own_names.h"
#include "dao/small_files.h"

namespace backup {

namespace {

constexpr unsigned kNewFileMode = 0644;

// The group and permissions a new file of the set takes (see StagedCopies::copyAll).
struct Access {
  unsigned mode = kNewFileMode;
  std::optional<gid_t> group;  // nothing: the group the file was made with
};

Access accessFor(const SetCopy& c) {
  struct stat sb;
  if (::stat(c.target.c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) return {sb.st_mode & 07777, sb.st_gid};
  Access a{common::PermissionsOf(c.source, kNewFileMode), std::nullopt};
  if (::stat(FolderOf(c.target).c_str(), &sb) == 0 && S_ISDIR(sb.st_mode) && (sb.st_mode & (S_IWGRP | S_ISGID))) {
    a.mode |= S_IRGRP | S_IWGRP;
    a.group = sb.st_gid;
  }
  return a;
}

// Gives the staged copy at path its group (where this account may: it belongs to the group)
// and its permissions, and forces it to the disk: 0, or the errno of what failed (EINVAL
// when it is no plain file). The copier's check of the copy has closed it by now: the engine
// has no copy open here, and one it had would be refused (EBUSY).
int settle(const std::string& path, const Access& access) {
  const dao::Descriptor file = dao::openFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!file.isOpen()) return errno;
  const int fd = file.get();
  struct stat sb;
  if (::fstat(fd, &sb) != 0) return errno;
  if (!S_ISREG(sb.st_mode)) return EINVAL;
  if (access.group && *access.group != sb.st_gid) (void)!::fchown(fd, static_cast<uid_t>(-1), *access.group);
  if (::fchmod(fd, static_cast<mode_t>(access.mode)) != 0 || ::fsync(fd) != 0) return errno;
  return 0;
}

// The lock file a check of the copy made beside it, when it is this account's own plain
// file: it goes with the copy, whether the copy took its target's name or was thrown away.
void removeLockFileOf(const std::string& copy) {
  const std::string lock = copy + ".ldb";
  if (dao::isOwnPlainFile(lock)) ::unlink(lock.c_str());
}

}  // namespace

StagedCopies::StagedCopies(std::vector<SetCopy> copies, common::FileCopier& copier)
    : copies_(std::move(copies)),
      copier_(copier),
      staged_(copies_.size()),
      digests_(copies_.size()),
      identities_(copies_.size()) {}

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
  std::vector<Access> access;
  for (std::size_t i = 0; i < copies_.size(); ++i) {
    const SetCopy& c = copies_[i];
    access.push_back(accessFor(c));
    std::string staged;
    common::FileResult result = common::CreateFileBeside(c.target, access[i].mode, staged, common::OwnForm::SwapCopy);
    if (result.ok()) {
      staged_[i] = staged;
      result = copier_.copy(c.source, staged);
    }
    if (result.ok()) digests_[i] = result.digest;
    pass.copies.push_back({c.file->name, result});
  }
  // Every copy written, they are forced to the disk together (the disk takes them in one
  // go), each with its group and permissions.
  for (std::size_t i = 0; i < copies_.size(); ++i) {
    common::FileResult& result = pass.copies[i].result;
    if (!result.ok()) continue;
    const int e = settle(staged_[i], access[i]);
    const std::optional<common::FileIdentity> identity = e == 0 ? common::IdentityOf(staged_[i]) : std::nullopt;
    if (e != 0) result = common::FileResult::failure(common::FileErrorNumber(e), staged_[i] + ": " + dao::systemErrorText(e));
    else if (digests_[i].empty() || !identity)
      result = common::FileResult::failure(common::fileerr::DeviceIO, staged_[i] + ": not the copy that was written");
    else identities_[i] = *identity;
  }
  if (!copies_.empty()) dao::syncFolder(FolderOf(copies_.front().target));
  return pass;
}

common::CopyOutcome StagedCopies::commit() {
  std::vector<SwapFile> files;
  for (std::size_t i = 0; i < copies_.size(); ++i) {
    if (staged_[i].empty()) {
      discard();
      return {copies_[i].file->name, common::FileResult::failure(common::fileerr::FileNotFound, "not copied")};
    }
    files.push_back({copies_[i].target, staged_[i], digests_[i], identities_[i]});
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
