// Files from outside as every job reads them (an open of last year's file, an attachment
// that an import copies rows from, a whole copy as the merge's working copy and the
// restore make): exactly the committed rows, whatever lies beside the file; the file and
// what lies beside it stay byte for byte as they were; the private copies go with the
// read, and those a killed job left go with the next one.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dao/copy.h"
#include "dao/dao.h"
#include "dao/internal.h"
#include "dao_testing.h"
#include "support/crashed_writer.h"
#include "support/in_child.h"
#include "support/in_utf16.h"
#include "support/read_only_folder.h"
#include "support/small_file_system.h"

namespace {

namespace fs = std::filesystem;
using dao_testing::errorOf;
using dao_testing::readBytes;

constexpr const char* kClients = "Clients";

// A plain SQLite connection of another program's, on a file.
sqlite3* openRaw(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  return db;
}

// Another program changes a client's name and adds clients (numbered from 100) that it never
// commits, with enough other rows that they reach the file or its log, then dies: what it wrote is left
// where it wrote it, with its journal or log beside the file.
void crashMidTransaction(const std::string& path, bool wal) {
  std::string sql = std::string(wal ? "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
                                      "INSERT INTO Clients VALUES (3, 'Brown', '');"
                                    : "") +
                    "PRAGMA cache_size = 1; BEGIN; UPDATE Clients SET Name = 'Uncommitted' WHERE No = 1;";
  for (int i = 0; i < 5; ++i) sql += "INSERT INTO Clients VALUES (" + std::to_string(100 + i) + ", 'Uncommitted', '');";
  // Enough other pages that the clients' pages leave the cache for the file (or the log).
  for (int i = 0; i < 400; ++i) sql += "INSERT INTO Filler VALUES ('" + std::string(200, 'f') + "');";
  ASSERT_TRUE(testing_support::DieMidTransaction(path, sql));
}

struct SourceCase {
  const char* what;
  // Shapes the file (two clients committed, Smith and Jones) in its folder; the names
  // that a read must find.
  std::function<std::vector<std::string>(const std::string& path)> shape;
  enum class Where { Writable, ReadOnlyMount, ReadOnlyFilesOtherAccount } where = Where::Writable;
};

// A WAL-mode file whose rows are all in the file, with `plant` in the place of its log.
std::vector<std::string> walFileWith(const std::string& path, const std::function<void(const std::string&)>& plant) {
  sqlite3* db = openRaw(path);
  sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
  sqlite3_close(db);  // the log goes into the file and is removed
  plant(path + "-wal");
  return {"Jones", "Smith"};
}

std::vector<SourceCase> sourceCases() {
  using Where = SourceCase::Where;
  auto hotJournal = [](const std::string& path) {
    crashMidTransaction(path, false);
    return std::vector<std::string>{"Jones", "Smith"};
  };
  auto walCommitted = [](const std::string& path) {
    // A committed row only in the log, and uncommitted ones after it.
    crashMidTransaction(path, true);
    return std::vector<std::string>{"Brown", "Jones", "Smith"};
  };
  return {
      {"plain", [](const std::string&) { return std::vector<std::string>{"Jones", "Smith"}; }},
      {"hot journal, writable media", hotJournal},
      {"hot journal, read-only mount", hotJournal, Where::ReadOnlyMount},
      {"hot journal, files 0444 read by another account", hotJournal, Where::ReadOnlyFilesOtherAccount},
      {"WAL mode, committed rows in the -wal", walCommitted},
      {"WAL mode, files 0444 read by another account", walCommitted, Where::ReadOnlyFilesOtherAccount},
      {"-wal a link to a huge sparse file",
       [](const std::string& path) {
         return walFileWith(path, [&](const std::string& wal) {
           const std::string target = fs::path(path).parent_path().parent_path() / "elsewhere.bin";
           fs::resize_file((std::fclose(std::fopen(target.c_str(), "wb")), target), 3ull << 30);
           fs::create_symlink(target, wal);
         });
       }},
      {"-wal a named pipe",
       [](const std::string& path) { return walFileWith(path, [](const std::string& wal) { ::mkfifo(wal.c_str(), 0644); }); }},
      {"-wal a huge sparse file",
       [](const std::string& path) {
         return walFileWith(path, [](const std::string& wal) {
           std::fclose(std::fopen(wal.c_str(), "wb"));
           fs::resize_file(wal, 3ull << 30);
         });
       }},
  };
}

// What lies at a path, to tell that nothing was changed: the bytes of a regular file (a
// sparse one by its size), what a link points to, or the kind of anything else.
std::string contentOf(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(p, ec);
  if (fs::is_symlink(st)) return "link to " + fs::read_symlink(p, ec).string();
  if (fs::is_regular_file(st)) {
    const auto size = fs::file_size(p, ec);
    return "file of " + std::to_string(size) + " bytes" +
           (size > (64u << 20) ? std::string() : ", digest " + std::to_string(std::hash<std::string>{}(readBytes(p.string()))));
  }
  return fs::exists(st) ? "type " + std::to_string(static_cast<int>(st.type())) : "nothing";
}

// What a folder holds, but for the lock file the layer holds a source with where it can.
std::vector<std::string> folderContents(const fs::path& folder) {
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().extension() != ".ldb")  // the lock file of the layer's holds, made where it can be
      entries.push_back(e.path().filename().string() + ": " + contentOf(e.path()));
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::vector<std::string> namesIn(dao::Database& db, const std::string& from) {
  std::vector<std::string> names;
  dao::Recordset rs = db.openRecordset("SELECT Name FROM " + from + " ORDER BY Name", dao::RecordsetType::Snapshot);
  for (; !rs.eof(); rs.moveNext()) names.push_back(rs.field(0).toString());
  return names;
}

// Every way a job reads a source; what went wrong, empty when every read found exactly
// the names expected.
std::string readEveryWay(const std::string& source, const std::vector<std::string>& expected, const fs::path& work) {
  auto& ws = dao::Workspace::defaultWorkspace();
  std::string wrong;
  auto check = [&](const char* how, const std::vector<std::string>& names) {
    if (names != expected) {
      wrong += std::string(how) + " read";
      for (const auto& n : names) wrong += " " + n;
      wrong += "; ";
    }
  };
  try {
    {
      dao::Database db = ws.openDatabase(source, dao::OpenMode::Source);  // last year's file of an import
      check("an open", namesIn(db, kClients));
    }
    {
      // An import's statements, on this year's master with last year's file attached.
      dao::Database target = ws.createDatabase((work / "target.mdb").string(), dao_testing::kLocale);
      target.createTable(kClients, {dao_testing::field("Name", dao::Type::Text, 20)});
      {
        dao::Attachment from = target.attach(source, "Last", dao::OpenMode::Source);
        target.execute("INSERT INTO Clients SELECT Name FROM Last.Clients");
      }
      check("an attachment", namesIn(target, kClients));
    }
    {
      // The merge's working copy, the restore's copy of a set.
      dao::copyDatabase(source, (work / "copy.mdb").string());
      dao::Database copy = ws.openDatabase((work / "copy.mdb").string());
      check("a whole copy", namesIn(copy, kClients));
    }
  } catch (const dao::Error& e) {
    wrong += "error " + std::to_string(e.number()) + ": " + e.description();
  }
  ws.close();
  return wrong;
}

class SourceReadTest : public dao_testing::DaoTest {
 protected:
  void SetUp() override {
    // The private copies are made in a temporary folder of this test's own, where no
    // other test's copies come and go.
    if (const char* t = std::getenv("TMPDIR")) was_ = t;
    temporary = dir.path() / "temporary";
    fs::create_directory(temporary);
    setenv("TMPDIR", temporary.c_str(), 1);
  }
  void TearDown() override {
    DaoTest::TearDown();
    was_ ? setenv("TMPDIR", was_->c_str(), 1) : unsetenv("TMPDIR");
  }

