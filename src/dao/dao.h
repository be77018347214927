// The data-access layer: databases, table definitions and recordsets on SQLite files,
// with the vocabulary and error numbers of the desktop database engine the suite was
// written for. It knows nothing of tax or of this program's files.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dao {

// ---------------------------------------------------------------- errors

// The engine's error numbers; the layer raises no number that is not named here.
namespace err {
constexpr int ObjectNotSet = 91;            // object variable not set
constexpr int InvalidArgument = 3001;
constexpr int NoCurrentIndex = 3019;        // operation invalid without a current index
constexpr int NoTransaction = 3034;         // commit or rollback without a transaction begun
constexpr int DiskOrNetworkError = 3043;
constexpr int DiskFull = 3026;            // not enough space on disk
constexpr int NoPermission = 3051;        // the file cannot be opened or written: no permission
// Cannot perform this operation: a call into the layer made from inside the engine's own
// work, by the pulse or a wait's observer (work_pulse.h), which the engine does not allow.
constexpr int CannotPerform = 3032;
constexpr int OperationCancelled = 3059;    // operation cancelled by the user
constexpr int RecordDeleted = 3167;
constexpr int NotSupportedForObject = 3251; // operation is not supported for this type of object
constexpr int IndexExists = 3375;           // table already has an index of that name
constexpr int NoCurrentRecord = 3021;
constexpr int ObjectNotFound = 3011;        // table or query missing
constexpr int FileNotFound = 3024;
constexpr int InvalidPath = 3044;
constexpr int FileInUse = 3045;             // could not use the file: already in use
constexpr int AlreadyExclusive = 3356;      // opened exclusively by another user
constexpr int NotADatabase = 3343;          // unrecognised database format
constexpr int DatabaseExists = 3204;
constexpr int TableExists = 3010;
constexpr int FieldExists = 3191;           // cannot define field more than once
constexpr int ItemNotFound = 3265;
constexpr int NotValidPassword = 3031;
constexpr int DuplicateKey = 3022;
constexpr int FieldTooSmall = 3163;
constexpr int ZeroLength = 3315;
constexpr int Required = 3314;
constexpr int TypeConversion = 3421;
constexpr int NumericOverflow = 3349;
constexpr int UpdateWithoutEdit = 3020;     // update or cancel without AddNew or Edit
constexpr int ReadOnly = 3027;              // cannot update: database or object is read-only
constexpr int Locked = 3218;                // could not update; currently locked
constexpr int BusyTooLong = 3046;           // could not save: other processes kept the file busy past the wait allowed
constexpr int ObjectClosed = 3420;          // object invalid or no longer set
constexpr int FieldInIndex = 3280;          // cannot delete a field that is part of an index
constexpr int CannotRepair = 3049;          // cannot open: the file may not be a database
constexpr int SyntaxError = 3075;           // syntax error in statement
constexpr int Unexpected = 3000;            // reserved error: anything else the engine reports
}  // namespace err

class Error : public std::runtime_error {
 public:
  // `path`: the database the failure concerns, where the layer knows it (an open that
  // failed names the file it was given); empty otherwise.
  Error(int number, const std::string& description, std::string path = {})
      : std::runtime_error(description), number_(number), path_(std::move(path)) {}
  int number() const { return number_; }
  std::string description() const { return what(); }
  const std::string& path() const { return path_; }
  // A commit that reported this error and whose transaction is in the file all the same
  // (its mark, written inside it, reads back): the change was written.
  bool writtenAnyway() const { return saved_ == Saved::Yes; }
  void setWrittenAnyway() { saved_ = Saved::Yes; }
  // A commit that reported this error and whose mark could not be read back (the file
  // could not be read, or it has no _dao_info to hold one): whether the change is in the
  // file is not known. `path()` names the file.
  bool savedNotKnown() const { return saved_ == Saved::NotKnown; }
  // With `unmarked`: the file was read, but holds no mark to tell by (no _dao_info).
  void setSavedNotKnown(bool unmarked = false) {
    saved_ = Saved::NotKnown;
    unmarked_ = unmarked;
  }
  // Where savedNotKnown(): whether that is so because the file has no _dao_info (a file the
  // layer did not make), not because it could not be read.
  bool notKnownUnmarked() const { return savedNotKnown() && unmarked_; }

 private:
  enum class Saved { No, Yes, NotKnown };
  int number_;
  std::string path_;
  Saved saved_ = Saved::No;
  bool unmarked_ = false;
};

