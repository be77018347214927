// What the restore makes sure of before it copies anything: that every file of the
// chosen backup is there and is a database of its kind, and that no user has one of the
// databases it replaces open.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "backup/backup_set.h"
#include "dao/copy.h"
#include "dao/dao.h"

namespace backup {

// One line for each source that is missing or that the restore may not put in place as it
// is (each line names the file and what is wrong): masters::CheckDatabase for
// masters::DatabaseUse::Restore. A file that cannot be read as a database at all is named
// by its path and why, and what to do comes once after the lines; a chosen backup's first
// file (the one the administrator chose; not with `whole`) that cannot be read as a
// database, but for damage, is named alone, with what to do. None when the restore may go
// on. `connect` opens the system database. With `whole`, each file is also read whole (the
// restore's staged copies, after they are written and before they are put in place, and
// the backup's). With `damaged`, a file found damaged gets no line; its index in `copies`
// goes there, for the caller to tell.
std::vector<std::string> CheckRestoreSources(const std::vector<SetCopy>& copies, const std::string& connect,
                                             bool whole = false, std::vector<std::size_t>* damaged = nullptr);

// The backup's check of the databases in use before it copies them: the lines of
// CheckRestoreSources for the files that were read and hold what the restore would not
// take. A file that could not be read at all (missing, held by another program, a writer
// not done within the job's allowance) gets no line here: the copy meets it and tells it.
std::vector<std::string> CheckBackupSources(const std::vector<SetCopy>& copies, const std::string& connect);

// The same check of one file of the kind `file` at path: what is wrong with it (the end of
// a line that names it), or nothing when it may be put in place.
std::optional<std::string> CheckSetFile(const NetworkFile& file, const std::string& path, const std::string& connect,
                                        bool whole = false);

// Exclusive opens, through the data layer, of the restore's targets, kept until the
// object goes so that nobody opens one of them while it is replaced. A target that is not
// there, or that cannot be opened as a database at all, gets no such hold; the engine's
// lock (lockEngine) is taken on every target that is there all the same.
class TargetHolds {
 public:
  TargetHolds(const std::vector<SetCopy>& copies, const std::string& connect);
  ~TargetHolds();
  TargetHolds(const TargetHolds&) = delete;
  TargetHolds& operator=(const TargetHolds&) = delete;

  // The names of the targets another user has open; none when every hold was taken.
  const std::vector<std::string>& heldElsewhere() const { return heldElsewhere_; }

  // The users the system database among the targets marks as logged on now, read through
  // its hold (so that nobody logs on between this read and the replacement); none when it
  // has no such mark, or is no database this program can read.
  std::vector<std::string> loggedOn() const;

  // Takes the database engine's own lock on every target that is there, whatever its hold
  // gave (a target held by another program's transaction, one this program cannot open),
  // so that no program at all (another one working through plain SQLite too) reads or
  // writes a target while it is replaced; a target in the engine's write-ahead-log mode,
  // or with a log beside it, is returned to the rollback journal under it first (its own
  // hold let go, as that would keep it in the log). Each is waited for within the job's
  // allowance, shown on the waiting line. The paths of the targets whose lock could not be
  // had (none when every one was); the locks then taken are let go again.
  std::vector<std::string> lockEngine();

  void release();

 private:
  struct Target {
    std::string path;
    std::optional<dao::Database> hold;
    bool system = false;
  };
  std::vector<Target> targets_;
  std::vector<dao::EngineLock> locks_;
  std::vector<std::string> heldElsewhere_;
};

}  // namespace backup
