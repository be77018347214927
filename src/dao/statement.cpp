// Names, quoting, the mapping of SQLite failures to the engine's numbers, and the
// statement class every other file of the layer runs SQL through.
#include "dao/internal.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstdlib>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

namespace dao {

namespace detail {

namespace {

std::string quoted(const std::string& s, char quote) {
  std::string out(1, quote);
  for (char c : s) {
    if (c == quote) out += quote;
    out += c;
  }
  out += quote;
  return out;
}

// A statement that needs a collation neither SQLite nor this program knows (one of the
// program that made the file): a sound file refused, named with the collation in the
// program's words, never damage. The file is the one whose quick check needs it too.
void failIfUnknownCollation(sqlite3* db, const std::string& message) {
  static constexpr std::string_view kNoSuchCollation = "no such collation sequence: ";
  const std::size_t at = message.find(kNoSuchCollation);
  if (at == std::string::npos) return;
  const std::string name = message.substr(at + kNoSuchCollation.size());
  const std::string file = damagedFileOf(db);
  throw Error(err::NotSupportedForObject,
              "'" + file + "' orders a field by a collation \"" + name +
                  "\" that this program does not know (one of the program that made the file). It was left as it is.",
              file);
}

// What the engine says of a statement that met what another program's file holds and no
// connection of this program reads (a view in the place of a table, a table without row
// ids, a function of that program, a definition calling a function run only for trusted
// files, a file in UTF-16 beside this program's): a sound file refused, in the program's
// words naming the file, the engine's after them. Nothing where no file holds such a
// thing (the statement's own fault, which stays the engine's failure).
void failIfOfAnotherProgram(sqlite3* db, const std::string& message) {
  auto refuse = [&](const std::string& file, const std::string& what, bool engineWords = true) {
    if (file.empty()) return;
    throw Error(err::NotSupportedForObject,
                "'" + file + "' " + what + (engineWords ? " (" + message + ")" : "") + ". It was left as it is.", file);
  };
  auto between = [&](std::string_view before, std::string_view after) -> std::optional<std::string> {
    const std::size_t at = message.find(before);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t from = at + before.size(), to = message.find(after, from);
    return message.substr(from, to == std::string::npos ? std::string::npos : to - from);
  };
  if (message.find("unsafe use of ") != std::string::npos) {
    const std::string file = damagedFileOf(db);
    refuse(file, "defines an index, check or computed field that calls a function this program does not run for a "
                 "file it did not make");
  }
  if (const auto view = between("access to view \"", "\" prohibited"))
    refuse(fileDefining(db, "type = 'view' AND name = ? COLLATE NOCASE", *view),
           "holds a view " + *view + " where this program reads a table of that name; it runs no view of a file", false);
  for (const auto* words : {"unknown function: ", "no such function: "})
    if (auto function = between(words, "()")) {
      refuse(fileDefining(db, "sql LIKE ?", "%" + *function + "(%"),
             "defines an index, check or computed field that calls " + *function +
                 "(), a function of the program that made it, which this program does not have");
    }
  if (const auto column = between("no such column: ", "\n")) {
    // A row id asked of a table that has none, or a field a file attached under its
    // name lacks.
    const std::size_t dot = column->find('.');
    // Qualified by the name of an attached file, or by a table's.
    std::string schema = dot == std::string::npos ? std::string() : column->substr(0, dot);
    const std::string name = dot == std::string::npos ? *column : column->substr(dot + 1);
    if (!schema.empty() && !sqlite3_db_filename(db, schema.c_str())) schema.clear();
    if (iequals(name, "rowid") || iequals(name, "_rowid_") || iequals(name, "oid")) {
      std::vector<std::string> tables;
      const std::string file = fileDefining(db, "type = 'table' AND sql LIKE '%WITHOUT ROWID%'", {}, schema, &tables);
      std::string named;
      for (const std::string& t : tables) named += (named.empty() ? "" : ", ") + t;
      refuse(file, std::string(tables.size() == 1 ? "holds a table without row ids, " : "holds tables without row ids, ") +
                       named + ", which only the program that made it reads",
             false);
    }
    if (!schema.empty())
      refuse(fileReadAs(sqlite3_db_filename(db, schema.c_str())), "has no field " + name + ", which this program reads");
  }
  if (message.find("attached databases must use the same text encoding") != std::string::npos) {
    int rc = SQLITE_OK;
    if (!iequals(pragmaAnswer(db, "PRAGMA main.encoding", rc), "UTF-8") && rc == SQLITE_OK)
      if (const char* main = sqlite3_db_filename(db, "main"))
        refuse(fileReadAs(main), "stores its text in UTF-16, and this program's databases in UTF-8: no other file can "
                                 "be read beside it");
  }
}

// Where a write refused for want of space was refused: of the connection's files and the
// temporary folder (where the engine keeps what a statement sorts or spills), the one on
// the disk with the least room, main first among equals. Empty when none can be looked at.
std::string placeOfFullDisk(sqlite3* db) {
  std::string place;
  unsigned long long least = ~0ull;
  const auto weigh = [&](const std::string& folder, const std::string& named) {
    struct statvfs vfs {};
    if (::statvfs(folder.c_str(), &vfs) != 0) return;
    const unsigned long long room = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
    if (room < least) least = room, place = named;
  };
  for (int i = 0; db; ++i) {
    const char* schema = sqlite3_db_name(db, i);
    if (!schema) break;
    const char* file = sqlite3_db_filename(db, schema);
    if (!file || !*file) continue;
    const std::string read = fileReadAs(file);
    const std::size_t slash = read.rfind('/');
    weigh(slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : read.substr(0, slash), read);
  }
  const char* temporary = std::getenv("TMPDIR");
  const std::string folder = temporary && *temporary ? temporary : "/tmp";
  weigh(folder, folder);
  return place;
}

}  // namespace

std::string quoteIdent(const std::string& name) { return quoted(name, '"'); }
std::string quoteText(const std::string& s) { return quoted(s, '\''); }

bool isOwnTable(const std::string& name) { return !name.empty() && (name[0] == '_' || istartsWith(name, "sqlite_")); }

[[noreturn]] void fail(int number, const std::string& description) { throw Error(number, description); }

int causeOfFailedCall(int rc, int sys) {
  const int primary = rc & 0xff;
  if (primary == SQLITE_FULL || sys == ENOSPC || sys == EDQUOT || sys == EFBIG) return err::DiskFull;
  if (primary != SQLITE_CANTOPEN && primary != SQLITE_IOERR) return 0;
  if (sys == EACCES || sys == EPERM || sys == EROFS) return err::NoPermission;
  if (primary == SQLITE_IOERR) return err::DiskOrNetworkError;
  // An open: one the drive or network failed is no file that is not there.
  return failedOnTheWay(sys) ? err::DiskOrNetworkError : err::FileNotFound;
}

bool failedOnTheWay(int e) {
  switch (e) {
    case EIO: case ETIMEDOUT: case ESTALE: case EREMOTEIO: case ENOLINK: case ENOMEDIUM: case EHOSTDOWN:
    case EHOSTUNREACH: case ENETDOWN: case ENETUNREACH: case ENETRESET: case ECONNRESET: case ECONNABORTED:
    case ECONNREFUSED:
      return true;
    default:
      return false;
  }
}

[[noreturn]] void failSqlite(sqlite3* db, int rc, const std::string& context) {
  failIfWaitGivenUp(db);  // whatever the statement then met, it met it because the wait was given up
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int primary = rc & 0xff;
  // The system's own cause: the call on a file the layer's file system saw fail on this
  // thread, else what the engine kept. A write refused for want of space can come back as
  // an I/O error, and an open the drive failed as a file the engine could not open.
  const FailedCall call = takeFailedCall();
  const int sys = call.error != 0 ? call.error : db ? sqlite3_system_errno(db) : 0;
  const int cause = causeOfFailedCall(rc, sys);
  if (cause == err::DiskFull)
    throw Error(err::DiskFull,
                "Not enough space on disk (" + msg + "). The change was not written: the database is as it was before it.",
                placeOfFullDisk(db));
  if (rc == SQLITE_READONLY_DIRECTORY)
    fail(err::NoPermission, "The folder of the database cannot be written: no permission to make files in it (" + msg +
                                ").");
  if (cause == err::NoPermission)
    fail(err::NoPermission, "The file or its folder cannot be written: no permission, or read-only (" + msg + ").");
  if (cause == err::DiskOrNetworkError) {
    const std::string file = call.error != 0 ? call.file : std::string();
    fail(err::DiskOrNetworkError,
         "Disk or network error" + (file.empty() ? std::string() : ": '" + file + "' could not be read or written") + " (" +
             msg + (sys != 0 ? ": " + systemErrorText(sys) : std::string()) + ").");
  }
  switch (primary) {
    case SQLITE_IOERR:
      fail(err::DiskOrNetworkError, "Disk or network error (" + msg + ").");
    case SQLITE_CORRUPT: {
      // A definition that calls a function the engine runs only for trusted files (an
      // index, check or computed field of another program) is the engine refusing a sound
      // file, not damage.
      if (msg.find("unsafe use of ") != std::string::npos) failIfOfAnotherProgram(db, msg);
      // A read that failed in the middle of a page walk is reported as damage too: the
      // file's pages are read again, and only damage they show is told as damage. A write
      // transaction is rolled back first: the failed statement may have left its change
      // half made in it (the engine undoes only the statements it journals), which no
      // commit may save and which the second reading would take for damage of the file.
      if (db && sqlite3_txn_state(db, nullptr) == SQLITE_TXN_WRITE) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      const PagesMet met = pagesMet(db, true);
      if (met.check.state != PageCheck::Damaged) failRead(met.file, met.check);
      noteDamageOf(met.file);
      throw Error(err::NotADatabase, "Unrecognized database format: the database is damaged (" + msg + ").", met.file);
    }
    case SQLITE_NOTADB: {
      const char* file = db ? sqlite3_db_filename(db, "main") : nullptr;
      throw Error(err::NotADatabase, "Unrecognized database format (" + msg + ").", file ? fileReadAs(file) : "");
    }
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      fail(err::Locked, "Could not update; currently locked (" + msg + ").");
    case SQLITE_CONSTRAINT:
      if ((rc & 0xffff) == SQLITE_CONSTRAINT_NOTNULL) fail(err::Required, "A value is required: " + msg + ".");
      if ((rc & 0xffff) == SQLITE_CONSTRAINT_UNIQUE || (rc & 0xffff) == SQLITE_CONSTRAINT_PRIMARYKEY)
        fail(err::DuplicateKey, "The changes were not successful because they would create duplicate values (" + msg + ").");
      fail(err::TypeConversion, "The value does not fit the field (" + msg + ").");
    case SQLITE_MISMATCH:
      // Also what carried_value raises for a value its field refuses.
      fail(err::TypeConversion, "Data type conversion error (" + msg + ").");
    case SQLITE_READONLY:
      fail(err::ReadOnly, "Cannot update. Database or object is read-only (" + msg + ").");
    case SQLITE_PERM:
    case SQLITE_AUTH:
      fail(err::NoPermission, "The file or its folder cannot be written: no permission (" + msg + ").");
    case SQLITE_CANTOPEN:
      fail(err::FileNotFound, "Could not find file (" + msg + ").");
    case SQLITE_ERROR:
      failIfOfAnotherProgram(db, msg);
      // A table that a file attached under its name lacks: told naming the file.
      if (const std::size_t at = msg.find("no such table: "); at != std::string::npos) {
        const std::string named = msg.substr(at + 15);
        const std::size_t dot = named.find('.');
        const std::string schema = dot == std::string::npos ? std::string() : named.substr(0, dot);
        const char* file = schema.empty() || iequals(schema, "main") ? nullptr : sqlite3_db_filename(db, schema.c_str());
        if (file && *file)
          throw Error(err::ObjectNotFound,
                      "'" + fileReadAs(file) + "' has no table " + named.substr(dot + 1) +
                          ", which this program reads. It was left as it is.",
                      fileReadAs(file));
      }
      if (msg.find("no such table") != std::string::npos) fail(err::ObjectNotFound, "Could not find object: " + msg + ".");
      if (msg.find("no such column") != std::string::npos) fail(err::ItemNotFound, "Item not found: " + msg + ".");
      if (msg.find("syntax error") != std::string::npos) fail(err::SyntaxError, "Syntax error: " + msg + ".");
      failIfUnknownCollation(db, msg);
      break;
    default:
      break;
  }
  fail(err::Unexpected, context + ": " + msg);
}

// The write generation (see internal.h).
std::uint64_t& writeGeneration() {
  static std::uint64_t generation = 0;
  return generation;
}

namespace {

// A statement prepared past other programs' commits (a prepare that reads the file's list
// of tables meets them as a step does).
int prepareWaiting(sqlite3* db, const std::string& sql, sqlite3_stmt** stmt) {
  return pastOtherCommits(db, [&](bool) { return sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), stmt, nullptr); });
}

}  // namespace

