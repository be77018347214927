/*
 * Makes a folder read-only for as long as the object lives. As root it binds the folder over
 * itself and remounts that bind read-only. Otherwise, or when either mount fails, it sets modes on
 * the folder and its entries. The destructor undoes whichever was done, as mounted_ records.
 */
#include "support/read_only_folder.h"

#include <sys/mount.h>
#include <unistd.h>

namespace testing_support {

namespace fs = std::filesystem;

ReadOnlyFolder::ReadOnlyFolder(const fs::path& folder) : folder_(folder) {
  const std::string at = folder_.string();
  // A bind mount cannot be made read-only in the call that creates it, so a second remount call
  // with MS_RDONLY follows.
  if (::geteuid() == 0 && ::mount(at.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0) {
    if (::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0) {
      mounted_ = true;
      return;
    }
    ::umount2(at.c_str(), MNT_DETACH);
  }
  for (const auto& entry : fs::directory_iterator(folder_))
    fs::permissions(entry.path(), fs::perms(0444), fs::perm_options::replace);
  fs::permissions(folder_, fs::perms(0555), fs::perm_options::replace);
}

ReadOnlyFolder::~ReadOnlyFolder() {
  if (mounted_) {
    ::umount2(folder_.c_str(), MNT_DETACH);
    return;
  }
  std::error_code ec;
  // The folder gets its write bit back before its entries are walked; the error_code overloads
  // keep the destructor from throwing.
  fs::permissions(folder_, fs::perms(0755), fs::perm_options::replace, ec);
  for (const auto& entry : fs::directory_iterator(folder_, ec))
    fs::permissions(entry.path(), fs::perms(0644), fs::perm_options::replace, ec);
}

}  // namespace testing_support
