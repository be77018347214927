// The record a repair keeps beside a database while it puts the rebuilt file in place, and
// the start's put-back of a repair stopped between its renames, which acts only on what
// such a record names, with the digests it gives.
#include "dao/content_digest.h"
#include "dao/engine_files.h"
#include "dao/own_names.h"
#include "repair/repair_internal.h"
#include "dao/small_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace dao {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRecordHead = "SysAdmin repair record 1";
constexpr const char* kRecordEnd = "end";

// The digest of what the plain file at `path` holds (PassContent), read without following
// a link; with `force`, the file is forced to the disk first. Empty when it cannot be read.
std::string digestOf(const std::string& path, bool force = false) {
  const Descriptor in = openFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat sb;
  if (!in.isOpen() || ::fstat(in.get(), &sb) != 0 || !S_ISREG(sb.st_mode)) return {};
  if (force && ::fsync(in.get()) != 0) return {};
  const PassResult pass = PassContent([fd = in.get()](char* buffer, std::size_t count, std::int64_t offset) -> long long {
    for (;;) {
      const ssize_t n = ::pread(fd, buffer, count, offset);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  });
  return pass.ok() ? pass.digest : std::string();
}

void syncFolderOf(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  syncFolder(parent.empty() ? "." : parent.string());
}

// A record as it was written: the rebuilt file and the kept original, names in the folder.
struct Recorded {
  std::string rebuilt, rebuiltDigest, kept, keptDigest;
};

// Whether `name` is one the repair keeps a damaged original of `master` under: the name,
// ".damaged-", a stamp of date and time, and a number where the stamp was taken.
bool isKeptName(const std::string& name, const std::string& master) {
  const std::string head = master + ".damaged-";
  if (name.size() < head.size() + 15 || name.compare(0, head.size(), head) != 0) return false;
  return std::all_of(name.begin() + static_cast<long>(head.size()), name.end(),
                     [](char c) { return ascii::isDigit(c) || c == '-'; });
}

bool isDigest(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return ascii::isDigit(c) || (c >= 'a' && c <= 'f'); });
}

// The record at `path`, read only when it is a plain file of this account, no larger than
// a record is, written whole, and naming files of the repair's forms beside `master`.
// Nothing where it is not; `why` then says why.
std::optional<Recorded> readRecord(const std::string& path, const std::string& master, std::string& why) {
  why = "it belongs to another account, or is not a plain file";
  if (!isOwnPlainFile(path)) return std::nullopt;
  why = "it is not a record as this program writes it";
  const SmallFile file = readRecordFile(path);
  if (file.state != SmallFile::State::Read || file.owner != ::geteuid()) return std::nullopt;
  const std::string& text = file.text;
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) return std::nullopt;  // a record ends with a whole line
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (lines.size() != 6 || lines[0] != kRecordHead || lines[5] != kRecordEnd) return std::nullopt;
  Recorded r{lines[1], lines[2], lines[3], lines[4]};
  const std::size_t rebuiltLength = 1 + master.size() + std::char_traits<char>::length(kOwnNameMark) + 6;
  if (r.rebuilt.size() != rebuiltLength || !isOwnNameBeside(r.rebuilt, master) || !isKeptName(r.kept, master) ||
      !isDigest(r.rebuiltDigest) || !isDigest(r.keptDigest))
    return std::nullopt;
  return r;
}

// The plain files of this account beside `target` that a repair stopped between its
// renames leaves: the originals kept under ".damaged-" names (in the order of their
// stamps), and the rebuilt files, under a scratch name of the program's or the fixed name
// an earlier version gave it (only looked at: this version never makes that name).
std::pair<std::vector<std::string>, std::vector<std::string>> leftBeside(const fs::path& target) {
  const std::string master = target.filename().string();
  std::vector<std::string> kept, rebuilt;
  std::error_code ec;
  for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!isOwnPlainFile(it->path().string())) continue;
    if (isKeptName(name, master)) kept.push_back(it->path().string());
    if (name == master + ".repairing") rebuilt.push_back(it->path().string());
  }
  for (const std::string& name : ownNamesBeside(target.string(), OwnForm::Scratch))
    if (isOwnPlainFile((target.parent_path() / name).string())) rebuilt.push_back((target.parent_path() / name).string());
  std::sort(kept.begin(), kept.end());
  return {kept, rebuilt};
}

}  // namespace

