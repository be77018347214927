// The builder operations: create-or-upgrade on a small schema, the system schema, the
// start-up conversions and the repair routines.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "builder/builder.h"
#include "common/settings.h"
#include "support/table_defs.h"
#include "support/temp_dir.h"

using namespace builder;
using namespace builder::dsl;
using testing_support::field;
using testing_support::fieldNames;
using testing_support::indexNames;

namespace {

const std::vector<SchemaCall> kSmall = {
    T("Alpha"),
    F("Name", Text, 20),
    F("Amount", Double),
    F("Count", Integer, 0, fldRequiredZero),
    F("Old", Integer, 0, fldDrop),
    I("NameIndex", "Name"),
    I("MissingIndex", "NoSuchField"),
    T("Beta"),
    F("DCLNO", Double),
    I("NameIndex", "DCLNO"),
};

// Returns true only when the schema run counted no unexpected failures. The count is read while
// the database is still current; the database is then released so the test can open the file
// itself.
bool runSmall(const std::string& path) {
  MakeDatabase(path, false);
  RunSchema(kSmall);
  bool ok = UnexpectedFailures() == 0;
  ReleaseCurrentDatabase();
  return ok;
}

// Opens with no connect string, so this helper is only for files without a password. The system
// database below is opened with `passwordConnect()` instead.
dao::Database openDb(const std::string& path) { return dao::Workspace::defaultWorkspace().openDatabase(path); }

class BuilderTest : public ::testing::Test {
 protected:
  // Closes the shared default workspace so that no database from one test stays open into the
  // next.
  void TearDown() override { dao::Workspace::defaultWorkspace().close(); }
  testing_support::TempDir dir;
  // Depends on `dir` being declared above it: members are built in declaration order, so the
  // temporary folder exists before `dir.file` is called here.
  std::string path = dir.file("Small.mdb");
};

// A first run over a file that does not exist yet. Every table of `kSmall` comes out empty, with
// In Use first although no `F` call names it. `Old` is absent because it carries `fldDrop`.
TEST_F(BuilderTest, NewFileHasEverySchemaTableFieldAndIndex) {
  EXPECT_TRUE(runSmall(path));
  auto db = openDb(path);
  EXPECT_EQ(db.tableNames(), (std::vector<std::string>{"Alpha", "Beta"}));
  auto alpha = db.tableDef("Alpha");
  EXPECT_EQ(fieldNames(alpha), (std::vector<std::string>{"In Use", "Name", "Amount", "Count"}));
  EXPECT_EQ(alpha.field("In Use")->type, dao::Type::Boolean);
  EXPECT_EQ(alpha.field("Name")->size, 20);
  EXPECT_TRUE(alpha.field("Name")->allowZeroLength);
  EXPECT_TRUE(alpha.field("Count")->required);
  // `fldRequiredZero` makes Count both required and defaulting to 0. The upgrade cases rely on
  // this when old rows gain the field.
  EXPECT_EQ(alpha.field("Count")->defaultValue->toDouble(), 0);
  // The index over a missing field is not built, and the schema went on to Beta.
  EXPECT_EQ(indexNames(alpha), (std::vector<std::string>{"NameIndex"}));
  EXPECT_EQ(indexNames(db.tableDef("Beta")), (std::vector<std::string>{"NameIndex"}));
  EXPECT_EQ(db.openRecordset("Alpha", dao::RecordsetType::Table).recordCount(), 0);
}

// Each case prepares an existing file, runs the schema over it and checks the outcome.
struct UpgradeCase {
  const char* what;
  std::function<void(dao::Database&)> prepare;
  std::function<void(dao::Database&)> check;
};

// Each case builds a fresh file in its own folder, alters it through DAO, closes it, then runs the
// schema again. The rerun must still report no unexpected failures before `check` inspects the
// result.
TEST_F(BuilderTest, UpgradeFollowsTheCreateOrUpgradeRule) {
  const std::vector<UpgradeCase> cases = {
      {"second run keeps rows and changes nothing else",
       [](dao::Database& db) {
         db.execute("INSERT INTO Alpha (Name, Amount) VALUES ('Smith', 12.5)");
       },
       [](dao::Database& db) {
         EXPECT_EQ(fieldNames(db.tableDef("Alpha")), (std::vector<std::string>{"In Use", "Name", "Amount", "Count"}));
         auto rs = db.openRecordset("SELECT Name, Amount, Count FROM Alpha");
         ASSERT_FALSE(rs.eof());
         EXPECT_EQ(rs.field("Name").toString(), "Smith");
         EXPECT_EQ(rs.field("Amount").toDouble(), 12.5);
         EXPECT_EQ(rs.field("Count").toDouble(), 0);
       }},
      {"missing fields are appended last; rows get Null, a required field its default",
       [](dao::Database& db) {
         // Recreates Alpha with only In Use and Amount, so the rerun must add Name and Count. The
         // row inserted here is the one that must come back with a Null Name and a Count of 0.
         db.deleteTable("Alpha");
         db.createTable("Alpha", {field("In Use", dao::Type::Boolean), field("Amount", dao::Type::Double)});
         db.execute("INSERT INTO Alpha (Amount) VALUES (3)");
       },
       [](dao::Database& db) {
         // The added fields follow the existing ones in schema order, so Name comes after Amount
         // here, unlike in a new file.
         EXPECT_EQ(fieldNames(db.tableDef("Alpha")), (std::vector<std::string>{"In Use", "Amount", "Name", "Count"}));
         auto rs = db.openRecordset("SELECT Name, Count FROM Alpha");
         EXPECT_TRUE(rs.field("Name").isNull());
         EXPECT_EQ(rs.field("Count").toDouble(), 0);
       }},
      {"a dropped field goes with its data",
       [](dao::Database& db) {
         // Old is put back so that the rerun, seeing `fldDrop`, has a field to remove; the row
         // itself must survive.
         db.appendField("Alpha", field("Old", dao::Type::Integer));
         db.execute("INSERT INTO Alpha (Name, Old) VALUES ('x', 7)");
       },
       [](dao::Database& db) {
         EXPECT_EQ(db.tableDef("Alpha").field("Old"), nullptr);
         EXPECT_EQ(db.openRecordset("SELECT * FROM Alpha").recordCount(), 1);
       }},
      {"a field of another type or size keeps its definition",
       [](dao::Database& db) {
         // Name is made 5 wide and Amount an Integer. The rerun leaves both as found rather than
         // redefining them to match the schema.
         db.deleteTable("Alpha");
         db.createTable("Alpha", {field("In Use", dao::Type::Boolean), field("Name", dao::Type::Text, 5),
                                  field("Amount", dao::Type::Integer)});
       },
       [](dao::Database& db) {
         auto t = db.tableDef("Alpha");
         EXPECT_EQ(t.field("Name")->size, 5);
         EXPECT_EQ(t.field("Amount")->type, dao::Type::Integer);
       }},
      {"a name differing only in case is the same field",
       [](dao::Database& db) {
         db.deleteTable("Alpha");
         // The existing NAME keeps its upper-case spelling, and no second Name field is added
         // beside it.
         db.createTable("Alpha", {field("In Use", dao::Type::Boolean), field("NAME", dao::Type::Text, 20)});
       },
       [](dao::Database& db) {
         EXPECT_EQ(fieldNames(db.tableDef("Alpha")), (std::vector<std::string>{"In Use", "NAME", "Amount", "Count"}));
       }},
      {"an existing table without In Use keeps lacking it",
       [](dao::Database& db) {
         // Beta is recreated without In Use; the rerun does not add it to an existing table.
         db.deleteTable("Beta");
         db.createTable("Beta", {field("DCLNO", dao::Type::Double)});
       },
       [](dao::Database& db) { EXPECT_EQ(fieldNames(db.tableDef("Beta")), (std::vector<std::string>{"DCLNO"})); }},
      {"tables the schema does not name are left alone",
       [](dao::Database& db) {
         db.createTable("Extra", {field("X", dao::Type::Double)});
         db.execute("INSERT INTO Extra (X) VALUES (1)");
       },
       [](dao::Database& db) { EXPECT_EQ(db.openRecordset("SELECT * FROM Extra").recordCount(), 1); }},
  };
  // A separate TempDir per case keeps one case's altered file from feeding the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::TempDir caseDir;
    std::string p = caseDir.file("Case.mdb");
    ASSERT_TRUE(runSmall(p));
    {
      // The database is closed before `runSmall` so that the builder opens the file on its own.
      auto db = openDb(p);
      c.prepare(db);
      db.close();
    }
    EXPECT_TRUE(runSmall(p));
    auto db = openDb(p);
    c.check(db);
    db.close();
  }
}

