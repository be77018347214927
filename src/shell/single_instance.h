// Whether another copy of the program runs for this user on this computer: a lock on a
// file in the user's runtime folder, which the system releases when the holding process
// ends, however it ends.
#pragma once

#include <string>

namespace shell {

class InstanceLock {
 public:
  // /tmp/qarnel2027-sysadmin-<uid>.lock: one per user on this computer.
  static std::string defaultPath();

  explicit InstanceLock(std::string path) : path_(std::move(path)) {}
  ~InstanceLock() { release(); }
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Takes the lock. False when another process holds it. When the lock file cannot be
  // opened at all nothing can be told, and the program is let run (true).
  bool acquire();
  void release();
  bool held() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace shell
