// Table definitions: tables, fields and indexes, and the field properties kept in
// _dao_fields.
#include "dao/internal.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dao {

using namespace detail;

namespace detail {

namespace {

// The name the table has in the file (names match without regard to case).
std::optional<std::string> storedTableName(sqlite3* db, const std::string& name) {
  // Matches the name without regard to case and returns the file's own spelling, so later
  // statements use the name exactly as stored; only tables are matched, so a view of that name
  // gives nullopt.
  Stmt st(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name = ? COLLATE NOCASE");
  st.bindText(1, name);
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

// The properties the table's own definition does not hold; the defaults equal FieldDef's, so a
// field with no record reads back unchanged.
struct FieldProps {
  bool allowZeroLength = true;
  int attributes = 0;
};

// Keyed by the lower-cased field name so tableColumns can look a column up whatever its case;
// empty when the properties table has never been made, and a second record for the same field
// overwrites the first.
std::map<std::string, FieldProps> fieldProps(sqlite3* db, const std::string& table) {
  std::map<std::string, FieldProps> props;
  if (!tableExists(db, kFieldPropsTable)) return props;
  Stmt st(db, std::string("SELECT fld, allow_zero_length, attributes FROM ") + kFieldPropsTable +
                  " WHERE tbl = ? COLLATE NOCASE");
  st.bindText(1, table);
  while (st.step()) props[lower(st.text(0))] = FieldProps{st.int64(1) != 0, static_cast<int>(st.int64(2))};
  return props;
}

// With no field, every record of the table goes (used when the table is dropped); with one, only
// that field's. Does nothing when the properties table does not exist.
void dropFieldProps(sqlite3* db, const std::string& table, const std::optional<std::string>& field) {
  if (!tableExists(db, kFieldPropsTable)) return;
  Stmt st(db, std::string("DELETE FROM ") + kFieldPropsTable + " WHERE tbl = ? COLLATE NOCASE" +
                  (field ? " AND fld = ? COLLATE NOCASE" : ""));
  st.bindText(1, table);
  if (field) st.bindText(2, *field);
  st.step();
}

// Reads dflt_value as the table's definition spells it: NULL or nothing gives a Null value, a
// quoted text drops its outer quotes and halves each doubled quote (`'it''s'` gives it's), and
// anything else is read as a number, always as a double.
Value parseDefault(const std::string& text) {
  if (text.empty() || iequals(text, "NULL")) return Value();
  if (text.front() == '\'') {
    std::string s;
    for (size_t i = 1; i + 1 < text.size(); ++i) {
      s += text[i];
      if (text[i] == '\'' && text[i + 1] == '\'') ++i;
    }
    return Value::text(s);
  }
  // A number as the layer writes it (sqlLiteral), read without regard to the locale.
  double d = 0;
  std::from_chars(text.data(), text.data() + text.size(), d);
  return Value::dbl(d);
}

// Looks only among the layer's own indexes (tableIndexes), so an index another program named the
// same way is not found; the answer is built as table + separator + index name.
std::optional<std::string> physicalIndexName(sqlite3* db, const std::string& table, const std::string& index) {
  for (auto& idx : tableIndexes(db, table))
    if (iequals(idx.name, index)) return table + kIndexSeparator + idx.name;
  return std::nullopt;
}

// The names of the table's columns as the file spells them, in order.
std::vector<std::string> columnNames(sqlite3* db, const std::string& table) {
  Stmt st(db, "SELECT name FROM pragma_table_info(?) ORDER BY cid");
  st.bindText(1, table);
  std::vector<std::string> names;
  while (st.step()) names.push_back(st.text(0));
  return names;
}

// The fields of an index as the table's columns spell them; 3265 for one it lacks, and
// the errors of an index without a name or without fields.
std::vector<std::string> indexColumns(const IndexDef& index, const std::vector<std::string>& columns) {
  // The name is checked before the fields, so an index with neither fails as Unexpected, not
  // ItemNotFound.
  if (index.name.empty()) fail(err::Unexpected, "An index needs a name.");
  if (index.fields.empty()) fail(err::ItemNotFound, "An index needs at least one field.");
  std::vector<std::string> stored;
  for (auto& f : index.fields) {
    // Returns the column as the table spells it: field "id" against columns ["ID", "Name"] gives
    // "ID".
    auto it = std::find_if(columns.begin(), columns.end(), [&](auto& c) { return iequals(c, f); });
    if (it == columns.end()) fail(err::ItemNotFound, "Item '" + f + "' not found in this collection.");
    stored.push_back(*it);
  }
  return stored;
}

}  // namespace

// Records the properties of the fields that have any, all with one statement prepared
// once; a field with none gets no record.
void storeFieldProps(sqlite3* db, const std::string& table, const std::vector<FieldDef>& fields) {
  // A field whose properties equal FieldProps' defaults needs no record, since a missing record
  // reads back as those defaults.
  auto hasProps = [](const FieldDef& f) { return !f.allowZeroLength || f.attributes != 0; };
  if (std::none_of(fields.begin(), fields.end(), hasProps)) return;
  // Made only when some field needs a record, so a file without such fields never gets the table;
  // fieldProps and dropFieldProps look for it first.
  exec(db, std::string("CREATE TABLE IF NOT EXISTS ") + kFieldPropsTable +
               " (tbl TEXT COLLATE NOCASE, fld TEXT COLLATE NOCASE, allow_zero_length INTEGER, attributes INTEGER)");
  Stmt st(db, std::string("INSERT INTO ") + kFieldPropsTable + " VALUES (?, ?, ?, ?)");
  for (const FieldDef& f : fields) {
    if (!hasProps(f)) continue;
    st.bindText(1, table);
    st.bindText(2, f.name);
    st.bind(3, Value::longValue(f.allowZeroLength ? 1 : 0));
    st.bind(4, Value::longValue(f.attributes));
    st.step();
    // Resets the one prepared insert so the next field can bind and step it again.
    st.reset();
  }
}

// The fields' declarations joined by commas in the given order, e.g. CREATE TABLE "T" (<a>, <b>).
std::string createTableSql(const std::string& name, const std::vector<FieldDef>& fields) {
  std::string sql = "CREATE TABLE " + quoteIdent(name) + " (";
  for (size_t i = 0; i < fields.size(); ++i) sql += (i ? ", " : "") + columnSql(fields[i]);
  return sql + ")";
}

// The index is stored as table + kIndexSeparator + index name, so tableIndexes can pick it out
// later; a primary index is made only as UNIQUE, so reading it back gives unique true and primary
// false.
std::string createIndexSql(const std::string& table, const IndexDef& index, const std::vector<std::string>& storedFields) {
  std::string list;
  for (auto& f : storedFields) list += (list.empty() ? "" : ", ") + quoteIdent(f);
  return std::string("CREATE ") + (index.unique || index.primary ? "UNIQUE " : "") + "INDEX " +
         quoteIdent(table + kIndexSeparator + index.name) + " ON " + quoteIdent(table) + " (" + list + ")";
}

// Case-insensitive, and views do not count.
bool tableExists(sqlite3* db, const std::string& name) {
  Stmt st(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ? COLLATE NOCASE");
  st.bindText(1, name);
  return st.step();
}

// hidden 0, 2 and 3 keep ordinary and computed columns; 1, the hidden columns of a virtual table,
// is left out.
std::vector<Column> tableColumns(sqlite3* db, const std::string& table, std::vector<FieldDef>* defs) {
  auto props = fieldProps(db, table);
  // A computed field (another program's: this program makes none) is a field to read like
  // any other: its value as the file stores it, or as its formula gives it where the file
  // keeps none (a formula may call only what the engine runs for a file from outside).
  Stmt st(db, "SELECT name, type, \"notnull\", dflt_value FROM pragma_table_xinfo(?) WHERE hidden IN (0, 2, 3) "
              "ORDER BY cid");
  st.bindText(1, table);
  std::vector<Column> cols;
  while (st.step()) {
    Column c;
    c.name = st.text(0);
    c.type = parseDeclType(st.text(1));
    FieldDef& f = c.def;
    f.name = c.name;
    // A declared type parseDeclType does not know is read as Text; a size is kept only for Text.
    f.type = c.type.known ? c.type.type : Type::Text;
    f.size = c.type.type == Type::Text ? c.type.size : 0;
    f.required = st.int64(2) != 0;
    if (st.type(3) != SQLITE_NULL) {
      Value d = parseDefault(st.text(3));
      // A default of 0 on a Boolean field that is not required is not kept: '0' reads back as no
      // default, while '-1' is kept.
      if (!(f.type == Type::Boolean && !f.required && d.isNumeric() && d.toDouble() == 0)) f.defaultValue = d;
    }
    // Looked up lower-cased, as fieldProps keys them.
    if (auto it = props.find(lower(c.name)); it != props.end()) {
      f.allowZeroLength = it->second.allowZeroLength;
      f.attributes = it->second.attributes;
    }
    if (defs) defs->push_back(f);
    cols.push_back(std::move(c));
  }
  return cols;
}

// Only indexes whose names start with the table name and kIndexSeparator (those createIndexSql
// makes) are returned, with that prefix removed; any other index of the table is skipped. The list
// ends sorted by lower-cased name.
std::vector<IndexDef> tableIndexes(sqlite3* db, const std::string& table) {
  std::vector<IndexDef> list;
  std::string prefix = table + kIndexSeparator;
  Stmt st(db, "SELECT name, \"unique\" FROM pragma_index_list(?) ORDER BY seq DESC");
  st.bindText(1, table);
  std::vector<std::pair<std::string, bool>> names;
  while (st.step()) names.push_back({st.text(0), st.int64(1) != 0});
  for (auto& [physical, unique] : names) {
    if (!istartsWith(physical, prefix)) continue;
    IndexDef idx;
    idx.name = physical.substr(prefix.size());
    idx.unique = unique;
    Stmt info(db, "SELECT name, coll FROM pragma_index_xinfo(?) WHERE key ORDER BY seqno");
    info.bindText(1, physical);
    while (info.step()) {
      idx.fields.push_back(info.text(0));
      idx.collations.push_back(info.text(1));
    }
    list.push_back(std::move(idx));
  }
  std::sort(list.begin(), list.end(), [](auto& a, auto& b) { return lower(a.name) < lower(b.name); });
  return list;
}

std::string requireTable(sqlite3* db, const std::string& table) {
  // A name of the layer's own tables (a leading underscore or sqlite_) is reported as not found
  // even when the file holds it.
  auto stored = isOwnTable(table) ? std::nullopt : storedTableName(db, table);
  if (!stored) fail(err::ObjectNotFound, "Could not find table '" + table + "'.");
  return *stored;
}

}  // namespace detail

// Only the engine's three built-in collations count as known.
bool CollationKnown(const std::string& name) {
  return iequals(name, "BINARY") || iequals(name, "NOCASE") || iequals(name, "RTRIM");
}

const FieldDef* TableDef::field(const std::string& name) const {
  for (auto& f : fields)
    if (iequals(f.name, name)) return &f;
  return nullptr;
}

const IndexDef* TableDef::index(const std::string& name) const {
  for (auto& i : indexes)
    if (iequals(i.name, name)) return &i;
  return nullptr;
}

std::vector<std::string> Database::tableNames() const {
  // sqlite_master in row id order, with the layer's own tables left out.
  Stmt st(live().db(), "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid");
  std::vector<std::string> names;
  while (st.step()) {
    std::string n = st.text(0);
    if (!isOwnTable(n)) names.push_back(n);
  }
  return names;
}

bool Database::hasTable(const std::string& name) const {
  return !isOwnTable(name) && tableExists(live().db(), name);
}

TableDef Database::tableDef(const std::string& name) const {
  sqlite3* db = live().db();
  TableDef def;
  // Later reads use the stored spelling, not the caller's.
  def.name = requireTable(db, name);
  tableColumns(db, def.name, &def.fields);
  def.indexes = tableIndexes(db, def.name);
  return def;
}

void Database::createTable(const std::string& name, const std::vector<FieldDef>& fields) { createTable(name, fields, {}); }

void Database::createTable(const std::string& name, const std::vector<FieldDef>& fields,
                           const std::vector<IndexDef>& indexes) {
  sqlite3* db = live().db();
  if (name.empty() || isOwnTable(name)) fail(err::Unexpected, "Invalid table name '" + name + "'.");
  if (tableExists(db, name)) fail(err::TableExists, "Table '" + name + "' already exists.");
  if (fields.empty()) fail(err::Unexpected, "A table needs at least one field.");
  std::vector<std::string> columns;
  for (const FieldDef& f : fields) columns.push_back(f.name);
  std::vector<std::vector<std::string>> indexFields;
  // Every index is checked, case-insensitively for duplicate names and against the new fields,
  // before anything is written, so a failure leaves the file unchanged.
  for (size_t i = 0; i < indexes.size(); ++i) {
    for (size_t j = 0; j < i; ++j)
      if (iequals(indexes[j].name, indexes[i].name))
        fail(err::IndexExists, "Table '" + name + "' already has an index named '" + indexes[i].name + "'.");
    indexFields.push_back(indexColumns(indexes[i], columns));
  }
  Transaction change(*this, false);  // the table, its field properties and its indexes change together
  exec(db, createTableSql(name, fields));
  storeFieldProps(db, name, fields);
  for (size_t i = 0; i < indexes.size(); ++i) exec(db, createIndexSql(name, indexes[i], indexFields[i]));
  change.commit();
}

void Database::deleteTable(const std::string& name) {
  sqlite3* db = live().db();
  std::string table = requireTable(db, name);
  Transaction change(*this, false);
  exec(db, "DROP TABLE " + quoteIdent(table));
  // The field records go with the table, inside the same transaction.
  dropFieldProps(db, table, std::nullopt);
  change.commit();
}

void Database::appendField(const std::string& table, const FieldDef& field) { appendFields(table, {field}); }

void Database::appendFields(const std::string& tableName, const std::vector<FieldDef>& fields) {
  sqlite3* db = live().db();
  std::string table = requireTable(db, tableName);
  auto cols = tableColumns(db, table);
  // Looked up at most once, and only by a required field without a default.
  std::optional<bool> holdsRows;  // asked once, and only when a field needs to know
  for (size_t i = 0; i < fields.size(); ++i) {
    const FieldDef& field = fields[i];
    auto sameName = [&](const std::string& name) { return iequals(name, field.name); };
    // Checked against the table's existing fields and against fields earlier in the same list,
    // both without regard to case.
    if (std::any_of(cols.begin(), cols.end(), [&](auto& c) { return sameName(c.name); }) ||
        std::any_of(fields.begin(), fields.begin() + static_cast<std::ptrdiff_t>(i), [&](auto& f) { return sameName(f.name); }))
      fail(err::FieldExists, "Field '" + field.name + "' already exists in '" + table + "'.");
    if (field.name.empty()) fail(err::Unexpected, "A field needs a name.");
    // A required field with no default (or a Null one) can be added only to an empty table; any
    // existing row would have no value for it.
    if (field.required && (!field.defaultValue || field.defaultValue->isNull())) {
      if (!holdsRows) holdsRows = Stmt(db, "SELECT 1 FROM " + quoteIdent(table) + " LIMIT 1").step();
      if (*holdsRows) fail(err::Required, "Field '" + field.name + "' cannot be required without a default value while the table holds rows.");
    }
  }
  // An empty list still goes through the checks above, then changes nothing.
  if (fields.empty()) return;
  Transaction change(*this, false);  // the table and its field properties change together
  for (const FieldDef& field : fields) exec(db, "ALTER TABLE " + quoteIdent(table) + " ADD COLUMN " + columnSql(field));
  storeFieldProps(db, table, fields);
  change.commit();
}

void Database::deleteField(const std::string& tableName, const std::string& fieldName) {
  sqlite3* db = live().db();
  std::string table = requireTable(db, tableName);
  std::optional<std::string> stored;
  auto cols = tableColumns(db, table);
  // Keeps the file's spelling of the field for the DROP COLUMN and for removing its properties.
  for (auto& c : cols)
    if (iequals(c.name, fieldName)) stored = c.name;
  if (!stored) fail(err::ItemNotFound, "Item '" + fieldName + "' not found in this collection.");
  // Refused while any of the layer's indexes uses the field; indexes of other names are not
  // checked here.
  for (auto& idx : tableIndexes(db, table))
    for (auto& f : idx.fields)
      if (iequals(f, *stored)) fail(err::FieldInIndex, "Cannot delete field '" + *stored + "'; it is part of index '" + idx.name + "'.");
  if (cols.size() == 1) fail(err::Unexpected, "The last field of a table cannot be deleted.");
  Transaction change(*this, false);  // the table and its field properties change together
  exec(db, "ALTER TABLE " + quoteIdent(table) + " DROP COLUMN " + quoteIdent(*stored));
  dropFieldProps(db, table, stored);
  change.commit();
}

void Database::createIndex(const std::string& tableName, const IndexDef& index) {
  sqlite3* db = live().db();
  std::string table = requireTable(db, tableName);
  if (index.name.empty()) fail(err::Unexpected, "An index needs a name.");
  if (index.fields.empty()) fail(err::ItemNotFound, "An index needs at least one field.");
  // One CREATE INDEX, so no transaction; the name is checked among the layer's indexes before the
  // fields are resolved.
  if (physicalIndexName(db, table, index.name)) fail(err::IndexExists, "Table '" + table + "' already has an index named '" + index.name + "'.");
  exec(db, createIndexSql(table, index, indexColumns(index, columnNames(db, table))));
}

void Database::deleteIndex(const std::string& tableName, const std::string& index) {
  sqlite3* db = live().db();
  std::string table = requireTable(db, tableName);
  // Only the layer's own indexes are found, so the index name must be one given through
  // createIndex or createTable.
  auto physical = physicalIndexName(db, table, index);
  if (!physical) fail(err::ItemNotFound, "Item '" + index + "' not found in this collection.");
  exec(db, "DROP INDEX " + quoteIdent(*physical));
}

}  // namespace dao
