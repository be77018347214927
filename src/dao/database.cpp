// A database handle: statements, statements into a second file, and transactions.
#include "dao/internal.h"

#include <algorithm>
#include <optional>
#include <string>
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
  if (impl_) impl_->close();
}

void Database::checkIntegrity() {
  sqlite3* db = live().db();
  int rc;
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
  exec(db, "SAVEPOINT dao_execute");
  try {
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
  if (canon == impl_->canonicalPath) return execute(sql, params);
  // The target is opened like any other shared open: refused while another process holds it.
  Database target = Workspace::defaultWorkspace().openDatabase(targetPath);
  struct Detach {
    sqlite3* db;
    std::string alias;
    Database target;
    bool attached = false;
    ~Detach() {
      if (attached) sqlite3_exec(db, ("DETACH DATABASE " + quoteIdent(alias)).c_str(), nullptr, nullptr, nullptr);
      target.close();
    }
  } detach{db, alias, target};
  {
    Stmt st(db, "ATTACH DATABASE ? AS " + quoteIdent(alias));
    st.bindText(1, canon);
    st.step();
    detach.attached = true;
  }
  return execute(sql, params);
}

void Database::beginTrans() {
  auto& d = live();
  int depth = d.conn->transactionDepth;
  exec(d.db(), depth == 0 ? std::string("BEGIN IMMEDIATE") : "SAVEPOINT dao_trans_" + std::to_string(depth));
  d.conn->transactionDepth = depth + 1;
  d.ownTransaction = true;
}

void Database::commitTrans() {
  auto& d = live();
  int depth = d.conn->transactionDepth;
  if (depth == 0) return;
  exec(d.db(), depth == 1 ? std::string("COMMIT") : "RELEASE dao_trans_" + std::to_string(depth - 1));
  d.conn->transactionDepth = depth - 1;
  d.ownTransaction = d.conn->transactionDepth > 0;
}

void Database::rollback() {
  auto& d = live();
  int depth = d.conn->transactionDepth;
  if (depth == 0) return;
  if (depth == 1) {
    exec(d.db(), "ROLLBACK");
  } else {
    std::string sp = "dao_trans_" + std::to_string(depth - 1);
    exec(d.db(), "ROLLBACK TO " + sp + "; RELEASE " + sp);
  }
  d.conn->transactionDepth = depth - 1;
  d.ownTransaction = d.conn->transactionDepth > 0;
}

bool Database::inTransaction() const { return isOpen() && impl_->conn->transactionDepth > 0; }

}  // namespace dao
