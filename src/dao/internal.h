// What the files of the data-access layer share; nothing outside src/dao includes it.
//
// The rules the layer keeps:
// - One SQLite connection per file in this process. Every open of a file (shared or
//   exclusive, through any Database handle) uses the same Connection, found by the file's
//   canonical path, so a transaction belongs to the file and no open of this process ever
//   waits for another one. The connection closes when the last handle on it goes.
// - One hold per file in this process: an advisory lock on "<file>.ldb" (on the file
//   itself in a read-only folder), shared while only shared opens hold it and exclusive
//   while any exclusive open does. Other processes meet it through the same lock, and
//   are refused (3045) rather than made to wait.
// - The write generation: a counter of the writes this process makes through the layer,
//   to any file and through any connection (rollbacks and writes into attached files
//   included). A table recordset keeps the values of its current row together with the
//   generation it read them at, and reads them again once the generation has moved.
// - The layer's private tables, which listings and table opens leave out: _dao_info (the
//   format), _dao_security (the password's slow hash, never the password) and
//   _dao_fields (the field properties SQLite cannot keep: zero-length, attributes) and
//   _dao_properties (the program's own properties of the file, Database::property). Every
//   name beginning with "_" or "sqlite_" is the layer's own.
// - No outside value is ever put into SQL text: values are bound, names are quoted, and
//   a second file is attached with its path bound.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dao/ascii.h"
#include "dao/dao.h"
#include "dao/engine_files.h"
#include "dao/sources.h"

namespace dao {

class ReadableFile;  // engine_files.h

namespace detail {

// Whole numbers of the file format, stored most significant byte first.
inline std::uint32_t be16(const unsigned char* p) { return (std::uint32_t(p[0]) << 8) | p[1]; }
inline std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
inline void putBe32(unsigned char* p, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) p[k] = static_cast<unsigned char>(v >> (24 - 8 * k));
}
// The page size a file's header `h` states (1 stands for 65536), whether or not it is one
// SQLite writes.
inline std::uint32_t statedPageSize(const unsigned char* h) { return be16(h + 16) == 1 ? 65536 : be16(h + 16); }

// ------------------------------------------------------------------ names and text

using ascii::iequals;
using ascii::istartsWith;
using ascii::lower;
std::string quoteIdent(const std::string& name);  // "name", for SQL text
std::string quoteText(const std::string& s);      // 'text', for the defaults of a definition

inline constexpr const char* kInfoTable = "_dao_info";
inline constexpr const char* kSecurityTable = "_dao_security";
inline constexpr const char* kFieldPropsTable = "_dao_fields";
inline constexpr const char* kPropertiesTable = "_dao_properties";
inline constexpr const char* kIndexSeparator = "~";  // an index is stored as "<table>~<index>"

// Whether the name is one of the layer's own tables (or SQLite's).
bool isOwnTable(const std::string& name);

// The top-level keywords of a statement, outside strings, quoted names and parentheses.
struct SqlScan {
  std::vector<std::pair<std::string, size_t>> words;  // upper-case word, offset
};
SqlScan scanTopLevel(const std::string& sql);

// ------------------------------------------------------------------ errors and statements

[[noreturn]] void fail(int number, const std::string& description);
// Maps an SQLite failure to the engine's number.
// The cause of an engine call that failed (its result code `rc`), told from the errno of
// the call on a file behind it (`sys`, 0 where none is known): 3026 for a full disk, 70
// where the account or the medium refuses it, 3043 for a failed read or write, and for an
// open the drive or network failed (failedOnTheWay), 3024 for any other failed open; 0 for
// a failure of no call on a file, which the engine's code alone tells. The layer's one
// reading of a failed call: "not found", "read-only" and "in use" only where they are so.
int causeOfFailedCall(int rc, int sys);
// Whether the errno is one of a drive or network that failed the call (EIO, a timeout, a
// stale or lost share), not one of the file or the account.
bool failedOnTheWay(int e);
// Notes a call of the program's own on `file` that failed with `error` as the layer's file
// system notes the engine's (takeFailedCall, failedCallsSoFar), where the drive or network
// failed it (failedOnTheWay); nothing otherwise.
void noteFailedCall(int error, const std::string& file);
[[noreturn]] void failSqlite(sqlite3* db, int rc, const std::string& context);

std::uint64_t& writeGeneration();

struct StoredValue;

// A prepared statement that finalizes itself. step() raises on failure; tryStep() gives
// the result code instead, for reads that expect to meet damage.
class Stmt {
 public:
  Stmt(sqlite3* db, const std::string& sql);
  // Empty when the statement cannot be prepared (no error is raised). Only the first
  // statement of the text is prepared; sqlText() gives its text.
  static std::optional<Stmt> tryPrepare(sqlite3* db, const std::string& sql);
  ~Stmt();
  Stmt(Stmt&& o) noexcept : db_(o.db_), stmt_(std::exchange(o.stmt_, nullptr)) {}
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt& operator=(Stmt&&) = delete;

