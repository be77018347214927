// Reading a database file's own pages as the SQLite file format lays them out: the header,
// b-tree pages, table-leaf cells with their overflow chains, and records. Nothing here
// trusts the file: a value that does not fit the page or the file makes the page "not
// readable", and every loop is bounded by the page or by the file's page count.
#include "repair/repair_internal.h"
#include "repair/record_format.h"

#include "dao/engine_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

namespace dao::detail {

namespace {

constexpr unsigned char kIndexInterior = 0x02, kTableInterior = 0x05, kIndexLeaf = 0x0A, kTableLeaf = 0x0D;

// Where the b-tree page header begins: page 1 holds the file header before it.
std::uint32_t headerOffset(std::uint32_t page) { return page == 1 ? 100 : 0; }

}  // namespace

std::unique_ptr<PageReader> PageReader::open(const std::string& path) {
  std::unique_ptr<PageReader> r(new PageReader());
  r->file_ = std::make_unique<ReadableFile>(path, O_RDONLY | O_CLOEXEC);
  if (!r->file_->isOpen()) return nullptr;
  unsigned char h[100];
  if (!r->file_->readWhole(h, sizeof h, 0)) return nullptr;
  if (std::memcmp(h, "SQLite format 3", 16) != 0) return nullptr;
  const std::uint32_t pageSize = statedPageSize(h);
  if (pageSize < 512 || pageSize > 65536 || (pageSize & (pageSize - 1)) != 0) return nullptr;
  if (pageSize - h[20] < 480) return nullptr;  // the least usable size the format allows
  const std::int64_t fileSize = r->file_->size();
  if (fileSize < 0) return nullptr;
  std::uint64_t filePages = static_cast<std::uint64_t>(fileSize) / pageSize;
  // The pages are read as far as the file goes, whatever the header's page count says: a
  // damaged count would hide pages a b-tree leads to. A page the file ends inside is one,
  // as SQLite reads it: its missing bytes zeros, which no cell reads as its own.
  std::uint64_t pages = filePages;
  if (const auto rest = static_cast<std::uint32_t>(static_cast<std::uint64_t>(fileSize) % pageSize); rest != 0) {
    ++pages;
    r->cutPage_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(pages, UINT32_MAX));
    r->cutAt_ = rest;
  }
  if (pages == 0 || pages > UINT32_MAX) return nullptr;
  switch (be32(h + 56)) {
    case 0:
    case 1: r->encoding_ = SQLITE_UTF8; break;
    case 2: r->encoding_ = SQLITE_UTF16LE; break;
    case 3: r->encoding_ = SQLITE_UTF16BE; break;
    default: return nullptr;
  }
  r->pageSize_ = pageSize;
  r->usable_ = pageSize - h[20];
  r->pageCount_ = static_cast<std::uint32_t>(pages);
  if (std::memcmp(h + 24, h + 92, 4) == 0) r->statedCount_ = be32(h + 28);
  r->firstTrunk_ = be32(h + 32);
  r->freeCount_ = be32(h + 36);
  r->overflowReadsLeft_ = r->pageCount_;
  return r;
}

PageReader::~PageReader() = default;

