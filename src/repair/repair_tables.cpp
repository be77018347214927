// The rebuilt file, and each table's rows read through SQLite: the table made anew by the
// program's definition (or the layer's, or a plain stored one), its rows read in row-id
// order past any damage, and the rows its indexes list, which say what the file held.
#include "repair/repair_internal.h"
#include "dao/own_names.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace dao::detail::repairing {

namespace {

// Makes the table in the rebuilt file: by the layer's definition for its own tables, by
// the program's for a table it defines, otherwise by a stored definition that is one plain
// CREATE TABLE (anything else is refused, the file left unchanged). Sets `def` to the
// program's definition where it gives one, and `byProgram` where the rows are to be read
// from the pages by that definition. False for a table of the layer's it no longer keeps.
bool createRebuiltTable(RepairRun& run, const SchemaEntry* t, std::optional<TableDef>& def, bool& byProgram) {
  const std::string& name = t->name;
  const std::string& path = run.path;
  const auto& known = run.known;
  sqlite3* src = run.src.get();
  sqlite3* dst = run.dst.get();
  if (isOwnTable(name)) {
    // The rows an earlier repair set aside, with as many values as its table held.
    const std::optional<std::size_t> unplaced = iequals(name, kUnplacedTable) ? unplacedValues(src) : std::nullopt;
    auto sql = unplaced ? unplacedTableSql(*unplaced) : ownTableSql(name);
    if (!sql) return false;  // nothing the layer keeps
    exec(dst, *sql);
    // A b-tree of the layer's own table that holds another table's records (a leaf of
    // the clients written over its root) is read from its pages by the layer's
    // definition, as a table of the program's is: SQLite would read those records cut
    // to its fields.
    byProgram = run.fromPages.count(lower(name)) > 0;
  } else if (known && (def = known(name))) {
    // The program's definition, and any stored field it does not name (an old layout
    // that a conversion still reads), rebuilt from the field's type as the layer reads it;
    // where the stored definition does not hold together with the program's, the
    // program's alone, and the rows are read from the pages by it.
    std::vector<FieldDef> fields = def->fields;
    byProgram = run.fromPages.count(lower(name)) || !storedAsDefined(src, name, *def);
    if (!byProgram) try {
      for (auto& c : tableColumns(src, name))
        if (!def->field(c.name)) {
          FieldDef extra = c.def;
          extra.required = false;
          fields.push_back(extra);
        }
    } catch (const Error&) {
      // The stored fields cannot be read: the program's definition alone.
    }
    exec(dst, createTableSql(name, fields));
    storeFieldProps(dst, name, fields);
  } else {
    auto create = plainDefinition(dst, t->sql, "table");
    if (!create)
      fail(err::CannotRepair, "The structure of '" + path + "' cannot be rebuilt: the definition of table '" + name +
                                  "' is not one this program can take; it was left unchanged.");
    create->step();
    if (!tableExists(dst, name))
      fail(err::CannotRepair, "The structure of '" + path + "' cannot be rebuilt; it was left unchanged.");
  }
  return true;
}

// Reads the table's rows through SQLite, in row-id order past any damage (salvageRows), into
// the rebuilt file: the fields both files have, a row taken only where it fits the table,
// or where the table's read meets no damage and its b-tree is its own. Where the read met
// damage, the rows that did not fit are taken out again. Rows a table's definition says are
// read from its pages (`byProgram`) are not read here at all. `ownPages`: the table's
// b-tree is its own (tablesOnOwnPages).
RebuiltTable copyRowsThroughSqlite(RepairRun& run, const SchemaEntry* t, const std::optional<TableDef>& def, bool byProgram,
                                   bool ownPages) {
  const std::string& name = t->name;
  const std::int64_t budget = run.budget;
  sqlite3* src = run.src.get();
  sqlite3* dst = run.dst.get();
  // The fields both files have; the stored file's names where it can list them.
  std::vector<std::string> cols = storedColumns(dst, name), from = storedColumns(src, name);
  if (!from.empty() && !byProgram)
    cols.erase(std::remove_if(cols.begin(), cols.end(),
                              [&](const std::string& c) {
                                return std::none_of(from.begin(), from.end(), [&](auto& f) { return iequals(f, c); });
                              }),
               cols.end());
  std::string colList;
  for (auto& c : cols) colList += ", " + quoteIdent(c);
  Stmt ins(dst, "INSERT OR IGNORE" + rowInsertInto(name, cols));
  RebuiltTable table;
  table.entry = t;
  table.def = def;
  table.cols = cols;
  table.fits = shapeOver(dst, name, cols);
  table.byProgram = byProgram;
  TableRecovery& rec = table.rec;
  rec.table = name;
  rec.properties = iequals(name, kPropertiesTable);
  bool propsTable = iequals(name, kFieldPropsTable);
  std::vector<StoredValue> values(cols.size());
  std::int64_t left = budget;
  // The rows of another table's leaves written over leaves of its b-tree are that table's,
  // not this one's: not taken, and the rows they hid are told as lost.
  const auto copied = run.copiedLeaves.find(lower(name));
  const bool othersLeaves = copied != run.copiedLeaves.end();
  if (othersLeaves) table.othersLeaves = copied->second.pages;
  // A row that does not fit the table is kept only where the table's read meets no
  // damage and its b-tree is its own: such a row is what the file holds, not garbage,
  // whatever bytes its text holds.
  std::vector<std::int64_t> misfits;
  // SQLite reads a record by the stored definition: where that is not the program's,
  // the rows come from the pages alone.
  rec.readErrors = byProgram || othersLeaves || salvageRows(src, name, colList, left, [&](const Stmt& row) {
    if (propsTable && run.propsWritten(row.text(1))) return true;
    if (othersLeaves && copied->second.rows.count(row.int64(0))) return false;
    for (std::size_t i = 0; i < cols.size(); ++i) values[i] = storedValueOf(row, static_cast<int>(i) + 1);
    // SQLite fills the fields a record lacks from their defaults: a record that holds
    // nothing but blanks may be zeroed bytes or a page's header read as a cell, or come
    // from a damaged leaf's cells under a row id no row had. One of row id 0 is no row; another is kept, as a row that does not fit
    // is, only where the table's read meets no damage.
    const bool blank = blankValues(values);
    const bool fits = rowFits(table.fits, values) && !blank;
    if (!fits && !ownPages && !(blank && row.int64(0) != 0)) return false;
    for (int i = 0; i <= static_cast<int>(cols.size()); ++i) ins.bindColumnOf(i + 1, row, i);
    bool wrote = ins.tryStep() == SQLITE_DONE && sqlite3_changes(dst) > 0;
    ins.reset();
    if (wrote) table.written.insert(row.int64(0));
    if (wrote && !fits) misfits.push_back(row.int64(0));
    if (wrote && holdsClearedPage(values)) table.suspect.insert(row.int64(0));
    return wrote;  // a refused row is left out
  });
  if (rec.readErrors && !misfits.empty()) {
    Stmt drop(dst, "DELETE FROM " + quoteIdent(name) + " WHERE rowid = ?");
    for (std::int64_t id : misfits) {
      drop.bindInt64(1, id);
      drop.tryStep();
      drop.reset();
      table.written.erase(id);
    }
  }
  rec.reads = budget - left;
  table.damaged = rec.readErrors;
  return table;
}

// The rows the table's indexes list: what the file says existed, whatever its pages. An
// index is taken only where it reads to its end without an error.
void listIndexedRows(RepairRun& run, RebuiltTable& table, bool ownPages) {
  const std::string& name = table.entry->name;
  TableRecovery& rec = table.rec;
  sqlite3* src = run.src.get();
  for (auto& e : run.schema) {
    if (e.type != "index" || !iequals(e.table, name)) continue;
    if (auto entries = entriesOfIndex(src, name, e.name)) {
      // An index that shares no row with a table whose b-tree is its own and read whole
      // without damage is no index of it: a page of another index written over its root.
      const auto& ids = entries->byRowid;
      if (ownPages && !rec.readErrors && !ids.empty() &&
          std::none_of(ids.begin(), ids.end(), [&](auto& id) { return table.written.count(id.first) > 0; }))
        continue;
      for (auto& [id, values] : ids) table.listed.insert(id);
      table.listedWhole = true;
      table.indexes.push_back(std::move(*entries));
    }
  }
}

}  // namespace

