// One merge step as a worker: the clients of a working copy renumbered above the master's
// highest number and carried with their child rows, whole rows as they were; and a step
// that stops leaves its master as it was.
#include "merge/merge_step.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "merge/merge_record.h"
#include "merge/merge_tables.h"
#include "merge_testing.h"
#include "support/held_elsewhere.h"
#include "support/hostile_values.h"
#include "support/table_defs.h"

namespace {

using namespace merge_testing;
using merge::StepResult;
using testing_support::addRow;
using testing_support::distinctRow;
using testing_support::Fields;

class MergeStepTest : public ::testing::Test {
 protected:
  testing_support::TempDir dir;
  const std::string standAlone = dir.file(kStandAlone);
  const std::string standAloneCompany = dir.file(kStandAloneCompany);
  const std::string workingCopy = dir.file("working copy.mdb");
  const std::string personal = dir.file(kPersonalMaster);
  const std::string trust = dir.file(kTrustMaster);
  const std::string company = dir.file(kCompanyMaster);

  void SetUp() override {
    templates().copy(kStandAlone, standAlone);
    templates().copy(kStandAloneCompany, standAloneCompany);
    templates().copy(kPersonalMaster, personal);
    templates().copy(kTrustMaster, trust);
    templates().copy(kCompanyMaster, company);
  }
  void TearDown() override { ws().close(); }

  // Runs a step on a fresh working copy of `source`.
  StepResult merge(const merge::MergeTables& tables, const std::string& source, const std::string& master) {
    fs::copy_file(source, workingCopy, fs::copy_options::overwrite_existing);
    const std::string copied = contentOf(workingCopy);
    StepResult r = merge::MergeClients(tables, workingCopy, master);
    EXPECT_EQ(ws().openDatabaseCount(), 0);
    EXPECT_TRUE(contentOf(workingCopy) == copied) << "the step wrote its working copy";
    return r;
  }

  // The one row of `table` with that client number, whole.
  Row onlyRow(const std::string& path, const std::string& table, const std::string& column, double number) {
    auto rows = rowsOf(path, "SELECT * FROM [" + table + "] WHERE [" + column + "] = ?", {Value::dbl(number)});
    EXPECT_EQ(rows.size(), 1u) << table << " " << number;
    return rows.empty() ? Row{} : rows[0];
  }

  // The columns a merged row leaves empty, as the suite works them out again: written out
  // here, not read from the step's tables, so that a column dropped from a copy shows.
  static bool leftEmpty(const std::string& table, const std::string& name) {
    static const std::map<std::string, std::vector<std::string>, NameLess> columns = [] {
      std::vector<std::string> checker;
      for (const char* stem : {"EmpersContri", "TotalContri", "12BAllFam", "12BImmFam", "12BDistFam"})
        for (int i = 1; i <= 12; ++i) checker.push_back(stem + std::to_string(i));
      return std::map<std::string, std::vector<std::string>, NameLess>{
          {"Qarn2027", {"Email"}},
          {"IRP5CodeChecker", checker},
          {"CGTDetails", {"SB750PortDed"}},
          {"CMVDetails",
           {"FuelReimbEmployerYesNo", "EmpPaidInsuranceYesNo", "EmpPaidLicenceYesNo", "EmpPaidMaintenanceYesNo"}}};
    }();
    const auto it = columns.find(table);
    return it != columns.end() && std::any_of(it->second.begin(), it->second.end(), [&](const std::string& c) {
             return strcasecmp(c.c_str(), name.c_str()) == 0;
           });
  }