const unsigned char* PageReader::read(std::uint32_t page, std::vector<unsigned char>& scratch) const {
  if (page < 1 || page > pageCount_) return nullptr;
  // The bytes of pages first..first+count-1 the file holds (a cut last page holds fewer).
  const auto bytesOf = [&](std::uint32_t first, std::uint32_t count) {
    const std::uint32_t last = first + count - 1;
    return static_cast<std::size_t>(count - 1) * pageSize_ + (last == cutPage_ ? cutAt_ : pageSize_);
  };
  const auto offsetOf = [&](std::uint32_t first) { return static_cast<std::uint64_t>(first - 1) * pageSize_; };
  // The pages are read a block of them at a time (a pass reads most pages in order, a
  // tree's pages lie mostly side by side): one read of the file for a block, not one for
  // each page. A block that cannot be read whole is given up, and each of its pages read
  // alone, so that a page that fails to read keeps no other from being read.
  if (page < blockFirst_ || page >= blockFirst_ + blockCount_) {
    const std::uint32_t perBlock = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(kBlockBytes / pageSize_));
    const std::uint32_t first = (page - 1) / perBlock * perBlock + 1;
    const std::uint32_t count = std::min(perBlock, pageCount_ - first + 1);
    block_.resize(static_cast<std::size_t>(perBlock) * pageSize_);
    blockFirst_ = first;
    blockCount_ = !blockFailed_.count(first) && file_->readWhole(block_.data(), bytesOf(first, count), offsetOf(first)) ? count : 0;
    if (blockCount_ == 0) blockFailed_.insert(first);
  }
  scratch.resize(pageSize_);
  const std::size_t held = bytesOf(page, 1);
  if (page >= blockFirst_ && page < blockFirst_ + blockCount_) {
    std::memcpy(scratch.data(), block_.data() + static_cast<std::size_t>(page - blockFirst_) * pageSize_, held);
  } else if (!file_->readWhole(scratch.data(), held, offsetOf(page))) {
    return nullptr;
  }
  std::fill(scratch.begin() + static_cast<std::ptrdiff_t>(held), scratch.end(), 0);
  return scratch.data();
}

bool PageReader::walkTree(std::uint32_t root, std::vector<bool>& reached, std::vector<KeyRange>* ranges) {
  if (root < 1 || root > pageCount_ || reached.size() <= pageCount_) return false;
  if (ranges) ranges->assign(reached.size(), KeyRange{});
  std::vector<unsigned char> scratch;
  std::vector<unsigned char> types;  // the tree's kind, from its root: table or index pages
  bool whole = true;
  std::vector<std::uint32_t> pending{root};
  // The row ids each page of a table's tree may hold, as the keys of the interior pages
  // above it bound them.
  std::vector<KeyRange> pendingRanges{KeyRange{}};
  // Every page is read at most once (a page already reached is not entered again), so the
  // walk ends after at most pageCount pages, whatever the child pointers say.
  while (!pending.empty()) {
    std::uint32_t n = pending.back();
    pending.pop_back();
    const KeyRange range = pendingRanges.back();
    pendingRanges.pop_back();
    if (n < 1 || n > pageCount_ || reached[n]) {
      whole = false;
      continue;
    }
    reached[n] = true;
    if (ranges) (*ranges)[n] = range;
    const unsigned char* page = read(n, scratch);
    if (!page) {
      whole = false;
      continue;
    }
    const std::uint32_t off = headerOffset(n);
    const unsigned char type = page[off];
    if (types.empty()) {
      if (type == kTableInterior || type == kTableLeaf) types = {kTableInterior, kTableLeaf};
      else if (type == kIndexInterior || type == kIndexLeaf) types = {kIndexInterior, kIndexLeaf};
    }
    if (types.empty() || (type != types[0] && type != types[1])) {
      whole = false;
      continue;
    }
    if (type == types[1]) continue;  // a leaf
    // An interior page: each cell begins with a left child; the right-most child is in the header.
    if (off + 12 > usable_) {
      whole = false;
      continue;
    }
    const std::uint32_t cells = be16(&page[off + 3]);
    const std::uint64_t arrayEnd = off + 12 + 2ull * cells;
    std::vector<std::uint32_t> children;
    std::vector<KeyRange> childRanges;
    bool sound = arrayEnd <= usable_;
    std::int64_t below = range.low;
    for (std::uint32_t i = 0; sound && i < cells; ++i) {
      std::uint32_t cell = be16(&page[off + 12 + 2 * i]);
      std::uint64_t key = 0;
      sound = cell >= arrayEnd && cell + 4 < usable_ &&
              readVarint(&page[cell + 4], page + usable_, key) != 0;  // the key's row id or size
      if (sound) {
        children.push_back(be32(&page[cell]));
        const auto k = static_cast<std::int64_t>(key);
        childRanges.push_back(KeyRange{below, k});  // a table's left child holds row ids up to its key
        below = k;
      }
    }
    if (!sound) {
      whole = false;
      continue;
    }
    children.push_back(be32(&page[off + 8]));
    childRanges.push_back(KeyRange{below, range.high});
    pending.insert(pending.end(), children.rbegin(), children.rend());
    pendingRanges.insert(pendingRanges.end(), childRanges.rbegin(), childRanges.rend());
  }
  return whole;
}

