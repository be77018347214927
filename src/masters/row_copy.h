// The row-copy engine of the imports and the merge: what a carried-forward row of a main
// table is made of, as data (a RowMap of one rule per field, written by one row writer),
// and the child tables whose rows are copied by one insert statement each, as data (a
// ChildTable of one column rule per target column, turned into a statement by
// ChildInsert). Each import supplies its own maps, tables and client-number column; the
// engine knows nothing of personal, trust or company rows.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/data_errors.h"
#include "dao/dao.h"

namespace masters {

// ---------------------------------------------------------------- main rows

// Keep numbering: this year's main table was empty, every record keeps last year's
// client number. Append numbering: new numbers above the highest one there.
enum class Numbering { Keep, Append };

// Decides the numbering on a table recordset of this year's main table: Keep when it has
// no row, otherwise Append from its highest client number (`column`, on `index`), which
// goes to `highest`. Any failure but 3021 (no current record) passes to the caller.
Numbering ChooseNumbering(dao::Recordset& mainRows, const std::string& index, const std::string& column,
                          double& highest);

// How one field of a new row gets its value.
struct FieldRule {
  enum class Kind {
    Carried,              // the carried value of `source`, exactly as read (Null stays Null)
    PlusOne,              // the carried value of `source` as a number plus 1 (dao::CarriedPlusOne); Null and blank text stay Null
    Constant,             // `value`
    ClientNumber,         // keep numbering: the carried value of `source`; append numbering: the new number
    CarriedWhenKeeping,   // keep numbering: the carried value of `source`; append numbering: `value`
    ConstantByNumbering,  // keep numbering: `value`; append numbering: `appendValue`
  };
  std::string field;
  Kind kind = Kind::Constant;
  std::string source;
  dao::Value value;
  dao::Value appendValue;
};
using RowMap = std::vector<FieldRule>;

// Shorthands the maps are written in: a field carried from the source column of its own
// name (or of `source`), and a run of fields that all get one constant.
FieldRule CarriedField(const std::string& field, const std::string& source = {});
void AddConstants(RowMap& map, std::initializer_list<const char*> fields, const dao::Value& value);

// The values read from last year's files for one record, by name (without regard to case).
// Copies of a record share its list of names, so that a whole database of records read
// in the same order holds one list and a row of values each.
class CarriedRecord {
 public:
  CarriedRecord() = default;
  // A record of these names, each Null (the first of two names that differ only in case).
  explicit CarriedRecord(const std::vector<std::string>& names);

  void set(const std::string& name, const dao::Value& value);
  // 3265 (item not found) for a name that was not read.
  const dao::Value& get(const std::string& name) const;

  // The position of a name in the record's list, -1 when it has none; a position holds
  // for every record that shares the list (the same namesKey).
  int slot(const std::string& name) const;
  const dao::Value& at(int slot) const { return values_[static_cast<std::size_t>(slot)]; }
  void setAt(int slot, dao::Value value) { values_[static_cast<std::size_t>(slot)] = std::move(value); }
  // Stands for the record's list of names, and keeps it: equal for records that share it.
  using NamesKey = std::shared_ptr<const void>;
  NamesKey namesKey() const { return names_; }

