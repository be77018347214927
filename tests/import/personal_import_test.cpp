// Carrying one personal assessment forward from last year's personal database into this
// year's master: the rows written under keep and append numbering, the messages, the
// progress bar, the child-row copies, and what happens when something goes wrong.
#include "import/personal/child_rows.h"
#include "import/personal/personal_import.h"
#include "import/personal/whole_import.h"

#include <gtest/gtest.h>

#include <chrono>
#include <strings.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "builder/builder.h"
#include "common/dates.h"
#include "common/message_path.h"
#include "common/sys_admin_form.h"
#include "common/texts.h"
#include "import/handlers.h"
#include "import/registry.h"
#include "masters/lock_fields.h"
#include "support/message_text.h"
#include "support/built_once.h"
#include "support/held_elsewhere.h"
#include "support/last_year.h"
#include "support/temp_dir.h"
#include "support/window_thread_reads.h"
#include "ui/scripted_host.h"
#include "support/journal_faults.h"
#include "page_held.h"

namespace {

namespace fs = std::filesystem;
using dao::Value;
using testing_support::addRow;
using testing_support::Fields;
using testing_support::queryRows;

constexpr const char* kLastYearFile = "Qarn2026LAN.MDB";
constexpr const char* kMasterFile = "Qarn2027Lan.mdb";

dao::Workspace& ws() { return dao::Workspace::defaultWorkspace(); }

// A value of each field type that no reset value equals.
Value filler(const dao::FieldDef& f) {
  switch (f.type) {
    case dao::Type::Text: return Value::text("t");
    case dao::Type::Memo: return Value::text("m");
    case dao::Type::Boolean: return Value::boolean(true);
    case dao::Type::Date: return Value::date(25000);
    case dao::Type::Integer:
    case dao::Type::Long: return Value::integer(7);
    default: return Value::dbl(7.5);
  }
}

// Adds a row with every field of the table filled, then the given values over it (a
// Null among them leaves the field empty).
void addFullRow(const std::string& path, const std::string& table, const Fields& values) {
  dao::Database db = ws().openDatabase(path);
  dao::TableDef def = db.tableDef(table);
  db.close();
  std::map<std::string, Value> row;
  for (const auto& f : def.fields)
    if (f.name != "In Use") row[f.name] = filler(f);
  for (const auto& [name, v] : values)
    for (const auto& f : def.fields)
      if (strcasecmp(f.name.c_str(), name.c_str()) == 0) row[f.name] = v;
  Fields fields;
  for (const auto& [name, v] : row)
    if (!v.isNull()) fields.emplace_back(name, v);
  addRow(path, table, fields);
}

// Makes a required field optional, as in files of earlier versions.
void makeOptional(const std::string& path, const std::string& table, const std::string& field) {
  dao::Database db = ws().openDatabase(path);
  dao::TableDef def = db.tableDef(table);
  for (auto& f : def.fields)
    if (f.name == field) {
      f.required = false;
      f.defaultValue.reset();
    }
  db.deleteTable(table);
  std::vector<dao::FieldDef> fields;
  for (const auto& f : def.fields)
    if (f.name != "In Use") fields.push_back(f);
  db.createTable(table, fields);
  for (const auto& i : def.indexes) db.createIndex(table, i);
  db.close();
}

// Last year's database: client 5 with every kind of row, client 7 deceased, client 0,
// and client 9 without a lump-sum row or child rows.
void buildLastYear(const std::string& path) {
  testing_support::makeLastYearPersonal(path);
  makeOptional(path, "CGTDetails", "ExclCOPSplit");
  addFullRow(path, "Qarn2026",
             {{"DCLNO", 5.0}, {"Surname", "Adams"}, {"Pers5", Value::integer(3)}, {"Pers8", Value::integer(7)},
              {"TelWork", Value()}, {"MPERSDECEASED", Value::integer(0)}, {"CarryOverCapGain", 1200.0},
              {"ExcessRAPremsNextYear", 1250.5}, {"RetireDeathBefore", 10.25}, {"UserName", "Bob"}});
  addFullRow(path, "Qarn2026", {{"DCLNO", 7.0}, {"Surname", "Dead"}, {"MPERSDECEASED", Value::integer(1)}});
  addFullRow(path, "Qarn2026", {{"DCLNO", 0.0}, {"Surname", "Zero"}, {"MPERSDECEASED", Value::integer(0)}});
  addRow(path, "Qarn2026", {{"DCLNO", 9.0}, {"Surname", "Nine"}, {"MPERSDECEASED", Value::integer(0)}});

  addFullRow(path, "IRP5IncDed",
             {{"DCLNO", 5.0}, {"MaxNum", Value::integer(4)}, {"RetrenchmentLumps2026", 123.0},
              {"RetrenchmentLumps2015", Value()}});
  addFullRow(path, "IRP5IncDed", {{"DCLNO", 7.0}});

  for (int prop : {2, 1})
    addFullRow(path, "PropRentDetails",
               {{"DCLNO", 5.0}, {"PropNum", Value::integer(prop)}, {"Address", "Street " + std::to_string(prop)}});
  addFullRow(path, "PropRentDetails", {{"DCLNO", 0.0}});
  addFullRow(path, "PropRentDetails", {{"DCLNO", 7.0}});
  // Asset 1 sold last year, asset 2 not sold, asset 3 without the split the target requires.
  addFullRow(path, "CGTDetails",
             {{"DCLNO", 5.0}, {"CGTAssetNum", Value::integer(1)}, {"AssetDesc", "sold"}, {"DateSale", 45000.0},
              {"LocForeign", Value::integer(0)}});
  addFullRow(path, "CGTDetails",
             {{"DCLNO", 5.0}, {"CGTAssetNum", Value::integer(2)}, {"AssetDesc", "kept"},
              {"DateSale", common::NoDateNumber}, {"LocForeign", Value::integer(0)}});
  addFullRow(path, "CGTDetails",
             {{"DCLNO", 5.0}, {"CGTAssetNum", Value::integer(3)}, {"AssetDesc", "no split"},
              {"DateSale", common::NoDateNumber}, {"ExclCOPSplit", Value()}});
  for (const char* table : {"CGTAcqCost", "CGTImproveMade", "CGTSaleCost", "CGTImproveMadeBefore"}) {
    std::string details = std::string(table) == "CGTAcqCost"    ? "Acquisition costs Details"
                          : std::string(table) == "CGTSaleCost" ? "Sale costs Details"
                                                                : "Improvements made Details";
    for (double asset : {1.0, 2.0})
      addRow(path, table, {{"DCLNO", 5.0}, {"CGTAsset Number", asset}, {"Cost", 10 * asset},
                           {details, asset == 1 ? "for sold" : "for kept"}});
  }
  addFullRow(path, "Qarn2026Cont", {{"DCLNO", 5.0}, {"TaxRefNo_1", "0123"}, {"ForeignAssets", 321.0}});
  addFullRow(path, "carall", {{"DCLNO", 5.0}, {"ta105", 800.0}, {"RegNumberCar1", "CA 1"}, {"TA202", 9.0}});
  addFullRow(path, "carall", {{"DCLNO", 7.0}});
  addFullRow(path, "AnnualTrends", {{"DCLNO", 5.0}, {"AT2026TaxDue", 2600.0}, {"AT2023TaxDue", 2300.0}});
}

// Templates built once per test program: last year's database and an empty master.
fs::path templates;

std::string templateFile(const std::string& name) { return (templates / name).string(); }

struct Expected {
  const char* field;
  Value value;
};

class PersonalImportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    templates = testing_support::builtOnce("personal-import", [](const fs::path& folder) {
      buildLastYear((folder / kLastYearFile).string());
      testing_support::copyNewDatabases({.personal = (folder / kMasterFile).string(),
                                         .trust = (folder / "QarnTrust2027Lan.Mdb").string(),
                                         .company = (folder / "QarnCompany2027Lan.Mdb").string()});
      ws().close();
    });
  }

  testing_support::TempDir dir;
  ui::ScriptedHost host;
  common::SysAdminForm form{host, dir.path().string()};
  std::vector<int> bar;  // every value the progress bar took

  void SetUp() override {
    // This year's master lies in a folder whose name holds apostrophes.
    fs::create_directory(dir.path() / "O'Brien's clients");
    form.PrevDBPath = dir.file(kLastYearFile);
    form.paths.personal = (dir.path() / "O'Brien's clients" / kMasterFile).string();
    form.paths.personalStaging = form.inProgramFolder("TransDB.mdb");
    fs::copy_file(templateFile(kLastYearFile), form.PrevDBPath);
    fs::copy_file(templateFile(kMasterFile), form.paths.personal);
    form.HScroll2.onChange = [this] { bar.push_back(form.HScroll2.value()); };
  }
  void TearDown() override { ws().close(); }

  // Selects the row of lstPrevYear that stands for last year's client `clientNo`.
  void select(double clientNo) {
    form.lstPrevYear.clear();
    form.lstPrevYear.addItem("client");
    form.PrevYearRows = {{.clientNo = Value::dbl(clientNo)}};
    form.lstPrevYear.setListIndex(0);
    form.AssessmentSelected = common::Selection::Selected;
  }

  std::vector<std::vector<Value>> rows(const std::string& sql) { return queryRows(form.paths.personal, sql); }
  // Every table of the personal staging database.
  std::vector<std::string> stagingTables() {
    dao::Database db = ws().openDatabase(form.paths.personalStaging);
    std::vector<std::string> names = db.tableNames();
    db.close();
    return names;
  }
  std::int64_t count(const std::string& table) {
    return static_cast<std::int64_t>(rows("SELECT count(*) FROM [" + table + "]")[0][0].toDouble());
  }

  // The named fields of the rows of `table` with that client number, in the order added.
  void expectRows(const std::string& table, double clientNo, std::size_t n, const std::vector<Expected>& expected) {
    SCOPED_TRACE(table);
    std::string sql = "SELECT ";
    for (const auto& e : expected) sql += std::string("[") + e.field + "], ";
    sql += "rowid FROM [" + table + "] WHERE DCLNO = ? ORDER BY rowid";
    auto found = queryRows(form.paths.personal, sql, {Value::dbl(clientNo)});
    ASSERT_EQ(found.size(), n);
    if (n == 0) return;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(found[0][i].isNull(), expected[i].value.isNull()) << expected[i].field;
      EXPECT_TRUE(found[0][i] == expected[i].value)
          << expected[i].field << ": " << found[0][i].toString() << " instead of " << expected[i].value.toString();
    }
  }

  // The fields of the one row of `table` for the client that hold no value.
  std::set<std::string> nullFields(const std::string& table, double clientNo) {
    dao::Database db = ws().openDatabase(form.paths.personal);
    dao::Recordset rs = db.openRecordset("SELECT * FROM [" + table + "] WHERE DCLNO = ?", dao::RecordsetType::Snapshot,
                                         {Value::dbl(clientNo)});
    std::set<std::string> names;
    for (int i = 0; i < rs.fieldCount(); ++i)
      if (rs.field(i).isNull()) names.insert(rs.fieldName(i));
    db.close();
    return names;
  }

  // Checks every table of client 5 after an import under `number`: keep (5) or append.
  void expectClientFive(double number, bool keep) {
    expectRows("Qarn2027", number, 1,
               {{"DCLNO", number}, {"Surname", "Adams"}, {"PERS2", "t"}, {"PERS5", 4}, {"PERS8", keep ? 7 : 0},
                {"TelWork", Value()}, {"DateOfBirth", Value::date(25000)}, {"ASS14", 7.5}, {"LIAB4", 7.5},
                {"CarryOverCapGainPrev", 1200.0}, {"CarryOverCapGain", 0}, {"ExcessRAPremsPrevYear", 1250.5},
                {"ExcessRAPremsNextYear", 0}, {"RetireDeathBefore", 10.25}, {"Email75", "t"}, {"Email", Value()},
                {"ControlNum", Value()}, {"INC1", 0}, {"TP6I", 0}, {"PERS7", 0}, {"MPERSDECEASED", 0},
                {"PhysDis", false}, {"RF3813YN", false}, {"PhysDisText", " "}, {"OTPD", ""}, {"QVSNote", ""},
                {"BFAlreadyDone", "Yes"}, {"LoanThreshold", 3000}, {"PERS9", 46082}, {"PERS10", 46446},
                {"DateAssSub", common::NoAssessDate}, {"DateExtension", common::NoAssessDate},
                {"IT12ReceivedDate", common::NoDate}, {"ObjectResolvedDate", common::NoDate},
                {"INT", keep ? 15 : 0}, {"ICGT", 1}, {"UserName", ""}, {"LastUserName", ""},
                {"DateLastSaved", 0}});
    EXPECT_EQ(nullFields("Qarn2027", number), (std::set<std::string>{"ControlNum", "Email", "TelWork"}));

    expectRows("IRP5IncDed", number, 1,
               {{"DCLNO", number}, {"MaxNum", 1}, {"RetrenchmentLumps2026", 123.0}, {"RRExGrtCTY02042010", 7.5},
                {"RetireDeathAfter2026", 7.5}, {"RetrenchmentLumps2015", Value()}, {"RetrenchmentLumps2027", 0},
                {"FstLumpTaken2027", 0}, {"IRP5TOT4001", 0}, {"IRP5Type", 0}, {"EmpSource", " "}, {"CertNo_1", " "},
                {"IncomeRecCode13", 0}, {"DedContr7", 0}, {"TaxCredits4116", 0}, {"RFundContri4026", 0}});
    EXPECT_EQ(nullFields("IRP5IncDed", number),
              (std::set<std::string>{"CertNo", "FstLumpTaken", "MCode3699", "RetrenchmentLumps",
                                     "RetrenchmentLumps2015"}));

    // The rental properties in order of their numbers, the year's figures at 0.
    auto props = rows("SELECT DCLNO, PropNum, Address, MaxNum, RealCOPSplit, SourceCodeLBTP, RentIncome, COPSplit, "
                      "IncomeDescript, ClaimDeds12nYesNo, VariableRatio, Levies, RingFenceLossBF "
                      "FROM PropRentDetails ORDER BY rowid");
    ASSERT_EQ(props.size(), 2u);
    for (int p = 0; p < 2; ++p) {
      EXPECT_EQ(props[p], (std::vector<Value>{number, p + 1, "Street " + std::to_string(p + 1), 7, "t", 7.5, 0, "0",
                                              "0", "0", 0, Value(), Value()}));
      EXPECT_TRUE(props[p][11].isNull() && props[p][12].isNull());
    }
    // The sold asset and its cost lines are gone, the one without its split was left
    // out, and the kept asset is number 1 now.
    expectRows("CGTDetails", number, 1,
               {{"AssetDesc", "kept"}, {"CGTAssetNum", 1}, {"LocForeign", 1}, {"Size", 7.5}, {"ExclCOPSplit", 7},
                {"DateSale", common::NoDateNumber}});
    for (const char* table : {"CGTAcqCost", "CGTImproveMade", "CGTSaleCost", "CGTImproveMadeBefore"})
      expectRows(table, number, 1, {{"CGTAsset Number", 1}, {"Cost", 20.0}});
    expectRows("Qarn2027Cont", number, 1,
               {{"TaxRefNo_1", "0123"}, {"TaxRefNo_4", "t"}, {"PractCompleteYESNO", 7}, {"txtPracTelNo", "t"},
                {"IncomeRec13", 0}, {"IncomeRecCode1", 0}, {"ProfBuss4222", 0}, {"AdditCapGainLocal", 0},
                {"ForeignAssets", 321.0}, {"ASSFOR16", 7.5}, {"LIABFOR4", 7.5}, {"FarmRingFenceYesNo", 0},
                {"TaxFreeDivs", 0}, {"LocDivTaxFree", Value()}, {"ItemiseREITS", Value()}});
    expectRows("carall", number, 1,
               {{"MaxNum", 7}, {"LogBookYesNo", 0}, {"ta102", 7}, {"ta103", 7.5}, {"ta104", 0}, {"ta105", 0},
                {"ta106", 800.0}, {"ta113", 0}, {"ta114", 0}, {"Car1FC", 1}, {"Car1MC", 1}, {"TASD1", 46082},
                {"TAED1", 46446}, {"RegNumberCar1", "CA 1"}, {"YearManfact", "t"}, {"PerNonRFClaim", 7},
                {"TA202", Value()}, {"RegNumberCar2", Value()}});
    expectRows("AnnualTrends", number, 1,
               {{"AT2026TaxDue", 2600.0}, {"AT2023TaxDue", 2300.0}, {"AT2024Extra3", 7.5},
                {"AT2027TaxDue", Value()}, {"AT2027SalRem", Value()}});
    // Nothing of clients 0 and 7 came along.
    for (const char* table : {"PropRentDetails", "carall", "IRP5IncDed", "Qarn2027"})
      EXPECT_EQ(rows(std::string("SELECT count(*) FROM [") + table + "] WHERE DCLNO IN (0, 7)")[0][0].toDouble(), 0)
          << table;
  }

  void expectCompletedWithLeftOutAsset() {
    ASSERT_EQ(host.messages().size(), 2u);
    EXPECT_TRUE(testing_support::opensWith(host.messages()[0].text, "The Transfer has been completed.")) << host.messages()[0].text;
    EXPECT_EQ(host.messages()[0].title, common::ProgramTitle);
    EXPECT_EQ(host.messages()[0].style, ui::vbOKOnly);
    EXPECT_NE(host.messages()[1].text.find("CGTDetails: 1 row"), std::string::npos) << host.messages()[1].text;
    EXPECT_TRUE(host.unexpected().empty());
    EXPECT_EQ(ws().openDatabaseCount(), 0);
  }
};

