#include "masters/lock_fields.h"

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
  // One statement per field: each row gets every missing value once, whatever order the
  // rows are in, and a table of many clients is tidied without a walk row by row.
  const std::string table = Bracketed(mainTable);
  const std::pair<const char*, dao::Value> fills[] = {
      {"UserName", dao::Value::text("")}, {"DateLastSaved", dao::Value::date(0)}, {"LastUserName", dao::Value::text("")}};
  for (const auto& [field, value] : fills)
    db.execute("UPDATE " + table + " SET " + Bracketed(field) + " = ? WHERE " + Bracketed(field) + " IS NULL", {value});
  result.rows = db.openRecordset("SELECT count(*) FROM " + table, dao::RecordsetType::Snapshot).field(0).toLong();
  db.close();
  return result;
}

}  // namespace masters
