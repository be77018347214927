// The row-copy engine on small tables of its own: the child-row statements under a client
// key with and without last year's main-table filter, from last year's file and from a
// staging file, and the row writer's rules under both numberings.
#include "masters/row_copy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <tuple>

#include "support/last_year.h"
#include "support/table_defs.h"
#include "support/temp_dir.h"

namespace {

using dao::Type;
using dao::Value;
using masters::ChildColumn;
using testing_support::addRow;
using testing_support::field;
using testing_support::queryRows;
using Rows = std::vector<std::vector<Value>>;

dao::Workspace& ws() { return dao::Workspace::defaultWorkspace(); }

// The number of the data-access error f raises, 0 when it raises none.
template <class F>
int errorOf(F&& f) {
  try {
    f();
  } catch (const dao::Error& e) {
    return e.number();
  }
  return 0;
}

void makeTables(const std::string& path, const std::vector<std::pair<std::string, std::vector<dao::FieldDef>>>& tables) {
  dao::Database db = ws().createDatabase(path, "");
  for (const auto& [name, fields] : tables) db.createTable(name, fields);
  db.close();
}

class RowCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Last year: clients 5 (three rows, one with a name too long for this year), 6 (marked
    // deceased) and 7 (without a main row).
    makeTables(last, {{"Main", {field("TDCLNO", Type::Double), field("Dead", Type::Integer)}},
                      {"Kids", kidFields(10)}});
    addRow(last, "Main", {{"TDCLNO", 5.0}, {"Dead", 0}});
    addRow(last, "Main", {{"TDCLNO", 6.0}, {"Dead", 1}});
    const std::vector<std::vector<Value>> kids = {{5.0, 2, "bb", 20.0, 200.0}, {5.0, 1, "aa", 10.0, 100.0},
                                                  {6.0, 1, "cc", 30.0, 300.0}, {7.0, 1, "dd", 40.0, 400.0},
                                                  {5.0, 3, "toolong", 50.0, 500.0}};
    for (const auto& k : kids)
      addRow(last, "Kids", {{"TDCLNO", k[0]}, {"Num", k[1]}, {"Name", k[2]}, {"Amount", k[3]}, {"OldAmount", k[4]}});
    makeTables(target, {{"Kids", kidFields(3)}});
  }
  void TearDown() override { ws().close(); }

  static std::vector<dao::FieldDef> kidFields(int nameSize) {
    return {field("TDCLNO", Type::Double), field("Num", Type::Integer), field("Name", Type::Text, nameSize),
            field("Amount", Type::Double), field("OldAmount", Type::Double)};
  }
  Rows targetRows() { return queryRows(target, "SELECT TDCLNO, Num, Name, Amount, OldAmount FROM Kids ORDER BY rowid"); }

  testing_support::TempDir dir;
  std::string last = dir.file("last year's.mdb");
  std::string target = dir.file("this year.mdb");
  // The number and name carried, the amount reset to 0, last year's amount moved along.
  const masters::ChildTable kids{"Kids",
                                 "Kids",
                                 {{"TDCLNO", ChildColumn::Kind::ClientNumber, {}},
                                  {"Num", ChildColumn::Kind::Carried, {}},
                                  {"Name", ChildColumn::Kind::Carried, {}},
                                  {"Amount", ChildColumn::Kind::Literal, "0"},
                                  {"OldAmount", ChildColumn::Kind::MovedFrom, "Amount"}},
                                 {"Num"}};
};

TEST_F(RowCopyTest, ChildRowsOfTheSelectionUnderTheirOwnOrANewNumber) {
  const masters::ClientKey byNumber{"TDCLNO", {}, {}};
  struct Case {
    const char* what;
    std::optional<double> copyNumber;
    double expectedNumber;
  };
  for (const Case& c : {Case{"own number", std::nullopt, 5}, Case{"new number", 99.0, 99}}) {
    SCOPED_TRACE(c.what);
    testing_support::executeOn(target, "DELETE FROM Kids");
    auto leftOut = masters::CopyChildRows(last, target, {kids}, byNumber, masters::ChildSource::LastYear, 5.0,
                                          c.copyNumber);
    const double n = c.expectedNumber;
    EXPECT_EQ(targetRows(), (Rows{{n, 1, "aa", 0, 10.0}, {n, 2, "bb", 0, 20.0}}));
    ASSERT_EQ(leftOut.size(), 1u);
    EXPECT_EQ(leftOut[0].table, "Kids");
    EXPECT_EQ(leftOut[0].rows, 1);
    EXPECT_EQ(ws().openDatabaseCount(), 0);
  }
}

