// Recordsets: walks in index order, seek, writes, and the values fields take.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "dao/dao.h"
#include "dao_testing.h"
#include "support/in_child.h"

namespace {

using dao::RecordsetType;
using dao::Type;
using dao::Value;
using dao_testing::countRows;
using dao_testing::errorOf;
using dao_testing::field;
using dao_testing::requiredField;
using dao_testing::scalar;

// The IDs of a walk from the current record to the end (forward) or to the start.
std::vector<int> walk(dao::Recordset& rs, bool forward) {
  std::vector<int> ids;
  // The walk reads the current record before it moves, so the record the recordset is on when
  // called is the first ID returned. The guard stops it after 100 steps, so a recordset that never
  // reaches its end fails the comparison instead of hanging the test.
  for (int guard = 0; !(forward ? rs.eof() : rs.bof()) && guard < 100; ++guard) {
    ids.push_back(static_cast<int>(rs.field("ID").toLong()));
    if (forward) rs.moveNext();
    else rs.movePrevious();
  }
  return ids;
}

// Each test of this fixture starts on Records.mdb with People, its two indexes and the six rows
// fill writes, and reaches those rows mostly through table recordsets opened by people.
class RecordsetTest : public dao_testing::DaoTest {
 protected:
  // People, stored in the order 4, 1, 3, 6, 5, 2 so that stored, key and name order differ.
  void SetUp() override {
    db = create("Records.mdb");
    // ID and Kind are required, and Kind has the default 1. Born and Flag are never given by fill,
    // so they stay Null in every row.
    db.createTable("People", {requiredField("ID", Type::Long), field("Name", Type::Text, 20), field("Born", Type::Date),
                              field("Flag", Type::Boolean), field("Score", Type::Double),
                              requiredField("Kind", Type::Integer, 0, Value(1))});
    db.createIndex("People", {"PrimaryKey", {"ID"}, true, true});
    db.createIndex("People", {"NameIndex", {"Name"}, false, false});
    fill();
  }

  // fill can run again inside a test: it empties People first, so each call leaves the same six
  // rows whatever earlier edits changed, as the loop of
  // WalkVisitsEachRowOnceWhileChangingItsOwnKey needs.
  void fill() {
    db.execute("DELETE FROM People");
    // Two names are Null and two differ only in case, which gives NameIndex ties and Nulls to
    // order. Score is ten times ID, so a score still names a row after its ID has changed.
    db.execute(
        "INSERT INTO People (ID, Name, Score, Kind) VALUES (4, 'carol', 40, 1), (1, 'bob', 10, 1), "
        "(3, 'Alice', 30, 1), (6, NULL, 60, 1), (5, 'alice', 50, 1), (2, NULL, 20, 1)");
  }

  // A table recordset whose index is set before the first move, so it starts on the first row of
  // that index. The empty name keeps stored order, as the first case of
  // TableWalksFollowTheIndexBothWays shows.
  dao::Recordset people(const std::string& index) {
    dao::Recordset rs = db.openRecordset("People", RecordsetType::Table);
    rs.setIndex(index);
    rs.moveFirst();
    return rs;
  }

