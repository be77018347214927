// Reading a file from outside (last year's files, a stand-alone installation, a backup
// set): where it lies, read-only, when nothing beside it needs recovery; otherwise from a
// private copy of the file and of its rollback journal or log, where SQLite itself rolls
// the journal back or reads the log. Nothing is ever written where the source lies.
#include "dao/internal.h"

#include "dao/engine_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace dao {

namespace fs = std::filesystem;

namespace detail {

namespace {

// The mark of the folders the private copies are made in; nothing else is ever removed
// from the temporary folder.
constexpr const char* kPrivatePrefix = "SysAdminSource-";

// SQLite's own locks on a database file (os_unix.c): a reader holds a read lock on the
// shared range, taken while the pending byte is read-locked too.
constexpr off_t kPendingByte = 0x40000000;
constexpr off_t kSharedFirst = kPendingByte + 2;
constexpr off_t kSharedSize = 510;

// The temporary folder, as the system names it: TMPDIR, else /tmp.
std::string temporaryFolder() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? std::string(dir) : std::string("/tmp");
}

std::string bytesText(std::uint64_t bytes) {
  if (bytes < 10u * 1024 * 1024) return std::to_string((bytes + 1023) / 1024) + " KB";
  return std::to_string((bytes + 1024 * 1024 - 1) / (1024 * 1024)) + " MB";
}

// A failure of the temporary folder, never of the source: a full one is a full disk
// (3026), a missing or unwritable one a path error (3044), both naming it and the room
// the copy needs.
[[noreturn]] void failTemporary(int e, const std::string& folder, const std::string& source, std::uint64_t needed) {
  const std::string room = " A copy of '" + source + "' needs " + bytesText(needed) + " there to be read.";
  if (e == ENOSPC || e == EDQUOT || e == EFBIG)
    throw Error(err::DiskFull, "Not enough space on disk in the temporary folder '" + folder + "'." + room, folder);
  if (e == ENOENT || e == ENOTDIR)
    throw Error(err::InvalidPath, "The temporary folder '" + folder + "' does not exist." + room, folder);
  if (e == EACCES || e == EPERM || e == EROFS)
    throw Error(err::InvalidPath, "The temporary folder '" + folder + "' cannot be written." + room, folder);
  throw Error(err::DiskOrNetworkError,
              "Disk or network error in the temporary folder '" + folder + "' (" + systemErrorText(e) + ")." + room, folder);
}

// What lies at a path, without following a link.
struct Entry {
  bool there = false;
  struct stat st {};
  bool regular() const { return there && S_ISREG(st.st_mode); }
};

Entry entryAt(const std::string& path) {
  Entry e;
  e.there = ::lstat(path.c_str(), &e.st) == 0;
  return e;
}

// Reads up to n bytes at offset; the count read.
std::size_t readAt(int fd, void* into, std::size_t n, off_t offset) {
  std::size_t done = 0;
  errno = 0;
  while (done < n) {
    const ssize_t r = ::pread(fd, static_cast<char*>(into) + done, n - done, offset + static_cast<off_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += static_cast<std::size_t>(r);
  }
  return done;
}

// The bytes of the database a file holds, as SQLite reads it without a journal or log to
// play back: the pages its header counts, where the header's count is valid (written by
// the same change as the header's change counter) and the file holds them all; otherwise
// the whole file. What lies past them (a tail of nothing, say) SQLite never reads.
std::uint64_t databaseBytes(int fd, std::uint64_t fileBytes) {
  unsigned char header[100];
  if (readAt(fd, header, sizeof header, 0) != sizeof header) return fileBytes;
  const auto bigEndian = [&](int at, int bytes) {
    std::uint64_t n = 0;
    for (int i = 0; i < bytes; ++i) n = (n << 8) | header[at + i];
    return n;
  };
  const std::uint64_t pageSize = bigEndian(16, 2) == 1 ? 65536 : bigEndian(16, 2);
  const std::uint64_t pages = bigEndian(28, 4);
  if (pageSize < 512 || (pageSize & (pageSize - 1)) != 0 || pages == 0 || bigEndian(24, 4) != bigEndian(92, 4))
    return fileBytes;
  return pages * pageSize <= fileBytes ? pages * pageSize : fileBytes;
}

// A companion opened to be read: only a regular file, no link followed, and the same file
// the check before found.
Descriptor openCompanion(const std::string& path, const Entry& seen) {
  if (!seen.regular()) return {};
  Descriptor fd = openFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (!fd.isOpen() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != seen.st.st_dev ||
      st.st_ino != seen.st.st_ino)
    return {};
  return fd;
}

// The checksum of the log (wal.c): pairs of 32-bit words, read big-endian where the
// log's magic number says so, added into s0 and s1.
void walChecksum(bool bigEndian, const unsigned char* p, std::size_t n, std::uint32_t& s0, std::uint32_t& s1) {
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    std::uint32_t x0, x1;
    if (bigEndian) {
      x0 = be32(p + i);
      x1 = be32(p + i + 4);
    } else {
      x0 = p[i] | (std::uint32_t(p[i + 1]) << 8) | (std::uint32_t(p[i + 2]) << 16) | (std::uint32_t(p[i + 3]) << 24);
      x1 = p[i + 4] | (std::uint32_t(p[i + 5]) << 8) | (std::uint32_t(p[i + 6]) << 16) | (std::uint32_t(p[i + 7]) << 24);
    }
    s0 += x0 + s1;
    s1 += x1 + s0;
  }
}

// The bytes of a log that SQLite reads: its header and its frames up to the last commit,
// as far as their salts and checksums show them whole. 0 when the header is not one
// SQLite wrote: SQLite then takes the log for empty, and nothing of it is copied. The
// rest of the file (a log left longer by an earlier run, or a file that only carries the
// name) is never read, so what is copied is bounded by what SQLite would read.
std::uint64_t walBytesInUse(int fd, std::uint64_t size) {
  constexpr std::size_t kHeader = 32, kFrameHeader = 24;
  unsigned char h[kHeader];
  if (size < kHeader || readAt(fd, h, kHeader, 0) != kHeader) return 0;
  const std::uint32_t magic = be32(h);
  if ((magic & 0xFFFFFFFEu) != 0x377f0682u || be32(h + 4) != 3007000u) return 0;
  const std::uint32_t pageSize = be32(h + 8);
  if (pageSize < 512 || pageSize > 65536 || (pageSize & (pageSize - 1)) != 0) return 0;
  const bool bigEndian = (magic & 1) != 0;
  std::uint32_t s0 = 0, s1 = 0;
  walChecksum(bigEndian, h, 24, s0, s1);
  if (s0 != be32(h + 24) || s1 != be32(h + 28)) return 0;

  std::uint64_t inUse = kHeader;
  std::vector<unsigned char> frame(kFrameHeader + pageSize);
  for (std::uint64_t at = kHeader; at + frame.size() <= size; at += frame.size()) {
    if (readAt(fd, frame.data(), frame.size(), static_cast<off_t>(at)) != frame.size()) break;
    if (be32(frame.data()) == 0 || std::memcmp(frame.data() + 8, h + 16, 8) != 0) break;
    walChecksum(bigEndian, frame.data(), 8, s0, s1);
    walChecksum(bigEndian, frame.data() + kFrameHeader, pageSize, s0, s1);
    if (s0 != be32(frame.data() + 16) || s1 != be32(frame.data() + 20)) break;
    if (be32(frame.data() + 4) != 0) inUse = at + frame.size();  // a commit
  }
  return inUse == kHeader ? 0 : inUse;
}

// Whether another process writes the file now: it holds SQLite's reserved lock on it (its
// journal is then its own, not one left to play back).
bool writerHolds(const std::string& path) {
  const Descriptor fd = openFile(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (!fd.isOpen()) return false;
  struct flock f {};
  f.l_type = F_WRLCK;
  f.l_whence = SEEK_SET;
  f.l_start = kPendingByte + 1;
  f.l_len = 1;
  return ::fcntl(fd.get(), F_GETLK, &f) == 0 && f.l_type != F_UNLCK;
}

// The same for the file open as `fd`: this process's descriptor is not closed, so that the
// locks it holds on the file stay.
bool writerHoldsOpen(int fd) {
  struct flock f {};
  f.l_type = F_WRLCK;
  f.l_whence = SEEK_SET;
  f.l_start = kPendingByte + 1;
  f.l_len = 1;
  return ::fcntl(fd, F_GETLK, &f) == 0 && f.l_type != F_UNLCK;
}

// Whether a rollback journal beside a file is one SQLite may play back: a regular file
// that is not empty and whose header a commit has not zeroed, beside a file no writer
// holds. (One a writer began meanwhile counts too: played back in a private copy of the
// file, it gives the same committed state, since the writer cannot touch the file while
// its readers hold it.)
bool journalNeedsPlayback(const std::string& journal, const Entry& seen) {
  const Descriptor fd = openCompanion(journal, seen);
  if (!fd.isOpen()) return false;
  unsigned char first = 0;
  return seen.st.st_size > 0 && readAt(fd.get(), &first, 1, 0) == 1 && first != 0;
}

// SQLite's shared lock on a database file, as its readers take it: while it is held no
// writer commits to the file and no other program plays back a journal beside it. False
// when a writer holds or awaits the file (try again), true also where the file system
// takes no locks (the check of the file's state then stands alone).
bool takeSharedLock(int fd) {
  auto lock = [fd](short type, off_t start, off_t len) {
    struct flock f {};
    f.l_type = type;
    f.l_whence = SEEK_SET;
    f.l_start = start;
    f.l_len = len;
    return ::fcntl(fd, F_SETLK, &f) == 0 ? 0 : errno;
  };
  int e = lock(F_RDLCK, kPendingByte, 1);
  if (e == EACCES || e == EAGAIN) return false;
  if (e != 0) return true;
  e = lock(F_RDLCK, kSharedFirst, kSharedSize);
  lock(F_UNLCK, kPendingByte, 1);
  return !(e == EACCES || e == EAGAIN);
}

// What tells one state of the source from another: the file, its journal and its log
// (device, inode, size, time of change, which no program can set back) and the log's
// header, which a restart of the log changes.
struct FileState {
  bool there = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec changed{};
  unsigned char header[32] = {};
  bool operator==(const FileState& o) const {
    return there == o.there && device == o.device && inode == o.inode && size == o.size &&
           changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec &&
           std::memcmp(header, o.header, sizeof header) == 0;
  }
};

// The state of the file at path. Its first bytes are read through `open` where the caller
// has the file open (closing another handle on it would let go of the locks this process
// holds on it), else through a handle of its own.
FileState stateOf(const std::string& path, int open = -1) {
  FileState s;
  struct stat sb;
  if (::lstat(path.c_str(), &sb) != 0) return s;
  s.there = true;
  s.device = sb.st_dev;
  s.inode = sb.st_ino;
  s.size = sb.st_size;
  s.changed = sb.st_ctim;
  if (open >= 0) {
    readAt(open, s.header, sizeof s.header, 0);
  } else {
    const Descriptor fd = openCompanion(path, Entry{true, sb});
    if (fd.isOpen()) readAt(fd.get(), s.header, sizeof s.header, 0);
  }
  return s;
}

struct SourceState {
  FileState file, journal, wal;
  bool operator==(const SourceState& o) const { return file == o.file && journal == o.journal && wal == o.wal; }
};

SourceState sourceStateOf(const std::string& path, int open) {
  SourceState s{stateOf(path, open), stateOf(path + "-journal"), stateOf(path + "-wal")};
  // A journal stays as it is while the shared lock is held (playing it back or beginning
  // another needs the file to oneself); only its time of change may move, as any program
  // running as root that opens it sets its owner again.
  s.journal.changed = {};
  return s;
}

// Copies `length` bytes of `from` into a new file `to` of the program's own (mode 0600),
// with plain reads and writes, so that a full disk is told as such. False when `from`
// ended before `length` (another program shortened it: the copy is made again).
bool copyBytes(int from, std::uint64_t length, const std::string& to, const std::string& source,
               const std::string& folder, std::uint64_t needed) {
  Descriptor out = openFile(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (!out.isOpen()) failTemporary(errno, folder, source, needed);
  std::vector<char> buffer(1 << 20);
  for (std::uint64_t at = 0; at < length;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - at));
    const std::size_t got = readAt(from, buffer.data(), want, static_cast<off_t>(at));
    if (got != want) {
      if (errno == 0) return false;
      throw Error(err::DiskOrNetworkError,
                  "Disk or network error: '" + source + "' could not be read (" + systemErrorText(errno) + ").", source);
    }
    for (std::size_t written = 0; written < got;) {
      const ssize_t w = ::write(out.get(), buffer.data() + written, got - written);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) failTemporary(w < 0 ? errno : ENOSPC, folder, source, needed);
      written += static_cast<std::size_t>(w);
    }
    at += got;
  }
  if (const int e = out.close(); e != 0) failTemporary(e, folder, source, needed);
  return true;
}