  void bind(int i, const Value& v);
  void bindAll(const std::vector<Value>& params, int first = 1);
  void bindText(int i, const std::string& s) { bind(i, Value::text(s)); }
  void bindInt64(int i, std::int64_t v);
  // The value as it is stored, any type; text and blobs are read from `from` when this
  // statement steps, so `from` must stay on its row until then.
  void bindColumnOf(int i, const Stmt& from, int column);
  void bindStored(int i, const StoredValue& v);             // a value read from a UTF-8 file's page
  int parameterCount() const { return sqlite3_bind_parameter_count(stmt_); }

  bool step();     // true while a row is available
  int tryStep();   // SQLITE_ROW, SQLITE_DONE or the failure
  void reset();    // ready to run again, bindings cleared

  int columns() const { return sqlite3_column_count(stmt_); }
  std::string columnName(int i) const { return sqlite3_column_name(stmt_, i); }
  std::string declType(int i) const;
  int type(int i) const { return sqlite3_column_type(stmt_, i); }
  std::int64_t int64(int i) const { return sqlite3_column_int64(stmt_, i); }
  double dbl(int i) const { return sqlite3_column_double(stmt_, i); }
  std::string text(int i) const;
  sqlite3_value* value(int i) const { return sqlite3_column_value(stmt_, i); }
  std::string sqlText() const { return sqlite3_sql(stmt_); }