  // The database every recordset of a test belongs to; closing it ends those recordsets, as the
  // closing steps of the tests below show.
  dao::Database db;
};

TEST_F(RecordsetTest, TableWalksFollowTheIndexBothWays) {
  struct Case {
    const char* index;
    std::vector<int> order;
  };
  // NameIndex order traced: the Null names of IDs 6 and 2 come first in stored order, then Alice
  // (3) and alice (5), which are equal without case and so keep stored order, then bob (1) and
  // carol (4).
  const std::vector<Case> cases = {
      {"", {4, 1, 3, 6, 5, 2}},           // stored order
      {"PrimaryKey", {1, 2, 3, 4, 5, 6}},
      {"NameIndex", {6, 2, 3, 5, 1, 4}},  // Nulls first; Alice and alice tie, kept in stored order
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    dao::Recordset rs = people(c.index);
    // The count is already 6 right after the open, before any walk has reached the rows.
    EXPECT_EQ(rs.recordCount(), 6);
    EXPECT_FALSE(rs.bof());
    EXPECT_EQ(walk(rs, true), c.order);
    EXPECT_TRUE(rs.eof());
    // The forward walk ends at eof, off the last record, so moveLast is needed before walking
    // back, and the backward walk must give the same IDs reversed.
    rs.moveLast();
    EXPECT_EQ(walk(rs, false), std::vector<int>(c.order.rbegin(), c.order.rend()));
    EXPECT_TRUE(rs.bof());
  }
}

TEST_F(RecordsetTest, ATableRecordsetWalksTheRowsThereAtItsFirstUse) {
  // An index that is not there leaves the stored order, and a row gone before the
  // first move is not met.
  dao::Recordset rs = db.openRecordset("People", RecordsetType::Table);
  // The failed setIndex leaves the recordset with no index, so it walks in stored order. ID 4, the
  // first stored row, is deleted before any move, so the walk starts on ID 1 without it.
  EXPECT_EQ(errorOf([&] { rs.setIndex("Missing"); }), 3265);
  db.execute("DELETE FROM People WHERE ID = 4");
  EXPECT_EQ(walk(rs, true), (std::vector<int>{1, 3, 6, 5, 2}));
  // One whose index is set at once walks by it.
  dao::Recordset byKey = db.openRecordset("People", RecordsetType::Table);
  // Here the delete comes before setIndex, and the walk by key starts at the lowest ID still
  // there, 2.
  db.execute("DELETE FROM People WHERE ID = 1");
  byKey.setIndex("PrimaryKey");
  EXPECT_EQ(walk(byKey, true), (std::vector<int>{2, 3, 5, 6}));
}

TEST_F(RecordsetTest, AForwardOnlyQueryReadsARowAtATime) {
  // The bound parameter 2 keeps IDs 3 to 6, read in ID order.
  dao::Recordset rs =
      db.openRecordset("SELECT ID, Name, Score FROM People WHERE ID > ? ORDER BY ID", RecordsetType::ForwardOnly, {2});
  // Before any move only the first row has been read, so the count is 1. After the walk it is 4.
  EXPECT_EQ(rs.recordCount(), 1) << "the rows reached so far";
  // Field names are found without regard to case: score is the third selected column, at position
  // 2.
  EXPECT_EQ(rs.fieldIndex("score"), 2);
  // Statements run between the moves, writing the table it reads included.
  db.execute("UPDATE People SET Score = 0 WHERE ID = 6");
  std::vector<std::string> seen;
  for (; !rs.eof(); rs.moveNext())
    seen.push_back(rs.field("ID").toString() + rs.field(1).toString() + "/" + rs.field("Score").toString());
  EXPECT_EQ(seen, (std::vector<std::string>{"3Alice/30", "4carol/40", "5alice/50", "6/0"}));
  EXPECT_EQ(rs.recordCount(), 4);
  // At the end of a forward-only walk, bof is true as well as eof.
  EXPECT_TRUE(rs.bof());

  struct Case {
    const char* what;
    std::function<void()> action;
    int expected;
  };
  // Each call opens a new forward-only query, so each case below starts on a fresh recordset. The
  // one with ID < 0 starts at eof.
  auto open = [&](const char* where) {
    return db.openRecordset(std::string("SELECT ID FROM People WHERE ") + where, RecordsetType::ForwardOnly);
  };
  // A forward-only query refuses moveFirst, moveLast and movePrevious with one number, even where
  // rows exist, and refuses addNew with another. Reads beyond its rows get the same number as
  // reads past the end of a table in MisusesRaiseTheirNumbers.
  const std::vector<Case> cases = {
      {"move on past the end", [&] { rs.moveNext(); }, 3021},
      {"read past the end", [&] { rs.field("ID"); }, 3021},
      {"read an empty query", [&] { open("ID < 0").field("ID"); }, 3021},
      {"move to the first", [&] { open("ID > 0").moveFirst(); }, 3251},
      {"move to the last", [&] { open("ID > 0").moveLast(); }, 3251},
      {"move back", [&] { open("ID > 0").movePrevious(); }, 3251},
      {"write to it", [&] { open("ID > 0").addNew(); }, 3027},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(errorOf(c.action), c.expected);
  }
  EXPECT_TRUE(open("ID < 0").eof());

  // A walk left half-way ends with its database: the file is closed and can be held anew.
  dao::Recordset half = open("ID > 0");
  // The walk is left after one move with rows still unread when the database is closed.
  half.moveNext();
  db.close();
  // Only some non-zero error is asked of a read through the closed database, not a particular
  // number.
  EXPECT_NE(errorOf([&] { half.field("ID"); }), 0);
  // The exclusive open succeeds only if the close let go of the file, unfinished query included.
  // The delete then leaves five rows.
  dao::Database again = ws().openDatabase(file("Records.mdb"), dao::OpenMode::Exclusive);
  EXPECT_EQ(errorOf([&] { again.execute("DELETE FROM People WHERE ID = 6"); }), 0);
  EXPECT_EQ(countRows(again, "People"), 5);
  again.close();
  // A table opened forward-only is a table recordset.
  db = ws().openDatabase(file("Records.mdb"));
  // Opened on a table name rather than a query, ForwardOnly gives a table recordset. It therefore
  // counts all five rows at once and allows moveLast, which a forward-only query refuses.
  dao::Recordset table = db.openRecordset("People", RecordsetType::ForwardOnly);
  EXPECT_EQ(table.recordCount(), 5);
  table.moveLast();
}

TEST_F(RecordsetTest, SeekFindsTheKeyInEachDirection) {
  struct Case {
    const char* index;
    const char* comparison;
    Value key;
    int expected;  // 0: no match
  };
  // The equal and greater comparisons search forward and stop at the first match, while <= and <
  // search back from the end. So = ALICE finds Alice (3), <= ALICE finds alice (5), < BOB also
  // finds alice (5), and > bob finds carol (4). On the key, > 2.5 finds 3, given a number that
  // falls between keys.
  const std::vector<Case> cases = {
      {"NameIndex", "=", "ALICE", 3},   // the first of equal keys, without regard to case
      {"NameIndex", ">=", "B", 1},
      {"NameIndex", ">", "ALICE", 1},
      {"NameIndex", ">", "bob", 4},
      {"NameIndex", "<=", "ALICE", 5},  // searching back from the end: the last of equal keys
      {"NameIndex", "<", "BOB", 5},
      {"NameIndex", "<=", "Carol", 4},
      {"NameIndex", "=", "dave", 0},
      {"NameIndex", ">", "carol", 0},
      {"PrimaryKey", "=", 4, 4},
      {"PrimaryKey", ">=", 7, 0},
      {"PrimaryKey", "<", 3, 2},
      {"PrimaryKey", ">", 2.5, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.index) + " " + c.comparison + " " + c.key.toString());
    dao::Recordset rs = people(c.index);
    rs.seek(c.comparison, {c.key});
    // noMatch is checked in every case. The ID is read only where a match is both expected and
    // found, so a failed seek never leads to a read past the end.
    EXPECT_EQ(rs.noMatch(), c.expected == 0);
    if (c.expected != 0 && !rs.noMatch()) {
      EXPECT_EQ(rs.field("ID").toLong(), c.expected);
    }
  }

  // The walk goes on from the record found.
  dao::Recordset rs = people("NameIndex");
  // The seek on alice lands on Alice (3), the first of the two equal keys, and the walk goes on
  // through alice, bob and carol by the index.
  rs.seek("=", {"alice"});
  EXPECT_EQ(walk(rs, true), (std::vector<int>{3, 5, 1, 4}));
}

TEST_F(RecordsetTest, SeekOnAnIndexOfSeveralFields) {
  db.createTable("Names", {field("Last", Type::Text, 20), field("First", Type::Text, 20), field("ID", Type::Long)});
  // FullName orders by Last and then First: Jones John, Smith John, Smith Mary.
  db.createIndex("Names", {"FullName", {"Last", "First"}, false, true});
  db.execute("INSERT INTO Names VALUES ('Smith', 'Mary', 1), ('Jones', 'John', 2), ('Smith', 'John', 3)");
  dao::Recordset rs = db.openRecordset("Names", RecordsetType::Table);
  rs.setIndex("FullName");
  // Both parts compare without case, so SMITH and john match Smith John, ID 3.
  rs.seek("=", {"SMITH", "john"});
  ASSERT_FALSE(rs.noMatch());
  EXPECT_EQ(rs.field("ID").toLong(), 3);
  // > Smith John passes over the equal row and stops on the next key, Smith Mary, ID 1.
  rs.seek(">", {"Smith", "John"});
  ASSERT_FALSE(rs.noMatch());
  EXPECT_EQ(rs.field("ID").toLong(), 1);
}

