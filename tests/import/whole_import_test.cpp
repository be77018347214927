// Carrying the whole of last year's personal database forward: the rows of every table
// against those of the import of one assessment, keep and append numbering with each
// client's child rows following it, the ends without work, and a failure in each step
// leaving this year's master exactly as it was.
#include "import/personal/whole_import.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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
#include "common/names.h"
#include "common/progress.h"
#include "common/settings.h"
#include "common/sys_admin_form.h"
#include "common/texts.h"
#include "dao/internal.h"
#include "import/handlers.h"
#include "import/import_end.h"
#include "import/personal/personal_import.h"
#include "import/registry.h"
#include "support/message_text.h"
#include "support/held_elsewhere.h"
#include "support/hostile_values.h"
#include "support/last_year.h"
#include "support/plain_writer.h"
#include "support/read_only_folder.h"
#include "support/temp_dir.h"
#include "support/window_thread_reads.h"
#include "ui/scripted_host.h"
#include "support/journal_faults.h"
#include "../../bench/last_year_files.h"

namespace {

namespace fs = std::filesystem;
using dao::Value;
using testing_support::addRow;
using testing_support::executeOn;
using testing_support::Fields;
using testing_support::queryRows;
using Rows = std::vector<std::vector<Value>>;

constexpr const char* kLastYearFile = "Qarn2026LAN.MDB";
constexpr const char* kMasterFile = "Qarn2027Lan.mdb";
const std::vector<std::string> kChildTables = {"PropRentDetails", "CGTDetails",     "CGTAcqCost",
                                               "CGTImproveMade",  "CGTSaleCost",    "CGTImproveMadeBefore",
                                               "Qarn2027Cont",    "carall",         "AnnualTrends"};

dao::Workspace& ws() { return dao::Workspace::defaultWorkspace(); }

// Rows as text, so that a failed comparison shows them.
std::string str(const Rows& rows) {
  std::string out;
  for (const auto& row : rows) {
    out += "{";
    for (const auto& v : row) out += (v.isNull() ? std::string("Null") : v.toString()) + ",";
    out += "} ";
  }
  return out;
}

// The cells in which two tables differ ("" when they hold the same rows).
std::string differences(const Rows& a, const Rows& b) {
  if (a.size() != b.size()) return std::to_string(a.size()) + " rows against " + std::to_string(b.size());
  std::string out;
  for (std::size_t r = 0; r < a.size(); ++r)
    for (std::size_t c = 0; c < a[r].size() && c < b[r].size(); ++c)
      if (a[r][c].isNull() != b[r][c].isNull() || !(a[r][c] == b[r][c]))
        out += "row " + std::to_string(r) + " column " + std::to_string(c) + ": " + str({{a[r][c]}}) + "/" +
               str({{b[r][c]}}) + " ";
  return out;
}

std::string bytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Adds a row with a value of its own in every field (from the field's place and `seed`),
// then the given values over it.
void addDistinctRow(const std::string& path, const std::string& table, int seed, const Fields& values) {
  dao::Database db = ws().openDatabase(path);
  dao::TableDef def = db.tableDef(table);
  db.close();
  Fields fields;
  int place = 0;
  for (const auto& f : def.fields) {
    ++place;
    if (f.name == "In Use") continue;
    const int n = seed * 1000 + place;
    Value v;
    switch (f.type) {
      case dao::Type::Text: v = Value::text(std::to_string(n).substr(0, static_cast<std::size_t>(f.size))); break;
      case dao::Type::Memo: v = Value::text(f.name + std::to_string(seed)); break;
      case dao::Type::Boolean: v = Value::boolean(place % 2 == 0); break;
      case dao::Type::Date: v = Value::date(20000 + n); break;
      case dao::Type::Integer: v = Value::integer(n % 30000); break;
      default: v = Value::dbl(n + 0.25); break;
    }
    for (const auto& [name, given] : values)
      if (strcasecmp(name.c_str(), f.name.c_str()) == 0) v = given;
    if (!v.isNull()) fields.emplace_back(f.name, v);
  }
  addRow(path, table, fields);
}

// One client of last year with a row in every child table (two rental properties and two
// assets, one of them sold, with their cost lines); `lumpSums` adds its lump-sum row.
void addClient(const std::string& path, double number, int seed, bool lumpSums, const Fields& main = {}) {
  Fields m{{"DCLNO", number}, {"MPERSDECEASED", Value::integer(0)}};
  m.insert(m.end(), main.begin(), main.end());
  addDistinctRow(path, "Qarn2026", seed, m);
  if (lumpSums) addDistinctRow(path, "IRP5IncDed", seed, {{"DCLNO", number}});
  for (int prop : {2, 1})
    addDistinctRow(path, "PropRentDetails", seed + prop, {{"DCLNO", number}, {"PropNum", Value::integer(prop)}});
  for (int asset : {1, 2})
    addDistinctRow(path, "CGTDetails", seed + asset,
                   {{"DCLNO", number}, {"CGTAssetNum", Value::integer(asset)}, {"CGTMaxNum", Value::integer(2)},
                    {"DateSale", asset == 1 ? Value::dbl(45000) : Value::dbl(common::NoDateNumber)}});
  for (const char* table : {"CGTAcqCost", "CGTImproveMade", "CGTSaleCost", "CGTImproveMadeBefore"})
    for (int asset : {1, 2})
      addDistinctRow(path, table, seed + asset, {{"DCLNO", number}, {"CGTAsset Number", Value::dbl(asset)}});
  for (const char* table : {"Qarn2026Cont", "carall", "AnnualTrends"}) addDistinctRow(path, table, seed, {{"DCLNO", number}});
}

// Last year: clients 5 (with a lump-sum row), 6 (without), 7 (with), the deceased 8, 0
// and -2 (each with child rows), and 9 with no child rows.
void buildLastYear(const std::string& path, const std::vector<double>& numbers = {5, 6, 7}) {
  testing_support::makeLastYearPersonal(path);
  int seed = 1;
  for (double n : numbers) addClient(path, n, seed += 10, n != 6);
  addClient(path, 8, 80, true, {{"MPERSDECEASED", Value::integer(1)}});
  addClient(path, 0, 90, true);
  addClient(path, -2, 95, true);
  addRow(path, "Qarn2026", {{"DCLNO", 9.0}, {"Surname", "Nine"}, {"MPERSDECEASED", Value::integer(0)}});
}

std::unique_ptr<testing_support::TempDir> templates;

class WholeImportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    templates = std::make_unique<testing_support::TempDir>();
    buildLastYear(templates->file(kLastYearFile));
    ASSERT_TRUE(builder::MakeNewDb({.personal = templates->file(kMasterFile),
                                    .trust = templates->file("QarnTrust2027Lan.Mdb"),
                                    .company = templates->file("QarnCompany2027Lan.Mdb")}));
    ws().close();
  }
  static void TearDownTestSuite() { templates.reset(); }

  testing_support::TempDir dir;
  ui::ScriptedHost host;
  common::SysAdminForm form{host, dir.path().string()};
  std::vector<int> bar;

  void SetUp() override {
    // Both years' files lie in folders whose names hold apostrophes.
    fs::create_directory(dir.path() / "O'Brien's clients");
    fs::create_directory(dir.path() / "Last year's files");
    form.PrevDBPath = (dir.path() / "Last year's files" / kLastYearFile).string();
    form.paths.personal = (dir.path() / "O'Brien's clients" / kMasterFile).string();
    form.paths.personalStaging = form.inProgramFolder("TransDB.mdb");
    fs::copy_file(templates->file(kLastYearFile), form.PrevDBPath);
    fs::copy_file(templates->file(kMasterFile), form.paths.personal);
    form.HScroll2.onChange = [this] { bar.push_back(form.HScroll2.value()); };
    InstallImportHandlers(form);
    imports::personal::RegisterPersonalImports();
  }
  void TearDown() override {
    ws().close();
    imports::RegisterImport(imports::ImportButton::CompleteDatabase, common::PrevYearImport::Personal, nullptr);
    imports::RegisterImport(imports::ImportButton::SelectedAssessment, common::PrevYearImport::Personal, nullptr);
  }

  // As the administrator does it: personal, locate last year's file, the button.
  void importCompleteDatabase() {
    form.ImportKind = common::PrevYearImport::Personal;  // as a completed start-up leaves it
    form.cmdContinueImport.click();
    host.queueOpenFile(form.PrevDBPath);
    // What a test does while the import pumps events is not done at the locate's repaint.
    auto duringLoop = std::exchange(host.duringLoop, nullptr);
    form.cmdLocateDB.click();
    host.duringLoop = std::move(duringLoop);
    for (const auto& m : host.messages()) ADD_FAILURE() << m.text;
    host.clearRecord();
    bar.clear();
    ASSERT_TRUE(form.cmdImpWholeDB.reachable());
    form.cmdImpWholeDB.click();
  }

