// A folder made write-protected for a test, as a read-only stick, share or disc is. Where
// the test runs as root (who may write whatever a file's mode forbids) the folder is bound
// read-only over itself (`mount --bind`, then a read-only remount); elsewhere, or where no
// mount is allowed, its files get mode 0444 and the folder 0555. Undone when it goes.
#pragma once

#include <filesystem>

namespace testing_support {

class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(const std::filesystem::path& folder);
  ~ReadOnlyFolder();
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

  // Whether the folder is a read-only mount (else only its modes protect it).
  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
};

}  // namespace testing_support