  // Every column of the master's row of a merged client: the stand-alone value, except
  // the client number, the lock fields of a main row, and columns left empty or missing
  // from the stand-alone table, which hold no value. The stand-alone row holds a value of
  // its own in every column, so a carried column written as anything else shows.
  void expectCarriedWhole(const merge::MergedTable& table, bool isMain, const std::string& column,
                          const std::string& from, double oldNumber, const std::string& into, double newNumber) {
    SCOPED_TRACE(table.name);
    const Row source = onlyRow(from, table.name, column, oldNumber);
    const Row merged = onlyRow(into, table.name, column, newNumber);
    ASSERT_FALSE(merged.empty());
    for (const auto& [name, value] : merged) {
      Value expected;
      if (strcasecmp(name.c_str(), "In Use") == 0) continue;
      if (strcasecmp(name.c_str(), column.c_str()) == 0) {
        expected = Value::dbl(newNumber);
      } else if (isMain && (name == "UserName" || name == "LastUserName")) {
        expected = Value::text("");
      } else if (isMain && name == "DateLastSaved") {
        expected = Value::date(0);
      } else if (!leftEmpty(table.name, name) && source.count(name)) {
        expected = source.at(name);
        EXPECT_FALSE(expected.isNull()) << name << " has no value in the stand-alone row";
      }
      EXPECT_TRUE(value == expected) << name << ": " << value.toString() << " instead of " << expected.toString();
    }
  }
};

struct NumberingCase {
  const char* name;
  std::vector<double> masterNumbers;
  std::vector<double> standAloneNumbers;
  std::vector<double> expected;  // the new number of each stand-alone client, in the order above
};

TEST_F(MergeStepTest, ClientsAreNumberedAboveTheMasterAndTheirChildRowsFollow) {
  const NumberingCase cases[] = {
      {"master up to 120", {3, 120, 57}, {1, 2, 5}, {121, 122, 123}},
      {"empty master", {}, {7, 3, 12}, {2, 1, 3}},
      {"stand-alone numbers from 40001", {120}, {40001, 40002, 1}, {122, 123, 121}},
      {"master above 40000", {40001}, {2, 1}, {40003, 40002}},
      {"numbers far apart", {20}, {50000, 1}, {22, 21}},
  };
  for (const NumberingCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    for (double n : c.masterNumbers) addRow(personal, "Qarn2027", {{"DCLNO", n}, {"Surname", "master"}});
    for (double n : c.standAloneNumbers) {
      const std::string old = dao::formatNumber(n);
      addRow(standAlone, "Qarn2027", {{"DCLNO", n}, {"Surname", "client " + old}});
      addRow(standAlone, "CARALL", {{"DCLNO", n}, {"RegNumberCar1", "car " + old}});
      for (const char* p : {"a", "b"}) addRow(standAlone, "PropRentDetails", {{"DCLNO", n}, {"Address", old + p}});
    }
    // Rows of no client, under numbers the clients pass through or end with: left behind
    // and counted.
    std::int64_t nobodys = 0;
    for (double n : {40001.0, 40002.0, 121.0, 1.0, 2.0})
      if (std::count(c.standAloneNumbers.begin(), c.standAloneNumbers.end(), n) == 0) {
        addRow(standAlone, "PropRentDetails", {{"DCLNO", n}, {"Address", "nobody's"}});
        ++nobodys;
      }

    const StepResult r = merge(merge::PersonalMergeTables(), standAlone, personal);

    ASSERT_TRUE(r.ok()) << r.failure;
    EXPECT_EQ(r.clients, static_cast<std::int64_t>(c.standAloneNumbers.size()));
    ASSERT_EQ(r.leftOut.size(), 1u);
    EXPECT_EQ(r.leftOut[0].table, "PropRentDetails");
    EXPECT_EQ(r.leftOut[0].rows, nobodys);
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      const std::string old = dao::formatNumber(c.standAloneNumbers[i]);
      const Value number = Value::dbl(c.expected[i]);
      SCOPED_TRACE(old);
      EXPECT_EQ(valuesOf(personal, "SELECT Surname FROM Qarn2027 WHERE DCLNO = ?", {number}),
                std::vector<Value>{"client " + old});
      EXPECT_EQ(valuesOf(personal, "SELECT RegNumberCar1 FROM CARALL WHERE DCLNO = ?", {number}),
                std::vector<Value>{"car " + old});
      EXPECT_EQ(valuesOf(personal, "SELECT Address FROM PropRentDetails WHERE DCLNO = ? ORDER BY rowid", {number}),
                (std::vector<Value>{old + "a", old + "b"}));
    }
    EXPECT_EQ(countOf(personal, "PropRentDetails"), static_cast<std::int64_t>(2 * c.standAloneNumbers.size()));
    EXPECT_EQ(countOf(personal, "Qarn2027"), static_cast<std::int64_t>(c.masterNumbers.size() + c.expected.size()));
    // The merged clients arrive in the order of their new numbers.
    std::vector<double> arrived = numbersOf(personal, "Qarn2027", "DCLNO");
    arrived.erase(arrived.begin(), arrived.begin() + static_cast<long>(c.masterNumbers.size()));
    EXPECT_TRUE(std::is_sorted(arrived.begin(), arrived.end()));
    TearDown();
  }
}

