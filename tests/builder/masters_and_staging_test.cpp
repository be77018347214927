// The trust and company master databases that the master build makes after the personal
// one, and the three staging databases of the previous-year imports.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "builder/builder.h"
#include "dao/dao.h"
#include "support/table_defs.h"
#include "support/temp_dir.h"

namespace {

using testing_support::field;
using testing_support::fieldNames;

// The locale string given to `createDatabase` when the older-file test makes a file that does not
// exist yet.
constexpr const char* kLocale = ";LANGID=0x0409;CP=1252;COUNTRY=0";

// The expected shape of one table. `fields` counts In Use as well, and every index the build makes
// covers a single field, as `checkTables` checks.
struct ExpectedTable {
  const char* name;
  int fields;   // In Use included
  int indexes;
};

// Creation order of the trust master.
const ExpectedTable kTrustTables[] = {
    {"TRUSTDetails", 101, 5},
    {"TandBenDetails", 22, 1},
    {"TRUSTIncExpend", 29, 1},
    {"CapExempt", 5, 0},
    {"TempCapExempt", 5, 0},
    {"Remuneration", 5, 0},
    {"TempRemuneration", 5, 0},
    {"Annuities", 5, 0},
    {"TempAnnuities", 5, 0},
    {"IntForDivInc", 5, 0},
    {"TempIntForDivInc", 5, 0},
    {"OTInc", 5, 0},
    {"TempOTInc", 5, 0},
    {"Expenditure", 4, 0},
    {"TempExpenditure", 4, 0},
    {"PAYE", 5, 0},
    {"TempPAYE", 5, 0},
    {"TaxCredit", 5, 0},
    {"TempTaxCredit", 5, 0},
    {"TrustDonations", 4, 0},
    {"TempTrustDonations", 4, 0},
    {"TrustPropRIMainExp", 5, 0},
    {"TempTrustPropRIMainExp", 5, 1},
    {"TrustPropRentDetails", 17, 1},
    {"TrustCGTAcqCost", 5, 0},
    {"TempTrustCGTAcqCost", 5, 0},
    {"TrustCGTImproveMade", 5, 0},
    {"TempTrustCGTImproveMade", 5, 0},
    {"TrustCGTImproveMadeBefore", 5, 0},
    {"TempTrustCGTImproveMadeBefore", 5, 0},
    {"TrustCGTSaleCost", 5, 0},
    {"TempTrustCGTSaleCost", 5, 0},
    {"TrustCGTDetails", 24, 1},
    {"TempSARSTrust", 5, 0},
    {"TempSARSExtTrust", 5, 0},
};

// The company master: CompanyDetails with 121 fields and 5 indexes, plus the Adjustments pair.
const ExpectedTable kCompanyTables[] = {
    {"CompanyDetails", 121, 5},
    {"Adjustments", 4, 0},
    {"TempAdjustments", 4, 0},
};

// The personal staging file: nine tables taken from the personal master, with an index on five of
// them.
const ExpectedTable kPersonalStagingTables[] = {
    {"PropRentDetails", 84, 1}, {"CGTAcqCost", 5, 0},   {"CGTImproveMade", 5, 0},
    {"CGTImproveMadeBefore", 5, 0}, {"CGTSaleCost", 5, 0}, {"CGTDetails", 30, 1},
    {"Qarn2027Cont", 134, 1},   {"CARALL", 55, 1},     {"AnnualTrends", 147, 1},
};

// The trust staging file. Its TrustCGTDetails has the master's 24 fields but no index, where the
// master's table has one.
const ExpectedTable kTrustStagingTables[] = {
    {"TrustPropRentDetails", 17, 1},     {"TrustCGTAcqCost", 5, 0},  {"TrustCGTImproveMade", 5, 0},
    {"TrustCGTImproveMadeBefore", 5, 0}, {"TrustCGTSaleCost", 5, 0}, {"TrustCGTDetails", 24, 0},
    {"TandBenDetails", 22, 1},
};

// The company staging file's CompanyDetails is cut down to 66 fields and 4 indexes, against 121
// and 5 in the master.
const ExpectedTable kCompanyStagingTables[] = {
    {"CompanyDetails", 66, 4},
};

// Everything the schema decides about a file: per table its fields with type, size,
// required and default, and its indexes with their fields.
std::map<std::string, std::string> definitions(dao::Database& db) {
  // Builds one string per table that changes if any field's name, type, size, required flag or
  // default changes, or any index's name, fields, primary or unique flag. For example, a Text Name
  // of 20 with no default and not required gives "Name:" then the type's number, then ":20:0:-;".
  // Fields come first, then '|', then the indexes.
  std::map<std::string, std::string> out;
  for (const auto& name : db.tableNames()) {
    const auto def = db.tableDef(name);
    std::ostringstream s;
    for (const auto& f : def.fields) {
      s << f.name << ':' << static_cast<int>(f.type) << ':' << f.size << ':' << f.required << ':'
        << (f.defaultValue ? f.defaultValue->toString() : "-") << ';';
    }
    s << '|';
    for (const auto& i : def.indexes) {
      s << i.name << '(';
      for (const auto& f : i.fields) s << f << ',';
      s << ')' << i.primary << i.unique << ';';
    }
    // The map is keyed by the name the table definition reports, not the name the loop was given.
    out[def.name] = s.str();
  }
  return out;
}

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the file's contents with `text`, creating the file if needed. It is used to plant
// non-database files.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

class MastersAndStagingTest : public ::testing::Test {
 protected:
  void TearDown() override { dao::Workspace::defaultWorkspace().close(); }