bool isPrivateFolderName(const std::string& name) {
  const std::size_t prefix = std::char_traits<char>::length(kPrivatePrefix);
  return name.size() == prefix + 6 && name.compare(0, prefix, kPrivatePrefix) == 0 &&
         std::all_of(name.end() - 6, name.end(), ascii::isAlnum);
}

// The hold on a private folder: an advisory lock on the folder itself, kept by the
// connection that reads from it. None when another run holds it or it is not the folder
// `seen` found.
Descriptor holdFolder(const std::string& folder, const struct stat* seen) {
  Descriptor fd = openFile(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (!fd.isOpen() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(fd.get(), &st) != 0 ||
      (seen && (st.st_dev != seen->st_dev || st.st_ino != seen->st_ino)))
    return {};
  return fd;
}

}  // namespace

void removeLeftPrivateFolders() {
  const std::string folder = temporaryFolder();
  std::vector<std::string> left;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (const dirent* e = ::readdir(d))
      if (isPrivateFolderName(e->d_name)) left.push_back(folder + "/" + e->d_name);
    ::closedir(d);
  }
  for (const std::string& path : left) {
    // Only a folder of this account, never through a link; and only one no run holds.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    const Descriptor hold = holdFolder(path, &st);
    if (!hold.isOpen()) continue;
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
}

