// SQLite's page cache (its pcache2 interface) on chunks of memory advised MADV_HUGEPAGE.
//
// Each cache keeps its pages by page number and the pages nobody holds (unpinned) in an
// order of last use, and recycles the oldest of them once it holds as many pages as it may,
// as SQLite's own cache does. The memory of the pages comes from chunks mapped as they are
// needed: a page's slot is carved from the current chunk, or taken again from the slots
// of its size that caches let go. The kernel gives a chunk memory only where a slot is
// written, so a chunk costs nothing until it is used; when no cache holds a page any
// more, the chunks' memory is left for the kernel to take back when it needs it.
#include "dao/page_cache.h"

#include <sqlite3.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

namespace dao {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kChunk = std::size_t{64} << 20;
constexpr std::size_t kSmallPage = 4096;

// The memory of all caches' pages.
class SlotArena {
 public:
  void* take(std::size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    void* slot = nullptr;
    auto& free = free_[size];
    if (!free.empty()) {
      slot = free.back();
      free.pop_back();
    } else {
      if (static_cast<std::size_t>(end_ - next_) < size && !nextChunk()) return nullptr;
      slot = next_;
      next_ += size;
    }
    ++live_;
    return slot;
  }

  void give(void* slot, std::size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    free_[size].push_back(slot);
    if (--live_ == 0) releaseAll();
  }

  // As give for each of `slots` (each `size` bytes), and the whole pages inside them go
  // back to the kernel at once: a cache that shrinks after a large transaction, or closes,
  // gives its memory back, and the program holds again what it held before the job. Slots
  // that lie side by side go back by one call: a cache of a hundred thousand pages lets go
  // in a few hundred calls, not in one call (and one split of a huge page) for each page.
  void giveBack(std::vector<void*>& slots, std::size_t size) {
    if (slots.empty()) return;
    std::sort(slots.begin(), slots.end(), std::less<>());
    const auto pageDown = [](const char* at) {
      return reinterpret_cast<char*>(reinterpret_cast<std::uintptr_t>(at) & ~(kSmallPage - 1));
    };
    const auto pageUp = [&](const char* at) { return pageDown(at + kSmallPage - 1); };
    char* runStart = nullptr;
    char* runEnd = nullptr;
    // A run of slots side by side goes back as the whole pages inside it.
    const auto letRunGo = [&] {
      char* begin = runStart ? pageUp(runStart) : nullptr;
      char* end = runEnd ? pageDown(runEnd) : nullptr;
      if (begin && begin < end) madvise(begin, static_cast<std::size_t>(end - begin), MADV_DONTNEED);
    };
    for (void* slot : slots) {
      char* at = static_cast<char*>(slot);
      if (at != runEnd) {
        letRunGo();
        runStart = at;
      }
      runEnd = at + size;
    }
    letRunGo();
    // Only now on the free list: no cache takes a slot while its memory goes back.
    std::lock_guard<std::mutex> lock(mutex_);
    auto& free = free_[size];
    free.insert(free.end(), slots.begin(), slots.end());
    live_ -= slots.size();
    if (live_ == 0) releaseAll();
    slots.clear();
  }

  std::vector<MappedChunk> chunks() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<MappedChunk> all;
    for (char* c : chunks_) all.push_back({c, kChunk});
    return all;
  }

 private:
  // Carves from the next chunk: one mapped before, or a new one.
  bool nextChunk() {
    if (current_ + 1 < chunks_.size()) {
      next_ = chunks_[++current_];
      end_ = next_ + kChunk;
      return true;
    }
    return mapChunk();
  }

  // A new chunk, aligned to a huge page so that the kernel can back all of it with them.
  bool mapChunk() {
    void* mapped = mmap(nullptr, kChunk + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                        -1, 0);
    if (mapped == MAP_FAILED) return false;
    char* raw = static_cast<char*>(mapped);
    char* start = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(raw) + kHugePage - 1) & ~(kHugePage - 1));
    if (start > raw) munmap(raw, static_cast<std::size_t>(start - raw));
    char* tail = start + kChunk;
    if (raw + kChunk + kHugePage > tail) munmap(tail, static_cast<std::size_t>(raw + kChunk + kHugePage - tail));
    // Where the kernel gives huge pages only when asked; a refusal leaves ordinary pages.
    madvise(start, kChunk, MADV_HUGEPAGE);
    chunks_.push_back(start);
    current_ = chunks_.size() - 1;
    next_ = start;
    end_ = tail;
    return true;
  }

  // With no page held, every chunk's memory is left for the kernel to take back when it
  // needs it (until then, pages written again cost no fault), and carving starts anew.
  void releaseAll() {
    if (chunks_.empty()) return;
    for (char* c : chunks_) madvise(c, kChunk, MADV_FREE);
    free_.clear();
    current_ = 0;
    next_ = chunks_[0];
    end_ = next_ + kChunk;
  }

  std::mutex mutex_;
  std::vector<char*> chunks_;
  std::size_t current_ = 0;  // the chunk slots are carved from
  char* next_ = nullptr;
  char* end_ = nullptr;
  std::unordered_map<std::size_t, std::vector<void*>> free_;  // by slot size
  std::size_t live_ = 0;
};