  // A source with two clients in a folder of its own, its text stored in UTF-8 or, as
  // another program may keep it, in UTF-16.
  std::string makeSource(const std::string& folder, bool utf16 = false) {
    fs::create_directory(dir.path() / folder);
    const std::string path = (dir.path() / folder / "Source.mdb").string();
    dao::Database db = ws().createDatabase(path, dao_testing::kLocale);
    db.createTable(kClients, {dao_testing::field("No", dao::Type::Double), dao_testing::field("Name", dao::Type::Text, 20),
                              dao_testing::field("Notes", dao::Type::Memo)});
    db.execute("INSERT INTO Clients VALUES (1, 'Smith', ''), (2, 'Jones', '')");
    db.createTable("Filler", {dao_testing::field("Notes", dao::Type::Memo)});
    db.close();
    fs::remove(path + ".ldb");
    if (utf16) {
      const std::string made = (dir.path() / folder / "in UTF-16").string();
      testing_support::copyInUtf16(path, made);
      fs::rename(made, path);
    }
    return path;
  }

  // Opens `source` as a source and reads the names of its clients, which must be `names`:
  // the size of the file `part` of its private copy as the copy was made.
  std::uintmax_t copiedOf(const std::string& source, const std::string& part, const std::vector<std::string>& names) {
    auto& hook = dao::detail::privateCopyMadeForTesting();
    struct Reset {
      std::function<void(int)>& h;
      ~Reset() { h = nullptr; }
    } reset{hook};
    std::uintmax_t copied = 0;
    hook = [&](int) {
      for (const auto& folder : fs::directory_iterator(temporary))
        for (const auto& e : fs::directory_iterator(folder.path()))
          if (e.path().filename() == part) copied = fs::file_size(e.path());
    };
    {
      dao::Database db = ws().openDatabase(source, dao::OpenMode::Source);
      EXPECT_EQ(namesIn(db, kClients), names);
    }
    ws().close();
    return copied;
  }

