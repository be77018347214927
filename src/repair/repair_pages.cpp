// Rows read from a damaged file's pages themselves, where a damaged b-tree no longer leads
// SQLite to them, and the tables whose pages are their own.
#include "repair/repair_internal.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <tuple>

namespace dao::detail::repairing {

namespace {

// A table without row ids keeps its rows in an index b-tree, never on a table-leaf page.
bool withoutRowid(const std::string& sql) {
  auto words = scanTopLevel(sql).words;
  for (std::size_t i = 0; i + 1 < words.size(); ++i)
    if (words[i].first == "WITHOUT" && words[i + 1].first == "ROWID") return true;
  return false;
}

}  // namespace

bool recordAsWritten(const StoredShape& shape, const std::vector<StoredValue>& values) {
  if (values.size() > shape.classes.size()) return false;
  for (std::size_t j = 0; j < values.size(); ++j)
    if (!(classesAsWritten(shape.classes[j]) & classBit(values[j].cls))) return false;
  return true;
}

bool sameValues(const std::vector<StoredValue>& a, const std::vector<StoredValue>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), sameStoredValue);
}

namespace {

// A damaged table that could own a table-leaf page nothing else owns.
struct PageOwner {
  StoredShape shape;
  RebuiltTable* rebuilt = nullptr;  // null for a table the repair does not rebuild
  std::vector<bool> reached;        // the pages its damaged b-tree leads to
  std::vector<PageReader::KeyRange> ranges;  // the row ids its keys bound each page to
};

// The row a cell whose record does not decode is kept as: its record read with one byte of
// its header mended, in every way that fills the table's fields and the record's bytes
// exactly with values that fit the table, texts as written, and agree with every index
// entry of its row. Where two or more bytes were damaged, the true record is none of those
// readings, and one of them may still hold together: a reading is taken only where it is
// the only one (or every one reads the same), and then only as far as nothing else in the
// file speaks against it. Where they read otherwise, no field of theirs is taken: the row
// keeps only the values its index entries give, every other field left empty and named
// in `unread`. Nothing where no field is read, nor for a table the caller keys (a
// client's number) where the key is not read.
std::optional<MendedRecord> readMendedRecord(const RebuiltTable& r, const StoredShape& shape, const MisreadCell& cell) {
  const std::vector<std::string>& names = shape.names;
  std::vector<const IndexEntries*> listing;
  for (const IndexEntries& idx : r.indexes)
    if (idx.byRowid.count(cell.rowid)) listing.push_back(&idx);
  auto read = readWithOneHeaderByteMended(cell.payload, names.size(), [&](const std::vector<StoredValue>& v) {
    return rowFits(shape, v) && textsAsWritten(shape, v) &&
           std::all_of(listing.begin(), listing.end(), [&](const IndexEntries* idx) { return agreesWithIndex(*idx, cell.rowid, names, v); });
  });
  if (!read) return std::nullopt;
  const auto fieldOf = [&](const std::string& name) {
    return static_cast<std::size_t>(std::find_if(names.begin(), names.end(), [&](auto& f) { return iequals(f, name); }) - names.begin());
  };
  if (!read->unread.empty()) {
    MendedRecord given{std::vector<StoredValue>(names.size()), {}};
    std::vector<bool> confirmed(names.size());
    for (const IndexEntries* idx : listing) {
      const auto& listed = idx->byRowid.at(cell.rowid);
      for (std::size_t k = 0; k < idx->fields.size() && k < listed.size(); ++k)
        if (const std::size_t j = fieldOf(idx->fields[k]); j < names.size()) {
          given.values[j] = listed[k];
          confirmed[j] = true;
        }
    }
    for (std::size_t j = 0; j < names.size(); ++j)
      if (!confirmed[j]) given.unread.push_back(j);
    if (given.unread.size() == names.size()) return std::nullopt;
    read = std::move(given);
  }
  if (r.def && !r.def->indexes.empty() && !r.def->indexes.front().fields.empty())
    if (const std::size_t key = fieldOf(r.def->indexes.front().fields.front());
        key < names.size() && read->values[key].cls == StoredValue::Class::Null)
      return std::nullopt;
  return read;
}

}  // namespace

