/*
 * Locks a folder by holding its open descriptor with an exclusive, non-waiting flock. Closing that
 * descriptor drops the lock. stillAt compares the held descriptor's device and inode with what the
 * path names now.
 */
#include "common/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "dao/engine_files.h"

namespace common {

FolderLock::FolderLock(const std::string& folder) {
  fd_ = dao::openFile(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!fd_.isOpen()) return;
  int rc;
  do rc = ::flock(fd_.get(), LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    state_ = State::Held;
    return;
  }
  // EWOULDBLOCK means another holder has the lock; any other failure counts as Unsupported.
  state_ = errno == EWOULDBLOCK ? State::HeldElsewhere : State::Unsupported;
  fd_.close();
}

FolderLock::~FolderLock() { release(); }

void FolderLock::release() {
  fd_.close();
  if (state_ == State::Held) state_ = State::Unsupported;
}

bool FolderLock::stillAt(const std::string& folder) const {
  struct stat held, now;
  if (!fd_.isOpen() || ::fstat(fd_.get(), &held) != 0 || ::stat(folder.c_str(), &now) != 0) return false;
  // A link count of 0 means the locked folder was removed.
  return held.st_nlink > 0 && held.st_dev == now.st_dev && held.st_ino == now.st_ino;
}

}  // namespace common
