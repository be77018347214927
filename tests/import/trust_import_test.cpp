// Carrying trusts forward from last year's trust database into this year's trust master:
// one selected trust and the whole database, under keep and append numbering; the rows
// compared whole, the loss brought forward, the child rows and their resets, the ends of
// a run, and failures that leave this year's file as it was.
#include "import/trust/trust_import.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sqlite3.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "builder/builder.h"
#include "common/message_path.h"
#include "common/dates.h"
#include "common/sys_admin_form.h"
#include "common/texts.h"
#include "import/registry.h"
#include "import/handlers.h"
#include "support/message_text.h"
#include "support/file_bytes.h"
#include "support/crashed_writer.h"
#include "support/held_elsewhere.h"
#include "support/journal_faults.h"
#include "support/last_year.h"
#include "support/plain_writer.h"
#include "page_held.h"
#include "support/read_only_folder.h"
#include "support/temp_dir.h"
#include "support/window_thread_reads.h"
#include "ui/scripted_host.h"

namespace {

namespace fs = std::filesystem;
using dao::Value;
using testing_support::addRow;
using testing_support::distinctFields;
using testing_support::executeOn;
using testing_support::Fields;
using testing_support::queryRows;

dao::Workspace& ws() { return dao::Workspace::defaultWorkspace(); }

constexpr const char* kMasterFile = "QarnTrust2027Lan.Mdb";
constexpr const char* kCompletion = "The Transfer has been completed.";
const char* const kCostTables[] = {"TrustCGTAcqCost", "TrustCGTImproveMade", "TrustCGTSaleCost",
                                   "TrustCGTImproveMadeBefore"};
const char* const kChildTables[] = {"TandBenDetails",  "TrustPropRentDetails", "TrustCGTDetails",
                                    "TrustCGTAcqCost", "TrustCGTImproveMade",  "TrustCGTSaleCost",
                                    "TrustCGTImproveMadeBefore"};

// A row by field name, names without regard to case.
struct NoCase {
  bool operator()(const std::string& a, const std::string& b) const { return strcasecmp(a.c_str(), b.c_str()) < 0; }
};
using Row = std::map<std::string, Value, NoCase>;

Row rowOf(const Fields& fields) { return Row(fields.begin(), fields.end()); }

// ------------------------------------------------------------------ last year's file

// One row of a child table of last year's file.
struct ChildRow {
  std::string table;
  Row fields;
};

// What the template of last year's trust database holds, to build the expected rows from.
struct LastYear {
  std::map<std::string, Row> trusts;  // by trust name
  std::vector<ChildRow> children;
} lastYear;

std::unique_ptr<testing_support::TempDir> templates;

void addTrust(const std::string& path, const std::string& name, double number, int seed, const Fields& over) {
  Fields main = distinctFields(path, "TRUSTDetails", seed, over);
  for (auto& [field, value] : main) {
    if (field == "TDCLNO") value = number;
    if (field == "TrustName") value = name;
  }
  addRow(path, "TRUSTDetails", main);
  lastYear.trusts[name] = rowOf(main);
}

void addIncome(const std::string& path, double number, const Value& capGain, int seed) {
  addRow(path, "TRUSTIncExpend", distinctFields(path, "TRUSTIncExpend", seed, {{"TDCLNO", number}, {"TrustCapGain", capGain}}));
}

void addChild(const std::string& path, const std::string& table, double number, int seed, const Fields& over = {}) {
  Fields fields = distinctFields(path, table, seed, over);
  for (auto& [field, value] : fields)
    if (field == "TDCLNO") value = number;
  addRow(path, table, fields);
  lastYear.children.push_back({table, rowOf(fields)});
}

// Last year: trusts 5, 41, 7, 9, 10, 11, 13, 0 and -3 in that stored order, their income
// rows in the opposite order; child rows of 5, 41, 7 and 9, and of the numbers 12 (no
// trust), 0 and -3.
void buildLastYear(const std::string& path) {
  testing_support::makeLastYearTrust(path);
  struct Trust {
    const char* name;
    double number;
    Fields over;
    std::optional<Value> capGain;  // nullopt: no income row
  };
  const std::vector<Trust> trusts = {
      {"Adams Trust", 5, {{"TrustNote", Value()}, {"TASS3", Value()}, {"UserName", "Bob"}}, Value(-10000.0)},
      {"Forty-one Trust", 41, {}, Value(2500.0)},
      {"Baker Trust", 7, {}, Value(0.0)},
      {"Nine Trust A", 9, {}, Value(-10.0)},
      {"Ten Trust", 10, {}, Value(-0.01)},
      {"No Income Trust", 11, {}, std::nullopt},
      {"Null Gain Trust", 13, {}, Value()},
      {"Zero Trust", 0, {}, Value(-4.0)},
      {"Negative Trust", -3, {}, Value(-6.0)},
  };
  int seed = 1;
  for (const Trust& t : trusts) addTrust(path, t.name, t.number, seed++, t.over);
  seed = 1;
  for (auto t = trusts.rbegin(); t != trusts.rend(); ++t)
    if (t->capGain) addIncome(path, t->number, *t->capGain, seed++);

  // Trust 5: two beneficiaries and two properties stored out of number order, a sold and a
  // kept asset with their cost lines.
  for (int n : {2, 1}) {
    addChild(path, "TandBenDetails", 5, n, {{"TrustNum", Value::integer(n)}});
    addChild(path, "TrustPropRentDetails", 5, n, {{"TPropNum", Value::integer(n)}, {"TMaxNum", Value::integer(2)}});
  }
  addChild(path, "TrustCGTDetails", 5, 1,
           {{"TCGTAssetNum", Value::integer(1)}, {"TCGTMaxNum", Value::integer(2)}, {"TDateSale", 45000.0}});
  addChild(path, "TrustCGTDetails", 5, 2,
           {{"TCGTAssetNum", Value::integer(2)}, {"TCGTMaxNum", Value::integer(2)},
            {"TDateSale", common::NoDateNumber}});
  for (const char* table : kCostTables)
    for (int asset : {1, 2}) addChild(path, table, 5, asset, {{"CGTAsset Number", double(asset)}});
  addChild(path, "TandBenDetails", 41, 3, {{"TrustNum", Value::integer(1)}});
  addChild(path, "TrustPropRentDetails", 7, 3, {{"TPropNum", Value::integer(1)}});
  addChild(path, "TandBenDetails", 9, 4, {{"TrustNum", Value::integer(1)}});
  // Rows of no trust that is carried.
  addChild(path, "TandBenDetails", 12, 5);
  addChild(path, "TrustPropRentDetails", 12, 4);
  addChild(path, "TandBenDetails", 0, 6);
  addChild(path, "TrustCGTDetails", -3, 3, {{"TDateSale", common::NoDateNumber}});
}

// ------------------------------------------------------------------ the expected rows

dao::TableDef masterDef(const std::string& table) {
  dao::Database db = ws().openDatabase(templates->file(kMasterFile));
  dao::TableDef def = db.tableDef(table);
  db.close();
  return def;
}

// This year's TRUSTDetails row of a carried trust: the particulars as last year held
// them, the three dates held as numbers reset, every tracking field (those after
// TrustsSARSOffice) empty, the lock fields filled in and the rest without a value.
Row expectedMainRow(const Row& lastYearRow, double number) {
  Row row;
  bool tracking = false;
  for (const dao::FieldDef& f : masterDef("TRUSTDetails").fields) {
    const std::string& n = f.name;
    if (n == "In Use" || n == "CGLossNextYear") continue;
    if (n == "TDCLNO") {
      row[n] = number;
    } else if (n == "UserName" || n == "LastUserName") {
      row[n] = "";
    } else if (n == "DateLastSaved") {
      row[n] = Value::date(0);
    } else if (n == "TrustExtenDate" || n == "TrustAssSub" || n == "TrustAssRet") {
      row[n] = common::NoDateNumber;
    } else if (tracking) {
      row[n] = f.type == dao::Type::Date                                  ? Value::date(common::NoDate)
               : f.type == dao::Type::Text || f.type == dao::Type::Memo ? Value::text("")
                                                                         : Value(0);
    } else if (auto it = lastYearRow.find(n); it != lastYearRow.end()) {
      row[n] = it->second;
    }
    if (n == "TrustsSARSOffice") tracking = true;
  }
  return row;
}

// This year's TRUSTIncExpend row: every amount and flag 0 but the loss brought forward.
Row expectedIncomeRow(double number, const Value& loss, int rentalFlag = 0, int capGainFlag = 0) {
  Row row;
  for (const dao::FieldDef& f : masterDef("TRUSTIncExpend").fields)
    if (f.name != "In Use") row[f.name] = 0;
  row["TDCLNO"] = number;
  row["CGLossPrevYear"] = loss;
  row["ItemiseRentalInc"] = rentalFlag;
  row["ItemiseCapGain"] = capGainFlag;
  return row;
}

// A child row as this year holds it: carried, with the table's resets, under `number`.
Row expectedChild(const ChildRow& c, double number) {
  Row row = c.fields;
  row["TDCLNO"] = number;
  if (c.table == "TandBenDetails") {
    for (const char* f : {"IntForDiv", "OtherTInc", "ExInc", "CGTIncome"}) row[f] = 0;
  } else if (c.table == "TrustPropRentDetails") {
    row["TItemiseProp"] = 0;
    row["TDateStart"] = common::TaxYearStart;
    row["TDateEnd"] = common::TaxYearEnd;
    for (const char* f : {"TBondBalance", "TRentIncome", "TIntOnBond", "TRates", "TInsurance", "TMaintenance",
                          "TTotRentExp1", "TDBNetRentInc"})
      row[f] = 0;
    row.erase("TCOPSplit");
  }
  return row;
}

// Last year's child rows of one table and trust.
std::vector<ChildRow> childrenOf(const std::string& table, double number) {
  std::vector<ChildRow> rows;
  for (const ChildRow& c : lastYear.children)
    if (c.table == table && c.fields.at("TDCLNO") == Value(number)) rows.push_back(c);
  return rows;
}

std::string show(const Value& v) { return ::testing::PrintToString(v); }

// Every message a host was shown, for a failed expectation.
std::string shown(const ui::ScriptedHost& host) {
  std::string text;
  for (const auto& m : host.messages()) text += "\n[" + m.title + "] " + m.text;
  return text;
}

// ------------------------------------------------------------------ the fixture

class TrustImportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    templates = std::make_unique<testing_support::TempDir>();
    buildLastYear(templates->file(testing_support::kLastYearTrustFile));
    testing_support::makeLastYearPersonal(templates->file(testing_support::kLastYearPersonalFile));
    ASSERT_TRUE(builder::MakeNewDb({.personal = templates->file("Qarn2027Lan.Mdb"),
                                    .trust = templates->file(kMasterFile),
                                    .company = templates->file("QarnCompany2027Lan.Mdb")}));
    ws().close();
  }
  static void TearDownTestSuite() {
    templates.reset();
    lastYear = {};
  }

  testing_support::TempDir dir;
  ui::ScriptedHost host;
  common::SysAdminForm form{host, dir.path().string()};
  std::vector<int> bar;  // every value the progress bar took

  void SetUp() override {
    // Last year's file in a folder whose name holds a blank and a byte that is no UTF-8;
    // this year's in one whose name holds apostrophes.
    const fs::path lastYearFolder = dir.path() / "Last year \xE9";
    const fs::path masterFolder = dir.path() / "O'Brien's trusts";
    fs::create_directory(lastYearFolder);
    fs::create_directory(masterFolder);
    form.PrevDBPath = (lastYearFolder / testing_support::kLastYearTrustFile).string();
    form.paths.trust = (masterFolder / kMasterFile).string();
    form.paths.trustStaging = form.inProgramFolder("TransTrustDB.mdb");
    fs::copy_file(templates->file(testing_support::kLastYearTrustFile), form.PrevDBPath);
    fs::copy_file(templates->file(testing_support::kLastYearPersonalFile),
                  lastYearFolder / testing_support::kLastYearPersonalFile);
    fs::copy_file(templates->file(kMasterFile), form.paths.trust);
    form.HScroll2.onChange = [this] { bar.push_back(form.HScroll2.value()); };
    form.ImportKind = common::PrevYearImport::Trust;
  }
  void TearDown() override { ws().close(); }

  // Selects the row of lstPrevYear that stands for last year's trust `number`.
  void select(double number) {
    form.lstPrevYear.clear();
    form.lstPrevYear.addItem("trust");
    form.PrevYearRows = {{.clientNo = Value::dbl(number)}};
    form.lstPrevYear.setListIndex(0);
    form.AssessmentSelected = common::Selection::Selected;
  }

  std::vector<std::vector<Value>> rows(const std::string& sql, const std::vector<Value>& params = {}) {
    return queryRows(form.paths.trust, sql, params);
  }
  double scalar(const std::string& sql, const std::vector<Value>& params = {}) {
    return rows(sql, params)[0][0].toDouble();
  }

  // Every row of `table` with that client number, whole, in the order they were added.
  std::vector<Row> rowsOf(const std::string& table, double number) {
    dao::Database db = ws().openDatabase(form.paths.trust);
    dao::Recordset rs = db.openRecordset("SELECT * FROM [" + table + "] WHERE TDCLNO = ? ORDER BY rowid",
                                         dao::RecordsetType::Snapshot, {Value::dbl(number)});
    std::vector<Row> found;
    for (; !rs.eof(); rs.moveNext()) {
      Row row;
      for (int i = 0; i < rs.fieldCount(); ++i)
        if (rs.fieldName(i) != "In Use") row[rs.fieldName(i)] = rs.field(i);
      found.push_back(row);
    }
    db.close();
    return found;
  }

  // The rows must hold exactly the expected values; a field the expectation leaves out
  // must hold no value.
  void expectRows(const std::string& table, double number, const std::vector<Row>& expected) {
    SCOPED_TRACE(table + " " + dao::formatNumber(number));
    const std::vector<Row> found = rowsOf(table, number);
    ASSERT_EQ(found.size(), expected.size());
    for (std::size_t r = 0; r < found.size(); ++r) {
      for (const auto& [field, value] : found[r]) {
        auto it = expected[r].find(field);
        const Value want = it == expected[r].end() ? Value() : it->second;
        EXPECT_TRUE(value == want) << "row " << r << " " << field << ": " << show(value) << " instead of " << show(want);
      }
      for (const auto& [field, value] : expected[r])
        EXPECT_TRUE(found[r].count(field)) << "row " << r << " has no field " << field;
    }
  }

  // Every row of every table of this year's file, as text.
  std::string dump() {
    dao::Database db = ws().openDatabase(form.paths.trust);
    std::string text;
    for (const std::string& table : db.tableNames()) {
      dao::Recordset rs = db.openRecordset("SELECT * FROM [" + table + "] ORDER BY rowid", dao::RecordsetType::Snapshot);
      for (; !rs.eof(); rs.moveNext()) {
        text += table + ":";
        for (int i = 0; i < rs.fieldCount(); ++i) text += " " + show(rs.field(i));
        text += "\n";
      }
    }
    db.close();
    return text;
  }

  // This year's trusts 3, 12 and 40: 3 with a rental property, a sold asset and its own
  // flags, 40 held open by Anna.
  void addThisYearsTrusts() {
    addRow(form.paths.trust, "TRUSTDetails", {{"TDCLNO", 3.0}, {"TrustName", "Three"}});
    addRow(form.paths.trust, "TRUSTDetails", {{"TDCLNO", 40.0}, {"TrustName", "Forty"}, {"UserName", "Anna"}});
    addRow(form.paths.trust, "TRUSTDetails", {{"TDCLNO", 12.0}, {"TrustName", "Twelve"}, {"UserName", ""}});
    addRow(form.paths.trust, "TRUSTIncExpend",
           {{"TDCLNO", 3.0}, {"ItemiseRentalInc", Value::integer(0)}, {"ItemiseCapGain", Value::integer(9)}});
    addRow(form.paths.trust, "TrustPropRentDetails", {{"TDCLNO", 3.0}, {"TPropNum", Value::integer(1)}});
    addRow(form.paths.trust, "TrustCGTDetails",
           {{"TDCLNO", 3.0}, {"TCGTAssetNum", Value::integer(4)}, {"TDateSale", 45000.0}});
  }

  // This year's trusts 3, 12 and 40 and their rows as addThisYearsTrusts left them, but
  // for the lock fields the import fills in.
  void expectThisYearsTrustsUntouched() {
    EXPECT_EQ(rows("SELECT TDCLNO, UserName, LastUserName, DateLastSaved FROM TRUSTDetails WHERE TDCLNO IN (3, 12, 40) "
                   "ORDER BY rowid"),
              (std::vector<std::vector<Value>>{{3, "", "", 0}, {40, "Anna", "", 0}, {12, "", "", 0}}));
    EXPECT_EQ(rows("SELECT ItemiseRentalInc, ItemiseCapGain FROM TRUSTIncExpend WHERE TDCLNO = 3"),
              (std::vector<std::vector<Value>>{{0, 9}}));
    EXPECT_EQ(rows("SELECT TCGTAssetNum, TDateSale FROM TrustCGTDetails WHERE TDCLNO = 3"),
              (std::vector<std::vector<Value>>{{4, 45000.0}}));
    for (const char* table : kChildTables)
      EXPECT_EQ(scalar(std::string("SELECT count(*) FROM [") + table + "] WHERE TDCLNO = 12"), 0) << table;
  }

  // Trust 5 of last year, carried as `number`: main and income rows, child rows in
  // number order with their resets, the sold asset gone and the kept one numbered 1.
  void expectAdamsTrust(double number) {
    expectRows("TRUSTDetails", number, {expectedMainRow(lastYear.trusts["Adams Trust"], number)});
    expectRows("TRUSTIncExpend", number, {expectedIncomeRow(number, -5000.0, 1, 1)});
    std::vector<Row> beneficiaries, properties;
    for (const ChildRow& c : childrenOf("TandBenDetails", 5)) beneficiaries.insert(beneficiaries.begin(), expectedChild(c, number));
    for (const ChildRow& c : childrenOf("TrustPropRentDetails", 5)) properties.insert(properties.begin(), expectedChild(c, number));
    expectRows("TandBenDetails", number, beneficiaries);
    expectRows("TrustPropRentDetails", number, properties);
    Row kept = expectedChild(childrenOf("TrustCGTDetails", 5)[1], number);
    kept["TCGTAssetNum"] = 1;
    kept["TCGTMaxNum"] = 1;
    expectRows("TrustCGTDetails", number, {kept});
    for (const char* table : kCostTables) {
      Row line = expectedChild(childrenOf(table, 5)[1], number);
      line["CGTAsset Number"] = 1.0;
      expectRows(table, number, {line});
    }
  }

  void expectCompleted() {
    ASSERT_EQ(host.messages().size(), 1u) << shown(host);
    EXPECT_TRUE(testing_support::opensWith(host.messages()[0].text, kCompletion)) << host.messages()[0].text;
    EXPECT_EQ(host.messages()[0].title, common::ProgramTitle);
    EXPECT_EQ(host.messages()[0].style, ui::vbOKOnly);
    EXPECT_TRUE(host.unexpected().empty());
    EXPECT_EQ(ws().openDatabaseCount(), 0);
  }

  // An append-numbering run of the whole database: completed, and the child rows of no
  // trust it carried (numbered 12, 0 and -3 last year) named as left behind.
  void expectCompletedLeavingRowsOfNoTrust() {
    ASSERT_EQ(host.messages().size(), 2u) << shown(host);
    EXPECT_TRUE(testing_support::opensWith(host.messages()[0].text, kCompletion)) << host.messages()[0].text;
    EXPECT_EQ(host.messages()[1].title, "Rows not carried forward");
    for (const char* line : {"\r\nTandBenDetails: 2 rows", "\r\nTrustPropRentDetails: 1 row", "\r\nTrustCGTDetails: 1 row"})
      EXPECT_NE(host.messages()[1].text.find(line), std::string::npos) << host.messages()[1].text;
    EXPECT_EQ(ws().openDatabaseCount(), 0);
  }
};

