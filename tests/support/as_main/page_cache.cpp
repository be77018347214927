// Compiled into every test program that links the support library: SQLite's page cache is
// chosen as the program's main chooses it, before anything of the process uses SQLite, so
// that the layer's files are worked on the cache the program runs with.
#include "dao/page_cache.h"

namespace testing_support {

// Whether the choice was taken (SQLite not yet in use); the page cache's test asks it.
extern const bool hugePageCacheChosen = sqlite3_config(SQLITE_CONFIG_PCACHE2, dao::HugePageCacheMethods()) == SQLITE_OK;

}  // namespace testing_support
