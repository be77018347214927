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
#include "dao/dao.h"
#include "dao/own_names.h"
#include "dao/small_files.h"

namespace backup {

namespace {

namespace fs = std::filesystem;

// The digests of a record of this head are FileDigest's present ones; those of a record
// an earlier version wrote (its own head) are SHA-256 digests, and are checked as such.
constexpr const char* kRecordHead = "SysAdmin set swap 3";
constexpr const char* kSha256RecordHead = "SysAdmin set swap 2";
constexpr const char* kRecordEnd = "end";

std::function<void(const std::string&)>& checkpointHook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

void checkpoint(const std::string& step) {
  if (checkpointHook()) checkpointHook()(step);
}

// One file of a record: bare names in the record's folder; `former` is empty where the
// target was not there before. `digest` is what the copy holds as the program wrote it,
// `formerDigest` what the target held before the swap, both of the kind `kind`.
struct Entry {
  std::string target;
  std::string staged;
  std::string former;
  std::string digest;
  std::string formerDigest;
  common::DigestKind kind = common::DigestKind::Parts;
};

std::string in(const std::string& folder, const std::string& name) { return folder + "/" + name; }

bool exists(const std::string& path) {
  struct stat sb;
  return ::lstat(path.c_str(), &sb) == 0;
}

// Writes the record whole under a hidden name, forces it to the disk and gives it its name.
common::FileResult writeRecord(const std::string& folder, const std::vector<Entry>& entries) {
  std::ostringstream text;
  text << kRecordHead << '\n' << entries.size() << '\n';
  for (const Entry& e : entries)
    text << EscapedName(e.target) << '\n' << EscapedName(e.staged) << '\n' << EscapedName(e.former) << '\n' << e.digest
         << '\n' << e.formerDigest << '\n';
  text << kRecordEnd << '\n';
  return WriteWhole(in(folder, kSwapRecordName), text.str());
}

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

}  // namespace

bool IsPlainName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c == '/' || c < 0x20 || c == 0x7f) return false;
  return true;
}

