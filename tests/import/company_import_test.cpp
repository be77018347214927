// Carrying companies forward from last year's company master database into this year's:
// the rows written (compared whole, every column), keep and append numbering, the
// financial year-end, the messages, the progress bar, and what happens when something
// goes wrong.
#include "import/company/company_import.h"

#include <gtest/gtest.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "builder/builder.h"
#include "common/dates.h"
#include "common/message_path.h"
#include "common/names.h"
#include "common/sys_admin_form.h"
#include "common/texts.h"
#include "import/company/company_rows.h"
#include "import/handlers.h"
#include "import/registry.h"
#include "page_held.h"
#include "support/message_text.h"
#include "support/held_elsewhere.h"
#include "support/last_year.h"
#include "support/plain_writer.h"
#include "support/read_only_folder.h"
#include "support/small_file_system.h"
#include "support/temp_dir.h"
#include "support/window_thread_reads.h"
#include "ui/scripted_host.h"

namespace {

namespace fs = std::filesystem;
using dao::Value;
using testing_support::addRow;
using testing_support::Fields;
using testing_support::queryRows;
using Rows = std::vector<std::vector<Value>>;

constexpr const char* kLastYearFile = testing_support::kLastYearCompanyFile;
constexpr const char* kMasterFile = common::names::CompanyMasterFile;
constexpr const char* kCompleted = "The Transfer has been completed.";
constexpr const char* kEmpty = "The Qarnel 2026 Company database is empty!";
constexpr const char* kNotFound =
    "The Qarnel 2026 (QarnCompany2026Lan.Mdb) cannot be found.  Please refer to the help for information!";

dao::Workspace& ws() { return dao::Workspace::defaultWorkspace(); }

bool sameName(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

dao::TableDef companyDetails(const std::string& path) {
  dao::Database db = ws().openDatabase(path);
  dao::TableDef def = db.tableDef("CompanyDetails");
  db.close();
  return def;
}

// A value of the field's type that no other field of any company of the fixture holds:
// texts fill their field to the last character, with a blank at either end.
Value distinct(const dao::FieldDef& f, std::size_t i, int company) {
  const std::string tag = std::to_string(i) + static_cast<char>('A' + company);
  switch (f.type) {
    case dao::Type::Text: {
      std::string s = " " + tag;
      s.resize(static_cast<std::size_t>(f.size) - 1, 'x');
      return Value::text(s + " ");
    }
    case dao::Type::Memo: return Value::text(" " + tag + std::string(3000, 'm') + " ");
    case dao::Type::Boolean: return Value::boolean(true);
    case dao::Type::Date: return Value::date(40000 + 1000 * company + static_cast<double>(i));
    case dao::Type::Integer:
    case dao::Type::Long: return Value::integer(100 * company + static_cast<int>(i));
    default: return Value::dbl(1000 * company + static_cast<double>(i) + 0.25);
  }
}

// A company of last year with every field but In Use filled with a value of its own, the
// given values over them (a Null among them leaves the field empty).
void addCompany(const std::string& path, int company, const Fields& values) {
  const dao::TableDef def = companyDetails(path);
  Fields fields;
  for (std::size_t i = 0; i < def.fields.size(); ++i) {
    const dao::FieldDef& f = def.fields[i];
    if (f.name == "In Use") continue;
    Value v = distinct(f, i, company);
    for (const auto& [name, given] : values)
      if (sameName(name, f.name)) v = given;
    if (!v.isNull()) fields.emplace_back(f.name, v);
  }
  addRow(path, "CompanyDetails", fields);
}

// Every field of CompanyDetails between `from` and `to` (schema order), each with Null.
Fields nulls(const std::string& path, const std::string& from, const std::string& to) {
  Fields fields;
  bool in = false;
  for (const auto& f : companyDetails(path).fields) {
    in = in || f.name == from;
    if (in) fields.emplace_back(f.name, Value());
    if (f.name == to) break;
  }
  return fields;
}

// Last year's companies, listed by name: Acme (17), Bare (23, its particulars missing,
// some empty), Cape (5, its year-end on a 29 February), and three that no whole import
// takes: numbered 0, -3 and without a number.
void buildLastYear(const std::string& path) {
  testing_support::makeLastYearCompany(path);
  addCompany(path, 0, {{"CDCLNO", 17.0}, {"CompanyRegName", "Acme"}, {"vdtCompFinYearEndDate", 46568.0},
                       {"UserName", "Bob"}, {"LastUserName", "Bob"}});
  Fields bare = nulls(path, "CompTradeName", "CompanyDetailsNotes");
  bare.insert(bare.end(), {{"CDCLNO", 23.0}, {"CompanyRegName", "Bare"}, {"CompanyRegNo", Value()},
                           {"CompMemberName5", ""}, {"CompanyDetailsNotes", ""}, {"UserName", Value()}});
  addCompany(path, 1, bare);
  addCompany(path, 2, {{"CDCLNO", 5.0}, {"CompanyRegName", "Cape"}, {"vdtCompFinYearEndDate", 45351.0}});
  addCompany(path, 3, {{"CDCLNO", 0.0}, {"CompanyRegName", "Zero"}});
  addCompany(path, 4, {{"CDCLNO", -3.0}, {"CompanyRegName", "Minus"}});
  addCompany(path, 5, {{"CDCLNO", Value()}, {"CompanyRegName", "None"}});
}

// Rebuilds a table of the file under a changed definition, keeping its indexes and the
// values of its rows in the fields that are left.
void redefine(const std::string& path, const std::string& table, const std::function<void(dao::TableDef&)>& change) {
  const Rows rows = queryRows(path, "SELECT * FROM [" + table + "] ORDER BY rowid");
  dao::Database db = ws().openDatabase(path);
  const dao::TableDef old = db.tableDef(table);
  dao::TableDef def = old;
  change(def);
  db.deleteTable(table);
  std::vector<dao::FieldDef> fields;
  for (const auto& f : def.fields)
    if (f.name != "In Use") fields.push_back(f);
  db.createTable(table, fields);
  for (const auto& i : def.indexes) db.createIndex(table, i);
  db.close();
  for (const auto& row : rows) {
    Fields values;
    for (std::size_t i = 0; i < old.fields.size(); ++i)
      if (old.fields[i].name != "In Use" && def.field(old.fields[i].name) && !row[i].isNull())
        values.emplace_back(old.fields[i].name, row[i]);
    addRow(path, table, values);
  }
}

std::unique_ptr<testing_support::TempDir> templates;

class CompanyImportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    templates = std::make_unique<testing_support::TempDir>();
    buildLastYear(templates->file(kLastYearFile));
    testing_support::makeLastYearPersonal(templates->file(testing_support::kLastYearPersonalFile));
    ASSERT_TRUE(builder::MakeNewDb({.personal = templates->file(common::names::PersonalMasterFile),
                                    .trust = templates->file(common::names::TrustMasterFile),
                                    .company = templates->file(kMasterFile)}));
    ws().close();
  }
  static void TearDownTestSuite() { templates.reset(); }