// ------------------------------------------------------------------ one selected trust

TEST_F(TrustImportTest, ASelectedTrustKeepsItsNumberInAnEmptyYear) {
  form.cmdOK.setEnabled(false);
  select(5);
  imports::trust::ImportSelectedTrustAssessment(form);

  expectCompleted();
  expectAdamsTrust(5);
  EXPECT_EQ(scalar("SELECT count(*) FROM TRUSTDetails"), 1);
  for (const char* table : kChildTables)
    EXPECT_EQ(scalar(std::string("SELECT count(*) FROM [") + table + "] WHERE TDCLNO <> 5"), 0) << table;
  EXPECT_EQ(bar, (std::vector<int>{16384, 32767}));
  EXPECT_TRUE(form.fraProgressBar.visible());
  EXPECT_GT(form.fraProgressBar.z(), form.fraTrustImport.z());
  EXPECT_TRUE(form.cmdOK.enabled());
}

TEST_F(TrustImportTest, ASelectedTrustIsAppendedAboveThisYearsHighestNumber) {
  addThisYearsTrusts();
  select(5);
  imports::trust::ImportSelectedTrustAssessment(form);
  expectCompleted();
  expectAdamsTrust(41);
  expectThisYearsTrustsUntouched();

  // Trust 9: 42, with the loss of its own income row and its child row; the bar starts
  // again from 0.
  host.clearRecord();
  bar.clear();
  select(9);
  imports::trust::ImportSelectedTrustAssessment(form);
  expectCompleted();
  EXPECT_EQ(bar, (std::vector<int>{0, 16384, 32767})) << "from 0 again";
  expectRows("TRUSTDetails", 42, {expectedMainRow(lastYear.trusts["Nine Trust A"], 42)});
  expectRows("TRUSTIncExpend", 42, {expectedIncomeRow(42, -5.0)});  // -10
  expectRows("TandBenDetails", 42, {expectedChild(childrenOf("TandBenDetails", 9)[0], 42)});
  expectThisYearsTrustsUntouched();

  // A second trust numbered 9 in last year's file: whose is the beneficiary of 9 is no
  // longer known, so neither trust is carried, and the message names the file and the
  // number; this year's file stays as it was.
  addRow(form.PrevDBPath, "TRUSTDetails", distinctFields(form.PrevDBPath, "TRUSTDetails", 20, {{"TDCLNO", 9.0}}));
  const std::string before = dump();
  host.clearRecord();
  select(9);
  imports::trust::ImportSelectedTrustAssessment(form);
  ASSERT_EQ(host.messages().size(), 1u) << shown(host);
  EXPECT_EQ(host.messages()[0].text,
            "The import stopped while reading last year's trust database.\r\nError 3022: Last year's file " +
                common::PathForMessage(form.PrevDBPath) +
                " holds these client numbers more than once: 9. The rows of clients of one number cannot be told "
                "apart: none of them was imported.\r\nThis year's trust database was left as it was before the import.");
  EXPECT_EQ(dump(), before);
  EXPECT_EQ(ws().openDatabaseCount(), 0);
}