// The rebuilt file is a new, empty file of the program's own making, with the master's
// permissions; what an interrupted repair left is the start-up's to tidy. It is nobody's
// until it takes the master's name, and is forced to the disk whole before that
// (RenameRecord::write): its own commit keeps its journal in memory and waits for no disk,
// and a stop before the rename leaves a scratch file the start removes.
void openRebuiltFile(RepairRun& run) {
  {
    struct stat sb;
    const unsigned mode = ::stat(run.canon.c_str(), &sb) == 0 ? (sb.st_mode & 0777) : 0600;
    createFileBeside(run.canon, mode, run.rebuiltFile.path);
  }
  const std::string& rebuilt = run.rebuiltFile.path;
  if (!rebuilt.empty()) run.dst = openOwn(rebuilt, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW);
  if (!run.dst) fail(err::CannotRepair, "No repaired copy of '" + run.path + "' could be written; it was left unchanged.");
  exec(run.dst.get(), "PRAGMA journal_mode = MEMORY");
  exec(run.dst.get(), "PRAGMA synchronous = OFF");
}

// Every table to rebuild, made anew in the rebuilt file (in one transaction, committed once
// every pass is done) with the rows SQLite still reads of it and the rows its indexes list.
void copyTablesThroughSqlite(RepairRun& run) {
  const std::set<std::string> soundTrees = tablesOnOwnPages(run.pages.of(run.pagesOf), run.schema);
  exec(run.dst.get(), "BEGIN");
  for (const SchemaEntry* t : run.tables) {
    std::optional<TableDef> def;
    bool byProgram = false;
    if (!createRebuiltTable(run, t, def, byProgram)) continue;
    const bool ownPages = soundTrees.count(lower(t->name)) > 0;
    RebuiltTable table = copyRowsThroughSqlite(run, t, def, byProgram, ownPages);
    listIndexedRows(run, table, ownPages);
    run.copied.push_back(std::move(table));
  }
}

}  // namespace dao::detail::repairing
