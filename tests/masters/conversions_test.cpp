// The data steps on the master databases that the start-up runs, and the repairs of rows:
// each on small tables of the layout it expects.
#include "masters/conversions.h"

#include <gtest/gtest.h>

#include "common/dates.h"
#include "support/table_defs.h"
#include "support/temp_dir.h"

using namespace masters;
using dao::Value;
using testing_support::field;

namespace {

// Opens a file by path through the same default workspace that TearDown closes after each test.
dao::Database openDb(const std::string& path) { return dao::Workspace::defaultWorkspace().openDatabase(path); }

class ConversionsTest : public ::testing::Test {
 protected:
  // Closes whatever the default workspace still holds, since several tests end with a database
  // still open.
  void TearDown() override { dao::Workspace::defaultWorkspace().close(); }
  testing_support::TempDir dir;
  // Built from dir, so dir must stay declared above this member: members are initialised in
  // declaration order.
  std::string path = dir.file("Small.mdb");
};

// ---------------------------------------------------------------- the fund contribution conversion

void makeFundTables(const std::string& path) {
  // The three tables share one seven-column layout; only the names of the two description columns
  // differ.
  auto db = dao::Workspace::defaultWorkspace().createDatabase(path, ";LANGID=0x0409;CP=1252;COUNTRY=0");
  const std::pair<const char*, std::pair<const char*, const char*>> tables[] = {
      {"PFCC", {"Pension fund (current contributions)", "Pension fund (total contributions)"}},
      {"ProvFund4003", {"Current Provident Fund contributions", "Total Provident Fund contributions"}},
      {"RACC", {"Current R/A Fund contributions", "Total R/A Fund contributions"}},
  };
  for (auto& [table, names] : tables) {
    // Column order matters: the helpers reach the two descriptions by index 2 and 4, past In Use
    // and DCLNO, with Taxpayer contrib between them.
    db.createTable(table, {field("In Use", dao::Type::Boolean), field("DCLNO", dao::Type::Double),
                           field(names.first, dao::Type::Text, 60), field("Taxpayer contrib", dao::Type::Double),
                           field(names.second, dao::Type::Text, 60), field("Employer contrib", dao::Type::Double),
                           field("Total contrib", dao::Type::Double)});
  }
  db.close();
}

// One row as the conversion sees it: oldDescription is column 2 (the current-contributions name)
// and newDescription is column 4 (the total-contributions name).
struct FundRow {
  Value oldDescription, newDescription, taxpayer, total;
};

// Every row gets DCLNO 1, so rows are told apart only by their position in the table; In Use and
// Employer contrib are left unset.
void addFundRow(dao::Database& db, const std::string& table, const FundRow& r) {
  auto rs = db.openRecordset(table, dao::RecordsetType::Table);
  rs.addNew();
  rs.setField("DCLNO", 1.0);
  // The description columns are set by index because their names depend on the table.
  rs.setField(rs.fieldName(2), r.oldDescription);
  rs.setField("Taxpayer contrib", r.taxpayer);
  rs.setField(rs.fieldName(4), r.newDescription);
  rs.setField("Total contrib", r.total);
  rs.update();
}

// Reads rows in recordset order, which the test compares position by position with the order they
// were added.
std::vector<FundRow> readFundRows(dao::Database& db, const std::string& table) {
  std::vector<FundRow> rows;
  auto rs = db.openRecordset(table, dao::RecordsetType::Table);
  for (; !rs.eof(); rs.moveNext())
    rows.push_back({rs.field(2), rs.field(4), rs.field("Taxpayer contrib"), rs.field("Total contrib")});
  return rows;
}

// Traced from the table below: a row with 1500 in Taxpayer contrib and 200 in Total contrib ends
// with 0 and 1500, while rows with 0 or -10 keep their amounts. The new description takes the old
// one's value wherever the old one is set, even when it is empty, so "x" becomes "". A null old
// description leaves "kept" alone.
TEST_F(ConversionsTest, FundContributionConversionMovesOldContentsRowByRow) {
  makeFundTables(path);
  // before → after
  const std::vector<std::pair<FundRow, FundRow>> rows = {
      {{Value(), "kept", 1500.0, 200.0}, {Value(), "kept", 0.0, 1500.0}},
      {{"", "x", 0.0, 5.0}, {"", "", 0.0, 5.0}},
      {{"Fund A", Value(), -10.0, 7.0}, {"Fund A", "Fund A", -10.0, 7.0}},
      {{"Fund B", Value(), Value(), Value()}, {"Fund B", "Fund B", Value(), Value()}},
  };
  {
    // Rows are written and the database is closed inside this block, before the conversion opens
    // the file by path.
    auto db = openDb(path);
    for (auto& [before, after] : rows) {
      // The same four rows go to PFCC and RACC, and ProvFund4003 gets none.
      addFundRow(db, "PFCC", before);
      addFundRow(db, "RACC", before);
    }
    db.close();
  }
  ConvertFundContributions(path);
  ConvertFundContributions(path);  // a second run changes nothing further
  auto db = openDb(path);
  for (const char* table : {"PFCC", "RACC"}) {
    // Adds the table name, and below it the row index, to any failure message.
    SCOPED_TRACE(table);
    auto got = readFundRows(db, table);
    // ASSERT ends this check on a row-count mismatch, so got[i] is never read past its end.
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

// Only ProvFund4003 holds a row, and the run must still reach it: the new description becomes
// "Old" and the 100 in Taxpayer contrib moves to Total contrib.
TEST_F(ConversionsTest, FundContributionConversionSkipsOnlyAnEmptyTable) {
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

// HasHeadFootRow is false on the freshly created empty table. The second AddBlankHeadFoot must add
// nothing once a row exists, which leaves exactly one row.
TEST_F(ConversionsTest, BlankHeaderAndFooterRowIsAddedOnlyToAnEmptyTable) {
  {
    auto db = dao::Workspace::defaultWorkspace().createDatabase(path, "");
    std::vector<dao::FieldDef> fields{field("In Use", dao::Type::Boolean)};
    for (const char* f : {"HEADERV0", "HEADERV1", "HEADERV2", "HEADERV3", "footv0", "footv1", "footv2", "footv3"})
      fields.push_back(field(f, dao::Type::Text, 80));
    db.createTable("HeadFoot", fields);
    db.close();
  }
  auto db = openDb(path);
  EXPECT_FALSE(HasHeadFootRow(db));
  AddBlankHeadFoot(db);
  AddBlankHeadFoot(db);
  EXPECT_TRUE(HasHeadFootRow(db));
  auto rs = db.openRecordset("HeadFoot", dao::RecordsetType::Table);
  EXPECT_EQ(rs.recordCount(), 1);
  // The first header field and the last footer field both hold an empty string after the blank row
  // is added.
  EXPECT_EQ(rs.field("HEADERV0"), Value(""));
  EXPECT_EQ(rs.field("footv3"), Value(""));
}

// ---------------------------------------------------------------- repair routines

TEST_F(ConversionsTest, NullToZeroRepairTouchesOnlyNullRows) {
  {
    auto db = dao::Workspace::defaultWorkspace().createDatabase(path, "");
    db.createTable("Qarn2027", {field("In Use", dao::Type::Boolean), field("DCLNO", dao::Type::Double),
                                field("Employer4475", dao::Type::Double)});
    db.execute("INSERT INTO Qarn2027 (DCLNO, Employer4475) VALUES (1, NULL), (2, 5), (3, 0), (4, NULL)");
    db.close();
  }
  // The NULLs at DCLNO 1 and 4 become 0, while the 5 and the existing 0 stay, which gives 0, 5, 0,
  // 0 in DCLNO order.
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
    // Qarn2027 here has no rows, and Qarn2027Cont has only In Use and DCLNO.
    e.createTable("Qarn2027", {field("In Use", dao::Type::Boolean), field("Employer4475", dao::Type::Double)});
    e.createTable("Qarn2027Cont", {field("In Use", dao::Type::Boolean), field("DCLNO", dao::Type::Double)});
    e.execute("INSERT INTO Qarn2027Cont (DCLNO) VALUES (1)");
    e.close();
  }
  // The null-to-zero repair must pass over the empty table without error.
  EXPECT_NO_THROW(FixNullEmployer4475(p));
  // On this file FixNullLocDivTaxFree is expected to raise dao::Error rather than return normally.
  EXPECT_THROW(FixNullLocDivTaxFree(p), dao::Error);
}

TEST_F(ConversionsTest, TrustTrackingResetEmptiesTheTrackingFieldsOfTrustsWithoutProvisionalTax) {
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
    // Text fields get size 180; every other type is given 0.
    for (auto& [name, type] : rest) db.appendField("TRUSTDetails", field(name, type, type == dao::Type::Text ? 180 : 0));
    // Row 1 has ProvTaxPaidTrusts1 null and values in several tracking fields. Row 2 has it at 0
    // and its date field null, and that row must be left alone.
    db.execute(
        "INSERT INTO TRUSTDetails (TDCLNO, TrustsSARSOffice, ProvTaxPaidTrusts1, IT12TrustsSubmittedDate, "
        "QVSTrustsNote, IRP6ReceivedTrustsCHK1) VALUES (1, 'PTA', NULL, 46100, 'a note', 1), "
        "(2, 'JHB', 0, NULL, NULL, NULL)");
    db.close();
  }
  ResetTrustTracking(path);
  auto db = openDb(path);
  auto rs = db.openRecordset("SELECT * FROM TRUSTDetails ORDER BY TDCLNO");
  // In row 1 after the reset, the text fields read as empty strings rather than null.
  EXPECT_EQ(rs.field("TrustsSARSOffice"), Value(""));
  EXPECT_EQ(rs.field("QVSTrustsNote"), Value(""));
  // Checking against both NoDate and dateSerial(1800, 1, 1) ties the reset date to that constant
  // and to its value.
  EXPECT_EQ(rs.field("IT12TrustsSubmittedDate").toDouble(), common::NoDate);
  EXPECT_EQ(rs.field("IT12TrustsSubmittedDate").toDouble(), dao::dateSerial(1800, 1, 1));
  // Numeric and check fields read 0, including RefundTrustsPayRec, which the insert never set.
  EXPECT_EQ(rs.field("ProvTaxPaidTrusts1").toDouble(), 0);
  EXPECT_EQ(rs.field("IRP6ReceivedTrustsCHK1").toDouble(), 0);
  EXPECT_EQ(rs.field("RefundTrustsPayRec").toDouble(), 0);
  rs.moveNext();  // ProvTaxPaidTrusts1 of 0: left as it was
  EXPECT_EQ(rs.field("TrustsSARSOffice"), Value("JHB"));
  // Still null, because the reset writes nothing into this row.
  EXPECT_TRUE(rs.field("IT12TrustsSubmittedDate").isNull());
}

}  // namespace
