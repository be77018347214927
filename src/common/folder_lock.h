// A hold on a folder that a run of the program works in (a backup folder, the masters'
// folder, a merge's working folder): an advisory lock on the folder itself, taken without
// waiting and kept until the object goes. Another copy of the program that finds the
// folder held leaves it and what is in it alone.
#pragma once

#include <string>

#include "dao/engine_files.h"

namespace common {

class FolderLock {
 public:
  enum class State {
    Held,          // this object holds the folder
    HeldElsewhere, // another run (in this or another program) holds it
    Unsupported,   // the folder cannot be opened or its file system takes no lock
  };

  explicit FolderLock(const std::string& folder);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  State state() const { return state_; }
  bool held() const { return state_ == State::Held; }
  // The folder's identity as it was locked; false when the folder is no longer the one
  // locked (removed, or another folder put in its place).
  bool stillAt(const std::string& folder) const;
  void release();

 private:
  dao::Descriptor fd_;
  State state_ = State::Unsupported;
};

}  // namespace common