TEST_F(RowCopyTest, LastYearsMainTableKeepsBackTheDeceasedAndTheClientsItLacks) {
  const masters::ClientKey notDeceased{"TDCLNO", "Main", "Dead"};
  masters::CopyChildRows(last, target, {kids}, notDeceased, masters::ChildSource::LastYear, std::nullopt,
                         std::nullopt);
  EXPECT_EQ(targetRows(), (Rows{{5.0, 1, "aa", 0, 10.0}, {5.0, 2, "bb", 0, 20.0}}));
  // What the key keeps back is counted: the rows of 6 (deceased) and of 7 (no main row),
  // a row without a number among them, also under a condition; a key without a main
  // table keeps nothing back.
  addRow(last, "Kids", {{"Num", 4}, {"Name", "ee"}});
  auto keptBack = masters::ChildRowsKeptBack(last, {kids}, notDeceased);
  ASSERT_EQ(keptBack.size(), 1u);
  EXPECT_EQ(keptBack[0].table, "Kids");
  EXPECT_EQ(keptBack[0].rows, 3);
  keptBack = masters::ChildRowsKeptBack(last, {kids}, {"TDCLNO", "Main", "", "[TDCLNO] > 5"});
  ASSERT_EQ(keptBack.size(), 1u);
  EXPECT_EQ(keptBack[0].rows, 5) << "all of 5, 7 and the row without a number";
  EXPECT_TRUE(masters::ChildRowsKeptBack(last, {kids}, {"TDCLNO"}).empty());
  EXPECT_EQ(ws().openDatabaseCount(), 0);
}