 private:
  Stmt() = default;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// Runs SQL text that takes no values (the layer's own statements and quoted names only).
void exec(sqlite3* db, const std::string& sql);

// The text a checking pragma answers with ("ok" for a sound file); the result code of the
// run goes to rc.
std::string pragmaAnswer(sqlite3* db, const char* pragma, int& rc);

// ------------------------------------------------------------------ column types

// A field's type as its declared column type tells it.
struct ColumnType {
  Type type = Type::Text;
  int size = 0;
  bool known = false;
};

ColumnType parseDeclType(const std::string& decl);
// The column definition: declared type, collation, required, default and the checks
// that keep values within the field's type and size.
std::string columnSql(const FieldDef& f);
// The conditions of those checks (dao::fieldChecks).
std::vector<std::string> checksOf(const FieldDef& f);
// Reads a column value as the field's type gives it.
Value readColumn(Stmt& st, int i, const ColumnType& ct);
// A stored value by its storage class, whatever its column declares: a whole number
// exact, a blob as a blob (Value::blob).
Value valueByStorage(sqlite3_value* v);
struct Column;
// Converts a value for a field, with the checks the engine makes on assignment
// (ConvertForField, then the field's zero-length rule).
Value coerce(const Column& c, const Value& v);
// Whether UTF-8 text of `bytes` holds at most `size` characters (a NUL counts as one).
bool textFits(std::string_view bytes, int size);
// Whether a blob of `bytes` bytes fits a text field of `size` characters: the engine
// measures a blob by its bytes.
bool blobFits(std::size_t bytes, int size);
// Makes carried_value, carried_or_refused (ConvertForField) and carried_taken functions of
// the connection.
void registerCarriedFunctions(sqlite3* db);

// ------------------------------------------------------------------ files and holds

bool fileExists(const std::string& path);
bool folderExists(const std::string& path);  // the folder the path names a file in
// 3024 when there is no file at path, 3044 when not even its folder exists, 3343 when
// the path names something other than a regular file (a folder, a pipe, a device).
void requireFile(const std::string& path);
// What a file of that mode is when it is no regular file ("a folder"); empty for one.
std::string kindOfMode(unsigned mode);
// Whether the file begins as every SQLite database does.
bool hasSqliteHeader(const std::string& path);
// The same for a file about to be opened: 3343 when it does not begin so; a read that
// fails twice is told as what it is (3043 for a fault of the disk or network), never as
// the file's content.
void requireSqliteHeader(const std::string& path);
std::string canonical(const std::string& path);

// The note beside a file ("<file>.damaged") that the layer met damage in it, so that the
// next start reads the whole file; written where a statement meets a damaged page of a
// file this process has open to write (never beside a source), and removed once the file
// has been read whole without damage or rebuilt.
std::string damageMarkerOf(const std::string& canonicalPath);
void noteDamageOf(const std::string& file);
void makeDamageNote(const std::string& file);  // the note itself, whatever opens the file
// The file (as fileReadAs names it) of the first schema of the connection, main first,
// whose list of tables has a row meeting `condition` (SQL on sqlite_master, `value` bound
// to its one parameter where given); only the schema `only` where given. Empty when none
// has. Read with the engine's own calls, so that nothing here raises while an error is
// being raised. With `names`, the names of that file's rows meeting it go there.
std::string fileDefining(sqlite3* db, const std::string& condition, const std::string& value = {},
                         const std::string& only = {}, std::vector<std::string>* names = nullptr);
// What the engine's quick check of one file of a connection (its schema name) found:
// the file sound, damaged (the check's answer), or not read (a read failed, the answer
// says how). A check that meets a read that failed (a disk or network fault, which the
// engine may report as damage) is run again, and only the second reading is told, so that
// a read that failed once is never taken for damage. With `indexes`, the engine's full
// check: every index is also read against its table (several times slower), which finds
// an index entry a write met missing, where the pages themselves are sound.
struct PageCheck {
  enum State { Sound, Damaged, Unread } state = Sound;
  std::string answer;
  int rc = SQLITE_OK;  // the engine's error where the check could not be run to its end
};
// `ownFile`: a file nobody else writes (a copy the program made), checked without the
// layer's waits, so that it may be checked on any thread.
PageCheck checkPages(sqlite3* db, const std::string& schema, bool indexes = false, bool ownFile = false);
// The check of a copy's pages (dao::CheckCopy) on a connection to it: a collation of
// another program is given the order of the bytes and a function of another program a
// stand-in, for the pages are what is checked. Without the layer's waits (`ownFile` above).
PageCheck checkCopyPages(sqlite3* db);
// The file of the connection in which a statement met what the engine called damage: the
// first attached file whose full check (checkPages with indexes) finds damage, else the
// connection's main file where its full check does (with `checkMain`), else the first
// attached file whose check could not be run, else the main file (empty when it has none)
// with what its full check found (Damaged, unchecked, unless `checkMain`); for a private
// copy, the source it was made of.
struct PagesMet {
  std::string file;
  PageCheck check;
};
PagesMet pagesMet(sqlite3* db, bool checkMain);
std::string damagedFileOf(sqlite3* db);  // pagesMet(db, false).file
// A read of `file` that failed, where the engine met what it took for damage and the
// check (checkPages) did not find any: 3043 naming the file, never noted as damage.
[[noreturn]] void failRead(const std::string& file, const PageCheck& check);
void clearDamageNote(const std::string& canonicalPath);
// What the header of a database file and its size tell without reading further: 3343
// when the file is shorter than its page count says or its header does not hold together.
void checkHeaderAndSize(const std::string& path);

// The name of the layer's file system (engine_files.cpp), registered with the engine on the
// first call and never made its default. Every connection the layer opens names it (the
// last argument of sqlite3_open_v2), so that the layer knows every file its connections
// open; a connection opened by anyone else in the process keeps SQLite's own.
const char* engineFileSystem();

// Gives a connection the layer has just opened its count of rows written (rows_worked.cpp,
// an update hook of that connection alone; secureConnection calls it).
void countRowsWritten(sqlite3* db);
// Adds rows a statement gave to the count of rows worked.
void countRowsRead(std::uint64_t rows);
// Reads at most `count` bytes from `offset` into `buffer` through `file`, a handle the
// engine has open on the file at `path` (a connection's own, SQLITE_FCNTL_FILE_POINTER):
// the number read, fewer than `count` only at the file's end; a read fault raises
// dao::Error 3043 naming `path`. The reading of dao::readThroughEngine, for a caller that
// holds the handle.
std::int64_t readEngineFile(sqlite3_file* file, const std::string& path, void* buffer, std::size_t count,
                            std::uint64_t offset);
// Called once the engine has deleted a file (a rollback journal at a commit), with its
// path; what it returns is the result the engine is given. Empty unless a test makes a
// fault there, after the commit point.
std::function<int(const std::string&)>& journalDeletedForTesting();
// Called on every lock and unlock of a file the engine opened, with its device and inode
// and whether it is an unlock; what it returns other than SQLITE_OK is the result the engine
// is given (an unlock is made all the same). Empty unless a test makes lock calls fail.
std::function<int(dev_t, ino_t, bool unlock)>& lockCalledForTesting();
// The commit marks (database.cpp) follow a fixed sequence from this seed while it is set,
// so that a test's run writes the same bytes every time; random otherwise.
std::optional<std::uint64_t>& commitMarkSeedForTesting();
// Called just before a failed commit's mark is read back from the file. Empty unless a
// test makes another program hold the file then.
std::function<void()>& commitMarkReadForTesting();

bool isHeld(const std::string& canonicalPath);
void acquireHold(const std::string& canonicalPath, bool exclusive);  // 3045 when another process holds it
void releaseHold(const std::string& canonicalPath, bool exclusive);

// ------------------------------------------------------------------ the file's own pages

// A value as a record on a page of the file stores it.
struct StoredValue {
  enum class Class { Null, Integer, Real, Text, Blob };
  Class cls = Class::Null;
  std::int64_t integer = 0;
  double real = 0;
  std::string bytes;  // text, in the file's encoding, or a blob
};

// The page size and reserved bytes a file's pages show, whatever its header says (which
// a stray write may have changed), and whether the header says the same. Nothing when the
// file cannot be read or neither its pages nor its header give a size.
struct PageGeometry {
  std::uint32_t pageSize = 0;
  std::uint32_t reserved = 0;
  bool agrees = false;
  std::uint64_t treePages = 0;  // the pages of the first bytes that read as b-tree pages at that size
  bool firstPageReads = false;  // whether page 1 holds a b-tree page after the header
};
std::optional<PageGeometry> pageGeometryOf(const std::string& path);

// Whether the file's pages, whatever its first bytes, are pages of this format: a page size
// at which several of them read as b-tree pages (a header whose magic or page 1 was
// damaged leaves the rest of the file as it was; a file of another kind has none).
bool pagesOfThisFormat(const std::string& path);

// Where a file's header lost its freelist fields with page 1: the first trunk of the
// freelist its pages show (the one trunk no other names) and the pages the list holds,
// trunks included; nothing where the pages show no single list.
struct FoundFreelist {
  std::uint32_t firstTrunk = 0, pages = 0;
};
std::optional<FoundFreelist> freelistOnPages(const std::string& path, const PageGeometry& g);

// ------------------------------------------------------------------ connections

// The page cache of a connection. While a transaction is open it may hold this much
// before SQLite writes part of it to the file ahead of the commit. Such a write needs the
// file to itself, so it must wait for every other process's read, and once it has the
// file no other process can read it until the commit; with the cache this large the
// writes of a whole import of 50,000 clients are held back to the commit, while the
// memory of a larger run still stays within the bound. Outside a transaction the cache
// is SQLite's usual 2,000 KiB.
inline constexpr const char* kWriteCache = "PRAGMA cache_size = -786432";  // KiB: 768 MiB
inline constexpr const char* kEverydayCache = "PRAGMA cache_size = -2000";

struct Connection {
  sqlite3* db = nullptr;
  std::string canonicalPath;
  // The open levels of the file's transaction, outermost first, each by a number of
  // its own; the outermost began with BEGIN IMMEDIATE or, for the layer's own steps,
  // with a savepoint that locks the file for writing only once something writes.
  std::vector<std::uint64_t> levels;
  bool immediateTransaction = false;
  // The engine's count of rows changed, and the schema's version where the transaction
  // held the file already, when the outermost level began: a transaction that changed
  // neither is committed without a mark.
  std::int64_t changesAtBegin = 0;
  std::optional<std::int64_t> schemaAtBegin;
  // The file's own version number (Database::setUserVersion) set inside the transaction:
  // a write that the count of changed rows leaves out, marked like any other.
  bool versionSet = false;
  // What this connection's own run (outside any WaitingRun) has waited for other
  // processes: from the outermost level's begin, or from a statement's first wait outside
  // a transaction.
  std::chrono::nanoseconds waited{0};