// The program's own words for a system error number (errno): the C library's untranslated
// English text, whatever the desktop's language and character set, so always plain ASCII
// (valid UTF-8) inside the program's English messages; "system error N" for a number the
// library has no text for. Every message that tells a system error takes its words here,
// never from strerror, which follows the locale.
std::string systemErrorText(int errnoValue);

// ---------------------------------------------------------------- values

// Field type codes, as the engine numbers them.
enum class Type : int { Boolean = 1, Integer = 3, Long = 4, Double = 7, Date = 8, Text = 10, Memo = 12 };

class Value {
 public:
  enum class Kind { Null, Boolean, Integer, Long, Double, Text, Date };

  Value() = default;  // Null
  static Value null() { return Value(); }
  static Value boolean(bool b) { return Value(Kind::Boolean, b ? -1 : 0); }
  static Value integer(int v) { return Value(Kind::Integer, v); }
  // A whole number keeps all its 64 bits: as text and as a whole number it is exact.
  static Value longValue(std::int64_t v) {
    Value r;
    r.kind_ = Kind::Long;
    r.whole_ = v;
    return r;
  }
  static Value dbl(double v) { return Value(Kind::Double, v); }
  static Value date(double serial) { return Value(Kind::Date, serial); }
  static Value text(std::string s) {
    Value v;
    v.kind_ = Kind::Text;
    v.text_ = std::move(s);
    return v;
  }
  // A blob a file stores: text of its bytes to every conversion, but kept a blob where it
  // is written into a text or memo field (isBlob).
  static Value blob(std::string bytes) {
    Value v = text(std::move(bytes));
    v.blob_ = true;
    return v;
  }

  // Convenience constructors.
  Value(const char* s) : Value(text(s)) {}
  Value(const std::string& s) : Value(text(s)) {}
  Value(double d) : Value(dbl(d)) {}
  Value(int i) : Value(longValue(i)) {}
  Value(bool b) : Value(boolean(b)) {}

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::Null; }
  bool isText() const { return kind_ == Kind::Text; }
  bool isBlob() const { return blob_; }
  bool isNumeric() const { return kind_ != Kind::Null && kind_ != Kind::Text; }

  // Conversions as the engine makes them, the same in every locale: a Null is 0, "" or
  // False; text converts to a number only when the whole of it, less blanks and tabs at
  // either end, is one decimal number ("12", "-0.5", "+.5e1") that a double holds
  // (otherwise 3421): no hexadecimal, no "inf" or "nan", nothing beyond the range; text
  // of blanks alone is 0.
  double toDouble() const;
  // Rounded to the nearest whole number (a half to the even one); 3349 beyond the range
  // of 64 bits, 3421 for a value that is not a number.
  std::int64_t toLong() const;
  // Text is True for "true" or "yes", False for "false", "no" or blanks (without regard
  // to case, less blanks and tabs at either end), otherwise its number; any non-zero
  // number is True.
  bool toBool() const;
  // Numbers as formatNumber writes them, "." as the decimal point: a whole number by its
  // digits, any other by the fewest digits that read back as it; an infinity or a NaN by
  // its word ("Infinity", "-Infinity", "NaN"), never as another number.
  std::string toString() const;
  // The text of a Text value, without copying it (empty for any other kind); valid while
  // the value is.
  std::string_view textView() const { return kind_ == Kind::Text ? std::string_view(text_) : std::string_view(); }

  bool operator==(const Value& o) const;

 private:
  Value(Kind k, double n) : kind_(k), num_(n) {}
  Kind kind_ = Kind::Null;
  union {
    double num_ = 0;      // every number but Long
    std::int64_t whole_;  // Long: the exact number
  };
  std::string text_;
  bool blob_ = false;
};

// Formats a number for SQL or for display: no locale, no grouping; the fewest digits that
// read back as the same number, with an exponent only below 0.0001 and from 10^16 on
// ("1e-60", "1.5e+20"). An infinity is "Infinity" or "-Infinity" and an undefined number
// "NaN": words for display, which no conversion reads as a number (3421) and no SQL text
// takes for one.
std::string formatNumber(double d);

