// Table definitions: tables, fields and indexes, their names and types.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "dao/dao.h"
#include "dao_testing.h"

namespace {

using dao::Type;
using dao_testing::countRows;
using dao_testing::errorOf;
using dao_testing::field;
using dao_testing::requiredField;
using dao_testing::scalar;
using testing_support::fieldNames;

// Each test gets a fresh database from SetUp, and the tests work through db.
class SchemaTest : public dao_testing::DaoTest {
 protected:
  void SetUp() override { db = create("Schema.mdb"); }
  dao::Database db;
};

TEST_F(SchemaTest, AwkwardNamesAndEveryTypeWorkAndReadBack) {
  // The names hold spaces, parentheses, a slash, a leading digit and SQL words such as DESC, Date
  // and INT, so every place a name enters SQL must quote it.
  const std::vector<dao::FieldDef> fields = {
      requiredField("ID", Type::Long),
      field("Client Name", Type::Text, 50),
      field("Amount (R)", Type::Double),
      field("In/Out", Type::Boolean),
      field("2ndLine", Type::Text, 10),
      field("DESC", Type::Memo),
      field("Date", Type::Date),
      field("Size", Type::Integer),
      field("INT", Type::Long),
  };
  db.createTable("Order Details", fields);

  dao::TableDef def = db.tableDef("Order Details");
  EXPECT_EQ(def.name, "Order Details");
  ASSERT_EQ(fieldNames(def), (std::vector<std::string>{"ID", "Client Name", "Amount (R)", "In/Out", "2ndLine", "DESC",
                                                       "Date", "Size", "INT"}));
  for (const auto& want : fields) {
    SCOPED_TRACE(want.name);
    const dao::FieldDef* got = def.field(want.name);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->type, want.type);
    // Size is compared only for Text fields, the only type given a size here.
    if (want.type == Type::Text) {
      EXPECT_EQ(got->size, want.size);
    }
    EXPECT_EQ(got->required, want.required);
  }
  EXPECT_NE(def.field("client name"), nullptr) << "field names match without regard to case";

  // The second index reuses the field name DESC as its own name and covers INT, so index and field
  // names must not clash.
  db.createIndex("Order Details", {"By Date (Size)", {"Date", "Size"}, false, false});
  db.createIndex("Order Details", {"DESC", {"INT"}, false, false});
  db.appendField("Order Details", field("Group", Type::Text, 5));

  dao::Recordset rs = db.openRecordset("Order Details", dao::RecordsetType::Table);
  rs.addNew();
  rs.setField("ID", 1);
  // The quote and semicolon must be stored as plain data, which the read-back checks below
  // confirm.
  rs.setField("Client Name", "O'Brien; DROP TABLE x");
  rs.setField("Amount (R)", 12.5);
  rs.setField("In/Out", true);
  rs.setField("2ndLine", "line");
  rs.setField("DESC", "long text");
  rs.setField("Date", dao::Value::date(46082));
  rs.setField("Size", 7);
  rs.setField("INT", 8);
  rs.setField("Group", "g");
  rs.update();
  rs.setIndex("By Date (Size)");
  // The seek gives one value for each field of the two-field index, in the order the index lists
  // them.
  rs.seek("=", {dao::Value::date(46082), 7});
  ASSERT_FALSE(rs.noMatch());
  EXPECT_EQ(rs.field("Client Name").toString(), "O'Brien; DROP TABLE x");

  // The single row gives 12.5 + 7 + 8 = 27.5.
  EXPECT_EQ(scalar(db, "SELECT [Amount (R)] + [Size] + [INT] FROM [Order Details] WHERE [2ndLine] = 'line'").toDouble(),
            27.5);
  // "long text" joined with the appended field's "g" gives "long textg".
  EXPECT_EQ(scalar(db, "SELECT [DESC] || [Group] FROM [Order Details]").toString(), "long textg");

