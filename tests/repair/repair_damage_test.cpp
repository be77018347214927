// Repairs of a small database damaged the ways a disk, a bad copy or a stray write damages
// one: for a fixed list of seeds, one or two changes to its bytes. After each repair every
// row of a leaf page that was left intact is back as it was, no row was invented, and the
// account of what was lost is exact where it gives a number.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dao/dao.h"
#include "support/file_rows.h"
#include "dao_testing.h"

namespace {

using dao::Type;
using dao::Value;
using dao_testing::be16;
using dao_testing::be32;
using dao_testing::errorOf;
using dao_testing::field;
using dao_testing::ownNamesBeside;
using dao_testing::put16;
using dao_testing::put32;
using dao_testing::readBytes;
using dao_testing::rowsInFile;
using dao_testing::writeBytes;

using Rows = dao_testing::RowsById;

std::size_t varint(const std::string& b, std::size_t at, std::uint64_t& v) {
  v = 0;
  for (std::size_t i = 0; i < 9; ++i) {
    auto c = static_cast<unsigned char>(b[at + i]);
    if (i == 8) {
      v = (v << 8) | c;
      return 9;
    }
    v = (v << 7) | (c & 0x7F);
    if (!(c & 0x80)) return i + 1;
  }
  return 9;
}

// A table-leaf page of the sound file: its table, its rows and the overflow pages they use.
struct Leaf {
  std::string table;
  std::size_t page = 0;
  std::vector<std::int64_t> rowids;
  std::vector<std::size_t> overflow;
  std::vector<std::vector<std::size_t>> rowOverflow;  // each row's own overflow pages
  std::vector<std::pair<std::size_t, std::size_t>> cellBytes;  // each row's cell: its offset in the file and length
};

// The root page of each b-tree of the file, by name, as plain SQLite reads its list.
std::map<std::string, std::size_t> rootsOf(const std::string& path) {
  std::map<std::string, std::size_t> roots;
  sqlite3* raw = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(raw, "SELECT name, rootpage FROM sqlite_master WHERE rootpage > 0", -1, &st, nullptr) == SQLITE_OK)
    while (sqlite3_step(st) == SQLITE_ROW)
      roots[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] = static_cast<std::size_t>(sqlite3_column_int64(st, 1));
  sqlite3_finalize(st);
  sqlite3_close(raw);
  return roots;
}

// The pages of the sound file, as its b-trees lay them out.
struct Layout {
  std::size_t pageSize = 0;
  std::vector<Leaf> leaves;
  std::vector<std::size_t> interiors;               // interior pages of tables
  std::map<std::string, std::vector<std::size_t>> treePages;  // every page of each b-tree, by name

  std::size_t at(std::size_t n) const { return (n - 1) * pageSize; }

  void walk(const std::string& bytes, const std::string& name, std::size_t root) {
    std::vector<std::size_t> pending{root};
    while (!pending.empty()) {
      std::size_t n = pending.back();
      pending.pop_back();
      treePages[name].push_back(n);
      const std::size_t base = at(n), off = n == 1 ? 100 : 0;
      const unsigned char type = static_cast<unsigned char>(bytes[base + off]);
      const std::uint32_t cells = be16(bytes, base + off + 3);
      if (type == 0x05 || type == 0x02) {
        if (type == 0x05) interiors.push_back(n);
        for (std::uint32_t i = 0; i < cells; ++i) pending.push_back(be32(bytes, base + be16(bytes, base + off + 12 + 2 * i)));
        pending.push_back(be32(bytes, base + off + 8));
        continue;
      }
      if (type != 0x0D) continue;  // an index leaf
      Leaf leaf{name, n, {}, {}, {}, {}};
      const std::uint64_t U = pageSize, maxLocal = U - 35, minLocal = (U - 12) * 32 / 255 - 23;
      for (std::uint32_t i = 0; i < cells; ++i) {
        const std::size_t start = base + be16(bytes, base + off + 8 + 2 * i);
        std::size_t cell = start;
        std::uint64_t size = 0, rowid = 0;
        cell += varint(bytes, cell, size);
        cell += varint(bytes, cell, rowid);
        leaf.rowids.push_back(static_cast<std::int64_t>(rowid));
        leaf.rowOverflow.emplace_back();
        if (size <= maxLocal) {
          leaf.cellBytes.emplace_back(start, cell + size - start);
          continue;
        }
        std::uint64_t k = minLocal + (size - minLocal) % (U - 4), local = k <= maxLocal ? k : minLocal;
        leaf.cellBytes.emplace_back(start, cell + local + 4 - start);
        for (std::size_t next = be32(bytes, cell + local); next != 0; next = be32(bytes, at(next))) {
          leaf.overflow.push_back(next);
          leaf.rowOverflow.back().push_back(next);
        }
      }
      leaves.push_back(leaf);
    }
  }
};

std::string noteOf(std::int64_t id) {
  if (id % 60 == 7) {  // long enough to run over overflow pages
    std::string note;
    for (int k = 0; note.size() < 9000; ++k) note += std::to_string(id * 1000 + k) + " ";
    return note;
  }
  return std::string(90 + id * 37 % 300, static_cast<char>('a' + id % 26));
}

// A table whose definition is longer than a page holds: its entry in the list of tables
// runs on over an overflow page.
std::vector<dao::FieldDef> wideFields() {
  std::vector<dao::FieldDef> fields;
  for (int k = 0; k < 130; ++k) fields.push_back(field("WideFieldWithALongName" + std::to_string(100 + k), Type::Text, 20));
  return fields;
}

const std::vector<dao::TableDef> kTables = {
    {"Clients",
     {field("ID", Type::Long), field("Name", Type::Text, 50), field("Note", Type::Memo)},
     {{"IDIndex", {"ID"}, false, false}}},
    {"Payments", {field("Client", Type::Long), field("Amount", Type::Double), field("Ref", Type::Text, 20)}, {}},
    {"Settings", {field("Version", Type::Long), field("Label", Type::Text, 20)}, {}},
    {"Wide", wideFields(), {}},
    {"Empty",
     {field("Done", Type::Boolean), field("Client", Type::Long), field("Due", Type::Date), field("Amount", Type::Double),
      field("Text", Type::Text, 100)},
     {{"ClientIndex", {"Client"}, false, false}}},
};

// The program's definition of a table, by name.
std::optional<dao::TableDef> definitionOf(const std::string& name) {
  for (auto& t : kTables)
    if (t.name == name) return t;
  return std::nullopt;
}

// The names of the tables the program defines.
std::vector<std::string> definedNames() {
  std::vector<std::string> names;
  for (auto& t : kTables) names.push_back(t.name);
  return names;
}

class RepairDamageTest : public dao_testing::DaoTest {
 protected:
  void SetUp() override {
    const std::string path = file("Small.mdb");
    {
      dao::Database db = create("Small.mdb");
      for (auto& t : kTables) {
        db.createTable(t.name, t.fields);
        for (auto& idx : t.indexes) db.createIndex(t.name, idx);
      }
      db.createTable("Dropped", kTables[1].fields);
      db.beginTrans();
      for (int id = 1; id <= 400; ++id) {
        db.execute("INSERT INTO Clients (ID, Name, Note) VALUES (?, ?, ?)",
                   {Value(id), Value("Client " + std::to_string(1000 + id)), Value(noteOf(id))});
        if (id <= 250) {
          for (const char* t : {"Payments", "Dropped"})
            db.execute(std::string("INSERT INTO ") + t + " (Client, Amount, Ref) VALUES (?, ?, ?)",
                       {Value(id), Value(id * 2.5), Value("P" + std::to_string(id))});
        }
      }
      db.execute("INSERT INTO Settings (Version, Label) VALUES (?, ?)", {Value(7), Value("settings")});
      // A payment whose every field is Null: a row all the same.
      db.execute("INSERT INTO Payments (Client, Amount, Ref) VALUES (NULL, NULL, NULL)");
      for (int row = 1; row <= 30; ++row) {
        std::string names, marks;
        std::vector<Value> values;
        for (auto& f : kTables[3].fields) {
          names += (names.empty() ? "" : ", ") + f.name;
          marks += marks.empty() ? "?" : ", ?";
          values.push_back(Value("w" + std::to_string(row) + f.name.substr(22)));
        }
        db.execute("INSERT INTO Wide (" + names + ") VALUES (" + marks + ")", values);
      }
      db.commitTrans();
      db.close();
      ws().close();
    }
    // A freelist: a dropped table and deleted clients, their bytes left on the freed pages.
    // A payment whose reference holds a NUL, as imported text may.
    ASSERT_EQ(dao_testing::execInFile(path, "PRAGMA secure_delete = OFF; DROP TABLE Dropped; DELETE FROM Clients WHERE ID > 380; "
                                            "UPDATE Payments SET Ref = 'P' || char(0) || 'nul' WHERE Client = 3; "
                                            "UPDATE Payments SET Ref = 'P4' || char(0) WHERE Client = 4"),
              SQLITE_OK);
    const std::map<std::string, std::size_t> roots = rootsOf(path);
    ASSERT_FALSE(roots.empty());

    clean = readBytes(path);
    infoRows = rowsInFile(path, "_dao_info");
    ASSERT_GT(infoRows, 0);
    ASSERT_GT(be32(clean, 36), 0u) << "no freed pages";
    layout.pageSize = be16(clean, 16);
    for (auto& [name, root] : roots) layout.walk(clean, name, root);
    listLayout.pageSize = layout.pageSize;
    listLayout.walk(clean, "sqlite_master", 1);
    dao::Database db = ws().openDatabase(path);
    for (auto& t : kTables) live[t.name] = dao_testing::rowsById(db, t.name);
    db.close();
    ws().close();
    ASSERT_EQ(live["Clients"].size(), 380u);
    ASSERT_EQ(live["Wide"].size(), 30u);
    ASSERT_EQ(live["Payments"].at(3).at(2).toString(), std::string("P\0nul", 5)) << "the NUL of a text is read back";
    ASSERT_TRUE(std::any_of(listLayout.leaves.begin(), listLayout.leaves.end(), [](const Leaf& l) { return !l.overflow.empty(); }))
        << "no definition runs over an overflow page";
    ASSERT_FALSE(layout.interiors.empty());
  }
  void TearDown() override {
    DaoTest::TearDown();
  }


  // The leaves of the clients, in the order of their row ids.
  std::vector<const Leaf*> clientLeaves() const {
    std::vector<const Leaf*> clients;
    for (auto& l : layout.leaves)
      if (l.table == "Clients") clients.push_back(&l);
    std::sort(clients.begin(), clients.end(), [](const Leaf* x, const Leaf* y) { return x->rowids.front() < y->rowids.front(); });
    return clients;
  }

  // The freed pages that were leaves of the clients deleted.
  std::vector<std::size_t> freedClientLeaves() const {
    std::vector<std::size_t> freed;
    for (std::size_t trunk = be32(clean, 32); trunk != 0; trunk = be32(clean, layout.at(trunk)))
      for (std::size_t i = 0; i < be32(clean, layout.at(trunk) + 4); ++i) {
        std::size_t n = be32(clean, layout.at(trunk) + 8 + 4 * i);
        if (clean[layout.at(n)] == 0x0D && clean.substr(layout.at(n), layout.pageSize).find("Client 13") != std::string::npos)
          freed.push_back(n);
      }
    return freed;
  }

  // Every freed page of the sound file, trunks included.
  std::vector<std::size_t> freedPages() const {
    std::vector<std::size_t> freed;
    for (std::size_t trunk = be32(clean, 32); trunk != 0; trunk = be32(clean, layout.at(trunk))) {
      freed.push_back(trunk);
      for (std::size_t i = 0; i < be32(clean, layout.at(trunk) + 4); ++i) freed.push_back(be32(clean, layout.at(trunk) + 8 + 4 * i));
    }
    return freed;
  }

  // Where in the file a table's b-tree (the clients') keeps its pointer to page n; 0 where
  // none does.
  std::size_t pointerTo(std::size_t n, const std::string& table = "Clients") const {
    for (std::size_t p : layout.treePages.at(table)) {
      const std::size_t base = layout.at(p);
      if (clean[base] != 0x05) continue;
      if (be32(clean, base + 8) == n) return base + 8;
      for (std::uint32_t i = 0; i < be16(clean, base + 3); ++i) {
        const std::size_t cell = base + be16(clean, base + 12 + 2 * i);
        if (be32(clean, cell) == n) return cell;
      }
    }
    return 0;
  }

  // Where the record of row `rowid` of `table` begins in the sound file (0 where no leaf
  // holds it).
  std::size_t recordOf(const std::string& table, std::int64_t rowid) const {
    for (const Leaf& leaf : layout.leaves)
      for (std::size_t i = 0; leaf.table == table && i < leaf.rowids.size(); ++i)
        if (leaf.rowids[i] == rowid) {
          std::uint64_t v = 0;
          std::size_t at = leaf.cellBytes[i].first;
          at += varint(clean, at, v);
          return at + varint(clean, at, v);
        }
    return 0;
  }

  // Whether page n reads in the damaged file as it did in the sound one.
  bool intact(const std::string& bytes, std::size_t n) const {
    std::size_t a = layout.at(n);
    return a + layout.pageSize <= bytes.size() && bytes.compare(a, layout.pageSize, clean, a, layout.pageSize) == 0;
  }

  // Whether the header's freelist fields and every page of the freelist are as they were.
  bool freelistIntact(const std::string& bytes) const {
    if (bytes.compare(32, 8, clean, 32, 8) != 0) return false;
    for (std::size_t trunk = be32(clean, 32); trunk != 0; trunk = be32(clean, layout.at(trunk))) {
      if (!intact(bytes, trunk)) return false;
      for (std::size_t i = 0; i < be32(clean, layout.at(trunk) + 4); ++i)
        if (!intact(bytes, be32(clean, layout.at(trunk) + 8 + 4 * i))) return false;
    }
    return true;
  }