// The value a field of `type` (of `size` characters, for Text) stores for `v`, as a write
// through a recordset (Recordset::setField) converts it, or the error that write raises:
// 3421 for text that is no number (or no yes/no word) in a number, date or yes/no field,
// 3349 for a number beyond a whole-number field, 3421 for a day outside the years 100 to
// 9999 in a date field (IsShownDay), 3163 for text longer than the field (every
// character counts, a NUL too; a blob longer in bytes). A Null stays Null (False in a
// yes/no field); text of blanks alone is Null in a number or date field. A blob is taken
// as the text of its bytes, and a text or memo field keeps it a blob, as the engine stores
// it. The same in every locale.
//
// The same rule is a function of every connection the layer opens, so that a statement
// converts a value exactly as a recordset's write does, value for value:
//   carried_value(x, code)       the value x (read by its storage class, a blob as the
//                                text of its bytes, which a text or memo field keeps as
//                                a blob) as the field stores it; a value the field
//                                refuses stops the statement with 3421, as a "datatype
//                                mismatch", and nothing of it stays
//   carried_or_refused(x, code)  the same, but a mark of refusal where the field refuses
//                                the value (a blob of bytes drawn for the process, which
//                                no value of a file is)
//   carried_taken(v1, ...)       1 when none of the values carried_or_refused gave is
//                                refused, else 0
// where `code` is CarriedFieldCode(type, size, plusOne). Only a refusal of carried_value
// is an error: no value of any storage class makes the functions fail otherwise. With
// `plusOne` the value is first taken as a number field takes it (Null and blank text
// staying Null) and 1 is added (CarriedPlusOne).
Value ConvertForField(Type type, int size, Value v);
Value CarriedPlusOne(const Value& v);
std::int64_t CarriedFieldCode(Type type, int size, bool plusOne = false);

// The field type a column's declared type stands for (`DOUBLE`, `TEXT(50)`, ...), as a
// read through a recordset takes it; none for a declared type of no field type.
// `size`, when given, gets a Text field's size (0 for any other).
std::optional<Type> DeclaredFieldType(const std::string& declType, int* size = nullptr);

// ---------------------------------------------------------------- definitions

struct FieldDef {
  std::string name;
  Type type = Type::Text;
  int size = 0;                  // maximum characters of a Text field
  bool required = false;
  std::optional<Value> defaultValue;
  bool allowZeroLength = true;   // Text and Memo only
  int attributes = 0;
};

struct IndexDef {
  std::string name;
  std::vector<std::string> fields;
  bool primary = false;
  bool unique = false;
  // The collation the index orders each field by, as the file defines it (a TableDef read
  // from a file; empty when the index is made): one of the engine's (BINARY, NOCASE,
  // RTRIM), or one of the program that made the file, which no connection here has
  // (CollationKnown).
  std::vector<std::string> collations{};
};

// Whether every connection of the layer orders text by the collation of this name.
bool CollationKnown(const std::string& name);

struct TableDef {
  std::string name;
  std::vector<FieldDef> fields;   // in the table's order
  std::vector<IndexDef> indexes;
  const FieldDef* field(const std::string& name) const;  // without regard to case; null when absent
  const IndexDef* index(const std::string& name) const;
};

// ---------------------------------------------------------------- databases

struct ExecResult {
  std::int64_t rowsAffected = 0;  // rows written, changed or deleted
  std::int64_t rowsLeftOut = 0;   // rows the statement selected but could not write
};

// How openDatabase opens a file.
enum class OpenMode {
  Shared,     // other opens, in this process and others, may use the file as well
  Exclusive,  // no other process may open the file while the open lasts
  // A file this program did not make and only reads (last year's files, a stand-alone
  // installation, a backup set): nothing stored in it runs, and nothing is written where
  // it lies. Where nothing beside it needs recovery it is read where it lies, read-only,
  // and held shared where its lock file can be opened or made. Where the lock file cannot
  // be had it is read without a hold, as one consistent read: the open keeps one read
  // transaction until it closes, so that nobody commits to the file meanwhile. On a file
  // system mounted read-only with no journal or log beside the file SQLite reads it as
  // immutable. A file in WAL mode, or with a log, a hot rollback journal (or
  // anything that is no regular file in the place of either) beside it, is read from a
  // private copy of the file and that journal or log in the temporary folder, where
  // SQLite plays the journal back or reads the log: exactly what the file holds
  // committed. A temporary folder that is full is then 3026, one that is missing or
  // cannot be written 3044, naming it (Error::path) and the room the copy needs.
  Source,
  // A file this program did not make that a run writes (a working copy of a stand-alone
  // file): a shared open whose connection runs none of the file's triggers.
  Foreign,
};

class Recordset;
class Attachment;
struct DatabaseImpl;
struct RecordsetImpl;

