/*
 * Implements a database layer over SQLite in which a workspace creates, opens and repairs database
 * files, a database runs statements, nested transactions and schema changes, and a recordset walks
 * either a table by row id or the rows a query returned. Every open of a file takes a process-wide
 * advisory hold on a lock file beside it and shares the one SQLite connection kept for that file's
 * canonical path. Each DatabaseImpl owns a share of that connection, and its recordsets point back
 * to it by weak pointer and are marked closed when it closes. SQLite failures are turned into the
 * engine's numbered errors by failSqlite. A global write counter tells table recordsets when their
 * cached row must be read again. Field properties SQLite cannot hold live in a side table, and
 * indexes are stored under "table~index" names.
 */
#include "dao/dao.h"

#include <fcntl.h>
#include <sodium.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace fs = std::filesystem;

namespace dao {

namespace {

// ------------------------------------------------------------------ small helpers

std::string lower(std::string s) {
  // Each byte goes through unsigned char because std::tolower is undefined for negative values,
  // which the bytes of UTF-8 text would be as plain char.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// All table, field and index name lookups in this layer go through this, so names match without
// regard to case.
bool iequals(const std::string& a, const std::string& b) { return lower(a) == lower(b); }

bool istartsWith(const std::string& s, const std::string& prefix) {
  // The size test comes first so substr never reaches past the string; an empty prefix matches
  // every string.
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

std::string quoteIdent(const std::string& name) {
  // Wraps a name in double quotes and doubles each quote inside it, so a name can never end the
  // identifier early: a"b becomes "a""b".
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string quoteText(const std::string& s) {
  // The same rule for text literals with single quotes: it's becomes 'it''s'.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

// The layer's own tables begin with an underscore, so isOwnTable keeps them out of tableNames and
// lookups.
constexpr const char* kInfoTable = "_dao_info";
constexpr const char* kSecurityTable = "_dao_security";
constexpr const char* kFieldPropsTable = "_dao_fields";
// Physical index names join table and index with this mark: index ByName on People is stored as
// People~ByName, and tableIndexes only lists indexes named that way.
constexpr const char* kIndexSeparator = "~";

// An empty name is never internal. Any name starting with an underscore counts as internal, so no
// user table can have such a name.
bool isOwnTable(const std::string& name) { return !name.empty() && (name[0] == '_' || istartsWith(name, "sqlite_")); }

// Being noreturn lets a switch case end with a call to fail and no break.
[[noreturn]] void fail(int number, const std::string& description) { throw Error(number, description); }

// Maps an SQLite failure to the engine's number.
[[noreturn]] void failSqlite(sqlite3* db, int rc, const std::string& context) {
  // With a handle, the message is the connection's last error; an open that failed before a handle
  // existed gets the library's generic text for the code.
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // Extended result codes are switched on in connect; masking with 0xff gives the primary code, so
  // SQLITE_CONSTRAINT_UNIQUE and SQLITE_CONSTRAINT_NOTNULL both land on the SQLITE_CONSTRAINT
  // case.
  int primary = rc & 0xff;
  switch (primary) {
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
      fail(err::NotADatabase, "Unrecognized database format (" + msg + ").");
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      fail(err::Locked, "Could not update; currently locked (" + msg + ").");
    case SQLITE_CONSTRAINT:
      // NOT NULL maps to Required and UNIQUE or PRIMARY KEY maps to DuplicateKey. Any other
      // constraint, including the size and range CHECKs that columnSql writes, maps to
      // TypeConversion.
      if ((rc & 0xffff) == SQLITE_CONSTRAINT_NOTNULL) fail(err::Required, "A value is required: " + msg + ".");
      if ((rc & 0xffff) == SQLITE_CONSTRAINT_UNIQUE || (rc & 0xffff) == SQLITE_CONSTRAINT_PRIMARYKEY)
        fail(err::DuplicateKey, "The changes were not successful because they would create duplicate values (" + msg + ").");
      fail(err::TypeConversion, "The value does not fit the field (" + msg + ").");
    case SQLITE_READONLY:
      fail(err::ReadOnly, "Cannot update. Database or object is read-only.");
    case SQLITE_CANTOPEN:
      fail(err::FileNotFound, "Could not find file (" + msg + ").");
    case SQLITE_ERROR:
      // SQLITE_ERROR covers many failures, so the message text is matched. An unmatched message
      // falls through to Unexpected.
      if (msg.find("no such table") != std::string::npos) fail(err::ObjectNotFound, "Could not find object: " + msg + ".");
      if (msg.find("no such column") != std::string::npos) fail(err::ItemNotFound, "Item not found: " + msg + ".");
      if (msg.find("syntax error") != std::string::npos) fail(err::SyntaxError, "Syntax error: " + msg + ".");
      break;
    default:
      break;
  }
  // Every code not handled above becomes Unexpected, prefixed by the caller's context word
  // (prepare, bind, step, execute, open, check).
  fail(err::Unexpected, context + ": " + msg);
}

// Counts the writes this process makes through the layer, to any file and through any
// connection (a write into an attached file included), so that a kept copy of a row can
// tell whether it may be stale.
std::uint64_t& writeGeneration() {
  static std::uint64_t generation = 0;
  return generation;
}

// A prepared statement that finalizes itself.
class Stmt {
 public:
  // Only the first statement in sql is compiled, because the tail pointer is ignored. A failed
  // prepare throws before the object exists.
  Stmt(sqlite3* db, const std::string& sql) : db_(db) {
    int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr);
    if (rc != SQLITE_OK) failSqlite(db, rc, "prepare");
  }
  // Finalizing a statement that never compiled (null) does nothing in SQLite.
  ~Stmt() { sqlite3_finalize(stmt_); }
  // Copies are forbidden so that two objects can never finalize the same statement.
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Boolean, Integer and Long are bound as 64-bit integers through toLong, which rounds. Double
  // and Date are bound as doubles. Null binds SQL NULL.
  void bind(int i, const Value& v) {
    int rc = SQLITE_OK;
    switch (v.kind()) {
      case Value::Kind::Null:
        rc = sqlite3_bind_null(stmt_, i);
        break;
      case Value::Kind::Text: {
        std::string s = v.toString();
        // SQLITE_TRANSIENT makes SQLite copy the text, since s is destroyed when this case ends,
        // before the statement runs.
        rc = sqlite3_bind_text(stmt_, i, s.c_str(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        break;
      }
      case Value::Kind::Boolean:
      case Value::Kind::Integer:
      case Value::Kind::Long:
        rc = sqlite3_bind_int64(stmt_, i, v.toLong());
        break;
      case Value::Kind::Double:
      case Value::Kind::Date:
        rc = sqlite3_bind_double(stmt_, i, v.toDouble());
        break;
    }
    if (rc != SQLITE_OK) failSqlite(db_, rc, "bind");
  }
  // SQLite parameters count from 1, so by default params[0] goes to ?1; copySalvageableRows and
  // execute rely on that order.
  void bindAll(const std::vector<Value>& params, int first = 1) {
    for (size_t i = 0; i < params.size(); ++i) bind(static_cast<int>(i) + first, params[i]);
  }
  void bindText(int i, const std::string& s) { bind(i, Value::text(s)); }

  // True while a row is available.
  bool step() {
    // The counter goes up before the step, so every statement that can write bumps it even if it
    // fails or changes nothing. Read-only statements never bump it.
    if (!sqlite3_stmt_readonly(stmt_)) ++writeGeneration();
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // A busy file has already waited out the connection's busy timeout before this throws Locked.
    failSqlite(db_, rc, "step");
  }
  int columns() const { return sqlite3_column_count(stmt_); }
  std::string columnName(int i) const { return sqlite3_column_name(stmt_, i); }
  std::string declType(int i) const {
    // Only a result column taken straight from a table column has a declared type. An expression
    // gives null here, turned into "", which parseDeclType treats as unknown.
    const char* t = sqlite3_column_decltype(stmt_, i);
    return t ? t : "";
  }
  int type(int i) const { return sqlite3_column_type(stmt_, i); }
  std::int64_t int64(int i) const { return sqlite3_column_int64(stmt_, i); }
  double dbl(int i) const { return sqlite3_column_double(stmt_, i); }
  std::string text(int i) const {
    // The length comes from sqlite3_column_bytes, so text with embedded NUL bytes stays whole. SQL
    // NULL yields an empty string.
    const unsigned char* t = sqlite3_column_text(stmt_, i);
    return t ? std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(stmt_, i)) : std::string();
  }
  // Exposes the handle for library calls the wrapper does not cover, such as the parameter count
  // in execute and value copying in copySalvageableRows.
  sqlite3_stmt* raw() { return stmt_; }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

void exec(sqlite3* db, const std::string& sql) {
  // Every exec counts as a write, even BEGIN or SAVEPOINT, so a recordset reads its cached row
  // again afterwards. Unlike Stmt, sqlite3_exec runs every statement in sql.
  ++writeGeneration();
  char* errmsg = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &errmsg);
  if (errmsg) sqlite3_free(errmsg);
  if (rc != SQLITE_OK) failSqlite(db, rc, "execute");
}

// ------------------------------------------------------------------ field types in declared types

struct ColumnType {
  // The field type read back from a column's declared type. known is false when the declared type
  // is none that declTypeOf writes, and readColumn then goes by the stored value's own storage
  // class.
  Type type = Type::Text;
  int size = 0;
  bool known = false;
};

// Reverses declTypeOf by matching the lower-cased declared type exactly. Anything starting with
// "text" is Text, with the size read after '(' or 255 without one: "TEXT(50)" gives size 50 and
// "TEXT" gives 255.
ColumnType parseDeclType(const std::string& decl) {
  std::string d = lower(decl);
  ColumnType ct;
  ct.known = true;
  if (d == "boolean") ct.type = Type::Boolean;
  else if (d == "short") ct.type = Type::Integer;
  else if (d == "long") ct.type = Type::Long;
  else if (d == "double") ct.type = Type::Double;
  else if (d == "datetime") ct.type = Type::Date;
  else if (d == "longtext" || d == "memo") ct.type = Type::Memo;
  else if (d.rfind("text", 0) == 0) {
    ct.type = Type::Text;
    auto open = d.find('(');
    // atoi stops at the first non-digit, so "text(40)" reads 40; a size that is not a number reads
    // 0.
    ct.size = open == std::string::npos ? 255 : std::atoi(d.c_str() + open + 1);
  } else {
    ct.known = false;
  }
  return ct;
}

std::string declTypeOf(const FieldDef& f) {
  // A Text field with no positive size is declared as TEXT(255). The return after the switch
  // covers values outside the enum.
  switch (f.type) {
    case Type::Boolean: return "BOOLEAN";
    case Type::Integer: return "SHORT";
    case Type::Long: return "LONG";
    case Type::Double: return "DOUBLE";
    case Type::Date: return "DATETIME";
    case Type::Memo: return "LONGTEXT";
    case Type::Text: return "TEXT(" + std::to_string(f.size > 0 ? f.size : 255) + ")";
  }
  return "TEXT(255)";
}

// Writes the literal for a DEFAULT clause. Whole kinds are written as integers; doubles and dates
// go through formatNumber, so no exponent reaches the SQL.
std::string sqlLiteral(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "NULL";
    case Value::Kind::Text: return quoteText(v.toString());
    case Value::Kind::Boolean:
    case Value::Kind::Integer:
    case Value::Kind::Long: return std::to_string(v.toLong());
    default: return formatNumber(v.toDouble());
  }
}

// The column definition: declared type, collation, required, default and the checks
// that keep values within the field's type and size.
std::string columnSql(const FieldDef& f) {
  // Example: a required Integer field Qty gives "Qty" SHORT NOT NULL CHECK ("Qty" BETWEEN -32768
  // AND 32767). A NULL passes each CHECK, since SQL counts an unknown result as met; only NOT NULL
  // refuses it.
  std::string q = quoteIdent(f.name);
  std::string sql = q + " " + declTypeOf(f);
  // NOCASE makes comparisons, ORDER BY and indexes on text fields ignore ASCII case, which
  // takeOrder and seek rely on.
  if (f.type == Type::Text || f.type == Type::Memo) sql += " COLLATE NOCASE";
  if (f.required) sql += " NOT NULL";
  if (f.defaultValue && !f.defaultValue->isNull()) sql += " DEFAULT " + sqlLiteral(*f.defaultValue);
  else if (f.type == Type::Boolean) sql += " DEFAULT 0";
  switch (f.type) {
    case Type::Text:
      // The size check uses SQLite's length(), which counts characters, matching the character
      // count coerce makes before a write.
      sql += " CHECK (length(" + q + ") <= " + std::to_string(f.size > 0 ? f.size : 255) + ")";
      if (!f.allowZeroLength) sql += " CHECK (" + q + " <> '')";
      break;
    case Type::Memo:
      if (!f.allowZeroLength) sql += " CHECK (" + q + " <> '')";
      break;
    case Type::Integer:
      sql += " CHECK (" + q + " BETWEEN -32768 AND 32767)";
      break;
    case Type::Long:
      sql += " CHECK (" + q + " BETWEEN -2147483648 AND 2147483647)";
      break;
    default:
      break;
  }
  return sql;
}

// Reads a column value as the field's type gives it.
Value readColumn(Stmt& st, int i, const ColumnType& ct) {
  // The field's type decides the read, not the value's storage class. For example, a Double field
  // holding an integer comes back as Value::dbl.
  int t = st.type(i);
  // Booleans never read as Null: NULL gives false, and any nonzero number gives true, read as a
  // double so 0.5 is true.
  if (ct.known && ct.type == Type::Boolean) {
    if (t == SQLITE_NULL) return Value::boolean(false);
    return Value::boolean(st.dbl(i) != 0);
  }
  if (t == SQLITE_NULL) return Value();
  if (ct.known) {
    switch (ct.type) {
      case Type::Integer: return Value::integer(static_cast<int>(st.int64(i)));
      case Type::Long: return Value::longValue(st.int64(i));
      case Type::Double: return Value::dbl(st.dbl(i));
      case Type::Date: return Value::date(st.dbl(i));
      case Type::Text:
      case Type::Memo: return Value::text(st.text(i));
      default: break;
    }
  }
  // Unknown declared types (query expressions, foreign tables) fall back to the storage class:
  // integers become Long, reals Double, and anything else text.
  switch (t) {
    case SQLITE_INTEGER: return Value::longValue(st.int64(i));
    case SQLITE_FLOAT: return Value::dbl(st.dbl(i));
    default: return Value::text(st.text(i));
  }
}

bool fileExists(const std::string& path) {
  struct stat sb;
  // Any path stat can see counts, a folder included.
  return ::stat(path.c_str(), &sb) == 0;
}

std::string parentFolder(const std::string& path) {
  fs::path p(path);
  auto parent = p.parent_path();
  // A bare file name has an empty parent, so "." is returned and the working folder is the one
  // checked.
  return parent.empty() ? std::string(".") : parent.string();
}

bool folderExists(const std::string& path) {
  std::error_code ec;
  // Checks the folder that would contain path, not path itself.
  return fs::is_directory(parentFolder(path), ec);
}

// 3024 when there is no file at path, 3044 when not even its folder exists.
void requireFile(const std::string& path) {
  struct stat sb;
  // Only an existing non-folder passes. An empty path always ends in FileNotFound, because the
  // folder test is skipped for it.
  if (!path.empty() && ::stat(path.c_str(), &sb) == 0 && !S_ISDIR(sb.st_mode)) return;
  if (!path.empty() && !folderExists(path)) fail(err::InvalidPath, "'" + path + "' is not a valid path.");
  fail(err::FileNotFound, "Could not find file '" + path + "'.");
}

// Whether the file begins as every SQLite database does.
bool hasSqliteHeader(const std::string& path) {
  char header[16] = {};
  std::ifstream in(path, std::ios::binary);
  in.read(header, sizeof header);
  // A file shorter than 16 bytes fails. The 16-byte compare includes the literal's closing NUL,
  // which the SQLite header also holds.
  return in.gcount() == 16 && std::memcmp(header, "SQLite format 3", 16) == 0;
}

// The text a checking pragma answers with ("ok" for a sound file); the result code of the
// run goes to rc.
std::string pragmaAnswer(sqlite3* db, const char* pragma, int& rc) {
  std::string result;
  char* errmsg = nullptr;
  // Appends the first column of each answer row. Errors come back only through rc and are never
  // thrown here, so callers decide.
  auto collect = [](void* out, int, char** vals, char**) {
    if (vals[0]) *static_cast<std::string*>(out) += vals[0];
    return 0;
  };
  rc = sqlite3_exec(db, pragma, collect, &result, &errmsg);
  if (errmsg) sqlite3_free(errmsg);
  return result;
}

std::string canonical(const std::string& path) {
  std::error_code ec;
  // Resolves "..", links and relative parts so that two spellings of one file share one hold and
  // one connection; weakly_canonical also copes with a last part that does not exist yet, as in
  // createDatabase. On error the path is used as given.
  auto c = fs::weakly_canonical(fs::absolute(path, ec), ec);
  return ec ? path : c.string();
}

// The password from a connect string or locale argument (";pwd=...").
std::optional<std::string> passwordIn(const std::string& s) {
  // The key is found without regard to case and the value keeps its case: "x;PWD=Secret;y=1" gives
  // "Secret". The leading semicolon is required, so "pwd=Secret" alone gives no password.
  auto pos = lower(s).find(";pwd=");
  if (pos == std::string::npos) return std::nullopt;
  std::string rest = s.substr(pos + 5);
  auto end = rest.find(';');
  // ";pwd=" with nothing after it gives an empty string, which still counts as a given password.
  return end == std::string::npos ? rest : rest.substr(0, end);
}

// ------------------------------------------------------------------ the process's holds on files

// One advisory lock per database file, shared by every open of this process: shared while
// only shared opens hold it, exclusive while any exclusive open does. Other processes
// meet it through the same lock.
struct FileHold {
  // fd is the locked file. shared and exclusive count this process's opens of each kind; the entry
  // goes away when both reach zero.
  int fd = -1;
  int shared = 0;
  int exclusive = 0;
};

std::map<std::string, FileHold>& holds() {
  static std::map<std::string, FileHold> h;
  return h;
}

std::string lockFileOf(const std::string& canonicalPath) { return canonicalPath + ".ldb"; }

void acquireHold(const std::string& canonicalPath, bool exclusive) {
  // operator[] creates the entry on a first open, so each failure path below erases it again to
  // keep the map free of entries without a lock.
  auto& h = holds()[canonicalPath];
  std::string name = fs::path(canonicalPath).filename().string();
  if (h.fd < 0) {
    // The lock file sits beside the database as "<path>.ldb" and is created if missing. When the
    // folder cannot be written, the database file itself is opened read-only and locked instead.
    int fd = ::open(lockFileOf(canonicalPath).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) fd = ::open(canonicalPath.c_str(), O_RDONLY | O_CLOEXEC);  // read-only folder
    if (fd < 0) {
      holds().erase(canonicalPath);
      fail(err::FileNotFound, "Could not find file '" + canonicalPath + "'.");
    }
    // LOCK_NB makes a conflicting lock held by another process fail at once with FileInUse instead
    // of waiting. The hold's kind comes from the first open's request.
    if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
      ::close(fd);
      holds().erase(canonicalPath);
      fail(err::FileInUse, "Could not use '" + name + "'; file already in use.");
    }
    h.fd = fd;
  } else if (exclusive && h.exclusive == 0) {
    // Within the process, exclusive shuts out only other processes. A shared open while this
    // process holds the file exclusively just adds to the count, and a second exclusive open
    // converts nothing.
    if (::flock(h.fd, LOCK_EX | LOCK_NB) != 0) {
      ::flock(h.fd, LOCK_SH | LOCK_NB);  // a failed conversion may have let the shared hold go
      fail(err::FileInUse, "Could not use '" + name + "'; file already in use.");
    }
  }
  (exclusive ? h.exclusive : h.shared)++;
}

void releaseHold(const std::string& canonicalPath, bool exclusive) {
  // Releasing a path with no hold does nothing, so an extra release after a failed acquire is
  // harmless.
  auto it = holds().find(canonicalPath);
  if (it == holds().end()) return;
  auto& h = it->second;
  (exclusive ? h.exclusive : h.shared)--;
  // When the last open goes, the lock is dropped and the file closed. When only the last exclusive
  // open goes, the lock is turned back to shared for the remaining shared opens.
  if (h.exclusive + h.shared <= 0) {
    ::flock(h.fd, LOCK_UN);
    ::close(h.fd);
    holds().erase(it);
  } else if (exclusive && h.exclusive == 0) {
    ::flock(h.fd, LOCK_SH);
  }
}

// ------------------------------------------------------------------ connections

// One SQLite connection per file, shared by every open of that file in this process, so
// that a transaction and the builder's held open never block the program's own opens.
struct Connection {
  // Closed by ~Connection when the last DatabaseImpl share is dropped; the connections map holds
  // only a weak pointer.
  sqlite3* db = nullptr;
  std::string canonicalPath;
  int users = 0;
  // Nesting depth: level 0 is a BEGIN, and each deeper level k is the savepoint dao_trans_k, so
  // levelOwners[k] is the handle that began dao_trans_k.
  int transactionDepth = 0;
  // The handle that began each level of the running transaction, outermost first.
  std::vector<const void*> levelOwners;
  // Files a statement of the running transaction attached (executeInto): a file the
  // transaction has read or written cannot be detached before it ends, so each stays
  // attached, with the hold of its open, until the outermost commit or rollback.
  struct Attachment {
    std::string alias;
    std::string canonicalPath;
    // Holding the target's Database keeps its hold on the file for as long as the file stays
    // attached.
    Database file;
  };
  std::vector<Attachment> attachments;
  ~Connection() {
    // sqlite3_close_v2 defers the real close until any statements still alive are finalized.
    if (db) sqlite3_close_v2(db);
  }
};

// Detaches the files kept attached for a transaction that has ended.
void detachKeptFiles(Connection& c) {
  for (auto& a : c.attachments) {
    // Detach failures are ignored here. Closing each kept handle releases the hold its open took.
    sqlite3_exec(c.db, ("DETACH DATABASE " + quoteIdent(a.alias)).c_str(), nullptr, nullptr, nullptr);
    a.file.close();
  }
  c.attachments.clear();
}

std::map<std::string, std::weak_ptr<Connection>>& connections() {
  // Weak pointers: a connection lives only while some open handle shares it, and an expired entry
  // is replaced by the next connect.
  static std::map<std::string, std::weak_ptr<Connection>> c;
  return c;
}

void checkReadable(sqlite3* db) {
  char* errmsg = nullptr;
  // Opening does not read the file; this query on the schema forces a read, so a file that is not
  // a database fails here as NotADatabase instead of at the first real statement.
  int rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, &errmsg);
  if (errmsg) sqlite3_free(errmsg);
  if (rc != SQLITE_OK) failSqlite(db, rc, "open");
}

std::shared_ptr<Connection> connect(const std::string& canonicalPath, bool create) {
  auto& map = connections();
  // A live connection is reused whatever the create flag or the caller's exclusive mode, which is
  // why transaction state is kept per connection.
  if (auto it = map.find(canonicalPath); it != map.end()) {
    if (auto existing = it->second.lock()) return existing;
  }
  auto c = std::make_shared<Connection>();
  c->canonicalPath = canonicalPath;
  // NOMUTEX opens the connection without SQLite's own per-connection locking.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(canonicalPath.c_str(), &c->db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // When a read-write open of an existing file reports read-only, the open is retried read-only.
    // A created file gets no such retry.
    if (!create && (rc & 0xff) == SQLITE_READONLY) {
      sqlite3_close_v2(c->db);
      c->db = nullptr;
      rc = sqlite3_open_v2(canonicalPath.c_str(), &c->db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    }
    if (rc != SQLITE_OK) failSqlite(c->db, rc, "open");
  }
  // Another process's lock is waited on for up to 10000 ms before a statement fails as Locked.
  sqlite3_busy_timeout(c->db, 10000);
  sqlite3_extended_result_codes(c->db, 1);
  // If this throws, c goes out of scope and ~Connection closes the handle, so nothing is left in
  // the map.
  checkReadable(c->db);
  map[canonicalPath] = c;
  return c;
}

bool tableExists(sqlite3* db, const std::string& name) {
  // Matches only tables (not views), in any case; storedTableName below returns the spelling kept
  // in the file.
  Stmt st(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ? COLLATE NOCASE");
  st.bindText(1, name);
  return st.step();
}

// The name the table has in the file (names match without regard to case).
std::optional<std::string> storedTableName(sqlite3* db, const std::string& name) {
  Stmt st(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name = ? COLLATE NOCASE");
  st.bindText(1, name);
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

std::string hashPassword(const std::string& password) {
  // sodium_init may be called again and again. crypto_pwhash_str stores the salt and cost settings
  // inside the returned string, so verifying needs only that string.
  if (sodium_init() < 0) fail(err::Unexpected, "The password library could not start.");
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.c_str(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    fail(err::Unexpected, "The password could not be stored.");
  return out;
}

bool verifyPassword(const std::string& hash, const std::string& password) {
  // The hash is made slow on purpose; a pair verified once is not worked out again.
  static std::set<std::pair<std::string, std::string>> verified;
  if (verified.count({hash, password})) return true;
  if (sodium_init() < 0) return false;
  if (crypto_pwhash_str_verify(hash.c_str(), password.c_str(), password.size()) != 0) return false;
  // Only a successful check is remembered; a wrong password pays the full cost each time.
  verified.insert({hash, password});
  return true;
}

void checkPassword(sqlite3* db, const std::string& connect) {
  // A file without the security table, or with no row in it, asks for no password. Only the first
  // row's hash is checked.
  if (!tableExists(db, kSecurityTable)) return;
  Stmt st(db, std::string("SELECT hash FROM ") + kSecurityTable);
  if (!st.step()) return;
  std::string hash = st.text(0);
  auto given = passwordIn(connect);
  // A connect string without ";pwd=" fails the same way as a wrong password.
  if (!given || !verifyPassword(hash, *given)) fail(err::NotValidPassword, "Not a valid password.");
}

// Statement classification for execute(): finds the top-level keywords of a statement,
// outside strings, quoted names and parentheses.
struct SqlScan {
  // Each top-level word, upper-cased, with its byte offset in the original text, so callers can
  // splice new text in at that point.
  std::vector<std::pair<std::string, size_t>> words;  // upper-case word, offset
};

SqlScan scanTopLevel(const std::string& sql) {
  SqlScan scan;
  // Example: for "INSERT INTO t (a) SELECT x FROM s" the words are INSERT at 0, INTO at 7, T at
  // 12, SELECT at 18, then X, FROM and S; "a" is left out because it sits inside parentheses.
  int depth = 0;
  size_t i = 0, n = sql.size();
  while (i < n) {
    char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      char q = c;
      ++i;
      while (i < n) {
        if (sql[i] == q) {
          // Two quote marks in a row are an escaped quote and do not end the quoted part.
          if (i + 1 < n && sql[i + 1] == q) { i += 2; continue; }
          break;
        }
        ++i;
      }
      // Steps past the closing quote, or past the end of an unclosed one, which ends the scan.
      ++i;
    } else if (c == '[') {
      while (i < n && sql[i] != ']') ++i;
      // Bracketed names run to the first ']' with no escape.
      ++i;
    } else if (c == '(') {
      ++depth;
      ++i;
    } else if (c == ')') {
      --depth;
      ++i;
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t start = i;
      while (i < n && (std::isalnum(static_cast<unsigned char>(sql[i])) || sql[i] == '_')) ++i;
      // Words are still read whole inside parentheses, so their letters are consumed, but only
      // top-level ones are kept.
      if (depth == 0) {
        std::string w = sql.substr(start, i - start);
        for (auto& ch : w) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        scan.words.push_back({w, start});
      }
    } else {
      ++i;
    }
  }
  return scan;
}

}  // namespace

// ------------------------------------------------------------------ values

double Value::toDouble() const {
  // Null reads as 0. Text may have leading spaces or tabs and trailing spaces only: " 12.5 " gives
  // 12.5, while "12abc" throws TypeConversion. Blank text gives 0.
  switch (kind_) {
    case Kind::Null: return 0;
    case Kind::Text: {
      std::string s = text_;
      auto b = s.find_first_not_of(" \t");
      if (b == std::string::npos) return 0;
      s = s.substr(b);
      char* end = nullptr;
      double d = std::strtod(s.c_str(), &end);
      while (end && *end == ' ') ++end;
      if (end == s.c_str() || (end && *end)) fail(err::TypeConversion, "Data type conversion error.");
      return d;
    }
    default: return num_;
  }
}

// Rounds in the current rounding mode, by default half to even: 2.5 becomes 2 and 3.5 becomes 4.
std::int64_t Value::toLong() const { return static_cast<std::int64_t>(std::nearbyint(toDouble())); }

bool Value::toBool() const {
  // The words true, yes, false and no are matched in any case, and empty text is false. Other text
  // is read as a number, so "-1" is true and "abc" throws TypeConversion.
  if (kind_ == Kind::Text) {
    if (iequals(text_, "true") || iequals(text_, "yes")) return true;
    if (iequals(text_, "false") || iequals(text_, "no") || text_.empty()) return false;
  }
  return toDouble() != 0;
}

std::string formatNumber(double d) {
  // NaN and infinities print as "0". Whole numbers under 1e15 print without a fraction, and "-0"
  // becomes "0".
  if (std::isnan(d) || std::isinf(d)) return "0";
  if (d == std::floor(d) && std::fabs(d) < 1e15) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", d);
    return std::string(buf) == "-0" ? "0" : buf;
  }
  // Shortest text that reads back as the same number, without an exponent.
  for (int prec = 1; prec <= 17; ++prec) {
    char buf[64];
    // Tries precisions 1 to 17 for the shortest text that reads back exactly: 0.1 gives "0.1" at
    // precision 1.
    std::snprintf(buf, sizeof buf, "%.*g", prec, d);
    if (std::strtod(buf, nullptr) == d) {
      std::string s = buf;
      // A shortest form with an exponent is dropped for the fixed form below: 1e-7 prints "1e-07"
      // at precision 1, so it ends as "0.0000001", and 1e20 ends as "100000000000000000000".
      if (s.find('e') == std::string::npos && s.find('E') == std::string::npos) return s;
      break;
    }
  }
  // 400 bytes holds the largest double in %.17f form, about 309 integer digits plus 17 decimals.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.17f", d);
  std::string s = buf;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

std::string Value::toString() const {
  switch (kind_) {
    case Kind::Null: return "";
    case Kind::Text: return text_;
    // Booleans print as "True" or "False". Numbers and dates go through formatNumber, so a date
    // prints as its serial day number.
    case Kind::Boolean: return num_ != 0 ? "True" : "False";
    default: return formatNumber(num_);
  }
}

bool Value::operator==(const Value& o) const {
  // Null equals only Null. Text never equals a number, even "1" against 1. Text compares with
  // case, and numbers compare by value whatever their kind, so Integer 1 equals Double 1.0.
  if (isNull() || o.isNull()) return isNull() && o.isNull();
  if (isText() != o.isText()) return false;
  if (isText()) return text_ == o.text_;
  return num_ == o.num_;
}

double dateSerial(int year, int month, int day) {
  // Days from 1899-12-30, by the civil calendar (proleptic Gregorian).
  auto daysFromCivil = [](int y, unsigned m, unsigned d) {
    // Years are counted from March so that the leap day falls at the end of a year: January and
    // February belong to the year before.
    y -= m <= 2;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int>(doe) - 719468;
  };
  // Worked value: dateSerial(1899, 12, 30) is 0 and dateSerial(1900, 1, 1) is 2.
  return daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) - daysFromCivil(1899, 12, 30);
}

const FieldDef* TableDef::field(const std::string& name) const {
  // Returns the first case-insensitive match as a pointer into fields, which is only valid until
  // that vector changes.
  for (auto& f : fields)
    if (iequals(f.name, name)) return &f;
  return nullptr;
}

const IndexDef* TableDef::index(const std::string& name) const {
  for (auto& i : indexes)
    if (iequals(i.name, name)) return &i;
  return nullptr;
}

// ------------------------------------------------------------------ implementation objects

struct DatabaseImpl {
  // path is kept as given for messages. canonicalPath keys both holds() and connections().
  std::string path;
  std::string canonicalPath;
  // Remembered so that close releases the same kind of hold the open took.
  bool exclusive = false;
  bool open = false;
  std::shared_ptr<Connection> conn;
  // Weak pointers, so close can mark each live recordset closed without keeping any alive.
  std::vector<std::weak_ptr<RecordsetImpl>> recordsets;

  sqlite3* db() const {
    // Throws once close has run, even though the connection itself may still be open for other
    // handles.
    if (!open) fail(err::ObjectClosed, "Object invalid or no longer set.");
    return conn->db;
  }
  void close();
  // A handle dropped without a close still lets its hold on the file go.
  ~DatabaseImpl() { close(); }
};

struct Column {
  std::string name;
  ColumnType type;
  // Filled for table recordsets by tableColumns; query recordset columns keep a default
  // definition.
  FieldDef def;  // table recordsets: the field's definition
};

struct RecordsetImpl {
  std::weak_ptr<DatabaseImpl> dbImpl;
  bool open = true;
  RecordsetType type = RecordsetType::Table;
  std::string table;  // table recordsets
  std::vector<Column> columns;

  // Table recordsets: the walk over row ids fixed when the order was taken.
  std::string indexName;
  std::vector<std::string> indexFields;
  // The row ids fixed when the order was taken. Rows deleted later stay in it and are skipped by
  // live(). Rows others add appear only after takeOrder runs again, and rows added here through
  // update are appended at the end.
  std::vector<std::int64_t> order;
  // Query recordsets: every row read at open.
  std::vector<std::vector<Value>> rows;

  long pos = 0;  // -1 before the first row, size() after the last
  // The values of the current row as last read (table recordsets).
  mutable bool cached = false;
  mutable std::int64_t cachedRowid = 0;
  // The writeGeneration value when cachedRow was read; any write since makes the cache stale.
  mutable std::uint64_t cachedChanges = 0;
  mutable std::vector<Value> cachedRow;
  // Set only by seek, and left as it was by moves.
  bool noMatch = false;
  enum class Mode { None, Add, Edit } mode = Mode::None;
  // Column index to coerced value. A std::map keeps the columns in field order when update builds
  // its SQL.
  std::map<int, Value> pending;

  sqlite3* db() const {
    if (!open) fail(err::ObjectClosed, "Object invalid or no longer set.");
    auto d = dbImpl.lock();
    // Both the recordset and its database must be open; a database closed or destroyed makes every
    // use throw ObjectClosed.
    if (!d || !d->open) fail(err::ObjectClosed, "Object invalid or no longer set.");
    return d->db();
  }
  long size() const { return static_cast<long>(type == RecordsetType::Table ? order.size() : rows.size()); }
  int columnIndex(const std::string& name) const {
    for (size_t i = 0; i < columns.size(); ++i)
      if (iequals(columns[i].name, name)) return static_cast<int>(i);
    return -1;
  }
  bool rowExists(long p) const {
    // Query rows are a snapshot and always exist. A table row is checked in the file by row id,
    // one query per call, and p must lie inside order.
    if (type != RecordsetType::Table) return true;
    Stmt st(db(), "SELECT 1 FROM " + quoteIdent(table) + " WHERE rowid = ?");
    st.bind(1, Value::longValue(order[static_cast<size_t>(p)]));
    return st.step();
  }
  void takeOrder() {
    // Sorts by the current index's fields, with rowid breaking ties; with no index the walk is
    // plain row-id order. NOCASE on text columns makes the sort ignore case.
    std::string sql = "SELECT rowid FROM " + quoteIdent(table) + " ORDER BY ";
    for (auto& f : indexFields) sql += quoteIdent(f) + ", ";
    sql += "rowid";
    Stmt st(db(), sql);
    order.clear();
    while (st.step()) order.push_back(st.int64(0));
  }
  // Moves from p in direction dir (+1/-1) to the nearest row that still exists.
  long live(long p, int dir) const {
    while (p >= 0 && p < size() && !rowExists(p)) p += dir;
    // Runs out to -1 or size() when no live row remains in that direction, and each step checks
    // the file once.
    return p;
  }
  void requireCurrent() const {
    // Both the BOF position (-1) and the EOF position (size()) have no current record.
    if (pos < 0 || pos >= size()) fail(err::NoCurrentRecord, "No current record.");
  }
  void endEdit() {
    // Called by every move, setIndex and seek, so moving drops an unsaved AddNew or Edit.
    mode = Mode::None;
    pending.clear();
  }
};

void DatabaseImpl::close() {
  if (!open) return;
  // Recordsets are marked closed first, so none can reach the connection after this handle lets it
  // go.
  for (auto& w : recordsets)
    if (auto r = w.lock()) r->open = false;
  recordsets.clear();
  // A handle that goes with levels of the transaction still open undoes them, and the
  // levels begun after them; levels that other handles began before stay.
  if (conn) {
    auto& owners = conn->levelOwners;
    // Only the first level this handle owns matters. Example: with owners [A, B, A], closing B
    // finds level 1, rolls back to dao_trans_1 and leaves depth 1, which undoes A's inner level
    // too but keeps A's outer BEGIN.
    auto first = std::find(owners.begin(), owners.end(), static_cast<const void*>(this));
    if (first != owners.end()) {
      auto level = static_cast<int>(first - owners.begin());
      if (level == 0) {
        // At level 0 the whole transaction goes, so the files kept attached for it are detached
        // and their holds released.
        sqlite3_exec(conn->db, "ROLLBACK", nullptr, nullptr, nullptr);
        detachKeptFiles(*conn);
      } else {
        std::string sp = "dao_trans_" + std::to_string(level);
        sqlite3_exec(conn->db, ("ROLLBACK TO " + sp + "; RELEASE " + sp).c_str(), nullptr, nullptr, nullptr);
      }
      owners.resize(static_cast<std::size_t>(level));
      conn->transactionDepth = level;
    }
  }
  // Dropping the share may close the SQLite connection, if this was its last user; the hold goes
  // only after that.
  open = false;
  conn.reset();
  releaseHold(canonicalPath, exclusive);
}

namespace {

std::vector<std::weak_ptr<DatabaseImpl>>& workspaceDatabases() {
  // Every database created or opened through a workspace, kept weakly so a dropped handle can
  // still be freed.
  static std::vector<std::weak_ptr<DatabaseImpl>> list;
  return list;
}

void registerDatabase(const std::shared_ptr<DatabaseImpl>& impl) {
  auto& list = workspaceDatabases();
  // Expired and closed entries are pruned on each registration, so the list does not grow with
  // past opens.
  list.erase(std::remove_if(list.begin(), list.end(), [](auto& w) { return w.expired() || !w.lock()->open; }),
             list.end());
  list.push_back(impl);
}

// The default argument is given on this declaration; the definition below must not repeat it.
std::vector<Column> tableColumns(sqlite3* db, const std::string& table, std::vector<FieldDef>* defs = nullptr);

}  // namespace

// ------------------------------------------------------------------ workspace

Workspace& Workspace::defaultWorkspace() {
  // One workspace for the whole process; executeInto opens its targets through it.
  static Workspace ws;
  return ws;
}

Database Workspace::createDatabase(const std::string& path, const std::string& locale) {
  // The folder must exist and the file must not. Creating takes a shared hold, never an exclusive
  // one.
  if (!folderExists(path)) fail(err::InvalidPath, "'" + path + "' is not a valid path.");
  if (fileExists(path)) fail(err::DatabaseExists, "Database '" + path + "' already exists.");
  std::string canon = canonical(path);
  auto impl = std::make_shared<DatabaseImpl>();
  impl->path = path;
  impl->canonicalPath = canon;
  acquireHold(canon, false);
  try {
    impl->conn = connect(canon, true);
    sqlite3* db = impl->conn->db;
    // The info table, and the password hash when the locale has ";pwd=", are written in one
    // transaction, so a failure leaves neither.
    exec(db, "BEGIN");
    exec(db, std::string("CREATE TABLE ") + kInfoTable + " (name TEXT, value TEXT)");
    exec(db, std::string("INSERT INTO ") + kInfoTable + " VALUES ('format', '1')");
    if (auto pwd = passwordIn(locale)) {
      exec(db, std::string("CREATE TABLE ") + kSecurityTable + " (hash TEXT)");
      Stmt st(db, std::string("INSERT INTO ") + kSecurityTable + " VALUES (?)");
      st.bindText(1, hashPassword(*pwd));
      st.step();
    }
    exec(db, "COMMIT");
  } catch (...) {
    // Dropping the connection before releasing the hold lets the file's lock go only after SQLite
    // has closed it.
    impl->conn.reset();
    releaseHold(canon, false);
    throw;
  }
  impl->open = true;
  registerDatabase(impl);
  return Database(impl);
}

Database Workspace::openDatabase(const std::string& path, bool exclusive, bool readOnly, const std::string& connect) {
  (void)readOnly;
  // Existence and the header are checked before any lock, so a missing or foreign file never gets
  // a lock file made for it.
  requireFile(path);
  if (!hasSqliteHeader(path)) fail(err::NotADatabase, "Unrecognized database format '" + path + "'.");
  std::string canon = canonical(path);
  auto impl = std::make_shared<DatabaseImpl>();
  impl->path = path;
  impl->canonicalPath = canon;
  impl->exclusive = exclusive;
  acquireHold(canon, exclusive);
  try {
    impl->conn = dao::connect(canon, false);
    // The password is checked on each open, even when the connection is reused; a failure drops
    // this open's share and hold.
    checkPassword(impl->conn->db, connect);
  } catch (...) {
    impl->conn.reset();
    releaseHold(canon, exclusive);
    throw;
  }
  impl->open = true;
  registerDatabase(impl);
  return Database(impl);
}

void Workspace::close() {
  // Works on a copy and empties the registry first, so each database registered now is closed once
  // and the registry ends empty.
  auto list = workspaceDatabases();
  workspaceDatabases().clear();
  for (auto& w : list)
    if (auto d = w.lock()) d->close();
}

int Workspace::openDatabaseCount() const {
  int n = 0;
  for (auto& w : workspaceDatabases())
    if (auto d = w.lock(); d && d->open) ++n;
  return n;
}

namespace {

// Copies the rows of a table in row-id order. Where a damaged page stops the read, the copy
// goes on after it, skipping ahead in growing steps until rows can be read again, so that
// the damage costs only the rows near it.
void copySalvageableRows(sqlite3* src, const std::string& table, const std::string& colList, int columns, Stmt& ins) {
  // If max(rowid) cannot be read, the bound stays INT64_MAX and limits only the skip-ahead search.
  std::int64_t maxRowid = INT64_MAX;
  {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(src, ("SELECT max(rowid) FROM " + quoteIdent(table)).c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL)
      maxRowid = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_stmt* rd = nullptr;
  // One reader over rows above a threshold, reset and bound again each time the copy starts over
  // past damage.
  std::string sql = "SELECT rowid, " + colList + " FROM " + quoteIdent(table) + " WHERE rowid > ? ORDER BY rowid";
  if (sqlite3_prepare_v2(src, sql.c_str(), -1, &rd, nullptr) != SQLITE_OK) {
    sqlite3_finalize(rd);
    return;
  }
  auto copyRow = [&](sqlite3_stmt* from) {
    // Binds the row id and each column (columns + 1 values, indexes 0 through columns) into ins,
    // whose first placeholder is rowid, so copied rows keep their ids. A row the insert refuses is
    // simply skipped.
    for (int i = 0; i <= columns; ++i) sqlite3_bind_value(ins.raw(), i + 1, sqlite3_column_value(from, i));
    sqlite3_step(ins.raw());
    sqlite3_reset(ins.raw());
    sqlite3_clear_bindings(ins.raw());
  };
  // Whether a read of the rows after `threshold` can start.
  auto readable = [&](std::int64_t threshold) {
    sqlite3_reset(rd);
    sqlite3_bind_int64(rd, 1, threshold);
    int rc = sqlite3_step(rd);
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
  };
  // after is the last row id copied; INT64_MIN means none yet, so the first read starts from every
  // row.
  std::int64_t after = INT64_MIN;
  while (true) {
    sqlite3_reset(rd);
    sqlite3_bind_int64(rd, 1, after);
    int rc;
    while ((rc = sqlite3_step(rd)) == SQLITE_ROW) {
      after = sqlite3_column_int64(rd, 0);
      copyRow(rd);
    }
    if (rc == SQLITE_DONE) break;
    // Skip ahead in growing steps to a point where reading works again, then back to the
    // first such point.
    std::int64_t bad = after == INT64_MIN ? 0 : after;
    std::int64_t good = bad, step = 1;
    bool found = false;
    while (good < maxRowid) {
      good = step > maxRowid - bad ? maxRowid : bad + step;
      if (readable(good)) {
        found = true;
        break;
      }
      step *= 2;
    }
    // If no threshold up to maxRowid can be read, the rest of the table is given up.
    if (!found) break;
    std::int64_t lo = bad;
    while (good - lo > 1) {
      std::int64_t mid = lo + (good - lo) / 2;
      if (readable(mid)) good = mid;
      else lo = mid;
    }
    // Rows near the damage may still be found one by one.
    if (good - bad <= 4096) {
      sqlite3_stmt* one = nullptr;
      std::string single = "SELECT rowid, " + colList + " FROM " + quoteIdent(table) + " WHERE rowid = ?";
      if (sqlite3_prepare_v2(src, single.c_str(), -1, &one, nullptr) == SQLITE_OK) {
        for (std::int64_t id = bad + 1; id <= good; ++id) {
          sqlite3_reset(one);
          sqlite3_bind_int64(one, 1, id);
          if (sqlite3_step(one) == SQLITE_ROW) copyRow(one);
        }
      }
      sqlite3_finalize(one);
    }
    // Reading resumes with the rows above good.
    after = good;
  }
  sqlite3_finalize(rd);
}

}  // namespace

std::string Workspace::repairDatabase(const std::string& path) {
  requireFile(path);
  if (!hasSqliteHeader(path))
    fail(err::CannotRepair, "'" + path + "' is not a database this program can repair; it was left unchanged.");
  std::string canon = canonical(path);
  // A file this process holds in any way is refused, and the exclusive hold then shuts out other
  // processes that use the same lock. The Release guard frees it on every exit.
  if (holds().count(canon)) fail(err::FileInUse, "Could not use '" + path + "'; file already in use.");
  acquireHold(canon, true);
  struct Release {
    std::string c;
    ~Release() { releaseHold(c, true); }
  } release{canon};

  sqlite3* src = nullptr;
  // The damaged file is read through its own read-only connection, not the shared one.
  if (sqlite3_open_v2(canon.c_str(), &src, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(src);
    fail(err::CannotRepair, "'" + path + "' could not be read; it was left unchanged.");
  }
  struct CloseSrc {
    sqlite3* db;
    ~CloseSrc() { sqlite3_close_v2(db); }
  } closeSrc{src};

  // A sound file needs no rebuilding.
  {
    int rc;
    // An empty result means the file passed the check and nothing was changed.
    if (pragmaAnswer(src, "PRAGMA integrity_check(1)", rc) == "ok" && rc == SQLITE_OK) return "";
  }

  // Read the schema; without it nothing can be rebuilt.
  std::vector<std::pair<std::string, std::string>> tables, indexes;  // name, sql
  {
    sqlite3_stmt* st = nullptr;
    // Rows with no sql, such as the indexes SQLite makes for UNIQUE constraints, are left out;
    // those come back with their tables.
    if (sqlite3_prepare_v2(src, "SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL", -1, &st, nullptr) !=
        SQLITE_OK) {
      sqlite3_finalize(st);
      fail(err::CannotRepair, "The structure of '" + path + "' cannot be read; it was left unchanged.");
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::string type = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      std::string name = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
      std::string sql = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
      // Only sqlite_ tables are skipped, so the layer's own _dao tables are copied, and the
      // password and field properties survive the rebuild.
      if (type == "table" && !istartsWith(name, "sqlite_")) tables.push_back({name, sql});
      else if (type == "index") indexes.push_back({name, sql});
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE)
      fail(err::CannotRepair, "The structure of '" + path + "' cannot be read; it was left unchanged.");
  }

  std::string rebuilt = canon + ".rebuild";
  std::error_code ec;
  // A rebuild left from an earlier run is removed first, so the copy starts empty.
  fs::remove(rebuilt, ec);
  sqlite3* dst = nullptr;
  if (sqlite3_open_v2(rebuilt.c_str(), &dst, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(dst);
    fail(err::CannotRepair, "No repaired copy of '" + path + "' could be written; it was left unchanged.");
  }
  try {
    exec(dst, "BEGIN");
    for (auto& [name, sql] : tables) {
      // Each table is made with its original SQL, keeping declared types, collations and checks;
      // its column list is then read from the new table.
      exec(dst, sql);
      // Copy row by row, so that a damaged page loses only the rows on it.
      std::vector<std::string> cols;
      {
        Stmt info(dst, "SELECT name FROM pragma_table_info(?)");
        info.bindText(1, name);
        while (info.step()) cols.push_back(info.text(0));
      }
      std::string colList, marks;
      for (size_t i = 0; i < cols.size(); ++i) {
        colList += (i ? ", " : "") + quoteIdent(cols[i]);
        marks += i ? ", ?" : "?";
      }
      // OR IGNORE skips rows that would break a constraint or repeat a row id, instead of ending
      // the copy.
      Stmt ins(dst, "INSERT OR IGNORE INTO " + quoteIdent(name) + " (rowid, " + colList + ") VALUES (?, " + marks + ")");
      copySalvageableRows(src, name, colList, static_cast<int>(cols.size()), ins);
    }
    for (auto& [name, sql] : indexes) {
      char* errmsg = nullptr;
      sqlite3_exec(dst, sql.c_str(), nullptr, nullptr, &errmsg);  // a unique index that no longer holds is left out
      if (errmsg) sqlite3_free(errmsg);
    }
    exec(dst, "COMMIT");
  } catch (...) {
    // On failure the partial copy is removed and the original is left unchanged.
    sqlite3_close_v2(dst);
    fs::remove(rebuilt, ec);
    throw;
  }
  sqlite3_close_v2(dst);
  // Clearing the guard's handle keeps it from closing src a second time; both files must be closed
  // before the renames.
  closeSrc.db = nullptr;
  sqlite3_close_v2(src);

  // Keep the damaged original beside the rebuilt file under a name of its own.
  auto stamp = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  char when[32];
  // The timestamp is local time. A name already taken gets -2, -3 and so on added.
  std::strftime(when, sizeof when, "%Y%m%d-%H%M%S", std::localtime(&stamp));
  std::string kept = canon + ".damaged-" + when;
  for (int n = 2; fileExists(kept); ++n) kept = canon + ".damaged-" + when + "-" + std::to_string(n);
  // The original is moved aside before the copy takes its name. If that move fails, the copy is
  // removed; if the second fails, the original is moved back. On success the new name of the
  // damaged file is returned.
  fs::rename(canon, kept, ec);
  if (ec) {
    fs::remove(rebuilt, ec);
    fail(err::CannotRepair, "'" + path + "' could not be replaced by its repaired copy.");
  }
  fs::rename(rebuilt, canon, ec);
  if (ec) {
    fs::rename(kept, canon, ec);
    fail(err::CannotRepair, "'" + path + "' could not be replaced by its repaired copy.");
  }
  return kept;
}

// ------------------------------------------------------------------ database

bool Database::isOpen() const { return impl_ && impl_->open; }
// Returns the path as given at open, not the canonical one.
std::string Database::path() const { return impl_ ? impl_->path : std::string(); }
void Database::close() {
  // The handle stays usable for isOpen and path; ~DatabaseImpl calls close again later as a no-op.
  if (impl_) impl_->close();
}

void Database::checkIntegrity() {
  sqlite3* db = live().db();
  int rc;
  // quick_check is the lighter check; an error running it is thrown as mapped, and any answer but
  // "ok" is thrown as a damaged file.
  std::string result = pragmaAnswer(db, "PRAGMA quick_check(1)", rc);
  if (rc != SQLITE_OK) failSqlite(db, rc, "check");
  if (result != "ok") fail(err::NotADatabase, "Unrecognized database format: the file '" + impl_->path + "' is damaged.");
}

DatabaseImpl& Database::live() const {
  if (!impl_ || !impl_->open) fail(err::ObjectClosed, "Object invalid or no longer set.");
  return *impl_;
}

namespace {

// Counts the rows an INSERT ... SELECT or UPDATE ... WHERE would touch, so that rows the
// statement leaves out can be told apart from rows it wrote.
std::optional<std::string> candidateCountSql(const std::string& sql, std::string& rewritten) {
  auto scan = scanTopLevel(sql);
  // rewritten starts as the statement itself, so every statement without a count still runs
  // unchanged.
  rewritten = sql;
  if (scan.words.empty()) return std::nullopt;
  const auto& first = scan.words[0];
  if (first.first == "INSERT" && scan.words.size() > 1 && scan.words[1].first == "INTO") {
    // Replaces the six letters of INSERT at their offset. Example: "INSERT INTO t SELECT * FROM s
    // WHERE x > ?" runs as "INSERT OR IGNORE INTO t ..." and is counted by "SELECT count(*) FROM
    // (SELECT * FROM s WHERE x > ?)". INSERT OR REPLACE fails the INTO test and runs as written.
    rewritten = sql.substr(0, first.second) + "INSERT OR IGNORE" + sql.substr(first.second + 6);
    for (size_t i = 2; i < scan.words.size(); ++i) {
      if (scan.words[i].first == "SELECT") return "SELECT count(*) FROM (" + sql.substr(scan.words[i].second) + ")";
      // A VALUES insert is counted by "SELECT 1", a count of one.
      if (scan.words[i].first == "VALUES") return "SELECT 1";
    }
    return std::nullopt;
  }
  // An UPDATE that already names a conflict rule is left alone and gets no count.
  if (first.first == "UPDATE" && scan.words.size() > 1 && scan.words[1].first != "OR") {
    rewritten = sql.substr(0, first.second) + "UPDATE OR IGNORE" + sql.substr(first.second + 6);
    // The table is what stands between UPDATE and SET.
    size_t setPos = std::string::npos, wherePos = std::string::npos;
    for (size_t i = 1; i < scan.words.size(); ++i) {
      if (scan.words[i].first == "SET" && setPos == std::string::npos) setPos = scan.words[i].second;
      if (scan.words[i].first == "WHERE") wherePos = scan.words[i].second;
    }
    if (setPos == std::string::npos) return std::nullopt;
    // Example: "UPDATE t SET a = ? WHERE b = ?" runs as "UPDATE OR IGNORE t SET ..." and is
    // counted by "SELECT count(*) FROM  t  WHERE b = ?". The count takes the last top-level WHERE.
    std::string table = sql.substr(first.second + 6, setPos - first.second - 6);
    std::string count = "SELECT count(*) FROM " + table;
    if (wherePos != std::string::npos) count += " " + sql.substr(wherePos);
    return count;
  }
  return std::nullopt;
}

}  // namespace

ExecResult Database::execute(const std::string& sql, const std::vector<Value>& params) {
  sqlite3* db = live().db();
  std::string rewritten;
  auto countSql = candidateCountSql(sql, rewritten);
  ExecResult result;
  // The savepoint makes a failed statement undo its own partial writes, inside or outside a
  // running transaction.
  exec(db, "SAVEPOINT dao_execute");
  try {
    std::int64_t candidates = -1;
    if (countSql) {
      // The count statement uses the parameters of the statement's own SELECT/WHERE part.
      Stmt count(db, *countSql);
      int needed = sqlite3_bind_parameter_count(count.raw());
      // The count's parameters are taken from the end of params, since the SELECT or WHERE part
      // comes last: for the UPDATE example with [v1, v2] it needs one, so the offset is 1 and v2
      // is bound. When it needs more than are given, no count is made.
      int offset = static_cast<int>(params.size()) - needed;
      if (offset >= 0) {
        for (int i = 0; i < needed; ++i) count.bind(i + 1, params[static_cast<size_t>(offset + i)]);
        if (count.step()) candidates = count.int64(0);
      }
    }
    Stmt st(db, rewritten);
    st.bindAll(params);
    // Steps to the end; rows a statement returns are thrown away.
    while (st.step()) {
    }
    result.rowsAffected = sqlite3_changes64(db);
    // With OR IGNORE, rows that break a unique, NOT NULL or CHECK rule are skipped instead of
    // failing the whole statement. Example: 10 candidates and 7 changes give rowsLeftOut 3; the
    // value never falls below 0.
    if (candidates >= 0) result.rowsLeftOut = std::max<std::int64_t>(0, candidates - result.rowsAffected);
    exec(db, "RELEASE dao_execute");
  } catch (...) {
    sqlite3_exec(db, "ROLLBACK TO dao_execute; RELEASE dao_execute", nullptr, nullptr, nullptr);
    throw;
  }
  return result;
}

ExecResult Database::executeInto(const std::string& targetPath, const std::string& alias, const std::string& sql,
                                 const std::vector<Value>& params) {
  sqlite3* db = live().db();
  requireFile(targetPath);
  std::string canon = canonical(targetPath);
  // The database's own file needs no attaching.
  if (canon == impl_->canonicalPath) return execute(sql, params);
  Connection& conn = *impl_->conn;
  // An alias kept from earlier in the running transaction may be reused only for the same file;
  // for another file it is refused until the transaction ends.
  for (const auto& a : conn.attachments) {
    if (lower(a.alias) != lower(alias)) continue;
    if (a.canonicalPath == canon) return execute(sql, params);  // attached earlier in this transaction
    fail(err::FileInUse, "Could not attach '" + targetPath + "' as " + alias + ": the name is in use until the transaction ends.");
  }
  // A file that another connection of this process writes in a transaction is locked to
  // this one until that transaction ends: say so at once instead of waiting for it.
  if (auto it = connections().find(canon); it != connections().end())
    if (auto other = it->second.lock(); other && other->transactionDepth > 0)
      fail(err::Locked, "Could not update '" + targetPath + "'; it is locked by a transaction in progress (run the "
                        "statement on that database instead).");
  // The target is opened like any other shared open: refused while another process holds it.
  Database target = Workspace::defaultWorkspace().openDatabase(targetPath);
  // Runs on every way out after the target is open. A failed ATTACH just closes the target. A
  // DETACH that works closes it too. A DETACH refused while a transaction runs moves the target
  // into the connection's kept files until the outermost commit or rollback.
  struct Detach {
    Connection& conn;
    std::string alias;
    std::string canon;
    Database target;
    bool attached = false;
    ~Detach() {
      if (attached &&
          sqlite3_exec(conn.db, ("DETACH DATABASE " + quoteIdent(alias)).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK &&
          conn.transactionDepth > 0) {
        conn.attachments.push_back({alias, canon, target});
        return;
      }
      target.close();
    }
  } detach{conn, alias, canon, target};
  {
    // The path is bound as a parameter and the alias quoted. The ATTACH counts as a write, so
    // cached rows are read again.
    Stmt st(db, "ATTACH DATABASE ? AS " + quoteIdent(alias));
    st.bindText(1, canon);
    st.step();
    // Set only after the step succeeded, so a failed attach never tries to detach.
    detach.attached = true;
  }
  return execute(sql, params);
}

void Database::beginTrans() {
  auto& d = live();
  int depth = d.conn->transactionDepth;
  // The first level uses BEGIN IMMEDIATE, taking the write lock at once, so another process's
  // write lock shows up here and not at the first write. A deeper level is named by the depth
  // before this call: at depth 1 it is dao_trans_1.
  exec(d.db(), depth == 0 ? std::string("BEGIN IMMEDIATE") : "SAVEPOINT dao_trans_" + std::to_string(depth));
  d.conn->transactionDepth = depth + 1;
  // Recorded so that close can undo the levels this handle began.
  d.conn->levelOwners.push_back(&d);
}

void Database::commitTrans() {
  auto& d = live();
  int depth = d.conn->transactionDepth;
  if (depth == 0) return;
  // Any handle on the connection may end the innermost level, not only the one that began it.
  // RELEASE of dao_trans_(depth-1) merges that level into the one around it.
  exec(d.db(), depth == 1 ? std::string("COMMIT") : "RELEASE dao_trans_" + std::to_string(depth - 1));
  d.conn->transactionDepth = depth - 1;
  d.conn->levelOwners.pop_back();
  // Files kept attached for the transaction are detached only after the outermost COMMIT.
  if (depth == 1) detachKeptFiles(*d.conn);
}

void Database::rollback() {
  auto& d = live();
  int depth = d.conn->transactionDepth;
  if (depth == 0) return;
  if (depth == 1) {
    // Rolling back the outermost level ends every level, so all owners go and the kept files are
    // detached.
    exec(d.db(), "ROLLBACK");
    d.conn->transactionDepth = 0;
    d.conn->levelOwners.clear();
    detachKeptFiles(*d.conn);
    return;
  } else {
    std::string sp = "dao_trans_" + std::to_string(depth - 1);
    // ROLLBACK TO undoes the innermost level's work but keeps the savepoint, so RELEASE must
    // follow to remove it.
    exec(d.db(), "ROLLBACK TO " + sp + "; RELEASE " + sp);
  }
  d.conn->transactionDepth = depth - 1;
  d.conn->levelOwners.pop_back();
}

// The depth belongs to the shared connection, so this is true for every handle of the file while
// any of them runs a transaction.
bool Database::inTransaction() const { return isOpen() && impl_->conn->transactionDepth > 0; }

std::vector<std::string> Database::tableNames() const {
  // Tables come in creation (rowid) order, without the layer's own tables.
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

namespace {

struct FieldProps {
  // A field with no row in _dao_fields reads as allowing zero length, with attributes 0.
  bool allowZeroLength = true;
  int attributes = 0;
};

std::map<std::string, FieldProps> fieldProps(sqlite3* db, const std::string& table) {
  std::map<std::string, FieldProps> props;
  // Keyed by lower-case field name so tableColumns can look up any spelling; with no side table
  // the map is empty.
  if (!tableExists(db, kFieldPropsTable)) return props;
  Stmt st(db, std::string("SELECT fld, allow_zero_length, attributes FROM ") + kFieldPropsTable +
                  " WHERE tbl = ? COLLATE NOCASE");
  st.bindText(1, table);
  while (st.step()) props[lower(st.text(0))] = FieldProps{st.int64(1) != 0, static_cast<int>(st.int64(2))};
  return props;
}

void storeFieldProps(sqlite3* db, const std::string& table, const FieldDef& f) {
  // Only fields with a setting other than the defaults get a row, and the side table is made on
  // the first such field.
  if (f.allowZeroLength && f.attributes == 0) return;
  exec(db, std::string("CREATE TABLE IF NOT EXISTS ") + kFieldPropsTable +
               " (tbl TEXT COLLATE NOCASE, fld TEXT COLLATE NOCASE, allow_zero_length INTEGER, attributes INTEGER)");
  Stmt st(db, std::string("INSERT INTO ") + kFieldPropsTable + " VALUES (?, ?, ?, ?)");
  st.bindText(1, table);
  st.bindText(2, f.name);
  st.bind(3, Value::longValue(f.allowZeroLength ? 1 : 0));
  st.bind(4, Value::longValue(f.attributes));
  st.step();
}

void dropFieldProps(sqlite3* db, const std::string& table, const std::optional<std::string>& field) {
  if (!tableExists(db, kFieldPropsTable)) return;
  // With no field, every row for the table goes, as deleteTable needs.
  Stmt st(db, std::string("DELETE FROM ") + kFieldPropsTable + " WHERE tbl = ? COLLATE NOCASE" +
                  (field ? " AND fld = ? COLLATE NOCASE" : ""));
  st.bindText(1, table);
  if (field) st.bindText(2, *field);
  st.step();
}

Value parseDefault(const std::string& text) {
  // dflt_value is the SQL text of the default. A quoted string is unescaped, so 'it''s' gives
  // it's. Anything else is read as a number and comes back as a Double, with text that is not a
  // number giving 0.
  if (text.empty() || iequals(text, "NULL")) return Value();
  if (text.front() == '\'') {
    std::string s;
    // The loop stops before the closing quote, and a doubled quote adds one quote mark.
    for (size_t i = 1; i + 1 < text.size(); ++i) {
      s += text[i];
      if (text[i] == '\'' && text[i + 1] == '\'') ++i;
    }
    return Value::text(s);
  }
  return Value::dbl(std::strtod(text.c_str(), nullptr));
}

std::vector<Column> tableColumns(sqlite3* db, const std::string& table, std::vector<FieldDef>* defs) {
  auto props = fieldProps(db, table);
  Stmt st(db, "SELECT name, type, \"notnull\", dflt_value FROM pragma_table_info(?) ORDER BY cid");
  st.bindText(1, table);
  std::vector<Column> cols;
  while (st.step()) {
    Column c;
    c.name = st.text(0);
    // A type this layer does not write gives Text with size 0 in the definition.
    c.type = parseDeclType(st.text(1));
    FieldDef& f = c.def;
    f.name = c.name;
    f.type = c.type.known ? c.type.type : Type::Text;
    f.size = c.type.type == Type::Text ? c.type.size : 0;
    f.required = st.int64(2) != 0;
    if (st.type(3) != SQLITE_NULL) {
      Value d = parseDefault(st.text(3));
      // Drops the DEFAULT 0 that columnSql adds on its own to a non-required Boolean, so a field
      // defined without a default reads back without one.
      if (!(f.type == Type::Boolean && !f.required && d.isNumeric() && d.toDouble() == 0)) f.defaultValue = d;
    }
    if (auto it = props.find(lower(c.name)); it != props.end()) {
      f.allowZeroLength = it->second.allowZeroLength;
      f.attributes = it->second.attributes;
    }
    if (defs) defs->push_back(f);
    cols.push_back(std::move(c));
  }
  return cols;
}

std::vector<IndexDef> tableIndexes(sqlite3* db, const std::string& table) {
  std::vector<IndexDef> list;
  std::string prefix = table + kIndexSeparator;
  // Only indexes named "table~name" are listed, which leaves out SQLite's automatic indexes; the
  // list is then sorted by name without regard to case.
  Stmt st(db, "SELECT name, \"unique\" FROM pragma_index_list(?) ORDER BY seq DESC");
  st.bindText(1, table);
  std::vector<std::pair<std::string, bool>> names;
  while (st.step()) names.push_back({st.text(0), st.int64(1) != 0});
  for (auto& [physical, unique] : names) {
    if (!istartsWith(physical, prefix)) continue;
    IndexDef idx;
    idx.name = physical.substr(prefix.size());
    idx.unique = unique;
    Stmt info(db, "SELECT name FROM pragma_index_info(?) ORDER BY seqno");
    info.bindText(1, physical);
    while (info.step()) idx.fields.push_back(info.text(0));
    list.push_back(std::move(idx));
  }
  std::sort(list.begin(), list.end(), [](auto& a, auto& b) { return lower(a.name) < lower(b.name); });
  return list;
}

std::string requireTable(sqlite3* db, const std::string& table) {
  // Internal tables are never found. The stored spelling is returned so later SQL names the table
  // as the file does.
  auto stored = isOwnTable(table) ? std::nullopt : storedTableName(db, table);
  if (!stored) fail(err::ObjectNotFound, "Could not find table '" + table + "'.");
  return *stored;
}

std::optional<std::string> physicalIndexName(sqlite3* db, const std::string& table, const std::string& index) {
  for (auto& idx : tableIndexes(db, table))
    if (iequals(idx.name, index)) return table + kIndexSeparator + idx.name;
  return std::nullopt;
}

}  // namespace

TableDef Database::tableDef(const std::string& name) const {
  sqlite3* db = live().db();
  TableDef def;
  def.name = requireTable(db, name);
  tableColumns(db, def.name, &def.fields);
  def.indexes = tableIndexes(db, def.name);
  return def;
}

void Database::createTable(const std::string& name, const std::vector<FieldDef>& fields) {
  sqlite3* db = live().db();
  // Names beginning with '_' or sqlite_ are refused as internal.
  if (name.empty() || isOwnTable(name)) fail(err::Unexpected, "Invalid table name '" + name + "'.");
  if (tableExists(db, name)) fail(err::TableExists, "Table '" + name + "' already exists.");
  if (fields.empty()) fail(err::Unexpected, "A table needs at least one field.");
  std::string sql = "CREATE TABLE " + quoteIdent(name) + " (";
  for (size_t i = 0; i < fields.size(); ++i) sql += (i ? ", " : "") + columnSql(fields[i]);
  sql += ")";
  // The table and its field properties are made in one savepoint, so if storing the properties
  // fails the table goes too. Two fields with one name fail in CREATE TABLE and come back as
  // Unexpected.
  exec(db, "SAVEPOINT dao_ddl");
  try {
    exec(db, sql);
    for (auto& f : fields) storeFieldProps(db, name, f);
    exec(db, "RELEASE dao_ddl");
  } catch (...) {
    sqlite3_exec(db, "ROLLBACK TO dao_ddl; RELEASE dao_ddl", nullptr, nullptr, nullptr);
    throw;
  }
}

void Database::deleteTable(const std::string& name) {
  sqlite3* db = live().db();
  std::string table = requireTable(db, name);
  // Dropping a table in SQLite drops its indexes too; the field properties are removed after it.
  exec(db, "DROP TABLE " + quoteIdent(table));
  dropFieldProps(db, table, std::nullopt);
}

void Database::appendField(const std::string& tableName, const FieldDef& field) {
  sqlite3* db = live().db();
  std::string table = requireTable(db, tableName);
  auto cols = tableColumns(db, table);
  for (auto& c : cols)
    if (iequals(c.name, field.name)) fail(err::FieldExists, "Field '" + field.name + "' already exists in '" + table + "'.");
  if (field.name.empty()) fail(err::Unexpected, "A field needs a name.");
  // Existing rows would hold NULL in a required field, so this is refused with Required while the
  // table has any row.
  if (field.required && (!field.defaultValue || field.defaultValue->isNull())) {
    Stmt st(db, "SELECT 1 FROM " + quoteIdent(table) + " LIMIT 1");
    if (st.step()) fail(err::Required, "Field '" + field.name + "' cannot be required without a default value while the table holds rows.");
  }
  exec(db, "SAVEPOINT dao_ddl");
  try {
    exec(db, "ALTER TABLE " + quoteIdent(table) + " ADD COLUMN " + columnSql(field));
    storeFieldProps(db, table, field);
    exec(db, "RELEASE dao_ddl");
  } catch (...) {
    sqlite3_exec(db, "ROLLBACK TO dao_ddl; RELEASE dao_ddl", nullptr, nullptr, nullptr);
    throw;
  }
}

void Database::deleteField(const std::string& tableName, const std::string& fieldName) {
  sqlite3* db = live().db();
  std::string table = requireTable(db, tableName);
  std::optional<std::string> stored;
  auto cols = tableColumns(db, table);
  for (auto& c : cols)
    if (iequals(c.name, fieldName)) stored = c.name;
  if (!stored) fail(err::ItemNotFound, "Item '" + fieldName + "' not found in this collection.");
  // A field that any index uses is refused with FieldInIndex, and the only field of a table is
  // refused too.
  for (auto& idx : tableIndexes(db, table))
    for (auto& f : idx.fields)
      if (iequals(f, *stored)) fail(err::FieldInIndex, "Cannot delete field '" + *stored + "'; it is part of index '" + idx.name + "'.");
  if (cols.size() == 1) fail(err::Unexpected, "The last field of a table cannot be deleted.");
  exec(db, "SAVEPOINT dao_ddl");
  try {
    exec(db, "ALTER TABLE " + quoteIdent(table) + " DROP COLUMN " + quoteIdent(*stored));
    dropFieldProps(db, table, stored);
    exec(db, "RELEASE dao_ddl");
  } catch (...) {
    sqlite3_exec(db, "ROLLBACK TO dao_ddl; RELEASE dao_ddl", nullptr, nullptr, nullptr);
    throw;
  }
}

void Database::createIndex(const std::string& tableName, const IndexDef& index) {
  sqlite3* db = live().db();
  std::string table = requireTable(db, tableName);
  if (index.name.empty()) fail(err::Unexpected, "An index needs a name.");
  if (index.fields.empty()) fail(err::ItemNotFound, "An index needs at least one field.");
  // Names are compared without regard to case, so "ByName" and "byname" count as one index.
  if (physicalIndexName(db, table, index.name)) fail(3375, "Table '" + table + "' already has an index named '" + index.name + "'.");
  auto cols = tableColumns(db, table);
  std::string list;
  for (auto& f : index.fields) {
    auto it = std::find_if(cols.begin(), cols.end(), [&](auto& c) { return iequals(c.name, f); });
    if (it == cols.end()) fail(err::ItemNotFound, "Item '" + f + "' not found in this collection.");
    list += (list.empty() ? "" : ", ") + quoteIdent(it->name);
  }
  // A primary index is made UNIQUE as well; field names are written with their stored spelling.
  exec(db, std::string("CREATE ") + (index.unique || index.primary ? "UNIQUE " : "") + "INDEX " +
               quoteIdent(table + kIndexSeparator + index.name) + " ON " + quoteIdent(table) + " (" + list + ")");
}

void Database::deleteIndex(const std::string& tableName, const std::string& index) {
  sqlite3* db = live().db();
  std::string table = requireTable(db, tableName);
  auto physical = physicalIndexName(db, table, index);
  if (!physical) fail(err::ItemNotFound, "Item '" + index + "' not found in this collection.");
  exec(db, "DROP INDEX " + quoteIdent(*physical));
}

Recordset Database::openRecordset(const std::string& source, RecordsetType type, const std::vector<Value>& params) {
  auto& d = live();
  sqlite3* db = d.db();
  auto rs = std::make_shared<RecordsetImpl>();
  rs->dbImpl = impl_;
  auto scan = scanTopLevel(source);
  // A source whose first top-level word is SELECT or WITH is a query; anything else must name a
  // table, and for a table params are not used.
  bool isQuery = !scan.words.empty() && (scan.words[0].first == "SELECT" || scan.words[0].first == "WITH");
  if (!isQuery) {
    rs->type = RecordsetType::Table;
    rs->table = requireTable(db, source);
    rs->columns = tableColumns(db, rs->table);
    rs->takeOrder();
    rs->pos = 0;
  } else {
    // A query is never a table recordset; asking for Table gives Dynaset. Every row is read here,
    // with params bound, so later writes do not show in it.
    rs->type = type == RecordsetType::Table ? RecordsetType::Dynaset : type;
    Stmt st(db, source);
    st.bindAll(params);
    int n = st.columns();
    // Column types come from declared types, so computed columns are unknown and read by storage
    // class.
    for (int i = 0; i < n; ++i) rs->columns.push_back(Column{st.columnName(i), parseDeclType(st.declType(i)), {}});
    while (st.step()) {
      std::vector<Value> row;
      row.reserve(static_cast<size_t>(n));
      for (int i = 0; i < n; ++i) row.push_back(readColumn(st, i, rs->columns[static_cast<size_t>(i)].type));
      rs->rows.push_back(std::move(row));
    }
    // An empty result leaves pos 0 equal to size(), so eof() is true at once.
    rs->pos = 0;
  }
  // A table recordset starts on its first live row, or at EOF when none remains.
  if (rs->type == RecordsetType::Table) rs->pos = rs->live(0, 1);
  // Registered so that closing the database marks this recordset closed.
  d.recordsets.push_back(rs);
  return Recordset(rs);
}

// ------------------------------------------------------------------ recordset

bool Recordset::isOpen() const { return impl_ && impl_->open; }
void Recordset::close() {
  // Only flags the recordset; the database's list keeps its weak entry until the database closes.
  if (impl_) impl_->open = false;
}

RecordsetImpl& Recordset::live() const {
  if (!impl_) fail(err::ObjectClosed, "Object invalid or no longer set.");
  // db() is called only for its check: it throws when either the recordset or its database is
  // closed.
  impl_->db();  // raises when the recordset or its database is closed
  return *impl_;
}

void Recordset::setIndex(const std::string& indexName) {
  auto& r = live();
  if (r.type != RecordsetType::Table) fail(3251, "Operation is not supported for this type of object.");
  // An empty name goes back to row-id order.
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
  // The pending edit is dropped and the order taken again, so rows others added now appear; the
  // position goes to the first live row.
  r.endEdit();
  r.takeOrder();
  r.pos = r.live(0, 1);
}

std::string Recordset::index() const { return live().indexName; }

void Recordset::seek(const std::string& comparison, const std::vector<Value>& keys) {
  auto& r = live();
  if (r.type != RecordsetType::Table) fail(3251, "Operation is not supported for this type of object.");
  if (r.indexFields.empty()) fail(3019, "Operation invalid without a current index.");
  // The keys match a leading part of the index's fields, at least one and no more than it has.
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
  // Comparisons with < or <= search backwards for the last qualifying row in index order; =, > and
  // >= take the first. Example: on index (Last, First), key "smith" with ">=" finds the first row
  // whose Last is Smith or later, ignoring case through NOCASE.
  bool backwards = comparison[0] == '<';
  // With several keys a row-value comparison is used: (a, b) >= (?, ?) compares a first and b only
  // on a tie.
  std::string where = keys.size() == 1 ? lhs + " " + comparison + " " + rhs
                                       : "(" + lhs + ") " + comparison + " (" + rhs + ")";
  std::string sql = "SELECT rowid FROM " + quoteIdent(r.table) + " WHERE " + where + " ORDER BY " +
                    (backwards ? orderDesc + "rowid DESC" : order + "rowid") + " LIMIT 1";
  std::int64_t found = 0;
  bool hit;
  {
    Stmt st(r.db(), sql);
    st.bindAll(keys);
    hit = st.step();
    if (hit) found = st.int64(0);
  }
  r.endEdit();
  r.takeOrder();
  r.noMatch = !hit;
  if (!hit) {
    // No match leaves the recordset at EOF, with noMatch true.
    r.pos = r.size();
    return;
  }
  // The row found is located in the order taken just after the search.
  auto it = std::find(r.order.begin(), r.order.end(), found);
  r.pos = static_cast<long>(it - r.order.begin());
}

bool Recordset::noMatch() const { return live().noMatch; }

void Recordset::moveFirst() {
  auto& r = live();
  r.endEdit();
  long p = r.live(0, 1);
  // An empty recordset, or one whose rows were all deleted, is left at EOF before the error is
  // thrown.
  if (p >= r.size()) {
    r.pos = r.size();
    fail(err::NoCurrentRecord, "No current record.");
  }
  r.pos = p;
}

void Recordset::moveLast() {
  auto& r = live();
  r.endEdit();
  // Starts from size() - 1, which is -1 for an empty recordset.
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
  // Stepping past the last live row leaves pos at size(), the EOF position; movePrevious past the
  // first leaves it at -1.
  r.pos = r.live(r.pos + 1, 1);
}

void Recordset::movePrevious() {
  auto& r = live();
  r.endEdit();
  if (r.pos < 0) fail(err::NoCurrentRecord, "No current record.");
  r.pos = r.live(r.pos - 1, -1);
}

bool Recordset::eof() const {
  auto& r = live();
  // Also true when every row from pos on has been deleted.
  return r.pos >= r.size() || r.live(r.pos, 1) >= r.size();
}

bool Recordset::bof() const {
  auto& r = live();
  // An empty recordset is at BOF as well as at EOF.
  return r.pos < 0 || r.size() == 0 || r.live(r.pos, -1) < 0;
}

std::int64_t Recordset::recordCount() const {
  auto& r = live();
  if (r.type != RecordsetType::Table) return static_cast<std::int64_t>(r.rows.size());
  // Tables count the rows in the file now, so rows added elsewhere count before they join the
  // walk; queries count the rows read at open.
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

Value Recordset::field(const std::string& name) const {
  auto& r = live();
  int i = r.columnIndex(name);
  if (i < 0) fail(err::ItemNotFound, "Item '" + name + "' not found in this collection.");
  return field(i);
}

Value Recordset::field(int i) const {
  auto& r = live();
  if (i < 0 || i >= static_cast<int>(r.columns.size())) fail(err::ItemNotFound, "Item not found in this collection.");
  // During an edit a pending value wins. In AddNew a field not yet set shows its default, with a
  // Boolean shown as false unless its default is true. In Edit, unset fields fall through to the
  // stored row.
  if (r.mode != RecordsetImpl::Mode::None) {
    if (auto it = r.pending.find(i); it != r.pending.end()) return it->second;
    if (r.mode == RecordsetImpl::Mode::Add) {
      auto& def = r.columns[static_cast<size_t>(i)].def;
      if (def.type == Type::Boolean) return Value::boolean(def.defaultValue && def.defaultValue->toBool());
      return def.defaultValue.value_or(Value());
    }
  }
  r.requireCurrent();
  // Query rows come from the snapshot taken at open.
  if (r.type != RecordsetType::Table) return r.rows[static_cast<size_t>(r.pos)][static_cast<size_t>(i)];
  // The current row is read whole once and kept until the position moves or this
  // process writes to any database.
  sqlite3* db = r.db();
  std::int64_t rowid = r.order[static_cast<size_t>(r.pos)];
  std::uint64_t changes = writeGeneration();
  if (!r.cached || r.cachedRowid != rowid || r.cachedChanges != changes) {
    std::string cols;
    for (size_t c = 0; c < r.columns.size(); ++c) cols += (c ? ", " : "") + quoteIdent(r.columns[c].name);
    Stmt st(db, "SELECT " + cols + " FROM " + quoteIdent(r.table) + " WHERE rowid = ?");
    st.bind(1, Value::longValue(rowid));
    // The cache is marked invalid before the read, so a failed read never leaves stale values
    // marked valid.
    r.cached = false;
    if (!st.step()) fail(3167, "Record is deleted.");
    r.cachedRow.clear();
    for (size_t c = 0; c < r.columns.size(); ++c) r.cachedRow.push_back(readColumn(st, static_cast<int>(c), r.columns[c].type));
    r.cached = true;
    r.cachedRowid = rowid;
    r.cachedChanges = changes;
  }
  return r.cachedRow[static_cast<size_t>(i)];
}

namespace {

// Converts a value for a field, with the checks the engine makes on assignment.
Value coerce(const Column& c, const Value& v) {
  const FieldDef& f = c.def;
  // Null clears any field except a Boolean, which becomes false.
  if (v.isNull()) return f.type == Type::Boolean ? Value::boolean(false) : Value();
  switch (f.type) {
    case Type::Text:
    case Type::Memo: {
      // Any value becomes text for Text and Memo fields, numbers through formatNumber, so 1.5 is
      // stored as "1.5".
      std::string s = v.toString();
      if (f.type == Type::Text) {
        int size = f.size > 0 ? f.size : 255;
        // Characters, not bytes: count the UTF-8 lead bytes.
        long chars = std::count_if(s.begin(), s.end(), [](char ch) { return (static_cast<unsigned char>(ch) & 0xC0) != 0x80; });
        if (chars > size)
          fail(err::FieldTooSmall, "The field '" + f.name + "' is too small to accept the amount of data you attempted to add.");
      }
      if (s.empty() && !f.allowZeroLength) fail(err::ZeroLength, "Field '" + f.name + "' cannot be a zero-length string.");
      return Value::text(s);
    }
    case Type::Boolean:
      return Value::boolean(v.toBool());
    default:
      break;
  }
  if (v.isText()) {
    std::string s = v.toString();
    // Blank text in a number or date field gives Null rather than 0.
    if (s.find_first_not_of(" \t") == std::string::npos) return Value();  // an empty entry clears a number or date
  }
  double d;
  try {
    d = v.toDouble();
  } catch (const Error&) {
    fail(err::TypeConversion, "Data type conversion error in field '" + f.name + "'.");
  }
  switch (f.type) {
    case Type::Integer: {
      // Rounds half to even before the range test: 32767.4 gives 32767, while 32767.5 rounds to
      // 32768 and overflows.
      double r = std::nearbyint(d);
      if (r < -32768 || r > 32767) fail(err::NumericOverflow, "Numeric field overflow in field '" + f.name + "'.");
      return Value::integer(static_cast<int>(r));
    }
    case Type::Long: {
      double r = std::nearbyint(d);
      if (r < -2147483648.0 || r > 2147483647.0) fail(err::NumericOverflow, "Numeric field overflow in field '" + f.name + "'.");
      return Value::longValue(static_cast<std::int64_t>(r));
    }
    case Type::Date:
      // Dates are kept as their serial day number, so any number is accepted.
      return Value::date(d);
    default:
      return Value::dbl(d);
  }
}

}  // namespace

void Recordset::setField(const std::string& name, const Value& v) {
  auto& r = live();
  if (r.type != RecordsetType::Table) fail(err::ReadOnly, "Cannot update. Database or object is read-only.");
  if (r.mode == RecordsetImpl::Mode::None) fail(err::UpdateWithoutEdit, "Update or CancelUpdate without AddNew or Edit.");
  int i = r.columnIndex(name);
  if (i < 0) fail(err::ItemNotFound, "Item '" + name + "' not found in this collection.");
  // The value is converted when it is set, so a bad value fails at assignment and pending holds
  // only converted values.
  r.pending[i] = coerce(r.columns[static_cast<size_t>(i)], v);
}

void Recordset::addNew() {
  auto& r = live();
  if (r.type != RecordsetType::Table) fail(err::ReadOnly, "Cannot update. Database or object is read-only.");
  // The position is unchanged, and field() shows defaults until values are set.
  r.pending.clear();
  r.mode = RecordsetImpl::Mode::Add;
}

void Recordset::edit() {
  auto& r = live();
  if (r.type != RecordsetType::Table) fail(err::ReadOnly, "Cannot update. Database or object is read-only.");
  r.requireCurrent();
  // The row is checked in the file, so an edit of a row deleted by someone else fails at once.
  if (!r.rowExists(r.pos)) fail(3167, "Record is deleted.");
  r.pending.clear();
  r.mode = RecordsetImpl::Mode::Edit;
}

void Recordset::update() {
  auto& r = live();
  if (r.mode == RecordsetImpl::Mode::None) fail(err::UpdateWithoutEdit, "Update or CancelUpdate without AddNew or Edit.");
  sqlite3* db = r.db();
  for (auto& [i, v] : r.pending) {
    const auto& def = r.columns[static_cast<size_t>(i)].def;
    // A pending Null in a required field is refused before any SQL runs.
    if (def.required && v.isNull()) fail(err::Required, "The field '" + def.name + "' cannot contain a Null value.");
  }
  if (r.mode == RecordsetImpl::Mode::Add) {
    for (size_t i = 0; i < r.columns.size(); ++i) {
      const auto& def = r.columns[i].def;
      // In AddNew, a required field left unset with no default is refused here rather than by the
      // NOT NULL constraint.
      if (def.required && !r.pending.count(static_cast<int>(i)) && (!def.defaultValue || def.defaultValue->isNull()))
        fail(err::Required, "The field '" + def.name + "' cannot contain a Null value.");
    }
    std::string cols, marks;
    std::vector<Value> vals;
    for (auto& [i, v] : r.pending) {
      cols += (cols.empty() ? "" : ", ") + quoteIdent(r.columns[static_cast<size_t>(i)].name);
      marks += marks.empty() ? "?" : ", ?";
      vals.push_back(v);
    }
    // Only the fields set are named, and the rest take their column defaults; with none set the
    // row is inserted with DEFAULT VALUES.
    std::string sql = cols.empty() ? "INSERT INTO " + quoteIdent(r.table) + " DEFAULT VALUES"
                                   : "INSERT INTO " + quoteIdent(r.table) + " (" + cols + ") VALUES (" + marks + ")";
    Stmt st(db, sql);
    st.bindAll(vals);
    st.step();
    // The new row goes to the end of the walk whatever the index, and the position stays where it
    // was.
    r.order.push_back(sqlite3_last_insert_rowid(db));
  } else {
    // An Edit with nothing set writes nothing and only ends the edit.
    if (!r.pending.empty()) {
      std::string sets;
      std::vector<Value> vals;
      for (auto& [i, v] : r.pending) {
        sets += (sets.empty() ? "" : ", ") + quoteIdent(r.columns[static_cast<size_t>(i)].name) + " = ?";
        vals.push_back(v);
      }
      vals.push_back(Value::longValue(r.order[static_cast<size_t>(r.pos)]));
      Stmt st(db, "UPDATE " + quoteIdent(r.table) + " SET " + sets + " WHERE rowid = ?");
      st.bindAll(vals);
      st.step();
      // No row changed means the row has been deleted since the edit began.
      if (sqlite3_changes(db) == 0) fail(3167, "Record is deleted.");
    }
  }
  // The edit ends only on success; when the write throws, the pending values stay, so they can be
  // corrected or cancelled.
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
  Stmt st(r.db(), "DELETE FROM " + quoteIdent(r.table) + " WHERE rowid = ?");
  st.bind(1, Value::longValue(r.order[static_cast<size_t>(r.pos)]));
  // The position stays on the deleted row: field() on it fails as deleted, and later moves skip it
  // through live().
  st.step();
  if (sqlite3_changes(r.db()) == 0) fail(3167, "Record is deleted.");
}

}  // namespace dao
