// The builder operations: create-or-upgrade on a small schema, the system schema, the
// start-up conversions and the repair routines.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "builder/builder.h"
#include "builder/conversions.h"
#include "common/dates.h"
#include "common/settings.h"
#include "support/table_defs.h"
#include "support/temp_dir.h"

using namespace builder;
using namespace builder::dsl;
using dao::Value;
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

bool runSmall(const std::string& path) {
  MakeDatabase(path, false);
  RunSchema(kSmall);
  bool ok = UnexpectedFailures() == 0;
  ReleaseCurrentDatabase();
  return ok;
}

dao::Database openDb(const std::string& path) { return dao::Workspace::defaultWorkspace().openDatabase(path); }

class BuilderTest : public ::testing::Test {
 protected:
  void TearDown() override { dao::Workspace::defaultWorkspace().close(); }
  testing_support::TempDir dir;
  std::string path = dir.file("Small.mdb");
};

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
         db.deleteTable("Alpha");
         db.createTable("Alpha", {field("In Use", dao::Type::Boolean), field("Amount", dao::Type::Double)});
         db.execute("INSERT INTO Alpha (Amount) VALUES (3)");
       },
       [](dao::Database& db) {
         EXPECT_EQ(fieldNames(db.tableDef("Alpha")), (std::vector<std::string>{"In Use", "Amount", "Name", "Count"}));
         auto rs = db.openRecordset("SELECT Name, Count FROM Alpha");
         EXPECT_TRUE(rs.field("Name").isNull());
         EXPECT_EQ(rs.field("Count").toDouble(), 0);
       }},
      {"a dropped field goes with its data",
       [](dao::Database& db) {
         db.appendField("Alpha", field("Old", dao::Type::Integer));
         db.execute("INSERT INTO Alpha (Name, Old) VALUES ('x', 7)");
       },
       [](dao::Database& db) {
         EXPECT_EQ(db.tableDef("Alpha").field("Old"), nullptr);
         EXPECT_EQ(db.openRecordset("SELECT * FROM Alpha").recordCount(), 1);
       }},
      {"a field of another type or size keeps its definition",
       [](dao::Database& db) {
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
         db.createTable("Alpha", {field("In Use", dao::Type::Boolean), field("NAME", dao::Type::Text, 20)});
       },
       [](dao::Database& db) {
         EXPECT_EQ(fieldNames(db.tableDef("Alpha")), (std::vector<std::string>{"In Use", "NAME", "Amount", "Count"}));
       }},
      {"an existing table without In Use keeps lacking it",
       [](dao::Database& db) {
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::TempDir caseDir;
    std::string p = caseDir.file("Case.mdb");
    ASSERT_TRUE(runSmall(p));
    {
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
    db.execute("INSERT INTO Alpha (A) VALUES ('same')");
    db.execute("INSERT INTO Alpha (A) VALUES ('same')");
    db.close();
  }
  // A unique rebuild over duplicate values fails: the old index stays.
  MakeDatabase(path, false);
  MakeTable("Alpha");
  MakeIndex("Solo", "A", 0, 1);
  EXPECT_EQ(UnexpectedFailures(), 1);
  ReleaseCurrentDatabase();
  auto db = openDb(path);
  ASSERT_NE(db.tableDef("Alpha").index("Solo"), nullptr);
  EXPECT_FALSE(db.tableDef("Alpha").index("Solo")->unique);
}

TEST_F(BuilderTest, SystemDatabaseIsPasswordProtectedAndUpgradedInPlace) {
  std::string sys = dir.file("SysAdmin2027.mdb");
  EXPECT_TRUE(MakeNewSysDb(sys));
  auto& ws = dao::Workspace::defaultWorkspace();
  try {
    ws.openDatabase(sys, true);
    ADD_FAILURE() << "opened without the password";
  } catch (const dao::Error& e) {
    EXPECT_EQ(e.number(), dao::err::NotValidPassword);
  }
  {
    auto db = ws.openDatabase(sys, true, false, common::passwordConnect());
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
  EXPECT_TRUE(MakeNewSysDb(sys));
  auto db = ws.openDatabase(sys, true, false, common::passwordConnect());
  auto users = db.tableDef("UserNames");
  EXPECT_EQ(fieldNames(users), (std::vector<std::string>{"In Use", "UserName", "LoggedOn"}));
  EXPECT_EQ(users.field("UserName")->size, 30);
  EXPECT_NE(users.index("UserNameIndex"), nullptr);
  auto rs = db.openRecordset("SELECT UserName, LoggedOn FROM UserNames");
  EXPECT_EQ(rs.field("UserName").toString(), "Anna");
  EXPECT_FALSE(rs.field("LoggedOn").toBool());
}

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

// ---------------------------------------------------------------- the fund contribution conversion

void makeFundTables(const std::string& path) {
  auto db = dao::Workspace::defaultWorkspace().createDatabase(path, ";LANGID=0x0409;CP=1252;COUNTRY=0");
  const std::pair<const char*, std::pair<const char*, const char*>> tables[] = {
      {"PFCC", {"Pension fund (current contributions)", "Pension fund (total contributions)"}},
      {"ProvFund4003", {"Current Provident Fund contributions", "Total Provident Fund contributions"}},
      {"RACC", {"Current R/A Fund contributions", "Total R/A Fund contributions"}},
  };
  for (auto& [table, names] : tables) {
    db.createTable(table, {field("In Use", dao::Type::Boolean), field("DCLNO", dao::Type::Double),
                           field(names.first, dao::Type::Text, 60), field("Taxpayer contrib", dao::Type::Double),
                           field(names.second, dao::Type::Text, 60), field("Employer contrib", dao::Type::Double),
                           field("Total contrib", dao::Type::Double)});
  }
  db.close();
}

struct FundRow {
  Value oldDescription, newDescription, taxpayer, total;
};

void addFundRow(dao::Database& db, const std::string& table, const FundRow& r) {
  auto rs = db.openRecordset(table, dao::RecordsetType::Table);
  rs.addNew();
  rs.setField("DCLNO", 1.0);
  rs.setField(rs.fieldName(2), r.oldDescription);
  rs.setField("Taxpayer contrib", r.taxpayer);
  rs.setField(rs.fieldName(4), r.newDescription);
  rs.setField("Total contrib", r.total);
  rs.update();
}

std::vector<FundRow> readFundRows(dao::Database& db, const std::string& table) {
  std::vector<FundRow> rows;
  auto rs = db.openRecordset(table, dao::RecordsetType::Table);
  for (; !rs.eof(); rs.moveNext())
    rows.push_back({rs.field(2), rs.field(4), rs.field("Taxpayer contrib"), rs.field("Total contrib")});
  return rows;
}

TEST_F(BuilderTest, FundContributionConversionMovesOldContentsRowByRow) {
  makeFundTables(path);
  // before → after
  const std::vector<std::pair<FundRow, FundRow>> rows = {
      {{Value(), "kept", 1500.0, 200.0}, {Value(), "kept", 0.0, 1500.0}},
      {{"", "x", 0.0, 5.0}, {"", "", 0.0, 5.0}},
      {{"Fund A", Value(), -10.0, 7.0}, {"Fund A", "Fund A", -10.0, 7.0}},
      {{"Fund B", Value(), Value(), Value()}, {"Fund B", "Fund B", Value(), Value()}},
  };
  {
    auto db = openDb(path);
    for (auto& [before, after] : rows) {
      addFundRow(db, "PFCC", before);
      addFundRow(db, "RACC", before);
    }
    db.close();
  }
  ConvertFundContributions(path);
  ConvertFundContributions(path);  // a second run changes nothing further
  auto db = openDb(path);
  for (const char* table : {"PFCC", "RACC"}) {
    SCOPED_TRACE(table);
    auto got = readFundRows(db, table);
    ASSERT_EQ(got.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& want = rows[i].second;
      EXPECT_EQ(got[i].oldDescription, want.oldDescription);
      EXPECT_EQ(got[i].newDescription, want.newDescription);
      EXPECT_EQ(got[i].taxpayer, want.taxpayer);
      EXPECT_EQ(got[i].total, want.total);
    }
  }
  // The empty ProvFund4003 between them did not stop RACC.
  EXPECT_TRUE(readFundRows(db, "ProvFund4003").empty());
}

TEST_F(BuilderTest, FundContributionConversionSkipsOnlyAnEmptyTable) {
  makeFundTables(path);
  {
    auto db = openDb(path);
    addFundRow(db, "ProvFund4003", {"Old", Value(), 100.0, Value()});
    db.close();
  }
  ConvertFundContributions(path);  // PFCC is empty
  auto db = openDb(path);
  auto got = readFundRows(db, "ProvFund4003");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].newDescription.toString(), "Old");
  EXPECT_EQ(got[0].total.toDouble(), 100);
}