  testing_support::TempDir dir;
  ui::ScriptedHost host;
  common::SysAdminForm form{host, dir.path().string()};
  fs::path lastYearFolder = dir.path() / "Last year's files";
  std::string lastYear = (lastYearFolder / kLastYearFile).string();
  std::vector<int> bar;  // every value the progress bar took

  void SetUp() override {
    fs::create_directory(lastYearFolder);
    fs::create_directory(dir.path() / "O'Brien's clients");
    form.paths.company = (dir.path() / "O'Brien's clients" / kMasterFile).string();
    form.paths.companyStaging = form.inProgramFolder(common::names::CompanyStagingFile);
    fs::copy_file(templates->file(kLastYearFile), lastYear);
    fs::copy_file(templates->file(testing_support::kLastYearPersonalFile),
                  lastYearFolder / testing_support::kLastYearPersonalFile);
    fs::copy_file(templates->file(kMasterFile), form.paths.company);
    form.HScroll2.onChange = [this] { bar.push_back(form.HScroll2.value()); };

    InstallImportHandlers(form);
    imports::company::RegisterCompanyImports();
    form.ImportKind = common::PrevYearImport::Personal;  // as a completed start-up leaves it
    form.cmdContinueImport.click();
    form.optWhichDBImport(2).click();
  }
  void TearDown() override {
    for (auto button : {imports::ImportButton::SelectedAssessment, imports::ImportButton::CompleteDatabase})
      imports::RegisterImport(button, common::PrevYearImport::Company, {});
    ws().close();
  }

  // Locates last year's company file on the previous-year page.
  void locate() {
    host.queueOpenFile(lastYear);
    form.cmdLocateDB.click();
    ASSERT_TRUE(form.cmdImpSelAss.reachable());
  }
  // The row of lstPrevYear that shows the company of that name.
  int rowOf(const std::string& name) const {
    for (std::size_t i = 0; i < form.lstPrevYear.items().size(); ++i)
      if (form.lstPrevYear.items()[i].text.rfind(name + " ", 0) == 0) return static_cast<int>(i);
    return -1;
  }
  void select(const std::string& name) {
    int row = rowOf(name);
    ASSERT_GE(row, 0) << name;
    form.lstPrevYear.selectByUser(row);
  }

  Rows master(const std::string& sql) { return queryRows(form.paths.company, sql); }
  Rows masterRows() { return master("SELECT * FROM CompanyDetails ORDER BY rowid"); }

  // This year's row of last year's company `name` as the import must write it: the
  // particulars (CompanyRegName to CompanyDetailsNotes) as last year held them, the
  // year-end as given, every later field at its reset value by type, the lock fields
  // tidied and In Use untouched.
  std::vector<Value> expectedRow(const std::string& name, double number, const Value& yearEnd) {
    const Rows found = queryRows(lastYear, "SELECT * FROM CompanyDetails WHERE CompanyRegName = ?", {name});
    EXPECT_EQ(found.size(), 1u) << name;
    const dao::TableDef last = companyDetails(lastYear);
    std::map<std::string, Value> lastYearValue;
    for (std::size_t i = 0; i < last.fields.size(); ++i) lastYearValue[last.fields[i].name] = found.at(0)[i];

    std::vector<Value> row;
    enum { Before, Carried, Reset } part = Before;
    for (const auto& f : companyDetails(form.paths.company).fields) {
      if (f.name == "CompanyRegName") part = Carried;
      if (f.name == "In Use") row.push_back(false);  // never written; a Boolean field is never Null
      else if (f.name == "CDCLNO") row.push_back(number);
      else if (f.name == "UserName" || f.name == "LastUserName") row.push_back("");
      else if (f.name == "DateLastSaved") row.push_back(Value::date(0));
      else if (f.name == "vdtCompFinYearEndDate") row.push_back(yearEnd);
      else if (part == Carried) row.push_back(lastYearValue.at(f.name));
      else if (f.type == dao::Type::Date) row.push_back(Value::date(common::NoDate));
      else if (f.type == dao::Type::Text || f.type == dao::Type::Memo) row.push_back("");
      else if (f.type == dao::Type::Boolean) row.push_back(false);
      else row.push_back(0);
      if (f.name == "CompanyDetailsNotes") part = Reset;
    }
    return row;
  }

