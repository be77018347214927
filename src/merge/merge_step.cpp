#include "merge/merge_step.h"

#include <algorithm>
#include <ctime>
#include <optional>

#include "common/data_errors.h"
#include "common/ignoring_case.h"
#include "common/job_record.h"
#include "dao/dao.h"
#include "masters/database_check.h"
#include "masters/lock_fields.h"
#include "masters/opens.h"
#include "masters/sql.h"
#include "masters/row_copy.h"

namespace merge {

namespace {

using Phase = StepResult::Phase;

dao::Workspace& ws() { return dao::Workspace::defaultWorkspace(); }

// The alias the working copy is attached under on the master's connection while the step
// numbers its clients and carries their main rows.
constexpr const char* kWorkingCopy = "WorkingCopy";
// The map of the clients' new numbers: a temporary table of the master's connection.
constexpr const char* kNumberMap = "temp.[MergeClientNumbers]";

bool named(const std::vector<std::string>& names, const std::string& name) {
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& n) { return common::EqualIgnoringCase(n, name); });
}

// The highest client number of the master's main table; 0 when no client has one.
double highestClientNumber(dao::Database& master, const MergeTables& tables) {
  dao::Recordset rs = master.openRecordset(
      "SELECT max(" + masters::Bracketed(tables.clientColumn) + ") FROM " + masters::Bracketed(tables.main.name),
      dao::RecordsetType::Snapshot);
  dao::Value highest = rs.field(0);
  rs.close();
  return highest.isNull() ? 0 : highest.toDouble();
}

// The highest row id of a table of the master; 0 when it holds no row.
std::int64_t lastRowId(dao::Database& master, const std::string& table) {
  dao::Recordset rs =
      master.openRecordset("SELECT max(rowid) FROM main." + masters::Bracketed(table), dao::RecordsetType::Snapshot);
  const dao::Value last = rs.field(0);
  rs.close();
  return last.isNull() ? 0 : last.toLong();
}

// The first table of the step that the working copy or the master lacks; empty when both
// have every table.
std::string missingTable(const MergeTables& tables, dao::Database& workingCopy, dao::Database& master) {
  if (!workingCopy.hasTable(tables.main.name) || !master.hasTable(tables.main.name)) return tables.main.name;
  for (const MergedTable& t : tables.children)
    if (!workingCopy.hasTable(t.name) || !master.hasTable(t.name)) return t.name;
  return {};
}

// The copy of one table for the row-copy engine: the columns both files have, in the
// master's order, less `In Use` and the columns left out; the client number from the map.
// A main row gets the lock fields of a client held by no one. Rows are added in the order
// of their clients' new numbers.
masters::ChildTable copiedTable(const MergedTable& table, bool isMain, const std::string& clientColumn,
                                dao::Database& master, dao::Database& workingCopy) {
  using Kind = masters::ChildColumn::Kind;
  std::vector<std::string> skipped = table.leftOut;
  if (isMain) skipped.insert(skipped.end(), {kLockUserName, kLockLastUserName, kLockDateLastSaved});
  const dao::TableDef into = master.tableDef(table.name);
  const dao::TableDef from = workingCopy.tableDef(table.name);
  masters::ChildTable copied{table.name, table.name, {}, {clientColumn, "rowid"}};
  for (const dao::FieldDef& f : into.fields)
    if (!common::EqualIgnoringCase(f.name, "In Use") && from.field(f.name) && !named(skipped, f.name))
      copied.columns.push_back(
          {f.name, common::EqualIgnoringCase(f.name, clientColumn) ? Kind::ClientNumber : Kind::Carried, {}});
  if (isMain) {
    copied.columns.push_back({kLockUserName, Kind::Literal, "''"});
    copied.columns.push_back({kLockLastUserName, Kind::Literal, "''"});
    copied.columns.push_back({kLockDateLastSaved, Kind::Literal, "0"});
  }
  return copied;
}

// The new numbers of a step's clients: highest + 1, highest + 2, ... in ascending order of
// their client numbers in the working copy (clients without a number first; clients of
// equal number in stored order), one row for each row of its main table. A child row finds
// its client by its number; one whose number belongs to no client finds none and is not
// carried (the copy counts it). The map goes with the step, on every way out.
class NumberMap {
 public:
  NumberMap(dao::Database& master, const MergeTables& tables, double highest)
      : master_(master),
        numbers_(master, {kNumberMap, std::string(" FROM ") + kWorkingCopy + "." + masters::Bracketed(tables.main.name),
                          "rowid", masters::Bracketed(tables.clientColumn),
                          masters::Bracketed(tables.clientColumn) + ", rowid", highest}),
        clients_(numbers_.rows()) {
    master_.execute("CREATE INDEX temp.[MergeClientNumbersByOld] ON [MergeClientNumbers] ([Old])");
  }

