// Checks on paths, and the process's holds on database files.
#include "dao/internal.h"

#include "dao/engine_files.h"
#include "dao/own_names.h"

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
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
    if (!fd.isOpen() || ::fstat(fd.get(), &st) != 0) return {};
    if (!S_ISREG(st.st_mode)) {
      errno = EEXIST;  // something that is no lock file stands there
      return {};
    }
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
// not stall the read). 0 when all of them were read; ENODATA when the file is shorter or
// no regular file; else the errno of the open, status or read that failed.
template <std::size_t N>
int readHeaderBytes(const std::string& path, unsigned char (&header)[N]) {
  const ReadableFile file(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (!file.isOpen()) return file.error() ? file.error() : EIO;
  struct stat sb {};
  if (!file.status(sb)) return errno ? errno : EIO;
  if (!S_ISREG(sb.st_mode)) return ENODATA;
  auto* at = header;
  for (std::size_t got = 0; got < N;) {
    const long long n = file.readAt(at + got, N - got, got);
    if (n == 0) return ENODATA;
    if (n < 0) return errno ? errno : EIO;
    got += static_cast<std::size_t>(n);
  }
  return 0;
}

template <std::size_t N>
bool readHeader(const std::string& path, unsigned char (&header)[N]) {
  return readHeaderBytes(path, header) == 0;
}

// The same for a file about to be opened or checked: a read that fails is read once
// again, and a second failure is told as what it is (the file gone, no permission, or a
// read of the disk or network that failed: 3043), never as the file's content. False when
// the file is shorter or no regular file.
template <std::size_t N>
bool readHeaderOrFail(const std::string& path, unsigned char (&header)[N]) {
  int e = readHeaderBytes(path, header);
  if (e != 0 && e != ENODATA) e = readHeaderBytes(path, header);
  if (e == 0) return true;
  if (e == ENODATA) return false;
  if (e == ENOENT || e == ENOTDIR) requireFile(path);
  if (e == EACCES || e == EPERM)
    throw Error(err::NoPermission, "'" + path + "' cannot be read: no permission (" + systemErrorText(e) + ").", path);
  throw Error(err::DiskOrNetworkError,
              "Disk or network error: '" + path + "' could not be read (" + systemErrorText(e) +
                  ").",
              path);
}

}  // namespace

bool hasSqliteHeader(const std::string& path) {
  unsigned char header[16] = {};
  return readHeader(path, header) && std::memcmp(header, "SQLite format 3", 16) == 0;
}

void requireSqliteHeader(const std::string& path) {
  unsigned char header[16] = {};
  if (!readHeaderOrFail(path, header) || std::memcmp(header, "SQLite format 3", 16) != 0)
    fail(err::NotADatabase, "Unrecognized database format '" + path + "'.");
}

std::string canonical(const std::string& path) {
  std::error_code ec;
  auto c = fs::weakly_canonical(fs::absolute(path, ec), ec);
  return ec ? path : c.string();
}

// ------------------------------------------------------------------ damage

std::string damageMarkerOf(const std::string& canonicalPath) { return canonicalPath + ".damaged"; }

