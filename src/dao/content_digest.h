// The digest of a file's content, taken while the content passes once: by a copy as it
// writes the copy, or by a plain reading of a file.
//
// The digest is BLAKE2b-256 (libsodium's crypto_generichash) of the BLAKE2b-256 digests of
// the content's parts of 1 MiB in order (the last part may be shorter; empty content has
// none), written as 64 lower-case hex digits. The parts are hashed by helper threads while
// the pass goes on reading and writing, so that taking the digest adds little to the pass.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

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

}  // namespace dao