bool PageReader::markFreePages(std::vector<bool>& free) {
  if (free.size() <= pageCount_) return false;
  // The pages the database had when its header was written: a file cut short lost the pages
  // past its end, and a trunk may still list them. A trunk that names a page beyond even
  // that, or more leaves than it holds, is no trunk: nothing of it is marked.
  const std::uint64_t had = std::max(pageCount_, statedCount_);
  std::vector<unsigned char> scratch;
  std::vector<bool> trunks(pageCount_ + 1);
  std::uint64_t found = 0;
  bool whole = true;
  // Trunks are followed only to pages not seen before: at most pageCount of them. Each one
  // that reads is marked with its leaves that lie in the file, those past a cut passed over.
  for (std::uint32_t trunk = firstTrunk_; trunk != 0;) {
    const unsigned char* page = trunk > pageCount_ || trunks[trunk] ? nullptr : read(trunk, scratch);
    if (!page) return false;
    trunks[trunk] = true;
    const std::uint32_t leaves = be32(&page[4]), next = be32(&page[0]);
    if (leaves > usable_ / 4 - 2 || next > had) return false;
    for (std::uint32_t i = 0; i < leaves; ++i) {
      const std::uint32_t leaf = be32(&page[8 + 4 * i]);
      if (leaf < 2 || leaf > had) return false;
    }
    free[trunk] = true;
    for (std::uint32_t i = 0; i < leaves; ++i) {
      const std::uint32_t leaf = be32(&page[8 + 4 * i]);
      if (leaf <= pageCount_) free[leaf] = true;
      else whole = false;
    }
    found += 1 + leaves;
    trunk = next;
  }
  return whole && found == freeCount_;
}

bool PageReader::readOverflow(std::uint32_t first, std::uint64_t size, const std::vector<bool>& taken,
                              std::string& payload, std::vector<std::uint32_t>& pages, bool& pointsOn) {
  pointsOn = false;
  readPastEnd_ = false;
  const std::uint64_t perPage = usable_ - 4;
  const std::uint64_t pagesNeeded = size / perPage + (size % perPage != 0);
  // Checked before anything is read or kept: a crafted size never costs more than the file.
  if (pagesNeeded > static_cast<std::uint64_t>(std::max<std::int64_t>(overflowReadsLeft_, 0))) return false;
  payload.reserve(payload.size() + size);
  std::set<std::uint32_t> chain;
  std::vector<unsigned char> scratch;
  std::uint32_t next = first;
  while (size > 0) {
    if (next < 2 || next > pageCount_ || next >= taken.size() || taken[next] || !chain.insert(next).second) return false;
    --overflowReadsLeft_;
    const unsigned char* page = read(next, scratch);
    if (!page) return false;
    pages.push_back(next);
    std::uint64_t part = std::min(size, perPage);
    if (next == cutPage_ && 4 + part > cutAt_) readPastEnd_ = true;
    payload.append(reinterpret_cast<const char*>(&page[4]), part);
    size -= part;
    next = be32(&page[0]);
  }
  // The last page of a chain points nowhere; one whose pointer was damaged still ends the
  // chain where the record's size says, which its caller checks against the record's header.
  pointsOn = next != 0;
  return true;
}

