// What the engine reports that an administrator can meet is given the layer's own number
// and a text that says what happened: a full disk, a read-only file system, a folder the
// account may not write, and a path that names a folder, a pipe or a device, which is never
// opened (a read of a pipe would wait for ever, one of a device might never end).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "dao/internal.h"
#include "dao_testing.h"
#include "support/in_child.h"
#include "support/last_year.h"
#include "support/small_file_system.h"

namespace {

namespace fs = std::filesystem;
using dao_testing::readBytes;

class EngineResultsTest : public dao_testing::DaoTest {
 protected:
  // A database with one table of one row, closed again.
  std::string makeDatabase(const std::string& path) {
    dao::Database db = ws().createDatabase(path, dao_testing::kLocale);
    db.createTable("Clients", {dao_testing::field("Notes", dao::Type::Memo)});
    db.execute("INSERT INTO Clients (Notes) VALUES ('first')");
    db.close();
    ws().close();
    return path;
  }
  // Writes many rows in one transaction, as an import does.
  static void writeMany(const std::string& path) {
    dao::Database db = ws().openDatabase(path);
    dao::Transaction t(db);
    for (int i = 0; i < 200; ++i) db.execute("INSERT INTO Clients (Notes) VALUES (?)", {std::string(20000, 'n')});
    t.commit();
  }
  static dao::Error errorOf(const std::function<void()>& run) {
    try {
      run();
    } catch (const dao::Error& e) {
      return e;
    }
    return dao::Error(0, "no error");
  }
};

TEST_F(EngineResultsTest, AFullDiskAndAReadOnlyFileSystemHaveTheirNumbersAndChangeNothing) {
  const fs::path folder = dir.path() / "small";
  fs::create_directory(folder);
  testing_support::SmallFileSystem small(folder.string(), 1 << 20);
  if (!small.mounted()) GTEST_SKIP() << small.why();
  const std::string path = makeDatabase((folder / "full.mdb").string());
  const std::string before = readBytes(path);

  small.fill();
  const dao::Error full = errorOf([&] { writeMany(path); });
  ws().close();
  EXPECT_EQ(full.number(), dao::err::DiskFull) << full.description();
  EXPECT_NE(full.description().find("Not enough space on disk"), std::string::npos) << full.description();
  EXPECT_NE(full.description().find("the database is as it was before it"), std::string::npos) << full.description();
  small.unfill();
  EXPECT_EQ(readBytes(path), before);

  ASSERT_TRUE(small.makeReadOnly());
  const dao::Error readOnly = errorOf([&] { writeMany(path); });
  ws().close();
  EXPECT_EQ(readOnly.number(), dao::err::ReadOnly) << readOnly.description();
  EXPECT_EQ(readBytes(path), before);
}

// A commit that the engine rolls back itself (the disk is full when the commit writes the
// file) did not happen, in a file that already holds the mark of an earlier commit too: the
// mark read back is the earlier one, which the failed commit's mark never is, so the commit
// is told as not saved and the file is as it was, never "saved in the file all the same".
TEST_F(EngineResultsTest, ACommitTheEngineRollsBackOnAMarkedFileIsToldAsNotSaved) {
  const fs::path folder = dir.path() / "small";
  fs::create_directory(folder);
  testing_support::SmallFileSystem small(folder.string(), 1 << 20);
  if (!small.mounted()) GTEST_SKIP() << small.why();
  const std::string path = makeDatabase((folder / "marked.mdb").string());  // its commits left a mark
  const std::string before = readBytes(path);
  bool markReadBack = false;
  dao::detail::commitMarkReadForTesting() = [&] { markReadBack = true; };
  dao::Error failure(0, "no error");
  {
    dao::Database db = ws().openDatabase(path);
    dao::Transaction t(db);
    // A row of its own pages, kept in the cache until the commit writes them.
    db.execute("INSERT INTO Clients (Notes) VALUES (?)", {std::string(20000, 'n')});
    // Room left for the journal's record of the page the commit's mark changes, not for
    // the row's new pages, which only the commit writes into the file.
    struct statvfs room {};
    ASSERT_EQ(::statvfs(folder.c_str(), &room), 0);
    const std::uint64_t left = static_cast<std::uint64_t>(room.f_bavail) * room.f_frsize;
    ASSERT_GT(left, 3u * 4096u);
    std::ofstream((folder / "filler").string(), std::ios::binary) << std::string(left - 3 * 4096, '\0');
    failure = errorOf([&] { t.commit(); });
  }
  dao::detail::commitMarkReadForTesting() = nullptr;
  ws().close();
  fs::remove(folder / "filler");
  EXPECT_TRUE(markReadBack) << "the engine ended the transaction itself, and the layer read the mark back";
  EXPECT_EQ(failure.number(), dao::err::DiskFull) << failure.description();
  EXPECT_FALSE(failure.writtenAnyway()) << failure.description();
  EXPECT_FALSE(failure.savedNotKnown()) << failure.description();
  EXPECT_EQ(failure.description().find("all the same"), std::string::npos) << failure.description();
  EXPECT_EQ(readBytes(path), before);
}

TEST_F(EngineResultsTest, AFolderTheAccountMayNotWriteIsNoPermission) {
  // The file may be written, but its folder may not: the engine cannot make its journal.
  fs::permissions(dir.path(), fs::perms(0755));  // the other account reaches the folder
  const fs::path folder = dir.path() / "locked";
  fs::create_directory(folder);
  const std::string path = makeDatabase((folder / "clients.mdb").string());
  fs::permissions(path, fs::perms(0666));
  fs::permissions(folder, fs::perms(0555));
  const std::string before = readBytes(path);
  const std::optional<int> number = testing_support::RunUnprivileged([&] {
    const dao::Error e = errorOf([&] { writeMany(path); });
    return e.description().find("cannot be written") != std::string::npos ? e.number() : -e.number();
  });
  if (!number) GTEST_SKIP() << "no other account to run as";
  EXPECT_EQ(*number, dao::err::NoPermission);
  EXPECT_EQ(readBytes(path), before);
}

TEST_F(EngineResultsTest, APathThatNamesNoRegularFileIsNotADatabaseAndIsNeverRead) {
  const std::string database = makeDatabase(file("real.mdb"));
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    const char* kind;
  };
  const std::vector<Case> cases = {
      {"a folder", [](const std::string& p) { fs::create_directory(p); }, "a folder"},
      {"a named pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }, "a named pipe"},
      {"a link to a device that never ends", [](const std::string& p) { fs::create_symlink("/dev/zero", p); },
       "a device"},
      {"a link to a named pipe",
       [this](const std::string& p) {
         ASSERT_EQ(::mkfifo(file("pipe").c_str(), 0666), 0);
         fs::create_symlink(file("pipe"), p);
       },
       "a named pipe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = file("named.mdb");
    c.make(path);
    EXPECT_EQ(dao::nonFileKind(path), c.kind);
    EXPECT_FALSE(dao::looksLikeDatabase(path));
    for (dao::OpenMode mode : {dao::OpenMode::Shared, dao::OpenMode::Exclusive}) {
      const dao::Error e = errorOf([&] { ws().openDatabase(path, mode); });
      EXPECT_EQ(e.number(), dao::err::NotADatabase);
      EXPECT_EQ(e.path(), path);
      EXPECT_NE(e.description().find(std::string("is ") + c.kind + ", not a database file"), std::string::npos)
          << e.description();
    }
    EXPECT_EQ(errorOf([&] { ws().repair(path, {}); }).number(), dao::err::NotADatabase);
    EXPECT_EQ(ws().openDatabaseCount(), 0);
    fs::remove(path);
    fs::remove(file("pipe"));
  }
  EXPECT_EQ(dao::nonFileKind(database), "");
  EXPECT_EQ(dao::nonFileKind(file("missing.mdb")), "");
}

}  // namespace

namespace {

// Spoils the page at which the table's rows begin.
void spoilTablePage(const std::string& path, const std::string& table) {
  std::size_t root = 0;
  {
    dao::Database db = dao::Workspace::defaultWorkspace().openDatabase(path);
    root = static_cast<std::size_t>(
        dao_testing::scalar(db, "SELECT rootpage FROM sqlite_master WHERE name = ?", {table}).toLong());
    db.close();
  }
  dao::Workspace::defaultWorkspace().close();
  std::string bytes = readBytes(path);
  const std::size_t pageSize = dao_testing::be16(bytes, 16);
  for (std::size_t k = 0; k < pageSize; ++k) bytes[(root - 1) * pageSize + k] = static_cast<char>((k * 37 + 5) % 256);
  dao_testing::writeBytes(path, bytes);
}

}  // namespace

// Damage a statement meets is raised naming the damaged file, and noted beside that file
// only (so that its next check reads it whole): the file itself, or the attached file the
// statement read, not the database it ran on.
TEST_F(EngineResultsTest, DamageMetByAStatementNamesTheDamagedFile) {
  const std::string target = makeDatabase(file("target.mdb"));
  const std::string source = makeDatabase(file("source.mdb"));
  spoilTablePage(source, "Clients");
  // A damaged file written from a sound one whose own check cannot run: it orders an index
  // by a collation of the program that made it.
  const std::string damagedTarget = makeDatabase(file("damaged target.mdb"));
  const std::string otherProgram = makeDatabase(file("other program's.mdb"));
  ASSERT_NO_THROW(testing_support::executeAsAnotherProgram(
      otherProgram,
      "CREATE INDEX ByNotes ON Clients (Notes COLLATE NOCASE); PRAGMA writable_schema = ON; "
      "UPDATE sqlite_master SET sql = replace(sql, 'NOCASE', 'OTHERPROGRAM') WHERE name = 'ByNotes';"));
  spoilTablePage(damagedTarget, "Clients");
  struct Case {
    const char* what;
    std::function<void()> run;
    std::string damaged, sound;
  };
  const std::vector<Case> cases = {
      {"a read of the damaged file", [&] { ws().openDatabase(source).openRecordset("SELECT * FROM Clients"); }, source,
       target},
      {"a copy from it, attached to a sound file",
       [&] {
         dao::Database db = ws().openDatabase(target);
         dao::Attachment from = db.attach(source, "src");
         db.execute("INSERT INTO Clients (Notes) SELECT Notes FROM src.Clients");
       },
       source, target},
      {"a copy into a damaged file from a sound one whose check cannot run",
       [&] {
         dao::Database db = ws().openDatabase(damagedTarget);
         dao::Attachment from = db.attach(otherProgram, "src", dao::OpenMode::Source);
         db.execute("INSERT INTO Clients (Notes) SELECT Notes FROM src.Clients");
       },
       damagedTarget, otherProgram},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const dao::Error e = errorOf(c.run);
    ws().close();
    EXPECT_EQ(e.number(), dao::err::NotADatabase) << e.description();
    EXPECT_EQ(fs::path(e.path()), fs::weakly_canonical(c.damaged));
    EXPECT_TRUE(dao::damageNoted(c.damaged));
    EXPECT_FALSE(dao::damageNoted(c.sound));
    fs::remove(c.damaged + ".damaged");
  }
  // A link placed under the note's name by another account leads the note nowhere.
  const fs::path elsewhere = dir.path() / "made through the link";
  fs::create_symlink(elsewhere, source + ".damaged");
  EXPECT_EQ(errorOf(cases[0].run).number(), dao::err::NotADatabase);
  ws().close();
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_TRUE(fs::is_symlink(source + ".damaged"));

  // A source in WAL mode is read from a private copy: the damage is still that source's.
  const std::string walSource = makeDatabase(file("wal source.mdb"));
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(walSource.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  spoilTablePage(walSource, "Clients");
  const dao::Error e = errorOf([&] {
    ws().openDatabase(walSource, dao::OpenMode::Source).openRecordset("SELECT * FROM Clients");
  });
  ws().close();
  EXPECT_EQ(e.number(), dao::err::NotADatabase) << e.description();
  EXPECT_EQ(fs::path(e.path()), fs::weakly_canonical(walSource));

  // Damage met in a source is reported and never noted beside it: nothing is written where
  // a source lies (read where it lies or from a private copy).
  EXPECT_FALSE(fs::exists(walSource + ".damaged"));
  fs::remove(source + ".damaged");
  EXPECT_EQ(errorOf([&] { ws().openDatabase(source, dao::OpenMode::Source).openRecordset("SELECT * FROM Clients"); }).number(),
            dao::err::NotADatabase);
  ws().close();
  EXPECT_FALSE(fs::exists(source + ".damaged"));
}

namespace {

// A client's name changed in place on its table's page, the index still listing the old
// one: every page reads sound, and the engine's quick check finds nothing. A write that
// meets the missing index entry is told as damage and noted (not as a read that failed);
// the check of a noted file finds it; the repair keeps the row and names it.
TEST_F(EngineResultsTest, AnIndexLackingARowsEntryIsDamageThatTheNotedFilesCheckFinds) {
  const std::string path = file("indexed.mdb");
  {
    dao::Database db = ws().createDatabase(path, dao_testing::kLocale);
    db.createTable("Clients", {dao_testing::field("Name", dao::Type::Text, 40)});
    db.createIndex("Clients", {"NameIndex", {"Name"}, false, false});
    for (const char* name : {"Ann Archer", "Bob Baker", "Cid Cooper"}) db.execute("INSERT INTO Clients (Name) VALUES (?)", {name});
    db.close();
    ws().close();
  }
  std::string bytes = readBytes(path);
  const std::size_t pageSize = dao_testing::be16(bytes, 16);
  std::size_t changed = 0;
  for (std::size_t at = bytes.find("Bob Baker"); at != std::string::npos; at = bytes.find("Bob Baker", at + 1))
    if (bytes[at / pageSize * pageSize] == 0x0D) {  // the table's leaf, not the index's
      bytes[at] = 'R';
      ++changed;
    }
  ASSERT_EQ(changed, 1u);
  dao_testing::writeBytes(path, bytes);

  const dao::Error e = errorOf([&] { ws().openDatabase(path).execute("UPDATE Clients SET Name = 'Rob Baker' WHERE rowid = 2"); });
  ws().close();
  EXPECT_EQ(e.number(), dao::err::NotADatabase) << e.description();
  EXPECT_TRUE(dao::damageNoted(path)) << "the damage a write met is noted for the next check";
  const dao::Error noted = errorOf([&] { ws().openDatabase(path).checkForDamage(); });
  ws().close();
  EXPECT_EQ(noted.number(), dao::err::NotADatabase) << noted.description();

  dao::RepairReport report;
  ASSERT_EQ(errorOf([&] { report = ws().repair(path, {}); }).number(), 0);
  ASSERT_FALSE(report.keptAs.empty());
  auto rec = std::find_if(report.tables.begin(), report.tables.end(), [](auto& t) { return t.table == "Clients"; });
  ASSERT_NE(rec, report.tables.end());
  EXPECT_EQ(rec->recovered, 3);
  ASSERT_EQ(rec->damaged.size(), 1u);
  EXPECT_EQ(rec->damaged[0].rowid, 2);
  EXPECT_NO_THROW(ws().openDatabase(path).checkIntegrity(true));
  ws().close();
}

}  // namespace
