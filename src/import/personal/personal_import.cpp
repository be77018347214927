#include "import/personal/personal_import.h"

#include "builder/builder.h"
#include "common/texts.h"
#include "dao/dao.h"
#include "import/import_end.h"
#include "import/page_lock.h"
#include "import/personal/child_rows.h"
#include "import/personal/row_maps.h"
#include "import/prev_year.h"
#include "import/registry.h"
#include "masters/opens.h"
#include "masters/tidy_ups.h"
#include "ui/host.h"

namespace imports::personal {

namespace {

using Status = AssessmentImport::Status;

// Reads the selected client's records and their lump-sum values from last year's file.
Status readLastYear(const std::string& lastYearPath, double selected, std::vector<CarriedRecord>& records,
                    const common::ProgressReport& progress) {
  const RowMap& mainRow = SelectedAssessmentMainRow();
  const std::vector<std::string> columns = masters::CarriedColumns(mainRow);
  const std::string query =
      masters::MainRowQuery(mainRow, kLastYearMainTable, "[DCLNO] = ? AND [MPERSDECEASED] = 0 ORDER BY [DCLNO]");

  std::optional<dao::Database> lastYear = masters::openMasterIfThere(lastYearPath);  // closed when it goes
  if (!lastYear) return Status::FileNotFound;
  dao::Recordset source = lastYear->openRecordset(query, dao::RecordsetType::Dynaset, {dao::Value::dbl(selected)});
  try {
    source.moveLast();
  } catch (const dao::Error& e) {
    // No record: the client is not in last year's table, or is marked deceased there.
    if (e.number() != dao::err::NoCurrentRecord) throw;
    return Status::NothingToImport;
  }
  dao::Recordset lumpSums = lastYear->openRecordset(kLumpSumTable, dao::RecordsetType::Table);
  lumpSums.setIndex(kLumpSumClientIndex);

  const auto count = static_cast<std::int32_t>(source.recordCount());
  progress.start(count);
  source.moveFirst();
  records.assign(static_cast<std::size_t>(count), CarriedRecord());
  for (CarriedRecord& record : records) {
    masters::ReadCarried(source, columns, record);
    ReadLumpSumValues(lumpSums, record.get("DCLNO"), dao::Value::integer(1), record);
    source.moveNext();
    progress.advance();
  }
  lastYear->close();
  return Status::Done;
}

struct Written {
  Numbering numbering = Numbering::Keep;
  double lastNewNumber = 0;  // append numbering: the number of the last record written
};

// Writes the main and lump-sum rows of every record into this year's master database.
Written writeThisYear(const std::string& personalPath, const std::vector<CarriedRecord>& records,
                      const common::ProgressReport& progress) {
  dao::Database master = masters::openMaster(personalPath);
  dao::Recordset mainRows = master.openRecordset(kMainTable, dao::RecordsetType::Table);
  dao::Recordset lumpSumRows = master.openRecordset(kLumpSumTable, dao::RecordsetType::Table);

  // The numbering: keep last year's numbers when this year's table is empty, otherwise
  // number on from its highest client number.
  Written w;
  mainRows.setIndex(kMainClientIndex);
  try {
    mainRows.moveLast();
    w.numbering = Numbering::Append;
    w.lastNewNumber = mainRows.field("DCLNO").toDouble();
  } catch (const dao::Error& e) {
    if (e.number() != dao::err::NoCurrentRecord) throw;
    w.numbering = Numbering::Keep;
  }

  for (const CarriedRecord& record : records) {
    if (w.numbering == Numbering::Append) w.lastNewNumber += 1;
    const dao::Value newNumber = dao::Value::dbl(w.lastNewNumber);
    masters::WriteRow(mainRows, SelectedAssessmentMainRow(), record, w.numbering, newNumber);
    masters::WriteRow(lumpSumRows, LumpSumRow(), record, w.numbering, newNumber);
    progress.advance();
  }
  master.close();
  return w;
}

void run(common::SysAdminForm& form) {
  EmptyPersonalStaging(form.paths.personalStaging);
  if (form.AssessmentSelected == common::Selection::None) {
    form.lstPrevYear.setFocus();
    return;
  }
  PrevYearPageLock pageLock(form);

  const AssessmentImport done = CarrySelectedAssessmentForward(form.PrevDBPath, form.paths.personal,
                                                               SelectedPrevYearClientNo(form),
                                                               common::ProgressDisplayOf(form));
  PresentImportEnd(form, done.status, {kPrevFileNotFoundText, kPrevDatabaseEmptyText, kLockFieldsNotTidiedText},
                   done.lockFields, done.rowsLeftOut);
}

}  // namespace

AssessmentImport CarrySelectedAssessmentForward(const std::string& lastYearPath, const std::string& personalPath,
                                                double selected, const common::ProgressReport& progress) {
  AssessmentImport done;
  std::vector<CarriedRecord> records;
  done.status = readLastYear(lastYearPath, selected, records, progress);
  if (done.status != Status::Done) return done;

  const Written w = writeThisYear(personalPath, records, progress);
  done.recordsWritten = records.size();
  const bool append = w.numbering == Numbering::Append;
  done.clientNumber = append ? w.lastNewNumber : selected;

  done.rowsLeftOut = CopyChildRows(lastYearPath, personalPath, selected,
                                   append ? std::optional<double>(w.lastNewNumber) : std::nullopt);
  masters::PurgeSoldCGTAssets(personalPath, {done.clientNumber});
  done.lockFields = masters::NormaliseLockFields(personalPath, kMainTable);
  return done;
}

void ImportSelectedPersonalAssessment(common::SysAdminForm& form) {
  try {
    run(form);
  } catch (const dao::Error& e) {
    common::ReportDataError(form.host, e);
  }
}

void EmptyPersonalStaging(const std::string& stagingPath) {
  builder::MakeTemp_Personal_DB(stagingPath);
  masters::EmptyTables(stagingPath, StagingTables());
}

std::vector<common::RowsLeftOut> CopyChildRows(const std::string& lastYearPath, const std::string& personalPath,
                                               double selectionNumber, std::optional<double> newNumber) {
  return masters::CopyChildRows(lastYearPath, personalPath, ChildTables(), ClientKey(), masters::ChildSource::LastYear,
                                selectionNumber, newNumber);
}

void RegisterPersonalImports() {
  RegisterImport(ImportButton::SelectedAssessment, common::PrevYearImport::Personal, ImportSelectedPersonalAssessment);
}

}  // namespace imports::personal