SlotArena& arena() {
  static SlotArena* a = new SlotArena;  // never destroyed: caches may outlive static destruction
  return *a;
}

// A page's header, followed by SQLite's extra bytes; its bytes are a slot of the arena.
struct Page {
  sqlite3_pcache_page base;
  unsigned key = 0;
  bool pinned = false;
  Page* older = nullptr;  // the unpinned pages, newest first
  Page* newer = nullptr;
};

constexpr std::size_t roundUp(std::size_t n) { return (n + 15) & ~std::size_t{15}; }

struct Cache {
  std::size_t pageSize = 0;
  std::size_t extraSize = 0;
  std::size_t slotSize = 0;
  bool purgeable = false;
  unsigned maxPages = 100;
  unsigned pinnedPages = 0;
  unsigned highestKey = 0;  // no page has a higher key
  std::unordered_map<unsigned, Page*> pages;
  std::vector<void*> dropped;  // slots of pages dropped, not yet let go
  Page unpinned;  // the ring's anchor: newer is the newest, older the oldest

  Cache() { unpinned.older = unpinned.newer = &unpinned; }

  void unlink(Page* p) {
    p->older->newer = p->newer;
    p->newer->older = p->older;
    p->older = p->newer = nullptr;
  }
  void pushNewest(Page* p) {
    p->newer = &unpinned;
    p->older = unpinned.older;
    unpinned.older->newer = p;
    unpinned.older = p;
  }
  Page* oldestUnpinned() { return unpinned.newer == &unpinned ? nullptr : unpinned.newer; }

  // Drops a page from the cache; its slot waits in `dropped` until letGo.
  void drop(Page* p) {
    if (p->pinned) --pinnedPages;
    else unlink(p);
    pages.erase(p->key);
    void* bytes = p->base.pBuf;
    p->~Page();
    ::operator delete(p);
    dropped.push_back(bytes);
  }

  // Lets the slots of the pages dropped go, their memory back to the kernel: every call
  // that drops pages ends with it.
  void letGo() { arena().giveBack(dropped, slotSize); }

  // Drops the oldest unpinned pages while the cache holds more than `limit` pages.
  void trimTo(std::size_t limit) {
    while (pages.size() > limit) {
      Page* p = oldestUnpinned();
      if (!p) break;
      drop(p);
    }
    letGo();
  }

  // A page fresh for `key` (already in `pages`): its extra bytes zeroed, pinned.
  sqlite3_pcache_page* fresh(Page* p, unsigned key) {
    p->key = key;
    if (key > highestKey) highestKey = key;
    p->pinned = true;
    ++pinnedPages;
    std::memset(p->base.pExtra, 0, extraSize);
    return &p->base;
  }
};

Cache* cacheOf(sqlite3_pcache* c) { return reinterpret_cast<Cache*>(c); }

int cacheInit(void*) { return SQLITE_OK; }
void cacheShutdown(void*) {}

sqlite3_pcache* cacheCreate(int pageSize, int extraSize, int purgeable) {
  auto* c = new (std::nothrow) Cache;
  if (!c) return nullptr;
  c->pageSize = static_cast<std::size_t>(pageSize);
  c->extraSize = static_cast<std::size_t>(extraSize);
  // A slot holds a page's bytes alone, in whole pages of memory, so that the memory of a
  // page let go goes back to the kernel exactly; its header and SQLite's extra bytes are
  // allocated beside it.
  c->slotSize = (c->pageSize + kSmallPage - 1) & ~(kSmallPage - 1);
  c->purgeable = purgeable != 0;
  return reinterpret_cast<sqlite3_pcache*>(c);
}

void cacheCachesize(sqlite3_pcache* pc, int maxPages) {
  Cache* c = cacheOf(pc);
  c->maxPages = maxPages > 0 ? static_cast<unsigned>(maxPages) : 0;
  if (c->purgeable) c->trimTo(c->maxPages);
}

int cachePagecount(sqlite3_pcache* pc) { return static_cast<int>(cacheOf(pc)->pages.size()); }