// A query recordset of type Dynaset or Snapshot reads every row when it is opened; one of
// type ForwardOnly reads a row at a time as the walk moves on (moveNext only: the other
// moves raise 3251, and recordCount gives the rows reached so far), so that a walk over
// many rows holds one of them at a time. A table source is always a table recordset.
enum class RecordsetType { Table = 1, Dynaset = 2, Snapshot = 4, ForwardOnly = 8 };

// A handle on an open database. Copies share the open; the file is closed by close() or
// when the last handle on it goes, whichever comes first.
class Database {
 public:
  Database() = default;
  bool isOpen() const;
  std::string path() const;  // as given when opened
  void close();              // closes its recordsets too; closing twice does nothing

  // Reads the whole file once; 3343 when any part of it is damaged. An open checks only
  // the file's header and its list of tables. With `indexesToo`, every index is also read
  // against its table (several times slower): an index that lacks a row's entry is damage
  // a write meets (the engine refuses the change), while every page reads sound.
  void checkIntegrity(bool indexesToo = false);

  // The check a start runs: at the same cost whatever the size of the file, it finds a
  // file shorter than its header says and a header that does not hold together (an open
  // has already read the list of tables and rolled back a hot journal); the whole file is
  // read, its indexes against their tables, only when the layer met damage in this file
  // before and noted it beside the file. 3343 when damage is found.
  void checkForDamage();

  // A number the file keeps for its owner in its header (0 in a new file); the layer
  // gives it no meaning. Setting it is a write like any other: inside a transaction it is
  // part of it, and its commit is marked as every commit that writes is.
  int userVersion() const;
  void setUserVersion(int version);

  // Properties the program keeps in the file beside its tables: text by name (the name
  // compared without regard to case), to which the layer gives no meaning, kept in a
  // table of the layer's own (listings leave it out; a repair carries it over). Nothing
  // for a name never set. Setting one is a write like any other: inside a transaction it
  // is part of it.
  std::optional<std::string> property(const std::string& name) const;
  void setProperty(const std::string& name, const std::string& value);
  // Every property of the file as (name, value), in the order they were last set.
  std::vector<std::pair<std::string, std::string>> properties() const;

  // Runs one statement in SQLite's dialect (identifiers may be quoted with [brackets]).
  // Rows an INSERT or UPDATE cannot write (constraint, type or size) are left out and
  // counted instead of failing the statement. Parameters bind to "?" in order.
  ExecResult execute(const std::string& sql, const std::vector<Value>& params = {});

  // Runs a statement that reads this database and writes the database at targetPath,
  // which is attached under `alias` for the statement: the path is bound as a parameter,
  // never put in the SQL text. The target must exist (3024 / 3044 otherwise). The
  // statement may as well read the attached file and write this one, which is how a run
  // that holds this database in a transaction copies rows into it: inside a transaction
  // the file stays attached under `alias` until the outermost commit or rollback. A
  // target that this process holds in a transaction on its own connection is refused
  // (3218).
  ExecResult executeInto(const std::string& targetPath, const std::string& alias, const std::string& sql,
                         const std::vector<Value>& params = {});

  // Attaches the database at `path` under `alias` until the returned object goes, so that
  // statements run on this database may read and write its tables as alias.[table]: a run
  // that keeps this database in one transaction reads its other files this way. The path
  // is bound, never put in the SQL text, and the file is held as a shared open holds it
  // (3024 / 3044 when it is missing, 3343 when it is no database, 3045 when another
  // process holds it exclusively; 3001 for this database's own file). A file that a
  // transaction of this database has used stays attached until that transaction ends.
  // With OpenMode::Source the file is read where it lies, as openDatabase reads a source,
  // and attached read-only, so that no statement writes it and none of its triggers runs.
  // A database opened as a source that keeps a read transaction attaches nothing (3027):
  // what it wrote into another file would stay inside that read transaction.
  Attachment attach(const std::string& path, const std::string& alias, OpenMode mode = OpenMode::Shared);

  // Transactions: nothing between begin and commit reaches the file until the outermost
  // commit. They nest; a rollback undoes the innermost one. A transaction belongs to the
  // file, so every open of the same file in this process shares it. A Transaction object
  // (below) does the same and rolls back by itself when it is not committed.
  void beginTrans();
  void commitTrans();
  void rollback();
  bool inTransaction() const;

