// The files the engine has open, and the program's own opens (engine_files.h).
//
// Every connection the layer opens names a file system of the layer's own ("sysadmin"),
// registered with the engine on the layer's first open and never made the process's
// default: it opens through SQLite's own unix one and notes the device and inode of each
// file it opened by name, until its close. So the layer knows every file its connections
// have open in this process (the layer's, a copy's own, an attachment, a journal or a
// log), and keeps each one's handle, through which its bytes are read. A connection SQLite
// opens for anyone else in the process keeps SQLite's own file system.
#include "dao/engine_files.h"

#include "dao/internal.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace dao {

namespace detail {

namespace {

using FileId = std::pair<dev_t, ino_t>;

// A file the engine opened: the unix file system's own file follows this header in the
// same allocation.
struct EngineFile {
  sqlite3_file base;
  sqlite3_file* real;
  FileId id;
  bool noted;
  const char* name;  // as opened (the engine keeps it until the close); null for a file of no name
};

struct Registry {
  // Recursive: a reader's piece may itself open a file (a copy's target).
  std::recursive_mutex mutex;
  std::map<FileId, std::vector<EngineFile*>> files;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: the engine may close files at exit
  return *r;
}

sqlite3_vfs* unixVfs() {
  static sqlite3_vfs* v = sqlite3_vfs_find("unix");
  return v;
}

// How deep this thread is in the engine's own calls on its files. SQLite closes its own
// descriptors there (of a log's shared memory, which it keeps a lock on until then, and of
// a file once no connection of the process holds a lock on it).
thread_local int inEngineCall = 0;
struct EngineCall {
  EngineCall() { ++inEngineCall; }
  ~EngineCall() { --inEngineCall; }
};

// A file call, told to a test that watches them (fileCalledForTesting).
void fileCalled() {
  if (const auto& hook = fileCalledForTesting()) hook();
}

sqlite3_file* realOf(sqlite3_file* f) { return reinterpret_cast<EngineFile*>(f)->real; }

// The last call on a file that failed on this thread (takeFailedCall).
thread_local FailedCall lastFailed;
std::atomic<std::uint64_t> failedCalls{0};

void noteFailed(int error, const char* name) {
  const int saved = errno;  // the caller may go on to read it
  if (error == 0) error = EIO;
  // Counted where the drive, the network or the disk's room failed it, not where the file
  // is not there or the account may not have it, which an open may meet by design.
  if (failedOnTheWay(error) || error == ENOSPC || error == EDQUOT || error == EFBIG)
    failedCalls.fetch_add(1, std::memory_order_relaxed);
  lastFailed.error = error;
  lastFailed.file = name ? name : "";
  errno = saved;
}

}  // namespace

void noteFailedCall(int error, const std::string& file) {
  if (failedOnTheWay(error)) noteFailed(error, file.c_str());
}

namespace {

// A call's answer, its failure noted: an I/O error (a short read is none: the engine reads
// past a file's end on purpose) or a full disk, with the errno the failing call left.
int noted(sqlite3_file* f, int rc) {
  const int primary = rc & 0xff;
  if ((primary == SQLITE_IOERR && rc != SQLITE_IOERR_SHORT_READ) || primary == SQLITE_FULL)
    noteFailed(errno, reinterpret_cast<EngineFile*>(f)->name);
  return rc;
}

void forget(EngineFile* f) {
  if (!f->noted) return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.files.find(f->id);
  if (it != r.files.end()) {
    auto& list = it->second;
    list.erase(std::remove(list.begin(), list.end(), f), list.end());
    if (list.empty()) r.files.erase(it);
  }
  f->noted = false;
}

int fileClose(sqlite3_file* f) {
  auto* e = reinterpret_cast<EngineFile*>(f);
  forget(e);
  sqlite3_file* real = e->real;
  EngineCall call;
  return real->pMethods->xClose(real);
}
int fileRead(sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
  return noted(f, realOf(f)->pMethods->xRead(realOf(f), b, n, o));
}
int fileWrite(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  return noted(f, realOf(f)->pMethods->xWrite(realOf(f), b, n, o));
}
int fileTruncate(sqlite3_file* f, sqlite3_int64 s) { return noted(f, realOf(f)->pMethods->xTruncate(realOf(f), s)); }
int fileSync(sqlite3_file* f, int flags) { return noted(f, realOf(f)->pMethods->xSync(realOf(f), flags)); }
int fileSize(sqlite3_file* f, sqlite3_int64* s) { return noted(f, realOf(f)->pMethods->xFileSize(realOf(f), s)); }
// A lock call a test makes fail (lockCalledForTesting); SQLITE_OK otherwise.
int lockFault(sqlite3_file* f, bool unlock) {
  const auto* e = reinterpret_cast<EngineFile*>(f);
  const auto& hook = lockCalledForTesting();
  return hook && e->noted ? hook(e->id.first, e->id.second, unlock) : SQLITE_OK;
}
int fileLock(sqlite3_file* f, int l) {
  if (const int fault = lockFault(f, false); fault != SQLITE_OK) return fault;
  return realOf(f)->pMethods->xLock(realOf(f), l);
}
int fileUnlock(sqlite3_file* f, int l) {
  const int rc = realOf(f)->pMethods->xUnlock(realOf(f), l);
  const int fault = lockFault(f, true);
  return fault != SQLITE_OK ? fault : rc;
}
int fileCheckReserved(sqlite3_file* f, int* out) { return realOf(f)->pMethods->xCheckReservedLock(realOf(f), out); }
int fileControl(sqlite3_file* f, int op, void* arg) { return realOf(f)->pMethods->xFileControl(realOf(f), op, arg); }
int fileSectorSize(sqlite3_file* f) { return realOf(f)->pMethods->xSectorSize(realOf(f)); }
int fileDevice(sqlite3_file* f) { return realOf(f)->pMethods->xDeviceCharacteristics(realOf(f)); }
int fileShmMap(sqlite3_file* f, int i, int sz, int extend, void volatile** p) {
  EngineCall call;
  return realOf(f)->pMethods->xShmMap(realOf(f), i, sz, extend, p);
}
int fileShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return realOf(f)->pMethods->xShmLock(realOf(f), offset, n, flags);
}
void fileShmBarrier(sqlite3_file* f) { realOf(f)->pMethods->xShmBarrier(realOf(f)); }
int fileShmUnmap(sqlite3_file* f, int deleteFlag) {
  EngineCall call;
  return realOf(f)->pMethods->xShmUnmap(realOf(f), deleteFlag);
}
int fileFetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return realOf(f)->pMethods->xFetch(realOf(f), o, n, p); }
int fileUnfetch(sqlite3_file* f, sqlite3_int64 o, void* p) { return realOf(f)->pMethods->xUnfetch(realOf(f), o, p); }