  // The three master paths `MakeNewDb` takes, all inside the test's temporary folder.
  common::MasterPaths paths() const {
    return {.personal = dir.file("Qarn2027Lan.Mdb"),
            .trust = dir.file("QarnTrust2027Lan.Mdb"),
            .company = dir.file("QarnCompany2027Lan.Mdb")};
  }
  // Opens with no password, which suffices for the masters and the staging files.
  dao::Database open(const std::string& path) { return dao::Workspace::defaultWorkspace().openDatabase(path); }

  // The files the master build and the three staging routines make, each with the
  // tables it should hold.
  struct Built {
    const char* label;
    std::string path;
    const ExpectedTable* tables;
    std::size_t tableCount;
  };
  // The order here must match `expected[]` in the first test: the two masters come first, then the
  // three staging files, which that test picks out as index 2 and above.
  std::vector<Built> builtFiles() const {
    return {
        {"trust master", paths().trust, kTrustTables, std::size(kTrustTables)},
        {"company master", paths().company, kCompanyTables, std::size(kCompanyTables)},
        {"personal staging", dir.file("TransDB.mdb"), kPersonalStagingTables, std::size(kPersonalStagingTables)},
        {"trust staging", dir.file("TransTrustDB.mdb"), kTrustStagingTables, std::size(kTrustStagingTables)},
        {"company staging", dir.file("TransCompanyDB.mdb"), kCompanyStagingTables,
         std::size(kCompanyStagingTables)},
    };
  }
  // Runs the master build and the three staging builds, each expected to report success. It is
  // called twice in the second-run test to check that a rerun changes nothing.
  void buildAll() {
    EXPECT_TRUE(builder::MakeNewDb(paths()));
    EXPECT_TRUE(builder::MakeTemp_Personal_DB(dir.file("TransDB.mdb")));
    EXPECT_TRUE(builder::MakeTemp_Trust_DB(dir.file("TransTrustDB.mdb")));
    EXPECT_TRUE(builder::MakeTemp_Company_DB(dir.file("TransCompanyDB.mdb")));
  }

