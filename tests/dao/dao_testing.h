// Small helpers shared by the tests of the data-access layer.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dao/dao.h"
#include "support/file_bytes.h"
#include "dao/own_names.h"
#include "support/table_defs.h"
#include "support/temp_dir.h"

namespace dao_testing {

inline const std::string kLocale = ";LANGID=0x0409;CP=1252;COUNTRY=0";

// Runs f and gives the number of the dao::Error it raised, 0 when it raised none.
// Every error must also carry a readable description.
template <class F>
int errorOf(F&& f) {
  try {
    std::forward<F>(f)();
  } catch (const dao::Error& e) {
    EXPECT_FALSE(e.description().empty()) << "error " << e.number() << " has no description";
    return e.number();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "raised an exception that is not a dao::Error: " << e.what();
    return -1;
  }
  return 0;
}

using testing_support::field;

inline dao::OpenMode exclusiveIf(bool exclusive) { return exclusive ? dao::OpenMode::Exclusive : dao::OpenMode::Shared; }

inline dao::FieldDef requiredField(const std::string& name, dao::Type type, int size = 0,
                                   std::optional<dao::Value> defaultValue = std::nullopt) {
  dao::FieldDef f = field(name, type, size);
  f.required = true;
  f.defaultValue = std::move(defaultValue);
  return f;
}

inline std::string readBytes(const std::string& path) { return testing_support::FileBytes(path); }

inline void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Big-endian numbers in a database file's bytes, as SQLite stores its page numbers,
// counts and offsets.
inline std::uint32_t be16(const std::string& b, std::size_t at) {
  return (static_cast<unsigned char>(b[at]) << 8) | static_cast<unsigned char>(b[at + 1]);
}
inline std::uint32_t be32(const std::string& b, std::size_t at) { return (be16(b, at) << 16) | be16(b, at + 2); }
inline void put16(std::string& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<char>(v >> 8);
  b[at + 1] = static_cast<char>(v);
}
inline void put32(std::string& b, std::size_t at, std::uint32_t v) {
  put16(b, at, v >> 16);
  put16(b, at + 2, v & 0xFFFF);
}

// The first column of the first row of a query.
inline dao::Value scalar(dao::Database& db, const std::string& sql, const std::vector<dao::Value>& params = {}) {
  dao::Recordset rs = db.openRecordset(sql, dao::RecordsetType::Snapshot, params);
  if (rs.eof()) return dao::Value();
  return rs.field(0);
}

// Rows of a table as another connection sees them in the file.
inline std::int64_t rowsInFile(const std::string& path, const std::string& table) {
  sqlite3* raw = nullptr;
  std::int64_t n = -1;
  if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(raw, ("SELECT COUNT(*) FROM " + table).c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      n = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(raw);
  return n;
}

inline std::int64_t countRows(dao::Database& db, const std::string& table) {
  return scalar(db, "SELECT COUNT(*) FROM [" + table + "]").toLong();
}

// Runs SQL on the file through a plain SQLite connection of its own, around the layer (to
// shape a file as another program or an old version leaves it); the result code.
inline int execInFile(const std::string& path, const std::string& sql) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(raw);
  return rc;
}

// The rows of a table by row id, each with its fields' values in the table's order.
using RowsById = std::map<std::int64_t, std::vector<dao::Value>>;
inline RowsById rowsById(dao::Database& db, const std::string& table) {
  RowsById rows;
  dao::Recordset rs = db.openRecordset("SELECT rowid, * FROM [" + table + "]", dao::RecordsetType::Snapshot);
  for (; !rs.eof(); rs.moveNext()) {
    std::vector<dao::Value> row;
    for (int i = 1; i < rs.fieldCount(); ++i) row.push_back(rs.field(i));
    rows[rs.field(0).toLong()] = row;
  }
  return rows;
}

// Each test gets a fresh folder, and leaves no database open behind it.
class DaoTest : public ::testing::Test {
 protected:
  void TearDown() override { ws().close(); }
  static dao::Workspace& ws() { return dao::Workspace::defaultWorkspace(); }
  std::string file(const std::string& name) const { return dir.file(name); }
  dao::Database create(const std::string& name) { return ws().createDatabase(file(name), kLocale); }

  testing_support::TempDir dir;
};

// The names of the program's own making that stand beside the file at path.
inline std::vector<std::string> ownNamesBeside(const std::string& path) {
  std::vector<std::string> found;
  const std::filesystem::path at = std::filesystem::absolute(path);
  for (const auto& e : std::filesystem::directory_iterator(at.parent_path()))
    if (dao::isOwnNameBeside(e.path().filename().string(), at.filename().string())) found.push_back(e.path().filename().string());
  return found;
}

}  // namespace dao_testing