// The rows SQLite no longer reaches, or reaches wrongly, because a page of a damaged
// table's b-tree is damaged, read from the table-leaf pages themselves. A table is damaged
// when its b-tree cannot be walked whole, its read met damage, its indexes list rows the
// read did not reach, or its stored definition is not the program's. A page is taken for a
// damaged table only when no sound table's or index's b-tree holds it and it is not on the
// freelist (no deleted row comes back), and its records fit the damaged table whose own
// b-tree leads to it, or else fit exactly one damaged table: a page two tables could own is
// nobody's; a page of which one table fits most cells, more than half, and no other as
// many, is that table's. Of a damaged page, each cell that reads whole and fits is taken on
// its own. The pages of a damaged table's own b-tree are read again this way. The freed
// pages the freelist names, as far as it reads, are never taken; where it cannot be read
// whole, a page nothing leads to is taken for a table the program defines as for any, and
// for another table only when an index of the table lists every row on it. A page past the header's page count is read only when a b-tree or the
// freelist leads past it (the count is then the damaged thing): pages appended after it
// are no part of the database. When a damaged table's fields are unknown, no page can be
// told apart and none is taken. `insert` writes one row into its table. A damaged b-tree
// may also lead SQLite into a page of another table or of the freelist: the rows the
// salvage read there are not the damaged table's, and `disown` takes each back out.
void recoverFromPages(PageReader* reader, const std::vector<bool>& alsoFree, bool alsoFreeWhole, sqlite3* src,
                      sqlite3* dst, const std::vector<SchemaEntry>& schema, std::vector<RebuiltTable>& rebuilt,
                      const std::function<void(RebuiltTable&, const StoredShape&, const StoredRow&, bool)>& insert,
                      const std::function<void(RebuiltTable&, const StoredShape&, const StoredRow&)>& disown,
                      const std::function<void(const std::vector<std::string>&, const StoredRow&)>& keepUnplaced,
                      bool& everyPageRead) {
  everyPageRead = false;
  if (!reader || reader->textEncoding() != SQLITE_UTF8) return;  // this layer writes UTF-8 files only
  reader->newPass();
  const std::size_t slots = std::size_t(reader->pageCount()) + 1;
  std::vector<bool> taken(slots);
  // The list of tables as far as it walks: a page of a table it no longer names is told
  // apart by the fit of its rows like any other.
  reader->walkTree(1, taken);
  // The freed pages the freelist names, as far as it reads, are nobody's. Where it cannot
  // be read whole (a file cut short, a damaged trunk), a page nothing leads to may be a
  // freed one it no longer names: it is taken for a table the program defines when its
  // cells fit that table, for any other table only when an index lists every row on it or
  // the table's own b-tree leads to it (as SQLite's own read of that table would).
  std::vector<bool> free(slots);
  const bool freeKnown = reader->markFreePages(free) && alsoFreeWhole;
  for (std::size_t n = 0; n < slots && n < alsoFree.size(); ++n)
    if (alsoFree[n]) free[n] = true;
  // A freelist that does not read whole (a trunk that loops or names what no trunk holds)
  // may name live pages: a page it names is judged by what it holds, taken only where an
  // index read whole lists every row on it (a freed page's deleted rows no index lists).
  std::vector<bool> namedByBrokenList(slots);
  for (std::size_t n = 0; n < slots; ++n)
    if (free[n]) (freeKnown ? taken : namedByBrokenList)[n] = true;
  std::vector<PageOwner> owners;
  // What of the file the repair has read: the pages of the damaged tables' b-trees that walk
  // whole, and the leaves whose every row went into a table.
  std::vector<bool> walkedWhole(slots), placed(slots);
  bool everyWalkWhole = true;
  for (auto& e : schema) {
    auto r = std::find_if(rebuilt.begin(), rebuilt.end(), [&](const RebuiltTable& t) { return t.entry == &e; });
    // A table the list no longer names has no b-tree to walk; any other entry without a
    // root page is a view or a trigger.
    const bool unlisted = e.rootPage <= 0 && e.type == "table" && r != rebuilt.end();
    if (e.rootPage <= 0 && !unlisted) continue;
    std::vector<bool> mine(slots);
    std::vector<PageReader::KeyRange> ranges(slots);
    bool whole = !unlisted && e.rootPage <= UINT32_MAX && reader->walkTree(static_cast<std::uint32_t>(e.rootPage), mine, &ranges);
    bool damaged = e.type == "table" && (!whole || (r != rebuilt.end() && (r->damaged || r->fallsShort())));
    if (damaged && !whole && !unlisted) everyWalkWhole = false;
    if (damaged && whole)
      for (std::size_t n = 0; n < slots; ++n)
        if (mine[n]) walkedWhole[n] = true;
    if (whole && !damaged) {
      for (std::size_t n = 0; n < slots; ++n)
        if (mine[n]) taken[n] = true;
    }
    if (!damaged || withoutRowid(e.sql)) continue;
    if (r != rebuilt.end()) {
      r->damaged = true;
      r->leavesWhole = whole;  // until a leaf of it does not read whole
    }
    // The fields as the file stores them; the table as rebuilt where SQLite cannot read its
    // definition or it is not the program's.
    auto shape = r != rebuilt.end() && r->byProgram ? std::nullopt : storedShape(src, e.name);
    if (!shape && r != rebuilt.end()) shape = storedShape(dst, e.name);
    if (!shape) return;
    owners.push_back({std::move(*shape), r != rebuilt.end() ? &*r : nullptr, std::move(mine), std::move(ranges)});
  }
  if (std::none_of(owners.begin(), owners.end(), [](const PageOwner& o) { return o.rebuilt; })) return;

  // The pages past the header's page count, unless something of the database leads there.
  std::uint32_t last = reader->pageCount();
  if (const std::uint32_t stated = reader->statedPageCount(); stated > 0 && stated < last) {
    bool ledPast = false;
    for (std::size_t n = stated + 1; n < slots && !ledPast; ++n)
      ledPast = taken[n] || std::any_of(owners.begin(), owners.end(), [&](const PageOwner& o) { return o.reached[n]; });
    if (!ledPast) last = stated;
  }

  const std::vector<bool> none(slots);  // no page kept out of an overflow chain
  // On a leaf a damaged table's b-tree leads to, a record of none of the tables whose
  // b-trees lead there as written (a type's byte changed, SQLite reading it all the same)
  // is read as one whose header does not hold together: mended, or not taken. A page
  // nothing of theirs leads to keeps its records as they decode (another table's, rows
  // set aside).
  std::uint32_t leaf = 0;
  const std::function<bool(const std::vector<StoredValue>&)> asWritten = [&](const std::vector<StoredValue>& values) {
    return std::any_of(owners.begin(), owners.end(),
                       [&](const PageOwner& o) { return o.rebuilt && o.reached[leaf] && recordAsWritten(o.shape, values); });
  };
  for (auto& o : owners) {
    if (!o.rebuilt) continue;
    for (std::uint32_t n = 1; n <= last; ++n) {
      if (!o.reached[n] || !(taken[n] || namedByBrokenList[n])) continue;
      // A page of it another b-tree or the freelist holds: what SQLite read there goes,
      // and comes back below where the page is judged the table's.
      o.rebuilt->leavesWhole = false;
      if (auto rows = reader->tableLeafRows(n, none))
        for (auto& row : *rows) disown(*o.rebuilt, o.shape, row);
    }
  }

  // The pages a broken freelist names come last: a live page of the same rows is the
  // better one, and they are taken only for rows no other page gave.
  for (int sweep = 0; sweep < 2; ++sweep)
  for (std::uint32_t n = 2; n <= last; ++n) {
    if (taken[n] || namedByBrokenList[n] != (sweep == 1)) continue;
    leaf = n;
    const bool ledTo = std::any_of(owners.begin(), owners.end(), [&](const PageOwner& o) { return o.rebuilt && o.reached[n]; });
    auto cells = reader->tableLeafCells(n, taken, nullptr, ledTo ? &asWritten : nullptr);
    // A leaf whose records are not, for the most part, of those tables as written is
    // another table's (copied over theirs): its records as they decode.
    if (ledTo && cells && cells->rows.size() <= cells->misread.size()) cells = reader->tableLeafCells(n, taken);
    if (!cells) continue;  // an interior page, or no page of a table
    const std::vector<StoredRow>& rows = cells->rows;
    placed[n] = rows.empty() && cells->whole;
    // How many of the page's rows fit each table's shape, counted once for the page.
    std::vector<std::optional<std::size_t>> fitCounts(owners.size());
    auto fitting = [&](const PageOwner& o) {
      std::optional<std::size_t>& count = fitCounts[static_cast<std::size_t>(&o - owners.data())];
      if (o.rebuilt && o.rebuilt->othersLeaves.count(n)) count = 0;  // another table's leaf in its b-tree
      if (!count)
        count = static_cast<std::size_t>(
            std::count_if(rows.begin(), rows.end(), [&](const StoredRow& row) { return rowFits(o.shape, row.values); }));
      return *count;
    };
    // A leaf of a b-tree that walks whole tells the row ids it holds while it reads whole
    // within the bounds the tree's keys give it, and is the table's (rows of it fit; an
    // empty one holds none, and so does one whose content area is empty, whatever its
    // count): a redirected pointer may lead to a leaf of another table. A leaf a cut took
    // cells of still tells how many it held.
    for (auto& o : owners) {
      if (!o.reached[n] || !o.rebuilt || !o.rebuilt->leavesWhole) continue;
      const auto inBounds = [&](std::int64_t id) { return o.ranges[n].holds(id); };
      const bool told = (cells->whole || cells->holdsNone || cells->wholeButCut || cells->wholeButMisread) &&
                        (rows.empty() || fitting(o) > 0) &&
                        std::all_of(rows.begin(), rows.end(), [&](const StoredRow& row) { return inBounds(row.rowid); }) &&
                        std::all_of(cells->pastEnd.begin(), cells->pastEnd.end(), inBounds) &&
                        std::all_of(cells->misread.begin(), cells->misread.end(), [&](const MisreadCell& m) { return inBounds(m.rowid); });
      if (!told) {
        o.rebuilt->leavesWhole = false;
        continue;
      }
      for (auto& row : rows) o.rebuilt->onLeaves.insert(row.rowid);
      o.rebuilt->onLeaves.insert(cells->pastEnd.begin(), cells->pastEnd.end());
      for (const MisreadCell& m : cells->misread) o.rebuilt->onLeaves.insert(m.rowid);
      if (cells->pastEndUnnamed > 0) {
        o.rebuilt->cutOnLeaves = cells->pastEndUnnamed;
        o.rebuilt->cutLeafKeys = o.ranges[n];
      }
    }
    if (rows.empty()) continue;
    // A whole page of the rows an earlier repair set aside (kUnplacedTable) that nothing
    // leads to, where the list of tables that named their table was lost: each row names
    // tables of this file it could belong to, then its row id and its values. Where it is
    // no freed page, they are set aside again as they were.
    const auto setAside = [&](const StoredRow& row) {
      std::vector<std::string> tables;
      const auto& v = row.values;
      if (v.size() < 2 || v[0].cls != StoredValue::Class::Text || v[1].cls != StoredValue::Class::Integer) return tables;
      for (std::size_t at = 0; at <= v[0].bytes.size();) {
        const std::size_t end = std::min(v[0].bytes.find(", ", at), v[0].bytes.size());
        tables.push_back(v[0].bytes.substr(at, end - at));
        at = end + 2;
      }
      const bool named = tables.size() >= 2 && std::all_of(tables.begin(), tables.end(), [&](const std::string& t) {
                           return std::any_of(schema.begin(), schema.end(), [&](const SchemaEntry& e) {
                             return e.type == "table" && !isOwnTable(e.name) && e.name == t;
                           });
                         });
      if (!named) tables.clear();
      return tables;
    };
    if (cells->whole && freeKnown && sweep == 0 && std::none_of(owners.begin(), owners.end(), [&](const PageOwner& o) { return o.reached[n]; }) &&
        std::all_of(rows.begin(), rows.end(), [&](const StoredRow& row) { return !setAside(row).empty(); })) {
      for (auto& row : rows) {
        keepUnplaced(setAside(row), StoredRow{row.values[1].integer, {row.values.begin() + 2, row.values.end()}, {}});
        for (std::uint32_t p : row.overflow) placed[p] = true;
      }
      placed[n] = true;
      continue;
    }
    // The page of the damaged table whose own b-tree leads to it, where rows of it fit that
    // table (the cells that read whole and fit, each on its own); otherwise, of the one damaged table its rows fit: all of them on a page that reads
    // whole, on a damaged one those that read whole, those its pointers lead to ascending as a
    // leaf keeps them and none sharing a row id. A page two tables could own is nobody's.
    const PageOwner* owner = nullptr;
    int owners_ = 0;
    for (auto& o : owners)
      if (o.reached[n] && fitting(o) > 0) {
        owner = &o;
        ++owners_;
      }
    const bool leadsTo = owners_ > 0;
    if (!leadsTo) {
      // The cells the pointers lead to ascend as a leaf keeps them; a cell found where its
      // lost pointer once led has its own place among them, so the row ids of all of them
      // are only distinct.
      const auto byPointer = rows.begin() + static_cast<std::ptrdiff_t>(cells->listed);
      const bool ascending = std::adjacent_find(rows.begin(), byPointer, [](const StoredRow& a, const StoredRow& b) {
                               return a.rowid >= b.rowid;
                             }) == byPointer && [&] {
                               std::vector<std::int64_t> ids;
                               for (auto& row : rows) ids.push_back(row.rowid);
                               std::sort(ids.begin(), ids.end());
                               return std::adjacent_find(ids.begin(), ids.end()) == ids.end();
                             }();
      // A table whose every field each record fills is a better owner than one whose later
      // fields it leaves to their defaults.
      auto filled = [&](const PageOwner& o) {
        return std::all_of(rows.begin(), rows.end(), [&](const StoredRow& row) { return row.values.size() == o.shape.names.size(); });
      };
      std::vector<std::string> alike;  // the tables every record of a whole page fills alike
      for (int exact = 1; exact >= 0 && owners_ == 0; --exact)
        for (auto& o : owners)
          if (fitting(o) == rows.size() && (cells->whole || ascending) && (!exact || filled(o))) {
            owner = &o;
            ++owners_;
            if (exact && cells->whole && o.rebuilt) alike.push_back(o.rebuilt->entry->name);
          }
      // A page whose records fill the fields of several tables alike belongs to none of
      // them, yet its rows are whole: where it is no freed page, they are kept apart, with
      // the tables they could belong to, for the administrator to place.
      if (owners_ > 1 && alike.size() == static_cast<std::size_t>(owners_) && freeKnown && sweep == 0) {
        for (auto& row : rows) {
          keepUnplaced(alike, row);
          for (std::uint32_t p : row.overflow) placed[p] = true;
        }
        placed[n] = true;
        continue;
      }
      // A leaf one of whose cells was damaged in place (a byte of a note) still holds the
      // others whole: it is the table's that fits most of its cells, more than half of
      // them, where no other table fits as many. Only the cells that fit are taken.
      if (owners_ == 0 && (cells->whole || ascending)) {
        std::size_t best = 0;
        for (auto& o : owners) best = std::max(best, fitting(o));
        if (2 * best > rows.size())
          for (auto& o : owners)
            if (fitting(o) == best) {
              owner = &o;
              ++owners_;
            }
        // Of a leaf of few cells, half of them may be damaged in place: it is the one
        // table's whose form every cell has, where its cells that fit are that table's.
        if (owners_ == 0)
          for (auto& o : owners)
            if (fitting(o) > 0 && std::all_of(rows.begin(), rows.end(), [&](const StoredRow& row) {
                  return rowFits(o.shape, row.values, false, false);
                })) {
              owner = &o;
              ++owners_;
            }
      }
    }
    if (owners_ != 1 || !owner->rebuilt) continue;
    const RebuiltTable& r = *owner->rebuilt;
    auto listed = [&](const StoredRow& row) { return r.listed.count(row.rowid) > 0; };
    const bool allListed = r.listedWhole && std::all_of(rows.begin(), rows.end(), listed);
    if (namedByBrokenList[n] ? !allListed : !freeKnown && !leadsTo && !r.def && !allListed) continue;
    // A page its table's b-tree leads to that reads whole (but for cells a cut took), its row
    // ids within the bounds the tree's keys give it, holds its rows where they belong: where
    // a damaged page claimed one of their row ids first, the row here is the real one.
    // A page nothing leads to that reads whole, where the freelist reads whole (so that it
    // is no freed page), is such a page too: the damage is in the pointer that led to it.
    const bool intact = (cells->whole || cells->wholeButCut) && (leadsTo ? std::all_of(rows.begin(), rows.end(), [&](const StoredRow& row) {
                                           return owner->ranges[n].holds(row.rowid);
                                         })
                                                 : freeKnown);
    for (auto& row : rows)
      if (rowFits(owner->shape, row.values, intact)) insert(*owner->rebuilt, owner->shape, row, intact);
      else owner->rebuilt->damaged = true;
    // A cell of a leaf its table's b-tree leads to, within the bounds of its keys, whose
    // record does not decode where every other cell of the leaf reads whole: a byte of its
    // header changed, or more than one.
    for (MisreadCell& cell : cells->misread) {
      if (!leadsTo || !cells->wholeButMisread || !owner->ranges[n].holds(cell.rowid) || r.written.count(cell.rowid)) continue;
      auto read = readMendedRecord(*owner->rebuilt, owner->shape, cell);
      if (!read) continue;
      insert(*owner->rebuilt, owner->shape, StoredRow{cell.rowid, std::move(read->values), std::move(cell.overflow)}, false);
      if (!r.written.count(cell.rowid) || read->unread.empty()) continue;
      std::vector<std::string>& unread = owner->rebuilt->unread[cell.rowid];
      for (std::size_t j : read->unread) unread.push_back(owner->shape.names[j]);
    }
    if (cells->whole && std::all_of(rows.begin(), rows.end(), [&](const StoredRow& row) { return r.written.count(row.rowid) > 0; })) {
      placed[n] = true;
      for (auto& row : rows)
        for (std::uint32_t p : row.overflow) placed[p] = true;
    }
  }
  // Where every page of the file was read (in a b-tree that walks whole, on the freelist
  // read whole, a leaf whose every row went into a table, or an overflow page of a row
  // read), no row was lost anywhere: each table holds every row the file held, whatever
  // led its read astray. The overflow of the rows of the sound b-trees is read for that
  // only when a table's loss cannot be counted otherwise.
  if (!freeKnown || !everyWalkWhole ||
      std::all_of(owners.begin(), owners.end(), [](const PageOwner& o) { return !o.rebuilt || o.rebuilt->listedWhole || o.rebuilt->leavesWhole; }))
    return;
  reader->newPass();
  for (std::uint32_t n = 1; n <= last; ++n) {
    if (!taken[n] || free[n]) continue;
    if (auto cells = reader->tableLeafCells(n, none)) {
      if (!cells->whole) return;
      for (auto& row : cells->rows)
        for (std::uint32_t p : row.overflow) placed[p] = true;
    }
  }
  // A leaf is read only where its every row was placed; an interior page where a b-tree
  // that walks whole leads to it, or where it is the root of such a tree, its leaves those
  // read above (a table's tree the list no longer leads to).
  for (std::uint32_t n = 1; n <= last; ++n) {
    if (taken[n] || placed[n]) continue;
    if (reader->tableLeafCells(n, none)) return;
    if (walkedWhole[n]) continue;
    std::vector<bool> tree(slots);
    if (!reader->walkTree(n, tree)) return;
    for (std::uint32_t p = 1; p <= last; ++p)
      if (tree[p] && !taken[p] && !placed[p] && reader->tableLeafCells(p, none)) return;
  }
  everyPageRead = true;
}