TEST_F(MergeStepTest, AClientWithoutANumberIsNumberedFirstAndChildRowsWithoutOneStayBehindCounted) {
  addRow(personal, "Qarn2027", {{"DCLNO", 30.0}});
  addRow(standAlone, "Qarn2027", {{"DCLNO", 4.0}, {"Surname", "four"}});
  addRow(standAlone, "Qarn2027", {{"DCLNO", Value()}, {"Surname", "no number"}});
  addRow(standAlone, "CARALL", {{"DCLNO", 4.0}, {"RegNumberCar1", "four's"}});
  addRow(standAlone, "CARALL", {{"DCLNO", Value()}, {"RegNumberCar1", "nobody's"}});
  addRow(standAlone, "PropRentDetails", {{"DCLNO", 5.0}, {"Address", "of no client"}});
  addRow(standAlone, "PropRentDetails", {{"DCLNO", Value()}, {"Address", "of a Null client"}});

  const StepResult r = merge(merge::PersonalMergeTables(), standAlone, personal);

  ASSERT_TRUE(r.ok()) << r.failure;
  EXPECT_EQ(r.clients, 2);
  std::vector<std::pair<std::string, std::int64_t>> leftOut;
  for (const auto& l : r.leftOut) leftOut.emplace_back(l.table, l.rows);
  EXPECT_EQ(leftOut, (std::vector<std::pair<std::string, std::int64_t>>{{"CARALL", 1}, {"PropRentDetails", 2}}));
  EXPECT_EQ(countOf(personal, "PropRentDetails"), 0);
  EXPECT_EQ(valuesOf(personal, "SELECT Surname FROM Qarn2027 WHERE DCLNO > 30 ORDER BY DCLNO"),
            (std::vector<Value>{"no number", "four"}));
  EXPECT_EQ(numbersOf(personal, "Qarn2027", "DCLNO"), (std::vector<double>{30, 31, 32}));
  EXPECT_EQ(valuesOf(personal, "SELECT RegNumberCar1 FROM CARALL WHERE DCLNO = 32"), std::vector<Value>{"four's"});
  EXPECT_EQ(countOf(personal, "CARALL"), 1);
}

TEST_F(MergeStepTest, PersonalRowsArriveWholeInEveryTable) {
  const merge::MergeTables& tables = merge::PersonalMergeTables();
  addRow(personal, "Qarn2027", distinctRow(personal, "Qarn2027", 1, {{"DCLNO", 100.0}}));
  const std::string before = rowsOf(personal, "SELECT * FROM Qarn2027").at(0).at("Surname").toString();
  {
    // The stand-alone edition's lump-sum table has a column of last year that the master
    // lacks: the rows travel with the columns both files have.
    dao::Database db = ws().openDatabase(standAlone);
    dao::FieldDef extra;
    extra.name = "FstLumpTaken2026";
    extra.type = dao::Type::Double;
    db.appendField("IRP5IncDed", extra);
    db.close();
  }
  addRow(
      standAlone, "Qarn2027",
      distinctRow(standAlone, "Qarn2027", 2,
                  {{"DCLNO", 5.0}, {"UserName", "Ann"}, {"LastUserName", "Ben"}, {"DateLastSaved", Value::date(9)}}));
  for (const merge::MergedTable& child : tables.children)
    addRow(standAlone, child.name, distinctRow(standAlone, child.name, 3, {{"DCLNO", 5.0}}));
  addRow(standAlone, "Qarn2027", {{"DCLNO", 9.0}, {"Surname", "no child rows"}});

  const StepResult r = merge(tables, standAlone, personal);

  ASSERT_TRUE(r.ok()) << r.failure;
  EXPECT_EQ(r.clients, 2);
  EXPECT_EQ(r.firstNumber, 101);
  EXPECT_TRUE(r.leftOut.empty());
  expectCarriedWhole(tables.main, true, "DCLNO", standAlone, 5, personal, 101);
  for (const merge::MergedTable& child : tables.children)
    expectCarriedWhole(child, false, "DCLNO", standAlone, 5, personal, 101);
  EXPECT_EQ(onlyRow(personal, "Qarn2027", "DCLNO", 102).at("Surname"), Value("no child rows"));
  EXPECT_EQ(onlyRow(personal, "Qarn2027", "DCLNO", 100).at("Surname"), Value(before));
  for (const merge::MergedTable& child : tables.children) EXPECT_EQ(countOf(personal, child.name), 1) << child.name;
  EXPECT_EQ(countOf(personal, "TempLocIntContrib"), 0);
}

