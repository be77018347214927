/*
 * Installs the layer's testing hooks for one database and shares a State with them through a
 * shared_ptr, so the hooks can use it until they are cleared. The journal hook fails the journal's
 * removal. Under LockFails it lets the removal pass and arms the lock hook, which then fails every
 * lock and unlock on the file's device and inode. Under HeldPastWait the commit-mark hook forks a
 * holder the first time it runs. The destructor clears all three hooks, then releases the holder.
 */
#include "support/journal_faults.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "dao/internal.h"

namespace testing_support {

namespace {

// The engine's lock bytes (its pending byte, reserved byte and shared range): a process
// holding them all for writing keeps every other one from reading the file.
constexpr off_t kPendingByte = 0x40000000;
constexpr off_t kLockBytes = 2 + 510;

}  // namespace

struct JournalRemovalFails::State {
  ReadBack readBack = ReadBack::Works;
  std::string database;
  dev_t device = 0;
  ino_t inode = 0;
  bool failing = false;  // LockFails: the commit point has passed
  bool met = false;
  pid_t holder = -1;
  int release = -1;  // the pipe the holder waits on

  void hold() {
    int ready[2];
    int released[2];
    if (pipe(ready) != 0 || pipe(released) != 0) return;
    // A separate process, because fcntl locks of one process never conflict with each other: locks
    // taken here would not block this process's own SQLite connection.
    holder = fork();
    if (holder == 0) {
      // The child: plain descriptors, no SQLite, so that it shares nothing of the engine's.
      close(ready[0]);
      close(released[1]);
      char c = 'n';
      const int fd = ::open(database.c_str(), O_RDWR);
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      lock.l_start = kPendingByte;
      lock.l_len = kLockBytes;
      // F_SETLK does not wait: bytes already held elsewhere make the child answer 'n', and
      // faultMet then stays false.
      if (fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0) c = 'y';
      (void)!write(ready[1], &c, 1);
      (void)!read(released[0], &c, 1);
      _exit(0);
    }
    close(ready[1]);
    close(released[0]);
    release = released[1];
    char c = 0;
    met = read(ready[0], &c, 1) == 1 && c == 'y';
    close(ready[0]);
  }
  void letGo() {
    if (release < 0) return;
    close(release);
    release = -1;
    int status = 0;
    waitpid(holder, &status, 0);
  }
};

JournalRemovalFails::JournalRemovalFails(const std::string& database, ReadBack readBack)
    : state_(std::make_shared<State>()) {
  state_->readBack = readBack;
  // The journal hook compares full names exactly, so the name is made canonical before "-journal"
  // is appended; device and inode identify the file for the lock hook.
  state_->database = std::filesystem::canonical(database).string();
  struct stat sb {};
  if (::stat(state_->database.c_str(), &sb) == 0) {
    state_->device = sb.st_dev;
    state_->inode = sb.st_ino;
  }
  const std::string journal = state_->database + "-journal";
  const std::shared_ptr<State> state = state_;
  dao::detail::journalDeletedForTesting() = [journal, state](const std::string& deleted) {
    if (deleted != journal) return SQLITE_OK;
    if (state->readBack == ReadBack::LockFails) {
      state->failing = true;
      return SQLITE_OK;
    }
    return SQLITE_IOERR_DELETE;
  };
  if (readBack == ReadBack::LockFails)
    dao::detail::lockCalledForTesting() = [state](dev_t device, ino_t inode, bool unlock) {
      // Only calls on this one file fail, and only after the journal hook has set failing; each
      // failure marks the fault as met.
      if (!state->failing || device != state->device || inode != state->inode) return SQLITE_OK;
      state->met = true;
      return unlock ? SQLITE_IOERR_UNLOCK : SQLITE_IOERR_LOCK;
    };
  if (readBack == ReadBack::HeldPastWait)
    dao::detail::commitMarkReadForTesting() = [state] {
      if (state->holder < 0) state->hold();
    };
}

JournalRemovalFails::~JournalRemovalFails() {
  dao::detail::journalDeletedForTesting() = nullptr;
  dao::detail::lockCalledForTesting() = nullptr;
  dao::detail::commitMarkReadForTesting() = nullptr;
  state_->letGo();
}

bool JournalRemovalFails::faultMet() const { return state_->met; }

const char* ReadBackName(JournalRemovalFails::ReadBack readBack) {
  switch (readBack) {
    case JournalRemovalFails::ReadBack::Works:
      return "the mark read back";
    case JournalRemovalFails::ReadBack::LockFails:
      return "the lock calls failing from the commit point on";
    case JournalRemovalFails::ReadBack::HeldPastWait:
      return "another program holding the file past the wait at the read-back";
  }
  // Reached only for a value outside the enum.
  return "";
}

}  // namespace testing_support
