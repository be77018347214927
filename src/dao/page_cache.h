// SQLite's page cache on memory the kernel may back with huge pages.
#pragma once

#include <cstddef>
#include <vector>

namespace dao {

// Puts SQLite's page cache on memory mapped in large chunks, each advised MADV_HUGEPAGE
// and taken only as pages are used, so that a transaction that caches a hundred megabytes
// of pages does not take a fault for each 4 KiB of them. SQLite has one page cache for the
// whole process, so the program's main chooses it, before any other use of SQLite (the
// data layer never does; the benchmarks and the test programs call it as main does).
// False when SQLite was in use already: its own cache then stays.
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