std::map<std::string, TreeHolds> treesByWhatTheyHold(PageReader* reader, const std::vector<SchemaEntry>& schema,
                                                     const std::map<std::string, StoredShape>& shapes) {
  std::map<std::string, TreeHolds> held;
  if (!reader || reader->textEncoding() != SQLITE_UTF8) return held;
  reader->newPass();
  const std::size_t slots = std::size_t(reader->pageCount()) + 1;
  const std::vector<bool> none(slots);
  // The leaves whose every record fills the fields of other tables and not the tree's own:
  // a copy of a leaf of one of them where their own b-trees hold the same rows.
  struct Candidate {
    std::string table;
    std::set<std::string> others;
    std::uint32_t page;
    std::vector<std::pair<std::int64_t, std::vector<StoredValue>>> rows;
  };
  std::vector<Candidate> candidates;
  std::map<std::string, std::pair<std::size_t, std::size_t>> misfitsOf;  // misfits, records
  for (auto& e : schema) {
    auto own = shapes.find(lower(e.name));
    if (e.type != "table" || own == shapes.end() || e.rootPage <= 1 || e.rootPage > reader->pageCount()) continue;
    std::vector<bool> mine(slots);
    reader->walkTree(static_cast<std::uint32_t>(e.rootPage), mine);
    TreeHolds& h = held[lower(e.name)];
    std::map<std::string, std::size_t> exact;  // the records that fill each table's fields and fit it
    std::size_t records = 0, misfits = 0;
    for (std::uint32_t n = 2; n < slots; ++n) {
      if (!mine[n]) continue;
      auto cells = reader->tableLeafCells(n, none);
      if (!cells) continue;
      std::set<std::string> others;  // the other tables whose fields every record of the leaf fills
      bool first = true;
      std::size_t pageMisfits = 0;
      // A record whose header does not hold together with its bytes is no row as written
      // either, though SQLite may read it without a word (cut to the fields, or taking
      // fewer bytes than the cell holds).
      if (!cells->misread.empty()) h.foreign = true;
      for (auto& row : cells->rows) {
        ++records;
        if (row.values.size() > own->second.names.size()) h.foreign = true;
        else if (!recordAsWritten(own->second, row.values)) ++pageMisfits;
        std::set<std::string> fills;
        for (auto& [name, shape] : shapes)
          if (row.values.size() == shape.names.size() && rowFits(shape, row.values)) {
            ++exact[name];
            fills.insert(name);
          }
        if (fills.count(own->first)) fills.clear();
        if (first) others = std::move(fills);
        else
          for (auto o = others.begin(); o != others.end();) o = fills.count(*o) ? std::next(o) : others.erase(o);
        first = false;
      }
      // (The records of a leaf of another table's are told below, not as misfits.)
      if (others.empty() || !cells->whole) misfits += pageMisfits;
      if (!others.empty() && cells->whole) {
        candidates.push_back({lower(e.name), std::move(others), n, {}});
        for (auto& row : cells->rows) candidates.back().rows.emplace_back(row.rowid, std::move(row.values));
      }
    }
    misfitsOf[lower(e.name)] = {misfits, records};
    // The table whose fields the records fill, where they fill none of the listed table's.
    h.filled = exact[own->first];
    h.records = records;
    if (records == 0 || h.filled > 0) continue;
    std::size_t best = 0;
    for (auto& [name, count] : exact) best = std::max(best, count);
    if (2 * best <= records) continue;
    for (auto& [name, count] : exact)
      if (count == best) h.fits.push_back(name);
    if (h.fits.size() == 1) h.belongsTo = h.fits.front();
  }
  for (auto& c : candidates) {
    TreeHolds& h = held[c.table];
    if (h.filled == 0 || !h.belongsTo.empty() || h.foreign) continue;
    std::vector<bool> theirs(slots);
    for (auto& e : schema)
      if (e.type == "table" && c.others.count(lower(e.name)) && e.rootPage > 1 && e.rootPage <= reader->pageCount())
        reader->walkTree(static_cast<std::uint32_t>(e.rootPage), theirs);
    std::size_t found = 0;
    for (std::uint32_t n = 2; n < slots && found < c.rows.size(); ++n) {
      if (!theirs[n] || n == c.page) continue;
      auto cells = reader->tableLeafCells(n, none);
      if (!cells) continue;
      for (auto& row : cells->rows)
        found += static_cast<std::size_t>(std::count_if(c.rows.begin(), c.rows.end(), [&](const auto& mine) {
          return mine.first == row.rowid && sameValues(mine.second, row.values);
        }));
    }
    if (found != c.rows.size()) continue;
    h.copied.pages.insert(c.page);
    for (auto& row : c.rows) h.copied.rows.insert(row.first);
  }
  // A few records of classes their fields never hold as written, among records that fit:
  // their types' bytes changed. Where most do not fit, the fields are stored in another
  // order or with other types than the shape gives (an old layout), not damaged.
  for (auto& [name, counts] : misfitsOf)
    if (counts.first > 0 && 2 * counts.first < counts.second) held[name].foreign = true;
  // Only where the table the records fit has no records of its own filling its fields in
  // the b-tree the list gives it: rows written before a field was added fill fewer fields,
  // and may fill those of another table exactly.
  for (auto& [name, h] : held) {
    auto other = held.find(h.belongsTo);
    if (other != held.end() && other->second.filled > 0) h.belongsTo.clear();
  }
  return held;
}

