// The suite's guard over the process's POSIX locks. POSIX record locks belong to the
// process and the file: closing any descriptor of a file lets go of every such lock the
// process holds on it, SQLite's included. SQLite's own closes (of any connection, on any
// file system) are left to its own locking, so a close of a descriptor of a regular file on
// which this process holds a POSIX lock is always someone else's open of a file the engine
// holds.
//
// `close` and `fclose` are taken in place of the C library's in every test program (the
// dynamic linker finds these first, for SQLite's calls as for the program's own). Before
// the descriptor is closed, /proc/locks is read (where the file has any lock) for a POSIX
// lock of this process on the file's device and inode; one there fails the running test, naming the file. The close
// itself goes ahead, as it would without the guard.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/lock_guard.h"

#include "dao/engine_files.h"

namespace testing_support {

namespace {

thread_local bool inGuard = false;
pid_t guardedProcess = 0;  // the test program's own process; a forked child is not judged

// Through the C library's close, the one the dynamic linker would have found without the
// guard (a race checker's own, that notes the descriptor closed, where one is linked in).
int closeDescriptor(int fd) {
  using Close = int (*)(int);
  static const Close real = reinterpret_cast<Close>(::dlsym(RTLD_NEXT, "close"));
  return real(fd);
}

// Whether any process holds a lock on the file of the descriptor that a write lock of the
// whole file through the descriptor's own open file description would meet: a POSIX lock
// of this process does (an open file description's lock is of another owner).
bool anyLockOn(int fd) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = 0;
  probe.l_len = 0;
  if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) return true;  // cannot tell: /proc/locks says
  return probe.l_type != F_UNLCK;
}

// Whether /proc/locks lists a POSIX lock of this process on the file of the descriptor.
// Reading /proc/locks stalls every lock taken on the machine meanwhile, so it is read only
// when the file has a lock at all.
bool lockedByThisProcess(int fd) {
  struct stat sb {};
  if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) return false;
  if (!anyLockOn(fd)) return false;
  const int locks = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/proc/locks", O_RDONLY | O_CLOEXEC));
  if (locks < 0) return false;
  std::string text;
  char buffer[8192];
  for (ssize_t n; (n = ::read(locks, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  closeDescriptor(locks);
  char wanted[64];
  std::snprintf(wanted, sizeof wanted, " %d %02x:%02x:%llu ", static_cast<int>(::getpid()), major(sb.st_dev),
                minor(sb.st_dev), static_cast<unsigned long long>(sb.st_ino));
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    // "1: POSIX  ADVISORY  WRITE 1234 fe:00:5319184 0 EOF"; a waiter ("1: -> POSIX …")
    // holds nothing, and an open file description's lock (OFDLCK) or a flock outlives
    // other descriptors.
    if (line.find("->") != std::string::npos || line.find(" POSIX ") == std::string::npos) continue;
    if (line.find(wanted) != std::string::npos) return true;
  }
  return false;
}

// Whether `caller` (the return address of a close) lies in SQLite's own library: SQLite
// closes its own descriptors as its own locking allows (the last one of a log's shared
// memory while it still holds its lock there), for a connection of the layer and for one
// plain SQLite opened in the process, on SQLite's own file system, alike.
bool calledBySqlite(const void* caller) {
  static const void* const library = [] {
    Dl_info sqlite{}, program{};
    const void* inSqlite = ::dlsym(RTLD_DEFAULT, "sqlite3_libversion");
    const bool found = inSqlite && ::dladdr(inSqlite, &sqlite) != 0 &&
                       ::dladdr(reinterpret_cast<const void*>(&closeDescriptor), &program) != 0;
    // Linked into the program itself, SQLite's code is not told from the program's.
    return found && sqlite.dli_fbase != program.dli_fbase ? sqlite.dli_fbase : nullptr;
  }();
  Dl_info info{};
  return library && ::dladdr(caller, &info) != 0 && info.dli_fbase == library;
}

void judge(int fd, const void* caller) {
  if (inGuard || fd < 0 || guardedProcess != ::getpid() || dao::inEngineFileCall() || calledBySqlite(caller)) return;
  inGuard = true;
  if (lockedByThisProcess(fd)) {
    std::string name(4096, '\0');
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), name.data(), name.size() - 1);
    name.resize(n > 0 ? static_cast<size_t>(n) : 0);
    LockDropped(name);
  }
  inGuard = false;
}

}  // namespace

void LockDropped(const std::string& file) {
  ADD_FAILURE() << "a descriptor of '" << file
                << "' was closed while this process held a POSIX lock on the file through another one: "
                   "the engine's locks on it are gone";
}

void GuardLocks() {
  guardedProcess = ::getpid();
  dao::heldFileOpened() = [](const std::string& path) {
    if (::getpid() != guardedProcess) return;
    ADD_FAILURE() << "'" << path << "' was opened by the program itself while the engine had it open";
  };
}

namespace {
// On from the start of every test program.
const bool guardOn = (GuardLocks(), true);
}  // namespace

}  // namespace testing_support

extern "C" int close(int fd) {
  testing_support::judge(fd, __builtin_return_address(0));
  return testing_support::closeDescriptor(fd);
}

extern "C" int fclose(FILE* stream) {
  using Fclose = int (*)(FILE*);
  static Fclose real = reinterpret_cast<Fclose>(::dlsym(RTLD_NEXT, "fclose"));
  if (stream) testing_support::judge(::fileno(stream), __builtin_return_address(0));
  return real(stream);
}
