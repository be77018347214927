#include "masters/lock_fields.h"

#include "common/data_errors.h"
#include "masters/opens.h"

namespace masters {

namespace {

void fillIfMissing(dao::Recordset& rs, const char* field, const dao::Value& value) {
  if (!rs.field(field).isNull()) return;
  rs.edit();
  rs.setField(field, value);
  rs.update();
}

}  // namespace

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
  dao::Recordset rs = db.openRecordset(mainTable, dao::RecordsetType::Table);
  if (rs.eof()) {
    rs.close();
    return result;
  }
  // The walk follows an order fixed when the index is set, so filling in UserName, the
  // field of that index, neither skips a row nor brings one round a second time.
  rs.setIndex("UserNameIndex");
  rs.moveLast();
  rs.moveFirst();
  const std::int64_t rows = rs.recordCount();
  for (std::int64_t step = 0; step < rows && !rs.eof(); ++step) {
    fillIfMissing(rs, "UserName", dao::Value::text(""));
    fillIfMissing(rs, "DateLastSaved", dao::Value::date(0));
    fillIfMissing(rs, "LastUserName", dao::Value::text(""));
    rs.moveNext();
  }
  result.rows = rows;
  rs.close();
  return result;
}

}  // namespace masters
