// The repair's last passes: the rows over doubtful bytes named as damaged, each table's
// account settled against what its indexes and pages say existed, the damaged rows named,
// the indexes rebuilt and the rebuilt file committed; then the damaged original kept under
// a name of its own and the rebuilt file put in its place.
#include "repair/repair_internal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace dao::detail::repairing {

namespace fs = std::filesystem;

// A row whose overflow chain runs through a page something else uses too, or whose bytes
// reach past the end of a file cut inside a page, is kept as the best that can be read,
// and named as damaged. The row was read: its table's account counts it as any other
// (only a read that met damage leaves a table's rows uncounted).
void nameRowsOverDoubtfulBytes(RepairRun& run) {
  const auto usedTwice = rowsOverDoubtfulBytes(run.pages.of(run.pagesOf), run.schema);
  for (RebuiltTable& r : run.copied) {
    auto twice = usedTwice.find(lower(r.entry->name));
    if (twice == usedTwice.end()) continue;
    for (std::int64_t id : twice->second)
      if (r.written.count(id)) r.suspect.insert(id);
  }
}

// Each table's account settled against what its indexes and pages say existed
// (settleAccounts), and a row an index read whole contradicts kept as the best that can be
// read, and named. A file read without its magic is this program's only where its pages
// gave rows of a table the program or the layer defines: pages of another program's
// database are refused, not rebuilt into an empty file of this one.
void settleRebuiltTables(RepairRun& run) {
  sqlite3* dst = run.dst.get();
  auto& copied = run.copied;
  settleAccounts(dst, copied, run.everyPageRead);
  nameRowsIndexesContradict(dst, copied);
  for (RebuiltTable& r : copied)
    if (!r.suspect.empty()) r.rec.readErrors = true;
  if (!run.magicRead && std::none_of(copied.begin(), copied.end(), [](const RebuiltTable& r) {
        return (r.def || isOwnTable(r.entry->name)) && !r.written.empty();
      }))
    failNotOurs(run.path);
}

namespace {

// The damaged rows kept, and those kept with fields that could not be read, named in each
// table's account by their row id and the value of the first field of the table's first
// index where the caller defines one (a client's number).
void nameDamagedRows(sqlite3* dst, std::vector<RebuiltTable>& tables) {
  for (RebuiltTable& r : tables) {
    if (r.suspect.empty() && r.unread.empty()) continue;
    std::optional<Stmt> keyOf = r.def && !r.def->indexes.empty() && !r.def->indexes.front().fields.empty()
                                    ? Stmt::tryPrepare(dst, "SELECT " + quoteIdent(r.def->indexes.front().fields.front()) +
                                                                      " FROM " + quoteIdent(r.entry->name) + " WHERE rowid = ?")
                                    : std::nullopt;
    // By what an index read whole lists of the row; a damaged row's own number may be the
    // damage, and such a row no index lists is named by its row id alone.
    const auto named = [&](std::int64_t id) {
      TableRecovery::DamagedRow row{id, keyListed(r, id), {}};
      if (row.key.empty() && keyOf && !r.suspect.count(id)) {
        keyOf->reset();
        keyOf->bindInt64(1, id);
        if (keyOf->tryStep() == SQLITE_ROW) row.key = keyText(storedValueOf(*keyOf, 0));
      }
      return row;
    };
    for (std::int64_t id : r.suspect)
      if (r.written.count(id)) r.rec.damaged.push_back(named(id));
    for (auto& [id, fields] : r.unread) {
      if (!r.written.count(id) || r.suspect.count(id)) continue;
      r.rec.unread.push_back(named(id));
      r.rec.unread.back().fields = fields;
    }
  }
}

// The indexes of a rebuilt table, once every row is in: the program's where it defines the
// table, otherwise plain stored ones. A unique index that no longer holds is left out.
void rebuildIndexes(sqlite3* dst, const RebuiltTable& table, const std::vector<SchemaEntry>& schema) {
  const std::string& name = table.entry->name;
  if (table.def) {
    const std::vector<std::string> columns = storedColumns(dst, name);
    for (auto& idx : table.def->indexes) {
      std::vector<std::string> stored;
      for (auto& f : idx.fields)
        for (auto& c : columns)
          if (iequals(c, f)) stored.push_back(c);
      if (stored.size() != idx.fields.size()) continue;
      if (auto st = Stmt::tryPrepare(dst, createIndexSql(name, idx, stored))) st->tryStep();
    }
  } else {
    for (auto& e : schema)
      if (e.type == "index" && iequals(e.table, name) && !e.sql.empty())
        if (auto create = plainDefinition(dst, e.sql, "index")) create->tryStep();
  }
}

}  // namespace