  // The index DESC over INT is deleted before the field INT, and the field list afterwards must
  // keep its order minus the deleted fields.
  db.deleteField("Order Details", "In/Out");
  db.deleteIndex("Order Details", "DESC");
  db.deleteField("Order Details", "INT");
  def = db.tableDef("Order Details");
  EXPECT_EQ(fieldNames(def), (std::vector<std::string>{"ID", "Client Name", "Amount (R)", "2ndLine", "DESC", "Date",
                                                       "Size", "Group"}));
  // The row written before the deletions must survive them unchanged.
  EXPECT_EQ(scalar(db, "SELECT [Client Name] FROM [Order Details]").toString(), "O'Brien; DROP TABLE x");
}

TEST_F(SchemaTest, DefinitionErrorsCarryTheirNumbers) {
  db.createTable("Clients", {field("Name", Type::Text, 20), field("No", Type::Long)});
  db.createIndex("Clients", {"NameIndex", {"Name"}, false, false});
  db.createTable("Other", {field("Code", Type::Text, 5)});

  struct Case {
    const char* what;
    std::function<void()> action;
    int expected;
  };
  // Each case must fail with its own error number, and none of them may change the schema, which
  // the checks after the loop confirm.
  const std::vector<Case> cases = {
      {"create a table that exists", [&] { db.createTable("Clients", {field("X", Type::Long)}); }, 3010},
      {"create a table that exists in other letters", [&] { db.createTable("CLIENTS", {field("X", Type::Long)}); },
       3010},
      {"append a field that exists", [&] { db.appendField("Clients", field("name", Type::Text, 5)); }, 3191},
      {"delete a missing field", [&] { db.deleteField("Clients", "Missing"); }, 3265},
      {"delete a missing index", [&] { db.deleteIndex("Clients", "Missing"); }, 3265},
      {"delete another table's index", [&] { db.deleteIndex("Other", "NameIndex"); }, 3265},
      {"index a missing field", [&] { db.createIndex("Clients", {"Bad", {"Missing"}, false, false}); }, 3265},
      {"read a missing table", [&] { db.tableDef("Missing"); }, 3011},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(errorOf(c.action), c.expected);
  }
  // After every failure Clients still has its original two fields and its index.
  EXPECT_EQ(fieldNames(db.tableDef("Clients")), (std::vector<std::string>{"Name", "No"}));
  EXPECT_NE(db.tableDef("Clients").index("NameIndex"), nullptr);
}

// A table made with its indexes in one step is the table createTable and createIndex make
// one after the other; a step that cannot be made whole makes nothing.
TEST_F(SchemaTest, ATableMadeWithItsIndexesInOneStep) {
  const std::vector<dao::FieldDef> fields = {requiredField("No", Type::Long), field("Client Name", Type::Text, 30),
                                             field("Date", Type::Date)};
  const std::vector<dao::IndexDef> indexes = {{"PrimaryKey", {"no"}, true, true},
                                              {"By Name and Date", {"CLIENT NAME", "Date"}, false, false}};
  db.createTable("One By One", fields);
  for (const auto& index : indexes) db.createIndex("One By One", index);
  db.createTable("Together", fields, indexes);
  const dao::TableDef oneByOne = db.tableDef("One By One"), together = db.tableDef("Together");
  EXPECT_EQ(fieldNames(together), fieldNames(oneByOne));
  ASSERT_EQ(together.indexes.size(), oneByOne.indexes.size());
  for (std::size_t i = 0; i < together.indexes.size(); ++i) {
    SCOPED_TRACE(together.indexes[i].name);
    EXPECT_EQ(together.indexes[i].name, oneByOne.indexes[i].name);
    EXPECT_EQ(together.indexes[i].fields, oneByOne.indexes[i].fields);
    EXPECT_EQ(together.indexes[i].unique, oneByOne.indexes[i].unique);
  }
  EXPECT_EQ(together.index("By Name and Date")->fields, (std::vector<std::string>{"Client Name", "Date"}));

  struct Case {
    const char* what;
    std::vector<dao::IndexDef> indexes;
    int expected;
  };
  // Each failing case must leave no table Failed behind, whichever index in the list is at fault.
  const std::vector<Case> cases = {
      {"an index over a missing field", {{"Ok", {"No"}}, {"Bad", {"No", "Missing"}}}, 3265},
      {"two indexes of one name", {{"Twice", {"No"}}, {"TWICE", {"Date"}}}, 3375},
      {"an index without a name", {{"", {"No"}}}, 3000},
      {"an index without fields", {{"Empty", {}}}, 3265},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(errorOf([&] { db.createTable("Failed", fields, c.indexes); }), c.expected);
    EXPECT_FALSE(db.hasTable("Failed"));
  }
  // Creating an existing table under another case of the name fails even when its indexes are
  // given in the same call.
  EXPECT_EQ(errorOf([&] { db.createTable("together", fields, indexes); }), 3010);
}