TEST_F(PersonalImportTest, KeepNumberingCarriesEveryTableUnderLastYearsNumber) {
  form.cmdOK.setEnabled(false);
  select(5);
  imports::personal::ImportSelectedPersonalAssessment(form);

  expectCompletedWithLeftOutAsset();
  expectClientFive(5, true);
  EXPECT_EQ(bar, (std::vector<int>{16384, 32767}));
  EXPECT_TRUE(form.fraProgressBar.visible());
  EXPECT_GT(form.fraProgressBar.z(), form.frmPersImport.z());
  EXPECT_TRUE(form.cmdOK.enabled());
}

TEST_F(PersonalImportTest, AppendNumberingGoesOnFromTheHighestNumber) {
  // This year's clients 3, 57 and 12; 57 held open by Anna.
  addRow(form.paths.personal, "Qarn2027", {{"DCLNO", 3.0}, {"UserName", ""}, {"LastUserName", ""}, {"DateLastSaved", Value::date(1)}});
  addRow(form.paths.personal, "Qarn2027", {{"DCLNO", 57.0}, {"UserName", "Anna"}});
  addRow(form.paths.personal, "Qarn2027", {{"DCLNO", 12.0}});
  select(5);
  imports::personal::ImportSelectedPersonalAssessment(form);
  expectCompletedWithLeftOutAsset();
  expectClientFive(58, false);
  EXPECT_EQ(rows("SELECT DCLNO, UserName, LastUserName, DateLastSaved FROM Qarn2027 WHERE DCLNO < 58 ORDER BY rowid"),
            (std::vector<std::vector<Value>>{{3, "", "", 1}, {57, "Anna", "", 0}, {12, "", "", 0}}));

  // Last year's client 9, without a lump-sum row: 59, with a lump-sum row of zeros; the
  // bar starts again from 0.
  host.clearRecord();
  bar.clear();
  select(9);
  imports::personal::ImportSelectedPersonalAssessment(form);
  ASSERT_EQ(host.messages().size(), 1u);
  EXPECT_EQ(host.messages()[0].text, std::string("The Transfer has been completed.") + "\r\n" "1 client was carried forward into this year's personal database; no row was left out.");
  EXPECT_EQ(bar, (std::vector<int>{0, 16384, 32767}));
  expectRows("Qarn2027", 59, 1, {{"Surname", "Nine"}, {"PERS5", Value()}, {"PERS8", 0}, {"INT", 0}});
  expectRows("IRP5IncDed", 59, 1,
             {{"MaxNum", 1}, {"RetrenchmentLumps2010", 0}, {"RetireDeathAfter2026", 0}, {"RetrenchmentLumps2027", 0}});
  EXPECT_EQ(count("Qarn2027"), 5);
}

