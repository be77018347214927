#include "backup/staged_copies.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace backup {

namespace {

namespace fs = std::filesystem;

constexpr unsigned kNewFileMode = 0644;

// A new name beside target for a hard link to it; empty when none could be made.
std::string linkBeside(const std::string& target) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::string name;
    if (!common::CreateFileBeside(target, 0600, name).ok()) return {};
    ::unlink(name.c_str());
    if (::link(target.c_str(), name.c_str()) == 0) return name;
    if (errno != EEXIST) return {};
  }
  return {};
}

// A target moved into place, and how to undo it.
struct Placed {
  std::string target;
  std::string former;  // the former file, under a name beside it; empty when there was none
};

void undo(const Placed& p) {
  if (p.former.empty()) {
    ::unlink(p.target.c_str());
  } else {
    common::MoveFile(p.former, p.target);
  }
}

}  // namespace

StagedCopies::StagedCopies(std::vector<SetCopy> copies, common::FileCopier& copier)
    : copies_(std::move(copies)), copier_(copier), staged_(copies_.size()) {}

StagedCopies::~StagedCopies() { discard(); }

void StagedCopies::discard() {
  for (std::string& s : staged_) {
    if (!s.empty()) ::unlink(s.c_str());
    s.clear();
  }
}

common::CopyPass StagedCopies::copyAll() {
  discard();
  common::CopyPass pass;
  for (std::size_t i = 0; i < copies_.size(); ++i) {
    const SetCopy& c = copies_[i];
    unsigned mode = common::PermissionsOf(c.target, common::PermissionsOf(c.source, kNewFileMode));
    std::string staged;
    common::FileResult result = common::CreateFileBeside(c.target, mode, staged);
    if (result.ok()) {
      staged_[i] = staged;
      result = copier_.copy(c.source, staged);
    }
    pass.copies.push_back({c.file->name, result});
  }
  return pass;
}

common::CopyOutcome StagedCopies::commit() {
  std::vector<Placed> placed;
  auto fail = [&](std::size_t i, const common::FileResult& r) {
    for (auto it = placed.rbegin(); it != placed.rend(); ++it) undo(*it);
    discard();
    return common::CopyOutcome{copies_[i].file->name, r};
  };
  for (std::size_t i = 0; i < copies_.size(); ++i) {
    const std::string& target = copies_[i].target;
    if (staged_[i].empty()) return fail(i, common::FileResult::failure(common::fileerr::FileNotFound, "not copied"));
    Placed p{target, {}};
    bool movedAway = false;
    std::error_code ec;
    if (fs::exists(target, ec)) {
      // Keep the former file under a second name until every target is replaced; where the
      // file system has no hard links it is moved aside instead.
      p.former = linkBeside(target);
      if (p.former.empty()) {
        std::string aside;
        common::FileResult r = common::CreateFileBeside(target, 0600, aside);
        if (r.ok()) r = common::MoveFile(target, aside);
        if (!r.ok()) {
          if (!aside.empty()) ::unlink(aside.c_str());
          return fail(i, r);
        }
        p.former = aside;
        movedAway = true;
      }
    }
    common::FileResult r = common::MoveFile(staged_[i], target);
    if (!r.ok()) {
      if (movedAway) {
        common::MoveFile(p.former, target);
      } else if (!p.former.empty()) {
        ::unlink(p.former.c_str());
      }
      return fail(i, r);
    }
    staged_[i].clear();
    placed.push_back(p);
  }
  for (const Placed& p : placed)
    if (!p.former.empty()) ::unlink(p.former.c_str());
  return {};
}

}  // namespace backup
