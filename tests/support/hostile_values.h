// The values files collect over the years in number, date and yes/no fields (blank text,
// spaces, a word, numeric text, a date as text, "True" as text, an infinity or a NaN
// stored as a number), put into last year's or a stand-alone file, and what a carrying
// run then left in this year's master.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "common/ignoring_case.h"
#include "dao/dao.h"

namespace testing_support {

inline const std::vector<dao::Value>& HostileValues() {
  constexpr double inf = std::numeric_limits<double>::infinity();
  static const std::vector<dao::Value> values = {"",
                                                 "   ",
                                                 "12",
                                                 "a word",
                                                 "2020-01-01",
                                                 "True",
                                                 dao::Value::dbl(inf),
                                                 dao::Value::dbl(-inf),
                                                 dao::Value::dbl(std::numeric_limits<double>::quiet_NaN())};
  return values;
}

// Whether a number, date and yes/no field all take the value: blank text (no number, or
// No) and whole numeric text do; a word, a date as text and a yes/no word in a number
// field do not, nor an infinity stored as a number, and a row holding one is refused
// (never cut to a number, nor written as 0 or as Yes). SQLite keeps no NaN: it stores
// one as Null, which these fields take.
inline bool TakenByEveryField(const dao::Value& value) {
  if (!value.isText()) return std::isnan(value.toDouble());
  const std::string t = value.toString();
  return t.find_first_not_of(' ') == std::string::npos || t == "12";
}

// Sets every number, date and yes/no field of the rows of client `number` in every table
// of the file at `path` that has `clientColumn` (the client number and the fields named
// in `keep` aside) to `value`, as stored text or number. Whole-number fields keep their
// values: their own range check refuses text in any file this program made. Text fields
// keep theirs too: SQLite stores a number put into one as its text ('Inf'), which is no
// infinity but text, and carried as such.
inline void PlaceHostileValue(const std::string& path, const std::string& clientColumn, double number,
                              const dao::Value& value, const std::vector<std::string>& keep = {}) {
  dao::Database db = dao::Workspace::defaultWorkspace().openDatabase(path);
  for (const std::string& table : db.tableNames()) {
    const dao::TableDef def = db.tableDef(table);
    if (!def.field(clientColumn)) continue;
    std::string set;
    std::vector<dao::Value> params;
    for (const dao::FieldDef& f : def.fields) {
      if (f.type != dao::Type::Double && f.type != dao::Type::Date && f.type != dao::Type::Boolean) continue;
      if (common::EqualIgnoringCase(f.name, clientColumn) || common::EqualIgnoringCase(f.name, "In Use")) continue;
      bool kept = false;
      for (const std::string& k : keep) kept = kept || common::EqualIgnoringCase(k, f.name);
      if (kept) continue;
      set += (set.empty() ? "" : ", ") + ("[" + f.name + "] = ?");
      params.push_back(value);
    }
    if (set.empty()) continue;
    params.push_back(dao::Value::dbl(number));
    db.execute("UPDATE [" + table + "] SET " + set + " WHERE [" + clientColumn + "] = ?", params);
  }
  db.close();
}

// The rows of each table of the file at `path`.
inline std::map<std::string, std::int64_t> RowsByTable(const std::string& path) {
  std::map<std::string, std::int64_t> rows;
  dao::Database db = dao::Workspace::defaultWorkspace().openDatabase(path);
  for (const std::string& table : db.tableNames())
    rows[table] = db.openRecordset("SELECT count(*) FROM [" + table + "]", dao::RecordsetType::Snapshot).field(0).toLong();
  db.close();
  return rows;
}

// "table.field" for each number, date or yes/no field of the file at `path` that holds
// text (or bytes) in some row.
inline std::vector<std::string> TextInNumberFields(const std::string& path) {
  std::vector<std::string> found;
  dao::Database db = dao::Workspace::defaultWorkspace().openDatabase(path);
  for (const std::string& table : db.tableNames())
    for (const dao::FieldDef& f : db.tableDef(table).fields) {
      if (f.type == dao::Type::Text || f.type == dao::Type::Memo) continue;
      if (db.openRecordset("SELECT count(*) FROM [" + table + "] WHERE typeof([" + f.name + "]) IN ('text', 'blob')",
                           dao::RecordsetType::Snapshot)
              .field(0)
              .toLong() > 0)
        found.push_back(table + "." + f.name);
    }
  db.close();
  return found;
}

}  // namespace testing_support
