// The rows on the pages of the file that SQLite no longer reaches, written into the
// rebuilt tables: the page scan (recoverFromPages) finds them, and here each is written
// by the fields the rebuilt table has, over a row a damaged page gave where it comes from
// an intact page, and kept as damaged where an index read whole contradicts it.
#include "repair/repair_internal.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dao::detail::repairing {

// Rows on sound pages that a damaged b-tree no longer leads to, whatever else is damaged:
// a page is taken only for the one damaged table its rows fit. A row SQLite read from a
// page the scan gives another table is taken out of the table it was read into (`disown`).
void copyRowsFromPages(RepairRun& run) {
  sqlite3* dst = run.dst.get();
  // One statement for each table and number of values, with the positions of the values
  // whose fields the rebuilt table has and the shape of those fields there.
  struct PageInsert {
    Stmt st, replace;
    std::vector<std::size_t> at;
    StoredShape fits;
    // The row the rebuilt table holds under a row id, where the values fill every field
    // the table was written with: a row that holds the same values then stays as it is
    // when written again.
    std::optional<Stmt> held;
  };
  std::vector<StoredValue> there;
  std::map<std::pair<const RebuiltTable*, std::size_t>, PageInsert> inserts;
  std::vector<StoredValue> picked;
  std::optional<std::size_t> unplacedFields;  // the value fields of kUnplacedTable, once it is there
  auto disown = [&](RebuiltTable& r, const StoredShape& shape, const StoredRow& row) {
    if (!r.written.count(row.rowid)) return;
    // SQLite read the record by the damaged table's fields, position for position.
    std::string where = "rowid = ?";
    std::vector<const StoredValue*> bound;
    for (std::size_t j = 0; j < row.values.size() && j < shape.names.size(); ++j) {
      if (static_cast<int>(j) == shape.rowidField ||
          std::none_of(r.cols.begin(), r.cols.end(), [&](auto& c) { return iequals(c, shape.names[j]); }))
        continue;
      where += " AND " + quoteIdent(shape.names[j]) + " IS ?";
      bound.push_back(&row.values[j]);
    }
    auto st = Stmt::tryPrepare(dst, "DELETE FROM " + quoteIdent(r.rec.table) + " WHERE " + where);
    if (!st) return;
    st->bindInt64(1, row.rowid);
    for (std::size_t k = 0; k < bound.size(); ++k) st->bindStored(static_cast<int>(k) + 2, *bound[k]);
    if (st->tryStep() == SQLITE_DONE && sqlite3_changes(dst) > 0) r.written.erase(row.rowid);
  };
  recoverFromPages(run.pages.of(run.pagesOf), run.originalFree, run.originalFreeWhole, run.src.get(), dst, run.schema, run.copied, [&](RebuiltTable& r, const StoredShape& shape, const StoredRow& row, bool intact) {
    const auto& values = row.values;
    if (iequals(r.rec.table, kFieldPropsTable) && values[0].cls == StoredValue::Class::Text && run.propsWritten(values[0].bytes))
      return;
    auto key = std::make_pair(static_cast<const RebuiltTable*>(&r), values.size());
    auto found = inserts.find(key);
    if (found == inserts.end()) {
      std::vector<std::size_t> at;
      std::vector<std::string> names;
      for (std::size_t j = 0; j < values.size(); ++j)
        if (std::any_of(r.cols.begin(), r.cols.end(), [&](auto& c) { return iequals(c, shape.names[j]); })) {
          at.push_back(j);
          names.push_back(shape.names[j]);
        }
      const std::string into = rowInsertInto(r.rec.table, names);
      Stmt st(dst, "INSERT OR IGNORE" + into), replace(dst, "INSERT OR REPLACE" + into);
      std::string list;
      for (const std::string& n : names) list += (list.empty() ? "" : ", ") + quoteIdent(n);
      std::optional<Stmt> held = names.size() == r.cols.size() && !names.empty()
                                     ? Stmt::tryPrepare(dst, "SELECT " + list + " FROM " + quoteIdent(r.rec.table) + " WHERE rowid = ?")
                                     : std::nullopt;
      found = inserts.emplace(key, PageInsert{std::move(st), std::move(replace), std::move(at), shapeOver(dst, r.rec.table, names), std::move(held)}).first;
    }
    auto& [ignore, replace, at, fits, held] = found->second;
    picked.clear();
    for (std::size_t j : at) {
      StoredValue v = values[j];
      if (static_cast<int>(j) == shape.rowidField && v.cls == StoredValue::Class::Null) {
        v.cls = StoredValue::Class::Integer;
        v.integer = row.rowid;
      }
      picked.push_back(std::move(v));
    }
    if (!rowFits(fits, picked, intact)) {
      r.damaged = true;
      return;
    }
    // A row whose keyed values an index read whole contradicts (it lists the row id under
    // other values) is a stale copy or a damaged row, even on a page that reads whole:
    // kept only where nothing better comes, as damaged.
    const bool contradicted = std::any_of(r.indexes.begin(), r.indexes.end(), [&](const IndexEntries& idx) {
                                return idx.byRowid.count(row.rowid) && !agreesWithIndex(idx, row.rowid, fits.names, picked);
                              });
    const bool doubtful = contradicted || holdsClearedPage(picked);
    if (contradicted) r.damaged = true;
    // A row of an intact page in its tree takes its row id from a row a damaged page gave;
    // a row nothing speaks against, from a row kept as damaged.
    const bool written = r.written.count(row.rowid) > 0;
    const bool over = written && !doubtful && ((intact && !r.intact.count(row.rowid)) || r.suspect.count(row.rowid));
    // A row the rebuilt table holds already under its row id stays, and the rebuilt file
    // is not asked to refuse it: most rows the scan finds are those SQLite read.
    if (written && !over) return;
    // Nor is a row written again that the rebuilt table holds exactly as the page gives it
    // (as a rule, SQLite read it from this very page): only what its writing would tell
    // is noted.
    if (over && held) {
      held->bindInt64(1, row.rowid);
      there.clear();
      if (held->tryStep() == SQLITE_ROW)
        for (std::size_t k = 0; k < picked.size(); ++k) there.push_back(storedValueOf(*held, static_cast<int>(k)));
      held->reset();
      if (there.size() == picked.size() && sameValues(there, picked)) {
        if (intact) r.intact.insert(row.rowid);
        r.suspect.erase(row.rowid);
        return;
      }
    }
    Stmt& st = over ? replace : ignore;
    st.bindInt64(1, row.rowid);
    for (std::size_t k = 0; k < picked.size(); ++k) st.bindStored(static_cast<int>(k) + 2, picked[k]);
    if (st.tryStep() == SQLITE_DONE && sqlite3_changes(dst) > 0) {
      r.written.insert(row.rowid);
      if (intact) r.intact.insert(row.rowid);
      if (doubtful) r.suspect.insert(row.rowid);
      else r.suspect.erase(row.rowid);  // a row in its place from another page
    }  // a refused row is left out
    st.reset();
  }, disown, [&](const std::vector<std::string>& tables, const StoredRow& row) {
    // Kept from an earlier repair, or made on the first such row; a field added for each
    // value a wider record brings.
    if (!unplacedFields) unplacedFields = unplacedValues(dst);
    if (!unplacedFields) {
      auto made = Stmt::tryPrepare(dst, unplacedTableSql(row.values.size()));
      if (!made || made->tryStep() != SQLITE_DONE) return;
      unplacedFields = row.values.size();
    }
    while (*unplacedFields < row.values.size()) {
      const std::string field = quoteIdent("value" + std::to_string(*unplacedFields + 1));
      auto made = Stmt::tryPrepare(dst, std::string("ALTER TABLE ") + quoteIdent(kUnplacedTable) + " ADD COLUMN " + field);
      if (!made || made->tryStep() != SQLITE_DONE) return;
      ++*unplacedFields;
    }
    std::string names, fields = "tables, row", marks = "?, ?";
    for (const std::string& t : tables) names += (names.empty() ? "" : ", ") + t;
    for (std::size_t k = 0; k < row.values.size(); ++k) {
      fields += ", " + quoteIdent("value" + std::to_string(k + 1));
      marks += ", ?";
    }
    auto st = Stmt::tryPrepare(dst, std::string("INSERT INTO ") + quoteIdent(kUnplacedTable) + " (" + fields + ") VALUES (" + marks + ")");
    if (!st) return;
    st->bindText(1, names);
    st->bindInt64(2, row.rowid);
    for (std::size_t k = 0; k < row.values.size(); ++k) st->bindStored(static_cast<int>(k) + 3, row.values[k]);
    st->tryStep();  // a row the rebuilt file refuses is not counted: the table's count tells what it holds
  }, run.everyPageRead);
}

}  // namespace dao::detail::repairing