TEST_F(TrustImportTest, RunsThatEndEarlyWriteNothing) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool whole;
    std::vector<std::pair<std::string, std::string>> messages;  // text, title
  };
  const bool selected = false, whole = true;
  const std::pair<std::string, std::string> notFound{
      "The Qarnel 2026 (QarnTrust2026Lan.Mdb) cannot be found.  Please refer to the help for information!",
      "File not found"};
  const std::pair<std::string, std::string> empty{"The Qarnel 2026 database is empty!", common::ProgramTitle};
  const Case cases[] = {
      {"no row clicked", [&] { form.AssessmentSelected = common::Selection::None; }, selected, {}},
      {"selected: last year's file gone", [&] { select(5), fs::remove(form.PrevDBPath); }, selected, {notFound}},
      {"selected: trust no longer in last year's file", [&] { select(99); }, selected, {empty}},
      {"selected: no row selected since the list was filled", [&] { select(5), form.lstPrevYear.setListIndex(-1); },
       selected, {empty}},
      {"whole: last year's file gone", [&] { fs::remove(form.PrevDBPath); }, whole, {notFound}},
      {"whole: no trust numbered above 0",
       [&] { executeOn(form.PrevDBPath, "DELETE FROM TRUSTDetails WHERE TDCLNO > 0"); }, whole, {empty}},
  };
  const std::string before = dump();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!fs::exists(form.PrevDBPath)) fs::copy_file(templates->file(testing_support::kLastYearTrustFile), form.PrevDBPath);
    // Rows an earlier run left in the staging database.
    builder::MakeTemp_Trust_DB(form.paths.trustStaging);
    addRow(form.paths.trustStaging, "TandBenDetails", {{"TDCLNO", 1.0}});
    const double staged =
        queryRows(form.paths.trustStaging, "SELECT count(*) FROM TandBenDetails")[0][0].toDouble();
    host.clearRecord();
    const int focus = form.lstPrevYear.focusRequests();
    c.arrange();

    c.whole ? imports::trust::ImportWholeTrustDatabase(form) : imports::trust::ImportSelectedTrustAssessment(form);

    std::vector<std::pair<std::string, std::string>> shown;
    for (const auto& m : host.messages()) {
      shown.emplace_back(m.text, m.title);
      EXPECT_EQ(m.style, ui::vbOKOnly);
    }
    EXPECT_EQ(shown, c.messages);
    EXPECT_EQ(form.lstPrevYear.focusRequests(), focus + (c.messages.empty() ? 1 : 0));
    EXPECT_EQ(dump(), before);
    EXPECT_FALSE(form.fraProgressBar.visible());
    EXPECT_EQ(ws().openDatabaseCount(), 0);
    // The whole import empties the staging database first; the selected one leaves it.
    EXPECT_EQ(queryRows(form.paths.trustStaging, "SELECT count(*) FROM TandBenDetails")[0][0].toDouble(),
              c.whole ? 0 : staged);
    ws().close();
  }
}

// ------------------------------------------------------------------ the whole database

