// The default workspace: the process's connections to files, and the opens, creates and
// closes of databases.
#include "dao/internal.h"


#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>
#include <string>
#include <string_view>

namespace dao {

using namespace detail;

namespace detail {

namespace {

std::map<std::string, std::weak_ptr<Connection>>& connections() {
  static std::map<std::string, std::weak_ptr<Connection>> c;
  return c;
}

// The connection `c` is not yet the layer's: its own wait is passed.
void checkReadable(Connection& c) {
  const int rc = pastOtherCommits(c.db, [&c](bool) { return execWaiting(c.db, "SELECT count(*) FROM sqlite_master"); }, &c);
  if (rc != SQLITE_OK) failSqlite(c.db, rc, "open");
}

std::vector<std::weak_ptr<DatabaseImpl>>& workspaceDatabases() {
  static std::vector<std::weak_ptr<DatabaseImpl>> list;
  return list;
}

}  // namespace

// ------------------------------------------------------------------ connections

std::shared_ptr<Connection> existingConnection(const std::string& canonicalPath) {
  auto& map = connections();
  auto it = map.find(canonicalPath);
  return it == map.end() ? nullptr : it->second.lock();
}

std::shared_ptr<Connection> connectionOfHandle(sqlite3* db) {
  for (const auto& [canonicalPath, weak] : connections())
    if (auto c = weak.lock(); c && c->db == db) return c;
  return nullptr;
}

std::string fileReadAs(const std::string& readPath) {
  for (const auto& [canonicalPath, weak] : connections())
    if (auto c = weak.lock(); c && c->readPath == readPath) return canonicalPath;
  return readPath;
}

void secureConnection(sqlite3* db) {
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  registerCarriedFunctions(db);
  countRowsWritten(db);
}

void disableTriggers(sqlite3* db) {
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
}

void orderUnknownCollationsByBytes(sqlite3* db) {
  static constexpr auto bytesOrder = [](void*, int n1, const void* a, int n2, const void* b) {
    const int c = std::memcmp(a, b, static_cast<std::size_t>(std::min(n1, n2)));
    return c != 0 ? c : n1 - n2;
  };
  sqlite3_collation_needed(db, nullptr, [](void*, sqlite3* needing, int encoding, const char* name) {
    sqlite3_create_collation(needing, name, encoding, nullptr, bytesOrder);
  });
}

bool standInForUnknownFunction(sqlite3* db, const std::string& message) {
  static constexpr std::string_view kWords[] = {"no such function: ", "unknown function: "};
  static constexpr auto standIn = [](sqlite3_context* context, int, sqlite3_value**) { sqlite3_result_null(context); };
  for (const std::string_view words : kWords) {
    const std::size_t at = message.find(words);
    if (at == std::string::npos) continue;
    std::string name = message.substr(at + words.size());
    if (const std::size_t end = name.find('('); end != std::string::npos) name.erase(end);
    return !name.empty() && sqlite3_create_function_v2(db, name.c_str(), -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                                       standIn, nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  return false;
}

std::string readOnlyUri(const std::string& canonicalPath, bool immutable) {
  static const char* hex = "0123456789ABCDEF";
  std::string uri = "file:";
  for (unsigned char ch : canonicalPath) {
    if (ascii::isAlnum(static_cast<char>(ch)) || ch == '/' || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      uri += static_cast<char>(ch);
    } else {
      uri += '%';
      uri += hex[ch >> 4];
      uri += hex[ch & 15];
    }
  }
  return uri + (immutable ? "?mode=ro&immutable=1" : "?mode=ro");
}

std::shared_ptr<Connection> sharedConnection(const std::string& canonicalPath, ConnectionKind kind,
                                             PrivateCopy privateCopy, bool pinned) {
  auto& map = connections();
  if (auto it = map.find(canonicalPath); it != map.end()) {
    if (auto existing = it->second.lock()) return existing;
  }
  auto c = std::make_shared<Connection>();
  c->canonicalPath = canonicalPath;
  const bool copied = !privateCopy.path.empty();
  c->kind = copied ? ConnectionKind::ReadWrite : kind;
  c->readPath = copied ? privateCopy.path : canonicalPath;
  c->privateFolder = privateCopy.folder;
  c->privateFolderHold = std::move(privateCopy.hold);
  const std::string& file = c->readPath;
  const bool readOnly = c->kind == ConnectionKind::ReadOnly || c->kind == ConnectionKind::Immutable;
  int rc;
  if (readOnly) {
    rc = sqlite3_open_v2(readOnlyUri(file, c->kind == ConnectionKind::Immutable).c_str(), &c->db,
                         SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI, engineFileSystem());
  } else {
    // URIs are allowed so that a source can be attached read-only (Database::attach).
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI |
                      (c->kind == ConnectionKind::Create ? SQLITE_OPEN_CREATE : 0);
    rc = sqlite3_open_v2(file.c_str(), &c->db, flags, engineFileSystem());
    if (rc != SQLITE_OK && c->kind != ConnectionKind::Create && (rc & 0xff) == SQLITE_READONLY) {
      sqlite3_close_v2(c->db);
      c->db = nullptr;
      rc = sqlite3_open_v2(file.c_str(), &c->db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, engineFileSystem());
    }
  }
  if (rc != SQLITE_OK) failSqlite(c->db, rc, "open");
  // The private copy becomes an ordinary file: its journal is played back, or its -wal
  // goes into it, as the layer's files keep the rollback journal.
  if (copied) exec(c->db, "PRAGMA journal_mode = DELETE");
  installWaitHandler(*c);
  sqlite3_extended_result_codes(c->db, 1);
  secureConnection(c->db);
  if (pinned && !copied) {
    // Nobody else is kept out by a hold: the read transaction, begun here and kept until
    // the connection closes, keeps every writer from committing meanwhile.
    exec(c->db, "BEGIN");
    c->pinnedRead = true;
  }
  checkReadable(*c);
  map[canonicalPath] = c;
  return c;
}

}  // namespace detail

Connection::~Connection() {
  if (db) sqlite3_close_v2(db);
  if (!privateFolder.empty()) {
    std::error_code ignored;  // at worst left for the next run's tidy-up
    std::filesystem::remove_all(privateFolder, ignored);
  }
}

namespace detail {

void registerDatabase(const std::shared_ptr<DatabaseImpl>& impl) {
  auto& list = workspaceDatabases();
  list.erase(std::remove_if(list.begin(), list.end(), [](auto& w) { return w.expired() || !w.lock()->open; }),
             list.end());
  list.push_back(impl);
}

}  // namespace detail

void DatabaseImpl::close() {
  if (!open) return;
  for (auto& w : recordsets)
    if (auto r = w.lock()) {
      r->open = false;
      r->release();
    }
  recordsets.clear();
  if (conn && conn->depth() > 0) {
    // Levels begun through this handle and left open are undone, with the levels begun
    // inside them; levels that other handles began before them stay.
    auto& levels = conn->levels;
    auto first = std::find_if(levels.begin(), levels.end(), [&](std::uint64_t level) {
      return std::find(ownLevels.begin(), ownLevels.end(), level) != ownLevels.end();
    });
    if (first != levels.end()) {
      const int depth = static_cast<int>(first - levels.begin());
      if (depth == 0) {  // as rollbackLevel ends the outermost level
        sqlite3_exec(conn->db, "ROLLBACK", nullptr, nullptr, nullptr);
      } else {
        const std::string sp = "dao_trans_" + std::to_string(depth);
        sqlite3_exec(conn->db, ("ROLLBACK TO " + sp + "; RELEASE " + sp).c_str(), nullptr, nullptr, nullptr);
      }
      levels.erase(first, levels.end());
      if (levels.empty()) conn->transactionEnded();
      ++writeGeneration();  // rows other handles keep may have been undone
    }
  }
  ownLevels.clear();
  open = false;
  conn.reset();
  if (held) releaseHold(canonicalPath, exclusive);
}

// ------------------------------------------------------------------ workspace

Workspace& Workspace::defaultWorkspace() {
  static Workspace ws;
  return ws;
}

Database Workspace::createDatabase(const std::string& path, const std::string& locale, Durability durability) {
  if (!folderExists(path)) fail(err::InvalidPath, "'" + path + "' is not a valid path.");
  if (fileExists(path)) fail(err::DatabaseExists, "Database '" + path + "' already exists.");
  std::string canon = canonical(path);
  // A connection still open on this name belongs to a file removed under it: the new file
  // must not be mistaken for it, and its rows written where nobody will find them.
  if (existingConnection(canon))
    fail(err::FileInUse, "Could not create '" + path + "'; a file of that name that was removed is still open.");
  auto impl = std::make_shared<DatabaseImpl>();
  impl->path = path;
  impl->canonicalPath = canon;
  acquireHold(canon, false);
  try {
    impl->conn = sharedConnection(canon, ConnectionKind::Create);
  } catch (...) {
    releaseHold(canon, false);
    throw;
  }
  impl->open = true;  // from here a failure lets go of the hold when the handle goes
  Database db(impl);
  sqlite3* h = impl->conn->db;
  if (durability == Durability::Scratch) exec(h, "PRAGMA synchronous = OFF");
  Transaction format(db);
  exec(h, std::string("CREATE TABLE ") + kInfoTable + " (name TEXT, value TEXT)");
  exec(h, std::string("INSERT INTO ") + kInfoTable + " VALUES ('format', '1')");
  if (auto pwd = passwordIn(locale)) {
    exec(h, std::string("CREATE TABLE ") + kSecurityTable + " (hash TEXT)");
    Stmt st(h, std::string("INSERT INTO ") + kSecurityTable + " VALUES (?)");
    st.bindText(1, hashPassword(*pwd));
    st.step();
  }
  format.commit();
  clearDamageNote(canon);  // a note left by a file of this name before does not concern this one
  registerDatabase(impl);
  return db;
}

namespace {

// An open's failure names the file it was given, so that a handler can say which database
// another program holds.
template <class Open>
Database naming(const std::string& path, Open&& open) {
  try {
    return open();
  } catch (const Error& e) {
    if (!e.path().empty()) throw;
    throw Error(e.number(), e.description(), path);
  }
}

}  // namespace

Database Workspace::openDatabase(const std::string& path, const OpenOptions& options) {
  return naming(path, [&] {
    requireFile(path);
    requireSqliteHeader(path);
    std::string canon = canonical(path);
    bool exclusive = options.mode == OpenMode::Exclusive;
    const bool foreign = options.mode == OpenMode::Source || options.mode == OpenMode::Foreign;
    const SourceRead read = options.mode == OpenMode::Source ? sourceReadOf(canon) : SourceRead{};
    auto impl = std::make_shared<DatabaseImpl>();
    impl->path = path;
    impl->canonicalPath = canon;
    impl->exclusive = exclusive;
    impl->held = read.hold;
    if (read.hold) acquireHold(canon, exclusive);
    try {
      // A source is read from a private copy where something beside it needs recovery,
      // unless the process reads it already; folders of such copies that earlier runs
      // left are removed.
      const bool fresh = options.mode == OpenMode::Source && !existingConnection(canon);
      if (fresh) removeLeftPrivateFolders();
      impl->conn = sharedConnection(canon, read.kind, read.privateCopy ? privateCopyOf(canon) : PrivateCopy{}, read.pinned);
      if (foreign) disableTriggers(impl->conn->db);
      checkPassword(impl->conn->db, options.connect);
    } catch (...) {
      impl->conn.reset();
      if (read.hold) releaseHold(canon, exclusive);
      throw;
    }
    impl->open = true;
    registerDatabase(impl);
    return Database(impl);
  });
}

void Workspace::close() {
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

}  // namespace dao
