#include "support/held_elsewhere.h"

#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "dao/dao.h"

namespace testing_support {

HeldElsewhere::HeldElsewhere(const std::string& path, bool exclusive, const std::string& connect) {
  int ready[2];
  int release[2];
  if (pipe(ready) != 0) throw std::runtime_error("pipe");
  if (pipe(release) != 0) throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    close(ready[0]);
    close(release[1]);
    char c = 'n';
    dao::Database held;
    try {
      held = dao::Workspace::defaultWorkspace().openDatabase(
          path, {exclusive ? dao::OpenMode::Exclusive : dao::OpenMode::Shared, connect});
      c = 'y';
    } catch (...) {
    }
    (void)!write(ready[1], &c, 1);
    (void)!read(release[0], &c, 1);
    _exit(0);
  }
  close(ready[1]);
  close(release[0]);
  release_ = release[1];
  char c = 0;
  if (read(ready[0], &c, 1) == 1) answer_ = c;
  close(ready[0]);
}

HeldElsewhere::~HeldElsewhere() { release(); }

void HeldElsewhere::release() {
  if (release_ < 0) return;
  close(release_);
  release_ = -1;
  int status = 0;
  waitpid(pid_, &status, 0);
}

}  // namespace testing_support
