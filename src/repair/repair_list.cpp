// The list of tables as the repair reads it: the entries that read, those on its pages the
// read did not reach (with a copy whose list is made anew), the table each root page's
// b-tree belongs to, the tables a damaged list lost, and the tables to rebuild.
#include "repair/repair_internal.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace dao::detail::repairing {

// The list of tables and indexes, read like any table: the entries that can be read. An
// entry whose kind word is damaged takes its kind from its definition; one of no kind is
// damage that SQLite read without an error. Sets whether the read met damage.
void readListOfTables(RepairRun& run) {
  auto& schema = run.schema;
  std::int64_t schemaBudget = run.budget;
  run.schemaDamaged = salvageRows(run.src.get(), "sqlite_master", ", type, name, tbl_name, sql, rootpage", schemaBudget, [&](const Stmt& st) {
    SchemaEntry e{st.text(1), st.text(2), st.text(3), st.type(4) == SQLITE_NULL ? "" : st.text(4), st.int64(5)};
    e.type = kindOf(e.type, e.sql);
    if (e.type != "table" && e.type != "index" && e.type != "view" && e.type != "trigger") return false;
    schema.push_back(std::move(e));
    return true;
  });
  run.pagesOf = run.readFrom;
}

// Where the list of tables met damage, entries on its pages that the read did not reach;
// with them, the tables are read from a copy whose list is made anew (`source`, which then
// is also the file whose pages the page scan reads). The copy sits beside the file and
// goes when the repair ends. The freed pages of the file are marked first, as far as its
// freelist reads: the copy has none.
void addEntriesOnPages(RepairRun& run) {
  auto& schema = run.schema;
  const auto& known = run.known;
  if (PageReader* reader = run.pages.of(run.readFrom)) {
    run.originalFree.assign(std::size_t(reader->pageCount()) + 1, false);
    run.originalFreeWhole = reader->markFreePages(run.originalFree);
  }
  auto more = schemaEntriesOnPages(run.pages.of(run.readFrom), schema);
  // An entry whose definition is lost: a table the caller defines is read by that
  // definition (the one the table was made by); any other such entry is left out.
  more.erase(std::remove_if(more.begin(), more.end(),
                            [&](SchemaEntry& e) {
                              if (!e.sqlLost) return false;
                              std::optional<TableDef> def;
                              if (e.type != "table" || !known || !(def = known(e.name))) return true;
                              e.sql = createTableSql(e.name, def->fields);
                              return false;
                            }),
             more.end());
  if (more.empty()) return;
  std::vector<SchemaEntry> whole = schema;
  std::set<std::string> seen;
  whole.erase(std::remove_if(whole.begin(), whole.end(), [&](const SchemaEntry& e) { return !seen.insert(lower(e.name)).second; }),
              whole.end());
  whole.insert(whole.end(), more.begin(), more.end());
  if (writeSourceWithSchema(run.readFrom, run.canon, run.source.path, whole)) {
    if (OwnConnection copy = openStoredSchema(run.source.path, SQLITE_OPEN_READONLY)) {
      run.src = std::move(copy);
      schema = std::move(whole);
      run.pagesOf = run.source.path;
    }
  }
}

