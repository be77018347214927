// Copying whole files and databases: the error numbers of real failures, a failed copy
// that leaves nothing under the target's name, and a database copied consistently while
// another process writes to it.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>

#include <sodium.h>

#include "common/file_copy.h"
#include "dao/dao.h"
#include "support/held_elsewhere.h"
#include "support/in_child.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using common::FileResult;
namespace fileerr = common::fileerr;

namespace {

// All helpers and tests share the one default workspace, and TearDown closes it after each test,
// so no database handle outlives the test that opened it.
dao::Workspace& ws() { return dao::Workspace::defaultWorkspace(); }

// A database with `rows` rows of about 100 bytes each.
void makeDatabase(const std::string& path, int rows) {
  dao::Database db = ws().createDatabase(path, "");
  db.execute("CREATE TABLE Clients (DCLNO DOUBLE, Name TEXT(120))");
  // All inserts run in one transaction with a single commit, rather than one commit for each of
  // the 2000 or 30000 rows.
  db.beginTrans();
  for (int i = 1; i <= rows; ++i)
    db.execute("INSERT INTO Clients VALUES (?, ?)", {dao::Value(double(i)), dao::Value(std::string(100, 'a' + i % 26))});
  db.commitTrans();
  db.close();
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file as raw bytes; if the file cannot be opened, the stream fails and the
  // result is an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const std::string& path, const std::string& bytes) {
  // The trunc flag makes shorter contents fully replace longer ones left by an earlier write under
  // the same name.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

long clients(const std::string& path) {
  dao::Database db = ws().openDatabase(path);
  // The count is read back through its alias N, the field name given in the query.
  long n = db.openRecordset("SELECT count(*) AS N FROM Clients").field("N").toLong();
  db.close();
  return n;
}

std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  // Only file names are kept, so a test can compare the folder's contents with a set of bare
  // names.
  for (auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

// Pairs a label for SCOPED_TRACE with a factory; each case calls make() so it gets a fresh copier.
struct Copier {
  const char* name;
  std::function<std::unique_ptr<common::FileCopier>()> make;
};
// A test that loops over this table runs once with the plain copier and once with the database
// copier.
const std::vector<Copier> kCopiers = {
    {"file copy", [] { return std::make_unique<common::PlainFileCopier>(); }},
    {"database copy", [] { return std::make_unique<common::DatabaseCopier>(); }},
};

class FileCopyTest : public ::testing::Test {
 protected:
  testing_support::TempDir dir;
  void TearDown() override { ws().close(); }

  // A folder the unprivileged user can reach, with a database in it.
  std::string source() {
    // The test folder is opened to 0755 so an unprivileged child can reach files in it. The
    // database is built only on the first call in a test, and later calls reuse it. Mode 0644 lets
    // that child read it.
    fs::permissions(dir.path(), fs::perms(0755));
    std::string path = dir.file("Qarn2027Lan.Mdb");
    if (!fs::exists(path)) {
      makeDatabase(path, 2000);
      fs::permissions(path, fs::perms(0644));
    }
    return path;
  }
};

// The digest as it is defined, computed here on its own: BLAKE2b-256 of the BLAKE2b-256
// digests of the parts of 1 MiB; or SHA-256 of the whole.
std::string hexOf(const unsigned char* d, std::size_t n) {
  std::string text;
  // Each byte gives two lowercase hex digits, high nibble first; for example, 0xA5 gives "a5".
  for (std::size_t i = 0; i < n; ++i) text += "0123456789abcdef"[d[i] >> 4], text += "0123456789abcdef"[d[i] & 15];
  return text;
}
// Returns 64 hex characters for either kind. For Parts, 3 MiB + 17 bytes yields four 32-byte part
// digests, so the outer hash runs over 128 bytes. An empty input yields no parts, so the outer
// hash runs over zero bytes.
std::string referenceDigest(const std::string& bytes, common::DigestKind kind) {
  unsigned char out[32];
  if (kind == common::DigestKind::Sha256) {
    crypto_hash_sha256(out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return hexOf(out, 32);
  }
  std::string parts;
  // The last slice is min(1 MiB, what remains); for example, MiB + 1 bytes gives slices of 1048576
  // bytes and 1 byte.
  for (std::size_t at = 0; at < bytes.size(); at += 1 << 20) {
    unsigned char part[32];
    // A 32-byte output with a null key and zero key length gives unkeyed BLAKE2b-256.
    crypto_generichash(part, 32, reinterpret_cast<const unsigned char*>(bytes.data() + at),
                       std::min<std::size_t>(1 << 20, bytes.size() - at), nullptr, 0);
    parts.append(reinterpret_cast<const char*>(part), 32);
  }
  crypto_generichash(out, 32, reinterpret_cast<const unsigned char*>(parts.data()), parts.size(), nullptr, 0);
  return hexOf(out, 32);
}

// ---------------------------------------------------------------- digests

// Each copy gives the digest of what it wrote, taken in the same pass; FileDigest reads the
// same digest back, for files that end anywhere around the parts the digest is taken in.
TEST_F(FileCopyTest, ACopyGivesTheDigestOfWhatItWrote) {
  const std::size_t MiB = 1 << 20;
  // The sizes cover an empty file, a single byte, one byte below a part boundary, exactly on it,
  // one byte above it, and several whole parts plus a 17-byte tail.
  for (std::size_t size : {std::size_t(0), std::size_t(1), MiB - 1, MiB, MiB + 1, 3 * MiB + 17}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    // The filler varies from byte to byte, so parts at different offsets differ; the cast keeps
    // only the low 8 bits.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919) >> 5);
    writeAll(dir.file("plain"), bytes);
    common::PlainFileCopier copier;
    const FileResult r = copier.copy(dir.file("plain"), dir.file("plain copy"));
    ASSERT_TRUE(r.ok()) << r.description;
    EXPECT_EQ(readAll(dir.file("plain copy")), bytes);
    // Both kinds, recomputed from the written copy, must match the reference; the copier's own
    // digest is checked below against Parts alone.
    for (common::DigestKind kind : {common::DigestKind::Parts, common::DigestKind::Sha256})
      EXPECT_EQ(common::FileDigest(dir.file("plain copy"), nullptr, kind), referenceDigest(bytes, kind));
    EXPECT_EQ(r.digest, referenceDigest(bytes, common::DigestKind::Parts));
  }
  // A database of several parts, copied through the engine.
  const std::string db = dir.file("large.mdb");
  // With 30000 rows of about 100 bytes, the file should exceed 2 MiB; the assertion makes sure the
  // digest really spans several parts.
  makeDatabase(db, 30000);
  ASSERT_GT(fs::file_size(db), 2 * MiB);
  common::DatabaseCopier copier;
  const FileResult r = copier.copy(db, dir.file("large copy.mdb"));
  ASSERT_TRUE(r.ok()) << r.description;
  EXPECT_EQ(r.digest, referenceDigest(readAll(dir.file("large copy.mdb")), common::DigestKind::Parts));
  // FileDigest called with only a path must give the same value the database copy reported.
  EXPECT_EQ(common::FileDigest(dir.file("large copy.mdb")), r.digest);
}

// ---------------------------------------------------------------- error numbers

TEST_F(FileCopyTest, FailuresGiveTheNumbersOfTheirCause) {
  const std::string src = source();
  fs::create_directory(dir.file("read-only"));
  // Mode 0555 lets the unprivileged child enter the folder but not create files in it. The 0777
  // folder lets it write, so the unreadable-source case fails only because of the source.
  fs::permissions(dir.file("read-only"), fs::perms(0555));
  fs::create_directory(dir.file("writable"));
  fs::permissions(dir.file("writable"), fs::perms(0777));
  const std::string unreadable = dir.file("unreadable.mdb");
  fs::copy_file(src, unreadable);
  // The copy keeps the source's contents but has no permission bits, so an unprivileged open of it
  // is refused.
  fs::permissions(unreadable, fs::perms::none);

  struct Case {
    const char* what;
    std::string source;
    std::string target;
    int number;
    // Permission cases run through RunUnprivileged, because a privileged process is not refused by
    // permission bits.
    bool unprivileged = false;
  };
  const std::vector<Case> cases = {
      {"missing source", dir.file("missing.mdb"), dir.file("copy.mdb"), fileerr::FileNotFound},
      {"source folder missing", dir.file("no folder/x.mdb"), dir.file("copy.mdb"), fileerr::PathNotFound},
      {"target folder missing", src, dir.file("no folder/copy.mdb"), fileerr::PathNotFound},
      {"read-only target folder", src, dir.file("read-only/copy.mdb"), fileerr::PermissionDenied, true},
      {"unreadable source", unreadable, dir.file("writable/copy.mdb"), fileerr::PermissionDenied, true},
  };
  for (const Copier& copier : kCopiers) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(copier.name) + ": " + c.what);
      auto copy = [&] { return copier.make()->copy(c.source, c.target).number; };
      // RunUnprivileged gives an optional; an empty result compares unequal to c.number, so the
      // expectation fails.
      std::optional<int> number = c.unprivileged ? testing_support::RunUnprivileged(copy) : copy();
      EXPECT_EQ(number, c.number);
      // Every failure case must leave nothing under the target's name.
      EXPECT_FALSE(fs::exists(c.target));
    }
  }
}

TEST_F(FileCopyTest, ANamedPipeAsTheSourceFailsAtOnce) {
  const std::string pipe = dir.file("pipe.mdb");
  // Opening a FIFO for reading blocks while it has no writer, so a copier that opened it that way
  // would hang here instead of returning a failure.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0666), 0);
  for (const Copier& copier : kCopiers) {
    SCOPED_TRACE(copier.name);
    const common::FileResult result = copier.make()->copy(pipe, dir.file("copy.mdb"));
    EXPECT_FALSE(result.ok());
    EXPECT_FALSE(fs::exists(dir.file("copy.mdb")));
  }
}

TEST_F(FileCopyTest, AFullDiskGives61AndLeavesTheTargetAsItWas) {
  const std::string src = source();
  // The source must be larger than the 100000-byte limit below, so the limit is reached partway
  // through the copy.
  ASSERT_GT(fs::file_size(src), 150'000u);
  for (const Copier& copier : kCopiers) {
    SCOPED_TRACE(copier.name);
    const std::string target = dir.file("backup/Qarn2027Lan.Mdb");
    fs::create_directories(dir.file("backup"));
    // These earlier contents must survive the failed copy unchanged.
    writeAll(target, "the backup made last week");
    // The copy runs under a file size limit that is below the source's size; the lambda hands back
    // only the error number.
    auto number = testing_support::RunWithFileSizeLimit(100'000, [&] { return copier.make()->copy(src, target).number; });
    EXPECT_EQ(number, fileerr::DiskFull);
    EXPECT_EQ(readAll(target), "the backup made last week");
    // Listing the folder catches any temporary sibling the copier may have written before it
    // failed.
    EXPECT_EQ(namesIn(dir.file("backup")), std::set<std::string>{"Qarn2027Lan.Mdb"}) << "no part-written file is left";
    // Removing the folder gives the next copier a fresh backup folder.
    fs::remove_all(dir.file("backup"));
  }
}

TEST_F(FileCopyTest, ACopyReplacesTheTargetAndKeepsItsPermissions) {
  const std::string src = source();
  for (const Copier& copier : kCopiers) {
    SCOPED_TRACE(copier.name);
    const std::string target = dir.file("target/QARN2027LAN.MDB");
    fs::create_directories(dir.file("target"));
    writeAll(target, "old");
    // The target gets mode 0660, unlike the source's 0644, so keeping the target's own mode can be
    // told apart from taking the source's.
    fs::permissions(target, fs::perms(0660));
    FileResult r = copier.make()->copy(src, target);
    ASSERT_TRUE(r.ok()) << r.description;
    EXPECT_EQ(namesIn(dir.file("target")), std::set<std::string>{"QARN2027LAN.MDB"});
    // Masking with perms::all compares only the permission bits.
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0660));
    // A count of 2000 shows that the replaced file is the whole source database, not a partial
    // write.
    EXPECT_EQ(clients(target), 2000);
    fs::remove_all(dir.file("target"));
  }
}

TEST_F(FileCopyTest, DeleteNamesAMissingFileAndAMissingFolder) {
  writeAll(dir.file("x.mdb"), "x");
  // A successful delete gives number 0, a second delete of the same file gives FileNotFound, and a
  // path through a missing folder gives PathNotFound.
  EXPECT_EQ(common::DeleteFile(dir.file("x.mdb")).number, 0);
  EXPECT_FALSE(fs::exists(dir.file("x.mdb")));
  EXPECT_EQ(common::DeleteFile(dir.file("x.mdb")).number, fileerr::FileNotFound);
  EXPECT_EQ(common::DeleteFile(dir.file("none/x.mdb")).number, fileerr::PathNotFound);
}

// ---------------------------------------------------------------- copies of databases

TEST_F(FileCopyTest, ADatabaseCopyRefusesWhatIsNoSoundDatabase) {
  const std::string src = source();
  // A file whose pages of rows are overwritten past its header and table list: it opens,
  // but its copy fails the check.
  const std::string damaged = dir.file("damaged.mdb");
  std::string bytes = readAll(src);
  // Overwrites 20000 bytes starting halfway through the file; the start of the file, where the
  // header and table list are, stays as written.
  for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 20000; ++i) bytes[i] = char(i * 7);
  writeAll(damaged, bytes);
  // An empty file and a short text file are refused with the same number as the damaged one.
  writeAll(dir.file("empty.mdb"), "");
  writeAll(dir.file("foreign.mdb"), "Standard Jet DB and more bytes than a header");