  int privateFolders() const {
    int n = 0;
    for (const auto& e : fs::directory_iterator(temporary)) n += e.path().filename().string().rfind("SysAdminSource-", 0) == 0;
    return n;
  }

  fs::path temporary;

 private:
  std::optional<std::string> was_;
};

TEST_F(SourceReadTest, EveryJobReadsExactlyTheCommittedRowsAndChangesNothing) {
  int n = 0;
  for (const bool utf16 : {false, true})
  for (const SourceCase& c : sourceCases()) {
    SCOPED_TRACE(std::string(c.what) + (utf16 ? ", text in UTF-16" : ""));
    const std::string folder = "source " + std::to_string(++n);
    const std::string source = makeSource(folder, utf16);
    const std::vector<std::string> expected = c.shape(source);
    const fs::path work = dir.path() / ("work " + std::to_string(n));
    fs::create_directory(work);
    const std::vector<std::string> before = folderContents(dir.path() / folder);
    std::string wrong;
    switch (c.where) {
      case SourceCase::Where::Writable:
        wrong = readEveryWay(source, expected, work);
        break;
      case SourceCase::Where::ReadOnlyMount: {
        testing_support::ReadOnlyFolder media(dir.path() / folder);
        if (!media.mounted()) {
          std::cout << "[ SKIPPED ] " << c.what << ": a read-only mount needs root\n";
          continue;
        }
        wrong = readEveryWay(source, expected, work);
        break;
      }
      case SourceCase::Where::ReadOnlyFilesOtherAccount: {
        if (::geteuid() != 0) {
          std::cout << "[ SKIPPED ] " << c.what << ": switching accounts needs root\n";
          continue;
        }
        for (const auto& e : fs::directory_iterator(dir.path() / folder))
          fs::permissions(e.path(), fs::perms(0444), fs::perm_options::replace);
        fs::permissions(dir.path() / folder, fs::perms(0555), fs::perm_options::replace);
        fs::permissions(dir.path(), fs::perms(0755), fs::perm_options::replace);
        fs::permissions(temporary, fs::perms(0777), fs::perm_options::replace);
        fs::permissions(work, fs::perms(0777), fs::perm_options::replace);
        const auto code = testing_support::RunUnprivileged([&] {
          const std::string w = readEveryWay(source, expected, work);
          if (!w.empty()) std::fprintf(stderr, "as another account: %s\n", w.c_str());
          return w.empty() ? 0 : 1;
        });
        wrong = code == 0 ? "" : "the read as another account failed (see above)";
        fs::permissions(dir.path() / folder, fs::perms(0755), fs::perm_options::replace);
        break;
      }
    }
    EXPECT_EQ(wrong, "");
    EXPECT_EQ(folderContents(dir.path() / folder), before) << "the source or what lies beside it changed";
    EXPECT_EQ(privateFolders(), 0);
  }
}

// The fixture holds what it should: read as it lies, without its journal, the file holds
// rows that were never committed.
TEST_F(SourceReadTest, AHotJournalFixtureCarriesUncommittedPages) {
  const std::string source = makeSource("crashed");
  crashMidTransaction(source, false);
  ASSERT_TRUE(fs::exists(source + "-journal"));
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(("file:" + source + "?immutable=1").c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                            nullptr),
            SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  const int rc = sqlite3_prepare_v2(raw, "SELECT count(*) FROM Clients WHERE Name = 'Uncommitted'", -1, &st, nullptr);
  const bool differs = rc != SQLITE_OK || sqlite3_step(st) != SQLITE_ROW || sqlite3_column_int(st, 0) != 0;
  sqlite3_finalize(st);
  sqlite3_close(raw);
  EXPECT_TRUE(differs);
}

// A temporary folder that cannot take the copy is named in the message, with the room
// needed, as a full disk or a path error; nothing is said about the source, and the
// target the job writes stays as it was.
TEST_F(SourceReadTest, ATemporaryFolderThatCannotTakeTheCopyIsNamed) {
  const std::string source = makeSource("last year");
  {
    dao::Database db = ws().openDatabase(source);
    for (int i = 0; i < 60; ++i)
      db.execute("INSERT INTO Clients VALUES (" + std::to_string(10 + i) + ", 'Big', '" + std::string(4000, 'b') + "')");
    db.close();
  }
  crashMidTransaction(source, false);
  const std::vector<std::string> before = folderContents(dir.path() / "last year");
  dao::Database target = create("Target.mdb");
  target.createTable(kClients, {dao_testing::field("Name", dao::Type::Text, 20)});
  target.close();
  const std::string targetBytes = readBytes(file("Target.mdb"));

  struct Case {
    const char* what;
    int number;
  };
  for (const Case& c : {Case{"full", dao::err::DiskFull}, Case{"missing", dao::err::InvalidPath},
                        Case{"read-only", dao::err::InvalidPath}}) {
    SCOPED_TRACE(c.what);
    std::optional<testing_support::SmallFileSystem> small;
    fs::path folder = temporary;
    if (std::string(c.what) == "missing") {
      folder = temporary / "gone";
      setenv("TMPDIR", folder.c_str(), 1);
    } else {
      small.emplace(temporary.string(), 128 * 1024);
      if (!small->mounted()) {
        std::cout << "[ SKIPPED ] " << c.what << ": " << small->why() << "\n";
        continue;
      }
      if (std::string(c.what) == "read-only") {
        ASSERT_TRUE(small->makeReadOnly());
      }
    }
    for (int job = 0; job < 2; ++job) {
      dao::Error e(0, "");
      try {
        if (job == 0) {
          dao::Database t = ws().openDatabase(file("Target.mdb"));
          dao::Attachment from = t.attach(source, "Last", dao::OpenMode::Source);
          t.execute("INSERT INTO Clients SELECT Name FROM Last.Clients");
        } else {
          dao::copyDatabase(source, file("copy.mdb"));
        }
      } catch (const dao::Error& failed) {
        e = failed;
      }
      ws().close();
      EXPECT_EQ(e.number(), c.number) << e.description();
      EXPECT_EQ(e.path(), folder.string());
      EXPECT_NE(e.description().find("temporary folder '" + folder.string() + "'"), std::string::npos) << e.description();
      EXPECT_NE(e.description().find("needs "), std::string::npos) << e.description();
      EXPECT_FALSE(fs::exists(file("copy.mdb")));
    }
    setenv("TMPDIR", temporary.c_str(), 1);
  }
  EXPECT_EQ(readBytes(file("Target.mdb")), targetBytes);
  EXPECT_EQ(folderContents(dir.path() / "last year"), before);
  EXPECT_FALSE(dao::damageNoted(source));
  EXPECT_EQ(privateFolders(), 0);
}

// A job killed while it reads from a private copy leaves its folder; the next job of any
// kind removes it, but never a folder another running job holds.
TEST_F(SourceReadTest, AKilledJobsCopyGoesWithTheNextJob) {
  const std::string walSource = makeSource("wal");
  sqlite3* writer = openRaw(walSource);
  sqlite3_exec(writer, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
  sqlite3_close(writer);
  const std::string plain = makeSource("plain");

  auto readingJob = [&] {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      dao::Database db = dao::Workspace::defaultWorkspace().openDatabase(walSource, dao::OpenMode::Source);
      char ok = 1;
      (void)!::write(ready[1], &ok, 1);
      ::pause();  // reading, until it is killed
      _exit(0);
    }
    ::close(ready[1]);
    char ok = 0;
    EXPECT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    return pid;
  };
  const pid_t first = readingJob();
  const pid_t second = readingJob();
  EXPECT_EQ(privateFolders(), 2);
  ::kill(first, SIGKILL);
  ::waitpid(first, nullptr, 0);
  EXPECT_EQ(privateFolders(), 2) << "a killed job removes nothing";

  // The next job, even one that needs no copy of its own.
  dao::Database db = ws().openDatabase(plain, dao::OpenMode::Source);
  EXPECT_EQ(privateFolders(), 1) << "the folder of the job still running stays";
  db.close();
  ::kill(second, SIGKILL);
  ::waitpid(second, nullptr, 0);
  db = ws().openDatabase(plain, dao::OpenMode::Source);
  db.close();
  EXPECT_EQ(privateFolders(), 0);
}

// Only the folders this program makes, of this account, are ever removed.
TEST_F(SourceReadTest, TheTidyUpRemovesOnlyTheProgramsOwnFolders) {
  const std::string plain = makeSource("plain");
  for (const char* name : {"SysAdminSource-", "SysAdminSource-abc", "SysAdminSource-abcdefg", "Other-abcdef"})
    fs::create_directory(temporary / name);
  fs::create_directory(dir.path() / "kept");
  fs::create_symlink(dir.path() / "kept", temporary / "SysAdminSource-link00");
  fs::create_directory(temporary / "SysAdminSource-theirs");
  bool switched = false;
  if (::geteuid() == 0) switched = ::chown((temporary / "SysAdminSource-theirs").c_str(), 65534, 65534) == 0;
  dao::Database db = ws().openDatabase(plain, dao::OpenMode::Source);
  db.close();
  for (const char* name : {"SysAdminSource-", "SysAdminSource-abc", "SysAdminSource-abcdefg", "Other-abcdef",
                           "SysAdminSource-link00"})
    EXPECT_TRUE(fs::exists(fs::symlink_status(temporary / name))) << name;
  EXPECT_TRUE(fs::exists(dir.path() / "kept"));
  EXPECT_EQ(fs::exists(temporary / "SysAdminSource-theirs"), switched) << "another account's folder is left alone";
}

// While the copy of a file with a crashed writer's journal is made, SQLite's shared lock on
// the file is held: another program that comes to play the journal back meanwhile is kept
// waiting (here it gives up at once), so the file and its journal are copied as one.
TEST_F(SourceReadTest, AJournalIsCopiedUnderSQLitesSharedLock) {
  const std::string source = makeSource("crashed");
  crashMidTransaction(source, false);
  auto& hook = dao::detail::privateCopyMadeForTesting();
  struct Reset {
    std::function<void(int)>& h;
    ~Reset() { h = nullptr; }
  } reset{hook};
  std::vector<int> otherProgram;  // what another program's read met, at each copy
  hook = [&](int) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      sqlite3* db = openRaw(source);
      const int rc = sqlite3_exec(db, "SELECT count(*) FROM Clients", nullptr, nullptr, nullptr);
      _exit(rc & 0xff);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    otherProgram.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  };
  const std::vector<std::string> before = folderContents(dir.path() / "crashed");
  {
    dao::Database db = ws().openDatabase(source, dao::OpenMode::Source);
    EXPECT_EQ(namesIn(db, kClients), (std::vector<std::string>{"Jones", "Smith"}));
  }
  ws().close();
  EXPECT_EQ(otherProgram, std::vector<int>{SQLITE_BUSY});
  EXPECT_EQ(folderContents(dir.path() / "crashed"), before);
  EXPECT_EQ(privateFolders(), 0);
}