TEST_F(RowCopyTest, AClientOfTwoMainRowsIsCopiedOnceForEachUnderTheFlagAndOnceUnderACondition) {
  // Client 5 has a second main row; client 8 a main row and no child rows.
  addRow(last, "Main", {{"TDCLNO", 5.0}, {"Dead", 0}});
  addRow(last, "Main", {{"TDCLNO", 8.0}, {"Dead", 0}});
  const Rows once = {{5.0, 1, "aa", 0, 10.0}, {5.0, 2, "bb", 0, 20.0}};
  const Rows twice = {{5.0, 1, "aa", 0, 10.0}, {5.0, 1, "aa", 0, 10.0}, {5.0, 2, "bb", 0, 20.0}, {5.0, 2, "bb", 0, 20.0}};
  struct Case {
    const char* what;
    masters::ClientKey key;
    std::optional<double> selection;
    Rows rows;
    std::int64_t leftOut;  // the row of a name too long for this year's table
  };
  const Case cases[] = {
      {"not deceased, whole", {"TDCLNO", "Main", "Dead"}, std::nullopt, twice, 2},
      {"not deceased, one client", {"TDCLNO", "Main", "Dead"}, 5.0, twice, 2},
      {"a condition, whole", {"TDCLNO", "Main", "", "[Dead] = 0"}, std::nullopt, once, 1},
      {"a condition, one client", {"TDCLNO", "Main", "", "[Dead] = 0"}, 5.0, once, 1},
      {"both, whole", {"TDCLNO", "Main", "Dead", "[TDCLNO] < 8"}, std::nullopt, twice, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // From one file into another, and into a database a run holds in its transaction.
    for (bool into : {false, true}) {
      SCOPED_TRACE(into ? "into an open database" : "between files");
      testing_support::executeOn(target, "DELETE FROM Kids");
      std::vector<common::RowsLeftOut> leftOut;
      if (into) {
        dao::Database db = ws().openDatabase(target);
        dao::Transaction run(db);
        leftOut = masters::CopyChildRowsInto(db, last, {kids}, c.key, masters::ChildSource::LastYear, c.selection,
                                             std::nullopt);
        EXPECT_EQ(db.openRecordset("SELECT count(*) FROM temp.sqlite_master").field(0).toLong(), 0) << "left behind";
        run.commit();
        db.close();
      } else {
        leftOut = masters::CopyChildRows(last, target, {kids}, c.key, masters::ChildSource::LastYear, c.selection,
                                         std::nullopt);
      }
      Rows rows = targetRows();
      std::sort(rows.begin(), rows.end(), [](const std::vector<Value>& a, const std::vector<Value>& b) {
        return a[1].toDouble() < b[1].toDouble();
      });
      EXPECT_EQ(rows, c.rows);
      ASSERT_EQ(leftOut.size(), 1u);
      EXPECT_EQ(leftOut[0].rows, c.leftOut);
      EXPECT_EQ(ws().openDatabaseCount(), 0);
    }
  }
}

TEST_F(RowCopyTest, AStagingCopyTakesEveryStagedRowWithItsOwnColumns) {
  // The staging file has this year's layout: its rows are copied as they stand.
  const std::string staging = dir.file("staging.mdb");
  makeTables(staging, {{"Kids", kidFields(3)}});
  addRow(staging, "Kids", {{"TDCLNO", 8.0}, {"Num", 2}, {"Name", "ee"}, {"Amount", 5.0}, {"OldAmount", 6.0}});
  addRow(staging, "Kids", {{"TDCLNO", 6.0}, {"Num", 1}, {"Name", "ff"}, {"Amount", 7.0}, {"OldAmount", 8.0}});
  const masters::ClientKey notDeceased{"TDCLNO", "Main", "Dead"};
  auto leftOut = masters::CopyChildRows(staging, target, {kids}, notDeceased, masters::ChildSource::Staging,
                                        std::nullopt, std::nullopt);
  EXPECT_TRUE(leftOut.empty());
  EXPECT_EQ(targetRows(), (Rows{{6.0, 1, "ff", 0, 8.0}, {8.0, 2, "ee", 0, 6.0}}));

  masters::EmptyTables(staging, {"Kids"});
  EXPECT_TRUE(queryRows(staging, "SELECT * FROM Kids").empty());
}

TEST_F(RowCopyTest, TheRowWriterAppliesEachRuleUnderBothNumberings) {
  using Kind = masters::FieldRule::Kind;
  const std::string file = dir.file("main rows.mdb");
  makeTables(file, {{"T",
                     {field("N", Type::Double), field("A", Type::Text, 5), field("B", Type::Double),
                      field("C", Type::Double), field("D", Type::Double), field("E", Type::Double)}}});
  masters::RowMap map = {masters::CarriedField("A", "Name"),
                         {"N", Kind::ClientNumber, "Number", {}, {}},
                         {"B", Kind::PlusOne, "Count", {}, {}},
                         {"D", Kind::CarriedWhenKeeping, "Kept", Value::integer(0), {}},
                         {"E", Kind::ConstantByNumbering, {}, Value::integer(15), Value::integer(0)}};
  masters::AddConstants(map, {"C"}, Value::integer(3));
  EXPECT_EQ(masters::CarriedColumns(map), (std::vector<std::string>{"Name", "Number", "Count", "Kept"}));

  masters::CarriedRecord record;
  record.set("name", "x");  // names are matched without regard to case
  record.set("NUMBER", 5.0);
  record.set("Count", Value());
  record.set("Kept", 7.0);
  dao::Database db = ws().openDatabase(file);
  dao::Recordset rs = db.openRecordset("T", dao::RecordsetType::Table);
  masters::WriteRow(rs, map, record, masters::Numbering::Keep, Value::dbl(58));
  record.set("Count", 1.0);
  masters::WriteRow(rs, map, record, masters::Numbering::Append, Value::dbl(58));
  db.close();
  EXPECT_EQ(queryRows(file, "SELECT N, A, B, C, D, E FROM T ORDER BY rowid"),
            (Rows{{5.0, "x", Value(), 3, 7.0, 15}, {58.0, "x", 2.0, 3, 0, 0}}));

  masters::CarriedRecord missing;
  dao::Recordset again = ws().openDatabase(file).openRecordset("T", dao::RecordsetType::Table);
  EXPECT_THROW(masters::WriteRow(again, map, missing, masters::Numbering::Keep, Value()), dao::Error);
}

// The rows one statement writes are those the row writer writes from the same rows read
// one by one, rule by rule and under both numberings; a row the table refuses leaves
// nothing of the statement.
TEST_F(RowCopyTest, MainRowsByStatementAreTheRowWritersRows) {
  using Kind = masters::FieldRule::Kind;
  const std::string file = dir.file("main rows.mdb");
  makeTables(file, {{"L",
                     {field("Name", Type::Text, 10), field("Number", Type::Double), field("Count", Type::Double),
                      field("Kept", Type::Double)}},
                    {"T",
                     {field("N", Type::Double), field("A", Type::Text, 5), field("B", Type::Double),
                      field("C", Type::Double), field("D", Type::Double), field("E", Type::Double),
                      field("F", Type::Double)}}});
  // Read out of number order; the 0 is not selected.
  for (const auto& [name, number, count, kept] :
       std::vector<std::tuple<const char*, double, Value, Value>>{
           {"x", 5, Value(), 7.0}, {"y", 3, 1.0, 8.0}, {"w", 0, 2.0, 2.0}, {"z", 9, 4.0, Value()}, {"v", 3, 6.0, 1.5}})
    addRow(file, "L", {{"Name", name}, {"Number", number}, {"Count", count}, {"Kept", kept}});
  masters::RowMap map = {masters::CarriedField("A", "Name"),
                         {"N", Kind::ClientNumber, "Number", {}, {}},
                         {"B", Kind::PlusOne, "Count", {}, {}},
                         {"D", Kind::CarriedWhenKeeping, "Kept", Value::integer(0), {}},
                         {"E", Kind::ConstantByNumbering, {}, Value::integer(15), Value::integer(0)},
                         masters::CarriedField("F", "Twice")};
  masters::AddConstants(map, {"C"}, Value::text("3"));
  // A carried value no column holds, worked out by the statement and for the writer alike.
  masters::MainRowSource source{"main", "L", "[Last].[Number] > 0", "[Last].[Number], [Last].rowid"};
  source.expressions["twice"] = "[Last].[Count] * 2";

  for (auto numbering : {masters::Numbering::Keep, masters::Numbering::Append}) {
    SCOPED_TRACE(numbering == masters::Numbering::Keep ? "keep" : "append");
    testing_support::executeOn(file, "DELETE FROM T");
    dao::Database db = ws().openDatabase(file);
    {
      dao::Transaction run(db);
      EXPECT_TRUE(masters::InsertWholeRows(db, {masters::MainRowInsert(db, map, "T", source, numbering, 40)}));
      run.commit();
    }
    const Rows byStatement = queryRows(file, "SELECT N, A, B, C, D, E, F FROM T ORDER BY rowid");
    db.execute("DELETE FROM T");
    dao::Recordset read = db.openRecordset(
        "SELECT Name, Number, Count, Kept, Count * 2 AS Twice FROM L WHERE Number > 0 ORDER BY Number, rowid",
        dao::RecordsetType::ForwardOnly);
    dao::Recordset rs = db.openRecordset("T", dao::RecordsetType::Table);
    const std::vector<std::string> columns = {"Name", "Number", "Count", "Kept", "Twice"};
    masters::CarriedReader reader(read, columns);
    masters::RowWriter writer(rs, map);
    double next = 40;
    for (; !read.eof(); read.moveNext()) {
      masters::CarriedRecord record(columns);
      reader.read(record);
      writer.write(record, numbering, Value::dbl(++next));
    }
    db.close();
    EXPECT_EQ(byStatement, queryRows(file, "SELECT N, A, B, C, D, E, F FROM T ORDER BY rowid"));
    EXPECT_EQ(byStatement.size(), 4u);
  }

  // A name too long for this year's field: nothing of the statements stays.
  testing_support::executeOn(file, "DELETE FROM T");
  addRow(file, "L", {{"Name", "toolong"}, {"Number", 4.0}});
  dao::Database db = ws().openDatabase(file);
  dao::Transaction run(db);
  masters::SqlStatement first = masters::MainRowInsert(db, map, "T", source, masters::Numbering::Keep, 0);
  EXPECT_FALSE(masters::InsertWholeRows(db, {first, first}));
  run.commit();
  db.close();
  EXPECT_TRUE(queryRows(file, "SELECT * FROM T").empty());
}

TEST_F(RowCopyTest, TheWriterAndReaderOfManyRecordsFindTheirPlacesForEachListOfNames) {
  using Kind = masters::FieldRule::Kind;
  const std::string file = dir.file("many rows.mdb");
  makeTables(file, {{"T", {field("N", Type::Double), field("A", Type::Text, 5), field("B", Type::Double)}},
                    {"Src", {field("Number", Type::Double), field("Name", Type::Text, 5), field("Count", Type::Double)}}});
  addRow(file, "Src", {{"Number", 1.0}, {"Name", "one"}, {"Count", 10.0}});
  addRow(file, "Src", {{"Number", 2.0}, {"Name", "two"}, {"Count", Value()}});
  const masters::RowMap map = {{"n", Kind::ClientNumber, "Number", {}, {}},
                               masters::CarriedField("A", "Name"),
                               {"B", Kind::PlusOne, "Count", {}, {}}};
  const std::vector<std::string> columns = masters::CarriedColumns(map);

  dao::Database db = ws().openDatabase(file);
  // Records that share one list of names, read by one reader; then a record of its own
  // list (the names in another order), and one that the reader gives its names.
  dao::Recordset source = db.openRecordset("SELECT Count, Name, Number FROM Src ORDER BY Number");
  std::vector<masters::CarriedRecord> records(2, masters::CarriedRecord(columns));
  masters::CarriedReader reader(source, columns);
  for (masters::CarriedRecord& r : records) {
    reader.read(r);
    source.moveNext();
  }
  masters::CarriedRecord other({"COUNT", "number", "name"});
  other.set("Number", 3.0);
  other.set("Name", "three");
  other.set("Count", 30.0);
  records.push_back(other);
  source.moveFirst();
  masters::CarriedRecord unnamed;
  reader.read(unnamed);
  records.push_back(unnamed);
  EXPECT_EQ(records[0].namesKey(), records[1].namesKey());
  EXPECT_NE(records[0].namesKey(), records[2].namesKey());

  dao::Recordset rs = db.openRecordset("T", dao::RecordsetType::Table);
  masters::RowWriter writer(rs, map);
  for (const masters::CarriedRecord& r : records) writer.write(r, masters::Numbering::Keep, Value());
  writer.write(records[0], masters::Numbering::Append, Value::dbl(58));
  EXPECT_EQ(queryRows(file, "SELECT N, A, B FROM T ORDER BY rowid"),
            (Rows{{1.0, "one", 11.0}, {2.0, "two", Value()}, {3.0, "three", 31.0}, {1.0, "one", 11.0}, {58.0, "one", 11.0}}));

  // A carried value a record lacks, and a field the table lacks: the row is not saved.
  masters::CarriedRecord lacking({"Number", "Name"});
  EXPECT_EQ(errorOf([&] { writer.write(lacking, masters::Numbering::Keep, Value()); }), 3265);
  const masters::RowMap missingField = {masters::CarriedField("Missing", "Name")};
  masters::RowWriter noField(rs, missingField);
  EXPECT_EQ(errorOf([&] { noField.write(records[0], masters::Numbering::Keep, Value()); }), 3265);
  const std::vector<std::string> missingColumn = {"Number", "Missing"};
  masters::CarriedReader noColumn(source, missingColumn);
  EXPECT_EQ(errorOf([&] { noColumn.read(records[0]); }), 3265);
  db.close();
  EXPECT_EQ(queryRows(file, "SELECT count(*) FROM T")[0][0].toLong(), 5);
}

}  // namespace