  common::DatabaseCopier copier;
  for (const char* name : {"damaged.mdb", "empty.mdb", "foreign.mdb"}) {
    SCOPED_TRACE(name);
    const std::string target = dir.file(std::string("copy of ") + name);
    FileResult r = copier.copy(dir.file(name), target);
    EXPECT_EQ(r.number, dao::err::NotADatabase) << r.description;
    EXPECT_FALSE(common::IsMediaError(r.number));
    EXPECT_FALSE(fs::exists(target));
  }
  // Checks by listing the folder that no entry of that name remains, not only through fs::exists.
  EXPECT_EQ(namesIn(dir.path()).count("copy of damaged.mdb"), 0u);
}

TEST_F(FileCopyTest, ADatabaseHeldExclusivelyElsewhereIsNamedHeldAndOneInUseIsCopied) {
  const std::string src = source();
  common::DatabaseCopier copier;
  {
    // The helper's answer must be 'y' before the copy is tried. With false, the other holder does
    // not stop the copy; with true, the copy below must fail as held.
    testing_support::HeldElsewhere user(src, false);
    ASSERT_EQ(user.answer(), 'y');
    EXPECT_TRUE(copier.copy(src, dir.file("copy1.mdb")).ok());
  }
  {
    testing_support::HeldElsewhere rewrite(src, true);
    ASSERT_EQ(rewrite.answer(), 'y');
    // Held, not a fault of the medium: the media prompt is not the answer to it.
    const common::FileResult held = copier.copy(src, dir.file("copy2.mdb"));
    EXPECT_EQ(held.number, dao::err::FileInUse);
    EXPECT_FALSE(common::IsMediaError(held.number));
    // FailureLine joins the given name, a description and the number in parentheses.
    EXPECT_EQ(common::FailureLine("a.mdb", held), "a.mdb: held open by another program or workstation (3045)");
    EXPECT_FALSE(fs::exists(dir.file("copy2.mdb")));
  }
}

