#include "import/trust/trust_import.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "builder/builder.h"
#include "common/data_errors.h"
#include "common/progress.h"
#include "common/texts.h"
#include "dao/dao.h"
#include "import/dispatch.h"
#include "import/lock_fields.h"
#include "import/page_lock.h"
#include "import/personal/personal_import.h"
#include "import/prev_year.h"
#include "import/tidy_ups.h"
#include "import/trust/trust_rows.h"
#include "ui/host.h"

namespace imports::trust {

namespace {

using imports::personal::ChildColumn;
using imports::personal::Numbering;
using common::RowsLeftOut;
using imports::personal::SqlStatement;

// The names other files are attached under while a statement copies their rows.
constexpr const char* kLastYearAlias = "LastYear";
constexpr const char* kStagingAlias = "Staging";
// The pairs of old and new client numbers in the staging database's connection.
constexpr const char* kNumberMap = "temp.[TrustNumberMap]";
// Pairs per statement that fills the map, well below the engine's limit of parameters.
constexpr std::size_t kPairsPerStatement = 400;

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

// A failure of the data-access layer in one phase of a run.
struct PhaseFailure {
  const char* phase;
  dao::Error error;
};

template <class Step>
auto inPhase(const char* phase, Step&& step) {
  try {
    return step();
  } catch (const dao::Error& e) {
    throw PhaseFailure{phase, e};
  }
}

std::string bracket(const std::string& name) { return "[" + name + "]"; }

// Undoes the run's transaction on this year's master unless it was committed.
class RunTransaction {
 public:
  explicit RunTransaction(dao::Database& db) : db_(db) { db_.beginTrans(); }
  ~RunTransaction() {
    if (!committed_) {
      try {
        db_.rollback();
      } catch (const dao::Error&) {
      }
    }
  }
  RunTransaction(const RunTransaction&) = delete;
  RunTransaction& operator=(const RunTransaction&) = delete;
  void commit() {
    db_.commitTrans();
    committed_ = true;
  }

