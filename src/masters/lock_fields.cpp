#include "masters/lock_fields.h"

#include <string>
#include <vector>

#include "common/data_errors.h"
#include "masters/opens.h"
#include "masters/sql.h"

namespace masters {

LockFieldsResult NormaliseLockFields(const std::string& targetPath, const std::string& mainTable) {
  LockFieldsResult result;
  dao::Database db;  // closed on every way out, when it goes
  try {
    db = openMaster(targetPath, Access::Exclusive);
  } catch (const dao::Error& e) {
    if (!common::IsHeldElsewhere(e)) throw;
    result.heldElsewhere = true;
    return result;
  }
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
  db.close();
  return result;
}

}  // namespace masters
