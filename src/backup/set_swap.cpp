#include "backup/set_swap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <variant>

#include "common/ignoring_case.h"
#include "common/small_files.h"
#include "dao/dao.h"

namespace backup {

namespace {

namespace fs = std::filesystem;

constexpr const char* kRecordHead = "SysAdmin set swap 1";
constexpr const char* kRecordEnd = "end";

std::function<void(const std::string&)>& checkpointHook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

void checkpoint(const std::string& step) {
  if (checkpointHook()) checkpointHook()(step);
}

// One file of a record: bare names in the record's folder; `former` is empty where the
// target was not there before.
// `stamp` tells the staged copy from the target it replaces once it has been moved onto it
// (its size and time of last change, which a rename keeps).
struct Entry {
  std::string target;
  std::string staged;
  std::string former;
  std::string stamp;
};

// The size and time of last change of the file at path; empty when there is none.
std::string stampOf(const std::string& path) {
  struct stat sb;
  if (::stat(path.c_str(), &sb) != 0) return {};
  return std::to_string(sb.st_size) + " " + std::to_string(sb.st_mtim.tv_sec) + " " + std::to_string(sb.st_mtim.tv_nsec);
}

std::string in(const std::string& folder, const std::string& name) { return folder + "/" + name; }

bool exists(const std::string& path) {
  struct stat sb;
  return ::lstat(path.c_str(), &sb) == 0;
}

std::string escaped(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == '%') out += "%25";
    else if (c == '\n') out += "%0A";
    else out += c;
  }
  return out;
}

std::string unescaped(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && text.compare(i, 3, "%25") == 0) out += '%', i += 2;
    else if (text[i] == '%' && text.compare(i, 3, "%0A") == 0) out += '\n', i += 2;
    else out += text[i];
  }
  return out;
}

// Writes the record whole under a hidden name, forces it to the disk and gives it its name.
common::FileResult writeRecord(const std::string& folder, const std::vector<Entry>& entries) {
  std::ostringstream text;
  text << kRecordHead << '\n' << entries.size() << '\n';
  for (const Entry& e : entries)
    text << escaped(e.target) << '\n' << escaped(e.staged) << '\n' << escaped(e.former) << '\n' << e.stamp << '\n';
  text << kRecordEnd << '\n';
  const std::string record = in(folder, kSwapRecordName);
  std::string temp;
  common::FileResult r = common::CreateFileBeside(record, 0644, temp);
  if (!r.ok()) return r;
  int fd = ::open(temp.c_str(), O_WRONLY | O_CLOEXEC);
  const std::string body = text.str();
  bool written = fd >= 0 && ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size()) && ::fsync(fd) == 0;
  const int e = errno;
  if (fd >= 0 && ::close(fd) != 0 && written) written = false;
  if (!written) {
    ::unlink(temp.c_str());
    return common::FileResult::failure(common::FileErrorNumber(e), record + ": " + std::strerror(e));
  }
  r = common::MoveFile(temp, record);
  if (!r.ok()) ::unlink(temp.c_str());
  return r;
}

// More than a record of the four files of a set ever takes.
constexpr std::size_t kRecordLimit = 4096;

bool ownedHere(const struct stat& sb) { return sb.st_uid == ::geteuid(); }

// What keeps the file at path from playing its part in a record: it must be a regular
// file (a link is not followed) of this account. Nothing when it is fit or not there.
std::optional<std::string> notOwnFile(const std::string& path, const std::string& name) {
  struct stat sb;
  if (::lstat(path.c_str(), &sb) != 0) return std::nullopt;
  if (S_ISLNK(sb.st_mode)) return name + " is a link, not a file";
  if (!S_ISREG(sb.st_mode)) return name + " is " + dao::nonFileKind(path) + ", not a file";
  if (!ownedHere(sb)) return name + " belongs to another account";
  return std::nullopt;
}

bool plainName(const std::string& name) {
  if (name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c == '/' || c < 0x20 || c == 0x7f) return false;
  return true;
}