TEST_F(TrustImportTest, EveryTrustKeepsItsNumberInAnEmptyYear) {
  imports::trust::ImportWholeTrustDatabase(form);
  expectCompleted();
  EXPECT_EQ(bar.size(), 14u);
  EXPECT_EQ(bar.back(), 32767);

  expectAdamsTrust(5);
  expectRows("TRUSTDetails", 41, {expectedMainRow(lastYear.trusts["Forty-one Trust"], 41)});
  expectRows("TRUSTDetails", 9, {expectedMainRow(lastYear.trusts["Nine Trust A"], 9)});
  expectRows("TRUSTDetails", 10, {expectedMainRow(lastYear.trusts["Ten Trust"], 10)});
  // By number: each trust gets the first income row of its number.
  expectRows("TRUSTIncExpend", 9, {expectedIncomeRow(9, -5.0)});
  expectRows("TRUSTIncExpend", 10, {expectedIncomeRow(10, -0.005)});
  expectRows("TandBenDetails", 41, {expectedChild(childrenOf("TandBenDetails", 41)[0], 41)});
  expectRows("TandBenDetails", 9, {expectedChild(childrenOf("TandBenDetails", 9)[0], 9)});
  expectRows("TrustPropRentDetails", 7, {expectedChild(childrenOf("TrustPropRentDetails", 7)[0], 7)});
  expectRows("TRUSTIncExpend", 7, {expectedIncomeRow(7, 0, 1)});
  EXPECT_EQ(rows("SELECT TDCLNO FROM TRUSTDetails ORDER BY rowid"),
            (std::vector<std::vector<Value>>{{5}, {7}, {9}, {10}, {11}, {13}, {41}}));
  // Every child row of last year goes along under its own number, also those of numbers
  // no carried trust has (12, of no trust at all; 0 and -3, of trusts not carried).
  expectRows("TandBenDetails", 12, {expectedChild(childrenOf("TandBenDetails", 12)[0], 12)});
  expectRows("TrustPropRentDetails", 12, {expectedChild(childrenOf("TrustPropRentDetails", 12)[0], 12)});
  expectRows("TandBenDetails", 0, {expectedChild(childrenOf("TandBenDetails", 0)[0], 0)});
  expectRows("TrustCGTDetails", -3, {expectedChild(childrenOf("TrustCGTDetails", -3)[0], -3)});
  for (const char* table : kChildTables)
    EXPECT_EQ(scalar(std::string("SELECT count(*) FROM [") + table + "] WHERE TDCLNO NOT IN (5, 41, 7, 9, 12, 0, -3)"),
              0)
        << table;
  EXPECT_EQ(scalar("SELECT count(*) FROM TRUSTDetails WHERE TDCLNO IN (12, 0, -3)"), 0);
}

TEST_F(TrustImportTest, EveryTrustIsAppendedAndItsChildRowsFollowItsNewNumber) {
  addThisYearsTrusts();
  // Staging left damaged by an earlier run: it is built anew.
  { std::ofstream(form.paths.trustStaging, std::ios::binary) << "not a database"; }
  imports::trust::ImportWholeTrustDatabase(form);
  expectCompletedLeavingRowsOfNoTrust();

  // In the order of last year's numbers from 41: 5 becomes 41 while last year's 41
  // becomes 47, and the rows of each follow their own trust.
  EXPECT_EQ(rows("SELECT TDCLNO, TrustName FROM TRUSTDetails WHERE TDCLNO > 40 ORDER BY rowid"),
            (std::vector<std::vector<Value>>{{41, "Adams Trust"},
                                             {42, "Baker Trust"},
                                             {43, "Nine Trust A"},
                                             {44, "Ten Trust"},
                                             {45, "No Income Trust"},
                                             {46, "Null Gain Trust"},
                                             {47, "Forty-one Trust"}}));
  expectAdamsTrust(41);
  expectRows("TandBenDetails", 47, {expectedChild(childrenOf("TandBenDetails", 41)[0], 47)});
  expectRows("TrustPropRentDetails", 42, {expectedChild(childrenOf("TrustPropRentDetails", 7)[0], 42)});
  expectRows("TRUSTIncExpend", 42, {expectedIncomeRow(42, 0, 1)});
  expectRows("TandBenDetails", 43, {expectedChild(childrenOf("TandBenDetails", 9)[0], 43)});
  expectRows("TandBenDetails", 44, {});
  for (const char* table : kChildTables)
    EXPECT_EQ(scalar(std::string("SELECT count(*) FROM [") + table + "] WHERE TDCLNO NOT IN (3, 41, 42, 43, 47)"), 0)
        << table;
  expectThisYearsTrustsUntouched();
}

// From this year's highest number 1.03 each trust gets the number before plus 1 (the
// seventh 8.030000000000001, where adding 7 at once gives 8.03), and its rows follow it.
TEST_F(TrustImportTest, TrustsAppendedFromANumberWithAFractionKeepTheirRows) {
  addRow(form.paths.trust, "TRUSTDetails", {{"TDCLNO", 1.03}, {"TrustName", "One"}});
  imports::trust::ImportWholeTrustDatabase(form);
  expectCompletedLeavingRowsOfNoTrust();
  std::vector<std::vector<Value>> numbers;
  for (double n = 1.03; numbers.size() < 7;) numbers.push_back({Value::dbl(n += 1)});
  EXPECT_EQ(rows("SELECT TDCLNO FROM TRUSTDetails WHERE TDCLNO > 2 ORDER BY rowid"), numbers);
  for (const char* table : kChildTables)
    EXPECT_EQ(scalar(std::string("SELECT count(*) FROM [") + table +
                     "] WHERE TDCLNO NOT IN (SELECT TDCLNO FROM TRUSTDetails)"),
              0)
        << table;
}

// Last year's file, this year's master and the staging database in folders whose names
// hold an apostrophe and a double quote: each import works as from any other folder.
TEST_F(TrustImportTest, FolderNamesWithQuotesWorkAsAnyOther) {
  const fs::path quoted = dir.path() / "O'Brien \"Trusts\"";
  fs::create_directory(quoted);
  fs::rename(form.PrevDBPath, quoted / testing_support::kLastYearTrustFile);
  form.PrevDBPath = (quoted / testing_support::kLastYearTrustFile).string();
  form.paths.trust = (quoted / kMasterFile).string();
  form.paths.trustStaging = (quoted / "TransTrustDB.mdb").string();
  struct Run {
    const char* name;
    bool whole;
    double number;  // last year's trust 5 in this year's file
  };
  const Run runs[] = {
      {"one trust, keep numbering", false, 5},
      {"every trust, append numbering", true, 6},
  };
  fs::copy_file(templates->file(kMasterFile), form.paths.trust);
  for (const Run& r : runs) {
    SCOPED_TRACE(r.name);
    host.clearRecord();
    select(5);
    r.whole ? imports::trust::ImportWholeTrustDatabase(form) : imports::trust::ImportSelectedTrustAssessment(form);
    r.whole ? expectCompletedLeavingRowsOfNoTrust() : expectCompleted();
    expectAdamsTrust(r.number);
  }
  fs::copy_file(templates->file(kMasterFile), form.paths.trust, fs::copy_options::overwrite_existing);
  host.clearRecord();
  imports::trust::ImportWholeTrustDatabase(form);
  expectCompleted();
  expectAdamsTrust(5);
}

TEST_F(TrustImportTest, TheLossBroughtForwardIsHalfOfLastYearsLoss) {
  struct Case {
    const char* trust;
    double number;
    Value loss;
  };
  const Case cases[] = {
      {"Adams Trust", 5, -5000.0},     // -10000
      {"Nine Trust A", 9, -5.0},       // -10
      {"Ten Trust", 10, -0.005},       // -0.01
      {"Baker Trust", 7, 0},           // 0
      {"Forty-one Trust", 41, 0},      // 2500
      {"Null Gain Trust", 13, 0},      // no value
      {"No Income Trust", 11, 0},      // no income row
  };
  imports::trust::ImportWholeTrustDatabase(form);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trust);
    EXPECT_EQ(rows("SELECT CGLossPrevYear FROM TRUSTIncExpend WHERE TDCLNO = ?", {c.number}).at(0),
              std::vector<Value>{c.loss});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("selected ") + c.trust);
    fs::copy_file(templates->file(kMasterFile), form.paths.trust, fs::copy_options::overwrite_existing);
    select(c.number);
    host.clearRecord();
    imports::trust::ImportSelectedTrustAssessment(form);
    EXPECT_EQ(rows("SELECT CGLossPrevYear FROM TRUSTIncExpend WHERE TDCLNO = ?", {c.number}).at(0),
              std::vector<Value>{c.loss})
        << shown(host);
  }
}

// ------------------------------------------------------------------ failures

// Rebuilds a table of a file with one field's definition changed, keeping its rows.
void redefineField(const std::string& path, const std::string& table, const std::string& field,
                   const std::function<void(dao::FieldDef&)>& change) {
  dao::Database db = ws().openDatabase(path);
  dao::TableDef def = db.tableDef(table);
  std::vector<dao::FieldDef> fields;
  for (dao::FieldDef f : def.fields) {
    if (strcasecmp(f.name.c_str(), field.c_str()) == 0) change(f);
    if (f.name != "In Use") fields.push_back(f);
  }
  db.execute("ALTER TABLE [" + table + "] RENAME TO [Old" + table + "]");
  db.createTable(table, fields);
  std::string columns;
  for (const dao::FieldDef& f : fields) columns += (columns.empty() ? "[" : ", [") + f.name + "]";
  db.execute("INSERT INTO [" + table + "] (" + columns + ") SELECT " + columns + " FROM [Old" + table + "]");
  db.execute("DROP TABLE [Old" + table + "]");
  for (const dao::IndexDef& i : def.indexes) db.createIndex(table, i);
  db.close();
}

