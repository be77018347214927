// Repairing a damaged database, and refusing to touch a file that is not one.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dao/dao.h"
#include "dao/own_names.h"
#include "support/file_rows.h"
#include "support/held_elsewhere.h"
#include "support/killed_at_call.h"
#include "dao_testing.h"

namespace {

using dao::Type;
using dao::Value;
using dao_testing::be16;
using dao_testing::errorOf;
using dao_testing::field;
using dao_testing::ownNamesBeside;
using dao_testing::put32;
using dao_testing::readBytes;
using dao_testing::writeBytes;
namespace fs = std::filesystem;

constexpr int kRows = 3000;

std::string clientName(std::int64_t id) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "Client %05lld", static_cast<long long>(id));
  return buf;
}

class RepairTest : public dao_testing::DaoTest {
 protected:
  std::string makeClients(const std::string& name) {
    std::string path = file(name);
    dao::Database db = create(name);
    db.createTable("Clients", {field("ID", Type::Long), field("Name", Type::Text, 50), field("Note", Type::Memo)});
    db.createIndex("Clients", {"NameIndex", {"Name"}, false, false});
    db.beginTrans();
    for (int id = 1; id <= kRows; ++id) {
      db.execute("INSERT INTO Clients (ID, Name, Note) VALUES (?, ?, ?)",
                 {Value(id), Value(clientName(id)), Value(std::string(120, static_cast<char>('a' + id % 26)))});
    }
    db.commitTrans();
    db.close();
    return path;
  }
};

// Overwrites a leaf page of table rows near the middle of the file, leaving the header
// and the schema readable; gives the number of rows that were on it.
void damageATablePage(const std::string& path, int& rowsOnPage) {
  std::string bytes = readBytes(path);
  ASSERT_GT(bytes.size(), 100u);
  std::size_t pageSize = (static_cast<unsigned char>(bytes[16]) << 8) | static_cast<unsigned char>(bytes[17]);
  if (pageSize == 1) pageSize = 65536;
  std::size_t pages = bytes.size() / pageSize;
  std::size_t chosen = 0;
  for (std::size_t i = pages / 2; i < pages && chosen == 0; ++i) {
    std::string page = bytes.substr(i * pageSize, pageSize);
    if (page[0] == 0x0D && page.find("Client ") != std::string::npos) chosen = i;
  }
  ASSERT_NE(chosen, 0u) << "no page of table rows found";
  rowsOnPage = (static_cast<unsigned char>(bytes[chosen * pageSize + 3]) << 8) |
               static_cast<unsigned char>(bytes[chosen * pageSize + 4]);
  for (std::size_t k = 0; k < pageSize; ++k) bytes[chosen * pageSize + k] = static_cast<char>((k * 37 + 5) % 256);
  writeBytes(path, bytes);
}

TEST_F(RepairTest, DamagedDatabaseIsRebuiltAndTheOriginalKept) {
  std::string path = makeClients("Damaged.mdb");
  {
    dao::Database noted = ws().openDatabase(path);
    noted.setProperty("Merged stand-alone file 1f2e", "2026-12-15 09:41");
    noted.close();
    ws().close();
  }
  int rowsOnPage = 0;
  damageATablePage(path, rowsOnPage);
  ASSERT_GT(rowsOnPage, 0);
  std::string damaged = readBytes(path);

  // The open checks the header and the list of tables; the integrity check finds the page.
  EXPECT_EQ(errorOf([&] {
              dao::Database opened = ws().openDatabase(path);
              opened.checkIntegrity();
            }),
            3343);
  ws().close();

  std::string keptName = ws().repairDatabase(path);
  ASSERT_FALSE(keptName.empty());
  fs::path kept = fs::path(keptName).is_absolute() ? fs::path(keptName) : dir.path() / keptName;
  EXPECT_EQ(kept.parent_path(), dir.path()) << "kept beside the database";
  EXPECT_NE(kept, fs::path(path));
  EXPECT_EQ(readBytes(kept.string()), damaged) << "the damaged original was not kept as it was";
  EXPECT_EQ(testing_support::integrityOf(path), "ok");

  dao::Database db = ws().openDatabase(path);
  EXPECT_EQ(db.property("Merged stand-alone file 1f2e"), "2026-12-15 09:41") << "the file's properties are kept";
  dao::TableDef def = db.tableDef("Clients");
  ASSERT_NE(def.field("Name"), nullptr);
  EXPECT_EQ(def.field("Name")->size, 50);
  EXPECT_NE(def.index("NameIndex"), nullptr);

  dao::Recordset rs = db.openRecordset("SELECT ID, Name FROM Clients ORDER BY ID", dao::RecordsetType::Snapshot);
  std::int64_t rows = 0;
  for (; !rs.eof(); rs.moveNext(), ++rows) {
    ASSERT_EQ(rs.field("Name").toString(), clientName(rs.field("ID").toLong()));
  }
  EXPECT_GE(rows, kRows - rowsOnPage) << "rows beyond the damaged page were lost";
  EXPECT_LT(rows, kRows) << "rows of the damaged page came back";
}