// The record's entries, or why it cannot be read as one.
std::variant<std::vector<Entry>, std::string> parseRecord(const std::string& text) {
  const std::string unreadable = "it is not a record this program writes";
  std::istringstream file(text);
  std::string line;
  if (!std::getline(file, line) || line != kRecordHead) return unreadable;
  if (!std::getline(file, line) || line.empty() || line.size() > 2 ||
      !std::all_of(line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return unreadable;
  const std::size_t count = std::stoul(line);
  std::vector<Entry> read;
  for (std::size_t i = 0; i < count; ++i) {
    std::string t, s, f, stamp;
    if (!std::getline(file, t) || !std::getline(file, s) || !std::getline(file, f) || !std::getline(file, stamp) ||
        stamp.empty())
      return unreadable;
    read.push_back({unescaped(t), unescaped(s), unescaped(f), stamp});
    for (const std::string& name : {read.back().target, read.back().staged, read.back().former})
      if (!name.empty() && !plainName(name)) return "it names a file outside the folder, or a name with a control character";
    if (read.back().target.empty() || read.back().staged.empty()) return unreadable;
  }
  if (!std::getline(file, line) || line != kRecordEnd || std::getline(file, line)) return unreadable;
  return read;
}

// Why the run may not act on the record's entries (see RecoverSwap); nothing when it may.
std::optional<std::string> refusalOf(const std::string& folder, const std::vector<Entry>& entries, const SwapRoles& roles) {
  if (entries.size() != roles.targets.size())
    return "it names " + std::to_string(entries.size()) + " files, where the set has " +
           std::to_string(roles.targets.size());
  std::vector<std::string> seen;
  auto twice = [&](const std::string& name) {
    if (name.empty()) return false;
    for (const std::string& s : seen)
      if (common::EqualIgnoringCase(s, name)) return true;
    seen.push_back(name);
    return false;
  };
  struct stat folderStat;
  const bool sticky = ::stat(folder.c_str(), &folderStat) == 0 && (folderStat.st_mode & S_ISVTX) && !ownedHere(folderStat);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (!common::EqualIgnoringCase(e.target, roles.targets[i]))
      return "it names " + e.target + " where the set has " + roles.targets[i];
    for (const std::string& name : {e.staged, e.former})
      if (!name.empty() && !common::IsHiddenNameBeside(name, e.target))
        return "it names " + name + " as a file this program made beside " + e.target + ", which it is not";
    for (const std::string& name : {e.target, e.staged, e.former})
      if (twice(name)) return "it names " + name + " twice";
    for (const std::string& name : {e.staged, e.former})
      if (!name.empty())
        if (auto why = notOwnFile(in(folder, name), name)) return *why;
    struct stat sb;
    if (::lstat(in(folder, e.target).c_str(), &sb) == 0) {
      if (S_ISLNK(sb.st_mode)) return e.target + " is a link, not a file";
      if (!S_ISREG(sb.st_mode)) return e.target + " is " + dao::nonFileKind(in(folder, e.target)) + ", not a file";
      if (sticky && !ownedHere(sb))
        return "the folder lets each account remove only its own files, and " + e.target + " belongs to another account";
    }
  }
  return std::nullopt;
}

common::FileResult removeFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return common::DeleteFile(path);
}

// The former file of a target kept under its hidden name: a second name for it where the
// file system has links, else the target moved there.
common::FileResult keepFormer(const std::string& target, const std::string& former) {
  if (::link(target.c_str(), former.c_str()) == 0) return {};
  return common::MoveFile(target, former);
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Whether the entry's staged copy has been moved onto its target: it is gone and the target
// is there, and the target is not the file it replaced. The target is told from its former
// file by its size and time, which a rename keeps, or, when a user has written to it since,
// by being another file than the kept former one.
bool placed(const std::string& folder, const Entry& e) {
  const std::string target = in(folder, e.target), former = in(folder, e.former);
  if (exists(in(folder, e.staged)) || !exists(target)) return false;
  if (e.former.empty() || stampOf(target) == e.stamp) return true;
  return exists(former) && !sameFile(target, former);
}

// Every target back as it was: a target replaced gets its former file back (or, where it
// was not there before, is removed); staged copies and kept former files go. Returns the
// targets that could not be put back.
std::vector<std::string> undo(const std::string& folder, const std::vector<Entry>& entries) {
  std::vector<std::string> failed;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const std::string target = in(folder, it->target), staged = in(folder, it->staged);
    const std::string former = it->former.empty() ? std::string() : in(folder, it->former);
    bool ok = true;
    if (placed(folder, *it)) {
      ok = former.empty() ? removeFile(target).ok() : exists(former) && common::MoveFile(former, target).ok();
    } else {
      // Not replaced: the target is the former file, or was moved aside to its kept name.
      if (!former.empty() && exists(former))
        ok = (exists(target) ? removeFile(former) : common::MoveFile(former, target)).ok();
      else if (!former.empty())
        ok = exists(target);
      ok = removeFile(staged).ok() && ok;
    }
    if (!ok) failed.push_back(it->target);
  }
  common::SyncFolder(folder);
  return failed;
}