  std::string clean;
  std::int64_t infoRows = 0;
  Layout layout;
  Layout listLayout;  // the list of tables
  std::map<std::string, Rows> live;
};

// A small generator of its own, so that a seed makes the same damage everywhere.
struct Random {
  std::uint64_t state;
  explicit Random(std::uint64_t seed) : state(seed * 6364136223846793005ull + 1442695040888963407ull) {}
  std::uint32_t next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(state >> 33);
  }
  std::size_t below(std::size_t n) { return n == 0 ? 0 : next() % n; }
};

TEST_F(RepairDamageTest, EveryRowOfAnIntactLeafComesBackAndNothingIsInvented) {
  const std::size_t ps = layout.pageSize;
  const std::size_t pages = clean.size() / ps;
  // Where the list of tables names a table: the offset of its type word on page 1.
  auto typeWordOf = [&](const std::string& name) { return clean.find("table" + name + name); };
  auto sqlOf = [&](const std::string& name) { return clean.find("CREATE TABLE \"" + name + "\""); };
  for (auto& t : kTables) {
    ASSERT_NE(typeWordOf(t.name), std::string::npos) << t.name;
    ASSERT_NE(sqlOf(t.name), std::string::npos) << t.name;
  }

  const std::vector<std::size_t> freedLeaves = freedClientLeaves();
  ASSERT_FALSE(freedLeaves.empty()) << "no freed leaf of deleted clients";
  const std::vector<std::size_t> freed = freedPages();
  const std::size_t lastFree = *std::max_element(freed.begin(), freed.end());
  ASSERT_GT(lastFree, pages / 3 + 1);
  struct Damage {
    const char* what;
    std::function<void(std::string&, Random&)> apply;
  };
  auto aLeaf = [&](Random& r) -> const Leaf& { return layout.leaves[r.below(layout.leaves.size())]; };
  std::vector<Damage> kinds = {
      {"a leaf's cell count raised",
       [&](std::string& b, Random& r) {
         std::size_t at = layout.at(aLeaf(r).page) + 3;
         put16(b, at, std::min<std::uint32_t>(be16(b, at) + 1 + static_cast<std::uint32_t>(r.below(40)), 0xFFFF));
       }},
      {"a leaf's cells followed by one of row id 0 and one that cannot be read",
       [&](std::string& b, Random& r) {
         const Leaf& l = aLeaf(r);
         std::size_t at = layout.at(l.page), cells = be16(b, at + 3);
         put16(b, at + 3, static_cast<std::uint32_t>(cells + 2));
         put16(b, at + 8 + 2 * cells, 0);  // the page's header read as a cell
         put16(b, at + 10 + 2 * cells, static_cast<std::uint32_t>(ps - 1));  // a cell past the page's end
       }},
      {"a leaf's cell pointer set to 0",
       [&](std::string& b, Random& r) {
         const Leaf& l = aLeaf(r);
         put16(b, layout.at(l.page) + 8 + 2 * r.below(l.rowids.size()), 0);
       }},
      {"a leaf's cell pointer moved",
       [&](std::string& b, Random& r) {
         const Leaf& l = aLeaf(r);
         put16(b, layout.at(l.page) + 8 + 2 * r.below(l.rowids.size()), static_cast<std::uint32_t>(r.below(ps)));
       }},
      {"an interior child pointer redirected",
       [&](std::string& b, Random& r) {
         std::size_t n = layout.interiors[r.below(layout.interiors.size())];
         std::uint32_t cells = be16(clean, layout.at(n) + 3);
         std::size_t slot = r.below(cells + 1);
         std::size_t at = slot == cells ? layout.at(n) + 8 : layout.at(n) + be16(clean, layout.at(n) + 12 + 2 * slot);
         std::uint32_t to = r.below(4) == 0 ? static_cast<std::uint32_t>(r.next() % (2 * pages) + 1)
                                            : static_cast<std::uint32_t>(aLeaf(r).page);
         put32(b, at, to);
       }},
      {"an interior child pointer redirected to a freed leaf of deleted rows",
       [&](std::string& b, Random& r) {
         std::size_t n = layout.interiors[r.below(layout.interiors.size())];
         put32(b, layout.at(n) + 8, static_cast<std::uint32_t>(freedLeaves[r.below(freedLeaves.size())]));
       }},
      {"the file cut short",
       [&](std::string& b, Random& r) { b.resize(b.size() - 1 - r.below(4 * ps)); }},
      {"a page overwritten",
       [&](std::string& b, Random& r) {
         std::size_t n = 2 + r.below(pages - 1);
         for (std::size_t k = 0; k < ps; ++k) b[layout.at(n) + k] = static_cast<char>(r.next());
       }},
      {"a table's type word in the list of tables changed",
       [&](std::string& b, Random& r) { b[typeWordOf(kTables[r.below(kTables.size())].name) + 4] = 'M'; }},
      {"a table's definition in the list of tables changed",
       [&](std::string& b, Random& r) { b[sqlOf(kTables[r.below(kTables.size())].name)] = 'X'; }},
      {"the freelist's fields in the header changed",
       [&](std::string& b, Random& r) { put32(b, r.below(2) ? 32 : 36, static_cast<std::uint32_t>(r.below(2 * pages))); }},
      {"the page count in the header changed",
       [&](std::string& b, Random& r) { put32(b, 28, static_cast<std::uint32_t>(1 + r.below(2 * pages))); }},
      {"the page size in the header changed",
       [&](std::string& b, Random& r) {
         // Each value that is no page size, and each page size that is not the file's.
         static const std::uint32_t sizes[] = {0, 256, 300, 512, 1024, 2048, 8192, 16384, 32768, 1, 65535};
         std::uint32_t to = sizes[r.below(std::size(sizes))];
         put16(b, 16, to == ps ? 1 : to);
       }},
      {"the reserved bytes in the header changed",
       [&](std::string& b, Random& r) { b[20] = static_cast<char>(1 + r.below(255)); }},
      {"a leaf's cell count set to 65,535", [&](std::string& b, Random& r) { put16(b, layout.at(aLeaf(r).page) + 3, 0xFFFF); }},
      {"a leaf's cell count raised past the start of its cells",
       [&](std::string& b, Random& r) {
         const std::size_t at = layout.at(aLeaf(r).page);
         const std::uint32_t content = be16(b, at + 5), room = static_cast<std::uint32_t>((ps - 8) / 2);
         put16(b, at + 3, std::min<std::uint32_t>((content - 8) / 2 + 1 + static_cast<std::uint32_t>(r.below(10)), room));
       }},
      {"a cell pointer between good cells pointed past the page",
       [&](std::string& b, Random& r) {
         const Leaf& l = aLeaf(r);
         put16(b, layout.at(l.page) + 8 + 2 * r.below(l.rowids.size()), static_cast<std::uint32_t>(ps - 1 - r.below(3)));
       }},
      {"an overflow page of one row cleared, its chain broken",
       [&](std::string& b, Random& r) {
         // Not the last page of a chain: a chain that still ends reads without an error,
         // its bytes no longer those written, as any copy of the file would read them.
         std::vector<std::size_t> pagesOfRows;
         for (auto& l : layout.leaves)
           for (auto& own : l.rowOverflow)
             if (!own.empty()) pagesOfRows.insert(pagesOfRows.end(), own.begin(), own.end() - 1);
         std::size_t n = pagesOfRows[r.below(pagesOfRows.size())];
         std::fill(b.begin() + static_cast<std::ptrdiff_t>(layout.at(n)), b.begin() + static_cast<std::ptrdiff_t>(layout.at(n) + ps), '\0');
       }},
      {"a cell's row id changed to that of a row on a later page",
       [&](std::string& b, Random& r) {
         const std::vector<const Leaf*> clients = clientLeaves();
         std::size_t i = r.below(clients.size() - 1);
         const Leaf& l = *clients[i];
         const Leaf& later = *clients[i + 1 + r.below(clients.size() - 1 - i)];
         std::size_t cell = layout.at(l.page) + be16(clean, layout.at(l.page) + 8 + 2 * r.below(l.rowids.size()));
         std::uint64_t size = 0, rowid = 0;
         std::size_t a = varint(clean, cell, size), len = varint(clean, cell + a, rowid);
         std::int64_t to = later.rowids[r.below(later.rowids.size())];
         if (len != 2 || to < 128) return;  // only where the new id takes the same two bytes
         b[cell + a] = static_cast<char>(0x80 | (to >> 7));
         b[cell + a + 1] = static_cast<char>(to & 0x7F);
       }},
      {"the layer's own settings page written over",
       [&](std::string& b, Random& r) {
         for (auto& l : layout.leaves)
           if (l.table == "_dao_info")
             for (std::size_t k = 0; k < ps; ++k) b[layout.at(l.page) + k] = static_cast<char>(r.next());
       }},
      {"the overflow page of a table's definition in the list of tables cleared",
       [&](std::string& b, Random&) {
         for (auto& l : listLayout.leaves)
           for (std::size_t n : l.overflow)
             std::fill(b.begin() + static_cast<std::ptrdiff_t>(layout.at(n)), b.begin() + static_cast<std::ptrdiff_t>(layout.at(n) + ps), '\0');
       }},
  };
  // The kinds after these need the offsets of the file's parts.
  const std::vector<const Leaf*> clients = clientLeaves();
  const auto nowhere = [&](const std::string& b) { return static_cast<std::uint32_t>(b.size() / ps + 50); };  // past the end
  // Where a separator (a comma or a blank) of a table's stored definition lies, on the page
  // that holds the definition's start.
  auto separatorOf = [&](const std::string& name, Random& r) {
    const std::size_t from = sqlOf(name) + std::string("CREATE TABLE \"\" (").size() + name.size();
    const std::size_t pageEnd = (from / ps + 1) * ps;
    std::vector<std::size_t> seps;
    for (std::size_t k = from; k < pageEnd && k < from + 600 && clean[k] != ')'; ++k)
      if (clean[k] == ',' || clean[k] == ' ') seps.push_back(k);
    return seps[r.below(seps.size())];
  };
  // Where the bytes of the names of a table's stored fields lie (inside their quotes), on the
  // page that holds the definition's start.
  auto nameByteOf = [&](const std::string& name, Random& r) {
    const std::size_t from = sqlOf(name) + std::string("CREATE TABLE \"\" (").size() + name.size();
    const std::size_t pageEnd = (from / ps + 1) * ps;
    std::vector<std::size_t> inside;
    bool quoted = false;
    int depth = 1;
    for (std::size_t k = from; k < pageEnd && depth > 0; ++k) {
      if (clean[k] == '"') quoted = !quoted;
      else if (quoted) inside.push_back(k);
      else depth += clean[k] == '(' ? 1 : clean[k] == ')' ? -1 : 0;
    }
    return inside[r.below(inside.size())];
  };
  // A byte of a stored field's name changed to a letter or a byte of 0x80 or more: the
  // definition still parses, with a field the program does not name in place of one it does.
  auto damageName = [&](std::string& b, Random& r, const std::string& table) {
    const std::size_t at = nameByteOf(table, r);
    auto low = [](char c) { return std::tolower(static_cast<unsigned char>(c)); };
    char to = clean[at];
    while (low(to) == low(clean[at])) to = static_cast<char>(r.below(2) ? 0x80 + r.below(128) : 'a' + r.below(26));
    b[at] = to;
  };
  std::vector<std::size_t> chainPages;  // every overflow page of a row
  for (auto& l : layout.leaves) chainPages.insert(chainPages.end(), l.overflow.begin(), l.overflow.end());
  ASSERT_FALSE(chainPages.empty());
  ASSERT_TRUE(std::any_of(clients.begin(), clients.end(), [](const Leaf* l) {
    return std::any_of(l->rowOverflow.begin(), l->rowOverflow.end(), [](auto& own) { return own.size() >= 2; });
  })) << "no client's note runs over two overflow pages";
  // Writes over the entry of a table in the list of tables: its record's header.
  auto overwriteEntry = [&](std::string& b, Random& r, const std::string& name) {
    const std::size_t w = typeWordOf(name);
    for (std::size_t k = w - 4; k < w + 12; ++k) b[k] = static_cast<char>(r.next());
  };
  auto sendNowhere = [&](std::string& b, Random& r) {
    const Leaf& l = *clients[r.below(clients.size())];
    if (pointerTo(l.page) != 0) put32(b, pointerTo(l.page), nowhere(b));
  };
  const std::vector<Damage> moreKinds = {
      {"a byte of 0x80 or more in place of a separator of a table's stored definition",
       [&](std::string& b, Random& r) {
         b[separatorOf(kTables[r.below(kTables.size())].name, r)] = static_cast<char>(0x80 + r.below(128));
       }},
      {"the clients' first separator turned into a byte of 0x80 or more (the definition no longer parses), and one client's note damaged",
       [&](std::string& b, Random& r) {
         b[clean.find(',', sqlOf("Clients"))] = static_cast<char>(0x80 + r.below(128));
         const Leaf& l = *clients[r.below(clients.size())];
         const std::size_t i = r.below(l.rowids.size());
         const auto [cellAt, length] = l.cellBytes[i];
         b[cellAt + length - 1 - (l.rowOverflow[i].empty() ? 0 : 4)] = '\xFF';
       }},
      // Alone, SQLite reads the file whole: it is sound to the repair and left as it was.
      {"a byte of a stored field's name changed",
       [&](std::string& b, Random& r) { damageName(b, r, kTables[r.below(kTables.size())].name); }},
      {"a byte of a stored field's name changed, and a clients leaf's cell count raised",
       [&](std::string& b, Random& r) {
         damageName(b, r, kTables[r.below(kTables.size())].name);
         const std::size_t at = layout.at(clients[r.below(clients.size())]->page) + 3;
         put16(b, at, be16(b, at) + 1 + static_cast<std::uint32_t>(r.below(40)));
       }},
      {"an entry of the list of tables written over, and a leaf of the clients nothing leads to any more",
       [&](std::string& b, Random& r) {
         overwriteEntry(b, r, kTables[1 + r.below(kTables.size() - 1)].name);
         sendNowhere(b, r);
       }},
      {"an overflow page of a row cleared, on a leaf nothing leads to any more",
       [&](std::string& b, Random& r) {
         std::vector<std::pair<const Leaf*, std::size_t>> rows;  // rows whose chain has a page before its last
         for (const Leaf* l : clients)
           for (std::size_t i = 0; i < l->rowids.size(); ++i)
             if (l->rowOverflow[i].size() >= 2 && pointerTo(l->page) != 0) rows.emplace_back(l, i);
         const auto [l, i] = rows[r.below(rows.size())];
         const std::size_t n = l->rowOverflow[i][r.below(l->rowOverflow[i].size() - 1)];
         std::fill(b.begin() + static_cast<std::ptrdiff_t>(layout.at(n)), b.begin() + static_cast<std::ptrdiff_t>(layout.at(n) + ps), '\0');
         put32(b, pointerTo(l->page), nowhere(b));
       }},
      {"the file cut inside an overflow chain",
       [&](std::string& b, Random& r) { b.resize(layout.at(chainPages[r.below(chainPages.size())]) + r.below(ps)); }},
      {"an empty table's cell count raised",
       [&](std::string& b, Random& r) {
         put16(b, layout.at(layout.treePages.at("Empty").front()) + 3, static_cast<std::uint32_t>(1 + r.below(40)));
       }},
      // Older values of a leaf, that SQLite does not read: the leaf written over, its rows are
      // lost, not replaced by the stale ones.
      {"stale copies of pages appended past the page count, and the leaf of one of them written over",
       [&](std::string& b, Random& r) {
         for (std::size_t n : freedLeaves) b += clean.substr(layout.at(n), ps);
         const std::size_t n = clients[r.below(clients.size())]->page;
         std::string stale = clean.substr(layout.at(n), ps);
         for (std::size_t k = stale.find("Client 1"); k != std::string::npos; k = stale.find("Client 1", k + 1)) stale[k + 7] = '9';
         b += stale;
         for (std::size_t k = 0; k < ps; ++k) b[layout.at(n) + k] = static_cast<char>(r.next());
       }},
      {"the payments' entry of the list of tables written over, and a leaf of the payments",
       [&](std::string& b, Random& r) {
         overwriteEntry(b, r, "Payments");
         std::vector<std::size_t> payments;
         for (auto& l : layout.leaves)
           if (l.table == "Payments") payments.push_back(l.page);
         const std::size_t n = payments[r.below(payments.size())];
         for (std::size_t k = 0; k < ps; ++k) b[layout.at(n) + k] = static_cast<char>(r.next());
       }},
      // A write version SQLite does not know leaves the file read-only, a read version it
      // does not know unreadable, and another encoding reads every text as other characters.
      {"the header's read or write version or its text encoding changed",
       [&](std::string& b, Random& r) {
         switch (r.below(3)) {
           case 0: b[18] = static_cast<char>(3 + r.below(253)); break;
           case 1: b[19] = static_cast<char>(3 + r.below(253)); break;
           default: put32(b, 56, static_cast<std::uint32_t>(2 + r.below(2))); break;
         }
       }},
      // SQLite reads the table under the name its definition gives; the list names it
      // under a name the program does not know.
      {"one byte of a table's name in the list of tables",
       [&](std::string& b, Random& r) {
         const std::string name = kTables[r.below(kTables.size())].name;
         char& c = b[typeWordOf(name) + 5 + r.below(2 * name.size())];
         const char was = c;
         while (std::tolower(static_cast<unsigned char>(c)) == std::tolower(static_cast<unsigned char>(was)))
           c = static_cast<char>(r.below(2) ? 'a' + r.below(26) : 0x80 + r.below(128));
       }},
      // SQLite reads each table from the other's b-tree (an index of the clients no longer
      // holds); their records fill the fields of one table and not of the other.
      {"two tables' root pages swapped in the list of tables",
       [&](std::string& b, Random& r) {
         const std::size_t one = r.below(kTables.size()), other = (one + 1 + r.below(kTables.size() - 1)) % kTables.size();
         const std::string scratch = file("Swapping.mdb");
         writeBytes(scratch, b);
         const std::string a = kTables[one].name, c = kTables[other].name;
         const std::string rootOfA = std::to_string(layout.treePages.at(a).front()), rootOfC = std::to_string(layout.treePages.at(c).front());
         ASSERT_EQ(dao_testing::execInFile(scratch, "PRAGMA writable_schema = ON; UPDATE sqlite_master SET rootpage = CASE name WHEN '" + a +
                                                        "' THEN " + rootOfC + " ELSE " + rootOfA + " END WHERE name IN ('" + a + "', '" + c + "')"),
                   SQLITE_OK);
         b = readBytes(scratch);
       }},
      // SQLite opens no file whose magic is not its own; the pages behind it are whole. With
      // page 1 the list of tables is gone too: the tables are the program's, their rows
      // found by what the pages hold.
      {"one byte of the header's magic changed",
       [&](std::string& b, Random& r) {
         char& c = b[r.below(16)];
         const char was = c;
         while (c == was) c = static_cast<char>(r.next());
       }},
      // An index of the same fields that lists rows the empty table never held.
      {"a page of the clients' index copied over the root of an empty table's index",
       [&](std::string& b, Random& r) {
         const auto& from = layout.treePages.at("Clients~IDIndex");
         b.replace(layout.at(layout.treePages.at("Empty~ClientIndex").front()), ps, clean, layout.at(from[r.below(from.size())]), ps);
       }},
      {"the header's magic zeroed", [&](std::string& b, Random&) { std::fill(b.begin(), b.begin() + 16, '\0'); }},
      {"page 1 zeroed with the header",
       [&](std::string& b, Random&) { std::fill(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(ps), '\0'); }},
      // SQLite reads the clients' records on the other table's page cut to its fields, and
      // the file checks whole where their row ids lie within the page's bounds.
      {"a leaf of the clients copied over a leaf of another table",
       [&](std::string& b, Random& r) {
         std::vector<const Leaf*> others;
         for (auto& l : layout.leaves)
           if (l.table == "Payments" || l.table == "Settings" || l.table == "Wide") others.push_back(&l);
         const Leaf& to = *others[r.below(others.size())];
         b.replace(layout.at(to.page), ps, clean, layout.at(clients[r.below(clients.size())]->page), ps);
       }},
      // The freelist then names pages past the file's end, and no index of the clients
      // may survive: their leaves are known by what they hold.
      {"the file cut at a page below its last freed page",
       [&](std::string& b, Random& r) { b.resize(layout.at(pages / 3 + r.below(lastFree - pages / 3))); }},
      {"a leaf of the clients nothing leads to any more, one row on it unreadable",
       [&](std::string& b, Random& r) {
         std::vector<const Leaf*> led;
         for (const Leaf* l : clients)
           if (pointerTo(l->page) != 0 && l->rowids.size() >= 2) led.push_back(l);
         const Leaf& l = *led[r.below(led.size())];
         put32(b, pointerTo(l.page), nowhere(b));
         const std::size_t i = r.below(l.rowids.size());
         const auto [cellAt, length] = l.cellBytes[i];
         b[cellAt + length - 1 - (l.rowOverflow[i].empty() ? 0 : 4)] = '\xFF';
       }},
  };
  kinds.insert(kinds.end(), moreKinds.begin(), moreKinds.end());
  constexpr std::size_t kLeafKinds = 8;  // the first kinds; a second change is one of them

  const dao::KnownTables known = [](const std::string& name) -> std::optional<dao::TableDef> {
    for (auto& t : kTables)
      if (t.name == name) return t;
    return std::nullopt;
  };
  for (std::uint64_t seed = 1; seed <= 380; ++seed) {
    Random r(seed);
    std::string bytes = clean;
    std::string what;
    std::size_t first = seed % kinds.size();
    kinds[first].apply(bytes, r);
    what = kinds[first].what;
    if (seed % 3 == 0) {
      std::size_t second = r.below(kLeafKinds);
      kinds[second].apply(bytes, r);
      what += std::string(", and ") + kinds[second].what;
    }
    SCOPED_TRACE("seed " + std::to_string(seed) + ": " + what);
    if (bytes == clean) continue;
    const std::string path = file("Damaged" + std::to_string(seed) + ".mdb");
    writeBytes(path, bytes);

    dao::RepairReport report;
    std::string refused;
    ASSERT_EQ(errorOf([&] {
                try {
                  report = ws().repair(path, known, definedNames());
                } catch (const dao::Error& e) {
                  refused = e.description();
                  throw;
                }
              }),
              0)
        << refused;
    // The copies the repair read from and the file it rebuilt are gone with it.
    EXPECT_EQ(ownNamesBeside(path), std::vector<std::string>{}) << "the repair left these beside the file";
    dao::Database db = ws().openDatabase(path);
    db.checkIntegrity();
    for (auto& [table, rows] : live) {
      SCOPED_TRACE(table);
      Rows back = dao_testing::rowsById(db, table);
      for (auto& [rowid, row] : back) {
        auto original = rows.find(rowid);
        ASSERT_NE(original, rows.end()) << "row " << rowid << " was never a row of the table";
        ASSERT_EQ(row, original->second) << "row " << rowid << " came back changed";
      }
      // Where the freelist cannot be read, a page nothing leads to may be a freed one: one of
      // a table without an index comes back only while its b-tree is whole.
      const bool mayBeFreed = table != "Clients" && !freelistIntact(bytes) &&
                              !std::all_of(layout.treePages[table].begin(), layout.treePages[table].end(),
                                           [&](std::size_t n) { return intact(bytes, n); });
      for (auto& leaf : layout.leaves) {
        if (leaf.table != table || !intact(bytes, leaf.page) || mayBeFreed) continue;
        // A row whose own overflow pages are intact, whatever became of its neighbours'.
        for (std::size_t i = 0; i < leaf.rowids.size(); ++i) {
          const auto& own = leaf.rowOverflow[i];
          if (!std::all_of(own.begin(), own.end(), [&](std::size_t n) { return intact(bytes, n); })) continue;
          EXPECT_TRUE(back.count(leaf.rowids[i])) << "row " << leaf.rowids[i] << " of intact page " << leaf.page << " was lost";
        }
      }
      // On a damaged leaf, each cell still whole where its pointer still leads, whatever its
      // neighbours, the other pointers or the cell count became; and a cell whose pointer
      // alone was lost.
      for (auto& leaf : layout.leaves) {
        if (leaf.table != table || intact(bytes, leaf.page) || mayBeFreed) continue;
        const std::size_t base = layout.at(leaf.page);
        if (base + layout.pageSize > bytes.size() || bytes[base] != clean[base]) continue;
        for (std::size_t i = 0; i < leaf.rowids.size(); ++i) {
          const auto [cellAt, cellLength] = leaf.cellBytes[i];
          const std::size_t slot = base + 8 + 2 * i;
          // A cell whose pointer alone was sent off the cells (to 0 or past the page) still lies
          // where it was written, between its neighbours.
          const std::uint32_t to = be16(bytes, slot);
          const bool onlyPointerLost = (to == 0 || to + 3 >= layout.pageSize) &&
                                       bytes.compare(base, slot - base, clean, base, slot - base) == 0 &&
                                       bytes.compare(slot + 2, base + layout.pageSize - slot - 2, clean, slot + 2,
                                                     base + layout.pageSize - slot - 2) == 0;
          if (bytes.compare(cellAt, cellLength, clean, cellAt, cellLength) != 0 ||
              (bytes.compare(slot, 2, clean, slot, 2) != 0 && !onlyPointerLost))
            continue;
          const auto& own = leaf.rowOverflow[i];
          if (!std::all_of(own.begin(), own.end(), [&](std::size_t n) { return intact(bytes, n); })) continue;
          // A record of Null values alone is told from zeroed bytes only on a page read whole.
          const auto& values = rows.at(leaf.rowids[i]);
          if (std::all_of(values.begin(), values.end(), [](const Value& v) { return v.isNull(); })) continue;
          EXPECT_TRUE(back.count(leaf.rowids[i])) << "row " << leaf.rowids[i] << ", whole on damaged page " << leaf.page
                                                  << ", was lost";
        }
      }
      if (report.keptAs.empty()) {
        EXPECT_EQ(back.size(), rows.size()) << "called sound with rows missing";
        continue;
      }
      const std::int64_t missing = static_cast<std::int64_t>(rows.size() - back.size());
      auto rec = std::find_if(report.tables.begin(), report.tables.end(), [&](auto& t) { return t.table == table; });
      ASSERT_NE(rec, report.tables.end());
      EXPECT_EQ(rec->recovered, static_cast<std::int64_t>(back.size()));
      // The reads grow with the rows, not with the damage: a read goes on past the damage it met.
      EXPECT_LE(rec->reads, 10 * static_cast<std::int64_t>(rows.size()) + 10000);
      if (rec->lost() >= 0) {
        EXPECT_EQ(rec->lost(), missing) << "the account of the losses is wrong";
      }
      if (missing > 0) {
        EXPECT_NE(rec->lost(), 0) << "a table that lost rows is not named";
      }
      // The clients' index lists every client while its pages and the list of tables are intact.
      const auto& indexPages = layout.treePages.at("Clients~IDIndex");
      bool indexIntact = bytes.compare(100, layout.pageSize - 100, clean, 100, layout.pageSize - 100) == 0 &&
                         bytes.compare(28, 4, clean, 28, 4) == 0 &&  // the page count SQLite reads by
                         std::all_of(indexPages.begin(), indexPages.end(), [&](std::size_t n) { return intact(bytes, n); });
      if (table == "Clients" && indexIntact) {
        EXPECT_GE(rec->lost(), 0) << "the index could tell what was lost";
        EXPECT_EQ(static_cast<std::int64_t>(rec->lostRows.size()), missing) << "the index could name every client lost";
      }
      // A row named lost is one that did not come back, named by its client number.
      for (auto& l : rec->lostRows) {
        EXPECT_FALSE(back.count(l.rowid)) << "row " << l.rowid << " is named lost but came back";
        auto original = rows.find(l.rowid);
        ASSERT_NE(original, rows.end()) << "row " << l.rowid << ", named lost, was never a row of the table";
        if (table == "Clients") EXPECT_EQ(l.key, original->second.at(0).toString()) << "row " << l.rowid;
      }
    }
    db.close();
    ws().close();
    // The layer's own table of settings: a loss of its rows is named too.
    const std::int64_t info = rowsInFile(path, "_dao_info");
    if (info < infoRows) {
      EXPECT_TRUE(std::any_of(report.tables.begin(), report.tables.end(),
                              [](auto& t) { return t.table == "_dao_info" && t.lost() != 0; }))
          << "the settings lost " << infoRows - info << " rows without a word";
    }
  }
}

}  // namespace

