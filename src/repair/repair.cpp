// Rebuilding a damaged database from what can still be read. Only data is copied: the
// definitions of the rebuilt tables come from the caller, or from the layer itself for its
// own tables, and a stored definition is used only for a table nobody else knows, and only
// when it is one plain CREATE TABLE. Workspace::repair takes the file (the program's hold
// and the engine's write lock), copies it whole under the lock, and runs the passes of
// repair_internal.h over that copy in order; each pass is a function of its own.
#include "repair/repair_internal.h"
#include "dao/content_digest.h"
#include "dao/own_names.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace dao {

namespace detail::repairing {

void failUnreadable(const std::string& path, int sys) {
  // A call on the file or on the repair's copy of it that failed is a drive or network
  // that failed (or a full disk, or a refusal), not a file that cannot be repaired.
  const FailedCall call = takeFailedCall();
  if (sys == 0) sys = call.error;
  if (sys != 0) {
    const int cause = causeOfFailedCall(SQLITE_IOERR, sys);
    const std::string why = " (" + systemErrorText(sys) + "); it was left unchanged.";
    if (cause == err::DiskFull) fail(err::DiskFull, "Not enough space on disk to repair '" + path + "'" + why);
    if (cause == err::NoPermission) fail(err::NoPermission, "'" + path + "' or its repair copy cannot be written" + why);
    throw Error(err::DiskOrNetworkError,
                "Disk or network error: '" + path + "' or its repair copy could not be read or written" + why, path);
  }
  fail(err::CannotRepair, "'" + path + "' could not be read; it was left unchanged.");
}

void failNotOurs(const std::string& path) {
  fail(err::CannotRepair, "'" + path + "' is not a database this program can repair; it was left unchanged.");
}

RemoveOnFailure::~RemoveOnFailure() {
  if (!keep && !path.empty()) ::unlink(path.c_str());
}

RepairRun::~RepairRun() = default;

}  // namespace detail::repairing

using namespace detail;
using namespace detail::repairing;

