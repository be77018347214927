/*
 * Forks a child that takes the asked hold on the file, writes 'y' or 'n' through one pipe, then
 * blocks reading a second pipe. That read returns once the parent closes its end, and the child
 * then leaves. The constructor waits for the one answer, so the hold is in place, or known to have
 * failed, when it returns. release closes the parent's end and reaps the child; a second call does
 * nothing.
 */
#include "support/held_elsewhere.h"

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "dao/dao.h"

namespace testing_support {

HeldElsewhere::HeldElsewhere(const std::string& path, bool exclusive, const std::string& connect)
    : HeldElsewhere(path, exclusive ? Hold::Exclusive : Hold::Shared, connect) {}

HeldElsewhere::HeldElsewhere(const std::string& path, Hold hold, const std::string& connect) {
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
    // Declared outside the branches so that whatever the child opened stays open while it waits on
    // the release pipe.
    dao::Database held;
    dao::Recordset reading;
    sqlite3* plain = nullptr;
    sqlite3_stmt* walk = nullptr;
    // A deferred BEGIN takes no lock by itself; stepping the select to its first row takes the
    // shared lock, so a file with no schema rows answers 'n'.
    if (hold == Hold::PlainRead) {
      if (sqlite3_open_v2(path.c_str(), &plain, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
          sqlite3_exec(plain, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK &&
          sqlite3_prepare_v2(plain, "SELECT name FROM sqlite_master", -1, &walk, nullptr) == SQLITE_OK &&
          sqlite3_step(walk) == SQLITE_ROW)
        c = 'y';
    } else if (hold == Hold::PlainWrite) {
      if (sqlite3_open_v2(path.c_str(), &plain, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
          sqlite3_exec(plain, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK)
        c = 'y';
    } else {
      try {
        held = dao::Workspace::defaultWorkspace().openDatabase(
            path, {hold == Hold::Exclusive ? dao::OpenMode::Exclusive : dao::OpenMode::Shared, connect});
        if (hold == Hold::Reading) {
          // A walk stopped at its first row keeps the file's read open, as a workstation
          // walking a table does.
          reading = held.openRecordset("SELECT name FROM sqlite_master", dao::RecordsetType::ForwardOnly);
          if (!reading.eof()) c = 'y';
        } else {
          c = 'y';
        }
      } catch (...) {
      }
    }
    (void)!write(ready[1], &c, 1);
    (void)!read(release[0], &c, 1);
    _exit(0);
  }
  close(ready[1]);
  close(release[0]);
  release_ = release[1];
  char c = 0;
  // A child that died before writing gives end of file here, and answer_ stays 0.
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