  // Checks that the file holds exactly the expected tables, each beginning with In Use,
  // without rows; returns the totals of fields and indexes.
  std::pair<int, int> checkTables(const std::string& path, const ExpectedTable* tables, std::size_t count) {
    auto db = open(path);
    // The table count must match exactly, so an extra table fails just as a missing one does.
    EXPECT_EQ(db.tableNames().size(), count);
    // DefInvOpt belongs only to the system database; none of these files may hold it.
    EXPECT_FALSE(db.hasTable("DefInvOpt"));
    int fields = 0, indexes = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const auto& t = tables[i];
      SCOPED_TRACE(t.name);
      // A missing table is reported and skipped, so the totals still cover the tables that were
      // built.
      if (!db.hasTable(t.name)) {
        ADD_FAILURE() << "missing table";
        continue;
      }
      const auto def = db.tableDef(t.name);
      EXPECT_EQ(static_cast<int>(def.fields.size()), t.fields);
      EXPECT_EQ(static_cast<int>(def.indexes.size()), t.indexes);
      if (!def.fields.empty()) {
        EXPECT_EQ(def.fields.front().name, "In Use");
      }
      for (const auto& index : def.indexes) {
        // No index made here is primary or unique, and each covers exactly one field.
        EXPECT_FALSE(index.primary || index.unique) << index.name;
        EXPECT_EQ(index.fields.size(), 1u) << index.name;
      }
      // The table name is bracketed because several names hold blanks or clash with SQL words. An
      // immediate eof shows the new table has no rows.
      auto rs = db.openRecordset(std::string("SELECT * FROM [") + t.name + "]", dao::RecordsetType::Snapshot);
      EXPECT_TRUE(rs.eof());
      rs.close();
      // The totals are summed only over tables that exist. The caller compares them with the
      // per-file figures.
      fields += static_cast<int>(def.fields.size());
      indexes += static_cast<int>(def.indexes.size());
    }
    db.close();
    return {fields, indexes};
  }

  testing_support::TempDir dir;
};

TEST_F(MastersAndStagingTest, NewFilesHoldTheirTablesFieldsAndIndexes) {
  buildAll();

  struct Totals {
    int tables, fields, indexes;
  };
  // Per file, in `builtFiles` order: tables, fields and indexes. For the company master, 121 + 4 +
  // 4 = 129 fields and 5 indexes. For the trust staging file, 17 + 4 × 5 + 24 + 22 = 83 fields and
  // 2 indexes.
  const Totals expected[] = {{35, 339, 10}, {3, 129, 5}, {9, 470, 5}, {7, 83, 2}, {1, 66, 4}};
  const auto files = builtFiles();
  int stagingIndexes = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].label);
    // Checks the expected arrays themselves against the table counts, so an array entry lost in an
    // edit shows up here.
    EXPECT_EQ(static_cast<int>(files[i].tableCount), expected[i].tables);
    const auto [fields, indexes] = checkTables(files[i].path, files[i].tables, files[i].tableCount);
    EXPECT_EQ(fields, expected[i].fields);
    EXPECT_EQ(indexes, expected[i].indexes);
    // Only the three staging files add to this sum: 5 + 2 + 4 = 11.
    if (i >= 2) stagingIndexes += indexes;
  }
  EXPECT_EQ(stagingIndexes, 11);
}