TEST_F(PersonalImportTest, TheWorkerReturnsWhatItDidAndReportsItsProgress) {
  using Status = imports::personal::AssessmentImport::Status;
  std::vector<std::string> progress;
  common::ProgressReport report{[&](std::int32_t n) { progress.push_back("start " + std::to_string(n)); },
                                [&] { progress.push_back("step"); }};

  auto done = imports::personal::CarrySelectedAssessmentForward(form.PrevDBPath, form.paths.personal, 5, report);
  EXPECT_EQ(done.status, Status::Done);
  EXPECT_EQ(done.recordsWritten, 1u);
  EXPECT_EQ(done.clientNumber, 5);
  ASSERT_EQ(done.rowsLeftOut.size(), 1u);
  EXPECT_EQ(done.rowsLeftOut[0].table, "CGTDetails");
  EXPECT_EQ(done.rowsLeftOut[0].rows, 1);
  EXPECT_EQ(done.lockFields.rows, 1);
  EXPECT_FALSE(done.lockFields.heldElsewhere);
  EXPECT_EQ(progress, (std::vector<std::string>{"start 1", "step", "step"}));
  expectClientFive(5, true);

  progress.clear();
  EXPECT_EQ(imports::personal::CarrySelectedAssessmentForward(form.PrevDBPath, form.paths.personal, 7, report).status,
            Status::NothingToImport);
  EXPECT_EQ(imports::personal::CarrySelectedAssessmentForward(dir.file("gone.mdb"), form.paths.personal, 5, report)
                .status,
            Status::FileNotFound);
  EXPECT_TRUE(progress.empty());
  EXPECT_EQ(count("Qarn2027"), 1);
  EXPECT_TRUE(host.messages().empty());
  EXPECT_EQ(ws().openDatabaseCount(), 0);
}

