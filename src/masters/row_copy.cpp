#include "masters/row_copy.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "common/ignoring_case.h"
#include "common/message_path.h"
#include "dao/ascii.h"
#include "masters/opens.h"
#include "masters/sql.h"

namespace masters {

Numbering ChooseNumbering(dao::Recordset& mainRows, const std::string& index, const std::string& column,
                          double& highest) {
  mainRows.setIndex(index);
  try {
    mainRows.moveLast();
  } catch (const dao::Error& e) {
    if (e.number() != dao::err::NoCurrentRecord) throw;
    return Numbering::Keep;
  }
  highest = mainRows.field(column).toDouble();
  return Numbering::Append;
}

namespace {

using Kind = FieldRule::Kind;

// The alias a child-row statement's source file is attached under, on the target's connection.
constexpr const char* kSourceAlias = "Source";
// The temporary table of old and new client numbers of a renumbering.
constexpr const char* kClientNoMap = "ClientNoMap";
// The temporary table of the clients a whole copy carries.
constexpr const char* kCarriedClients = "CarriedClients";
// The table of ClientsLeftOut.
constexpr const char* kClientsLeftOut = "ClientsLeftOut";

bool readsSource(const FieldRule& r) {
  switch (r.kind) {
    case Kind::Carried:
    case Kind::PlusOne:
    case Kind::ClientNumber:
    case Kind::CarriedWhenKeeping:
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---------------------------------------------------------------- main rows

FieldRule CarriedField(const std::string& field, const std::string& source) {
  return {field, Kind::Carried, source.empty() ? field : source, {}, {}};
}

void AddConstants(RowMap& map, std::initializer_list<const char*> fields, const dao::Value& value) {
  for (const char* f : fields) map.push_back({f, Kind::Constant, {}, value, {}});
}

bool CarriedRecord::Less::operator()(const std::string& a, const std::string& b) const {
  return dao::ascii::iless(a, b);
}

CarriedRecord::CarriedRecord(const std::vector<std::string>& names) {
  auto list = std::make_shared<Names>();
  for (const std::string& n : names)
    if (list->emplace(n, values_.size()).second) values_.emplace_back();
  names_ = std::move(list);
}

int CarriedRecord::slot(const std::string& name) const {
  if (!names_) return -1;
  auto it = names_->find(name);
  return it == names_->end() ? -1 : static_cast<int>(it->second);
}

void CarriedRecord::set(const std::string& name, const dao::Value& value) {
  if (names_) {
    auto it = names_->find(name);
    if (it != names_->end()) {
      values_[it->second] = value;
      return;
    }
  }
  // A new name: this record gets a list of its own (copies made before keep theirs).
  auto names = names_ ? std::make_shared<Names>(*names_) : std::make_shared<Names>();
  names->emplace(name, values_.size());
  names_ = std::move(names);
  values_.push_back(value);
}

const dao::Value& CarriedRecord::get(const std::string& name) const {
  if (names_) {
    auto it = names_->find(name);
    if (it != names_->end()) return values_[it->second];
  }
  throw dao::Error(dao::err::ItemNotFound, "Item '" + name + "' not found in this collection.");
}

std::vector<std::string> CarriedColumns(const RowMap& map) {
  std::vector<std::string> columns;
  for (const FieldRule& r : map) {
    if (!readsSource(r)) continue;
    bool seen = std::any_of(columns.begin(), columns.end(), [&](const std::string& c) { return common::EqualIgnoringCase(c, r.source); });
    if (!seen) columns.push_back(r.source);
  }
  return columns;
}

std::string MainRowQuery(const RowMap& map, const std::string& table, const std::string& condition,
                         const std::string& alias) {
  std::string sql = "SELECT ";
  bool first = true;
  for (const std::string& c : CarriedColumns(map)) {
    sql += (first ? "" : ", ") + CarriedColumnRead(c);
    first = false;
  }
  sql += " FROM " + Qualified(alias, table) + " WHERE ";
  for (const FieldRule& r : map)
    if (r.kind == Kind::ClientNumber) {
      sql += ClientNumberIsNoText(Bracketed(r.source)) + " AND ";
      break;
    }
  return sql + condition;
}

std::string CarriedColumnRead(const std::string& column) {
  // An expression has no declared type: the recordset reads what is stored.
  return "+" + Bracketed(column) + " AS " + Bracketed(column);
}

std::string ClientNumberIsNoText(const std::string& column) { return "typeof(" + column + ") NOT IN ('text', 'blob')"; }

std::int64_t RowsWithTextClientNumber(dao::Database& db, const std::string& table, const std::string& column,
                                      const std::string& condition, const std::string& alias) {
  const std::string from = Qualified(alias, table);
  std::string sql = "SELECT count(*) FROM " + from + " WHERE NOT " + ClientNumberIsNoText(from + "." + Bracketed(column));
  if (!condition.empty()) sql += " AND (" + condition + ")";
  return db.openRecordset(sql, dao::RecordsetType::Snapshot).field(0).toLong();
}

std::vector<double> RepeatedClientNumbers(dao::Database& db, const std::string& alias, const std::string& table,
                                          const std::string& column, const std::string& condition,
                                          const std::vector<dao::Value>& params) {
  const std::string client = Bracketed(column);
  dao::Recordset rs = db.openRecordset("SELECT " + client + " FROM " + Qualified(alias, table) + " WHERE " + client +
                                           " IS NOT NULL" + (condition.empty() ? "" : " AND (" + condition + ")") +
                                           " GROUP BY " + client + " HAVING count(*) > 1 ORDER BY " + client,
                                       dao::RecordsetType::Snapshot, params);
  std::vector<double> numbers;
  for (; !rs.eof(); rs.moveNext()) numbers.push_back(rs.field(0).toDouble());
  rs.close();
  return numbers;
}

std::string ClientNumberList(const std::vector<double>& numbers) {
  std::string text;
  for (double n : numbers) text += (text.empty() ? "" : ", ") + dao::formatNumber(n);
  return text;
}

void RefuseRepeatedClientNumbers(dao::Database& db, const std::string& alias, const std::string& table,
                                 const std::string& column, const std::string& condition,
                                 const std::vector<dao::Value>& params, const std::string& lastYearPath) {
  const std::vector<double> repeated = RepeatedClientNumbers(
      db, alias, table, column, ClientNumberIsNoText(Bracketed(column)) + " AND (" + condition + ")", params);
  if (repeated.empty()) return;
  throw dao::Error(dao::err::DuplicateKey,
                   "Last year's file " + common::PathForMessage(lastYearPath) +
                       " holds these client numbers more than once: " + ClientNumberList(repeated) +
                       ". The rows of clients of one number cannot be told apart: none of them was imported.",
                   lastYearPath);
}

std::uint64_t RowsIn(dao::Database& db, const std::string& alias, const std::vector<std::string>& tables) {
  std::uint64_t rows = 0;
  for (const std::string& t : tables) {
    // A table the file lacks holds none: the step that copies it says so in its own phase.
    if (db.openRecordset("SELECT 1 FROM " + Qualified(alias, "sqlite_master") +
                             " WHERE type = 'table' AND name = ? COLLATE NOCASE",
                         dao::RecordsetType::Snapshot, {dao::Value(t)})
            .eof())
      continue;
    rows += static_cast<std::uint64_t>(
        db.openRecordset("SELECT count(*) FROM " + Qualified(alias, t), dao::RecordsetType::Snapshot).field(0).toDouble());
  }
  return rows;
}

CarriedReader::CarriedReader(const dao::Recordset& source, const std::vector<std::string>& columns)
    : source_(source), columns_(columns) {
  for (const std::string& c : columns_) positions_.push_back(source.fieldIndex(c));
}

void CarriedReader::read(CarriedRecord& record) {
  if (!found_ || record.namesKey() != layout_) {
    slots_.clear();
    for (const std::string& c : columns_) slots_.push_back(record.slot(c));
    complete_ = std::none_of(slots_.begin(), slots_.end(), [](int slot) { return slot < 0; });
    layout_ = record.namesKey();
    found_ = true;
  }
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    // A column the query lacks raises as a read by its name does.
    dao::Value v = positions_[i] < 0 ? source_.field(columns_[i]) : source_.field(positions_[i]);
    // A record without a place for every column gets the names it lacks (a list of its own).
    if (complete_) record.setAt(slots_[i], std::move(v));
    else record.set(columns_[i], v);
  }
}

void ReadCarried(const dao::Recordset& source, const std::vector<std::string>& columns, CarriedRecord& record) {
  CarriedReader(source, columns).read(record);
}

RowWriter::RowWriter(const dao::Recordset& target, const RowMap& map) : target_(target), map_(map) {
  for (const FieldRule& r : map_) fields_.push_back(target_.fieldIndex(r.field));
}

const dao::Value& RowWriter::carried(const CarriedRecord& record, std::size_t rule) {
  const int slot = sources_[rule];
  return slot < 0 ? record.get(map_[rule].source) : record.at(slot);  // a missing name raises 3265
}

void RowWriter::set(std::size_t rule, const dao::Value& value) {
  const int field = fields_[rule];
  if (field < 0) target_.setField(map_[rule].field, value);  // raises 3265 as a write by name does
  else target_.setField(field, value);
}

void RowWriter::setFields(const CarriedRecord& record, Numbering numbering, const dao::Value& newClientNumber) {
  if (!found_ || record.namesKey() != layout_) {
    sources_.clear();
    for (const FieldRule& r : map_) sources_.push_back(readsSource(r) ? record.slot(r.source) : -1);
    layout_ = record.namesKey();
    found_ = true;
  }
  const bool keep = numbering == Numbering::Keep;
  target_.addNew();
  try {
    for (std::size_t i = 0; i < map_.size(); ++i) {
      const FieldRule& r = map_[i];
      switch (r.kind) {
        case Kind::Carried:
          set(i, carried(record, i));
          break;
        case Kind::PlusOne: {
          const dao::Value& v = carried(record, i);
          set(i, dao::CarriedPlusOne(v));
          break;
        }
        case Kind::Constant:
          set(i, r.value);
          break;
        case Kind::ClientNumber:
          set(i, keep ? carried(record, i) : newClientNumber);
          break;
        case Kind::CarriedWhenKeeping:
          set(i, keep ? carried(record, i) : r.value);
          break;
        case Kind::ConstantByNumbering:
          set(i, keep ? r.value : r.appendValue);
          break;
      }
    }
  } catch (...) {
    discard();
    throw;
  }
}

bool RowWriter::fill(const CarriedRecord& record, Numbering numbering, const dao::Value& newClientNumber) {
  try {
    setFields(record, numbering, newClientNumber);
  } catch (const dao::Error& e) {
    if (!IsRefusedValue(e)) throw;
    return false;
  }
  return true;
}

void RowWriter::save() {
  try {
    target_.update();
  } catch (...) {
    discard();
    throw;
  }
}

void RowWriter::discard() {
  try {
    target_.cancelUpdate();
  } catch (const dao::Error&) {
    // No row pending.
  }
}

void RowWriter::write(const CarriedRecord& record, Numbering numbering, const dao::Value& newClientNumber) {
  setFields(record, numbering, newClientNumber);
  save();
}

bool WriteRowsTogether(std::initializer_list<RowWriter*> writers, const CarriedRecord& record, Numbering numbering,
                       const dao::Value& newClientNumber) {
  std::vector<RowWriter*> filled;
  auto discardFilled = [&] {
    for (RowWriter* w : filled) w->discard();
  };
  try {
    for (RowWriter* w : writers) {
      if (!w->fill(record, numbering, newClientNumber)) {
        discardFilled();
        return false;
      }
      filled.push_back(w);
    }
  } catch (...) {
    discardFilled();
    throw;
  }
  for (RowWriter* w : writers) w->save();
  return true;
}

void WriteRow(dao::Recordset& target, const RowMap& map, const CarriedRecord& record, Numbering numbering,
              const dao::Value& newClientNumber) {
  RowWriter(target, map).write(record, numbering, newClientNumber);
}


// ---------------------------------------------------------------- carried values

DeclaredTypes::DeclaredTypes(dao::Database& db, const std::string& alias, const std::string& table) {
  dao::Recordset rs = db.openRecordset("SELECT name, type FROM pragma_table_info(?, ?)", dao::RecordsetType::Snapshot,
                                       {dao::Value::text(table), dao::Value::text(alias)});
  for (; !rs.eof(); rs.moveNext()) {
    int size = 0;
    const std::optional<dao::Type> type = dao::DeclaredFieldType(rs.field(1).toString(), &size);
    columns_.emplace(dao::ascii::lower(rs.field(0).toString()), Column{type, size});
  }
  rs.close();
}

std::optional<dao::Type> DeclaredTypes::of(const std::string& column) const {
  auto it = columns_.find(dao::ascii::lower(column));
  return it == columns_.end() ? std::nullopt : it->second.type;
}

int DeclaredTypes::size(const std::string& column) const {
  auto it = columns_.find(dao::ascii::lower(column));
  return it == columns_.end() ? 0 : it->second.size;
}

std::string CarriedValue(const std::string& read, dao::Type fieldType, int size, bool plusOne, Refusal refusal) {
  const std::string converted = (refusal == Refusal::Stops ? "carried_value(" : "carried_or_refused(") + read + ", " +
                                std::to_string(dao::CarriedFieldCode(fieldType, size, plusOne)) + ")";
  // A memo keeps text and blobs as they are: such a value goes straight from the row read
  // to the row written, never copied through the function, however large it is (its type
  // is told without reading it).
  if (fieldType == dao::Type::Memo && !plusOne)
    return "CASE WHEN typeof(" + read + ") IN ('text', 'blob') THEN " + read + " ELSE " + converted + " END";
  return converted;
}

dao::ExecResult RunCarrying(dao::Database& db, const SqlStatement& st) {
  // Most runs meet no value the row writer refuses: the statement as written converts
  // each value once and is done. One that meets such a value stops with nothing written.
  std::optional<dao::ExecResult> r;
  std::optional<RowNumbers> numbers;
  if (st.numbered) numbers.emplace(db, *st.numbered);
  try {
    r = db.execute(st.sql, st.params);
  } catch (const dao::Error& e) {
    if (st.leavingOut.empty() || e.number() != dao::err::TypeConversion) throw;
  }
  if (r && !st.countSelected) return *r;
  if (!r) r = db.execute(st.leavingOut, st.params);
  // Every row selected and not written was left out: refused by the conversion, or by a
  // field's own constraints (which the statement counted among them already), or of a
  // client the run left out.
  const std::int64_t selected =
      db.openRecordset(st.selectedCount, dao::RecordsetType::Snapshot, st.selectedParams).field(0).toLong();
  r->rowsLeftOut = std::max<std::int64_t>(0, selected - r->rowsAffected);
  return *r;
}

namespace {

// The map of the rows a main-row statement numbers (RowNumbers), made and dropped around
// the statement on its connection.
constexpr const char* kCarriedRowNumbers = "temp.[CarriedRowNumbers]";

// The INSERT into `into` (its `columns`) of the rows `rows` (" FROM ... [WHERE ...]
// [ORDER BY ...]") gives, with the values `values` (of carried_or_refused), leaving out
// each row where a value at a place of `carried` (a carried value, or one holding one)
// was refused; without `carried`, every row. The values are worked out once, in a
// subquery the engine runs beside the insert as it goes (its LIMIT keeps it whole and in
// its order, and keeps the test out of it), and then tested.
std::string insertTaken(const std::string& into, const std::vector<std::string>& columns,
                        const std::vector<std::string>& values, const std::vector<std::size_t>& carried,
                        const std::string& rows) {
  std::string list, select;
  for (std::size_t i = 0; i < columns.size(); ++i) list += (i ? ", " : "") + Bracketed(columns[i]);
  if (carried.empty()) {
    for (std::size_t i = 0; i < values.size(); ++i) select += (i ? ", " : "") + values[i];
    return "INSERT INTO " + into + " (" + list + ") SELECT " + select + rows;
  }
  auto place = [](std::size_t i) { return "[_" + std::to_string(i + 1) + "]"; };
  std::string inner, taken;
  for (std::size_t i = 0; i < values.size(); ++i) {
    select += (i ? ", " : "") + place(i);
    inner += (i ? ", " : "") + values[i] + " AS " + place(i);
  }
  // One call takes the values of many fields, well within the engine's limit of arguments.
  constexpr std::size_t kValuesPerCall = 100;
  for (std::size_t i = 0; i < carried.size(); i += kValuesPerCall) {
    std::string call;
    for (std::size_t k = i; k < std::min(carried.size(), i + kValuesPerCall); ++k)
      call += (call.empty() ? "" : ", ") + place(carried[k]);
    taken += (taken.empty() ? "carried_taken(" : " AND carried_taken(") + call + ")";
  }
  return "INSERT INTO " + into + " (" + list + ") SELECT " + select + " FROM (SELECT " + inner + rows +
         " LIMIT -1) WHERE " + taken;
}

// The values of both forms of a statement, item by item: `valueOf(item, refusal)` gives
// an item's value as it stops the statement when refused (Refusal::Stops), then as it
// marks the refusal (Refusal::Marked). The places where the two differ hold a carried
// value, which the form that leaves rows out tests.
struct Forms {
  std::vector<std::string> values, marked;
  std::vector<std::size_t> carriedAt;
};

template <class Item, class ValueOf>
Forms BothForms(const std::vector<Item>& items, const ValueOf& valueOf) {
  Forms f;
  for (const Item& item : items) {
    f.values.push_back(valueOf(item, Refusal::Stops));
    f.marked.push_back(valueOf(item, Refusal::Marked));
    if (f.marked.back() != f.values.back()) f.carriedAt.push_back(f.values.size() - 1);
  }
  return f;
}

}  // namespace

// ---------------------------------------------------------------- main rows, set-based

SqlStatement MainRowInsert(dao::Database& db, const RowMap& map, const std::string& targetTable,
                           const MainRowSource& source, Numbering numbering, double highest) {
  const bool keep = numbering == Numbering::Keep;
  const DeclaredTypes fieldTypes(db, "main", targetTable);
  SqlStatement st;
  std::vector<std::string> fields;
  // What a carried value is read from: its column of [Last], or its expression.
  auto readOf = [&](const std::string& sourceName) {
    for (const auto& [name, expression] : source.expressions)
      if (common::EqualIgnoringCase(name, sourceName)) return "(" + expression + ")";
    return "[Last]." + Bracketed(sourceName);
  };
  std::string where = "(" + source.condition + ")";
  for (const FieldRule& r : map)
    if (r.kind == Kind::ClientNumber) where = ClientNumberIsNoText(readOf(r.source)) + " AND " + where;
  auto valueOf = [&](const FieldRule& r, Refusal refusal) {
    // A carried value converted into its field as the row writer converts it.
    auto carried = [&](bool plusOne = false) {
      return CarriedValue(readOf(r.source), fieldTypes.fieldType(r.field), fieldTypes.size(r.field), plusOne, refusal);
    };
    // A constant, bound once: both forms of the statement take the same values.
    auto bound = [&](const dao::Value& v) {
      if (refusal == Refusal::Stops) st.params.push_back(v);
      return std::string("?");
    };
    std::string value;
    switch (r.kind) {
      case Kind::Carried:
        value = carried();
        break;
      case Kind::PlusOne:
        value = carried(true);  // Null stays Null
        break;
      case Kind::Constant:
        value = bound(r.value);
        break;
      case Kind::ClientNumber:
        value = keep ? carried() : "[Numbered].[New]";
        break;
      case Kind::CarriedWhenKeeping:
        value = keep ? carried() : bound(r.value);
        break;
      case Kind::ConstantByNumbering:
        value = bound(keep ? r.value : r.appendValue);
        break;
    }
    return value;
  };
  for (const FieldRule& r : map) fields.push_back(r.field);
  const Forms forms = BothForms(map, valueOf);
  const std::string table = Bracketed(source.sourceAlias) + "." + Bracketed(source.sourceTable);
  const std::string joins = source.joins.empty() ? "" : " " + source.joins;
  const std::string from = " FROM " + table + " AS [Last]" + joins;
  std::string rows = from + " WHERE " + where + " ORDER BY " + source.orderBy;
  // Under append numbering the rows are numbered in a map of their row ids first, so that
  // the engine never sorts whole rows (a huge value among them) to number them; each row is
  // then read once, by its row id, in the order of its number.
  const auto numbered = std::find_if(map.begin(), map.end(), [](const FieldRule& r) { return r.kind == Kind::ClientNumber; });
  if (!keep && numbered != map.end()) {
    st.numbered = NumberedRows{kCarriedRowNumbers, from + " WHERE " + where, "[Last].rowid", readOf(numbered->source),
                               source.orderBy, highest};
    rows = std::string(" FROM ") + kCarriedRowNumbers + " AS [Numbered] CROSS JOIN " + table +
           " AS [Last] ON [Last].rowid = [Numbered].[Row]" + joins + " WHERE " + where + " ORDER BY [Numbered].[Place]";
  }
  st.sql = insertTaken("main." + Bracketed(targetTable), fields, forms.values, {}, rows);
  if (!forms.carriedAt.empty()) {
    st.leavingOut = insertTaken("main." + Bracketed(targetTable), fields, forms.marked, forms.carriedAt, rows);
    st.selectedCount = "SELECT count(*)" + from + " WHERE " + where;
  }
  return st;
}

std::string FirstRowOfEachClient(const std::string& alias, const std::string& table, const std::string& column,
                                 const std::string& as) {
  const std::string source = Bracketed(alias) + "." + Bracketed(table);
  const std::string first = Bracketed(as + " first");
  // Each number's lowest row number first (an index on the number gives them without
  // reading the rows), then that row by its row number.
  return "LEFT JOIN (SELECT " + Bracketed(column) + " AS [Number], min(rowid) AS [Row] FROM " + source + " WHERE " +
         ClientNumberIsNoText(Bracketed(column)) + " GROUP BY " + Bracketed(column) + ") AS " + first + " ON " + first +
         ".[Number] = [Last]." + Bracketed(column) + " LEFT JOIN " + source + " AS " + Bracketed(as) + " ON " +
         Bracketed(as) + ".rowid = " + first + ".[Row]";
}

bool NumbersAsWritten(Numbering numbering, double highest) {
  return numbering == Numbering::Keep || (std::trunc(highest) == highest && std::abs(highest) < 0x1p52);
}

bool InsertWholeRows(dao::Database& db, const std::vector<SqlStatement>& statements) {
  dao::Transaction step(db);  // a level of the run's transaction: undone unless every row went in
  for (const SqlStatement& st : statements)
    if (RunCarrying(db, st).rowsLeftOut > 0) return false;
  step.commit();
  return true;
}

// ---------------------------------------------------------------- child rows

void AddChildColumns(std::vector<ChildColumn>& columns, ChildColumn::Kind kind,
                     std::initializer_list<const char*> names, const std::string& value) {
  for (const char* n : names) columns.push_back({n, kind, value});
}

void AddNumberedChildColumns(std::vector<ChildColumn>& columns, ChildColumn::Kind kind, const std::string& stem,
                             int first, int last, const std::string& value) {
  for (int i = first; i <= last; ++i) columns.push_back({stem + std::to_string(i), kind, value});
}

SqlStatement ChildInsert(dao::Database& db, const ChildTable& table, const ClientKey& key, ChildSource source,
                         const std::string& targetAlias, std::optional<double> selectionNumber,
                         std::optional<double> copyNumber, const std::string& sourceAlias,
                         const std::string& carriedClients) {
  using ColumnKind = ChildColumn::Kind;
  const bool lastYear = source == ChildSource::LastYear;
  const std::string from = lastYear ? table.lastYearSource : table.target;
  const std::string qualified = Bracketed(from) + ".";
  const DeclaredTypes fieldTypes(db, targetAlias, table.target);
  std::vector<std::string> columns;
  SqlStatement st;
  auto valueOf = [&](const ChildColumn& c, Refusal refusal) {
    // The source column `column` converted into the field `field` as the row writer converts it.
    auto carried = [&](const std::string& column, const std::string& field) {
      if (source == ChildSource::OwnStaging) return qualified + Bracketed(column);
      return CarriedValue(qualified + Bracketed(column), fieldTypes.fieldType(field), fieldTypes.size(field), false,
                          refusal);
    };
    std::string value;
    switch (c.kind) {
      case ColumnKind::ClientNumber:
        if (copyNumber) {
          value = "?";  // bound once: both forms of the statement take the same values
          if (refusal == Refusal::Stops) st.params.push_back(dao::Value::dbl(*copyNumber));
        } else if (!key.numberMap.empty()) {
          value = key.numberMap + ".[New]";
        } else if (!key.renumberMap.empty()) {
          value = "CASE WHEN [Renumbered].[Old] IS NULL THEN " + carried(c.name, c.name) + " ELSE [Renumbered].[New] END";
        } else {
          value = carried(c.name, c.name);
        }
        break;
      case ColumnKind::Carried:
        value = carried(c.name, c.name);
        break;
      case ColumnKind::Literal:
        value = c.value;
        break;
      case ColumnKind::MovedFrom:
        value = carried(lastYear ? c.value : c.name, c.name);
        break;
    }
    return value;
  };
  for (const ChildColumn& c : table.columns) columns.push_back(c.name);
  const Forms forms = BothForms(table.columns, valueOf);
  std::string rows = " FROM " + Bracketed(sourceAlias) + "." + Bracketed(from);

  std::vector<std::string> conditions;
  std::vector<dao::Value> conditionParams;
  const std::string client = qualified + Bracketed(key.column);
  if (!key.numberMap.empty()) {
    const bool byRow = common::EqualIgnoringCase(from, key.numberedByRow);
    rows += " JOIN " + key.numberMap + " ON " +
            (byRow ? qualified + "rowid = " + key.numberMap + ".[Row]" : client + " = " + key.numberMap + ".[Old]");
  }
  if (!key.renumberMap.empty())
    rows += " LEFT JOIN " + key.renumberMap + " AS [Renumbered] ON " + client + " = [Renumbered].[Old]";
  if (lastYear) conditions.push_back(ClientNumberIsNoText(client));
  if (lastYear && !key.lastYearMainTable.empty() && !carriedClients.empty()) {
    rows += " JOIN " + carriedClients + " ON " + client + " = " + carriedClients + "." + Bracketed(key.column);
  } else if (lastYear && !key.lastYearMainTable.empty()) {
    const std::string main = Bracketed(key.lastYearMainTable);
    if (!key.deceasedFlag.empty()) {
      rows += " LEFT JOIN " + Bracketed(sourceAlias) + "." + main + " ON " + client + " = " + main + "." + Bracketed(key.column);
      conditions.push_back(main + "." + Bracketed(key.deceasedFlag) + " = 0");
    }
    if (!key.carriedCondition.empty())
      conditions.push_back(client + " IN (SELECT " + Bracketed(key.column) + " FROM " + Bracketed(sourceAlias) + "." + main +
                           " WHERE " + key.carriedCondition + ")");
  }
  if (selectionNumber) {
    conditions.push_back(client + " = ?");
    conditionParams.push_back(dao::Value::dbl(*selectionNumber));
  }
  auto where = [&] {
    std::string w;
    for (std::size_t i = 0; i < conditions.size(); ++i) w += (i ? " AND " : " WHERE ") + conditions[i];
    return w;
  };
  // The rows of the clients a run left out are selected, and counted, but not written.
  const std::string selected = where();
  const bool clientsLeftOut = lastYear && !key.clientsLeftOut.empty();
  if (clientsLeftOut) conditions.push_back(client + " NOT IN (SELECT [Old] FROM " + key.clientsLeftOut + ")");
  std::string order;
  for (std::size_t i = 0; i < table.orderBy.size(); ++i)
    order += (i ? ", " : " ORDER BY ") + qualified + Bracketed(table.orderBy[i]);
  const std::string into = Bracketed(targetAlias) + "." + Bracketed(table.target);
  st.sql = insertTaken(into, columns, forms.values, {}, rows + where() + order);
  st.params.insert(st.params.end(), conditionParams.begin(), conditionParams.end());
  if (!forms.carriedAt.empty())
    st.leavingOut = insertTaken(into, columns, forms.marked, forms.carriedAt, rows + where() + order);
  if (!forms.carriedAt.empty() || clientsLeftOut) {
    st.selectedCount = "SELECT count(*)" + rows + selected;
    st.selectedParams = conditionParams;
    st.countSelected = clientsLeftOut;
  }
  return st;
}

namespace {

// The clients that last year's main table carries, for the statements of a whole copy: a
// temporary table of the connection, made from the main table once and dropped when the
// copy ends (on every way out), so that each child row is matched against a small table
// instead of a row of the main table. It holds a client's number once for each main row
// that carries it, as the join with the main table counts them; under a condition alone,
// once. Empty (nothing made) where the statements read no main table or a selection.
class CarriedClients {
 public:
  CarriedClients(dao::Database& db, const ClientKey& key, ChildSource source, std::optional<double> selectionNumber,
                 const std::string& sourceAlias) {
    if (source != ChildSource::LastYear || key.lastYearMainTable.empty() || selectionNumber) return;
    const std::string c = Bracketed(key.column);
    const std::string main = Bracketed(sourceAlias) + "." + Bracketed(key.lastYearMainTable);
    // Under a condition alone the statements match a client once, however many main rows it has.
    std::string select = (key.deceasedFlag.empty() ? "SELECT DISTINCT " : "SELECT ") + c + " FROM " + main;
    std::vector<std::string> conditions;
    if (!key.deceasedFlag.empty()) conditions.push_back(Bracketed(key.deceasedFlag) + " = 0");
    if (!key.carriedCondition.empty())
      conditions.push_back(c + " IN (SELECT " + c + " FROM " + main + " WHERE " + key.carriedCondition + ")");
    for (std::size_t i = 0; i < conditions.size(); ++i) select += (i ? " AND " : " WHERE ") + conditions[i];
    const std::string& table = table_.emplace(db, "temp." + Bracketed(kCarriedClients), c + " DOUBLE").name();
    db.execute("INSERT INTO " + table + " (" + c + ") " + select);
    db.execute("CREATE INDEX temp." + Bracketed(std::string(kCarriedClients) + "Index") + " ON " +
               Bracketed(kCarriedClients) + " (" + c + ")");
  }
  // The table's name; empty where none was made.
  std::string name() const { return table_ ? table_->name() : std::string(); }

 private:
  std::optional<TemporaryTable> table_;
};

}  // namespace

namespace {

// The rows of `table` (of the file attached as `alias`) whose client number matches no
// [Old] of the key's number map, as the statement's join matches them: a Null among them.
std::int64_t RowsOfNoMappedClient(dao::Database& db, const std::string& alias, const std::string& table,
                                  const ClientKey& key) {
  const std::string from = Bracketed(alias) + "." + Bracketed(table);
  return db
      .openRecordset("SELECT count(*) FROM " + from + " AS [Child] WHERE NOT EXISTS (SELECT 1 FROM " + key.numberMap +
                         " WHERE [Child]." + Bracketed(key.column) + " = " + key.numberMap + ".[Old])",
                     dao::RecordsetType::Snapshot)
      .field(0)
      .toLong();
}

}  // namespace

std::vector<common::RowsLeftOut> MainRowsWithTextClientNumber(dao::Database& db, const std::string& alias,
                                                              const std::string& lastYearTable,
                                                              const std::string& column, const std::string& condition,
                                                              const std::string& targetTable) {
  const std::int64_t rows = RowsWithTextClientNumber(db, lastYearTable, column, condition, alias);
  if (rows == 0) return {};
  return {{targetTable, rows}};
}

std::vector<common::RowsLeftOut> CopyChildRows(const std::string& sourcePath, const std::string& targetPath,
                                               const std::vector<ChildTable>& tables, const ClientKey& key,
                                               ChildSource source, std::optional<double> selectionNumber,
                                               std::optional<double> copyNumber) {
  // The statements run on the target, which they write, with the source attached to be
  // read only: the source is read where it lies and nothing stored in it runs.
  dao::Database into = openMaster(targetPath);  // closed on every way out, when it goes
  std::vector<common::RowsLeftOut> leftOut =
      CopyChildRowsInto(into, sourcePath, tables, key, source, selectionNumber, copyNumber);
  into.close();
  return leftOut;
}

std::vector<common::RowsLeftOut> CopyChildRowsInto(dao::Database& target, const std::string& sourcePath,
                                                   const std::vector<ChildTable>& tables, const ClientKey& key,
                                                   ChildSource source, std::optional<double> selectionNumber,
                                                   std::optional<double> copyNumber) {
  dao::Attachment from = target.attach(sourcePath, kSourceAlias, dao::OpenMode::Source);
  return CopyAttachedChildRows(target, kSourceAlias, tables, key, source, selectionNumber, copyNumber);
}

std::vector<common::RowsLeftOut> CopyAttachedChildRows(dao::Database& target, const std::string& sourceAlias,
                                                       const std::vector<ChildTable>& tables, const ClientKey& key,
                                                       ChildSource source, std::optional<double> selectionNumber,
                                                       std::optional<double> copyNumber,
                                                       const std::function<void(const ChildTable&)>& beforeTable,
                                                       const std::string& targetAlias) {
  std::vector<common::RowsLeftOut> leftOut;
  const CarriedClients carried(target, key, source, selectionNumber, sourceAlias);
  for (const ChildTable& table : tables) {
    if (beforeTable) beforeTable(table);
    SqlStatement st =
        ChildInsert(target, table, key, source, targetAlias, selectionNumber, copyNumber, sourceAlias, carried.name());
    dao::ExecResult r = RunCarrying(target, st);
    // A copy of every client counts the rows last year's file holds under a client
    // number that is text: they were left out.
    if (source == ChildSource::LastYear && !selectionNumber)
      r.rowsLeftOut += RowsWithTextClientNumber(target, table.lastYearSource, key.column, {}, sourceAlias);
    // A copy under new numbers counts the rows of no client in the map (a number no
    // client has, or none): they were left out.
    if (!key.numberMap.empty() && !common::EqualIgnoringCase(table.target, key.numberedByRow))
      r.rowsLeftOut += RowsOfNoMappedClient(
          target, sourceAlias, source == ChildSource::LastYear ? table.lastYearSource : table.target, key);
    if (r.rowsLeftOut > 0) leftOut.push_back({table.target, r.rowsLeftOut});
  }
  return leftOut;
}

std::vector<common::RowsLeftOut> ChildRowsKeptBack(const std::string& lastYearPath,
                                                   const std::vector<ChildTable>& tables, const ClientKey& key) {
  if (key.lastYearMainTable.empty()) return {};
  dao::Database lastYear = openMaster(lastYearPath, Access::Source);  // closed on every way out, when it goes
  std::vector<common::RowsLeftOut> keptBack = ChildRowsKeptBack(lastYear, "main", tables, key);
  lastYear.close();
  return keptBack;
}

std::vector<common::RowsLeftOut> ChildRowsKeptBack(dao::Database& db, const std::string& alias,
                                                   const std::vector<ChildTable>& tables, const ClientKey& key) {
  std::vector<common::RowsLeftOut> keptBack;
  if (key.lastYearMainTable.empty()) return keptBack;
  const std::string c = Bracketed(key.column);
  const std::string of = Bracketed(alias) + ".";
  // A row is kept back when no row of the main table lets its client through.
  std::string carries = "SELECT 1 FROM " + of + Bracketed(key.lastYearMainTable) + " AS [Main] WHERE [Main]." + c +
                        " = [Child]." + c;
  if (!key.deceasedFlag.empty()) carries += " AND [Main]." + Bracketed(key.deceasedFlag) + " = 0";
  if (!key.carriedCondition.empty())
    carries += " AND [Main]." + c + " IN (SELECT " + c + " FROM " + of + Bracketed(key.lastYearMainTable) +
               " WHERE " + key.carriedCondition + ")";
  for (const ChildTable& table : tables) {
    // A row whose client number is text is counted where it is left out (CopyChildRowsInto).
    const std::int64_t rows = db.openRecordset("SELECT count(*) FROM " + of + Bracketed(table.lastYearSource) +
                                                   " AS [Child] WHERE " + ClientNumberIsNoText("[Child]." + c) +
                                                   " AND NOT EXISTS (" + carries + ")",
                                               dao::RecordsetType::Snapshot)
                                  .field(0)
                                  .toLong();
    if (rows > 0) keptBack.push_back({table.target, rows});
  }
  return keptBack;
}

RowNumbers::RowNumbers(dao::Database& db, const NumberedRows& rows)
    : table_(db, rows.map, "[Place] INTEGER PRIMARY KEY, [Row] INTEGER UNIQUE, [Old] DOUBLE, [New] DOUBLE") {
  // The window sorts only what its subquery reads: the row ids, the client numbers and the
  // columns of the order.
  rows_ = db.execute("INSERT INTO " + rows.map + " ([Place], [Row], [Old], [New]) SELECT [Place], [Row], [Old], ? + " +
                         "[Place] FROM (SELECT row_number() OVER (ORDER BY " + rows.orderBy + ") AS [Place], " +
                         rows.row + " AS [Row], " + rows.client + " AS [Old]" + rows.rows + ")",
                     {dao::Value::dbl(rows.highest)})
              .rowsAffected;
}

TemporaryTable::TemporaryTable(dao::Database& db, std::string name, const std::string& columns)
    : db_(db), name_(std::move(name)) {
  db_.execute("DROP TABLE IF EXISTS " + name_);
  db_.execute("CREATE TABLE " + name_ + " (" + columns + ")");
}

TemporaryTable::~TemporaryTable() {
  try {
    db_.execute("DROP TABLE IF EXISTS " + name_);
  } catch (const dao::Error&) {
    // Gone with the connection at the latest.
  }
}

void InsertRows(dao::Database& db, const std::string& table, const std::string& columns,
                const std::vector<std::vector<dao::Value>>& rows) {
  constexpr std::size_t kRowsPerInsert = 400;
  for (std::size_t from = 0; from < rows.size(); from += kRowsPerInsert) {
    const std::size_t n = std::min(kRowsPerInsert, rows.size() - from);
    std::string sql = "INSERT INTO " + table + " (" + columns + ") VALUES ";
    std::vector<dao::Value> params;
    for (std::size_t i = 0; i < n; ++i) {
      const std::vector<dao::Value>& row = rows[from + i];
      sql += (i ? ", (" : "(") + Placeholders(row.size()) + ")";
      params.insert(params.end(), row.begin(), row.end());
    }
    db.execute(sql, params);
  }
}

RenumberMap::RenumberMap(dao::Database& db, const std::vector<std::pair<double, double>>& oldToNew)
    : table_(db, "temp." + Bracketed(kClientNoMap), "[Old] DOUBLE PRIMARY KEY, [New] DOUBLE") {
  // INSERT keeps the first entry of an old number (the layer ignores a duplicate key).
  std::vector<std::vector<dao::Value>> rows;
  rows.reserve(oldToNew.size());
  for (const auto& [from, to] : oldToNew) rows.push_back({dao::Value::dbl(from), dao::Value::dbl(to)});
  InsertRows(db, name(), "[Old], [New]", rows);
}

bool IsRefusedValue(const dao::Error& e) {
  return e.number() == dao::err::TypeConversion || e.number() == dao::err::FieldTooSmall ||
         e.number() == dao::err::NumericOverflow;
}

ClientsLeftOut::ClientsLeftOut(dao::Database& db, const std::vector<double>& refused,
                               const std::vector<double>& carried) {
  const std::set<double> written(carried.begin(), carried.end());
  std::set<double> numbers;
  for (double n : refused)
    if (!written.count(n)) numbers.insert(n);
  if (numbers.empty()) return;
  const std::string& table = table_.emplace(db, "temp." + Bracketed(kClientsLeftOut), "[Old] DOUBLE PRIMARY KEY").name();
  std::vector<std::vector<dao::Value>> rows;
  for (double n : numbers) rows.push_back({dao::Value::dbl(n)});
  InsertRows(db, table, "[Old]", rows);
}

void RenumberClients(dao::Database& db, const std::vector<std::string>& tables, const std::string& column,
                     const std::vector<std::pair<double, double>>& oldToNew, const std::string& alias) {
  const RenumberMap map(db, oldToNew);
  const std::string c = Bracketed(column);
  for (const std::string& table : tables) {
    // The updated table is named by its own name in the statement, in whichever file it is.
    const std::string t = Bracketed(table);
    db.execute("UPDATE " + Qualified(alias, table) + " SET " + c +
               " = [Renumbered].[New] FROM " + map.name() + " AS [Renumbered] WHERE [Renumbered].[Old] = " + t + "." + c);
  }
}

void EmptyTables(const std::string& path, const std::vector<std::string>& tables) {
  dao::Database db = openMaster(path);
  db.checkForDamage();
  dao::Transaction emptying(db);  // one commit for all of them
  for (const std::string& table : tables) {
    // An empty table is left alone: emptying it would still write to the file.
    if (db.openRecordset("SELECT 1 FROM " + Bracketed(table) + " LIMIT 1", dao::RecordsetType::Snapshot).eof()) continue;
    db.execute("DELETE FROM " + Bracketed(table));
  }
  emptying.commit();
  db.close();
}

}  // namespace masters