// A writer of another program that begins a transaction while the file is looked at (its
// journal made just after the look) leaves no journal to play back: the file is read
// where it lies, not from a copy that such a writer, writing on, would never let settle.
TEST_F(SourceReadTest, AJournalBegunWhileTheFileIsLookedAtIsNoneToPlayBack) {
  const std::string source = makeSource("busy");
  int go[2], made[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(made), 0);
  const pid_t writer = ::fork();  // before this process opens the file
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    char c = 0;
    if (::read(go[0], &c, 1) != 1) _exit(1);
    // Enough rows that pages leave the cache for the file, so that the journal is synced
    // with its header whole, as it is when the writer commits.
    std::string sql = "PRAGMA cache_size = 1; BEGIN IMMEDIATE; INSERT INTO Clients VALUES (7, 'Begun', '');";
    for (int i = 0; i < 400; ++i) sql += "INSERT INTO Filler VALUES ('" + std::string(200, 'f') + "');";
    sqlite3* db = openRaw(source);
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    if (::write(made[1], "y", 1) != 1 || ::read(go[0], &c, 1) != 1) _exit(1);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    _exit(0);
  }
  auto& hook = dao::detail::journalLookedAtForTesting();
  struct Reset {
    std::function<void()>& h;
    ~Reset() { h = nullptr; }
  } reset{hook};
  hook = [&] {
    char c = 0;
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ASSERT_EQ(::read(made[0], &c, 1), 1);
  };
  const bool copied = dao::detail::needsPrivateCopy(source);
  hook = nullptr;
  EXPECT_TRUE(fs::exists(source + "-journal")) << "the writer's transaction is open";
  EXPECT_FALSE(copied);
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  int status = 0;
  ::waitpid(writer, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Another program ending a commit has its journal beside the file a moment after it let go
// of its lock, which a read-only open takes for a journal to play back. A read of a source
// then waits that moment out as it waits for any writer, and reads the committed rows.
TEST_F(SourceReadTest, AJournalThatOnlyLooksHotForAMomentIsWaitedOut) {
  const std::string source = makeSource("ending commit");
  ASSERT_FALSE(dao::readFromPrivateCopy(source));  // read where it lies
  dao::Database db = ws().openDatabase(source, dao::OpenMode::Source);
  // What a journal of a commit that has ended holds until it is removed: bytes, no lock.
  { std::ofstream(source + "-journal", std::ios::binary) << std::string(512, '\x01'); }
  std::thread remover([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    fs::remove(source + "-journal");
  });
  std::vector<std::string> names;
  try {
    dao::Recordset rs = db.openRecordset("SELECT Name FROM Clients ORDER BY No", dao::RecordsetType::ForwardOnly);
    for (; !rs.eof(); rs.moveNext()) names.push_back(rs.field(0).toString());
  } catch (const dao::Error& e) {
    ADD_FAILURE() << e.number() << " " << e.description();
  }
  remover.join();
  EXPECT_EQ(names, (std::vector<std::string>{"Smith", "Jones"}));
  db.close();
}

// The same moment met by the open itself: the journal of another program's commit appears
// just after the layer looked for one (forced by the hook there), and is gone once the open
// has waited for it. The open waits it out, within the run's allowance, and reads the file
// where it lies; it never fails as "read-only".
TEST_F(SourceReadTest, AJournalThatLooksHotJustAsASourceIsOpenedIsWaitedOut) {
  const std::string source = makeSource("commit at the open");
  const std::string journal = source + "-journal";
  auto& hook = dao::detail::journalLookedAtForTesting();
  struct Reset {
    std::function<void()>& h;
    ~Reset() { h = nullptr; }
  } reset{hook};
  hook = [&] { std::ofstream(journal, std::ios::binary) << std::string(512, '\x01'); };
  int waitsShown = 0;
  std::vector<std::string> names;
  try {
    const dao::WaitingRun run([&](const std::string&, bool waiting) {
      if (!waiting) return;
      ++waitsShown;
      fs::remove(journal);  // the commit has ended
    });
    dao::Database db = ws().openDatabase(source, dao::OpenMode::Source);
    hook = nullptr;
    names = namesIn(db, kClients);
    db.close();
  } catch (const dao::Error& e) {
    ADD_FAILURE() << e.number() << " " << e.description();
  }
  ws().close();
  EXPECT_EQ(names, (std::vector<std::string>{"Jones", "Smith"}));
  EXPECT_GE(waitsShown, 1) << "the journal was not met by the open";
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_EQ(privateFolders(), 0);
}

// Of a log only what SQLite reads is copied: its header and its frames up to the last
// commit. A log with a committed row, then an uncommitted frame, then 3 GB of nothing
// puts no more than the log's frames into the temporary folder.
TEST_F(SourceReadTest, ALogIsCopiedOnlyAsFarAsSQLiteReadsIt) {
  const std::string source = makeSource("long log");
  crashMidTransaction(source, true);
  const auto written = fs::file_size(source + "-wal");
  fs::resize_file(source + "-wal", 3ull << 30);
  const std::uintmax_t copied = copiedOf(source, "Source.db-wal", {"Brown", "Jones", "Smith"});
  EXPECT_GT(copied, 0u);
  EXPECT_LT(copied, written) << "the uncommitted frames after the last commit are not copied";
  EXPECT_EQ(fs::file_size(source + "-wal"), 3ull << 30);
  EXPECT_EQ(privateFolders(), 0);
}

// Of a file whose text is stored in UTF-16 (read from a private copy), only the pages its
// header counts are copied: a tail of nothing after them, which SQLite never reads, is not.
TEST_F(SourceReadTest, AFileIsCopiedOnlyAsFarAsSQLiteReadsIt) {
  const std::string source = makeSource("long tail", true);
  const auto pages = fs::file_size(source);
  fs::resize_file(source, pages + (256u << 20));
  const std::uintmax_t copied = copiedOf(source, "Source.db", {"Jones", "Smith"});
  EXPECT_EQ(copied, pages) << "the tail after the pages is not copied";
  EXPECT_EQ(fs::file_size(source), pages + (256u << 20));
  EXPECT_EQ(privateFolders(), 0);
}

}  // namespace