TEST_F(MastersAndStagingTest, IndexesAndFieldsWhereTablesDifferFromTheirNamesakes) {
  buildAll();

  struct IndexCase {
    std::string path;
    const char* table;
    const char* index;
    const char* field;  // null: the table has no index of that name
  };
  // Index names whose field differs from what the name suggests, such as DCLNOIndex on TDCLNO in
  // trust tables. A null field means that file's table must lack the index, as in the two staging
  // tables where the master has it.
  const IndexCase indexes[] = {
      {paths().trust, "TRUSTDetails", "indxTrustTAxRefNo", "TrustTaxNo"},
      {paths().trust, "TRUSTDetails", "indxTrustSARSOffice", "TrustsSARSOffice"},
      {paths().trust, "TempTrustPropRIMainExp", "PNumIndex", "Property Number"},
      {paths().trust, "TrustPropRentDetails", "DCLNOIndex", "TDCLNO"},
      {paths().trust, "TrustCGTDetails", "DCLNOIndex", "TDCLNO"},
      {paths().company, "CompanyDetails", "UserNameIndex", "UserName"},
      {dir.file("TransTrustDB.mdb"), "TrustCGTDetails", "DCLNOIndex", nullptr},
      {dir.file("TransCompanyDB.mdb"), "CompanyDetails", "UserNameIndex", nullptr},
      {dir.file("TransCompanyDB.mdb"), "CompanyDetails", "indxCompanySARSOffice", "CompanySARSOffice"},
      {dir.file("TransDB.mdb"), "CARALL", "CARNO", "DCLNO"},
  };
  for (const auto& c : indexes) {
    SCOPED_TRACE(std::string(c.table) + "." + c.index);
    auto db = open(c.path);
    const auto def = db.tableDef(c.table);
    const auto* index = def.index(c.index);
    // For these cases, finding the index at all is the failure.
    if (c.field == nullptr) {
      EXPECT_EQ(index, nullptr);
    } else {
      ASSERT_NE(index, nullptr);
      // Each present index must cover one field before its only field is compared.
      ASSERT_EQ(index->fields.size(), 1u);
      EXPECT_EQ(index->fields[0], c.field);
    }
    db.close();
  }

  // Where a staging table stops short of its master table, and what it leaves out.
  struct CutCase {
    std::string path;
    const char* table;
    const char* secondField;
    const char* lastField;
    std::vector<const char*> absent;
  };
  // Each cut is given by its second field (the one after In Use), its last field, and fields that
  // must be absent. The three master rows list nothing absent, so they only pin where the full
  // tables end.
  const CutCase cuts[] = {
      {dir.file("TransDB.mdb"), "Qarn2027Cont", "DCLNO", "FarmRingFenceYesNo",
       {"ItemiseREITS", "Royal4213", "TaxFreeDivs"}},
      {dir.file("TransCompanyDB.mdb"), "CompanyDetails", "CDCLNO", "CompanyDetailsNotes",
       {"UserName", "DateLastSaved", "LastUserName", "CompNetIncome", "QVSCompanyNote"}},
      {dir.file("TransDB.mdb"), "AnnualTrends", "DCLNO", "AT2027Extra3", {}},
      {paths().company, "CompanyDetails", "CDCLNO", "QVSCompanyNote", {}},
      {paths().trust, "TRUSTDetails", "TDCLNO", "QVSTrustsNote", {}},
  };
  for (const auto& c : cuts) {
    SCOPED_TRACE(c.path + " " + c.table);
    auto db = open(c.path);
    const auto def = db.tableDef(c.table);
    // At least two fields are needed before the second and last are read.
    ASSERT_GE(def.fields.size(), 2u);
    EXPECT_EQ(def.fields[1].name, c.secondField);
    EXPECT_EQ(def.fields.back().name, c.lastField);
    for (const char* name : c.absent) EXPECT_EQ(def.field(name), nullptr) << name;
    db.close();
  }

  // Names with blanks, odd casing and the field types that set trusts and companies apart.
  struct FieldCase {
    std::string path;
    const char* table;
    const char* field;
    dao::Type type;
    int size;  // Text only
  };
  // Field names with blanks and odd casing, such as OtherTaxinc and "Sale costs Details", and
  // types that differ between trusts and companies, such as the Integer and Boolean
  // acknowledgement fields.
  const FieldCase fields[] = {
      {paths().trust, "TRUSTDetails", "IT12trustsExtensionAppliedCHK1", dao::Type::Integer, 0},
      {paths().trust, "TRUSTDetails", "TrustsSARSOffice", dao::Type::Text, 5},
      {paths().trust, "TRUSTDetails", "TrustRegDate", dao::Type::Double, 0},
      {paths().trust, "TRUSTDetails", "IT12TrustsRecAckDate", dao::Type::Date, 0},
      {paths().trust, "TRUSTIncExpend", "OtherTaxinc", dao::Type::Double, 0},
      {paths().trust, "TrustCGTSaleCost", "Sale costs Details", dao::Type::Text, 60},
      {paths().trust, "TempSARSTrust", "Trust Registration No", dao::Type::Text, 20},
      {paths().trust, "TempSARSExtTrust", "Date Due", dao::Type::Date, 0},
      {paths().company, "CompanyDetails", "IT14CompanyRecAckCHK1", dao::Type::Boolean, 0},
      {paths().company, "CompanyDetails", "TypeOfCompany", dao::Type::Text, 80},
      {paths().company, "CompanyDetails", "CompanyDetailsNotes", dao::Type::Memo, 0},
      {dir.file("TransDB.mdb"), "PropRentDetails", "IncomeDescript", dao::Type::Text, 72},
  };
  for (const auto& c : fields) {
    SCOPED_TRACE(std::string(c.table) + "." + c.field);
    auto db = open(c.path);
    const auto def = db.tableDef(c.table);
    const auto* f = def.field(c.field);
    ASSERT_NE(f, nullptr);
    // The stored name must equal the schema's spelling exactly, blanks and casing included.
    EXPECT_EQ(f->name, c.field);
    EXPECT_EQ(f->type, c.type);
    // Size is compared only for Text fields; the table gives 0 for the others.
    if (c.type == dao::Type::Text) {
      EXPECT_EQ(f->size, c.size);
    }
    db.close();
  }

  // The staging asset table keeps the required default of its master table.
  auto db = open(dir.file("TransDB.mdb"));
  // The staging CGTDetails keeps ExclCOPSplit required with a default of 1, while ProfitDisp stays
  // optional.
  const auto cgt = db.tableDef("CGTDetails");
  const auto* excl = cgt.field("ExclCOPSplit");
  ASSERT_NE(excl, nullptr);
  EXPECT_TRUE(excl->required);
  ASSERT_TRUE(excl->defaultValue.has_value());
  EXPECT_EQ(excl->defaultValue->toDouble(), 1);
  EXPECT_FALSE(cgt.field("ProfitDisp")->required);
  db.close();
}

