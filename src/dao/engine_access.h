// The layer's own means below Database and Recordset that its inner layer, the repair
// (src/repair), reads and rebuilds a file with: the numbers of the file format, the
// layer's names, statements, the SQL of its tables, its files, holds and damage notes, and
// connections that wait as the layer's do on the layer's file system. The rest of what the
// layer's files share is dao/internal.h, which includes this and which nothing outside
// src/dao includes. Its two declarations the other way: pagesOfThisFormat and recordsAsWritten, which
// the repair's page reading defines and the layer's looksLikeDatabase and checkIntegrity call.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dao/ascii.h"
#include "dao/dao.h"
#include "dao/engine_files.h"

namespace dao {

struct DatabaseImpl;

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

// A value as a record on a page of the file stores it.
struct StoredValue {
  enum class Class { Null, Integer, Real, Text, Blob };
  Class cls = Class::Null;
  std::int64_t integer = 0;
  double real = 0;
  std::string bytes;  // text, in the file's encoding, or a blob
};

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

// ------------------------------------------------------------------ tables

// A field's type as its declared column type tells it.
struct ColumnType {
  Type type = Type::Text;
  int size = 0;
  bool known = false;
};

ColumnType parseDeclType(const std::string& decl);

bool tableExists(sqlite3* db, const std::string& name);
// The statements that make a table of these fields and an index of it.
std::string createTableSql(const std::string& name, const std::vector<FieldDef>& fields);
std::string createIndexSql(const std::string& table, const IndexDef& index, const std::vector<std::string>& storedFields);
// Keeps what SQLite cannot keep of a field (zero length allowed, attributes).
void storeFieldProps(sqlite3* db, const std::string& table, const std::vector<FieldDef>& fields);
struct Column {
  std::string name;
  ColumnType type;
  FieldDef def;  // table recordsets: the field's definition
};
std::vector<Column> tableColumns(sqlite3* db, const std::string& table, std::vector<FieldDef>* defs = nullptr);

// ------------------------------------------------------------------ files, holds and damage notes

bool fileExists(const std::string& path);
// 3024 when there is no file at path, 3044 when not even its folder exists, 3343 when
// the path names something other than a regular file (a folder, a pipe, a device).
void requireFile(const std::string& path);
// Whether the file begins as every SQLite database does.
bool hasSqliteHeader(const std::string& path);
std::string canonical(const std::string& path);
// Whether the file's header says it is in WAL mode.
bool hasWalHeader(const std::string& path);
void clearDamageNote(const std::string& canonicalPath);
// What the header of a database file and its size tell without reading further: 3343
// when the file is shorter than its page count says or its header does not hold together.
void checkHeaderAndSize(const std::string& path);
bool isHeld(const std::string& canonicalPath);
void acquireHold(const std::string& canonicalPath, bool exclusive);  // 3045 when another process holds it
void releaseHold(const std::string& canonicalPath, bool exclusive);

// ------------------------------------------------------------------ connections

// The name of the layer's file system (engine_files.cpp), registered with the engine on the
// first call and never made its default. Every connection the layer opens names it (the
// last argument of sqlite3_open_v2), so that the layer knows every file its connections
// open; a connection opened by anyone else in the process keeps SQLite's own.
const char* engineFileSystem();
// What every connection of the layer runs with: SQLite's defensive mode, no trust in
// functions that the file's schema calls, the program's carrying functions and the count of
// rows written (countRowsWritten). Every open of the layer calls it.
void secureConnection(sqlite3* db);
// Runs none of the triggers and views of any file on this connection (a file this
// program did not make).
void disableTriggers(sqlite3* db);

// A private copy that a source is read from (privateCopyOf, below).
struct PrivateCopy {
  std::string path;    // the copy, empty for none
  std::string folder;  // its folder
  Descriptor hold;     // the advisory lock on the folder
};

// How a connection is opened: read-write (Create: made), or read-only as a source
// read where it lies (immutable where nobody can write and nothing lies beside it).
enum class ConnectionKind { ReadWrite, Create, ReadOnly, Immutable };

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
// sqlite3_exec between beginWaitingCall and settleWait, past other programs' commits; its
// result code.
int execWaiting(sqlite3* db, const char* sql, int (*callback)(void*, int, char**, char**) = nullptr, void* arg = nullptr);
// Returns the file of `c` from the write-ahead log to the rollback journal, its log
// written into it, which the engine does only once no other connection has it open (and
// without waiting): waits for that as every wait of the layer waits. SQLITE_OK once it is
// in the rollback journal; SQLITE_BUSY when the wait ran out (a wait the administrator
// gave up is raised first, through failIfWaitGivenUp); any other result as the engine gave it.
int returnToRollbackJournal(Connection& c);
// Reads at most `count` bytes from `offset` into `buffer` through `file`, a handle the
// engine has open on the file at `path` (a connection's own, SQLITE_FCNTL_FILE_POINTER):
// the number read, fewer than `count` only at the file's end; a read fault raises
// dao::Error 3043 naming `path`. The reading of dao::readThroughEngine, for a caller that
// holds the handle.
std::int64_t readEngineFile(sqlite3_file* file, const std::string& path, void* buffer, std::size_t count,
                            std::uint64_t offset);

// ------------------------------------------------------------------ the repair's, for the layer

// Whether the file's pages, whatever its first bytes, are pages of this format: a page size
// at which several of them read as b-tree pages (a header whose magic or page 1 was
// damaged leaves the rest of the file as it was; a file of another kind has none).
bool pagesOfThisFormat(const std::string& path);
// Whether every record on the leaves of the tables of the file `db` has open (`path`) is
// one its table writes (PageReader::recordsFit, repair/repair_read.cpp): the damage to a
// record's header SQLite reads without a word, which its own check does not look for.
bool recordsAsWritten(sqlite3* db, const std::string& path);

}  // namespace detail

}  // namespace dao