  std::int64_t clients() const { return clients_; }

  // Client numbers that more than one client holds: their child rows cannot be told apart.
  std::vector<double> repeated() { return masters::RepeatedClientNumbers(master_, "temp", "MergeClientNumbers", "Old"); }

  // After the main rows: the clients whose main row the master refused leave the map, so
  // that none of their child rows is carried (the copy counts them with the rows of no
  // client), and are no longer counted among the clients merged.
  void dropRefused(const MergeTables& tables, std::int64_t refusedClients) {
    if (refusedClients == 0) return;
    const std::string client = masters::Bracketed(tables.clientColumn);
    clients_ -= master_
                    .execute(std::string("DELETE FROM ") + kNumberMap + " WHERE NOT EXISTS (SELECT 1 FROM main." +
                             masters::Bracketed(tables.main.name) + " AS Merged WHERE Merged." + client + " = " +
                             kNumberMap + ".[New])")
                    .rowsAffected;
  }

 private:
  dao::Database& master_;
  masters::RowNumbers numbers_;
  std::int64_t clients_ = 0;
};

// The local time as the record of a merge keeps it: "2026-12-15 09:41".
std::string nowText() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return text;
}

}  // namespace

StepResult MergeClients(const MergeTables& tables, const std::string& workingCopyPath, const std::string& masterPath,
                        const MergedFile* file,
                        const std::function<bool(const StepResult&)>& rest) {
  StepResult result;
  Phase phase = Phase::OpenMaster;
  try {
    dao::Database master = masters::openMaster(masterPath);
    dao::Transaction transaction(master);

    // The master's record of a stand-alone file merged before, by one of its digests: the
    // step then ends, its transaction not saved, and says when and from where.
    const auto mergedBefore = [&](const std::string& digest) {
      const std::optional<std::string> earlier = digest.empty() ? std::nullopt : master.property(MergedFileProperty(digest));
      if (!earlier) return false;
      const RecordedMerge recorded = RecordedMergeOf(*earlier);
      result = StepResult{};
      result.mergedBefore = recorded.when;
      result.mergedBeforeFrom = recorded.from;
      result.mergedBeforeClients = recorded.clients;
      return true;
    };
    // A step found merged before saves nothing; the rest of the run goes on all the same.
    const auto foundMergedBefore = [&] {
      if (rest && !rest(result)) result.undone = true;
      return result;
    };

    phase = Phase::HighestNumber;
    const double highest = highestClientNumber(master, tables);

    phase = Phase::Tables;
    // The working copy is the stand-alone file's, only read, and none of its triggers or
    // views runs. It is opened once and kept open until the step ends: its tables are read
    // here through this open and its rows, below, through the master's connection, which
    // attaches it on the same open.
    dao::Database workingCopy = ws().openDatabase(workingCopyPath, dao::OpenMode::Foreign);
    // A view or a table without row ids in the place of one of the step's tables is told as
    // what the file holds, in the words of the merge page's check, before a table is missed.
    const std::vector<std::string> names = MergeTableNames(tables);
    if (std::optional<std::string> holds =
            masters::TablesNoJobReads(workingCopy, [&](const std::string& name) { return named(names, name); })) {
      result.failedIn = phase;
      result.holdsUnread = std::move(*holds);
      return result;
    }
    result.table = missingTable(tables, workingCopy, master);
    if (!result.table.empty()) {
      result.failedIn = phase;
      return result;
    }
    const masters::ChildTable mainCopy = copiedTable(tables.main, true, tables.clientColumn, master, workingCopy);
    std::vector<masters::ChildTable> childCopies;
    for (const MergedTable& child : tables.children)
      childCopies.push_back(copiedTable(child, false, tables.clientColumn, master, workingCopy));

    phase = Phase::Renumbering;
    // The working copy is read through the master's connection, inside its transaction,
    // attached read-only: nothing is written to it and none of its triggers can fire.
    dao::Attachment attached = master.attach(workingCopyPath, kWorkingCopy, dao::OpenMode::Source);
    NumberMap numbers(master, tables, highest);
    result.repeatedNumbers = numbers.repeated();
    if (!result.repeatedNumbers.empty()) {
      result.failedIn = phase;
      return result;
    }
    // A file holding no client of the step's kind merges nothing: it is looked for in no
    // record and noted in none.
    const bool noted = file && numbers.clients() > 0;
    result.noneOfItsKind = numbers.clients() == 0;
    if (noted) {
      phase = Phase::MergeRecord;
      if (mergedBefore(file->digest)) return foundMergedBefore();
      result.earlierFromSameFile = EarlierMergeFrom(master, file->source);
      phase = Phase::Renumbering;
    }
    phase = Phase::Transfer;
    // The rows the step adds to each table follow the last row id the table holds.
    std::vector<std::string> written{tables.main.name};
    for (const MergedTable& child : tables.children) written.push_back(child.name);
    std::vector<std::int64_t> lastBefore;
    for (const std::string& table : written) lastBefore.push_back(lastRowId(master, table));
    masters::ClientKey key{tables.clientColumn};
    key.numberMap = kNumberMap;
    key.numberedByRow = tables.main.name;
    result.table = tables.main.name;
    const masters::SqlStatement mainRows = masters::ChildInsert(
        master, mainCopy, key, masters::ChildSource::Staging, "main", std::nullopt, std::nullopt, kWorkingCopy);
    const std::int64_t refused = masters::RunCarrying(master, mainRows).rowsLeftOut;
    if (refused > 0) result.leftOut.push_back({tables.main.name, refused});
    numbers.dropRefused(tables, refused);
    common::AddRowsLeftOut(result.leftOut, masters::CopyAttachedChildRows(
                                   master, kWorkingCopy, childCopies, key, masters::ChildSource::Staging,
                                   std::nullopt, std::nullopt,
                                   [&](const masters::ChildTable& table) { result.table = table.target; }));
    result.table.clear();
    for (std::size_t i = 0; i < written.size(); ++i)
      if (const std::int64_t last = lastRowId(master, written[i]); last > lastBefore[i])
        result.added.push_back({written[i], lastBefore[i] + 1, last});

    phase = Phase::LockFields;
    const masters::LockFieldsResult tidied = masters::NormaliseLockFields(master, tables.main.name);
    result.lockFieldsTidied = !tidied.heldElsewhere;
    result.masterHasRows = tidied.rows > 0;

    if (file && file->copiesRead && !file->copiesRead()) {
      result = StepResult{};
      result.failedIn = Phase::Tables;
      return result;
    }
    result.clients = numbers.clients();
    result.firstNumber = highest + 1;
    if (noted) {
      phase = Phase::MergeRecord;
      const std::string rows = file->rowsDigest ? file->rowsDigest() : std::string();
      if (rows.empty()) {
        // Every merge is noted under the digest of its rows: without it, a copy of the file
        // elsewhere would not be known.
        result.failedIn = phase;
        result.rowsUnread = true;
        result.clients = 0;
        return result;
      }
      if (mergedBefore(rows) || (file->fileRowsDigest && mergedBefore(file->fileRowsDigest()))) return foundMergedBefore();
      // Under both digests: the same file chosen again is known before anything is
      // carried, a copy of it elsewhere once its rows are.
      const std::string merged = RecordedMergeValue({nowText(), file->source, result.clients});
      for (const std::string* digest : {&rows, &file->digest})
        if (!digest->empty()) {
          master.setProperty(MergedFileProperty(*digest), merged);
          result.noted.push_back(MergedFileProperty(*digest));
        }
      result.notedValue = merged;
    }
    // The other steps of the run go first: this one is saved only where they may all be.
    if (rest && !rest(result)) {
      result.undone = true;
      return result;
    }

    phase = Phase::Commit;
    transaction.commit();
  } catch (const dao::Error& e) {
    // Damage met in the master is named with what mends it (the next start rebuilds a
    // master in which the damage was noted).
    common::MasterPaths master;
    master.personal = masterPath;
    if (e.writtenAnyway()) {
      // The commit reported the error after the step was in the master: it merged.
      result.savedWithError = common::DataErrorText(e, master);
      return result;
    }
    if (e.savedNotKnown()) {
      result.savedNotKnown = common::DataErrorText(e, master);
      return result;
    }
    result.failedIn = phase;
    result.undone = false;
    result.failure = common::DataErrorText(e, master);
    result.masterInUse = phase == Phase::OpenMaster && common::IsHeldElsewhere(e);
    result.clients = 0;
    result.added.clear();
    result.noted.clear();
    result.leftOut.clear();
    result.lockFieldsTidied = false;
    result.masterHasRows = false;
  }
  return result;
}