std::optional<LeafCells> PageReader::tableLeafCells(std::uint32_t n, const std::vector<bool>& taken, LeadingTypes wanted,
                                                    const std::function<bool(const std::vector<StoredValue>&)>* asWritten) {
  std::vector<unsigned char> scratch;
  const unsigned char* page = read(n, scratch);
  if (!page) return std::nullopt;
  const std::uint32_t off = headerOffset(n);
  if (off + 8 > usable_ || page[off] != kTableLeaf) return std::nullopt;
  LeafCells out;
  std::uint32_t cells = be16(&page[off + 3]);
  // A count larger than the page has room for is damaged: the pointers are then taken as
  // far as they point past themselves into the page, where the real ones end (the space
  // after them is unused, its pointers 0, or cells, read as pointers before themselves).
  const std::uint32_t room = (usable_ - off - 8) / 2;
  // Damage of the page itself, as against cells a cut inside the page took.
  bool damaged = false;
  if (cells > room) {
    damaged = true;
    cells = 0;
    while (cells < room) {
      const std::uint32_t cell = be16(&page[off + 8 + 2 * cells]);
      if (cell < off + 8 + 2 * (cells + 1) || cell >= usable_) break;
      ++cells;
    }
  }
  // A count whose pointers would run into the cell content the header places after them is
  // damaged too: the pointers are those that fit before it.
  std::uint32_t content = be16(&page[off + 5]);
  if (content == 0) content = 65536;
  if (content >= off + 8 && content <= usable_ && off + 8 + 2ull * cells > content) {
    damaged = true;
    cells = (content - off - 8) / 2;
  }
  // A leaf whose cell content area is empty, with no free block and no fragment, holds no
  // cell whatever its count says (an empty table's count raised): its pointers all read 0.
  if (content == usable_ && be16(&page[off + 1]) == 0 && page[off + 7] == 0 &&
      std::all_of(page + off + 8, page + off + 8 + 2ull * cells, [](unsigned char c) { return c == 0; })) {
    out.whole = cells == 0;
    out.holdsNone = true;
    return out;
  }
  const std::uint64_t arrayEnd = off + 8 + 2ull * cells;
  const unsigned char* end = page + usable_;
  // The share of a payload kept on the leaf itself, as the format fixes it.
  const std::uint64_t U = usable_, maxLocal = U - 35, minLocal = (U - 12) * 32 / 255 - 23;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> extents;  // the bytes each cell takes
  bool byPointer = true;  // whether the cell read is one a pointer leads to
  // The length of the record at `at` by its own header, where a cell whose length was
  // written in `a` bytes can hold it (0 otherwise): the record lies on the page before
  // `limit`, its length takes as many bytes, and it ends where the cell written after it
  // begins, or where the page ends. A sound cell's length always equals its record's.
  const auto ownLength = [&](std::uint64_t at, std::size_t a, std::uint64_t limit) -> std::uint64_t {
    std::uint64_t headerSize = 0, length = 0, type = 0;
    const std::size_t lead = readVarint(&page[at], end, headerSize);
    if (lead == 0 || headerSize < lead || at + headerSize > limit) return 0;
    length = headerSize;
    for (std::uint64_t x = at + lead; x < at + headerSize && length <= maxLocal;) {
      const std::size_t t = readVarint(&page[x], &page[at + headerSize], type);
      if (t == 0) return 0;
      x += t;
      length += serialSize(type);
    }
    const std::uint64_t ends = at + length;
    if (length > maxLocal || ends > limit || a != (length < 0x80 ? 1u : length < 0x4000 ? 2u : 3u)) return 0;
    bool begins = ends == usable_ || ends == limit;
    for (std::uint32_t i = 0; i < cells && !begins; ++i) begins = be16(&page[off + 8 + 2 * i]) == ends;
    return begins ? length : 0;
  };
  // Reads the cell at `cell`, ending no further than `limit`; whether it parsed whole.
  // A cell whose bytes do not read as its length says (they run past the page or into a
  // chain that breaks, or their record does not decode) is read again by its record's own
  // length (`own`), where that is another: its length alone was damaged, the row is whole.
  const auto readCellAs = [&](const auto& self, std::uint64_t cell, std::uint64_t limit, std::uint64_t own) -> bool {
    std::uint64_t size = 0, rowid = 0;
    std::size_t a = 0, b = 0;
    bool parses = cell >= arrayEnd && cell < usable_ && (a = readVarint(&page[cell], end, size)) != 0 &&
                  (b = readVarint(&page[cell + a], end, rowid)) != 0;
    if (!parses) return false;
    const bool byOwn = own != 0;
    if (byOwn) size = own;
    const auto byOwnLength = [&] {
      if (byOwn) return false;
      const std::uint64_t length = ownLength(cell + a + b, a, limit);
      if (length == 0 || length == size) return false;
      // Read so, the cell is the row's or nothing: what a reading that fails noted goes.
      const std::size_t kept[] = {extents.size(), out.misread.size(), out.pastEnd.size(), out.pastEndUnnamed};
      if (self(self, cell, limit, length)) return true;
      extents.erase(extents.begin() + static_cast<std::ptrdiff_t>(kept[0]), extents.end());
      out.misread.erase(out.misread.begin() + static_cast<std::ptrdiff_t>(kept[1]), out.misread.end());
      out.pastEnd.erase(out.pastEnd.begin() + static_cast<std::ptrdiff_t>(kept[2]), out.pastEnd.end());
      out.pastEndUnnamed = kept[3];
      return false;
    };
    std::uint64_t local = size;
    if (size > maxLocal) {
      std::uint64_t k = minLocal + (size - minLocal) % (U - 4);
      local = k <= maxLocal ? k : minLocal;
    }
    std::uint64_t at = cell + a + b;
    if (at + local + (local < size ? 4 : 0) > limit) return byOwnLength();
    extents.emplace_back(cell, at + local + (local < size ? 4 : 0));
    StoredRow row;
    row.rowid = static_cast<std::int64_t>(rowid);
    if (!out.rows.empty() && row.rowid <= out.rows.back().rowid) damaged = true;  // row ids ascend on a leaf
    // A cell reaching past the end of a file cut inside this page holds zeros for its lost
    // bytes, as SQLite reads it: no row of it is read from here. Its row id is its own
    // where the cut left it whole.
    if (n == cutPage_ && extents.back().second > cutAt_) {
      if (!byPointer) return false;  // zeros past the cut, no cell
      if (cell + a + b <= cutAt_) out.pastEnd.push_back(row.rowid);
      else ++out.pastEndUnnamed;
      return false;
    }
    if (wanted) {
      std::uint64_t types[kLeadingTypes];
      const std::size_t count = leadingSerialTypes(&page[at], local, types, kLeadingTypes);
      if (!wanted(types, count)) return true;  // neither read nor decoded: no record the caller takes
    }
    std::string payload(reinterpret_cast<const char*>(&page[at]), local);
    bool pointsOn = false;
    const bool chained = local < size && readOverflow(be32(&page[at + local]), size - local, taken, payload, row.overflow, pointsOn);
    if (chained && readPastEnd_) {
      out.pastEnd.push_back(row.rowid);
      return false;
    }
    if (local < size && !chained) {
      extents.pop_back();
      if (byOwnLength()) return true;
      extents.emplace_back(cell, at + local + 4);
      // A broken chain costs only its own cell; the values the leaf holds whole are kept
      // apart for the caller that can use a row's leading values.
      StoredRow cut;
      cut.rowid = row.rowid;
      payload.resize(local);
      decodeLeadingValues(payload, cut.values);
      if (!cut.values.empty()) out.cut.push_back(std::move(cut));
      return false;
    }
    if (!decodeRecord(payload, row.values) || (asWritten && !(*asWritten)(row.values))) {
      extents.pop_back();
      if (byOwnLength()) return true;
      extents.emplace_back(cell, at + local + (local < size ? 4 : 0));
      if (byPointer) out.misread.push_back({row.rowid, std::move(payload), std::move(row.overflow)});
      return false;
    }
    // A chain whose last page points on is the row's where its length and the record's
    // header agree (the record decodes to its last byte): the page is damaged, its row read.
    if (pointsOn) damaged = true;
    out.rows.push_back(std::move(row));
    return true;
  };
  const auto readCell = [&](std::uint64_t cell, std::uint64_t limit) { return readCellAs(readCellAs, cell, limit, 0); };
  std::size_t failed = 0;
  // Two pointers to one cell lead to one row: the page is damaged, the cell read once.
  std::set<std::uint32_t> pointedTo;
  for (std::uint32_t i = 0; i < cells; ++i) {
    const std::uint32_t cell = be16(&page[off + 8 + 2 * i]);
    if (!pointedTo.insert(cell).second) damaged = true;
    else if (!readCell(cell, usable_)) ++failed;
  }
  // Cells never share bytes: a pointer moved into another cell reads part of it as one.
  std::sort(extents.begin(), extents.end());
  for (std::size_t i = 1; i < extents.size(); ++i)
    if (extents[i].first < extents[i - 1].second) damaged = true;
  if (failed > 0 || damaged) out.whole = false;
  // The cells a cut took are all the page lost where its header and pointers came before
  // the cut: the page tells how many rows it held.
  out.wholeButCut = !damaged && failed > 0 && failed == out.pastEnd.size() + out.pastEndUnnamed &&
                    (n != cutPage_ || arrayEnd <= cutAt_);
  out.wholeButMisread = !damaged && failed > 0 && failed == out.misread.size();
  out.listed = out.rows.size();
  if (out.whole) return out;
  byPointer = false;
  // On a damaged page, a cell whose pointer was lost still lies where it was written: cells
  // are packed from the end of the page, so it begins at the content area's start or where
  // the cell below it ends, and ends where the next one begins. A gap that begins a free
  // block holds a deleted row and is passed over.
  std::set<std::uint64_t> freeStarts;
  for (std::uint32_t fb = be16(&page[off + 1]), steps = 0; fb != 0 && steps < usable_ / 4; ++steps) {
    if (fb < arrayEnd || fb + 4 > usable_ || !freeStarts.insert(fb).second) break;
    fb = be16(&page[fb]);
  }
  std::vector<std::uint64_t> starts;
  starts.push_back(content);
  for (auto& e : extents) starts.push_back(e.second);
  const auto found = extents;
  for (std::uint64_t g : starts) {
    if (g < arrayEnd || g + 4 > usable_ || freeStarts.count(g)) continue;
    // The gap runs to the next cell read; none may begin inside it or cover it.
    std::uint64_t limit = usable_;
    bool covered = false;
    for (auto& e : found) {
      if (e.first <= g && g < e.second) covered = true;
      if (e.first > g) limit = std::min(limit, e.first);
    }
    if (!covered) readCell(g, limit);
  }
  // A cell found where no pointer leads tells of a pointer moved: a cell a pointer leads to
  // that does not decode may then be no cell at all.
  if (out.rows.size() > out.listed) {
    out.misread.clear();
    out.wholeButMisread = false;
  }
  return out;
}

