// The digest of a database's rows, by which a master knows a stand-alone file it merged
// before: the same for the same rows whatever their order, row ids or text encoding, and
// the same value the masters recorded it as, so that a file merged before stays known.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include "dao/content_digest.h"
#include "dao/dao.h"
#include "support/file_bytes.h"
#include "support/file_rows.h"
#include "support/in_utf16.h"
#include "support/killed_at_call.h"
#include "support/temp_dir.h"

namespace {

dao::Workspace& ws() { return dao::Workspace::defaultWorkspace(); }

// Every storage class, a stored computed field, and texts and blobs long and short, in a
// file written by plain SQL in the given order of rows.
void makeFile(const std::string& path, bool reversed) {
  const char* rows[] = {
      "(1, 12, 2.5, 'Ann', NULL, x'00ff')",
      "(2, -9223372036854775808, 1e308, '', x'', NULL)",
      "(3, 0, -0.0, 'O''Brien ' || char(8364), 'x' || char(0) || 'y', x'3132')",
      "(4, NULL, NULL, printf('%.100000c', 'a'), printf('%.70000c', 'b'), zeroblob(70000))",
  };
  std::string sql =
      "CREATE TABLE Clients (Id INTEGER PRIMARY KEY, N INTEGER, R DOUBLE, T TEXT, U, B BLOB, "
      "Twice INTEGER GENERATED ALWAYS AS (N * 2) STORED, Half GENERATED ALWAYS AS (R / 2) VIRTUAL);"
      "CREATE TABLE [Notes of clients] (Client DOUBLE, Note LONGTEXT);";
  for (int i = 0; i < 4; ++i)
    sql += std::string("INSERT INTO Clients (Id, N, R, T, U, B) VALUES ") + rows[reversed ? 3 - i : i] + ";";
  for (int i = 0; i < 3; ++i)
    sql += "INSERT INTO [Notes of clients] VALUES (" + std::to_string(reversed ? 3 - i : i + 1) + ", 'note');";
  dao::Database db = ws().createDatabase(path, "");
  for (std::size_t at = 0, end; at < sql.size(); at = end + 1) {
    end = sql.find(';', at);
    db.execute(sql.substr(at, end - at));
  }
  db.close();
}

TEST(RowsDigestTest, TheSameRowsGiveTheDigestMastersRecordedThemBy) {
  testing_support::TempDir dir;
  const std::string inOrder = dir.file("in order.mdb"), reversed = dir.file("reversed.mdb"),
                    utf16 = dir.file("in UTF-16.mdb");
  makeFile(inOrder, false);
  makeFile(reversed, true);
  testing_support::copyInUtf16(inOrder, utf16);

  const std::string digest = dao::RowsDigestOf(inOrder);
  EXPECT_EQ(digest, "86c903be0efe93455fca62ec9f70952219dde8bf3918639c2b9f91754709cbf1");
  EXPECT_EQ(dao::RowsDigestOf(reversed), digest);
  EXPECT_EQ(dao::RowsDigestOf(utf16), digest);
  EXPECT_EQ(ws().openDatabaseCount(), 0);
}

// The digests and checks taken while the merge carries the rows are those taken in place,
// in the order asked for, whether the system gives a thread for them or none (each is then
// taken when asked for); a file that cannot be read gives no digest and is not sound.
TEST(RowsDigestTest, DigestsTakenMeanwhileAreThoseTakenInPlaceWithOrWithoutAThread) {
  testing_support::TempDir dir;
  const std::string first = dir.file("first.mdb"), second = dir.file("second.mdb"), none = dir.file("none.mdb");
  makeFile(first, false);
  {
    dao::Database db = ws().createDatabase(second, "");
    db.execute("CREATE TABLE Other (A TEXT)");
    db.execute("INSERT INTO Other VALUES ('a')");
    db.close();
  }
  const std::string firstDigest = dao::RowsDigestOf(first), secondDigest = dao::RowsDigestOf(second);
  ASSERT_FALSE(firstDigest.empty());
  ASSERT_FALSE(secondDigest.empty());
  ASSERT_NE(firstDigest, secondDigest);
  const auto takenMeanwhile = [&] {
    dao::RowsDigests digests({first, none, second});
    return digests.get(2) == secondDigest && digests.get(0) == firstDigest && digests.get(1).empty() &&
           digests.sound(0) && !digests.sound(1) && digests.sound(2);
  };
  EXPECT_TRUE(takenMeanwhile());
  const std::optional<int> status =
      testing_support::StatusWithCallsFailing("clone,clone3", "EAGAIN", [&] { ::_exit(takenMeanwhile() ? 0 : 1); });
  if (!status) GTEST_SKIP() << "strace cannot be run here";
  ASSERT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// The digest of a group of tables is the digest of a file holding those tables alone,
// taken in the same reading; a digest the thread could not take (the file not a database
// then) is taken again when asked for, once the file reads.
TEST(RowsDigestTest, AGroupOfTablesIsDigestedAsIfTheFileHeldItAloneAndAFailedDigestIsTakenAgain) {
  testing_support::TempDir dir;
  const std::string whole = dir.file("whole.mdb"), clients = dir.file("clients.mdb"), late = dir.file("late.mdb");
  makeFile(whole, false);
  makeFile(clients, true);
  {
    dao::Database db = ws().openDatabase(clients);
    db.execute("DROP TABLE [Notes of clients]");
    db.close();
  }
  std::ofstream(late) << std::string(4096, 'x');  // no database while the thread reads it
  {
    dao::RowsDigests digests({whole, late}, {{{"CLIENTS"}, {"Nothing of the file"}}, {}});
    EXPECT_EQ(digests.get(0), dao::RowsDigestOf(whole));
    EXPECT_EQ(digests.get(0, 1), dao::RowsDigestOf(clients));
    EXPECT_NE(digests.get(0, 2), dao::RowsDigestOf(clients));
    EXPECT_FALSE(digests.get(0, 2).empty());
    EXPECT_TRUE(digests.get(1).empty());
    // The same file, now a database, written where it lies.
    std::ofstream(late, std::ios::in | std::ios::out | std::ios::binary) << testing_support::FileBytes(whole);
    EXPECT_EQ(digests.get(1), dao::RowsDigestOf(whole));
  }
  EXPECT_EQ(ws().openDatabaseCount(), 0);
}

// Values too long to be read whole are read in parts: the digest is the one of the same
// rows read whole (a table without row ids is), in UTF-8 and in UTF-16, a part ending in
// the middle of a character or a text beginning with a mark of byte order.
TEST(RowsDigestTest, ValuesTooLongToReadWholeGiveTheDigestOfTheRowsReadWhole) {
  testing_support::TempDir dir;
  const auto make = [](const std::string& path, const std::string& withoutRowIds) {
    dao::Database db = ws().createDatabase(path, "");
    db.execute("CREATE TABLE Notes (Id INTEGER PRIMARY KEY, T, B)" + withoutRowIds);
    db.execute(
        "INSERT INTO Notes VALUES (1, char(65279) || printf('%.524286c', 'a') || "
        "replace(printf('%.1000c', 'x'), 'x', char(128512)) || printf('%.5000000c', 'b'), zeroblob(6000000)), "
        "(2, 'short', x'01'), (3, printf('%.5000000c', 'c') || char(8364), NULL)");
    db.close();
  };
  const std::string whole = dir.file("whole.mdb"), inParts = dir.file("in parts.mdb"), utf16 = dir.file("in UTF-16.mdb");
  make(whole, " WITHOUT ROWID");
  make(inParts, "");
  testing_support::copyInUtf16(inParts, utf16);
  const std::string digest = dao::RowsDigestOf(whole);
  ASSERT_FALSE(digest.empty());
  for (const std::string* file : {&inParts, &utf16}) {
    EXPECT_EQ(dao::RowsDigestOf(*file), digest) << *file;
    dao::RowsDigests digests({*file}, {{{"Notes"}}});
    EXPECT_EQ(digests.get(0, 1), digest) << *file;
  }
  EXPECT_EQ(ws().openDatabaseCount(), 0);
}

}  // namespace
