// A small file system of its own (tmpfs) mounted on a folder for one test, so that a test
// can fill it and meet a full disk. It is taken away (detached) when the object goes, with
// whatever was written in it. Mounting needs root: where it cannot be mounted, why() says
// so and the test skips.
#pragma once

#include <cstddef>
#include <string>

namespace testing_support {

class SmallFileSystem {
 public:
  SmallFileSystem(std::string folder, std::size_t bytes);
  ~SmallFileSystem();
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }  // why it was not mounted

  // Takes up every byte left with a file of its own; the next write that needs space fails
  // with "no space left on device".
  void fill();
  // Gives that space back.
  void unfill();
  // Mounts it again read-only: every write to a file in it is refused. False when it could not.
  bool makeReadOnly();

 private:
  std::string folder_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace testing_support