// Every row of `table` with that client number, each as its columns by name (In Use left out).
std::vector<std::map<std::string, Value>> wholeRows(const std::string& path, const std::string& table,
                                                    double clientNo) {
  dao::Database db = ws().openDatabase(path);
  dao::Recordset rs = db.openRecordset("SELECT * FROM [" + table + "] WHERE DCLNO = ? ORDER BY rowid",
                                       dao::RecordsetType::Snapshot, {Value::dbl(clientNo)});
  std::vector<std::map<std::string, Value>> out;
  for (; !rs.eof(); rs.moveNext()) {
    std::map<std::string, Value> row;
    for (int i = 0; i < rs.fieldCount(); ++i)
      if (rs.fieldName(i) != "In Use") row[rs.fieldName(i)] = rs.field(i);
    out.push_back(std::move(row));
  }
  db.close();
  return out;
}

// The columns of `copy` that hold exactly the value of last year's column of that name.
std::set<std::string> sameAsLastYear(const std::map<std::string, Value>& copy,
                                     const std::map<std::string, Value>& lastYear) {
  std::set<std::string> same;
  for (const auto& [name, value] : copy) {
    for (const auto& [sourceName, sourceValue] : lastYear)
      if (strcasecmp(name.c_str(), sourceName.c_str()) == 0 && value.isNull() == sourceValue.isNull() &&
          value == sourceValue)
        same.insert(name);
  }
  return same;
}