// The tables whose b-trees walk whole, through pages no other b-tree and no freed page
// shares, every leaf reading whole (lower-case names): a read of such a table meets only
// its own rows.
std::set<std::string> tablesOnOwnPages(PageReader* reader, const std::vector<SchemaEntry>& schema) {
  std::set<std::string> sound;
  if (!reader) return sound;
  reader->newPass();
  const std::size_t slots = std::size_t(reader->pageCount()) + 1;
  std::vector<int> trees(slots);
  std::vector<bool> free(slots), list(slots);
  reader->markFreePages(free);
  reader->walkTree(1, list);
  for (std::size_t n = 0; n < slots; ++n) trees[n] = (free[n] ? 1 : 0) + (list[n] ? 1 : 0);
  std::vector<std::pair<std::string, std::vector<bool>>> walked;
  for (auto& e : schema) {
    if (e.rootPage <= 1 || e.rootPage > reader->pageCount()) continue;
    std::vector<bool> mine(slots);
    bool whole = reader->walkTree(static_cast<std::uint32_t>(e.rootPage), mine);
    for (std::size_t n = 0; n < slots; ++n) trees[n] += mine[n] ? 1 : 0;
    if (whole && e.type == "table") walked.emplace_back(lower(e.name), std::move(mine));
  }
  const std::vector<bool> none(slots);
  for (auto& [name, mine] : walked) {
    bool alone = true;
    for (std::size_t n = 0; n < slots && alone; ++n) {
      if (!mine[n]) continue;
      alone = trees[n] == 1;
      if (auto cells = alone ? reader->tableLeafCells(static_cast<std::uint32_t>(n), none) : std::nullopt)
        alone = cells->whole;
    }
    if (alone) sound.insert(name);
  }
  return sound;
}