TEST_F(BuilderTest, BlankHeaderAndFooterRowIsAddedOnlyToAnEmptyTable) {
  {
    auto db = dao::Workspace::defaultWorkspace().createDatabase(path, "");
    std::vector<dao::FieldDef> fields{field("In Use", dao::Type::Boolean)};
    for (const char* f : {"HEADERV0", "HEADERV1", "HEADERV2", "HEADERV3", "footv0", "footv1", "footv2", "footv3"})
      fields.push_back(field(f, dao::Type::Text, 80));
    db.createTable("HeadFoot", fields);
    db.close();
  }
  AddBlankHeadFoot(path);
  AddBlankHeadFoot(path);
  auto db = openDb(path);
  auto rs = db.openRecordset("HeadFoot", dao::RecordsetType::Table);
  EXPECT_EQ(rs.recordCount(), 1);
  EXPECT_EQ(rs.field("HEADERV0"), Value(""));
  EXPECT_EQ(rs.field("footv3"), Value(""));
}

// ---------------------------------------------------------------- repair routines

TEST_F(BuilderTest, NullToZeroRepairTouchesOnlyNullRows) {
  {
    auto db = dao::Workspace::defaultWorkspace().createDatabase(path, "");
    db.createTable("Qarn2027", {field("In Use", dao::Type::Boolean), field("DCLNO", dao::Type::Double),
                                field("Employer4475", dao::Type::Double)});
    db.execute("INSERT INTO Qarn2027 (DCLNO, Employer4475) VALUES (1, NULL), (2, 5), (3, 0), (4, NULL)");
    db.close();
  }
  FixNullEmployer4475(path);
  auto db = openDb(path);
  auto rs = db.openRecordset("SELECT Employer4475 FROM Qarn2027 ORDER BY DCLNO");
  std::vector<double> got;
  for (; !rs.eof(); rs.moveNext()) {
    ASSERT_FALSE(rs.field(0).isNull());
    got.push_back(rs.field(0).toDouble());
  }
  EXPECT_EQ(got, (std::vector<double>{0, 5, 0, 0}));
  db.close();
  // An empty table, and a table without the field, as the repair meets them.
  testing_support::TempDir other;
  std::string p = other.file("Empty.mdb");
  {
    auto e = dao::Workspace::defaultWorkspace().createDatabase(p, "");
    e.createTable("Qarn2027", {field("In Use", dao::Type::Boolean), field("Employer4475", dao::Type::Double)});
    e.createTable("Qarn2027Cont", {field("In Use", dao::Type::Boolean), field("DCLNO", dao::Type::Double)});
    e.execute("INSERT INTO Qarn2027Cont (DCLNO) VALUES (1)");
    e.close();
  }
  EXPECT_NO_THROW(FixNullEmployer4475(p));
  EXPECT_THROW(FixNullLocDivTaxFree(p), dao::Error);
}

