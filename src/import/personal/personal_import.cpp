#include "import/personal/personal_import.h"

#include "builder/builder.h"
#include "common/data_errors.h"
#include "common/progress.h"
#include "common/texts.h"
#include "dao/dao.h"
#include "import/dispatch.h"
#include "import/lock_fields.h"
#include "import/page_lock.h"
#include "import/personal/child_rows.h"
#include "import/personal/row_maps.h"
#include "import/prev_year.h"
#include "import/tidy_ups.h"
#include "ui/host.h"

namespace imports::personal {

namespace {

// The alias this year's file is attached under while a child-row statement runs.
constexpr const char* kTargetAlias = "ThisYear";

void showMessage(common::SysAdminForm& form, const std::string& text, const std::string& title) {
  form.host.msgBox(text, ui::vbOKOnly, title);
}

// Reads the selected client's records and their lump-sum values from last year's file.
// Returns false when the run ends here with its message (file not found, nothing to import).
bool readLastYear(common::SysAdminForm& form, double selected, std::vector<CarriedRecord>& records,
                  common::ProgressRun& progress) {
  const RowMap& mainRow = SelectedAssessmentMainRow();
  const std::vector<std::string> columns = CarriedColumns(mainRow);
  const std::string query = MainRowQuery(mainRow, "[DCLNO] = ? AND [MPERSDECEASED] = 0 ORDER BY [DCLNO]");

  dao::Database lastYear;  // closed on every way out, when it goes
  try {
    lastYear = dao::Workspace::defaultWorkspace().openDatabase(form.PrevDBPath);
  } catch (const dao::Error& e) {
    if (e.number() != dao::err::FileNotFound) throw;
    showMessage(form, kPrevFileNotFoundText, kPrevFileNotFoundTitle);
    return false;
  }
  dao::Recordset source = lastYear.openRecordset(query, dao::RecordsetType::Dynaset, {dao::Value::dbl(selected)});
  try {
    source.moveLast();
  } catch (const dao::Error& e) {
    // No record: the client is not in last year's table, or is marked deceased there.
    if (e.number() != dao::err::NoCurrentRecord) throw;
    showMessage(form, kPrevDatabaseEmptyText, common::ProgramTitle);
    return false;
  }
  dao::Recordset lumpSums = lastYear.openRecordset(kLumpSumTable, dao::RecordsetType::Table);
  lumpSums.setIndex(kLumpSumClientIndex);

  const auto count = static_cast<std::int32_t>(source.recordCount());
  progress = common::StartProgressDisplay(form, count);
  source.moveFirst();
  records.assign(static_cast<std::size_t>(count), CarriedRecord());
  for (CarriedRecord& record : records) {
    ReadCarried(source, columns, record);
    ReadLumpSumValues(lumpSums, record.get("DCLNO"), dao::Value::integer(1), record);
    source.moveNext();
    common::AdvanceProgressDisplay(form, progress);
  }
  lastYear.close();
  return true;
}

struct Written {
  Numbering numbering = Numbering::Keep;
  double lastNewNumber = 0;  // append numbering: the number of the last record written
};

// Writes the main and lump-sum rows of every record into this year's master database.
Written writeThisYear(common::SysAdminForm& form, const std::vector<CarriedRecord>& records,
                      common::ProgressRun& progress) {
  dao::Database master = dao::Workspace::defaultWorkspace().openDatabase(form.paths.personal);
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
    WriteRow(mainRows, SelectedAssessmentMainRow(), record, w.numbering, newNumber);
    WriteRow(lumpSumRows, LumpSumRow(), record, w.numbering, newNumber);
    common::AdvanceProgressDisplay(form, progress);
  }
  master.close();
  return w;
}

void run(common::SysAdminForm& form) {
  EmptyPersonalStaging(form);
  if (form.AssessmentSelected == 0) {
    form.lstPrevYear.setFocus();
    return;
  }
  PrevYearPageLock pageLock(form);

  const double selected = SelectedPrevYearClientNo(form);
  std::vector<CarriedRecord> records;
  common::ProgressRun progress;
  if (!readLastYear(form, selected, records, progress)) return;

  const Written w = writeThisYear(form, records, progress);
  const bool append = w.numbering == Numbering::Append;
  const double copyNumber = append ? w.lastNewNumber : selected;

  const std::vector<common::RowsLeftOut> leftOut =
      CopyChildRows(form, selected, append ? std::optional<double>(w.lastNewNumber) : std::nullopt);
  PurgeSoldCGTAssets(form, {copyNumber});

  bool lockFieldsTidied = true;
  try {
    NormaliseLockFields(form, form.paths.personal, kMainTable);
  } catch (const dao::Error& e) {
    if (!common::IsHeldElsewhere(e)) throw;
    lockFieldsTidied = false;
  }
  dao::Workspace::defaultWorkspace().close();

  showMessage(form, kTransferCompletedText, common::ProgramTitle);
  common::ReportRowsLeftOut(form.host, leftOut);
  if (!lockFieldsTidied) form.host.msgBox(kLockFieldsNotTidiedText, ui::vbInformation, common::ProgramTitle);
}

}  // namespace

void ImportSelectedPersonalAssessment(common::SysAdminForm& form) {
  try {
    run(form);
  } catch (const dao::Error& e) {
    common::ReportDataError(form.host, e);
  }
}

void EmptyPersonalStaging(const common::SysAdminForm& form) {
  builder::MakeTemp_Personal_DB(form.paths.personalStaging);
  dao::Database staging = dao::Workspace::defaultWorkspace().openDatabase(form.paths.personalStaging);
  for (const std::string& table : StagingTables()) staging.execute("DELETE FROM [" + table + "]");
  staging.close();
}

std::vector<common::RowsLeftOut> CopyChildRows(const common::SysAdminForm& form, double selectionNumber,
                                               std::optional<double> newNumber) {
  std::vector<common::RowsLeftOut> leftOut;
  dao::Database lastYear = dao::Workspace::defaultWorkspace().openDatabase(form.PrevDBPath);
  for (const ChildTable& table : ChildTables()) {
    SqlStatement st = ChildInsert(table, ChildSource::LastYear, kTargetAlias, selectionNumber, newNumber);
    dao::ExecResult r = lastYear.executeInto(form.paths.personal, kTargetAlias, st.sql, st.params);
    if (r.rowsLeftOut > 0) leftOut.push_back({table.target, r.rowsLeftOut});
  }
  lastYear.close();
  return leftOut;
}

void RegisterPersonalImports() {
  RegisterImport(ImportButton::SelectedAssessment, "PI", ImportSelectedPersonalAssessment);
}

}  // namespace imports::personal
