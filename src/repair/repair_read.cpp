// The repair's first passes over the copy it took under the lock: whether the file is sound
// as it is (then nothing is rebuilt), and, where its header disagrees with its pages or is
// not one this layer writes, a copy to read through whose header gives what the pages show.
#include "repair/repair_internal.h"
#include "repair/record_format.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace dao::detail {

bool PageReader::recordsFit(const std::vector<std::pair<std::uint32_t, std::vector<unsigned>>>& trees) {
  using C = StoredValue::Class;
  const std::uint64_t U = usable_, maxLocal = U - 35, minLocal = (U - 12) * 32 / 255 - 23;
  std::vector<bool> seen(std::size_t(pageCount_) + 1);
  std::vector<unsigned char> scratch;
  // The pages of the level to read, each with its tree's fields; a page is read once.
  std::vector<std::pair<std::uint32_t, std::size_t>> level, below;
  for (std::size_t t = 0; t < trees.size(); ++t) level.emplace_back(trees[t].first, t);
  while (!level.empty()) {
    std::sort(level.begin(), level.end());
    below.clear();
    for (auto [n, t] : level) {
      if (n < 1 || n > pageCount_ || seen[n]) continue;
      seen[n] = true;
      const unsigned char* page = read(n, scratch);
      if (!page) continue;
      const std::uint32_t off = n == 1 ? 100 : 0;
      const unsigned char type = page[off];
      if ((type != 0x05 && type != 0x0D) || off + 12 > usable_) continue;
      const std::uint32_t cells = be16(&page[off + 3]), head = type == 0x05 ? 12 : 8;
      if (off + head + 2ull * cells > usable_) continue;
      if (type == 0x05) {
        for (std::uint32_t i = 0; i < cells; ++i)
          if (const std::uint32_t cell = be16(&page[off + head + 2 * i]); cell + 4 <= usable_) below.emplace_back(be32(&page[cell]), t);
        below.emplace_back(be32(&page[off + 8]), t);
        continue;
      }
      const std::vector<unsigned>& classes = trees[t].second;
      const unsigned char* end = page + usable_;
      for (std::uint32_t i = 0; i < cells; ++i) {
        const std::uint32_t cell = be16(&page[off + head + 2 * i]);
        std::uint64_t size = 0, rowid = 0, headerSize = 0, type = 0;
        const std::size_t a = cell < usable_ ? readVarint(&page[cell], end, size) : 0;
        const std::size_t b = a ? readVarint(&page[cell + a], end, rowid) : 0;
        if (b == 0) continue;
        const unsigned char* p = &page[cell + a + b];
        std::uint64_t local = size;
        if (size > maxLocal) {
          local = minLocal + (size - minLocal) % (U - 4);
          if (local > maxLocal) local = minLocal;
        }
        const std::size_t lead = readVarint(p, std::min(end, p + local), headerSize);
        // A header past the leaf's share of the payload (a table of hundreds of fields) is
        // not judged here.
        if (lead == 0 || headerSize < lead || headerSize > local || p + headerSize > end) continue;
        std::uint64_t bytes = headerSize;
        std::size_t count = 0;
        for (std::uint64_t x = lead; x < headerSize; ++count) {
          const std::size_t m = readVarint(p + x, p + headerSize, type);
          if (m == 0 || count >= classes.size()) return false;
          x += m;
          bytes += serialSize(type);
          const C cls = type == 0 || type == 10 || type == 11 ? C::Null
                        : type == 7                           ? C::Real
                        : type < 12                           ? C::Integer
                        : type % 2                            ? C::Text
                                                              : C::Blob;
          if (!(classes[count] & (1u << static_cast<unsigned>(cls)))) return false;
        }
        if (bytes != size) return false;
      }
    }
    std::swap(level, below);
  }
  return true;
}

bool recordsAsWritten(sqlite3* db, const std::string& path) {
  std::vector<std::pair<std::uint32_t, std::vector<unsigned>>> trees;
  if (auto st = Stmt::tryPrepare(db, "SELECT name, rootpage FROM sqlite_master WHERE type = 'table' AND rootpage > 1"))
    while (st->tryStep() == SQLITE_ROW)
      if (auto shape = repairing::storedShape(db, st->text(0)); shape && st->int64(1) <= UINT32_MAX) {
        for (unsigned& c : shape->classes) c = repairing::classesAsWritten(c);
        trees.emplace_back(static_cast<std::uint32_t>(st->int64(1)), std::move(shape->classes));
      }
  const auto pages = PageReader::open(path);
  return !pages || pages->textEncoding() != SQLITE_UTF8 || pages->recordsFit(trees);
}

}  // namespace dao::detail