TEST_F(MergeStepTest, EveryClientTableOfTheStandAloneFilesIsMerged) {
  // Every table with a client number, but the Temp scratch twins, belongs to its step.
  struct Kind {
    const merge::MergeTables& tables;
    std::string file;
  };
  for (const Kind& k : {Kind{merge::PersonalMergeTables(), standAlone}, Kind{merge::TrustMergeTables(), standAlone},
                        Kind{merge::CompanyMergeTables(), standAloneCompany}}) {
    SCOPED_TRACE(k.tables.main.name);
    std::set<std::string, NameLess> expected;
    dao::Database db = ws().openDatabase(k.file);
    for (const std::string& table : db.tableNames())
      if (db.tableDef(table).field(k.tables.clientColumn) && strncasecmp(table.c_str(), "Temp", 4) != 0)
        expected.insert(table);
    db.close();
    std::set<std::string, NameLess> merged{k.tables.main.name};
    for (const merge::MergedTable& child : k.tables.children) merged.insert(child.name);
    EXPECT_EQ(merged.size(), k.tables.children.size() + 1) << "a table named twice";
    EXPECT_EQ(std::vector<std::string>(merged.begin(), merged.end()),
              std::vector<std::string>(expected.begin(), expected.end()));
  }
}

TEST_F(MergeStepTest, TrustAndCompanyRowsArriveWhole) {
  const merge::MergeTables& trusts = merge::TrustMergeTables();
  addRow(trust, "TRUSTDetails", {{"TDCLNO", 20.0}});
  addRow(standAlone, "TRUSTDetails",
         distinctRow(standAlone, "TRUSTDetails", 4, {{"TDCLNO", 2.0}, {"UserName", "Ann"}}));
  addRow(standAlone, "TRUSTDetails", {{"TDCLNO", 1.0}});
  for (const merge::MergedTable& child : trusts.children)
    addRow(standAlone, child.name, distinctRow(standAlone, child.name, 5, {{"TDCLNO", 2.0}}));

  StepResult r = merge(trusts, standAlone, trust);
  ASSERT_TRUE(r.ok()) << r.failure;
  EXPECT_EQ(r.clients, 2);
  expectCarriedWhole(trusts.main, true, "TDCLNO", standAlone, 2, trust, 22);
  for (const merge::MergedTable& child : trusts.children)
    expectCarriedWhole(child, false, "TDCLNO", standAlone, 2, trust, 22);
  EXPECT_EQ(numbersOf(trust, "TRUSTDetails", "TDCLNO"), (std::vector<double>{20, 21, 22}));

  const merge::MergeTables& companies = merge::CompanyMergeTables();
  for (double n : {250.0, 3.0}) addRow(company, "CompanyDetails", {{"CDCLNO", n}});
  for (double n : {12.0, 3.0, 7.0})
    addRow(standAloneCompany, "CompanyDetails",
           distinctRow(standAloneCompany, "CompanyDetails", int(n), {{"CDCLNO", n}}));
  addRow(standAloneCompany, "Adjustments", distinctRow(standAloneCompany, "Adjustments", 7, {{"CDCLNO", 7.0}}));
  addRow(standAloneCompany, "Adjustments", {{"CDCLNO", 99.0}, {"Source", "nobody's"}, {"Amount", 1.0}});

  r = merge(companies, standAloneCompany, company);
  ASSERT_TRUE(r.ok()) << r.failure;
  EXPECT_EQ(r.clients, 3);
  for (auto [old, now] : {std::pair{3.0, 251.0}, {7.0, 252.0}, {12.0, 253.0}})
    expectCarriedWhole(companies.main, true, "CDCLNO", standAloneCompany, old, company, now);
  expectCarriedWhole(companies.children[0], false, "CDCLNO", standAloneCompany, 7, company, 252);
  EXPECT_EQ(countOf(company, "Adjustments"), 1);
  // The stand-alone files are only read.
  EXPECT_EQ(numbersOf(standAloneCompany, "CompanyDetails", "CDCLNO"), (std::vector<double>{12, 3, 7}));
}

