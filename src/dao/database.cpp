// A database handle: statements, statements into a second file, and transactions.
#include "dao/internal.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dao {

using namespace detail;

sqlite3* DatabaseImpl::db() const {
  if (!open) fail(err::ObjectClosed, "Object invalid or no longer set.");
  return conn->db;
}

bool Database::isOpen() const { return impl_ && impl_->open; }
std::string Database::path() const { return impl_ ? impl_->path : std::string(); }
void Database::close() {
  if (!impl_ || !impl_->open) return;
  impl_->close();
}

namespace {

// A record whose header a stray byte changed reads without an error, other than written,
// and the engine's check does not look at it: the records' headers are read
// (recordsAsWritten), in one read transaction, so that no other program's commit changes
// the pages under the reading (its lock waited for as every statement waits).
bool recordsReadAsWritten(sqlite3* db, const std::string& canonicalPath) {
  const bool own = sqlite3_get_autocommit(db) != 0;
  if (own) exec(db, "BEGIN");
  struct EndRead {
    sqlite3* db;
    bool own;
    ~EndRead() {
      if (own) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
  } endRead{db, own};
  if (const int rc = execWaiting(db, "SELECT 1 FROM sqlite_master LIMIT 1"); rc != SQLITE_OK) failSqlite(db, rc, "check");
  return recordsAsWritten(db, canonicalPath);
}

}  // namespace

void Database::checkIntegrity(bool indexesToo) {
  sqlite3* db = live().db();
  // On a connection that may write, the engine's check also tests every row against the
  // table's CHECKs: a value that breaks one is a value, not damage of the file's pages
  // (those who read the file name such a value). The CHECKs are left out of the check, and
  // taken up again once it is told (after the engine's message is read).
  int rc;
  struct ChecksIgnored {
    sqlite3* db;
    bool already;
    ~ChecksIgnored() {
      if (!already) sqlite3_exec(db, "PRAGMA ignore_check_constraints = 0", nullptr, nullptr, nullptr);
    }
  } ignored{db, pragmaAnswer(db, "PRAGMA ignore_check_constraints", rc) == "1"};
  if (!ignored.already) exec(db, "PRAGMA ignore_check_constraints = 1");
  const PageCheck check = checkPages(db, "main", indexesToo);
  // A check kept from the file (another process holds it, the wait was given up) is told
  // as that; a read that failed as a read that failed.
  const int primary = check.rc & 0xff;
  if (check.rc != SQLITE_OK && primary != SQLITE_IOERR && primary != SQLITE_CORRUPT && primary != SQLITE_NOTADB)
    failSqlite(db, check.rc, "check");
  if (check.state == PageCheck::Unread) failRead(impl_->path, check);
  if (check.state == PageCheck::Damaged || !recordsReadAsWritten(db, impl_->canonicalPath)) {
    noteDamageOf(impl_->canonicalPath);
    throw Error(err::NotADatabase, "Unrecognized database format: the file '" + impl_->path + "' is damaged.", impl_->path);
  }
  clearDamageNote(impl_->canonicalPath);
}

void Database::checkForDamage(bool whole) {
  DatabaseImpl& d = live();
  checkHeaderAndSize(d.canonicalPath);
  // Damage a statement met: what the statement's own check found (checkPages with indexes).
  const bool noted = fileExists(damageMarkerOf(d.canonicalPath));
  if (noted || whole) return checkIntegrity(noted);
  if (!recordsReadAsWritten(d.db(), d.canonicalPath)) {
    noteDamageOf(d.canonicalPath);
    throw Error(err::NotADatabase, "Unrecognized database format: the file '" + d.path + "' is damaged.", d.path);
  }
}

int Database::userVersion() const {
  Stmt st(live().db(), "PRAGMA user_version");
  return st.step() ? static_cast<int>(st.int64(0)) : 0;
}

void Database::setUserVersion(int version) {
  DatabaseImpl& d = live();
  // A pragma takes no bound value; the number is formatted here, never taken as text.
  exec(d.db(), "PRAGMA user_version = " + std::to_string(version));
  if (d.conn->depth() > 0) d.conn->versionSet = true;
  ++writeGeneration();
}

std::optional<std::string> Database::property(const std::string& name) const {
  sqlite3* db = live().db();
  if (!tableExists(db, kPropertiesTable)) return std::nullopt;
  Stmt st(db, std::string("SELECT value FROM ") + kPropertiesTable + " WHERE name = ? COLLATE NOCASE ORDER BY rowid DESC");
  st.bindText(1, name);
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

std::vector<std::pair<std::string, std::string>> Database::properties() const {
  sqlite3* db = live().db();
  std::vector<std::pair<std::string, std::string>> all;
  if (!tableExists(db, kPropertiesTable)) return all;
  Stmt st(db, std::string("SELECT name, value FROM ") + kPropertiesTable + " ORDER BY rowid");
  while (st.step()) all.emplace_back(st.text(0), st.text(1));
  return all;
}

void Database::setProperty(const std::string& name, const std::string& value) {
  sqlite3* db = live().db();
  Transaction change(*this, false);
  exec(db, std::string("CREATE TABLE IF NOT EXISTS ") + kPropertiesTable + " (name TEXT, value TEXT)");
  detail::putNamedValue(db, kPropertiesTable, name, value);
  change.commit();
  ++writeGeneration();
}

void Database::removeProperty(const std::string& name) {
  sqlite3* db = live().db();
  if (!tableExists(db, kPropertiesTable)) return;
  Stmt drop(db, std::string("DELETE FROM ") + kPropertiesTable + " WHERE name = ? COLLATE NOCASE");
  drop.bindText(1, name);
  drop.step();
  ++writeGeneration();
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
  rewritten = sql;
  if (scan.words.empty()) return std::nullopt;
  const auto& first = scan.words[0];
  if (first.first == "INSERT" && scan.words.size() > 1 && scan.words[1].first == "INTO") {
    rewritten = sql.substr(0, first.second) + "INSERT OR IGNORE" + sql.substr(first.second + 6);
    for (size_t i = 2; i < scan.words.size(); ++i) {
      if (scan.words[i].first == "SELECT") return "SELECT count(*) FROM (" + sql.substr(scan.words[i].second) + ")";
      if (scan.words[i].first == "VALUES") return "SELECT 1";
    }
    return std::nullopt;
  }
  if (first.first == "UPDATE" && scan.words.size() > 1 && scan.words[1].first != "OR") {
    rewritten = sql.substr(0, first.second) + "UPDATE OR IGNORE" + sql.substr(first.second + 6);
    // The table is what stands between UPDATE and SET.
    size_t setPos = std::string::npos, wherePos = std::string::npos;
    for (size_t i = 1; i < scan.words.size(); ++i) {
      if (scan.words[i].first == "SET" && setPos == std::string::npos) setPos = scan.words[i].second;
      if (scan.words[i].first == "WHERE") wherePos = scan.words[i].second;
    }
    if (setPos == std::string::npos) return std::nullopt;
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
  // A statement writes all its rows or none; only the layer's own level of the
  // transaction, which locks the file once the statement writes.
  Transaction whole(*this, false);
  if (countSql) {
    // Most statements leave no row out: run as written first, so that the rows are read
    // once. A row that cannot be written refuses the statement as a whole (SQLite undoes
    // what it wrote); only then are the rows counted and the statement run again, leaving
    // such rows out. Any other failure is the statement's own.
    Stmt st(db, sql);
    st.bindAll(params);
    int rc;
    while ((rc = st.tryStep()) == SQLITE_ROW) {
    }
    if (rc == SQLITE_DONE) {
      result.rowsAffected = sqlite3_changes64(db);
      whole.commit();
      return result;
    }
    if ((rc & 0xff) != SQLITE_CONSTRAINT) failSqlite(db, rc, "step");
  }
  std::int64_t candidates = -1;
  if (countSql) {
    // The count statement uses the parameters of the statement's own SELECT/WHERE part.
    Stmt count(db, *countSql);
    int needed = count.parameterCount();
    int offset = static_cast<int>(params.size()) - needed;
    if (offset >= 0) {
      for (int i = 0; i < needed; ++i) count.bind(i + 1, params[static_cast<size_t>(offset + i)]);
      if (count.step()) candidates = count.int64(0);
    }
  }
  Stmt st(db, rewritten);
  st.bindAll(params);
  while (st.step()) {
  }
  result.rowsAffected = sqlite3_changes64(db);
  if (candidates >= 0) result.rowsLeftOut = std::max<std::int64_t>(0, candidates - result.rowsAffected);
  whole.commit();
  return result;
}

ExecResult Database::executeInto(const std::string& targetPath, const std::string& alias, const std::string& sql,
                                 const std::vector<Value>& params) {
  live();
  requireFile(targetPath);
  const std::string canon = canonical(targetPath);
  if (canon == impl_->canonicalPath) return execute(sql, params);
  // A file that another connection of this process writes in a transaction is locked to
  // this one until that transaction ends: say so at once instead of waiting for it.
  if (auto other = existingConnection(canon); other && other.get() != impl_->conn.get() && other->depth() > 0)
    fail(err::Locked, "Could not update '" + targetPath + "'; it is locked by a transaction in progress (run the "
                      "statement on that database instead).");
  // Inside a transaction the file may still be attached under the alias from an earlier
  // statement of it: the statement then runs on that attachment.
  {
    Stmt list(live().db(), "SELECT file FROM pragma_database_list WHERE name = ?");
    list.bindText(1, alias);
    if (list.step()) {
      if (canonical(list.text(0)) != canon)
        fail(err::FileInUse, "Could not attach '" + targetPath + "' as " + alias + ": the name is in use until the transaction ends.");
      return execute(sql, params);
    }
  }
  Attachment target = attach(targetPath, alias);
  return execute(sql, params);
}

Attachment Database::attach(const std::string& path, const std::string& alias, OpenMode mode) {
  sqlite3* db = live().db();
  requireFile(path);
  std::string canon = canonical(path);
  if (canon == impl_->canonicalPath) fail(err::InvalidArgument, "A database cannot be attached to itself.");
  if (impl_->conn->pinnedRead)
    fail(err::ReadOnly, "Could not attach '" + path + "' to '" + impl_->path + "', which is open only to be read.");
  const bool source = mode == OpenMode::Source;
  // The file is opened like any other open of its mode: refused while another process
  // holds it; a source is read where it lies.
  Database file = Workspace::defaultWorkspace().openDatabase(path, source ? OpenMode::Source : OpenMode::Shared);
  Stmt st(db, "ATTACH DATABASE ? AS " + quoteIdent(alias));
  if (source) {
    // Read-only, so that nothing writes it and none of its triggers can fire; its views
    // are not used on this connection either.
    // The file the source's own connection reads: a source in WAL mode is read from its private copy.
    st.bindText(1, readOnlyUri(file.impl_->conn->readPath, file.impl_->conn->kind == ConnectionKind::Immutable));
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
  } else {
    st.bindText(1, canon);
  }
  st.step();
  Attachment a;
  a.db_ = impl_;
  a.alias_ = alias;
  a.file_ = file.impl_;
  return a;
}

Attachment::Attachment(Attachment&& o) noexcept
    : db_(std::move(o.db_)), alias_(std::move(o.alias_)), file_(std::move(o.file_)) {}

Attachment& Attachment::operator=(Attachment&& o) noexcept {
  if (this != &o) {
    detach();
    db_ = std::move(o.db_);
    alias_ = std::move(o.alias_);
    file_ = std::move(o.file_);
  }
  return *this;
}

Attachment::~Attachment() { detach(); }

void Attachment::detach() {
  auto d = std::exchange(db_, nullptr);
  auto file = std::exchange(file_, nullptr);
  if (!d || !d->open || !d->conn) {
    if (file) file->close();
    return;
  }
  Connection& c = *d->conn;
  // Inside a transaction that has read or written the file SQLite refuses the detach
  // until the transaction ends.
  if (sqlite3_exec(c.db, ("DETACH DATABASE " + quoteIdent(alias_)).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK &&
      c.depth() > 0) {
    c.pendingDetaches.emplace_back(alias_, std::move(file));
    return;
  }
  if (file) file->close();
}

namespace detail {

void putNamedValue(sqlite3* h, const char* table, const std::string& name, const std::string& value) {
  Stmt drop(h, std::string("DELETE FROM ") + table + " WHERE name = ? COLLATE NOCASE");
  drop.bindText(1, name);
  drop.step();
  Stmt put(h, std::string("INSERT INTO ") + table + " (name, value) VALUES (?, ?)");
  put.bindText(1, name);
  put.bindText(2, value);
  put.step();
}

void Connection::transactionEnded() {
  if (depth() > 0) return;
  // The cache goes back to its everyday size, which lets go of the pages the transaction held.
  sqlite3_exec(db, kEverydayCache, nullptr, nullptr, nullptr);
  for (auto& [alias, file] : std::exchange(pendingDetaches, {})) {
    sqlite3_exec(db, ("DETACH DATABASE " + quoteIdent(alias)).c_str(), nullptr, nullptr, nullptr);
    if (file) file->close();
  }
}

}  // namespace detail

// ------------------------------------------------------------------ transactions

namespace {

std::string savepointAt(int depth) { return "dao_trans_" + std::to_string(depth); }

// The file's schema version as this connection sees it; nothing when it cannot be read.
std::optional<std::int64_t> schemaVersion(sqlite3* h) {
  sqlite3_stmt* st = nullptr;
  std::optional<std::int64_t> version;
  if (sqlite3_prepare_v2(h, "PRAGMA main.schema_version", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    version = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return version;
}

}  // namespace

std::uint64_t DatabaseImpl::beginLevel(bool immediate) {
  static std::uint64_t lastLevel = 0;
  sqlite3* h = db();
  Connection& c = *conn;
  if (c.depth() == 0) {
    c.waited = std::chrono::nanoseconds(0);  // the transaction's own allowance
    exec(h, kWriteCache);
    // A connection that keeps a read transaction nests its levels in it; one that only
    // reads takes no write lock.
    if (c.pinnedRead || c.kind == ConnectionKind::ReadOnly || c.kind == ConnectionKind::Immutable) immediate = false;
    exec(h, immediate ? std::string("BEGIN IMMEDIATE") : "SAVEPOINT " + savepointAt(0));
    c.immediateTransaction = immediate;
    c.changesAtBegin = sqlite3_total_changes64(h);
    c.versionSet = false;
    // The schema's version, which a change of the schema alone moves: taken where the
    // transaction already holds the file (its write lock, or the read a pinned source keeps).
    c.schemaAtBegin = immediate || c.pinnedRead ? schemaVersion(h) : std::nullopt;
  } else {
    exec(h, "SAVEPOINT " + savepointAt(c.depth()));
  }
  c.levels.push_back(++lastLevel);
  ownLevels.push_back(lastLevel);
  return lastLevel;
}

namespace {

constexpr const char* kCommitMark = "commit mark";

// Whether the outermost level's transaction has written anything to the file: rows, or the
// schema or the file's version number alone (which the engine's count of changed rows
// leaves out). A transaction begun with a savepoint locks the file for writing only once a
// statement writes.
bool transactionWrites(const Connection& c) {
  sqlite3* h = c.db;
  if (sqlite3_txn_state(h, "main") != SQLITE_TXN_WRITE) return false;
  if (sqlite3_total_changes64(h) != c.changesAtBegin || !c.schemaAtBegin || c.versionSet) return true;
  const std::optional<std::int64_t> now = schemaVersion(h);
  return !now || *now != *c.schemaAtBegin;
}

// The next commit mark: 64 random bits, or the next of a fixed sequence where a test set
// its seed (detail::commitMarkSeedForTesting).
std::uint64_t nextCommitMark() {
  if (std::optional<std::uint64_t>& seed = commitMarkSeedForTesting()) {
    std::uint64_t z = (*seed += 0x9E3779B97F4A7C15ULL);  // splitmix64
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  std::uint64_t n = 0;
  sqlite3_randomness(sizeof n, &n);
  return n;
}

// What a failed commit's transaction left in the file.
enum class Written { Yes, No, NotKnown };

// The mark of the outermost level's commit, written inside the transaction that writes the
// file: a number no other writer makes (random, and never the one the file held), so that
// the file holds it only when this transaction is in it. Nothing when the transaction
// writes nothing, or when the file has no _dao_info (a file the layer did not make).
std::optional<std::string> writeCommitMark(const Connection& c) {
  sqlite3* h = c.db;
  if (!transactionWrites(c) || !tableExists(h, kInfoTable)) return std::nullopt;
  std::string held;
  {
    Stmt read(h, std::string("SELECT value FROM ") + kInfoTable + " WHERE name = ? COLLATE NOCASE");
    read.bindText(1, kCommitMark);
    if (read.step()) held = read.text(0);
  }
  std::string mark;
  do mark = std::to_string(nextCommitMark());
  while (mark == held);
  detail::putNamedValue(h, kInfoTable, kCommitMark, mark);
  return mark;
}

// Whether the file holds the mark: read from the file once the transaction has ended. Not
// known when the file cannot be read (a lock call that fails, another program holding the
// file past the wait).
Written holdsCommitMark(sqlite3* h, const std::string& mark) {
  if (commitMarkReadForTesting()) commitMarkReadForTesting()();
  sqlite3_stmt* st = nullptr;
  const std::string sql = std::string("SELECT value FROM ") + kInfoTable + " WHERE name = ?";
  Written held = Written::NotKnown;
  beginWaitingCall(h);
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(st, 1, kCommitMark, -1, SQLITE_STATIC);
    const int rc = settleWait(h, sqlite3_step(st));
    if (rc == SQLITE_ROW) {
      const unsigned char* value = sqlite3_column_text(st, 0);
      held = value && mark == reinterpret_cast<const char*>(value) ? Written::Yes : Written::No;
    } else if (rc == SQLITE_DONE) {
      held = Written::No;
    }
  }
  sqlite3_finalize(st);
  beginWaitingCall(h);  // a wait given up here is told as the outcome, not by the next statement
  return held;
}

}  // namespace

namespace detail {

std::optional<std::uint64_t>& commitMarkSeedForTesting() {
  static std::optional<std::uint64_t> seed;
  return seed;
}

std::function<void()>& commitMarkReadForTesting() {
  static std::function<void()> hook;
  return hook;
}

}  // namespace detail

namespace {

CommitWatcher& commitWatcher() {
  static CommitWatcher watcher;
  return watcher;
}

void tellCommit(const std::string& path, CommitStage stage) {
  if (!commitWatcher()) return;
  try {
    commitWatcher()(path, stage);
  } catch (...) {
    // The watcher's failure is not the commit's.
  }
}

}  // namespace

CommitWatch::CommitWatch(CommitWatcher watcher) : before_(std::exchange(commitWatcher(), std::move(watcher))) {}
CommitWatch::~CommitWatch() { commitWatcher() = std::move(before_); }

void DatabaseImpl::commitLevel() {
  sqlite3* h = db();
  Connection& c = *conn;
  int depth = c.depth();
  if (depth == 0) return;
  // A commit may report an error after its change reached the file (a fault in what follows
  // the commit point): the mark read back tells whether the transaction is in the file.
  const bool writes = depth == 1 && transactionWrites(c);
  const std::optional<std::string> mark = writes ? writeCommitMark(c) : std::nullopt;
  if (writes) tellCommit(c.canonicalPath, CommitStage::Committing);
  try {
    exec(h, depth == 1 && c.immediateTransaction ? std::string("COMMIT") : "RELEASE " + savepointAt(depth - 1));
  } catch (const Error& e) {
    // A commit that left its transaction open did not happen (another program kept the
    // file busy): it is rolled back below. One that wrote nothing wrote nothing.
    if (writes && !sqlite3_get_autocommit(h)) tellCommit(c.canonicalPath, CommitStage::NotCommitted);
    if (!writes || !sqlite3_get_autocommit(h)) throw;
    const Written written = mark ? holdsCommitMark(h, *mark) : Written::NotKnown;
    if (written != Written::NotKnown) tellCommit(c.canonicalPath, written == Written::Yes ? CommitStage::Committed : CommitStage::NotCommitted);
    if (written == Written::No) throw;
    c.levels.pop_back();
    c.transactionEnded();
    ++writeGeneration();
    // The error's text must not say that nothing was written.
    std::string description = e.description();
    const std::string notWritten = " The change was not written: the database is as it was before it.";
    if (auto at = description.find(notWritten); at != std::string::npos) description.erase(at, notWritten.size());
    Error told(e.number(),
               description + (written == Written::Yes ? " The change was saved in the file all the same."
                              : mark                  ? " Whether the change was saved in the file could not be told."
                                                      : " Whether the change was saved in the file could not be told: the "
                                                        "file holds no mark of this program's saves to tell it by."),
               e.path().empty() ? path : e.path());
    written == Written::Yes ? told.setWrittenAnyway() : told.setSavedNotKnown(!mark);
    throw told;
  }
  c.levels.pop_back();
  c.transactionEnded();
  if (depth == 1) tellCommit(c.canonicalPath, CommitStage::Committed);
}

void DatabaseImpl::rollbackLevel() {
  sqlite3* h = db();
  Connection& c = *conn;
  int depth = c.depth();
  if (depth == 0) return;
  std::string sp = savepointAt(depth - 1);
  try {
    // The outermost level ends with a plain ROLLBACK however it began: releasing a savepoint
    // after rolling back to it still commits, which needs the file to itself, and would
    // leave the transaction open while another process reads the file.
    exec(h, depth == 1 ? std::string("ROLLBACK") : "ROLLBACK TO " + sp + "; RELEASE " + sp);
  } catch (const Error&) {
    // After some failures (a full disk, an I/O error) SQLite has already rolled the whole
    // transaction back: nothing is left to undo. A commit of an outer level still fails.
    if (!sqlite3_get_autocommit(h)) throw;
  }
  c.levels.pop_back();
  c.transactionEnded();
}

void Database::beginTrans() { live().beginLevel(true); }
void Database::commitTrans() { live().commitLevel(); }
void Database::rollback() { live().rollbackLevel(); }
bool Database::inTransaction() const { return isOpen() && impl_->conn->depth() > 0; }

Transaction::Transaction(Database& db) : Transaction(db, true) {}

Transaction::Transaction(Database& db, bool immediate) : db_(db.impl_) { level_ = db.live().beginLevel(immediate); }

Transaction::~Transaction() {
  try {
    rollback();
  } catch (...) {
    // Nothing can be reported from here; closing the database rolls back what is left.
  }
}

namespace {

// How many levels of the file's transaction lie at and inside `level`; 0 when it has ended.
int levelsFrom(const std::shared_ptr<DatabaseImpl>& d, std::uint64_t level) {
  if (level == 0 || !d || !d->open) return 0;
  const auto& levels = d->conn->levels;
  auto it = std::find(levels.begin(), levels.end(), level);
  return static_cast<int>(levels.end() - it);
}

}  // namespace

bool Transaction::active() const { return levelsFrom(db_, level_) > 0; }

void Transaction::commit() {
  if (!db_ || !db_->open) fail(err::ObjectClosed, "Object invalid or no longer set.");
  int n = levelsFrom(db_, level_);
  if (n == 0) {
    level_ = 0;
    fail(err::NoTransaction, "The transaction was already committed or rolled back; nothing was committed.");
  }
  for (; n > 0; --n) db_->commitLevel();  // a failed commit leaves the rest to the rollback
  level_ = 0;
}

void Transaction::rollback() {
  int n = levelsFrom(db_, level_);
  for (; n > 0; --n) db_->rollbackLevel();
  level_ = 0;
}

}  // namespace dao