// Puts the file at `path` in WAL mode and damages a page of its table.
void damageInWalMode(const std::string& path) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);
  int rowsOnPage = 0;
  damageATablePage(path, rowsOnPage);
  ASSERT_TRUE(dao::inWalMode(path));
}

// A master in WAL mode leaves its log and its index beside it; the rebuilt file is in the
// rollback journal and has neither beside it (they go with the damaged original), so that
// nothing makes it a file in WAL mode again.
TEST_F(RepairTest, ARebuiltFileOfAMasterInWalModeHasNoLogBesideIt) {
  const std::string path = makeClients("Logged.mdb");
  ASSERT_NO_FATAL_FAILURE(damageInWalMode(path));
  for (const char* part : {"-wal", "-shm"}) writeBytes(path + part, "");

  const std::string keptName = ws().repairDatabase(path);
  ASSERT_FALSE(keptName.empty());
  for (const char* part : {"-wal", "-shm", "-journal"}) EXPECT_FALSE(fs::exists(path + part)) << part << " left beside";
  EXPECT_FALSE(dao::inWalMode(path));
  EXPECT_EQ(testing_support::integrityOf(path), "ok");
  for (const char* part : {"-wal", "-shm", "-journal"}) EXPECT_FALSE(fs::exists(path + part)) << part << " after a read";
}

// A master in WAL mode that another connection has open cannot be returned to the rollback
// journal: the repair waits for it as every wait waits, and when the wait runs out it
// refuses the file as in use and leaves it as it was, log and all, rather than rebuild it
// from a file whose latest commits lie in a log it did not read.
TEST_F(RepairTest, AMasterInWalModeOpenElsewhereIsLeftAsItWasWhenTheWaitRunsOut) {
  const std::string path = makeClients("LoggedOpen.mdb");
  ASSERT_NO_FATAL_FAILURE(damageInWalMode(path));
  const std::string before = readBytes(path);

  // Another program reading it through plain SQLite.
  testing_support::HeldElsewhere other(path, testing_support::HeldElsewhere::Hold::PlainRead);
  ASSERT_EQ(other.answer(), 'y');
  dao::setWaitLimit(std::chrono::milliseconds(300));
  EXPECT_THROW(ws().repairDatabase(path), dao::Error);
  dao::setWaitLimit(std::chrono::seconds(30));
  other.release();

  EXPECT_TRUE(dao::inWalMode(path));
  EXPECT_EQ(readBytes(path), before);
  for (const auto& e : fs::directory_iterator(fs::path(path).parent_path()))
    EXPECT_EQ(e.path().filename().string().find("LoggedOpen.mdb.damaged"), std::string::npos) << e.path();
}

// The schema of a damaged file may hold more than a definition, or another kind of one.
// Nothing stored runs: a table the caller defines is rebuilt from its definition; for a
// table nobody knows, only one plain CREATE TABLE is taken, and otherwise the file is
// left unchanged.
TEST_F(RepairTest, RepairRunsNothingStoredInTheDamagedFile) {
  const std::string elsewhere = file("Elsewhere.mdb");
  struct Case {
    const char* what;
    std::string newSql;  // SQL text that makes the stored definition of Clients
  };
  const std::vector<Case> cases = {
      {"a statement after the definition", "sql || '; CREATE TABLE Injected (x)'"},
      {"an attach of another file", "sql || '; ATTACH DATABASE ''" + elsewhere + "'' AS x; CREATE TABLE x.t (a)'"},
      {"a temporary table", "replace(sql, 'CREATE TABLE', 'CREATE TEMP TABLE')"},
  };
  const dao::KnownTables clientsKnown = [](const std::string& name) -> std::optional<dao::TableDef> {
    if (name != "Clients") return std::nullopt;
    return dao::TableDef{"Clients",
                         {field("ID", Type::Long), field("Name", Type::Text, 50), field("Note", Type::Memo)},
                         {{"NameIndex", {"Name"}, false, false}}};
  };
  int n = 0;
  for (const auto& c : cases) {
    for (bool known : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (known ? ", table known" : ", table unknown"));
      std::string path = makeClients("Tampered" + std::to_string(++n) + ".mdb");
      {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        std::string sql = std::string("PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = ") + c.newSql +
                          " WHERE name = 'Clients'";
        EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(raw);
      }
      int rowsOnPage = 0;
      damageATablePage(path, rowsOnPage);
      std::string damaged = readBytes(path);

      int error = errorOf([&] { ws().repair(path, known ? clientsKnown : dao::KnownTables{}); });
      EXPECT_FALSE(fs::exists(elsewhere)) << "a stored statement ran";
      EXPECT_EQ(ownNamesBeside(path), std::vector<std::string>{}) << "a scratch file of the repair was left";
      if (!known) {
        EXPECT_EQ(error, dao::err::CannotRepair);
        EXPECT_EQ(readBytes(path), damaged) << "the file was changed";
        continue;
      }
      ASSERT_EQ(error, 0);
      dao::Database db = ws().openDatabase(path);
      EXPECT_EQ(db.tableNames(), std::vector<std::string>{"Clients"});
      EXPECT_GE(dao_testing::countRows(db, "Clients"), kRows - rowsOnPage);
      EXPECT_NE(db.tableDef("Clients").index("NameIndex"), nullptr);
      EXPECT_EQ(db.tableDef("Clients").field("Name")->size, 50);
      ws().close();
    }
  }
}