  // The messages' texts; the completion's as its first line (fullMessages() keeps the line
  // of what was carried).
  std::vector<std::string> messages() {
    std::vector<std::string> texts;
    for (const auto& m : host.messages())
      texts.push_back(testing_support::opensWith(m.text, imports::kTransferCompletedText) ? imports::kTransferCompletedText
                                                                                          : m.text);
    return texts;
  }
  std::vector<std::string> fullMessages() {
    std::vector<std::string> texts;
    for (const auto& m : host.messages()) texts.push_back(m.text);
    return texts;
  }

  // Every row of a table, every column, in a fixed order; the client number of each row
  // mapped by `renumber`.
  static Rows table(const std::string& path, const std::string& name, const std::map<double, double>& renumber = {},
                    const std::string& where = "1 = 1", const std::vector<Value>& params = {}) {
    Rows rows = queryRows(path, "SELECT * FROM [" + name + "] WHERE " + where, params);
    dao::Database db = ws().openDatabase(path);
    dao::TableDef def = db.tableDef(name);
    db.close();
    std::size_t client = 0;
    for (std::size_t i = 0; i < def.fields.size(); ++i)
      if (def.fields[i].name == "DCLNO") client = i;
    for (auto& row : rows)
      if (auto it = renumber.find(row[client].toDouble()); it != renumber.end()) row[client] = Value::dbl(it->second);
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
      for (std::size_t i = 0; i < a.size(); ++i) {
        std::string x = (a[i].isNull() ? "~" : a[i].toString()), y = (b[i].isNull() ? "~" : b[i].toString());
        if (x != y) return x < y;
      }
      return false;
    });
    return rows;
  }
  double count(const std::string& sql) { return queryRows(form.paths.personal, sql)[0][0].toDouble(); }

  // Both years' files as the suite built them; with `append`, this year's master holds
  // client 40, so that the import numbers on from it.
  void freshFiles(bool append) {
    ws().close();
    fs::remove(form.paths.personal);
    fs::copy_file(templates->file(kMasterFile), form.paths.personal);
    if (append) addRow(form.paths.personal, "Qarn2027", {{"DCLNO", 40.0}, {"Surname", "Here"}});
    fs::remove(form.PrevDBPath);
    fs::copy_file(templates->file(kLastYearFile), form.PrevDBPath);
  }

  // Last year's rental properties of client 7 carry an address too long for this year's
  // table (as a file of an earlier version may): a run leaves the two rows out.
  void giveClient7AddressesTooLong() {
    dao::Database db = ws().openDatabase(form.PrevDBPath);
    dao::TableDef def = db.tableDef("PropRentDetails");
    db.close();
    for (auto& f : def.fields)
      if (f.name == "Address") f.size = 200;
    Rows rows = queryRows(form.PrevDBPath, "SELECT * FROM PropRentDetails");
    db = ws().openDatabase(form.PrevDBPath);
    db.deleteTable("PropRentDetails");
    std::vector<dao::FieldDef> fields(def.fields.begin() + 1, def.fields.end());  // without In Use
    db.createTable("PropRentDetails", fields);
    db.close();
    for (const auto& row : rows) {
      Fields values;
      for (std::size_t i = 1; i < def.fields.size(); ++i) values.emplace_back(def.fields[i].name, row[i]);
      addRow(form.PrevDBPath, "PropRentDetails", values);
    }
    executeOn(form.PrevDBPath, "UPDATE PropRentDetails SET Address = ? WHERE DCLNO = 7", {std::string(100, 'a')});
  }
};

TEST_F(WholeImportTest, KeepNumberingWritesTheRowsOfOneAssessmentImportForEveryClient) {
  form.cmdOK.setEnabled(false);
  importCompleteDatabase();
  EXPECT_EQ(fullMessages(), (std::vector<std::string>{"The Transfer has been completed.\r\n4 clients were carried forward "
                                                      "into this year's personal database; no row was left out."}));
  EXPECT_EQ(host.messages()[0].title, common::ProgramTitle);
  EXPECT_EQ(bar.back(), 32767);
  EXPECT_EQ(bar.size(), 8u) << "four records read, four written";
  EXPECT_TRUE(form.cmdOK.enabled());
  EXPECT_EQ(ws().openDatabaseCount(), 0);

  // Each client imported on its own into an empty master: every table the same, whole
  // rows, apart from what the two imports write differently: Pers8 (carried by the one,
  // 0 here) and MaxNum of a client without a lump-sum row (1 there, 0 here).
  std::vector<std::string> tables = kChildTables;
  tables.insert(tables.end(), {"Qarn2027", "IRP5IncDed"});
  for (double n : {5.0, 6.0, 7.0, 9.0}) {
    SCOPED_TRACE(n);
    const std::string single = dir.file("single" + std::to_string(static_cast<int>(n)) + ".mdb");
    fs::copy_file(templates->file(kMasterFile), single);
    ASSERT_EQ(imports::personal::CarrySelectedAssessmentForward(form.PrevDBPath, single, n, {}).status,
              imports::personal::AssessmentImport::Status::Done);
    executeOn(single, "UPDATE Qarn2027 SET PERS8 = 0");
    if (n == 6 || n == 9) executeOn(single, "UPDATE IRP5IncDed SET MaxNum = 0");
    for (const std::string& t : tables) {
      SCOPED_TRACE(t);
      EXPECT_EQ(differences(table(form.paths.personal, t, {}, "DCLNO = ?", {n}), table(single, t)), "");
    }
  }
  // The whole import also carries the child rows of clients numbered 0 and below.
  for (const std::string& t : kChildTables)
    EXPECT_EQ(count("SELECT count(*) FROM [" + t + "] WHERE DCLNO <= 0"), t.rfind("CGT", 0) == 0 || t == "PropRentDetails" ? 4 : 2) << t;

  // Spot checks of what both share: last year's numbers, the lump sums found or not.
  EXPECT_EQ(queryRows(form.paths.personal, "SELECT DCLNO, INT, PERS8 FROM Qarn2027 ORDER BY rowid"),
            (Rows{{5, 15, 0}, {6, 15, 0}, {7, 15, 0}, {9, 15, 0}}));
  EXPECT_EQ(queryRows(form.paths.personal,
                      "SELECT DCLNO, MaxNum, RetrenchmentLumps2010 = 0, RetireDeathAfter2026 = 0 FROM IRP5IncDed ORDER BY rowid"),
            (Rows{{5, 1, 0, 0}, {6, 0, 1, 1}, {7, 1, 0, 0}, {9, 0, 1, 1}}));
  EXPECT_EQ(count("SELECT count(*) FROM CGTDetails WHERE DCLNO = 5"), 1) << "the sold asset went";
}

// The main and lump-sum rows go in by statement where every row is taken, and one by one
// through the row writer where one is refused (here client 10's date of birth, the last
// client, so that no other's number moves). Both write the same rows for every client
// they carry, whatever shape last year's lump sums take: a client's first lump-sum row by
// row number (not the first added), a row numbered by a blob (no client's), a client
// without one, a client stored after one of a higher number (numbered in the order of
// the numbers, not of the rows).
TEST_F(WholeImportTest, TheRowsAreTheSameWrittenByStatementOrOneByOne) {
  for (const bool append : {false, true}) {
    SCOPED_TRACE(append ? "append numbering" : "keep numbering");
    freshFiles(append);
    executeOn(form.PrevDBPath,
              "INSERT INTO IRP5IncDed (rowid, DCLNO, MaxNum, RetrenchmentLumps2010, RetireDeathAfter2026) "
              "VALUES (-1, 5, 3, 555, 5.5)");
    executeOn(form.PrevDBPath, "INSERT INTO IRP5IncDed (DCLNO, RetrenchmentLumps2010) VALUES (CAST('6' AS BLOB), 66)");
    executeOn(form.PrevDBPath, "INSERT INTO Qarn2026 (DCLNO, MPERSDECEASED, Surname) VALUES (8, 0, 'Eight')");
    const std::string byStatement = dir.file(append ? "by statement, appending.mdb" : "by statement.mdb");
    fs::copy_file(form.paths.personal, byStatement);
    const auto whole = imports::personal::CarryWholeDatabaseForward(form.PrevDBPath, byStatement,
                                                                    form.paths.personalStaging, {});
    ASSERT_EQ(whole.rowsLeftOut.size(), 0u);

    executeOn(form.PrevDBPath, "INSERT INTO Qarn2026 (DCLNO, MPERSDECEASED, Surname, DateOfBirth) VALUES (10, 0, 'Ten', 'someday')");
    const auto oneByOne = imports::personal::CarryWholeDatabaseForward(form.PrevDBPath, form.paths.personal,
                                                                       form.paths.personalStaging, {});
    ASSERT_EQ(oneByOne.rowsLeftOut.size(), 1u);
    EXPECT_EQ(oneByOne.rowsLeftOut[0].table, "Qarn2027");
    EXPECT_EQ(oneByOne.clientNumbers, whole.clientNumbers);
    std::vector<std::string> tables = kChildTables;
    tables.insert(tables.end(), {"Qarn2027", "IRP5IncDed"});
    for (const std::string& t : tables)
      EXPECT_EQ(differences(table(form.paths.personal, t), table(byStatement, t)), "") << t;
    const double five = append ? 41 : 5;
    EXPECT_EQ(queryRows(byStatement, "SELECT MaxNum, RetrenchmentLumps2010, RetireDeathAfter2026 FROM IRP5IncDed WHERE DCLNO = ?", {five}),
              (Rows{{Value::integer(1), Value::dbl(555), Value::dbl(5.5)}}))
        << "the first lump-sum row by row number";
    EXPECT_EQ(queryRows(byStatement, "SELECT MaxNum, RetrenchmentLumps2010 FROM IRP5IncDed WHERE DCLNO = ?", {five + 1}),
              (Rows{{Value::integer(0), Value::dbl(0)}}))
        << "no lump-sum row of client 6";
  }
}

