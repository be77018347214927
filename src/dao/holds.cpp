// Checks on paths, and the process's holds on database files.
#include "dao/internal.h"

#include "dao/engine_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

namespace dao {

namespace fs = std::filesystem;

namespace detail {

namespace {

std::string parentFolder(const std::string& path) {
  fs::path p(path);
  auto parent = p.parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// One advisory lock per database file, shared by every open of this process: shared while
// only shared opens hold it, exclusive while any exclusive open does. Every process of
// every account meets it on the same side file, `<database>.ldb`; the database file
// itself is never locked, since a repair puts a new file in its place.
struct FileHold {
  Descriptor fd;
  int shared = 0;
  int exclusive = 0;
};

std::map<std::string, FileHold>& holds() {
  static std::map<std::string, FileHold> h;
  return h;
}

std::string lockFileOf(const std::string& canonicalPath) { return canonicalPath + ".ldb"; }

// Opens the side file that carries the holds on a database. A missing one is made
// readable and writable for every account, whatever the umask of the account that makes
// it, so that every account that can write the folder meets the same lock. It is opened
// read-write where the account may, else read-only: a lock needs no write access. None
// when it can be neither opened nor made, or is no plain file (a link is not followed).
Descriptor openLockFile(const std::string& lockPath) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    Descriptor fd = openFile(lockPath, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (!fd.isOpen() && errno != ENOENT) fd = openFile(lockPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (!fd.isOpen() && errno == ENOENT) {
      fd = openFile(lockPath, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (!fd.isOpen() && errno == EEXIST) continue;  // another process made it meanwhile
      if (fd.isOpen()) ::fchmod(fd.get(), 0666);      // the umask took bits away
    }
    struct stat st {};
    if (!fd.isOpen() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    return fd;
  }
  return {};
}

}  // namespace

// ------------------------------------------------------------------ paths

bool fileExists(const std::string& path) {
  struct stat sb;
  return ::stat(path.c_str(), &sb) == 0;
}

bool folderExists(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(parentFolder(path), ec);
}

std::string kindOfMode(unsigned mode) {
  if (S_ISREG(mode)) return {};
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "no regular file";
}

void requireFile(const std::string& path) {
  struct stat sb;
  if (!path.empty() && ::stat(path.c_str(), &sb) == 0) {
    if (S_ISREG(sb.st_mode)) return;
    // Reading a pipe or a device could wait for ever or never end: it is not opened.
    fail(err::NotADatabase, "Unrecognized database format: '" + path + "' is " + kindOfMode(sb.st_mode) +
                                ", not a database file.");
  }
  if (!path.empty() && !folderExists(path)) fail(err::InvalidPath, "'" + path + "' is not a valid path.");
  fail(err::FileNotFound, "Could not find file '" + path + "'.");
}

namespace {

// The first bytes of a file's header, read as ReadableFile reads (through the engine's
// handle where the engine has the file open); otherwise opened without waiting, and read
// only when it is a regular file (a pipe put in the file's place after it was checked does
// not stall the read). Whether all of them could be read.
template <std::size_t N>
bool readHeader(const std::string& path, unsigned char (&header)[N]) {
  const ReadableFile file(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat sb {};
  return file.isOpen() && file.status(sb) && S_ISREG(sb.st_mode) && file.readWhole(header, N, 0);
}

}  // namespace

bool hasSqliteHeader(const std::string& path) {
  unsigned char header[16] = {};
  return readHeader(path, header) && std::memcmp(header, "SQLite format 3", 16) == 0;
}

std::string canonical(const std::string& path) {
  std::error_code ec;
  auto c = fs::weakly_canonical(fs::absolute(path, ec), ec);
  return ec ? path : c.string();
}

// ------------------------------------------------------------------ damage

std::string damageMarkerOf(const std::string& canonicalPath) { return canonicalPath + ".damaged"; }

void noteDamageOf(const std::string& file) {
  if (file.empty()) return;
  // Only beside a file this process writes: damage met in a source (read where it lies, or
  // from a private copy) is reported and never noted, for nothing is written beside a source.
  const auto c = existingConnection(canonical(file));
  if (!c || c->kind == ConnectionKind::ReadOnly || c->kind == ConnectionKind::Immutable || c->readPath != c->canonicalPath)
    return;
  // Best effort: the error is raised all the same. The note is made where it lies and
  // never through a link (a name in a shared folder that another account may have placed)
  // nor on a pipe; what is there already is left as it is.
  openFile(damageMarkerOf(canonical(file)), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
}

std::string damagedFileOf(sqlite3* db) {
  if (!db) return {};
  // Read with the engine's own calls, so that nothing here raises while an error is being raised.
  auto rows = [db](const std::string& sql, const std::function<bool(sqlite3_stmt*)>& row) {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    while (rc == SQLITE_OK && (rc = sqlite3_step(st)) == SQLITE_ROW && row(st)) rc = SQLITE_OK;
    sqlite3_finalize(st);
    return rc;
  };
  auto text = [](sqlite3_stmt* st, int column) {
    const unsigned char* t = sqlite3_column_text(st, column);
    return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
  };
  std::vector<std::pair<std::string, std::string>> attached;  // schema name, file
  rows("PRAGMA database_list", [&](sqlite3_stmt* st) {
    std::string schema = text(st, 1), file = text(st, 2);
    if (schema != "main" && schema != "temp" && !file.empty()) attached.emplace_back(schema, file);
    return true;
  });
  for (const auto& [schema, file] : attached) {
    std::string answer;
    int rc = rows("PRAGMA " + quoteIdent(schema) + ".quick_check(1)", [&](sqlite3_stmt* st) {
      answer = text(st, 0);
      return false;
    });
    if (rc != SQLITE_ROW || answer != "ok") return fileReadAs(file);
  }
  const char* main = sqlite3_db_filename(db, "main");
  return main ? fileReadAs(main) : std::string();
}

void clearDamageNote(const std::string& canonicalPath) {
  std::error_code ec;
  fs::remove(damageMarkerOf(canonicalPath), ec);
}

void checkHeaderAndSize(const std::string& path) {
  unsigned char h[100] = {};
  const bool whole = readHeader(path, h);
  auto damaged = [&](const std::string& why) {
    throw Error(err::NotADatabase, "Unrecognized database format: the file '" + path + "' is damaged (" + why + ").", path);
  };
  if (!whole || std::memcmp(h, "SQLite format 3", 16) != 0) damaged("its header is incomplete");
  auto be32 = [&](int at) { return detail::be32(h + at); };
  const std::uint64_t pageSize = detail::statedPageSize(h);
  if (pageSize < 512 || (pageSize & (pageSize - 1)) != 0) damaged("its page size is not one SQLite writes");
  std::error_code ec;
  std::uint64_t size = fs::file_size(path, ec);
  if (ec) damaged("its size cannot be read");
  if (size % pageSize != 0) damaged("it ends inside a page");
  // The page count of the header holds only when written by the same change as the counter.
  std::uint64_t pages = be32(28);
  if (pages != 0 && be32(92) == be32(24) && size < pages * pageSize) damaged("it is shorter than its header says");
}

// ------------------------------------------------------------------ the process's holds on files

bool isHeld(const std::string& canonicalPath) { return holds().count(canonicalPath) != 0; }

// Takes this process's hold on a database. A hold that cannot be taken, because another
// process holds the file or because the side file can be neither opened nor made, is
// refused as a file in use: it is never granted without the lock.
void acquireHold(const std::string& canonicalPath, bool exclusive) {
  auto& h = holds()[canonicalPath];
  std::string name = fs::path(canonicalPath).filename().string();
  if (!h.fd.isOpen()) {
    Descriptor fd = openLockFile(lockFileOf(canonicalPath));
    if (!fd.isOpen()) {
      holds().erase(canonicalPath);
      fail(err::FileInUse, "Could not use '" + name + "'; its lock file '" + name +
                               ".ldb' can be neither opened nor made in its folder.");
    }
    if (::flock(fd.get(), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
      fd.close();
      holds().erase(canonicalPath);
      fail(err::FileInUse, "Could not use '" + name + "'; file already in use.");
    }
    h.fd = std::move(fd);
  } else if (exclusive && h.exclusive == 0) {
    if (::flock(h.fd.get(), LOCK_EX | LOCK_NB) != 0) {
      ::flock(h.fd.get(), LOCK_SH | LOCK_NB);  // a failed conversion may have let the shared hold go
      fail(err::FileInUse, "Could not use '" + name + "'; file already in use.");
    }
  }
  (exclusive ? h.exclusive : h.shared)++;
}

void releaseHold(const std::string& canonicalPath, bool exclusive) {
  auto it = holds().find(canonicalPath);
  if (it == holds().end()) return;
  auto& h = it->second;
  (exclusive ? h.exclusive : h.shared)--;
  if (h.exclusive + h.shared <= 0) {
    ::flock(h.fd.get(), LOCK_UN);
    holds().erase(it);
  } else if (exclusive && h.exclusive == 0) {
    ::flock(h.fd.get(), LOCK_SH);
  }
}

SourceRead sourceReadOf(const std::string& canonicalPath) {
  SourceRead read;
  // (Not looked at again for a file the process reads already: opening and closing the
  // file here would let go of the locks SQLite holds on it.)
  read.privateCopy = !existingConnection(canonicalPath) && needsPrivateCopy(canonicalPath);
  read.hold = openLockFile(lockFileOf(canonicalPath)).isOpen();
  // Read-only where it lies: immutable only on a file system mounted read-only with
  // nothing beside the file that SQLite would read (no journal, no log, whatever they
  // are); otherwise SQLite's own locks keep the reads consistent, and where no hold keeps
  // others out, one read transaction.
  struct stat beside {};
  const bool companion = ::lstat((canonicalPath + "-journal").c_str(), &beside) == 0 ||
                         ::lstat((canonicalPath + "-wal").c_str(), &beside) == 0;
  struct statvfs fsInfo {};
  const bool mountedReadOnly = ::statvfs(canonicalPath.c_str(), &fsInfo) == 0 && (fsInfo.f_flag & ST_RDONLY) != 0;
  read.kind = mountedReadOnly && !companion ? ConnectionKind::Immutable : ConnectionKind::ReadOnly;
  read.pinned = read.kind == ConnectionKind::ReadOnly && !read.hold;
  return read;
}

bool hasWalHeader(const std::string& path) {
  unsigned char header[20] = {};
  // The file format's write and read versions: 2 in WAL mode.
  return readHeader(path, header) && std::memcmp(header, "SQLite format 3", 16) == 0 &&
         (header[18] == 2 || header[19] == 2);
}

bool hasUtf16Header(const std::string& path) {
  unsigned char header[60] = {};
  // The text encoding: 1 UTF-8, 2 UTF-16le, 3 UTF-16be.
  return readHeader(path, header) && std::memcmp(header, "SQLite format 3", 16) == 0 &&
         (be32(header + 56) == 2 || be32(header + 56) == 3);
}

}  // namespace detail

bool looksLikeDatabase(const std::string& path) {
  // A regular file only: the pages of a pipe or a device are never read.
  return detail::hasSqliteHeader(path) || (nonFileKind(path).empty() && detail::pagesOfThisFormat(path));
}

bool damageNoted(const std::string& path) {
  return !path.empty() && detail::fileExists(detail::damageMarkerOf(detail::canonical(path)));
}

bool inWalMode(const std::string& path) { return detail::hasWalHeader(path); }

bool storedInUtf16(const std::string& path) { return detail::hasUtf16Header(path); }

std::string nonFileKind(const std::string& path) {
  struct stat sb;
  if (path.empty() || ::stat(path.c_str(), &sb) != 0) return {};
  return detail::kindOfMode(sb.st_mode);
}

bool lockFileUsable(const std::string& path) {
  return detail::openLockFile(detail::lockFileOf(detail::canonical(path))).isOpen();
}

}  // namespace dao
