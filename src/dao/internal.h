// What the files of the data-access layer share; nothing outside src/dao includes it. What
// of it the repair uses too is dao/engine_access.h, which this includes.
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
#include "dao/engine_access.h"
#include "dao/engine_files.h"

namespace dao {

class ReadableFile;  // engine_files.h

namespace detail {

// ------------------------------------------------------------------ errors and statements

// Whether the errno is one of a drive or network that failed the call (EIO, a timeout, a
// stale or lost share), not one of the file or the account.
bool failedOnTheWay(int e);
// Notes a call of the program's own on `file` that failed with `error` as the layer's file
// system notes the engine's (takeFailedCall, failedCallsSoFar), where the drive or network
// failed it (failedOnTheWay); nothing otherwise.
void noteFailedCall(int error, const std::string& file);
[[noreturn]] void failSqlite(sqlite3* db, int rc, const std::string& context);

std::uint64_t& writeGeneration();

// ------------------------------------------------------------------ column types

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

bool folderExists(const std::string& path);  // the folder the path names a file in
// What a file of that mode is when it is no regular file ("a folder"); empty for one.
std::string kindOfMode(unsigned mode);
// Whether the file begins as every SQLite database does (hasSqliteHeader), for a file about
// to be opened: 3343 when it does not begin so; a read that fails twice is told as what it
// is (3043 for a fault of the disk or network), never as the file's content.
void requireSqliteHeader(const std::string& path);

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

// Gives a connection the layer has just opened its count of rows written (rows_worked.cpp,
// an update hook of that connection alone; secureConnection calls it).
void countRowsWritten(sqlite3* db);
// Adds rows a statement gave to the count of rows worked.
void countRowsRead(std::uint64_t rows);
// Called once the engine has deleted a file (a rollback journal at a commit), with its
// path; what it returns is the result the engine is given. Empty unless a test makes a
// fault there, after the commit point.
std::function<int(const std::string&)>& journalDeletedForTesting();
// Called on every lock and unlock of a file the engine opened, with its device and inode
// and whether it is an unlock; what it returns other than SQLITE_OK is the result the engine
// is given (an unlock is made all the same). Empty unless a test makes lock calls fail.
std::function<int(dev_t, ino_t, bool unlock)>& lockCalledForTesting();
// Called on each open of a file (the engine's, and the program's own through openFile),
// each close of a descriptor openFile gave and each removal the engine makes, on the thread
// that makes it. Empty unless a test tells which thread touches files.
std::function<void()>& fileCalledForTesting();
// The commit marks (database.cpp) follow a fixed sequence from this seed while it is set,
// so that a test's run writes the same bytes every time; random otherwise.
std::optional<std::uint64_t>& commitMarkSeedForTesting();
// Called just before a failed commit's mark is read back from the file. Empty unless a
// test makes another program hold the file then.
std::function<void()>& commitMarkReadForTesting();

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

// A file a connection only reads, met just as another program ends its transaction (its
// journal seen, then gone with its lock), looks to the engine as if its journal needed
// playing back, which a read-only open may not do (SQLITE_READONLY_ROLLBACK): where the
// call has begun nothing, that program is waited out as any other is, within the run's
// allowance, and `call` made again (`again` true). Every open, prepare, step and exec of
// the layer goes through it; `c` is the connection where it is not yet the layer's.
int pastOtherCommits(sqlite3* db, const std::function<int(bool again)>& call, Connection* c = nullptr);

// The process's connection to the file, opened when there is none yet.
// With `privateCopy` (privateCopyOf), the connection reads and writes that copy in place
// of the file, made an ordinary file (its journal played back or its -wal moved into it)
// and removed with its folder when the connection goes. `pinned`: the connection keeps
// one read transaction from its open to its close.
std::shared_ptr<Connection> sharedConnection(const std::string& canonicalPath, ConnectionKind kind,
                                             PrivateCopy privateCopy = {}, bool pinned = false);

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

// How a source is read (source_read.cpp). Where nothing beside it needs recovery, where
// it lies, read-only: held (shared) when its lock file can be opened or made; immutable
// only on a file system mounted read-only with no journal or log beside it; keeping one
// read transaction (`pinned`) where no hold keeps others out. Where a hot journal or a
// log lies beside it, or its header says WAL mode, from a private copy (`privateCopy`).
struct SourceRead {
  bool hold = true;
  bool privateCopy = false;
  bool pinned = false;
  ConnectionKind kind = ConnectionKind::ReadWrite;
};
SourceRead sourceReadOf(const std::string& canonicalPath);
// Whether a source is read from a private copy: its header says WAL mode (SQLite would
// write it, its -wal and -shm on a read) or text stored in UTF-16 (convertToUtf8), a log
// lies beside it, a rollback journal beside it may need playing back, or either is there
// as something other than a regular file.
bool needsPrivateCopy(const std::string& canonicalPath);
// Whether the file's header says its text is stored in UTF-16 (this program's files
// store it in UTF-8).
bool hasUtf16Header(const std::string& path);
// Copies the whole database `from` (its tables with every row under its row id, values
// as stored, then its indexes, triggers and views, made by their stored definitions, and
// its user version) into a new file at `to` whose text is stored in `encoding` ("UTF-8",
// "UTF-16le", "UTF-16be"). Nothing the file stores is run.
void copyInEncoding(sqlite3* from, const std::string& to, const char* encoding);
// Makes the private copy at `copy` of the source `source` a file in UTF-8 where its text
// is stored in UTF-16 (after playing back its journal or log), by copying it whole
// through a new file beside it. Damage met is the source's (3343 naming it); what cannot
// be made again (a virtual table) is refused with 3049, naming the source and saying it
// is stored in UTF-16; a full temporary folder goes to `temporaryFails`.
void convertToUtf8(const std::string& copy, const std::string& source,
                   const std::function<void(int error, std::uint64_t needed)>& temporaryFails);
// A private copy of a source and of the journal or log SQLite would read beside it (only
// regular files, no link followed; of a log only what SQLite reads of it), in a new
// folder of the temporary folder carrying the program's mark (SysAdminSource-), made with
// the program's own mode (0600) under SQLite's shared lock on the source and checked
// against the source's state after it. The folder is held (`hold`, an advisory lock on
// it) while the copy is read; removeLeftPrivateFolders removes the folders of this
// account that no run holds. A temporary folder that is full is 3026, one missing or not
// writable 3044, naming it and the room needed. The source is only read.
PrivateCopy privateCopyOf(const std::string& canonicalPath);
void removeLeftPrivateFolders();
// Called after each private copy is made and before it is checked against its source,
// with the number of the attempt; empty unless a test changes the source there.
std::function<void(int)>& privateCopyMadeForTesting();
// Called when needsPrivateCopy has looked at the journal and before it seeks its writer;
// empty unless a test begins a write there.
std::function<void()>& journalLookedAtForTesting();
// The URI that opens or attaches the file read-only ("file:...?mode=ro"), immutable too
// when asked.
std::string readOnlyUri(const std::string& canonicalPath, bool immutable);
// The file that the file a connection reads stands for: a source's own path for the
// private copy it is read from, the path itself otherwise.
std::string fileReadAs(const std::string& readPath);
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

// Puts value under name in one of the layer's tables of names and values (name, value),
// in place of any value the name had.
void putNamedValue(sqlite3* h, const char* table, const std::string& name, const std::string& value);
// The name the table has in the file (names match without regard to case); 3011 when
// there is none or it is one of the layer's own.
std::string requireTable(sqlite3* db, const std::string& table);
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