// A row by field name, names without regard to case.
struct NoCase {
  bool operator()(const std::string& a, const std::string& b) const { return strcasecmp(a.c_str(), b.c_str()) < 0; }
};
using Named = std::map<std::string, Value, NoCase>;

// Every row of `table` that meets `where`, in the order stored, each by field name (In Use left out).
std::vector<Named> namedRows(const std::string& path, const std::string& table, const std::string& where,
                             const std::vector<Value>& params = {}) {
  dao::Database db = ws().openDatabase(path);
  dao::Recordset rs =
      db.openRecordset("SELECT * FROM [" + table + "] WHERE " + where + " ORDER BY rowid", dao::RecordsetType::Snapshot, params);
  std::vector<Named> rows;
  for (; !rs.eof(); rs.moveNext()) {
    Named row;
    for (int i = 0; i < rs.fieldCount(); ++i)
      if (rs.fieldName(i) != "In Use") row[rs.fieldName(i)] = rs.field(i);
    rows.push_back(std::move(row));
  }
  db.close();
  return rows;
}

// The fields in which a row differs from the expected one, with both values.
std::string fieldsDiffering(const Named& found, const Named& expected) {
  std::string out;
  for (const auto& [field, value] : found) {
    auto it = expected.find(field);
    const Value want = it == expected.end() ? Value() : it->second;
    if (value.isNull() != want.isNull() || !(value == want))
      out += "\n  " + field + ": " + str({{value}}) + "instead of " + str({{want}});
  }
  for (const auto& [field, value] : expected)
    if (!found.count(field)) out += "\n  no field " + field;
  return out;
}

// The fields of this year's main row that hold last year's value, each with the field of
// last year's row it comes from.
const std::vector<std::pair<std::string, std::string>>& carriedMainFields() {
  static const std::vector<std::pair<std::string, std::string>> fields = [] {
    std::vector<std::pair<std::string, std::string>> f;
    for (const char* name :
         {"Surname", "PERS2", "PERS3", "DESC", "Note", "FNameSelf", "FNameSpouse", "IDNumSelf", "IDNumSpouse",
          "SelfPAYE", "SpouseTaxRefNum", "DateOfBirth", "TelHome", "TelWork", "TaxRetOffice", "MarriageDet",
          "Language", "TypeAcc", "ResAdd1", "ResAdd2", "ResAdd3", "ResAdd4", "PostAdd1", "PostAdd2", "PostAdd3",
          "PostAdd4", "BranchNumber", "AccHolderName", "AccNumber", "BankName", "IT12", "TPStatus", "TPAssociatedWith",
          "SARSOfficeCode", "ICGT", "ITPropRent", "CelPhone", "Email75", "ProvTaxPayer", "First2Names",
          "RetireDeathBefore"})
      f.emplace_back(name, name);
    for (int i = 0; i <= 14; ++i) f.emplace_back("ASS" + std::to_string(i), "ASS" + std::to_string(i));
    for (int i = 0; i <= 4; ++i) f.emplace_back("LIAB" + std::to_string(i), "LIAB" + std::to_string(i));
    f.emplace_back("CarryOverCapGainPrev", "CarryOverCapGain");
    f.emplace_back("ExcessRAPremsPrevYear", "ExcessRAPremsNextYear");
    return f;
  }();
  return fields;
}

// The main row of last year's client `last` as this year's master must hold it under
// `number`: the carried fields, Pers5 one on, Pers8 carried only by the import of one
// assessment under keep numbering, every other field of the new year at its start value
// (0, False or the empty text unless named here), the fields no import writes empty, and
// the lock fields tidied.
Named expectedMainRow(const dao::TableDef& def, const Named& last, double number, bool keepsPers8, bool append) {
  Named row;
  for (const dao::FieldDef& f : def.fields) {
    if (f.name == "In Use") continue;
    switch (f.type) {
      case dao::Type::Text:
      case dao::Type::Memo: row[f.name] = ""; break;
      case dao::Type::Boolean: row[f.name] = Value::boolean(false); break;
      case dao::Type::Date: row[f.name] = Value(); break;
      default: row[f.name] = 0; break;
    }
  }
  for (const char* unwritten : {"ControlNum", "Email"}) row[unwritten] = Value();
  for (const auto& [field, source] : carriedMainFields()) row[field] = last.at(source);
  row["ICGT"] = 1;  // carried, then set by the tidy-up: the client keeps a capital-gains asset
  row["DCLNO"] = number;
  row["PERS5"] = last.at("Pers5").toDouble() + 1;
  row["PERS8"] = keepsPers8 ? last.at("Pers8") : Value(0);
  row["INT"] = append ? 0 : 15;
  row["PhysDisText"] = " ";
  row["BFAlreadyDone"] = "Yes";
  row["LoanThreshold"] = 3000;
  row["PERS9"] = common::TaxYearStart;
  row["PERS10"] = common::TaxYearEnd;
  for (const char* f : {"DateExtension", "DateAssSub", "DateAssRet"}) row[f] = Value::date(common::NoAssessDate);
  for (const char* f : {"IRP6Received1Date", "IRP6Received2Date", "IRP6Submitted1Date", "IRP6Submitted2Date",
                        "IRP6Submitted3Date", "IT12ReceivedDate", "IT12SubmittedDate", "IT12RecAckDate",
                        "AssExtAppliedDate", "AssExtGrantedDate", "AssBackFromSARSDate", "RefundPayRecDate",
                        "ObjectLodgedDate", "RecObjectLodgedDate", "ObjectResolvedDate"})
    row[f] = Value::date(common::NoDate);
  row["UserName"] = "";
  row["LastUserName"] = "";
  row["DateLastSaved"] = Value::date(0);
  return row;
}

// The lump-sum row of a client whose row last year was `last`: the client number, MaxNum
// 1, the history of the years 2010 to last year carried, the fields of the new year 0
// (two of them a blank), the fields no import writes empty.
Named expectedLumpSumRow(const dao::TableDef& def, const Named& last, double number) {
  Named row;
  for (const dao::FieldDef& f : def.fields)
    if (f.name != "In Use") row[f.name] = 0;
  for (const char* unwritten : {"CertNo", "FstLumpTaken", "MCode3699", "RetrenchmentLumps"}) row[unwritten] = Value();
  for (int year = 2010; year <= common::names::LastYear; ++year)
    for (const char* stem : {"RetrenchmentLumps", "RRExGrtCTY0204", "RetireDeathAfter"})
      row[stem + std::to_string(year)] = last.at(stem + std::to_string(year));
  row["DCLNO"] = number;
  row["MaxNum"] = 1;
  row["EmpSource"] = " ";
  row["CertNo_1"] = " ";
  return row;
}