  // Table definitions.
  std::vector<std::string> tableNames() const;  // without the layer's own tables
  bool hasTable(const std::string& name) const;
  TableDef tableDef(const std::string& name) const;  // 3011 when missing
  void createTable(const std::string& name, const std::vector<FieldDef>& fields);  // 3010 when it exists
  // The same with the table's indexes, made in the same step: an index names its fields
  // as `fields` does (without regard to case). All of it or, when any part fails (the
  // errors of createTable and createIndex), nothing. Cheaper than createTable followed by
  // one createIndex for each.
  void createTable(const std::string& name, const std::vector<FieldDef>& fields, const std::vector<IndexDef>& indexes);
  void deleteTable(const std::string& name);
  void appendField(const std::string& table, const FieldDef& field);  // 3191 when present
  // Appends several fields at once, after the table's last field in the order given; all
  // of them or, when any cannot be added (3191 for one the table has or the list repeats),
  // none. Cheaper than one appendField for each.
  void appendFields(const std::string& table, const std::vector<FieldDef>& fields);
  void deleteField(const std::string& table, const std::string& field);  // 3265 when absent
  void createIndex(const std::string& table, const IndexDef& index);  // 3265 for a missing field, 3375 when present
  void deleteIndex(const std::string& table, const std::string& index);  // 3265 when absent

  Recordset openRecordset(const std::string& source, RecordsetType type = RecordsetType::Dynaset,
                          const std::vector<Value>& params = {});

 private:
  friend class Workspace;
  friend class Recordset;
  friend class Transaction;
  explicit Database(std::shared_ptr<DatabaseImpl> impl) : impl_(std::move(impl)) {}
  DatabaseImpl& live() const;
  std::shared_ptr<DatabaseImpl> impl_;
};

// A transaction that rolls back unless it is committed:
//
//   dao::Transaction tx(db);   // begins, as beginTrans does
//   ...writes...
//   tx.commit();               // an exception before this line rolls the writes back
//
// Transactions nest as beginTrans/commitTrans/rollback do: one begun inside another is
// part of it, and nothing reaches the file before the outermost commits. Ending a
// transaction ends the ones begun inside it and still open as well.
class Transaction {
 public:
  explicit Transaction(Database& db);
  ~Transaction();  // rolls back when neither committed nor rolled back
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // 3034 when the transaction has already ended (committed, rolled back, or undone by a
  // rollback of the database), so that lost writes are never reported as written.
  void commit();
  void rollback();      // does nothing once the transaction has ended
  bool active() const;  // begun and not yet ended

 private:
  friend class Database;
  Transaction(Database& db, bool immediate);
  std::shared_ptr<DatabaseImpl> db_;
  std::uint64_t level_ = 0;  // the level of the file's transaction this one began; 0 once ended
};

// A file attached to a database's connection (Database::attach); detached when it goes.
class Attachment {
 public:
  Attachment() = default;
  Attachment(Attachment&& o) noexcept;
  Attachment& operator=(Attachment&& o) noexcept;
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;
  ~Attachment();
  void detach();  // at once, or when the transaction that used the file ends

 private:
  friend class Database;
  std::shared_ptr<DatabaseImpl> db_;
  std::string alias_;
  std::shared_ptr<DatabaseImpl> file_;  // the attached file's own open, for its hold
};


// What openDatabase is given besides the path; reads as words at the call:
//   ws.openDatabase(path)                                    shared, no password
//   ws.openDatabase(path, dao::OpenMode::Exclusive)
//   ws.openDatabase(path, {dao::OpenMode::Exclusive, connect})
struct OpenOptions {
  OpenMode mode = OpenMode::Shared;
  std::string connect;  // ";pwd=<password>" for a database that has a password

  OpenOptions() = default;
  OpenOptions(OpenMode m) : mode(m) {}  // implicit, so that a mode alone reads as the options
  OpenOptions(OpenMode m, std::string connectString) : mode(m), connect(std::move(connectString)) {}
};

class Recordset {
 public:
  Recordset() = default;
  bool isOpen() const;
  void close();

  // Table recordsets: the index the walk and seek follow. An empty name walks in stored order.
  void setIndex(const std::string& indexName);  // 3265 (item not found) for an unknown index
  std::string index() const;
  // comparison is "=", ">=", ">", "<=" or "<"; keys follow the index fields in order.
  void seek(const std::string& comparison, const std::vector<Value>& keys);
  bool noMatch() const;

  void moveFirst();
  void moveLast();
  void moveNext();
  void movePrevious();
  bool eof() const;
  bool bof() const;
  std::int64_t recordCount() const;