  // A source read where it lies without a hold: the connection keeps one read
  // transaction from its open to its close, and the layer's levels are savepoints in it.
  bool pinnedRead = false;
  ConnectionKind kind = ConnectionKind::ReadWrite;
  // Attached files whose detach waits for the end of the transaction that used them,
  // each with the open that holds the file.
  std::vector<std::pair<std::string, std::shared_ptr<DatabaseImpl>>> pendingDetaches;
  int depth() const { return static_cast<int>(levels.size()); }
  // Once no transaction is open: detaches what waited for the transaction to end, and
  // sets the cache back to kEverydayCache.
  void transactionEnded();
  // The file SQLite reads: the database's own, or the private copy a source in WAL mode
  // is read from (in a folder of its own, removed with the connection).
  std::string readPath;
  std::string privateFolder;
  Descriptor privateFolderHold;  // the advisory lock on it, let go once it is removed
  ~Connection();
};

// Waiting for other processes (waits.cpp). The connection's busy handler waits in short
// steps within the run's allowance and shows the wait; settleWait, called with what every
// step or exec of the layer returned, ends a shown wait and turns a statement that went on
// after a wait was given up in it (SQLite gives up a spill of its cache without an error) into
// SQLITE_BUSY; failSqlite then raises 3046 for the file through failIfWaitGivenUp.
void installWaitHandler(Connection& c);
void beginWaitingCall(sqlite3* db);  // forgets a wait given up in an earlier call
// One pause of the connection's wait, for a step SQLite does not wait on itself (it
// calls no busy handler): false when the run's allowance is used up.
bool waitOnce(Connection& c, int count);
// The same for the layer's connection whose handle is `db`; false for any other handle.
bool waitOnce(sqlite3* db, int count);
int settleWait(sqlite3* db, int rc);
void failIfWaitGivenUp(sqlite3* db);
// Raises 3046 for the file at path, as failIfWaitGivenUp does: for a wait of the layer's
// own that no connection of the engine makes (waitOnce on a Connection without one).
[[noreturn]] void failWaitGivenUp(const std::string& path);
// A file a connection only reads, met just as another program ends its transaction (its
// journal seen, then gone with its lock), looks to the engine as if its journal needed
// playing back, which a read-only open may not do (SQLITE_READONLY_ROLLBACK): where the
// call has begun nothing, that program is waited out as any other is, within the run's
// allowance, and `call` made again (`again` true). Every open, prepare, step and exec of
// the layer goes through it; `c` is the connection where it is not yet the layer's.
int pastOtherCommits(sqlite3* db, const std::function<int(bool again)>& call, Connection* c = nullptr);
// sqlite3_exec between beginWaitingCall and settleWait, past other programs' commits; its
// result code.
int execWaiting(sqlite3* db, const char* sql, int (*callback)(void*, int, char**, char**) = nullptr, void* arg = nullptr);
// Returns the file of `c` from the write-ahead log to the rollback journal, its log
// written into it, which the engine does only once no other connection has it open (and
// without waiting): waits for that as every wait of the layer waits. SQLITE_OK once it is
// in the rollback journal; SQLITE_BUSY when the wait ran out (a wait the administrator
// gave up is raised first, through failIfWaitGivenUp); any other result as the engine gave it.
int returnToRollbackJournal(Connection& c);

// The process's connection to the file, opened when there is none yet.
// With `privateCopy` (privateCopyOf), the connection reads and writes that copy in place
// of the file, made an ordinary file (its journal played back or its -wal moved into it)
// and removed with its folder when the connection goes. `pinned`: the connection keeps
// one read transaction from its open to its close.
std::shared_ptr<Connection> sharedConnection(const std::string& canonicalPath, ConnectionKind kind,
                                             PrivateCopy privateCopy = {}, bool pinned = false);

// What every connection of the layer runs with: SQLite's defensive mode, no trust in
// functions that the file's schema calls, the program's carrying functions and the count of
// rows written (countRowsWritten). Every open of the layer calls it.
void secureConnection(sqlite3* db);
// Runs none of the triggers and views of any file on this connection (a file this
// program did not make).
void disableTriggers(sqlite3* db);
// Gives every collation the connection meets that neither SQLite nor this program knows
// (one of the program that made the file) the order of the bytes: only on a connection
// whose work holds in that order too (the conversion of a source, which makes its
// indexes again in it; the quick check of a copy, which compares no index with its
// rows), never on one that writes or looks up an index made in the real order.
void orderUnknownCollationsByBytes(sqlite3* db);
// Where `message` (the engine's, of a statement of the connection) says that a function is
// unknown, one of the program that made the file, gives the connection a stand-in of that
// name whose value is Null, and answers true: for a connection that makes the file's
// definitions again or checks its pages, which runs none of them (a check given Null
// passes, an index entry it gives is one no reader looks up, for no reader here can call
// the function). False for any other message.
bool standInForUnknownFunction(sqlite3* db, const std::string& message);

// The process's connection to the file when there is one; nullptr otherwise.
std::shared_ptr<Connection> existingConnection(const std::string& canonicalPath);
// The layer's connection whose handle is `db`, if any.
std::shared_ptr<Connection> connectionOfHandle(sqlite3* db);

// ------------------------------------------------------------------ password

// A password taken out of a connect string; its bytes are wiped when it goes. It is
// neither copied nor moved, so that no unwiped copy of it is ever left behind.
class Secret {
 public:
  explicit Secret(std::string_view s) : bytes_(s) {}
  ~Secret();
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  const std::string& str() const { return bytes_; }