 private:
  struct Less {
    bool operator()(const std::string& a, const std::string& b) const;
  };
  using Names = std::map<std::string, std::size_t, Less>;
  std::shared_ptr<const Names> names_;
  std::vector<dao::Value> values_;
};

// The source columns of a map's rules that read the source, in map order, each once.
std::vector<std::string> CarriedColumns(const RowMap& map);

// The query on last year's main table `table`: the carried columns of `map`, each read as
// it is stored whatever its column declares (CarriedColumnRead), then " FROM [table]
// WHERE ", that the client number (the source of the map's client-number rule) is a
// number, " AND " and `condition` (with its own order clause). With `alias`, the table of
// the file attached under that name.
std::string MainRowQuery(const RowMap& map, const std::string& table, const std::string& condition,
                         const std::string& alias = {});

// A column of a query whose values are carried, selected under its own name so that a
// recordset reads it by its storage class (a number as its number, text as its text,
// however the column is declared), as the set-based statements read it.
std::string CarriedColumnRead(const std::string& column);

// The condition that the client number in `column` (a column of SQL text, qualified as
// the statement needs) is no text: a number field of a file this program did not make may
// hold text, which would read as client 0. Rows whose number is text are left out of
// every copy from last year's file, and counted (RowsWithTextClientNumber).
std::string ClientNumberIsNoText(const std::string& column);

// The client numbers that more than one row of `table` (of the file attached to `db` as
// `alias`) holds, among the rows that meet `condition` (SQL text with `params`; empty for
// every row), in ascending order: the rows of those clients in the other tables cannot be
// told apart, so no run carries such a file (the merge and every import refuse it,
// naming the numbers).
std::vector<double> RepeatedClientNumbers(dao::Database& db, const std::string& alias, const std::string& table,
                                          const std::string& column, const std::string& condition = {},
                                          const std::vector<dao::Value>& params = {});
// The numbers as a message lists them: "9, 12".
std::string ClientNumberList(const std::vector<double>& numbers);
// Raises 3022 naming last year's file `lastYearPath` and the numbers, where last year's
// main table (attached to `db` as `alias`) holds one of the clients a run carries (those
// meeting `condition`, their numbers no text) more than once.
void RefuseRepeatedClientNumbers(dao::Database& db, const std::string& alias, const std::string& table,
                                 const std::string& column, const std::string& condition,
                                 const std::vector<dao::Value>& params, const std::string& lastYearPath);

// The rows of `table` in the open database (of the file attached as `alias`, when given)
// whose client number in `column` is text, of those that meet `condition` (SQL text;
// empty for every row).
std::int64_t RowsWithTextClientNumber(dao::Database& db, const std::string& table, const std::string& column,
                                      const std::string& condition = {}, const std::string& alias = {});

// The rows of the tables `tables` of the database attached to `db` as `alias` (a table it
// lacks counted as none): what a run that copies them expects to work
// (common::ProgressReport::expect).
std::uint64_t RowsIn(dao::Database& db, const std::string& alias, const std::vector<std::string>& tables);
// The same of last year's file, attached to `db` as `alias`: the main rows a whole import
// leaves out, as its own entry of the rows left out (none when there are none).
std::vector<common::RowsLeftOut> MainRowsWithTextClientNumber(dao::Database& db, const std::string& alias,
                                                              const std::string& lastYearTable,
                                                              const std::string& column, const std::string& condition,
                                                              const std::string& targetTable);

// Reads the named columns of the current record of a query into records, the columns'
// places in the query and in the records found once for the records of a run. The list of
// columns must outlive the reader.
class CarriedReader {
 public:
  CarriedReader(const dao::Recordset& source, const std::vector<std::string>& columns);
  // The columns of the current record of `source` into `record`: 3265 for a column the
  // query does not have.
  void read(CarriedRecord& record);

 private:
  dao::Recordset source_;  // shares the open of the recordset it was given
  const std::vector<std::string>& columns_;
  std::vector<int> positions_;  // in the query, -1 where it has no such column
  std::vector<int> slots_;      // in records of the names of `layout_`, -1 where they have none
  bool complete_ = false;       // no -1 among them
  CarriedRecord::NamesKey layout_;
  bool found_ = false;
};

// Copies the named columns of the current record of `source` into `record`.
void ReadCarried(const dao::Recordset& source, const std::vector<std::string>& columns, CarriedRecord& record);

// Writes rows of one map into one table recordset, each field's place in the table and
// each carried value's place in the records found once for the records of a run. The map
// must outlive the writer.
class RowWriter {
 public:
  RowWriter(const dao::Recordset& target, const RowMap& map);
  // Adds one row to the target with every field of the map set, and saves it; under
  // append numbering the row's client number is `newClientNumber`. A refused value or
  // save passes to the caller with nothing saved; so does a field the table does not
  // have or a carried value the record does not hold (3265).
  void write(const CarriedRecord& record, Numbering numbering, const dao::Value& newClientNumber);