  int fieldCount() const;
  std::string fieldName(int i) const;
  bool hasField(const std::string& name) const;
  // The position of the field of that name (without regard to case), -1 when there is
  // none: a writer of many rows finds its fields once and sets them by position.
  int fieldIndex(const std::string& name) const;
  Value field(const std::string& name) const;  // 3265 for an unknown name, 3021 without a current record
  Value field(int i) const;
  // Only between addNew/edit and update; 3265 for an unknown name or a position outside.
  void setField(const std::string& name, const Value& v);
  void setField(int i, const Value& v);

  void addNew();
  void edit();
  void update();
  void cancelUpdate();
  void deleteRecord();  // the current record; the position stays until the next move

 private:
  friend class Database;
  explicit Recordset(std::shared_ptr<RecordsetImpl> impl) : impl_(std::move(impl)) {}
  RecordsetImpl& live() const;
  std::shared_ptr<RecordsetImpl> impl_;
};

// What a repair recovered of one table.
struct TableRecovery {
  std::string table;
  // The layer's table of the program's properties (Database::property): the caller tells
  // a loss of it in its own words, as the loss of what it kept there.
  bool properties = false;
  std::int64_t recovered = 0;  // rows written to the rebuilt file
  std::int64_t before = -1;    // rows the damaged file held by its own count; -1 when it could not be counted
  bool readErrors = false;     // the salvage met damage in this table
  std::int64_t reads = 0;      // the read steps and seeks the salvage spent on the table
  // The rows kept whose values may not be those stored (a page of them cleared, or used by
  // another row too, or an index listing their row id under other values): the best that
  // could be read, not the row as written. Each by its row
  // id and, where the caller's definition gives the table an index, the value of the first
  // field of its first one (a client's number), as text: the value an index read whole
  // lists for the row, or the row's own where none does and the row is not one of these
  // (a damaged row's own number may be the damage); empty where neither tells it.
  struct DamagedRow {
    std::int64_t rowid = 0;
    std::string key;
    std::vector<std::string> fields;  // in `unread`: the fields that could not be read
  };
  std::vector<DamagedRow> damaged;
  // The rows kept with fields that could not be read (a byte of the record's header
  // damaged, and more than one reading of it holding together): those fields are left
  // empty (Null), the others read. Named as above, with those fields.
  std::vector<DamagedRow> unread;
  // Of the rows lost, those an index read whole lists, named as above (a client's number
  // as the index gives it), in the order of their row ids.
  std::vector<DamagedRow> lostRows;
  // Rows known to be lost, or -1 when damage was met but the rows before could not be counted.
  std::int64_t lost() const {
    if (before >= 0) return before > recovered ? before - recovered : 0;
    return readErrors ? -1 : 0;
  }
};

// The layer's table of a repaired file that keeps the whole rows a repair could not place
// in one table (RepairReport::Unplaced).
inline constexpr const char* kUnplacedTable = "_dao_unplaced";

struct RepairReport {
  std::string keptAs;                 // where the damaged original was kept; empty when the file was sound
  std::vector<TableRecovery> tables;  // every table of the file, in its order; the layer's own only where they lost rows
  // The file's list of tables met damage and was rebuilt. Every table the caller defines,
  // and the layer's _dao_info, is among `tables` all the same where it lost rows; a table
  // of no definition that the list no longer named, and its rows, may not be.
  bool listDamaged = false;
  // Whole rows whose records fill the fields of several tables alike, kept in a table of
  // the layer's own for the administrator to place: its fields `tables` (the tables a row
  // could belong to, as "A, B"), `row` (its row id) and value1 … value<values> (its values
  // in stored order, Null past a row's last). Every later repair keeps that table, and its
  // rows are named here, this repair's and those of repairs before it, until the
  // administrator has moved them; `rows` is 0 when it holds none.
  struct Unplaced {
    std::string table;
    std::int64_t rows = 0;
    std::vector<std::string> couldBelongTo;
    std::size_t values = 0;
  } unplaced;
  // With `recordUntilTold`: the record of the repair, left beside the rebuilt file until
  // the caller has named the kept original (putBackStoppedRepair then removes it), so
  // that a stop before that is named by the next start. Empty otherwise.
  std::string record;
};

// The definition the caller gives a table of the file being repaired: its fields and
// indexes; nothing for a table the caller does not know.
using KnownTables = std::function<std::optional<TableDef>(const std::string& name)>;

// How far the writes to a new database are taken before they count as done.
enum class Durability {
  // Each commit is on the disk when it returns: a crash of the computer leaves the file
  // as its last commit left it.
  Full,
  // For scratch files that are made again whenever they cannot be read: commits are not
  // forced to the disk. A failed statement and an ended process still roll back as usual
  // (the journal is kept); only a crash of the computer may leave the file damaged. Holds
  // for the writes of this process while it keeps the file open from its creation on.
  Scratch,
};