 private:
  std::string bytes_;
};

// The password a connect string or locale argument carries (";pwd=..."); null when none.
std::unique_ptr<Secret> passwordIn(const std::string& connect);
// The slow hash kept in _dao_security.
std::string hashPassword(const Secret& password);
// For a database that has a password: 3031 unless the connect string carries it.
void checkPassword(sqlite3* db, const std::string& connect);

// ------------------------------------------------------------------ table definitions

bool tableExists(sqlite3* db, const std::string& name);
// Puts value under name in one of the layer's tables of names and values (name, value),
// in place of any value the name had.
void putNamedValue(sqlite3* h, const char* table, const std::string& name, const std::string& value);
// The statements that make a table of these fields and an index of it.
std::string createTableSql(const std::string& name, const std::vector<FieldDef>& fields);
std::string createIndexSql(const std::string& table, const IndexDef& index, const std::vector<std::string>& storedFields);
// Keeps what SQLite cannot keep of a field (zero length allowed, attributes).
void storeFieldProps(sqlite3* db, const std::string& table, const std::vector<FieldDef>& fields);
// The name the table has in the file (names match without regard to case); 3011 when
// there is none or it is one of the layer's own.
std::string requireTable(sqlite3* db, const std::string& table);

struct Column {
  std::string name;
  ColumnType type;
  FieldDef def;  // table recordsets: the field's definition
};
std::vector<Column> tableColumns(sqlite3* db, const std::string& table, std::vector<FieldDef>* defs = nullptr);
std::vector<IndexDef> tableIndexes(sqlite3* db, const std::string& table);

}  // namespace detail

// ------------------------------------------------------------------ implementation objects

struct DatabaseImpl {
  std::string path;
  std::string canonicalPath;
  bool exclusive = false;
  bool held = true;  // a source read where it lies may be open without a hold
  bool open = false;
  std::shared_ptr<detail::Connection> conn;
  std::vector<std::weak_ptr<RecordsetImpl>> recordsets;
  // The levels of the file's transaction begun through this handle (by number; a level
  // that has ended is no longer among the connection's levels).
  std::vector<std::uint64_t> ownLevels;