TEST_F(MastersAndStagingTest, SecondRunChangesNothingAndKeepsRows) {
  buildAll();

  struct RowCase {
    std::string path;
    const char* insert;
    const char* select;
    const char* value;
  };
  // One row per case in both masters and all three staging files; the trust master gets two. Each
  // select reads back a single value as text, so POYN's 1 is compared as "1".
  const RowCase rows[] = {
      {paths().trust, "INSERT INTO [TRUSTDetails] ([TDCLNO], [TrustName]) VALUES (7, 'Alpha Trust')",
       "SELECT [TrustName] FROM [TRUSTDetails] WHERE [TDCLNO] = 7", "Alpha Trust"},
      {paths().trust,
       "INSERT INTO [TrustCGTAcqCost] ([TDCLNO], [Acquisition costs Details], [CGTAsset Number]) "
       "VALUES (7, 'Transfer', 1)",
       "SELECT [Acquisition costs Details] FROM [TrustCGTAcqCost] WHERE [TDCLNO] = 7", "Transfer"},
      {paths().company, "INSERT INTO [CompanyDetails] ([CDCLNO], [CompanyRegName]) VALUES (3, 'Beta (Pty) Ltd')",
       "SELECT [CompanyRegName] FROM [CompanyDetails] WHERE [CDCLNO] = 3", "Beta (Pty) Ltd"},
      {dir.file("TransDB.mdb"), "INSERT INTO [CARALL] ([DCLNO], [RegNumberCar1]) VALUES (5, 'CA 123')",
       "SELECT [RegNumberCar1] FROM [CARALL] WHERE [DCLNO] = 5", "CA 123"},
      {dir.file("TransTrustDB.mdb"), "INSERT INTO [TandBenDetails] ([TDCLNO], [TrustBenName]) VALUES (7, 'Ben')",
       "SELECT [TrustBenName] FROM [TandBenDetails] WHERE [TDCLNO] = 7", "Ben"},
      {dir.file("TransCompanyDB.mdb"), "INSERT INTO [CompanyDetails] ([CDCLNO], [POYN]) VALUES (3, 1)",
       "SELECT [POYN] FROM [CompanyDetails] WHERE [CDCLNO] = 3", "1"},
  };
  for (const auto& r : rows) {
    auto db = open(r.path);
    db.execute(r.insert);
    db.close();
  }

  // Fingerprints are taken after the rows are inserted, so the rerun is compared against files
  // that hold data.
  std::map<std::string, std::map<std::string, std::string>> before;
  for (const auto& f : builtFiles()) {
    auto db = open(f.path);
    before[f.label] = definitions(db);
    db.close();
  }

  // The second build runs over existing files that now hold rows.
  buildAll();

  for (const auto& f : builtFiles()) {
    SCOPED_TRACE(f.label);
    auto db = open(f.path);
    // Every table's definitions must be unchanged by the rerun.
    EXPECT_EQ(definitions(db), before[f.label]);
    db.close();
  }
  for (const auto& r : rows) {
    SCOPED_TRACE(r.select);
    auto db = open(r.path);
    auto rs = db.openRecordset(r.select, dao::RecordsetType::Snapshot);
    // Exactly one row must come back: the inserted value is present, and the rerun added no copy
    // of it.
    ASSERT_FALSE(rs.eof());
    EXPECT_EQ(rs.field(0).toString(), r.value);
    rs.moveNext();
    EXPECT_TRUE(rs.eof());
    rs.close();
    db.close();
  }
}

