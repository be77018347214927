/*
 * Reads and writes a backup folder's manifest as lines: the head, then "unfinished" or "finished",
 * for a finished manifest four name/digest/size triples, then "end". ReadManifest gives
 * State::None when no file is there, and Unreadable with a reason for any other departure from
 * that layout. PutBackManifest rewrites a former manifest's text, removes the file where there was
 * none, and leaves an Unreadable one untouched.
 */
#include "backup/manifest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "backup/set_swap.h"
#include "dao/small_files.h"

namespace backup {

namespace {

constexpr const char* kHead = "SysAdmin backup set 1";
constexpr const char* kUnfinished = "unfinished";
constexpr const char* kFinished = "finished";
constexpr const char* kEnd = "end";

std::string in(const std::string& folder, const std::string& name) { return folder + "/" + name; }

bool wholeNumber(const std::string& text) {
  // At most 19 digits, so std::stoull cannot overflow: 9999999999999999999 is below 2^64 (about
  // 1.8e19).
  if (text.empty() || text.size() > 19) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

Manifest ReadManifest(const std::string& folder) {
  Manifest m;
  const std::string path = in(folder, kManifestName);
  // Resets m so that text or files read so far never come back with an Unreadable state.
  auto unreadable = [&](std::string why) {
    m = Manifest{};
    m.state = Manifest::State::Unreadable;
    m.problem = std::move(why);
    return m;
  };
  const dao::SmallFile file = dao::readRecordFile(path);
  if (file.state == dao::SmallFile::State::Missing) return m;
  if (file.state != dao::SmallFile::State::Read) return unreadable(file.problem);
  const std::string notOurs = "it is not a manifest this program writes";
  std::istringstream text(file.text);
  std::string line;
  // The second getline reads the state line checked below.
  if (!std::getline(text, line) || line != kHead || !std::getline(text, line)) return unreadable(notOurs);
  m.text = file.text;
  if (line == kUnfinished) {
    // An unfinished manifest is exactly three lines; any line after "end" rejects it.
    if (!std::getline(text, line) || line != kEnd || std::getline(text, line)) return unreadable(notOurs);
    m.state = Manifest::State::Unfinished;
    return m;
  }
  if (line != kFinished) return unreadable(notOurs);
  for (std::size_t i = 0; i < 4; ++i) {
    std::string name, digest, size;
    // Names are unescaped before IsPlainName, so an escaped newline or slash inside a name is
    // caught.
    if (!std::getline(text, name) || !std::getline(text, digest) || !std::getline(text, size) || !IsDigest(digest) ||
        !wholeNumber(size) || !IsPlainName(UnescapedName(name)))
      return unreadable(notOurs);
    m.files.push_back({UnescapedName(name), digest, std::stoull(size)});
  }
  if (!std::getline(text, line) || line != kEnd || std::getline(text, line)) return unreadable(notOurs);
  m.state = Manifest::State::Finished;
  return m;
}

common::FileResult WriteUnfinishedManifest(const std::string& folder) {
  return WriteWhole(in(folder, kManifestName), std::string(kHead) + "\n" + kUnfinished + "\n" + kEnd + "\n");
}

common::FileResult WriteFinishedManifest(const std::string& folder, const std::vector<ManifestFile>& files) {
  std::ostringstream text;
  text << kHead << '\n' << kFinished << '\n';
  for (const ManifestFile& f : files) text << EscapedName(f.name) << '\n' << f.digest << '\n' << f.size << '\n';
  text << kEnd << '\n';
  return WriteWhole(in(folder, kManifestName), text.str());
}

common::FileResult PutBackManifest(const std::string& folder, const Manifest& former) {
  if (former.state == Manifest::State::Unfinished || former.state == Manifest::State::Finished)
    return WriteWhole(in(folder, kManifestName), former.text);
  if (former.state == Manifest::State::Unreadable) return {};  // not this program's to write
  // A name already gone counts as removed; other unlink errors go to common::DeleteFile for its
  // result.
  if (::unlink(in(folder, kManifestName).c_str()) != 0 && errno != ENOENT) return common::DeleteFile(in(folder, kManifestName));
  dao::syncFolder(folder);
  return {};
}

std::uint64_t SizeOf(const std::string& path) {
  struct stat sb;
  // lstat gives a link's own size; 0 also stands for an empty file.
  return ::lstat(path.c_str(), &sb) == 0 ? static_cast<std::uint64_t>(sb.st_size) : 0;
}

}  // namespace backup