TakenOut TakeOutStep(const std::string& masterPath, const StepResult& step) {
  TakenOut taken;
  common::MasterPaths named;
  named.personal = masterPath;
  try {
    dao::Database master = masters::openMaster(masterPath);
    dao::Transaction transaction(master);
    for (const StepResult::AddedRows& rows : step.added)
      master.execute("DELETE FROM main." + masters::Bracketed(rows.table) + " WHERE rowid BETWEEN ? AND ?",
                     {dao::Value::longValue(rows.first), dao::Value::longValue(rows.last)});
    for (const std::string& name : step.noted)
      if (master.property(name) == step.notedValue) master.removeProperty(name);
    // The job's record tells the commit as the step's taking out: a stop from here on is
    // told with what the master then holds.
    const common::TakingOut recorded(masterPath);
    transaction.commit();
    taken.kind = TakenOut::Kind::Yes;
  } catch (const dao::Error& e) {
    taken.kind = e.writtenAnyway() ? TakenOut::Kind::Yes : e.savedNotKnown() ? TakenOut::Kind::NotKnown : TakenOut::Kind::No;
    if (taken.kind != TakenOut::Kind::Yes) taken.failure = common::DataErrorText(e, named);
  }
  return taken;
}

std::optional<std::string> WhatStepCannotRead(const MergeTables& tables, const std::string& path,
                                              const std::string& masterPath) {
  // The master, read where it lies, gives the columns the step carries, as the step takes
  // them; one that cannot be read leaves every column of the file's tables to be read.
  std::optional<dao::Database> master;
  try {
    master = masters::openMaster(masterPath, masters::Access::Source);
  } catch (const dao::Error&) {
  }
  // The file is read as the step reads its working copy: attached to the master's
  // connection, where there is one, as a source.
  std::optional<dao::Database> own;
  std::optional<dao::Attachment> attached;
  std::string alias = "main";
  if (master) {
    attached = master->attach(path, kWorkingCopy, dao::OpenMode::Source);
    alias = kWorkingCopy;
  } else {
    own = ws().openDatabase(path, dao::OpenMode::Source);
  }
  dao::Database& reader = master ? *master : *own;
  dao::Database file = ws().openDatabase(path, dao::OpenMode::Source);
  const std::vector<std::string> names = MergeTableNames(tables);
  if (std::optional<std::string> holds =
          masters::TablesNoJobReads(file, [&](const std::string& name) { return named(names, name); }))
    return holds;
  std::vector<const MergedTable*> all{&tables.main};
  for (const MergedTable& child : tables.children) all.push_back(&child);
  for (const MergedTable* table : all) {
    if (!file.hasTable(table->name)) continue;  // the step names a missing table itself
    try {
      std::string columns;
      const bool isMain = table == &tables.main;
      if (master && master->hasTable(table->name)) {
        for (const masters::ChildColumn& c : copiedTable(*table, isMain, tables.clientColumn, *master, file).columns)
          if (c.kind != masters::ChildColumn::Kind::Literal)
            columns += (columns.empty() ? "" : ", ") + masters::Bracketed(c.name);
      } else {
        for (const dao::FieldDef& f : file.tableDef(table->name).fields)
          columns += (columns.empty() ? "" : ", ") + masters::Bracketed(f.name);
      }
      if (columns.empty()) continue;
      // Every row, in the order the step numbers and carries them.
      dao::Recordset rows = reader.openRecordset("SELECT " + columns + " FROM " + alias + "." +
                                                     masters::Bracketed(table->name) + " ORDER BY " +
                                                     masters::Bracketed(tables.clientColumn) + ", rowid",
                                                 dao::RecordsetType::ForwardOnly);
      for (; !rows.eof(); rows.moveNext()) {
      }
    } catch (const dao::Error& e) {
      // The layer's words name the file, which the sentence names already.
      std::string why = e.description();
      for (const std::string& named : {"'" + path + "' ", std::string(" It was left as it is.")})
        if (const std::size_t at = why.find(named); at != std::string::npos) why.erase(at, named.size());
      // The sentence that names the file ends with a full stop of its own.
      while (!why.empty() && (why.back() == '.' || why.back() == ' ')) why.pop_back();
      return "holds a table " + table->name + " that the merge cannot read: " + why;
    }
  }
  return std::nullopt;
}

std::vector<std::uint64_t> RowsToMerge(const std::vector<const MergeTables*>& steps, const std::string& workingCopyPath) {
  std::vector<std::uint64_t> rows;
  try {
    // Opened as the step opens it: only read, none of its triggers or views run.
    dao::Database workingCopy = ws().openDatabase(workingCopyPath, dao::OpenMode::Foreign);
    for (const MergeTables* tables : steps) rows.push_back(masters::RowsIn(workingCopy, "main", MergeTableNames(*tables)));
  } catch (const dao::Error&) {
    rows.clear();
  }
  rows.resize(steps.size(), 0);
  return rows;
}

}  // namespace merge
