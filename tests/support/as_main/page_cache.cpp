// Compiled into every test program that links the support library: SQLite's page cache is
// chosen as the program's main chooses it, before anything of the process uses SQLite, so
// that the layer's files are worked on the cache the program runs with.
#include "dao/page_cache.h"

namespace {

[[maybe_unused]] const bool hugePageCache = dao::UseHugePageCache();

}  // namespace