 private:
  friend bool WriteRowsTogether(std::initializer_list<RowWriter*> writers, const CarriedRecord& record,
                                Numbering numbering, const dao::Value& newClientNumber);
  // The same in two steps, so that rows of several writers go in together or not at all:
  // `fill` starts the row with every field set, and gives false, with nothing pending,
  // where the conversion of a value into its field refuses it (IsRefusedValue); any other
  // failure passes to the caller with nothing pending. `save` saves the row filled (a
  // failure passes with nothing pending), `discard` drops it unsaved.
  bool fill(const CarriedRecord& record, Numbering numbering, const dao::Value& newClientNumber);
  void save();
  void discard();
  const dao::Value& carried(const CarriedRecord& record, std::size_t rule);
  void set(std::size_t rule, const dao::Value& value);
  void setFields(const CarriedRecord& record, Numbering numbering, const dao::Value& newClientNumber);
  dao::Recordset target_;  // shares the open of the recordset it was given
  const RowMap& map_;
  std::vector<int> fields_;   // in the table, -1 where it has no such field
  std::vector<int> sources_;  // in records of the names of `layout_`, -1 where they have none
  CarriedRecord::NamesKey layout_;
  bool found_ = false;
};

// The rows of one record, each by its writer (a client's main row and the rows that go
// with it), written together or not at all: true when each is saved; false, with none
// saved or pending, where a writer's conversion refuses a value of its row
// (IsRefusedValue). Any other
// failure passes to the caller with none pending, and the rows saved before it stay.
bool WriteRowsTogether(std::initializer_list<RowWriter*> writers, const CarriedRecord& record, Numbering numbering,
                       const dao::Value& newClientNumber);

// One row written by a RowWriter of its own.
void WriteRow(dao::Recordset& target, const RowMap& map, const CarriedRecord& record, Numbering numbering,
              const dao::Value& newClientNumber);

// The rows of a source in their place in an order, by row id, for a statement that gives
// them new numbers (RowNumbers): the rows `rows` (" FROM ... [WHERE ...]") in the order
// `orderBy`, each by its row id `row`, with its client number `client` and the new number
// `highest` + its place. `map` names the temporary table ("temp.[...]") that holds them.
struct NumberedRows {
  std::string map;
  std::string rows;
  std::string row;
  std::string client;
  std::string orderBy;
  double highest = 0;
};

// A statement and the values bound to its parameters, in order. A statement that carries
// values stops, with nothing written, at a value the row writer refuses (CarriedValue);
// `leavingOut` is then the same statement (with the same values bound) leaving out the
// rows holding such values, and `selectedCount` the query that counts the rows both select
// (its values bound are `selectedParams`): those it did not write were left out. With
// `countSelected` both leave out rows that query counts (those of the clients a run left
// out, ClientKey::clientsLeftOut), and it counts them on every run.
struct SqlStatement {
  std::string sql;
  std::vector<dao::Value> params;
  std::string leavingOut{};
  std::string selectedCount{};
  std::vector<dao::Value> selectedParams{};
  bool countSelected = false;
  // The rows' places in their order, where the statement takes its rows and their new
  // numbers from them: RunCarrying makes the map on the statement's connection first and
  // drops it after, so that it holds the rows of the state the statement reads.
  std::optional<NumberedRows> numbered{};
};

// ---------------------------------------------------------------- carried values

// The field types (and text sizes) of a table's columns as declared, by name without
// regard to case: none for a column whose declared type is no field type.
class DeclaredTypes {
 public:
  DeclaredTypes() = default;
  // The columns of `table` in the database attached to `db` as `alias` ("main" for its own).
  DeclaredTypes(dao::Database& db, const std::string& alias, const std::string& table);
  std::optional<dao::Type> of(const std::string& column) const;
  // The type of a field this program wrote: Text where it is not declared as a field type.
  dao::Type fieldType(const std::string& column) const { return of(column).value_or(dao::Type::Text); }
  // The size of a text field (0 for any other, or none known: the layer's 255).
  int size(const std::string& column) const;