 private:
  dao::Database& db_;
  bool committed_ = false;
};

// ------------------------------------------------------------------ last year's trusts

// How a trust's row of last year's TRUSTIncExpend is found: the row in the same position
// of the income query (one selected trust), or the first row with the trust's number.
enum class Pairing { ByPosition, ByClientNumber };

struct Source {
  std::string condition;  // which rows of TRUSTDetails and TRUSTIncExpend: "[TDCLNO] ..."
  std::vector<dao::Value> params;
  std::string order;      // the order the trusts are read and written in
  Pairing pairing;
};

enum class ReadEnd { Read, FileNotFound, NoTrust };

std::string sourceQuery(const std::vector<std::string>& columns, const char* table, const std::string& condition) {
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < columns.size(); ++i) sql += (i ? ", " : "") + bracket(columns[i]);
  return sql + " FROM " + bracket(table) + " WHERE " + condition;
}

// Reads last year's trusts and their capital gains into `records`, showing the progress
// display once their number is known and moving it on for each trust read.
ReadEnd readLastYear(common::SysAdminForm& form, const Source& source, std::vector<CarriedRecord>& records,
                     common::ProgressRun& progress) {
  dao::Database lastYear;
  try {
    lastYear = dao::Workspace::defaultWorkspace().openDatabase(form.PrevDBPath);
  } catch (const dao::Error& e) {
    if (e.number() != dao::err::FileNotFound) throw;
    return ReadEnd::FileNotFound;
  }
  const std::vector<std::string> columns = imports::personal::CarriedColumns(TrustMainRow());
  dao::Recordset trusts = lastYear.openRecordset(
      sourceQuery(columns, kMainTable, source.condition + " ORDER BY " + source.order), dao::RecordsetType::Dynaset,
      source.params);
  dao::Recordset gains =
      lastYear.openRecordset(sourceQuery({kClientColumn, kCapGainColumn}, kIncomeTable, source.condition + " ORDER BY rowid"),
                             dao::RecordsetType::Snapshot, source.params);
  try {
    trusts.moveLast();
  } catch (const dao::Error& e) {
    if (e.number() != dao::err::NoCurrentRecord) throw;
    return ReadEnd::NoTrust;
  }

  // By number: the first income row of each trust.
  std::map<double, dao::Value> gainOf;
  if (source.pairing == Pairing::ByClientNumber) {
    for (; !gains.eof(); gains.moveNext()) {
      const dao::Value number = gains.field(kClientColumn);
      if (!number.isNull()) gainOf.emplace(number.toDouble(), gains.field(kCapGainColumn));
    }
  }

  const auto count = static_cast<std::int32_t>(trusts.recordCount());
  progress = common::StartProgressDisplay(form, count);
  trusts.moveFirst();
  records.assign(static_cast<std::size_t>(count), CarriedRecord());
  for (CarriedRecord& record : records) {
    imports::personal::ReadCarried(trusts, columns, record);
    trusts.moveNext();
    common::AdvanceProgressDisplay(form, progress);
    // A trust without an income row last year had no loss to bring forward.
    dao::Value gain;
    if (source.pairing == Pairing::ByPosition) {
      if (!gains.eof()) {
        gain = gains.field(kCapGainColumn);
        gains.moveNext();
      }
    } else if (auto it = gainOf.find(record.get(kClientColumn).toDouble()); it != gainOf.end()) {
      gain = it->second;
    }
    record.set(kLossBroughtForward, LossBroughtForward(gain));
  }
  lastYear.close();
  return ReadEnd::Read;
}

// ------------------------------------------------------------------ this year's rows

struct Written {
  Numbering numbering = Numbering::Keep;
  std::vector<double> oldNumbers;  // last year's number of each trust written, in order
  std::vector<double> newNumbers;  // its number this year
};

// Keep numbering when this year's TRUSTDetails has no row, otherwise append numbering
// from its highest client number: any other failure of the test ends the run.
Numbering chooseNumbering(dao::Recordset& trusts, double& highest) {
  trusts.setIndex(kClientIndex);
  try {
    trusts.moveLast();
  } catch (const dao::Error& e) {
    if (e.number() != dao::err::NoCurrentRecord) throw;
    return Numbering::Keep;
  }
  highest = trusts.field(kClientColumn).toDouble();
  return Numbering::Append;
}

Written writeTrusts(common::SysAdminForm& form, dao::Database& master, const std::vector<CarriedRecord>& records,
                    common::ProgressRun& progress) {
  Written w;
  double highest = 0;
  dao::Recordset trusts;
  inPhase(kOpening, [&] {
    trusts = master.openRecordset(kMainTable, dao::RecordsetType::Table);
    w.numbering = chooseNumbering(trusts, highest);
  });
  inPhase(kWriting, [&] {
    dao::Recordset income = master.openRecordset(kIncomeTable, dao::RecordsetType::Table);
    for (const CarriedRecord& record : records) {
      const double old = record.get(kClientColumn).toDouble();
      const double number = w.numbering == Numbering::Keep ? old : ++highest;
      const dao::Value newNumber = dao::Value::dbl(number);
      imports::personal::WriteRow(trusts, TrustMainRow(), record, w.numbering, newNumber);
      imports::personal::WriteRow(income, TrustIncomeRow(), record, w.numbering, newNumber);
      w.oldNumbers.push_back(old);
      w.newNumbers.push_back(number);
      common::AdvanceProgressDisplay(form, progress);
    }
  });
  return w;
}

// ------------------------------------------------------------------ child rows

// Which rows of a child table a copy reads from the file attached as `alias`.
struct ChildRows {
  std::optional<double> trust;  // one trust's rows; otherwise the rows of every trust numbered above 0
  bool asStaged = false;        // every column as the staging database holds it, every row
};

// INSERT INTO this database's table from the table of the same name in the attached file,
// with the table's resets (not when copying from staging); the rows get `copyNumber` as
// their client number when given.
SqlStatement childCopy(const ChildTable& table, const std::string& alias, const ChildRows& rows,
                       std::optional<double> copyNumber) {
  const std::string source = bracket(alias) + "." + bracket(table.target);
  SqlStatement st;
  std::string columns, values;
  for (const ChildColumn& c : table.columns) {
    std::string value = source + "." + bracket(c.name);
    if (c.kind == ChildColumn::Kind::ClientNumber && copyNumber) {
      value = "?";
      st.params.push_back(dao::Value::dbl(*copyNumber));
    } else if (c.kind == ChildColumn::Kind::Literal && !rows.asStaged) {
      value = c.value;
    }
    columns += (columns.empty() ? "" : ", ") + bracket(c.name);
    values += (values.empty() ? "" : ", ") + value;
  }
  st.sql = "INSERT INTO main." + bracket(table.target) + " (" + columns + ") SELECT " + values + " FROM " + source;
  const std::string client = source + "." + bracket(kClientColumn);
  if (rows.trust) {
    st.sql += " WHERE " + client + " = ?";
    st.params.push_back(dao::Value::dbl(*rows.trust));
  } else if (!rows.asStaged) {
    // Rows of no trust the run carries (no main row, or a number of 0 or below) stay behind.
    st.sql += " WHERE " + client + " IN (SELECT " + bracket(kClientColumn) + " FROM " + bracket(alias) + "." +
              bracket(kMainTable) + " WHERE " + bracket(kClientColumn) + " > 0)";
  }
  if (!table.orderBy.empty()) {
    st.sql += " ORDER BY ";
    for (std::size_t i = 0; i < table.orderBy.size(); ++i) st.sql += (i ? ", " : "") + source + "." + bracket(table.orderBy[i]);
  }
  return st;
}

// Copies the seven child tables from the file at `sourcePath` into `target`.
void copyChildRows(dao::Database& target, const std::string& sourcePath, const std::string& alias,
                   const ChildRows& rows, std::optional<double> copyNumber, std::vector<RowsLeftOut>& leftOut) {
  for (const ChildTable& table : TrustChildTables()) {
    SqlStatement st = childCopy(table, alias, rows, copyNumber);
    dao::ExecResult r = target.executeInto(sourcePath, alias, st.sql, st.params);
    if (r.rowsLeftOut > 0) leftOut.push_back({table.target, r.rowsLeftOut});
  }
}

// ------------------------------------------------------------------ the staging database

bool heldOrLocked(const dao::Error& e) { return common::IsHeldElsewhere(e) || e.number() == dao::err::Locked; }

void buildAndEmptyStaging(const std::string& path) {
  builder::MakeTemp_Trust_DB(path);
  dao::Database staging = dao::Workspace::defaultWorkspace().openDatabase(path);
  for (const std::string& table : TrustStagingTables()) staging.execute("DELETE FROM " + bracket(table));
  staging.close();
}

// Builds or reopens the staging database and empties it. It is scratch: a file that
// cannot be opened as one (empty, damaged, foreign) is removed and built anew.
void prepareStaging(const std::string& path) {
  try {
    buildAndEmptyStaging(path);
    return;
  } catch (const dao::Error& e) {
    if (heldOrLocked(e)) throw;
  }
  dao::Workspace::defaultWorkspace().close();
  std::error_code ec;
  std::filesystem::remove(path, ec);
  std::filesystem::remove(path + "-journal", ec);
  buildAndEmptyStaging(path);
}

// Moves the staged child rows of each trust from its old number to its new one, all rows
// of a table in one statement through a map of the pairs. Two trusts that had the same
// number last year: its rows go to the one read first.
void renumberStaged(dao::Database& staging, const Written& w) {
  staging.execute(std::string("CREATE TEMP TABLE IF NOT EXISTS ") + kNumberMap + " ([OldNo] DOUBLE, [NewNo] DOUBLE)");
  staging.execute(std::string("DELETE FROM ") + kNumberMap);
  std::vector<std::pair<double, double>> pairs;
  for (std::size_t i = 0; i < w.oldNumbers.size(); ++i) {
    const double old = w.oldNumbers[i];
    if (std::none_of(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == old; }))
      pairs.emplace_back(old, w.newNumbers[i]);
  }
  for (std::size_t from = 0; from < pairs.size(); from += kPairsPerStatement) {
    const std::size_t n = std::min(kPairsPerStatement, pairs.size() - from);
    std::string sql = std::string("INSERT INTO ") + kNumberMap + " ([OldNo], [NewNo]) VALUES ";
    std::vector<dao::Value> params;
    for (std::size_t i = 0; i < n; ++i) {
      sql += i ? ", (?, ?)" : "(?, ?)";
      params.push_back(dao::Value::dbl(pairs[from + i].first));
      params.push_back(dao::Value::dbl(pairs[from + i].second));
    }
    staging.execute(sql, params);
  }
  for (const std::string& table : TrustStagingTables()) {
    const std::string t = bracket(table);
    staging.execute("UPDATE " + t + " SET [TDCLNO] = (SELECT [NewNo] FROM " + kNumberMap + " WHERE [OldNo] = " + t +
                    ".[TDCLNO]) WHERE [TDCLNO] IN (SELECT [OldNo] FROM " + kNumberMap + ")");
  }
}