TEST_F(RecordsetTest, QueriesCompareAndSortTextWithoutCase) {
  // The parameter ALICE matches both Alice and alice, IDs 3 and 5, which come out in ID order.
  dao::Recordset rs = db.openRecordset("SELECT ID, Name FROM People WHERE Name = ? ORDER BY ID", RecordsetType::Dynaset,
                                       {Value("ALICE")});
  EXPECT_EQ(walk(rs, true), (std::vector<int>{3, 5}));

  // With ORDER BY Name, ID, the Nulls 2 and 6 sort first with ID breaking their tie. Then come 3
  // and 5, which differ only in case, then bob and carol.
  dao::Recordset sorted = db.openRecordset("SELECT * FROM People ORDER BY Name, ID", RecordsetType::Snapshot);
  EXPECT_EQ(walk(sorted, true), (std::vector<int>{2, 6, 3, 5, 1, 4}));
  // After moveLast the count covers all six rows, and the current row is carol, the last in this
  // order.
  sorted.moveLast();
  EXPECT_EQ(sorted.recordCount(), 6);

  EXPECT_EQ(sorted.field("name").toString(), "carol");
  EXPECT_EQ(sorted.field("NAME").toString(), "carol");
  EXPECT_TRUE(sorted.hasField("sCoRe"));
  EXPECT_FALSE(sorted.hasField("Missing"));
  EXPECT_EQ(sorted.fieldName(1), "Name");
  EXPECT_EQ(sorted.field(1).toString(), "carol");

  // openRecordset is called without a type here. An empty result is at bof and eof at once and
  // counts 0.
  dao::Recordset none = db.openRecordset("SELECT * FROM People WHERE ID > 100");
  EXPECT_TRUE(none.eof());
  EXPECT_TRUE(none.bof());
  EXPECT_EQ(none.recordCount(), 0);
}

TEST_F(RecordsetTest, MisusesRaiseTheirNumbers) {
  db.createTable("Empty", {field("ID", Type::Long)});
  struct Case {
    const char* what;
    std::function<void()> action;
    int expected;
  };
  // Each lambda opens a new recordset, so every case runs on a fresh one and nothing left by one
  // case carries into the next.
  auto emptyTable = [&] { return db.openRecordset("Empty", RecordsetType::Table); };
  // People's IDs are all positive, so this query selects nothing, while Empty is a table with no
  // rows at all.
  auto emptyQuery = [&] { return db.openRecordset("SELECT * FROM People WHERE ID < 0"); };
  const std::vector<Case> cases = {
      {"read a field of an empty table", [&] { emptyTable().field("ID"); }, 3021},
      {"read a field of an empty query", [&] { emptyQuery().field("Name"); }, 3021},
      {"move to the first of an empty table", [&] { emptyTable().moveFirst(); }, 3021},
      {"move to the last of an empty query", [&] { emptyQuery().moveLast(); }, 3021},
      {"move on in an empty table", [&] { emptyTable().moveNext(); }, 3021},
      {"edit in an empty table", [&] { emptyTable().edit(); }, 3021},
      {"delete in an empty table", [&] { emptyTable().deleteRecord(); }, 3021},
      {"move on past the end",
       [&] {
         dao::Recordset rs = people("PrimaryKey");
         rs.moveLast();
         rs.moveNext();
         rs.moveNext();
       },
       3021},
      {"move back before the start",
       [&] {
         // people is already on the first row, so the first movePrevious goes to bof and the
         // second is the one that fails.
         dao::Recordset rs = people("PrimaryKey");
         rs.movePrevious();
         rs.movePrevious();
       },
       3021},
      {"read a field past the end",
       [&] {
         dao::Recordset rs = people("");
         rs.moveLast();
         rs.moveNext();
         rs.field("ID");
       },
       3021},
      {"open a missing table", [&] { db.openRecordset("Missing", RecordsetType::Table); }, 3011},
      {"use a missing index", [&] { db.openRecordset("People", RecordsetType::Table).setIndex("Missing"); }, 3265},
      {"read a missing field", [&] { people("").field("Missing"); }, 3265},
      {"update without addNew or edit", [&] { people("").update(); }, 3020},
      {"write a field without addNew or edit", [&] { people("").setField("Score", 1.0); }, 3020},
      {"write a field by a position past the last",
       [&] {
         dao::Recordset rs = people("");
         rs.addNew();
         // Positions run from 0 to fieldCount() - 1, so fieldCount() itself is one beyond the last
         // field.
         rs.setField(rs.fieldCount(), 1.0);
       },
       3265},
      {"write a field by a position before the first",
       [&] {
         dao::Recordset rs = people("");
         rs.edit();
         rs.setField(-1, 1.0);
       },
       3265},
      {"add a duplicate key",
       [&] {
         // ID 3 is already stored, so the update of this added row is refused with the
         // duplicate-key number.
         dao::Recordset rs = people("");
         rs.addNew();
         rs.setField("ID", 3);
         rs.update();
       },
       3022},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(errorOf(c.action), c.expected);
  }
  // All six rows are still there: none of the failed actions, the refused add of ID 3 among them,
  // wrote anything.
  EXPECT_EQ(countRows(db, "People"), 6);
}

