#include "dao/copy.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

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
  int sys = db ? sqlite3_system_errno(db) : 0;
  std::string detail = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (sys != 0) detail += std::string(": ") + std::strerror(sys);
  std::string where = " ('" + file + "': " + detail + ").";
  if (sys == ENOSPC || sys == EDQUOT || sys == EFBIG) raise(err::DiskFull, "Not enough space on disk" + where);
  switch (rc & 0xff) {
    case SQLITE_FULL:
      raise(err::DiskFull, "Not enough space on disk" + where);
    case SQLITE_IOERR:
      raise(err::DiskOrNetwork, "Disk or network error" + where);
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
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
      raise(err::NotADatabase, "Unrecognized database format" + where);
    default:
      raise(err::Unexpected, "Copy failed" + where);
  }
}

void open(Connection& c, const std::string& path, int flags) {
  int rc = sqlite3_open_v2(path.c_str(), &c.db, flags, nullptr);
  if (rc != SQLITE_OK) failCopy(c.db, rc, path);
  sqlite3_extended_result_codes(c.db, 1);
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

// Copies every page of `from` into `to` in one step, so under one read lock; a writer
// holding the source longer than the busy timeout is waited for a few more times.
void copyPages(Connection& from, Connection& to, const std::string& source, const std::string& target) {
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    sqlite3_backup* backup = sqlite3_backup_init(to.db, "main", from.db, "main");
    if (!backup) failCopy(to.db, sqlite3_errcode(to.db), target);
    int rc = sqlite3_backup_step(backup, -1);
    int finish = sqlite3_backup_finish(backup);
    if (rc == SQLITE_DONE && finish == SQLITE_OK) return;
    int primary = rc & 0xff;
    if ((primary == SQLITE_BUSY || primary == SQLITE_LOCKED) && attempt < kAttempts) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    if (rc == SQLITE_DONE) rc = finish;
    // A fault reading the source is named by the source's connection, one writing the copy
    // by the target's.
    if (sqlite3_system_errno(from.db) != 0 && sqlite3_system_errno(to.db) == 0) failCopy(from.db, rc, source);
    failCopy(to.db, rc, target);
  }
}

// Reads the copy back whole: 3343 unless the engine finds it sound.
void checkCopy(const std::string& target) {
  Connection c;
  open(c, target, SQLITE_OPEN_READONLY);
  std::string answer;
  auto collect = [](void* out, int, char** values, char**) {
    if (values[0]) *static_cast<std::string*>(out) += values[0];
    return 0;
  };
  char* message = nullptr;
  int rc = sqlite3_exec(c.db, "PRAGMA quick_check(1)", collect, &answer, &message);
  if (message) sqlite3_free(message);
  if (rc != SQLITE_OK) failCopy(c.db, rc, target);
  if (answer != "ok") raise(err::NotADatabase, "The copy '" + target + "' is damaged: " + answer);
}

}  // namespace

CopyStats copyDatabase(const std::string& sourcePath, const std::string& targetPath, const std::string& connect) {
  CopyStats stats;
  Database source = Workspace::defaultWorkspace().openDatabase(sourcePath, false, true, connect);
  struct CloseSource {
    Database& db;
    ~CloseSource() { db.close(); }
  } closeSource{source};
  requireNewTarget(targetPath);

  try {
    auto start = Clock::now();
    {
      Connection from, to;
      open(from, sourcePath, SQLITE_OPEN_READONLY);
      sqlite3_busy_timeout(from.db, 10000);
      open(to, targetPath, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
      sqlite3_busy_timeout(to.db, 10000);
      copyPages(from, to, sourcePath, targetPath);
      if (int rc = to.close(); rc != SQLITE_OK) failCopy(to.db, rc, targetPath);
    }
    stats.copySeconds = secondsSince(start);

    start = Clock::now();
    checkCopy(targetPath);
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
