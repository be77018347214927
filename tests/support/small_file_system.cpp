/*
 * Mounts a tmpfs of a given size on a folder for one test, and keeps the reason when the mount
 * fails. fill takes up the free space with a filler file, unfill deletes that file, and
 * makeReadOnly remounts the tmpfs read-only. Each of these acts on the mount only after a
 * successful construction.
 */
#include "support/small_file_system.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace testing_support {

namespace {

constexpr const char* kFiller = "/.filler";

}  // namespace

SmallFileSystem::SmallFileSystem(std::string folder, std::size_t bytes) : folder_(std::move(folder)) {
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0777";
  if (::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
    mounted_ = true;
  } else {
    why_ = "a small file system cannot be mounted here (" + std::string(std::strerror(errno)) +
           "); the test needs to run as root where tmpfs can be mounted";
  }
}

SmallFileSystem::~SmallFileSystem() {
  // MNT_DETACH unmounts lazily, so it succeeds even while files inside are still open.
  if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
}

void SmallFileSystem::fill() {
  int fd = ::open((folder_ + kFiller).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::vector<char> block(64 * 1024, 'f');
  // Each block size is written until a write fails or writes nothing, then halved, so space
  // smaller than a block is still taken, down to single bytes.
  for (std::size_t size = block.size(); size > 0; size /= 2) {
    while (::write(fd, block.data(), size) > 0) {
    }
  }
  ::close(fd);
}

void SmallFileSystem::unfill() { ::unlink((folder_ + kFiller).c_str()); }

bool SmallFileSystem::makeReadOnly() {
  return mounted_ && ::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
}

}  // namespace testing_support
