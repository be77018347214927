#include "common/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "common/ignoring_case.h"

namespace common {

FolderLock::FolderLock(const std::string& folder) {
  fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) return;
  int rc;
  do rc = ::flock(fd_, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    state_ = State::Held;
    return;
  }
  state_ = errno == EWOULDBLOCK ? State::HeldElsewhere : State::Unsupported;
  ::close(fd_);
  fd_ = -1;
}

FolderLock::~FolderLock() { release(); }

void FolderLock::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (state_ == State::Held) state_ = State::Unsupported;
}

bool FolderLock::stillAt(const std::string& folder) const {
  struct stat held, now;
  if (fd_ < 0 || ::fstat(fd_, &held) != 0 || ::stat(folder.c_str(), &now) != 0) return false;
  return held.st_nlink > 0 && held.st_dev == now.st_dev && held.st_ino == now.st_ino;
}

namespace {

bool endsWithIgnoringCase(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && EqualIgnoringCase(s.substr(s.size() - tail.size()), tail);
}

// Takes ".XXXXXX" (six letters or digits) off the end of s; false when it does not end so.
bool dropRandomTail(std::string& s) {
  constexpr std::size_t kTail = 7;
  if (s.size() < kTail || s[s.size() - kTail] != '.') return false;
  for (std::size_t i = s.size() - 6; i < s.size(); ++i)
    if (!std::isalnum(static_cast<unsigned char>(s[i]))) return false;
  s.resize(s.size() - kTail);
  return true;
}

}  // namespace

bool IsHiddenNameBeside(const std::string& entry, const std::string& name) {
  std::string s = entry;
  for (const char* suffix : {"-journal", ".ldb"})
    if (endsWithIgnoringCase(s, suffix)) {
      s.resize(s.size() - std::char_traits<char>::length(suffix));
      break;
    }
  for (int depth = 1; depth <= 2; ++depth) {
    if (!dropRandomTail(s)) return false;
    const std::string dots(static_cast<std::size_t>(depth), '.');
    if (s.size() == dots.size() + name.size() && s.compare(0, dots.size(), dots) == 0 &&
        endsWithIgnoringCase(s, name))
      return true;
  }
  return false;
}

}  // namespace common