// ---------------------------------------------------------------- rows below a damaged root

// Notes of a few hundred characters, and for every 500th client one long enough to run
// over several overflow pages, made of numbers so that no two of its pages read alike.
std::string noteOf(std::int64_t id) {
  if (id % 500 != 7) return std::string(120 + id % 50, static_cast<char>('a' + id % 26));
  std::string note;
  for (int k = 0; note.size() < 10000; ++k) note += std::to_string(id * 100000 + k) + " ";
  return note;
}

using Rows = dao_testing::RowsById;

// A file of three live tables, two of them of one shape, and a history of deleted rows:
// a dropped table of that shape (its rows are still on the freed pages) and deleted
// clients. Freed pages are not wiped, as by a program built without secure deletion.
class RowsBelowADamagedRoot : public RepairTest {
 protected:
  void SetUp() override {
    path = file("History.mdb");
    {
      dao::Database db = create("History.mdb");
      auto shapeOfClients = std::vector<dao::FieldDef>{field("ID", Type::Long), field("Name", Type::Text, 50),
                                                       field("Note", Type::Memo)};
      for (const char* t : {"Clients", "Archive", "OldClients"}) db.createTable(t, shapeOfClients);
      db.createIndex("Clients", {"NameIndex", {"Name"}, false, false});
      db.createTable("Payments", {field("Client", Type::Long), field("Amount", Type::Double), field("Paid", Type::Date),
                                  field("Ref", Type::Text, 20)});
      db.beginTrans();
      auto add = [&](const std::string& table, std::int64_t rowid, const std::vector<Value>& values) {
        bool payments = table == "Payments";
        std::vector<Value> params{Value::longValue(rowid)};
        params.insert(params.end(), values.begin(), values.end());
        db.execute("INSERT INTO " + table + (payments ? " (rowid, Client, Amount, Paid, Ref) VALUES (?, ?, ?, ?, ?)"
                                                      : " (rowid, ID, Name, Note) VALUES (?, ?, ?, ?)"),
                   params);
      };
      for (std::int64_t id = 1; id <= 3000; ++id) {
        add("Clients", id, {Value(static_cast<int>(id)), Value(clientName(id)), Value(noteOf(id))});
        add("Payments", 20000 + id, {Value(static_cast<int>(id)), Value(id * 1.25), Value::date(45000 + id % 365), Value("R" + std::to_string(id))});
        if (id <= 1500) add("Archive", 10000 + id, {Value(static_cast<int>(id)), Value("Archived " + std::to_string(id)), Value(noteOf(100000 + id))});
        if (id <= 1000) add("OldClients", 5000 + id, {Value(static_cast<int>(5000 + id)), Value(clientName(5000 + id)), Value(noteOf(id))});
      }
      db.commitTrans();
      for (const char* t : {"Clients", "Archive", "Payments"}) live[t] = dao_testing::rowsById(db, t);
      db.close();
      ws().close();
    }
    ASSERT_EQ(dao_testing::execInFile(path, "PRAGMA secure_delete = OFF; DROP TABLE OldClients; DELETE FROM Clients WHERE ID > 2500"),
              SQLITE_OK);
    live["Clients"].erase(live["Clients"].upper_bound(2500), live["Clients"].end());
    clean = readBytes(path);
    ASSERT_NE(clean.find(clientName(5500)), std::string::npos) << "the deleted rows are no longer in the file";
    ASSERT_GT(be16(clean, 36) + be16(clean, 38), 0u) << "no freed pages";
  }
  void TearDown() override {
    RepairTest::TearDown();
  }