// Every staged copy onto its target, and the kept former files removed. Returns the
// targets that could not be finished.
std::vector<std::string> finish(const std::string& folder, const std::vector<Entry>& entries) {
  std::vector<std::string> failed;
  for (const Entry& e : entries) {
    const std::string staged = in(folder, e.staged);
    if (exists(staged) ? !common::MoveFile(staged, in(folder, e.target)).ok() : !placed(folder, e))
      failed.push_back(e.target);
  }
  if (!failed.empty()) return failed;
  for (const Entry& e : entries)
    if (!e.former.empty() && !removeFile(in(folder, e.former)).ok()) failed.push_back(e.target);
  common::SyncFolder(folder);
  return failed;
}

// Whether every file of the record can be finished: its staged copy is there, or it has
// been moved onto its target.
bool canFinish(const std::string& folder, const std::vector<Entry>& entries) {
  for (const Entry& e : entries)
    if (!exists(in(folder, e.staged)) && !placed(folder, e)) return false;
  return true;
}

bool removeRecord(const std::string& folder) {
  bool ok = removeFile(in(folder, kSwapRecordName)).ok();
  common::SyncFolder(folder);
  return ok;
}

// A hidden name beside target that no file has now.
std::string unusedNameBeside(const std::string& target) {
  std::string name;
  if (!common::CreateFileBeside(target, 0600, name).ok()) return {};
  ::unlink(name.c_str());
  return name;
}

std::string nameOf(const std::string& path) { return fs::path(path).filename().string(); }

fs::path folderOf(const std::string& path) {
  fs::path parent = fs::path(path).parent_path();
  return parent.empty() ? fs::path(".") : parent.lexically_normal();
}

}  // namespace

void setSwapCheckpoint(std::function<void(const std::string& step)> checkpoint) {
  checkpointHook() = std::move(checkpoint);
}

std::optional<SwapFailure> SwapIntoPlace(const std::vector<SwapFile>& files) {
  if (files.empty()) return std::nullopt;
  const std::string folder = folderOf(files.front().target).string();
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const SwapFile& f = files[i];
    auto fail = [&](common::FileResult r) {
      for (const SwapFile& each : files) ::unlink(each.staged.c_str());
      return SwapFailure{i, std::move(r)};
    };
    if (folderOf(f.target) != fs::path(folder) || folderOf(f.staged) != fs::path(folder))
      return fail(common::FileResult::failure(common::fileerr::PathFileAccess, f.target + ": not in " + folder));
    Entry e{nameOf(f.target), nameOf(f.staged), {}, stampOf(f.staged)};
    if (e.stamp.empty()) return fail(common::FileResult::failure(common::fileerr::FileNotFound, f.staged + ": not copied"));
    if (exists(f.target)) {
      const std::string former = unusedNameBeside(f.target);
      if (former.empty()) return fail(common::FileResult::failure(common::fileerr::PermissionDenied, folder));
      e.former = nameOf(former);
    }
    entries.push_back(std::move(e));
  }
  if (common::FileResult r = writeRecord(folder, entries); !r.ok()) {
    for (const SwapFile& each : files) ::unlink(each.staged.c_str());
    return SwapFailure{0, r};
  }
  checkpoint("recorded");
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    common::FileResult r;
    if (!e.former.empty()) {
      r = keepFormer(in(folder, e.target), in(folder, e.former));
      checkpoint("kept " + std::to_string(i));
    }
    if (r.ok()) r = common::MoveFile(in(folder, e.staged), in(folder, e.target));
    if (!r.ok()) {
      // Put back as it was; the record goes only when every target is back.
      const bool undone = undo(folder, entries).empty() && removeRecord(folder);
      return SwapFailure{i, r, undone};
    }
    checkpoint("placed " + std::to_string(i));
  }
  finish(folder, entries);
  checkpoint("formers removed");
  removeRecord(folder);
  return std::nullopt;
}

bool HasSwapRecord(const std::string& folder) { return exists(in(folder, kSwapRecordName)); }

