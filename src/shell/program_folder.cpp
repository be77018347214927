#include "shell/program_folder.h"

#include <unistd.h>

#include <vector>

namespace shell {

std::string ProgramFolderOf(const std::string& executablePath) {
  const auto slash = executablePath.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return executablePath.substr(0, slash);
}

std::optional<std::string> ExecutablePath() {
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(n));
    buffer.resize(buffer.size() * 2);  // the name may have been cut: read it again with more room
  }
}

}  // namespace shell