TEST_F(TrustImportTest, AFailureInAnyPhaseLeavesThisYearsFileAsItWas) {
  struct Case {
    const char* name;
    bool whole;
    bool thisYearsTrusts;  // append numbering
    std::function<void()> arrange;
    const char* phase;
  };
  auto refuse = [&](const std::string& path, const std::string& when, const std::string& table,
                    const std::string& condition = "1") {
    executeOn(path, "CREATE TRIGGER Refuse " + when + " ON [" + table + "] WHEN " + condition +
                        " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  };
  const Case cases[] = {
      {"this year's trusts cannot be told apart by number", false, true,
       [&] {
         dao::Database db = ws().openDatabase(form.paths.trust);
         db.deleteIndex("TRUSTDetails", "TDCLNOIndex");
         db.close();
       },
       "opening this year's trust database"},
      {"the numbering test fails on an empty table too", true, false,
       [&] {
         dao::Database db = ws().openDatabase(form.paths.trust);
         db.deleteIndex("TRUSTDetails", "TDCLNOIndex");
         db.close();
       },
       "opening this year's trust database"},
      {"this year's file refuses the last trust", true, false,
       [&] { refuse(form.paths.trust, "BEFORE INSERT", "TRUSTDetails", "NEW.TDCLNO = 41"); },
       "writing the trusts into this year's trust database"},
      {"this year's file refuses the selected trust as the row writer saves it", false, false,
       [&] { refuse(form.paths.trust, "BEFORE INSERT", "TRUSTDetails"); },
       "writing the trusts into this year's trust database"},
      {"last year's file lacks a child table", false, true,
       [&] { executeOn(form.PrevDBPath, "DROP TABLE TrustCGTSaleCost"); },
       "copying the trusts' beneficiaries, rental properties and capital-gains assets"},
      {"last year's file lacks a child table, through staging", true, true,
       [&] { executeOn(form.PrevDBPath, "DROP TABLE TrustCGTSaleCost"); },
       "copying the trusts' beneficiaries, rental properties and capital-gains assets into the staging database"},
      {"the staged rows cannot be renumbered", true, true,
       [&] {
         builder::MakeTemp_Trust_DB(form.paths.trustStaging);
         refuse(form.paths.trustStaging, "BEFORE UPDATE", "TrustPropRentDetails");
       },
       "giving the staged rows the trusts' new numbers"},
      {"this year's file refuses a beneficiary", true, false,
       [&] { refuse(form.paths.trust, "BEFORE INSERT", "TandBenDetails"); },
       "copying the trusts' beneficiaries, rental properties and capital-gains assets"},
      {"the rental flag cannot be set", false, false,
       [&] { refuse(form.paths.trust, "BEFORE UPDATE OF ItemiseRentalInc", "TRUSTIncExpend"); },
       "marking rental income and removing sold capital-gains assets"},
      {"the lock fields cannot be filled in", true, true,
       [&] { refuse(form.paths.trust, "BEFORE UPDATE OF UserName", "TRUSTDetails"); },
       "filling in the lock fields of this year's trusts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::copy_file(templates->file(testing_support::kLastYearTrustFile), form.PrevDBPath,
                  fs::copy_options::overwrite_existing);
    fs::copy_file(templates->file(kMasterFile), form.paths.trust, fs::copy_options::overwrite_existing);
    fs::remove(form.paths.trustStaging);
    if (c.thisYearsTrusts) addThisYearsTrusts();
    c.arrange();
    const std::string before = dump();
    select(5);
    for (ui::Control* control : std::vector<ui::Control*>{&form.cmdImpSelAss, &form.cmdImpWholeDB, &form.lstPrevYear})
      control->setEnabled(true);
    host.clearRecord();

    c.whole ? imports::trust::ImportWholeTrustDatabase(form) : imports::trust::ImportSelectedTrustAssessment(form);

    ASSERT_EQ(host.messages().size(), 1u);
    const auto& m = host.messages()[0];
    // The phase, then the error, as every import says it.
    EXPECT_EQ(m.text.rfind(std::string("The import stopped while ") + c.phase + ".\r\nError ", 0), 0u) << m.text;
    EXPECT_TRUE(m.text.ends_with("\r\nThis year's trust database was left as it was before the import.")) << m.text;
    EXPECT_EQ(m.title, "Database error");
    EXPECT_EQ(m.style, ui::vbExclamation);
    EXPECT_EQ(dump(), before);
    EXPECT_EQ(ws().openDatabaseCount(), 0);
    for (ui::Control* control : std::vector<ui::Control*>{&form.cmdImpSelAss, &form.cmdImpWholeDB, &form.lstPrevYear})
      EXPECT_TRUE(control->enabled()) << control->fullName();
  }
}

TEST_F(TrustImportTest, AMasterHeldByAnotherProgramIsNamedAsInUse) {
  testing_support::HeldElsewhere other(form.paths.trust, true);
  ASSERT_EQ(other.answer(), 'y');
  for (auto import : {imports::trust::ImportSelectedTrustAssessment, imports::trust::ImportWholeTrustDatabase}) {
    select(5);
    host.clearRecord();
    import(form);
    ASSERT_EQ(host.messages().size(), 1u) << (host.messages().empty() ? "" : host.messages().back().text);
    EXPECT_EQ(host.messages()[0].title, "Database in use");
    EXPECT_EQ(host.messages()[0].text, testing_support::InUseText(form.paths.trust));
    EXPECT_EQ(ws().openDatabaseCount(), 0);
  }
  other.release();
  EXPECT_TRUE(queryRows(form.paths.trust, "SELECT * FROM TRUSTDetails").empty());
}

TEST_F(TrustImportTest, RowsThatCannotBeCarriedAreNamedAfterTheCompletion) {
  // Last year's file allowed a longer work telephone number than this year's.
  redefineField(form.PrevDBPath, "TandBenDetails", "TBTelWork", [](dao::FieldDef& f) { f.size = 80; });
  executeOn(form.PrevDBPath, "UPDATE TandBenDetails SET TBTelWork = ? WHERE TDCLNO = 5 AND TrustNum = 2",
            {std::string(70, '9')});
  for (bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "whole" : "selected");
    host.clearRecord();
    select(5);
    whole ? imports::trust::ImportWholeTrustDatabase(form) : imports::trust::ImportSelectedTrustAssessment(form);
    ASSERT_EQ(host.messages().size(), 2u);
    EXPECT_TRUE(testing_support::opensWith(host.messages()[0].text, kCompletion)) << host.messages()[0].text;
    EXPECT_EQ(host.messages()[1].title, "Rows not carried forward");
    // The whole database appends: the rows of no trust it carried stay behind too.
    EXPECT_EQ(host.messages()[1].text,
              std::string("Some rows of ") + (whole ? "last year's database" : "the assessment") +
                  " could not be carried forward and are missing from this year's database:\r\n" +
                  (whole ? "TandBenDetails: 3 rows\r\nTrustPropRentDetails: 1 row\r\nTrustCGTDetails: 1 row"
                         : "TandBenDetails: 1 row"));
  }
  // The other beneficiary of trust 5 came along both times (as 5, then appended as 6).
  EXPECT_EQ(rows("SELECT TDCLNO, TrustNum FROM TandBenDetails WHERE TDCLNO IN (5, 6) ORDER BY rowid"),
            (std::vector<std::vector<Value>>{{5, 1}, {6, 1}}));
}

// Under append numbering the whole import leaves rows of one table out twice: on the way
// into the staging database and on the way from there into this year's file. The message
// names the table once with both counts added.
TEST_F(TrustImportTest, RowsLeftOutOfOneTableTwiceAreNamedOnce) {
  addThisYearsTrusts();
  // Last year's file allowed a longer work telephone number than the staging database,
  // and the staging database a longer name than this year's file.
  redefineField(form.PrevDBPath, "TandBenDetails", "TBTelWork", [](dao::FieldDef& f) { f.size = 80; });
  redefineField(form.paths.trust, "TandBenDetails", "TrustBenName", [](dao::FieldDef& f) { f.size = 10; });
  executeOn(form.PrevDBPath, "UPDATE TandBenDetails SET TBTelWork = ? WHERE TDCLNO = 5 AND TrustNum = 2",
            {std::string(70, '9')});
  executeOn(form.PrevDBPath, "UPDATE TandBenDetails SET TrustBenName = ? WHERE TDCLNO = 5 AND TrustNum = 1",
            {std::string(30, 'n')});
  imports::trust::ImportWholeTrustDatabase(form);
  ASSERT_EQ(host.messages().size(), 2u) << shown(host);
  EXPECT_EQ(host.messages()[0].text, std::string(kCompletion) + "\r\n" "7 trusts were carried forward into this year's trust database; 6 rows were left out (named in the next message).");
  // Beside the two beneficiaries of trust 5, the rows of no trust carried stay behind.
  EXPECT_TRUE(host.messages()[1].text.ends_with(
      ":\r\nTandBenDetails: 4 rows\r\nTrustPropRentDetails: 1 row\r\nTrustCGTDetails: 1 row"))
      << host.messages()[1].text;
}

TEST_F(TrustImportTest, LockFieldsAreLeftWhenOtherUsersHaveThisYearsFileOpen) {
  testing_support::HeldElsewhere other(form.paths.trust, false);
  ASSERT_EQ(other.answer(), 'y');
  imports::trust::ImportWholeTrustDatabase(form);
  other.release();

  ASSERT_EQ(host.messages().size(), 2u) << shown(host);
  EXPECT_TRUE(testing_support::opensWith(host.messages()[0].text, kCompletion)) << host.messages()[0].text;
  EXPECT_NE(host.messages()[1].text.find("lock fields were not tidied"), std::string::npos);
  EXPECT_EQ(scalar("SELECT count(*) FROM TRUSTDetails"), 7);
  EXPECT_EQ(scalar("SELECT count(*) FROM TRUSTDetails WHERE UserName IS NULL"), 7);
  EXPECT_EQ(ws().openDatabaseCount(), 0);
}

// ------------------------------------------------------------------ as the user works

TEST_F(TrustImportTest, TheButtonsOfThePreviousYearPageCarryTrustsForward) {
  InstallImportHandlers(form);
  imports::trust::RegisterTrustImports();
  form.cmdContinueImport.click();
  form.optWhichDBImport(1).click();
  ASSERT_EQ(form.ImportKind, common::PrevYearImport::Trust);
  host.queueOpenFile(form.PrevDBPath);
  form.cmdLocateDB.click();
  ASSERT_TRUE(host.messages().empty()) << shown(host);
  int row = -1;
  for (std::size_t i = 0; i < form.PrevYearRows.size(); ++i)
    if (form.PrevYearRows[i].clientNo == Value::dbl(5)) row = static_cast<int>(i);
  ASSERT_GE(row, 0);
  form.lstPrevYear.selectByUser(row);
  EXPECT_EQ(form.Text8.text(), "Adams Trust");
  ASSERT_TRUE(form.cmdImpSelAss.reachable());

  // Clicks waiting when the import lets the window paint change nothing.
  bool clicked = false;
  host.duringLoop = [&] {
    if (std::exchange(clicked, true)) return;
    form.cmdImpSelAss.click();
    form.cmdImpWholeDB.click();
    form.cmdLocateDB.click();
    form.optWhichDBImport(0).click();
    form.lstPrevYear.dblClickByUser(0);
  };
  host.runWorkOnAThread(std::chrono::milliseconds(1));  // as in the program
  {
    // The window's thread touches no file meanwhile.
    const testing_support::WindowThreadReads reads;
    form.cmdImpSelAss.click();
    EXPECT_EQ(reads.onWindowThread(), 0);
    EXPECT_GT(reads.elsewhere(), 0);
  }
  host.duringLoop = nullptr;
  expectCompleted();
  EXPECT_TRUE(host.dialogs().size() == 1) << "a second locate dialog";
  EXPECT_EQ(form.ImportKind, common::PrevYearImport::Trust);
  EXPECT_EQ(form.lstPrevYear.listIndex(), row);
  expectAdamsTrust(5);
  EXPECT_EQ(scalar("SELECT count(*) FROM TRUSTDetails"), 1);
  for (ui::Control* c : std::vector<ui::Control*>{&form.cmdImpSelAss, &form.cmdImpWholeDB, &form.cmdLocateDB,
                                                  &form.lstPrevYear, &form.optWhichDBImport(0)})
    EXPECT_TRUE(c->reachable()) << c->fullName();

  // The whole database then goes on from 5.
  host.clearRecord();
  form.cmdImpWholeDB.click();
  expectCompletedLeavingRowsOfNoTrust();
  EXPECT_EQ(rows("SELECT TDCLNO FROM TRUSTDetails ORDER BY rowid"),
            (std::vector<std::vector<Value>>{{5}, {6}, {7}, {8}, {9}, {10}, {11}, {12}}));
  expectAdamsTrust(6);
  imports::RegisterImport(imports::ImportButton::SelectedAssessment, common::PrevYearImport::Trust, nullptr);
  imports::RegisterImport(imports::ImportButton::CompleteDatabase, common::PrevYearImport::Trust, nullptr);
}

// Last year's files on a read-only stick: the selected trust, then every trust appended
// through the staging file (which reads last year's file attached).
TEST_F(TrustImportTest, LastYearsFilesOnWriteProtectedMediaAreImported) {
  addRow(form.paths.trust, "TRUSTDetails", {{"TDCLNO", 50.0}, {"TrustName", "This year's trust"}});
  testing_support::ReadOnlyFolder media(fs::path(form.PrevDBPath).parent_path());
  select(5);
  imports::trust::ImportSelectedTrustAssessment(form);
  expectCompleted();
  expectAdamsTrust(51);
  host.clearRecord();
  imports::trust::ImportWholeTrustDatabase(form);
  // The rows of no carried trust follow as rows left out, as from any folder.
  ASSERT_FALSE(host.messages().empty());
  EXPECT_EQ(host.messages()[0].text, std::string(kCompletion) + "\r\n" "7 trusts were carried forward into this year's trust database; 4 rows were left out (named in the next message).");
  EXPECT_EQ(rows("SELECT TDCLNO FROM TRUSTDetails ORDER BY rowid"),
            (std::vector<std::vector<Value>>{{50}, {51}, {52}, {53}, {54}, {55}, {56}, {57}, {58}}));
  expectAdamsTrust(52);
  EXPECT_GT(scalar("SELECT count(*) FROM TandBenDetails WHERE TDCLNO > 51"), 0);
}

// Last year's trust 5 has the text "five" for its number, in its main row and every
// child row: its rows are left out and counted, never written under another number.
TEST_F(TrustImportTest, ATrustNumberThatIsNoNumberIsLeftOutAndCounted) {
  executeOn(form.PrevDBPath, "UPDATE TRUSTDetails SET TDCLNO = 'five' WHERE TDCLNO = 5");
  for (const char* table : kChildTables)
    executeOn(form.PrevDBPath, std::string("UPDATE [") + table + "] SET TDCLNO = 'five' WHERE TDCLNO = 5");
  imports::trust::ImportWholeTrustDatabase(form);
  ASSERT_EQ(host.messages().size(), 2u) << shown(host);
  EXPECT_TRUE(testing_support::opensWith(host.messages()[0].text, kCompletion)) << host.messages()[0].text;
  EXPECT_NE(host.messages()[1].text.find("TRUSTDetails: 1 row"), std::string::npos) << host.messages()[1].text;
  EXPECT_EQ(rows("SELECT TDCLNO FROM TRUSTDetails ORDER BY rowid"),
            (std::vector<std::vector<Value>>{{7}, {9}, {10}, {11}, {13}, {41}}));
  for (const char* table : kChildTables)
    EXPECT_EQ(scalar(std::string("SELECT count(*) FROM [") + table + "] WHERE typeof(TDCLNO) = 'text' OR TDCLNO = 5"), 0)
        << table;
}


// Trust 7's rows hold a value this year's fields refuse, whatever the refusal: in its main
// row a word in a number column or a name longer than the field, in its income row a loss
// beyond this year's whole-number field. The whole import, under keep and append
// numbering, and the import of trust 7 leave trust 7 out, with its income and child rows,
// and count it and its child rows; the other trusts arrive as ever, and no number is
// spent on it.
TEST_F(TrustImportTest, ATrustWhoseRowsHoldAValueItsFieldsRefuseIsLeftOutWithItsRows) {
  const std::pair<const char*, std::function<void()>> refusals[] = {
      {"a word in a number column",
       [&] { executeOn(form.PrevDBPath, "UPDATE TRUSTDetails SET TASS3 = 'a word' WHERE TDCLNO = 7"); }},
      {"a name longer than this year's field",
       [&] {
         redefineField(form.PrevDBPath, "TRUSTDetails", "TrustName", [](dao::FieldDef& f) { f.size = 100; });
         executeOn(form.PrevDBPath, "UPDATE TRUSTDetails SET TrustName = ? WHERE TDCLNO = 7", {std::string(70, 'n')});
       }},
      {"a loss beyond this year's whole-number field",
       [&] {
         redefineField(form.paths.trust, "TRUSTIncExpend", "CGLossPrevYear", [](dao::FieldDef& f) { f.type = dao::Type::Integer; });
         executeOn(form.PrevDBPath, "UPDATE TRUSTIncExpend SET TrustCapGain = -100000 WHERE TDCLNO = 7");
       }},
  };
  // The rows of each table the message counts.
  auto leftOut = [&](const std::string& table) -> std::int64_t {
    if (host.messages().size() < 2) return 0;
    const std::string& text = host.messages()[1].text;
    const std::size_t at = text.find("\r\n" + table + ": ");
    return at == std::string::npos ? 0 : std::stoll(text.substr(at + table.size() + 4));
  };
  // Trust 7 and its child rows counted, besides the rows `others` of no trust carried.
  auto expectLeftOut = [&](const std::string& scope, const std::map<std::string, std::int64_t>& others) {
    ASSERT_EQ(host.messages().size(), 2u) << shown(host);
    EXPECT_TRUE(testing_support::opensWith(host.messages()[0].text, kCompletion)) << host.messages()[0].text;
    EXPECT_NE(host.messages()[1].text.find(scope), std::string::npos) << host.messages()[1].text;
    EXPECT_EQ(leftOut("TRUSTDetails"), 1) << host.messages()[1].text;
    for (const char* table : kChildTables) {
      const auto of7 = static_cast<std::int64_t>(
          queryRows(form.PrevDBPath, std::string("SELECT count(*) FROM [") + table + "] WHERE TDCLNO = 7")[0][0].toDouble());
      EXPECT_EQ(leftOut(table), of7 + (others.count(table) ? others.at(table) : 0)) << table;
    }
    for (const char* table : {"TRUSTIncExpend", "TandBenDetails", "TrustPropRentDetails", "TrustCGTDetails"})
      EXPECT_EQ(scalar(std::string("SELECT count(*) FROM [") + table +
                       "] WHERE TDCLNO NOT IN (SELECT TDCLNO FROM TRUSTDetails) AND TDCLNO NOT IN (12, 0, -3)"),
                0)
          << table << ": no row of a trust left out";
  };
  auto freshFiles = [&] {
    ws().close();
    fs::copy_file(templates->file(testing_support::kLastYearTrustFile), form.PrevDBPath,
                  fs::copy_options::overwrite_existing);
    fs::copy_file(templates->file(kMasterFile), form.paths.trust, fs::copy_options::overwrite_existing);
    fs::remove(form.paths.trustStaging);
  };
  for (const auto& [refusal, arrange] : refusals) {
    SCOPED_TRACE(refusal);
    freshFiles();
    arrange();
    host.clearRecord();
    imports::trust::ImportWholeTrustDatabase(form);
    expectLeftOut("last year's database", {});
    EXPECT_EQ(rows("SELECT TDCLNO FROM TRUSTDetails ORDER BY rowid"),
              (std::vector<std::vector<Value>>{{5}, {9}, {10}, {11}, {13}, {41}}));
    expectAdamsTrust(5);

    host.clearRecord();
    select(7);
    imports::trust::ImportSelectedTrustAssessment(form);
    expectLeftOut("the assessment", {});
    EXPECT_EQ(scalar("SELECT count(*) FROM TRUSTDetails"), 6);

    freshFiles();
    arrange();
    addThisYearsTrusts();
    host.clearRecord();
    imports::trust::ImportWholeTrustDatabase(form);
    expectLeftOut("last year's database", {{"TandBenDetails", 2}, {"TrustPropRentDetails", 1}, {"TrustCGTDetails", 1}});
    EXPECT_EQ(rows("SELECT TDCLNO, TrustName FROM TRUSTDetails WHERE TDCLNO > 40 ORDER BY rowid"),
              (std::vector<std::vector<Value>>{{41, "Adams Trust"},
                                               {42, "Nine Trust A"},
                                               {43, "Ten Trust"},
                                               {44, "No Income Trust"},
                                               {45, "Null Gain Trust"},
                                               {46, "Forty-one Trust"}}));
    expectAdamsTrust(41);
    EXPECT_EQ(scalar("SELECT count(*) FROM TrustPropRentDetails WHERE TDCLNO = 42"), 0) << "trust 7's property";
    expectThisYearsTrustsUntouched();
  }
}

}  // namespace

