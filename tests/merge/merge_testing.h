// What the merge tests share: a stand-alone installation and this year's masters, built
// once from the schema data and copied into each test's folder, and readers of whole rows.
#pragma once

#include <gtest/gtest.h>
#include <strings.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/file_bytes.h"
#include "builder/builder.h"
#include "dao/dao.h"
#include "support/last_year.h"
#include "support/temp_dir.h"

namespace merge_testing {

namespace fs = std::filesystem;
using dao::Value;

inline dao::Workspace& ws() { return dao::Workspace::defaultWorkspace(); }

// A row by column name (names compared without regard to case).
struct NameLess {
  bool operator()(const std::string& a, const std::string& b) const { return strcasecmp(a.c_str(), b.c_str()) < 0; }
};
using Row = std::map<std::string, Value, NameLess>;

// The rows a query returns, each by column name, in the order returned.
inline std::vector<Row> rowsOf(const std::string& path, const std::string& sql, const std::vector<Value>& params = {}) {
  dao::Database db = ws().openDatabase(path);
  dao::Recordset rs = db.openRecordset(sql, dao::RecordsetType::Snapshot, params);
  std::vector<Row> rows;
  for (; !rs.eof(); rs.moveNext()) {
    Row row;
    for (int i = 0; i < rs.fieldCount(); ++i) row[rs.fieldName(i)] = rs.field(i);
    rows.push_back(std::move(row));
  }
  db.close();
  return rows;
}

// The first column of every row a query returns.
inline std::vector<Value> valuesOf(const std::string& path, const std::string& sql,
                                   const std::vector<Value>& params = {}) {
  dao::Database db = ws().openDatabase(path);
  dao::Recordset rs = db.openRecordset(sql, dao::RecordsetType::Snapshot, params);
  std::vector<Value> values;
  for (; !rs.eof(); rs.moveNext()) values.push_back(rs.field(0));
  db.close();
  return values;
}

// The client numbers of a table in stored order.
inline std::vector<double> numbersOf(const std::string& path, const std::string& table, const std::string& column) {
  std::vector<double> numbers;
  for (const Row& r : rowsOf(path, "SELECT [" + column + "] FROM [" + table + "] ORDER BY rowid"))
    numbers.push_back(r.at(column).toDouble());
  return numbers;
}

inline std::int64_t countOf(const std::string& path, const std::string& table) {
  return static_cast<std::int64_t>(rowsOf(path, "SELECT count(*) AS n FROM [" + table + "]").at(0).at("n").toDouble());
}

// Gives a text field of the file a larger size than this program's schema gives it, as
// the stand-alone edition may (the field's indexes go with it).
inline void widenTextField(const std::string& path, const std::string& table, const std::string& field, int size) {
  dao::Database db = ws().openDatabase(path);
  const dao::TableDef def = db.tableDef(table);
  for (const dao::IndexDef& index : def.indexes)
    for (const std::string& f : index.fields)
      if (strcasecmp(f.c_str(), field.c_str()) == 0) db.deleteIndex(table, index.name);
  dao::FieldDef wide = *def.field(field);
  db.deleteField(table, field);
  wide.size = size;
  db.appendField(table, wide);
  db.close();
}

// The bytes of a file.
inline std::string contentOf(const std::string& path) { return testing_support::FileBytes(path); }

// The file names of an installation as this program and the stand-alone edition use them.
inline constexpr const char* kPersonalMaster = "Qarn2027Lan.mdb";
inline constexpr const char* kTrustMaster = "QarnTrust2027Lan.Mdb";
inline constexpr const char* kCompanyMaster = "QarnCompany2027Lan.Mdb";
inline constexpr const char* kStandAlone = "Qarn2027.Mdb";
inline constexpr const char* kStandAloneCompany = "QarnCompany2027.Mdb";

// Empty files of every kind, built once for the test program (templates()).
class Templates {
 public:
  Templates() {
    testing_support::makeStandAlone(dir_.file(kStandAlone));
    testing_support::makeStandAloneCompany(dir_.file(kStandAloneCompany));
    common::MasterPaths paths;
    paths.personal = dir_.file(kPersonalMaster);
    paths.trust = dir_.file(kTrustMaster);
    paths.company = dir_.file(kCompanyMaster);
    if (!builder::MakeNewDb(paths)) throw std::runtime_error("the masters could not be built");
    ws().close();
  }
  // Copies one template to `target`.
  void copy(const std::string& name, const std::string& target) const {
    fs::copy_file(dir_.file(name), target, fs::copy_options::overwrite_existing);
  }

 private:
  testing_support::TempDir dir_;
};

inline const Templates& templates() {
  static const Templates built;
  return built;
}

}  // namespace merge_testing
