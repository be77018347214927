// SQLite's page cache on memory the kernel may back with huge pages.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <vector>

namespace dao {

// A page cache for SQLite on memory mapped in large chunks, each advised MADV_HUGEPAGE and
// taken only as pages are used, so that a transaction that caches a hundred megabytes of
// pages does not take a fault for each 4 KiB of them. SQLite has one page cache for the
// whole process, so the program's main puts it in place (SQLITE_CONFIG_PCACHE2), before
// any other use of SQLite. The data layer never does; the benchmarks and the test
// programs do as main does.
const sqlite3_pcache_methods2* HugePageCacheMethods();

// The chunks the cache has mapped and not let go, as [start, start + size) ranges.
struct MappedChunk {
  const void* start;
  std::size_t size;
};
std::vector<MappedChunk> HugePageCacheChunks();

}  // namespace dao