// What the start found of a repair stopped between its renames (Workspace::putBackStoppedRepair).
struct StoppedRepair {
  enum class Kind {
    None,     // no record and nothing a stopped repair leaves: nothing was done
    Tidied,   // a record beside a database whose name holds a file: the record went
    PutBack,  // the name was free: the damaged original the record names went back under it
    Refused,  // what lies there cannot be acted on: nothing was moved or removed
  };
  Kind kind = Kind::None;
  // PutBack: the name the original was kept under. Tidied: the damaged original the record
  // names, where it stays beside a database that holds something else (the repair had put
  // its rebuilt file in place), so that the start can name it; empty otherwise.
  std::string keptAs;
  std::string text;    // Refused: what lies there, why, and what to do (files named in single quotes)
};

// The default workspace: opens and creates databases and keeps every handle it gave out,
// so that closing it closes them all.
class Workspace {
 public:
  static Workspace& defaultWorkspace();

  // Creates a new database; `locale` may carry ";pwd=<password>" after the locale words.
  // 3204 when the file exists, 3044 when its folder does not.
  Database createDatabase(const std::string& path, const std::string& locale,
                          Durability durability = Durability::Full);

  // Opens an existing database; never creates a file. 3024 / 3044 when it is missing,
  // 3343 when it is no database, 3045 when another process holds it in a way the mode
  // cannot share, 3031 without the right password. Every connection runs in SQLite's
  // defensive mode and trusts no function that the file's schema (a view, a trigger, a
  // default) calls.
  Database openDatabase(const std::string& path, const OpenOptions& options = {});

  // Rebuilds a damaged database from what can be read, keeping the damaged file beside
  // it under a new name. A file that is not a database of this format is left unchanged
  // and 3049 is raised. Returns the name the damaged original was kept under (empty when
  // nothing had to be rebuilt).
  std::string repairDatabase(const std::string& path);

  // The same, with the definitions of the tables taken from the caller where it knows
  // them (see KnownTables) and an account of what was recovered. Only data is copied:
  // nothing stored in the damaged file runs, a table the caller does not know is rebuilt
  // only from a stored definition that is one plain CREATE TABLE and nothing else (3049
  // otherwise, the file unchanged). The rebuilt file is written under a temporary name
  // and takes the file's name only when complete; the salvage ends on every kind of damage.
  // `defined` names the tables the caller defines: where the file's list of tables is
  // damaged, one it no longer names is made anew, its rows sought on the pages nothing
  // leads to, and it is in the account as having lost rows that could not be counted.
  RepairReport repair(const std::string& path, const KnownTables& known, const std::vector<std::string>& defined = {},
                      bool recordUntilTold = false);

  // What a repair stopped between its renames left beside the database at `path`, put
  // right before the database is opened (see StoppedRepair). The repair keeps a record
  // beside the database while it renames (a name of the form OwnForm::RepairRecord) naming
  // its rebuilt file and the damaged original with their digests; only what such a record
  // of this account names, with its digest, is acted on.
  StoppedRepair putBackStoppedRepair(const std::string& path);

  void close();  // closes every database (and recordset) opened through this workspace
  int openDatabaseCount() const;

 private:
  Workspace() = default;
};

// Whether the file begins as every database of this format does (a damaged one too), or,
// where its first bytes were damaged, its pages are pages of this format; a missing, empty
// or foreign file does not.
bool looksLikeDatabase(const std::string& path);

// Whether the layer met damage in the file and noted it beside it ("<file>.damaged"), so
// that Database::checkForDamage reads the file whole and finds the damage.
bool damageNoted(const std::string& path);
// Notes, as the layer notes what its own writers meet, damage that a job found in a
// database of the installation it read as a source (a backup's copy of a master, byte for
// byte what the master holds, read back damaged), so that the next start reads it whole
// and rebuilds it. Made where the file lies, never through a link; best effort.
void noteDamage(const std::string& path);
// Removes that note, for a file that is gone or made anew: only a plain file of the
// running account (the note the layer made), never a link or another account's file.
void removeDamageNote(const std::string& path);

// Whether a commit to the database at `path` that the end of a process cut short had not
// happened, as the files beside it show: its rollback journal is still there (a commit
// ends by removing it), no writer of another process holds the file, and the journal is
// either one SQLite plays back, which the first read here does (opened with `connect`),
// so that the file is as it was before, or one whose header SQLite had not completed (it
// had journaled pages and written nothing of the file). False where there is no journal
// (the commit may have ended), an empty one, or it cannot be told.
bool commitCutBeforeItsEnd(const std::string& path, const std::string& connect = "");