bool IsDigest(const std::string& text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

namespace {

// The record's entries, or why it cannot be read as one.
std::variant<std::vector<Entry>, std::string> parseRecord(const std::string& text) {
  const std::string unreadable = "it is not a record this program writes";
  std::istringstream file(text);
  std::string line;
  if (!std::getline(file, line) || (line != kRecordHead && line != kSha256RecordHead)) return unreadable;
  const common::DigestKind kind = line == kRecordHead ? common::DigestKind::Parts : common::DigestKind::Sha256;
  if (!std::getline(file, line) || line.empty() || line.size() > 2 ||
      !std::all_of(line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return unreadable;
  const std::size_t count = std::stoul(line);
  std::vector<Entry> read;
  for (std::size_t i = 0; i < count; ++i) {
    std::string t, s, f, digest, formerDigest;
    if (!std::getline(file, t) || !std::getline(file, s) || !std::getline(file, f) || !std::getline(file, digest) ||
        !std::getline(file, formerDigest) || !IsDigest(digest) || (f.empty() ? !formerDigest.empty() : !IsDigest(formerDigest)))
      return unreadable;
    read.push_back({UnescapedName(t), UnescapedName(s), UnescapedName(f), digest, formerDigest, kind});
    for (const std::string& name : {read.back().target, read.back().staged, read.back().former})
      if (!name.empty() && !IsPlainName(name)) return "it names a file outside the folder, or a name with a control character";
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
    // The set's own names, spelt as the set spells them: another spelling is another file.
    if (e.target != roles.targets[i]) return "it names " + e.target + " where the set has " + roles.targets[i];
    if (!common::IsHiddenNameBeside(e.staged, e.target, common::OwnForm::SwapCopy))
      return "it names " + e.staged + " as the copy this program made beside " + e.target + ", which it is not";
    if (!e.former.empty() && !common::IsHiddenNameBeside(e.former, e.target, common::OwnForm::SwapFormer))
      return "it names " + e.former + " as the former file this program kept beside " + e.target + ", which it is not";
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

// Whether the file at path holds what `digest` notes, and is a plain file of this account
// with no other name (a second name would let another installation share it).
bool holdsNoted(const std::string& path, const std::string& digest, common::DigestKind kind, bool alone) {
  common::FileIdentity id;
  if (common::FileDigest(path, &id, kind) != digest) return false;
  return id.owner == ::geteuid() && (!alone || id.links == 1);
}

// Where one file of a recorded swap stands, told from the names there and the digests.
struct Standing {
  bool copyThere = false;  // the copy's name is there: its rename has not been made
  bool placed = false;     // the target is the copy, renamed onto it (and maybe written since)
  bool copyFit = false;    // copyThere, and the copy holds what its digest notes
  bool formerFit = false;  // the former file is there and holds what its digest notes
  std::string unresolved;  // why neither is so, where the steps cannot have left this
};

Standing standingOf(const std::string& folder, const Entry& e) {
  Standing st;
  const std::string target = in(folder, e.target), former = e.former.empty() ? std::string() : in(folder, e.former);
  st.formerFit = !former.empty() && holdsNoted(former, e.formerDigest, e.kind, false);
  st.copyThere = exists(in(folder, e.staged));
  if (st.copyThere) {
    st.copyFit = holdsNoted(in(folder, e.staged), e.digest, e.kind, true);
    return st;
  }
  if (!exists(target)) {
    // Moved aside where the file system has no links, and not yet replaced; else gone.
    if (former.empty() || !exists(former)) st.unresolved = e.target + " is gone, and neither its copy nor its former file is there";
    return st;
  }
  // The copy's name is gone, so its rename was made, unless the target still holds what it
  // held before (its copy was then removed by someone else): the target is told by what it
  // holds, not by when it was written.
  const std::string now = common::FileDigest(target, nullptr, e.kind);
  st.placed = now == e.digest || e.former.empty() || now != e.formerDigest;
  return st;
}

// Whether each replaced target can get its former file back: what an undo needs. Why not,
// otherwise.
std::optional<std::string> whyNoUndo(const std::string& folder, const std::vector<Entry>& entries,
                                     const std::vector<Standing>& st) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (!st[i].unresolved.empty()) return st[i].unresolved;
    const bool needsFormer = st[i].placed || !exists(in(folder, e.target));
    if (!needsFormer) continue;
    if (e.former.empty()) return e.target + " was not there before and has been replaced, so it cannot be put back";
    if (!st[i].formerFit) return "the former " + e.target + " (" + e.former + ") is gone or no longer holds what it held";
  }
  return std::nullopt;
}

// Every target back as it was: a replaced target gets its former file back; the kept
// former names of the others and every copy go. Returns the targets that could not be
// put back. The caller has made sure that it can be done (whyNoUndo).
std::vector<std::string> undo(const std::string& folder, const std::vector<Entry>& entries, const std::vector<Standing>& st) {
  std::vector<std::string> failed;
  for (std::size_t k = entries.size(); k-- > 0;) {
    const Entry& e = entries[k];
    const std::string target = in(folder, e.target), staged = in(folder, e.staged);
    const std::string former = e.former.empty() ? std::string() : in(folder, e.former);
    bool ok = true;
    if (st[k].placed) ok = common::MoveFile(former, target).ok();
    else if (!former.empty() && exists(former)) ok = (exists(target) ? removeFile(former) : common::MoveFile(former, target)).ok();
    if (st[k].copyThere) ok = removeFile(staged).ok() && ok;
    if (!ok) failed.push_back(e.target);
  }
  dao::syncFolder(folder);
  return failed;
}

// The kept former files removed, once every copy is in place. Returns the targets whose
// former file could not be removed.
std::vector<std::string> removeFormers(const std::string& folder, const std::vector<Entry>& entries) {
  std::vector<std::string> failed;
  for (const Entry& e : entries)
    if (!e.former.empty() && !removeFile(in(folder, e.former)).ok()) failed.push_back(e.target);
  dao::syncFolder(folder);
  return failed;
}

// Every copy not yet renamed onto its target (its former file kept first), then the kept
// former files removed. Returns the targets that could not be finished. The caller has
// made sure that every such copy holds what its digest notes.
std::vector<std::string> finish(const std::string& folder, const std::vector<Entry>& entries, const std::vector<Standing>& st) {
  std::vector<std::string> failed;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (st[i].placed) continue;
    const std::string target = in(folder, e.target);
    common::FileResult r;
    if (!e.former.empty() && exists(target) && !exists(in(folder, e.former))) r = keepFormer(target, in(folder, e.former));
    if (r.ok()) r = common::MoveFile(in(folder, e.staged), target);
    if (!r.ok()) failed.push_back(e.target);
  }
  if (!failed.empty()) return failed;
  return removeFormers(folder, entries);
}

bool removeRecord(const std::string& folder) {
  bool ok = removeFile(in(folder, kSwapRecordName)).ok();
  dao::syncFolder(folder);
  return ok;
}

// A hidden name beside target that no file has now.
std::string unusedNameBeside(const std::string& target) {
  std::string name;
  if (!common::CreateFileBeside(target, 0600, name, common::OwnForm::SwapFormer).ok()) return {};
  ::unlink(name.c_str());
  return name;
}

std::string nameOf(const std::string& path) { return fs::path(path).filename().string(); }

fs::path folderOf(const std::string& path) {
  fs::path parent = fs::path(path).parent_path();
  return parent.empty() ? fs::path(".") : parent.lexically_normal();
}

}  // namespace

std::string EscapedName(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == '%') out += "%25";
    else if (c == '\n') out += "%0A";
    else out += c;
  }
  return out;
}