// The personal import empties its staging file only when the build did not just make it.
TEST_F(MastersAndStagingTest, ThePersonalStagingBuildTellsAFileItMadeFromOneItCompleted) {
  const std::string path = dir.file("TransDB.mdb");
  // The first call makes the file, so `madeNow` is true. The second finds it already complete and
  // reports `madeNow` false, which is what tells the import whether to empty it.
  builder::StagingBuild made = builder::BuildTemp_Personal_DB(path);
  EXPECT_TRUE(made.complete);
  EXPECT_TRUE(made.madeNow);
  builder::StagingBuild completed = builder::BuildTemp_Personal_DB(path);
  EXPECT_TRUE(completed.complete);
  EXPECT_FALSE(completed.madeNow);
  // Neither call may leave a database open in the default workspace.
  EXPECT_EQ(dao::Workspace::defaultWorkspace().openDatabaseCount(), 0);
}

TEST_F(MastersAndStagingTest, UnreachablePersonalFolderStillBuildsTrustAndCompany) {
  auto p = paths();
  // The personal master's folder does not exist, so that build cannot succeed.
  p.personal = dir.file("no such folder/Qarn2027Lan.Mdb");

  bool done = true;
  // The failure comes back as a false result, not an exception, and no personal file appears.
  EXPECT_NO_THROW(done = builder::MakeNewDb(p));
  EXPECT_FALSE(done);
  EXPECT_FALSE(std::filesystem::exists(p.personal));

  // The trust and company masters are still built in full, with the same totals as in the first
  // test: 339/10 and 129/5.
  const auto [trustFields, trustIndexes] = checkTables(p.trust, kTrustTables, std::size(kTrustTables));
  EXPECT_EQ(trustFields, 339);
  EXPECT_EQ(trustIndexes, 10);
  const auto [companyFields, companyIndexes] = checkTables(p.company, kCompanyTables, std::size(kCompanyTables));
  EXPECT_EQ(companyFields, 129);
  EXPECT_EQ(companyIndexes, 5);
}

TEST_F(MastersAndStagingTest, FailedReopenOfAnExistingFileReachesTheCaller) {
  const std::string junk = "this file is not a database\n";

  // The trust master cannot be reopened: the personal master is built before it, and the
  // company master is not reached in this run.
  writeFile(paths().trust, junk);
  try {
    // The reopen error must reach the caller as an exception rather than a false return.
    builder::MakeNewDb(paths());
    ADD_FAILURE() << "the failed reopen did not reach the caller";
  } catch (const dao::Error& e) {
    EXPECT_EQ(e.number(), dao::err::NotADatabase);
  }
  // The unreadable file is left byte for byte as it was, and the company master, built after the
  // trust master, is never made.
  EXPECT_EQ(readFile(paths().trust), junk);
  EXPECT_TRUE(std::filesystem::exists(paths().personal));
  EXPECT_FALSE(std::filesystem::exists(paths().company));

  // The same for each staging routine.
  struct StagingCase {
    const char* file;
    std::function<bool(const std::string&)> run;
  };
  const StagingCase staging[] = {
      {"TransDB.mdb", builder::MakeTemp_Personal_DB},
      {"TransTrustDB.mdb", builder::MakeTemp_Trust_DB},
      {"TransCompanyDB.mdb", builder::MakeTemp_Company_DB},
  };
  for (const auto& s : staging) {
    SCOPED_TRACE(s.file);
    writeFile(dir.file(s.file), junk);
    // Each staging routine likewise throws on a planted non-database and leaves the file
    // untouched.
    EXPECT_THROW(s.run(dir.file(s.file)), dao::Error);
    EXPECT_EQ(readFile(dir.file(s.file)), junk);
  }
}

