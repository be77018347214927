// The manifest of a backup: the file beside a backup's four files that ties them together
// as one set. A backup writes it marked unfinished before it puts any of its files in
// place, and, as its last step, with the name, digest and size of each of the four files,
// marked finished. A restore installs only four files that match a finished manifest.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/file_copy.h"

namespace backup {

// The manifest's name in a backup folder.
inline constexpr const char* kManifestName = ".SysAdminBackupSet";

// One file of the set as the backup put it in place: its name in the folder, the digest
// of what it holds (common::FileDigest) and its size in bytes.
struct ManifestFile {
  std::string name;
  std::string digest;
  std::uint64_t size = 0;
};

struct Manifest {
  enum class State {
    None,        // no manifest: a backup of an earlier version, or a copy made by hand
    Unfinished,  // a backup began to put its files in place and did not end
    Finished,    // the set the backup put in place
    Unreadable,  // something under the name that is not a manifest of this program
  };
  State state = State::None;
  std::vector<ManifestFile> files;  // Finished: the four files, in the order of the set
  std::string problem;              // Unreadable: why
  std::string text;                 // Unfinished, Finished: the manifest as it was read
};

// The manifest of the folder, read as the path files are (a regular file, no larger than a
// manifest gets).
Manifest ReadManifest(const std::string& folder);

// Writes the folder's manifest whole: marked unfinished, or (with the four files) finished.
common::FileResult WriteUnfinishedManifest(const std::string& folder);
common::FileResult WriteFinishedManifest(const std::string& folder, const std::vector<ManifestFile>& files);

// Puts back the manifest the folder held before (`former`, as read): rewrites it, or
// removes the manifest where there was none.
common::FileResult PutBackManifest(const std::string& folder, const Manifest& former);

// The size of the file at path in bytes (not following a link); 0 when it cannot be told.
std::uint64_t SizeOf(const std::string& path);

}  // namespace backup