 private:
  struct Column {
    std::optional<dao::Type> type;
    int size = 0;
  };
  std::map<std::string, Column> columns_;  // by name in lower case
};

// How a value the row writer refuses comes out of CarriedValue: it stops the statement
// (carried_value), or it is marked for carried_taken to tell (carried_or_refused).
enum class Refusal { Stops, Marked };

// The SQL of the value of `read` (a column or an expression, read by its storage class
// whatever the column declares), plus 1 when `plusOne`, converted into a field of
// `fieldType` (of `size` characters) by the row writer's own conversion, a SQL function
// of every connection of the data layer (dao::ConvertForField). A value the row writer
// refuses (text that is no number, date or yes/no value, a number beyond a whole-number
// field, text longer than the field) comes out as `refusal` says; the statements of the
// engine leave such rows out and count them (RunCarrying). Refusals a field's other
// constraints make (zero length, required) are left to them, as the row writer meets them
// too.
std::string CarriedValue(const std::string& read, dao::Type fieldType, int size, bool plusOne = false,
                         Refusal refusal = Refusal::Stops);

// Runs a statement of the engine on `db`, counting the rows it left out, those holding a
// value the row writer refuses and those of the clients a run left out among them: as
// written first, and only where that stops at such a value, as its form that leaves them
// out (SqlStatement::leavingOut).
dao::ExecResult RunCarrying(dao::Database& db, const SqlStatement& st);

// ---------------------------------------------------------------- main rows, set-based

// The alias a whole import attaches last year's file under, on this year's master's
// connection, while its main rows are written by statements (their MainRowSource's
// `sourceAlias`).
inline constexpr const char* kLastYearAlias = "LastYear";

// Where the main rows of a set-based copy come from: the rows of last year's main table
// `sourceTable` (read as [Last], in the file attached as `sourceAlias`) that meet
// `condition`, in the order `orderBy` (both on [Last]'s columns, and on those of `joins`).
// A carried value that no column holds is worked out by its expression in `expressions`
// (by source name, without regard to case), which may read what `joins` adds.
struct MainRowSource {
  std::string sourceAlias;
  std::string sourceTable;
  std::string condition;
  std::string orderBy;
  std::string joins{};
  std::map<std::string, std::string> expressions{};
};

// A join for MainRowSource::joins: the first row (the lowest row number) of each client
// number of `table` in the file attached as `alias`, by its client-number `column`,
// joined to [Last]'s client of that number as `as` (its columns Null where there is no
// such row). Rows whose client number is text or a blob belong to no client.
std::string FirstRowOfEachClient(const std::string& alias, const std::string& table, const std::string& column,
                                 const std::string& as);

// The statement that writes one row of `map` into this year's `targetTable` (of the
// database the statement runs on) for every row of the source, as RowWriter writes
// them one by one: the rules become expressions, constants bound values, and under
// append numbering the rows get the numbers `highest` + 1, + 2, ... in the source's order,
// from a map of their row ids (SqlStatement::numbered) the statement reads them by.
// Each carried value is converted as the row writer converts it (CarriedValue), into the
// declared type of its target column, read on `db`.
SqlStatement MainRowInsert(dao::Database& db, const RowMap& map, const std::string& targetTable, const MainRowSource& source,
                           Numbering numbering, double highest);

// Whether MainRowInsert gives the rows the numbers the row writer gives them, one above
// the number before: always under keep numbering; under append numbering only from a
// whole `highest` well inside a double's whole numbers, where `highest` + n is exact.
// From any other (0.03, say) adding 1 at a time and adding n at once round apart.
bool NumbersAsWritten(Numbering numbering, double highest);

// Runs the statements on `db` as one step: true when every row they selected was
// written. When a statement would leave rows out (a value the table or the row writer refuses), nothing of
// the step stays and the result is false, so that the caller can write the rows one by
// one and meet the refusal as the row writer reports it. Any other failure passes to
// the caller, with nothing of the step kept.
bool InsertWholeRows(dao::Database& db, const std::vector<SqlStatement>& statements);

// ---------------------------------------------------------------- child rows

// One target column of a child-row statement and the value it receives.
struct ChildColumn {
  enum class Kind {
    ClientNumber,  // the copy number: the source's own client number, or the new one
    Carried,       // the source column of the same name
    Literal,       // a literal (`value`): a number, whose digits a text column stores as text, or a quoted text
    MovedFrom,     // the source column `value` of last year's table (its own column in a staging copy)
  };
  std::string name;
  Kind kind = Kind::Carried;
  std::string value;
};

struct ChildTable {
  std::string target;          // this year's table, and the staging table of the same name
  std::string lastYearSource;  // last year's table
  std::vector<ChildColumn> columns;
  std::vector<std::string> orderBy;  // source columns the copied rows are added in order of
};

// Shorthands the column lists are written in: columns of one kind (with one value), and
// the columns stem + first ... stem + last.
void AddChildColumns(std::vector<ChildColumn>& columns, ChildColumn::Kind kind,
                     std::initializer_list<const char*> names, const std::string& value = {});
void AddNumberedChildColumns(std::vector<ChildColumn>& columns, ChildColumn::Kind kind, const std::string& stem,
                             int first, int last, const std::string& value = {});

// How child rows belong to their client, and which of last year's clients are carried.
struct ClientKey {
  std::string column;  // the client number in every table: DCLNO, TDCLNO or CDCLNO
  // When given, last year's child rows are read joined with last year's main table, and
  // only the rows of clients whose `deceasedFlag` there is 0 are copied (once for each
  // such main row). Without, every child row of the selection is copied.
  std::string lastYearMainTable{};
  std::string deceasedFlag{};
  // Instead of a deceased flag: only the rows of clients that last year's main table holds
  // in a row meeting this condition on its columns are copied, each row once.
  std::string carriedCondition{};
  // A copy under new numbers (the merge): a table of the statement's connection with the
  // columns [Row], [Old] and [New], one row for each client. When given, only the rows of
  // the clients it holds are copied, and a ClientNumber column takes the client's [New].
  // The rows of the table `numberedByRow` (a main table, whose client numbers may be
  // missing) find their client by their row number ([Row]); the rows of every other table
  // by their client number ([Old]). The rows of no client in the map (a number no client
  // has, or none) are not copied; a copy counts them among the rows it leaves out.
  std::string numberMap{};
  std::string numberedByRow{};
  // A copy under the numbers a run gave its clients (a personal import's staging copy): a
  // map that RenumberMap made on the statement's connection. A ClientNumber column takes
  // the [New] of its number where the map holds it and keeps its own otherwise, so that
  // the rows are written as RenumberClients would leave them after a plain copy.
  std::string renumberMap{};
  // The clients whose main rows the run could not write (ClientsLeftOut, a table of the
  // statement's connection): none of last year's rows under their numbers is copied, and
  // a copy counts them among the rows it leaves out.
  std::string clientsLeftOut{};
};

// Where a statement reads its rows.
enum class ChildSource {
  LastYear,  // last year's database, under the key's not-deceased filter
  Staging,   // a staging database or a working copy: every row
  // A staging database the same run filled from last year's by a copy of the same tables
  // (every row): its values went through the row writer's conversion into fields of the
  // same definitions there, which gives each of them back as it is, so they are copied as
  // they are stored.
  OwnStaging,
};

// The statement that copies `table` into the table of the same name in the database
// attached as `targetAlias`. With a selection number only that client's rows are read;
// with a copy number the rows get it as their client number, otherwise they keep their own.
// The source tables are those of `sourceAlias` (the database the statement runs on, or one
// attached to it). With `carriedClients` (a table of the statement's connection that
// a whole copy fills once) the statement reads the clients last year's main table
// carries from there instead of from that table itself, with the same rows as result.
// Carried and moved values are converted as the row writer converts them (CarriedValue),
// into the declared types of the target's columns, read on `db` (the statement's
// connection).
SqlStatement ChildInsert(dao::Database& db, const ChildTable& table, const ClientKey& key, ChildSource source,
                         const std::string& targetAlias, std::optional<double> selectionNumber,
                         std::optional<double> copyNumber, const std::string& sourceAlias = "main",
                         const std::string& carriedClients = {});

// Runs the statements of `tables` in order on the database at `targetPath`, which they
// write, reading the database at `sourcePath` attached read-only (a source read where it
// lies; none of its triggers or views runs). Returns the tables with rows a statement
// selected but could not write, in statement order. A statement refused as a whole raises
// dao::Error; the rows earlier statements wrote stay. Both files are let go on every way
// out.
std::vector<common::RowsLeftOut> CopyChildRows(const std::string& sourcePath, const std::string& targetPath,
                                               const std::vector<ChildTable>& tables, const ClientKey& key,
                                               ChildSource source, std::optional<double> selectionNumber,
                                               std::optional<double> copyNumber);

// The same, run on the open database `target` with the database at `sourcePath` attached
// to it as a source, so that the rows go into whatever transaction `target` is in: a failure leaves
// them to that transaction's rollback. The attached file is let go when the transaction
// ends.
std::vector<common::RowsLeftOut> CopyChildRowsInto(dao::Database& target, const std::string& sourcePath,
                                                   const std::vector<ChildTable>& tables, const ClientKey& key,
                                                   ChildSource source, std::optional<double> selectionNumber,
                                                   std::optional<double> copyNumber);

// The same, reading a file the caller has already attached to `target` as `sourceAlias`.
// `beforeTable`, when given, is told each table before its statement runs, so that a
// caller can say which table a failure stopped at. The rows go into the tables of
// `targetAlias`: the target itself, or a file attached to it.
std::vector<common::RowsLeftOut> CopyAttachedChildRows(dao::Database& target, const std::string& sourceAlias,
                                                       const std::vector<ChildTable>& tables, const ClientKey& key,
                                                       ChildSource source, std::optional<double> selectionNumber,
                                                       std::optional<double> copyNumber,
                                                       const std::function<void(const ChildTable&)>& beforeTable = {},
                                                       const std::string& targetAlias = "main");

// The rows of each of `tables` of last year's database at `lastYearPath` that a copy of
// every client's rows under `key` keeps back: rows of a client that last year's main
// table does not carry (no row of it there, or none that the key's condition and
// deceased flag let through), a row without a client number among them. In table order;
// tables without such rows are left out, and so is everything when the key names no
// main table.
std::vector<common::RowsLeftOut> ChildRowsKeptBack(const std::string& lastYearPath,
                                                   const std::vector<ChildTable>& tables, const ClientKey& key);
// The same of last year's file, attached to `db` as `alias`.
std::vector<common::RowsLeftOut> ChildRowsKeptBack(dao::Database& db, const std::string& alias,
                                                   const std::vector<ChildTable>& tables, const ClientKey& key);

// Gives the rows of each of `tables` of `db` the new client number of their old one, by
// one statement per table through a map of old to new numbers, so that no row is moved
// twice and two clients' rows never mix, whatever the numbers. Rows of a number the map
// does not hold keep it; of two entries for one old number the first counts. The map is
// a temporary table of the connection, gone when the step returns. With `alias`, the
// tables of the file attached to `db` under that name.
void RenumberClients(dao::Database& db, const std::vector<std::string>& tables, const std::string& column,
                     const std::vector<std::pair<double, double>>& oldToNew, const std::string& alias = {});

// Fills the table `table` of `db`'s connection (its columns `columns`, SQL text) with
// `rows`, each of one value per column, a few hundred rows per statement, well below the
// engine's limit of parameters.
void InsertRows(dao::Database& db, const std::string& table, const std::string& columns,
                const std::vector<std::vector<dao::Value>>& rows);

// A temporary table `name` ("temp.[...]") of `db`'s connection with the columns
// `columns`, made afresh (one of that name an earlier failure left goes first) and
// dropped when the object goes, on every way out.
class TemporaryTable {
 public:
  TemporaryTable(dao::Database& db, std::string name, const std::string& columns);
  ~TemporaryTable();
  TemporaryTable(const TemporaryTable&) = delete;
  TemporaryTable& operator=(const TemporaryTable&) = delete;
  const std::string& name() const { return name_; }