// ------------------------------------------------------------------ a run

struct Outcome {
  std::vector<RowsLeftOut> leftOut;
  bool lockFieldsTidied = true;
};

void showMessage(common::SysAdminForm& form, const std::string& text, const std::string& title) {
  form.host.msgBox(text, ui::vbOKOnly, title);
}

// The tidy-ups of the trusts the run wrote, the lock fields, and the commit.
void finishRun(common::SysAdminForm& form, dao::Database& master, RunTransaction& transaction, const Written& w,
               Outcome& outcome) {
  inPhase(kTidyingUp, [&] {
    MarkTrustRentalIncome(form, w.newNumbers);
    PurgeSoldTrustCGTAssets(form, w.newNumbers);
  });
  inPhase(kLockFields, [&] {
    try {
      NormaliseLockFields(form, form.paths.trust, kMainTable);
    } catch (const dao::Error& e) {
      if (!common::IsHeldElsewhere(e)) throw;
      outcome.lockFieldsTidied = false;
    }
  });
  inPhase(kSaving, [&] { transaction.commit(); });
  master.close();
}

void reportCompletion(common::SysAdminForm& form, const Outcome& outcome) {
  dao::Workspace::defaultWorkspace().close();
  showMessage(form, imports::personal::kTransferCompletedText, common::ProgramTitle);
  common::ReportRowsLeftOut(form.host, outcome.leftOut);
  if (!outcome.lockFieldsTidied)
    form.host.msgBox(imports::personal::kLockFieldsNotTidiedText, ui::vbInformation, common::ProgramTitle);
}