TEST_F(MastersAndStagingTest, OnlyTablesWithAnExplicitInUseStepGainItOnAnOlderFile) {
  // Older files whose tables were made without In Use, each holding one row.
  struct OldTable {
    std::string path;
    const char* table;
    const char* key;
    bool gainsInUse;
    int fieldsAfter;
  };
  // Older files whose tables hold only their key field, each with one row. `fieldsAfter` is the
  // full count, less one where the table gains no In Use. For example, Adjustments ends with 3
  // fields against 4 in a new file, and PropRentDetails with 83 against 84.
  const OldTable old[] = {
      {paths().company, "CompanyDetails", "CDCLNO", true, 121},
      {paths().company, "Adjustments", "CDCLNO", false, 3},
      {dir.file("TransDB.mdb"), "Qarn2027Cont", "DCLNO", true, 134},
      {dir.file("TransDB.mdb"), "CARALL", "DCLNO", true, 55},
      {dir.file("TransDB.mdb"), "PropRentDetails", "DCLNO", false, 83},
      {dir.file("TransTrustDB.mdb"), "TandBenDetails", "TDCLNO", false, 21},
      {dir.file("TransCompanyDB.mdb"), "CompanyDetails", "CDCLNO", true, 66},
  };
  auto& ws = dao::Workspace::defaultWorkspace();
  for (const auto& t : old) {
    // The first table for a path creates the file with `kLocale`; later tables for the same path,
    // such as the three in TransDB.mdb, open the file that now exists.
    auto db = std::filesystem::exists(t.path) ? ws.openDatabase(t.path) : ws.createDatabase(t.path, kLocale);
    db.createTable(t.table, {field(t.key, dao::Type::Double)});
    db.execute(std::string("INSERT INTO [") + t.table + "] ([" + t.key + "]) VALUES (42)");
    db.close();
  }

  // The builds run over files that already exist, so they append to these tables rather than
  // create them.
  EXPECT_TRUE(builder::MakeNewDb(paths()));
  EXPECT_TRUE(builder::MakeTemp_Personal_DB(dir.file("TransDB.mdb")));
  EXPECT_TRUE(builder::MakeTemp_Trust_DB(dir.file("TransTrustDB.mdb")));
  EXPECT_TRUE(builder::MakeTemp_Company_DB(dir.file("TransCompanyDB.mdb")));

  for (const auto& t : old) {
    SCOPED_TRACE(t.path + " " + t.table);
    auto db = open(t.path);
    const auto def = db.tableDef(t.table);
    EXPECT_EQ(static_cast<int>(def.fields.size()), t.fieldsAfter);
    const auto names = fieldNames(def);
    ASSERT_GE(names.size(), 2u);
    // The old key field stays first because existing fields are kept and new ones are appended
    // after them.
    EXPECT_EQ(names[0], t.key);  // the old field stays first
    if (t.gainsInUse) {
      EXPECT_EQ(names[1], "In Use");  // asked for right after the table, so added first
    } else {
      EXPECT_EQ(def.field("In Use"), nullptr);
    }

    auto rs = db.openRecordset(std::string("SELECT * FROM [") + t.table + "]", dao::RecordsetType::Snapshot);
    ASSERT_FALSE(rs.eof());
    EXPECT_EQ(rs.field(t.key).toDouble(), 42);
    // The last appended field holds Null in the old row.
    EXPECT_TRUE(rs.field(names.back()).isNull());
    rs.close();
    db.close();
  }
}

}  // namespace