  void expectRow(const std::vector<Value>& found, const std::vector<Value>& expected) {
    const dao::TableDef def = companyDetails(form.paths.company);
    ASSERT_EQ(found.size(), expected.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
      EXPECT_TRUE(found[i] == expected[i] && found[i].isNull() == expected[i].isNull())
          << def.fields[i].name << ": " << (found[i].isNull() ? "Null" : "'" + found[i].toString() + "'")
          << " instead of " << (expected[i].isNull() ? "Null" : "'" + expected[i].toString() + "'");
    }
  }

  std::string shownTexts() const {
    std::string texts;
    for (const auto& m : host.messages()) texts += "[" + m.text + "] ";
    return texts;
  }

  void expectCompleted() {
    ASSERT_EQ(host.messages().size(), 1u) << shownTexts();
    EXPECT_TRUE(testing_support::opensWith(host.messages()[0].text, kCompleted)) << host.messages()[0].text;
    EXPECT_EQ(host.messages()[0].title, common::ProgramTitle);
    EXPECT_EQ(host.messages()[0].style, ui::vbOKOnly);
    EXPECT_TRUE(host.unexpected().empty());
    EXPECT_EQ(ws().openDatabaseCount(), 0);
  }
};

TEST_F(CompanyImportTest, TheSelectedCompanyIsCarriedForwardWhole) {
  locate();
  form.cmdOK.setEnabled(false);
  select("Acme");
  host.clearRecord();
  form.cmdImpSelAss.click();

  expectCompleted();
  Rows rows = masterRows();
  ASSERT_EQ(rows.size(), 1u);
  // Keep numbering into the empty table; 30 June 2027 becomes 30 June 2028.
  expectRow(rows[0], expectedRow("Acme", 17, 46934.0));
  EXPECT_EQ(bar, (std::vector<int>{16384, 32767}));
  EXPECT_TRUE(form.fraProgressBar.visible());
  EXPECT_GT(form.fraProgressBar.z(), form.fraCompImport.z());
  EXPECT_TRUE(form.cmdOK.enabled());
  EXPECT_TRUE(fs::exists(form.paths.companyStaging));
  EXPECT_EQ(queryRows(form.paths.companyStaging, "SELECT count(*) FROM CompanyDetails")[0][0].toDouble(), 0);

  // A double-click on the company without particulars appends it: what was missing last
  // year stays missing, an empty text stays empty, and the resets are made all the same.
  host.clearRecord();
  bar.clear();
  form.lstPrevYear.dblClickByUser(rowOf("Bare"));
  expectCompleted();
  rows = masterRows();
  ASSERT_EQ(rows.size(), 2u);
  expectRow(rows[0], expectedRow("Acme", 17, 46934.0));
  expectRow(rows[1], expectedRow("Bare", 18, Value()));
  EXPECT_EQ(bar, (std::vector<int>{0, 16384, 32767})) << "from 0 again";
}