// Every field of the main and lump-sum rows of a client against last year's row of it,
// where every field holds a value of its own: a carried field written as a constant, or
// with the value of another field, shows.
TEST_F(WholeImportTest, EveryFieldOfTheMainAndLumpSumRowsIsCarriedOrStartsAgain) {
  struct Run {
    const char* name;
    bool whole;
    bool append;  // this year's master holds client 6: last year's 5 becomes 7
  };
  const Run runs[] = {
      {"one assessment, keep numbering", false, false},
      {"one assessment, append numbering", false, true},
      {"whole database, keep numbering", true, false},
      {"whole database, append numbering", true, true},
  };
  const Named lastMain = namedRows(form.PrevDBPath, "Qarn2026", "DCLNO = 5").at(0);
  const Named lastLumpSums = namedRows(form.PrevDBPath, "IRP5IncDed", "DCLNO = 5").at(0);
  dao::Database master = ws().openDatabase(form.paths.personal);
  const dao::TableDef mainDef = master.tableDef("Qarn2027");
  const dao::TableDef lumpSumDef = master.tableDef("IRP5IncDed");
  master.close();
  for (const Run& r : runs) {
    SCOPED_TRACE(r.name);
    fs::copy_file(templates->file(kMasterFile), form.paths.personal, fs::copy_options::overwrite_existing);
    if (r.append) addRow(form.paths.personal, "Qarn2027", {{"DCLNO", 6.0}, {"Surname", "Here"}});
    if (r.whole)
      imports::personal::CarryWholeDatabaseForward(form.PrevDBPath, form.paths.personal, form.paths.personalStaging, {});
    else
      imports::personal::CarrySelectedAssessmentForward(form.PrevDBPath, form.paths.personal, 5, {});
    const double number = r.append ? 7 : 5;
    const std::vector<Named> main = namedRows(form.paths.personal, "Qarn2027", "DCLNO = ?", {number});
    ASSERT_EQ(main.size(), 1u);
    EXPECT_EQ(fieldsDiffering(main[0], expectedMainRow(mainDef, lastMain, number, !r.whole && !r.append, r.append)),
              "");
    const std::vector<Named> lumpSums = namedRows(form.paths.personal, "IRP5IncDed", "DCLNO = ?", {number});
    ASSERT_EQ(lumpSums.size(), 1u);
    EXPECT_EQ(fieldsDiffering(lumpSums[0], expectedLumpSumRow(lumpSumDef, lastLumpSums, number)), "");
  }
}

// Every child row of the whole import against its row of last year, where every field
// holds a value of its own: the fields that hold last year's value are the carried ones,
// the client number under keep numbering among them.
TEST_F(WholeImportTest, EveryChildRowCarriesEveryCarriedField) {
  struct Table {
    const char* target;
    const char* lastYear;
    std::size_t carried;  // under keep numbering, the client number included
  };
  // The sold asset goes, and the tidy-up numbers the kept one 1 (its number, its highest
  // number and the asset number of its cost lines).
  const Table tables[] = {
      {"PropRentDetails", "PropRentDetails", 8}, {"CGTDetails", "CGTDetails", 26},
      {"CGTAcqCost", "CGTAcqCost", 3},           {"CGTImproveMade", "CGTImproveMade", 3},
      {"CGTSaleCost", "CGTSaleCost", 3},         {"CGTImproveMadeBefore", "CGTImproveMadeBefore", 3},
      {"Qarn2027Cont", "Qarn2026Cont", 52},      {"carall", "carall", 14},
      {"AnnualTrends", "AnnualTrends", 117},
  };
  for (bool append : {false, true}) {
    SCOPED_TRACE(append ? "append numbering" : "keep numbering");
    fs::copy_file(templates->file(kMasterFile), form.paths.personal, fs::copy_options::overwrite_existing);
    if (append) addRow(form.paths.personal, "Qarn2027", {{"DCLNO", 6.0}});
    imports::personal::CarryWholeDatabaseForward(form.PrevDBPath, form.paths.personal, form.paths.personalStaging, {});
    const double number = append ? 9 : 7;  // last year's client 7
    for (const Table& t : tables) {
      SCOPED_TRACE(t.target);
      const std::vector<Named> lastYear = namedRows(form.PrevDBPath, t.lastYear, "DCLNO = 7");
      const std::vector<Named> copies = namedRows(form.paths.personal, t.target, "DCLNO = ?", {number});
      ASSERT_FALSE(copies.empty());
      for (const Named& copy : copies) {
        // The copy's own row of last year is the one it agrees with in most fields.
        std::vector<std::string> best;
        for (const Named& source : lastYear) {
          std::vector<std::string> same;
          for (const auto& [field, value] : copy)
            if (auto it = source.find(field); it != source.end() && !value.isNull() && value == it->second)
              same.push_back(field);
          if (same.size() > best.size()) best = same;
        }
        std::string notCarried;
        for (const auto& [field, value] : copy)
          if (std::find(best.begin(), best.end(), field) == best.end()) notCarried += " " + field;
        EXPECT_EQ(best.size(), t.carried - (append ? 1 : 0)) << "not carried:" << notCarried;
      }
    }
  }
}

TEST_F(WholeImportTest, AppendNumberingGivesEachClientsChildRowsItsNewNumber) {
  // This year's clients 3, 6 and 1; last year's 5, 6 and 7 become 7, 8 and 9 (and 9
  // becomes 10). A second file takes the keep-numbering import to compare with.
  for (double n : {3.0, 6.0, 1.0}) addRow(form.paths.personal, "Qarn2027", {{"DCLNO", n}, {"Surname", "Here"}});
  addRow(form.paths.personal, "CGTDetails", {{"DCLNO", 6.0}, {"AssetDesc", "this year's"}, {"DateSale", 45000.0}});
  const std::string kept = dir.file("kept.mdb");
  fs::copy_file(templates->file(kMasterFile), kept);
  auto keep = imports::personal::CarryWholeDatabaseForward(form.PrevDBPath, kept, form.paths.personalStaging, {});
  ASSERT_EQ(keep.numbering, masters::Numbering::Keep);

  int pumped = 0;
  host.duringLoop = [&] { ++pumped; };
  importCompleteDatabase();
  EXPECT_EQ(messages(), (std::vector<std::string>{"The Transfer has been completed."}));
  // The loop turns once after each of the import's works (its two checks, the job's record
  // written, the copy, the close of the workspace, the record removed): the copy itself
  // turns nothing.
  EXPECT_EQ(pumped, 6) << "the copy is the job's work, which turns no loop";

  const std::map<double, double> renumber{{5, 7}, {6, 8}, {7, 9}};
  for (const std::string& t : kChildTables)
    EXPECT_EQ(differences(table(form.paths.personal, t, {}, "DCLNO <> 6"), table(kept, t, renumber)), "") << t;
  EXPECT_EQ(queryRows(form.paths.personal, "SELECT DCLNO, Surname IS NULL, INT FROM Qarn2027 ORDER BY rowid"),
            (Rows{{3, 0, Value()}, {6, 0, Value()}, {1, 0, Value()}, {7, 0, 0}, {8, 0, 0}, {9, 0, 0}, {10, 0, 0}}));
  EXPECT_EQ(queryRows(form.paths.personal, "SELECT DCLNO, MaxNum FROM IRP5IncDed ORDER BY rowid"),
            (Rows{{7, 1}, {8, 0}, {9, 1}, {10, 0}}));
  EXPECT_EQ(count("SELECT count(*) FROM CGTDetails WHERE AssetDesc = 'this year''s'"), 1)
      << "the tidy-up leaves the clients this run did not write";
}

// This year's highest client number 0.03, from which adding 1 at a time and adding the
// count at once give numbers a bit apart: each new number is the one before plus 1, and
// every carried lump-sum and child row lies under its client's main row.
TEST_F(WholeImportTest, AppendNumberingFromANumberWithAFractionAddsOneAtATime) {
  addRow(form.paths.personal, "Qarn2027", {{"DCLNO", 0.03}, {"Surname", "Here"}});
  const auto done =
      imports::personal::CarryWholeDatabaseForward(form.PrevDBPath, form.paths.personal, form.paths.personalStaging, {});
  std::vector<double> numbers;
  Rows mainRows;
  for (double n = 0.03; numbers.size() < 4;) {
    numbers.push_back(n += 1);
    mainRows.push_back({Value::dbl(n)});
  }
  EXPECT_EQ(done.clientNumbers, numbers);
  EXPECT_EQ(queryRows(form.paths.personal, "SELECT DCLNO FROM Qarn2027 WHERE DCLNO > 1 ORDER BY rowid"), mainRows);
  std::vector<std::string> tables = kChildTables;
  tables.push_back("IRP5IncDed");
  for (const std::string& t : tables)
    EXPECT_EQ(count("SELECT count(*) FROM [" + t + "] WHERE DCLNO > 0 AND DCLNO NOT IN (SELECT DCLNO FROM Qarn2027)"), 0)
        << t;
}