  std::size_t pageSize() const { return be16(clean, 16); }
  std::int64_t rootPage(const std::string& table) {
    sqlite3* raw = nullptr;
    std::int64_t page = 0;
    sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(raw, "SELECT rootpage FROM sqlite_master WHERE name = ?", -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, table.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW) page = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    sqlite3_close(raw);
    return page;
  }
  // The offset of page n (from 1) in the file.
  std::size_t at(std::size_t n) const { return (n - 1) * pageSize(); }
  void overwrite(std::string& bytes, std::size_t n) const {
    for (std::size_t k = 0; k < pageSize(); ++k) bytes[at(n) + k] = static_cast<char>((k * 37 + 5) % 256);
  }
  // The first table-leaf page holding the text.
  std::size_t leafHolding(const std::string& text) const {
    for (std::size_t n = 2; n * pageSize() <= clean.size(); ++n)
      if (clean[at(n)] == 0x0D && clean.substr(at(n), pageSize()).find(text) != std::string::npos) return n;
    return 0;
  }

  std::string path, clean;
  std::map<std::string, Rows> live;
};

TEST_F(RowsBelowADamagedRoot, AreRecoveredAndNothingElseIs) {
  struct Case {
    const char* what;
    std::vector<std::string> roots;  // tables whose root page is overwritten
    std::function<void(std::string&)> craft = nullptr;
    std::function<bool(const std::string&, std::int64_t rowid)> lost = nullptr;  // the rows that cannot come back
  };
  // The clients on a page, by the row ids of its cells.
  auto rowidsOn = [&](std::size_t n) {
    std::vector<std::int64_t> ids;
    Rows& clients = live["Clients"];
    for (auto& [rowid, row] : clients)
      if (clean.substr(at(n), pageSize()).find(clientName(rowid)) != std::string::npos) ids.push_back(rowid);
    return ids;
  };
  const std::size_t aLeaf = leafHolding(clientName(1200));
  ASSERT_NE(aLeaf, 0u);
  const std::vector<std::int64_t> onALeaf = rowidsOn(aLeaf);
  // A page of the long note of client 1007 (not its leaf), by the numbers it is written in.
  std::size_t notePage = 0;
  for (std::size_t n = 2; n * pageSize() <= clean.size() && notePage == 0; ++n)
    if (clean[at(n)] != 0x0D && clean.substr(at(n), pageSize()).find(" 100700") != std::string::npos) notePage = n;
  ASSERT_NE(notePage, 0u);
  const std::size_t noteLeaf = leafHolding(clientName(1007));
  ASSERT_NE(noteLeaf, 0u);
  const std::vector<std::int64_t> onNoteLeaf = rowidsOn(noteLeaf);
  auto amongIds = [](const std::vector<std::int64_t>& ids) {
    return [ids](const std::string& table, std::int64_t rowid) {
      return table == "Clients" && std::find(ids.begin(), ids.end(), rowid) != ids.end();
    };
  };
  const std::size_t root = static_cast<std::size_t>(rootPage("Clients"));

  const std::vector<Case> cases = {
      {"the root of the clients", {"Clients"}},
      {"the roots of two tables of different shapes", {"Clients", "Payments"}},
      {"the roots of two tables of one shape: their pages could be either's", {"Clients", "Archive"}, nullptr,
       [](const std::string& table, std::int64_t) { return table != "Payments"; }},
      {"an overflow chain that runs in a circle", {"Clients"},
       [&](std::string& b) { put32(b, at(notePage), static_cast<std::uint32_t>(notePage)); },
       amongIds(onNoteLeaf)},
      {"a cell outside its page", {"Clients"}, [&](std::string& b) { b[at(aLeaf) + 8] = '\xff'; }, amongIds(onALeaf)},
      {"a cell count larger than the page holds", {"Clients"}, [&](std::string& b) { b[at(aLeaf) + 3] = '\x7f'; },
       amongIds(onALeaf)},
      {"a root whose children are itself", {"Clients"},
       [&](std::string& b) {
         std::string page(pageSize(), '\0');
         page[0] = 0x05;
         page[4] = 1;  // one cell
         put32(page, 8, static_cast<std::uint32_t>(root));  // the right-most child
         const std::size_t cell = pageSize() - 5;
         page[12] = static_cast<char>(cell >> 8);
         page[13] = static_cast<char>(cell & 0xFF);
         put32(page, cell, static_cast<std::uint32_t>(root));
         page[cell + 4] = 1;  // its row id
         b.replace(at(root), pageSize(), page);
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = clean;
    for (auto& t : c.roots) overwrite(bytes, static_cast<std::size_t>(rootPage(t)));
    if (c.craft) c.craft(bytes);
    std::string damaged = file("Damaged" + std::to_string(++n) + ".mdb");
    writeBytes(damaged, bytes);

    dao::RepairReport report;
    ASSERT_EQ(errorOf([&] { report = ws().repair(damaged, {}); }), 0);
    ASSERT_FALSE(report.keptAs.empty());
    EXPECT_EQ(testing_support::integrityOf(damaged), "ok");
    dao::Database db = ws().openDatabase(damaged);
    for (auto& [table, rows] : live) {
      SCOPED_TRACE(table);
      Rows back = dao_testing::rowsById(db, table);
      std::int64_t missing = 0;
      for (auto& [rowid, row] : back) {
        auto original = rows.find(rowid);
        ASSERT_NE(original, rows.end()) << "row " << rowid << " was never a row of the table";
        EXPECT_EQ(row, original->second) << "row " << rowid << " came back changed";
      }
      for (auto& [rowid, row] : rows) {
        if (back.count(rowid)) continue;
        ++missing;
        EXPECT_TRUE(c.lost && c.lost(table, rowid)) << "row " << rowid << " of an undamaged page was lost";
      }
      auto rec = std::find_if(report.tables.begin(), report.tables.end(), [&](auto& r) { return r.table == table; });
      ASSERT_NE(rec, report.tables.end());
      EXPECT_EQ(rec->recovered, static_cast<std::int64_t>(back.size()));
      if (missing > 0) {
        EXPECT_NE(rec->lost(), 0) << "rows lost without a word";
      }
    }
    ws().close();
  }
}

TEST_F(RepairTest, HealthyDatabaseIsLeftAsItIs) {
  std::string path = makeClients("Healthy.mdb");
  EXPECT_EQ(ws().repairDatabase(path), "");
  dao::Database db = ws().openDatabase(path);
  EXPECT_EQ(dao_testing::countRows(db, "Clients"), kRows);
}

TEST_F(RepairTest, FileThatIsNoDatabaseIsNeverChanged) {
  std::string randomBytes;
  unsigned state = 12345;
  for (int i = 0; i < 16384; ++i) {
    state = state * 1103515245u + 12345u;
    randomBytes += static_cast<char>(state >> 16);
  }
  // A database of another program, its magic zeroed: its pages are b-tree pages, but none
  // holds a row of a table this program or its layer defines.
  const std::string foreign = file("Foreign.db");
  writeBytes(foreign, "");
  ASSERT_EQ(dao_testing::execInFile(foreign, "CREATE TABLE Foo (a, b); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                                             "WHERE i < 2000) INSERT INTO Foo SELECT i, printf('row %d', i) FROM n"),
            SQLITE_OK);
  std::string foreignBytes = readBytes(foreign);
  std::fill(foreignBytes.begin(), foreignBytes.begin() + 16, '\0');
  struct Case {
    const char* what;
    std::string bytes;
    bool pages = false;  // whether its pages are pages of the format
  };
  const std::vector<Case> cases = {
      {"random bytes", randomBytes},
      {"another engine's file", std::string("\0\1\0\0Standard Jet DB\0", 20) + randomBytes},
      {"text", "Name;Amount\r\nSmith;12\r\n"},
      {"another program's database, its magic zeroed", foreignBytes, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = file("Other.mdb");
    writeBytes(path, c.bytes);
    EXPECT_EQ(dao::looksLikeDatabase(path), c.pages);
    EXPECT_EQ(errorOf([&] { ws().repairDatabase(path); }), 3049);
    EXPECT_EQ(readBytes(path), c.bytes) << "the file was changed";
    ws().close();
  }
}

// A link planted under each fixed name an earlier version of the repair wrote beside the
// damaged file (its scratch copies and the rebuilt file) is left alone and not written
// through: the repair makes its files under names of its own, the file the links point to
// stays as it was, the repair is made all the same, and nothing of the repair is left.
TEST_F(RepairTest, ALinkPlantedUnderAScratchNameIsNotWrittenThrough) {
  struct Case {
    const char* what;
    std::function<void(std::string& bytes)> damage;
  };
  const std::vector<Case> cases = {
      {"a damaged page", [](std::string&) {}},
      // The pages are read through a copy whose header gives what they show.
      {"the reserved bytes of the header changed", [](std::string& bytes) { bytes[20] = 8; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = makeClients(std::string("Planted ") + c.what + ".mdb");
    int rowsOnPage = 0;
    damageATablePage(path, rowsOnPage);
    std::string bytes = readBytes(path);
    c.damage(bytes);
    writeBytes(path, bytes);
    const std::string outside = file(std::string("outside ") + c.what + ".txt");
    writeBytes(outside, "not the repair's");
    const std::vector<std::string> planted = {".repairing-header", ".repairing-source", ".repairing"};
    for (const std::string& scratch : planted) fs::create_symlink(outside, fs::canonical(path).string() + scratch);
    const std::string kept = ws().repairDatabase(path);
    EXPECT_FALSE(kept.empty());
    EXPECT_EQ(readBytes(outside), "not the repair's");
    for (const std::string& scratch : planted) {
      const fs::path link = fs::canonical(path).string() + scratch;
      EXPECT_TRUE(fs::is_symlink(link)) << scratch << " was removed or replaced";
      if (fs::is_symlink(link)) {
        EXPECT_EQ(fs::read_symlink(link), outside) << scratch;
      }
    }
    EXPECT_EQ(ownNamesBeside(path), std::vector<std::string>{}) << "a scratch file of the repair was left";
    EXPECT_EQ(testing_support::integrityOf(path), "ok");
    ws().close();
  }
}

// A repair killed at any rename or link it makes: the master's name still names a whole
// file, the damaged original or its repaired copy, never nothing.
TEST_F(RepairTest, ARepairKilledAtAnyRenameLeavesAFileUnderTheMastersName) {
  const std::string clean = file("clean.mdb");
  {
    const std::string made = makeClients("made.mdb");
    int rowsOnPage = 0;
    damageATablePage(made, rowsOnPage);
    fs::rename(made, clean);
  }
  const std::string damaged = readBytes(clean);
  int kills = 0;
  for (const char* call : {"rename", "link"})
    for (int n = 1; n < 20; ++n) {
      SCOPED_TRACE(std::string(call) + " " + std::to_string(n));
      const std::string path = file("Killed.mdb");
      for (auto& e : fs::directory_iterator(dir.path()))
        if (e.path().filename().string().find("Killed.mdb") != std::string::npos) fs::remove(e.path());
      writeBytes(path, damaged);
      ws().close();
      const std::optional<bool> killed = testing_support::KilledAtCall(call, n, [&] {
        try {
          ws().repairDatabase(path);
        } catch (...) {
        }
      });
      if (!killed) GTEST_SKIP() << "strace cannot be run here";
      if (!*killed) break;
      ++kills;
      ASSERT_TRUE(fs::exists(path)) << "the master's name is empty";
      EXPECT_TRUE(readBytes(path) == damaged || testing_support::integrityOf(path) == "ok");
    }
  EXPECT_GT(kills, 0);
}

}  // namespace

namespace {

// The lines of a repair's record.
std::vector<std::string> recordLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> recordsBeside(const std::string& path) {
  return dao::ownNamesBeside(fs::absolute(path).string(), dao::OwnForm::RepairRecord);
}

// Every file of a folder: name, owner and bytes.
std::map<std::string, std::string> folderAsItIs(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(folder)) {
    struct stat sb {};
    ::lstat(e.path().c_str(), &sb);
    files[e.path().filename().string()] = std::to_string(sb.st_uid) + ":" + readBytes(e.path().string());
  }
  return files;
}

class StoppedRepairTest : public RepairTest {
 protected:
  void SetUp() override {
    const std::string made = makeClients("made.mdb");
    int rowsOnPage = 0;
    damageATablePage(made, rowsOnPage);
    damaged = readBytes(made);
    fs::create_directory(file("reference"));
    const std::string reference = file("reference/Killed.mdb");
    fs::rename(made, reference);
    ws().repairDatabase(reference);
    ws().close();
    rebuilt = readBytes(reference);
    fs::create_directory(folder);
  }

  // The folder made anew with the damaged master alone, and a repair of it run in a child
  // that is killed at its n-th call of `call` (with hard links or without). Nothing when
  // strace cannot be run; else whether the child was killed.
  std::optional<bool> repairKilledAt(const std::string& call, int n, bool links) {
    for (const auto& e : fs::directory_iterator(folder)) fs::remove(e.path());
    writeBytes(path, damaged);
    ws().close();
    return testing_support::KilledAtCall(
        call, n,
        [&] {
          try {
            ws().repairDatabase(path);
          } catch (...) {
          }
        },
        links ? "" : "link");
  }

  // A repair stopped between its renames where the folder takes no second name: the
  // master's name free, the original under its kept name, the rebuilt file and the record.
  bool stoppedBetweenItsRenames() {
    for (int n = 1; n < 6; ++n) {
      const std::optional<bool> killed = repairKilledAt("rename", n, false);
      if (!killed || !*killed) return false;
      if (!fs::exists(path) && recordsBeside(path).size() == 1) return true;
    }
    return false;
  }

  std::string keptBeside() const {
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().filename().string().find(".damaged-") != std::string::npos) return e.path().string();
    return {};
  }

  std::string damaged, rebuilt;
  const std::string folder = file("case");
  const std::string path = file("case/Killed.mdb");
};

// A repair killed at each rename, link or removal it makes, on a file system with hard
// links and on one without, then the start's put-back: the master's name holds the damaged
// original or the rebuilt file whole, and where it holds the rebuilt file the original is
// kept; no record is left; and while the stop left a record, the rebuilt file it names was
// there or already held the master's name.
TEST_F(StoppedRepairTest, ARepairKilledAtEachStepThenAStartLeavesAWholeMaster) {
  int kills = 0, putBack = 0;
  for (bool links : {true, false})
    for (const char* call : {"rename", "link", "unlink"}) {
      if (!links && std::string(call) == "link") continue;
      for (int n = 1; n < 60; ++n) {
        SCOPED_TRACE(std::string(links ? "links, " : "no links, ") + call + " " + std::to_string(n));
        const std::optional<bool> killed = repairKilledAt(call, n, links);
        if (!killed) GTEST_SKIP() << "strace cannot be run here";
        if (!*killed) break;
        ++kills;
        for (const std::string& record : recordsBeside(path)) {
          const std::vector<std::string> lines = recordLines(folder + "/" + record);
          ASSERT_EQ(lines.size(), 6u) << "a record was left unfinished";
          EXPECT_TRUE(fs::exists(folder + "/" + lines[1]) || readBytes(path) == rebuilt) << "the rebuilt file is gone";
        }
        const dao::StoppedRepair stopped = ws().putBackStoppedRepair(path);
        EXPECT_NE(stopped.kind, dao::StoppedRepair::Kind::Refused) << stopped.text;
        putBack += stopped.kind == dao::StoppedRepair::Kind::PutBack;
        ASSERT_TRUE(fs::exists(path)) << "the master's name is empty";
        const std::string now = readBytes(path);
        EXPECT_TRUE(now == damaged || now == rebuilt) << "the master is neither the original nor the rebuilt file";
        if (now == rebuilt) EXPECT_EQ(readBytes(keptBeside()), damaged) << "the original was not kept";
        EXPECT_EQ(recordsBeside(path), std::vector<std::string>{});
      }
    }
  EXPECT_GT(kills, 6);
  EXPECT_GT(putBack, 0) << "no stop left the master's name free";
}

// The start puts back only the damaged original that a record of this account names, with
// the digest it gives, under a free name. Anything else is refused, naming the files, and
// nothing in the folder changes; a swap's former file aside leaves the free name to the swap.
TEST_F(StoppedRepairTest, AStartPutsBackOnlyWhatItsOwnRecordNamesWithItsDigest) {
  using Kind = dao::StoppedRepair::Kind;
  const std::string master = "Killed.mdb";
  struct Case {
    const char* what;
    std::function<void(const std::string& record, const std::string& kept, const std::string& rebuiltAt)> change;
    Kind expected;
    bool asRoot = false;
  };
  const std::vector<Case> cases = {
      {"nothing", [](auto&, auto&, auto&) {}, Kind::PutBack},
      {"the record moved away, as a repair of an earlier version leaves it",
       [&](const std::string& record, auto&, auto&) { fs::rename(record, file("moved record")); }, Kind::Refused},
      {"files of the repair's forms planted, with no record",
       [&](const std::string& record, const std::string& kept, const std::string& rebuiltAt) {
         for (const std::string& f : {record, kept, rebuiltAt}) fs::remove(f);
         writeBytes(folder + "/." + master + dao::kOwnNameMark + "p1ant3", rebuilt);
         writeBytes(folder + "/" + master + ".damaged-20260101-101010", "planted");
       },
       Kind::Refused},
      {"the damaged original changed since",
       [&](auto&, const std::string& kept, auto&) { writeBytes(kept, damaged + "x"); }, Kind::Refused},
      {"the damaged original replaced by the rebuilt file",
       [&](auto&, const std::string& kept, auto&) { writeBytes(kept, rebuilt); }, Kind::Refused},
      {"the record naming a swap's copy as its rebuilt file",
       [&](const std::string& record, auto&, const std::string& rebuiltAt) {
         std::vector<std::string> lines = recordLines(record);
         const std::string swapCopy = "." + master + dao::ownMark(dao::OwnForm::SwapCopy) + "abc123";
         fs::rename(rebuiltAt, folder + "/" + swapCopy);
         lines[1] = swapCopy;
         std::string text;
         for (auto& l : lines) text += l + "\n";
         writeBytes(record, text);
       },
       Kind::Refused},
      {"the record cut short",
       [&](const std::string& record, auto&, auto&) {
         const std::string text = readBytes(record);
         writeBytes(record, text.substr(0, text.size() - 4));
       },
       Kind::Refused},
      {"a second record",
       [&](const std::string& record, auto&, auto&) {
         fs::copy_file(record, folder + "/." + master + dao::ownMark(dao::OwnForm::RepairRecord) + "s3c0nd");
       },
       Kind::Refused},
      {"the record given to another account",
       [&](const std::string& record, auto&, auto&) { ASSERT_EQ(::chown(record.c_str(), 65534, 65534), 0); }, Kind::Refused,
       true},
      {"the damaged original given to another account",
       [&](auto&, const std::string& kept, auto&) { ASSERT_EQ(::chown(kept.c_str(), 65534, 65534), 0); }, Kind::Refused,
       true},
      {"a swap's former file kept aside beside it",
       [&](auto&, auto&, auto&) {
         writeBytes(folder + "/." + master + dao::ownMark(dao::OwnForm::SwapFormer) + "f0rm3r", "the swap's");
       },
       Kind::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.asRoot && ::geteuid() != 0) continue;
    if (!stoppedBetweenItsRenames()) GTEST_SKIP() << "strace cannot be run here";
    const std::string record = folder + "/" + recordsBeside(path).front(), kept = keptBeside();
    const std::string rebuiltAt = folder + "/" + recordLines(record)[1];
    ASSERT_EQ(readBytes(kept), damaged);
    ASSERT_EQ(readBytes(rebuiltAt), rebuilt);
    c.change(record, kept, rebuiltAt);
    const auto before = folderAsItIs(folder);
    const dao::StoppedRepair stopped = ws().putBackStoppedRepair(path);
    EXPECT_EQ(stopped.kind, c.expected) << stopped.text;
    if (c.expected == Kind::PutBack) {
      EXPECT_EQ(readBytes(path), damaged);
      EXPECT_FALSE(fs::exists(kept));
      EXPECT_EQ(recordsBeside(path), std::vector<std::string>{});
    } else {
      EXPECT_EQ(folderAsItIs(folder), before) << "something was moved or removed";
    }
    if (c.expected == Kind::Refused) {
      EXPECT_NE(stopped.text.find(master + ".damaged-"), std::string::npos) << stopped.text;
      EXPECT_NE(stopped.text.find("no database has been opened"), std::string::npos) << stopped.text;
    }
    fs::remove(file("moved record"));
  }
}

// With the master's name taken again (a restore, or the original put back by hand), the
// record of this account goes and nothing else: the kept original stays.
TEST_F(StoppedRepairTest, ARecordBesideATakenNameGoesAndTheKeptOriginalStays) {
  if (!stoppedBetweenItsRenames()) GTEST_SKIP() << "strace cannot be run here";
  const std::string kept = keptBeside();
  writeBytes(path, "restored");
  EXPECT_EQ(ws().putBackStoppedRepair(path).kind, dao::StoppedRepair::Kind::Tidied);
  EXPECT_EQ(readBytes(path), "restored");
  EXPECT_EQ(readBytes(kept), damaged);
  EXPECT_EQ(recordsBeside(path), std::vector<std::string>{});
}

}  // namespace

namespace {

// A list of tables longer than page 1 holds, page 1 (its root) damaged: the entries are
// found on the list's leaves, each decoded where its record begins as an entry's does
// (three texts, then its root page), whatever rows of other tables the pages hold. Tables
// the caller does not define come back from those stored definitions, with their rows.
TEST_F(RepairTest, EntriesOfAListWhoseRootIsDamagedAreFoundOnItsLeaves) {
  constexpr int kTables = 40;
  const std::string path = file("LongList.mdb");
  auto tableName = [](int i) { return "Other" + std::to_string(100 + i); };
  {
    dao::Database db = create("LongList.mdb");
    db.beginTrans();
    for (int i = 0; i < kTables; ++i) {
      db.createTable(tableName(i), {field("AFieldWhoseNameMakesTheDefinitionLong", Type::Long),
                                    field("AnotherFieldWhoseNameMakesItLonger", Type::Text, 50)});
      for (int row = 1; row <= 20; ++row)
        db.execute("INSERT INTO " + tableName(i) + " VALUES (?, ?)", {Value(row), Value("Row " + std::to_string(row))});
    }
    db.commitTrans();
    db.close();
  }
  std::string bytes = readBytes(path);
  const std::uint32_t pageSize = be16(bytes, 16);
  ASSERT_EQ(static_cast<unsigned char>(bytes[100]), 0x05) << "the list of tables fits on page 1";
  // Page 1's b-tree header and cell pointers written over; the file's header stays.
  for (std::uint32_t k = 100; k < 100 + 64 && k < pageSize; ++k) bytes[k] = static_cast<char>(0xA5);
  writeBytes(path, bytes);

  dao::RepairReport report;
  ASSERT_EQ(errorOf([&] { report = ws().repair(path, {}); }), 0);
  EXPECT_TRUE(report.listDamaged);
  dao::Database db = ws().openDatabase(path);
  for (int i = 0; i < kTables; ++i) EXPECT_EQ(dao_testing::countRows(db, tableName(i)), 20) << tableName(i);
}

}  // namespace