TEST_F(RecordsetTest, AddEditDeleteAndCancel) {
  dao::Recordset rs = people("PrimaryKey");
  rs.addNew();
  rs.setField("ID", 7);
  rs.setField("name", "dave");
  // Only ID and Name are set, so Kind takes its default 1, which the check of ID 7 reads back as
  // dave1.
  rs.update();

  rs.seek("=", {2});
  rs.edit();
  rs.setField("Score", 22.5);
  rs.update();

  rs.seek("=", {3});
  // After deleteRecord the current record is gone, and moveNext goes on from its place in key
  // order to ID 4.
  rs.deleteRecord();
  rs.moveNext();
  EXPECT_EQ(rs.field("ID").toLong(), 4) << "the walk goes on after a deleted record";

  rs.edit();
  rs.setField("Name", "changed");
  // cancelUpdate drops the pending edit, so Name of ID 4 stays carol. The second call drops the
  // pending add, so no row 8 is written.
  rs.cancelUpdate();
  rs.addNew();
  rs.setField("ID", 8);
  rs.cancelUpdate();

  EXPECT_EQ(scalar(db, "SELECT Name || Kind FROM People WHERE ID = 7").toString(), "dave1");
  EXPECT_EQ(scalar(db, "SELECT Score FROM People WHERE ID = 2").toDouble(), 22.5);
  EXPECT_EQ(scalar(db, "SELECT Name FROM People WHERE ID = 4").toString(), "carol");
  // Of the IDs, 3 was deleted and 7 added. The ordered subquery makes group_concat list them in ID
  // order.
  EXPECT_EQ(scalar(db, "SELECT group_concat(ID) FROM (SELECT ID FROM People ORDER BY ID)").toString(), "1,2,4,5,6,7");
}

TEST_F(RecordsetTest, FieldsFoundOnceAreWrittenByPosition) {
  dao::Recordset rs = people("PrimaryKey");
  // Positions are looked up once, by names in any case, and used for the writes below. A missing
  // name gives -1 rather than an error.
  const int id = rs.fieldIndex("id"), name = rs.fieldIndex("NAME"), score = rs.fieldIndex("Score");
  EXPECT_EQ(rs.fieldName(name), "Name");
  EXPECT_EQ(rs.fieldIndex("Missing"), -1);

  // Nothing of a cancelled row is carried into the next one.
  rs.addNew();
  rs.setField(id, 7);
  rs.setField(score, 1.5);
  rs.setField("Name", "gone");
  rs.cancelUpdate();
  rs.addNew();
  rs.setField(id, 8);
  // A field set in the pending add reads back before update, and a field never set reads its
  // default: Kind is 1.
  EXPECT_EQ(rs.field(id).toLong(), 8);
  EXPECT_EQ(rs.field("Kind").toLong(), 1) << "the default of a field not set";
  // Only ID was set in this row, so Name and Score stay Null even though the cancelled row had set
  // both.
  rs.update();
  // A row that sets other fields than the one before it, then one that sets a field twice.
  rs.addNew();
  rs.setField(name, "erin");
  rs.setField(id, 9);
  // The text 2.5 written to the Double field Score is stored as the number 2.5, as the check of ID
  // 9 reads it.
  rs.setField(score, "2.5");
  rs.update();
  rs.addNew();
  rs.setField(id, 10);
  rs.setField(name, "first");
  // A second write to the same field, here by name rather than by position, replaces the first.
  rs.setField("name", "second");
  rs.update();

  EXPECT_EQ(scalar(db, "SELECT count(*) FROM People WHERE ID = 7").toLong(), 0);
  EXPECT_EQ(scalar(db, "SELECT coalesce(Name, 'none') || '/' || coalesce(Score, 'none') FROM People WHERE ID = 8").toString(),
            "none/none");
  EXPECT_EQ(scalar(db, "SELECT Name || '/' || Score || '/' || Kind FROM People WHERE ID = 9").toString(), "erin/2.5/1");
  EXPECT_EQ(scalar(db, "SELECT Name FROM People WHERE ID = 10").toString(), "second");

  // An edit by position changes that field only.
  rs.seek("=", {4});
  rs.edit();
  rs.setField(score, 41.0);
  rs.update();
  // The result reads 41.0 because the stored Score is a real, which SQLite turns into text with a
  // decimal point. Name is untouched by the edit.
  EXPECT_EQ(scalar(db, "SELECT Name || '/' || Score FROM People WHERE ID = 4").toString(), "carol/41.0");
}

TEST_F(RecordsetTest, WalkSeesRowsThatStatementsChangedOrDeleted) {
  // The recordset sits on ID 1 while statements outside it change row 2 and delete rows 3 and 6.
  dao::Recordset rs = people("PrimaryKey");  // on ID 1
  db.execute("UPDATE People SET Score = 99 WHERE ID = 2");
  db.execute("DELETE FROM People WHERE ID IN (3, 6)");
  rs.moveNext();
  // The next row by key is 2, and its Score reads the new 99.
  EXPECT_EQ(rs.field("ID").toLong(), 2);
  EXPECT_EQ(rs.field("Score").toDouble(), 99);
  rs.moveNext();
  // moveNext from 2 skips the deleted 3. The walk from there reaches 4 and 5 and ends without 6.
  EXPECT_EQ(walk(rs, true), (std::vector<int>{4, 5}));
  rs.moveLast();
  EXPECT_EQ(walk(rs, false), (std::vector<int>{5, 4, 2, 1}));
}

TEST_F(RecordsetTest, CurrentRowShowsChangesMadeMeanwhileByAnyStatementOfTheProgram) {
  dao::Recordset rs = people("PrimaryKey");  // on ID 1
  EXPECT_EQ(rs.field("Score").toDouble(), 10);
  db.execute("UPDATE People SET Score = 11 WHERE ID = 1");
  // The current row is read again at each field call, so the update by a statement shows at once.
  EXPECT_EQ(rs.field("Score").toDouble(), 11);
  // A write into this file from a statement run on another database.
  dao::Database other = create("Other.mdb");
  other.createTable("Scores", {field("Value", Type::Double)});
  other.execute("INSERT INTO Scores (Value) VALUES (12)");
  // other runs an update that names this file as Target. The recordset on db sees the 12 it copied
  // from the Scores table.
  other.executeInto(db.path(), "Target", "UPDATE Target.People SET Score = (SELECT Value FROM Scores) WHERE ID = 1");
  EXPECT_EQ(rs.field("Score").toDouble(), 12);
  other.close();
}

