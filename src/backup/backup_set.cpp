/*
 * Works out the four copies that a backup or restore makes between the databases in use and the
 * chosen file's folder, and checks those copies before any is run. Paths are resolved with
 * FolderOf and FileIn, and copiesBetween pairs each entry of kBackupSet with its path in use and
 * its path beside the chosen file. The direction flag decides which of the two is the source. The
 * checks each return the offending path or name, or nullopt when the set passes, and they compare
 * files through sameFile.
 */
#include "backup/backup_set.h"

#include <algorithm>
#include <filesystem>

#include "common/ignoring_case.h"

namespace backup {

namespace {

namespace fs = std::filesystem;

std::string trimmed(const std::string& s) {
  // Only spaces are stripped, not tabs; "  a b " gives "a b", and a path of spaces alone gives "".
  auto b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

std::string join(const std::string& folder, const std::string& name) {
  // An empty folder yields the bare name, and "dir/" with "x" yields "dir/x" with no doubled
  // slash.
  return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

// Two paths that name one file (an existing one, by identity; else by their spelling).
bool sameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  // fs::equivalent needs both files to exist; with an error_code, a failure yields false instead
  // of throwing.
  if (fs::exists(a, ec) && fs::exists(b, ec)) return fs::equivalent(a, b, ec);
  // weakly_canonical resolves the existing prefix and normalises the rest, so "a/../b" and "b"
  // compare equal.
  return fs::weakly_canonical(fs::absolute(a), ec) == fs::weakly_canonical(fs::absolute(b), ec);
}

}  // namespace

std::string FolderOf(const std::string& path) {
  std::string p = trimmed(path);
  auto slash = p.find_last_of('/');
  // "x.Mdb" gives ".", "/x.Mdb" gives "/", and "a/b/x.Mdb" gives "a/b".
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

std::string FileIn(const std::string& folder, const std::string& name) {
  const std::string exact = join(folder, name);
  std::error_code ec;
  if (fs::exists(exact, ec)) return exact;
  std::vector<std::string> matches;
  // A folder that cannot be read stops the loop with no matches, so the exact spelling is
  // returned.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string entry = it->path().filename().string();
    if (common::EqualIgnoringCase(entry, name)) matches.push_back(entry);
  }
  // Zero matches, or several that differ only in case, are ambiguous, so the name is kept as
  // given.
  if (matches.size() != 1) return exact;
  return join(folder, matches.front());
}

namespace {

// The set between the databases in use and a backup's files: the personal master and the
// chosen file, the other three and their names in the chosen file's folder.
std::vector<SetCopy> copiesBetween(const common::MasterPaths& inUse, const std::string& chosenFile, bool backingUp) {
  const std::string folder = FolderOf(chosenFile);
  const std::vector<std::string> used = FilesInUse(inUse);
  std::vector<SetCopy> copies;
  for (std::size_t i = 0; i < kBackupSet.size(); ++i) {
    const NetworkFile& f = kBackupSet[i];
    // Entry 0 is the personal master, whose backup file is the chosen file itself, whatever its
    // name.
    const std::string other = i == 0 ? chosenFile : FileIn(folder, f.name);
    copies.push_back(backingUp ? SetCopy{&f, used[i], other} : SetCopy{&f, other, used[i]});
  }
  return copies;
}

}  // namespace

std::vector<std::string> FilesInUse(const common::MasterPaths& inUse) {
  // The order must match kBackupSet, because copiesBetween pairs used[i] with kBackupSet[i].
  return {inUse.personal, inUse.trust, inUse.company, inUse.system};
}

std::vector<SetCopy> BackupCopies(const common::MasterPaths& inUse, const std::string& chosenFile) {
  return copiesBetween(inUse, chosenFile, true);
}

std::vector<SetCopy> RestoreCopies(const std::string& chosenFile, const common::MasterPaths& inUse) {
  return copiesBetween(inUse, chosenFile, false);
}

std::optional<std::string> NotBesidePersonal(const std::vector<SetCopy>& copies, bool inUseAreTargets) {
  auto inUse = [&](const SetCopy& c) { return inUseAreTargets ? c.target : c.source; };
  // copies must not be empty; the first copy's folder is the one the others must share.
  const std::string folder = FolderOf(inUse(copies.front()));
  for (const SetCopy& c : copies)
    if (!sameFile(FolderOf(inUse(c)), folder)) return inUse(c);
  return std::nullopt;
}

std::vector<std::string> OtherSpellings(const std::vector<std::string>& files) {
  std::vector<std::string> others;
  for (const std::string& file : files) {
    const std::string name = fs::path(trimmed(file)).filename().string();
    std::error_code ec;
    std::vector<std::string> beside;
    for (fs::directory_iterator it(FolderOf(file), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string entry = it->path().filename().string();
      // The file's own exact spelling is skipped, so only case variants are listed.
      if (entry != name && common::EqualIgnoringCase(entry, name)) beside.push_back(join(FolderOf(file), entry));
    }
    // Each file's variants are sorted on their own, keeping the groups in the order of the files.
    std::sort(beside.begin(), beside.end());
    others.insert(others.end(), beside.begin(), beside.end());
  }
  return others;
}

std::optional<std::string> TargetAmongSources(const std::vector<SetCopy>& copies) {
  // Every pair is compared, including a copy with itself, so a copy whose target is its own source
  // is also reported.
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
      // The second test catches targets that do not exist yet, such as "/b/Qarn2027Lan.Mdb" and
      // "/b/qarn2027lan.mdb". The later file's name is returned.
      if (sameFile(a, b) || (sameFile(FolderOf(a), FolderOf(b)) &&
                             common::EqualIgnoringCase(fs::path(trimmed(a)).filename().string(), fs::path(trimmed(b)).filename().string())))
        return std::string(copies[j].file->name);
    }
  return std::nullopt;
}

}  // namespace backup