TEST_F(PersonalImportTest, ChildRowsCarryEveryCarriedColumnWhole) {
  // Last year's rows have every field filled with a value that no reset writes, so a column
  // of a copy holds last year's value exactly when the column was carried (the client
  // number included, under keep numbering).
  struct Table {
    const char* target;
    const char* lastYear;
    std::size_t carried;
  };
  const Table tables[] = {
      {"PropRentDetails", "PropRentDetails", 8}, {"CGTDetails", "CGTDetails", 28},
      {"CGTAcqCost", "CGTAcqCost", 4},           {"CGTImproveMade", "CGTImproveMade", 4},
      {"CGTSaleCost", "CGTSaleCost", 4},         {"CGTImproveMadeBefore", "CGTImproveMadeBefore", 4},
      {"Qarn2027Cont", "Qarn2026Cont", 52},      {"carall", "carall", 14},
      {"AnnualTrends", "AnnualTrends", 117},
  };
  masters::CopyChildRows(form.PrevDBPath, form.paths.personal, imports::personal::ChildTables(),
                         imports::personal::ClientKey(), masters::ChildSource::LastYear, 5, std::nullopt);
  for (const Table& t : tables) {
    SCOPED_TRACE(t.target);
    const auto lastYear = wholeRows(form.PrevDBPath, t.lastYear, 5);
    const auto copies = wholeRows(form.paths.personal, t.target, 5);
    ASSERT_FALSE(copies.empty());
    for (const auto& copy : copies) {
      // The copy's own row of last year is the one it agrees with most.
      std::set<std::string> best;
      for (const auto& source : lastYear) {
        std::set<std::string> same = sameAsLastYear(copy, source);
        if (same.size() > best.size()) best = same;
      }
      std::string notCarried;
      for (const auto& [name, value] : copy)
        if (!best.count(name)) notCarried += " " + name;
      EXPECT_EQ(best.size(), t.carried) << "not carried:" << notCarried;
    }
  }
}