// A master of 3,000 clients, every 37th with a note of 6 to 12 KB and the others short,
// clients 1001 to 1150 deleted, whose header's page count was set below the pages of the
// clients' b-tree and of their index (SQLite reads no page past it, so the index does not
// read whole), with a leaf of the clients copied over a middle page of a note's overflow
// chain; alone, and with the header's page size bytes set to 1 (a page size of 65,536).
// The file is read through a copy whose header gives every page: each client whose leaf
// and overflow pages are intact comes back whole, none is named, and the loss is exact.
TEST_F(RepairDamageTest, APageCountBelowTheFilesPagesHidesNoRowFromTheAccount) {
  const std::string sound = file("Count.mdb");
  {
    dao::Database db = create("Count.mdb");
    db.createTable(kTables[0].name, kTables[0].fields);
    db.createIndex(kTables[0].name, kTables[0].indexes[0]);
    db.beginTrans();
    for (int id = 1; id <= 3000; ++id) {
      const std::string note = id % 37 == 0 ? std::string(6000 + id * 131 % 6000, static_cast<char>('A' + id % 26))
                                            : std::string(20 + id % 80, static_cast<char>('a' + id % 26));
      db.execute("INSERT INTO Clients (ID, Name, Note) VALUES (?, ?, ?)",
                 {Value(id), Value("Client " + std::to_string(100000 + id)), Value(note)});
    }
    db.commitTrans();
    db.execute("DELETE FROM Clients WHERE ID > 1000 AND ID <= 1150");
    db.close();
    ws().close();
  }
  const std::string bytes = readBytes(sound);
  Layout pagesOf;
  pagesOf.pageSize = be16(bytes, 16);
  const std::size_t pages = bytes.size() / pagesOf.pageSize;
  const std::map<std::string, std::size_t> roots = rootsOf(sound);
  ASSERT_FALSE(roots.empty());
  for (auto& [name, root] : roots) pagesOf.walk(bytes, name, root);
  const auto count = static_cast<std::uint32_t>(pages / 2);
  const auto& index = pagesOf.treePages.at("Clients~IDIndex");
  ASSERT_TRUE(std::any_of(index.begin(), index.end(), [&](std::size_t n) { return n > count; })) << "no page of the index past the count";
  ASSERT_NE(pagesOf.pageSize, 65536u);
  // A middle page of a note's chain below the count, and a leaf of the clients to copy over it.
  std::size_t middle = 0, copied = 0;
  for (auto& l : pagesOf.leaves) {
    if (l.table != "Clients") continue;
    if (copied == 0 && l.overflow.empty()) copied = l.page;
    for (auto& own : l.rowOverflow)
      if (middle == 0 && own.size() >= 2 && own.front() < count) middle = own.front();
  }
  ASSERT_NE(middle, 0u);
  ASSERT_NE(copied, 0u);
  Rows rows;
  {
    dao::Database db = ws().openDatabase(sound);
    rows = dao_testing::rowsById(db, "Clients");
    db.close();
    ws().close();
  }
  ASSERT_EQ(rows.size(), 2850u);
  for (bool pageSizeToo : {false, true}) {
    SCOPED_TRACE(pageSizeToo ? "and the page size bytes set to 1" : "the page count alone");
    std::string damaged = bytes;
    damaged.replace(pagesOf.at(middle), pagesOf.pageSize, bytes, pagesOf.at(copied), pagesOf.pageSize);
    put32(damaged, 28, count);
    if (pageSizeToo) put16(damaged, 16, 1);
    const std::string path = file(pageSizeToo ? "Count2.mdb" : "Count1.mdb");
    writeBytes(path, damaged);
    dao::RepairReport report;
    ASSERT_EQ(errorOf([&] { report = ws().repair(path, definitionOf, {"Clients"}); }), 0);
    ASSERT_FALSE(report.keptAs.empty());
    dao::Database db = ws().openDatabase(path);
    const Rows back = dao_testing::rowsById(db, "Clients");
    db.close();
    ws().close();
    std::size_t expected = 0;
    for (auto& l : pagesOf.leaves)
      for (std::size_t i = 0; i < l.rowids.size() && l.table == "Clients"; ++i) {
        const auto& own = l.rowOverflow[i];
        if (std::find(own.begin(), own.end(), middle) != own.end()) continue;
        ++expected;
        EXPECT_TRUE(back.count(l.rowids[i])) << "client " << l.rowids[i] << " was lost";
      }
    EXPECT_EQ(expected, rows.size() - 1);
    for (auto& [id, row] : back) EXPECT_EQ(row, rows.at(id)) << "client " << id << " came back changed";
    auto rec = std::find_if(report.tables.begin(), report.tables.end(), [](auto& t) { return t.table == "Clients"; });
    ASSERT_NE(rec, report.tables.end());
    EXPECT_TRUE(rec->damaged.empty()) << "a whole client is named as damaged";
    EXPECT_EQ(rec->recovered, static_cast<std::int64_t>(back.size()));
    EXPECT_EQ(rec->lost(), static_cast<std::int64_t>(rows.size() - back.size())) << "the index tells what was lost";
  }
}