TEST_F(MergeStepTest, AStepThatStopsLeavesItsMasterAsItWas) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    StepResult::Phase phase;
    std::string failure;  // the start of StepResult::failure
  };
  std::unique_ptr<testing_support::HeldElsewhere> other;
  const Case cases[] = {
      {"master missing", [&] { fs::remove(personal); }, StepResult::Phase::OpenMaster, "Error 3024"},
      {"master held by another program",
       [&] { other = std::make_unique<testing_support::HeldElsewhere>(personal, true); }, StepResult::Phase::OpenMaster,
       "Error 3045"},
      {"highest number unreadable",
       [&] {
         dao::Database db = ws().openDatabase(personal);
         db.deleteTable("Qarn2027");
         db.createTable("Qarn2027", {testing_support::field("Surname", dao::Type::Text, 50)});
         db.close();
       },
       StepResult::Phase::HighestNumber, "Error "},
      {"a client number twice",
       [&] {
         addRow(standAlone, "Qarn2027", {{"DCLNO", 5.0}});
       },
       StepResult::Phase::Renumbering, ""},
      {"a child table missing from the stand-alone database",
       [&] {
         dao::Database db = ws().openDatabase(standAlone);
         db.deleteTable("DDLivAnn");
         db.close();
       },
       StepResult::Phase::Tables, ""},
      // Every table written, then the last one refused, then the lock fields refused:
      // what was written before is undone.
      {"a statement refused as a whole",
       [&] {
         testing_support::executeOn(personal,
                                    "CREATE TRIGGER Refuse BEFORE INSERT ON DDLivAnn "
                                    "BEGIN SELECT RAISE(ABORT, 'refused'); END");
       },
       StepResult::Phase::Transfer, "Error "},
      {"lock fields that cannot be tidied",
       [&] {
         testing_support::executeOn(personal,
                                    "CREATE TRIGGER RefuseTidy BEFORE UPDATE OF DateLastSaved ON Qarn2027 "
                                    "BEGIN SELECT RAISE(ABORT, 'refused'); END");
       },
       StepResult::Phase::LockFields, "Error "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    addRow(personal, "Qarn2027", {{"DCLNO", 8.0}, {"Surname", "master"}});
    for (double n : {5.0, 6.0}) {
      addRow(standAlone, "Qarn2027", {{"DCLNO", n}});
      addRow(standAlone, "CARALL", {{"DCLNO", n}});
      addRow(standAlone, "DDLivAnn", {{"DCLNO", n}});
    }
    c.arrange();
    const std::string before = fs::exists(personal) ? contentOf(personal) : "";

    const StepResult r = merge(merge::PersonalMergeTables(), standAlone, personal);

    EXPECT_EQ(r.failedIn, c.phase);
    EXPECT_EQ(r.failure.rfind(c.failure, 0), 0u) << r.failure;
    EXPECT_EQ(r.clients, 0);
    EXPECT_EQ(r.masterInUse, other != nullptr);
    if (c.phase == StepResult::Phase::Renumbering) {
      EXPECT_EQ(r.repeatedNumbers, (std::vector<double>{5}));
    }
    if (c.phase == StepResult::Phase::Tables || c.phase == StepResult::Phase::Transfer) {
      EXPECT_EQ(r.table, "DDLivAnn");
    }
    if (other) other->release();
    other.reset();
    EXPECT_EQ(fs::exists(personal) ? contentOf(personal) : "", before);
    TearDown();
  }
}