// Another process commits batches of 200 rows as fast as it can; every copy made meanwhile
// holds whole batches only.
TEST_F(FileCopyTest, ADatabaseIsCopiedConsistentlyWhileAnotherProcessWrites) {
  const std::string src = dir.file("busy.mdb");
  {
    // The table is created and the workspace closed before the fork, so no connection is open in
    // the parent when it forks. The child opens its own connection with sqlite3.
    dao::Database db = ws().createDatabase(src, "");
    db.execute("CREATE TABLE Rows (Batch LONG, Payload TEXT(255))");
    db.close();
    ws().close();
  }
  // The writer stops once `stop` closes, and tells each of its commits by a byte on
  // `committed`.
  int stop[2], committed[2];
  ASSERT_EQ(pipe(stop), 0);
  ASSERT_EQ(pipe(committed), 0);
  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    // The child must close stop's write end. Otherwise, when the parent closes its end, stop[0]
    // would never become ready and the writer would never leave its loop.
    close(stop[1]);
    close(committed[0]);
    fcntl(committed[1], F_SETFL, O_NONBLOCK);  // a full pipe drops the news, never the writer
    sqlite3* db = nullptr;
    sqlite3_open(src.c_str(), &db);
    // With a 10-second busy timeout, BEGIN IMMEDIATE waits while a copy holds a lock instead of
    // failing at once.
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO Rows VALUES (?, ?)", -1, &ins, nullptr);
    std::string payload(200, 'x');
    for (int batch = 1;; ++batch) {
      // BEGIN IMMEDIATE takes the write lock before the first insert. All 200 rows of a batch
      // share one batch number and one commit, so a consistent copy holds each batch whole or not
      // at all.
      sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      for (int i = 0; i < 200; ++i) {
        sqlite3_bind_int(ins, 1, batch);
        // SQLITE_STATIC holds because payload outlives every step, and length -1 reads up to the
        // terminating NUL.
        sqlite3_bind_text(ins, 2, payload.c_str(), -1, SQLITE_STATIC);
        sqlite3_step(ins);
        sqlite3_reset(ins);
      }
      // A byte is sent only for a commit that succeeded; the (void)! discards the result of write.
      if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) (void)!write(committed[1], "c", 1);
      pollfd p{stop[0], POLLIN, 0};
      // Polling stop[0] with a 1 ms timeout returns a positive count once the parent has closed
      // stop's write end.
      if (poll(&p, 1, 1) > 0) break;  // a millisecond between writes, as a busy office might
    }
    // _exit ends the child without running the atexit handlers and static destructors it inherited
    // from the parent.
    _exit(0);
  }
  close(stop[0]);
  close(committed[1]);
  // Waits until the writer has committed once more since the last wait, ten seconds at
  // the most.
  const auto nextCommit = [&] {
    char news[256];
    // Draining every queued byte first means that only a commit made after this call counts. The
    // poll then waits up to 10000 ms for one fresh byte.
    fcntl(committed[0], F_SETFL, O_NONBLOCK);
    while (read(committed[0], news, sizeof news) > 0) {
    }
    pollfd p{committed[0], POLLIN, 0};
    return poll(&p, 1, 10000) == 1 && read(committed[0], news, 1) == 1;
  };

  common::DatabaseCopier copier;
  int copiesWithRows = 0;
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(nextCommit()) << "the writer did not commit before copy " << i;
    const std::string copy = dir.file("copy" + std::to_string(i) + ".mdb");
    FileResult r = copier.copy(src, copy);
    ASSERT_TRUE(r.ok()) << r.description;
    dao::Database db = ws().openDatabase(copy);
    // Torn counts the batches whose row count is not 200; a copy that caught a transaction halfway
    // would contain at least one.
    dao::Recordset rs = db.openRecordset(
        "SELECT count(*) AS Rows_, (SELECT count(*) FROM (SELECT Batch FROM Rows GROUP BY Batch HAVING count(*) <> 200)) "
        "AS Torn FROM Rows");
    EXPECT_EQ(rs.field("Torn").toLong(), 0) << "copy " << i;
    // Counting copies that hold rows keeps the Torn check from passing only because every copy was
    // empty.
    if (rs.field("Rows_").toLong() > 0) ++copiesWithRows;
    db.close();
  }
  // Closing stop's write end ends the writer's loop, and waitpid then reaps the child.
  close(stop[1]);
  close(committed[0]);
  int status = 0;
  waitpid(writer, &status, 0);
  EXPECT_GT(copiesWithRows, 0);
}

}  // namespace