// Whether the database file is in SQLite's WAL mode: opened anywhere but as a source
// (OpenMode::Source), SQLite would write it and its -wal and -shm.
bool inWalMode(const std::string& path);

// Whether the file's header says its text is stored in UTF-16 (this program stores it in
// UTF-8, and SQLite attaches files only beside others of the same encoding).
bool storedInUtf16(const std::string& path);

// Whether an open as a source (OpenMode::Source) reads the file from a private copy: it is
// in WAL mode, or a log, a rollback journal that may need playing back, or something in
// the place of either lies beside it (any other open would have SQLite write the file),
// or its text is stored in UTF-16 (the copy is made UTF-8).
bool readFromPrivateCopy(const std::string& path);

// A field's whole declaration as the layer writes it when it makes or widens a table:
// its quoted name, type and size, collation, Null and zero-length rules, default and
// checks.
std::string fieldDeclaration(const FieldDef& field);

// The conditions of the CHECKs in that declaration, each as written there (a text's
// length and its zero-length rule, a whole number's range): the rule every value the
// layer writes into the field keeps. The Null rule (FieldDef::required) is not among them.
std::vector<std::string> fieldChecks(const FieldDef& field);

// What the path names when it is there but is no regular file, after links: "a folder",
// "a named pipe", "a device", "a socket". Empty for a regular file and for nothing there.
// A database is only ever opened on a regular file: an open of anything else fails at
// once with 3343, without reading from it.
std::string nonFileKind(const std::string& path);

// Whether the side file through which this process holds the database can be opened, or
// made in its folder. When it cannot, no open of the database is granted (3045).
bool lockFileUsable(const std::string& path);

// ---------------------------------------------------------------- waiting for other processes

// A write must wait while another process (another workstation) reads the file. The
// waits of a run count against one allowance, the wait limit, in all: never a fresh wait
// for each attempt. Once it is spent, the statement that waits fails with 3046 naming the
// file, and the run ends as any failed run does (a transaction rolls back). The limit is
// 30 seconds unless set.
void setWaitLimit(std::chrono::milliseconds limit);
std::chrono::milliseconds waitLimit();

// Told, while a run waits, the file it waits for (waiting true, again every few
// hundredths of a second), and once the wait is over (false).
using WaitObserver = std::function<void(const std::string& path, bool waiting)>;

// A run of work: while it lives every wait of the process counts against one allowance
// of the wait limit, and is shown through the observer. Runs nest; an inner one shares
// the outer's allowance and observer. Outside any run, each outermost transaction, and
// each statement outside a transaction, has an allowance of its own.
class WaitingRun {
 public:
  explicit WaitingRun(WaitObserver observer = {});
  ~WaitingRun();
  WaitingRun(const WaitingRun&) = delete;
  WaitingRun& operator=(const WaitingRun&) = delete;
};

// ---------------------------------------------------------------- commits watched

// What the outermost transaction of a file has reached at its commit: Committing just
// before the engine's commit of one that writes the file, Committed once its change is in
// the file (also where the commit reported an error after it was, and where it wrote
// nothing), NotCommitted where its change is not (the file is as it was before the
// transaction). A commit whose outcome is not known is told Committing only.
enum class CommitStage { Committing, Committed, NotCommitted };
using CommitWatcher = std::function<void(const std::string& path, CommitStage stage)>;

// Tells `watcher` of every such commit of this process while the object lives (the newest
// one alive is told), with the file's path as the connection has it (canonical). The
// watcher runs outside the engine's calls; what it throws is dropped.
class CommitWatch {
 public:
  explicit CommitWatch(CommitWatcher watcher);
  ~CommitWatch();
  CommitWatch(const CommitWatch&) = delete;
  CommitWatch& operator=(const CommitWatch&) = delete;

 private:
  CommitWatcher before_;
};

// Day serials: 30 December 1899 is 0.
double dateSerial(int year, int month, int day);
// Whether a day serial lies within the dates the program shows, 1 January 100 to
// 31 December 9999, its time of day included (before 1899 the time is a fraction below
// the day, so the day is the whole part towards 0).
bool IsShownDay(double serial);

// How many times this process has worked out the slow hash of a password: once for each
// database created with a password, and once for each password checked against a stored
// hash it has not passed for before.
std::uint64_t passwordHashesWorkedOut();

}  // namespace dao