// The methods of an engine file, as many as the unix file's own give (its version).
const sqlite3_io_methods* methodsFor(int version) {
  static sqlite3_io_methods m[4];
  static std::once_flag made;
  std::call_once(made, [] {
    for (int v = 1; v <= 3; ++v) {
      m[v] = sqlite3_io_methods{v,
                                fileClose,
                                fileRead,
                                fileWrite,
                                fileTruncate,
                                fileSync,
                                fileSize,
                                fileLock,
                                fileUnlock,
                                fileCheckReserved,
                                fileControl,
                                fileSectorSize,
                                fileDevice,
                                v >= 2 ? fileShmMap : nullptr,
                                v >= 2 ? fileShmLock : nullptr,
                                v >= 2 ? fileShmBarrier : nullptr,
                                v >= 2 ? fileShmUnmap : nullptr,
                                v >= 3 ? fileFetch : nullptr,
                                v >= 3 ? fileUnfetch : nullptr};
    }
  });
  return &m[std::clamp(version, 1, 3)];
}

int vfsOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  EngineCall call;
  fileCalled();
  auto* e = reinterpret_cast<EngineFile*>(file);
  e->base.pMethods = nullptr;
  e->real = reinterpret_cast<sqlite3_file*>(e + 1);
  e->noted = false;
  e->name = name;
  const int rc = unixVfs()->xOpen(unixVfs(), name, e->real, flags, outFlags);
  const int openErrno = errno;
  if (rc != SQLITE_OK) noteFailed(openErrno, name);
  if (!e->real->pMethods) return rc;  // nothing to close
  // A read-write open that failed is tried again read-only by the unix file system, for
  // a file the account may not write: one it may write (the read-write open failed for
  // another cause, a drive or network that failed) is no read-only file, and is told as
  // the open that failed, not as a database that cannot be updated.
  if (rc == SQLITE_OK && name && (flags & SQLITE_OPEN_READWRITE) && outFlags && (*outFlags & SQLITE_OPEN_READONLY) &&
      ::access(name, W_OK) == 0) {
    e->real->pMethods->xClose(e->real);
    noteFailed(failedOnTheWay(openErrno) ? openErrno : EIO, name);
    return SQLITE_CANTOPEN;
  }
  e->base.pMethods = methodsFor(e->real->pMethods->iVersion);
  if (rc == SQLITE_OK && name) {
    struct stat sb {};
    if (::stat(name, &sb) == 0) {
      e->id = {sb.st_dev, sb.st_ino};
      e->noted = true;
      Registry& r = registry();
      std::lock_guard lock(r.mutex);
      r.files[e->id].push_back(e);
    }
  }
  return rc;
}