namespace {

// The entries of the record in the folder when the run may act on it (see RecoverSwap);
// why not otherwise; nothing when there is no record.
std::variant<std::monostate, std::vector<Entry>, std::string> actionableRecord(const std::string& folder,
                                                                               const SwapRoles& roles) {
  const std::string record = in(folder, kSwapRecordName);
  if (!exists(record)) return {};
  if (auto why = notOwnFile(record, "it")) return *why;
  const common::SmallFile file = common::ReadSmallFile(record, kRecordLimit);
  if (file.state == common::SmallFile::State::Missing) return {};
  if (file.state != common::SmallFile::State::Read) return file.problem;
  auto parsed = parseRecord(file.text);
  if (const std::string* why = std::get_if<std::string>(&parsed)) return *why;
  std::vector<Entry>& entries = std::get<std::vector<Entry>>(parsed);
  if (auto why = refusalOf(folder, entries, roles)) return *why;
  return std::move(entries);
}

}  // namespace

std::variant<RecordedSet, std::string> SetARecordLeaves(const std::string& folder, const SwapRoles& roles) {
  auto record = actionableRecord(folder, roles);
  if (const std::string* why = std::get_if<std::string>(&record)) return *why;
  RecordedSet set;
  const std::vector<Entry>* entries = std::get_if<std::vector<Entry>>(&record);
  if (!entries) return set;
  set.fresh = canFinish(folder, *entries);
  for (const Entry& e : *entries) {
    const std::string target = in(folder, e.target), staged = in(folder, e.staged);
    const std::string former = e.former.empty() ? std::string() : in(folder, e.former);
    // The new set: each copy where it lies, or where it was put. The former set: each
    // target not yet replaced, or the former file kept aside.
    if (set.fresh) set.files.push_back(exists(staged) ? staged : target);
    else if (placed(folder, e) || (!exists(target) && !former.empty())) {
      if (former.empty()) return "the folder held no " + e.target + " before that backup, and the backup's set is not whole";
      if (!exists(former)) return "the former " + e.target + " that the record names is gone";
      set.files.push_back(former);
    } else {
      set.files.push_back(target);
    }
  }
  return set;
}

SwapRecovery RecoverSwap(const std::string& folder, const SwapRoles& roles) {
  SwapRecovery recovery;
  auto refuse = [&](std::string why) {
    recovery.kind = SwapRecovery::Kind::Refused;
    recovery.refusal = std::move(why);
    return recovery;
  };
  auto record = actionableRecord(folder, roles);
  if (const std::string* why = std::get_if<std::string>(&record)) return refuse(*why);
  if (std::holds_alternative<std::monostate>(record)) return recovery;
  const std::vector<Entry>& entries = std::get<std::vector<Entry>>(record);

  if (canFinish(folder, entries)) {
    for (std::size_t i = 0; i < entries.size() && roles.checkCopy; ++i)
      if (exists(in(folder, entries[i].staged)))
        if (auto wrong = roles.checkCopy(i, in(folder, entries[i].staged)))
          return refuse("the copy " + entries[i].staged + " it would put in place as " + entries[i].target +
                        " is unfit: " + *wrong);
    recovery.kind = SwapRecovery::Kind::Finished;
    recovery.files = finish(folder, entries);
  } else {
    recovery.kind = SwapRecovery::Kind::Undone;
    recovery.files = undo(folder, entries);
  }
  if (!recovery.files.empty()) {
    recovery.kind = SwapRecovery::Kind::Failed;
    return recovery;
  }
  if (!removeRecord(folder)) {
    recovery.kind = SwapRecovery::Kind::Failed;
    recovery.files = {kSwapRecordName};
  }
  return recovery;
}

void RemoveLeftovers(const std::string& folder, const std::vector<std::string>& names) {
  if (exists(in(folder, kSwapRecordName))) return;
  std::vector<std::string> all = names;
  all.push_back(kSwapRecordName);
  std::error_code ec;
  std::vector<fs::path> doomed;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    struct stat sb;
    // Only this account's own plain files: what another account put there is its own.
    if (::lstat(it->path().c_str(), &sb) != 0 || !S_ISREG(sb.st_mode) || !ownedHere(sb)) continue;
    for (const std::string& name : all)
      if (common::IsHiddenNameBeside(entry, name)) {
        doomed.push_back(it->path());
        break;
      }
  }
  for (const fs::path& p : doomed) ::unlink(p.c_str());
  if (!doomed.empty()) common::SyncFolder(folder);
}

FolderStart::FolderStart(const std::string& folder, const std::vector<std::string>& names, const SwapRoles& roles)
    : lock(folder) {
  if (busy()) return;
  recovery = RecoverSwap(folder, roles);
  if (lock.held() && recovery.kind != SwapRecovery::Kind::Failed && recovery.kind != SwapRecovery::Kind::Refused)
    RemoveLeftovers(folder, names);
}

}  // namespace backup