std::map<std::string, std::set<std::int64_t>> rowsOverDoubtfulBytes(PageReader* reader,
                                                                    const std::vector<SchemaEntry>& schema) {
  std::map<std::string, std::set<std::int64_t>> twice;
  if (!reader) return twice;
  reader->newPass();
  const std::size_t slots = std::size_t(reader->pageCount()) + 1;
  std::vector<std::uint32_t> uses(slots);
  std::vector<bool> free(slots);
  reader->markFreePages(free);
  for (std::size_t n = 0; n < slots; ++n) uses[n] += free[n] ? 1 : 0;
  // Each b-tree's pages once for that tree, the list of tables' included.
  std::vector<std::pair<std::string, std::vector<bool>>> tables;
  std::vector<bool> list(slots);
  reader->walkTree(1, list);
  for (std::size_t n = 0; n < slots; ++n) uses[n] += list[n] ? 1 : 0;
  std::set<std::int64_t> roots{1};
  for (auto& e : schema) {
    if (e.rootPage <= 1 || e.rootPage > reader->pageCount() || !roots.insert(e.rootPage).second) continue;
    std::vector<bool> mine(slots);
    reader->walkTree(static_cast<std::uint32_t>(e.rootPage), mine);
    for (std::size_t n = 0; n < slots; ++n) uses[n] += mine[n] ? 1 : 0;
    if (e.type == "table") tables.emplace_back(lower(e.name), std::move(mine));
  }
  // Each row's chain, and the rows each chain page carries. A leaf copied over another of
  // its tree holds the same cells again: a chain read by a copy of the very row (its row
  // id, its values and its chain) is that row's alone. A row is known again by a digest of
  // all of these (BLAKE2b, 128 bits), so that no row's values are held: a large master's
  // long notes would be held whole.
  const std::vector<bool> none(slots);
  struct Chained {
    std::array<unsigned char, 16> digest;
    const std::string* name;
    std::int64_t rowid;
    std::size_t from, to;  // its chain's pages in `chains`
  };
  std::vector<Chained> chained;
  std::vector<std::uint32_t> chains;
  if (sodium_init() < 0) return twice;
  for (auto& [name, mine] : tables)
    for (std::uint32_t n = 2; n < slots; ++n) {
      if (!mine[n]) continue;
      auto cells = reader->tableLeafCells(n, none);
      if (!cells) continue;
      twice[name].insert(cells->pastEnd.begin(), cells->pastEnd.end());
      for (auto& row : cells->rows) {
        if (row.overflow.empty()) continue;
        Chained c{{}, &name, row.rowid, chains.size(), chains.size() + row.overflow.size()};
        crypto_generichash_state state;
        crypto_generichash_init(&state, nullptr, 0, c.digest.size());
        const auto add = [&](const void* bytes, std::size_t size) {
          crypto_generichash_update(&state, static_cast<const unsigned char*>(bytes), size);
        };
        const std::uint64_t sizes[] = {name.size(), row.overflow.size(), row.values.size()};
        add(sizes, sizeof sizes);
        add(name.data(), name.size());
        add(&row.rowid, sizeof row.rowid);
        add(row.overflow.data(), row.overflow.size() * sizeof row.overflow[0]);
        for (const StoredValue& v : row.values) {
          const std::uint64_t head[] = {static_cast<std::uint64_t>(v.cls), static_cast<std::uint64_t>(v.integer), v.bytes.size()};
          add(head, sizeof head);
          add(&v.real, sizeof v.real);
          add(v.bytes.data(), v.bytes.size());
        }
        crypto_generichash_final(&state, c.digest.data(), c.digest.size());
        chains.insert(chains.end(), row.overflow.begin(), row.overflow.end());
        chained.push_back(c);
      }
    }
  // The copies of a row go: its chain is counted once.
  std::stable_sort(chained.begin(), chained.end(), [](const Chained& a, const Chained& b) { return a.digest < b.digest; });
  chained.erase(std::unique(chained.begin(), chained.end(), [](const Chained& a, const Chained& b) { return a.digest == b.digest; }),
                chained.end());
  for (const Chained& c : chained)
    for (std::size_t k = c.from; k < c.to; ++k) ++uses[chains[k]];
  for (const Chained& c : chained)
    if (std::any_of(chains.begin() + static_cast<std::ptrdiff_t>(c.from), chains.begin() + static_cast<std::ptrdiff_t>(c.to),
                    [&](std::uint32_t p) { return uses[p] > 1; }))
      twice[*c.name].insert(c.rowid);
  return twice;
}

PageReader* SharedPages::of(const std::string& path) {
  auto found = readers_.find(path);
  if (found == readers_.end()) {
    found = readers_.emplace(path, PageReader::open(path)).first;
    if (found->second && stated_ > 0) found->second->countAsStated(stated_);
  }
  return found->second.get();
}

}  // namespace dao::detail::repairing