int vfsDelete(sqlite3_vfs*, const char* name, int syncDir) {
  fileCalled();
  const int rc = unixVfs()->xDelete(unixVfs(), name, syncDir);
  if (rc == SQLITE_OK && name && journalDeletedForTesting()) return journalDeletedForTesting()(name);
  return rc;
}
int vfsAccess(sqlite3_vfs*, const char* name, int flags, int* out) { return unixVfs()->xAccess(unixVfs(), name, flags, out); }
int vfsFullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return unixVfs()->xFullPathname(unixVfs(), name, n, out);
}
void* vfsDlOpen(sqlite3_vfs*, const char* name) { return unixVfs()->xDlOpen(unixVfs(), name); }
void vfsDlError(sqlite3_vfs*, int n, char* out) { unixVfs()->xDlError(unixVfs(), n, out); }
void (*vfsDlSym(sqlite3_vfs*, void* h, const char* sym))(void) { return unixVfs()->xDlSym(unixVfs(), h, sym); }
void vfsDlClose(sqlite3_vfs*, void* h) { unixVfs()->xDlClose(unixVfs(), h); }
int vfsRandomness(sqlite3_vfs*, int n, char* out) { return unixVfs()->xRandomness(unixVfs(), n, out); }
int vfsSleep(sqlite3_vfs*, int micro) { return unixVfs()->xSleep(unixVfs(), micro); }
int vfsCurrentTime(sqlite3_vfs*, double* t) { return unixVfs()->xCurrentTime(unixVfs(), t); }
int vfsGetLastError(sqlite3_vfs*, int n, char* out) { return unixVfs()->xGetLastError(unixVfs(), n, out); }
int vfsCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* t) { return unixVfs()->xCurrentTimeInt64(unixVfs(), t); }
int vfsSetSystemCall(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr p) {
  return unixVfs()->xSetSystemCall(unixVfs(), name, p);
}
sqlite3_syscall_ptr vfsGetSystemCall(sqlite3_vfs*, const char* name) { return unixVfs()->xGetSystemCall(unixVfs(), name); }
const char* vfsNextSystemCall(sqlite3_vfs*, const char* name) { return unixVfs()->xNextSystemCall(unixVfs(), name); }

// The engine files of the file at `path`: one of them, or nullptr. Called with the
// registry's mutex held.
EngineFile* engineFileOf(const std::string& path) {
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) return nullptr;
  auto it = registry().files.find({sb.st_dev, sb.st_ino});
  return it == registry().files.end() || it->second.empty() ? nullptr : it->second.front();
}

bool heldById(const struct stat& sb) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.files.find({sb.st_dev, sb.st_ino});
  return it != r.files.end() && !it->second.empty();
}

}  // namespace

std::function<int(const std::string&)>& journalDeletedForTesting() {
  static std::function<int(const std::string&)> hook;
  return hook;
}

std::function<int(dev_t, ino_t, bool)>& lockCalledForTesting() {
  static std::function<int(dev_t, ino_t, bool)> hook;
  return hook;
}

std::function<void()>& fileCalledForTesting() {
  static std::function<void()> hook;
  return hook;
}