// A file merged before is known by the digest of its bytes before any row is carried (its
// rows' digest not even asked for), and by its rows' digest before the step saves: either
// way the master stays as it was and the step says when and from where. The merge is
// noted under both digests, and named once.
TEST_F(MergeStepTest, AFileMergedBeforeIsKnownByItsBytesAtOnceAndByItsRowsBeforeTheSave) {
  addRow(standAlone, "Qarn2027", {{"DCLNO", 5.0}});
  fs::copy_file(standAlone, workingCopy, fs::copy_options::overwrite_existing);
  int asked = 0;
  const auto file = [&asked](const std::string& bytes, const std::string& rows) {
    merge::MergedFile f;
    f.digest = bytes;
    f.source = "/media/usb/Qarn2027.MDB";
    f.rowsDigest = [&asked, rows] {
      ++asked;
      return rows;
    };
    return f;
  };
  const merge::MergedFile first = file("bytes", "rows");
  StepResult r = merge::MergeClients(merge::PersonalMergeTables(), workingCopy, personal, &first);
  ASSERT_TRUE(r.ok()) << r.failure;
  ASSERT_EQ(r.clients, 1);
  EXPECT_EQ(asked, 1);
  const std::string merged = contentOf(personal);
  {
    dao::Database db = ws().openDatabase(personal);
    EXPECT_EQ(merge::RecordedMerges(db).size(), 1u);
    db.close();
  }
  struct Case {
    const char* name;
    std::string bytes, rows;
    int asked;
  };
  for (const Case& c : {Case{"the same bytes", "bytes", "other rows", 0}, Case{"the same rows", "other bytes", "rows", 1}}) {
    SCOPED_TRACE(c.name);
    asked = 0;
    const merge::MergedFile again = file(c.bytes, c.rows);
    r = merge::MergeClients(merge::PersonalMergeTables(), workingCopy, personal, &again);
    EXPECT_TRUE(r.ok()) << r.failure;
    EXPECT_TRUE(r.alreadyMerged());
    EXPECT_EQ(r.mergedBeforeFrom, "/media/usb/Qarn2027.MDB");
    EXPECT_EQ(r.clients, 0);
    EXPECT_TRUE(r.leftOut.empty());
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(contentOf(personal), merged);
  }
  EXPECT_EQ(ws().openDatabaseCount(), 0);
}

// A working copy without a client of the step's kind merges nothing: the step neither
// looks for it in the record nor notes it, so that another such file is no file merged
// before. A step whose rows' digest cannot be had saves nothing: every merge is noted by
// its rows.
TEST_F(MergeStepTest, AStepWithoutClientsNotesNothingAndOneWithoutItsRowsDigestSavesNothing) {
  fs::copy_file(standAlone, workingCopy, fs::copy_options::overwrite_existing);
  int asked = 0;
  merge::MergedFile file;
  file.digest = "bytes";
  file.source = "/media/usb/Qarn2027.MDB";
  file.rowsDigest = [&asked] {
    ++asked;
    return std::string("rows");
  };
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const StepResult r = merge::MergeClients(merge::PersonalMergeTables(), workingCopy, personal, &file);
    EXPECT_TRUE(r.ok()) << r.failure;
    EXPECT_TRUE(r.noneOfItsKind);
    EXPECT_FALSE(r.alreadyMerged());
    EXPECT_EQ(r.clients, 0);
    EXPECT_EQ(asked, 0);
    dao::Database db = ws().openDatabase(personal);
    EXPECT_TRUE(merge::RecordedMerges(db).empty());
    db.close();
  }

  addRow(standAlone, "Qarn2027", {{"DCLNO", 5.0}});
  fs::copy_file(standAlone, workingCopy, fs::copy_options::overwrite_existing);
  file.rowsDigest = [] { return std::string(); };
  const std::string before = contentOf(personal);
  const StepResult r = merge::MergeClients(merge::PersonalMergeTables(), workingCopy, personal, &file);
  EXPECT_EQ(r.failedIn, StepResult::Phase::MergeRecord);
  EXPECT_TRUE(r.rowsUnread);
  EXPECT_EQ(r.clients, 0);
  EXPECT_EQ(contentOf(personal), before);
  EXPECT_EQ(ws().openDatabaseCount(), 0);
}

