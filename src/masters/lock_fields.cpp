#include "masters/lock_fields.h"

#include <optional>
#include <string>
#include <vector>

#include "common/data_errors.h"
#include "masters/opens.h"
#include "masters/sql.h"

namespace masters {

namespace {

// Fills in the missing lock values in the database, which this process holds exclusively.
LockFieldsResult normalise(dao::Database& db, const std::string& mainTable) {
  LockFieldsResult result;
  // One statement for the three fields: each row that lacks a value is written once and
  // gets every value it lacks, whatever order the rows are in, and a table of many clients
  // is tidied without a walk row by row.
  const std::pair<const char*, dao::Value> fills[] = {
      {"UserName", dao::Value::text("")}, {"DateLastSaved", dao::Value::date(0)}, {"LastUserName", dao::Value::text("")}};
  std::string sets, missing;
  std::vector<dao::Value> values;
  for (const auto& [field, value] : fills) {
    const std::string f = Bracketed(field);
    sets += (sets.empty() ? "" : ", ") + f + " = coalesce(" + f + ", ?)";
    missing += (missing.empty() ? "" : " OR ") + f + " IS NULL";
    values.push_back(value);
  }
  const std::string table = Bracketed(mainTable);
  db.execute("UPDATE " + table + " SET " + sets + " WHERE " + missing, values);
  result.rows = db.openRecordset("SELECT count(*) FROM " + table, dao::RecordsetType::Snapshot).field(0).toLong();
  return result;
}

// The exclusive hold on the database at `path`; nothing when other users have it open.
std::optional<dao::Database> holdExclusively(const std::string& path) {
  try {
    return openMaster(path, Access::Exclusive);
  } catch (const dao::Error& e) {
    if (!common::IsHeldElsewhere(e)) throw;
    return std::nullopt;
  }
}

}  // namespace

LockFieldsResult NormaliseLockFields(const std::string& targetPath, const std::string& mainTable) {
  std::optional<dao::Database> db = holdExclusively(targetPath);  // closed on every way out, when it goes
  if (!db) return {0, true};
  return normalise(*db, mainTable);
}

LockFieldsResult NormaliseLockFields(dao::Database& target, const std::string& mainTable) {
  // The process's exclusive hold, taken on the connection the run has open (the layer
  // shares it: no file is opened again); let go when the step ends.
  std::optional<dao::Database> exclusive = holdExclusively(target.path());
  if (!exclusive) return {0, true};
  return normalise(target, mainTable);
}

}  // namespace masters
