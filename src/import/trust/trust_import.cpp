#include "import/trust/trust_import.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>

#include "builder/builder.h"
#include "common/data_errors.h"
#include "common/texts.h"
#include "import/import_end.h"
#include "import/phases.h"
#include "import/prev_year.h"
#include "import/registry.h"
#include "import/trust/trust_rows.h"
#include "masters/opens.h"
#include "masters/sql.h"
#include "masters/tidy_ups.h"
#include "ui/host.h"

namespace imports::trust {

namespace {

using masters::Bracketed;
using masters::Numbering;
using Status = TrustImport::Status;

// The phases of a run, as a failure names them.
constexpr const char* kPreparingStaging = "preparing the trust staging database";
constexpr const char* kReading = "reading last year's trust database";
constexpr const char* kOpening = "opening this year's trust database";
constexpr const char* kWriting = "writing the trusts into this year's trust database";
constexpr const char* kCopyingChildRows =
    "copying the trusts' beneficiaries, rental properties and capital-gains assets";
constexpr const char* kStagingChildRows =
    "copying the trusts' beneficiaries, rental properties and capital-gains assets into the staging database";
constexpr const char* kRenumbering = "giving the staged rows the trusts' new numbers";
constexpr const char* kTidyingUp = "marking rental income and removing sold capital-gains assets";
constexpr const char* kLockFields = "filling in the lock fields of this year's trusts";
constexpr const char* kSaving = "saving this year's trust database";

// The name under which a run's master has the staging database attached.
constexpr const char* kStagingAlias = "Staging";

// Runs one phase of a run: a failure of the data-access layer in it names the phase.
template <class Phase, class Step>
auto inPhase(const Phase& phase, Step&& step) -> decltype(step()) {
  return InPhase<TrustImportFailure>(phase, std::forward<Step>(step));
}

// ------------------------------------------------------------------ last year's trusts

// Which of last year's trusts a run reads, in what order, and how each finds its row of
// last year's TRUSTIncExpend: the row in the same position among the income rows of the
// selection (one selected trust), or the first row under its number (every trust).
struct Selection {
  std::string condition;  // on TDCLNO, the same for TRUSTDetails and TRUSTIncExpend
  std::vector<dao::Value> params;
  std::string order;
  bool pairByPosition = false;
};

// A table of last year's file, as the run's master has it attached.
std::string lastYears(const std::string& table) {
  return masters::Qualified(masters::kLastYearAlias, table);
}

// How many of last year's trusts the selection carries, in `lastYear` (the file itself,
// or the run's master with the file attached as masters::kLastYearAlias): a trust whose
// number is text is no trust to any of the reads (MainRowQuery leaves it out).
std::int32_t countTrusts(dao::Database& lastYear, const std::string& table, const Selection& s) {
  const std::string numbered = masters::ClientNumberIsNoText(Bracketed(kClientColumn)) + " AND " + s.condition;
  return static_cast<std::int32_t>(
      lastYear.openRecordset("SELECT count(*) FROM " + table + " WHERE " + numbered, dao::RecordsetType::Snapshot, s.params)
          .field(0)
          .toLong());
}

// Whether last year's file is there and holds a trust to carry, read on an open of its
// own before this year's master is opened, so that a run with nothing to do touches no
// file of this year. The run reads the trusts it carries afterwards, all of them in one
// state of the file (readLastYear).
Status lookAtLastYear(const std::string& lastYearPath, const Selection& s) {
  std::optional<dao::Database> lastYear = masters::openMasterIfThere(lastYearPath, masters::Access::Source);
  if (!lastYear) return Status::FileNotFound;
  const std::int32_t count = countTrusts(*lastYear, Bracketed(kMainTable), s);
  lastYear->close();
  return count == 0 ? Status::NothingToImport : Status::Done;
}

// The income rows in the order the trusts are read: by position, or by number (so that
// the first row of each number meets its trusts as the walk goes).
std::string incomeQuery(const Selection& s) {
  return "SELECT " + Bracketed(kClientColumn) + ", " + Bracketed(kCapGainColumn) + " FROM " + lastYears(kIncomeTable) +
         " WHERE " + s.condition + " ORDER BY " + (s.pairByPosition ? std::string("rowid") : s.order);
}

// Reads last year's trusts and their capital gains into `records`, both a row at a time
// (only the records are held); without `values`, only each trust's number. A trust
// without an income row last year has no loss to bring forward. Last year's file is read
// where the run's master has it attached (masters::kLastYearAlias), in the master's
// transaction.
Status readLastYear(dao::Database& master, const Selection& s, std::vector<CarriedRecord>& records,
                    const common::ProgressReport& progress, bool values = true) {
  const std::vector<std::string> columns =
      values ? masters::CarriedColumns(TrustMainRow()) : std::vector<std::string>{kClientColumn};
  // The count sets the progress display's scale; the records are the rows the query gives.
  const std::int32_t count = countTrusts(master, lastYears(kMainTable), s);
  if (count == 0) return Status::NothingToImport;
  const std::string numbered = masters::ClientNumberIsNoText(Bracketed(kClientColumn)) + " AND " + s.condition;
  dao::Recordset trusts = master.openRecordset(
      values ? masters::MainRowQuery(TrustMainRow(), kMainTable, s.condition + " ORDER BY " + s.order,
                                     masters::kLastYearAlias)
             : "SELECT " + Bracketed(kClientColumn) + " FROM " + lastYears(kMainTable) + " WHERE " + numbered +
                   " ORDER BY " + s.order,
      dao::RecordsetType::ForwardOnly, s.params);
  dao::Recordset gains;
  if (values) gains = master.openRecordset(incomeQuery(s), dao::RecordsetType::ForwardOnly, s.params);

  progress.start(count);
  // Every record holds the same names: one list, shared.
  CarriedRecord blank(columns);
  if (values) blank.set(kLossBroughtForward, dao::Value());
  const int lossSlot = blank.slot(kLossBroughtForward);
  const int numberSlot = blank.slot(kClientColumn);
  records.clear();
  records.reserve(static_cast<std::size_t>(count));
  masters::CarriedReader reader(trusts, columns);
  for (; !trusts.eof(); trusts.moveNext()) {
    CarriedRecord& record = records.emplace_back(blank);
    reader.read(record);
    progress.advance();
    if (!values) continue;
    dao::Value gain;
    if (s.pairByPosition) {
      if (!gains.eof()) {
        gain = gains.field(1);
        gains.moveNext();
      }
    } else {
      const double number = record.at(numberSlot).toDouble();
      while (!gains.eof() && gains.field(0).toDouble() < number) gains.moveNext();
      if (!gains.eof() && gains.field(0).toDouble() == number) gain = gains.field(1);
    }
    record.setAt(lossSlot, LossBroughtForward(gain));
  }
  return Status::Done;
}

// ------------------------------------------------------------------ this year's rows

// The main and income rows of every trust of the whole database as two statements on
// this year's master, last year's file attached: the rules of the two maps as
// expressions, the loss brought forward worked out from the first income row of each
// number, the trusts in the order the records were read.
std::vector<masters::SqlStatement> wholeDatabaseInserts(dao::Database& master, Numbering numbering, double highest) {
  masters::MainRowSource trusts{masters::kLastYearAlias, kMainTable, "[Last].[TDCLNO] > 0",
                                "[Last].[TDCLNO], [Last].rowid"};
  masters::MainRowSource income = trusts;
  income.joins =
      masters::FirstRowOfEachClient(masters::kLastYearAlias, kIncomeTable, kClientColumn, "FirstIncome");
  const std::string gain = "[FirstIncome]." + Bracketed(kCapGainColumn);
  income.expressions[kLossBroughtForward] = "CASE WHEN typeof(" + gain + ") IN ('integer', 'real') AND " + gain +
                                            " < 0 THEN " + gain + " * 0.5 ELSE 0 END";
  return {masters::MainRowInsert(master, TrustMainRow(), kMainTable, trusts, numbering, highest),
          masters::MainRowInsert(master, TrustIncomeRow(), kIncomeTable, income, numbering, highest)};
}

// What the whole database's statements work, as the layer counts the rows of a run: about
// four for each trust (its main and income rows, its number, the tidy-ups) and twice last
// year's child rows (four times where they go through the staging database: in,
// renumbered, out).
void expectRows(dao::Database& master, std::uint64_t trusts, Numbering numbering, const common::ProgressReport& progress) {
  std::vector<std::string> children;
  for (const masters::ChildTable& t : TrustChildTables()) children.push_back(t.lastYearSource);
  const std::uint64_t childRows = masters::RowsIn(master, masters::kLastYearAlias, children);
  progress.expect(4 * trusts + (numbering == Numbering::Append ? 4 : 2) * childRows);
}

// Writes each record's main row and income row; `oldNumbers` gets last year's numbers of
// the trusts written, `refused` those of the trusts whose main or income row holds a value
// its field refuses (masters::WriteRowsTogether), which are left out, both rows of them, and
// spend no number.
// For the whole database (`records` hold only the trusts' numbers) the rows go in by two
// statements where this year's tables take every row so (and the statements number them
// as the row writer does, masters::NumbersAsWritten); otherwise, and where a row is
// refused, one by one from records read whole, so that a refusal is met as the row
// writer reports it.
void writeTrusts(dao::Database& master, std::vector<CarriedRecord>& records, const Selection& s,
                 const common::ProgressReport& progress, TrustImport& done, std::vector<double>& oldNumbers,
                 std::vector<double>& refused) {
  double highest = 0;
  dao::Recordset trusts;
  inPhase(kOpening, [&] {
    trusts = master.openRecordset(kMainTable, dao::RecordsetType::Table);
    done.numbering = masters::ChooseNumbering(trusts, kClientIndex, kClientColumn, highest);
  });
  inPhase(kWriting, [&] {
    const bool wholeDatabase = !s.pairByPosition;
    bool written = false;
    if (wholeDatabase) {
      expectRows(master, static_cast<std::uint64_t>(records.size()), done.numbering, progress);
      written = masters::NumbersAsWritten(done.numbering, highest) &&
                masters::InsertWholeRows(master, wholeDatabaseInserts(master, done.numbering, highest));
      // The rows again, whole, for the row writer: from the file the statements just read.
      if (!written && readLastYear(master, s, records, {}) != Status::Done)
        throw dao::Error(dao::err::FileNotFound, "Last year's trust database could not be read a second time.");
    }
    dao::Recordset income;
    std::optional<masters::RowWriter> mainWriter, incomeWriter;
    if (!written) {
      income = master.openRecordset(kIncomeTable, dao::RecordsetType::Table);
      mainWriter.emplace(trusts, TrustMainRow());
      incomeWriter.emplace(income, TrustIncomeRow());
    }
    oldNumbers.reserve(records.size());
    done.numbers.reserve(records.size());
    for (const CarriedRecord& record : records) {
      const double old = record.get(kClientColumn).toDouble();
      const double number = done.numbering == Numbering::Keep ? old : highest + 1;
      if (!written) {
        // A trust's main and income rows go in together or not at all: a value either
        // refuses leaves the trust out.
        const dao::Value newNumber = dao::Value::dbl(number);
        if (!masters::WriteRowsTogether({&*mainWriter, &*incomeWriter}, record, done.numbering, newNumber)) {
          refused.push_back(old);
          progress.advance();
          continue;
        }
      }
      if (done.numbering == Numbering::Append) highest = number;
      oldNumbers.push_back(old);
      done.numbers.push_back(number);
      progress.advance();
    }
  });
}

// The tidy-ups of the trusts the run wrote, the lock fields, `beforeSaving`, and the commit.
void finishRun(dao::Database& master, dao::Transaction& transaction, TrustImport& done,
               const std::function<void()>& beforeSaving) {
  inPhase(kTidyingUp, [&] {
    masters::MarkTrustRentalIncome(master, done.numbers);
    masters::PurgeSoldTrustCGTAssets(master, done.numbers);
  });
  inPhase(kLockFields, [&] { done.lockFields = masters::NormaliseLockFields(master, kMainTable); });
  beforeSaving();
  inPhase(kSaving, [&] { transaction.commit(); });
  master.close();
}

// A run on this year's master, one transaction from the numbering to the lock fields:
// reads last year's trusts, writes their rows, lets `copyChildRows(master, done,
// oldNumbers, refused)` carry their child rows, tidies up and commits. The trusts whose
// main row was refused come first among the rows left out.
// Last year's file is attached to the master inside its transaction before the first
// read of it, and every step reads it there: the transaction holds it from that read to
// the commit, so that each row carried comes from the same state of the file, however
// another program writes it meanwhile (a file read from a private copy has one copy).
template <class CopyChildRows>
TrustImport carryForward(const std::string& lastYearPath, const std::string& trustPath, const Selection& s,
                         const common::ProgressReport& progress, CopyChildRows&& copyChildRows) {
  const bool wholeDatabase = !s.pairByPosition;
  TrustImport done;
  done.status = inPhase(kReading, [&] { return lookAtLastYear(lastYearPath, s); });
  if (done.status != Status::Done) return done;

  dao::Database master = inPhase(kOpening, [&] { return masters::openMaster(trustPath); });
  std::optional<dao::Transaction> transaction;
  inPhase(kOpening, [&] { transaction.emplace(master); });
  std::vector<CarriedRecord> records;
  // The whole database's trusts are read and written by statements before their child
  // rows are copied: the steps of their records are shown once the child rows are in and
  // tidied, so that until then the bar follows the rows the statements work.
  common::HeldSteps steps(progress, wholeDatabase);
  // The whole database reads the trusts' numbers only: its rows go in by statements.
  dao::Attachment lastYear;  // attached until the transaction ends
  done.status = inPhase(kReading, [&] {
    lastYear = master.attach(lastYearPath, masters::kLastYearAlias, dao::OpenMode::Source);
    masters::RefuseRepeatedClientNumbers(master, masters::kLastYearAlias, kMainTable, kClientColumn, s.condition,
                                         s.params, lastYearPath);
    return readLastYear(master, s, records, steps.report(), !wholeDatabase);
  });
  // Emptied since it was looked at: nothing is written, the transaction rolls back.
  if (done.status != Status::Done) return done;
  std::vector<double> oldNumbers, refused;
  writeTrusts(master, records, s, steps.report(), done, oldNumbers, refused);
  copyChildRows(master, done, oldNumbers, refused);
  common::PutRowsLeftOutFirst(done.rowsLeftOut, kMainTable, static_cast<std::int64_t>(refused.size()));
  finishRun(master, *transaction, done, [&] { steps.release(); });
  return done;
}

// ------------------------------------------------------------------ the staging database

void buildAndEmptyStaging(const std::string& path) {
  builder::MakeTemp_Trust_DB(path);
  masters::EmptyTables(path, TrustStagingTables());
}

// Builds or reopens the staging database and empties it. It is scratch: a file that
// cannot be opened as one (empty, damaged, foreign) is removed and built anew; one that
// another program holds is reported.
void prepareStaging(const std::string& path) {
  try {
    buildAndEmptyStaging(path);
    return;
  } catch (const dao::Error& e) {
    if (common::IsHeldElsewhere(e) || e.number() == dao::err::Locked) throw;
  }
  dao::Workspace::defaultWorkspace().close();
  std::error_code ec;
  std::filesystem::remove(path, ec);
  std::filesystem::remove(path + "-journal", ec);
  buildAndEmptyStaging(path);
}

// Moves the staged child rows of each trust from its old number to its new one, in the
// staging database the master has attached (no two trusts the run carries had one number
// last year: the run refuses such a file before it writes).
void renumberStaged(dao::Database& master, const std::vector<double>& oldNumbers,
                    const std::vector<double>& newNumbers) {
  std::vector<std::pair<double, double>> pairs;
  pairs.reserve(oldNumbers.size());
  for (std::size_t i = 0; i < oldNumbers.size(); ++i) pairs.emplace_back(oldNumbers[i], newNumbers[i]);
  masters::RenumberClients(master, TrustStagingTables(), "TDCLNO", pairs, kStagingAlias);
}

// The child rows of the whole database. Under keep numbering every row of last year's
// seven tables goes straight into this year's master under its own number, but for the
// rows of the trusts whose main row was refused (`refused`), which go with them. Under append
// numbering they go through the staging database, where they take the trusts' new
// numbers on the way; there a row of no trust the run carried (numbered 0 or below, or
// of no trust at all) would keep last year's number and join whichever trust holds it
// this year, so it stays behind and is counted among the rows left out.
// Every step reads last year's file where the master has it attached; the staging
// database is attached to the master as well, so that its copy, its renumbering and the
// copy out of it are statements of the master's transaction, saved with it.
void copyEveryTrustsChildRows(dao::Database& master, const std::string& stagingPath,
                              const std::vector<double>& oldNumbers, const std::vector<double>& refused,
                              TrustImport& done) {
  const auto lastYearRows = masters::ChildSource::LastYear;
  if (done.numbering == Numbering::Keep) {
    inPhase(kCopyingChildRows, [&] {
      // The child rows of a trust whose main row was left out go with it.
      const masters::ClientsLeftOut leftOut(master, refused, oldNumbers);
      done.rowsLeftOut = masters::CopyAttachedChildRows(master, masters::kLastYearAlias, TrustChildTables(),
                                                        leftOut.leftOutOf({kClientColumn}), lastYearRows, std::nullopt,
                                                        std::nullopt);
    });
    return;
  }
  dao::Attachment staging;  // attached until the transaction ends
  inPhase(kStagingChildRows, [&] {
    done.rowsLeftOut =
        masters::ChildRowsKeptBack(master, masters::kLastYearAlias, TrustChildTables(), TrustClientKey());
    staging = master.attach(stagingPath, kStagingAlias);
    const masters::ClientsLeftOut leftOut(master, refused, oldNumbers);
    common::AddRowsLeftOut(done.rowsLeftOut,
                           masters::CopyAttachedChildRows(master, masters::kLastYearAlias, TrustChildTables(),
                                                          leftOut.leftOutOf(TrustClientKey()), lastYearRows,
                                                          std::nullopt, std::nullopt, {}, kStagingAlias));
  });
  inPhase(kRenumbering, [&] { renumberStaged(master, oldNumbers, done.numbers); });
  inPhase(kCopyingChildRows, [&] {
    common::AddRowsLeftOut(done.rowsLeftOut,
                           masters::CopyAttachedChildRows(master, kStagingAlias, TrustChildTables(), TrustClientKey(),
                                                          masters::ChildSource::OwnStaging, std::nullopt, std::nullopt));
  });
}

// ------------------------------------------------------------------ the handlers

void showMessage(common::SysAdminForm& form, const std::string& text, const std::string& title) {
  form.host.msgBox(text, ui::vbOKOnly, title);
}

void present(common::SysAdminForm& form, const TrustImport& done, common::ImportScope scope) {
  switch (done.status) {
    case Status::FileNotFound:
      showMessage(form, kLastYearNotFoundText, kLastYearNotFoundTitle);
      return;
    case Status::NothingToImport:
      showMessage(form, kLastYearEmptyText, common::ProgramTitle);
      return;
    case Status::Done:
      break;
  }
  PresentTransferCompleted(form, done.lockFields,
                           {static_cast<std::int64_t>(done.numbers.size()), "trust", "trusts", "trust database"},
                           done.rowsLeftOut, scope, kLockFieldsNotTidiedText);
}

// Runs a worker and presents what it did.
template <class Worker>
void runHeld(common::SysAdminForm& form, common::ImportScope scope, Worker&& worker) {
  try {
    TrustImport done;
    common::RunJobWork(form, [&done, &worker](const common::ProgressReport& progress) { done = worker(progress); });
    present(form, done, scope);
  } catch (const TrustImportFailure& f) {
    form.host.runWork([] { dao::Workspace::defaultWorkspace().close(); });
    ReportImportStopped(form, "The import", f.phase(), f, "trust database");
  }
}

}  // namespace

TrustImport CarrySelectedTrustForward(const std::string& lastYearPath, const std::string& trustPath, double selected,
                                      const common::ProgressReport& progress) {
  const Selection s{"[TDCLNO] = ?", {dao::Value::dbl(selected)}, "rowid", true};
  return carryForward(lastYearPath, trustPath, s, progress,
                      [&](dao::Database& master, TrustImport& done, const std::vector<double>& oldNumbers,
                          const std::vector<double>& refused) {
    inPhase(kCopyingChildRows, [&] {
      // A trust none of whose main rows was written is not carried: nor are its child
      // rows, which are counted among the rows left out.
      const masters::ClientsLeftOut leftOut(master, refused, oldNumbers);
      // Under append numbering the rows go to the number of the last trust row written.
      std::optional<double> copyNumber;
      if (done.numbering == Numbering::Append && !done.numbers.empty()) copyNumber = done.numbers.back();
      done.rowsLeftOut = masters::CopyAttachedChildRows(master, masters::kLastYearAlias, TrustChildTables(),
                                                        leftOut.leftOutOf({kClientColumn}),
                                                        masters::ChildSource::LastYear, selected, copyNumber);
    });
  });
}

TrustImport CarryTrustDatabaseForward(const std::string& lastYearPath, const std::string& trustPath,
                                      const std::string& stagingPath, const common::ProgressReport& progress) {
  inPhase(kPreparingStaging, [&] { prepareStaging(stagingPath); });
  const Selection s{"[TDCLNO] > 0", {}, "[TDCLNO], rowid", false};
  return carryForward(lastYearPath, trustPath, s, progress,
                      [&](dao::Database& master, TrustImport& done, const std::vector<double>& oldNumbers,
                          const std::vector<double>& refused) {
                        copyEveryTrustsChildRows(master, stagingPath, oldNumbers, refused, done);
                        // Last year's trusts whose number is text were not read: they are left out.
                        const std::vector<common::RowsLeftOut> textNumbers = inPhase(kCopyingChildRows, [&] {
                          return masters::MainRowsWithTextClientNumber(master, masters::kLastYearAlias, kMainTable,
                                                                       kClientColumn, {}, kMainTable);
                        });
                        done.rowsLeftOut.insert(done.rowsLeftOut.begin(), textNumbers.begin(), textNumbers.end());
                      });
}

void ImportSelectedTrustAssessment(common::SysAdminForm& form) {
  if (form.AssessmentSelected == common::Selection::None) {
    form.lstPrevYear.setFocus();
    return;
  }
  // No row selected (the list was filled again since the click): there is no trust to
  // carry, whatever last year's file holds under the number 0.
  const bool noRow = form.lstPrevYear.listIndex() < 0;
  runHeld(form, common::ImportScope::Assessment,
          [noRow, selected = noRow ? 0.0 : SelectedPrevYearClientNo(form), lastYear = form.PrevDBPath,
           trust = form.paths.trust](const common::ProgressReport& progress) {
            if (noRow) return TrustImport{Status::NothingToImport};
            return CarrySelectedTrustForward(lastYear, trust, selected, progress);
          });
}

void ImportWholeTrustDatabase(common::SysAdminForm& form) {
  runHeld(form, common::ImportScope::WholeDatabase,
          [lastYear = form.PrevDBPath, paths = form.paths](const common::ProgressReport& progress) {
            return CarryTrustDatabaseForward(lastYear, paths.trust, paths.trustStaging, progress);
          });
}

void RegisterTrustImports() {
  RegisterImport(ImportButton::SelectedAssessment, common::PrevYearImport::Trust, ImportSelectedTrustAssessment);
  RegisterImport(ImportButton::CompleteDatabase, common::PrevYearImport::Trust, ImportWholeTrustDatabase);
}

}  // namespace imports::trust