// A file cut inside a leaf of a table without an index, past the leaf's header and cell
// pointers: the rows whose cells the cut took, whole or in part, are lost, and the leaf's
// pointers tell how many, so the account gives the loss exactly.
TEST_F(RepairDamageTest, ACutInsideALeafOfATableWithoutAnIndexIsCountedByItsPointers) {
  const std::size_t ps = layout.pageSize;
  for (const char* table : {"Payments", "Wide"}) {
    SCOPED_TRACE(table);
    const Leaf* leaf = nullptr;
    for (auto& l : layout.leaves)
      if (l.table == table && !leaf && l.rowids.size() >= 4 && pointerTo(l.page, table) != 0) leaf = &l;
    ASSERT_NE(leaf, nullptr) << "no leaf of four rows below an interior page";
    // The leaf moved to the file's end, its old place cleared, then the file cut after the
    // two cells written lowest on the page (the payments' row of Nulls among them) and part
    // of the one above them: the cells above the cut lose their bytes, all but the lowest
    // of them their row ids too.
    std::string bytes = clean;
    const auto last = static_cast<std::uint32_t>(bytes.size() / ps + 1);
    const std::size_t from = layout.at(leaf->page);
    bytes += clean.substr(from, ps);
    put32(bytes, pointerTo(leaf->page, table), last);
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(from + ps), '\0');
    put32(bytes, 28, last);
    std::vector<std::pair<std::size_t, std::size_t>> cells = leaf->cellBytes;  // on the page, lowest first
    for (auto& c : cells) c.first -= from;
    std::sort(cells.begin(), cells.end());
    ASSERT_GE(cells.size(), 4u);
    const std::size_t keep = cells[2].first + 3;  // the third cell's length and row id, not its record
    ASSERT_GT(cells[0].first, be16(bytes, layout.at(last) + 5) - 1) << "the cut must leave the pointers whole";
    bytes.resize(layout.at(last) + keep);
    const std::string path = file(std::string("CutLeaf") + table + ".mdb");
    writeBytes(path, bytes);

    dao::RepairReport report;
    ASSERT_EQ(errorOf([&] { report = ws().repair(path, definitionOf, definedNames()); }), 0);
    ASSERT_FALSE(report.keptAs.empty());
    dao::Database db = ws().openDatabase(path);
    const Rows back = dao_testing::rowsById(db, table);
    db.close();
    ws().close();
    const Rows& rows = live.at(table);
    for (auto& [id, row] : back) EXPECT_EQ(row, rows.at(id)) << "row " << id << " came back changed";
    EXPECT_EQ(rows.size() - back.size(), cells.size() - 2) << "only the cells below the cut come back of the leaf";
    auto rec = std::find_if(report.tables.begin(), report.tables.end(), [&](auto& t) { return t.table == table; });
    ASSERT_NE(rec, report.tables.end());
    EXPECT_EQ(rec->recovered, static_cast<std::int64_t>(back.size()));
    EXPECT_EQ(rec->lost(), static_cast<std::int64_t>(rows.size() - back.size())) << "the leaf's pointers tell what was lost";
  }
}

// An empty table without an index whose leaf's cell count was raised: its cell content
// area is empty and its pointers read 0, so the page holds no row, and the table is in the
// account as having lost none (not as rows that could not be read).
TEST_F(RepairDamageTest, AnEmptyTablesRaisedCellCountLosesNoRow) {
  const std::string path = file("EmptyRaised.mdb");
  writeBytes(path, clean);
  ASSERT_EQ(dao_testing::execInFile(path, "DROP INDEX \"Empty~ClientIndex\""), SQLITE_OK);
  std::string bytes = readBytes(path);
  const std::size_t root = layout.treePages.at("Empty").front();
  ASSERT_EQ(be16(bytes, layout.at(root) + 3), 0u);
  for (std::uint32_t raised : {1u, 40u}) {
    SCOPED_TRACE("the count raised to " + std::to_string(raised));
    put16(bytes, layout.at(root) + 3, raised);
    writeBytes(path, bytes);
    dao::RepairReport report;
    ASSERT_EQ(errorOf([&] { report = ws().repair(path, definitionOf, definedNames()); }), 0);
    ASSERT_FALSE(report.keptAs.empty());
    auto rec = std::find_if(report.tables.begin(), report.tables.end(), [](auto& t) { return t.table == "Empty"; });
    ASSERT_NE(rec, report.tables.end());
    EXPECT_EQ(rec->recovered, 0);
    EXPECT_EQ(rec->lost(), 0) << "an empty table told as rows that could not be read";
    EXPECT_EQ(rowsInFile(path, "Clients"), static_cast<std::int64_t>(live["Clients"].size()));
  }
}

// A table whose b-tree reads whole, with no damage met, keeps every row as the file holds
// it, a value of a kind its field does not take and text that is no UTF-8 included; the
// damage elsewhere is the other table's alone.
TEST_F(RepairDamageTest, ATableReadWholeKeepsEveryRowAsRead) {
  const std::string path = file("Mixed.mdb");
  writeBytes(path, clean);
  ASSERT_EQ(dao_testing::execInFile(path, "UPDATE Payments SET Amount = 'twelve' WHERE Client = 5; "
                                          "UPDATE Payments SET Ref = CAST(x'50FF0000' AS TEXT) WHERE Client = 6"),
            SQLITE_OK);
  std::string bytes = readBytes(path);
  const Leaf* clients = nullptr;
  for (auto& l : layout.leaves)
    if (l.table == "Clients" && !clients) clients = &l;
  ASSERT_NE(clients, nullptr);
  put16(bytes, layout.at(clients->page) + 3, 0xFFFF);
  writeBytes(path, bytes);

  const dao::KnownTables known = [](const std::string& name) -> std::optional<dao::TableDef> {
    for (auto& t : kTables)
      if (t.name == name) return t;
    return std::nullopt;
  };
  dao::RepairReport report;
  ASSERT_EQ(errorOf([&] { report = ws().repair(path, known); }), 0);
  ASSERT_FALSE(report.keptAs.empty());
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT count(*), sum(Amount = 'twelve') FROM Payments", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(st, 0), 251) << "an all-Null row included";
  EXPECT_EQ(sqlite3_column_int64(st, 1), 1) << "the row as the file holds it";
  sqlite3_finalize(st);
  ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT count(*) FROM Payments WHERE Ref = CAST(x'50FF0000' AS TEXT)", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(st, 0), 1) << "a text that is no UTF-8, ending in NULs, as the file holds it";
  sqlite3_finalize(st);
  sqlite3_close(raw);
  auto payments = std::find_if(report.tables.begin(), report.tables.end(), [](auto& t) { return t.table == "Payments"; });
  ASSERT_NE(payments, report.tables.end());
  EXPECT_EQ(payments->lost(), 0);
  EXPECT_FALSE(payments->readErrors);
}

