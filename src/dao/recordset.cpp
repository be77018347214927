// Recordsets: table recordsets that walk a table by an index, and query recordsets that
// hold the rows a query read.
#include "dao/internal.h"

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace dao {

using namespace detail;

// Every read and write of a field passes through here, so closing the recordset (open false) or
// its database makes the next use raise ObjectClosed instead of reaching a released connection.
sqlite3* RecordsetImpl::db() const {
  // Checked on every read and write of a field: without taking a share of the database
  // handle (one thread; the handle lives while dbImpl has not expired).
  if (!open || dbImpl.expired() || !database->open) fail(err::ObjectClosed, "Object invalid or no longer set.");
  return database->db();
}

bool RecordsetImpl::NameLess::operator()(std::string_view a, std::string_view b) const {
  // Names compare as SQLite compares them: ASCII letters without regard to case.
  return ascii::iless(a, b);
}

// The name map is built on the first lookup. It is filled from the last column to the first, so
// when two names match without regard to case, the lower position wins: for columns "Id" and "ID",
// both lookups give 0. An unknown name gives -1.
int RecordsetImpl::columnIndex(const std::string& name) const {
  if (columnsByName.empty())
    for (size_t i = columns.size(); i-- > 0;) columnsByName.insert_or_assign(columns[i].name, static_cast<int>(i));
  auto it = columnsByName.find(std::string_view(name));
  return it == columnsByName.end() ? -1 : it->second;
}

// The pending vectors are sized lazily to the column count. pendingColumns gets each column once,
// in the order it was first set. Setting a column again replaces its value and keeps its place.
void RecordsetImpl::setPending(int i, Value v) {
  const size_t at = static_cast<size_t>(i);
  if (pending.size() != columns.size()) {
    pending.resize(columns.size());
    isPending.resize(columns.size(), 0);
  }
  if (!isPending[at]) {
    isPending[at] = 1;
    pendingColumns.push_back(i);
  }
  pending[at] = std::move(v);
}

namespace {

// A kept statement prepared at its first use; reset however its use ends, so that it holds
// no read transaction of the file between uses.
class KeptUse {
 public:
  // sql is a callable that is run only when nothing is kept yet, so the statement text is built
  // once per prepared statement.
  template <class Sql>
  KeptUse(std::unique_ptr<Stmt>& kept, sqlite3* db, const Sql& sql) {
    if (!kept) kept = std::make_unique<Stmt>(db, sql());
    st_ = kept.get();
  }
  // Runs on every exit, including a throw from step or bind, so a kept statement never stays
  // part-way through a read.
  ~KeptUse() { st_->reset(); }
  KeptUse(const KeptUse&) = delete;
  KeptUse& operator=(const KeptUse&) = delete;
  Stmt& operator*() const { return *st_; }
  Stmt* operator->() const { return st_; }

 private:
  Stmt* st_;
};

}  // namespace

// cached is cleared first, so a missing row or a throw leaves no stale row marked as current.
bool RecordsetImpl::readRow(std::int64_t rowid) const {
  cached = false;
  KeptUse st(rowStmt, db(), [&] {
    // The leading constant puts the k-th read column at result index k+1. For readColumns {2,0}
    // the query is SELECT 1, "c2", "c0" and result index 1 fills cachedRow[2].
    std::string sql = "SELECT 1";
    for (int c : readColumns) sql += ", " + quoteIdent(columns[static_cast<size_t>(c)].name);
    return sql + " FROM " + quoteIdent(table) + " WHERE rowid = ?";
  });
  st->bind(1, Value::longValue(rowid));
  if (!st->step()) return false;
  cachedRow.resize(columns.size());
  for (size_t k = 0; k < readColumns.size(); ++k) {
    const auto c = static_cast<size_t>(readColumns[k]);
    cachedRow[c] = readColumn(*st, static_cast<int>(k) + 1, columns[c].type);
  }
  cached = true;
  cachedRowid = rowid;
  // The stamp is compared with writeGeneration() later; any write by this process makes the kept
  // row count as unread.
  cachedChanges = writeGeneration();
  return true;
}

// readSlot holds -1 for a column not yet in the row statement.
void RecordsetImpl::readColumnToo(int i) const {
  readSlot.resize(columns.size(), -1);
  if (readSlot[static_cast<size_t>(i)] >= 0) return;
  // Example with 10 columns: the first request gives 2*1=2, which is not over 10, so only that
  // column is added. With 5 columns and 2 already read, the next gives 2*3=6>5, so all 5 are
  // taken.
  if (2 * (readColumns.size() + 1) > columns.size()) {
    // Half the fields asked for: a walk that reads them all takes them all at once, not
    // with a statement made again for each one.
    readColumns.clear();
    for (size_t c = 0; c < columns.size(); ++c) {
      readSlot[c] = static_cast<int>(c);
      readColumns.push_back(static_cast<int>(c));
    }
  } else {
    readSlot[static_cast<size_t>(i)] = static_cast<int>(readColumns.size());
    readColumns.push_back(i);
  }
  // The kept statement lists the old columns, so it is dropped and rebuilt at the next read. The
  // kept row lacks the new column, so it is no longer treated as read.
  rowStmt.reset();
  cached = false;
}

bool RecordsetImpl::rowExists(long p) const {
  // Query rows live in memory and cannot vanish under the walk.
  if (type != RecordsetType::Table) return true;
  // The row is read as field() reads it, so that a walk's check of the row it moves to
  // also reads what it shows; like its values, a row read is there for the walk until it
  // moves or this process writes (eof() after a move reads nothing again).
  const std::int64_t rowid = order[static_cast<size_t>(p)];
  if (cached && cachedRowid == rowid && cachedChanges == writeGeneration()) return true;
  return readRow(rowid);
}

// The order is a snapshot of row ids. Index fields sort first and rowid breaks ties, so rows with
// equal keys keep a fixed order. With no index the order is rowid order. Rows that others insert
// later do not appear until the order is taken again.
void RecordsetImpl::takeOrder() {
  std::string sql = "SELECT rowid FROM " + quoteIdent(table) + " ORDER BY ";
  for (auto& f : indexFields) sql += quoteIdent(f) + ", ";
  sql += "rowid";
  Stmt st(db(), sql);
  order.clear();
  while (st.step()) order.push_back(st.int64(0));
}

// Steps p in direction dir past table rows that no longer exist. It stops at the first row that
// exists, or at -1 or size() when none is left. Each step reads that row.
long RecordsetImpl::live(long p, int dir) const {
  while (p >= 0 && p < size() && !rowExists(p)) p += dir;
  return p;
}

// A forward-only walk keeps one row, in rows.front(). At the end the cursor and rows are dropped,
// so no row stays current.
void RecordsetImpl::readNext() {
  if (!cursor || !cursor->step()) {
    cursor.reset();
    rows.clear();
    return;
  }
  if (rows.empty()) rows.emplace_back(columns.size());
  std::vector<Value>& row = rows.front();
  // The cursor's columns start at 0, unlike readRow's, which are shifted by the leading constant.
  for (size_t i = 0; i < columns.size(); ++i) row[i] = readColumn(*cursor, static_cast<int>(i), columns[i].type);
  ++reached;
}

void RecordsetImpl::requireCurrent() const {
  if (pos < 0 || pos >= size()) fail(err::NoCurrentRecord, "No current record.");
}

// The first top-level word decides the kind of source: SELECT or WITH makes a query, and anything
// else is taken as a table name.
Recordset Database::openRecordset(const std::string& source, RecordsetType type, const std::vector<Value>& params) {
  auto& d = live();
  sqlite3* db = d.db();
  auto rs = std::make_shared<RecordsetImpl>();
  rs->dbImpl = impl_;
  rs->database = impl_.get();
  auto scan = scanTopLevel(source);
  bool isQuery = !scan.words.empty() && (scan.words[0].first == "SELECT" || scan.words[0].first == "WITH");
  if (!isQuery) {
    rs->type = RecordsetType::Table;
    rs->table = requireTable(db, source);
    rs->columns = tableColumns(db, rs->table);
    // The table's order is taken at first use through live(), not here.
    rs->orderPending = true;
    rs->pos = 0;
  } else {
    // A query always gives rows to read, never a table to write, so asking for Table gives
    // Dynaset.
    rs->type = type == RecordsetType::Table ? RecordsetType::Dynaset : type;
    auto st = std::make_unique<Stmt>(db, source);
    st->bindAll(params);
    int n = st->columns();
    for (int i = 0; i < n; ++i) rs->columns.push_back(Column{st->columnName(i), parseDeclType(st->declType(i)), {}});
    if (rs->type == RecordsetType::ForwardOnly) {
      // The statement stays open as the cursor and the first row is read at once. Other types read
      // every row now and finalize the statement when this block ends.
      rs->cursor = std::move(st);
      rs->readNext();
    } else {
      while (st->step()) {
        std::vector<Value> row;
        row.reserve(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) row.push_back(readColumn(*st, i, rs->columns[static_cast<size_t>(i)].type));
        rs->rows.push_back(std::move(row));
      }
    }
    rs->pos = 0;
  }
  // The database keeps a shared reference to every recordset it opened.
  d.recordsets.push_back(rs);
  return Recordset(rs);
}

bool Recordset::isOpen() const { return impl_ && impl_->open; }
void Recordset::close() {
  if (!impl_) return;
  // open is cleared before release, so any later use through db() raises ObjectClosed.
  impl_->open = false;
  impl_->release();
}

namespace {

// The recordset behind `impl`, as it stands: raises when it or its database is closed.
RecordsetImpl& opened(const std::shared_ptr<RecordsetImpl>& impl) {
  if (!impl) fail(err::ObjectClosed, "Object invalid or no longer set.");
  impl->db();  // raises when the recordset or its database is closed
  return *impl;
}

}  // namespace

RecordsetImpl& Recordset::live() const {
  RecordsetImpl& r = opened(impl_);
  // Taking the order here means each public call sees it without repeating the work.
  if (r.orderPending) r.takeOrderAndStart();
  return r;
}

void Recordset::setIndex(const std::string& indexName) {
  // opened, not live, is used so the order is not taken once for the old index and again for the
  // new one.
  auto& r = opened(impl_);  // its order is taken below, by the index, once the index is found
  if (r.type != RecordsetType::Table) fail(err::NotSupportedForObject, "Operation is not supported for this type of object.");
  if (indexName.empty()) {
    r.indexName.clear();
    r.indexFields.clear();
  } else {
    const IndexDef* found = nullptr;
    auto indexes = tableIndexes(r.db(), r.table);
    for (auto& i : indexes)
      if (iequals(i.name, indexName)) found = &i;
    if (!found) fail(err::ItemNotFound, "Item '" + indexName + "' not found in this collection.");
    r.indexName = found->name;
    r.indexFields = found->fields;
  }
  // Any edit in progress is dropped before the walk restarts.
  r.endEdit();
  r.takeOrderAndStart();
}

std::string Recordset::index() const { return live().indexName; }

void Recordset::seek(const std::string& comparison, const std::vector<Value>& keys) {
  auto& r = live();
  if (r.type != RecordsetType::Table) fail(err::NotSupportedForObject, "Operation is not supported for this type of object.");
  if (r.indexFields.empty()) fail(err::NoCurrentIndex, "Operation invalid without a current index.");
  // A prefix of the index fields may be given: with fields (a,b), the keys {1} compare on a alone.
  if (keys.empty() || keys.size() > r.indexFields.size()) fail(err::TypeConversion, "Wrong number of keys for the index.");
  static const std::set<std::string> ops = {"=", ">=", ">", "<=", "<"};
  if (!ops.count(comparison)) fail(err::SyntaxError, "Invalid seek comparison '" + comparison + "'.");
  std::string lhs, rhs, order, orderDesc;
  for (size_t i = 0; i < keys.size(); ++i) {
    lhs += (i ? ", " : "") + quoteIdent(r.indexFields[i]);
    rhs += i ? ", ?" : "?";
  }
  for (auto& f : r.indexFields) {
    order += quoteIdent(f) + ", ";
    orderDesc += quoteIdent(f) + " DESC, ";
  }
  // For "<" and "<=" the rows are searched in descending order, so LIMIT 1 gives the nearest row
  // below the key instead of the smallest one.
  bool backwards = comparison[0] == '<';
  // Several keys compare as a row value: with keys {1,2} and "<" the condition is ("a","b") <
  // (?,?).
  std::string where = keys.size() == 1 ? lhs + " " + comparison + " " + rhs
                                       : "(" + lhs + ") " + comparison + " (" + rhs + ")";
  std::string sql = "SELECT rowid FROM " + quoteIdent(r.table) + " WHERE " + where + " ORDER BY " +
                    (backwards ? orderDesc + "rowid DESC" : order + "rowid") + " LIMIT 1";
  std::int64_t found = 0;
  bool hit;
  {
    // The statement is destroyed when this block ends, before the order is taken again.
    Stmt st(r.db(), sql);
    st.bindAll(keys);
    hit = st.step();
    if (hit) found = st.int64(0);
  }
  r.endEdit();
  // The order is retaken so it includes rows written since the last time and surely holds the
  // found row id.
  r.takeOrder();
  r.noMatch = !hit;
  if (!hit) {
    // A miss leaves the position past the end, so eof() is true and no record is current.
    r.pos = r.size();
    return;
  }
  auto it = std::find(r.order.begin(), r.order.end(), found);
  r.pos = static_cast<long>(it - r.order.begin());
}

bool Recordset::noMatch() const { return live().noMatch; }

namespace {

// The moves a forward-only recordset does not make.
void requireScrolling(const RecordsetImpl& r) {
  if (r.type == RecordsetType::ForwardOnly)
    fail(err::NotSupportedForObject, "Operation is not supported for this type of object.");
}

}  // namespace

void Recordset::moveFirst() {
  auto& r = live();
  requireScrolling(r);
  r.endEdit();
  long p = r.live(0, 1);
  // On an empty or all-deleted table the position goes past the end before raising, so eof() then
  // holds.
  if (p >= r.size()) {
    r.pos = r.size();
    fail(err::NoCurrentRecord, "No current record.");
  }
  r.pos = p;
}

void Recordset::moveLast() {
  auto& r = live();
  requireScrolling(r);
  r.endEdit();
  // On an empty set size()-1 is -1, which is already below the range, so this raises.
  long p = r.live(r.size() - 1, -1);
  if (p < 0) {
    r.pos = r.size();
    fail(err::NoCurrentRecord, "No current record.");
  }
  r.pos = p;
}

void Recordset::moveNext() {
  auto& r = live();
  r.endEdit();
  if (r.pos >= r.size()) fail(err::NoCurrentRecord, "No current record.");
  // A forward-only walk keeps pos at 0; the row in rows is replaced, or dropped at the end.
  if (r.type == RecordsetType::ForwardOnly) r.readNext();
  else r.pos = r.live(r.pos + 1, 1);
}

void Recordset::movePrevious() {
  auto& r = live();
  requireScrolling(r);
  r.endEdit();
  if (r.pos < 0) fail(err::NoCurrentRecord, "No current record.");
  r.pos = r.live(r.pos - 1, -1);
}

bool Recordset::eof() const {
  auto& r = live();
  // Also true when every row from pos onward has been deleted; finding that reads those rows.
  return r.pos >= r.size() || r.live(r.pos, 1) >= r.size();
}

bool Recordset::bof() const {
  auto& r = live();
  return r.pos < 0 || r.size() == 0 || r.live(r.pos, -1) < 0;
}

std::int64_t Recordset::recordCount() const {
  auto& r = live();
  // The rows read so far, not the total: after opening and two moveNext calls on three rows this
  // gives 3.
  if (r.type == RecordsetType::ForwardOnly) return r.reached;
  if (r.type != RecordsetType::Table) return static_cast<std::int64_t>(r.rows.size());
  // Counts the rows in the file now, including rows others added or deleted since the order was
  // taken, so it may differ from the rows the walk visits.
  Stmt st(r.db(), "SELECT count(*) FROM " + quoteIdent(r.table));
  st.step();
  return st.int64(0);
}

int Recordset::fieldCount() const { return static_cast<int>(live().columns.size()); }

std::string Recordset::fieldName(int i) const {
  auto& r = live();
  if (i < 0 || i >= static_cast<int>(r.columns.size())) fail(err::ItemNotFound, "Item not found in this collection.");
  return r.columns[static_cast<size_t>(i)].name;
}

bool Recordset::hasField(const std::string& name) const { return live().columnIndex(name) >= 0; }

int Recordset::fieldIndex(const std::string& name) const { return live().columnIndex(name); }

Value Recordset::field(const std::string& name) const {
  auto& r = live();
  int i = r.columnIndex(name);
  if (i < 0) fail(err::ItemNotFound, "Item '" + name + "' not found in this collection.");
  return field(i);
}

Value Recordset::field(int i) const {
  auto& r = live();
  if (i < 0 || i >= static_cast<int>(r.columns.size())) fail(err::ItemNotFound, "Item not found in this collection.");
  // While editing, a set field shows its pending value. In Add mode an unset field shows the
  // column default. In Edit mode an unset field falls through to the current row.
  if (r.mode != RecordsetImpl::Mode::None) {
    if (r.hasPending(i)) return r.pending[static_cast<size_t>(i)];
    if (r.mode == RecordsetImpl::Mode::Add) {
      auto& def = r.columns[static_cast<size_t>(i)].def;
      // A Boolean field with no default shows false, not Null.
      if (def.type == Type::Boolean) return Value::boolean(def.defaultValue && def.defaultValue->toBool());
      return def.defaultValue.value_or(Value());
    }
  }
  r.requireCurrent();
  if (r.type != RecordsetType::Table) return r.rows[static_cast<size_t>(r.pos)][static_cast<size_t>(i)];
  // The current row is read once and kept until the position moves or this process
  // writes to any database; a field not read before is read with the row again.
  std::int64_t rowid = r.order[static_cast<size_t>(r.pos)];
  const bool isRead = static_cast<size_t>(i) < r.readSlot.size() && r.readSlot[static_cast<size_t>(i)] >= 0;
  // This must come before the cache check, since adding a column clears cached and forces the row
  // to be read again.
  if (!isRead) r.readColumnToo(i);
  if (!r.cached || r.cachedRowid != rowid || r.cachedChanges != writeGeneration()) {
    if (!r.readRow(rowid)) fail(err::RecordDeleted, "Record is deleted.");
  }
  return r.cachedRow[static_cast<size_t>(i)];
}



void Recordset::setField(const std::string& name, const Value& v) {
  auto& r = live();
  if (r.type != RecordsetType::Table) fail(err::ReadOnly, "Cannot update. Database or object is read-only.");
  if (r.mode == RecordsetImpl::Mode::None) fail(err::UpdateWithoutEdit, "Update or CancelUpdate without AddNew or Edit.");
  int i = r.columnIndex(name);
  if (i < 0) fail(err::ItemNotFound, "Item '" + name + "' not found in this collection.");
  // The value is coerced to the column's type when it is set, so update writes it as stored here.
  r.setPending(i, coerce(r.columns[static_cast<size_t>(i)], v));
}

void Recordset::setField(int i, const Value& v) {
  auto& r = live();
  if (r.type != RecordsetType::Table) fail(err::ReadOnly, "Cannot update. Database or object is read-only.");
  if (r.mode == RecordsetImpl::Mode::None) fail(err::UpdateWithoutEdit, "Update or CancelUpdate without AddNew or Edit.");
  if (i < 0 || i >= static_cast<int>(r.columns.size())) fail(err::ItemNotFound, "Item not found in this collection.");
  r.setPending(i, coerce(r.columns[static_cast<size_t>(i)], v));
}

void Recordset::addNew() {
  auto& r = live();
  if (r.type != RecordsetType::Table) fail(err::ReadOnly, "Cannot update. Database or object is read-only.");
  // Any pending edit is dropped; Add mode needs no current record.
  r.endEdit();
  r.mode = RecordsetImpl::Mode::Add;
}

void Recordset::edit() {
  auto& r = live();
  if (r.type != RecordsetType::Table) fail(err::ReadOnly, "Cannot update. Database or object is read-only.");
  r.requireCurrent();
  // The row is read before edit mode starts, so editing a row someone deleted raises here and not
  // at update.
  if (!r.rowExists(r.pos)) fail(err::RecordDeleted, "Record is deleted.");
  r.endEdit();
  r.mode = RecordsetImpl::Mode::Edit;
}

void Recordset::update() {
  auto& r = live();
  if (r.mode == RecordsetImpl::Mode::None) fail(err::UpdateWithoutEdit, "Update or CancelUpdate without AddNew or Edit.");
  sqlite3* db = r.db();
  // The fields set, in column order.
  std::vector<int> set;
  // set is built from isPending in column order, not from pendingColumns, so setting the same
  // fields in any order gives the same list and the kept insert statement can be reused.
  set.reserve(r.pendingColumns.size());
  for (size_t i = 0; i < r.isPending.size(); ++i)
    if (r.isPending[i]) set.push_back(static_cast<int>(i));
  for (int i : set) {
    const auto& def = r.columns[static_cast<size_t>(i)].def;
    if (def.required && r.pending[static_cast<size_t>(i)].isNull())
      fail(err::Required, "The field '" + def.name + "' cannot contain a Null value.");
  }
  if (r.mode == RecordsetImpl::Mode::Add) {
    for (size_t i = 0; i < r.columns.size(); ++i) {
      const auto& def = r.columns[i].def;
      // A required field that was not set passes only when its default is not Null.
      if (def.required && !r.hasPending(static_cast<int>(i)) && (!def.defaultValue || def.defaultValue->isNull()))
        fail(err::Required, "The field '" + def.name + "' cannot contain a Null value.");
    }
    // The statement is made once for each set of columns and kept for the next row.
    if (!r.insertStmt || r.insertColumns != set) {
      std::string cols, marks;
      for (int i : set) {
        cols += (cols.empty() ? "" : ", ") + quoteIdent(r.columns[static_cast<size_t>(i)].name);
        marks += marks.empty() ? "?" : ", ?";
      }
      std::string sql = cols.empty() ? "INSERT INTO " + quoteIdent(r.table) + " DEFAULT VALUES"
                                     : "INSERT INTO " + quoteIdent(r.table) + " (" + cols + ") VALUES (" + marks + ")";
      r.insertStmt.reset();
      r.insertStmt = std::make_unique<Stmt>(db, sql);
      r.insertColumns = set;
    }
    Stmt& st = *r.insertStmt;
    try {
      // On a failed bind or step the statement is reset and the error is rethrown. endEdit is not
      // reached, so the mode and pending values stay and a corrected update can be tried again.
      for (size_t k = 0; k < set.size(); ++k) st.bind(static_cast<int>(k) + 1, r.pending[static_cast<size_t>(set[k])]);
      st.step();
    } catch (...) {
      st.reset();
      throw;
    }
    st.reset();
    // The new row id goes at the end of the order whatever the index, so the walk reaches the new
    // row last until the order is taken again. The position does not move.
    r.order.push_back(sqlite3_last_insert_rowid(db));
  } else {
    // An edit that set no field writes nothing and raises nothing.
    if (!set.empty()) {
      std::string sets;
      std::vector<Value> vals;
      for (int i : set) {
        sets += (sets.empty() ? "" : ", ") + quoteIdent(r.columns[static_cast<size_t>(i)].name) + " = ?";
        vals.push_back(r.pending[static_cast<size_t>(i)]);
      }
      vals.push_back(Value::longValue(r.order[static_cast<size_t>(r.pos)]));
      Stmt st(db, "UPDATE " + quoteIdent(r.table) + " SET " + sets + " WHERE rowid = ?");
      st.bindAll(vals);
      st.step();
      // No changed row means the row was deleted since edit.
      if (sqlite3_changes(db) == 0) fail(err::RecordDeleted, "Record is deleted.");
    }
  }
  r.endEdit();
}

void Recordset::cancelUpdate() {
  auto& r = live();
  if (r.mode == RecordsetImpl::Mode::None) fail(err::UpdateWithoutEdit, "Update or CancelUpdate without AddNew or Edit.");
  r.endEdit();
}

void Recordset::deleteRecord() {
  auto& r = live();
  if (r.type != RecordsetType::Table) fail(err::ReadOnly, "Cannot update. Database or object is read-only.");
  r.endEdit();
  r.requireCurrent();
  // The order keeps the deleted row id. Later moves skip it through live(), and field() on it
  // raises RecordDeleted.
  Stmt st(r.db(), "DELETE FROM " + quoteIdent(r.table) + " WHERE rowid = ?");
  st.bind(1, Value::longValue(r.order[static_cast<size_t>(r.pos)]));
  st.step();
  if (sqlite3_changes(r.db()) == 0) fail(err::RecordDeleted, "Record is deleted.");
}

}  // namespace dao