TEST_F(CompanyImportTest, TheWholeDatabaseKeepsOrAppendsNumbers) {
  struct Case {
    const char* name;
    Fields thisYear;  // this year's rows before the import, by client number
    std::vector<double> numbers;  // Cape, Acme, Bare: in the order of last year's numbers
  };
  const Case cases[] = {
      {"empty table keeps last year's numbers", {}, {5, 17, 23}},
      {"highest 40 numbers on from 41", {{"a", 3.0}, {"b", 40.0}, {"c", 12.0}}, {41, 42, 43}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::copy_file(templates->file(kMasterFile), form.paths.company, fs::copy_options::overwrite_existing);
    // An older company held open by Anna keeps its lock; missing lock values are filled.
    for (const auto& [tag, number] : c.thisYear)
      addRow(form.paths.company, "CompanyDetails",
             {{"CDCLNO", number}, {"CompanyRegName", tag}, {"UserName", number == Value(40.0) ? "Anna" : ""}});
    const Rows before = masterRows();
    host.clearRecord();
    bar.clear();
    const bool barAtZero = form.HScroll2.value() == 0;
    locate();
    form.cmdImpWholeDB.click();

    expectCompleted();
    const Rows rows = masterRows();
    ASSERT_EQ(rows.size(), before.size() + 3);
    for (std::size_t i = 0; i < before.size(); ++i) {
      std::vector<Value> old = before[i];
      old[2] = old[2].isNull() ? Value("") : old[2];  // UserName
      old[3] = Value::date(0);                        // DateLastSaved
      old[4] = "";                                    // LastUserName
      expectRow(rows[i], old);
    }
    const std::size_t n = before.size();
    expectRow(rows[n], expectedRow("Cape", c.numbers[0], 45716.0));  // 29 February 2024 to 28 February 2025
    expectRow(rows[n + 1], expectedRow("Acme", c.numbers[1], 46934.0));
    expectRow(rows[n + 2], expectedRow("Bare", c.numbers[2], Value()));
    std::vector<int> expected{5461, 10922, 16384, 21845, 27306, 32767};
    if (!barAtZero) expected.insert(expected.begin(), 0);  // each run starts from 0
    EXPECT_EQ(bar, expected);
  }
}

TEST_F(CompanyImportTest, TheWorkerSaysHowItNumberedWhatItWrote) {
  using imports::company::CompanyImport;
  int started = 0, advanced = 0;
  const common::ProgressReport progress{[&](std::int32_t companies) { started += companies; }, [&] { ++advanced; }};
  const imports::company::CompanySelection whole{true, {}};

  CompanyImport done = imports::company::CarryCompaniesForward(lastYear, form.paths.company, whole, progress);
  EXPECT_EQ(done.status, CompanyImport::Status::Done);
  EXPECT_EQ(done.numbering, masters::Numbering::Keep);
  EXPECT_EQ(done.companiesWritten, 3);
  EXPECT_EQ(done.lockFields.rows, 3);
  EXPECT_EQ(std::make_pair(started, advanced), std::make_pair(3, 6));

  done = imports::company::CarryCompaniesForward(lastYear, form.paths.company, {false, Value(17.0)}, {});
  EXPECT_EQ(done.numbering, masters::Numbering::Append);
  EXPECT_EQ(done.companiesWritten, 1);
  EXPECT_EQ(master("SELECT CDCLNO FROM CompanyDetails ORDER BY rowid"), (Rows{{5}, {17}, {23}, {24}}));

  EXPECT_EQ(imports::company::CarryCompaniesForward(lastYear, form.paths.company, {false, Value(99.0)}, {}).status,
            CompanyImport::Status::NothingToImport);
  EXPECT_EQ(imports::company::CarryCompaniesForward(lastYear + ".gone", form.paths.company, whole, {}).status,
            CompanyImport::Status::FileNotFound);
  EXPECT_EQ(master("SELECT count(*) FROM CompanyDetails")[0][0].toDouble(), 4);
  EXPECT_EQ(ws().openDatabaseCount(), 0);
}

// Two companies numbered 17 last year: this year's master could not tell them apart, so
// neither is carried, and the message names the file and the number.
// As in the program, the import's work on a thread of its own: the window's thread touches
// no file from the click to the end message.
TEST_F(CompanyImportTest, TheWindowsThreadTouchesNoFileInTheImportOfTheSelectedCompany) {
  locate();
  select("Acme");
  host.clearRecord();
  host.runWorkOnAThread(std::chrono::milliseconds(1));
  {
    const testing_support::WindowThreadReads reads;
    form.cmdImpSelAss.click();
    EXPECT_EQ(reads.onWindowThread(), 0);
    EXPECT_GT(reads.elsewhere(), 0);
  }
  expectCompleted();
  EXPECT_EQ(masterRows().size(), 1u);
}

TEST_F(CompanyImportTest, TwoCompaniesSharingTheSelectedNumberAreRefused) {
  addCompany(lastYear, 6, {{"CDCLNO", 17.0}, {"CompanyRegName", "Acme Two"}});
  locate();
  select("Acme");
  host.clearRecord();
  const Rows before = masterRows();
  form.cmdImpSelAss.click();
  ASSERT_EQ(host.messages().size(), 1u) << shownTexts();
  EXPECT_EQ(host.messages()[0].title, "Database error");
  EXPECT_EQ(host.messages()[0].text,
            "Error 3022: Last year's file " + common::PathForMessage(lastYear) +
                " holds these client numbers more than once: 17. The rows of clients of one number cannot be told "
                "apart: none of them was imported.\r\n" +
                std::string(imports::company::kCompanyLeftAsItWasText));
  EXPECT_EQ(masterRows(), before);
  EXPECT_EQ(ws().openDatabaseCount(), 0);
}

TEST_F(CompanyImportTest, TheFinancialYearEndMovesToTheSameDayOfTheNextYear) {
  using imports::company::FinancialYearEndNextYear;
  const std::pair<double, double> days[] = {
      {46568, 46934},    // 30 June 2027: 30 June 2028, across 29 February 2028
      {46081, 46446},    // 28 February 2026
      {45351, 45716},    // 29 February 2024: 28 February 2025
      {45350, 45716},    // 28 February 2024
      {46477, 46843},    // 31 March 2027: 31 March 2028
      {45657, 46022},    // 31 December 2024
      {60, 425},         // 28 February 1900, no leap year
      {-1, 364},         // 29 December 1899
      {common::NoDate, -36157},  // 1 January 1800
      {46568.75, 46934.75},      // a time of day stays
      {-1.25, 364.25},
      {1e12, 1e12},      // no day at all
  };
  for (const auto& [from, to] : days) EXPECT_EQ(FinancialYearEndNextYear(from), to) << std::fixed << from;
  EXPECT_TRUE(FinancialYearEndNextYear(Value()).isNull());
  EXPECT_EQ(FinancialYearEndNextYear(Value::integer(46568)).kind(), Value::Kind::Double);
  EXPECT_TRUE(FinancialYearEndNextYear(Value("46568")) == Value(46934.0));

  // The whole database moves every company's year-end the same way, also when one of them
  // lies in the year 9999, whose next year no date of the engine reaches.
  for (std::size_t i = 0; i < std::size(days); ++i)
    addRow(lastYear, "CompanyDetails", {{"CDCLNO", 100.0 + static_cast<double>(i)}, {"vdtCompFinYearEndDate", days[i].first}});
  const double lastYearReached = dao::dateSerial(9999, 6, 30) + 0.5;
  for (bool year9999 : {false, true}) {
    SCOPED_TRACE(year9999 ? "with a year-end in 9999" : "every year-end within reach");
    if (year9999) addRow(lastYear, "CompanyDetails", {{"CDCLNO", 99.0}, {"vdtCompFinYearEndDate", lastYearReached}});
    fs::copy_file(templates->file(kMasterFile), form.paths.company, fs::copy_options::overwrite_existing);
    imports::company::CarryCompaniesForward(lastYear, form.paths.company, {true, {}}, {});
    const Rows found = master("SELECT vdtCompFinYearEndDate FROM CompanyDetails WHERE CDCLNO >= 99 ORDER BY CDCLNO");
    Rows expected;
    if (year9999) expected.push_back({FinancialYearEndNextYear(lastYearReached)});
    for (const auto& [from, to] : days) expected.push_back({to});
    ASSERT_EQ(found.size(), expected.size());
    for (std::size_t i = 0; i < found.size(); ++i)
      EXPECT_EQ(found[i][0].toDouble(), expected[i][0].toDouble()) << std::fixed << i;
  }
}

TEST_F(CompanyImportTest, RunsThatEndEarlyWriteNothing) {
  struct Case {
    const char* name;
    std::function<void()> act;
    std::vector<std::pair<std::string, std::string>> messages;  // text, title
    bool stagingBuilt;
  };
  const std::pair<std::string, std::string> empty{kEmpty, common::ProgramTitle};
  const Case cases[] = {
      {"no row selected", [&] { form.cmdImpSelAss.click(); }, {}, false},
      {"a row selected in the list before it was listed again",
       [&] {
         select("Acme");
         locate();
         form.cmdImpSelAss.click();
       },
       {}, false},
      {"the flag set with no row of the list selected",
       [&] {
         form.AssessmentSelected = common::Selection::Selected;
         form.cmdImpSelAss.click();
       },
       {}, false},
      {"last year's file gone",
       [&] {
         select("Acme");
         fs::remove(lastYear);
         form.cmdImpSelAss.click();
       },
       {{kNotFound, "File not found"}}, true},
      {"the selected company has no number",
       [&] {
         select("None");
         form.cmdImpSelAss.click();
       },
       {empty}, true},
      {"the selected company is no longer in the file",
       [&] {
         select("Cape");
         testing_support::executeOn(lastYear, "DELETE FROM CompanyDetails WHERE CDCLNO = 5");
         form.cmdImpSelAss.click();
       },
       {empty}, true},
      {"no company numbered above 0",
       [&] {
         testing_support::executeOn(lastYear, "DELETE FROM CompanyDetails WHERE CDCLNO > 0");
         form.cmdImpWholeDB.click();
       },
       {empty}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::copy_file(templates->file(kLastYearFile), lastYear, fs::copy_options::overwrite_existing);
    fs::remove(form.paths.companyStaging);
    locate();
    host.clearRecord();
    const int focus = form.lstPrevYear.focusRequests();

    c.act();

    std::vector<std::pair<std::string, std::string>> shown;
    for (const auto& m : host.messages()) {
      shown.emplace_back(m.text, m.title);
      EXPECT_EQ(m.style, ui::vbOKOnly);
    }
    EXPECT_EQ(shown, c.messages);
    EXPECT_EQ(form.lstPrevYear.focusRequests(), focus + (c.messages.empty() ? 1 : 0));
    EXPECT_EQ(fs::exists(form.paths.companyStaging), c.stagingBuilt);
    EXPECT_TRUE(masterRows().empty());
    EXPECT_FALSE(form.fraProgressBar.visible());
    EXPECT_TRUE(bar.empty());
    EXPECT_EQ(ws().openDatabaseCount(), 0);
    EXPECT_TRUE(host.unexpected().empty());
  }
}

TEST_F(CompanyImportTest, AFailureIsReportedAndLeavesTheMasterAsItWas) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    int error;  // 0: any number; -1: the master held elsewhere, shown as in use
    std::function<void(const std::string&)> thisYearsTable{};  // redefined before the run
  };
  std::unique_ptr<testing_support::HeldElsewhere> other;
  const Case cases[] = {
      // A year-end in the year 9999 sends the run to the row writer: this year's table
      // refuses the last company read as it is saved, after the two before it were.
      {"this year's table refuses a company the row writer saves",
       [&] {
         testing_support::executeOn(lastYear, "UPDATE CompanyDetails SET vdtCompFinYearEndDate = ? WHERE CDCLNO = 5",
                                    {dao::dateSerial(9999, 6, 30)});
         testing_support::executeOn(form.paths.company,
                                    "CREATE TRIGGER Refuse BEFORE INSERT ON CompanyDetails WHEN NEW.CDCLNO = 43 "
                                    "BEGIN SELECT RAISE(ABORT, 'refused'); END");
       },
       dao::err::TypeConversion},
      // Not a refusal of the carried value: the field's own rule, which stops the run.
      {"this year's field takes no empty text, which a company carries",
       [&] { testing_support::executeOn(lastYear, "UPDATE CompanyDetails SET CompTradeName = '' WHERE CDCLNO = 17"); },
       dao::err::ZeroLength,
       [](const std::string& master) {
         redefine(master, "CompanyDetails", [](dao::TableDef& def) {
           for (auto& f : def.fields)
             if (f.name == "CompTradeName") f.allowZeroLength = false;
         });
       }},
      {"a carried column missing from last year's table",
       [&] {
         redefine(lastYear, "CompanyDetails", [](dao::TableDef& def) {
           std::erase_if(def.fields, [](const dao::FieldDef& f) { return f.name == "POYN"; });
         });
       },
       0},
      {"last year's file is no database",
       [&] { std::ofstream(lastYear, std::ios::binary | std::ios::trunc) << "not a database"; }, dao::err::NotADatabase},
      {"no company master this year", [&] { fs::remove(form.paths.company); }, dao::err::FileNotFound},
      {"the master held by another program",
       [&] {
         other = std::make_unique<testing_support::HeldElsewhere>(form.paths.company, true);
         ASSERT_EQ(other->answer(), 'y');
       },
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::copy_file(templates->file(kLastYearFile), lastYear, fs::copy_options::overwrite_existing);
    fs::copy_file(templates->file(kMasterFile), form.paths.company, fs::copy_options::overwrite_existing);
    addRow(form.paths.company, "CompanyDetails", {{"CDCLNO", 40.0}, {"CompanyRegName", "Older"}});
    if (c.thisYearsTable) c.thisYearsTable(form.paths.company);
    const Rows before = masterRows();
    locate();
    c.arrange();
    host.clearRecord();

    form.cmdImpWholeDB.click();
    other.reset();

    ASSERT_EQ(host.messages().size(), 1u) << shownTexts();
    const std::string& text = host.messages()[0].text;
    if (c.error == -1) {
      EXPECT_EQ(text, testing_support::InUseText(form.paths.company));
      EXPECT_EQ(host.messages()[0].title, "Database in use");
    } else {
      const std::string prefix = c.error ? "Error " + std::to_string(c.error) + ": " : "Error ";
      EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
      EXPECT_TRUE(text.ends_with(std::string("\r\n") + imports::company::kCompanyLeftAsItWasText)) << text;
      EXPECT_EQ(host.messages()[0].title, "Database error");
    }
    if (fs::exists(form.paths.company)) {
      EXPECT_EQ(masterRows(), before);
    }
    EXPECT_EQ(ws().openDatabaseCount(), 0);
    for (ui::Control* ctl : std::vector<ui::Control*>{&form.cmdImpSelAss, &form.cmdImpWholeDB, &form.lstPrevYear,
                                                      &form.cmdLocateDB, &form.optWhichDBImport(0)})
      EXPECT_TRUE(ctl->enabled()) << ctl->fullName();
  }
}

TEST_F(CompanyImportTest, AFullDiskIsNamedAndLeavesTheMasterAsItWas) {
  // The master's folder is a small file system of its own, filled to its last byte.
  const std::string saved = dir.file("saved.mdb");
  addRow(form.paths.company, "CompanyDetails", {{"CDCLNO", 40.0}, {"CompanyRegName", "Older"}});
  const Rows before = masterRows();
  fs::copy_file(form.paths.company, saved);
  testing_support::SmallFileSystem small(fs::path(form.paths.company).parent_path().string(), 1 << 20);
  if (!small.mounted()) GTEST_SKIP() << small.why();
  fs::copy_file(saved, form.paths.company);
  locate();
  small.fill();
  host.clearRecord();

  form.cmdImpWholeDB.click();

  ASSERT_EQ(host.messages().size(), 1u) << shownTexts();
  EXPECT_EQ(host.messages()[0].title, "Database error");
  // The message names the file not written, the disk (its folder) that is full, the room
  // left on it, and what to do.
  const std::string folder = fs::path(form.paths.company).parent_path().string();
  const std::string said = host.messages()[0].text;
  const std::string named = "\r\n" + form.paths.company + " could not be written: the disk of the folder " + folder +
                            " is full (";
  EXPECT_EQ(said.rfind("Error 3026: Not enough space on disk (database or disk is full). The change was not written: "
                       "the database is as it was before it." + named,
                       0),
            0u)
      << said;
  EXPECT_NE(said.find(" KB free). Make room on the disk, then try again.\r\n" +
                      std::string(imports::company::kCompanyLeftAsItWasText)),
            std::string::npos)
      << said;
  EXPECT_EQ(ws().openDatabaseCount(), 0);
  small.unfill();
  EXPECT_EQ(masterRows(), before);
}

TEST_F(CompanyImportTest, AStagingFileThatIsNoDatabaseIsBuiltAgain) {
  for (const std::string content : {"", "not a database at all"}) {
    SCOPED_TRACE(content.empty() ? "0 bytes" : content);
    fs::copy_file(templates->file(kMasterFile), form.paths.company, fs::copy_options::overwrite_existing);
    std::ofstream(form.paths.companyStaging, std::ios::binary | std::ios::trunc) << content;
    locate();
    host.clearRecord();
    form.cmdImpWholeDB.click();
    expectCompleted();
    EXPECT_EQ(master("SELECT count(*) FROM CompanyDetails")[0][0].toDouble(), 3);
    EXPECT_TRUE(companyDetails(form.paths.companyStaging).field("CompanyDetailsNotes"));
  }
}

TEST_F(CompanyImportTest, LockFieldsLeftWhenOtherUsersHaveTheMasterOpen) {
  testing_support::HeldElsewhere other(form.paths.company, false);
  ASSERT_EQ(other.answer(), 'y');
  locate();
  select("Acme");
  host.clearRecord();
  form.cmdImpSelAss.click();
  other.release();

  ASSERT_EQ(host.messages().size(), 2u) << shownTexts();
  EXPECT_EQ(host.messages()[0].text, std::string(kCompleted) + "\r\n" "1 company was carried forward into this year's company database; no row was left out.");
  EXPECT_EQ(host.messages()[1].text, imports::company::kCompanyLockFieldsNotTidiedText);
  // The company is there; only its lock fields were left missing.
  EXPECT_EQ(master("SELECT CDCLNO, UserName, DateLastSaved, LastUserName FROM CompanyDetails"),
            (Rows{{17, Value(), Value(), Value()}}));
  EXPECT_EQ(ws().openDatabaseCount(), 0);
}

TEST_F(CompanyImportTest, TheButtonsImportOnceWhileThePageIsHeld) {
  locate();
  select("Cape");
  const int row = form.lstPrevYear.listIndex();
  host.clearRecord();

  // Clicks waiting when the import lets the window paint.
  testing_support::ClickThePageAtTheFirstPump(form, host);
  form.cmdImpWholeDB.click();
  host.duringLoop = nullptr;

  expectCompleted();
  EXPECT_EQ(master("SELECT CDCLNO FROM CompanyDetails ORDER BY rowid"), (Rows{{5}, {17}, {23}}));
  EXPECT_TRUE(host.dialogs().empty());
  EXPECT_EQ(form.ImportKind, common::PrevYearImport::Company);
  EXPECT_EQ(form.lstPrevYear.listIndex(), row);
  testing_support::ExpectThePageUsable(form);
}

TEST_F(CompanyImportTest, LastYearsFilesOnWriteProtectedMediaAreImported) {
  testing_support::ReadOnlyFolder media(lastYearFolder);
  locate();
  host.clearRecord();
  form.cmdImpWholeDB.click();
  expectCompleted();
  EXPECT_EQ(master("SELECT CDCLNO FROM CompanyDetails ORDER BY rowid"), (Rows{{5}, {17}, {23}}));
}

// Last year's companies the whole import leaves out and counts, under keep and append
// numbering alike, spending no number on them: company 17 with the text "five" for its
// number (never written as company 0); companies whose year-end is a word or a day no
// calendar has; a company whose row holds a value its field refuses, whatever the refusal,
// which the statement leaves to the row writer.
TEST_F(CompanyImportTest, ACompanyThatCannotBeCarriedIsLeftOutAndCounted) {
  struct Case {
    const char* name;
    std::vector<std::string> updates;
    const char* counted;
    Rows keep, append;
    std::function<void(dao::TableDef&)> lastYearsTable{};  // a file of another make
  };
  const std::vector<Case> cases = {
      {"a number that is no number",
       {"UPDATE CompanyDetails SET CDCLNO = 'five' WHERE CDCLNO = 17"},
       "CompanyDetails: 1 row",
       {{5}, {23}},
       {{40}, {41}, {42}}},
      {"year-ends that are no dates",
       {"UPDATE CompanyDetails SET vdtCompFinYearEndDate = 'someday' WHERE CDCLNO = 17",
        "UPDATE CompanyDetails SET vdtCompFinYearEndDate = '2026-02-30' WHERE CDCLNO = 5"},
       "CompanyDetails: 2 rows",
       {{23}},
       {{40}, {41}}},
      {"a word in a yes/no field and a name too long for this year's field",
       {"UPDATE CompanyDetails SET POYN = 'a word' WHERE CDCLNO = 5",
        "UPDATE CompanyDetails SET CompanyRegName = replace(hex(zeroblob(61)), '00', 'n') WHERE CDCLNO = 23"},
       "CompanyDetails: 2 rows",
       {{17}},
       {{40}, {41}},
       [](dao::TableDef& def) {
         for (auto& f : def.fields) {
           if (f.name == "POYN") f.type = dao::Type::Double;
           if (f.name == "CompanyRegName") f.size = 100;
         }
       }},
  };
  const std::string clean = lastYear + ".clean";
  fs::copy_file(lastYear, clean);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::copy_file(clean, lastYear, fs::copy_options::overwrite_existing);
    if (c.lastYearsTable) redefine(lastYear, "CompanyDetails", c.lastYearsTable);
    for (const std::string& sql : c.updates) testing_support::executeOn(lastYear, sql);
    for (const bool append : {false, true}) {
      SCOPED_TRACE(append ? "append numbering" : "keep numbering");
      fs::copy_file(templates->file(kMasterFile), form.paths.company, fs::copy_options::overwrite_existing);
      if (append) addRow(form.paths.company, "CompanyDetails", {{"CDCLNO", 40.0}, {"CompanyRegName", "Here"}});
      host.clearRecord();
      locate();
      form.cmdImpWholeDB.click();
      ASSERT_EQ(host.messages().size(), 2u) << shownTexts();
      EXPECT_TRUE(testing_support::opensWith(host.messages()[0].text, kCompleted)) << host.messages()[0].text;
      EXPECT_NE(host.messages()[1].text.find(c.counted), std::string::npos) << host.messages()[1].text;
      EXPECT_EQ(master("SELECT CDCLNO FROM CompanyDetails ORDER BY rowid"), append ? c.append : c.keep);
    }
  }
}

