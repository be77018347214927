// A database: an open file, its statements, transactions, attachments and table
// definitions, and the watch over its commits.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dao/recordset.h"
#include "dao/table_def.h"
#include "dao/value.h"

namespace dao {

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

  // The check a start runs: it finds a file shorter than its header says and a header
  // that does not hold together (an open has already read the list of tables and rolled
  // back a hot journal), and reads the header of every record on the tables' leaves (no
  // value, no overflow page): a record a stray byte changed that the engine reads without
  // a word, other than written (more values than the table has fields, a value its field
  // never holds, types that do not fill the record), is damage, noted beside the file. At
  // 100,000 clients that reading takes about 0.1 s where the system holds the file's pages
  // and 0.3 s from the disk. The whole file is read, its indexes against their tables,
  // only when the layer met damage in this file before and noted it beside the file. 3343
  // when damage is found. With `whole`, the whole file is read (checkIntegrity, its
  // records' headers included) whether or not damage was noted.
  void checkForDamage(bool whole = false);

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
  // Removes the property; nothing for a name never set. A write as setProperty is.
  void removeProperty(const std::string& name);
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

}  // namespace dao
