/*
 * Maps operating-system errors and data-layer error numbers to the program's file error numbers
 * and their texts, and does whole-file work on top of that mapping. Each copy or write goes into a
 * hidden file beside its target, made through dao::createFileBeside or dao::writeNewFileBeside.
 * Only a complete file is renamed onto the target, and a leftover hidden file is unlinked on
 * failure. CopyFile streams the source with pread into the hidden file through dao::PassContent,
 * which also yields the digest. DatabaseCopier has dao::copyDatabase do the copy and adds each
 * copy's sizes and times into totals_, which persist across calls.
 */
#include "common/file_copy.h"

#include "dao/content_digest.h"
#include "dao/dao.h"
#include "dao/engine_files.h"
#include "dao/own_names.h"
#include "dao/small_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>


namespace common {

namespace {

namespace fs = std::filesystem;

// A bare name such as "a.mdb" has an empty parent, so "." stands for the working folder;
// "/x/a.mdb" gives "/x".
std::string folderOf(const std::string& path) {
  fs::path parent = fs::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// The caller chooses the number; the description is the path followed by the layer's text for the
// errno.
FileResult errnoFailure(int number, const std::string& path, int errnoValue) {
  return FileResult::failure(number, path + ": " + dao::systemErrorText(errnoValue));
}

// A new empty file beside target, open for writing (dao::createFileBeside); none with the
// failure in `result`.
dao::Descriptor createBeside(const std::string& target, unsigned mode, std::string& path, FileResult& result,
                             OwnForm form = OwnForm::Scratch) {
  dao::Descriptor fd = dao::createFileBeside(target, mode, path, form);
  if (!fd.isOpen()) {
    // errno is saved before folderOf and the string building can overwrite it.
    int e = errno;
    std::string folder = folderOf(target);
    result = errnoFailure(FileErrorNumber(e), folder, e);
    return fd;
  }
  // A success clears `result`, so a reused FileResult carries no earlier failure.
  result = {};
  return fd;
}

FileIdentity identityOf(const struct stat& sb) {
  return {sb.st_dev, sb.st_ino, sb.st_nlink, sb.st_uid, static_cast<unsigned long long>(sb.st_size)};
}

// Reads the open file `fd` from its start, for dao::PassContent; a failure's errno goes to
// `failure` when given.
dao::PartReader readerOf(int fd, int* failure = nullptr) {
  // The caller passes each offset, so the reader keeps no position. It returns the byte count, 0
  // at the end, or a negative count with errno stored through `failure`. EINTR is retried rather
  // than reported.
  return [fd, failure](char* buffer, std::size_t count, std::int64_t offset) -> long long {
    for (;;) {
      const ssize_t n = ::pread(fd, buffer, count, offset);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && failure) *failure = errno;
      return n;
    }
  };
}

}  // namespace

int FileNumberOfLayerError(int layerNumber) {
  switch (layerNumber) {
    case dao::err::FileNotFound: return fileerr::FileNotFound;
    case dao::err::InvalidPath: return fileerr::PathNotFound;
    case dao::err::NoPermission:
    case dao::err::ReadOnly:
    case dao::err::Locked: return fileerr::PermissionDenied;
    case dao::err::DiskFull: return fileerr::DiskFull;
    case dao::err::DiskOrNetworkError: return fileerr::DeviceIO;
    // Any other number, such as NotADatabase or FileInUse, passes through unchanged, and
    // FileErrorText names it.
    default: return layerNumber;
  }
}

bool IsMediaError(int number) {
  return std::find(MediaErrorCodes.begin(), MediaErrorCodes.end(), number) != MediaErrorCodes.end();
}

int FileErrorNumber(int e) {
  switch (e) {
    // 0 maps to 0, so a call that succeeded stays a success.
    case 0: return 0;
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP: return fileerr::PathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case ETXTBSY:
    case EBUSY: return fileerr::PermissionDenied;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return fileerr::DiskFull;
    case EIO: return fileerr::DeviceIO;
    case ENXIO:
    case ENODEV:
    case ESTALE:
    case ENOTCONN:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENETDOWN:
    case ENETUNREACH:
    case ECONNRESET:
    case ETIMEDOUT: return fileerr::DeviceUnavailable;
    case ENOMEDIUM: return fileerr::DiskNotReady;
    case EMFILE:
    case ENFILE: return fileerr::TooManyFiles;
    case ENOMEM: return fileerr::OutOfMemory;
    default: return fileerr::PathFileAccess;
  }
}

int ErrorNumberForFile(int e, const std::string& path) {
  // A missing entry counts as a missing file (53) when its folder exists, and as a missing folder
  // (76) otherwise. A failing directory check also gives 76.
  if (e == ENOENT) {
    std::error_code ec;
    return fs::is_directory(folderOf(path), ec) ? fileerr::FileNotFound : fileerr::PathNotFound;
  }
  return FileErrorNumber(e);
}

std::string FileErrorText(int number) {
  switch (number) {
    case fileerr::OutOfMemory: return "out of memory";
    case fileerr::FileNotFound: return "file not found";
    case fileerr::DeviceIO: return "device input/output error";
    case fileerr::DiskFull: return "disk full";
    case fileerr::TooManyFiles: return "too many files open";
    case fileerr::DeviceUnavailable: return "device unavailable";
    case fileerr::PermissionDenied: return "permission denied, or the file is in use";
    case fileerr::DiskNotReady: return "disk not ready";
    case fileerr::PathFileAccess: return "path/file access error";
    case fileerr::PathNotFound: return "path not found";
    case dao::err::NotADatabase: return "not a database, or damaged";
    case dao::err::FileInUse:
    case dao::err::AlreadyExclusive: return "held open by another program or workstation";
    case dao::err::NotValidPassword: return "the database has another password";
    // Returns empty for an unknown number, and FailureLine then uses the result's own description.
    default: return "";
  }
}

std::string FailureLine(const std::string& name, const FileResult& result) {
  std::string text = FileErrorText(result.number);
  if (text.empty()) text = result.description;
  return name + ": " + text + " (" + std::to_string(result.number) + ")";
}

unsigned PermissionsOf(const std::string& path, unsigned otherwise) {
  struct stat sb;
  // stat follows links. Only a regular file gives its bits, including the setuid, setgid and
  // sticky bits (07777). A folder or a missing path gives `otherwise`.
  if (::stat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) return sb.st_mode & 07777;
  return otherwise;
}

std::string FileDigest(const std::string& path, FileIdentity* identity, DigestKind kind) {
  const auto digestOf = [kind](const dao::PartReader& read) {
    return kind == DigestKind::Sha256 ? dao::Sha256Of(read) : dao::PassContent(read).digest;
  };
  // A file the engine has open is read through its own handle: a descriptor of ours closed
  // on it would let go of the engine's locks.
  const dao::ReadableFile file(path);
  struct stat sb;
  // Yields no digest when the file cannot be opened, its status cannot be read, or it is not a
  // regular file; `identity` is left untouched in that case.
  if (!file.isOpen() || !file.status(sb) || !S_ISREG(sb.st_mode)) return {};
  if (identity) *identity = identityOf(sb);
  return digestOf([&file](char* buffer, std::size_t count, std::int64_t offset) {
    return file.readAt(buffer, count, static_cast<std::uint64_t>(offset));
  });
}

std::optional<FileIdentity> IdentityOf(const std::string& path) {
  struct stat sb;
  // lstat does not follow a link, so a symbolic link gives nothing.
  if (::lstat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) return std::nullopt;
  return identityOf(sb);
}

FileResult CreateFileBeside(const std::string& target, unsigned mode, std::string& path, OwnForm form) {
  FileResult result;
  // The returned descriptor is not kept; the caller reaches the new file through `path`.
  createBeside(target, mode, path, result, form);
  return result;
}

FileResult MoveFile(const std::string& from, const std::string& to, bool syncFolder) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    int e = errno;
    // ENOENT may mean a missing source or a missing folder of the target, so the source's folder
    // decides between 53 and 76; the description names the target.
    return errnoFailure(e == ENOENT ? ErrorNumberForFile(e, from) : FileErrorNumber(e), to, e);
  }
  // Syncing the folder makes the rename itself durable, not just the file's contents.
  if (syncFolder) dao::syncFolder(folderOf(to));
  return {};
}