// A field of the header that SQLite refuses, or that reads the pages otherwise than they
// were written, alone or two together: the file is read through a header that gives what
// its pages show and what this layer writes, and every row of every table comes back as
// it was, with nothing told lost, damaged or set aside.
TEST_F(RepairDamageTest, AHeaderFieldTheEngineRefusesIsMendedAndEveryRowKept) {
  const struct {
    const char* what;
    std::function<void(std::string&)> apply;
  } cases[] = {
      {"schema format 5", [](std::string& b) { b[47] = 5; }},
      {"schema format with a high byte set", [](std::string& b) { b[44] = 1; }},
      {"text encoding 4", [](std::string& b) { put32(b, 56, 4); }},
      {"text encoding with a high byte set", [](std::string& b) { b[56] = 1; }},
      {"page size that is none", [](std::string& b) { put16(b, 16, 3); }},
      {"page size not the file's", [&](std::string& b) { put16(b, 16, static_cast<std::uint32_t>(layout.pageSize / 2)); }},
      {"reserved bytes", [](std::string& b) { b[20] = 8; }},
      {"schema format 5 and text encoding 4", [](std::string& b) {
         b[47] = 5;
         put32(b, 56, 4);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = clean;
    c.apply(bytes);
    const std::string path = file("Header.mdb");
    writeBytes(path, bytes);
    dao::RepairReport report;
    ASSERT_EQ(errorOf([&] { report = ws().repair(path, definitionOf, definedNames()); }), 0);
    ASSERT_FALSE(report.keptAs.empty()) << "called sound";
    for (auto& t : report.tables) {
      EXPECT_EQ(t.lost(), 0) << t.table;
      EXPECT_TRUE(t.damaged.empty() && t.unread.empty()) << t.table;
    }
    EXPECT_EQ(report.unplaced.rows, 0);
    {
      dao::Database db = ws().openDatabase(path);
      db.checkIntegrity();
      for (auto& [table, rows] : live) EXPECT_EQ(dao_testing::rowsById(db, table), rows) << table;
      db.close();
    }
    ws().close();
    std::remove(path.c_str());
    std::remove(report.keptAs.c_str());
  }
}

// Damages made by hand where what the repair does with one page of the damaged clients'
// table decides the result: every row of an intact leaf comes back as it was, so do the
// rows each damage names, no row comes back that the table does not hold, and the account
// of the losses is exact where it gives a number.
TEST_F(RepairDamageTest, EachPageOfADamagedTableGivesTheRowsItReallyHolds) {
  const std::vector<const Leaf*> clients = clientLeaves();
  ASSERT_GE(clients.size(), 6u);
  const std::size_t ps = layout.pageSize, pages = clean.size() / ps;
  const auto nowhere = static_cast<std::uint32_t>(pages + 50);  // a page past the file's end

  // The freed leaf of deleted clients that still holds most cells.
  std::size_t freed = 0;
  for (std::size_t n : freedClientLeaves())
    if (freed == 0 || be16(clean, layout.at(n) + 3) > be16(clean, layout.at(freed) + 3)) freed = n;
  ASSERT_NE(freed, 0u);
  ASSERT_GT(be16(clean, layout.at(freed) + 3), 0u) << "the freed leaf holds no cells";
  const Leaf& last = *clients.back();
  ASSERT_NE(pointerTo(last.page), 0u);

  // A leaf nothing will lead to, whose count is raised by one: the pointer after the real
  // ones, in the unused space, reads 0.
  const Leaf& lost = *clients[clients.size() / 2];
  const std::size_t lostAt = layout.at(lost.page), lostCells = be16(clean, lostAt + 3);
  ASSERT_NE(pointerTo(lost.page), 0u);
  ASSERT_EQ(be16(clean, lostAt + 8 + 2 * lostCells), 0u);
  ASSERT_LE(lostAt + 8 + 2 * (lostCells + 1), lostAt + be16(clean, lostAt + 5));

  // A row of that leaf held on the leaf itself, no overflow page of its own.
  std::size_t unreadable = 0;
  while (unreadable < lost.rowids.size() && !lost.rowOverflow[unreadable].empty()) ++unreadable;
  ASSERT_LT(unreadable, lost.rowids.size());
  ASSERT_GE(lost.rowids.size(), 2u);

  // A leaf whose first cell claims a row id of the next leaf, which nothing will lead to.
  const Leaf& claims = *clients[clients.size() / 2 + 1];
  const Leaf& claimed = *clients[clients.size() / 2 + 2];
  ASSERT_LT(claims.page, claimed.page);
  ASSERT_NE(pointerTo(claimed.page), 0u);
  const std::size_t firstCell = layout.at(claims.page) + be16(clean, layout.at(claims.page) + 8);
  std::uint64_t size = 0, rowid = 0;
  const std::size_t sizeLength = varint(clean, firstCell, size);
  ASSERT_EQ(varint(clean, firstCell + sizeLength, rowid), 2u);
  const std::int64_t stolen = claimed.rowids[claimed.rowids.size() / 2];
  ASSERT_GE(stolen, 128);
  ASSERT_LT(stolen, 16384);

  // Two long notes on leaves the damages below leave alone, each over two overflow pages.
  std::vector<std::pair<std::int64_t, std::vector<std::size_t>>> chained;
  for (const Leaf* l : clients)
    if (l != &lost && l != &claims && l != &claimed)
      for (std::size_t i = 0; i < l->rowids.size(); ++i)
        if (l->rowOverflow[i].size() >= 2) chained.emplace_back(l->rowids[i], l->rowOverflow[i]);
  ASSERT_GE(chained.size(), 2u);
  const auto& [crossed, crossedChain] = chained[0];
  const auto& [into, intoChain] = chained[1];
  const Leaf& chainLeaf = **std::find_if(clients.begin(), clients.end(), [&](const Leaf* l) {
    return std::find(l->rowids.begin(), l->rowids.end(), crossed) != l->rowids.end();
  });
  ASSERT_NE(pointerTo(chainLeaf.page), 0u);

  // Where the first row of the lost leaf keeps its client number: the last byte of its
  // record's first value, an integer of one or two bytes.
  const std::size_t recordAt = [&] {
    std::uint64_t v = 0;
    std::size_t at = lost.cellBytes[0].first;
    at += varint(clean, at, v);
    return at + varint(clean, at, v);
  }();
  const auto numberType = static_cast<unsigned char>(clean[recordAt + 1]);
  ASSERT_TRUE(numberType == 1 || numberType == 2) << "the client number is no small integer";
  const std::size_t numberAt = recordAt + static_cast<unsigned char>(clean[recordAt]) + numberType - 1;
  ASSERT_LT(static_cast<unsigned char>(clean[numberAt]) & 0x7F, 0x7F) << "the number's last byte cannot be raised by one";

  // Three leaves of the clients the freelist's first trunk will name besides its own, and the
  // interior page that leads to them.
  const std::size_t trunk = be32(clean, 32);
  ASSERT_NE(trunk, 0u);
  const std::size_t interior = pointerTo(last.page) / ps + 1;
  std::vector<const Leaf*> named;
  for (const Leaf* l : clients)
    if (named.size() < 3 && pointerTo(l->page) / ps + 1 == interior) named.push_back(l);
  ASSERT_EQ(named.size(), 3u);
  ASSERT_LE(8 + 4 * (be32(clean, layout.at(trunk) + 4) + 3), ps);

  // A leaf whose cell that ends the page (the first cell written to it) is held on the leaf
  // itself: its note's last character is the page's last byte.
  const Leaf* ending = nullptr;
  std::size_t atEnd = 0;
  for (const Leaf* l : clients) {
    if (ending || pointerTo(l->page) == 0) continue;
    for (std::size_t i = 0; i < l->rowids.size(); ++i)
      if (l->cellBytes[i].first + l->cellBytes[i].second == layout.at(l->page) + ps && l->rowOverflow[i].empty()) {
        ending = l;
        atEnd = i;
      }
  }
  ASSERT_NE(ending, nullptr) << "no leaf ends in a cell held on itself";

  // A leaf of the clients holding a note over overflow pages, and another leaf to copy it over.
  const Leaf& copiedLeaf = chainLeaf;
  const Leaf& overwritten = *clients[&chainLeaf == clients.front() ? 1 : 0];
  // Where, on page n of `b`, the cell of a row keeps the serial type of its record's field.
  const auto typeByteOf = [&](const std::string& b, std::size_t n, std::int64_t rowid, std::size_t field) -> std::size_t {
    const std::size_t base = layout.at(n);
    for (std::uint32_t i = 0; i < be16(b, base + 3); ++i) {
      std::size_t at = base + be16(b, base + 8 + 2 * i);
      std::uint64_t v = 0, id = 0;
      at += varint(b, at, v);
      at += varint(b, at, id);
      if (static_cast<std::int64_t>(id) != rowid) continue;
      at += varint(b, at, v);  // the record's header size
      for (std::size_t k = 0; k < field; ++k) at += varint(b, at, v);
      return at;
    }
    return 0;
  };
  const std::int64_t noName = lost.rowids[1];  // a client whose name is Null

  // Where an entry on a leaf of the clients' index keeps its row id as a 2-byte integer (a
  // client number and row id of 128 or more).
  const std::size_t entryRowidAt = [&]() -> std::size_t {
    for (auto& [name, tree] : layout.treePages) {
      if (name.find("IDIndex") == std::string::npos) continue;
      for (std::size_t n : tree) {
        const std::size_t base = layout.at(n);
        if (clean[base] != 0x0A) continue;
        for (std::uint32_t i = 0; i < be16(clean, base + 3); ++i) {
          std::size_t at = base + be16(clean, base + 8 + 2 * i);
          std::uint64_t v = 0;
          at += varint(clean, at, v);  // the payload's size
          if (clean[at] == 3 && clean[at + 1] == 2 && clean[at + 2] == 2) return at + 3 + 2;  // (number, row id), 2 bytes each
        }
      }
    }
    return 0;
  }();
  ASSERT_NE(entryRowidAt, 0u) << "no index entry of a 2-byte row id";
  const std::int64_t unlistedRow = be16(clean, entryRowidAt);

  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
    std::vector<std::int64_t> alsoBack;  // rows of damaged pages that come back
    std::vector<std::int64_t> damaged = {};  // rows kept and named as damaged (they may come back changed)
    std::string before = {};  // run on the sound file before the damage: the rows it then holds are those compared
  };
  const auto allClients = [&] {
    std::vector<std::int64_t> ids;
    for (const Leaf* l : clients) ids.insert(ids.end(), l->rowids.begin(), l->rowids.end());
    return ids;
  }();
  const std::vector<Case> cases = {
      // The client number of a row on a leaf nothing leads to is not the one the index read
      // whole lists for its row id: the row is not taken silently over the index.
      {"a leaf nothing leads to any more, a client number on it not the one the index lists",
       [&](std::string& b) {
         put32(b, pointerTo(lost.page), nowhere);
         b[numberAt] = static_cast<char>(b[numberAt] ^ 0x40);
       },
       {lost.rowids.begin() + 1, lost.rowids.end()},
       {lost.rowids.front()}},
      // One client's number changed in place into its neighbour's, on a leaf every b-tree
      // still leads to and that reads whole: the table holds that number twice and not the
      // one the index lists under the row's id. The row is kept, and named.
      {"a client number changed in place into its neighbour's, on a leaf that reads whole",
       [&](std::string& b) { b[numberAt] = static_cast<char>(b[numberAt] + 1); },
       {lost.rowids.begin() + 1, lost.rowids.end()},
       {lost.rowids.front()}},
      // The file cut by one byte, its last page a leaf of the clients (moved there, its old place
      // cleared): SQLite reads the lost byte, the last character of a note, as a NUL. That
      // row is kept, and named; the leaf's others come back whole.
      {"the file cut by one byte inside a leaf of the clients, the last character of a note lost",
       [&](std::string& b) {
         const auto last = static_cast<std::uint32_t>(b.size() / ps + 1);
         const std::size_t from = layout.at(ending->page);
         b += clean.substr(from, ps);
         put32(b, pointerTo(ending->page), last);
         std::fill(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + ps), '\0');
         put32(b, 28, last);
         b.resize(b.size() - 1);
       },
       [&] {
         std::vector<std::int64_t> others = ending->rowids;
         others.erase(others.begin() + static_cast<std::ptrdiff_t>(atEnd));
         return others;
       }(),
       {ending->rowids[atEnd]}},
      // A trunk of the freelist that names itself as the next, and three live leaves of the
      // clients besides its own, the interior page above them cleared: the list does not
      // read whole, and the index lists every row on them.
      {"a freelist trunk looping on itself names three live leaves, their interior page cleared",
       [&](std::string& b) {
         const std::size_t t = layout.at(trunk);
         const std::uint32_t count = be32(b, t + 4);
         put32(b, t, static_cast<std::uint32_t>(trunk));
         for (std::size_t k = 0; k < named.size(); ++k) put32(b, t + 8 + 4 * (count + k), static_cast<std::uint32_t>(named[k]->page));
         put32(b, t + 4, static_cast<std::uint32_t>(count + named.size()));
         std::fill(b.begin() + static_cast<std::ptrdiff_t>(layout.at(interior)), b.begin() + static_cast<std::ptrdiff_t>(layout.at(interior) + ps), '\0');
       },
       allClients},
      // One byte of a row id in its cell changed: the indexes list the real row id, no row
      // holds it, and the row's values are those they list under it.
      {"one byte of a cell's row id changed, the indexes listing the real one",
       [&](std::string& b) { b[firstCell + sizeLength] = static_cast<char>(0x80 | ((rowid >> 7) + 4)); },
       claims.rowids},
      // An index entry's row id changed to one no row has, on a leaf of the index that reads
      // whole: the row's own leaf is intact, and the row stays, its entry no row lost.
      {"an index entry's row id changed to one no row has",
       [&](std::string& b) { put16(b, entryRowidAt, 0x7FFD); },
       {unlistedRow}},
      // The last overflow page of a note points on: the chain ends where the record's size
      // says, and the record's header agrees with it.
      {"a note's last overflow page pointing on, on a leaf nothing leads to any more",
       [&](std::string& b) {
         put32(b, pointerTo(chainLeaf.page), nowhere);
         put32(b, layout.at(crossedChain.back()), static_cast<std::uint32_t>(crossedChain.front()));
       },
       chainLeaf.rowids},
      // SQLite reads the deleted rows through the damaged b-tree; the freelist cannot tell
      // their page is freed, the index read whole can tell they are no rows.
      {"the last leaf's pointer sent to a freed leaf of deleted clients, the freelist's count wrong",
       [&](std::string& b) {
         put32(b, pointerTo(last.page), static_cast<std::uint32_t>(freed));
         put32(b, 36, be32(clean, 36) + 1);
       },
       {}},
      // The leaf reads damaged and nothing leads to it: its cells, each whole, fitting and
      // ascending, are still the clients'.
      {"a leaf nothing leads to any more, its cell count raised by one",
       [&](std::string& b) {
         put32(b, pointerTo(lost.page), nowhere);
         put16(b, lostAt + 3, static_cast<std::uint32_t>(lostCells + 1));
       },
       lost.rowids},
      // One cell pointer of a leaf nothing leads to lost, to 0 or past the page: the cell
      // still lies where it was written, between its neighbours, and comes back with them,
      // though it is found after them.
      {"a leaf nothing leads to any more, a cell pointer in its middle set to 0",
       [&](std::string& b) {
         put32(b, pointerTo(lost.page), nowhere);
         put16(b, lostAt + 8 + 2 * (lostCells / 2), 0);
       },
       lost.rowids},
      {"a leaf nothing leads to any more, a cell pointer in its middle equal to the first",
       [&](std::string& b) {
         put32(b, pointerTo(lost.page), nowhere);
         put16(b, lostAt + 8 + 2 * (lostCells / 2), be16(b, lostAt + 8));
       },
       lost.rowids},
      {"a leaf nothing leads to any more, its first cell pointer sent past the page",
       [&](std::string& b) {
         put32(b, pointerTo(lost.page), nowhere);
         put16(b, lostAt + 8, static_cast<std::uint32_t>(ps - 1));
       },
       lost.rowids},
      // One row of the leaf nothing leads to damaged in place (its note's last byte no UTF-8):
      // its other rows fit the clients and come back, that one alone is lost.
      {"a leaf nothing leads to any more, one row on it unreadable",
       [&](std::string& b) {
         put32(b, pointerTo(lost.page), nowhere);
         const auto [cellAt, length] = lost.cellBytes[unreadable];
         b[cellAt + length - 1] = '\xFF';
       },
       [&] {
         std::vector<std::int64_t> others = lost.rowids;
         others.erase(others.begin() + static_cast<std::ptrdiff_t>(unreadable));
         return others;
       }()},
      // Half its rows or more damaged in place: the leaf's cells all still have the clients'
      // form, and those that fit come back.
      {"a leaf nothing leads to any more, every other row on it unreadable",
       [&](std::string& b) {
         put32(b, pointerTo(lost.page), nowhere);
         for (std::size_t i = 0; i < lost.rowids.size(); i += 2) {
           const auto [cellAt, length] = lost.cellBytes[i];
           b[cellAt + length - 1 - (lost.rowOverflow[i].empty() ? 0 : 4)] = '\xFF';
         }
       },
       [&] {
         std::vector<std::int64_t> others;
         for (std::size_t i = 1; i < lost.rowids.size(); i += 2) others.push_back(lost.rowids[i]);
         return others;
       }()},
      // The leaf nothing leads to reads whole while the freelist reads whole: its row is the
      // real one, not the damaged leaf's cell that claimed its row id.
      {"a cell's row id changed to one of the next leaf, which nothing leads to any more",
       [&](std::string& b) {
         put32(b, pointerTo(claimed.page), nowhere);
         b[firstCell + sizeLength] = static_cast<char>(0x80 | (stolen >> 7));
         b[firstCell + sizeLength + 1] = static_cast<char>(stolen & 0x7F);
       },
       {stolen}},
      // The first overflow page of one note points into another's chain: SQLite reads the
      // note without an error, its own bytes and then the other's, and the integrity check
      // names the page used twice. Which note holds its own bytes the pages cannot tell:
      // both are kept, and both are named.
      {"two notes' overflow chains cross-linked",
       [&](std::string& b) { put32(b, layout.at(crossedChain[0]), static_cast<std::uint32_t>(intoChain.back())); },
       {},
       {crossed, into}},
      // A note's first overflow page cleared but for its pointer: the note reads on past it
      // with a page of NULs in its middle. It is kept, and named.
      {"a note's overflow page cleared behind its pointer, and a leaf nothing leads to any more",
       [&](std::string& b) {
         std::fill(b.begin() + static_cast<std::ptrdiff_t>(layout.at(crossedChain[0]) + 4),
                   b.begin() + static_cast<std::ptrdiff_t>(layout.at(crossedChain[0]) + ps), '\0');
         put32(b, pointerTo(lost.page), nowhere);
       },
       lost.rowids,
       {crossed}},
      // A leaf of the clients copied over another of theirs: the copy's cells lead to the
      // very overflow pages the leaf's own do, which is no page used twice (the row is the
      // same); the rows of the leaf written over are lost, and the index tells how many.
      {"a leaf of the clients copied over another of theirs",
       [&](std::string& b) { b.replace(layout.at(overwritten.page), ps, clean, layout.at(copiedLeaf.page), ps); },
       {}},
      // The settings' leaf copied over the clients' first: its record (a number and a short
      // text) fits the clients' first fields, but fills the settings' exactly and is the very
      // row the settings' own b-tree holds. No setting comes back as a client; the rows of
      // the leaf written over are lost, and the index tells how many.
      {"the settings' leaf copied over the clients' first leaf",
       [&](std::string& b) {
         b.replace(layout.at(clients.front()->page), ps, clean, layout.at(layout.treePages.at("Settings").front()), ps);
       },
       {}},
      // A stray byte turned the serial type of a client's Null name into a reserved one (10
      // or 11), on a leaf nothing leads to: SQLite reads such a value as Null, and so do the
      // pages. The client comes back whole with its leaf.
      {"a client's Null name stored under the reserved serial type 10, on a leaf nothing leads to any more",
       [&](std::string& b) {
         put32(b, pointerTo(lost.page), nowhere);
         const std::size_t at = typeByteOf(b, lost.page, noName, 1);
         ASSERT_NE(at, 0u);
         ASSERT_EQ(b[at], 0) << "the name is not stored as Null";
         b[at] = 10;
       },
       lost.rowids,
       {},
       "UPDATE Clients SET Name = NULL WHERE rowid = " + std::to_string(noName)},
      {"the same under the reserved serial type 11",
       [&](std::string& b) {
         put32(b, pointerTo(lost.page), nowhere);
         const std::size_t at = typeByteOf(b, lost.page, noName, 1);
         ASSERT_NE(at, 0u);
         b[at] = 11;
       },
       lost.rowids,
       {},
       "UPDATE Clients SET Name = NULL WHERE rowid = " + std::to_string(noName)},
  };
  const dao::KnownTables known = [](const std::string& name) -> std::optional<dao::TableDef> {
    for (auto& t : kTables)
      if (t.name == name) return t;
    return std::nullopt;
  };
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = clean;
    const std::string path = file("Hand" + std::to_string(++made) + ".mdb");
    Rows before = live["Clients"];
    if (!c.before.empty()) {
      writeBytes(path, clean);
      ASSERT_EQ(dao_testing::execInFile(path, c.before), SQLITE_OK);
      bytes = readBytes(path);
      dao::Database sound = ws().openDatabase(path);
      before = dao_testing::rowsById(sound, "Clients");
      sound.close();
      ws().close();
    }
    c.damage(bytes);
    writeBytes(path, bytes);
    dao::RepairReport report;
    ASSERT_EQ(errorOf([&] { report = ws().repair(path, known); }), 0);
    ASSERT_FALSE(report.keptAs.empty()) << "the damage went unseen";
    dao::Database db = ws().openDatabase(path);
    const Rows back = dao_testing::rowsById(db, "Clients");
    const Rows& rows = before;
    auto rec = std::find_if(report.tables.begin(), report.tables.end(), [](auto& t) { return t.table == "Clients"; });
    ASSERT_NE(rec, report.tables.end());
    // The rows named as damaged are those the case names, each kept and named by its client
    // number as the index lists it (the number the row holds may be the damage); every
    // other row comes back as it was stored.
    std::set<std::int64_t> named;
    for (auto& d : rec->damaged) {
      named.insert(d.rowid);
      ASSERT_TRUE(back.count(d.rowid)) << "row " << d.rowid << " is named as damaged but was not kept";
      EXPECT_EQ(d.key, before.at(d.rowid).at(0).toString()) << "row " << d.rowid << " is not named by its client number";
    }
    EXPECT_EQ(named, std::set<std::int64_t>(c.damaged.begin(), c.damaged.end())) << "the rows named as damaged";
    for (auto& [id, row] : back) {
      auto original = rows.find(id);
      ASSERT_NE(original, rows.end()) << "row " << id << " was never a row of the table";
      if (!named.count(id)) EXPECT_EQ(row, original->second) << "row " << id << " came back changed, not named as damaged";
    }
    std::vector<std::int64_t> expected = c.alsoBack;
    expected.insert(expected.end(), c.damaged.begin(), c.damaged.end());
    for (const Leaf* l : clients)
      for (std::size_t i = 0; i < l->rowids.size() && intact(bytes, l->page); ++i)
        if (std::all_of(l->rowOverflow[i].begin(), l->rowOverflow[i].end(), [&](std::size_t n) { return intact(bytes, n); }))
          expected.push_back(l->rowids[i]);
    for (std::int64_t id : expected) EXPECT_TRUE(back.count(id)) << "row " << id << " was lost";
    EXPECT_EQ(rec->recovered, static_cast<std::int64_t>(back.size()));
    EXPECT_EQ(rec->lost(), static_cast<std::int64_t>(rows.size() - back.size())) << "the index tells what was lost";
    db.close();
    ws().close();
  }
}

