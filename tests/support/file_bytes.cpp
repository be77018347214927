#include "support/file_bytes.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace testing_support {

// Read in a child process: whatever it opens and closes, the locks of this process's own
// connections on the file stay as they are.
std::string FileBytes(const std::string& path) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFds[0]);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char buffer[65536];
    for (ssize_t n; fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0;)
      for (ssize_t written = 0; written < n;) {
        const ssize_t w = ::write(pipeFds[1], buffer + written, static_cast<size_t>(n - written));
        if (w <= 0) ::_exit(1);
        written += w;
      }
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string out;
  char buffer[65536];
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  if (child > 0) ::waitpid(child, &status, 0);
  return out;
}

void CopyFileBytes(const std::string& from, const std::string& to) {
  const std::string bytes = FileBytes(from);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace testing_support