TEST_F(RecordsetTest, WalkVisitsEachRowOnceWhileChangingItsOwnKey) {
  struct Case {
    const char* what;
    const char* index;
    const char* column;
    std::function<Value(const Value&)> change;
  };
  // Each change moves the edited row within the walk's own order. Prefixing zz sends a name after
  // every other and 0 before every other, while adding 10 sends a key beyond the highest, 6.
  const std::vector<Case> cases = {
      {"names moved to the end", "NameIndex", "Name", [](const Value& v) { return Value("zz" + v.toString()); }},
      {"names moved to the start", "NameIndex", "Name", [](const Value& v) { return Value("0" + v.toString()); }},
      {"keys moved up", "PrimaryKey", "ID", [](const Value& v) { return Value(static_cast<int>(v.toLong()) + 10); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // fill restores the six rows before each case, since the case before changed every name or
    // key.
    fill();
    std::map<std::int64_t, int> visits;
    dao::Recordset rs = people(c.index);
    for (int guard = 0; !rs.eof() && guard < 50; ++guard) {
      // Score identifies the row whatever its key becomes (10 for ID 1 up to 60 for ID 6), so the
      // map counts visits per row. The guard of 50 ends a walk that keeps meeting moved rows.
      ++visits[rs.field("Score").toLong()];
      rs.edit();
      rs.setField(c.column, c.change(rs.field(c.column)));
      rs.update();
      rs.moveNext();
    }
    // Every row must be visited exactly once: a row moved ahead of the cursor is not met again,
    // and a row moved behind it is not missed.
    EXPECT_EQ(visits, (std::map<std::int64_t, int>{{10, 1}, {20, 1}, {30, 1}, {40, 1}, {50, 1}, {60, 1}}));
  }

  // Deleting every row on the way.
  dao::Recordset rs = people("NameIndex");
  // Each pass deletes the current row and then moves on, so after the loop the table is empty.
  for (int guard = 0; !rs.eof() && guard < 50; ++guard) {
    rs.deleteRecord();
    rs.moveNext();
  }
  EXPECT_EQ(countRows(db, "People"), 0);
}

// Whether another process can take the file for itself this moment (no read of this
// process holds it).
bool anotherProcessCanWrite(const std::string& path) {
  // The exclusive transaction runs in a child process because SQLite on Unix locks with fcntl
  // locks, which do not conflict within one process. Success there, SQLITE_OK, means this process
  // holds no lock on the file.
  return testing_support::RunInChild([&] { return dao_testing::execInFile(path, "BEGIN EXCLUSIVE; COMMIT"); }) ==
         SQLITE_OK;
}

// The descriptors this process has open on the file at path.
int descriptorsOn(const std::string& path) {
  namespace fs = std::filesystem;
  // canonical resolves the path the way the links in /proc/self/fd are resolved, so the two
  // compare equal. It throws if the file does not exist.
  const fs::path target = fs::canonical(path);
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // A link that cannot be read sets ec and gives an empty path, which matches no file, so that
    // descriptor is not counted.
    if (fs::read_symlink(entry.path(), ec) == target) ++n;
  }
  return n;
}

TEST_F(RecordsetTest, ReadsOfATableLeaveTheFileFreeBetweenThemAndNothingOpenAfterTheClose) {
  const std::string path = db.path();
  dao::Recordset rs = people("PrimaryKey");
  // The loop reads IDs 1 to 3 and checks after each read that the file is free. After it, rs
  // stands on ID 4, moved there by the last increment.
  for (int i = 0; i < 3; ++i, rs.moveNext()) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rs.field("ID").toLong(), i + 1);
    EXPECT_FALSE(rs.eof());
    EXPECT_TRUE(anotherProcessCanWrite(path));
  }
  // A read of a row deleted meanwhile fails, and leaves the file free all the same.
  db.execute("DELETE FROM People WHERE ID = 4");
  // ID 4 is the current row when it is deleted, so the read is refused with RecordDeleted, and the
  // failed read leaves no lock behind.
  EXPECT_EQ(errorOf([&] { rs.field("ID"); }), dao::err::RecordDeleted);
  EXPECT_TRUE(anotherProcessCanWrite(path));
  // moveNext from the deleted row goes on to ID 5.
  rs.moveNext();
  EXPECT_EQ(rs.field("ID").toLong(), 5);

  // The recordset is left open: closing its database lets go of everything it kept.
  ASSERT_GT(descriptorsOn(path), 0);
  db.close();
  EXPECT_EQ(descriptorsOn(path), 0);
  EXPECT_EQ(errorOf([&] { rs.field("ID"); }), dao::err::ObjectClosed);
}

class ValueTest : public dao_testing::DaoTest {
 protected:
  void SetUp() override {
    // Vals has one field per type. Z forbids empty text, R is required without a default, and N is
    // required with the default 7, so an added row that never sets N reads 7.
    db = create("Values.mdb");
    dao::FieldDef noZeroLength = field("Z", Type::Text, 5);
    noZeroLength.allowZeroLength = false;
    db.createTable("Vals", {requiredField("ID", Type::Long), field("T", Type::Text, 5), field("I", Type::Integer),
                            field("L", Type::Long), field("D", Type::Double), field("W", Type::Date),
                            field("B", Type::Boolean), field("M", Type::Memo), noZeroLength,
                            requiredField("R", Type::Text, 10), requiredField("N", Type::Long, 0, Value(7))});
    db.createIndex("Vals", {"PrimaryKey", {"ID"}, true, true});
  }
  dao::Database db;
};