TEST_F(WholeImportTest, RenumberingNeverMixesTwoClientsRows) {
  // Last year's numbers up in the range the old way parked at (new number + 100000):
  // this year's highest is 6, so 5 -> 7, 9 -> 8 (no child rows), 100007 -> 9, 100008 ->
  // 10 and 200000 -> 11. The old way parked 5's rows at 100007, where a later step took
  // them along with 100007's own.
  fs::remove(form.PrevDBPath);
  buildLastYear(form.PrevDBPath, {5, 100007, 100008, 200000});
  addRow(form.paths.personal, "Qarn2027", {{"DCLNO", 6.0}});
  auto done = imports::personal::CarryWholeDatabaseForward(form.PrevDBPath, form.paths.personal,
                                                           form.paths.personalStaging, {});
  EXPECT_EQ(done.clientNumbers, (std::vector<double>{7, 8, 9, 10, 11}));
  for (const std::string& t : kChildTables) {
    SCOPED_TRACE(t);
    // Each last-year client's rows carry a seed of their own in the continuation of
    // their values: the carried columns tell the clients apart.
    Rows byClient = queryRows(form.paths.personal, "SELECT DCLNO, count(*) FROM [" + t + "] GROUP BY DCLNO ORDER BY DCLNO");
    Rows counts = (t == "PropRentDetails" || t.rfind("CGT", 0) == 0)
                        ? Rows{{-2, 2}, {0, 2}, {7, 2}, {9, 2}, {10, 2}, {11, 2}}
                        : Rows{{-2, 1}, {0, 1}, {7, 1}, {9, 1}, {10, 1}, {11, 1}};
    if (t == "CGTDetails" || (t.rfind("CGT", 0) == 0 && t != "CGTDetails")) {
      // the sold asset and its cost lines went for the clients written (7 to 10)
      for (auto& r : counts)
        if (r[0].toDouble() > 0) r[1] = Value(1);
    }
    EXPECT_EQ(str(byClient), str(counts));
  }
  // Each client's continuation row, told apart by values of its own, under its new number.
  Rows expected;
  for (auto [from, to] : std::vector<std::pair<double, double>>{{5, 7}, {100007, 9}, {100008, 10}, {200000, 11}})
    expected.push_back({to, queryRows(form.PrevDBPath, "SELECT PassportNoSelf FROM Qarn2026Cont WHERE DCLNO = ?",
                                      {Value::dbl(from)})[0][0]});
  EXPECT_EQ(str(queryRows(form.paths.personal,
                          "SELECT DCLNO, PassportNoSelf FROM Qarn2027Cont WHERE DCLNO > 0 ORDER BY DCLNO")),
            str(expected));
}

TEST_F(WholeImportTest, RunsWithNothingToDoWriteNothing) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string text, title;
  };
  const Case cases[] = {
      {"last year's file gone", [&] { fs::remove(form.PrevDBPath); },
       "The Qarnel2026 (Qarn2026LAN.mdb) cannot be found.  Please refer to the help for information!",
       "File not found"},
      {"only deceased clients and numbers of 0 and below",
       [&] { executeOn(form.PrevDBPath, "UPDATE Qarn2026 SET MPERSDECEASED = 1 WHERE DCLNO > 0"); },
       "The Qarnel2026 database is empty!", common::ProgramTitle},
      {"no client at all", [&] { executeOn(form.PrevDBPath, "DELETE FROM Qarn2026"); },
       "The Qarnel2026 database is empty!", common::ProgramTitle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(form.PrevDBPath);
    fs::copy_file(templates->file(kLastYearFile), form.PrevDBPath);
    builder::MakeTemp_Personal_DB(form.paths.personalStaging);
    addRow(form.paths.personalStaging, "carall", {{"DCLNO", 1.0}});
    ws().close();
    const std::string before = bytesOf(form.paths.personal);
    host.clearRecord();
    c.arrange();
    form.cmdImpWholeDB.setEnabled(true);
    imports::personal::ImportWholePersonalDatabase(form);
    ASSERT_EQ(host.messages().size(), 1u);
    EXPECT_EQ(host.messages()[0].text, c.text);
    EXPECT_EQ(host.messages()[0].title, c.title);
    EXPECT_EQ(host.messages()[0].style, ui::vbOKOnly);
    EXPECT_EQ(bytesOf(form.paths.personal), before);
    EXPECT_EQ(queryRows(form.paths.personalStaging, "SELECT count(*) FROM carall")[0][0].toDouble(), 0);
    EXPECT_FALSE(form.fraProgressBar.visible());
    EXPECT_TRUE(form.cmdImpWholeDB.enabled());
    EXPECT_EQ(ws().openDatabaseCount(), 0);
  }
}

