// Appending several fields at once: all of them in the order given, with their
// properties, or none.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dao/dao.h"
#include "dao_testing.h"

namespace {

using dao::Type;
using dao_testing::errorOf;
using dao_testing::field;
using dao_testing::requiredField;
using dao_testing::scalar;
using testing_support::fieldNames;

// The Clients table starts with one Text(20) Name field and two rows, so each appended field must
// fit rows that already exist.
class AppendFieldsTest : public dao_testing::DaoTest {
 protected:
  void SetUp() override {
    db = create("Fields.mdb");
    db.createTable("Clients", {field("Name", Type::Text, 20)});
    db.execute("INSERT INTO Clients (Name) VALUES ('a'), ('b')");
  }
  dao::Database db;
};

TEST_F(AppendFieldsTest, FieldsAreAppendedInOrderWithTheirProperties) {
  dao::FieldDef code = field("Code", Type::Text, 4);
  code.allowZeroLength = false;
  dao::FieldDef counter = field("Counter", Type::Long);
  counter.attributes = 16;
  // Status is required with a default of 5, so the two existing rows can take it. The four fields
  // must appear in this order after Name.
  db.appendFields("Clients", {requiredField("Status", Type::Integer, 0, dao::Value(5)), code, counter,
                              field("Note", Type::Memo)});
  // An empty list leaves the table unchanged.
  db.appendFields("Clients", {});

  dao::TableDef def = db.tableDef("Clients");
  EXPECT_EQ(fieldNames(def), (std::vector<std::string>{"Name", "Status", "Code", "Counter", "Note"}));
  EXPECT_TRUE(def.field("Status")->required);
  EXPECT_EQ(def.field("Code")->size, 4);
  EXPECT_FALSE(def.field("Code")->allowZeroLength);
  EXPECT_TRUE(def.field("Note")->allowZeroLength);
  EXPECT_EQ(def.field("Counter")->attributes, 16);
  EXPECT_EQ(def.field("Status")->attributes, 0);
  // Both existing rows take Status's default of 5 and have no value for Code.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM Clients WHERE Status = 5 AND Code IS NULL").toLong(), 2);

  // The properties go with the table, and come back with a table of the name made anew.
  db.deleteTable("Clients");
  db.createTable("Clients", {field("Name", Type::Text, 20)});
  db.appendField("Clients", field("Code", Type::Text, 4));
  EXPECT_TRUE(db.tableDef("Clients").field("Code")->allowZeroLength);
}

TEST_F(AppendFieldsTest, WhenOneCannotBeAddedNoneIs) {
  dao::FieldDef code = field("Code", Type::Text, 4);
  code.allowZeroLength = false;
  struct Case {
    const char* what;
    std::vector<dao::FieldDef> fields;
    int expected;
  };
  // Each list starts with a valid Code field, so a failure later in the list shows whether Code
  // was left behind. The expected number is the error the whole call raises.
  const std::vector<Case> cases = {
      {"one the table has, in other letters", {code, field("NAME", Type::Text, 5)}, 3191},
      {"a name the list repeats", {code, field("Extra", Type::Double), field("extra", Type::Long)}, 3191},
      {"one without a name", {code, field("", Type::Double)}, 3000},
      {"a required one without a default while the table holds rows",
       {code, requiredField("Status", Type::Integer)}, 3314},
      {"a default too long for its field while the table holds rows",
       {code, requiredField("Tag", Type::Text, 2, dao::Value("abc"))}, 3000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(errorOf([&] { db.appendFields("Clients", c.fields); }), c.expected);
    // After each failure the table still holds Name alone.
    EXPECT_EQ(fieldNames(db.tableDef("Clients")), std::vector<std::string>{"Name"});
    // Code is appended again on its own. Its allowZeroLength must come back true, proving the
    // false from the failed list was not kept; Code is then dropped so the next case starts the
    // same way.
    db.appendField("Clients", field("Code", Type::Text, 4));
    EXPECT_TRUE(db.tableDef("Clients").field("Code")->allowZeroLength) << "a record of the failed run was left";
    db.deleteField("Clients", "Code");
  }
  // Appending to a table that does not exist raises 3011.
  EXPECT_EQ(errorOf([&] { db.appendFields("Missing", {field("X", Type::Double)}); }), 3011);
}

}  // namespace