bool needsPrivateCopy(const std::string& canonicalPath) {
  // A journal or log that is no regular file (a link, a named pipe) is never opened: SQLite
  // would follow it, or wait on it for ever. The file is then read from a copy made
  // without it.
  const std::string journalPath = canonicalPath + "-journal";
  if (hasWalHeader(canonicalPath) || entryAt(canonicalPath + "-wal").there || hasUtf16Header(canonicalPath)) return true;
  // The journal is looked at before its writer is sought: a journal a writer begins after
  // the look is not the one seen, and a journal seen while its writer holds the file is
  // no journal to play back.
  const Entry journal = entryAt(journalPath);
  if (journalLookedAtForTesting()) journalLookedAtForTesting()();
  const bool written = writerHolds(canonicalPath);
  return journal.there && (!journal.regular() || (!written && journalNeedsPlayback(journalPath, journal)));
}

std::function<void(int)>& privateCopyMadeForTesting() {
  static std::function<void(int)> hook;
  return hook;
}

std::function<void()>& journalLookedAtForTesting() {
  static std::function<void()> hook;
  return hook;
}

PrivateCopy privateCopyOf(const std::string& canonicalPath) {
  const std::string temporary = temporaryFolder();
  const std::string journalPath = canonicalPath + "-journal", walPath = canonicalPath + "-wal";

  const Descriptor source = openFile(canonicalPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat sourceStat {};
  if (!source.isOpen() || ::fstat(source.get(), &sourceStat) != 0 || !S_ISREG(sourceStat.st_mode))
    throw Error(err::DiskOrNetworkError, "Disk or network error: '" + canonicalPath + "' could not be read.", canonicalPath);

  PrivateCopy made;
  // The folder: new, of the program's mark, held from the moment it is made (another
  // run's tidy-up may take it for a leftover before the hold; then another is made).
  for (int attempt = 0; attempt < 5 && !made.hold.isOpen(); ++attempt) {
    std::string pattern = temporary + "/" + kPrivatePrefix + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
      failTemporary(errno, temporary, canonicalPath, static_cast<std::uint64_t>(sourceStat.st_size));
    if (!made.folder.empty()) ::rmdir(made.folder.c_str());  // one another run's tidy-up took
    made.folder = pattern;
    made.hold = holdFolder(made.folder, nullptr);
    struct stat there {}, held {};
    if (made.hold.isOpen() && (::lstat(made.folder.c_str(), &there) != 0 || ::fstat(made.hold.get(), &held) != 0 ||
                               there.st_ino != held.st_ino || there.st_dev != held.st_dev))
      made.hold.reset();
  }
  if (!made.hold.isOpen()) failTemporary(EACCES, temporary, canonicalPath, static_cast<std::uint64_t>(sourceStat.st_size));
  const std::string copy = made.folder + "/Source.db";
  made.path = copy;

  // The copy counts only when the file, the journal it took and its log are in the same
  // state after it as before: SQLite's shared lock, held while it is made, keeps writers'
  // commits and another program's playback of the journal away; a log (which its writers
  // append to and checkpoint while others read) is told by its header and its time of
  // change. A writer that holds the file meanwhile writes only its own journal, which is
  // neither copied nor played back. A copy made across another program's write is made
  // again after a pause of the layer's wait, as every wait for other processes waits
  // (within the run's allowance, shown); a file that another program keeps writing until
  // the allowance is spent is reported as such (3046).
  Connection waits;  // what this file's wait counts against; no connection of the engine
  waits.canonicalPath = canonicalPath;
  bool waited = false;
  try {
    for (int attempt = 1;; ++attempt) {
      const bool locked = takeSharedLock(source.get());
      // Let go before anything closes the descriptor, whichever way the attempt ends.
      struct Unlock {
        int fd;
        bool locked;
        void now() {
          if (!std::exchange(locked, false)) return;
          struct flock f {};
          f.l_type = F_UNLCK;
          f.l_whence = SEEK_SET;
          ::fcntl(fd, F_SETLK, &f);
        }
        ~Unlock() { now(); }
      } unlock{source.get(), locked};
      const SourceState before = sourceStateOf(canonicalPath, source.get());
      bool copied = false, journalTaken = false;
      if (locked) {
        std::error_code ignored;
        for (const char* part : {"", "-journal", "-wal"}) fs::remove(copy + part, ignored);
        const Entry journal = entryAt(journalPath), wal = entryAt(walPath);
        // A writer that holds the file cannot write it while the shared lock is held, and
        // its journal is its own: the file alone is then the committed state.
        const Descriptor journalFd = !writerHoldsOpen(source.get()) && journalNeedsPlayback(journalPath, journal)
                                         ? openCompanion(journalPath, journal)
                                         : Descriptor();
        const Descriptor walFd = openCompanion(walPath, wal);
        const std::uint64_t journalBytes = journalFd.isOpen() ? static_cast<std::uint64_t>(journal.st.st_size) : 0;
        const std::uint64_t walBytes = walFd.isOpen() ? walBytesInUse(walFd.get(), static_cast<std::uint64_t>(wal.st.st_size)) : 0;
        // Without a journal or log to play back, only the pages SQLite reads are copied.
        const std::uint64_t fileBytes = journalBytes || walBytes || walFd.isOpen()
                                            ? static_cast<std::uint64_t>(before.file.size)
                                            : databaseBytes(source.get(), static_cast<std::uint64_t>(before.file.size));
        // The room the copy may take: what the temporary folder has free. The journal's
        // playback or the log's checkpoint writes into the copy as much again.
        const std::uint64_t needed = fileBytes + 2 * (journalBytes + walBytes);
        struct statvfs room {};
        if (::statvfs(made.folder.c_str(), &room) == 0 &&
            static_cast<std::uint64_t>(room.f_bavail) * room.f_frsize < needed + 65536)
          failTemporary(ENOSPC, temporary, canonicalPath, needed);
        journalTaken = journalBytes > 0;
        copied = copyBytes(source.get(), fileBytes, copy, canonicalPath, temporary, needed) &&
                 (!journalBytes || copyBytes(journalFd.get(), journalBytes, copy + "-journal", canonicalPath, temporary, needed)) &&
                 (!walBytes || copyBytes(walFd.get(), walBytes, copy + "-wal", canonicalPath, temporary, needed));
      }
      if (privateCopyMadeForTesting()) privateCopyMadeForTesting()(attempt);
      SourceState after = sourceStateOf(canonicalPath, source.get());
      if (!journalTaken) after.journal = before.journal;  // a writer's own, or none to play back
      const bool same = after == before;
      unlock.now();
      if (copied && same) break;
      waited = true;
      if (!waitOnce(waits, attempt - 1)) {
        settleWait(nullptr, SQLITE_BUSY);  // the wait shown is over
        failWaitGivenUp(canonicalPath);
      }
    }
    if (waited) settleWait(nullptr, SQLITE_OK);
    // Text stored in UTF-16 is read from a copy in UTF-8: no statement reads it beside a
    // master otherwise.
    if (hasUtf16Header(copy))
      convertToUtf8(copy, canonicalPath, [&](int e, std::uint64_t needed) { failTemporary(e, temporary, canonicalPath, needed); });
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(made.folder, ignored);
    throw;
  }
  return made;
}

}  // namespace detail