std::optional<std::vector<StoredRow>> PageReader::tableLeafRows(std::uint32_t n, const std::vector<bool>& taken) {
  auto cells = tableLeafCells(n, taken);
  if (!cells || !cells->whole) return std::nullopt;
  return std::move(cells->rows);
}

namespace {

// Whether the bytes at `off` of a page of `ps` bytes in a file of `pages` such pages can be
// the header and cell pointers of a b-tree page: a page type, its pointer array within the
// page, every pointer and the first freeblock inside the page past the array, and an
// interior page's right child a page of the file.
bool plausibleTreePage(const unsigned char* q, std::uint32_t off, std::uint32_t ps, std::uint64_t pages) {
  const unsigned char type = q[off];
  if (type != kIndexInterior && type != kTableInterior && type != kIndexLeaf && type != kTableLeaf) return false;
  const bool interior = type == kIndexInterior || type == kTableInterior;
  const std::uint32_t hdr = interior ? 12 : 8;
  if (off + hdr > ps) return false;
  const std::uint32_t cells = be16(q + off + 3);
  const std::uint64_t arrayEnd = off + hdr + 2ull * cells;
  std::uint32_t content = be16(q + off + 5);
  if (content == 0) content = 65536;
  const std::uint32_t freeblock = be16(q + off + 1);
  if (arrayEnd > ps || content < arrayEnd || content > ps || q[off + 7] > 60) return false;
  if (freeblock != 0 && (freeblock < arrayEnd || freeblock >= ps)) return false;
  if (interior) {
    const std::uint32_t right = be32(q + off + 8);
    if (right < 2 || right > pages) return false;
  }
  for (std::uint32_t i = 0; i < cells; ++i) {
    const std::uint32_t cell = be16(q + off + hdr + 2 * i);
    if (cell < content || cell >= ps) return false;
  }
  return true;
}

// The furthest byte a cell of the page reaches that holds its whole payload on the page,
// by its own lengths (0 when no cell shows it): the first cell written to a page ends at
// the page's usable size.
std::uint32_t furthestCellEnd(const unsigned char* q, std::uint32_t off, std::uint32_t ps) {
  const unsigned char type = q[off];
  const bool interior = type == kIndexInterior || type == kTableInterior;
  const std::uint32_t hdr = interior ? 12 : 8, cells = be16(q + off + 3);
  // Payloads no larger than the least a page of this size keeps on itself whatever its
  // reserved bytes.
  const std::uint64_t leastLocal = (ps - 255 - 12) * 64 / 255 - 23;
  std::uint32_t furthest = 0;
  for (std::uint32_t i = 0; i < cells; ++i) {
    const std::uint32_t cell = be16(q + off + hdr + 2 * i);
    const unsigned char* end = q + ps;
    std::uint64_t size = 0, key = 0;
    std::uint64_t at = cell;
    if (type == kTableInterior) {
      std::size_t n = cell + 4 < ps ? readVarint(q + cell + 4, end, key) : 0;
      if (n == 0) continue;
      at = cell + 4 + n;
    } else {
      if (interior) at += 4;
      std::size_t a = at < ps ? readVarint(q + at, end, size) : 0;
      if (a == 0 || size > leastLocal) continue;
      at += a;
      if (type == kTableLeaf) {
        std::size_t b = at < ps ? readVarint(q + at, end, key) : 0;
        if (b == 0) continue;
        at += b;
      }
      at += size;
    }
    if (at <= ps) furthest = std::max<std::uint32_t>(furthest, static_cast<std::uint32_t>(at));
  }
  return furthest;
}

}  // namespace

