// The repair's first passes over the copy it took under the lock: whether the file is sound
// as it is (then nothing is rebuilt), and, where its header disagrees with its pages or is
// not one this layer writes, a copy to read through whose header gives what the pages show.
#include "repair/repair_internal.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace dao::detail::repairing {

namespace fs = std::filesystem;

namespace {

// Whether a table's b-tree holds a record of more values than the table has fields (a page
// of another table, which SQLite reads cut to the table's fields without a word), or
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
