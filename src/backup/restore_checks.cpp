#include "backup/restore_checks.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common/file_copy.h"

namespace backup {

namespace {

dao::Workspace& ws() { return dao::Workspace::defaultWorkspace(); }

}  // namespace

std::vector<std::string> CheckRestoreSources(const std::vector<SetCopy>& copies, const std::string& connect) {
  std::vector<std::string> problems;
  for (const SetCopy& c : copies) {
    const std::string name = c.file->name;
    struct stat sb;
    if (::stat(c.source.c_str(), &sb) != 0) {
      int e = errno;
      problems.push_back(common::FailureLine(
          name, common::FileResult::failure(common::ErrorNumberForFile(e, c.source), std::strerror(e))));
      continue;
    }
    try {
      dao::Database db = ws().openDatabase(c.source, {dao::OpenMode::Shared, connect});
      bool ofItsKind = db.hasTable(c.file->markerTable);
      db.close();
      if (!ofItsKind) problems.push_back(name + ": not a " + c.file->kind + " of Qarnel 2027");
    } catch (const dao::Error& e) {
      problems.push_back(common::FailureLine(
          name, common::FileResult::failure(common::FileNumberOfLayerError(e.number()), e.description())));
    }
  }
  return problems;
}

TargetHolds::TargetHolds(const std::vector<SetCopy>& copies, const std::string& connect) {
  for (const SetCopy& c : copies) {
    struct stat sb;
    if (::stat(c.target.c_str(), &sb) != 0) continue;
    try {
      holds_.push_back(ws().openDatabase(c.target, {dao::OpenMode::Exclusive, connect}));
    } catch (const dao::Error& e) {
      if (e.number() == dao::err::FileInUse || e.number() == dao::err::AlreadyExclusive)
        heldElsewhere_.push_back(c.file->name);
    }
  }
}

TargetHolds::~TargetHolds() { release(); }

void TargetHolds::release() {
  for (dao::Database& db : holds_) db.close();
  holds_.clear();
}

}  // namespace backup