// The ends of a run before anything is written.
bool endedEarly(common::SysAdminForm& form, ReadEnd end) {
  switch (end) {
    case ReadEnd::FileNotFound:
      showMessage(form, kLastYearNotFoundText, kLastYearNotFoundTitle);
      return true;
    case ReadEnd::NoTrust:
      showMessage(form, kLastYearEmptyText, common::ProgramTitle);
      return true;
    case ReadEnd::Read:
      break;
  }
  return false;
}

void reportFailure(common::SysAdminForm& form, const PhaseFailure& f) {
  dao::Workspace::defaultWorkspace().close();
  form.host.msgBox("Error " + std::to_string(f.error.number()) + ": " + f.error.description() +
                       "\r\nThe import stopped while " + f.phase +
                       ". This year's trust database has been left as it was before the import.",
                   ui::vbExclamation, common::kDataErrorTitle);
}

void runSelected(common::SysAdminForm& form) {
  // No row selected (the list was filled again since the click): there is no trust to
  // import, whatever last year's file holds under the number 0.
  if (form.lstPrevYear.listIndex() < 0) {
    showMessage(form, kLastYearEmptyText, common::ProgramTitle);
    return;
  }
  const double selected = SelectedPrevYearClientNo(form);
  std::vector<CarriedRecord> records;
  common::ProgressRun progress;
  const Source source{"[TDCLNO] = ?", {dao::Value::dbl(selected)}, "rowid", Pairing::ByPosition};
  if (endedEarly(form, inPhase(kReading, [&] { return readLastYear(form, source, records, progress); }))) return;

  Outcome outcome;
  {
    dao::Database master = inPhase(kOpening, [&] { return dao::Workspace::defaultWorkspace().openDatabase(form.paths.trust); });
    std::optional<RunTransaction> transaction;
    inPhase(kOpening, [&] { transaction.emplace(master); });
    const Written w = writeTrusts(form, master, records, progress);
    // The child rows of last year's trust go to the number of the last trust row written.
    inPhase(kCopyingChildRows, [&] {
      std::optional<double> copyNumber;
      if (w.numbering == Numbering::Append) copyNumber = w.newNumbers.back();
      copyChildRows(master, form.PrevDBPath, kLastYearAlias, {selected, false}, copyNumber, outcome.leftOut);
    });
    finishRun(form, master, *transaction, w, outcome);
  }
  reportCompletion(form, outcome);
}

