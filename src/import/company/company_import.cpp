#include "import/company/company_import.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include "builder/builder.h"
#include "common/data_errors.h"
#include "import/page_lock.h"
#include "import/registry.h"
#include "masters/opens.h"

namespace imports::company {

namespace {

using Status = CompanyImport::Status;

// The companies are read in the order of their client numbers (then as stored), so that
// append numbering follows last year's order.
std::string previousYearQuery(const CompanySelection& selection) {
  const std::string client = std::string("[") + kClientColumn + "]";
  return masters::MainRowQuery(CompanyCarryForwardRow(), kCompanyTable,
                               client + (selection.wholeDatabase ? " > 0" : " = ?") + " ORDER BY " + client + ", rowid");
}

// Writes every company into CompanyDetails of the open master: keep numbering when the
// table is empty, otherwise numbers on from its highest client number.
void writeCompanies(dao::Database& master, const std::vector<CarriedRecord>& companies,
                    const common::ProgressReport& progress, CompanyImport& done) {
  dao::Recordset rows = master.openRecordset(kCompanyTable, dao::RecordsetType::Table);
  double highest = 0;
  done.numbering = masters::ChooseNumbering(rows, kClientIndex, kClientColumn, highest);
  for (const CarriedRecord& company : companies) {
    ++done.companiesWritten;
    WriteCompanyCarryForwardRecord(rows, company, done.numbering, highest + done.companiesWritten);
    progress.advance();
  }
  rows.close();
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
  PrevYearPageLock pageLock(form);
  readyStaging(form.paths.companyStaging);
  const CompanyImport done =
      CarryCompaniesForward(form.PrevCompanyDBPath, form.paths.company, selection, common::ProgressDisplayOf(form));
  PresentImportEnd(form, done.status, {kPrevCompanyNotFoundText, kPrevCompanyEmptyText, kCompanyLockFieldsNotTidiedText},
                   done.lockFields);
}

void runReportingFailures(common::SysAdminForm& form, const CompanySelection& selection) {
  try {
    run(form, selection);
  } catch (const dao::Error& e) {
    common::ReportDataError(form.host, e);
  }
}

}  // namespace

CompanyImport CarryCompaniesForward(const std::string& lastYearPath, const std::string& companyPath,
                                    const CompanySelection& selection, const common::ProgressReport& progress) {
  CompanyImport done;
  std::vector<CarriedRecord> companies;
  done.status = LoadPreviousYearCompanies(lastYearPath, selection, progress, companies);
  if (done.status != Status::Done) return done;

  dao::Database master = masters::openMaster(companyPath);
  dao::Transaction transaction(master);
  writeCompanies(master, companies, progress, done);
  done.lockFields = masters::NormaliseLockFields(companyPath, kCompanyTable);
  transaction.commit();
  master.close();
  return done;
}

CompanyImport::Status LoadPreviousYearCompanies(const std::string& lastYearPath, const CompanySelection& selection,
                                                const common::ProgressReport& progress,
                                                std::vector<CarriedRecord>& companies) {
  const std::vector<std::string> columns = masters::CarriedColumns(CompanyCarryForwardRow());
  std::optional<dao::Database> lastYear = masters::openMasterIfThere(lastYearPath);  // closed when it goes
  if (!lastYear) return Status::FileNotFound;
  std::vector<dao::Value> params;
  if (!selection.wholeDatabase) params.push_back(selection.clientNumber);
  dao::Recordset source = lastYear->openRecordset(previousYearQuery(selection), dao::RecordsetType::Dynaset, params);
  if (source.eof()) return Status::NothingToImport;
  source.moveLast();

  const auto count = static_cast<std::int32_t>(source.recordCount());
  progress.start(count);
  source.moveFirst();
  companies.assign(static_cast<std::size_t>(count), CarriedRecord());
  for (CarriedRecord& company : companies) {
    masters::ReadCarried(source, columns, company);
    company.set(kYearEndColumn, FinancialYearEndNextYear(company.get(kYearEndColumn)));
    source.moveNext();
    progress.advance();
  }
  source.close();
  lastYear->close();
  return Status::Done;
}

void WriteCompanyCarryForwardRecord(dao::Recordset& companyDetails, const CarriedRecord& company,
                                    Numbering numbering, double clientNumber) {
  masters::WriteRow(companyDetails, CompanyCarryForwardRow(), company, numbering, dao::Value::dbl(clientNumber));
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