// A failure in the middle of each step: this year's master exactly as before the run,
// and the message names the step. The failures are made by triggers of the database
// engine on the tables the step writes.
TEST_F(WholeImportTest, AFailureInAnyStepLeavesTheMasterAsItWas) {
  struct Case {
    const char* phase;
    bool append;       // this year's table holds a client, so the child rows go through staging
    bool inStaging;    // the trigger is on the staging database
    std::string trigger;
  };
  const std::string fail = " BEGIN SELECT RAISE(ABORT, 'injected failure'); END";
  const Case cases[] = {
      {"writing the main and lump-sum rows", false, false,
       "CREATE TRIGGER f BEFORE INSERT ON IRP5IncDed WHEN NEW.DCLNO = 7" + fail},
      {"copying the child rows into this year's database", false, false,
       "CREATE TRIGGER f BEFORE INSERT ON carall" + fail},
      {"copying the child rows into the staging database", true, true,
       "CREATE TRIGGER f BEFORE INSERT ON AnnualTrends" + fail},
      {"copying the renumbered child rows into this year's database", true, false,
       "CREATE TRIGGER f BEFORE INSERT ON Qarn2027Cont" + fail},
      {"removing the sold capital-gains assets", true, false,
       "CREATE TRIGGER f BEFORE DELETE ON CGTDetails WHEN OLD.DCLNO = 9" + fail},
      {"tidying the lock fields", false, false,
       "CREATE TRIGGER f BEFORE UPDATE OF DateLastSaved ON Qarn2027 WHEN NEW.DCLNO = 7" + fail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    fs::remove(form.paths.personal);
    fs::copy_file(templates->file(kMasterFile), form.paths.personal);
    if (c.append) addRow(form.paths.personal, "Qarn2027", {{"DCLNO", 6.0}, {"UserName", "Anna"}});
    builder::MakeTemp_Personal_DB(form.paths.personalStaging);
    executeOn(c.inStaging ? form.paths.personalStaging : form.paths.personal, c.trigger);
    ws().close();
    const std::string before = bytesOf(form.paths.personal);
    host.clearRecord();
    form.cmdImpWholeDB.setEnabled(true);

    imports::personal::ImportWholePersonalDatabase(form);

    ASSERT_EQ(host.messages().size(), 1u);
    EXPECT_EQ(host.messages()[0].title, common::kDataErrorTitle);
    EXPECT_EQ(host.messages()[0].text.rfind(std::string("The import of the whole database stopped while ") + c.phase + ".\r\nError ", 0), 0u)
        << host.messages()[0].text;
    EXPECT_NE(host.messages()[0].text.find("injected failure"), std::string::npos);
    EXPECT_TRUE(host.messages()[0].text.ends_with("\r\nThis year's database was left as it was before the import."));
    EXPECT_EQ(bytesOf(form.paths.personal), before);
    EXPECT_EQ(ws().openDatabaseCount(), 0);
    EXPECT_TRUE(form.cmdImpWholeDB.enabled());
    executeOn(form.paths.personalStaging, "DROP TRIGGER IF EXISTS f");
  }
}

// A commit of the master that reports an error after the import reached the file (the
// journal's removal fails, after the commit point): the message says that the import has
// been completed and names the error, and the master holds every client once.
// Where the mark cannot be read back, the message says that it cannot tell.
TEST_F(WholeImportTest, ACommitThatFailsAfterTheImportIsSavedSaysItIsDone) {
  using ReadBack = testing_support::JournalRemovalFails::ReadBack;
  for (const ReadBack readBack : {ReadBack::Works, ReadBack::LockFails, ReadBack::HeldPastWait}) {
  SCOPED_TRACE(testing_support::ReadBackName(readBack));
  ws().close();
  fs::remove(form.paths.personal);
  fs::copy_file(templates->file(kMasterFile), form.paths.personal);
  host.clearRecord();
  dao::setWaitLimit(std::chrono::seconds(1));
  {
    const testing_support::JournalRemovalFails failing(form.paths.personal, readBack);
    imports::personal::ImportWholePersonalDatabase(form);
  }
  dao::setWaitLimit(std::chrono::seconds(30));

  ASSERT_EQ(host.messages().size(), 1u);
  const std::string& text = host.messages()[0].text;
  EXPECT_EQ(text.rfind(readBack == ReadBack::Works
                           ? "The import of the whole database has been completed: this year's database holds everything"
                           : "It is not known whether the import of the whole database was saved",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("Error 3043"), std::string::npos) << text;
  EXPECT_EQ(text.find("left as it was"), std::string::npos) << text;
  EXPECT_GT(queryRows(form.paths.personal, "SELECT count(*) FROM Qarn2027")[0][0].toDouble(), 0);
  EXPECT_EQ(queryRows(form.paths.personal, "SELECT count(*) FROM (SELECT DCLNO FROM Qarn2027 GROUP BY DCLNO HAVING count(*) > 1)")[0][0].toDouble(), 0);
  }
}

// Each import while another program commits to last year's file every few milliseconds,
// each commit setting one carried field of every main, lump-sum and child row to the
// commit's number; the progress report pauses at every step, so that the writer certainly
// tries between the steps. Every row carried must come from one state of last year's
// file: all of them hold the same number. Last year's file in rollback mode and in WAL
// mode (read from a private copy).
TEST_F(WholeImportTest, EveryRowCarriedComesFromOneStateOfLastYearsFile) {
  // The carried field of each table the writer sets, as text or as a number.
  const std::vector<std::pair<std::string, std::string>> marked = {
      {"Qarn2026", "Surname"},         {"IRP5IncDed", "RetrenchmentLumps2010"}, {"PropRentDetails", "Address"},
      {"CGTDetails", "AssetDesc"},     {"CGTAcqCost", "Cost"},                  {"CGTImproveMade", "Cost"},
      {"CGTSaleCost", "Cost"},         {"CGTImproveMadeBefore", "Cost"},        {"Qarn2026Cont", "WorkAdd1"},
      {"carall", "Model"},             {"AnnualTrends", "AT2023SalRem"}};
  std::string marking;
  for (const auto& [t, f] : marked) marking += "UPDATE [" + t + "] SET [" + f + "] = '$N'; ";
  // The numbers this year's master holds in those fields, of the rows the import wrote
  // (a client named Here was there before; a client without a lump-sum row gets no value
  // of it).
  auto numbersCarried = [&] {
    std::string sql;
    for (auto [t, f] : marked) {
      if (t == "Qarn2026") t = "Qarn2027";
      if (t == "Qarn2026Cont") t = "Qarn2027Cont";
      sql += std::string(sql.empty() ? "" : " UNION ") + "SELECT CAST([" + f + "] AS INTEGER) FROM [" + t + "]" +
             (t == "Qarn2027" ? " WHERE Surname <> 'Here'" : t == "IRP5IncDed" ? " WHERE MaxNum <> 0" : "");
    }
    std::vector<long> numbers;
    for (const auto& row : queryRows(form.paths.personal, sql)) numbers.push_back(static_cast<long>(row[0].toDouble()));
    return numbers;
  };

  enum class Job { OneAssessment, Whole, WholeRowByRow };
  struct Case {
    const char* what;
    Job job;
    double highest;  // of this year's master, which is empty (keep numbering) when it is 0
  };
  const Case jobs[] = {
      {"one assessment, keeping the number", Job::OneAssessment, 0},
      {"one assessment, numbering on", Job::OneAssessment, 40},
      {"the whole database, keeping the numbers", Job::Whole, 0},
      {"the whole database, numbering on", Job::Whole, 40},
      {"the whole database row by row, keeping the numbers", Job::WholeRowByRow, 0},
      {"the whole database row by row, numbering on", Job::WholeRowByRow, 40},
      // Numbers that the statements would not write as the row writer does: read one by
      // one before anything else is read.
      {"the whole database row by row, numbering on from a number with a fraction", Job::Whole, 40.5}};
  for (const bool wal : {false, true}) {
    for (const Case& c : jobs) {
      SCOPED_TRACE(std::string(c.what) + (wal ? ", last year's file in WAL mode" : ", last year's file in rollback mode"));
      freshFiles(false);
      if (c.highest != 0) addRow(form.paths.personal, "Qarn2027", {{"DCLNO", c.highest}, {"Surname", "Here"}});
      builder::MakeTemp_Personal_DB(form.paths.personalStaging);
      // A refused date of birth sends the whole import to its row-by-row writing.
      if (c.job == Job::WholeRowByRow)
        executeOn(form.PrevDBPath, "INSERT INTO Qarn2026 (DCLNO, MPERSDECEASED, Surname, DateOfBirth) VALUES (10, 0, 'Ten', 'someday')");
      ws().close();
      {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(form.PrevDBPath.c_str(), &db), SQLITE_OK);
        std::string sql = marking;
        for (std::size_t at; (at = sql.find("$N")) != std::string::npos;) sql.replace(at, 2, "0");
        if (wal) sql += "PRAGMA journal_mode = WAL;";
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
      }
      const std::vector<std::string> files = {form.PrevDBPath};
      testing_support::PlainWriter writer(files, {marking});
      EXPECT_TRUE(writer.waitForCommits(1)) << "the writer did not begin";
      // Each step of the run waits until the writer has tried last year's file again.
      const common::ProgressReport slow{{}, [&writer] { EXPECT_TRUE(writer.waitForTries(1)) << "the writer did not try"; }};
      // A file in WAL mode is read from a copy, which a writer that commits all the while
      // may keep from being made: then the run stops as the file is in use, writing
      // nothing, and is tried again.
      bool ran = false;
      for (int attempt = 1; attempt <= 10 && !ran; ++attempt) {
        try {
          if (c.job == Job::OneAssessment) {
            EXPECT_EQ(imports::personal::CarrySelectedAssessmentForward(form.PrevDBPath, form.paths.personal, 7, slow).status,
                      imports::personal::AssessmentImport::Status::Done);
          } else {
            const auto done = imports::personal::CarryWholeDatabaseForward(form.PrevDBPath, form.paths.personal,
                                                                           form.paths.personalStaging, slow);
            EXPECT_EQ(done.status, imports::personal::WholeDatabaseImport::Status::Done);
          }
          ran = true;
        } catch (const dao::Error& e) {
          ws().close();
          ASSERT_TRUE(wal && e.number() == dao::err::FileInUse) << e.number() << " " << e.description();
          EXPECT_EQ(count("SELECT count(*) FROM Qarn2027"), c.highest != 0 ? 1 : 0);
        }
      }
      ASSERT_TRUE(ran) << "last year's file was never read";
      ws().close();
      const std::vector<testing_support::PlainWriter::Commit> commits = writer.stop();
      EXPECT_GT(commits.size(), 0u) << "the writer did not get to write";
      EXPECT_EQ(testing_support::PlainWriter::lost(files, commits), std::vector<std::string>{});
      EXPECT_GT(count("SELECT count(*) FROM Qarn2027 WHERE Surname <> 'Here'"), 0);
      EXPECT_GT(count("SELECT count(*) FROM PropRentDetails"), 0);
      const std::vector<long> numbers = numbersCarried();
      EXPECT_EQ(numbers.size(), 1u) << "the rows carried come from the states of commits " << ::testing::PrintToString(numbers);
    }
  }
}

TEST_F(WholeImportTest, AStagingFileThatCannotBeReadIsMadeAgain) {
  addRow(form.paths.personal, "Qarn2027", {{"DCLNO", 6.0}});
  const std::pair<const char*, std::string> files[] = {
      {"no bytes", ""},
      {"damaged", std::string("SQLite format 3") + std::string(1, '\0') + std::string(5000, 'x')},
  };
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    { std::ofstream(form.paths.personalStaging, std::ios::binary | std::ios::trunc) << bytes; }
    host.clearRecord();
    imports::personal::ImportWholePersonalDatabase(form);
    EXPECT_EQ(messages(), (std::vector<std::string>{"The Transfer has been completed."}));
  }
  EXPECT_EQ(count("SELECT count(*) FROM Qarn2027"), 9) << "6, then 7 to 10 twice";
  // The import of one assessment empties the same file first.
  { std::ofstream(form.paths.personalStaging, std::ios::binary | std::ios::trunc); }
  EXPECT_NO_THROW(imports::personal::EmptyPersonalStaging(form.paths.personalStaging));
  EXPECT_EQ(queryRows(form.paths.personalStaging, "SELECT count(*) FROM carall")[0][0].toDouble(), 0);
}