TEST_F(ValueTest, WritesAreCheckedAndConvertedByFieldType) {
  struct Case {
    const char* what;
    const char* column;
    Value written;
    int expectedError;
    std::function<void(const Value&)> check;  // what a table recordset reads back
  };
  // Each check maker returns the test that the value read back must pass. A case with nullptr
  // expects an error and reads nothing.
  auto isNull = [](const Value& v) { EXPECT_TRUE(v.isNull()) << v.toString(); };
  auto number = [](double d) { return [d](const Value& v) { EXPECT_FALSE(v.isNull()); EXPECT_EQ(v.toDouble(), d); }; };
  auto text = [](std::string s) { return [s](const Value& v) { EXPECT_TRUE(v.isText()); EXPECT_EQ(v.toString(), s); }; };
  auto date = [](double d) {
    return [d](const Value& v) {
      EXPECT_EQ(v.kind(), Value::Kind::Date);
      EXPECT_EQ(v.toDouble(), d);
    };
  };
  // Yes and No read back as a Boolean whose long value is -1 and 0.
  auto boolean = [](bool b) {
    return [b](const Value& v) {
      EXPECT_EQ(v.kind(), Value::Kind::Boolean);
      EXPECT_EQ(v.toBool(), b);
      EXPECT_EQ(v.toLong(), b ? -1 : 0);
    };
  };
  // An integer takes -32768 to 32767, so 32768 and 40000.0 are refused. A double written to a long
  // is rounded first, so 2147483647.4 fits and 2147483647.6 rounds beyond the highest long. Empty
  // text becomes Null in number and date fields but stays empty text in T. 20260203 lies beyond
  // the shown days, so it is refused as a date but fits a double.
  const std::vector<Case> cases = {
      {"Null to text", "T", Value(), 0, isNull},
      {"Null to a number", "L", Value::null(), 0, isNull},
      {"empty string to a date", "W", "", 0, isNull},
      {"empty string to a double", "D", "", 0, isNull},
      {"empty string to an integer", "I", "", 0, isNull},
      {"empty string to a long", "L", "", 0, isNull},
      {"empty string to text", "T", "", 0, text("")},
      {"empty string where zero length is not allowed", "Z", "", 3315, nullptr},
      {"text at its size", "T", "12345", 0, text("12345")},
      {"text of accented letters at its size", "T", "\xC3\xA9t\xC3\xA9s!", 0, text("\xC3\xA9t\xC3\xA9s!")},
      {"text beyond its size", "T", "123456", 3163, nullptr},
      {"long memo", "M", std::string(5000, 'm'), 0, text(std::string(5000, 'm'))},
      {"highest integer", "I", 32767, 0, number(32767)},
      {"lowest integer", "I", Value::integer(-32768), 0, number(-32768)},
      {"integer above the range", "I", 32768, 3349, nullptr},
      {"integer below the range", "I", -32769, 3349, nullptr},
      {"double above the integer range", "I", 40000.0, 3349, nullptr},
      {"highest long", "L", Value::longValue(2147483647), 0, number(2147483647)},
      {"lowest long", "L", Value::longValue(-2147483648LL), 0, number(-2147483648.0)},
      {"whole number above the long range", "L", Value::longValue(2147483648LL), 3349, nullptr},
      {"whole number below the long range", "L", Value::longValue(-2147483649LL), 3349, nullptr},
      {"double rounded to the highest long", "L", 2147483647.4, 0, number(2147483647)},
      {"double rounded above the long range", "L", 2147483647.6, 3349, nullptr},
      {"text that reads as a number", "L", "42", 0, number(42)},
      {"text that is no number", "D", "abc", 3421, nullptr},
      {"text that reads as no finite number to a long", "L", "nan", 3421, nullptr},
      {"text that reads as no finite number to an integer", "I", "-inf", 3421, nullptr},
      {"text of a number beyond any double", "D", "1e400", 3421, nullptr},
      {"not a number to a long", "L", Value::dbl(std::nan("")), 3421, nullptr},
      {"not a number to an integer", "I", Value::dbl(std::nan("")), 3421, nullptr},
      {"not a number to a double", "D", Value::dbl(std::nan("")), 3421, nullptr},
      {"double", "D", -1234567.125, 0, number(-1234567.125)},
      {"date with a time", "W", Value::date(46082.75), 0, date(46082.75)},
      {"whole number to a date", "W", 46082, 0, date(46082)},
      {"date before 1899-12-30", "W", Value::date(-2), 0, date(-2)},
      // The dates the program shows: 1 January 100 to 31 December 9999, the time of day
      // included (a fraction below the day before 1899).
      {"the last day of the year 99", "W", dao::dateSerial(99, 12, 31), 3421, nullptr},
      {"1 January 100", "W", dao::dateSerial(100, 1, 1), 0, date(-657434)},
      {"1 January 100 at noon", "W", Value::date(-657434.5), 0, date(-657434.5)},
      {"31 December 9999 at noon", "W", Value::date(2958465.5), 0, date(2958465.5)},
      {"1 January 10000", "W", dao::dateSerial(10000, 1, 1), 3421, nullptr},
      {"a number of a date written as digits", "W", 20260203, 3421, nullptr},
      {"text of such a number", "W", "20260203", 3421, nullptr},
      {"such a number in a double field", "D", 20260203, 0, number(20260203)},
      {"a number into text by its fewest digits", "T", 1e-60, 0, text("1e-60")},
      {"text of a number nearer 0 than any double", "D", "1e-400", 0, number(0)},
      {"text of a number below the normal doubles", "D", "1e-320", 0, number(1e-320)},
      {"true", "B", true, 0, boolean(true)},
      {"false", "B", false, 0, boolean(false)},
      {"Null to a required field", "R", Value(), 3314, nullptr},
  };
  // Each case adds its own row under a new ID, so a refused case can be checked as leaving no row
  // with that ID.
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++id;
    dao::Recordset rs = db.openRecordset("Vals", RecordsetType::Table);
    int got = errorOf([&] {
      rs.addNew();
      rs.setField("ID", id);
      // R is required, so every case except the one that tests R sets it. Otherwise each case
      // would be refused for the missing R instead of for its own value.
      if (std::string(c.column) != "R") rs.setField("R", "r");
      rs.setField(c.column, c.written);
      rs.update();
    });
    EXPECT_EQ(got, c.expectedError);
    if (got != 0) {
      // Any error from cancelUpdate is ignored, so the check that nothing was written still runs.
      try {
        rs.cancelUpdate();
      } catch (const dao::Error&) {
      }
      EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM Vals WHERE ID = ?", {id}).toLong(), 0) << "a refused row was written";
      continue;
    }
    // The index is set only now, after the update, so the seek can find the row just written by
    // its ID.
    rs.setIndex("PrimaryKey");
    rs.seek("=", {id});
    ASSERT_FALSE(rs.noMatch());
    if (c.check) c.check(rs.field(c.column));
    EXPECT_EQ(rs.field("N").toLong(), 7) << "the default of a required field";
    // Booleans are checked in the stored row too: the SQL compares B with -1 for Yes and 0 for No.
    if (std::string(c.column) == "B") {  // stored as -1 and 0
      EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM Vals WHERE ID = ? AND B = ?", {id, c.written.toBool() ? -1 : 0}).toLong(),
                1);
    }
  }
}