  sqlite3* db() const;
  // Begins a level of the file's transaction and gives its number.
  std::uint64_t beginLevel(bool immediate);
  // Commit or roll back the innermost level.
  void commitLevel();
  void rollbackLevel();
  void close();
  // A handle dropped without a close still lets its hold on the file go.
  ~DatabaseImpl() { close(); }
};

struct RecordsetImpl {
  std::weak_ptr<DatabaseImpl> dbImpl;
  DatabaseImpl* database = nullptr;  // what dbImpl points to, for use while it has not expired
  bool open = true;
  RecordsetType type = RecordsetType::Table;
  std::string table;  // table recordsets
  std::vector<detail::Column> columns;

  // Table recordsets: the walk over row ids fixed when the order was taken.
  std::string indexName;
  std::vector<std::string> indexFields;
  std::vector<std::int64_t> order;
  // A table recordset's order is taken at its first use, not at its open: one whose index
  // is set before anything else reads the table's row ids once, by that index.
  bool orderPending = false;
  // Takes the order now (no longer pending) and stands on its first live row.
  void takeOrderAndStart() {
    orderPending = false;
    takeOrder();
    pos = live(0, 1);
  }
  // Query recordsets: every row read at open; forward-only ones: the current row alone,
  // read by `cursor` (let go once the last row has been passed), and the rows reached.
  std::vector<std::vector<Value>> rows;
  std::unique_ptr<detail::Stmt> cursor;
  std::int64_t reached = 0;
  // Forward-only: reads the next row of `cursor` as the current one; none after the last.
  void readNext();
  // Lets go of the statements the recordset keeps (at its close and its database's).
  void release() {
    insertStmt.reset();
    rowStmt.reset();
    cursor.reset();
  }