 private:
  dao::Database& db_;
  std::string name_;
};

// The places of the rows `rows` in their order (NumberedRows), made on `db`'s connection:
// the temporary table `rows.map` with, for each row, its place 1, 2, ... ([Place]), its
// row id ([Row], one place each), its client number ([Old]) and its new number ([New]).
// It is made from the row ids and the columns of the condition and the order alone, so
// that the engine sorts no whole rows to number them: a statement then reads each row once, by its row id, in
// the order of the places. Gone when the object goes, on every way out.
class RowNumbers {
 public:
  RowNumbers(dao::Database& db, const NumberedRows& rows);
  // How many rows were given a place.
  std::int64_t rows() const { return rows_; }

 private:
  TemporaryTable table_;
  std::int64_t rows_ = 0;
};

// The map RenumberClients works through, made on `db`'s connection for a copy that
// renumbers as it writes (ClientKey::renumberMap); gone when the object goes.
class RenumberMap {
 public:
  RenumberMap(dao::Database& db, const std::vector<std::pair<double, double>>& oldToNew);
  const std::string& name() const { return table_.name(); }

 private:
  TemporaryTable table_;
};

// Whether `e`, raised by the conversion of a value into a field (dao::ConvertForField, as
// Recordset::setField applies it), is its refusal: text that is no number, date or yes/no
// value (3421), a number beyond a whole-number field (3349), text longer than its field
// (3163). A run leaves the row holding it out and counts it, as the statements do. Only
// what the conversion raises is asked: a save (Recordset::update) refused by the table
// may raise 3421 too, and stops a run (RowWriter::fill asks, RowWriter::save does not).
bool IsRefusedValue(const dao::Error& e);

// Last year's client numbers of the main rows a run left out (`refused`) that none of its
// written rows (`carried`) has, made on `db`'s connection for ClientKey::clientsLeftOut;
// gone when the object goes. `empty()` when there is no such number: then no table is made.
class ClientsLeftOut {
 public:
  ClientsLeftOut(dao::Database& db, const std::vector<double>& refused, const std::vector<double>& carried);
  bool empty() const { return !table_; }
  // The table's name; empty where none was made.
  std::string name() const { return table_ ? table_->name() : std::string(); }
  // `key` with these clients' rows left out of its copies (ClientKey::clientsLeftOut).
  ClientKey leftOutOf(ClientKey key) const {
    key.clientsLeftOut = name();
    return key;
  }

 private:
  std::optional<TemporaryTable> table_;
};

// Deletes every row of the named tables of the database at `path`, in order (a staging
// database before a run). The file is checked for damage first, as a start checks a
// master (dao::Database::checkForDamage): a staging file in which an earlier run met
// damage raises 3343 here, so that the import makes it again instead of failing on it
// run after run.
void EmptyTables(const std::string& path, const std::vector<std::string>& tables);

}  // namespace masters