void runWhole(common::SysAdminForm& form) {
  inPhase(kPreparingStaging, [&] { prepareStaging(form.paths.trustStaging); });
  std::vector<CarriedRecord> records;
  common::ProgressRun progress;
  const Source source{"[TDCLNO] > 0", {}, "[TDCLNO], rowid", Pairing::ByClientNumber};
  if (endedEarly(form, inPhase(kReading, [&] { return readLastYear(form, source, records, progress); }))) return;

  Outcome outcome;
  {
    dao::Database master = inPhase(kOpening, [&] { return dao::Workspace::defaultWorkspace().openDatabase(form.paths.trust); });
    std::optional<RunTransaction> transaction;
    inPhase(kOpening, [&] { transaction.emplace(master); });
    const Written w = writeTrusts(form, master, records, progress);
    if (w.numbering == Numbering::Keep) {
      inPhase(kCopyingChildRows, [&] {
        copyChildRows(master, form.PrevDBPath, kLastYearAlias, {}, std::nullopt, outcome.leftOut);
      });
    } else {
      dao::Database staging;
      inPhase(kStagingChildRows, [&] {
        staging = dao::Workspace::defaultWorkspace().openDatabase(form.paths.trustStaging);
        copyChildRows(staging, form.PrevDBPath, kLastYearAlias, {}, std::nullopt, outcome.leftOut);
      });
      inPhase(kRenumbering, [&] { renumberStaged(staging, w); });
      inPhase(kCopyingChildRows, [&] {
        copyChildRows(master, form.paths.trustStaging, kStagingAlias, {std::nullopt, true}, std::nullopt,
                      outcome.leftOut);
      });
    }
    finishRun(form, master, *transaction, w, outcome);
  }
  reportCompletion(form, outcome);
}

// Runs one import with the previous-year page held still; a failure is reported.
template <class Run>
void runHeld(common::SysAdminForm& form, Run&& run) {
  PrevYearPageLock pageLock(form);
  try {
    run(form);
  } catch (const PhaseFailure& f) {
    reportFailure(form, f);
  }
}

}  // namespace

void ImportSelectedTrustAssessment(common::SysAdminForm& form) {
  if (form.AssessmentSelected == 0) {
    form.lstPrevYear.setFocus();
    return;
  }
  runHeld(form, runSelected);
}

void ImportWholeTrustDatabase(common::SysAdminForm& form) { runHeld(form, runWhole); }

void RegisterTrustImports() {
  RegisterImport(ImportButton::SelectedAssessment, "TI", ImportSelectedTrustAssessment);
  RegisterImport(ImportButton::CompleteDatabase, "TI", ImportWholeTrustDatabase);
}

}  // namespace imports::trust
