// Repairing a damaged database, and refusing to touch a file that is not one.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "dao/dao.h"
#include "dao_testing.h"

namespace {

using dao::Type;
using dao::Value;
using dao_testing::errorOf;
using dao_testing::field;
using dao_testing::readBytes;
using dao_testing::writeBytes;
namespace fs = std::filesystem;

constexpr int kRows = 3000;

std::string clientName(std::int64_t id) {
  char buf[32];
  // The zero-padded five-digit id gives names of one fixed width, e.g. id 7 gives "Client 00007"
  // and id 3000 gives "Client 03000", well within the 32-byte buffer and the 50-character Name
  // field.
  std::snprintf(buf, sizeof buf, "Client %05lld", static_cast<long long>(id));
  return buf;
}

// Reads the file through SQLite directly and read-only, so the verdict does not depend on the
// layer under test; gives the first row of the integrity check ("ok" for a sound file) or "cannot
// open" when opening fails.
std::string integrityOf(const std::string& path) {
  sqlite3* raw = nullptr;
  std::string result = "cannot open";
  if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(raw, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      result = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
  }
  // Runs even when the open failed, because sqlite3_open_v2 can hand back a handle that still has
  // to be closed; closing a null handle is harmless.
  sqlite3_close(raw);
  return result;
}

// Fixture whose helper writes the database the repair tests damage.
class RepairTest : public dao_testing::DaoTest {
 protected:
  // Builds Clients with an index on Name and 3000 rows in one transaction; each Note is 120 copies
  // of one letter ('a' + id % 26, so id 1 gives 'b'), which spreads the rows over many pages.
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
  // Per the SQLite file format, the page size is the big-endian 16-bit value at header offsets 16
  // and 17, and the stored value 1 means 65536.
  std::size_t pageSize = (static_cast<unsigned char>(bytes[16]) << 8) | static_cast<unsigned char>(bytes[17]);
  if (pageSize == 1) pageSize = 65536;
  std::size_t pages = bytes.size() / pageSize;
  std::size_t chosen = 0;
  // The search starts halfway through the file so the first page and the schema stay intact; 0x0D
  // marks a leaf page of table rows, and the text check makes sure it holds Clients rows rather
  // than index entries.
  for (std::size_t i = pages / 2; i < pages && chosen == 0; ++i) {
    std::string page = bytes.substr(i * pageSize, pageSize);
    if (page[0] == 0x0D && page.find("Client ") != std::string::npos) chosen = i;
  }
  ASSERT_NE(chosen, 0u) << "no page of table rows found";
  // Offsets 3 and 4 of a page header hold its big-endian cell count, which is the number of rows
  // lost with the page.
  rowsOnPage = (static_cast<unsigned char>(bytes[chosen * pageSize + 3]) << 8) |
               static_cast<unsigned char>(bytes[chosen * pageSize + 4]);
  // Overwrites the page with a fixed pattern: k = 0 gives 5 and k = 1 gives 42, so the first byte
  // is no longer 0x0D and the page no longer reads as a table page.
  for (std::size_t k = 0; k < pageSize; ++k) bytes[chosen * pageSize + k] = static_cast<char>((k * 37 + 5) % 256);
  writeBytes(path, bytes);
}

TEST_F(RepairTest, DamagedDatabaseIsRebuiltAndTheOriginalKept) {
  std::string path = makeClients("Damaged.mdb");
  int rowsOnPage = 0;
  damageATablePage(path, rowsOnPage);
  ASSERT_GT(rowsOnPage, 0);
  // Kept so the test can later check that the copy set aside by the repair matches the damaged
  // file byte for byte.
  std::string damaged = readBytes(path);

  // The open checks the header and the list of tables; the integrity check finds the page.
  EXPECT_EQ(errorOf([&] {
              dao::Database opened = ws().openDatabase(path);
              opened.checkIntegrity();
            }),
            3343);
  ws().close();

  // A non-empty result names the copy of the damaged original; it may be relative, and is then
  // resolved against the test directory.
  std::string keptName = ws().repairDatabase(path);
  ASSERT_FALSE(keptName.empty());
  fs::path kept = fs::path(keptName).is_absolute() ? fs::path(keptName) : dir.path() / keptName;
  EXPECT_EQ(kept.parent_path(), dir.path()) << "kept beside the database";
  EXPECT_NE(kept, fs::path(path));
  EXPECT_EQ(readBytes(kept.string()), damaged) << "the damaged original was not kept as it was";
  EXPECT_EQ(integrityOf(path), "ok");

  dao::Database db = ws().openDatabase(path);
  dao::TableDef def = db.tableDef("Clients");
  ASSERT_NE(def.field("Name"), nullptr);
  EXPECT_EQ(def.field("Name")->size, 50);
  EXPECT_NE(def.index("NameIndex"), nullptr);

  // Each row read back must still pair its ID with the matching generated name, so a row mixed up
  // by the rebuild fails here.
  dao::Recordset rs = db.openRecordset("SELECT ID, Name FROM Clients ORDER BY ID", dao::RecordsetType::Snapshot);
  std::int64_t rows = 0;
  for (; !rs.eof(); rs.moveNext(), ++rows) {
    ASSERT_EQ(rs.field("Name").toString(), clientName(rs.field("ID").toLong()));
  }
  // Together the two bounds mean the rows on the damaged page are lost and every other row
  // survives.
  EXPECT_GE(rows, kRows - rowsOnPage) << "rows beyond the damaged page were lost";
  EXPECT_LT(rows, kRows) << "rows of the damaged page came back";
}

// The schema of a damaged file may hold more than a definition, or another kind of one.
// Nothing stored runs: a table the caller defines is rebuilt from its definition; for a
// table nobody knows, only one plain CREATE TABLE is taken, and otherwise the file is
// left unchanged.
TEST_F(RepairTest, RepairRunsNothingStoredInTheDamagedFile) {
  // This file would come into existence only if a stored ATTACH statement ran during the repair.
  const std::string elsewhere = file("Elsewhere.mdb");
  struct Case {
    const char* what;
    // Each newSql is an SQL expression over the old sql column, e.g. sql || '; CREATE TABLE
    // Injected (x)' appends a second statement to the stored definition.
    std::string newSql;  // SQL text that makes the stored definition of Clients
  };
  const std::vector<Case> cases = {
      {"a statement after the definition", "sql || '; CREATE TABLE Injected (x)'"},
      {"an attach of another file", "sql || '; ATTACH DATABASE ''" + elsewhere + "'' AS x; CREATE TABLE x.t (a)'"},
      {"a temporary table", "replace(sql, 'CREATE TABLE', 'CREATE TEMP TABLE')"},
  };
  // Gives back a definition only for Clients, matching what makeClients builds, so the repair can
  // rebuild that table without reading its stored SQL.
  const dao::KnownTables clientsKnown = [](const std::string& name) -> std::optional<dao::TableDef> {
    if (name != "Clients") return std::nullopt;
    return dao::TableDef{"Clients",
                         {field("ID", Type::Long), field("Name", Type::Text, 50), field("Note", Type::Memo)},
                         {{"NameIndex", {"Name"}, false, false}}};
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case is run once with the table known and once unknown, so six files Tampered1 to
    // Tampered6 are made.
    for (bool known : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (known ? ", table known" : ", table unknown"));
      std::string path = makeClients("Tampered" + std::to_string(++n) + ".mdb");
      {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        // writable_schema lets the UPDATE rewrite the stored CREATE text in sqlite_master, which a
        // plain UPDATE could not do.
        std::string sql = std::string("PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = ") + c.newSql +
                          " WHERE name = 'Clients'";
        EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(raw);
      }
      int rowsOnPage = 0;
      damageATablePage(path, rowsOnPage);
      std::string damaged = readBytes(path);

      // An empty KnownTables leaves every table unknown.
      int error = errorOf([&] { ws().repair(path, known ? clientsKnown : dao::KnownTables{}); });
      EXPECT_FALSE(fs::exists(elsewhere)) << "a stored statement ran";
      // In both outcomes no leftover working file may remain beside the database.
      EXPECT_FALSE(fs::exists(path + ".repairing"));
      // With the table unknown, the tampered definition is not a single plain CREATE TABLE, so the
      // repair must refuse and leave the file byte for byte as it was.
      if (!known) {
        EXPECT_EQ(error, dao::err::CannotRepair);
        EXPECT_EQ(readBytes(path), damaged) << "the file was changed";
        continue;
      }
      ASSERT_EQ(error, 0);
      dao::Database db = ws().openDatabase(path);
      // Only Clients may exist, so neither the injected table nor a temporary variant was made.
      EXPECT_EQ(db.tableNames(), std::vector<std::string>{"Clients"});
      EXPECT_GE(dao_testing::countRows(db, "Clients"), kRows - rowsOnPage);
      EXPECT_NE(db.tableDef("Clients").index("NameIndex"), nullptr);
      EXPECT_EQ(db.tableDef("Clients").field("Name")->size, 50);
      ws().close();
    }
  }
}

