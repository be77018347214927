/*
 * Builds the suite's sample files and edits them through the layer or, where a test needs another
 * program's view, through SQLite alone. Each make function builds its schema once per test program
 * under a key and copies the cached file to the path. A version, when given, goes into DefInvOpt's
 * UpDateDB. The row helpers open the file, act and close it through CloseAtEnd. distinctRow and
 * distinctFields derive each value from the seed and the field's place. queryRows also serves
 * tableDefinition and the index search of makeFieldComputed.
 */
#include "support/last_year.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>

#include <sqlite3.h>
#include <strings.h>

#include "builder/builder.h"
#include "builder/schema.h"
#include "support/built_once.h"

namespace testing_support {

namespace {

using Renames = std::map<std::string, const char*>;

// The schema calls with tables and indexes renamed.
std::vector<builder::SchemaCall> renamed(builder::Schema schema, const Renames& tables, const Renames& indexes) {
  std::vector<builder::SchemaCall> calls(schema.begin(), schema.end());
  for (auto& call : calls) {
    // Only tables and indexes are renamed; other calls look their names up in an empty map.
    const Renames& names = call.kind == builder::SchemaCall::Table   ? tables
                           : call.kind == builder::SchemaCall::Index ? indexes
                                                                     : Renames{};
    if (auto it = names.find(call.name); it != names.end()) call.name = it->second;
  }
  return calls;
}

using Parts = std::vector<std::vector<builder::SchemaCall>>;

// Builds the file once per test program (under `key`) and copies it to path.
void build(const std::string& key, const std::string& path, const std::function<Parts()>& parts) {
  auto built = builtOnce(key, [&](const std::filesystem::path& folder) {
    const std::string file = (folder / "built.mdb").string();
    builder::MakeDatabase(file, false);
    for (const auto& part : parts()) builder::RunSchema(part);
    // The count is read and the database released before the throw, so release happens whether or
    // not the build failed.
    int failures = builder::UnexpectedFailures();
    builder::ReleaseCurrentDatabase();
    if (failures != 0) throw std::runtime_error("building " + key + " failed in " + std::to_string(failures) + " steps");
  });
  copyDatabase(built / "built.mdb", path);
}

// Closes the database when the helper leaves, by return or by throw.
struct CloseAtEnd {
  dao::Database& db;
  ~CloseAtEnd() { db.close(); }
};

}  // namespace

void makeLastYearPersonal(const std::string& path, std::optional<int> version) {
  build("last-year-personal", path, [] {
    // The same map renames both parts, so a table either part names Qarn2027 or Qarn2027Cont gets
    // the last-year name.
    const Renames tables{{"Qarn2027", kLastYearPersonalTable}, {"Qarn2027Cont", kLastYearPersonalContTable}};
    return Parts{renamed(builder::schemas::personalMaster(), tables, {}),
                       renamed(builder::schemas::personalMasterExtended(), tables, {})};
  });
  if (version) addRow(path, "DefInvOpt", {{"UpDateDB", dao::Value::integer(*version)}});
}

void makeLastYearTrust(const std::string& path) {
  build("last-year-trust", path, [] { return Parts{renamed(builder::schemas::trustMaster(), {}, {})}; });
}

void makeLastYearCompany(const std::string& path, bool lastYearNameIndex) {
  // Each index choice has its own key, so the two variants are cached apart and neither is copied
  // for the other.
  build(lastYearNameIndex ? "last-year-company" : "last-year-company-this-years-index", path, [&] {
    Renames indexes;
    if (lastYearNameIndex) indexes["CompanyRegNameIndex"] = "CompanyRegNameIndex1";
    return Parts{renamed(builder::schemas::companyMaster(), {}, indexes)};
  });
}

void makeStandAlone(const std::string& path, std::optional<int> version) {
  build("stand-alone", path, [] {
    return Parts{builder::schemas::personalMaster(), builder::schemas::personalMasterExtended(),
                 builder::schemas::trustMaster()};
  });
  if (version) addRow(path, "DefInvOpt", {{"UpDateDB", dao::Value::integer(*version)}});
}

void makeStandAloneCompany(const std::string& path) {
  build("stand-alone-company", path, [] { return Parts{builder::schemas::companyMaster()}; });
}

Fields distinctRow(const std::string& path, const std::string& table, int seed, const Fields& overrides) {
  dao::Database db = dao::Workspace::defaultWorkspace().openDatabase(path);
  CloseAtEnd closer{db};
  const dao::TableDef def = db.tableDef(table);
  Fields row;
  int i = 0;
  for (const dao::FieldDef& f : def.fields) {
    if (f.name == "In Use") continue;
    ++i;
    // For seed 2 and the third field, n is 2003. That gives text "2003" (or "03" when the field
    // holds two characters), integer and long 2003, date 22003, double 2003.25, and No, since 2003
    // is odd.
    const int n = seed * 1000 + i;
    dao::Value v;
    switch (f.type) {
      case dao::Type::Text: {
        std::string text = std::to_string(n);
        if (f.size > 0 && text.size() > static_cast<std::size_t>(f.size)) text = text.substr(text.size() - f.size);
        v = dao::Value::text(text);
        break;
      }
      case dao::Type::Memo: v = dao::Value::text("memo " + std::to_string(n)); break;
      case dao::Type::Boolean: v = dao::Value::boolean(n % 2 == 0); break;
      case dao::Type::Integer: v = dao::Value::integer(n % 32000); break;
      case dao::Type::Long: v = dao::Value::longValue(n); break;
      case dao::Type::Date: v = dao::Value::date(20000 + n); break;
      default: v = dao::Value::dbl(n + 0.25); break;
    }
    row.emplace_back(f.name, v);
  }
  for (const auto& [name, value] : overrides) {
    // Overrides match names ignoring case and must name a field of the table; "In Use" was skipped
    // above, so overriding it throws.
    auto it = std::find_if(row.begin(), row.end(), [&](const auto& field) { return strcasecmp(field.first.c_str(), name.c_str()) == 0; });
    if (it == row.end()) throw std::runtime_error(table + " has no field " + name);
    it->second = value;
  }
  // Null values are left out of the row, so a Null override removes the field instead of setting
  // it.
  row.erase(std::remove_if(row.begin(), row.end(), [](const auto& field) { return field.second.isNull(); }), row.end());
  return row;
}

void addRow(const std::string& path, const std::string& table, const Fields& fields) {
  dao::Database db = dao::Workspace::defaultWorkspace().openDatabase(path);
  CloseAtEnd closer{db};
  dao::Recordset rs = db.openRecordset(table, dao::RecordsetType::Table);
  rs.addNew();
  for (const auto& [name, value] : fields) rs.setField(name, value);
  rs.update();
  rs.close();
}

Fields distinctFields(const std::string& path, const std::string& table, int seed, const Fields& over) {
  dao::Database db = dao::Workspace::defaultWorkspace().openDatabase(path);
  CloseAtEnd closer{db};
  const dao::TableDef def = db.tableDef(table);
  Fields fields;
  int n = 0;
  for (const dao::FieldDef& f : def.fields) {
    if (f.name == "In Use") continue;
    ++n;
    dao::Value v;
    switch (f.type) {
      case dao::Type::Text:
      // For seed 1 the second field gives text "b2", integer and long 102, date 41002 and double
      // 1002.25; yes/no fields are always Yes.
      case dao::Type::Memo: v = dao::Value::text(std::string(1, static_cast<char>('a' + seed)) + std::to_string(n)); break;
      case dao::Type::Integer: v = dao::Value::integer(seed * 100 + n); break;
      case dao::Type::Long: v = dao::Value::longValue(seed * 100 + n); break;
      case dao::Type::Date: v = dao::Value::date(40000 + seed * 1000 + n); break;
      case dao::Type::Boolean: v = dao::Value::boolean(true); break;
      default: v = dao::Value::dbl(seed * 1000 + n + 0.25); break;
    }
    for (const auto& [name, value] : over)
      if (strcasecmp(name.c_str(), f.name.c_str()) == 0) v = value;
    fields.emplace_back(f.name, v);
  }
  // Checked separately because the walk above applies overrides silently: a name matching no field
  // would otherwise be dropped without notice.
  for (const auto& entry : over)
    if (!def.field(entry.first)) throw std::runtime_error(table + " has no field " + entry.first);
  return fields;
}

void addLastYearPersonalClient(const std::string& path, double clientNo, const Fields& fields,
                               const std::optional<Fields>& continuation) {
  Fields main{{"DCLNO", clientNo}};
  main.insert(main.end(), fields.begin(), fields.end());
  addRow(path, kLastYearPersonalTable, main);
  if (continuation) {
    Fields cont{{"DCLNO", clientNo}};
    cont.insert(cont.end(), continuation->begin(), continuation->end());
    addRow(path, kLastYearPersonalContTable, cont);
  }
}

void executeOn(const std::string& path, const std::string& sql, const std::vector<dao::Value>& params) {
  dao::Database db = dao::Workspace::defaultWorkspace().openDatabase(path);
  CloseAtEnd closer{db};
  db.execute(sql, params);
}

void executeAsAnotherProgram(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  char* error = nullptr;
  // SQLite alone, so the statement runs outside the layer, as another program would run it.
  const bool ran = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                   sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK;
  // The message from sqlite3_exec comes first, then the connection's, and "no connection" when
  // open gave no handle; both are freed and closed before the throw.
  const std::string why = error ? error : db ? sqlite3_errmsg(db) : "no connection";
  sqlite3_free(error);
  sqlite3_close(db);
  if (!ran) throw std::runtime_error("'" + sql + "' on '" + path + "': " + why);
}

void makeFieldComputed(const std::string& path, const std::string& table, const std::string& field, Computed how,
                       const std::string& formula, bool indexed) {
  const std::string quoted = "\"" + field + "\"";
  // Stored: the column's declaration in sqlite_master is rewritten through writable_schema, with
  // AS (formula) STORED put between COLLATE NOCASE and the length check. A declaration without
  // that text is left as it was, and the check below then throws.
  if (how == Computed::Stored) {
    std::string literal;  // the formula inside the statement's quotes
    // Single quotes are doubled, so a'b becomes a''b inside the SQL string literal.
    for (char ch : formula) literal += ch == '\'' ? std::string("''") : std::string(1, ch);
    // The declaration as the layer writes it: type and size, collation, then its checks.
    executeAsAnotherProgram(path, "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = replace(sql, "
                                  "'COLLATE NOCASE CHECK (length(" + quoted + ")', 'COLLATE NOCASE AS (" + literal +
                                      ") STORED CHECK (length(" + quoted + ")') WHERE type = 'table' AND name = '" +
                                      table + "'");
  } else {
    // The indexes on the field go while it is dropped, and come back on the computed one.
    std::string drops, makes;
    // The LIKE finds every index of the table whose statement names the quoted field. SQLite
    // refuses to drop a column that an index uses, so these go first; their statements are rerun
    // only when indexed.
    for (const auto& row : queryRows(path, "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND tbl_name = ? "
                                           "AND sql LIKE ?",
                                     {dao::Value::text(table), dao::Value::text("%" + quoted + "%")})) {
      drops += "DROP INDEX \"" + row[0].toString() + "\"; ";
      if (indexed) makes += row[1].toString() + "; ";
    }
    executeAsAnotherProgram(path, drops + "ALTER TABLE \"" + table + "\" DROP COLUMN " + quoted + "; ALTER TABLE \"" +
                                      table + "\" ADD COLUMN " + quoted + " TEXT AS (" + formula + ") VIRTUAL; " + makes);
  }
  // Read as another program reads it, whatever the formula calls.
  sqlite3* db = nullptr;
  sqlite3_stmt* st = nullptr;
  // The check looks in the table's extended column list for the field with the hidden value of a
  // stored or a virtual computed column, through a plain read-only open.
  const std::string check = "SELECT 1 FROM pragma_table_xinfo('" + table + "') WHERE name = '" + field +
                            "' AND hidden = " + (how == Computed::Stored ? "3" : "2");
  const bool made = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
                    sqlite3_prepare_v2(db, check.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW;
  sqlite3_finalize(st);
  sqlite3_close(db);
  if (!made)
    throw std::runtime_error("'" + table + "." + field + "' of '" + path + "' could not be made computed.");
}

void setJournalMode(const std::string& path, const std::string& mode) {
  sqlite3* db = nullptr;
  const bool set = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                   sqlite3_exec(db, ("PRAGMA journal_mode = " + mode).c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  if (!set) throw std::runtime_error("The journal mode of '" + path + "' could not be set to " + mode + ".");
}

std::vector<std::vector<dao::Value>> queryRows(const std::string& path, const std::string& sql,
                                               const std::vector<dao::Value>& params) {
  dao::Database db = dao::Workspace::defaultWorkspace().openDatabase(path);
  CloseAtEnd closer{db};
  dao::Recordset rs = db.openRecordset(sql, dao::RecordsetType::Snapshot, params);
  std::vector<std::vector<dao::Value>> rows;
  for (; !rs.eof(); rs.moveNext()) {
    std::vector<dao::Value> row;
    for (int i = 0; i < rs.fieldCount(); ++i) row.push_back(rs.field(i));
    rows.push_back(std::move(row));
  }
  rs.close();
  return rows;
}

std::string tableDefinition(const std::string& path, const std::string& table) {
  // The at calls throw std::out_of_range when the file has no table by that name.
  return queryRows(path, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?", {dao::Value::text(table)})
      .at(0)
      .at(0)
      .toString();
}

std::string remadeWithoutRowIds(const std::string& path, const std::string& table, const std::string& key) {
  std::string made = tableDefinition(path, table);
  // Everything from the definition's last ')' on is cut and the key clause appended, so "CREATE
  // TABLE [T] (a, b)" with key a becomes "CREATE TABLE [T] (a, b, PRIMARY KEY ([a])) WITHOUT
  // ROWID". The statements are returned, not run, and rows come back from the Kept table.
  made.erase(made.rfind(')'));
  return "ALTER TABLE [" + table + "] RENAME TO Kept; " + made + ", PRIMARY KEY ([" + key +
         "])) WITHOUT ROWID; INSERT INTO [" + table + "] SELECT * FROM Kept; DROP TABLE Kept";
}

}  // namespace testing_support

namespace dao {
// The printer googletest calls for a Value: Null as Null, text in quotes and others as their text,
// so text "12" shows as '12' and the number as 12.
void PrintTo(const Value& value, std::ostream* os) {
  *os << (value.isNull() ? "Null" : value.isText() ? "'" + value.toString() + "'" : value.toString());
}
}  // namespace dao