// A stray byte of 0x80 or more in place of the comma after a number field joins its type to
// the next field: SQLite reads the table with a field fewer, every later value one place
// off; in place of another comma, the definition does not parse. Either way the table is
// read from its pages by the program's definition: every row comes back with its own
// values, and the account is exact, from the index or from the leaves of the table's
// b-tree; with one row's note damaged too, that row alone is lost. So too where a byte of a
// stored field's name is changed: SQLite would read that field's values under the damaged
// name, and the program's field would come back empty.
TEST_F(RepairDamageTest, ATableWhoseStoredDefinitionIsNotTheProgramsIsReadByTheProgramsDefinition) {
  const dao::KnownTables known = [](const std::string& name) -> std::optional<dao::TableDef> {
    for (auto& t : kTables)
      if (t.name == name) return t;
    return std::nullopt;
  };
  const Leaf* firstClients = nullptr;
  for (auto& l : layout.leaves)
    if (l.table == "Clients" && !firstClients) firstClients = &l;
  ASSERT_NE(firstClients, nullptr);
  int made = 0;
  const std::size_t joins = clean.find("DOUBLE,", clean.find("CREATE TABLE \"Payments\"")) + 6;
  ASSERT_LT(joins, clean.find("CREATE TABLE \"Payments\"") + 120) << "no comma after the payments' amount";
  for (const char* table : {"Clients", "Payments", "Settings"}) {
    for (bool noteToo : {false, true}) for (bool inName : {false, true}) {
      if (noteToo && std::string(table) != "Clients") continue;
      SCOPED_TRACE(std::string(table) + (inName ? ": a byte of its second field's name" : ": a separator") +
                   (noteToo ? ", and one client's note" : ""));
      std::string bytes = clean;
      const std::size_t definition = clean.find(std::string("CREATE TABLE \"") + table + "\"");
      if (inName) {
        // The second letter of the second field's name: "Name" read as "N\x9Cme"; and, as
        // that alone is no damage SQLite sees, a client's cell pointer sent past its page.
        bytes[clean.find("\"", clean.find(',', definition)) + 2] = '\x9C';
        put16(bytes, layout.at(firstClients->page) + 8 + 2 * 3, static_cast<std::uint32_t>(layout.pageSize - 1));
      } else {
        bytes[std::string(table) == "Payments" ? joins : clean.find(',', definition)] = '\x9C';
      }
      std::int64_t damagedRow = 0;
      if (noteToo) {
        const auto [cellAt, length] = firstClients->cellBytes[1];
        ASSERT_TRUE(firstClients->rowOverflow[1].empty());
        bytes[cellAt + length - 1] = '\xFF';
        damagedRow = firstClients->rowids[1];
      }
      const std::string path = file("Definition" + std::to_string(++made) + ".mdb");
      writeBytes(path, bytes);
      dao::RepairReport report;
      ASSERT_EQ(errorOf([&] { report = ws().repair(path, known, definedNames()); }), 0);
      ASSERT_FALSE(report.keptAs.empty()) << "the damage went unseen";
      dao::Database db = ws().openDatabase(path);
      for (auto& [name, rows] : live) {
        SCOPED_TRACE(name);
        const Rows back = dao_testing::rowsById(db, name);
        Rows expected = rows;
        expected.erase(name == "Clients" ? damagedRow : 0);
        EXPECT_EQ(back, expected);
        auto rec = std::find_if(report.tables.begin(), report.tables.end(), [&](auto& t) { return t.table == name; });
        ASSERT_NE(rec, report.tables.end());
        EXPECT_EQ(rec->before, static_cast<std::int64_t>(rows.size())) << "the account is not exact";
        EXPECT_EQ(rec->recovered, static_cast<std::int64_t>(expected.size()));
      }
      db.close();
      ws().close();
    }
  }
}

