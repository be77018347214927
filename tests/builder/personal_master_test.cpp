// The personal master database as the master build creates it and as it brings an
// older file up to date.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "builder/builder.h"
#include "builder/schema.h"
#include "dao/dao.h"
#include "support/table_defs.h"
#include "support/temp_dir.h"

namespace {

using builder::SchemaCall;
using testing_support::field;
using testing_support::fieldNames;

// Locale argument handed to createDatabase when the upgrade test makes its own older file;
// MakeNewDb is never given it here.
constexpr const char* kLocale = ";LANGID=0x0409;CP=1252;COUNTRY=0";

// Returns a lower-cased copy so table, field and index names can be compared without regard to
// case. The cast to unsigned char keeps std::tolower defined for bytes above 127.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The calls of the whole personal schema, grouped by table.
struct TableCalls {
  // Pointers into the lists that builder::schemas returns, not copies, kept in the order the calls
  // appear.
  std::vector<const SchemaCall*> fields;
  std::vector<const SchemaCall*> indexes;
};
// Walks the base list and then the extended list with one running table name. Each Field or Index
// call goes to the last Table call seen, even across the two lists. A call before any Table call
// files under the empty name, and a table named twice merges into one entry. Any kind other than
// Table or Field counts as an index.
std::map<std::string, TableCalls> personalCallsByTable() {
  std::map<std::string, TableCalls> byTable;
  std::string current;
  for (const auto* list : {&builder::schemas::personalMaster(), &builder::schemas::personalMasterExtended()}) {
    for (const auto& call : *list) {
      if (call.kind == SchemaCall::Table) current = call.name;
      else if (call.kind == SchemaCall::Field) byTable[current].fields.push_back(&call);
      else byTable[current].indexes.push_back(&call);
    }
  }
  return byTable;
}

// The fields a new table gets from its calls: In Use first, then each listed field once;
// dropped names are no fields.
std::vector<std::string> expectedNewFields(const TableCalls& calls) {
  // In Use always comes first, whether or not the calls list it.
  std::vector<std::string> names{"In Use"};
  for (const auto* f : calls.fields) {
    // Only the drop call itself is skipped here.
    if (f->option == builder::fldDrop) continue;
    // Matching is exact, so "Name" and "name" would both be kept. A repeated spelling keeps its
    // first place.
    if (std::find(names.begin(), names.end(), f->name) == names.end()) names.push_back(f->name);
  }
  return names;
}

// TearDown closes the default workspace, so no handle that the builder or the test opened stays on
// the files in dir.
class PersonalMasterTest : public ::testing::Test {
 protected:
  void TearDown() override { dao::Workspace::defaultWorkspace().close(); }

  // Three master files in the temp dir; only the personal one is opened by these tests.
  common::MasterPaths paths() const {
    return {.personal = dir.file("Qarn2027Lan.Mdb"),
            .trust = dir.file("QarnTrust2027Lan.Mdb"),
            .company = dir.file("QarnCompany2027Lan.Mdb")};
  }
  dao::Database openPersonal() { return dao::Workspace::defaultWorkspace().openDatabase(paths().personal); }

