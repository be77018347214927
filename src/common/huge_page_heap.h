#pragma once
// How the program's memory is backed.

namespace common {

// Starts the program again, once, with the C library asked to back its heap with huge
// pages (the GLIBC_TUNABLES setting glibc.malloc.hugetlb=1), where the setting is not
// there yet. Call it first in main, with main's argv. A whole import fills SQLite's page
// cache with a hundred megabytes of new pages; in pages of 4 KiB each is a fault of its
// own, which a busy or virtualised machine makes slow. When the program cannot be started
// again it goes on as it is, with the environment as it found it. `program` is what is
// started: the running program itself, but for a test.
void StartWithHugePageHeap(char** argv, const char* program = "/proc/self/exe");

}  // namespace common