// Last year's client 5 twice, each alive: whose child rows are whose is no longer known,
// so neither is carried, under keep and append numbering; the message names the file and
// the number, and this year's master stays as it was.
TEST_F(PersonalImportTest, ASelectedClientWhoseNumberIsHeldTwiceIsRefused) {
  addRow(form.PrevDBPath, "Qarn2026", {{"DCLNO", 5.0}, {"Surname", "Adams"}, {"MPERSDECEASED", Value::integer(0)}});
  for (const bool append : {false, true}) {
    SCOPED_TRACE(append ? "append numbering" : "keep numbering");
    if (append) addRow(form.paths.personal, "Qarn2027", {{"DCLNO", 57.0}});
    host.clearRecord();
    select(5);
    imports::personal::ImportSelectedPersonalAssessment(form);
    ASSERT_EQ(host.messages().size(), 1u);
    EXPECT_EQ(host.messages()[0].text,
              "The import of the assessment stopped while reading last year's database.\r\nError 3022: Last year's "
              "file " + common::PathForMessage(form.PrevDBPath) +
                  " holds these client numbers more than once: 5. The rows of clients of one number cannot be told "
                  "apart: none of them was imported.\r\nThis year's database was left as it was before the import.");
    EXPECT_EQ(count("Qarn2027"), append ? 1 : 0);
    for (const char* table : {"IRP5IncDed", "PropRentDetails", "CGTDetails", "Qarn2027Cont", "carall", "AnnualTrends"})
      EXPECT_EQ(count(table), 0) << table;
    EXPECT_EQ(ws().openDatabaseCount(), 0);
  }
}

// Client 5's main or lump-sum row holds a value its field refuses: a word in a date field,
// or text that only begins with a number in a lump-sum figure (read as stored, never cut
// to 12). The client is left out with every row of it, counted with its child rows, and
// spends no number, under keep and append numbering alike.
TEST_F(PersonalImportTest, AClientWhoseRowsHoldAValueTheirFieldsRefuseIsLeftOutAndCounted) {
  const std::pair<const char*, const char*> refusals[] = {
      {"a word in a date field of the main row", "UPDATE Qarn2026 SET DateOfBirth = 'someday' WHERE DCLNO = 5"},
      {"a number's prefix in the lump-sum row", "UPDATE IRP5IncDed SET RetrenchmentLumps2020 = '12abc' WHERE DCLNO = 5"},
  };
  for (const auto& [refusal, update] : refusals)
    for (const bool append : {false, true}) {
      SCOPED_TRACE(std::string(refusal) + (append ? ", append numbering" : ", keep numbering"));
      ws().close();
      fs::copy_file(templateFile(kLastYearFile), form.PrevDBPath, fs::copy_options::overwrite_existing);
      fs::copy_file(templateFile(kMasterFile), form.paths.personal, fs::copy_options::overwrite_existing);
      if (append) addRow(form.paths.personal, "Qarn2027", {{"DCLNO", 40.0}});
      testing_support::executeOn(form.PrevDBPath, update);
      host.clearRecord();
      select(5);
      imports::personal::ImportSelectedPersonalAssessment(form);

      ASSERT_EQ(host.messages().size(), 2u);
      EXPECT_EQ(host.messages()[0].text, std::string("The Transfer has been completed.") + "\r\n" "0 clients were carried forward into this year's personal database; 17 rows were left out (named in the next message).");
      EXPECT_EQ(host.messages()[1].text,
                "Some rows of the assessment could not be carried forward and are missing from this year's "
                "database:\r\nQarn2027: 1 row\r\nPropRentDetails: 2 rows\r\nCGTDetails: 3 rows\r\nCGTAcqCost: 2 rows"
                "\r\nCGTImproveMade: 2 rows\r\nCGTSaleCost: 2 rows\r\nCGTImproveMadeBefore: 2 rows\r\nQarn2027Cont: 1 row"
                "\r\ncarall: 1 row\r\nAnnualTrends: 1 row");
      for (const char* table : {"Qarn2027", "IRP5IncDed", "PropRentDetails", "CGTDetails", "CGTAcqCost", "CGTImproveMade",
                                "CGTSaleCost", "CGTImproveMadeBefore", "Qarn2027Cont", "carall", "AnnualTrends"})
        EXPECT_EQ(count(table), std::string(table) == "Qarn2027" && append ? 1 : 0) << table;
    }
}

TEST_F(PersonalImportTest, RunsThatEndEarlyWriteNothing) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::pair<std::string, std::string>> messages;  // text, title
  };
  const std::pair<std::string, std::string> empty{"The Qarnel2026 database is empty!", common::ProgramTitle};
  const Case cases[] = {
      {"nothing selected", [&] { form.AssessmentSelected = common::Selection::None; }, {}},
      {"last year's file gone", [&] { select(5), fs::remove(form.PrevDBPath); },
       {{"The Qarnel2026 (Qarn2026LAN.mdb) cannot be found.  Please refer to the help for information!",
         "File not found"}}},
      {"client marked deceased", [&] { select(7); }, {empty}},
      {"client not in last year's table", [&] { select(99); }, {empty}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!fs::exists(form.PrevDBPath)) fs::copy_file(templateFile(kLastYearFile), form.PrevDBPath);
    // Rows left in every table of the staging database by an earlier run.
    builder::MakeTemp_Personal_DB(form.paths.personalStaging);
    for (const std::string& table : stagingTables()) addRow(form.paths.personalStaging, table, {{"DCLNO", 1.0}});
    host.clearRecord();
    int focus = form.lstPrevYear.focusRequests();
    c.arrange();

    imports::personal::ImportSelectedPersonalAssessment(form);

    std::vector<std::pair<std::string, std::string>> shown;
    for (const auto& m : host.messages()) {
      shown.emplace_back(m.text, m.title);
      EXPECT_EQ(m.style, ui::vbOKOnly);
    }
    EXPECT_EQ(shown, c.messages);
    EXPECT_EQ(form.lstPrevYear.focusRequests(), focus + (c.messages.empty() ? 1 : 0));
    for (const std::string& table : stagingTables())
      EXPECT_EQ(queryRows(form.paths.personalStaging, "SELECT count(*) FROM [" + table + "]")[0][0].toDouble(), 0)
          << table;
    EXPECT_EQ(count("Qarn2027"), 0);
    EXPECT_FALSE(form.fraProgressBar.visible());
    EXPECT_EQ(ws().openDatabaseCount(), 0);
  }
}

