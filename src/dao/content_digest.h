// The digest of a file's content, taken while the content passes once: by a copy as it
// writes the copy, or by a plain reading of a file.
//
// The digest is BLAKE2b-256 (libsodium's crypto_generichash) of the BLAKE2b-256 digests of
// the content's parts of 1 MiB in order (the last part may be shorter; empty content has
// none), written as 64 lower-case hex digits. The parts are hashed by helper threads while
// the pass goes on reading and writing, so that taking the digest adds little to the pass.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct sqlite3;

namespace dao {

// Reads up to `count` bytes of the content at `offset` into `buffer`: the number read (0
// only at the end of the content; fewer than asked are read again), or -1 when reading
// failed (the reader keeps why).
using PartReader = std::function<long long(char* buffer, std::size_t count, std::int64_t offset)>;

// What one pass did: the content's digest (see above) and its size, or the failure.
struct PassResult {
  std::string digest;       // empty when the pass failed
  std::int64_t bytes = 0;   // bytes read (and written)
  bool readFailed = false;  // the reader gave -1
  int writeErrno = 0;       // errno of a failed write to `out`, or of forcing it to the disk
  bool ok() const { return !readFailed && writeErrno == 0; }
};

// Reads the whole content through `read`, from its start, writing it to the open file
// `out` (when out >= 0: each part is sent on to the disk as it is written, and with
// `forceToDisk` the file is forced to the disk at the end, while the last parts are
// hashed) and taking its digest on the way: one reading of the content.
PassResult PassContent(const PartReader& read, int out = -1, bool forceToDisk = false);

// The older form of the digest, SHA-256 of the whole content as 64 hex digits, for records
// written before the digest above: read with `read` as above; empty on failure.
std::string Sha256Of(const PartReader& read);

// The digest of the rows of every table of the database at `path` (the layer's own and
// virtual tables aside): the same for two files holding the same values in the same
// tables and fields, whatever their text encoding, page size, row ids or order of rows.
// 64 lower-case hex digits: BLAKE2b-256 of, for each table in the order of its name in
// lower case, its name in lower case, the names of its stored fields in their order and
// the digests of its rows in order of digest, a row's digest BLAKE2b-256 of each value's
// storage class and bytes (a number as its 8 bytes, text as UTF-8).
//
// Only for a file nobody writes while it is read (a working copy the program made in a
// folder of its own): it is read where it lies, as unchanging, on a connection of its own
// that runs none of its triggers or views and takes no lock, so that it may be taken on any
// thread; closed at once, so that no other connection of the process may have the file
// open meanwhile (RowsDigests keeps its own open while others read). Empty when the rows
// cannot be read.
std::string RowsDigestOf(const std::string& path);

// For each of `paths` (copies the program made, which nobody writes), the check
// copyDatabase makes of a copy and RowsDigestOf, each in turn, every check first, on a
// thread of its own started at once, so that they are taken while the caller goes on with
// other work; where no thread can be had (none left, or no memory for one), each is taken
// when it is asked for. Besides the whole file's, the digest of each group of tables
// `groups[i]` names of paths[i]: RowsDigestOf as if the file held those tables alone, taken
// in the same reading of each table. Each file is read on one connection of its own (as
// RowsDigestOf reads it), kept until the object goes, which is after the caller's own reads
// of the files have ended: it then stops the reading, waits for the thread and closes them.
class RowsDigests {
 public:
  explicit RowsDigests(std::vector<std::string> paths, std::vector<std::vector<std::vector<std::string>>> groups = {});
  ~RowsDigests();
  RowsDigests(const RowsDigests&) = delete;
  RowsDigests& operator=(const RowsDigests&) = delete;

  // Whether the engine found paths[i] sound; false also where it could not be checked
  // (CheckCopy then tells why, on the caller's thread). Waited for.
  bool sound(std::size_t i);
  // The digest of paths[i]'s rows (`group` 0), or of the rows of the tables of its group
  // `group` - 1, waited for in the same way. Digests of the file the thread could not take
  // (a read that failed on it) are taken again on the caller's thread; empty where they
  // cannot be taken there either.
  std::string get(std::size_t i, std::size_t group = 0);

 private:
  // Waits while `done` <= i, pulsing; with no thread, runs `inPlace` instead.
  void waitFor(const std::size_t& done, std::size_t i, const std::function<void()>& inPlace);
  // The connection to paths_[i], opened at its first use; null where it cannot be opened.
  sqlite3* connection(std::size_t i);

  const std::vector<std::string> paths_;
  std::vector<std::vector<std::vector<std::string>>> groups_;
  std::vector<sqlite3*> connections_;
  std::vector<sqlite3*> retakes_;  // the caller's own, for digests taken again
  std::vector<std::vector<std::string>> digests_;  // the whole file's, then each group's
  std::vector<bool> sound_;
  std::size_t checked_ = 0;  // sound_[0 .. checked_) are known
  std::size_t taken_ = 0;    // digests_[0 .. taken_) are taken
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread thread_;
};

}  // namespace dao
