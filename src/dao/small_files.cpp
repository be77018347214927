/*
 * Reads the program's small files and writes its record files. readSmallFile checks the path,
 * opens it without blocking, checks the open descriptor again, then reads 4 KB at a time, never
 * keeping more than the limit. writeNewFileBeside creates a new file beside the target, writes all
 * of it, syncs and closes it, and removes it if any step failed. syncFolder syncs a folder so that
 * names changed in it reach the disk.
 */
#include "dao/small_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "dao/dao.h"
#include "dao/engine_files.h"

namespace dao {

namespace {

SmallFile unreadable(std::string problem) { return {SmallFile::State::Unreadable, {}, std::move(problem)}; }

SmallFile notAFile(const std::string& path) {
  std::string kind = nonFileKind(path);
  return unreadable("it is " + (kind.empty() ? std::string("no regular file") : kind) + ", not a file");
}

SmallFile aLink() { return unreadable("it is a link, not a file"); }

SmallFile tooLarge(std::size_t limit) {
  // Rounds up: a limit of 4096 reads "4 KB", and 1500 reads "2 KB".
  return unreadable("it is larger than " + std::to_string((limit + 1023) / 1024) + " KB, more than such a file holds");
}

SmallFile failed(int e) {
  SmallFile file = unreadable(std::string("it cannot be read (") + systemErrorText(e) + ")");
  // A failure that left errno at 0 still gets a nonzero error, EIO.
  file.error = e != 0 ? e : EIO;
  return file;
}

}  // namespace

SmallFile readSmallFile(const std::string& path, std::size_t limit, Links links) {
  // Checked before it is opened, so that opening has nothing to wait for; opened without
  // waiting and checked again on the open file, in case something took its place between.
  const bool follow = links == Links::Follow;
  struct stat sb;
  if ((follow ? ::stat(path.c_str(), &sb) : ::lstat(path.c_str(), &sb)) != 0) {
    // A missing name or folder gives the default SmallFile, Missing.
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return failed(errno);
  }
  // Reached only with Links::Refuse, as stat follows links.
  if (S_ISLNK(sb.st_mode)) return aLink();
  if (!S_ISREG(sb.st_mode)) return notAFile(path);
  const Descriptor fd = openFile(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  // With O_NOFOLLOW, ELOOP means a link took the name after lstat.
  if (!fd.isOpen()) return errno == ENOENT ? SmallFile{} : !follow && errno == ELOOP ? aLink() : failed(errno);
  if (::fstat(fd.get(), &sb) != 0) return failed(errno);
  if (!S_ISREG(sb.st_mode)) return notAFile(path);
  if (static_cast<std::size_t>(sb.st_size) > limit) return tooLarge(limit);

  // Read to its end, but never past the limit, whatever its size said.
  SmallFile file{SmallFile::State::Read, {}, {}, sb.st_uid};
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    if (n == 0) break;
    file.text.append(buffer, static_cast<std::size_t>(n));
    // A file that grew after fstat stops here, one buffer past the limit at most.
    if (file.text.size() > limit) return tooLarge(limit);
  }
  return file;
}

int writeNewFileBeside(const std::string& target, const std::string& text, unsigned mode, OwnForm form,
                       std::string& path) {
  std::string made;
  Descriptor fd = createFileBeside(target, mode, made, form);
  if (!fd.isOpen()) return errno;
  int e = 0;
  for (std::size_t done = 0; e == 0 && done < text.size();) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as ENOSPC, so the loop cannot spin.
    if (n <= 0) e = n == 0 ? ENOSPC : errno;
    else done += static_cast<std::size_t>(n);
  }
  if (e == 0 && ::fsync(fd.get()) != 0) e = errno;
  // The descriptor is closed either way; its error counts only if nothing failed before.
  if (const int closed = fd.close(); e == 0) e = closed;
  if (e != 0) ::unlink(made.c_str());
  path = made;
  return e;
}

void syncFolder(const std::string& folder) {
  const Descriptor fd = openFile(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that cannot be opened, or a failed sync, is passed over silently.
  if (fd.isOpen()) ::fsync(fd.get());
}

}  // namespace dao