namespace {

// The rows of every table and the schema of the file read by a plain connection: each
// value with its storage class, and each row under its row id.
std::vector<std::string> wholeOf(const std::string& path) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  auto rows = [&](const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      out.push_back("cannot run " + sql + ": " + sqlite3_errmsg(db));
      return;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const unsigned char* t = sqlite3_column_text(st, i);
        row += std::string(i ? " | " : "") + (t ? reinterpret_cast<const char*>(t) : "NULL");
      }
      out.push_back(row);
    }
    sqlite3_finalize(st);
  };
  rows("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY rowid");
  rows("PRAGMA user_version");
  rows("SELECT name, seq FROM sqlite_sequence ORDER BY name");
  rows("SELECT rowid, typeof(No), quote(No), typeof(Name), quote(Name), quote(Notes) FROM Clients ORDER BY rowid");
  rows("SELECT rowid, quote(Id), quote(Data) FROM Numbered ORDER BY rowid");
  rows("SELECT quote(K), quote(V) FROM Keyed ORDER BY K");
  rows("SELECT _rowid_, quote(rowid), quote(Twice) FROM Odd ORDER BY _rowid_");
  sqlite3_close(db);
  return out;
}

}  // namespace

// A file whose text another program stored in UTF-16 is read, by every job, from a copy
// in UTF-8 of the whole of it: the statements that read it beside a master run (never
// "attached databases must use the same text encoding"), its text arrives as the same
// characters, a blob stays a blob (x'3132' read as a blob of its bytes, '12', never the
// text '㈱'), every row keeps its row id (a table without row ids, or with a column of that
// name, too), and its indexes, triggers, views and numbers come along. The file stays as it was, and the copies go with the read.
TEST_F(SourceReadTest, AFileInUtf16IsReadFromACopyInUtf8) {
  const std::string original = file("in UTF-8.mdb");
  {
    dao::Database db = ws().createDatabase(original, dao_testing::kLocale);
    db.createTable(kClients, {dao_testing::field("No", dao::Type::Double), dao_testing::field("Name", dao::Type::Text, 20),
                              dao_testing::field("Notes", dao::Type::Memo)});
    db.createIndex(kClients, {"ByName", {"Name"}, false, false});
    db.close();
  }
  sqlite3* raw = openRaw(original);
  ASSERT_EQ(sqlite3_exec(raw,
                         "INSERT INTO Clients (rowid, No, Name, Notes) VALUES (3, 1, 'Zo\xC3\xAB M\xC3\xBCller', 'a' || char(0) || 'b'),"
                         " (7, 2, x'3132', x'00ff'), (8, '3', 'Jones', NULL), (12, 4.5, '\xE2\x82\xAC 5', '');"
                         "CREATE TABLE Numbered (Id INTEGER PRIMARY KEY AUTOINCREMENT, Data BLOB);"
                         "INSERT INTO Numbered (Id, Data) VALUES (40, x'3132'), (41, 'text');"
                         "DELETE FROM Numbered WHERE Id = 41;"
                         "CREATE TABLE Keyed (K TEXT PRIMARY KEY, V) WITHOUT ROWID;"
                         "INSERT INTO Keyed VALUES ('b', x'00'), ('a', 1.5);"
                         "CREATE TABLE Odd (rowid TEXT, Twice AS (rowid || rowid));"
                         "INSERT INTO Odd (_rowid_, rowid) VALUES (5, 'x'), (9, NULL);"
                         "CREATE VIEW Names AS SELECT Name FROM Clients;"
                         "CREATE TRIGGER Stamp AFTER INSERT ON Clients BEGIN UPDATE Clients SET Notes = 'x'; END;"
                         "PRAGMA user_version = 27;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  const std::string source = file("in UTF-16.mdb");
  testing_support::copyInUtf16(original, source);
  ASSERT_TRUE(dao::detail::hasUtf16Header(source));
  ASSERT_EQ(wholeOf(source), wholeOf(original)) << "the fixture holds the same in UTF-16";
  const std::string bytes = readBytes(source);

  // What a job reads: every value and row id as the file in UTF-8 holds it.
  {
    dao::Database db = ws().openDatabase(source, dao::OpenMode::Source);
    const std::string readFrom = dao::detail::existingConnection(dao::detail::canonical(source))->readPath;
    EXPECT_FALSE(dao::detail::hasUtf16Header(readFrom));
    EXPECT_EQ(wholeOf(readFrom), wholeOf(original));
    dao::Recordset rs = db.openRecordset("SELECT +Name FROM Clients WHERE No = 2", dao::RecordsetType::Snapshot);
    EXPECT_EQ(rs.field(0), dao::Value::blob("12")) << "a blob is a blob of its bytes";
  }
  ws().close();
  {
    // Read where it lies (as no job reads a file from outside), the blob is its bytes too.
    dao::Database db = ws().openDatabase(source, dao::OpenMode::Shared);
    dao::Recordset rs = db.openRecordset("SELECT +Name, +Name || '' FROM Clients WHERE No = 2", dao::RecordsetType::Snapshot);
    EXPECT_EQ(rs.field(0), dao::Value::blob("12"));
    EXPECT_EQ(rs.field(1), dao::Value("\xE3\x88\xB1")) << "the fixture: SQLite's own text of it is '㈱'";
  }
  ws().close();
  fs::remove(source + ".ldb");
  // An import's statement on a master with the file attached, and a whole copy.
  dao::Database target = create("target.mdb");
  target.createTable(kClients, {dao_testing::field("Name", dao::Type::Text, 20)});
  {
    dao::Attachment from = target.attach(source, "Last", dao::OpenMode::Source);
    target.execute("INSERT INTO Clients SELECT Name FROM Last.Clients WHERE typeof(Name) = 'text' ORDER BY rowid");
  }
  EXPECT_EQ(namesIn(target, kClients), (std::vector<std::string>{"Jones", "Zo\xC3\xAB M\xC3\xBC" "ller", "\xE2\x82\xAC 5"}));
  target.close();
  dao::copyDatabase(source, file("copy.mdb"));
  EXPECT_FALSE(dao::detail::hasUtf16Header(file("copy.mdb")));
  EXPECT_EQ(wholeOf(file("copy.mdb")), wholeOf(original));
  ws().close();
  EXPECT_TRUE(readBytes(source) == bytes) << "the file stays as it was";
  EXPECT_EQ(privateFolders(), 0);
}

// A file in UTF-16 that cannot be copied whole into UTF-8 is refused, naming it and
// saying how it is stored, before any statement reads it; damage met in it is its own.
// Nothing is left in the temporary folder and the file stays as it was (but for the note
// of its damage).
TEST_F(SourceReadTest, AFileInUtf16ThatCannotBeCopiedIsRefusedByName) {
  struct Case {
    const char* what;
    int number;
  };
  for (const Case& c : {Case{"computed fields stored without row ids", dao::err::NotSupportedForObject},
                        Case{"damaged", dao::err::NotADatabase}}) {
    SCOPED_TRACE(c.what);
    const std::string source = makeSource(c.what, c.number == dao::err::NotADatabase);
    if (c.number == dao::err::NotSupportedForObject) {
      // Made by another program in UTF-16 from the start, with a table whose stored computed
      // field no copy can keep as stored. (A virtual table is carried: its rows lie in its
      // module's ordinary tables.)
      fs::remove(source);
      sqlite3* raw = nullptr;
      sqlite3_open(source.c_str(), &raw);
      const int rc = sqlite3_exec(raw,
                                  "PRAGMA encoding = 'UTF-16le'; CREATE TABLE Clients (No DOUBLE, Name TEXT);"
                                  "INSERT INTO Clients VALUES (1, 'Smith'); CREATE TABLE Words (Word TEXT PRIMARY KEY, Shown "
                                  "TEXT AS (upper(Word)) STORED) WITHOUT ROWID; INSERT INTO Words (Word) VALUES ('a')",
                                  nullptr, nullptr, nullptr);
      const std::string why = sqlite3_errmsg(raw);
      sqlite3_close(raw);
      if (rc != SQLITE_OK) {
        std::cout << "[ SKIPPED ] " << c.what << ": " << why << "\n";
        continue;
      }
    } else {
      // The root page of the clients' table, overwritten.
      sqlite3* db = openRaw(source);
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, "SELECT rootpage FROM sqlite_master WHERE name = 'Clients'", -1, &st, nullptr);
      sqlite3_step(st);
      const int root = sqlite3_column_int(st, 0);
      sqlite3_finalize(st);
      sqlite3_close(db);
      std::string content = readBytes(source);
      std::fill(content.begin() + (root - 1) * 4096, content.begin() + root * 4096, '\x55');
      dao_testing::writeBytes(source, content);
    }
    const std::vector<std::string> before = folderContents(dir.path() / c.what);
    dao::Database target = create(std::string(c.what) + " target.mdb");
    dao::Error e(0, "");
    try {
      dao::Attachment from = target.attach(source, "Last", dao::OpenMode::Source);
      target.execute("CREATE TABLE Names AS SELECT Name FROM Last.Clients");
    } catch (const dao::Error& failed) {
      e = failed;
    }
    target.close();
    ws().close();
    EXPECT_EQ(e.number(), c.number) << e.description();
    EXPECT_EQ(e.path(), source);
    if (c.number == dao::err::NotSupportedForObject) {
      EXPECT_NE(e.description().find("'" + source + "' is stored in UTF-16"), std::string::npos) << e.description();
      EXPECT_NE(e.description().find("computed fields without row ids"), std::string::npos) << e.description();
    }
    EXPECT_EQ(e.description().find("text encoding as main"), std::string::npos) << e.description();
    // Damage is reported as the file's own, and nothing is noted beside it.
    EXPECT_FALSE(dao::damageNoted(source));
    EXPECT_EQ(folderContents(dir.path() / c.what), before);
    EXPECT_EQ(privateFolders(), 0);
  }
}

// A temporary folder that holds the private copy of a file in UTF-16 but not its copy in
// UTF-8 beside it is named as a full one, with the room needed; nothing is left in it.
TEST_F(SourceReadTest, ATemporaryFolderThatCannotTakeTheCopyInUtf8IsNamed) {
  const std::string source = makeSource("last year in UTF-16");
  {
    dao::Database db = ws().openDatabase(source);
    for (int i = 0; i < 14; ++i)
      db.execute("INSERT INTO Clients VALUES (" + std::to_string(10 + i) + ", 'Big', '" + std::string(2000, 'b') + "')");
    db.close();
  }
  testing_support::copyInUtf16(source, source + " in UTF-16");
  fs::rename(source + " in UTF-16", source);
  ASSERT_LT(fs::file_size(source), 96u * 1024);
  ASSERT_GT(fs::file_size(source), 48u * 1024);
  testing_support::SmallFileSystem small(temporary.string(), 128 * 1024);
  if (!small.mounted()) GTEST_SKIP() << small.why();
  dao::Error e(0, "");
  try {
    dao::copyDatabase(source, file("copy.mdb"));
  } catch (const dao::Error& failed) {
    e = failed;
  }
  ws().close();
  EXPECT_EQ(e.number(), dao::err::DiskFull) << e.description();
  EXPECT_EQ(e.path(), temporary.string());
  EXPECT_NE(e.description().find("needs "), std::string::npos) << e.description();
  EXPECT_FALSE(fs::exists(file("copy.mdb")));
  EXPECT_EQ(privateFolders(), 0);
}