// The note itself. Best effort: the error is raised all the same. The note is made where
// it lies and never through a link (a name in a shared folder that another account may
// have placed) nor on a pipe; what is there already is left as it is.
void makeDamageNote(const std::string& file) {
  openFile(damageMarkerOf(canonical(file)), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
}

void noteDamageOf(const std::string& file) {
  if (file.empty()) return;
  // Only beside a file this process writes: damage met in a source (read where it lies, or
  // from a private copy) is reported and never noted, for nothing is written beside a source.
  const auto c = existingConnection(canonical(file));
  if (!c || c->kind == ConnectionKind::ReadOnly || c->kind == ConnectionKind::Immutable || c->readPath != c->canonicalPath)
    return;
  makeDamageNote(file);
}

namespace {

// One run of the engine's quick check of `schema` on the connection (its full check with
// `indexes`), waiting for a writer of another process as every statement does. The engine
// always checks every row against its Null rules: a value that breaks one is a value, not
// damage of the file's pages, and its line is not counted (the engine checks the pages
// before the rows, so its first lines tell of damaged pages). The answer is the first line
// counted. A file nobody else writes (`ownFile`) is checked without the waits, so that
// its check may run on any thread.
PageCheck checkOnce(sqlite3* db, const std::string& schema, bool indexes, bool ownFile) {
  const std::string sql = "PRAGMA " + quoteIdent(schema) + (indexes ? ".integrity_check(100)" : ".quick_check(100)");
  std::string answer;
  auto collect = [](void* out, int, char** vals, char**) {
    const std::string_view line = vals[0] ? vals[0] : "";
    std::string& first = *static_cast<std::string*>(out);
    if (first.empty() && line != "ok" && line.rfind("NULL value in ", 0) != 0) first = line;
    return 0;
  };
  const int rc =
      ownFile ? sqlite3_exec(db, sql.c_str(), collect, &answer, nullptr) : execWaiting(db, sql.c_str(), collect, &answer);
  if (rc != SQLITE_OK) {
    // The check could not be run to its end: what the engine said, and nothing about the
    // pages unless it said damage.
    const int sys = sqlite3_system_errno(db);
    std::string why = sqlite3_errmsg(db);
    if ((rc & 0xff) == SQLITE_IOERR && sys != 0) why += ": " + systemErrorText(sys);
    const bool damage = (rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB;
    return {damage ? PageCheck::Damaged : PageCheck::Unread, why, rc};
  }
  if (answer.empty()) return {PageCheck::Sound, {}};
  // A page the engine could not read is said among the findings, with the engine's error:
  // an I/O error there is a read that failed, not a page found damaged.
  static constexpr std::string_view kUnread = "unable to get the page. error code=";
  if (const std::size_t at = answer.find(kUnread); at != std::string::npos) {
    const int code = std::atoi(answer.c_str() + at + kUnread.size());
    if ((code & 0xff) == SQLITE_IOERR || code == SQLITE_NOMEM) return {PageCheck::Unread, answer};
  }
  return {PageCheck::Damaged, answer};
}

}  // namespace

PageCheck checkPages(sqlite3* db, const std::string& schema, bool indexes, bool ownFile) {
  // A read that failed once (a disk or network fault) shows as a page the engine could not
  // read, or as damage where the engine met it in the middle of a page walk: read again,
  // the pages tell which it was. Only what the second reading finds is told.
  PageCheck first = checkOnce(db, schema, indexes, ownFile);
  if (first.state == PageCheck::Sound) return first;
  return checkOnce(db, schema, indexes, ownFile);
}

// The schemas of the connection that have a file, in the engine's order (main first),
// each with its file: read with the engine's own calls, so that nothing here raises while
// an error is being raised.
static std::vector<std::pair<std::string, std::string>> schemaFiles(sqlite3* db) {
  std::vector<std::pair<std::string, std::string>> schemas;  // schema name, file
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA database_list", -1, &st, nullptr) == SQLITE_OK)
    while (sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* schema = sqlite3_column_text(st, 1);
      const unsigned char* file = sqlite3_column_text(st, 2);
      if (schema && file && *file)
        schemas.emplace_back(reinterpret_cast<const char*>(schema), reinterpret_cast<const char*>(file));
    }
  sqlite3_finalize(st);
  return schemas;
}

PagesMet pagesMet(sqlite3* db, bool checkMain) {
  if (!db) return {};
  std::vector<std::pair<std::string, std::string>> attached = schemaFiles(db);
  std::erase_if(attached, [](const auto& s) { return s.first == "main" || s.first == "temp"; });
  // Damage is named in the file that holds it, whichever file comes first; a file whose
  // check could not be run (a read that failed) is named only where no file shows damage.
  std::optional<PagesMet> unread;
  for (const auto& [schema, file] : attached) {
    PageCheck check = checkPages(db, schema, true);
    if (check.state == PageCheck::Damaged) return {fileReadAs(file), check};
    if (check.state == PageCheck::Unread && !unread) unread = PagesMet{fileReadAs(file), check};
  }
  const char* main = sqlite3_db_filename(db, "main");
  const std::string file = main ? fileReadAs(main) : std::string();
  if (!checkMain) return unread ? *unread : PagesMet{file, {PageCheck::Damaged, {}}};
  PageCheck check = checkPages(db, "main", true);
  if (check.state != PageCheck::Damaged && unread) return *unread;
  return {file, check};
}

std::string damagedFileOf(sqlite3* db) { return pagesMet(db, false).file; }

[[noreturn]] void failRead(const std::string& file, const PageCheck& check) {
  const std::string name = file.empty() ? std::string("the database") : "'" + file + "'";
  // (The engine's own words for such a read, "malformed", are not repeated: they say damage.)
  if (check.state == PageCheck::Sound)
    throw Error(err::DiskOrNetworkError,
                "Disk or network error: a read of " + name +
                    " failed. Read again, the whole file is sound: the fault lay in the disk or network, not in the file.",
                file);
  throw Error(err::DiskOrNetworkError,
              "Disk or network error: a read of " + name + " failed, and failed again when it was read once more (" +
                  check.answer + ").",
              file);
}

std::string fileDefining(sqlite3* db, const std::string& condition, const std::string& value, const std::string& only,
                         std::vector<std::string>* names) {
  if (!db) return {};
  std::vector<std::pair<std::string, std::string>> schemas = schemaFiles(db);
  if (!only.empty()) std::erase_if(schemas, [&](const auto& s) { return !iequals(s.first, only); });
  for (const auto& [schema, file] : schemas) {
    sqlite3_stmt* st = nullptr;
    const std::string sql = "SELECT name FROM " + quoteIdent(schema) + ".sqlite_master WHERE " + condition;
    bool defines = false;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      if (!value.empty()) sqlite3_bind_text(st, 1, value.c_str(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
      // Every row where the names are asked for; the first otherwise.
      for (; (!defines || names) && sqlite3_step(st) == SQLITE_ROW; defines = true)
        if (const unsigned char* name = names ? sqlite3_column_text(st, 0) : nullptr)
          names->emplace_back(reinterpret_cast<const char*>(name));
    }
    sqlite3_finalize(st);
    if (defines) return fileReadAs(file);
  }
  return {};
}

void clearDamageNote(const std::string& canonicalPath) {
  std::error_code ec;
  fs::remove(damageMarkerOf(canonicalPath), ec);
}

void checkHeaderAndSize(const std::string& path) {
  unsigned char h[100] = {};
  const bool whole = readHeaderOrFail(path, h);
  auto damaged = [&](const std::string& why) {
    throw Error(err::NotADatabase, "Unrecognized database format: the file '" + path + "' is damaged (" + why + ").", path);
  };
  if (!whole || std::memcmp(h, "SQLite format 3", 16) != 0) damaged("its header is incomplete");
  auto be32 = [&](int at) { return detail::be32(h + at); };
  const std::uint64_t pageSize = detail::statedPageSize(h);
  if (pageSize < 512 || (pageSize & (pageSize - 1)) != 0) damaged("its page size is not one SQLite writes");
  std::error_code ec;
  std::uint64_t size = fs::file_size(path, ec);
  if (ec) size = fs::file_size(path, ec);  // a status that failed once is asked again
  if (ec)
    throw Error(err::DiskOrNetworkError,
                "Disk or network error: the size of '" + path + "' could not be read (" + systemErrorText(ec.value()) +
                    ").",
                path);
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
      const int e = errno;
      holds().erase(canonicalPath);
      // An open the drive or network failed is told as that: no other program holds it.
      if (failedOnTheWay(e))
        fail(err::DiskOrNetworkError, "Disk or network error: the lock file '" + name + ".ldb' of '" + name +
                                          "' could not be opened (" + systemErrorText(e) + ").");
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

void noteDamage(const std::string& path) {
  if (!path.empty()) detail::makeDamageNote(path);
}

void removeDamageNote(const std::string& path) {
  if (path.empty()) return;
  const std::string note = detail::damageMarkerOf(detail::canonical(path));
  if (isOwnPlainFile(note)) ::unlink(note.c_str());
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