TEST_F(ValueTest, RequiredFieldWithoutAValueIsRefusedAtUpdate) {
  dao::Recordset rs = db.openRecordset("Vals", RecordsetType::Table);
  rs.addNew();
  rs.setField("ID", 1);
  // Only ID is set. N has a default but R has none, so update refuses the row.
  EXPECT_EQ(errorOf([&] { rs.update(); }), 3314);
  rs.cancelUpdate();

  db.execute("INSERT INTO Vals (ID, R) VALUES (2, 'x')");
  // A new recordset on the table, whose only row is now ID 2, so edit works on that row.
  rs = db.openRecordset("Vals", RecordsetType::Table);
  rs.edit();
  EXPECT_EQ(errorOf([&] {
              rs.setField("R", Value());
              rs.update();
            }),
            3314);
  rs.cancelUpdate();
  // After the refused update and the cancel, R keeps x, and the table holds only the row inserted
  // by SQL.
  EXPECT_EQ(scalar(db, "SELECT R FROM Vals WHERE ID = 2").toString(), "x");
  EXPECT_EQ(countRows(db, "Vals"), 1);
}

TEST(DaoValues, DateSerialsAndNumberTexts) {
  struct DateCase {
    int y, m, d;
    double serial;
  };
  // Serials count whole days from the day given as 0, with earlier days negative, and each serial
  // here must come out exact.
  for (const auto& c : std::vector<DateCase>{
           {1899, 12, 30, 0}, {1899, 12, 29, -1}, {1900, 1, 1, 2}, {2026, 3, 1, 46082}, {2027, 2, 28, 46446}}) {
    EXPECT_EQ(dao::dateSerial(c.y, c.m, c.d), c.serial) << c.y << "-" << c.m << "-" << c.d;
  }
  struct NumberCase {
    double value;
    const char* text;
  };
  // The fewest digits that read back as the number, with an exponent only below 0.0001
  // and from 10^16 on.
  for (const auto& c : std::vector<NumberCase>{{46082, "46082"},
                                               {-2.5, "-2.5"},
                                               {1234567.25, "1234567.25"},
                                               {1e15, "1000000000000000"},
                                               {9999999999999998, "9999999999999998"},
                                               {1e16, "1e+16"},
                                               {-1.5e20, "-1.5e+20"},
                                               {9223372036854775808.0, "9.223372036854776e+18"},
                                               {1e308, "1e+308"},
                                               {0.0001, "0.0001"},
                                               {0.00012345, "0.00012345"},
                                               {0.00001, "1e-05"},
                                               {1e-60, "1e-60"},
                                               {5e-324, "5e-324"},
                                               {0.1, "0.1"},
                                               {1.0 / 3, "0.3333333333333333"},
                                               {-0.0, "0"},
                                               {0, "0"}}) {
    SCOPED_TRACE(c.text);
    // Each number must give its text both through formatNumber and through Value, and that text
    // must read back as the same double. 1e15 is written out while 1e16 takes an exponent; 0.0001
    // is written out while 0.00001 takes one. -0.0 shows as 0 and reads back equal, since -0.0 ==
    // 0.
    EXPECT_EQ(dao::formatNumber(c.value), c.text);
    EXPECT_EQ(Value(c.value).toString(), c.text);
    EXPECT_EQ(Value(c.text).toDouble(), c.value) << "reads back the same";
  }
  // Text of a number beyond the doubles: the nearest double where it lies nearer to 0
  // than any (as for any other number), refused where it lies beyond the largest.
  struct TextCase {
    std::string text;
    double value;  // when expectedError is 0
    int expectedError;
  };
  // Traced: 100000e-405 is 1e-400 and reads as 0. 0.0001e312 is 1e308, which fits, while 0.001e312
  // is 1e309, beyond the largest double, and is refused. Texts nearer 0 than any double read as 0
  // instead of failing.
  for (const auto& c : std::vector<TextCase>{{"1e-320", 1e-320, 0},
                                             {"1e-400", 0, 0},
                                             {"-1e-400", 0, 0},
                                             {"0.0000000001e-399", 0, 0},
                                             {"1e-99999999999999999999", 0, 0},
                                             {"100000e-405", 0, 0},
                                             {"1" + std::string(400, '0') + "e-400", 1, 0},
                                             {"0." + std::string(400, '0') + "1", 0, 0},
                                             {"1e400", 0, 3421},
                                             {"0.0001e312", 1e308, 0},
                                             {"0.001e312", 0, 3421},
                                             {"1" + std::string(400, '0'), 0, 3421},
                                             {"1e99999999999999999999", 0, 3421}}) {
    SCOPED_TRACE(c.text.substr(0, 40));
    double got = -1;
    EXPECT_EQ(errorOf([&] { got = Value(c.text).toDouble(); }), c.expectedError);
    if (c.expectedError == 0) {
      EXPECT_EQ(got, c.value);
    }
  }
  // The days the program shows.
  EXPECT_FALSE(dao::IsShownDay(dao::dateSerial(99, 12, 31)));
  // Before day 0 a time of day is taken off the day's serial. So minus 0.5 is noon of the same
  // refused day, and minus 0.99 below is late on the first shown day.
  EXPECT_FALSE(dao::IsShownDay(dao::dateSerial(99, 12, 31) - 0.5));
  EXPECT_TRUE(dao::IsShownDay(dao::dateSerial(100, 1, 1)));
  EXPECT_TRUE(dao::IsShownDay(dao::dateSerial(100, 1, 1) - 0.99));  // its time of day
  EXPECT_TRUE(dao::IsShownDay(dao::dateSerial(9999, 12, 31) + 0.99));
  EXPECT_FALSE(dao::IsShownDay(dao::dateSerial(10000, 1, 1)));
  // 20260203 read as a serial lies far past the last shown day, and NaN is no day at all.
  EXPECT_FALSE(dao::IsShownDay(20260203));
  EXPECT_FALSE(dao::IsShownDay(std::nan("")));
}