// Each run while another program writes last year's file (and this year's master) through
// plain SQLite, a commit every millisecond or so, each commit marking every company's notes
// with its own number and adding a company of that number; the run pauses when it starts
// its progress and at its first two steps until the writer has tried both files again, so
// that the writer certainly tries between them. Every company a run carries shows one number, the run carries exactly
// the companies of that state and counts them as written: it read one state of last year's
// file. And no commit of the writer is lost in either file.
TEST_F(CompanyImportTest, ARunCarriesOneStateOfLastYearsFileWhileAnotherProgramWritesIt) {
  const std::string writes =
      "UPDATE CompanyDetails SET CompanyDetailsNotes = 'S' || $N; "
      "INSERT INTO CompanyDetails (CDCLNO, CompanyRegName, CompanyDetailsNotes) VALUES (1000 + $N, 'W' || $N, 'S' || $N)";
  struct Job {
    const char* name;
    bool whole;
    bool append;
  };
  const Job jobs[] = {{"every company, keeping the numbers", true, false},
                      {"every company, numbering on", true, true},
                      {"Acme, keeping its number", false, false},
                      {"Acme, numbering on", false, true}};
  for (const char* mode : {"DELETE", "WAL"}) {
    for (const Job& job : jobs) {
      SCOPED_TRACE(std::string(job.name) + ", last year's file in journal mode " + mode);
      ws().close();
      fs::copy_file(templates->file(kMasterFile), form.paths.company, fs::copy_options::overwrite_existing);
      fs::copy_file(templates->file(kLastYearFile), lastYear, fs::copy_options::overwrite_existing);
      if (job.append) addRow(form.paths.company, "CompanyDetails", {{"CDCLNO", 40.0}, {"CompanyRegName", "Here"}});
      testing_support::setJournalMode(lastYear, mode);
      const std::vector<std::string> files = {form.paths.company, lastYear};
      imports::company::CompanyImport done;
      const std::vector<testing_support::PlainWriter::Commit> commits =
          testing_support::RunBesideWriter(files, {"", writes}, [&](testing_support::PlainWriter& writer) {
            // Pauses as the run starts its progress and at its first two steps.
            int steps = 0;
            const auto pause = [&writer] { EXPECT_TRUE(writer.waitForTries(1)) << "the writer did not try"; };
            const common::ProgressReport pausing{[&](std::int32_t) { pause(); }, [&] { if (steps++ < 2) pause(); }};
            done = imports::company::CarryCompaniesForward(lastYear, form.paths.company,
                                                           {job.whole, job.whole ? Value() : Value(17.0)}, pausing);
          });
      ASSERT_EQ(done.status, imports::company::CompanyImport::Status::Done);
      EXPECT_GT(std::count_if(commits.begin(), commits.end(), [](const auto& c) { return c.file == 1; }), 4)
          << "the writer did not get to write last year's file";
      EXPECT_EQ(testing_support::PlainWriter::lost(files, commits), std::vector<std::string>{});

      // The companies carried: every row but this year's own.
      const Rows carried = master("SELECT CompanyRegName, CAST(substr(CompanyDetailsNotes, 2) AS INTEGER) "
                                  "FROM CompanyDetails WHERE CompanyRegName IS NOT 'Here' ORDER BY rowid");
      std::set<long> states;
      for (const auto& row : carried) states.insert(static_cast<long>(row[1].toDouble()));
      ASSERT_EQ(states.size(), 1u) << "the carried companies come from " << states.size() << " commits of the writer";
      EXPECT_EQ(done.companiesWritten, static_cast<std::int32_t>(carried.size()));
      if (!job.whole) continue;
      // The companies of that state: last year's three and the writer's of every commit
      // up to it.
      std::set<std::string> expected = {"Acme", "Bare", "Cape"}, found;
      for (const auto& c : commits)
        if (c.file == 1 && c.number <= *states.begin()) expected.insert("W" + std::to_string(c.number));
      for (const auto& row : carried) found.insert(row[0].toString());
      EXPECT_EQ(found, expected);
    }
  }
}

}  // namespace