TEST_F(RepairTest, HealthyDatabaseIsLeftAsItIs) {
  std::string path = makeClients("Healthy.mdb");
  // An empty result means no repair was needed and no copy was made.
  EXPECT_EQ(ws().repairDatabase(path), "");
  dao::Database db = ws().openDatabase(path);
  EXPECT_EQ(dao_testing::countRows(db, "Clients"), kRows);
}

TEST_F(RepairTest, FileThatIsNoDatabaseIsNeverChanged) {
  std::string randomBytes;
  // A fixed seed makes the pseudo-random bytes the same on every run; state >> 16 takes the higher
  // bits of each step.
  unsigned state = 12345;
  for (int i = 0; i < 16384; ++i) {
    state = state * 1103515245u + 12345u;
    randomBytes += static_cast<char>(state >> 16);
  }
  struct Case {
    const char* what;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"random bytes", randomBytes},
      {"another engine's file", std::string("\0\1\0\0Standard Jet DB\0", 20) + randomBytes},
      {"text", "Name;Amount\r\nSmith;12\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case reuses the same path, and writeBytes overwrites what the previous case left there.
    std::string path = file("Other.mdb");
    writeBytes(path, c.bytes);
    // Every case must give error 3049 and leave the bytes untouched.
    EXPECT_EQ(errorOf([&] { ws().repairDatabase(path); }), 3049);
    EXPECT_EQ(readBytes(path), c.bytes) << "the file was changed";
    ws().close();
  }
}

}  // namespace