namespace dao::detail::repairing {

namespace fs = std::filesystem;

namespace {

// Whether a table's b-tree holds a record that is none of its rows as written (more values
// than the table has fields, a page of another table, which SQLite reads cut to the
// table's fields without a word; a value its field never holds; a header that does not
// hold together with its bytes), or
// records that fill another table's fields and not its own (a root page the list gives the
// wrong table).
bool holdsForeignRecords(sqlite3* db, PageReader* pages) {
  std::vector<SchemaEntry> entries;
  std::map<std::string, StoredShape> shapes;
  if (auto st = Stmt::tryPrepare(db, "SELECT name, rootpage FROM sqlite_master WHERE type = 'table'"))
    while (st->tryStep() == SQLITE_ROW) {
      SchemaEntry e{"table", st->text(0), st->text(0), "", st->int64(1)};
      if (auto shape = storedShape(db, e.name)) {
        shapes[lower(e.name)] = std::move(*shape);
        entries.push_back(std::move(e));
      }
    }
  for (auto& [name, holds] : treesByWhatTheyHold(pages, entries, shapes))
    if (holds.foreign || !holds.belongsTo.empty() || !holds.copied.pages.empty()) return true;
  return false;
}

}  // namespace

// A sound file needs no rebuilding: it opens and reads as any open reads it, its list of
// tables parsed, and every page checks; its header is one this layer writes, and no
// table's b-tree holds another table's records.
bool soundAsItIs(RepairRun& run, const std::string& copy) {
  run.headerWritten = headerAsWritten(copy);
  bool soundHeader = run.headerWritten;
  try {
    checkHeaderAndSize(copy);
  } catch (const Error&) {
    soundHeader = false;
  }
  int rc = SQLITE_OK;
  const std::uint64_t failedBefore = failedCallsSoFar();
  const std::string answer = soundHeader ? pragmaAnswer(run.src.get(), "PRAGMA integrity_check(1)", rc) : std::string();
  // A check a failed read stopped or misled tells nothing of the file.
  if (failedCallsSoFar() != failedBefore) failUnreadable(run.path);
  return soundHeader && answer == "ok" && rc == SQLITE_OK && !holdsForeignRecords(run.src.get(), run.pages.of(copy));
}

// Where the header's page size or reserved bytes disagree with what the pages show, or its
// versions, schema format or text encoding are not what this layer writes, the file is read through a
// copy whose header gives what the pages show and what this layer writes; so it is where
// the header's page count is below the pages the file holds, which hides from SQLite every
// page past it that a b-tree leads to (the copy's header gives them all, and the page
// readers keep the header's count). From here on, a
// schema entry that cannot be parsed must not keep the others from being read: `src` is a
// fresh connection that reads the list of tables as it is stored. Sets the bound of each
// table's reads in the salvage.
void readThroughHeaderAsWritten(RepairRun& run, const std::string& copy) {
  run.readFrom = copy;
  const auto geometry = pageGeometryOf(copy);
  if (!run.magicRead && !geometry) failNotOurs(run.path);
  const std::uint32_t shortCount = geometry ? pageCountBelowFile(copy, geometry->pageSize) : 0;
  if (shortCount > 0) run.pages.countAsStated(shortCount);
  if (geometry && (!geometry->agrees || !run.headerWritten || !run.magicRead || shortCount > 0)) {
    run.src.reset();
    if (!writeSourceWithGeometry(copy, run.canon, run.reheaded.path, *geometry, shortCount > 0))
      failUnreadable(run.path);
    run.readFrom = run.reheaded.path;
  }
  run.src = openStoredSchema(run.readFrom, SQLITE_OPEN_READONLY);
  if (!run.src) failUnreadable(run.path);
  // A small cache: the passes through SQLite read the file in order, and the pages of a
  // large one, taken turn about with the rebuilt file's while both fill, go back to the
  // kernel one call each when the connections close.
  // Only a setting: a list of tables SQLite cannot read fails it, and the passes after
  // this read such a file from its pages.
  sqlite3_exec(run.src.get(), "PRAGMA cache_size = -256", nullptr, nullptr, nullptr);

  // The bound of each table's reads in the salvage: no more steps than the file could hold
  // cells. Each table has a bound of its own, so that damage in one never empties another.
  std::int64_t pageSize = 4096, pages = 0;
  if (auto st = Stmt::tryPrepare(run.src.get(), "PRAGMA page_size"); st && st->tryStep() == SQLITE_ROW) pageSize = st->int64(0);
  std::error_code ec;
  auto size = static_cast<std::int64_t>(fs::file_size(run.readFrom, ec));
  pages = ec ? 0 : size / std::max<std::int64_t>(pageSize, 512) + 1;
  run.budget = pages * (pageSize / 4 + 1) + 100000;
}

}  // namespace dao::detail::repairing
