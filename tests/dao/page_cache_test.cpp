// SQLite's page cache on chunks advised for huge pages: what SQLite reads and writes
// through it stays whole while pages are recycled, moved and dropped, and a chunk's memory
// is taken only as pages are used.
#include "dao/page_cache.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cctype>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "dao/dao.h"
#include "dao_testing.h"

namespace testing_support {
// Whether the test program chose the layer's page cache (tests/support/as_main).
extern const bool hugePageCacheChosen;
}  // namespace testing_support

namespace {

// A plain SQLite connection of the test's own; raises the test's failure on any error.
class Raw {
 public:
  explicit Raw(const std::string& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK); }
  ~Raw() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << sql << ": " << (error ? error : "");
    sqlite3_free(error);
  }
  std::string text(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::string answer;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
      answer = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return answer;
  }

 private:
  sqlite3* db_ = nullptr;
};

// The kilobytes of memory the process holds in the mapping that starts at `start`: what
// is resident less what was left for the kernel to take back.
long residentKb(const void* start) {
  std::ifstream smaps("/proc/self/smaps");
  std::ostringstream head;
  head << std::hex << reinterpret_cast<std::uintptr_t>(start) << '-';
  bool inside = false, found = false;
  long kb = 0;
  for (std::string line; std::getline(smaps, line);) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
      inside = line.rfind(head.str(), 0) == 0;
      found = found || inside;
    }
    if (inside && line.rfind("Rss:", 0) == 0) kb += std::stol(line.substr(4));
    if (inside && line.rfind("LazyFree:", 0) == 0) kb -= std::stol(line.substr(9));
  }
  return found ? kb : -1;
}

class PageCacheTest : public dao_testing::DaoTest {};

// Whether SQLite's page cache is the layer's: asked of SQLite before it starts; once it has
// started, the test program's choice (tests/support/as_main) was made before anything used it.
bool hugePageCacheInUse() {
  sqlite3_pcache_methods2 current{};
  if (sqlite3_config(SQLITE_CONFIG_GETPCACHE2, &current) == SQLITE_OK)
    return current.xFetch == dao::HugePageCacheMethods()->xFetch;
  return testing_support::hugePageCacheChosen;
}

TEST_F(PageCacheTest, TheLayersConnectionsUseIt) {
  dao::Database db = create("Any.mdb");
  EXPECT_TRUE(hugePageCacheInUse());
  EXPECT_FALSE(dao::HugePageCacheChunks().empty());
  db.close();
}

TEST_F(PageCacheTest, WritesReadBackWholeWhilePagesAreRecycledMovedAndDropped) {
  dao::Database keep = create("Keep.mdb");  // a page held meanwhile, so that chunks stay
  ASSERT_TRUE(hugePageCacheInUse());
  struct Case {
    const char* what;
    std::string path;
    const char* setup;
  };
  const Case cases[] = {
      {"a file with a cache of 10 pages", file("small cache.db"), "PRAGMA cache_size = 10"},
      {"a file that moves its pages (auto-vacuum)", file("vacuumed.db"),
       "PRAGMA auto_vacuum = FULL; PRAGMA cache_size = 20"},
      {"pages of 512 bytes", file("small pages.db"), "PRAGMA page_size = 512; PRAGMA cache_size = 15"},
      {"a database in memory", ":memory:", "PRAGMA cache_size = 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Raw db(c.path);
    db.exec(c.setup);
    db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, body BLOB, note TEXT)");
    db.exec("CREATE INDEX t_note ON t (note)");
    // Rows over several pages each, an undone part, and half of them deleted again.
    db.exec(
        "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
        "INSERT INTO t SELECT i, randomblob(i % 7 * 700 + 50), 'note ' || (i * 7919 % 3000) FROM n; "
        "SAVEPOINT s; DELETE FROM t WHERE id % 3 = 0; UPDATE t SET note = 'changed'; ROLLBACK TO s; RELEASE s; "
        "COMMIT");
    db.exec("BEGIN; DELETE FROM t WHERE id % 2 = 0; COMMIT");
    db.exec("BEGIN; UPDATE t SET note = note || ' again' WHERE id % 5 = 1; ROLLBACK");
    EXPECT_EQ(db.text("SELECT count(*) || '/' || sum(length(body)) || '/' || count(DISTINCT note) FROM t"),
              "1500/3223600/1500");
    EXPECT_EQ(db.text("SELECT count(*) FROM t WHERE note LIKE '% again'"), "0");
    EXPECT_EQ(db.text("PRAGMA integrity_check"), "ok");
    if (c.path != ":memory:") {
      db.exec("VACUUM");
      EXPECT_EQ(db.text("PRAGMA integrity_check"), "ok");
      EXPECT_EQ(db.text("SELECT count(*) FROM t"), "1500");
    }
  }
  keep.close();
}

TEST_F(PageCacheTest, AChunksMemoryIsTakenOnlyAsPagesAreUsed) {
  dao::Database db = create("Small.mdb");
  db.createTable("T", {dao_testing::field("Name", dao::Type::Text, 20)});
  const auto chunks = dao::HugePageCacheChunks();
  ASSERT_FALSE(chunks.empty());
  const long resident = residentKb(chunks.front().start);
  ASSERT_GE(resident, 0) << "no mapping at the chunk's start";
  // A handful of pages in use: at most a few huge pages of the chunk's 64 MiB.
  EXPECT_LT(resident, 8 * 1024) << "KiB resident of " << chunks.front().size / 1024;
  db.close();
}

}  // namespace

namespace {

long residentKbOfAllChunks() {
  long kb = 0;
  for (const dao::MappedChunk& c : dao::HugePageCacheChunks()) kb += std::max(0L, residentKb(c.start));
  return kb;
}

// A large transaction fills the cache with tens of megabytes of pages; once it has ended
// they go back to the kernel, also while another database stays open and keeps pages of
// its own (as the system database does for as long as the program runs).
TEST_F(PageCacheTest, TheMemoryOfALargeTransactionComesBack) {
  dao::Database stays = create("Stays.mdb");
  stays.createTable("T", {dao_testing::field("Name", dao::Type::Text, 20)});
  stays.execute("INSERT INTO T (Name) VALUES ('kept')");
  const long before = residentKbOfAllChunks();
  {
    dao::Database big = create("Big.mdb");
    big.createTable("B", {dao_testing::field("Body", dao::Type::Memo, 0)});
    dao::Transaction whole(big);
    big.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12000) "
                "INSERT INTO B (Body) SELECT printf('%.3000c', 'x') || i FROM n");
    EXPECT_GT(residentKbOfAllChunks(), before + 30 * 1024) << "the transaction's pages are in the cache";
    whole.commit();
    big.execute("SELECT count(*) FROM B");  // the cache back at its everyday size
    EXPECT_LT(residentKbOfAllChunks(), before + 8 * 1024) << "with the big database still open";
    big.close();
  }
  EXPECT_LT(residentKbOfAllChunks(), before + 8 * 1024);
  stays.close();
}

}  // namespace