namespace detail::repairing {

bool RenameRecord::write(const std::string& canon, const std::string& rebuilt, const std::string& kept,
                         const std::string& keptDigest) {
  const std::string rebuiltDigest = digestOf(rebuilt, true);
  if (rebuiltDigest.empty() || keptDigest.empty()) return false;
  const std::string text = std::string(kRecordHead) + "\n" + fs::path(rebuilt).filename().string() + "\n" + rebuiltDigest +
                           "\n" + fs::path(kept).filename().string() + "\n" + keptDigest + "\n" + kRecordEnd + "\n";
  std::string path;
  if (writeNewFileBeside(canon, text, 0600, OwnForm::RepairRecord, path) != 0) return false;
  syncFolderOf(canon);
  canon_ = canon;
  path_ = path;
  return true;
}

RenameRecord::~RenameRecord() {
  struct stat sb;
  if (path_.empty() || ::lstat(canon_.c_str(), &sb) != 0) return;
  ::unlink(path_.c_str());
  syncFolderOf(canon_);
}

}  // namespace detail::repairing

StoppedRepair Workspace::putBackStoppedRepair(const std::string& path) {
  StoppedRepair result;
  struct stat sb;
  if (path.empty()) return result;
  std::error_code ec;
  const fs::path target = fs::weakly_canonical(fs::absolute(path), ec);
  if (ec) return result;
  const std::string master = target.filename().string();
  auto in = [&](const std::string& name) { return (target.parent_path() / name).string(); };
  const bool taken = ::lstat(target.c_str(), &sb) == 0;
  auto refuse = [&](const std::string& what, const std::vector<std::string>& files, const std::string& todo) {
    result.kind = StoppedRepair::Kind::Refused;
    result.text = what;
    for (const std::string& f : files) result.text += "\r\n'" + f + "'";
    result.text += "\r\nNothing has been moved or removed, and no database has been opened. " + todo;
    return result;
  };
  const std::vector<std::string> records = ownNamesBeside(target.string(), OwnForm::RepairRecord);

  if (records.empty()) {
    // No record: a repair of an earlier version (which kept none) may have stopped between
    // its renames, or the files are another's. Where the name is free beside a rebuilt file
    // and a kept original, nothing is guessed: the start stops and names them.
    if (taken || !ownNamesBeside(target.string(), OwnForm::SwapFormer).empty()) return result;
    const auto [kept, rebuilt] = leftBeside(target);
    if (rebuilt.empty() || kept.empty()) return result;
    std::vector<std::string> files = kept;
    files.insert(files.end(), rebuilt.begin(), rebuilt.end());
    return refuse("The database '" + target.string() +
                      "' is not there. Beside it lie the files a repair stopped while it replaced the database leaves "
                      "(the damaged originals kept, then the rebuilt files), but no record of this program's names them:",
                  files,
                  "If the database was being repaired, rename the damaged original it kept (the latest by the date and "
                  "time in its name, here '" + kept.back() + "') to '" + master +
                      "', and start the program again: it repairs the database again. Otherwise restore a backup of the "
                      "databases.");
  }

  // Each record: what it names, or why it cannot be read.
  std::string why;
  std::optional<Recorded> recorded;
  if (records.size() > 1) {
    why = "more than one such record lies there";
  } else {
    recorded = readRecord(in(records.front()), master, why);
  }
  std::vector<std::string> named;
  for (const std::string& r : records) named.push_back(in(r));
  if (recorded) {
    named.push_back(in(recorded->kept));
    named.push_back(in(recorded->rebuilt));
  } else {
    const auto [kept, rebuilt] = leftBeside(target);
    named.insert(named.end(), kept.begin(), kept.end());
    named.insert(named.end(), rebuilt.begin(), rebuilt.end());
  }
  const std::string moveAway = "Move the record out of the folder once no repair of the database runs (another "
                               "workstation's), and start the program again.";

  if (taken) {
    // The name holds a file: whatever the repair had done, nothing is to be put back. A
    // record of this account goes, and with it a second name the repair had given the
    // database itself; one of another account is another's and stays.
    std::vector<std::string> own;
    for (const std::string& r : records)
      if (isOwnPlainFile(in(r))) own.push_back(in(r));
    if (own.size() != records.size())
      return refuse("The database '" + target.string() + "' has beside it the record of a repair of another account:",
                    named, moveAway);
    if (recorded) {
      // The kept name goes where it is a second name of the database itself, or where it
      // holds, byte for byte, what the database holds (a copy of the folder made while the
      // two names were one file); otherwise it is the damaged original, which stays.
      struct stat k;
      const std::string kept = in(recorded->kept);
      if (::stat(target.c_str(), &sb) == 0 && ::lstat(kept.c_str(), &k) == 0 && S_ISREG(k.st_mode) && isOwnPlainFile(kept)) {
        const bool sameFile = k.st_dev == sb.st_dev && k.st_ino == sb.st_ino;
        const std::string keptDigest = sameFile ? std::string() : digestOf(kept);
        if (sameFile || (!keptDigest.empty() && keptDigest == digestOf(target.string()))) {
          ::unlink(kept.c_str());
          syncFolderOf(target.string());
        } else {
          result.keptAs = kept;
        }
      }
    }
    for (const std::string& r : own) ::unlink(r.c_str());
    syncFolderOf(target.string());
    result.kind = StoppedRepair::Kind::Tidied;
    return result;
  }

  // The name is free while a swap of the databases keeps the former file aside: the swap's
  // to put right, and the record is looked at again once the name holds a file.
  if (!ownNamesBeside(target.string(), OwnForm::SwapFormer).empty()) return result;
  const std::string handWork = "To put the database back by hand, rename the damaged original to '" + master +
                               "' (or, where it is gone, the rebuilt file), then " +
                               "move the record out of the folder and start the program again; or restore a backup of "
                               "the databases.";
  const std::string head = "The database '" + target.string() + "' is not there, and the record of the repair that was replacing it";
  if (!recorded) return refuse(head + " cannot be acted on: " + why + ".", named, handWork);
  const std::string kept = in(recorded->kept);
  if (!isOwnPlainFile(kept) || digestOf(kept) != recorded->keptDigest) {
    const std::string rebuiltState = digestOf(in(recorded->rebuilt)) == recorded->rebuiltDigest
                                         ? " The rebuilt file still holds what the repair wrote."
                                         : " The rebuilt file does not hold what the repair wrote.";
    return refuse(head + " names a damaged original that is gone or no longer holds what the repair kept." + rebuiltState +
                      " The record, the damaged original and the rebuilt file:",
                  named, handWork);
  }
  // The original takes the free name back in one step: a second name and then the kept one
  // removed, or, where the file system has no links, a rename that replaces nothing.
  if (::link(kept.c_str(), target.c_str()) == 0) {
    ::unlink(kept.c_str());
  } else if (errno == EEXIST ||
             (::renameat2(AT_FDCWD, kept.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0 &&
              (errno == EEXIST || ::lstat(target.c_str(), &sb) == 0 || ::rename(kept.c_str(), target.c_str()) != 0))) {
    return refuse(head + " names a damaged original that could not be put back under the name.", named, handWork);
  }
  syncFolderOf(target.string());
  ::unlink(in(records.front()).c_str());
  syncFolderOf(target.string());
  result.kind = StoppedRepair::Kind::PutBack;
  result.keptAs = kept;
  return result;
}

}  // namespace dao