// A working copy holding a view or a table without row ids in the place of a table of the
// step stops the step before it numbers a client, told as what the file holds in the words
// of the merge page's check; its master stays as it was. A view no step reads is no matter.
TEST_F(MergeStepTest, AViewOrATableWithoutRowIdsInAStepsPlaceStopsItSayingWhatTheFileHolds) {
  struct Case {
    const char* what;
    const merge::MergeTables& tables;
    const std::string& master;
    std::string plant;       // by another program, in the stand-alone file
    const char* holds;       // StepResult::holdsUnread; nullptr: the step merges
  };
  const Case cases[] = {
      {"a view in the place of the trusts' table", merge::TrustMergeTables(), trust,
       "ALTER TABLE TRUSTDetails RENAME TO KeptTrusts; CREATE VIEW TRUSTDetails AS SELECT * FROM KeptTrusts",
       "holds a view TRUSTDetails where this program reads a table of that name; it runs no view of a file"},
      {"a child table of the clients without row ids", merge::PersonalMergeTables(), personal,
       testing_support::remadeWithoutRowIds(standAlone, "DDLivAnn", "DCLNO"),
       "holds a table without row ids, DDLivAnn, which only the program that made it reads"},
      {"a view of the trusts beside the clients' tables", merge::PersonalMergeTables(), personal,
       "ALTER TABLE TRUSTDetails RENAME TO KeptTrusts; CREATE VIEW TRUSTDetails AS SELECT * FROM KeptTrusts", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    addRow(standAlone, "Qarn2027", {{"DCLNO", 5.0}});
    addRow(standAlone, "TRUSTDetails", {{"TDCLNO", 5.0}});
    ws().close();
    testing_support::executeAsAnotherProgram(standAlone, c.plant);
    const std::string before = contentOf(c.master);

    const StepResult r = merge(c.tables, standAlone, c.master);

    if (!c.holds) {
      EXPECT_TRUE(r.ok()) << r.failure;
      EXPECT_EQ(r.clients, 1);
    } else {
      EXPECT_EQ(r.failedIn, StepResult::Phase::Tables);
      EXPECT_EQ(r.holdsUnread, c.holds);
      EXPECT_EQ(r.table, "");
      EXPECT_EQ(r.failure, "");
      EXPECT_EQ(r.clients, 0);
      EXPECT_TRUE(contentOf(c.master) == before) << "the master was written";
    }
    TearDown();
  }
}

TEST_F(MergeStepTest, RowsTheMasterRefusesAreCountedWithTheirChildRows) {
  // The stand-alone edition allows a longer surname than the master.
  widenTextField(standAlone, "Qarn2027", "Surname", 200);
  addRow(standAlone, "Qarn2027", {{"DCLNO", 1.0}, {"Surname", std::string(120, 'x')}});
  addRow(standAlone, "Qarn2027", {{"DCLNO", 2.0}, {"Surname", "short"}});
  for (double n : {1.0, 2.0}) {
    addRow(standAlone, "CARALL", {{"DCLNO", n}});
    for (int i = 0; i < 2; ++i) addRow(standAlone, "PropRentDetails", {{"DCLNO", n}});
  }

  const StepResult r = merge(merge::PersonalMergeTables(), standAlone, personal);

  ASSERT_TRUE(r.ok()) << r.failure;
  std::vector<std::pair<std::string, std::int64_t>> leftOut;
  for (const auto& l : r.leftOut) leftOut.emplace_back(l.table, l.rows);
  EXPECT_EQ(leftOut, (std::vector<std::pair<std::string, std::int64_t>>{
                         {"Qarn2027", 1}, {"CARALL", 1}, {"PropRentDetails", 2}}));
  EXPECT_EQ(numbersOf(personal, "Qarn2027", "DCLNO"), (std::vector<double>{2}));
  EXPECT_EQ(numbersOf(personal, "PropRentDetails", "DCLNO"), (std::vector<double>{2, 2}));
  EXPECT_EQ(r.clients, countOf(personal, "Qarn2027")) << "the clients merged are those the master took";
}

}  // namespace