// A table stored by another definition that SQLite reads whole (other declared types, its
// fields in another order) is read by its fields' names, beside a damaged table: every row
// comes back with its own values.
TEST_F(RepairDamageTest, ATableStoredWithOtherTypesAndOrderIsReadByItsFieldsNames) {
  const std::string path = file("Retyped.mdb");
  writeBytes(path, clean);
  ASSERT_EQ(dao_testing::execInFile(path, "ALTER TABLE Payments RENAME TO Old; "
                                          "CREATE TABLE \"Payments\" (\"Ref\" VARCHAR(20), \"Amount\" INTEGER, \"Client\" INTEGER); "
                                          "INSERT INTO Payments (rowid, Ref, Amount, Client) SELECT rowid, Ref, Amount, Client FROM Old; "
                                          "DROP TABLE Old"),
            SQLITE_OK);
  // The clients damaged beside it: their last leaf's cell count set past its page.
  std::string bytes = readBytes(path);
  put16(bytes, layout.at(clientLeaves().back()->page) + 3, 0xFFFF);
  writeBytes(path, bytes);
  dao::RepairReport report;
  ASSERT_EQ(errorOf([&] {
              report = ws().repair(
                  path, definitionOf, definedNames());
            }),
            0);
  ASSERT_FALSE(report.keptAs.empty()) << "the damage went unseen";
  dao::Database db = ws().openDatabase(path);
  EXPECT_EQ(dao_testing::rowsById(db, "Payments"), live["Payments"]);
  db.close();
  ws().close();
  auto payments = std::find_if(report.tables.begin(), report.tables.end(), [](auto& t) { return t.table == "Payments"; });
  ASSERT_NE(payments, report.tables.end());
  EXPECT_EQ(payments->lost(), 0);
  EXPECT_FALSE(payments->readErrors);
}

// A file cut below its last freed page: its freelist names pages past its end, so it cannot
// be read whole, and where the pages above the clients' leaves were among those cut off
// (here they are cleared as well, with the index of the clients), nothing leads to the
// leaves that are left. Each of them
// gives its rows by what they hold: every client whose leaf and overflow pages lie before
// the cut comes back as it was, no row comes back that the table does not hold (the freed
// pages the freelist still names are no one's), and the loss is named.
TEST_F(RepairDamageTest, AFileCutBelowItsLastFreedPageGivesTheRowsOfItsLeaves) {
  const std::size_t ps = layout.pageSize, pages = clean.size() / ps;
  const std::vector<std::size_t> freed = freedPages();
  const std::size_t lastFree = *std::max_element(freed.begin(), freed.end());
  // The clients' interior pages, and their index's pages: no index then tells their rows.
  std::vector<std::size_t> clientInteriors = layout.treePages.at("Clients~IDIndex");
  for (std::size_t n : layout.treePages.at("Clients"))
    if (clean[layout.at(n)] == 0x05) clientInteriors.push_back(n);
  ASSERT_GT(clientInteriors.size(), layout.treePages.at("Clients~IDIndex").size());
  int made = 0;
  for (std::size_t cut : {lastFree, lastFree - 1, (lastFree + pages / 2) / 2, pages / 2}) {
    SCOPED_TRACE("cut at page " + std::to_string(cut) + " of " + std::to_string(pages));
    std::string bytes = clean;
    for (std::size_t n : clientInteriors) std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(layout.at(n)), bytes.begin() + static_cast<std::ptrdiff_t>(layout.at(n) + ps), '\0');
    bytes.resize(layout.at(cut));
    const std::string path = file("Cut" + std::to_string(++made) + ".mdb");
    writeBytes(path, bytes);
    dao::RepairReport report;
    ASSERT_EQ(errorOf([&] { report = ws().repair(path, definitionOf, definedNames()); }), 0);
    ASSERT_FALSE(report.keptAs.empty());
    dao::Database db = ws().openDatabase(path);
    const Rows back = dao_testing::rowsById(db, "Clients");
    db.close();
    ws().close();
    const Rows& rows = live["Clients"];
    for (auto& [id, row] : back) {
      auto original = rows.find(id);
      ASSERT_NE(original, rows.end()) << "row " << id << " was never a row of the table";
      EXPECT_EQ(row, original->second) << "row " << id << " came back changed";
    }
    std::size_t expected = 0;
    for (const Leaf* l : clientLeaves()) {
      if (l->page >= cut) continue;
      for (std::size_t i = 0; i < l->rowids.size(); ++i) {
        const auto& own = l->rowOverflow[i];
        if (!std::all_of(own.begin(), own.end(), [&](std::size_t n) { return n < cut; })) continue;
        ++expected;
        EXPECT_TRUE(back.count(l->rowids[i])) << "row " << l->rowids[i] << " of page " << l->page << " was lost";
      }
    }
    EXPECT_GT(expected, 0u);
    auto rec = std::find_if(report.tables.begin(), report.tables.end(), [](auto& t) { return t.table == "Clients"; });
    ASSERT_NE(rec, report.tables.end());
    EXPECT_EQ(rec->recovered, static_cast<std::int64_t>(back.size()));
    if (back.size() < rows.size()) {
      EXPECT_NE(rec->lost(), 0) << "the loss is not named";
    }
    if (rec->lost() >= 0) {
      EXPECT_EQ(rec->lost(), static_cast<std::int64_t>(rows.size() - back.size()));
    }
  }
}

// Two tables' root pages swapped in the list of tables, for every pair: SQLite would read
// each table's rows from the other's b-tree. Which table a b-tree belongs to is decided by
// what its records fit, so every row comes back in its own table with its own values, and
// the account is exact.
// So too where one table's entry is given the other's root page, its own b-tree whole but
// led to by nothing: every page of the file still reads, and no table lost a row.
TEST_F(RepairDamageTest, SwappedRootsGiveEachTableItsOwnRows) {
  int made = 0;
  for (const bool swapped : {true, false})
  for (std::size_t one = 0; one < kTables.size(); ++one)
    for (std::size_t other = one + 1; other < kTables.size(); ++other) {
      const std::string a = swapped ? kTables[one].name : kTables[other].name, c = swapped ? kTables[other].name : kTables[one].name;
      SCOPED_TRACE(a + (swapped ? " and " : " given the root of ") + c);
      const std::string path = file("Swapped" + std::to_string(++made) + ".mdb");
      writeBytes(path, clean);
      ASSERT_EQ(dao_testing::execInFile(path, "PRAGMA writable_schema = ON; UPDATE sqlite_master SET rootpage = CASE name WHEN '" + a + "' THEN " +
                                                  std::to_string(layout.treePages.at(c).front()) + " ELSE " +
                                                  std::to_string(layout.treePages.at(a).front()) + " END WHERE name IN ('" + a + "'" +
                                                  (swapped ? ", '" + c + "'" : std::string()) + ")"),
                SQLITE_OK);
      dao::RepairReport report;
      ASSERT_EQ(errorOf([&] { report = ws().repair(path, definitionOf, definedNames()); }), 0);
      if (live[a].empty() && live[c].empty()) continue;  // two empty tables: nothing to tell apart
      ASSERT_FALSE(report.keptAs.empty()) << "the swap went unseen";
      dao::Database db = ws().openDatabase(path);
      for (auto& [name, rows] : live) {
        SCOPED_TRACE(name);
        EXPECT_EQ(dao_testing::rowsById(db, name), rows);
        auto rec = std::find_if(report.tables.begin(), report.tables.end(), [&](auto& t) { return t.table == name; });
        ASSERT_NE(rec, report.tables.end());
        EXPECT_EQ(rec->lost(), 0) << "the account is not exact";
      }
      db.close();
      ws().close();
    }
}

// A leaf of the clients copied over the only leaf of the settings, or of the layer's own
// table of its settings (its format and its commit mark): SQLite reads each client's
// record cut to the table's two fields (a number or a text, and a short text, which the
// record's first two values fit) and the file checks whole. The records hold more values
// than the table has fields: the file is damaged, no client comes back as a setting, and
// the table's loss is told.
TEST_F(RepairDamageTest, RecordsOfAnotherTableInATablesBTreeAreNoRowsOfIt) {
  int made = 0;
  for (const char* table : {"Settings", "_dao_info"}) {
    SCOPED_TRACE(table);
    const std::string path = file("Copied" + std::to_string(++made) + ".mdb");
    std::string bytes = clean;
    const std::size_t settings = layout.treePages.at(table).front();
    ASSERT_EQ(bytes[layout.at(settings)], '\x0D') << "the table is no single leaf";
    const Leaf& client = *clientLeaves().front();
    bytes.replace(layout.at(settings), layout.pageSize, clean, layout.at(client.page), layout.pageSize);
    writeBytes(path, bytes);
    dao::RepairReport report;
    ASSERT_EQ(errorOf([&] { report = ws().repair(path, definitionOf, definedNames()); }), 0);
    ASSERT_FALSE(report.keptAs.empty()) << "called sound";
    if (std::string(table) == "Settings") {
      dao::Database db = ws().openDatabase(path);
      EXPECT_EQ(dao_testing::rowsById(db, "Settings"), Rows{});
      EXPECT_EQ(dao_testing::rowsById(db, "Clients"), live["Clients"]);
      db.close();
      ws().close();
    } else {
      EXPECT_EQ(rowsInFile(path, "_dao_info"), 0) << "clients came back as the layer's settings";
      EXPECT_EQ(rowsInFile(path, "Clients"), static_cast<std::int64_t>(live["Clients"].size()));
    }
    auto rec = std::find_if(report.tables.begin(), report.tables.end(), [&](auto& t) { return t.table == table; });
    ASSERT_NE(rec, report.tables.end()) << "the table's loss is not told";
    EXPECT_NE(rec->lost(), 0) << "the table's loss is not told";
  }
}