const char* engineFileSystem() {
  static const char* const name = [] {
    sqlite3_initialize();
    sqlite3_vfs* base = unixVfs();
    static sqlite3_vfs vfs{};
    vfs.iVersion = 3;
    vfs.szOsFile = static_cast<int>(sizeof(EngineFile)) + base->szOsFile;
    vfs.mxPathname = base->mxPathname;
    vfs.zName = "sysadmin";
    vfs.xOpen = vfsOpen;
    vfs.xDelete = vfsDelete;
    vfs.xAccess = vfsAccess;
    vfs.xFullPathname = vfsFullPathname;
    vfs.xDlOpen = vfsDlOpen;
    vfs.xDlError = vfsDlError;
    vfs.xDlSym = vfsDlSym;
    vfs.xDlClose = vfsDlClose;
    vfs.xRandomness = vfsRandomness;
    vfs.xSleep = vfsSleep;
    vfs.xCurrentTime = vfsCurrentTime;
    vfs.xGetLastError = vfsGetLastError;
    vfs.xCurrentTimeInt64 = vfsCurrentTimeInt64;
    vfs.xSetSystemCall = vfsSetSystemCall;
    vfs.xGetSystemCall = vfsGetSystemCall;
    vfs.xNextSystemCall = vfsNextSystemCall;
    // Not the default: a name no file system is registered by fails the open that names it.
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK ? vfs.zName : "sysadmin: not registered";
  }();
  return name;
}

std::int64_t readEngineFile(sqlite3_file* file, const std::string& path, void* buffer, std::size_t count,
                            std::uint64_t offset) {
  sqlite3_int64 size = 0;
  if (file->pMethods->xFileSize(file, &size) != SQLITE_OK)
    throw Error(err::DiskOrNetworkError, "Disk or network error: the size of '" + path + "' cannot be read.", path);
  if (offset >= static_cast<std::uint64_t>(size)) return 0;
  // The engine's reads are of an int's length.
  const auto n = static_cast<std::size_t>(
      std::min<std::uint64_t>({count, static_cast<std::uint64_t>(size) - offset, std::uint64_t{1} << 30}));
  if (file->pMethods->xRead(file, buffer, static_cast<int>(n), static_cast<sqlite3_int64>(offset)) != SQLITE_OK)
    throw Error(err::DiskOrNetworkError, "Disk or network error: '" + path + "' cannot be read.", path);
  return static_cast<std::int64_t>(n);
}

}  // namespace detail

FailedCall takeFailedCall() { return std::exchange(detail::lastFailed, {}); }

std::uint64_t failedCallsSoFar() { return detail::failedCalls.load(std::memory_order_relaxed); }

bool inEngineFileCall() { return detail::inEngineCall > 0; }

std::function<void(const std::string& path)>& heldFileOpened() {
  static std::function<void(const std::string&)> told;
  return told;
}

bool engineHasOpen(const std::string& path) {
  struct stat sb {};
  return ::stat(path.c_str(), &sb) == 0 && detail::heldById(sb);
}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int Descriptor::close() {
  const int fd = release();
  if (fd >= 0) detail::fileCalled();
  return fd < 0 || ::close(fd) == 0 ? 0 : errno;
}

void Descriptor::reset(int fd) {
  const int e = errno;  // a close on the way out leaves the errno of the failure it follows
  if (fd_ >= 0 && fd_ != fd) {
    detail::fileCalled();
    ::close(fd_);
  }
  errno = e;
  fd_ = fd;
}

Descriptor openFile(const std::string& path, int flags, mode_t mode) {
  auto refuse = [&] {
    if (heldFileOpened()) heldFileOpened()(path);
    errno = EBUSY;
    return Descriptor();
  };
  struct stat sb {};
  detail::fileCalled();
  const bool follow = (flags & O_NOFOLLOW) == 0;
  if ((follow ? ::stat(path.c_str(), &sb) : ::lstat(path.c_str(), &sb)) == 0 && detail::heldById(sb)) return refuse();
  const int fd = ::open(path.c_str(), flags, mode);
  if (fd < 0) {
    // One the drive or network failed is noted as the engine's are (a missing file is no
    // failure here: a probe may look for one).
    detail::noteFailedCall(errno, path);
    return Descriptor();
  }
  if (::fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) && detail::heldById(sb)) {
    // The engine opened it meanwhile: closing this descriptor would let its locks go, so
    // it is kept open for the life of the process.
    return refuse();
  }
  return Descriptor(fd);
}

std::int64_t sizeThroughEngine(const std::string& path) {
  auto& r = detail::registry();
  std::lock_guard lock(r.mutex);
  detail::EngineFile* f = detail::engineFileOf(path);
  sqlite3_int64 size = 0;
  if (!f || f->base.pMethods->xFileSize(&f->base, &size) != SQLITE_OK) return -1;
  return size;
}