namespace {

// A stored value as SQL literal text, so that blobs, a NUL inside text, whole numbers
// beyond a double and values SQLite's affinity turns into others go in as they are.
struct Stored {
  const char* literal;
};

// Every value a file may hold in a column, whatever the column declares: blank and
// numeric text of every form, text that only begins with a number, hexadecimal,
// exponents and signs, the edges of the whole numbers, infinities and a NaN (which the
// engine keeps as Null), a NUL inside text,
// text longer than a field, blobs, dates as text and as numbers, yes/no words.
const Stored kStoredValues[] = {
    {"NULL"},          {"''"},           {"'   '"},         {"'abc'"},          {"'12'"},
    {"' 12.5 '"},      {"'\t7'"},        {"'7\t'"},         {"'12abc'"},        {"'0x10'"},
    {"'1e5'"},         {"'+.5e1'"},      {"'-3'"},          {"'+-3'"},          {"'1e'"},
    {"'1e999'"},       {"'-'"},          {"'.'"},           {"'inf'"},          {"'NaN'"},
    {"'0.5'"},         {"'1,5'"},        {"'-0'"},          {"'5.'"},           {"'1 000'"},
    {"'-9223372036854775808'"},          {"'9223372036854775808'"},             {"'9007199254740993'"},
    {"-9223372036854775808"},            {"9223372036854775807"},               {"9007199254740993"},
    {"9223372036854775808.0"},           {"9e999"},         {"-9e999"},         {"9e999 * 0"},      {"2.5"},
    {"3.5"},           {"-2.5"},         {"40000"},         {"-1"},             {"1"},
    {"1e20"},          {"1e308"},        {"0.1"},           {"1.0 / 3"},        {"5000000000"},
    {"1e-5"},          {"1234567.125"},  {"1.5e-300"},      {"'x' || char(0) || 'y'"},
    {"'a' || char(0) || '" "0123456789012345678901234567890123456789012345678901234567890" "'"},
    {"'" "0123456789012345678901234567890123456789012345678901234567890" "'"},
    {"x'3132'"},       {"x'00'"},        {"x''"},          {"'2026-03-01'"},   {"'2026-02-30'"},
    // A blob of 60 bytes that read as text are 30 characters.
    {"CAST(replace(hex(zeroblob(30)), '00', char(233)) AS BLOB)"},
    {"'01/03/2026'"},  {"'46082'"},      {"46082"},         {"46082.5"},        {"-36522"},
    {"'yes'"},         {"'YES'"},        {"' no '"},        {"'true'"},         {"'False'"},
    {"'Y'"},           {"'on'"},         {"'x\x01'"},
    // Numbers into text by their fewest digits; numbers nearer 0 than any double.
    {"1e-60"},         {"1e16"},         {"0.0001"},        {"'1e-400'"},       {"'1e-320'"},
    // The dates the program shows, 1 January 100 to 31 December 9999, at their edges.
    {"-657435"},       {"-657434.5"},    {"-657434"},       {"2958465.5"},      {"2958466"},
    {"20260203"},      {"'20260203'"},
};

// The declared types a source column may have: each field type, and types of no field
// type (untyped, SQLite's own words).
const std::pair<const char*, const char*> kSourceColumns[] = {
    {"B", "BOOLEAN"}, {"S", "SHORT"}, {"L", "LONG"},    {"D", "DOUBLE"},  {"T", "DATETIME"},
    {"X", "TEXT(50)"}, {"M", "LONGTEXT"}, {"U", ""}, {"I", "INTEGER"}, {"N", "NUMERIC"},
};

// A value as a field stores it: its storage class and its bytes, or refused.
using StoredAs = std::vector<std::string>;
const StoredAs kRefused = {"refused"};

// Each value of `key` (the row's K, 1 to `values`) as the table `table` of the file holds
// its field `t`, the values the table does not hold refused.
std::map<double, StoredAs> storedIn(const std::string& file, const std::string& table, const std::string& t,
                                    std::size_t values) {
  std::map<double, StoredAs> out;
  for (std::size_t k = 1; k <= values; ++k) out[static_cast<double>(k)] = kRefused;
  for (const auto& row : queryRows(file, "SELECT K, typeof([" + t + "]), hex([" + t + "]), quote([" + t + "]) FROM " + table))
    out[row[0].toDouble()] = {row[1].toString(), row[2].toString(), row[3].toString()};
  return out;
}

class CarriedValuesTest : public RowCopyTest {};

}  // namespace