std::optional<PageGeometry> pageGeometryOf(const std::string& path) {
  // Opened without waiting and read only as a regular file: a pipe or a device is no
  // database, and is never read.
  const ReadableFile file(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  unsigned char h[100];
  struct stat sb {};
  const std::int64_t size = file.size();
  if (size < 0 || !file.status(sb) || !S_ISREG(sb.st_mode) || !file.readWhole(h, sizeof h, 0)) return std::nullopt;
  const std::uint64_t fileSize = static_cast<std::uint64_t>(size);
  PageGeometry stated;
  stated.pageSize = statedPageSize(h);
  stated.reserved = h[20];
  const bool statedValid = stated.pageSize >= 512 && stated.pageSize <= 65536 &&
                           (stated.pageSize & (stated.pageSize - 1)) == 0 && stated.pageSize - stated.reserved >= 480;

  // Each page size the format allows, by how many of its pages in the file's first bytes
  // read as b-tree pages. A size too small cuts the pages of the real one, whose pointers
  // then run past its end; a size too large finds at most every other page of the real
  // one. The size that finds most is the real one.
  constexpr std::uint64_t kSampleBytes = 8u << 20;
  // The sampled bytes are read once, in one read, for every page size tried.
  std::vector<unsigned char> sampled(static_cast<std::size_t>(std::min<std::uint64_t>(fileSize, std::max<std::uint64_t>(kSampleBytes, 65536))));
  if (!file.readWhole(sampled.data(), sampled.size(), 0)) return std::nullopt;
  const std::uint64_t sampleBytes = std::min<std::uint64_t>(fileSize, kSampleBytes);
  // Calls visit(page, offset of its b-tree header, page size) for each page of size ps in
  // the sampled first bytes that reads as a b-tree page.
  const auto forPlausiblePages = [&](std::uint32_t ps, auto&& visit) {
    const std::uint64_t pages = fileSize / ps;
    const std::uint64_t sample = std::min<std::uint64_t>(pages, std::max<std::uint64_t>(1, sampleBytes / ps));
    for (std::uint64_t n = 1; n <= sample && n * ps <= sampled.size(); ++n) {
      const unsigned char* page = sampled.data() + (n - 1) * ps;
      const std::uint32_t off = n == 1 ? 100 : 0;
      if (plausibleTreePage(page, off, ps, pages)) visit(page, off, ps);
    }
  };
  std::uint32_t best = 0;
  std::uint64_t bestCount = 0, statedCount = 0;
  std::map<std::uint32_t, bool> firstReads;  // by page size
  for (std::uint32_t ps = 512; ps <= 65536; ps *= 2) {
    std::uint64_t plausible = 0;
    forPlausiblePages(ps, [&](const unsigned char*, std::uint32_t off, std::uint32_t) {
      ++plausible;
      if (off == 100) firstReads[ps] = true;
    });
    if (ps == stated.pageSize) statedCount = plausible;
    if (plausible > bestCount) {
      best = ps;
      bestCount = plausible;
    }
  }
  // The header's size holds wherever it finds nearly as many: a size twice the real one
  // finds half, and a wrong one fewer still.
  if (statedValid && 4 * statedCount >= 3 * bestCount) best = stated.pageSize;
  PageGeometry found;
  if (best == 0) {
    if (!statedValid) return std::nullopt;
    found = stated;
  } else {
    found.pageSize = best;
    found.treePages = best == stated.pageSize ? statedCount : bestCount;
    found.firstPageReads = firstReads[best];
  }
  // The reserved bytes: what the furthest-reaching cell leaves at the end of the pages.
  const std::uint32_t ps = found.pageSize;
  std::uint32_t furthest = 0;
  forPlausiblePages(ps, [&](const unsigned char* p, std::uint32_t off, std::uint32_t size) {
    furthest = std::max(furthest, furthestCellEnd(p, off, size));
  });
  // The header's reserved bytes hold unless cells reach into them (a file whose cells all
  // stop short of the end shows nothing against them).
  const bool statedFits = statedValid && stated.pageSize == ps && ps - stated.reserved >= furthest;
  if (statedFits) found.reserved = stated.reserved;
  else if (furthest > 0 && ps - furthest <= 255 && furthest >= 480) found.reserved = ps - furthest;
  else found.reserved = 0;
  found.agrees = statedValid && found.pageSize == stated.pageSize && found.reserved == stated.reserved;
  return found;
}

bool pagesOfThisFormat(const std::string& path) {
  // Two pages at the least: one page that happens to read as a b-tree page is no database.
  const auto g = pageGeometryOf(path);
  return g && g->treePages >= 2;
}

std::optional<FoundFreelist> freelistOnPages(const std::string& path, const PageGeometry& g) {
  const ReadableFile file(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const std::int64_t size = file.size();
  if (size < 0 || g.pageSize < 512 || g.reserved >= g.pageSize) return std::nullopt;
  const std::uint64_t pages = static_cast<std::uint64_t>(size) / g.pageSize;
  const std::uint32_t usable = g.pageSize - g.reserved;
  // Each page that reads as a trunk: no b-tree page, its next trunk and each leaf it lists a
  // page of the file, no leaf twice, and no more leaves than it holds. A page of zeros
  // names nothing and is passed over.
  std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> trunks;  // page: next, leaves
  std::vector<unsigned char> page(g.pageSize);
  for (std::uint64_t n = 2; n <= pages && pages <= UINT32_MAX; ++n) {
    if (!file.readWhole(page.data(), g.pageSize, (n - 1) * g.pageSize)) return std::nullopt;
    if (plausibleTreePage(page.data(), 0, g.pageSize, pages)) continue;
    const std::uint32_t next = be32(&page[0]), leaves = be32(&page[4]);
    if (next > pages || next == n || leaves > usable / 4 - 2 || (next == 0 && leaves == 0)) continue;
    std::set<std::uint32_t> seen;
    bool sound = true;
    for (std::uint32_t i = 0; i < leaves && sound; ++i) {
      const std::uint32_t leaf = be32(&page[8 + 4 * i]);
      sound = leaf >= 2 && leaf <= pages && leaf != n && seen.insert(leaf).second;
    }
    if (sound) trunks[static_cast<std::uint32_t>(n)] = {next, leaves};
  }
  // The list's head: the one trunk no other trunk names, from which the chain runs through
  // trunks alone to its end.
  std::set<std::uint32_t> named;
  for (auto& [n, t] : trunks) named.insert(t.first);
  std::optional<FoundFreelist> found;
  for (auto& [n, t] : trunks) {
    if (named.count(n)) continue;
    if (found) return std::nullopt;  // two lists: neither is told from the other
    FoundFreelist list{n, 0};
    std::set<std::uint32_t> chain;
    for (std::uint32_t at = n; at != 0;) {
      auto it = trunks.find(at);
      if (it == trunks.end() || !chain.insert(at).second) return std::nullopt;
      list.pages += 1 + it->second.second;
      at = it->second.first;
    }
    found = list;
  }
  return found;
}

}  // namespace dao::detail