namespace {

// The values files collect over the years in the number, date and yes/no fields of a
// stand-alone installation's main and child rows (client n holds hostile value n - 1),
// merged into an empty master and into one that holds a client: no number, date or
// yes/no field of the masters holds text afterwards, the clients holding values the
// fields take arrive, and every row that does not is counted among the rows left out.
TEST_F(MergeStepTest, ValuesOfYearsInNumberFieldsArriveAsNumbers) {
  struct Step {
    const merge::MergeTables& tables;
    const std::string& source;
    const std::string& master;
  };
  const Step steps[] = {{merge::PersonalMergeTables(), standAlone, personal},
                        {merge::TrustMergeTables(), standAlone, trust},
                        {merge::CompanyMergeTables(), standAloneCompany, company}};
  const int clients = static_cast<int>(testing_support::HostileValues().size());
  for (const Step& s : steps) {
    const merge::MergeTables& t = s.tables;
    for (int n = 1; n <= clients; ++n) {
      std::vector<std::string> tables = {t.main.name};
      for (const merge::MergedTable& c : t.children) tables.push_back(c.name);
      for (const std::string& table : tables)
        addRow(s.source, table, distinctRow(s.source, table, n, {{t.clientColumn, Value::dbl(n)}}));
    }
  }
  const std::string clean = dir.file("clean.mdb"), cleanCompany = dir.file("clean company.mdb");
  fs::copy_file(standAlone, clean);
  fs::copy_file(standAloneCompany, cleanCompany);
  for (const Step& s : steps)
    for (int n = 1; n <= clients; ++n)
      testing_support::PlaceHostileValue(s.source, s.tables.clientColumn, n, testing_support::HostileValues()[n - 1]);

  for (bool holdsAClient : {false, true})
    for (const Step& s : steps) {
      SCOPED_TRACE(s.tables.main.name + (holdsAClient ? " into a master holding a client" : " into an empty master"));
      const std::string empty = dir.file("empty.mdb");
      fs::copy_file(s.master, empty, fs::copy_options::overwrite_existing);
      if (holdsAClient) addRow(empty, s.tables.main.name, {{s.tables.clientColumn, Value::dbl(100)}});
      std::map<std::string, std::int64_t> rows[2], leftOut[2];
      for (int hostile : {0, 1}) {
        fs::copy_file(empty, s.master, fs::copy_options::overwrite_existing);
        const std::string& source = hostile ? s.source : (&s.source == &standAlone ? clean : cleanCompany);
        const StepResult r = merge(s.tables, source, s.master);
        ASSERT_TRUE(r.ok()) << r.failure;
        for (const auto& l : r.leftOut) leftOut[hostile][l.table] += l.rows;
        rows[hostile] = testing_support::RowsByTable(s.master);
        if (hostile) {
          EXPECT_EQ(testing_support::TextInNumberFields(s.master), std::vector<std::string>{});
        }
      }
      int refused = 0;
      for (const dao::Value& v : testing_support::HostileValues()) refused += !testing_support::TakenByEveryField(v);
      EXPECT_EQ(rows[1][s.tables.main.name], rows[0][s.tables.main.name] - refused) << "the clients whose values fit";
      for (const auto& [table, n] : rows[0])
        EXPECT_EQ(rows[1][table] + leftOut[1][table], n + leftOut[0][table]) << table << ": each row present or counted";
      fs::copy_file(empty, s.master, fs::copy_options::overwrite_existing);
    }
}

TEST_F(MergeStepTest, DamageMetInTheMasterIsNamedWithWhatMendsIt) {
  // The page of the master's client table is overwritten with bytes no page holds.
  std::size_t root = 0;
  {
    const auto rows = rowsOf(personal, "SELECT rootpage FROM sqlite_master WHERE name = 'Qarn2027'", {});
    ASSERT_EQ(rows.size(), 1u);
    root = static_cast<std::size_t>(rows[0].at("rootpage").toDouble());
  }
  ws().close();
  std::string bytes = contentOf(personal);
  const std::size_t pageSize = (static_cast<unsigned char>(bytes[16]) << 8) | static_cast<unsigned char>(bytes[17]);
  for (std::size_t k = 0; k < pageSize; ++k) bytes[(root - 1) * pageSize + k] = static_cast<char>((k * 37 + 5) % 256);
  {
    std::ofstream out(personal, std::ios::binary | std::ios::trunc);
    out << bytes;
  }

  const StepResult r = merge(merge::PersonalMergeTables(), standAlone, personal);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure.rfind("Error 3343: ", 0), 0u) << r.failure;
  EXPECT_NE(r.failure.find("The damaged database is " + personal + ".\r\nThe next start of the program rebuilds it"),
            std::string::npos)
      << r.failure;
  EXPECT_EQ(contentOf(personal), bytes);
}

}  // namespace
