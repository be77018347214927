#include "common/path_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>

#include "common/file_copy.h"
#include "common/ignoring_case.h"
#include "common/message_path.h"
#include "common/small_files.h"
#include "dao/dao.h"
#include "dao/own_names.h"

namespace common {

namespace {

std::string pathFileText(const std::vector<std::string>& paths) {
  std::string text;
  for (size_t i = 0; i < paths.size(); ++i) text += (i ? ",\"" : "\"") + paths[i] + "\"";
  return text + "\r\n";
}

}  // namespace

std::optional<std::string> readTextFile(const std::string& path) {
  SmallFile file = ReadSmallFile(path);
  if (file.state != SmallFile::State::Read) return std::nullopt;
  return std::move(file.text);
}

std::vector<std::string> parsePathFields(const std::string& fileText) {
  const std::string text = WithoutByteOrderMark(fileText);
  std::vector<std::string> fields;
  size_t i = 0, n = text.size();
  auto isLineEnd = [](char c) { return c == '\r' || c == '\n'; };
  while (i < n) {
    while (i < n && (text[i] == ' ' || text[i] == '\t' || isLineEnd(text[i]))) ++i;
    if (i >= n) break;
    std::string field;
    if (text[i] == '"') {
      size_t close = text.find('"', i + 1);
      if (close == std::string::npos) close = n;
      field = text.substr(i + 1, close - i - 1);
      i = close + 1;
      // Whatever stands between the closing quote and the separator is passed over.
      while (i < n && text[i] != ',' && !isLineEnd(text[i])) ++i;
    } else {
      size_t start = i;
      while (i < n && text[i] != ',' && !isLineEnd(text[i])) ++i;
      field = text.substr(start, i - start);
      while (!field.empty() && (field.back() == ' ' || field.back() == '\t')) field.pop_back();
    }
    fields.push_back(field);
    if (i < n && text[i] == ',') ++i;
  }
  return fields;
}

bool fitsPathFile(const std::string& path) { return path.find('"') == std::string::npos; }

namespace {

// The file a write of the path file at `path` replaces: a link there is followed, as a write
// through it would be. Nothing where the link leads nowhere.
std::optional<std::string> pathFileTarget(const std::string& path) {
  struct stat sb;
  if (::lstat(path.c_str(), &sb) != 0 || !S_ISLNK(sb.st_mode)) return path;
  std::error_code ec;
  std::string target = std::filesystem::canonical(path, ec).string();
  if (ec) return std::nullopt;
  return target;
}

}  // namespace

void tidyPathFileLeftovers(const std::string& path) {
  for (const std::optional<std::string>& file : {std::optional<std::string>(path), pathFileTarget(path)}) {
    if (!file) continue;
    const std::filesystem::path folder = std::filesystem::path(*file).parent_path();
    for (const std::string& name : dao::ownNamesBeside(*file, OwnForm::Scratch)) {
      const std::string left = (folder / name).string();
      if (dao::isOwnPlainFile(left)) ::unlink(left.c_str());
    }
  }
}

bool writePathFile(const std::string& path, const std::vector<std::string>& paths) {
  for (const std::string& p : paths)
    if (!fitsPathFile(p)) return false;
  if (!dao::nonFileKind(path).empty()) return false;  // no pipe or device is taken for the file
  // Written whole or not at all: a kill or a full disk part-way leaves the former file, by
  // which the next start still finds the databases. A link is followed, as a write through
  // it would: the file it leads to is the one replaced.
  const std::optional<std::string> target = pathFileTarget(path);
  if (!target) return false;
  tidyPathFileLeftovers(path);
  return WriteFileWhole(*target, pathFileText(paths)).ok();
}

bool savePathFile(ui::Host& host, const std::string& path, const std::vector<std::string>& paths) {
  // What the file holds decides: one that holds exactly the text already is not written
  // again, and a read-back that fails is tried once more before the file is told as not
  // written (a failed read is no sign of a failed write).
  const std::string text = pathFileText(paths);
  const bool fits = std::all_of(paths.begin(), paths.end(), fitsPathFile) && dao::nonFileKind(path).empty();
  int readError = 0;  // the errno of the last read-back that failed; 0 once one read the file
  const auto holdsText = [&] {
    if (!fits) return false;
    SmallFile file = ReadSmallFile(path);
    readError = file.state == SmallFile::State::Unreadable ? file.error : 0;
    return file.state == SmallFile::State::Read && file.text == text;
  };
  if (holdsText()) return true;
  const bool written = writePathFile(path, paths);
  if (holdsText() || (written && holdsText())) return true;
  // Written whole and put in place, but not read back: it is not known to be wrong.
  if (written && readError != 0) {
    host.msgBox("The path file " + PathForMessage(path) + " was written, but could not be read back to check it (" +
                    dao::systemErrorText(readError) +
                    ").\r\nSee that the drive or network share is connected and working; the next start of the "
                    "program reads it again.",
                ui::vbExclamation, kPathFileNotReadBackTitle);
    return false;
  }
  host.msgBox("The path file " + PathForMessage(path) +
                  " could not be written as it should be.\r\nThe next start of the program may not find the "
                  "databases.",
              ui::vbExclamation, kPathFileNotWrittenTitle);
  return false;
}

std::string FileItself(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path p = path;
  std::error_code ec;
  for (int links = 0; links < 40 && fs::is_symlink(p, ec); ++links) {
    const fs::path target = fs::read_symlink(p, ec);
    if (ec) return path;
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  return fs::is_regular_file(p, ec) ? p.string() : path;
}

std::optional<std::string> NoNameOfItsOwn(const std::string& chosen) {
  // A link FileItself follows leads to the file's own name.
  const std::string path = FileItself(chosen);
  if (path != chosen) return std::nullopt;
  struct stat link {}, file {};
  if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode) || ::stat(path.c_str(), &file) != 0 ||
      !S_ISREG(file.st_mode))
    return std::nullopt;
  return "it leads through a link to a file that has no name of its own in a folder (a file removed while a program "
         "holds it open, say): no database kept beside it can be there, and the file is gone once that program "
         "closes it";
}

bool chooseFileForPathFile(SysAdminForm& form) {
  ui::CommonDialog& dialog = form.CommonDialog1;
  const std::string before = dialog.fileName;
  for (;;) {
    if (!dialog.showOpen()) return false;
    // The chosen path is looked at (its links followed) as work of the job.
    auto [itself, unnamed] = form.host.runWorkFor([chosen = dialog.fileName] {
      std::string path = FileItself(chosen);
      std::optional<std::string> noName = NoNameOfItsOwn(path);
      return std::pair(std::move(path), std::move(noName));
    });
    dialog.fileName = std::move(itself);
    if (!unnamed && fitsPathFile(dialog.fileName)) return true;
    form.host.msgBox("The path " + PathForMessage(dialog.fileName) + " cannot be used: " +
                         (unnamed ? *unnamed + ".\r\nChoose the file in its own folder."
                                  : "it holds a double quote (\"), which the path files of the program cannot hold."
                                    "\r\nRename the folder or the file, or choose another one."),
                     ui::vbExclamation, kPathNotUsableTitle);
    dialog.fileName = before;
  }
}

std::string FileBeside(const std::string& path, const std::string& name) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::path(path).parent_path();
  const fs::path exact = folder / name;
  std::error_code ec;
  if (fs::exists(exact, ec)) return exact.string();
  for (fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec), end; !ec && it != end; it.increment(ec))
    if (EqualIgnoringCase(it->path().filename().string(), name)) return (folder / it->path().filename()).string();
  return exact.string();
}

}  // namespace common