std::string UnescapedName(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && text.compare(i, 3, "%25") == 0) out += '%', i += 2;
    else if (text[i] == '%' && text.compare(i, 3, "%0A") == 0) out += '\n', i += 2;
    else out += text[i];
  }
  return out;
}

common::FileResult WriteWhole(const std::string& path, const std::string& text) {
  return common::WriteFileWhole(path, text, common::OwnForm::SwapCopy);
}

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
    // The copy is still the file that was written, with no other name: its digest was taken
    // as it was written, and is not taken again.
    const std::optional<common::FileIdentity> now = common::IdentityOf(f.staged);
    if (f.digest.empty() || !now || *now != f.identity || now->links != 1 || now->owner != ::geteuid())
      return fail(common::FileResult::failure(common::fileerr::PathFileAccess,
                                              f.staged + ": not the copy that was written and checked"));
    Entry e{nameOf(f.target), nameOf(f.staged), {}, f.digest, {}, common::DigestKind::Parts};
    if (exists(f.target)) {
      const std::string former = unusedNameBeside(f.target);
      e.formerDigest = common::FileDigest(f.target);
      if (former.empty() || e.formerDigest.empty())
        return fail(common::FileResult::failure(common::fileerr::PermissionDenied, former.empty() ? folder : f.target));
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
      std::vector<Standing> st;
      for (const Entry& each : entries) st.push_back(standingOf(folder, each));
      const bool undone = !whyNoUndo(folder, entries, st) && undo(folder, entries, st).empty() && removeRecord(folder);
      return SwapFailure{i, r, undone};
    }
    checkpoint("placed " + std::to_string(i));
  }
  // The set is in place; a former file that could not be removed keeps the record, so that
  // the next run removes it, and no former file is ever there without its record.
  const bool formersGone = removeFormers(folder, entries).empty();
  checkpoint("formers removed");
  if (formersGone) removeRecord(folder);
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
  const dao::SmallFile file = dao::readRecordFile(record);
  if (file.state == dao::SmallFile::State::Missing) return {};
  if (file.state != dao::SmallFile::State::Read) return file.problem;
  auto parsed = parseRecord(file.text);
  if (const std::string* why = std::get_if<std::string>(&parsed)) return *why;
  std::vector<Entry>& entries = std::get<std::vector<Entry>>(parsed);
  if (auto why = refusalOf(folder, entries, roles)) return *why;
  return std::move(entries);
}

// What to do with a record the run may act on: finish it, undo it, or (why) neither.
struct Decision {
  std::vector<Standing> standing;
  bool finish = false;
  std::string unresolved;
};

Decision decide(const std::string& folder, const std::vector<Entry>& entries, const SwapRoles& roles) {
  Decision d;
  for (const Entry& e : entries) {
    d.standing.push_back(standingOf(folder, e));
    if (!d.standing.back().unresolved.empty()) {
      d.unresolved = d.standing.back().unresolved;
      return d;
    }
  }
  d.finish = true;
  std::string unfit;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Standing& st = d.standing[i];
    if (st.placed) continue;
    if (!st.copyThere) unfit = "the copy " + entries[i].staged + " of " + entries[i].target + " is gone";
    else if (!st.copyFit) unfit = "the copy " + entries[i].staged + " is no longer the one written for " + entries[i].target;
    else if (roles.checkCopy)
      // The copy is the one the record notes, and no copy of this program's: the record is
      // not one of its own either.
      if (auto wrong = roles.checkCopy(i, in(folder, entries[i].staged))) {
        d.unresolved = "the copy " + entries[i].staged + " it would put in place as " + entries[i].target + " is unfit: " + *wrong;
        return d;
      }
    if (!unfit.empty()) break;
  }
  if (unfit.empty()) return d;
  d.finish = false;
  if (auto why = whyNoUndo(folder, entries, d.standing)) d.unresolved = unfit + ", and " + *why;
  return d;
}

}  // namespace