// Which table a root page's b-tree belongs to, decided by what its records fit: where the
// list gives a table the root of another (the records fill none of its fields and another
// table's), the table is given the root its records fit. A table whose root was moved, and
// one whose b-tree holds pages of another table, are read from their pages by the
// program's definition: SQLite would read them by the list as it is. The names of those
// tables (lower-case); `schemaDamaged` is set where a root was moved.
std::set<std::string> rootsByWhatTheyHold(PageReader* reader, std::vector<SchemaEntry>& schema, const KnownTables& known,
                                          bool& schemaDamaged, std::map<std::string, TreeHolds::CopiedLeaves>& copied) {
  std::set<std::string> fromPages;
  std::map<std::string, StoredShape> shapes;
  OwnConnection scratch = openOwn(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  for (auto& e : schema) {
    if (e.type != "table" || !scratch) continue;
    std::optional<TableDef> def;
    auto own = ownTableSql(e.name);
    if (!own && !(def = known(e.name))) continue;
    if (auto made = Stmt::tryPrepare(scratch.get(), own ? *own : createTableSql(e.name, def->fields)); made && made->tryStep() == SQLITE_DONE)
      if (auto shape = storedShape(scratch.get(), e.name)) shapes[lower(e.name)] = std::move(*shape);
  }
  std::map<std::string, std::int64_t> rootOf;  // the roots whose records fit another table
  auto listedRoot = [&](const std::string& name) -> std::int64_t {
    for (auto& e : schema)
      if (e.type == "table" && lower(e.name) == name) return e.rootPage;
    return 0;
  };
  const auto held = treesByWhatTheyHold(reader, schema, shapes);
  for (auto& [name, holds] : held)
    if (!holds.copied.pages.empty()) copied[name] = holds.copied;
  for (auto& [name, holds] : held) {
    if (holds.foreign) fromPages.insert(name);
    if (holds.belongsTo.empty() || holds.belongsTo == name) continue;
    rootOf[holds.belongsTo] = listedRoot(name);
    fromPages.insert(name);
  }
  // Records that fill the fields of several tables alike go to the one of them whose own
  // listed root another table's records were found to fill.
  for (auto& [name, holds] : held) {
    if (!holds.belongsTo.empty() || holds.fits.size() < 2) continue;
    std::vector<std::string> lost;
    for (auto& candidate : holds.fits)
      if (!rootOf.count(candidate) &&
          std::any_of(rootOf.begin(), rootOf.end(), [&](auto& r) { return r.second == listedRoot(candidate); }))
        lost.push_back(candidate);
    if (lost.size() != 1) continue;
    rootOf[lost.front()] = listedRoot(name);
    fromPages.insert(name);
  }
  // A swap whose other b-tree tells nothing (no records, or records that fit the table
  // whose root was taken alike): the table whose listed root another table took is given
  // the one listed root no table took.
  std::vector<std::string> robbed;
  std::vector<std::pair<std::string, std::int64_t>> left;
  for (auto& e : schema) {
    if (e.type != "table") continue;
    const std::string name = lower(e.name);
    const bool taken = std::any_of(rootOf.begin(), rootOf.end(), [&](auto& r) { return r.first != name && r.second == e.rootPage; });
    if (!rootOf.count(name) && taken) robbed.push_back(name);
    if (rootOf.count(name) && rootOf[name] != e.rootPage && !taken) left.emplace_back(name, e.rootPage);
  }
  if (robbed.size() == 1 && left.size() == 1) {
    auto h = held.find(left.front().first);
    if (h != held.end() && (h->second.records == 0 ||
                            std::find(h->second.fits.begin(), h->second.fits.end(), robbed.front()) != h->second.fits.end())) {
      rootOf[robbed.front()] = left.front().second;
      fromPages.insert(robbed.front());
    }
  }
  for (auto& e : schema) {
    if (e.type != "table") continue;
    const std::string name = lower(e.name);
    if (auto moved = rootOf.find(name); moved != rootOf.end()) {
      e.rootPage = moved->second;
      fromPages.insert(name);
    } else if (fromPages.count(name) && std::any_of(rootOf.begin(), rootOf.end(), [&](auto& r) { return r.second == e.rootPage; })) {
      e.rootPage = 0;  // its root is another table's: its own pages are sought among those nothing leads to
    }
  }
  if (!rootOf.empty()) schemaDamaged = true;
  return fromPages;
}

// A table the program defines that a damaged list no longer names: made anew from its
// definition, its rows sought on the pages nothing leads to, and its loss told. So is the
// layer's own _dao_info, which every file of its making holds.
void addTablesTheListLost(std::vector<SchemaEntry>& schema, const KnownTables& known, const std::vector<std::string>& defined) {
  std::set<std::string> listed;
  for (auto& e : schema)
    if (e.type == "table") listed.insert(lower(e.name));
  for (const std::string& name : defined) {
    if (!listed.insert(lower(name)).second || isOwnTable(name)) continue;
    if (auto def = known(name)) schema.push_back(SchemaEntry{"table", name, name, createTableSql(name, def->fields), 0});
  }
  if (listed.insert(lower(kInfoTable)).second)
    schema.push_back(SchemaEntry{"table", kInfoTable, kInfoTable, *ownTableSql(kInfoTable), 0});
}

// The tables to rebuild, in the list's order, each name once: a list that names a table
// twice keeps its first entry. A list that gives none is refused.
void chooseTables(RepairRun& run) {
  std::set<std::string> tableNames;  // lower-case
  for (auto& e : run.schema)
    if (e.type == "table" && !istartsWith(e.name, "sqlite_") && tableNames.insert(lower(e.name)).second)
      run.tables.push_back(&e);
  if (run.tables.empty())
    fail(err::CannotRepair, "The structure of '" + run.path + "' cannot be read; it was left unchanged.");
}

}  // namespace dao::detail::repairing