  long pos = 0;  // -1 before the first row, size() after the last
  // The values of the row last read, by column position, and the write generation they
  // were read at (table recordsets). Only the columns of `readColumns` hold values.
  mutable bool cached = false;
  mutable std::int64_t cachedRowid = 0;
  mutable std::uint64_t cachedChanges = 0;
  mutable std::vector<Value> cachedRow;
  // Table recordsets: the columns a read of a row takes, those asked for so far (a walk
  // that shows a few fields of a wide table reads only those), and each column's place
  // among them (-1 for a column not read yet).
  mutable std::vector<int> readColumns;
  mutable std::vector<int> readSlot;
  bool noMatch = false;
  enum class Mode { None, Add, Edit } mode = Mode::None;
  // The values set since addNew or edit, by column position; `isPending` marks them and
  // `pendingColumns` lists them once each, so that clearing them costs only what was set.
  std::vector<Value> pending;
  std::vector<unsigned char> isPending;
  std::vector<int> pendingColumns;
  bool hasPending(int i) const { return static_cast<size_t>(i) < isPending.size() && isPending[static_cast<size_t>(i)]; }
  void setPending(int i, Value v);

  sqlite3* db() const;  // raises when the recordset or its database is closed
  long size() const { return static_cast<long>(type == RecordsetType::Table ? order.size() : rows.size()); }
  int columnIndex(const std::string& name) const;
  // The columns by name without regard to case (the first of two such names), built at
  // the first lookup.
  struct NameLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
  };
  mutable std::map<std::string, int, NameLess> columnsByName;
  // The insert statement of the last added row, kept prepared for the next row that sets
  // the same columns.
  std::vector<int> insertColumns;
  std::unique_ptr<detail::Stmt> insertStmt;
  // Table recordsets: the read of a row by its row id (of `readColumns`), prepared at its
  // first use and kept until a column is added to them; reset after every read, so that
  // between reads it holds no read transaction of the file, and let go with the others.
  mutable std::unique_ptr<detail::Stmt> rowStmt;
  // Reads the row into the cache, fresh; false when it is no longer there.
  bool readRow(std::int64_t rowid) const;
  // Makes the column one that reads of a row take.
  void readColumnToo(int i) const;
  bool rowExists(long p) const;
  void takeOrder();
  // Moves from p in direction dir (+1/-1) to the nearest row that still exists.
  long live(long p, int dir) const;
  void requireCurrent() const;
  void endEdit() {
    mode = Mode::None;
    for (int i : pendingColumns) {
      pending[static_cast<size_t>(i)] = Value();
      isPending[static_cast<size_t>(i)] = 0;
    }
    pendingColumns.clear();
  }
};

namespace detail {
// Every database the default workspace gave out, so that closing it closes them all.
void registerDatabase(const std::shared_ptr<DatabaseImpl>& impl);
}  // namespace detail

}  // namespace dao
