#include "dao/own_names.h"

#include "dao/internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string_view>

namespace dao {

namespace {

namespace fs = std::filesystem;

bool endsWithIgnoringCase(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && detail::iequals(s.substr(s.size() - tail.size()), tail);
}

constexpr OwnForm kForms[] = {OwnForm::Scratch, OwnForm::SwapCopy, OwnForm::SwapFormer, OwnForm::RepairRecord};


// Takes a mark and its six letters or digits off the end of s: the form whose mark it
// was, or nothing (s unchanged) when it does not end so.
std::optional<OwnForm> dropOwnTail(std::string& s) {
  if (s.size() < 6) return std::nullopt;
  for (std::size_t i = s.size() - 6; i < s.size(); ++i)
    if (!ascii::isAlnum(s[i])) return std::nullopt;
  for (OwnForm form : kForms) {
    const std::size_t mark = std::char_traits<char>::length(ownMark(form));
    if (s.size() >= mark + 6 && s.compare(s.size() - 6 - mark, mark, ownMark(form)) == 0) {
      s.resize(s.size() - 6 - mark);
      return form;
    }
  }
  return std::nullopt;
}

}  // namespace

const char* ownMark(OwnForm form) {
  switch (form) {
    case OwnForm::SwapCopy: return ".sysadmin-new~";
    case OwnForm::SwapFormer: return ".sysadmin-old~";
    case OwnForm::RepairRecord: return ".sysadmin-repair~";
    case OwnForm::Scratch: break;
  }
  return kOwnNameMark;
}

Descriptor createFileBeside(const std::string& target, unsigned mode, std::string& path, OwnForm form) {
  const fs::path parent = fs::path(target).parent_path();
  const std::string folder = parent.empty() ? std::string(".") : parent.string();
  std::string pattern = folder + "/." + fs::path(target).filename().string() + ownMark(form) + "XXXXXX";
  // mkostemp creates with O_CREAT | O_EXCL: a name that stands (a link too) is never used.
  Descriptor fd(::mkostemp(pattern.data(), O_CLOEXEC | O_NOFOLLOW));
  if (!fd.isOpen()) {
    detail::noteFailedCall(errno, pattern);
    return fd;
  }
  if (::fchmod(fd.get(), static_cast<mode_t>(mode & 07777)) != 0) {
    const int e = errno;
    fd.reset();
    ::unlink(pattern.c_str());
    errno = e;
    return fd;
  }
  path = pattern;
  return fd;
}

bool isOwnNameBeside(const std::string& entry, const std::string& name, OwnForm form) {
  std::string s = entry;
  for (const char* suffix : {"-journal", ".ldb"})
    if (endsWithIgnoringCase(s, suffix)) {
      s.resize(s.size() - std::char_traits<char>::length(suffix));
      break;
    }
  for (int depth = 1; depth <= 2; ++depth) {
    const std::optional<OwnForm> dropped = dropOwnTail(s);
    if (!dropped) return false;
    const std::string dots(static_cast<std::size_t>(depth), '.');
    // The form is the one of the name made beside `name` itself: the innermost mark.
    if (*dropped == form && s.size() == dots.size() + name.size() && s.compare(0, dots.size(), dots) == 0 &&
        endsWithIgnoringCase(s, name))
      return true;
  }
  return false;
}

bool isOwnPlainFile(const std::string& path) {
  struct stat sb;
  return ::lstat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_uid == ::geteuid();
}

std::vector<std::string> ownNamesBeside(const std::string& path, OwnForm form) {
  const fs::path parent = fs::path(path).parent_path();
  const std::string name = fs::path(path).filename().string();
  // Exactly the length createFileBeside gives: no journal's or lock file's name, no name
  // made beside another such name.
  const std::size_t length = 1 + name.size() + std::char_traits<char>::length(ownMark(form)) + 6;
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::directory_iterator it(parent.empty() ? fs::path(".") : parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (entry.size() == length && isOwnNameBeside(entry, name, form)) found.push_back(entry);
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace dao
