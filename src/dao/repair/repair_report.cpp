// The account of a repair: what each table recovered against what its indexes and pages
// say existed.
#include "dao/repair/repair_internal.h"

namespace dao::detail::repairing {

void settleAccounts(sqlite3* dst, std::vector<RebuiltTable>& tables) {
  // A damaged table's rows that an index read whole does not list: the index says they do
  // not exist (a damaged b-tree led the read into a freed page of deleted rows).
  for (RebuiltTable& r : tables) {
    if (!r.damaged || !r.listedWhole) continue;
    std::vector<std::int64_t> unlisted;
    for (std::int64_t id : r.written)
      if (!r.listed.count(id)) unlisted.push_back(id);
    if (unlisted.empty()) continue;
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
    std::set<std::int64_t> existed = r.written;
    existed.insert(r.listed.begin(), r.listed.end());
    // An index read whole tells it better: a redirected pointer may lead to a freed leaf.
    if (r.leavesWhole && !r.listedWhole) existed.insert(r.onLeaves.begin(), r.onLeaves.end());
    r.rec.before = !r.rec.readErrors || r.listedWhole || r.leavesWhole ? static_cast<std::int64_t>(existed.size()) : -1;
  }
}

}  // namespace dao::detail::repairing
