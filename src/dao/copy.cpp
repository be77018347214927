#include "dao/copy.h"

#include "dao/content_digest.h"
#include "dao/internal.h"

#include "dao/engine_files.h"

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

namespace dao {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void raise(int number, const std::string& description) { throw Error(number, description); }

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string folderOf(const std::string& path) {
  fs::path parent = fs::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// One connection of the copy's own, closed when it goes.
struct Connection {
  sqlite3* db = nullptr;
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { close(); }
  int close() {
    int rc = db ? sqlite3_close(db) : SQLITE_OK;
    if (rc == SQLITE_OK) db = nullptr;
    return rc;
  }
};

// Maps a failure of the copy's engine calls to the layer's number; `db` is the
// connection that failed, `file` the file it works on.
[[noreturn]] void failCopy(sqlite3* db, int rc, const std::string& file) {
  const FailedCall call = takeFailedCall();
  const int sys = call.error != 0 ? call.error : db ? sqlite3_system_errno(db) : 0;
  std::string detail = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (sys != 0) detail += std::string(": ") + systemErrorText(sys);
  std::string where = " ('" + file + "': " + detail + ").";
  const int cause = detail::causeOfFailedCall(rc, sys);
  if (cause == err::DiskFull) raise(err::DiskFull, "Not enough space on disk" + where);
  // An open the drive or network failed is no file that cannot be opened for want of a right.
  if (cause == err::DiskOrNetworkError) raise(err::DiskOrNetworkError, "Disk or network error" + where);
  switch (rc & 0xff) {
    case SQLITE_FULL:
      raise(err::DiskFull, "Not enough space on disk" + where);
    case SQLITE_IOERR:
      raise(err::DiskOrNetworkError, "Disk or network error" + where);
    case SQLITE_CANTOPEN:
      if (sys == ENOENT || sys == ENOTDIR) raise(err::InvalidPath, "'" + file + "' is not a valid path.");
      raise(err::NoPermission, "The file cannot be opened" + where);
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_AUTH:
      raise(err::NoPermission, "The file cannot be written" + where);
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      raise(err::Locked, "Could not read; currently locked" + where);
    case SQLITE_CORRUPT:
      // A read that failed in the middle of a page walk is reported as damage too: the
      // file's pages are read again, and only damage they show is told as damage.
      if (db)
        if (const detail::PageCheck check = detail::checkPages(db, "main"); check.state != detail::PageCheck::Damaged)
          detail::failRead(file, check);
      raise(err::NotADatabase, "Unrecognized database format" + where);
    case SQLITE_NOTADB:
      raise(err::NotADatabase, "Unrecognized database format" + where);
    default:
      raise(err::Unexpected, "Copy failed" + where);
  }
}

void open(Connection& c, const std::string& path, int flags) {
  int rc = sqlite3_open_v2(path.c_str(), &c.db, flags, detail::engineFileSystem());
  if (rc != SQLITE_OK) failCopy(c.db, rc, path);
  sqlite3_extended_result_codes(c.db, 1);
  detail::secureConnection(c.db);
  detail::disableTriggers(c.db);  // a copy reads bytes and checks them; it runs nothing of the file
}

// The target must be new: missing, or an empty file the caller made for it.
void requireNewTarget(const std::string& path) {
  struct stat sb;
  if (::stat(path.c_str(), &sb) == 0) {
    if (S_ISDIR(sb.st_mode) || sb.st_size > 0) raise(err::DatabaseExists, "Database '" + path + "' already exists.");
    return;
  }
  std::error_code ec;
  if (!fs::is_directory(folderOf(path), ec)) raise(err::InvalidPath, "'" + path + "' is not a valid path.");
}

// Runs a statement on one of the copy's connections; a wait for other processes that ran
// out is raised as such (3046).
void exec(Connection& c, const char* sql, const std::string& file) {
  int rc = detail::execWaiting(c.db, sql);
  if (rc != SQLITE_OK) {
    detail::failIfWaitGivenUp(c.db);
    failCopy(c.db, rc, file);
  }
}

// Maps a failed write of the copy (errno) to the layer's number.
[[noreturn]] void failWrite(int e, const std::string& file) {
  std::string where = " ('" + file + "': " + systemErrorText(e) + ").";
  if (e == ENOSPC || e == EDQUOT || e == EFBIG) raise(err::DiskFull, "Not enough space on disk" + where);
  if (e == EACCES || e == EPERM || e == EROFS) raise(err::NoPermission, "The file cannot be written" + where);
  raise(err::DiskOrNetworkError, "Disk or network error" + where);
}

// Copies the source file's bytes while a read transaction of `from` holds the engine's
// shared lock on it: no writer can change the file until the transaction ends, and a
// writer that has begun waits, so the bytes are one committed state of the database. The
// file is read through the connection's own handle on it, as readThroughEngine reads
// (opening and closing a second handle of this process would let the process's locks on
// the file go).
// Returns the digest of what it wrote (PassContent).
std::string copyLocked(Connection& from, const std::string& source, const std::string& target) {
  exec(from, "BEGIN", source);
  struct EndRead {
    Connection& c;
    ~EndRead() { sqlite3_exec(c.db, "COMMIT", nullptr, nullptr, nullptr); }
  } endRead{from};
  exec(from, "SELECT count(*) FROM sqlite_master", source);  // takes the shared lock
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(from.db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file || !file->pMethods)
    raise(err::Unexpected, "The file of '" + source + "' cannot be read.");

  Descriptor out = openFile(target, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (!out.isOpen()) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) raise(err::InvalidPath, "'" + target + "' is not a valid path.");
    failWrite(e, target);
  }
  // The one reading of the source: the copy is written and its digest taken from it.
  const PassResult pass = PassContent(
      [&](char* buffer, std::size_t count, std::int64_t offset) -> long long {
        try {
          return detail::readEngineFile(file, source, buffer, count, static_cast<std::uint64_t>(offset));
        } catch (const Error&) {
          return -1;
        }
      },
      out.get());
  if (pass.readFailed) failCopy(from.db, SQLITE_IOERR_READ, source);
  if (!pass.ok()) failWrite(pass.writeErrno, target);
  if (const int e = out.close(); e != 0) failWrite(e, target);
  return pass.digest;
}

// Reads the copy back whole: 3343 unless the engine finds it sound.
void checkCopy(const std::string& target) {
  Connection c;
  open(c, target, SQLITE_OPEN_READONLY);
  const detail::PageCheck check = detail::checkCopyPages(c.db);
  if (check.state == detail::PageCheck::Sound) return;
  if (check.state == detail::PageCheck::Unread) detail::failRead(target, check);
  if (check.rc != SQLITE_OK) failCopy(c.db, check.rc, target);
  raise(err::NotADatabase, "The copy '" + target + "' is damaged: " + check.answer);
}

// The digest of what the file at path holds now, read as PassContent reads it; empty when
// it cannot be read whole.
std::string digestOf(const std::string& path) {
  const ReadableFile file(path);
  if (!file.isOpen()) return {};
  return PassContent([&file](char* buffer, std::size_t count, std::int64_t offset) {
           return file.readAt(buffer, count, static_cast<std::uint64_t>(offset));
         }).digest;
}

// Reads the copy of `source` back whole, as checkCopy does; a copy found damaged that
// still holds every byte as it was written (`written`, its digest then) shows damage of
// the source itself, the committed state its bytes were read from: 3343 naming the
// source. One that no longer holds them met a fault of the disk it was written to (3043
// naming the copy).
void checkCopyOf(const std::string& source, const std::string& target, const std::string& written) {
  std::string found;  // what the check found, the copy being damaged
  try {
    checkCopy(target);
    return;
  } catch (const Error& e) {
    if (e.number() != err::NotADatabase) throw;
    found = e.description();
  }
  if (digestOf(target) != written)
    throw Error(err::DiskOrNetworkError,
                "Disk or network error: the copy '" + target + "' did not read back as it was written.", target);
  // The copy's own name means nothing to whoever reads the message.
  for (std::size_t at; (at = found.find(target)) != std::string::npos;) found.replace(at, target.size(), source);
  throw Error(err::NotADatabase, "Unrecognized database format: the database '" + source + "' is damaged (" + found + ").",
              source);
}

}  // namespace

