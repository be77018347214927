// The account of a repair: what each table recovered against what its indexes and pages
// say existed.
#include "repair/repair_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace dao::detail::repairing {

std::string keyText(const StoredValue& v) {
  using C = StoredValue::Class;
  if (v.cls == C::Integer) return std::to_string(v.integer);
  // A client's number kept as a double is named as the whole number it is.
  if (v.cls == C::Real) {
    if (v.real == std::floor(v.real) && std::fabs(v.real) < 1e15) return std::to_string(static_cast<std::int64_t>(v.real));
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", v.real);
    return text;
  }
  if (v.cls == C::Text) return v.bytes;
  return {};
}

std::string keyListed(const RebuiltTable& r, std::int64_t rowid) {
  if (!r.def || r.def->indexes.empty() || r.def->indexes.front().fields.empty()) return {};
  const std::string& key = r.def->indexes.front().fields.front();
  for (const IndexEntries& idx : r.indexes) {
    const auto field = std::find_if(idx.fields.begin(), idx.fields.end(), [&](const std::string& f) { return iequals(f, key); });
    const auto listed = idx.byRowid.find(rowid);
    if (field == idx.fields.end() || listed == idx.byRowid.end()) continue;
    const auto at = static_cast<std::size_t>(field - idx.fields.begin());
    if (at < listed->second.size()) return keyText(listed->second[at]);
  }
  return {};
}

void settleAccounts(sqlite3* dst, std::vector<RebuiltTable>& tables, bool everyPageRead) {
  // A damaged table's rows that an index read whole does not list: the index says they do
  // not exist (a damaged b-tree led the read into a freed page of deleted rows). A row its
  // table's own b-tree gives whole (`intact`) is kept all the same: there the index is the
  // damaged side, and an entry of it that no row holds, under the very values of such a
  // row, is that row's entry under a damaged row id, no row lost.
  for (RebuiltTable& r : tables) {
    if (!r.damaged || !r.listedWhole) continue;
    std::vector<std::int64_t> unlisted;
    for (std::int64_t id : r.written)
      if (!r.listed.count(id)) unlisted.push_back(id);
    if (unlisted.empty()) continue;
    // A row whose row id lost one byte in its cell, where the indexes list the real one,
    // not read, under the very values the row holds: the row goes back under its row id.
    std::vector<std::string> keyed;
    for (auto& idx : r.indexes)
      for (auto& f : idx.fields)
        if (std::none_of(keyed.begin(), keyed.end(), [&](auto& k) { return iequals(k, f); })) keyed.push_back(f);
    std::string cols;
    for (auto& f : keyed) cols += (cols.empty() ? "" : ", ") + quoteIdent(f);
    auto valuesOf = cols.empty() ? std::nullopt : Stmt::tryPrepare(dst, "SELECT " + cols + " FROM " + quoteIdent(r.entry->name) + " WHERE rowid = ?");
    auto move = Stmt::tryPrepare(dst, "UPDATE " + quoteIdent(r.entry->name) + " SET rowid = ? WHERE rowid = ?");
    for (std::int64_t& id : unlisted) {
      if (!valuesOf || !move) break;
      valuesOf->reset();
      valuesOf->bindInt64(1, id);
      if (valuesOf->tryStep() != SQLITE_ROW) continue;
      std::vector<StoredValue> values;
      for (std::size_t k = 0; k < keyed.size(); ++k) values.push_back(storedValueOf(*valuesOf, static_cast<int>(k)));
      std::vector<std::int64_t> real, entries;
      for (std::int64_t listed : r.listed)
        if (!r.written.count(listed) &&
            std::all_of(r.indexes.begin(), r.indexes.end(), [&](auto& idx) { return agreesWithIndex(idx, listed, keyed, values); }))
          (oneByteApart(id, listed) ? real : entries).push_back(listed);
      if (real.size() != 1) {
        if (r.intact.count(id) && real.empty() && entries.size() == 1) r.listed.erase(entries.front());
        continue;
      }
      move->reset();
      move->bindInt64(1, real.front());
      move->bindInt64(2, id);
      if (move->tryStep() != SQLITE_DONE || sqlite3_changes(dst) != 1) continue;
      r.written.erase(id);
      r.written.insert(real.front());
      if (r.suspect.erase(id)) r.suspect.insert(real.front());
      id = real.front();  // listed now: not dropped below
    }
    unlisted.erase(std::remove_if(unlisted.begin(), unlisted.end(),
                                  [&](std::int64_t id) { return r.listed.count(id) > 0 || r.intact.count(id) > 0; }),
                   unlisted.end());
    Stmt drop(dst, "DELETE FROM " + quoteIdent(r.entry->name) + " WHERE rowid = ?");
    for (std::int64_t id : unlisted) {
      drop.bindInt64(1, id);
      if (drop.tryStep() == SQLITE_DONE) r.written.erase(id);
      drop.reset();
    }
  }

  // What was recovered, against what the indexes and the table's leaves say existed. The
  // count holds only where it is known: when the table met no damage, an index read whole,
  // or its b-tree walks whole with every leaf read whole.
  for (RebuiltTable& r : tables) {
    r.rec.recovered = static_cast<std::int64_t>(r.written.size());
    r.rec.readErrors = r.damaged || r.fallsShort();
    const Arena scratch = newArena();
    RowIds existed(r.written, scratch.get());
    existed.insert(r.listed.begin(), r.listed.end());
    // An index read whole tells it better: a redirected pointer may lead to a freed leaf.
    const bool byLeaves = r.leavesWhole && !r.listedWhole;
    if (byLeaves) existed.insert(r.onLeaves.begin(), r.onLeaves.end());
    // The cells a cut took with their row ids are rows too, less those read from elsewhere
    // within their leaf's keys.
    std::size_t cut = 0;
    if (byLeaves && r.cutOnLeaves > 0) {
      const std::size_t elsewhere = static_cast<std::size_t>(std::count_if(r.written.begin(), r.written.end(), [&](std::int64_t id) {
        return r.cutLeafKeys.holds(id) && !r.onLeaves.count(id);
      }));
      cut = r.cutOnLeaves > elsewhere ? r.cutOnLeaves - elsewhere : 0;
    }
    r.rec.before =
        !r.rec.readErrors || r.listedWhole || r.leavesWhole || everyPageRead ? static_cast<std::int64_t>(existed.size() + cut) : -1;
    // The rows lost that an index lists: named by what it lists of them.
    for (std::int64_t id : r.listed)
      if (!r.written.count(id)) r.rec.lostRows.push_back({id, keyListed(r, id), {}});
  }
}

}  // namespace dao::detail::repairing