namespace {

// What a record says of each of its targets, read as far as it reads whatever else is
// wrong with it: which hidden file holds the new set's file and which the old set's, and
// whether each is there. Nothing when it cannot be read as a record at all.
std::vector<std::string> recordedFiles(const std::string& folder) {
  const dao::SmallFile file = dao::readRecordFile(in(folder, kSwapRecordName));
  if (file.state != dao::SmallFile::State::Read) return {};
  auto parsed = parseRecord(file.text);
  const std::vector<Entry>* entries = std::get_if<std::vector<Entry>>(&parsed);
  if (!entries) return {};
  auto there = [&](const std::string& name) { return exists(in(folder, name)) ? " (there)" : " (gone)"; };
  std::vector<std::string> lines;
  for (const Entry& e : *entries)
    lines.push_back(e.target + ": new set " + e.staged + there(e.staged) + ", old set " +
                    (e.former.empty() ? std::string("none (it was not there before)") : e.former + there(e.former)));
  return lines;
}

}  // namespace

SwapRecovery RecoverSwap(const std::string& folder, const SwapRoles& roles) {
  SwapRecovery recovery;
  auto refuse = [&](std::string why) {
    recovery.kind = SwapRecovery::Kind::Refused;
    recovery.refusal = std::move(why);
    recovery.files = recordedFiles(folder);
    return recovery;
  };
  auto record = actionableRecord(folder, roles);
  if (const std::string* why = std::get_if<std::string>(&record)) return refuse(*why);
  if (std::holds_alternative<std::monostate>(record)) return recovery;
  const std::vector<Entry>& entries = std::get<std::vector<Entry>>(record);
  const Decision d = decide(folder, entries, roles);
  if (!d.unresolved.empty()) return refuse(d.unresolved);
  recovery.kind = d.finish ? SwapRecovery::Kind::Finished : SwapRecovery::Kind::Undone;
  recovery.files = d.finish ? finish(folder, entries, d.standing) : undo(folder, entries, d.standing);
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

namespace {

// The own plain files of the forms given beside the names (and the record's name) in the folder.
std::vector<fs::path> ownFilesBeside(const std::string& folder, const std::vector<std::string>& names,
                                     std::initializer_list<common::OwnForm> forms) {
  std::vector<std::string> all = names;
  all.push_back(kSwapRecordName);
  std::error_code ec;
  std::vector<fs::path> found;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    // Only this account's own plain files: what another account put there is its own.
    if (!dao::isOwnPlainFile(it->path().string())) continue;
    bool own = false;
    for (const std::string& name : all)
      for (common::OwnForm form : forms) own = own || common::IsHiddenNameBeside(entry, name, form);
    if (own) found.push_back(it->path());
  }
  return found;
}

}  // namespace

std::vector<std::string> FormersLeft(const std::string& folder, const std::vector<std::string>& names, bool copiesToo) {
  std::vector<std::string> left;
  for (const fs::path& p : copiesToo ? ownFilesBeside(folder, names, {common::OwnForm::SwapFormer, common::OwnForm::SwapCopy})
                                     : ownFilesBeside(folder, names, {common::OwnForm::SwapFormer}))
    left.push_back(p.filename().string());
  std::sort(left.begin(), left.end());
  return left;
}

void RemoveLeftovers(const std::string& folder, const std::vector<std::string>& names, bool formersToo) {
  if (exists(in(folder, kSwapRecordName))) return;
  // A former file without its record is what is left of a set that was being replaced:
  // it goes only once a whole set has been put in place.
  std::vector<fs::path> doomed =
      formersToo ? ownFilesBeside(folder, names, {common::OwnForm::Scratch, common::OwnForm::SwapCopy,
                                                  common::OwnForm::SwapFormer})
                 : ownFilesBeside(folder, names, {common::OwnForm::Scratch, common::OwnForm::SwapCopy});
  // While a repair's record lies beside a database, the scratch files beside it are the
  // start's put-back's to decide on (it names its rebuilt file among them): none goes.
  std::erase_if(doomed, [&](const fs::path& p) {
    for (const std::string& name : names)
      if (common::IsHiddenNameBeside(p.filename().string(), name) &&
          !dao::ownNamesBeside(in(folder, name), common::OwnForm::RepairRecord).empty())
        return true;
    return false;
  });
  for (const fs::path& p : doomed) ::unlink(p.c_str());
  if (!doomed.empty()) dao::syncFolder(folder);
}

FolderStart::FolderStart(const std::string& folder, const std::vector<std::string>& names, const SwapRoles& roles)
    : lock(folder) {
  if (busy()) return;
  recovery = RecoverSwap(folder, roles);
  // A swap's former files without its record: what is left of a swap whose record was
  // moved away, with its copies, the files that could put either set back. Nothing goes.
  if (lock.held() && recovery.kind != SwapRecovery::Kind::Failed && recovery.kind != SwapRecovery::Kind::Refused &&
      FormersLeft(folder, names).empty())
    RemoveLeftovers(folder, names);
}

}  // namespace backup