namespace detail {

// A collation of another program is given the order of the bytes: the quick check compares
// no index with its rows, so the order does not count, and none here knows the real one. A
// function of another program that a check or computed field calls gets a stand-in
// (standInForUnknownFunction): the pages are what is checked, not the other program's rules.
PageCheck checkCopyPages(sqlite3* db) {
  orderUnknownCollationsByBytes(db);
  PageCheck check;
  for (int tries = 0; tries < 64; ++tries) {
    check = checkPages(db, "main", false, true);
    if (check.rc == SQLITE_OK || !standInForUnknownFunction(db, check.answer)) break;
  }
  return check;
}

}  // namespace detail

void CheckCopy(const std::string& path) {
  checkCopy(path);
}

CopyStats copyDatabase(const std::string& sourcePath, const std::string& targetPath, const std::string& connect,
                       bool check) {
  CopyStats stats;
  Database source = Workspace::defaultWorkspace().openDatabase(sourcePath, {OpenMode::Source, connect});
  struct CloseSource {
    Database& db;
    ~CloseSource() { db.close(); }
  } closeSource{source};
  requireNewTarget(targetPath);

  try {
    auto start = Clock::now();
    {
      // The file the source's open reads: a source in WAL mode is read from its private
      // copy, an ordinary file holding its -wal, so that the source stays as it was.
      Connection from;
      const auto opened = detail::existingConnection(detail::canonical(sourcePath));
      open(from, opened ? opened->readPath : sourcePath, SQLITE_OPEN_READONLY);
      // A writer elsewhere is waited for as every wait of the layer: within the run's
      // allowance, and shown.
      detail::Connection waits;
      waits.db = from.db;
      waits.canonicalPath = detail::canonical(sourcePath);
      struct Lend {
        detail::Connection& c;
        ~Lend() { c.db = nullptr; }  // the copy's own connection closes it
      } lend{waits};
      detail::installWaitHandler(waits);
      stats.digest = copyLocked(from, sourcePath, targetPath);
    }
    stats.copySeconds = secondsSince(start);

    start = Clock::now();
    if (check) checkCopyOf(sourcePath, targetPath, stats.digest);
    stats.checkSeconds = secondsSince(start);

    std::error_code ec;
    stats.bytes = static_cast<std::int64_t>(fs::file_size(targetPath, ec));
  } catch (...) {
    ::unlink(targetPath.c_str());
    ::unlink((targetPath + "-journal").c_str());
    throw;
  }
  return stats;
}

}  // namespace dao