FileResult WriteFileWhole(const std::string& path, const std::string& text, OwnForm form) {
  std::string temp;
  // An empty `temp` means the hidden file was never made, so the failure names the folder. An
  // existing file's permissions are reused; a new file gets 0644.
  if (const int e = dao::writeNewFileBeside(path, text, PermissionsOf(path, 0644), form, temp); e != 0)
    return errnoFailure(FileErrorNumber(e), temp.empty() ? folderOf(path) : path, e);
  FileResult result = MoveFile(temp, path);
  // Unlinking the hidden file after a failed rename leaves nothing beside the target.
  if (!result.ok()) ::unlink(temp.c_str());
  return result;
}

FileResult DeleteFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    int e = errno;
    // ErrorNumberForFile tells a missing file (53) from a missing folder (76).
    return errnoFailure(ErrorNumberForFile(e, path), path, e);
  }
  return {};
}

FileResult CopyFile(const std::string& source, const std::string& target) {
  const dao::Descriptor in = dao::openFile(source, O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // a pipe is not waited on
  if (!in.isOpen()) {
    int e = errno;
    return errnoFailure(ErrorNumberForFile(e, source), source, e);
  }
  struct stat sb;
  // A folder, pipe or device is refused with 75.
  if (::fstat(in.get(), &sb) != 0 || !S_ISREG(sb.st_mode))
    return FileResult::failure(fileerr::PathFileAccess, source + ": not a file");

  std::string temp;
  FileResult result;
  dao::Descriptor out = createBeside(target, PermissionsOf(target, sb.st_mode & 07777), temp, result);
  if (!out.isOpen()) return result;
  // errno is read before close and unlink can change it, and the hidden file is removed, so a
  // failed copy leaves nothing beside the target.
  auto fail = [&](const std::string& path) {
    int e = errno;
    out.close();
    ::unlink(temp.c_str());
    return errnoFailure(FileErrorNumber(e), path, e);
  };

  int readErrno = 0;
  const dao::PassResult pass = dao::PassContent(readerOf(in.get(), &readErrno), out.get(), true);
  if (!pass.ok()) {
    // errno is set so that `fail` reports the failing side: the source for a read fault, the
    // target for a write fault.
    errno = pass.readFailed ? readErrno : pass.writeErrno;
    return fail(pass.readFailed ? source : target);
  }
  // A failure reported by close counts as a write failure on the target.
  if (const int e = out.close(); e != 0) {
    ::unlink(temp.c_str());
    return errnoFailure(FileErrorNumber(e), target, e);
  }
  result = MoveFile(temp, target);
  if (!result.ok()) ::unlink(temp.c_str());
  else result.digest = pass.digest;
  return result;
}

FileResult PlainFileCopier::copy(const std::string& source, const std::string& target) { return CopyFile(source, target); }

FileResult DatabaseCopier::copy(const std::string& source, const std::string& target) {
  struct stat sb;
  // stat gives the source's mode for a new target, and its errno tells a missing file from a
  // missing folder.
  if (::stat(source.c_str(), &sb) != 0) {
    int e = errno;
    return errnoFailure(ErrorNumberForFile(e, source), source, e);
  }
  // Checked here rather than by opening the file: closing a file of a database this process
  // has open would let the engine's locks on it go.
  if (::access(source.c_str(), R_OK) != 0) {
    int e = errno;
    return errnoFailure(ErrorNumberForFile(e, source), source, e);
  }
  std::string temp;
  FileResult result = CreateFileBeside(target, PermissionsOf(target, sb.st_mode & 07777), temp);
  if (!result.ok()) return result;
  std::string digest;
  try {
    // connect_ supplies the source's password. The totals grow only when a copy succeeds, because
    // a throw skips the additions.
    const dao::CopyStats stats = dao::copyDatabase(source, temp, connect_);
    totals_.bytes += stats.bytes;
    totals_.copySeconds += stats.copySeconds;
    totals_.checkSeconds += stats.checkSeconds;
    digest = stats.digest;
  } catch (const dao::Error& e) {
    ::unlink(temp.c_str());
    FileResult failed = FileResult::failure(FileNumberOfLayerError(e.number()), e.description());
    // For a damaged database or non-database, `damaged` gets the path the layer's error names.
    if (e.number() == dao::err::NotADatabase) failed.damaged = e.path();
    return failed;
  }
  // Renamed, not forced to the disk with its folder: the caller does that (see the class).
  result = MoveFile(temp, target, false);
  if (!result.ok()) ::unlink(temp.c_str());
  else result.digest = digest;
  return result;
}

bool IsHiddenNameBeside(const std::string& entry, const std::string& name, OwnForm form) {
  return dao::isOwnNameBeside(entry, name, form);
}

}  // namespace common