// A failure before the commit, in each step the import of one assessment takes: the
// message says, as the whole import's does, in which step it stopped, the error, and that
// this year's master was left as it was; the master is as it was, byte for byte, and the
// page is given back.
TEST_F(PersonalImportTest, AFailureInAnyStepIsToldAsTheWholeImportTellsItAndLeavesTheMasterAsItWas) {
  struct Case {
    const char* phase;
    std::function<void()> arrange;
    const char* error;  // what the message names of the failure
  };
  const std::string fail = " BEGIN SELECT RAISE(ABORT, 'injected failure'); END";
  const Case cases[] = {
      {"preparing the staging database",
       [&] {
         // A folder with a file in it where the staging database should be: neither a
         // database nor anything the import may remove.
         fs::remove(form.paths.personalStaging);
         fs::create_directory(form.paths.personalStaging);
         std::ofstream(form.paths.personalStaging + "/kept") << "kept";
       },
       "Error "},
      {"reading last year's database",
       [&] {
         dao::Database db = ws().openDatabase(form.PrevDBPath);
         db.deleteTable("IRP5IncDed");
         db.close();
       },
       "IRP5IncDed"},
      {"copying the child rows into this year's database",
       [&] {
         // Last year's file lacks the car table: the eighth child-row statement cannot run,
         // after the main row, the lump-sum row and seven child tables were written.
         dao::Database db = ws().openDatabase(form.PrevDBPath);
         db.deleteTable("carall");
         db.close();
       },
       "carall"},
      {"removing the sold capital-gains assets",
       [&] { testing_support::executeOn(form.paths.personal, "CREATE TRIGGER f BEFORE DELETE ON CGTDetails" + fail); },
       "injected failure"},
      {"tidying the lock fields",
       [&] {
         testing_support::executeOn(form.paths.personal,
                                    "CREATE TRIGGER f BEFORE UPDATE OF DateLastSaved ON Qarn2027" + fail);
       },
       "injected failure"},
  };
  auto bytes = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    ws().close();
    fs::remove_all(form.paths.personalStaging);
    fs::copy_file(templateFile(kLastYearFile), form.PrevDBPath, fs::copy_options::overwrite_existing);
    fs::copy_file(templateFile(kMasterFile), form.paths.personal, fs::copy_options::overwrite_existing);
    c.arrange();
    ws().close();
    const std::string before = bytes(form.paths.personal);
    host.clearRecord();
    form.cmdImpSelAss.setEnabled(true);
    form.lstPrevYear.setEnabled(true);
    select(5);
    imports::personal::ImportSelectedPersonalAssessment(form);

    ASSERT_EQ(host.messages().size(), 1u);
    const std::string& text = host.messages()[0].text;
    EXPECT_EQ(host.messages()[0].title, common::kDataErrorTitle);
    EXPECT_EQ(text.rfind(std::string("The import of the assessment stopped while ") + c.phase + ".\r\nError ", 0), 0u)
        << text;
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\r\nThis year's database was left as it was before the import.")) << text;
    // One assessment is written whole or not at all: nothing of it is there, so a second
    // import adds no second copy.
    EXPECT_EQ(bytes(form.paths.personal), before);
    EXPECT_EQ(ws().openDatabaseCount(), 0);
    EXPECT_TRUE(form.cmdImpSelAss.enabled());
    EXPECT_TRUE(form.lstPrevYear.enabled());
  }
  fs::remove_all(form.paths.personalStaging);
}

