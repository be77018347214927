#include "import/personal/personal_import.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include "builder/builder.h"
#include "common/texts.h"
#include "dao/dao.h"
#include "import/import_end.h"
#include "import/personal/child_rows.h"
#include "import/personal/row_maps.h"
#include "import/personal/whole_import.h"
#include "import/prev_year.h"
#include "import/registry.h"
#include "masters/opens.h"
#include "masters/sql.h"
#include "masters/tidy_ups.h"
#include "ui/host.h"

namespace imports::personal {

namespace {

using Status = AssessmentImport::Status;
using Phase = PersonalImportPhase;

// The selected client, of last year's main table.
constexpr const char* kSelected = "[DCLNO] = ?";

// The query on last year's main table for the selected client (as `alias`, when given),
// not marked deceased; with `unreadableMarks`, also where its mark is neither Yes nor No
// (such a record is counted as left out, never carried).
std::string selectedClientQuery(const std::string& alias = {}, bool unreadableMarks = false) {
  return masters::MainRowQuery(SelectedAssessmentMainRow(), kLastYearMainTable,
                               std::string(kSelected) + " AND ([MPERSDECEASED] = 0" +
                                   (unreadableMarks ? " OR " + DeceasedMarkIsNoYesOrNo() : std::string()) +
                                   ") ORDER BY [DCLNO]",
                               alias);
}

// Reads the selected client's records and their lump-sum values from last year's file,
// attached to `master` as masters::kLastYearAlias, inside the transaction that writes
// them; its records whose deceased mark is neither Yes nor No go to `unread`, counted
// with their rows. NothingToImport when the client is not there, or is marked deceased.
Status readLastYear(dao::Database& master, double selected, std::vector<CarriedRecord>& records,
                    std::vector<common::RowsLeftOut>& unread, const common::ProgressReport& progress) {
  const std::vector<std::string> columns = masters::CarriedColumns(SelectedAssessmentMainRow());
  dao::Recordset source = master.openRecordset(selectedClientQuery(masters::kLastYearAlias),
                                               dao::RecordsetType::Dynaset, {dao::Value::dbl(selected)});
  unread = RowsOfUnreadableMarks(master, kSelected, {dao::Value::dbl(selected)});
  if (source.eof()) return unread.empty() ? Status::NothingToImport : Status::Done;
  source.moveLast();
  const auto count = static_cast<std::int32_t>(source.recordCount());
  progress.start(count);
  source.moveFirst();
  records.assign(static_cast<std::size_t>(count), CarriedRecord());
  for (CarriedRecord& record : records) {
    masters::ReadCarried(source, columns, record);
    ReadLumpSumValues(master, record.get("DCLNO"), dao::Value::integer(1), record, masters::kLastYearAlias);
    source.moveNext();
    progress.advance();
  }
  return Status::Done;
}

void run(common::SysAdminForm& form) {
  common::RunJobWork(form, [staging = form.paths.personalStaging](const common::ProgressReport&) {
    InPersonalPhase(Phase::Staging, [&] { EmptyPersonalStaging(staging); });
  });
  if (form.AssessmentSelected == common::Selection::None) {
    form.lstPrevYear.setFocus();
    return;
  }
  AssessmentImport done;
  common::RunJobWork(form, [&done, lastYear = form.PrevDBPath, personal = form.paths.personal,
                            selected = SelectedPrevYearClientNo(form)](const common::ProgressReport& progress) {
    done = CarrySelectedAssessmentForward(lastYear, personal, selected, progress);
  });
  ReportPersonalImportEnd(form, done.status, done.recordsWritten, done.rowsLeftOut, common::ImportScope::Assessment,
                          done.lockFields,
                          kLockFieldsNotTidiedText);
}

}  // namespace

AssessmentImport CarrySelectedAssessmentForward(const std::string& lastYearPath, const std::string& personalPath,
                                                double selected, const common::ProgressReport& progress) {
  AssessmentImport done;
  // Last year's file is opened once, before this year's master: where it is missing or
  // lacks the client the run ends there. The open is held to the end, so that the
  // attachment below reads the file through it (a file read from a private copy is
  // copied once).
  dao::Database lastYear;  // closed on every way out, when it goes
  done.status = InPersonalPhase(Phase::Load, [&] {
    dao::Recordset found;
    return OpenLastYearQuery(lastYearPath, selectedClientQuery({}, true), {dao::Value::dbl(selected)}, lastYear,
                             found, dao::RecordsetType::ForwardOnly);
  });
  if (done.status != Status::Done) return done;

  // The assessment is written whole or not at all: its rows, its child rows and the
  // tidy-ups of this year's master are one transaction. Last year's file is attached to
  // it and read only through it, so that every row carried comes from one state of the
  // file: the transaction keeps it from the first read to the commit.
  dao::Database master;  // closed on every way out, when it goes (rolling back what is not committed)
  std::optional<dao::Transaction> whole;
  dao::Attachment attached;
  std::vector<CarriedRecord> records;
  std::vector<common::RowsLeftOut> unread;
  done.status = InPersonalPhase(Phase::Load, [&] {
    master = masters::openMaster(personalPath);
    whole.emplace(master);
    attached = master.attach(lastYearPath, masters::kLastYearAlias, dao::OpenMode::Source);
    masters::RefuseRepeatedClientNumbers(master, masters::kLastYearAlias, kLastYearMainTable, "DCLNO",
                                         std::string(kSelected) + " AND [MPERSDECEASED] = 0", {dao::Value::dbl(selected)},
                                         lastYearPath);
    return readLastYear(master, selected, records, unread, progress);
  });
  if (done.status != Status::Done) return done;  // nothing was written: the transaction rolls back

  const RowsWritten w = InPersonalPhase(
      Phase::WriteLoop, [&] { return WriteMainAndLumpSumRows(master, records, SelectedAssessmentMainRow(), progress); });
  done.recordsWritten = w.clientNumbers.size();
  const bool append = w.numbering == Numbering::Append;
  done.clientNumber = append && !w.clientNumbers.empty() ? w.clientNumbers.back() : selected;

  // A client none of whose main rows was written is not carried: nor are its child rows,
  // which are counted among the rows left out.
  done.rowsLeftOut = InPersonalPhase(Phase::DirectCopy, [&] {
    const masters::ClientsLeftOut refused(master, w.refused, w.oldNumbers);
    return masters::CopyAttachedChildRows(master, masters::kLastYearAlias, ChildTables(), refused.leftOutOf(ClientKey()),
                                          masters::ChildSource::LastYear, selected,
                                          append ? std::optional<double>(done.clientNumber) : std::nullopt);
  });
  if (!w.clientNumbers.empty())
    InPersonalPhase(Phase::TidyUp, [&] { masters::PurgeSoldCGTAssets(master, {done.clientNumber}); });
  // A record whose deceased mark is neither Yes nor No was not read: it is left out.
  common::AddRowsLeftOut(unread, done.rowsLeftOut);  // the main table first
  done.rowsLeftOut = std::move(unread);
  AddMainRowsRefused(done.rowsLeftOut, w);
  done.lockFields = InPersonalPhase(Phase::LockFields, [&] { return masters::NormaliseLockFields(master, kMainTable); });
  InPersonalPhase(Phase::Commit, [&] {
    whole->commit();
    master.close();
  });
  return done;
}

const char* PersonalImportPhaseText(PersonalImportPhase phase) {
  switch (phase) {
    case Phase::Staging: return "preparing the staging database";
    case Phase::Load: return "reading last year's database";
    case Phase::WriteLoop: return "writing the main and lump-sum rows";
    case Phase::DirectCopy: return "copying the child rows into this year's database";
    case Phase::StagingCopy: return "copying the child rows into the staging database";
    case Phase::FinalCopy: return "copying the renumbered child rows into this year's database";
    case Phase::TidyUp: return "removing the sold capital-gains assets";
    case Phase::LockFields: return "tidying the lock fields";
    case Phase::Commit: return "saving this year's database";
  }
  return "importing";
}

void ReportPersonalImportStopped(common::SysAdminForm& form, const std::string& run, const PersonalImportFailure& f) {
  ReportImportStopped(form, run, PersonalImportPhaseText(f.phase()), f, "database");
}

RowsWritten WriteMainAndLumpSumRows(dao::Database& master, const std::vector<CarriedRecord>& records,
                                    const RowMap& mainRow, const common::ProgressReport& progress) {
  dao::Recordset mainRows = master.openRecordset(kMainTable, dao::RecordsetType::Table);
  dao::Recordset lumpSumRows = master.openRecordset(kLumpSumTable, dao::RecordsetType::Table);

  // The numbering: keep last year's numbers when this year's table is empty, otherwise
  // number on from its highest client number.
  RowsWritten w;
  double lastNumber = 0;
  w.numbering = masters::ChooseNumbering(mainRows, kMainClientIndex, "DCLNO", lastNumber);

  w.clientNumbers.reserve(records.size());
  masters::RowWriter mainWriter(mainRows, mainRow);
  masters::RowWriter lumpSumWriter(lumpSumRows, LumpSumRow());
  const bool append = w.numbering == Numbering::Append;
  for (const CarriedRecord& record : records) {
    const double old = record.get("DCLNO").toDouble();
    const double number = append ? lastNumber + 1 : old;
    // A client's main and lump-sum rows go in together or not at all: a value either
    // refuses leaves the client out.
    const dao::Value newNumber = dao::Value::dbl(number);
    if (!masters::WriteRowsTogether({&mainWriter, &lumpSumWriter}, record, w.numbering, newNumber)) {
      w.refused.push_back(old);
      progress.advance();
      continue;
    }
    lastNumber = append ? number : lastNumber;
    w.clientNumbers.push_back(number);
    w.oldNumbers.push_back(old);
    progress.advance();
  }
  mainRows.close();
  lumpSumRows.close();
  return w;
}

std::string DeceasedMarkIsNoYesOrNo(const std::string& as) {
  return "typeof(" + (as.empty() ? std::string() : as + ".") + "[MPERSDECEASED]) IN ('text', 'blob')";
}

std::vector<common::RowsLeftOut> RowsOfUnreadableMarks(dao::Database& master, const std::string& selected,
                                                       const std::vector<dao::Value>& params) {
  const std::string main = masters::Qualified(masters::kLastYearAlias, kLastYearMainTable);
  const std::string marked = "SELECT [DCLNO] FROM " + main + " WHERE " + masters::ClientNumberIsNoText("[DCLNO]") +
                             " AND (" + selected + ") AND " + DeceasedMarkIsNoYesOrNo();
  auto count = [&](const std::string& sql, const std::vector<dao::Value>& bound) {
    return master.openRecordset(sql, dao::RecordsetType::Snapshot, bound).field(0).toLong();
  };
  std::vector<common::RowsLeftOut> leftOut;
  const std::int64_t clients = count("SELECT count(*) FROM (" + marked + ")", params);
  if (clients == 0) return leftOut;
  leftOut.push_back({kMainTable, clients});
  std::vector<dao::Value> twice = params;
  twice.insert(twice.end(), params.begin(), params.end());
  for (const masters::ChildTable& t : ChildTables()) {
    const std::int64_t rows =
        count("SELECT count(*) FROM " + masters::Qualified(masters::kLastYearAlias, t.lastYearSource) +
                  " AS [Child] WHERE [Child].[DCLNO] IN (" + marked + ") AND [Child].[DCLNO] NOT IN (SELECT [DCLNO] FROM " +
                  main + " WHERE (" + selected + ") AND [MPERSDECEASED] = 0)",
              twice);
    if (rows > 0) leftOut.push_back({t.target, rows});
  }
  return leftOut;
}

void AddMainRowsRefused(std::vector<common::RowsLeftOut>& rowsLeftOut, const RowsWritten& w) {
  common::PutRowsLeftOutFirst(rowsLeftOut, kMainTable, static_cast<std::int64_t>(w.refused.size()));
}

ImportStatus OpenLastYearQuery(const std::string& lastYearPath, const std::string& query,
                               const std::vector<dao::Value>& params, dao::Database& lastYear,
                               dao::Recordset& source, dao::RecordsetType type) {
  try {
    lastYear = masters::openMaster(lastYearPath, masters::Access::Source);
  } catch (const dao::Error& e) {
    if (e.number() != dao::err::FileNotFound) throw;
    return ImportStatus::FileNotFound;
  }
  source = lastYear.openRecordset(query, type, params);
  if (type == dao::RecordsetType::ForwardOnly) return source.eof() ? ImportStatus::NothingToImport : ImportStatus::Done;
  try {
    source.moveLast();
  } catch (const dao::Error& e) {
    if (e.number() != dao::err::NoCurrentRecord) throw;
    return ImportStatus::NothingToImport;
  }
  return ImportStatus::Done;
}

void ReportPersonalImportEnd(common::SysAdminForm& form, ImportStatus status, std::size_t clientsWritten,
                             const std::vector<common::RowsLeftOut>& rowsLeftOut, common::ImportScope scope,
                             const masters::LockFieldsResult& lockFields, const char* lockFieldsNotTidiedText) {
  PresentImportEnd(form, status, {kPrevFileNotFoundText, kPrevDatabaseEmptyText, lockFieldsNotTidiedText}, lockFields,
                   {.count = static_cast<std::int64_t>(clientsWritten)}, rowsLeftOut, scope);
}

void ImportSelectedPersonalAssessment(common::SysAdminForm& form) {
  try {
    run(form);
  } catch (const PersonalImportFailure& f) {
    // As the whole import says it: the step that failed and that the master was left as it
    // was; or, for a commit that reported an error after the assessment was saved all the
    // same, that the import is done (importing again would put the client in twice), or,
    // where that is not known, what to look at first.
    ReportPersonalImportStopped(form, "The import of the assessment", f);
  } catch (const dao::Error& e) {
    form.host.runWork([&] { common::ReportDataError(form.host, e, form.paths); });
  }
}

namespace {

void removeStaging(const std::string& stagingPath) {
  std::error_code ignored;
  std::filesystem::remove(stagingPath + "-journal", ignored);
  std::filesystem::remove(stagingPath, ignored);
}

}  // namespace

void EmptyPersonalStaging(const std::string& stagingPath) {
  auto buildAndEmpty = [&] {
    // A file there is kept open from its build to its emptying, so that both go through one
    // connection and its list of tables is read once. A file made just now holds no rows: it
    // is not opened a second time to be emptied.
    std::optional<dao::Database> there = masters::openMasterIfThere(stagingPath);
    std::error_code ec;
    const bool wasThere = there || std::filesystem::exists(stagingPath, ec);
    builder::StagingBuild built = builder::BuildTemp_Personal_DB(stagingPath);
    if (!wasThere && !built.complete && built.failure) {
      // A file this build began whose build failed (a write the drive or share refused) is
      // told by that failure, not by what a read of the half-written file would say, and
      // goes: the next import makes it again.
      removeStaging(stagingPath);
      // The file is gone: whether its making reached the disk is no matter any longer.
      std::string description = built.failure->description();
      if (const std::size_t at = description.find(" Whether the change was saved"); at != std::string::npos)
        description.erase(at);
      throw dao::Error(built.failure->number(), description, built.failure->path());
    }
    if (!(built.madeNow && built.complete)) masters::EmptyTables(stagingPath, StagingTables());
  };
  try {
    buildAndEmpty();
  } catch (const dao::Error& e) {
    // The staging database is scratch: one that cannot be read (a file of no bytes, a
    // damaged one) is made again.
    if (e.number() != dao::err::NotADatabase && e.number() != dao::err::CannotRepair) throw;
    removeStaging(stagingPath);
    buildAndEmpty();
  }
}

void RegisterPersonalImports() {
  RegisterImport(ImportButton::SelectedAssessment, common::PrevYearImport::Personal, ImportSelectedPersonalAssessment);
  RegisterImport(ImportButton::CompleteDatabase, common::PrevYearImport::Personal, ImportWholePersonalDatabase);
}

}  // namespace imports::personal
