#include "backup/restore_checks.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "backup/texts.h"
#include "common/data_errors.h"
#include "common/message_path.h"

namespace backup {

namespace {

dao::Workspace& ws() { return dao::Workspace::defaultWorkspace(); }

}  // namespace

std::optional<std::string> CheckSetFile(const NetworkFile& file, const std::string& path, const std::string& connect,
                                        bool whole) {
  return masters::CheckDatabase(file.kind, path, masters::DatabaseUse::Restore, connect, whole).wrong;
}

namespace {

// Whether a check's error is one common::ProblemWith tells from the file as it is: it is
// missing, no file, no database of this program, damaged, or cannot be read.
bool toldFromTheFile(int error) {
  namespace err = dao::err;
  return error == err::FileNotFound || error == err::InvalidPath || error == err::NotADatabase ||
         error == err::CannotRepair || error == err::NoPermission || error == err::DiskOrNetworkError;
}

// The lines of the check of each copy's source; with `inUse` (the backup's check of the
// databases in use), only of the sources that were read (masters::DatabaseCheck::error 0):
// what it found in what they hold. A source that could not be read as a database at all is
// named by its path with why (common::ProblemWith), and what to do follows once after the
// lines; of the chosen backup (`chosen`: the first copy's source is the file chosen), a
// chosen file that cannot be read as a database (but for damage) is named alone, with what
// to do, for the files beside it are then no backup's. With `damaged`, a source found damaged gets no line: its index goes there.
std::vector<std::string> sourcesProblems(const std::vector<SetCopy>& copies, const std::string& connect, bool whole,
                                         bool inUse, bool chosen, std::vector<std::size_t>* damaged) {
  std::vector<std::string> problems, remedies;
  for (std::size_t i = 0; i < copies.size(); ++i) {
    const SetCopy& c = copies[i];
    const masters::DatabaseCheck check = masters::CheckDatabase(
        c.file->kind, c.source, inUse ? masters::DatabaseUse::Backup : masters::DatabaseUse::Restore, connect, whole);
    if (!check.wrong || (inUse && check.error != 0)) continue;
    // A file refused for what it holds, or for an error that is no fault of the file as a
    // file, keeps the check's own words.
    if (!toldFromTheFile(check.error)) {
      problems.push_back(std::string(c.file->name) + ": " + *check.wrong);
      continue;
    }
    const bool isDamage = check.error == dao::err::NotADatabase && dao::looksLikeDatabase(c.source);
    if (damaged && isDamage) {
      damaged->push_back(i);
      continue;
    }
    const common::FileProblem problem = common::ProblemWith(c.source, check.error, false);
    const std::string line = common::PathForMessage(c.source) + ": " + problem.reason + ".";
    if (chosen && i == 0 && !isDamage) return {line, kRestoreChooseBackup};
    problems.push_back(line);
    if (std::find(remedies.begin(), remedies.end(), problem.remedy) == remedies.end()) remedies.push_back(problem.remedy);
  }
  problems.insert(problems.end(), remedies.begin(), remedies.end());
  return problems;
}

}  // namespace

std::vector<std::string> CheckRestoreSources(const std::vector<SetCopy>& copies, const std::string& connect,
                                             bool whole, std::vector<std::size_t>* damaged) {
  return sourcesProblems(copies, connect, whole, false, !whole, damaged);
}

std::vector<std::string> CheckBackupSources(const std::vector<SetCopy>& copies, const std::string& connect) {
  return sourcesProblems(copies, connect, false, true, false, nullptr);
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