// A commit of the master that reports an error after the assessment reached the file (the
// journal's removal fails, after the commit point): the message says that the import has
// been completed and names the error, so that nobody imports the client a second time.
// Where the mark cannot be read back, the message says that it cannot tell.
TEST_F(PersonalImportTest, ACommitThatFailsAfterTheAssessmentIsSavedSaysItIsDone) {
  using ReadBack = testing_support::JournalRemovalFails::ReadBack;
  for (const ReadBack readBack : {ReadBack::Works, ReadBack::LockFails, ReadBack::HeldPastWait}) {
  SCOPED_TRACE(testing_support::ReadBackName(readBack));
  ws().close();
  testing_support::executeOn(form.paths.personal, "DELETE FROM Qarn2027");
  select(5);
  host.clearRecord();
  dao::setWaitLimit(std::chrono::seconds(1));
  {
    const testing_support::JournalRemovalFails failing(form.paths.personal, readBack);
    imports::personal::ImportSelectedPersonalAssessment(form);
  }
  dao::setWaitLimit(std::chrono::seconds(30));

  ASSERT_EQ(host.messages().size(), 1u);
  const std::string& text = host.messages()[0].text;
  EXPECT_EQ(host.messages()[0].title, common::kDataErrorTitle);
  const bool known = readBack == ReadBack::Works;
  EXPECT_EQ(text.rfind(known ? "The import of the assessment has been completed: this year's database holds everything"
                             : "It is not known whether the import of the assessment was saved",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("Error 3043"), std::string::npos) << text;
  EXPECT_NE(text.find(known ? "Do not import again" : "do not import them again"), std::string::npos) << text;
  EXPECT_EQ(text.find("left as it was"), std::string::npos) << text;
  EXPECT_EQ(count("Qarn2027"), 1);
  }
  EXPECT_EQ(ws().openDatabaseCount(), 0);
}

TEST_F(PersonalImportTest, AMasterHeldByAnotherProgramIsNamedAsInUse) {
  testing_support::HeldElsewhere other(form.paths.personal, true);
  ASSERT_EQ(other.answer(), 'y');
  for (auto import : {imports::personal::ImportSelectedPersonalAssessment, imports::personal::ImportWholePersonalDatabase}) {
    select(5);
    host.clearRecord();
    import(form);
    ASSERT_EQ(host.messages().size(), 1u) << (host.messages().empty() ? "" : host.messages().back().text);
    EXPECT_EQ(host.messages()[0].title, "Database in use");
    EXPECT_EQ(host.messages()[0].text, testing_support::InUseText(form.paths.personal));
    EXPECT_EQ(ws().openDatabaseCount(), 0);
  }
  other.release();
  EXPECT_EQ(count("Qarn2027"), 0);
}

TEST_F(PersonalImportTest, LockFieldsOfAnEmptyTableLeaveTheOkButtonAlone) {
  // The handler enables the OK button only for a table with rows.
  const masters::LockFieldsResult tidied = masters::NormaliseLockFields(form.paths.personal, "Qarn2027");
  EXPECT_EQ(tidied.rows, 0);
  EXPECT_FALSE(tidied.heldElsewhere);
  EXPECT_EQ(ws().openDatabaseCount(), 0);
}

TEST_F(PersonalImportTest, LockFieldsLeftWhenOtherUsersHaveTheMasterOpen) {
  // Another workstation holds this year's master open (shared) for the whole import.
  testing_support::HeldElsewhere other(form.paths.personal, false);
  ASSERT_EQ(other.answer(), 'y');

  select(9);
  imports::personal::ImportSelectedPersonalAssessment(form);

  other.release();

  ASSERT_EQ(host.messages().size(), 2u) << host.messages()[0].text;
  EXPECT_TRUE(testing_support::opensWith(host.messages()[0].text, "The Transfer has been completed.")) << host.messages()[0].text;
  EXPECT_EQ(host.messages()[1].text, imports::personal::kLockFieldsNotTidiedText);
  EXPECT_EQ(count("Qarn2027"), 1);
  EXPECT_TRUE(rows("SELECT UserName FROM Qarn2027")[0][0].isNull());
  EXPECT_EQ(ws().openDatabaseCount(), 0);
}

TEST_F(PersonalImportTest, TheButtonImportsOnceWhileThePageIsHeld) {
  InstallImportHandlers(form);
  imports::personal::RegisterPersonalImports();
  form.ImportKind = common::PrevYearImport::Personal;  // as a completed start-up leaves it
  form.cmdContinueImport.click();
  host.queueOpenFile(form.PrevDBPath);
  form.cmdLocateDB.click();
  int row = -1;
  for (std::size_t i = 0; i < form.PrevYearRows.size(); ++i)
    if (form.PrevYearRows[i].clientNo == Value::dbl(9)) row = static_cast<int>(i);
  ASSERT_GE(row, 0);
  form.lstPrevYear.selectByUser(row);
  ASSERT_TRUE(form.cmdImpSelAss.reachable());
  host.clearRecord();

  // Clicks waiting when the import lets the window paint; the work on a thread of its own,
  // as in the program, and the window's thread touching no file meanwhile.
  host.runWorkOnAThread(std::chrono::milliseconds(1));
  testing_support::ClickThePageAtTheFirstPump(form, host);
  {
    const testing_support::WindowThreadReads reads;
    form.cmdImpSelAss.click();
    EXPECT_EQ(reads.onWindowThread(), 0);
    EXPECT_GT(reads.elsewhere(), 0);
  }
  host.duringLoop = nullptr;

  EXPECT_EQ(count("Qarn2027"), 1) << "one import of client 9";
  ASSERT_EQ(host.messages().size(), 1u);
  EXPECT_TRUE(testing_support::opensWith(host.messages()[0].text, "The Transfer has been completed.")) << host.messages()[0].text;
  EXPECT_TRUE(host.dialogs().empty());
  EXPECT_EQ(form.ImportKind, common::PrevYearImport::Personal);
  EXPECT_EQ(form.lstPrevYear.listIndex(), row);
  testing_support::ExpectThePageUsable(form);
  EXPECT_TRUE(host.unexpected().empty());
  imports::RegisterImport(imports::ImportButton::SelectedAssessment, common::PrevYearImport::Personal, nullptr);
}

}  // namespace
