#include "import/personal/whole_import.h"

#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "common/data_errors.h"
#include "common/texts.h"
#include "import/phases.h"
#include "import/personal/child_rows.h"
#include "import/personal/personal_import.h"
#include "import/personal/row_maps.h"
#include "masters/opens.h"
#include "masters/sql.h"
#include "masters/tidy_ups.h"
#include "ui/host.h"

namespace imports::personal {

namespace {

using Phase = PersonalImportPhase;
using Status = WholeDatabaseImport::Status;

// The clients a whole import carries, of last year's main table (as `as`, when given):
// numbered above 0 and not marked deceased (and numbered by no text, which MainRowQuery
// and MainRowInsert add).
std::string eligible(const std::string& as = {}) {
  const std::string of = as.empty() ? "" : as + ".";
  return of + "[DCLNO] > 0 AND " + of + "[MPERSDECEASED] = 0";
}

// " FROM `table` WHERE " and the condition on its rows of the clients a whole import
// carries, numbered by no text among them.
std::string eligibleClients(const std::string& table) {
  return " FROM " + table + " WHERE " + masters::ClientNumberIsNoText("[DCLNO]") + " AND " + eligible();
}

// Whether last year's database is there and holds a client to carry, and how many: the
// progress display's scale. Nothing carried depends on the count: the rows are read
// afterwards, in the transaction that writes them. A file whose only clients numbered
// above 0 have a deceased mark that is neither Yes nor No has nothing to carry but is not
// empty: its clients are counted among the rows left out. The file stays open in `lastYear`.
Status countLastYear(const std::string& lastYearPath, dao::Database& lastYear, std::int32_t& count) {
  const std::string query = "SELECT count(*), (SELECT count(*) FROM " + masters::Bracketed(kLastYearMainTable) +
                            " WHERE " + masters::ClientNumberIsNoText("[DCLNO]") + " AND [DCLNO] > 0 AND " +
                            DeceasedMarkIsNoYesOrNo() + ")" + eligibleClients(masters::Bracketed(kLastYearMainTable));
  dao::Recordset counted;
  const Status found = OpenLastYearQuery(lastYearPath, query, {}, lastYear, counted, dao::RecordsetType::Snapshot);
  if (found != Status::Done) return found;
  count = static_cast<std::int32_t>(counted.field(0).toLong());
  return count == 0 && counted.field(1).toLong() == 0 ? Status::NothingToImport : Status::Done;
}

// The main and lump-sum rows of every eligible client as two statements on this year's
// master, last year's file attached as masters::kLastYearAlias: the rules of the two maps
// as expressions, each client's lump-sum values from the first lump-sum row of its number
// (a client without one gets noughts and a MaxNum of 0, as SetLumpSumValues gives it),
// the clients in the order loadLastYear reads them.
std::vector<masters::SqlStatement> wholeDatabaseInserts(dao::Database& master, masters::Numbering numbering,
                                                        double highest) {
  masters::MainRowSource clients{masters::kLastYearAlias, kLastYearMainTable, eligible("[Last]"),
                                 "[Last].[DCLNO], [Last].rowid"};
  masters::MainRowSource lumpSums = clients;
  lumpSums.joins = masters::FirstRowOfEachClient(masters::kLastYearAlias, kLumpSumTable, "DCLNO", "FirstLumpSum");
  const std::string none = "[FirstLumpSum].rowid IS NULL";
  lumpSums.expressions[kLumpSumKey] = "coalesce([FirstLumpSum].[DCLNO], [Last].[DCLNO])";
  lumpSums.expressions["MaxNum"] = "CASE WHEN " + none + " THEN 0 ELSE 1 END";
  for (const std::string& h : LumpSumHistoryColumns())
    lumpSums.expressions[h] = "CASE WHEN " + none + " THEN 0 ELSE [FirstLumpSum]." + masters::Bracketed(h) + " END";
  return {masters::MainRowInsert(master, WholeDatabaseMainRow(), kMainTable, clients, numbering, highest),
          masters::MainRowInsert(master, LumpSumRow(), kLumpSumTable, lumpSums, numbering, highest)};
}

// What the run's statements work, as the layer counts it: last year's main, lump-sum and
// child rows each written once (the child rows twice where they go through the staging
// database), the clients' numbers read back, and about as many rows again for the lock
// fields and the tidy-up.
void expectRows(dao::Database& master, std::int32_t clients, bool throughStaging,
                const common::ProgressReport& progress) {
  std::vector<std::string> children;
  for (const masters::ChildTable& t : ChildTables()) children.push_back(t.lastYearSource);
  const std::uint64_t childRows = masters::RowsIn(master, masters::kLastYearAlias, children);
  const auto n = static_cast<std::uint64_t>(clients);
  progress.expect(4 * n + (throughStaging ? 2 : 1) * childRows);
}

// Writes the main and lump-sum rows of every eligible client by the two statements of
// wholeDatabaseInserts, reading no client into memory, where this year's tables take
// every row so. Then last year's numbers of the clients written are read on the same
// connection, in the same transaction (so of the same rows), and progress advances once
// for each, as the read of its record (the caller advances for its write once its child
// rows are written). Nothing when a row would be left out,
// or a new number be other than the row writer's (masters::NumbersAsWritten): nothing of
// the statements stays, and the caller writes the rows one by one.
std::optional<RowsWritten> insertWholeDatabase(dao::Database& master, std::int32_t clients,
                                               const common::ProgressReport& progress) {
  RowsWritten w;
  double highest = 0;
  {
    dao::Recordset mainRows = master.openRecordset(kMainTable, dao::RecordsetType::Table);
    w.numbering = masters::ChooseNumbering(mainRows, kMainClientIndex, "DCLNO", highest);
  }
  expectRows(master, clients, w.numbering == masters::Numbering::Append, progress);
  if (!masters::NumbersAsWritten(w.numbering, highest) ||
      !masters::InsertWholeRows(master, wholeDatabaseInserts(master, w.numbering, highest)))
    return std::nullopt;
  dao::Recordset numbers = master.openRecordset(
      "SELECT [DCLNO]" +
          eligibleClients(masters::Bracketed(masters::kLastYearAlias) + "." + masters::Bracketed(kLastYearMainTable)) +
          " ORDER BY [DCLNO], rowid",
      dao::RecordsetType::ForwardOnly);
  const bool append = w.numbering == masters::Numbering::Append;
  for (; !numbers.eof(); numbers.moveNext()) {
    const double old = numbers.field(0).toDouble();
    w.oldNumbers.push_back(old);
    w.clientNumbers.push_back(append ? highest + static_cast<double>(w.clientNumbers.size()) + 1 : old);
    progress.advance();  // the record read; it is written whole with its child rows
  }
  return w;
}


// Reads every eligible client of last year's database (attached to `master` as
// masters::kLastYearAlias, read in the run's transaction) with its lump-sum values, in
// ascending client number. Last year's lump-sum rows are read in the same order beside
// them, so that each record meets the first row of its number, as a seek on the index
// finds it, without a seek per record. Both are read a row at a time: only the records
// are held.
void loadLastYear(dao::Database& master, std::vector<CarriedRecord>& records, const common::ProgressReport& progress) {
  const RowMap& mainRow = WholeDatabaseMainRow();
  const std::vector<std::string> columns = masters::CarriedColumns(mainRow);
  dao::Recordset source = master.openRecordset(
      masters::MainRowQuery(mainRow, kLastYearMainTable, eligible() + " ORDER BY [DCLNO], rowid", masters::kLastYearAlias),
      dao::RecordsetType::ForwardOnly);
  dao::Recordset lumpSums = master.openRecordset(LumpSumQuery("ORDER BY [DCLNO], rowid", masters::kLastYearAlias),
                                                 dao::RecordsetType::ForwardOnly);

  // Every record holds the same names: one list, shared.
  CarriedRecord blank(columns);
  SetLumpSumValues(nullptr, dao::Value(), dao::Value(), blank);
  records.clear();
  const dao::Value maxNumWhenMissing = dao::Value::integer(0);
  masters::CarriedReader reader(source, columns);
  masters::CarriedReader history(lumpSums, LumpSumHistoryColumns());
  for (; !source.eof(); source.moveNext()) {
    CarriedRecord& record = records.emplace_back(blank);
    reader.read(record);
    const dao::Value client = record.get("DCLNO");
    const double number = client.toDouble();
    while (!lumpSums.eof() && (!lumpSums.field(0).isNumeric() || lumpSums.field(0).toDouble() < number))
      lumpSums.moveNext();
    const bool found = !lumpSums.eof() && lumpSums.field(0).toDouble() == number;
    SetLumpSumValues(found ? &lumpSums : nullptr, client, maxNumWhenMissing, record, &history);
    progress.advance();
  }
}

// The child rows of an append-numbering run: into the staging database under the new
// numbers of their clients, and from there into this year's master. The staging
// database is scratch: its copy is saved once. Last year's file, attached to the staging
// connection here, is read in the state the run's attachment reads: through the run's
// own open of it (the same private copy, where it is read from one), and where it is
// read where it lies, under the shared lock that the master's transaction holds on it
// from its attachment to the commit.
std::vector<common::RowsLeftOut> copyThroughStaging(dao::Database& master, const std::string& lastYearPath,
                                                    const std::string& stagingPath,
                                                    const RowsWritten& w) {
  dao::Database staging;  // closed on every way out, when it goes (rolling back what is not saved)
  std::optional<dao::Transaction> scratch;
  std::vector<common::RowsLeftOut> leftOut = InPersonalPhase(Phase::StagingCopy, [&] {
    staging = masters::openMaster(stagingPath);
    scratch.emplace(staging);
    std::vector<std::pair<double, double>> oldToNew;
    oldToNew.reserve(w.oldNumbers.size());
    for (std::size_t i = 0; i < w.oldNumbers.size(); ++i) oldToNew.emplace_back(w.oldNumbers[i], w.clientNumbers[i]);
    // The rows are renumbered as they are copied: the rows a copy and a renumbering of
    // the staged rows (RenumberClients) would leave.
    std::vector<common::RowsLeftOut> left;
    {
      const masters::RenumberMap renumbering(staging, oldToNew);
      const masters::ClientsLeftOut refused(staging, w.refused, w.oldNumbers);
      masters::ClientKey key = refused.leftOutOf(ClientKey());
      key.renumberMap = renumbering.name();
      left = masters::CopyChildRowsInto(staging, lastYearPath, ChildTables(), key, masters::ChildSource::LastYear,
                                        std::nullopt, std::nullopt);
    }
    scratch->commit();
    staging.close();
    return left;
  });
  common::AddRowsLeftOut(leftOut, InPersonalPhase(Phase::FinalCopy, [&] {
               return masters::CopyChildRowsInto(master, stagingPath, ChildTables(), ClientKey(),
                                                 masters::ChildSource::OwnStaging, std::nullopt, std::nullopt);
             }));
  return leftOut;
}

}  // namespace

WholeDatabaseImport CarryWholeDatabaseForward(const std::string& lastYearPath, const std::string& personalPath,
                                              const std::string& stagingPath, const common::ProgressReport& progress) {
  WholeDatabaseImport done;
  InPersonalPhase(Phase::Staging, [&] { EmptyPersonalStaging(stagingPath); });
  std::int32_t count = 0;
  // Last year's file is opened once: the attachment below reads it through this open (a
  // file read from a private copy is copied once).
  dao::Database lastYearFile;  // closed on every way out, when it goes
  done.status = InPersonalPhase(Phase::Load, [&] { return countLastYear(lastYearPath, lastYearFile, count); });
  if (done.status != Status::Done) return done;
  progress.start(count);

  // This year's master is written whole or not at all: one transaction from the first
  // row to the lock fields. Last year's file stays attached to it until then, so that
  // every read of it in the transaction reads the same rows.
  dao::Database master;  // closed on every way out, when it goes (rolling back what is not committed)
  std::optional<dao::Transaction> whole;
  dao::Attachment lastYear;
  std::optional<RowsWritten> byStatement;
  InPersonalPhase(Phase::WriteLoop, [&] {
    master = masters::openMaster(personalPath);
    whole.emplace(master);
    lastYear = master.attach(lastYearPath, masters::kLastYearAlias, dao::OpenMode::Source);
  });
  InPersonalPhase(Phase::Load, [&] {
    masters::RefuseRepeatedClientNumbers(master, masters::kLastYearAlias, kLastYearMainTable, "DCLNO", eligible(), {},
                                         lastYearPath);
  });
  byStatement = InPersonalPhase(Phase::WriteLoop, [&] { return insertWholeDatabase(master, count, progress); });
  RowsWritten w;
  if (byStatement) {
    w = std::move(*byStatement);
  } else {
    // A row the statements would leave out: the rows again, one by one, so that each
    // refusal is met as the row writer reports it.
    std::vector<CarriedRecord> records;
    InPersonalPhase(Phase::Load, [&] { loadLastYear(master, records, progress); });
    w = InPersonalPhase(Phase::WriteLoop,
                [&] { return WriteMainAndLumpSumRows(master, records, WholeDatabaseMainRow(), progress); });
  }
  done.numbering = w.numbering;
  done.clientNumbers = w.clientNumbers;

  if (w.numbering == masters::Numbering::Keep) {
    done.rowsLeftOut = InPersonalPhase(Phase::DirectCopy, [&] {
      // The child rows of a client whose main row was left out go with it.
      const masters::ClientsLeftOut refused(master, w.refused, w.oldNumbers);
      return masters::CopyAttachedChildRows(master, masters::kLastYearAlias, ChildTables(),
                                            refused.leftOutOf(ClientKey()), masters::ChildSource::LastYear,
                                            std::nullopt, std::nullopt);
    });
  } else {
    done.rowsLeftOut = copyThroughStaging(master, lastYearPath, stagingPath, w);
  }
  // Each client's record is written whole now, with its child rows.
  if (byStatement)
    for (std::size_t i = 0; i < w.oldNumbers.size(); ++i) progress.advance();
  // Last year's clients whose number is text or whose deceased mark is neither Yes nor No
  // were not read (counted in the file the run has attached), and those whose main row
  // holds a value its field refuses were not written: they are left out.
  const std::int64_t textNumbers = InPersonalPhase(Phase::Load, [&] {
    return masters::RowsWithTextClientNumber(master, kLastYearMainTable, "DCLNO",
                                             "[MPERSDECEASED] = 0 OR " + DeceasedMarkIsNoYesOrNo(),
                                             masters::kLastYearAlias);
  });
  std::vector<common::RowsLeftOut> unread =
      InPersonalPhase(Phase::Load, [&] { return RowsOfUnreadableMarks(master, "[DCLNO] > 0", {}); });
  common::AddRowsLeftOut(unread, done.rowsLeftOut);  // the main table first
  done.rowsLeftOut = std::move(unread);
  common::PutRowsLeftOutFirst(done.rowsLeftOut, kMainTable, textNumbers);
  AddMainRowsRefused(done.rowsLeftOut, w);
  InPersonalPhase(Phase::TidyUp, [&] { masters::PurgeSoldCGTAssets(master, done.clientNumbers); });
  done.lockFields = InPersonalPhase(Phase::LockFields, [&] { return masters::NormaliseLockFields(master, kMainTable); });
  InPersonalPhase(Phase::Commit, [&] {
    whole->commit();
    master.close();
  });
  return done;
}

void ImportWholePersonalDatabase(common::SysAdminForm& form) {
  try {
    WholeDatabaseImport done;
    common::RunJobWork(form, [&done, lastYear = form.PrevDBPath, paths = form.paths](const common::ProgressReport& progress) {
      done = CarryWholeDatabaseForward(lastYear, paths.personal, paths.personalStaging, progress);
    });
    ReportPersonalImportEnd(form, done.status, done.clientNumbers.size(), done.rowsLeftOut,
                            common::ImportScope::WholeDatabase, done.lockFields,
                            kWholeLockFieldsNotTidiedText);
  } catch (const PersonalImportFailure& f) {
    ReportPersonalImportStopped(form, "The import of the whole database", f);
  }
}

}  // namespace imports::personal