// Damage an import met in the staging file, where emptying the file does not read it (the
// rows of an empty table, whose index answers whether it holds any), makes the next import
// build the file again instead of failing on it run after run.
TEST_F(WholeImportTest, AStagingFileAnImportMetDamageInIsMadeAgain) {
  const std::string staging = form.paths.personalStaging;
  imports::personal::EmptyPersonalStaging(staging);
  const auto page = static_cast<std::streamoff>(
      queryRows(staging, "SELECT rootpage FROM sqlite_master WHERE name = 'CARALL'")[0][0].toDouble());
  const auto pageSize = static_cast<std::streamoff>(queryRows(staging, "SELECT page_size FROM pragma_page_size")[0][0].toDouble());
  ws().close();
  {
    std::fstream file(staging, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp((page - 1) * pageSize);
    file << std::string(static_cast<std::size_t>(pageSize), '\x5a');
  }
  EXPECT_THROW(addRow(staging, "carall", {{"DCLNO", 1.0}}), dao::Error) << "the damage was not met";
  ws().close();

  EXPECT_NO_THROW(imports::personal::EmptyPersonalStaging(staging));
  EXPECT_FALSE(fs::exists(staging + ".damaged")) << "the new file is noted as damaged";
  EXPECT_NO_THROW(addRow(staging, "carall", {{"DCLNO", 1.0}}));
  EXPECT_EQ(queryRows(staging, "SELECT quick_check FROM pragma_quick_check")[0][0].toString(), "ok");
  EXPECT_EQ(ws().openDatabaseCount(), 0);
}

TEST_F(WholeImportTest, RowsLeftOutAndLockFieldsNotTidiedAreReported) {
  giveClient7AddressesTooLong();
  // Another workstation has this year's master open for the whole import.
  testing_support::HeldElsewhere other(form.paths.personal, false);
  ASSERT_EQ(other.answer(), 'y');
  form.cmdImpWholeDB.setEnabled(true);
  imports::personal::ImportWholePersonalDatabase(form);
  other.release();

  ASSERT_EQ(messages().size(), 3u);
  EXPECT_EQ(fullMessages()[0], std::string("The Transfer has been completed.") + "\r\n" "4 clients were carried forward into this year's personal database; 2 rows were left out (named in the next message).");
  EXPECT_EQ(messages()[1],
            "Some rows of last year's database could not be carried forward and are missing from this year's "
            "database:\r\nPropRentDetails: 2 rows");
  EXPECT_EQ(host.messages()[1].title, common::kRowsLeftOutTitle);
  EXPECT_EQ(messages()[2], imports::personal::kWholeLockFieldsNotTidiedText);
  EXPECT_EQ(count("SELECT count(*) FROM PropRentDetails WHERE DCLNO = 7"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM Qarn2027 WHERE UserName IS NULL"), 4) << "not tidied";
}

TEST_F(WholeImportTest, RowsLeftOutOfAnAppendingRunAreReported) {
  giveClient7AddressesTooLong();
  addRow(form.paths.personal, "Qarn2027", {{"DCLNO", 6.0}, {"Surname", "Here"}});
  form.cmdImpWholeDB.setEnabled(true);
  imports::personal::ImportWholePersonalDatabase(form);

  ASSERT_EQ(messages().size(), 2u);
  EXPECT_TRUE(testing_support::opensWith(messages()[0], "The Transfer has been completed.")) << messages()[0];
  EXPECT_NE(messages()[1].find("PropRentDetails: 2 rows"), std::string::npos) << messages()[1];
  EXPECT_EQ(host.messages()[1].title, common::kRowsLeftOutTitle);
  // Last year's 5, 6 and 7 are this year's 7, 8 and 9: the rental properties of 7 stay behind.
  EXPECT_EQ(count("SELECT count(*) FROM PropRentDetails WHERE DCLNO = 9"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM PropRentDetails WHERE DCLNO IN (7, 8)"), 4);
}

TEST_F(WholeImportTest, ThePageIsHeldWhileTheImportRuns) {
  bool clicked = false;
  host.duringLoop = [&] {
    if (std::exchange(clicked, true)) return;
    // The window shows it is busy; a click reaching the program is refused.
    EXPECT_TRUE(host.jobRunning());
    EXPECT_TRUE(host.windowShownBusy());
    form.cmdImpWholeDB.click();
    form.cmdImpSelAss.click();
  };
  importCompleteDatabase();
  host.duringLoop = nullptr;
  EXPECT_EQ(messages(), (std::vector<std::string>{"The Transfer has been completed."}));
  EXPECT_EQ(count("SELECT count(*) FROM Qarn2027"), 4) << "one import";
  EXPECT_TRUE(form.cmdImpWholeDB.reachable());
}

}  // namespace

// Another workstation reads this year's master while the import writes it: with the wait
// set short in the settings file, a read that outlasts it ends the import with the master
// as it was and a message that names it; a read that ends while the window says the import
// waits lets the import complete.
class WholeImportWhileReadTest : public WholeImportTest {
 protected:
  void SetUp() override {
    WholeImportTest::SetUp();
    setWait(1);
  }
  void setWait(int seconds) {
    std::ofstream(form.inProgramFolder(common::kSettingsFile)) << "BusyWaitSeconds=" << seconds << "\r\n";
    common::loadSettings(form.programFolder);
  }
  void TearDown() override {
    dao::setWaitLimit(std::chrono::seconds(30));
    WholeImportTest::TearDown();
  }
  // What the waiting line said each time the window was kept alive while it was shown.
  std::vector<std::string> waitingLines;
  // The waiting line as the window's loop shows it while the work waits on a thread of its own.
  void noteWaitingLine() {
    if (form.lblWaiting.visible() && (waitingLines.empty() || waitingLines.back() != form.lblWaiting.caption()))
      waitingLines.push_back(form.lblWaiting.caption());
  }
};

TEST_F(WholeImportWhileReadTest, AReadThatOutlastsTheWaitEndsTheImportWithTheMasterAsItWas) {
  const std::string before = bytesOf(form.paths.personal);
  testing_support::HeldElsewhere reader(form.paths.personal, testing_support::HeldElsewhere::Hold::Reading);
  ASSERT_EQ(reader.answer(), 'y');
  host.runWorkOnAThread(std::chrono::milliseconds(5));
  host.duringLoop = [this] { noteWaitingLine(); };
  {
    // Nor does a failed import touch a file on the window's thread: its report looks at the
    // file the error names as work too.
    const testing_support::WindowThreadReads reads;
    importCompleteDatabase();
    EXPECT_EQ(reads.onWindowThread(), 0);
  }
  host.duringLoop = nullptr;
  reader.release();

  EXPECT_EQ(waitingLines, (std::vector<std::string>{common::WaitingText(fs::canonical(form.paths.personal).string())}));
  EXPECT_FALSE(form.lblWaiting.visible());
  ASSERT_EQ(host.messages().size(), 1u);
  EXPECT_EQ(host.messages()[0].title, common::kDataErrorTitle);
  const std::string& text = host.messages()[0].text;
  EXPECT_NE(text.find("Error 3046: Other workstations are using the database 'Qarn2027Lan.mdb'"), std::string::npos) << text;
  EXPECT_NE(text.find("within 1 second. The job can be tried again"), std::string::npos) << text;
  EXPECT_EQ(bytesOf(form.paths.personal), before);
  EXPECT_FALSE(fs::exists(form.paths.personal + ".damaged")) << "a busy master was noted as damaged";
  EXPECT_EQ(ws().openDatabaseCount(), 0);
  EXPECT_TRUE(form.cmdImpWholeDB.enabled());
}

TEST_F(WholeImportWhileReadTest, AReadThatEndsDuringTheWaitLetsTheImportComplete) {
  setWait(20);
  testing_support::HeldElsewhere reader(form.paths.personal, testing_support::HeldElsewhere::Hold::Reading);
  ASSERT_EQ(reader.answer(), 'y');
  host.runWorkOnAThread(std::chrono::milliseconds(5));
  host.duringLoop = [&] {
    noteWaitingLine();
    if (!waitingLines.empty()) reader.release();  // the other workstation finishes
  };
  importCompleteDatabase();
  host.duringLoop = nullptr;

  EXPECT_EQ(waitingLines, (std::vector<std::string>{common::WaitingText(fs::canonical(form.paths.personal).string())}));
  EXPECT_FALSE(form.lblWaiting.visible());
  // The other workstation still had the master open when the lock fields were to be tidied.
  EXPECT_EQ(messages(), (std::vector<std::string>{"The Transfer has been completed.",
                                                  "The assessments have been imported, but their lock fields were not "
                                                  "tidied because other users have the master database open.\r\nThe "
                                                  "import did not fail."}));
  EXPECT_EQ(count("SELECT count(*) FROM Qarn2027"), 4);
}

namespace {

// Last year's client 6 has the text "five" for its number, in its main row and in every
// child row: a file of another program may hold anything in a number field. Its rows are
// left out and counted, keep and append numbering alike; nothing is written as client 0.
TEST_F(WholeImportTest, AClientNumberThatIsNoNumberIsLeftOutAndCounted) {
  for (const bool append : {false, true}) {
    SCOPED_TRACE(append ? "append numbering" : "keep numbering");
    freshFiles(append);
    executeOn(form.PrevDBPath, "UPDATE Qarn2026 SET DCLNO = 'five' WHERE DCLNO = 6");
    for (const std::string& t : kChildTables) {
      const std::string lastYears = t == "Qarn2027Cont" ? "Qarn2026Cont" : t;
      executeOn(form.PrevDBPath, "UPDATE [" + lastYears + "] SET DCLNO = 'five' WHERE DCLNO = 6");
    }
    host.clearRecord();
    importCompleteDatabase();

    const std::vector<std::string> said = messages();
    ASSERT_GE(said.size(), 2u);
    EXPECT_TRUE(testing_support::opensWith(said[0], "The Transfer has been completed.")) << said[0];
    EXPECT_NE(said[1].find("Qarn2027: 1 row"), std::string::npos) << said[1];
    EXPECT_EQ(count("SELECT count(*) FROM Qarn2027"), append ? 4 : 3);
    EXPECT_NE(said[1].find("PropRentDetails: 2 rows"), std::string::npos) << said[1];
    for (const std::string& t : kChildTables) {
      EXPECT_EQ(count("SELECT count(*) FROM [" + t + "] WHERE typeof(DCLNO) = 'text'"), 0) << t;
      if (!append) {
        EXPECT_EQ(count("SELECT count(*) FROM [" + t + "] WHERE DCLNO = 6"), 0) << t;
      }
    }
    EXPECT_EQ(count("SELECT count(*) FROM Qarn2027 WHERE DCLNO = 0 OR typeof(DCLNO) = 'text'"), 0);
  }
}

// Runs a statement on the file at `path` as another program may, its fields' own checks
// (a text's length, a whole number's range) not applied.
void executeUnchecked(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  const std::string all = "PRAGMA ignore_check_constraints = ON; " + sql;
  EXPECT_EQ(sqlite3_exec(db, all.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// Last year's rental properties of client 5 as a file of another make may hold them: the
// address column declared with no type, holding the whole number -2^63, and a number
// column holding text; and client 7's main or lump-sum row a value its field refuses,
// whatever the refusal. None stops the import, under either numbering: the number is
// carried into the address as its digits, the row whose identifier is text that only
// begins with a number ("12abc") is left out and counted, never cut to 12, and client 7
// is left out with every row of it (no child or lump-sum row of it reaches this year's
// master), spending no number, and counted with its child rows.
TEST_F(WholeImportTest, AnyStoredValueInLastYearsColumnsIsCarriedOrCountedWithoutStoppingTheImport) {
  const std::pair<const char*, const char*> refusals[] = {
      {"a word in a date field", "UPDATE Qarn2026 SET DateOfBirth = 'someday' WHERE DCLNO = 7"},
      {"a text longer than its field", "UPDATE Qarn2026 SET IT12 = 'abcdefgh' WHERE DCLNO = 7"},
      {"a number beyond its field (plus one)", "UPDATE Qarn2026 SET Pers5 = 32767 WHERE DCLNO = 7"},
      {"a word in the lump-sum row", "UPDATE IRP5IncDed SET RetrenchmentLumps2020 = 'a word' WHERE DCLNO = 7"},
  };
  for (const auto& [refusal, update] : refusals)
    for (const bool append : {false, true}) {
      SCOPED_TRACE(std::string(refusal) + (append ? ", append numbering" : ", keep numbering"));
      freshFiles(append);
      {
        const std::string sql =
            queryRows(form.PrevDBPath, "SELECT sql FROM sqlite_master WHERE name = 'PropRentDetails'")[0][0].toString();
        const std::string typed = R"("Address" TEXT(60) COLLATE NOCASE CHECK (length("Address") <= 60))";
        const std::size_t at = sql.find(typed);
        ASSERT_NE(at, std::string::npos) << sql;
        const std::string untyped = sql.substr(0, at) + R"("Address")" + sql.substr(at + typed.size());
        executeOn(form.PrevDBPath, "ALTER TABLE PropRentDetails RENAME TO OldPropRentDetails");
        executeOn(form.PrevDBPath, untyped);
        executeOn(form.PrevDBPath, "INSERT INTO PropRentDetails SELECT * FROM OldPropRentDetails");
        executeOn(form.PrevDBPath, "DROP TABLE OldPropRentDetails");
      }
      executeOn(form.PrevDBPath, "UPDATE PropRentDetails SET Address = -9223372036854775808 WHERE DCLNO = 5 AND PropNum = 1");
      executeOn(form.PrevDBPath, "UPDATE PropRentDetails SET UniqIdent = '12abc' WHERE DCLNO = 5 AND PropNum = 2");
      executeUnchecked(form.PrevDBPath, update);
      ws().close();
      ASSERT_EQ(queryRows(form.PrevDBPath, "SELECT typeof(Address) FROM PropRentDetails WHERE DCLNO = 5 AND PropNum = 1")[0][0],
                Value("integer"));
      host.clearRecord();
      importCompleteDatabase();

      const std::vector<std::string> said = messages();
      ASSERT_EQ(said.size(), 2u) << said[0];
      EXPECT_TRUE(testing_support::opensWith(said[0], "The Transfer has been completed.")) << said[0];
      // Client 7's main row, then the rows of each child table: its own, and the "12abc" row.
      EXPECT_EQ(said[1],
                "Some rows of last year's database could not be carried forward and are missing from this year's "
                "database:\r\nQarn2027: 1 row\r\nPropRentDetails: 3 rows\r\nCGTDetails: 2 rows\r\nCGTAcqCost: 2 rows"
                "\r\nCGTImproveMade: 2 rows\r\nCGTSaleCost: 2 rows\r\nCGTImproveMadeBefore: 2 rows\r\nQarn2027Cont: 1 row"
                "\r\ncarall: 1 row\r\nAnnualTrends: 1 row");
      const double five = append ? 41 : 5;
      EXPECT_EQ(queryRows(form.paths.personal, "SELECT DCLNO FROM Qarn2027 ORDER BY DCLNO"),
                append ? (Rows{{Value::dbl(40)}, {Value::dbl(41)}, {Value::dbl(42)}, {Value::dbl(43)}})
                       : (Rows{{Value::dbl(5)}, {Value::dbl(6)}, {Value::dbl(9)}}));
      for (const char* t : {"IRP5IncDed", "PropRentDetails", "CGTDetails", "CGTAcqCost", "CGTImproveMade", "CGTSaleCost",
                            "CGTImproveMadeBefore", "Qarn2027Cont", "carall", "AnnualTrends"})
        EXPECT_EQ(count(std::string("SELECT count(*) FROM ") + t + " WHERE DCLNO = 7 OR (DCLNO > 0 AND DCLNO NOT IN (SELECT DCLNO FROM Qarn2027))"), 0)
            << t << ": no row of a client left out";
      EXPECT_EQ(count("SELECT count(*) FROM IRP5IncDed"), 3) << "one for each client written";
      EXPECT_EQ(queryRows(form.paths.personal, "SELECT Address, PropNum FROM PropRentDetails WHERE DCLNO = ?", {five}),
                (Rows{{"-9223372036854775808", Value::integer(1)}}));
      EXPECT_EQ(count("SELECT count(*) FROM PropRentDetails WHERE UniqIdent = 12"), 0);
      EXPECT_EQ(testing_support::TextInNumberFields(form.paths.personal), std::vector<std::string>{});
    }
}

TEST_F(WholeImportTest, LastYearsFileOnWriteProtectedMediaIsImported) {
  testing_support::ReadOnlyFolder media(fs::path(form.PrevDBPath).parent_path());
  importCompleteDatabase();
  EXPECT_EQ(messages(), (std::vector<std::string>{"The Transfer has been completed."}));
  EXPECT_EQ(count("SELECT count(*) FROM Qarn2027"), 4);
  EXPECT_GT(count("SELECT count(*) FROM PropRentDetails WHERE DCLNO = 5"), 0);
}

}  // namespace

// While the import works on its thread, the window shows the bar at every pump (here every
// millisecond), and the bar follows the rows: from 0, in many steps, never back, to the
// end. The user's clicks stay out: the pump is the paint pump.
TEST_F(WholeImportTest, TheWindowIsPumpedAndTheBarMovesInsideTheStatements) {
  ws().close();
  fs::remove(form.PrevDBPath);
  bench_support::buildLastYear(form.PrevDBPath, 300);
  ws().close();
  form.HScroll2.setValue(32767);  // as a run before this one left it
  host.runWorkOnAThread(std::chrono::milliseconds(1));
  std::vector<int> atPumps;
  host.duringLoop = [&] { atPumps.push_back(form.HScroll2.value()); };
  {
    // The window's thread touches no file meanwhile: the job's record, the checks and the
    // run are the job's work.
    const testing_support::WindowThreadReads reads;
    importCompleteDatabase();
    EXPECT_EQ(reads.onWindowThread(), 0);
    EXPECT_GT(reads.elsewhere(), 0);
  }
  ASSERT_FALSE(messages().empty());
  EXPECT_EQ(messages()[0].rfind("The Transfer has been completed.", 0), 0u) << messages()[0];
  ASSERT_FALSE(bar.empty());
  EXPECT_EQ(bar.front(), 0);
  EXPECT_EQ(bar.back(), 32767);
  EXPECT_TRUE(std::is_sorted(bar.begin(), bar.end()));
  // The bar as the loop painted it: several values, each between two statements' ends (how
  // many depends on how often a busy machine lets the window's thread run; a quiet one
  // paints some twenty).
  std::set<int> painted(atPumps.begin(), atPumps.end());
  EXPECT_GE(painted.size(), 5u) << atPumps.size() << " turns";
  EXPECT_TRUE(std::is_sorted(atPumps.begin(), atPumps.end()));
  EXPECT_EQ(count("SELECT count(*) FROM Qarn2027"), 300);
}
