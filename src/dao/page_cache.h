// SQLite's page cache on memory the kernel may back with huge pages.
#pragma once

#include <cstddef>
#include <vector>

namespace dao {

// Puts SQLite's page cache on memory mapped in large chunks, each advised MADV_HUGEPAGE
// and taken only as pages are used, so that a transaction that caches a hundred megabytes
// of pages does not take a fault for each 4 KiB of them. It must come before any other use
// of SQLite (main calls it first; the data layer calls it again before its first
// connection, which does nothing once it is done). False when SQLite was in use already:
// its own cache then stays.
bool UseHugePageCache();

// Whether SQLite's page cache is the one above.
bool HugePageCacheInUse();

// The chunks the cache has mapped and not let go, as [start, start + size) ranges.
struct MappedChunk {
  const void* start;
  std::size_t size;
};
std::vector<MappedChunk> HugePageCacheChunks();

}  // namespace dao