std::int64_t readThroughEngine(const std::string& path, void* buffer, std::size_t count, std::uint64_t offset) {
  auto& r = detail::registry();
  std::lock_guard lock(r.mutex);  // the handle stays open while it is read
  detail::EngineFile* f = detail::engineFileOf(path);
  return f ? detail::readEngineFile(&f->base, path, buffer, count, offset) : -1;
}

namespace {

// The same, of the file known by its device and inode, without looking its name up again.
std::int64_t readThroughEngineById(const detail::FileId& id, const std::string& path, void* buffer, std::size_t count,
                                   std::uint64_t offset) {
  auto& r = detail::registry();
  std::lock_guard lock(r.mutex);
  auto it = r.files.find(id);
  if (it == r.files.end() || it->second.empty()) return -1;
  return detail::readEngineFile(&it->second.front()->base, path, buffer, count, offset);
}

}  // namespace

bool readThroughEngine(const std::string& path, const std::function<void(const unsigned char*, std::size_t)>& piece,
                       std::uint64_t offset, std::uint64_t length) {
  auto& r = detail::registry();
  std::lock_guard lock(r.mutex);  // the handle stays open while it is read
  detail::EngineFile* f = detail::engineFileOf(path);
  if (!f) return false;
  std::vector<unsigned char> buffer;
  while (length > 0) {
    buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(length, 1u << 20)));
    const std::int64_t n = detail::readEngineFile(&f->base, path, buffer.data(), buffer.size(), offset);
    if (n <= 0) break;
    piece(buffer.data(), static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
  }
  return true;
}

ReadableFile::ReadableFile(const std::string& path, int flags) : path_(path), flags_(flags) {
  struct stat sb {};
  const bool link = (flags & O_NOFOLLOW) != 0 && ::lstat(path.c_str(), &sb) == 0 && S_ISLNK(sb.st_mode);
  // The file as it was when opened, as a descriptor keeps it: each read finds the engine's
  // handle by the file's identity, not by looking its name up again.
  if (!link && ::stat(path.c_str(), &sb) == 0 && detail::heldById(sb)) {
    throughEngine_ = true;
    dev_ = sb.st_dev;
    ino_ = sb.st_ino;
    return;
  }
  fd_ = openFile(path, flags);
  if (!fd_.isOpen()) error_ = errno;
}

ReadableFile::~ReadableFile() = default;

void ReadableFile::letGo() const {
  throughEngine_ = false;
  fd_ = openFile(path_, flags_);
  if (!fd_.isOpen()) error_ = errno;
}

bool ReadableFile::status(struct stat& sb) const {
  if (throughEngine_) return ::stat(path_.c_str(), &sb) == 0;
  if (fd_.isOpen()) return ::fstat(fd_.get(), &sb) == 0;
  errno = error_;
  return false;
}

std::int64_t ReadableFile::size() const {
  if (throughEngine_) {
    if (const std::int64_t size = sizeThroughEngine(path_); size >= 0) return size;
    letGo();
  }
  struct stat sb {};
  return status(sb) ? static_cast<std::int64_t>(sb.st_size) : -1;
}

long long ReadableFile::readAt(void* buffer, std::size_t count, std::uint64_t offset) const {
  if (throughEngine_) {
    try {
      if (const std::int64_t n = readThroughEngineById({dev_, ino_}, path_, buffer, count, offset); n >= 0) return n;
    } catch (const Error&) {
      errno = EIO;
      return -1;
    }
    letGo();
  }
  if (!fd_.isOpen()) {
    errno = error_;
    return -1;
  }
  for (;;) {
    const ssize_t n = ::pread(fd_.get(), buffer, count, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) detail::noteFailedCall(errno, path_);
    return n;
  }
}

bool ReadableFile::readWhole(void* buffer, std::size_t count, std::uint64_t offset) const {
  auto* at = static_cast<char*>(buffer);
  for (std::size_t got = 0; got < count;) {
    const long long n = readAt(at + got, count - got, offset + got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

std::string systemErrorText(int errnoValue) {
  // strerrordesc_np (the C library's own table, not its translation) rather than strerror,
  // whose words and bytes follow LC_MESSAGES and LC_CTYPE.
  if (const char* text = ::strerrordesc_np(errnoValue)) return text;
  return "system error " + std::to_string(errnoValue);
}

}  // namespace dao
