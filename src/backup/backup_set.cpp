#include "backup/backup_set.h"

#include <filesystem>

#include "common/ignoring_case.h"

namespace backup {

namespace {

namespace fs = std::filesystem;

std::string trimmed(const std::string& s) {
  auto b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

std::string join(const std::string& folder, const std::string& name) {
  return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

// Two paths that name one file (an existing one, by identity; else by their spelling).
bool sameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  if (fs::exists(a, ec) && fs::exists(b, ec)) return fs::equivalent(a, b, ec);
  return fs::weakly_canonical(fs::absolute(a), ec) == fs::weakly_canonical(fs::absolute(b), ec);
}

}  // namespace

std::string FolderOf(const std::string& path) {
  std::string p = trimmed(path);
  auto slash = p.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

std::string FileIn(const std::string& folder, const std::string& name) {
  const std::string exact = join(folder, name);
  std::error_code ec;
  if (fs::exists(exact, ec)) return exact;
  std::vector<std::string> matches;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string entry = it->path().filename().string();
    if (common::EqualIgnoringCase(entry, name)) matches.push_back(entry);
  }
  if (matches.size() != 1) return exact;
  return join(folder, matches.front());
}

namespace {

// The personal master from one file to the other, the other three from the folder of
// the one into the folder of the other.
std::vector<SetCopy> copiesBetween(const std::string& personalSource, const std::string& personalTarget) {
  const std::string sourceFolder = FolderOf(personalSource);
  const std::string targetFolder = FolderOf(personalTarget);
  std::vector<SetCopy> copies;
  for (const NetworkFile& f : kBackupSet) {
    if (&f == &kBackupSet.front()) {
      copies.push_back({&f, personalSource, personalTarget});
    } else {
      copies.push_back({&f, FileIn(sourceFolder, f.name), FileIn(targetFolder, f.name)});
    }
  }
  return copies;
}

}  // namespace

std::vector<SetCopy> BackupCopies(const std::string& personalDBPath, const std::string& chosenFile) {
  return copiesBetween(personalDBPath, chosenFile);
}

std::vector<SetCopy> RestoreCopies(const std::string& chosenFile, const std::string& personalDBPath) {
  return copiesBetween(chosenFile, personalDBPath);
}

std::optional<std::string> TargetAmongSources(const std::vector<SetCopy>& copies) {
  for (const SetCopy& c : copies)
    for (const SetCopy& other : copies)
      if (sameFile(c.target, other.source)) return std::string(c.file->name);
  return std::nullopt;
}

std::optional<std::string> TargetTwice(const std::vector<SetCopy>& copies) {
  for (std::size_t i = 0; i < copies.size(); ++i)
    for (std::size_t j = i + 1; j < copies.size(); ++j) {
      const std::string& a = copies[i].target;
      const std::string& b = copies[j].target;
      if (sameFile(a, b) || (sameFile(FolderOf(a), FolderOf(b)) &&
                             common::EqualIgnoringCase(fs::path(trimmed(a)).filename().string(), fs::path(trimmed(b)).filename().string())))
        return std::string(copies[j].file->name);
    }
  return std::nullopt;
}

}  // namespace backup