TEST_F(BuilderTest, TrustTrackingResetEmptiesTheTrackingFieldsOfTrustsWithoutProvisionalTax) {
  {
    auto db = dao::Workspace::defaultWorkspace().createDatabase(path, "");
    db.createTable("TRUSTDetails",
                   {field("In Use", dao::Type::Boolean), field("TDCLNO", dao::Type::Double),
                    field("TrustsSARSOffice", dao::Type::Text, 5), field("ProvTaxPaidTrusts1", dao::Type::Double),
                    field("ProvTaxPaidTrusts2", dao::Type::Double), field("ProvTaxPaidTrusts3", dao::Type::Double),
                    field("PE1ShowTrusts", dao::Type::Double), field("PE2ShowTrusts", dao::Type::Double),
                    field("PE3ShowTrusts", dao::Type::Double)});
    // The rest of the tracking fields, by their types.
    const std::pair<const char*, dao::Type> rest[] = {
        {"IRP6ReceivedTrusts1Date", dao::Type::Date}, {"IRP6ReceivedTrusts2Date", dao::Type::Date},
        {"IRP6ReceivedTrustsCHK1", dao::Type::Integer}, {"IRP6ReceivedTrustsCHK2", dao::Type::Integer},
        {"IRP6TrustsSubmitted1Date", dao::Type::Date}, {"IRP6TrustsSubmitted2Date", dao::Type::Date},
        {"IRP6TrustsSubmitted3Date", dao::Type::Date}, {"IRP6TrustsSubmittedCHK1", dao::Type::Integer},
        {"IRP6TrustsSubmittedCHK2", dao::Type::Integer}, {"IRP6TrustsSubmittedCHK3", dao::Type::Integer},
        {"IT12TrustsReceivedDate", dao::Type::Date}, {"IT12TrustsReceivedCHK1", dao::Type::Integer},
        {"IT12TrustsSubmittedDate", dao::Type::Date}, {"IT12TrustsSubmittedCHK1", dao::Type::Integer},
        {"IT12TrustsRecAckDate", dao::Type::Date}, {"IT12TrustsRecAckCHK1", dao::Type::Integer},
        {"IT12TrustsWaiting", dao::Type::Text}, {"IT12trustsExtensionAppliedCHK1", dao::Type::Integer},
        {"IT12TrustsExtensionGrantedCHK1", dao::Type::Integer}, {"AssExtTrustsAppliedDate", dao::Type::Date},
        {"AssExtTrustsGrantedDate", dao::Type::Date}, {"AssesExtTrustsReason", dao::Type::Text},
        {"AssBackTrustsFromSARSDate", dao::Type::Date}, {"AssBackTrustsFromSARSCHK1", dao::Type::Integer},
        {"RefundTrustsPayRecDate", dao::Type::Date}, {"RefundTrustsPayRecCHK1", dao::Type::Integer},
        {"RefundTrustsPayRec", dao::Type::Double}, {"ObjectTrustsLodgedDate", dao::Type::Date},
        {"ObjectTrustsLodgedCHK1", dao::Type::Integer}, {"ObjectTrustsLodged", dao::Type::Text},
        {"RecObjectTrustsLodgedDate", dao::Type::Date}, {"RecObjectTrustsLodgedCHK1", dao::Type::Integer},
        {"ServTrustsReqNo", dao::Type::Text}, {"RecObjectTrustsLodged", dao::Type::Text},
        {"ObjectTrustsResolvedDate", dao::Type::Date}, {"ObjectTrustsResolvedCHK1", dao::Type::Integer},
        {"ObjectTrustsResolved", dao::Type::Text}, {"TrustsFinsSignedDate", dao::Type::Date},
        {"TrustsFinsSignedCHK1", dao::Type::Integer}, {"TrustsFinsSigned", dao::Type::Text},
        {"QVSTrustsNote", dao::Type::Memo},
    };
    for (auto& [name, type] : rest) db.appendField("TRUSTDetails", field(name, type, type == dao::Type::Text ? 180 : 0));
    db.execute(
        "INSERT INTO TRUSTDetails (TDCLNO, TrustsSARSOffice, ProvTaxPaidTrusts1, IT12TrustsSubmittedDate, "
        "QVSTrustsNote, IRP6ReceivedTrustsCHK1) VALUES (1, 'PTA', NULL, 46100, 'a note', 1), "
        "(2, 'JHB', 0, NULL, NULL, NULL)");
    db.close();
  }
  ResetTrustTracking(path);
  auto db = openDb(path);
  auto rs = db.openRecordset("SELECT * FROM TRUSTDetails ORDER BY TDCLNO");
  EXPECT_EQ(rs.field("TrustsSARSOffice"), Value(""));
  EXPECT_EQ(rs.field("QVSTrustsNote"), Value(""));
  EXPECT_EQ(rs.field("IT12TrustsSubmittedDate").toDouble(), common::NoDate);
  EXPECT_EQ(rs.field("IT12TrustsSubmittedDate").toDouble(), dao::dateSerial(1800, 1, 1));
  EXPECT_EQ(rs.field("ProvTaxPaidTrusts1").toDouble(), 0);
  EXPECT_EQ(rs.field("IRP6ReceivedTrustsCHK1").toDouble(), 0);
  EXPECT_EQ(rs.field("RefundTrustsPayRec").toDouble(), 0);
  rs.moveNext();  // ProvTaxPaidTrusts1 of 0: left as it was
  EXPECT_EQ(rs.field("TrustsSARSOffice"), Value("JHB"));
  EXPECT_TRUE(rs.field("IT12TrustsSubmittedDate").isNull());
}

}  // namespace
