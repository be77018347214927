// The program's small files: the text files of the program folder (the path files, the
// settings file) and its record files (the backup's manifest, the record a swap of a set
// of files keeps, the record a repair keeps beside a database). One reader serves them all,
// so that nothing put in their place can stall the program: a file is read only when it
// is a regular file, and only up to a size none of them reaches; a named pipe is never
// waited on, and a link to a device that never ends is never read. One write serves the
// records: a new file, written whole and forced to the disk.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "dao/own_names.h"

namespace dao {

// More than any path file or settings file holds.
inline constexpr std::size_t kSmallFileLimit = 64 * 1024;
// More than any record file holds (a manifest or a swap record of the four files of a
// set, a repair record).
inline constexpr std::size_t kRecordFileLimit = 4096;

struct SmallFile {
  enum class State { Read, Missing, Unreadable };
  State state = State::Missing;
  std::string text;     // Read: the whole text
  std::string problem;  // Unreadable: what is wrong, as "it is a named pipe, not a file"
  uid_t owner = 0;      // Read: the account the file read belongs to
  int error = 0;        // Unreadable: the errno of the open, status or read that failed; 0 for what is there
};

// Whether a link at the path is followed to the file it leads to, or refused.
enum class Links { Follow, Refuse };

// Reads the file at path. Missing when there is nothing of that name (or its folder is
// missing); Unreadable when something is there that is not a regular file (with
// Links::Refuse, a link too: "it is a link, not a file"), is larger than `limit`, or
// cannot be opened or read.
SmallFile readSmallFile(const std::string& path, std::size_t limit = kSmallFileLimit, Links links = Links::Follow);

// A record file: read as above, never through a link, up to kRecordFileLimit.
inline SmallFile readRecordFile(const std::string& path) {
  return readSmallFile(path, kRecordFileLimit, Links::Refuse);
}

// Writes `text` whole into a new file beside `target` (createFileBeside: a name of `form`,
// the permissions `mode`) and forces it to the disk. 0, or the errno of what failed; `path`
// names the new file, and stays as it was where none could be made (a file made and then
// not written whole is removed).
int writeNewFileBeside(const std::string& target, const std::string& text, unsigned mode, OwnForm form,
                       std::string& path);

// Forces `folder`'s entries (a rename, a new or removed name in it) to the disk, as far as
// the folder can be opened.
void syncFolder(const std::string& folder);

}  // namespace dao