// Two tables each get an index named DCLNOIndex, over different fields.
TEST_F(SchemaTest, IndexNamesBelongToTheirTable) {
  db.createTable("Personal", {field("ClientNo", Type::Long), field("Name", Type::Text, 20)});
  db.createTable("Trusts", {field("Name", Type::Text, 20), field("ClientNo", Type::Long)});
  db.createIndex("Personal", {"DCLNOIndex", {"ClientNo"}, false, false});
  db.createIndex("Trusts", {"DCLNOIndex", {"Name"}, false, false});
  for (const char* table : {"Personal", "Trusts"}) {
    db.execute(std::string("INSERT INTO ") + table + " (ClientNo, Name) VALUES (2, 'a'), (1, 'b')");
  }

  // Personal is ordered by ClientNo, so row (1, 'b') comes first; Trusts is ordered by Name, so
  // 'a' comes first.
  for (auto [table, firstName] : {std::pair{"Personal", "b"}, std::pair{"Trusts", "a"}}) {
    SCOPED_TRACE(table);
    dao::Recordset rs = db.openRecordset(table, dao::RecordsetType::Table);
    rs.setIndex("DCLNOIndex");
    rs.moveFirst();
    EXPECT_EQ(rs.field("Name").toString(), firstName);
  }

  // Deleting the index from Personal must leave the Trusts index of the same name with its own
  // field.
  db.deleteIndex("Personal", "DCLNOIndex");
  EXPECT_EQ(db.tableDef("Personal").index("DCLNOIndex"), nullptr);
  dao::TableDef trusts = db.tableDef("Trusts");
  const dao::IndexDef* kept = trusts.index("DCLNOIndex");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->fields, std::vector<std::string>{"Name"});
}

TEST_F(SchemaTest, DeletingAFieldKeepsRowsTypesAndOtherIndexes) {
  db.createTable("Clients", {requiredField("No", Type::Long), field("Name", Type::Text, 30), field("Gone", Type::Double),
                             field("Born", Type::Date)});
  db.createIndex("Clients", {"PrimaryKey", {"No"}, true, true});
  db.createIndex("Clients", {"NameIndex", {"Name"}, false, false});
  db.execute("INSERT INTO Clients (No, Name, Gone, Born) VALUES (1, 'Smith', 1.5, 46082), (2, 'Jones', 2.5, NULL)");

  // Dropping a field must keep rows, field sizes, required flags, types and both indexes.
  db.deleteField("Clients", "Gone");

  dao::TableDef def = db.tableDef("Clients");
  EXPECT_EQ(fieldNames(def), (std::vector<std::string>{"No", "Name", "Born"}));
  ASSERT_NE(def.field("Name"), nullptr);
  EXPECT_EQ(def.field("Name")->size, 30);
  EXPECT_TRUE(def.field("No")->required);
  EXPECT_EQ(def.field("Born")->type, Type::Date);
  ASSERT_NE(def.index("PrimaryKey"), nullptr);
  EXPECT_TRUE(def.index("PrimaryKey")->unique);
  EXPECT_NE(def.index("NameIndex"), nullptr);
  EXPECT_EQ(countRows(db, "Clients"), 2);
  EXPECT_EQ(scalar(db, "SELECT Born FROM Clients WHERE No = 1").toDouble(), 46082);
  // The duplicate No = 1 is left out instead of raising an error, and rowsLeftOut counts it.
  dao::ExecResult again = db.execute("INSERT INTO Clients (No, Name) VALUES (1, 'Again')");
  EXPECT_EQ(again.rowsLeftOut, 1) << "the primary key still refuses a duplicate";
  EXPECT_EQ(countRows(db, "Clients"), 2);
}

