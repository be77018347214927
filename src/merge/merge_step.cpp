#include "merge/merge_step.h"

#include <algorithm>
#include <set>

#include "common/data_errors.h"
#include "common/ignoring_case.h"
#include "dao/dao.h"
#include "masters/lock_fields.h"
#include "masters/opens.h"
#include "masters/sql.h"
#include "merge/renumber.h"

namespace merge {

namespace {

using Phase = StepResult::Phase;

dao::Workspace& ws() { return dao::Workspace::defaultWorkspace(); }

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

// Names in brackets, separated by commas.
std::string columnList(const std::vector<std::string>& columns) {
  std::string list;
  for (const std::string& c : columns) list += (list.empty() ? "" : ", ") + masters::Bracketed(c);
  return list;
}

// How many clients one read of the working copy takes.
constexpr double kClientsPerRead = 500;

class Transfer {
 public:
  Transfer(dao::Database& master, dao::Database& workingCopy, const MergeTables& tables, double first, double last)
      : master_(master), workingCopy_(workingCopy), tables_(tables), first_(first), last_(last) {}

  // Carries one table; the main table first, so that child rows follow only the clients
  // that were written.
  void carry(const MergedTable& table, bool isMain, std::vector<common::RowsLeftOut>& leftOut) {
    std::vector<std::string> skipped = table.leftOut;
    if (isMain) skipped.insert(skipped.end(), {kLockUserName, kLockLastUserName, kLockDateLastSaved});
    const std::vector<std::string> columns = carriedColumns(table.name, skipped);

    const std::string client = masters::Bracketed(tables_.clientColumn);
    const std::string select = "SELECT " + columnList(columns) + " FROM " + masters::Bracketed(table.name) + " WHERE " +
                               client + " BETWEEN ? AND ? ORDER BY " + client + ", rowid";
    const auto clientAt =
        std::find_if(columns.begin(), columns.end(),
                     [&](const std::string& c) { return common::EqualIgnoringCase(c, tables_.clientColumn); }) -
        columns.begin();

    // One parameterised insert for each row: the master checks each value against its
    // field and leaves out (and counts) a row it cannot take. A merged client is held by
    // no one.
    std::string insert = "INSERT INTO " + masters::Bracketed(table.name) + " (" + columnList(columns);
    std::string values = masters::Placeholders(columns.size());
    if (isMain) {
      insert += ", " + columnList({kLockUserName, kLockLastUserName, kLockDateLastSaved});
      values += ", '', '', 0";
    }
    insert += ") VALUES (" + values + ")";

    std::int64_t refused = 0;
    std::vector<dao::Value> row(columns.size());
    for (double from = first_; from <= last_; from += kClientsPerRead) {
      const double to = std::min(last_, from + kClientsPerRead - 1);
      dao::Recordset source = workingCopy_.openRecordset(select, dao::RecordsetType::Snapshot,
                                                         {dao::Value::dbl(from), dao::Value::dbl(to)});
      for (; !source.eof(); source.moveNext()) {
        const double number = source.field(static_cast<int>(clientAt)).toDouble();
        if (!isMain && !written_.count(number)) {
          ++refused;
          continue;
        }
        for (std::size_t i = 0; i < columns.size(); ++i) row[i] = source.field(static_cast<int>(i));
        if (master_.execute(insert, row).rowsAffected == 1)
          written_.insert(number);
        else
          ++refused;
      }
      source.close();
    }
    if (refused > 0) leftOut.push_back({table.name, refused});
  }

 private:
  // The columns both files have, in the master's order, less `In Use` and `skipped`.
  std::vector<std::string> carriedColumns(const std::string& table, const std::vector<std::string>& skipped) {
    const dao::TableDef into = master_.tableDef(table);
    const dao::TableDef from = workingCopy_.tableDef(table);
    std::vector<std::string> columns;
    for (const dao::FieldDef& f : into.fields)
      if (!common::EqualIgnoringCase(f.name, "In Use") && from.field(f.name) && !named(skipped, f.name))
        columns.push_back(f.name);
    return columns;
  }

  dao::Database& master_;
  dao::Database& workingCopy_;
  const MergeTables& tables_;
  double first_;
  double last_;
  std::set<double> written_;
};

// The first table of the step that the working copy or the master lacks; empty when both
// have every table.
std::string missingTable(const MergeTables& tables, dao::Database& workingCopy, dao::Database& master) {
  if (!workingCopy.hasTable(tables.main.name) || !master.hasTable(tables.main.name)) return tables.main.name;
  for (const MergedTable& t : tables.children)
    if (!workingCopy.hasTable(t.name) || !master.hasTable(t.name)) return t.name;
  return {};
}

}  // namespace

StepResult MergeClients(const MergeTables& tables, const std::string& workingCopyPath, const std::string& masterPath,
                        const std::function<void()>& afterPhase) {
  StepResult result;
  Phase phase = Phase::OpenMaster;
  try {
    dao::Database master = masters::openMaster(masterPath);
    dao::Transaction transaction(master);

    phase = Phase::HighestNumber;
    const double highest = highestClientNumber(master, tables);

    phase = Phase::Tables;
    dao::Database workingCopy = ws().openDatabase(workingCopyPath);
    std::vector<std::string> children;
    for (const MergedTable& t : tables.children) children.push_back(t.name);
    result.table = missingTable(tables, workingCopy, master);
    if (!result.table.empty()) {
      result.failedIn = phase;
      return result;
    }

    phase = Phase::Renumbering;
    const Renumbering numbers = RenumberClients(workingCopy, tables.main.name, tables.clientColumn, children, highest);
    if (!numbers.repeated.empty()) {
      result.failedIn = phase;
      result.repeatedNumbers = numbers.repeated;
      return result;
    }
    if (afterPhase) afterPhase();

    phase = Phase::Transfer;
    const double first = highest + 1;
    const double last = highest + static_cast<double>(numbers.clients);
    Transfer transfer(master, workingCopy, tables, first, last);
    result.table = tables.main.name;
    transfer.carry(tables.main, true, result.leftOut);
    for (const MergedTable& child : tables.children) {
      result.table = child.name;
      transfer.carry(child, false, result.leftOut);
    }
    result.table.clear();
    workingCopy.close();
    if (afterPhase) afterPhase();

    phase = Phase::LockFields;
    const masters::LockFieldsResult tidied = masters::NormaliseLockFields(masterPath, tables.main.name);
    result.lockFieldsTidied = !tidied.heldElsewhere;
    result.masterHasRows = tidied.rows > 0;

    phase = Phase::Commit;
    transaction.commit();
    result.clients = numbers.clients;
    result.firstNumber = first;
  } catch (const dao::Error& e) {
    result.failedIn = phase;
    result.failure = common::DataErrorText(e);
    result.masterInUse = phase == Phase::OpenMaster && common::IsHeldElsewhere(e);
    result.clients = 0;
    result.leftOut.clear();
    result.lockFieldsTidied = false;
    result.masterHasRows = false;
  }
  return result;
}

}  // namespace merge