namespace dao {

struct EngineLock::Held {
  detail::Connection conn;
  std::string heldFile;  // the process's exclusive hold on the file, kept with the lock
  ~Held() {
    if (conn.db) sqlite3_exec(conn.db, "ROLLBACK", nullptr, nullptr, nullptr);
    if (!heldFile.empty()) detail::releaseHold(heldFile, true);
  }
};

EngineLock::EngineLock(const std::string& path, Database* held) : held_(std::make_unique<Held>()) {
  detail::requireFile(path);
  detail::Connection& c = held_->conn;
  c.canonicalPath = detail::canonical(path);
  if (held && held->isOpen()) {
    detail::acquireHold(c.canonicalPath, true);  // a second count of the hold the open has
    held_->heldFile = c.canonicalPath;
  }
  const int rc = sqlite3_open_v2(path.c_str(), &c.db, SQLITE_OPEN_READWRITE, detail::engineFileSystem());
  if (rc != SQLITE_OK) failCopy(c.db, rc, path);
  sqlite3_extended_result_codes(c.db, 1);
  detail::secureConnection(c.db);
  detail::installWaitHandler(c);
  const auto inUse = [&] { raise(err::FileInUse, "Could not use '" + path + "'; file already in use."); };
  // In the write-ahead-log mode an exclusive transaction keeps out writers but not readers:
  // the file is first returned to the rollback journal, its log written into it, which
  // the engine does only once no other connection has it open (and without waiting).
  const auto logBeside = [&] {
    struct stat sb;
    return ::lstat((path + "-wal").c_str(), &sb) == 0 || ::lstat((path + "-shm").c_str(), &sb) == 0;
  };
  const bool logged = detail::hasWalHeader(path) || logBeside();
  if (logged && held) held->close();  // its connection would keep the log; the hold stays
  if (logged) {
    const int rc = detail::returnToRollbackJournal(c);
    if (rc == SQLITE_BUSY) inUse();
    if (rc != SQLITE_OK) failCopy(c.db, rc, path);
  }
  // BEGIN EXCLUSIVE takes the lock at once: it waits until every reader has gone.
  if (int begun = detail::execWaiting(c.db, "BEGIN EXCLUSIVE"); begun != SQLITE_OK) {
    detail::failIfWaitGivenUp(c.db);
    if ((begun & 0xff) == SQLITE_BUSY || (begun & 0xff) == SQLITE_LOCKED) inUse();
    failCopy(c.db, begun, path);
  }
  // A log another program keeps beside a file in the rollback journal is none of the
  // engine's: the file is not taken over with it.
  if (logBeside())
    raise(err::FileInUse, "Could not use '" + path + "'; a write-ahead log of another program lies beside it.");
}

EngineLock::~EngineLock() = default;
EngineLock::EngineLock(EngineLock&&) noexcept = default;
EngineLock& EngineLock::operator=(EngineLock&&) noexcept = default;

}  // namespace dao