namespace {

// Payments and reminders alike: a number, a number and a short text, which the records of
// either fill; with page 1 the list of tables is gone and nothing tells whose they are.
const std::vector<dao::TableDef> kAlikeTables = {
    {"Clients", {field("ID", Type::Long), field("Name", Type::Text, 50)}, {{"IDIndex", {"ID"}, false, false}}},
    {"Payments", {field("Client", Type::Long), field("Amount", Type::Double), field("Ref", Type::Text, 20)}, {}},
    {"Reminders", {field("Client", Type::Long), field("Due", Type::Date), field("Text", Type::Text, 100)}, {}},
};

// The rows of `table` in `other` that a row of _dao_unplaced of `path` holds whole: its row
// id and each value as stored.
std::int64_t keptWhole(const std::string& path, const std::string& other, const std::string& table) {
  sqlite3* raw = nullptr;
  std::int64_t n = -1;
  if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
      sqlite3_exec(raw, ("ATTACH '" + other + "' AS other").c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    const std::string sql = "SELECT COUNT(*) FROM _dao_unplaced u JOIN other." + table +
                            " t ON t.rowid = u.row AND t.Client IS u.value1 AND t.Amount IS u.value2 AND t.Ref IS u.value3";
    if (sqlite3_prepare_v2(raw, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(raw);
  return n;
}

}  // namespace

// Page 1 zeroed: the clients are found by what their pages hold, but the payments' records
// fill the reminders' fields as well. They are kept whole where the administrator can
// reach them, the tables they could belong to named, and no table that lost nothing is
// told as one that lost rows.
TEST_F(RepairDamageTest, RowsThatFitTwoTablesAlikeAreKeptAndNamed) {
  const std::string sound = file("Alike.mdb");
  {
    dao::Database db = create("Alike.mdb");
    for (auto& t : kAlikeTables) {
      db.createTable(t.name, t.fields);
      for (auto& idx : t.indexes) db.createIndex(t.name, idx);
    }
    db.beginTrans();
    for (int id = 1; id <= 600; ++id) {
      db.execute("INSERT INTO Clients (ID, Name) VALUES (?, ?)", {Value(id), Value("Client " + std::to_string(id))});
      db.execute("INSERT INTO Payments (Client, Amount, Ref) VALUES (?, ?, ?)", {Value(id), Value(id * 2.5), Value("P" + std::to_string(id))});
    }
    db.commitTrans();
    db.close();
    ws().close();
  }
  const std::string bytes = readBytes(sound);
  const std::size_t ps = be16(bytes, 16);
  const std::vector<std::string> alikeNames{"Clients", "Payments", "Reminders"};
  const dao::KnownTables known = [](const std::string& name) -> std::optional<dao::TableDef> {
    for (auto& t : kAlikeTables)
      if (t.name == name) return t;
    return std::nullopt;
  };
  const std::string path = file("AlikeDamaged.mdb");
  std::string damaged = bytes;
  std::fill(damaged.begin(), damaged.begin() + static_cast<std::ptrdiff_t>(ps), '\0');
  writeBytes(path, damaged);
  dao::RepairReport report;
  ASSERT_EQ(errorOf([&] { report = ws().repair(path, known, alikeNames); }), 0);
  ASSERT_FALSE(report.keptAs.empty());
  EXPECT_EQ(rowsInFile(path, "Clients"), 600);
  EXPECT_EQ(report.unplaced.rows, 600);
  EXPECT_EQ(report.unplaced.table, "_dao_unplaced");
  EXPECT_EQ(report.unplaced.couldBelongTo, (std::vector<std::string>{"Payments", "Reminders"}));
  EXPECT_EQ(keptWhole(path, sound, "Payments"), 600) << "a payment was not kept whole";
  for (auto& t : report.tables) {
    const std::int64_t lost = t.lost();
    EXPECT_EQ(lost, 0) << t.table << " is told as a table that lost rows";
  }

  // The rebuilt file damaged again: the rows set aside are the layer's like its other
  // tables, kept by the next repair and named again; where the damage took some of them,
  // that loss is told.
  const std::string rebuilt = readBytes(path);
  const struct {
    const char* what;
    std::function<void(std::string&)> apply;
  } again[] = {
      {"the file cut inside its last page", [&](std::string& b) { b.resize(b.size() - 1676); }},
      {"page 1 zeroed again", [&](std::string& b) { std::fill(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(ps), '\0'); }},
      {"a leaf of the clients' index cleared", [&](std::string& b) {
         const std::size_t root = rootsOf(path).at("Clients~IDIndex");
         std::fill(b.begin() + static_cast<std::ptrdiff_t>((root - 1) * ps), b.begin() + static_cast<std::ptrdiff_t>(root * ps), '\0');
       }},
  };
  for (const auto& c : again) {
    SCOPED_TRACE(c.what);
    std::string bytes = rebuilt;
    c.apply(bytes);
    writeBytes(path, bytes);
    dao::RepairReport second;
    ASSERT_EQ(errorOf([&] { second = ws().repair(path, known, alikeNames); }), 0);
    ASSERT_FALSE(second.keptAs.empty());
    EXPECT_EQ(second.unplaced.table, "_dao_unplaced");
    EXPECT_EQ(second.unplaced.couldBelongTo, (std::vector<std::string>{"Payments", "Reminders"}));
    EXPECT_EQ(second.unplaced.values, 3u);
    EXPECT_EQ(keptWhole(path, sound, "Payments"), second.unplaced.rows) << "a row set aside was not kept whole";
    std::int64_t lostAside = 0;
    for (auto& t : second.tables)
      if (t.table == "_dao_unplaced") lostAside = t.lost();
    EXPECT_EQ(second.unplaced.rows + lostAside, 600) << "rows set aside were lost without a word";
    EXPECT_GT(second.unplaced.rows, 500);
    std::remove(second.keptAs.c_str());
  }
}

// A byte of a cell's payload length changed, its record whole: the cell is read by its
// record's own length, which its header gives, where the record so read ends where the cell
// written before it begins. The row is kept as written, and nothing is told lost.
TEST_F(RepairDamageTest, ACellWhoseLengthAloneIsDamagedIsReadByItsRecord) {
  constexpr std::int64_t kPayment = 17;  // a record of 16 bytes: its length one byte, then its row id
  std::size_t cell = 0;
  for (const Leaf& leaf : layout.leaves)
    for (std::size_t i = 0; leaf.table == "Payments" && i < leaf.rowids.size(); ++i)
      if (leaf.rowids[i] == kPayment) cell = leaf.cellBytes[i].first;
  ASSERT_NE(cell, 0u);
  ASSERT_EQ(clean.substr(cell, 2), std::string("\x10\x11", 2)) << "the payment's cell is not as the cases take it";
  const std::pair<const char*, unsigned char> cases[] = {
      {"a length that runs on into the cell written before it", 0x47},
      {"a length short of the record", 0x08},
  };
  int made = 0;
  for (auto [what, length] : cases) {
    SCOPED_TRACE(what);
    const std::string path = file("Length" + std::to_string(++made) + ".mdb");
    std::string bytes = clean;
    bytes[cell] = static_cast<char>(length);
    writeBytes(path, bytes);
    dao::RepairReport report;
    ASSERT_EQ(errorOf([&] { report = ws().repair(path, definitionOf, definedNames()); }), 0);
    ASSERT_FALSE(report.keptAs.empty()) << "called sound";
    dao::Database db = ws().openDatabase(path);
    EXPECT_EQ(dao_testing::rowsById(db, "Payments"), live["Payments"]);
    EXPECT_EQ(dao_testing::rowsById(db, "Clients"), live["Clients"]);
    db.close();
    ws().close();
    for (const dao::TableRecovery& t : report.tables) {
      EXPECT_EQ(t.lost(), 0) << t.table << " is told as a table that lost rows";
      EXPECT_TRUE(t.damaged.empty() && t.unread.empty()) << t.table << " names a row as damaged";
    }
  }
}

// A byte of a record's header changed, so that its types no longer hold together with its
// bytes (SQLite refuses the row): the row is read with one byte of its header mended, in
// every way that fills the table's fields and the record's bytes exactly with values that
// fit them, a text field holding no NUL. Where one reading holds together, it is the row;
// where readings differ, none of them is (two damaged bytes leave the true record among
// none of them, while the others may agree): the row keeps only what its index entries
// give, every other field left empty and named, and a row of which nothing else is known
// is lost and told, never made up.
TEST_F(RepairDamageTest, ARowWhoseRecordHeaderHasADamagedByteIsReadWhereItsBytesAllow) {
  // Payment 17: the client 17 (a one-byte integer), the amount 42.5 (a real) and "P17".
  // Client 17: its number (a one-byte integer, which the index lists), "Client 1017" (a
  // text of 11) and a note of 119 characters (a type of two bytes).
  struct Case {
    const char* what;
    const char* table;
    std::vector<std::pair<std::size_t, unsigned char>> header;  // bytes of the record's header changed: where, to what
    bool kept;
    std::vector<std::string> unread;  // the fields left empty and named
  };
  constexpr std::int64_t kRow = 17;
  const Case cases[] = {
      {"the client's type made a text's", "Payments", {{1, 0x17}}, true, {}},
      {"the client's type run on into the amount's", "Payments", {{1, 0x81}}, true, {}},
      // A real or an integer of eight bytes: nothing else tells which, nor the row's fields.
      {"the amount's type made a text's", "Payments", {{2, 0x17}}, false, {}},
      {"the client's and the amount's types made texts'", "Payments", {{1, 0x17}, {2, 0x17}}, false, {}},
      // The one reading with one byte mended takes the amount's four low bytes, zeros, into
      // the reference: "\0\0\0\0P17".
      {"the amount's type and the reference's changed", "Payments", {{2, 0x71}, {3, 0x1b}}, false, {}},
      // A text or a blob of 11, or a name of 12 and a note of 118: the number as the index
      // lists it, the name and the note left empty.
      {"the name's type changed", "Clients", {{2, 0x25}}, true, {"Name", "Note"}},
  };
  const std::map<std::string, std::string> written = {{"Payments", std::string("\x04\x01\x07\x13", 4)},
                                                      {"Clients", std::string("\x05\x01\x23\x81\x7b", 5)}};
  std::map<std::string, std::size_t> header;  // where each row's record begins in the file
  for (auto& [table, bytes] : written) header[table] = recordOf(table, kRow);
  for (auto& [table, bytes] : written) {
    ASSERT_NE(header[table], 0u);
    ASSERT_EQ(clean.substr(header[table], bytes.size()), bytes) << table << " " << kRow << "'s record is not as the cases take it";
  }
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = file("Header" + std::to_string(++made) + ".mdb");
    std::string bytes = clean;
    for (auto [at, to] : c.header) bytes[header[c.table] + at] = static_cast<char>(to);
    writeBytes(path, bytes);
    dao::RepairReport report;
    ASSERT_EQ(errorOf([&] { report = ws().repair(path, definitionOf, definedNames()); }), 0);
    ASSERT_FALSE(report.keptAs.empty()) << "called sound";
    const std::vector<dao::FieldDef> fields = definitionOf(c.table)->fields;
    Rows expected = live[c.table];
    if (!c.kept) expected.erase(kRow);
    for (const std::string& f : c.unread)
      for (std::size_t j = 0; j < fields.size(); ++j)
        if (fields[j].name == f) expected[kRow][j] = Value();
    dao::Database db = ws().openDatabase(path);
    for (const char* table : {"Payments", "Clients"})
      EXPECT_EQ(dao_testing::rowsById(db, table), table == std::string(c.table) ? expected : live[table]) << table;
    db.close();
    ws().close();
    auto rec = std::find_if(report.tables.begin(), report.tables.end(), [&](auto& t) { return t.table == c.table; });
    if (!c.kept) {
      ASSERT_NE(rec, report.tables.end()) << "the row's loss is not told";
      EXPECT_NE(rec->lost(), 0) << "the row's loss is not told";
      continue;
    }
    if (c.unread.empty()) {
      EXPECT_TRUE(rec == report.tables.end() || (rec->unread.empty() && rec->lost() == 0));
      continue;
    }
    ASSERT_NE(rec, report.tables.end()) << "the row's unread fields are not named";
    ASSERT_EQ(rec->unread.size(), 1u);
    EXPECT_EQ(rec->unread[0].rowid, kRow);
    EXPECT_EQ(rec->unread[0].fields, c.unread);
    EXPECT_EQ(rec->lost(), 0);
  }
}

// A byte of a record's header changed so that SQLite still reads the row without a word,
// other than written: a note's type made that of a shorter text (the header then lists a
// value more than the table has fields, and SQLite reads the note cut), a number's type
// made a blob's of the same length, a text's a number's. The engine's own full check sees
// the last two only (an index entry that differs, a number in a text field); the
// layer's checks (checkForDamage, which every start runs, and checkIntegrity) find each
// record, and so does the repair's own; the repair reads it as it reads any header with a
// damaged byte: the row as written where one reading holds together, otherwise not kept
// and told lost.
TEST_F(RepairDamageTest, ARecordSQLiteReadsOtherThanWrittenIsFoundByTheCheckAndNotKeptAsRead) {
  struct Case {
    const char* what;
    const char* table;
    std::size_t at;  // the byte of the record's header changed
    unsigned char to;
    bool kept;
    bool engineSilent;  // whether the engine's own full check finds nothing
  };
  constexpr std::int64_t kRow = 17;
  const Case cases[] = {
      // Client 17's note of 119 characters (a type of two bytes, 81 7b) read as one of 20
      // and a text of 55 after it.
      {"the note's type made a shorter text's, a value more than the fields", "Clients", 3, 0x36, true, true},
      {"the client number's type made a blob's of its length", "Clients", 1, 0x0e, true, false},
      // A text or a blob of three bytes: nothing else tells which, nor the row's fields.
      {"the reference's type made a number's of its length", "Payments", 3, 0x03, false, false},
  };
  std::map<std::string, std::size_t> header = {{"Clients", recordOf("Clients", kRow)}, {"Payments", recordOf("Payments", kRow)}};
  ASSERT_EQ(clean.substr(header["Clients"], 5), std::string("\x05\x01\x23\x81\x7b", 5));
  ASSERT_EQ(clean.substr(header["Payments"], 4), std::string("\x04\x01\x07\x13", 4));
  {
    const std::string path = file("Sound.mdb");
    writeBytes(path, clean);
    EXPECT_EQ(errorOf([&] { ws().openDatabase(path).checkIntegrity(true); }), 0) << "a sound file is called damaged";
    EXPECT_EQ(errorOf([&] { ws().openDatabase(path).checkForDamage(); }), 0) << "a sound file is called damaged";
    ws().close();
    EXPECT_FALSE(dao::damageNoted(path));
  }
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = file("Read" + std::to_string(++made) + ".mdb");
    std::string bytes = clean;
    bytes[header[c.table] + c.at] = static_cast<char>(c.to);
    writeBytes(path, bytes);
    if (c.engineSilent)
      EXPECT_EQ(testing_support::integrityOf(path), "ok") << "the engine's check finds the damage itself";
    // The start's check finds it with no note of damage beside the file, and notes it.
    EXPECT_EQ(errorOf([&] { ws().openDatabase(path).checkForDamage(); }), dao::err::NotADatabase);
    ws().close();
    EXPECT_TRUE(dao::damageNoted(path));
    dao::removeDamageNote(path);
    EXPECT_EQ(errorOf([&] { ws().openDatabase(path).checkIntegrity(true); }), dao::err::NotADatabase);
    ws().close();
    EXPECT_TRUE(dao::damageNoted(path));
    dao::RepairReport report;
    ASSERT_EQ(errorOf([&] { report = ws().repair(path, definitionOf, definedNames()); }), 0);
    ASSERT_FALSE(report.keptAs.empty()) << "called sound";
    Rows expected = live[c.table];
    if (!c.kept) expected.erase(kRow);
    dao::Database db = ws().openDatabase(path);
    for (const char* table : {"Payments", "Clients"})
      EXPECT_EQ(dao_testing::rowsById(db, table), table == std::string(c.table) ? expected : live[table]) << table;
    EXPECT_EQ(errorOf([&] { db.checkIntegrity(true); }), 0) << "the rebuilt file is called damaged";
    db.close();
    ws().close();
    auto rec = std::find_if(report.tables.begin(), report.tables.end(), [&](auto& t) { return t.table == c.table; });
    if (c.kept) {
      EXPECT_TRUE(rec == report.tables.end() || (rec->lost() == 0 && rec->unread.empty() && rec->damaged.empty()));
    } else {
      ASSERT_NE(rec, report.tables.end()) << "the row's loss is not told";
      EXPECT_EQ(rec->lost(), 1) << "the row's loss is not told";
    }
  }
}