Stmt::Stmt(sqlite3* db, const std::string& sql) : db_(db) {
  int rc = prepareWaiting(db, sql, &stmt_);
  if (rc != SQLITE_OK) failSqlite(db, rc, "prepare");
}

std::optional<Stmt> Stmt::tryPrepare(sqlite3* db, const std::string& sql) {
  Stmt st;
  st.db_ = db;
  if (prepareWaiting(db, sql, &st.stmt_) != SQLITE_OK) return std::nullopt;
  return st;
}

Stmt::~Stmt() { sqlite3_finalize(stmt_); }

void Stmt::bind(int i, const Value& v) {
  int rc = SQLITE_OK;
  switch (v.kind()) {
    case Value::Kind::Null:
      rc = sqlite3_bind_null(stmt_, i);
      break;
    case Value::Kind::Text: {
      // SQLite takes its own copy; the value's text is not copied on the way.
      const std::string_view s = v.textView();
      rc = v.isBlob() ? sqlite3_bind_blob64(stmt_, i, s.data(), s.size(), SQLITE_TRANSIENT)
                      : sqlite3_bind_text64(stmt_, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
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

void Stmt::bindAll(const std::vector<Value>& params, int first) {
  for (size_t i = 0; i < params.size(); ++i) bind(static_cast<int>(i) + first, params[i]);
}

void Stmt::bindInt64(int i, std::int64_t v) {
  int rc = sqlite3_bind_int64(stmt_, i, v);
  if (rc != SQLITE_OK) failSqlite(db_, rc, "bind");
}

void Stmt::bindColumnOf(int i, const Stmt& from, int column) {
  // Text and blobs are bound where `from` holds them, not copied (a huge value would be
  // held twice): `from` stays on its row until this statement has stepped.
  sqlite3_stmt* row = from.stmt_;
  int rc = SQLITE_OK;
  switch (sqlite3_column_type(row, column)) {
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
      rc = text ? sqlite3_bind_text64(stmt_, i, text, static_cast<sqlite3_uint64>(sqlite3_column_bytes(row, column)),
                                      SQLITE_STATIC, SQLITE_UTF8)
                : SQLITE_NOMEM;
      break;
    }
    case SQLITE_BLOB: {
      const void* bytes = sqlite3_column_blob(row, column);
      const int size = sqlite3_column_bytes(row, column);
      rc = size == 0 ? sqlite3_bind_zeroblob(stmt_, i, 0)
           : bytes   ? sqlite3_bind_blob64(stmt_, i, bytes, static_cast<sqlite3_uint64>(size), SQLITE_STATIC)
                     : SQLITE_NOMEM;
      break;
    }
    default: rc = sqlite3_bind_value(stmt_, i, sqlite3_column_value(row, column)); break;
  }
  if (rc != SQLITE_OK) failSqlite(db_, rc, "bind");
}

void Stmt::bindStored(int i, const StoredValue& v) {
  int rc = SQLITE_OK;
  switch (v.cls) {
    case StoredValue::Class::Null: rc = sqlite3_bind_null(stmt_, i); break;
    case StoredValue::Class::Integer: rc = sqlite3_bind_int64(stmt_, i, v.integer); break;
    case StoredValue::Class::Real: rc = sqlite3_bind_double(stmt_, i, v.real); break;
    case StoredValue::Class::Text:
      rc = sqlite3_bind_text64(stmt_, i, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    case StoredValue::Class::Blob:
      rc = sqlite3_bind_blob64(stmt_, i, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT);
      break;
  }
  if (rc != SQLITE_OK) failSqlite(db_, rc, "bind");
}

bool Stmt::step() {
  int rc = tryStep();
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  failSqlite(db_, rc, "step");
}

int Stmt::tryStep() {
  if (!sqlite3_stmt_readonly(stmt_)) ++writeGeneration();
  beginWaitingCall(db_);
  const int rc = pastOtherCommits(db_, [this](bool again) {
    if (again) sqlite3_reset(stmt_);
    return sqlite3_step(stmt_);
  });
  if (rc == SQLITE_ROW) countRowsRead(1);
  return settleWait(db_, rc);
}

void Stmt::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::string Stmt::declType(int i) const {
  const char* t = sqlite3_column_decltype(stmt_, i);
  return t ? t : "";
}

std::string Stmt::text(int i) const {
  const unsigned char* t = sqlite3_column_text(stmt_, i);
  return t ? std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(stmt_, i)) : std::string();
}

void exec(sqlite3* db, const std::string& sql) {
  ++writeGeneration();
  int rc = execWaiting(db, sql.c_str());
  if (rc != SQLITE_OK) failSqlite(db, rc, "execute");
}

std::string pragmaAnswer(sqlite3* db, const char* pragma, int& rc) {
  std::string result;
  auto collect = [](void* out, int, char** vals, char**) {
    if (vals[0]) *static_cast<std::string*>(out) += vals[0];
    return 0;
  };
  rc = execWaiting(db, pragma, collect, &result);
  return result;
}

SqlScan scanTopLevel(const std::string& sql) {
  SqlScan scan;
  int depth = 0;
  size_t i = 0, n = sql.size();
  while (i < n) {
    char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      char q = c;
      ++i;
      while (i < n) {
        if (sql[i] == q) {
          if (i + 1 < n && sql[i + 1] == q) { i += 2; continue; }
          break;
        }
        ++i;
      }
      ++i;
    } else if (c == '[') {
      while (i < n && sql[i] != ']') ++i;
      ++i;
    } else if (c == '(') {
      ++depth;
      ++i;
    } else if (c == ')') {
      --depth;
      ++i;
    } else if (ascii::isAlpha(c) || c == '_') {
      size_t start = i;
      while (i < n && (ascii::isAlnum(sql[i]) || sql[i] == '_')) ++i;
      if (depth == 0) {
        scan.words.push_back({ascii::upper(sql.substr(start, i - start)), start});
      }
    } else {
      ++i;
    }
  }
  return scan;
}

}  // namespace detail

}  // namespace dao