// A number that is no whole number in the range of 64 bits has no whole value: asking for
// one fails instead of giving whatever the conversion happens to make of it.
TEST(DaoValues, WholeNumbersOnlyOfNumbersThatHaveOne) {
  struct Case {
    Value value;
    std::int64_t expected;  // when expectedError is 0
    int expectedError;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // -9223372036854775808.0 is exactly the lowest 64-bit integer and converts, and the spaces
  // around 17 are allowed. 9223372036854775808.0 is one above the highest, and it, -1e300 and
  // infinity are refused as out of range. NaN and text that is no finite number get the conversion
  // number instead.
  for (const auto& c : std::vector<Case>{{Value::dbl(2.5), 2, 0},
                                         {Value::dbl(-9223372036854775808.0), INT64_MIN, 0},
                                         {"  17 ", 17, 0},
                                         {Value::dbl(9223372036854775808.0), 0, 3349},
                                         {Value::dbl(-1e300), 0, 3349},
                                         {Value::dbl(inf), 0, 3349},
                                         {Value::dbl(std::nan("")), 0, 3421},
                                         {"nan", 0, 3421},
                                         {"1e400", 0, 3421}}) {
    SCOPED_TRACE(c.value.isText() ? c.value.toString() : std::to_string(c.value.toDouble()));
    std::int64_t got = 0;
    EXPECT_EQ(errorOf([&] { got = c.value.toLong(); }), c.expectedError);
    if (c.expectedError == 0) {
      EXPECT_EQ(got, c.expected);
    }
  }
  EXPECT_EQ(errorOf([] { Value("infinity").toDouble(); }), 3421) << "text reads only as a finite number";
}

// A double that is no finite number fits no field, as its text forms fit no number field:
// refused as a conversion error, never written as the text '0', kept as an infinity or
// taken as Yes.
TEST(DaoValues, ANumberThatIsNotFiniteFitsNoField) {
  const double inf = std::numeric_limits<double>::infinity();
  // Every pair of the seven field types and four non-finite values, 28 conversions in all, must be
  // refused with the same number. The 50 is the size the text cases are measured against.
  for (const dao::Type type : {dao::Type::Boolean, dao::Type::Integer, dao::Type::Long, dao::Type::Double,
                               dao::Type::Date, dao::Type::Text, dao::Type::Memo})
    for (const Value& v : {Value::dbl(inf), Value::dbl(-inf), Value::dbl(std::nan("")), Value::date(inf)}) {
      SCOPED_TRACE("type " + std::to_string(static_cast<int>(type)) + ", " + std::to_string(v.toDouble()));
      EXPECT_EQ(errorOf([&] { dao::ConvertForField(type, 50, v); }), 3421);
    }
  // A finite double as large as 1e308 still converts to text, by its fewest digits.
  EXPECT_EQ(dao::ConvertForField(dao::Type::Text, 50, Value::dbl(1e308)).toString(), "1e+308");
}

// A blob a file stores is a blob to a text or memo field, which keeps it as it is and
// measures it by its bytes, as the engine does; to any other field it is the text of its
// bytes.
TEST(DaoValues, ABlobStaysABlobInATextField) {
  // accents repeats one two-byte sequence 30 times: 30 characters as text and 60 bytes as a blob,
  // set against the size 50 passed below.
  const std::string accents = [] {
    std::string s;
    for (int i = 0; i < 30; ++i) s += "\xC3\xA9";
    return s;
  }();
  struct Case {
    dao::Type type;
    Value value;
    Value expected;  // when expectedError is 0
    int expectedError;
  };
  for (const auto& c : std::vector<Case>{
           {dao::Type::Memo, Value::blob(std::string("\0\xFF", 2)), Value::blob(std::string("\0\xFF", 2)), 0},
           {dao::Type::Memo, Value::blob(""), Value::blob(""), 0},
           {dao::Type::Text, Value::blob("12"), Value::blob("12"), 0},
           {dao::Type::Text, Value::text(accents), Value::text(accents), 0},  // 30 characters fit
           {dao::Type::Text, Value::blob(accents), Value(), 3163},              // 60 bytes do not
           {dao::Type::Memo, Value::blob(accents), Value::blob(accents), 0},
           {dao::Type::Double, Value::blob("12"), Value::dbl(12), 0},
           {dao::Type::Integer, Value::blob("x"), Value(), 3421}}) {
    SCOPED_TRACE("type " + std::to_string(static_cast<int>(c.type)) + ", " + c.value.toString());
    Value got;
    EXPECT_EQ(errorOf([&] { got = dao::ConvertForField(c.type, 50, c.value); }), c.expectedError);
    if (c.expectedError == 0) {
      EXPECT_EQ(got, c.expected);
      EXPECT_EQ(got.isBlob(), c.expected.isBlob());
    }
  }
  EXPECT_NE(Value::blob("12"), Value::text("12")) << "a blob is not the text of its bytes";
}

// Such a number is shown by its word, never as another number ("0"), and no conversion
// reads the word back as a number; as a field's default it has no literal, and the table
// is refused.
TEST_F(ValueTest, ANumberThatIsNotFiniteIsShownByItsWordAndIsNoDefault) {
  const double inf = std::numeric_limits<double>::infinity();
  const auto defaulted = [](double d) {
    dao::FieldDef f = field("D", Type::Double);
    f.defaultValue = Value::dbl(d);
    return f;
  };
  // For each non-finite value, its word is its text, the word is refused when read back as a
  // number, and a table with the value as a default is refused and not left behind.
  const std::pair<double, const char*> cases[] = {{inf, "Infinity"}, {-inf, "-Infinity"}, {std::nan(""), "NaN"}};
  for (const auto& [value, word] : cases) {
    SCOPED_TRACE(word);
    EXPECT_EQ(dao::formatNumber(value), word);
    EXPECT_EQ(Value::dbl(value).toString(), word);
    EXPECT_EQ(Value::date(value).toString(), word);
    EXPECT_EQ(errorOf([&] { Value(word).toDouble(); }), 3421);
    EXPECT_EQ(errorOf([&] { db.createTable("Defaulted", {defaulted(value)}); }), 3421);
    // The refused createTable must leave no table, or the next case could not create Defaulted
    // again.
    EXPECT_FALSE(db.hasTable("Defaulted"));
  }
  // A finite default at the top of the range is accepted and kept exactly.
  db.createTable("Defaulted", {defaulted(1e308)});
  EXPECT_EQ(db.tableDef("Defaulted").field("D")->defaultValue, Value::dbl(1e308));
}

}  // namespace
