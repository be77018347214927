// A copy of a whole database file, made while other users may be writing to it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "dao/dao.h"

namespace dao {

// What a copy took.
struct CopyStats {
  std::int64_t bytes = 0;    // size of the copy
  double copySeconds = 0;    // writing the copy
  double checkSeconds = 0;   // checking it
  std::string digest;        // of the copy as it was written (dao::PassContent)
};

// Writes a copy of the database at sourcePath into a new file at targetPath and checks
// it before it returns. The source is opened through the default workspace as a source
// (OpenMode::Source: held shared where it can be, so a file held exclusively elsewhere is
// refused; read where it lies on write-protected media), and the file is
// copied whole inside one read transaction of the database engine, whose shared lock
// keeps writers elsewhere from changing it until the copy is made: the copy holds the
// source's last committed state, never a half-written one. The copy is read
// back whole by the engine's quick integrity check; its digest is taken as it is written,
// from the same reading of the source. Its writing to the disk is started as it is written,
// but not waited for: a caller that keeps the copy forces it to the disk (fsync) itself.
//
// targetPath must not exist yet (it is made with the program's own mode, 0600, whatever
// the source's), or be an empty file (a place the caller reserved). On
// any failure the target is removed, so that a copy either is complete and sound or is
// not there. `connect` is the connect string a password-protected source needs; a source
// without a password takes any.
//
// Errors, with the layer's numbers: those of opening the source (3024 missing, 3044 its
// folder missing, 3343 not a database, 3045 held exclusively elsewhere, 3031 wrong
// password), 3044 target folder missing, 3204 target holds data already, 3051 target not
// writable, 3026 disk full, 3043 read or write fault (naming the copy where it did not read
// back as it was written), 3218 the source stayed locked by a writer, 3343 naming the
// source when its copy, read back as written, failed its check: the source is damaged
// (nothing is noted beside it; the caller that knows it for a master notes it, noteDamage).
// Without `check`, the copy is not read back: the caller checks it (CheckCopy) before it
// relies on it.
CopyStats copyDatabase(const std::string& sourcePath, const std::string& targetPath, const std::string& connect = "",
                       bool check = true);

// The check copyDatabase makes of a copy it wrote (a file nobody else writes): nothing
// when the engine finds it sound; 3343 naming it when it is damaged, 3043 when a read of
// it failed, as copyDatabase raises them.
void CheckCopy(const std::string& path);

// The database engine's own exclusive lock on a database file, which every program that
// opens the file through the engine meets, this one's opens included: taken once no
// connection of any program reads or writes the file, waiting for them as every wait of
// the layer waits (within the run's allowance, shown to the run's observer), and kept
// until the object goes. Nothing is written to the file, except that a file in the
// engine's write-ahead-log mode, or with a -wal or -shm file beside it, is first returned
// to the rollback journal, its log written into it (which waits, as above, until no other
// connection has it open), so that the lock keeps readers out too and no log is left
// beside it; a -wal or -shm that is still there then (another program's, beside a file in
// the rollback journal) is refused with 3045. 3046 naming the file when the wait runs out;
// 3045 while it is in use; the errors of an open (3024, 3343, 3051) when it cannot be opened.
//
// `held`, when given, is this process's own exclusive open of the file (its hold on the
// file's `.ldb` beside it): the lock keeps that hold from the moment it is made until it
// goes, and closes the open itself where its connection would keep the file from being
// returned to the rollback journal, so that the hold is never let go in between.
class EngineLock {
 public:
  explicit EngineLock(const std::string& path, Database* held = nullptr);
  ~EngineLock();
  EngineLock(EngineLock&&) noexcept;
  EngineLock& operator=(EngineLock&&) noexcept;

 private:
  struct Held;
  std::unique_ptr<Held> held_;
};

}  // namespace dao
