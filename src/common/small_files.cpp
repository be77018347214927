#include "common/small_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "dao/dao.h"
#include "dao/engine_files.h"

namespace common {

namespace {

SmallFile unreadable(std::string problem) { return {SmallFile::State::Unreadable, {}, std::move(problem)}; }

SmallFile notAFile(const std::string& path) {
  std::string kind = dao::nonFileKind(path);
  return unreadable("it is " + (kind.empty() ? std::string("no regular file") : kind) + ", not a file");
}

SmallFile tooLarge(std::size_t limit) {
  return unreadable("it is larger than " + std::to_string((limit + 1023) / 1024) + " KB, more than such a file holds");
}

SmallFile failed(int e) { return unreadable(std::string("it cannot be read (") + dao::systemErrorText(e) + ")"); }

}  // namespace

SmallFile ReadSmallFile(const std::string& path, std::size_t limit) {
  // Checked before it is opened, so that opening has nothing to wait for; opened without
  // waiting and checked again on the open file, in case something took its place between.
  struct stat sb;
  if (::stat(path.c_str(), &sb) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return failed(errno);
  }
  if (!S_ISREG(sb.st_mode)) return notAFile(path);
  int fd = dao::openFile(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? SmallFile{} : failed(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &sb) != 0) return failed(errno);
  if (!S_ISREG(sb.st_mode)) return notAFile(path);
  if (static_cast<std::size_t>(sb.st_size) > limit) return tooLarge(limit);

  // Read to its end, but never past the limit, whatever its size said.
  SmallFile file{SmallFile::State::Read, {}, {}};
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    if (n == 0) break;
    file.text.append(buffer, static_cast<std::size_t>(n));
    if (file.text.size() > limit) return tooLarge(limit);
  }
  return file;
}

std::string WithoutByteOrderMark(std::string text) {
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  return text;
}

}  // namespace common