TEST_F(SchemaTest, RequiredFieldAddedLaterGivesExistingRowsItsDefault) {
  db.createTable("Clients", {field("Name", Type::Text, 20)});
  db.execute("INSERT INTO Clients (Name) VALUES ('a'), ('b'), ('c')");

  // The last argument is the default given to the three existing rows, which a required field
  // added later needs.
  db.appendField("Clients", requiredField("Status", Type::Integer, 0, dao::Value(5)));
  db.appendField("Clients", requiredField("Code", Type::Text, 4, dao::Value("N")));
  db.appendField("Clients", field("Note", Type::Text, 10));

  // All three existing rows take the defaults, while the optional Note stays NULL.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM Clients WHERE Status = 5 AND Code = 'N' AND Note IS NULL").toLong(), 3);
  dao::TableDef def = db.tableDef("Clients");
  EXPECT_TRUE(def.field("Status")->required);
  EXPECT_EQ(def.field("Status")->type, Type::Integer);
  EXPECT_EQ(def.field("Code")->size, 4);

  dao::Recordset rs = db.openRecordset("Clients", dao::RecordsetType::Table);
  rs.addNew();
  rs.setField("Name", "d");
  // The new row sets only Name, so Status and Code come from their defaults, giving "5N".
  rs.update();  // the defaults fill the required fields
  EXPECT_EQ(scalar(db, "SELECT Status || Code FROM Clients WHERE Name = 'd'").toString(), "5N");
}

TEST_F(SchemaTest, TypesReadBackFromATableMadeBySql) {
  // Type names written in SQL must map back to the layer's types, e.g. SHORT to Integer and
  // DATETIME to Date, with the size 30 kept for TEXT(30).
  db.execute(
      "CREATE TABLE Made (T TEXT(30), S SHORT, D DOUBLE, W DATETIME, B BOOLEAN, M MEMO)");
  dao::TableDef def = db.tableDef("Made");
  struct Case {
    const char* name;
    Type type;
    int size;
  };
  for (const Case& c : {Case{"T", Type::Text, 30}, Case{"S", Type::Integer, 0}, Case{"D", Type::Double, 0},
                        Case{"W", Type::Date, 0}, Case{"B", Type::Boolean, 0}, Case{"M", Type::Memo, 0}}) {
    SCOPED_TRACE(c.name);
    const dao::FieldDef* f = def.field(c.name);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->type, c.type);
    if (c.type == Type::Text) {
      EXPECT_EQ(f->size, c.size);
    }
  }
}

TEST_F(SchemaTest, ListingsLeaveOutTheLayersOwnTables) {
  db.close();
  // The database is reopened with a connect string that carries a password, and the listings must
  // still show only the two tables made by the test.
  db = ws().createDatabase(file("Secret.mdb"), dao_testing::kLocale + ";pwd=vorp");
  db.createTable("Users", {field("Name", Type::Text, 20)});
  db.createTable("Options", {field("Value", Type::Long)});

  std::vector<std::string> names = db.tableNames();
  // The names are sorted because the order of the listing is not what is checked here.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Options", "Users"}));
  // The table lookup ignores the case of the name.
  EXPECT_TRUE(db.hasTable("users"));
  EXPECT_FALSE(db.hasTable("Missing"));

  db.deleteTable("Options");
  // After the deletion the listing holds only Users.
  EXPECT_EQ(db.tableNames(), std::vector<std::string>{"Users"});
  EXPECT_FALSE(db.hasTable("Options"));
}

}  // namespace
