/*
 * Finds and takes this account's single-instance lock. A path is chosen under the account's home
 * cache folder, or a given folder is checked, and acquire opens that file and takes a non-blocking
 * exclusive flock on it. The open descriptor is kept in fd_, so the lock lasts as long as the
 * object. acquire decides path_ on its first call only and records why a result is Unavailable in
 * problem_.
 */
#include "shell/single_instance.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "dao/engine_files.h"

namespace shell {

namespace {

constexpr const char* kCacheFolderName = "qarnel2027-sysadmin";
constexpr const char* kLockName = "instance.lock";

// A folder itself (not a link to one), owned by this account.
bool ownFolder(const std::string& folder, struct stat& st) {
  // lstat does not follow links, so a link to a folder fails S_ISDIR; ownership is compared with
  // the effective user id.
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// Makes the folder with mode 0700 when it is missing; false when it is still missing.
bool makeFolder(const std::string& folder) { return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST; }

}  // namespace

std::string AccountHome() {
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  const char* home = std::getenv("HOME");
  // With no entry and no HOME the result is empty, which InstanceLockPath refuses.
  return home ? home : "";
}

std::optional<std::string> InstanceLockPath(const std::string& home, std::string& problem) {
  struct stat st {};
  if (home.empty()) {
    problem = "this account has no home folder";
    return std::nullopt;
  }
  const std::string cache = home + "/.cache";
  const std::string folder = cache + "/" + kCacheFolderName;
  // The parent is made first because mkdir makes one level only; EEXIST also passes for a
  // non-folder, which ownFolder then rejects.
  if (!makeFolder(cache) || !makeFolder(folder)) {
    problem = "the folder " + folder + " cannot be made";
    return std::nullopt;
  }
  if (!ownFolder(folder, st)) {
    problem = "the folder " + folder + " is not this account's own folder";
    return std::nullopt;
  }
  // The mask keeps setuid, setgid and sticky bits, so 01700 or 0755 is changed to 0700.
  if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
    problem = "the folder " + folder + " cannot be kept to this account alone";
    return std::nullopt;
  }
  return folder + "/" + kLockName;
}

std::optional<std::string> InstanceLockIn(const std::string& folder, std::string& problem) {
  struct stat st {};
  // Unlike InstanceLockPath, this only checks the mode and never changes it.
  if (folder.empty() || !ownFolder(folder, st) || (st.st_mode & 07777) != 0700) {
    problem = "the folder \"" + folder + "\" is not a folder of this account's alone (mode 0700)";
    return std::nullopt;
  }
  return folder + "/" + kLockName;
}

InstanceLock::Result InstanceLock::acquire() {
  if (fd_.isOpen()) return Result::Acquired;
  if (!path_) {
    path_ = InstanceLockPath(AccountHome(), problem_);
    if (!path_) return Result::Unavailable;
  }
  const std::string& path = *path_;
  // At most two opens: the second comes only after a foreign file was unlinked.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // O_NOFOLLOW makes a link fail with ELOOP, and O_NONBLOCK keeps a FIFO from stalling the open.
    dao::Descriptor fd = dao::openFile(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    // Whether what stands at the path is not this account's: another account's file, a
    // link, or no plain file.
    bool foreign = !fd.isOpen() && (errno == EACCES || errno == EPERM || errno == ELOOP);
    if (fd.isOpen()) {
      struct stat st {};
      if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
        if ((st.st_mode & 07777) != 0600) ::fchmod(fd.get(), 0600);
        int rc;
        do {
          rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        if (rc == 0) {
          fd_ = std::move(fd);
          return Result::Acquired;
        }
        // EWOULDBLOCK means another open description of the file holds it.
        if (errno == EWOULDBLOCK) return Result::HeldElsewhere;
        problem_ = "the lock file " + path + " cannot be locked";
        return Result::Unavailable;
      }
      fd.close();
      foreign = true;
    }
    if (!foreign || attempt > 0 || ::unlink(path.c_str()) != 0) break;
  }
  problem_ = "the lock file " + path + " cannot be made, or belongs to another account";
  return Result::Unavailable;
}

}  // namespace shell