// The second `MakeDatabase` fails because its folder does not exist. The `MakeTable`/`MakeField`
// calls after it must not land in Small.mdb, the file the first call made current, so Gamma never
// appears there.
TEST_F(BuilderTest, FailedMakeDatabaseLeavesThePreviousDatabaseUntouched) {
  MakeDatabase(path, false);
  MakeTable("Alpha");
  MakeDatabase(dir.file("no such folder/Other.mdb"), false);
  EXPECT_GT(UnexpectedFailures(), 0);
  MakeTable("Gamma");
  MakeField("X", Double, 0, 0);
  ReleaseCurrentDatabase();
  auto db = openDb(path);
  EXPECT_EQ(db.tableNames(), (std::vector<std::string>{"Alpha"}));
}

// A field list is split on commas, and a trailing comma adds no empty field: "A,B," gives the same
// two fields as "A,B". The last argument of `MakeIndex` is 0 here and 1 in the unique rebuild
// below.
TEST_F(BuilderTest, IndexRequestsAcceptTheirFieldListsAndKeepTheOldIndexWhenARebuildFails) {
  MakeDatabase(path, false);
  MakeTable("Alpha");
  MakeField("A", Text, 10, 0);
  MakeField("B", Double, 0, 0);
  MakeIndex("Pair", "A,B", 0, 0);
  MakeIndex("PairComma", "A,B,", 0, 0);
  MakeIndex("Solo", "A", 0, 0);
  ReleaseCurrentDatabase();
  {
    auto db = openDb(path);
    auto t = db.tableDef("Alpha");
    EXPECT_EQ(t.index("Pair")->fields, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(t.index("PairComma")->fields, (std::vector<std::string>{"A", "B"}));
    // Two rows share A = 'same', so a unique index over A cannot be built from this data.
    db.execute("INSERT INTO Alpha (A) VALUES ('same')");
    db.execute("INSERT INTO Alpha (A) VALUES ('same')");
    db.close();
  }
  // A unique rebuild over duplicate values fails: the old index stays.
  MakeDatabase(path, false);
  // Alpha already exists, so this call adds no fields and only reopens the table for the index
  // request that follows.
  MakeTable("Alpha");
  MakeIndex("Solo", "A", 0, 1);
  // Exactly one unexpected failure is counted, and it is the unique rebuild of Solo.
  EXPECT_EQ(UnexpectedFailures(), 1);
  ReleaseCurrentDatabase();
  auto db = openDb(path);
  ASSERT_NE(db.tableDef("Alpha").index("Solo"), nullptr);
  // The old Solo index is still there and still not unique, so the failed rebuild removed nothing.
  EXPECT_FALSE(db.tableDef("Alpha").index("Solo")->unique);
}

// `MakeNewSysDb` both creates the password-protected system database and upgrades an existing one.
// The second half plants an older UserNames and checks what the rerun adds and what it keeps.
TEST_F(BuilderTest, SystemDatabaseIsPasswordProtectedAndUpgradedInPlace) {
  std::string sys = dir.file("SysAdmin2027.mdb");
  EXPECT_TRUE(MakeNewSysDb(sys));
  auto& ws = dao::Workspace::defaultWorkspace();
  try {
    ws.openDatabase(sys, dao::OpenMode::Exclusive);
    ADD_FAILURE() << "opened without the password";
  } catch (const dao::Error& e) {
    // Opening without the connect string must fail with `NotValidPassword`, which shows the file
    // is protected.
    EXPECT_EQ(e.number(), dao::err::NotValidPassword);
  }
  {
    auto db = ws.openDatabase(sys, {dao::OpenMode::Exclusive, common::passwordConnect()});
    EXPECT_EQ(db.tableNames(), (std::vector<std::string>{"DefInvOpt", "UserNames"}));
    auto defInv = db.tableDef("DefInvOpt");
    EXPECT_EQ(fieldNames(defInv), (std::vector<std::string>{"In Use", "UpDateDB", "VerNum"}));
    EXPECT_EQ(defInv.field("UpDateDB")->type, dao::Type::Integer);
    EXPECT_EQ(defInv.field("VerNum")->type, dao::Type::Double);
    auto users = db.tableDef("UserNames");
    EXPECT_EQ(fieldNames(users), (std::vector<std::string>{"In Use", "UserName", "LoggedOn"}));
    EXPECT_EQ(users.field("UserName")->size, 50);
    EXPECT_EQ(users.index("UserNameIndex")->fields, (std::vector<std::string>{"UserName"}));
    // An older edition: no LoggedOn, a narrower UserName and a row.
    db.deleteTable("UserNames");
    db.createTable("UserNames", {field("In Use", dao::Type::Boolean), field("UserName", dao::Type::Text, 30)});
    db.execute("INSERT INTO UserNames (UserName) VALUES ('Anna')");
    db.close();
  }
  // The rerun works on the file in place: the row planted above has to survive it.
  EXPECT_TRUE(MakeNewSysDb(sys));
  auto db = ws.openDatabase(sys, {dao::OpenMode::Exclusive, common::passwordConnect()});
  auto users = db.tableDef("UserNames");
  EXPECT_EQ(fieldNames(users), (std::vector<std::string>{"In Use", "UserName", "LoggedOn"}));
  // The width of 30 is kept rather than widened to the 50 of a new file, following the same rule
  // as the small schema.
  EXPECT_EQ(users.field("UserName")->size, 30);
  EXPECT_NE(users.index("UserNameIndex"), nullptr);
  auto rs = db.openRecordset("SELECT UserName, LoggedOn FROM UserNames");
  EXPECT_EQ(rs.field("UserName").toString(), "Anna");
  // The old row gains LoggedOn, and it reads as false.
  EXPECT_FALSE(rs.field("LoggedOn").toBool());
}

// A file that exists but is not a database makes `MakeNewSysDb` throw `dao::Error` with
// `NotADatabase` instead of returning false.
TEST_F(BuilderTest, SystemDatabaseThatCannotBeReopenedRaisesTheError) {
  std::string sys = dir.file("SysAdmin2027.mdb");
  {
    std::ofstream out(sys, std::ios::binary);
    out << "Standard Jet DB, not this format";
  }
  try {
    MakeNewSysDb(sys);
    ADD_FAILURE() << "no error";
  } catch (const dao::Error& e) {
    EXPECT_EQ(e.number(), dao::err::NotADatabase);
  }
}

}  // namespace