  testing_support::TempDir dir;
};

struct ExpectedTable {
  const char* name;
  // The count of fields the table holds after the build.
  int fields;   // In Use included
  int indexes;  // indexes the file holds afterwards
};

// Creation order. The Temp cost-line tables ask for an index over a field they lack and
// so end with none; TempPropRIMainExp has an index its own table lacks.
const ExpectedTable kTables[] = {
    {"Qarn2027", 245, 7},
    {"Qarn2027Cont", 228, 1},
    {"CARALL", 55, 1},
    {"PropRentDetails", 84, 1},
    {"IRP5CodeChecker", 89, 1},
    {"IRP5IncDed", 149, 1},
    {"DefInvOpt", 10, 0},
    {"LocIntContrib", 6, 0},
    {"TempLocIntContrib", 6, 0},
    {"InvestInterest", 6, 1},
    {"TempInvestInterest", 6, 1},
    {"SITEPAYE", 13, 0},
    {"TempSITEPAYE", 13, 0},
    {"OMedCosts", 5, 1},
    {"TempOMedCosts", 5, 1},
    {"PhysDis4022", 5, 1},
    {"TempPhysDis4022", 5, 1},
    {"HandiExp4023", 5, 1},
    {"TempHandiExp4023", 5, 1},
    {"PFCC", 5, 0},
    {"TempPFCC", 5, 0},
    {"PFAC", 4, 0},
    {"TempPFAC", 4, 0},
    {"RACC", 5, 0},
    {"TempRACC", 5, 0},
    {"RAAC", 4, 0},
    {"TempRAAC", 4, 0},
    {"ProvFund4003", 5, 0},
    {"TempProvFund4003", 5, 0},
    {"SubAllClaims", 4, 0},
    {"TempSubAllClaims", 4, 0},
    {"Donation", 4, 0},
    {"TempDonation", 4, 0},
    {"Depreciation", 4, 0},
    {"TempDepreciation", 4, 0},
    {"HomeOfficeExp", 4, 0},
    {"TempHomeOfficeExp", 4, 0},
    {"OtherDed", 4, 0},
    {"TempOtherDed", 4, 0},
    {"PAYE4041", 4, 0},
    {"TempPAYE4041", 4, 0},
    {"ForRemune", 5, 1},
    {"TempForRemune", 5, 1},
    {"ForIntDiv", 6, 1},
    {"TempForIntDiv", 6, 1},
    {"ForBussTrade", 5, 1},
    {"TempForBussTrade", 5, 1},
    {"ForFarm", 5, 1},
    {"TempForFarm", 5, 1},
    {"ForIncome", 5, 1},
    {"TempForIncome", 5, 1},
    {"ForCFC", 4, 0},
    {"TempForCFC", 4, 0},
    {"ForTaxCredits", 6, 1},
    {"TempForTaxCredits", 6, 1},
    {"ForTaxCredCGT", 5, 0},
    {"TempForTaxCredCGT", 5, 0},
    {"NonTaxableInc", 5, 0},
    {"TempNonTaxableInc", 5, 0},
    {"TaxFreeDivs", 7, 0},
    {"TempTaxFreeDivs", 7, 0},
    {"ForSubAllClaims", 4, 0},
    {"TempForSubAllClaims", 4, 0},
    {"PropRIMainExp", 5, 0},
    {"TempPropRIMainExp", 5, 1},
    {"CGTDetails", 30, 1},
    {"CGTAcqCost", 5, 0},
    {"TempCGTAcqCost", 5, 0},
    {"CGTImproveMade", 5, 0},
    {"TempCGTImproveMade", 5, 0},
    {"CGTSaleCost", 5, 0},
    {"TempCGTSaleCost", 5, 0},
    {"CGTImproveMadeBefore", 5, 0},
    {"TempCGTImproveMadeBefore", 5, 0},
    {"CGTTrustOther", 8, 0},
    {"TempCGTTrustOther", 7, 0},
    {"HeadFoot", 9, 0},
    {"ZVIntermediarySetup", 4, 0},
    {"TempSARS", 6, 0},
    {"TempSARSExt", 6, 0},
    {"CMVDetails", 32, 1},
    {"AnnualTrends", 147, 1},
    {"REITS", 5, 0},
    {"TempREITS", 5, 0},
    {"OTHINC", 4, 0},
    {"TempOTHINC", 4, 0},
    {"NotSub4034", 5, 1},
    {"TempNotSub4034", 5, 1},
    {"DDLivAnn", 13, 1},
};

TEST_F(PersonalMasterTest, NewFileHasEveryTableFieldAndIndex) {
  int expectedFields = 0, expectedIndexes = 0;
  for (const auto& t : kTables) {
    expectedFields += t.fields;
    expectedIndexes += t.indexes;
  }
  // These check kTables against itself before anything is built, so a mistyped row shows here
  // first: 89 tables, 1488 fields, 39 indexes.
  ASSERT_EQ(std::size(kTables), 89u);
  ASSERT_EQ(expectedFields, 1488);
  ASSERT_EQ(expectedIndexes, 39);

  builder::MakeNewDb(paths());
  auto db = openPersonal();
  const auto calls = personalCallsByTable();

  std::set<std::string> names;
  // A set of lower-cased names: two tables differing only in case count once. The size of 89 then
  // rules out both extra tables and case duplicates.
  for (const auto& n : db.tableNames()) names.insert(lower(n));
  EXPECT_EQ(names.size(), 89u);

  int fields = 0, indexes = 0;
  // Required fields with their default, as (table, field) in lower case.
  std::map<std::pair<std::string, std::string>, double> required;
  for (const auto& t : kTables) {
    SCOPED_TRACE(t.name);
    ASSERT_TRUE(db.hasTable(t.name));
    const auto def = db.tableDef(t.name);
    EXPECT_EQ(static_cast<int>(def.fields.size()), t.fields);
    EXPECT_EQ(static_cast<int>(def.indexes.size()), t.indexes);
    fields += static_cast<int>(def.fields.size());
    indexes += static_cast<int>(def.indexes.size());

    // Each table in kTables must have its own entry among the schema calls. If it has none,
    // calls.at would throw.
    ASSERT_EQ(calls.count(t.name), 1u);
    const auto& tc = calls.at(t.name);
    // Order matters: the file's fields must equal In Use followed by the schema's fields in call
    // order.
    EXPECT_EQ(fieldNames(def), expectedNewFields(tc));
    // Every index the file holds must be plain and over one field, and must match an index call of
    // this table by name and field, both compared without case.
    for (const auto& index : def.indexes) {
      EXPECT_FALSE(index.primary) << index.name;
      EXPECT_FALSE(index.unique) << index.name;
      ASSERT_EQ(index.fields.size(), 1u) << index.name;
      // Each call's fields string is compared whole against the one field, so a call listing
      // several fields never matches here.
      const bool asked = std::any_of(tc.indexes.begin(), tc.indexes.end(), [&](const SchemaCall* c) {
        return lower(c->name) == lower(index.name) && lower(c->fields) == lower(index.fields[0]);
      });
      EXPECT_TRUE(asked) << index.name << " on " << index.fields[0];
    }
    // Every required field must carry a default. It is recorded as a double under its lower-cased
    // table and field names, for the whole-map comparison below.
    for (const auto& f : def.fields) {
      if (!f.required) continue;
      ASSERT_TRUE(f.defaultValue.has_value()) << f.name;
      required[{lower(t.name), lower(f.name)}] = f.defaultValue->toDouble();
    }
  }
  EXPECT_EQ(fields, 1488);
  EXPECT_EQ(indexes, 39);

  // A few fields at fixed places.
  const std::tuple<const char*, int, const char*> placed[] = {
      {"Qarn2027", 0, "In Use"},           {"Qarn2027", 1, "DCLNO"},
      {"Qarn2027", 244, "Employee4040"},   {"Qarn2027Cont", 227, "ItemiseOTHINC"},
      {"IRP5IncDed", 148, "RFundContri4026"}, {"AnnualTrends", 2, "AT2023SalRem"},
      {"AnnualTrends", 30, "AT2023Extra3"}, {"AnnualTrends", 31, "AT2024SalRem"},
      {"AnnualTrends", 146, "AT2027Extra3"}, {"DDLivAnn", 12, "GRLA1"},
  };
  // ASSERT_LT stops the case before def.fields is indexed out of range.
  for (const auto& [table, position, name] : placed) {
    const auto def = db.tableDef(table);
    ASSERT_LT(position, static_cast<int>(def.fields.size())) << table;
    EXPECT_EQ(def.fields[position].name, name) << table << " #" << position;
  }

  const auto qarn = db.tableDef("Qarn2027");
  for (const char* dropped : {"RFOtherLoss", "RFPropLoss", "DED9", "DED10", "DENT", "OTPT", "ItemiseCode3614"})
    EXPECT_EQ(qarn.field(dropped), nullptr) << dropped;

  // All the listed defaults are 0 except cgtdetails.exclcopsplit, which is 1. tempcgttrustother
  // has cop split but no exclcopsplit, which matches its 7 fields against CGTTrustOther's 8.
  const std::map<std::pair<std::string, std::string>, double> expectedRequired = {
      {{"qarn2027cont", "taxfreedivs"}, 0},
      {{"investinterest", "exclcopsplit"}, 0},
      {{"tempinvestinterest", "exclcopsplit"}, 0},
      {{"forremune", "travel allowance"}, 0},
      {{"tempforremune", "travel allowance"}, 0},
      {{"forintdiv", "exclcopsplit"}, 0},
      {{"tempforintdiv", "exclcopsplit"}, 0},
      {{"fortaxcredits", "exclcopsplit"}, 0},
      {{"tempfortaxcredits", "exclcopsplit"}, 0},
      {{"fortaxcredcgt", "exclcopsplit"}, 0},
      {{"tempfortaxcredcgt", "exclcopsplit"}, 0},
      {{"cgtdetails", "exclcopsplit"}, 1},
      {{"cgttrustother", "cop split"}, 0},
      {{"cgttrustother", "exclcopsplit"}, 0},
      {{"tempcgttrustother", "cop split"}, 0},
      {{"reits", "exclcopsplit"}, 0},
      {{"tempreits", "exclcopsplit"}, 0},
  };
  // Map equality also fails on any required field that is not listed.
  EXPECT_EQ(required, expectedRequired);
  db.close();
}

// Builds an older personal file by hand, closes it, and then lets MakeNewDb bring it up to date
// over the same path.
TEST_F(PersonalMasterTest, UpgradeAddsWhatIsMissingDropsOldFieldsAndKeepsRows) {
  {
    // An older file: a Qarn2027 without In Use that still holds DED9, and a CARALL
    // without In Use; every other table is missing.
    auto db = dao::Workspace::defaultWorkspace().createDatabase(paths().personal, kLocale);
    using dao::Type;
    db.createTable("Qarn2027", {field("DCLNO", Type::Double), field("Surname", Type::Text, 50),
                                field("DED9", Type::Double), field("PERS3", Type::Text, 20)});
    db.createTable("CARALL", {field("DCLNO", Type::Double), field("TA102", Type::Integer)});
    db.execute("INSERT INTO [Qarn2027] ([DCLNO], [Surname], [DED9], [PERS3]) VALUES (7, 'Naidoo', 12.5, '0123')");
    db.execute("INSERT INTO [CARALL] ([DCLNO], [TA102]) VALUES (7, 3)");
    // The file is closed before MakeNewDb opens it.
    db.close();
  }

  // Given the same paths, the build now finds an existing personal file instead of making one.
  builder::MakeNewDb(paths());
  auto db = openPersonal();
  const auto calls = personalCallsByTable();

  // The two tables that were kept plus the 87 that were made.
  EXPECT_EQ(db.tableNames().size(), 89u);

  // Qarn2027 keeps its fields first; its explicit In Use step gives it In Use, and the
  // missing fields follow in schema order. DED9 is gone.
  std::vector<std::string> qarnExpected{"DCLNO", "Surname", "PERS3"};
  // Expected order: the kept fields as they stood, then each schema field not yet present, in
  // schema order. In Use is first in expectedNewFields, so it lands fourth, right after PERS3.
  // DED9 is absent because the schema's list holds no DED9.
  for (const auto& name : expectedNewFields(calls.at("Qarn2027")))
    if (std::find(qarnExpected.begin(), qarnExpected.end(), name) == qarnExpected.end()) qarnExpected.push_back(name);
  const auto qarn = db.tableDef("Qarn2027");
  EXPECT_EQ(fieldNames(qarn), qarnExpected);
  // The same 245 as a new file: 3 kept plus 242 added.
  EXPECT_EQ(qarn.fields.size(), 245u);
  EXPECT_EQ(qarn.field("DED9"), nullptr);
  EXPECT_EQ(qarn.indexes.size(), 7u);

  // CARALL has no explicit In Use step, so it stays without one.
  const auto car = db.tableDef("CARALL");
  // CARALL's expected list leaves In Use out, because In Use is never added to it.
  std::vector<std::string> carExpected{"DCLNO", "TA102"};
  for (const auto& name : expectedNewFields(calls.at("CARALL")))
    if (name != "In Use" && std::find(carExpected.begin(), carExpected.end(), name) == carExpected.end())
      carExpected.push_back(name);
  EXPECT_EQ(fieldNames(car), carExpected);
  EXPECT_EQ(car.field("In Use"), nullptr);

  // The rows stay, with no value in the added fields.
  auto rs = db.openRecordset("SELECT * FROM [Qarn2027]");
  ASSERT_FALSE(rs.eof());
  EXPECT_EQ(rs.field("DCLNO").toDouble(), 7);
  EXPECT_EQ(rs.field("Surname").toString(), "Naidoo");
  EXPECT_EQ(rs.field("PERS3").toString(), "0123");
  EXPECT_TRUE(rs.field("UserName").isNull());
  EXPECT_TRUE(rs.field("Employee4040").isNull());
  rs.moveNext();
  EXPECT_TRUE(rs.eof());
  rs.close();

  // TA102 keeps the value 3 from the old row; TAED2, added by the build, is null.
  auto cars = db.openRecordset("SELECT * FROM [CARALL]");
  ASSERT_FALSE(cars.eof());
  EXPECT_EQ(cars.field("TA102").toLong(), 3);
  EXPECT_TRUE(cars.field("TAED2").isNull());
  cars.close();

  // The tables the old file lacked are made in full.
  EXPECT_EQ(db.tableDef("AnnualTrends").fields.size(), 147u);
  EXPECT_EQ(db.tableDef("Qarn2027Cont").fields.size(), 228u);
  db.close();
}

// Names with spaces, parentheses, slashes, leading digits or a word like Date must come back with
// exactly the spelling and case the schema gave them.
TEST_F(PersonalMasterTest, UnusualNamesReadBackExactly) {
  builder::MakeNewDb(paths());
  auto db = openPersonal();

  const std::pair<const char*, const char*> names[] = {
      {"SITEPAYE", "SITE (4101)"},
      {"Donation", "Fund/Organisation"},
      {"RACC", "Total R/A Fund contributions"},
      {"Qarn2027", "4022PhysDisExp"},
      {"IRP5CodeChecker", "12BAllFam1"},
      {"CGTAcqCost", "CGTAsset Number"},
      {"OMedCosts", "Date"},
  };
  for (const auto& [table, field] : names) {
    const auto def = db.tableDef(table);
    const auto* f = def.field(field);
    ASSERT_NE(f, nullptr) << table << "." << field;
    EXPECT_EQ(f->name, field);  // spelled and cased as written
  }

  // A value goes in and comes back under such a name.
  db.execute("INSERT INTO [SITEPAYE] ([DCLNO], [SITE (4101)], [PAYE Ref]) VALUES (1, 250.5, 'P/1')");
  auto rs = db.openRecordset("SELECT [SITE (4101)], [PAYE Ref] FROM [SITEPAYE]");
  ASSERT_FALSE(rs.eof());
  // The recordset's first column name must keep its exact spelling, not just resolve by lookup.
  EXPECT_EQ(rs.fieldName(0), "SITE (4101)");
  EXPECT_EQ(rs.field("SITE (4101)").toDouble(), 250.5);
  EXPECT_EQ(rs.field("PAYE Ref").toString(), "P/1");
  rs.close();
  db.close();
}

}  // namespace
