// Whether another copy of the program runs for this account on this computer: a lock on a
// file in a folder that only this account may write, which the system releases when the
// holding process ends, however it ends. No other account can make or hold that file, so
// none can keep this account's program from starting.
#pragma once

#include <optional>
#include <string>

#include "dao/engine_files.h"

namespace shell {

// The home folder of this account's entry in the system's account database, whatever
// $HOME says: the lock is the account's, so a start with another environment (HOME set
// to elsewhere, or kept by sudo from the account that called it) meets the same lock and
// makes no folder in another account's home. $HOME only for an account without an entry.
std::string AccountHome();

// Where this account's instance lock lives, whatever the environment (a desktop session, a
// shell of `su` or `ssh`): "instance.lock" in `<home>/.cache/qarnel2027-sysadmin`, a folder
// made with mode 0700 when missing and kept to that mode. Nothing, with the reason in
// `problem`, when it cannot be had.
std::optional<std::string> InstanceLockPath(const std::string& home, std::string& problem);

// An instance lock of a run's own: "instance.lock" in `folder` when that is a folder (not a
// link) of this account's own with mode 0700; else nothing, with the reason in `problem`.
// A copy of the program started with it runs beside the account's own copy (the tests
// start the program so: --instance-lock-folder=FOLDER).
std::optional<std::string> InstanceLockIn(const std::string& folder, std::string& problem);

class InstanceLock {
 public:
  enum class Result { Acquired, HeldElsewhere, Unavailable };

  // The lock on this file; without one, this account's lock where InstanceLockPath puts
  // it for AccountHome(), decided when it is first taken. Held from acquire() until the
  // object goes (the main frame keeps it for the process's life).
  explicit InstanceLock(std::optional<std::string> path = std::nullopt) : path_(std::move(path)) {}
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Takes the lock: HeldElsewhere when another process of this account holds it;
  // Unavailable, with the reason in problem(), when no lock can be made. A file in its place
  // that is not this account's own plain file (another account's, or a link) is removed
  // and made anew where the folder allows it.
  Result acquire();
  bool held() const { return fd_.isOpen(); }
  // The lock file; empty while it has not been decided.
  std::string path() const { return path_.value_or(std::string()); }
  const std::string& problem() const { return problem_; }

 private:
  std::optional<std::string> path_;
  std::string problem_;
  dao::Descriptor fd_;  // closing the only descriptor releases the lock
};

}  // namespace shell