// The damaged rows named in each table's account, the account of every table the caller
// is told of, and the indexes rebuilt once every row is in; then the rebuilt file's one
// commit, and the connections to both files closed.
RepairReport commitRebuiltFile(RepairRun& run) {
  RepairReport report;
  sqlite3* dst = run.dst.get();
  nameDamagedRows(dst, run.copied);
  for (RebuiltTable& r : run.copied) {
    const std::string& name = r.entry->name;
    // The layer's own tables are named only where they lost rows: their rows are the
    // file's settings, and a loss of them is a loss like any other.
    if (!isOwnTable(name) || r.rec.lost() != 0 || !r.rec.damaged.empty() || !r.rec.unread.empty()) report.tables.push_back(r.rec);
    rebuildIndexes(dst, r, run.schema);
  }
  // The rows set aside, by this repair and by any before it: named while the table holds any.
  report.unplaced = unplacedHeld(dst);
  exec(dst, "COMMIT");
  run.dst.reset();
  run.src.reset();
  // What was held of each table goes before the rebuilt file is put in place, where the
  // digests of the files take buffers of their own: a few blocks of arenas each.
  run.copied.clear();
  return report;
}

// Keeps the damaged original under a name of its own and puts the rebuilt file in its
// place, the record of the renames written first; fills in where the original was kept.
void putRebuiltInPlace(RepairRun& run, const std::string& originalDigest, bool recordUntilTold, RepairReport& report) {
  // Keep the damaged original beside the rebuilt file under a name of its own, with any
  // journal that could not be rolled back, so that neither is ever applied to the new file.
  auto stamp = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  char when[32];
  std::strftime(when, sizeof when, "%Y%m%d-%H%M%S", std::localtime(&stamp));
  std::string kept = run.canon + ".damaged-" + when;
  for (int n = 2; fileExists(kept); ++n) kept = run.canon + ".damaged-" + when + "-" + std::to_string(n);
  // Before the first rename, the record of what the renames leave, so that a start after a
  // stop between them knows its own files (Workspace::putBackStoppedRepair); it goes once
  // the name holds the rebuilt file again, or the original.
  // A record, link or rename the drive refused stops the repair of a file that was read
  // well enough to be rebuilt: a failure of the drive, tried again at the next start.
  const auto notReplaced = [&run] {
    fail(err::DiskOrNetworkError,
         "Disk or network error: '" + run.path + "' could not be replaced by its repaired copy; it was left unchanged.");
  };
  RenameRecord record;
  if (!record.write(run.canon, run.rebuiltFile.path, kept, originalDigest)) notReplaced();
  // The damaged file gets its second name first, so that the master's name is never
  // empty: the repaired file then takes it in one rename. Where the file system has no
  // links, the damaged file is moved aside instead.
  std::error_code ec;
  const bool linked = ::link(run.canon.c_str(), kept.c_str()) == 0;
  if (!linked) fs::rename(run.canon, kept, ec);
  if (ec) notReplaced();
  // So do a log and its index that a master in WAL mode leaves (their rows were read into
  // the rebuilt file): left beside it, they would make the rebuilt file one in WAL mode.
  for (const char* part : {"-journal", "-wal", "-shm"}) {
    struct stat beside {};
    if (::lstat((run.canon + part).c_str(), &beside) == 0) fs::rename(run.canon + part, kept + part, ec);
  }
  fs::rename(run.rebuiltFile.path, run.canon, ec);
  if (ec) {
    std::error_code back;
    if (linked) ::unlink(kept.c_str());
    else fs::rename(kept, run.canon, back);
    // Where the original could not go back, the rebuilt file stays with the record naming it.
    if (back) run.rebuiltFile.keep = true;
    notReplaced();
  }
  run.rebuiltFile.keep = true;
  clearDamageNote(run.canon);
  if (recordUntilTold) report.record = record.keep();
  report.keptAs = kept;
  report.listDamaged = run.schemaDamaged;
}

}  // namespace dao::detail::repairing