namespace {

// Under keep numbering the whole import's list of the trusts it wrote, which the rental
// marking and the sold-asset tidy-up work on, holds no trust whose number is text.
TEST_F(TrustImportTest, ATrustNumberThatIsTextIsInNoListOfTheTrustsWritten) {
  executeOn(form.PrevDBPath, "UPDATE TRUSTDetails SET TDCLNO = 'five' WHERE TDCLNO = 5");
  const imports::trust::TrustImport done = imports::trust::CarryTrustDatabaseForward(
      form.PrevDBPath, form.paths.trust, form.paths.trustStaging, common::ProgressReport{});
  ASSERT_EQ(done.numbering, masters::Numbering::Keep);
  EXPECT_EQ(done.numbers, (std::vector<double>{7, 9, 10, 11, 13, 41}));
}

}  // namespace

namespace {

std::string bytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Last year's file in WAL mode, as a copy of one in use is left: trust 77 is committed
// only in its -wal. The whole import carries it with the others, and the file, its -wal
// and its -shm stay byte for byte as they were.
TEST_F(TrustImportTest, LastYearsFileInWalModeIsReadWholeAndStaysAsItWas) {
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open_v2(form.PrevDBPath.c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; "
                                 "INSERT INTO TRUSTDetails (TDCLNO, TrustName) VALUES (77, 'in the wal')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  const fs::path copied = fs::path(form.PrevDBPath).parent_path() / "copied";
  fs::create_directory(copied);
  const std::string inWal = (copied / fs::path(form.PrevDBPath).filename()).string();
  const std::vector<std::string> parts = {"", "-wal", "-shm"};
  for (const std::string& part : parts) testing_support::CopyFileBytes(form.PrevDBPath + part, inWal + part);
  sqlite3_close(writer);
  std::vector<std::string> before;
  for (const std::string& part : parts) before.push_back(bytesOf(inWal + part));
  form.PrevDBPath = inWal;

  imports::trust::ImportWholeTrustDatabase(form);

  ASSERT_EQ(host.messages().size(), 1u) << shown(host);
  EXPECT_TRUE(testing_support::opensWith(host.messages()[0].text, kCompletion)) << host.messages()[0].text;
  EXPECT_EQ(rows("SELECT TrustName FROM TRUSTDetails WHERE TDCLNO = 77"), (std::vector<std::vector<Value>>{{"in the wal"}}));
  for (std::size_t i = 0; i < parts.size(); ++i) EXPECT_TRUE(bytesOf(inWal + parts[i]) == before[i]) << parts[i];
}

// Another program renamed every trust and added trust 88 with beneficiaries, never
// committed, and died with its journal beside last year's file.
void crashWithJournal(const std::string& path) {
  std::string sql = "PRAGMA cache_size = 1; BEGIN; UPDATE TRUSTDetails SET TrustName = 'Uncommitted';"
                    "INSERT INTO TRUSTDetails (TDCLNO, TrustName) VALUES (88, 'Uncommitted');";
  for (int i = 0; i < 3000; ++i) sql += "INSERT INTO TandBenDetails (TDCLNO, TrustBenName) VALUES (88, 'Uncommitted');";
  ASSERT_TRUE(testing_support::DieMidTransaction(path, sql));
  ASSERT_TRUE(fs::exists(path + "-journal"));
}

// Last year's file on a read-only stick with a crashed writer's journal beside it: the
// whole import carries what the file committed and nothing else, and the stick's files
// stay as they were.
TEST_F(TrustImportTest, LastYearsFileWithACrashedWritersJournalGivesOnlyWhatItCommitted) {
  crashWithJournal(form.PrevDBPath);
  const std::string file = bytesOf(form.PrevDBPath), journal = bytesOf(form.PrevDBPath + "-journal");
  {
    testing_support::ReadOnlyFolder media(fs::path(form.PrevDBPath).parent_path());
    imports::trust::ImportWholeTrustDatabase(form);
  }
  ASSERT_FALSE(host.messages().empty());
  EXPECT_TRUE(testing_support::opensWith(host.messages()[0].text, kCompletion)) << shown(host);
  EXPECT_EQ(rows("SELECT TDCLNO FROM TRUSTDetails ORDER BY rowid"),
            (std::vector<std::vector<Value>>{{5}, {7}, {9}, {10}, {11}, {13}, {41}}));
  EXPECT_EQ(scalar("SELECT count(*) FROM TRUSTDetails WHERE TrustName = 'Uncommitted'"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM TandBenDetails WHERE TrustBenName = 'Uncommitted'"), 0);
  EXPECT_TRUE(bytesOf(form.PrevDBPath) == file);
  EXPECT_TRUE(bytesOf(form.PrevDBPath + "-journal") == journal);
  EXPECT_FALSE(dao::damageNoted(form.paths.trust));
}

// The same file where the temporary folder is missing: the message names the temporary
// folder, not last year's file, and this year's master is as it was.
TEST_F(TrustImportTest, AMissingTemporaryFolderIsNamedAndTheMasterStaysAsItWas) {
  crashWithJournal(form.PrevDBPath);
  const std::string master = bytesOf(form.paths.trust);
  const char* was = std::getenv("TMPDIR");
  const std::optional<std::string> tmpdirWas = was ? std::optional<std::string>(was) : std::nullopt;
  const std::string missing = (dir.path() / "no such folder").string();
  setenv("TMPDIR", missing.c_str(), 1);
  imports::trust::ImportWholeTrustDatabase(form);
  tmpdirWas ? setenv("TMPDIR", tmpdirWas->c_str(), 1) : unsetenv("TMPDIR");
  ASSERT_EQ(host.messages().size(), 1u) << shown(host);
  const std::string& text = host.messages()[0].text;
  EXPECT_NE(text.find("3044"), std::string::npos) << text;
  EXPECT_NE(text.find("temporary folder '" + missing + "' does not exist"), std::string::npos) << text;
  EXPECT_EQ(text.find("damaged"), std::string::npos) << text;
  EXPECT_TRUE(bytesOf(form.paths.trust) == master);
  EXPECT_FALSE(dao::damageNoted(form.paths.trust));
  EXPECT_FALSE(dao::damageNoted(form.PrevDBPath));
}

// Each run while another program writes last year's file (and this year's master) through
// plain SQLite, a commit every millisecond or so, each commit setting one carried value of
// every trust's main, income and child rows to its own number; the run pauses at each
// record it reads and writes until the writer has tried both files again, so that the
// writer certainly tries between its steps. Every
// row the run carries shows one number: they come from one state of last year's file.
// And no commit of the writer is lost in either file.
TEST_F(TrustImportTest, ARunCarriesRowsOfOneStateOfLastYearsFileWhileAnotherProgramWritesIt) {
  // The carried value of each table the writer sets, and how this year's row shows the
  // number: the loss brought forward is half of last year's capital loss.
  struct Mark {
    const char* table;
    const char* column;
    std::string set;   // SQL on last year's row, "$N" the commit's number
    std::string read;  // SQL on this year's row giving the number
  };
  const auto text = [](const char* column) {
    return Mark{nullptr, column, std::string("'S' || $N"), std::string("CAST(substr([") + column + "], 2) AS INTEGER)"};
  };
  std::vector<Mark> marks = {
      text("TrustNote"), {nullptr, "TrustCapGain", "-2 * $N", "-[CGLossPrevYear]"},
      text("TrustBenName"), text("TAddress"), text("TAssetDesc"), text("Acquisition costs Details"),
      text("Improvements made Details"), text("Improvements made Details"), text("Sale costs Details")};
  const char* const tables[] = {"TRUSTDetails",    "TRUSTIncExpend",      "TandBenDetails",
                                "TrustPropRentDetails", "TrustCGTDetails", "TrustCGTAcqCost",
                                "TrustCGTImproveMade",  "TrustCGTImproveMadeBefore", "TrustCGTSaleCost"};
  std::string writes;
  for (std::size_t i = 0; i < marks.size(); ++i) {
    marks[i].table = tables[i];
    writes += std::string(i ? "; " : "") + "UPDATE [" + tables[i] + "] SET [" + marks[i].column + "] = " + marks[i].set;
  }
  struct Job {
    const char* name;
    bool whole;
    bool append;
  };
  const Job jobs[] = {{"every trust, keeping the numbers", true, false},
                      {"every trust, numbering on", true, true},
                      {"trust 5, keeping its number", false, false},
                      {"trust 5, numbering on", false, true}};
  for (const char* mode : {"DELETE", "WAL"}) {
    for (const Job& job : jobs) {
      SCOPED_TRACE(std::string(job.name) + ", last year's file in journal mode " + mode);
      ws().close();
      fs::copy_file(templates->file(testing_support::kLastYearTrustFile), form.PrevDBPath,
                    fs::copy_options::overwrite_existing);
      fs::copy_file(templates->file(kMasterFile), form.paths.trust, fs::copy_options::overwrite_existing);
      if (job.append) addThisYearsTrusts();
      testing_support::setJournalMode(form.PrevDBPath, mode);
      const std::vector<std::string> files = {form.paths.trust, form.PrevDBPath};
      imports::trust::TrustImport done;
      const std::vector<testing_support::PlainWriter::Commit> commits =
          testing_support::RunBesideWriter(files, {"", writes}, [&](testing_support::PlainWriter& writer) {
            const common::ProgressReport pausing{
                {}, [&writer] { EXPECT_TRUE(writer.waitForTries(1)) << "the writer did not try"; }};
            done = job.whole ? imports::trust::CarryTrustDatabaseForward(form.PrevDBPath, form.paths.trust,
                                                                         form.paths.trustStaging, pausing)
                             : imports::trust::CarrySelectedTrustForward(form.PrevDBPath, form.paths.trust, 5, pausing);
          });
      ASSERT_EQ(done.status, imports::trust::TrustImport::Status::Done);
      ASSERT_FALSE(done.numbers.empty());
      EXPECT_GT(std::count_if(commits.begin(), commits.end(), [](const auto& c) { return c.file == 1; }), 4)
          << "the writer did not get to write last year's file";
      EXPECT_EQ(testing_support::PlainWriter::lost(files, commits), std::vector<std::string>{});

      // The numbers the carried rows show, by table.
      std::string carried;
      for (double n : done.numbers) carried += (carried.empty() ? "" : ", ") + dao::formatNumber(n);
      std::map<long, std::set<std::string>> states;
      for (const Mark& m : marks) {
        for (const auto& row : rows("SELECT DISTINCT " + m.read + " FROM [" + m.table + "] WHERE TDCLNO IN (" +
                                    carried + ") AND " + m.read + " <> 0"))
          states[static_cast<long>(row[0].toDouble())].insert(m.table);
      }
      std::string shownStates;
      for (const auto& [number, in] : states) {
        shownStates += "\n" + std::to_string(number) + ":";
        for (const std::string& t : in) shownStates += " " + t;
      }
      EXPECT_EQ(states.size(), 1u) << "the carried rows come from these commits of the writer:" << shownStates;
      ASSERT_FALSE(states.empty());
      // Every table with carried rows shows it (the income rows' loss among them).
      EXPECT_EQ(states.begin()->second.size(), marks.size()) << shownStates;
    }
  }
}

// A commit of this year's master that reports an error after the run reached the file
// (the journal's removal fails, after the commit point): the message says that the import
// has been completed and names the error, and the master holds every trust once.
TEST_F(TrustImportTest, ACommitThatFailsAfterTheImportIsSavedSaysItIsDone) {
  struct Job {
    const char* name;
    bool whole;
    bool append;
    double trusts;  // in this year's master afterwards
  };
  const Job jobs[] = {{"every trust, keeping the numbers", true, false, 7},
                      {"trust 5, keeping its number", false, false, 1},
                      {"trust 5, numbering on", false, true, 4}};
  using ReadBack = testing_support::JournalRemovalFails::ReadBack;
  for (const Job& job : jobs)
   for (const ReadBack readBack : {ReadBack::Works, ReadBack::LockFails, ReadBack::HeldPastWait}) {
    SCOPED_TRACE(std::string(job.name) + ", " + testing_support::ReadBackName(readBack));
    ws().close();
    fs::copy_file(templates->file(kMasterFile), form.paths.trust, fs::copy_options::overwrite_existing);
    if (job.append) addThisYearsTrusts();
    select(5);
    host.clearRecord();
    dao::setWaitLimit(std::chrono::seconds(1));
    {
      const testing_support::JournalRemovalFails failing(form.paths.trust, readBack);
      job.whole ? imports::trust::ImportWholeTrustDatabase(form) : imports::trust::ImportSelectedTrustAssessment(form);
    }
    dao::setWaitLimit(std::chrono::seconds(30));

    ASSERT_EQ(host.messages().size(), 1u) << shown(host);
    const std::string& text = host.messages()[0].text;
    // Where the mark cannot be read back, the message says that it cannot tell, names the
    // master and says what to look at before importing again.
    EXPECT_EQ(text.rfind(readBack == ReadBack::Works
                             ? "The import has been completed: this year's trust database holds everything it imported."
                             : "It is not known whether the import was saved",
                         0),
              0u)
        << text;
    if (readBack != ReadBack::Works)
      EXPECT_NE(text.find("Before importing again, look in " + common::PathForMessage(fs::canonical(form.paths.trust).string())),
                std::string::npos)
          << text;
    EXPECT_NE(text.find("Error 3043"), std::string::npos) << text;
    EXPECT_EQ(text.find("left as it was"), std::string::npos) << text;
    EXPECT_EQ(host.messages()[0].title, common::kDataErrorTitle);
    EXPECT_EQ(scalar("SELECT count(*) FROM TRUSTDetails"), job.trusts);
    EXPECT_EQ(scalar("SELECT count(*) FROM (SELECT TDCLNO FROM TRUSTDetails GROUP BY TDCLNO HAVING count(*) > 1)"), 0);
    EXPECT_EQ(ws().openDatabaseCount(), 0);
  }
}

}  // namespace