sqlite3_pcache_page* cacheFetch(sqlite3_pcache* pc, unsigned key, int createFlag) {
  Cache* c = cacheOf(pc);
  try {
    if (auto it = c->pages.find(key); it != c->pages.end()) {
      Page* p = it->second;
      if (!p->pinned) {
        c->unlink(p);
        p->pinned = true;
        ++c->pinnedPages;
      }
      return &p->base;
    }
    if (createFlag == 0) return nullptr;
    // As SQLite's own cache: a page only when it is easy (1), unless it must be had (2).
    if (createFlag == 1 && c->purgeable && c->pinnedPages >= c->maxPages * 9 / 10) return nullptr;
    if (c->purgeable && c->pages.size() + 1 >= c->maxPages) {
      if (Page* old = c->oldestUnpinned()) {
        // The oldest unpinned page is used again, under its new key (no allocation).
        c->unlink(old);
        auto node = c->pages.extract(old->key);
        node.key() = key;
        c->pages.insert(std::move(node));
        return c->fresh(old, key);
      }
    }
    void* slot = arena().take(c->slotSize);
    if (!slot) return nullptr;
    void* header = ::operator new(roundUp(sizeof(Page)) + roundUp(c->extraSize), std::nothrow);
    if (!header) {
      arena().give(slot, c->slotSize);
      return nullptr;
    }
    auto* p = new (header) Page;
    p->base.pBuf = slot;
    p->base.pExtra = static_cast<char*>(header) + roundUp(sizeof(Page));
    try {
      c->pages.emplace(key, p);
    } catch (...) {
      p->~Page();
      ::operator delete(header);
      arena().give(slot, c->slotSize);
      throw;
    }
    return c->fresh(p, key);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void cacheUnpin(sqlite3_pcache* pc, sqlite3_pcache_page* page, int discard) {
  Cache* c = cacheOf(pc);
  Page* p = reinterpret_cast<Page*>(page);
  if (discard || (c->purgeable && c->pages.size() > c->maxPages)) {
    c->drop(p);
    c->letGo();
    return;
  }
  p->pinned = false;
  --c->pinnedPages;
  c->pushNewest(p);
}

void cacheRekey(sqlite3_pcache* pc, sqlite3_pcache_page* page, unsigned oldKey, unsigned newKey) {
  Cache* c = cacheOf(pc);
  Page* p = reinterpret_cast<Page*>(page);
  if (auto it = c->pages.find(newKey); it != c->pages.end() && it->second != p) {
    c->drop(it->second);
    c->letGo();
  }
  auto node = c->pages.extract(oldKey);
  node.key() = newKey;
  c->pages.insert(std::move(node));
  p->key = newKey;
  if (newKey > c->highestKey) c->highestKey = newKey;
}

void cacheTruncate(sqlite3_pcache* pc, unsigned limit) {
  Cache* c = cacheOf(pc);
  if (limit > c->highestKey) return;
  std::vector<Page*> beyond;
  if (c->highestKey - limit < c->pages.size()) {
    // Few keys to look at (SQLite truncates at the file's end after each transaction).
    for (unsigned key = limit;; ++key) {
      if (auto it = c->pages.find(key); it != c->pages.end()) beyond.push_back(it->second);
      if (key == c->highestKey) break;
    }
  } else {
    for (const auto& [key, p] : c->pages)
      if (key >= limit) beyond.push_back(p);
  }
  for (Page* p : beyond) c->drop(p);
  c->letGo();
  c->highestKey = limit > 0 ? limit - 1 : 0;
}

void cacheDestroy(sqlite3_pcache* pc) {
  Cache* c = cacheOf(pc);
  std::vector<Page*> all;
  all.reserve(c->pages.size());
  for (const auto& entry : c->pages) all.push_back(entry.second);
  for (Page* p : all) c->drop(p);
  c->letGo();
  delete c;
}

void cacheShrink(sqlite3_pcache* pc) {
  Cache* c = cacheOf(pc);
  if (c->purgeable) c->trimTo(0);
}

const sqlite3_pcache_methods2 kMethods = {
    1,          nullptr,      cacheInit,   cacheShutdown, cacheCreate,  cacheCachesize, cachePagecount,
    cacheFetch, cacheUnpin,   cacheRekey,  cacheTruncate, cacheDestroy, cacheShrink,
};

}  // namespace

const sqlite3_pcache_methods2* HugePageCacheMethods() { return &kMethods; }

std::vector<MappedChunk> HugePageCacheChunks() { return arena().chunks(); }

}  // namespace dao
