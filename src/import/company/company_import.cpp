#include "import/company/company_import.h"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "builder/builder.h"
#include "common/data_errors.h"
#include "import/registry.h"
#include "masters/opens.h"
#include "masters/sql.h"

namespace imports::company {

namespace {

using Status = CompanyImport::Status;

// The companies are read in the order of their client numbers (then as stored), so that
// append numbering follows last year's order; from the file attached as `alias` ("main"
// for the file itself).
std::string previousYearQuery(const CompanySelection& selection, const std::string& alias) {
  const std::string client = std::string("[") + kClientColumn + "]";
  return masters::MainRowQuery(CompanyCarryForwardRow(), kCompanyTable,
                               client + (selection.wholeDatabase ? " > 0" : " = ?") + " ORDER BY " + client + ", rowid",
                               alias);
}

// The selection's parameters: the selected company's number, or none for the whole database.
std::vector<dao::Value> selectionParams(const CompanySelection& selection) {
  if (selection.wholeDatabase) return {};
  return {selection.clientNumber};
}

// How many companies the selection carries of last year's CompanyDetails in the file
// attached to `db` as `alias` ("main" for the file itself).
std::int32_t countCompanies(dao::Database& db, const std::string& alias, const CompanySelection& selection) {
  const std::string client = std::string("[") + kClientColumn + "]";
  return static_cast<std::int32_t>(
      db.openRecordset("SELECT count(*) FROM " + masters::Qualified(alias, kCompanyTable) +
                           " WHERE " + masters::ClientNumberIsNoText(client) + " AND " + client +
                           (selection.wholeDatabase ? " > 0" : " = ?"),
                       dao::RecordsetType::Snapshot, selectionParams(selection))
          .field(0)
          .toLong());
}

// Reads the selected companies of the file attached to `db` as `alias` into `companies`,
// one record per company with its 65 carried columns and the financial year-end already
// moved a year on, in the order of their client numbers (progress advanced for each). A
// company whose year-end is a value the row writer refuses (masters::IsRefusedValue) is
// left out and counted in `refused`. NothingToImport when there is no such company.
Status loadCompanies(dao::Database& db, const std::string& alias, const CompanySelection& selection,
                     const common::ProgressReport& progress, std::vector<CarriedRecord>& companies,
                     std::int64_t& refused) {
  const std::vector<std::string> columns = masters::CarriedColumns(CompanyCarryForwardRow());
  dao::Recordset source =
      db.openRecordset(previousYearQuery(selection, alias), dao::RecordsetType::ForwardOnly, selectionParams(selection));
  // Every record holds the same names: one list, shared; read a row at a time.
  const CarriedRecord blank(columns);
  const int yearEnd = blank.slot(kYearEndColumn);
  companies.clear();
  masters::CarriedReader reader(source, columns);
  for (; !source.eof(); source.moveNext()) {
    CarriedRecord& company = companies.emplace_back(blank);
    reader.read(company);
    try {
      company.setAt(yearEnd, FinancialYearEndNextYear(company.at(yearEnd)));
    } catch (const dao::Error& e) {
      if (!masters::IsRefusedValue(e)) throw;
      companies.pop_back();
      ++refused;
    }
    progress.advance();
  }
  source.close();
  return companies.empty() && refused == 0 ? Status::NothingToImport : Status::Done;
}

// The financial year-end moved a year on in the statement's terms, as
// FinancialYearEndNextYear moves it: the day one year on (a 29 February becoming the
// 28th), the time of day kept, and a number that is no day left as it is.
std::string yearEndNextYearSql() {
  const std::string d = "[Last]." + masters::Bracketed(kYearEndColumn);
  const std::string day = "CAST(" + d + " AS INTEGER)";  // the whole part, towards 0
  // Day numbers count from 30 December 1899, Julian day 2415018.5.
  const std::string julian = "(" + day + " + 2415018.5)";
  const std::string next = "(CASE WHEN strftime('%m-%d', " + julian + ") = '02-29' THEN julianday(" + julian +
                           ", '-1 day', '+1 year') ELSE julianday(" + julian + ", '+1 year') END - 2415018.5)";
  const std::string time = "abs(" + d + " - " + day + ")";
  return "CASE WHEN " + d + " >= " + dao::formatNumber(dao::dateSerial(100, 1, 1)) + " AND " + d + " < " +
         dao::formatNumber(dao::dateSerial(9999, 12, 31) + 1) + " THEN CASE WHEN " + next + " < 0 THEN " + next +
         " - " + time + " ELSE " + next + " + " + time + " END ELSE " + d + " END";
}

// The companies of the whole database, written by one statement on this year's master
// with last year's file attached (as masters::kLastYearAlias), when their year-ends allow
// it: each a number (or none) and none in the last year the statement's dates reach,
// whose next year they do not. Otherwise false, and nothing written.
bool insertWholeDatabase(dao::Database& master, Numbering numbering, double highest) {
  const std::string d = masters::Bracketed(kYearEndColumn);
  const std::string table = masters::Bracketed(masters::kLastYearAlias) + "." + masters::Bracketed(kCompanyTable);
  const bool outOfReach =
      !master
           .openRecordset("SELECT 1 FROM " + table + " WHERE " + masters::ClientNumberIsNoText(table + ".[CDCLNO]") +
                              " AND [CDCLNO] > 0 AND (typeof(" + d +
                              ") NOT IN ('integer', 'real', 'null') OR (" + d + " >= " +
                              dao::formatNumber(dao::dateSerial(9999, 1, 1)) + " AND " + d + " < " +
                              dao::formatNumber(dao::dateSerial(9999, 12, 31) + 1) + ")) LIMIT 1",
                          dao::RecordsetType::Snapshot)
           .eof();
  if (outOfReach) return false;
  masters::MainRowSource source{masters::kLastYearAlias, kCompanyTable, "[Last].[CDCLNO] > 0",
                                "[Last].[CDCLNO], [Last].rowid"};
  source.expressions[kYearEndColumn] = yearEndNextYearSql();
  return masters::InsertWholeRows(
      master, {masters::MainRowInsert(master, CompanyCarryForwardRow(), kCompanyTable, source, numbering, highest)});
}

// Writes the selected companies into CompanyDetails of the open master: keep numbering
// when the table is empty, otherwise numbers on from its highest client number. The whole
// database goes in by one statement where the rows and the numbers allow it (see
// insertWholeDatabase, masters::NumbersAsWritten),
// reading no company into memory; otherwise, and for one company, the companies are read
// (loadCompanies) and written by one row writer, which meets each refusal as
// it reports it: a company holding a value its field refuses (masters::WriteRowsTogether) is
// left out, spends no number, and is counted among the rows left out; any other failure
// of its row stops the run. `count` is the
// number of companies selected.
void writeCompanies(dao::Database& master, const CompanySelection& selection, std::int32_t count,
                    const common::ProgressReport& progress, CompanyImport& done) {
  dao::Recordset rows = master.openRecordset(kCompanyTable, dao::RecordsetType::Table);
  double highest = 0;
  done.numbering = masters::ChooseNumbering(rows, kClientIndex, kClientColumn, highest);
  // The bar follows the rows the statement writes and those the lock fields take.
  if (selection.wholeDatabase) progress.expect(2 * static_cast<std::uint64_t>(count));
  if (selection.wholeDatabase && masters::NumbersAsWritten(done.numbering, highest) &&
      insertWholeDatabase(master, done.numbering, highest)) {
    rows.close();
    done.companiesWritten = count;
    // Each company read and written, as the row writer's run reports them.
    for (std::int32_t i = 0; i < 2 * count; ++i) progress.advance();
    return;
  }
  std::vector<CarriedRecord> companies;
  std::int64_t refused = 0;
  if (loadCompanies(master, masters::kLastYearAlias, selection, progress, companies, refused) != Status::Done)
    throw dao::Error(dao::err::FileNotFound, "Last year's company database could not be read a second time.");
  masters::RowWriter writer(rows, CompanyCarryForwardRow());
  for (const CarriedRecord& company : companies) {
    if (masters::WriteRowsTogether({&writer}, company, done.numbering, dao::Value::dbl(highest + done.companiesWritten + 1))) {
      ++done.companiesWritten;
    } else {
      ++refused;
    }
    progress.advance();
  }
  rows.close();
  if (refused > 0) done.rowsLeftOut.push_back({kCompanyTable, refused});
}

// Builds or brings up to date the company staging database, which a company run leaves
// unused otherwise. It is scratch: a file that is no database is built again.
void readyStaging(const std::string& path) {
  try {
    builder::MakeTemp_Company_DB(path);
    return;
  } catch (const dao::Error& e) {
    if (e.number() != dao::err::NotADatabase) throw;
  }
  std::error_code ignored;  // a file that stays makes the build below fail, which is reported
  std::filesystem::remove(path, ignored);
  builder::MakeTemp_Company_DB(path);
}

// The client number of the selected row of lstPrevYear as a number; Null when the row
// holds none (or one that is not a number), so that it selects no company.
dao::Value selectedClientNumber(const common::SysAdminForm& form) {
  const auto row = static_cast<std::size_t>(form.lstPrevYear.listIndex());
  if (row >= form.PrevYearRows.size() || form.PrevYearRows[row].clientNo.isNull()) return {};
  try {
    return dao::Value::dbl(form.PrevYearRows[row].clientNo.toDouble());
  } catch (const dao::Error&) {
    return {};
  }
}

void run(common::SysAdminForm& form, const CompanySelection& selection) {
  CompanyImport done;
  common::RunJobWork(form, [&done, &selection, lastYear = form.PrevCompanyDBPath,
                            paths = form.paths](const common::ProgressReport& progress) {
    readyStaging(paths.companyStaging);
    done = CarryCompaniesForward(lastYear, paths.company, selection, progress);
  });
  PresentImportEnd(form, done.status, {kPrevCompanyNotFoundText, kPrevCompanyEmptyText, kCompanyLockFieldsNotTidiedText},
                   done.lockFields, {done.companiesWritten, "company", "companies", "company database"}, done.rowsLeftOut,
                   selection.wholeDatabase ? common::ImportScope::WholeDatabase : common::ImportScope::Assessment);
}

void runReportingFailures(common::SysAdminForm& form, const CompanySelection& selection) {
  try {
    run(form, selection);
  } catch (const dao::Error& e) {
    // The layer closed and the failure told on the host's worker (the report looks at the
    // files the error names), its box on the window's thread.
    form.host.runWork([&] {
      dao::Workspace::defaultWorkspace().close();
      if (common::ReportIfHeldElsewhere(form.host, e)) return;
      form.host.msgBox(e.writtenAnyway() || e.savedNotKnown()
                           ? ImportStoppedText("The import", "", e, "company database", form.paths)
                           : common::DataErrorText(e, form.paths) + "\r\n" + kCompanyLeftAsItWasText,
                       ui::vbExclamation, common::kDataErrorTitle);
    });
  }
}

}  // namespace

CompanyImport CarryCompaniesForward(const std::string& lastYearPath, const std::string& companyPath,
                                    const CompanySelection& selection, const common::ProgressReport& progress) {
  CompanyImport done;
  std::int32_t count = 0;
  // Looked at on an open of its own, so that a run with nothing to do touches no file of
  // this year.
  done.status = CountPreviousYearCompanies(lastYearPath, selection, count);
  if (done.status != Status::Done) return done;

  dao::Database master = masters::openMaster(companyPath);
  dao::Transaction transaction(master);
  // Last year's file is attached inside the transaction before the first read of it, and
  // every step reads it there: the transaction holds it from that read to the commit, so
  // that every company carried comes from the same state of the file.
  const dao::Attachment lastYear = master.attach(lastYearPath, masters::kLastYearAlias, dao::OpenMode::Source);
  count = countCompanies(master, masters::kLastYearAlias, selection);
  masters::RefuseRepeatedClientNumbers(master, masters::kLastYearAlias, kCompanyTable, kClientColumn,
                                       std::string("[") + kClientColumn + (selection.wholeDatabase ? "] > 0" : "] = ?"),
                                       selectionParams(selection), lastYearPath);
  // Emptied since it was looked at: nothing is written, the transaction rolls back.
  if (count == 0) return {Status::NothingToImport};
  progress.start(count);
  // The steps of the whole database's records are shown once its lock fields are done, so
  // that until then the bar follows the rows its statements work.
  common::HeldSteps steps(progress, selection.wholeDatabase);
  writeCompanies(master, selection, count, steps.report(), done);
  // Last year's companies whose number is text were not read: they are left out.
  if (selection.wholeDatabase)
    common::AddRowsLeftOut(done.rowsLeftOut,
                           masters::MainRowsWithTextClientNumber(master, masters::kLastYearAlias, kCompanyTable,
                                                                 kClientColumn, {}, kCompanyTable));
  done.lockFields = masters::NormaliseLockFields(master, kCompanyTable);
  steps.release();
  transaction.commit();
  master.close();
  return done;
}

CompanyImport::Status CountPreviousYearCompanies(const std::string& lastYearPath, const CompanySelection& selection,
                                                 std::int32_t& count) {
  std::optional<dao::Database> lastYear = masters::openMasterIfThere(lastYearPath, masters::Access::Source);  // closed when it goes
  if (!lastYear) return Status::FileNotFound;
  count = countCompanies(*lastYear, "main", selection);
  lastYear->close();
  return count == 0 ? Status::NothingToImport : Status::Done;
}

void ImportSelectedCompanyAssessment(common::SysAdminForm& form) {
  // Only a row selected in the list as it stands now names a company.
  if (form.AssessmentSelected == common::Selection::None || form.lstPrevYear.listIndex() < 0) {
    form.lstPrevYear.setFocus();
    return;
  }
  runReportingFailures(form, {false, selectedClientNumber(form)});
}

void ImportWholeCompanyDatabase(common::SysAdminForm& form) { runReportingFailures(form, {true, {}}); }

void RegisterCompanyImports() {
  RegisterImport(ImportButton::SelectedAssessment, common::PrevYearImport::Company, ImportSelectedCompanyAssessment);
  RegisterImport(ImportButton::CompleteDatabase, common::PrevYearImport::Company, ImportWholeCompanyDatabase);
}

}  // namespace imports::company