namespace {

// The engine's write lock on the file a repair rebuilds, taken before its first read and
// kept until the rebuilt file has taken its name. Another program's commit either went in
// before it, and is in the copy the repair reads, or waits for it; once the file has been
// renamed away the engine refuses that commit (SQLITE_READONLY_DBMOVED), so that none goes
// into the original the repair keeps. The lock keeps writers out, not readers: the
// process's own connections may still read.
class WriteLock {
 public:
  WriteLock(const std::string& canon, const std::string& path) {
    c_.canonicalPath = canon;
    const auto inUse = [&] {
      failIfWaitGivenUp(c_.db);
      fail(err::FileInUse, "Could not use '" + path + "'; file already in use.");
    };
    const auto busy = [](int rc) { return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED; };
    // Read-write, so that a hot journal left by an interrupted write is rolled back first.
    if (sqlite3_open_v2(canon.c_str(), &c_.db, SQLITE_OPEN_READWRITE, engineFileSystem()) != SQLITE_OK)
      failUnreadable(path);
    sqlite3_extended_result_codes(c_.db, 1);
    secureConnection(c_.db);
    installWaitHandler(c_);
    // A file in WAL mode is returned to the rollback journal first, its log written into
    // it, which the engine does only once no other connection has it open: the copy is
    // then the whole file, and no log is left beside it.
    struct stat beside {};
    if (hasWalHeader(canon) || ::lstat((canon + "-wal").c_str(), &beside) == 0) {
      const int rc = returnToRollbackJournal(c_);
      if (busy(rc)) inUse();
      if (rc != SQLITE_OK) failUnreadable(path);
    }
    const int begun = execWaiting(c_.db, "BEGIN IMMEDIATE");
    if (begun == SQLITE_OK) return;
    if (busy(begun)) inUse();
    // A header the engine does not take (a page size it does not read, say), or a file
    // this account may only read: the lock is taken on the file itself, as far as it can
    // be. A shared lock alone still keeps every other program's commit out.
    sqlite3_exec(c_.db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_file* f = file();
    if (!f) failUnreadable(path);
    for (const int level : {SQLITE_LOCK_SHARED, SQLITE_LOCK_RESERVED})
      for (int count = 0;; ++count) {
        const int rc = f->pMethods->xLock(f, level);
        if (rc == SQLITE_OK) break;
        if (!busy(rc)) {
          if (level == SQLITE_LOCK_SHARED) failUnreadable(path);
          break;
        }
        if (!waitOnce(c_, count)) inUse();
      }
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  ~WriteLock() {
    if (c_.db) sqlite3_exec(c_.db, "ROLLBACK", nullptr, nullptr, nullptr);
  }

  // Copies the file whole, read through the lock's own handle (a second open and close of
  // the file would let the process's locks on it go), to a new file beside it, its name in
  // `to` once made: the digest of what it copied. A copy that cannot be made whole is
  // raised: 3026 where the disk is full, otherwise as a file that could not be read.
  std::string copyTo(std::string& to, const std::string& path) {
    const auto full = [&](int e) {
      if (e == ENOSPC || e == EDQUOT || e == EFBIG)
        fail(err::DiskFull, "Not enough space on disk to repair '" + path + "' (" + systemErrorText(e) + "); it was left unchanged.");
    };
    sqlite3_file* f = file();
    sqlite3_int64 size = 0;
    if (!f || f->pMethods->xFileSize(f, &size) != SQLITE_OK) failUnreadable(path);
    int readErrno = 0;
    Descriptor out = createFileBeside(c_.canonicalPath, 0600, to);
    if (!out.isOpen()) full(errno);
    if (!out.isOpen()) failUnreadable(path, errno);
    const PassResult pass = PassContent(
        [&](char* buffer, std::size_t count, std::int64_t offset) -> long long {
          const sqlite3_int64 n = std::min<sqlite3_int64>(static_cast<sqlite3_int64>(count), size - offset);
          if (n <= 0) return 0;
          try {
            return detail::readEngineFile(f, path, buffer, static_cast<std::size_t>(n), static_cast<std::uint64_t>(offset));
          } catch (const Error&) {
            readErrno = EIO;
            return -1;
          }
        },
        out.get());
    const int closed = out.close();
    full(pass.writeErrno);
    full(closed);
    if (!pass.ok() || closed != 0 || pass.bytes != size)
      failUnreadable(path, pass.writeErrno != 0 ? pass.writeErrno : closed != 0 ? closed : readErrno);
    return pass.digest;
  }

 private:
  sqlite3_file* file() {
    sqlite3_file* f = nullptr;
    if (sqlite3_file_control(c_.db, "main", SQLITE_FCNTL_FILE_POINTER, &f) != SQLITE_OK || !f || !f->pMethods) return nullptr;
    return f;
  }

  Connection c_;
};

}  // namespace

namespace {
// The repair itself (Workspace::repair): `failedBefore` is failedCallsSoFar() as it began.
RepairReport repairFile(const std::string& path, const KnownTables& known, const std::vector<std::string>& defined,
                        bool recordUntilTold, std::uint64_t failedBefore);
}  // namespace

std::string Workspace::repairDatabase(const std::string& path) { return repair(path, {}).keptAs; }

RepairReport Workspace::repair(const std::string& path, const KnownTables& known, const std::vector<std::string>& defined,
                               bool recordUntilTold) {
  requireFile(path);
  takeFailedCall();  // what failed before is not the repair's
  const std::uint64_t failedBefore = failedCallsSoFar();
  // A repair that a call on a file failed in is stopped by that failure, whatever step
  // met it and however it was told there (a list of tables or a rebuilt file that could not
  // be read or written): nothing was put in place, and it is told as that failure.
  try {
    return repairFile(path, known, defined, recordUntilTold, failedBefore);
  } catch (const Error& e) {
    if ((e.number() != err::CannotRepair && e.number() != err::NotADatabase) || failedCallsSoFar() == failedBefore) throw;
    const FailedCall call = takeFailedCall();
    failUnreadable(path, call.error != 0 ? call.error : EIO);
  }
}

namespace {

RepairReport repairFile(const std::string& path, const KnownTables& known, const std::vector<std::string>& defined,
                        bool recordUntilTold, std::uint64_t failedBefore) {
  // The header's first bytes alone decide nothing: a file whose magic or page 1 was damaged
  // is read from its pages where they are pages of this format. A file that begins as no
  // database and whose pages are none is refused.
  const bool magicRead = hasSqliteHeader(path);
  if (!magicRead && !pagesOfThisFormat(path)) failNotOurs(path);
  std::string canon = canonical(path);
  if (isHeld(canon)) fail(err::FileInUse, "Could not use '" + path + "'; file already in use.");
  acquireHold(canon, true);
  // A repair holds every row it reads: when it ends, the heap's free pages go back to the
  // kernel, so the program holds again what it held before.
  struct GiveBackHeap {
    ~GiveBackHeap() { malloc_trim(0); }
  } giveBackHeap;
  struct Release {
    std::string c;
    ~Release() { releaseHold(c, true); }
  } release{canon};

  // Every read is of one state of the file, copied whole under the engine's lock, which
  // stays until the rebuilt file has the file's name: the copy is what the rebuilt file
  // holds and what the kept original holds.
  WriteLock lock(canon, path);
  RemoveOnFailure copy;
  const std::string originalDigest = lock.copyTo(copy.path, path);
  RepairRun run(path, canon, known, magicRead);
  run.src = openOwn(copy.path, SQLITE_OPEN_READWRITE);
  if (!run.src) failUnreadable(path);
  if (soundAsItIs(run, copy.path)) {
    clearDamageNote(canon);
    return {};
  }
  readThroughHeaderAsWritten(run, copy.path);

  // The list of tables: what reads of it, and where it met damage, what its pages hold.
  readListOfTables(run);
  if (run.schemaDamaged) addEntriesOnPages(run);
  // An entry of a name the program does not know, where a damaged byte may have changed it:
  // named from the program's definitions, or left out.
  if (nameTablesFromDefinitions(run.schema, known, defined)) run.schemaDamaged = true;
  // Which table a root page's b-tree belongs to is decided by what its records fit.
  if (known) run.fromPages = rootsByWhatTheyHold(run.pages.of(run.pagesOf), run.schema, known, run.schemaDamaged, run.copiedLeaves);
  // The tables the program defines that a damaged list no longer names.
  if (run.schemaDamaged && known) addTablesTheListLost(run.schema, known, defined);
  chooseTables(run);

  // The rebuilt file: each table's rows as SQLite reads them, then those on pages its
  // damaged b-tree no longer leads to, then what the rows are named and the account.
  openRebuiltFile(run);
  copyTablesThroughSqlite(run);
  copyRowsFromPages(run);
  nameRowsOverDoubtfulBytes(run);
  settleRebuiltTables(run);
  RepairReport report = commitRebuiltFile(run);
  // What a read that failed kept from the rebuilt file is no damage: the file is left as it
  // was, its damage still noted, and the next start repairs it again.
  if (failedCallsSoFar() != failedBefore) failUnreadable(path);
  putRebuiltInPlace(run, originalDigest, recordUntilTold, report);
  return report;
}

}  // namespace

}  // namespace dao