// Every value a file may hold, in a column of every declared type, carried into a field of
// every type by the row writer and by statement (a child-row copy and a main-row insert),
// in every locale (CTest runs it under each desktop locale): each path stores the same value of the
// same storage class, or refuses the same rows; the refused rows are counted; and the
// values whose outcome matters are stored as the rule says on both paths.
TEST_F(CarriedValuesTest, EveryValueIsStoredOrRefusedAlikeOnEveryPath) {
  const std::string from = dir.file("values of years.mdb");
  const std::size_t values = std::size(kStoredValues);
  {
    dao::Database db = ws().createDatabase(from, "");
    std::string columns = "K DOUBLE";
    for (const auto& [name, type] : kSourceColumns) columns += std::string(", ") + name + " " + type;
    db.execute("CREATE TABLE Src (" + columns + ")");
    for (std::size_t k = 0; k < values; ++k) {
      std::string row = std::to_string(k + 1);
      for (std::size_t c = 0; c < std::size(kSourceColumns); ++c) row += std::string(", ") + kStoredValues[k].literal;
      db.execute("INSERT INTO Src VALUES (" + row + ")");
    }
    db.close();
  }
  // The last two fields are required, text and a number (0 unless given): a Null, or blank
  // text read as one, is refused there.
  dao::FieldDef required = field("TR", Type::Double);
  required.required = true;
  required.defaultValue = Value::dbl(0);
  dao::FieldDef requiredText = field("TQ", Type::Text, 50);
  requiredText.required = true;
  const std::vector<dao::FieldDef> fields = {field("K", Type::Double),  field("TB", Type::Boolean),
                                             field("TS", Type::Integer), field("TL", Type::Long),
                                             field("TD", Type::Double),  field("TT", Type::Date),
                                             field("TX", Type::Text, 50), field("TM", Type::Memo),
                                             requiredText, required};
  // A table of its own for each field: each source column is copied into all of them in
  // one run of each path.
  std::vector<std::pair<std::string, std::vector<dao::FieldDef>>> tables;
  for (std::size_t f = 1; f < fields.size(); ++f) tables.push_back({"Dst" + fields[f].name, {fields[0], fields[f]}});
  const std::string byStatement = dir.file("by statement.mdb"), byWriter = dir.file("by row writer.mdb");
  makeTables(byStatement, tables);
  makeTables(byWriter, tables);

  // What the rule gives for the values whose outcome matters, from the untyped column, by
  // the value's place in kStoredValues (1 first) and the field.
  const std::string longText = "0123456789012345678901234567890123456789012345678901234567890";
  const std::map<std::pair<std::string, std::string>, StoredAs> expected = {
      {{"' 12.5 '", "TD"}, {"real", "", "12.5"}},              // blanks at either end are passed over
      {{"'12abc'", "TD"}, kRefused},                           // not cut to its numeric prefix
      {{"'12abc'", "TS"}, kRefused},
      {{"'0x10'", "TL"}, kRefused},                            // no hexadecimal
      {{"'+.5e1'", "TD"}, {"real", "", "5.0"}},
      {{"'+-3'", "TD"}, kRefused},
      {{"'1e999'", "TD"}, kRefused},                           // beyond a double
      {{"'inf'", "TD"}, kRefused},
      {{"'0.5'", "TD"}, {"real", "", "0.5"}},                  // the point in every locale
      {{"'1,5'", "TD"}, kRefused},                             // and never a comma
      {{"'9223372036854775808'", "TL"}, kRefused},
      {{"-9223372036854775808", "TX"}, {"text", "", "'-9223372036854775808'"}},  // -2^63 stops nothing
      {{"-9223372036854775808", "TL"}, kRefused},
      {{"-9223372036854775808", "TB"}, {"integer", "", "-1"}},
      {{"9007199254740993", "TX"}, {"text", "", "'9007199254740993'"}},          // 2^53 + 1 whole
      {{"9223372036854775808.0", "TX"}, {"text", "", "'9.223372036854776e+18'"}},
      {{"9e999", "TB"}, kRefused},  // an infinity fits no field, as '1e999' fits none
      {{"9e999", "TS"}, kRefused},
      {{"9e999", "TL"}, kRefused},
      {{"9e999", "TD"}, kRefused},
      {{"9e999", "TT"}, kRefused},
      {{"9e999", "TX"}, kRefused},
      {{"9e999", "TM"}, kRefused},
      {{"9e999", "TQ"}, kRefused},
      {{"9e999", "TR"}, kRefused},
      {{"-9e999", "TB"}, kRefused},
      {{"-9e999", "TS"}, kRefused},
      {{"-9e999", "TL"}, kRefused},
      {{"-9e999", "TD"}, kRefused},
      {{"-9e999", "TT"}, kRefused},
      {{"-9e999", "TX"}, kRefused},
      {{"-9e999", "TM"}, kRefused},
      {{"-9e999", "TQ"}, kRefused},
      {{"-9e999", "TR"}, kRefused},
      {{"9e999 * 0", "TD"}, {"null", "", ""}},                 // a NaN the engine keeps as Null
      {{"9e999 * 0", "TB"}, {"integer", "", "0"}},
      {{"2.5", "TS"}, {"integer", "", "2"}},                   // a half to the even number
      {{"3.5", "TS"}, {"integer", "", "4"}},
      // The fewest digits that read back as the number, with an exponent below 0.0001
      // and from 10^16 on.
      {{"1e308", "TM"}, {"text", "", "'1e+308'"}},
      {{"1e308", "TX"}, {"text", "", "'1e+308'"}},
      {{"1e-60", "TX"}, {"text", "", "'1e-60'"}},
      {{"1.5e-300", "TX"}, {"text", "", "'1.5e-300'"}},
      {{"1e-5", "TX"}, {"text", "", "'1e-05'"}},
      {{"0.0001", "TX"}, {"text", "", "'0.0001'"}},
      {{"1e16", "TX"}, {"text", "", "'1e+16'"}},
      {{"1234567.125", "TX"}, {"text", "", "'1234567.125'"}},
      {{"0.1", "TX"}, {"text", "", "'0.1'"}},
      {{"1.0 / 3", "TX"}, {"text", "", "'0.3333333333333333'"}},
      {{"'x' || char(0) || 'y'", "TX"}, {"text", "780079", ""}},  // a NUL inside text is kept whole
      {{"'a' || char(0) || '" + longText + "'", "TX"}, kRefused},  // longer than the field, after the NUL
      {{"'a' || char(0) || '" + longText + "'", "TM"}, {"text", "", ""}},
      {{"'" + longText + "'", "TX"}, kRefused},
      {{"x'3132'", "TD"}, {"real", "", "12.0"}},               // a blob as the text of its bytes
      {{"x'3132'", "TX"}, {"blob", "3132", ""}},               // which a text field keeps a blob
      {{"x'00'", "TM"}, {"blob", "00", ""}},
      {{"x''", "TM"}, {"blob", "", "X''"}},
      {{"CAST(replace(hex(zeroblob(30)), '00', char(233)) AS BLOB)", "TX"}, kRefused},  // longer than the field in bytes
      {{"CAST(replace(hex(zeroblob(30)), '00', char(233)) AS BLOB)", "TM"}, {"blob", "", ""}},
      {{"'2026-03-01'", "TT"}, kRefused},                      // a date as text is no day number
      {{"'2026-02-30'", "TT"}, kRefused},
      {{"'46082'", "TT"}, {"integer", "", "46082"}},        // a whole day number, as the field's affinity keeps it
      {{"46082.5", "TT"}, {"real", "", "46082.5"}},
      {{"-657435", "TT"}, kRefused},                           // 31 December 99
      {{"-657434.5", "TT"}, {"real", "", "-657434.5"}},         // 1 January 100 at noon
      {{"-657434", "TT"}, {"integer", "", "-657434"}},
      {{"2958465.5", "TT"}, {"real", "", "2958465.5"}},         // 31 December 9999 at noon
      {{"2958466", "TT"}, kRefused},                            // 1 January 10000
      {{"20260203", "TT"}, kRefused},                           // a day in the year 57,370
      {{"'20260203'", "TT"}, kRefused},
      {{"20260203", "TD"}, {"real", "", "20260203.0"}},        // a double field has no such range
      {{"'1e-400'", "TD"}, {"real", "", "0.0"}},                // nearer 0 than any double: 0
      {{"'1e-320'", "TD"}, {"real", "", ""}},                   // the double nearest it
      {{"'YES'", "TB"}, {"integer", "", "-1"}},                // yes/no words, any case, blanks passed over
      {{"' no '", "TB"}, {"integer", "", "0"}},
      {{"'False'", "TB"}, {"integer", "", "0"}},
      {{"'Y'", "TB"}, kRefused},
      {{"'on'", "TB"}, kRefused},
  };
  auto placeOf = [&](const std::string& literal) {
    for (std::size_t k = 0; k < values; ++k)
      if (literal == kStoredValues[k].literal) return static_cast<double>(k + 1);
    ADD_FAILURE() << "no stored value " << literal;
    return 0.0;
  };
  // Compares the parts of a stored value an expectation names (an empty one is not checked).
  auto matches = [](const StoredAs& got, const StoredAs& want) {
    if (want == kRefused || got == kRefused) return got == want;
    for (std::size_t i = 0; i < want.size(); ++i)
      if (!want[i].empty() && got[i] != want[i]) return false;
    return true;
  };

  for (const auto& [s, declared] : kSourceColumns) {
    SCOPED_TRACE(std::string("from ") + s + " (" + declared + ")");
    for (const std::string& file : {byStatement, byWriter}) {
      dao::Database db = ws().openDatabase(file);
      dao::Transaction emptying(db);
      for (const auto& [table, columns] : tables) db.execute("DELETE FROM " + table);
      emptying.commit();
      db.close();
    }
    std::vector<masters::ChildTable> copies;
    std::vector<masters::RowMap> maps;
    for (std::size_t f = 1; f < fields.size(); ++f) {
      const std::string t = fields[f].name;
      copies.push_back({"Dst" + t, "Src", {{"K", ChildColumn::Kind::ClientNumber, {}}, {t, ChildColumn::Kind::MovedFrom, s}}, {"K"}});
      maps.push_back({masters::CarriedField("K"), masters::CarriedField(t, s)});
    }
    std::map<std::string, std::int64_t> leftOut;
    for (const common::RowsLeftOut& l : masters::CopyChildRows(from, byStatement, copies, {"K"},
                                                               masters::ChildSource::LastYear, std::nullopt, std::nullopt))
      leftOut[l.table] += l.rows;

    std::map<std::string, std::int64_t> refused;
    {
      dao::Database source = ws().openDatabase(from);
      dao::Database target = ws().openDatabase(byWriter);
      dao::Transaction writing(target);  // one commit for all the rows
      dao::Recordset read = source.openRecordset("SELECT K, " + masters::CarriedColumnRead(s) + " FROM Src ORDER BY K",
                                                 dao::RecordsetType::ForwardOnly);
      const std::vector<std::string> columns = masters::CarriedColumns(maps[0]);
      masters::CarriedReader reader(read, columns);
      std::vector<dao::Recordset> targets;
      std::vector<masters::RowWriter> writers;
      for (std::size_t i = 0; i < copies.size(); ++i)
        targets.push_back(target.openRecordset(copies[i].target, dao::RecordsetType::Table));
      for (std::size_t i = 0; i < copies.size(); ++i) writers.emplace_back(targets[i], maps[i]);
      for (; !read.eof(); read.moveNext()) {
        masters::CarriedRecord record(columns);
        reader.read(record);
        for (std::size_t i = 0; i < writers.size(); ++i)
          if (errorOf([&] { writers[i].write(record, masters::Numbering::Keep, Value()); }) != 0) ++refused[copies[i].target];
      }
      writing.commit();
      source.close();
      target.close();
    }

    for (std::size_t f = 1; f < fields.size(); ++f) {
      const std::string t = fields[f].name, table = "Dst" + t;
      SCOPED_TRACE("into " + t);
      const std::map<double, StoredAs> written = storedIn(byStatement, table, t, values);
      const std::map<double, StoredAs> writerWrote = storedIn(byWriter, table, t, values);
      EXPECT_EQ(written, writerWrote);
      EXPECT_EQ(leftOut[table], refused[table]);
      if (std::string(s) == "U")
        for (const auto& [at, want] : expected)
          if (at.second == t) {
            const double k = placeOf(at.first);
            EXPECT_PRED2(matches, written.at(k), want) << "by statement: " << at.first;
            EXPECT_PRED2(matches, writerWrote.at(k), want) << "by the row writer: " << at.first;
          }
      std::size_t stored = 0;
      for (const auto& [k, v] : written) stored += v != kRefused;
      EXPECT_EQ(stored + static_cast<std::size_t>(leftOut[table]), values) << "each row present or counted";
      if (fields[f].type != Type::Text && fields[f].type != Type::Memo) {
        for (const auto& [k, v] : written) EXPECT_TRUE(v[0] != "text" && v[0] != "blob") << "row " << k;
      }
    }

    // The main-row statement of the same map: the row writer's rows, or none at all where
    // the row writer refuses one (the import then meets the refusal row by row).
    std::map<std::string, std::map<double, StoredAs>> before;
    for (const auto& copy : copies) before[copy.target] = storedIn(byStatement, copy.target, copy.columns[1].name, values);
    {
      dao::Database db = ws().openDatabase(byStatement);
      dao::Transaction emptying(db);
      for (const auto& copy : copies) db.execute("DELETE FROM " + copy.target);
      emptying.commit();
      db.close();
    }
    {
      dao::Database db = ws().openDatabase(byStatement);
      dao::Attachment source = db.attach(from, masters::kLastYearAlias, dao::OpenMode::Source);
      dao::Transaction run(db);
      for (std::size_t i = 0; i < copies.size(); ++i) {
        SCOPED_TRACE("into " + copies[i].columns[1].name + " by the main-row statement");
        const masters::RowMap map = {{"K", masters::FieldRule::Kind::ClientNumber, "K", {}, {}}, maps[i][1]};
        const bool whole = masters::InsertWholeRows(
            db, {masters::MainRowInsert(db, map, copies[i].target, {masters::kLastYearAlias, "Src", "1", "[Last].[K]"},
                                        masters::Numbering::Keep, 0)});
        EXPECT_EQ(whole, refused[copies[i].target] == 0);
      }
      run.commit();
      db.close();
    }
    for (const auto& copy : copies) {
      const std::map<double, StoredAs> now = storedIn(byStatement, copy.target, copy.columns[1].name, values);
      if (refused[copy.target] == 0) EXPECT_EQ(now, before[copy.target]) << copy.target;
      else
        for (const auto& [k, v] : now) EXPECT_EQ(v, kRefused) << copy.target << ": nothing of a refused step";
    }
  }
  EXPECT_EQ(ws().openDatabaseCount(), 0);
}
