#include "backup/restore_checks.h"

#include <sys/stat.h>

#include <optional>

namespace backup {

namespace {

dao::Workspace& ws() { return dao::Workspace::defaultWorkspace(); }

}  // namespace

std::optional<std::string> CheckSetFile(const NetworkFile& file, const std::string& path, const std::string& connect,
                                        bool whole) {
  return masters::CheckDatabase(file.kind, path, masters::DatabaseUse::Restore, connect, whole).wrong;
}

namespace {

// The lines of the check of each copy's source; with `inUse` (the backup's check of the
// databases in use), only of the sources that were read (masters::DatabaseCheck::error 0):
// what it found in what they hold.
std::vector<std::string> sourcesProblems(const std::vector<SetCopy>& copies, const std::string& connect, bool whole,
                                         bool inUse) {
  std::vector<std::string> problems;
  for (const SetCopy& c : copies) {
    const masters::DatabaseCheck check = masters::CheckDatabase(
        c.file->kind, c.source, inUse ? masters::DatabaseUse::Backup : masters::DatabaseUse::Restore, connect, whole);
    if (check.wrong && !(inUse && check.error != 0)) problems.push_back(std::string(c.file->name) + ": " + *check.wrong);
  }
  return problems;
}

}  // namespace

std::vector<std::string> CheckRestoreSources(const std::vector<SetCopy>& copies, const std::string& connect,
                                             bool whole) {
  return sourcesProblems(copies, connect, whole, false);
}

std::vector<std::string> CheckBackupSources(const std::vector<SetCopy>& copies, const std::string& connect) {
  return sourcesProblems(copies, connect, false, true);
}

TargetHolds::TargetHolds(const std::vector<SetCopy>& copies, const std::string& connect) {
  for (const SetCopy& c : copies) {
    struct stat sb;
    if (::lstat(c.target.c_str(), &sb) != 0) continue;
    Target& t = targets_.emplace_back(Target{c.target, std::nullopt, c.file->kind == masters::DatabaseKind::System});
    try {
      t.hold = ws().openDatabase(c.target, {dao::OpenMode::Exclusive, connect});
    } catch (const dao::Error& e) {
      if (e.number() == dao::err::FileInUse || e.number() == dao::err::AlreadyExclusive)
        heldElsewhere_.push_back(c.file->name);
    }
  }
}

TargetHolds::~TargetHolds() { release(); }

std::vector<std::string> TargetHolds::loggedOn() const {
  std::vector<std::string> users;
  for (const Target& t : targets_) {
    if (!t.system || !t.hold) continue;
    try {
      dao::Database db = *t.hold;
      for (dao::Recordset rs = db.openRecordset("SELECT UserName FROM UserNames WHERE LoggedOn <> 0 ORDER BY UserName");
           !rs.eof(); rs.moveNext())
        users.push_back(rs.field("UserName").toString());
    } catch (const dao::Error&) {
      // No list of users to read: nobody is marked in it.
    }
  }
  return users;
}

std::vector<std::string> TargetHolds::lockEngine() {
  std::vector<std::string> busy;
  for (Target& t : targets_) {
    // The suite's hold on the file stays with the engine's lock, which closes the open
    // where the file must first leave WAL mode.
    try {
      locks_.emplace_back(t.path, t.hold ? &*t.hold : nullptr);
    } catch (const dao::Error& e) {
      // A file the engine cannot open at all is no database anybody works in.
      if (e.number() == dao::err::FileInUse || e.number() == dao::err::BusyTooLong) busy.push_back(t.path);
    }
  }
  if (!busy.empty()) locks_.clear();
  return busy;
}

void TargetHolds::release() {
  locks_.clear();
  for (Target& t : targets_)
    if (t.hold) t.hold->close();
  targets_.clear();
}

}  // namespace backup