bool readFromPrivateCopy(const std::string& path) { return detail::needsPrivateCopy(detail::canonical(path)); }

bool commitCutBeforeItsEnd(const std::string& path, const std::string& connect) {
  using namespace detail;
  const std::string canonicalPath = canonical(path), journalPath = canonicalPath + "-journal";
  const Entry journal = entryAt(journalPath);
  // An empty journal is what a commit that truncates it leaves: nothing to tell by.
  if (!journal.regular() || journal.st.st_size == 0 || writerHolds(canonicalPath)) return false;
  unsigned char magic[8] = {};
  {
    const Descriptor fd = openCompanion(journalPath, journal);
    if (!fd.isOpen() || readAt(fd.get(), magic, sizeof magic, 0) != sizeof magic) return false;
  }
  // A header SQLite has not completed yet: the commit had journaled pages and written
  // nothing of the file, which it does only once the header is complete.
  if (std::all_of(std::begin(magic), std::end(magic), [](unsigned char b) { return b == 0; })) return true;
  // A journal to play back: the first read does, and the file is as it was before.
  Workspace& ws = Workspace::defaultWorkspace();
  try {
    Database db = ws.openDatabase(path, {OpenMode::Shared, connect});
    db.tableNames();
    db.close();
  } catch (const Error&) {
    ws.close();
    return false;
  }
  ws.close();
  return !entryAt(journalPath).there;
}

}  // namespace dao
