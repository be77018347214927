// Rebuilding a damaged database from what can still be read. Only data is copied: the
// definitions of the rebuilt tables come from the caller, or from the layer itself for its
// own tables, and a stored definition is used only for a table nobody else knows, and only
// when it is one plain CREATE TABLE.
#include "dao/repair/repair_internal.h"
#include "dao/content_digest.h"
#include "dao/own_names.h"
#include "dao/work_pulse.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace dao {

namespace fs = std::filesystem;
using namespace detail;
using namespace detail::repairing;

namespace {

// A file the repair could not read: raised before anything of it was changed.
[[noreturn]] void failUnreadable(const std::string& path) {
  fail(err::CannotRepair, "'" + path + "' could not be read; it was left unchanged.");
}

// Whether a table's b-tree holds a record of more values than the table has fields (a page
// of another table, which SQLite reads cut to the table's fields without a word), or
// records that fill another table's fields and not its own (a root page the list gives the
// wrong table).
bool holdsForeignRecords(sqlite3* db, PageReader* pages) {
  std::vector<SchemaEntry> entries;
  std::map<std::string, StoredShape> shapes;
  if (auto st = Stmt::tryPrepare(db, "SELECT name, rootpage FROM sqlite_master WHERE type = 'table'"))
    while (st->tryStep() == SQLITE_ROW) {
      SchemaEntry e{"table", st->text(0), st->text(0), "", st->int64(1)};
      if (auto shape = storedShape(db, e.name)) {
        shapes[lower(e.name)] = std::move(*shape);
        entries.push_back(std::move(e));
      }
    }
  for (auto& [name, holds] : treesByWhatTheyHold(pages, entries, shapes))
    if (holds.foreign || !holds.belongsTo.empty()) return true;
  return false;
}

// A scratch file the repair made itself (createFileBeside), removed when the repair ends
// unless it took the master's name. Empty until the file is made: nothing else is removed.
// A copy of a large master takes the file system a while to free: the pulse goes on.
struct RemoveOnFailure {
  std::string path;
  bool keep = false;
  ~RemoveOnFailure() {
    if (!keep && !path.empty()) WhilePulsing([this] { return ::unlink(path.c_str()); });
  }
};

// The engine's write lock on the file a repair rebuilds, taken before its first read and
// kept until the rebuilt file has taken its name. Another program's commit either went in
// before it, and is in the copy the repair reads, or waits for it; once the file has been
// renamed away the engine refuses that commit (SQLITE_READONLY_DBMOVED), so that none goes
// into the original the repair keeps. The lock keeps writers out, not readers: the
// process's own connections may still read.
class WriteLock {
 public:
  WriteLock(const std::string& canon, const std::string& path) {
    c_.canonicalPath = canon;
    const auto inUse = [&] {
      failIfWaitGivenUp(c_.db);
      fail(err::FileInUse, "Could not use '" + path + "'; file already in use.");
    };
    const auto busy = [](int rc) { return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED; };
    // Read-write, so that a hot journal left by an interrupted write is rolled back first.
    if (sqlite3_open_v2(canon.c_str(), &c_.db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) failUnreadable(path);
    sqlite3_extended_result_codes(c_.db, 1);
    secureConnection(c_.db);
    installWaitHandler(c_);
    // A file in WAL mode is returned to the rollback journal first, its log written into
    // it, which the engine does only once no other connection has it open: the copy is
    // then the whole file, and no log is left beside it.
    struct stat beside {};
    if (hasWalHeader(canon) || ::lstat((canon + "-wal").c_str(), &beside) == 0) {
      const int rc = returnToRollbackJournal(c_);
      if (busy(rc)) inUse();
      if (rc != SQLITE_OK) failUnreadable(path);
    }
    const int begun = execWaiting(c_.db, "BEGIN IMMEDIATE");
    if (begun == SQLITE_OK) return;
    if (busy(begun)) inUse();
    // A header the engine does not take (a page size it does not read, say), or a file
    // this account may only read: the lock is taken on the file itself, as far as it can
    // be. A shared lock alone still keeps every other program's commit out.
    sqlite3_exec(c_.db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_file* f = file();
    if (!f) failUnreadable(path);
    for (const int level : {SQLITE_LOCK_SHARED, SQLITE_LOCK_RESERVED})
      for (int count = 0;; ++count) {
        const int rc = f->pMethods->xLock(f, level);
        if (rc == SQLITE_OK) break;
        if (!busy(rc)) {
          if (level == SQLITE_LOCK_SHARED) failUnreadable(path);
          break;
        }
        if (!waitOnce(c_, count)) inUse();
      }
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  ~WriteLock() {
    if (c_.db) sqlite3_exec(c_.db, "ROLLBACK", nullptr, nullptr, nullptr);
  }

  // Copies the file whole, read through the lock's own handle (a second open and close of
  // the file would let the process's locks on it go), to a new file beside it, its name in
  // `to` once made: the digest of what it copied. A copy that cannot be made whole is
  // raised: 3026 where the disk is full, otherwise as a file that could not be read.
  std::string copyTo(std::string& to, const std::string& path) {
    const auto full = [&](int e) {
      if (e == ENOSPC || e == EDQUOT || e == EFBIG)
        fail(err::DiskFull, "Not enough space on disk to repair '" + path + "' (" + systemErrorText(e) + "); it was left unchanged.");
    };
    sqlite3_file* f = file();
    sqlite3_int64 size = 0;
    if (!f || f->pMethods->xFileSize(f, &size) != SQLITE_OK) failUnreadable(path);
    Descriptor out = createFileBeside(c_.canonicalPath, 0600, to);
    if (!out.isOpen()) full(errno);
    if (!out.isOpen()) failUnreadable(path);
    const PassResult pass = PassContent(
        [&](char* buffer, std::size_t count, std::int64_t offset) -> long long {
          const sqlite3_int64 n = std::min<sqlite3_int64>(static_cast<sqlite3_int64>(count), size - offset);
          if (n <= 0) return 0;
          try {
            return detail::readEngineFile(f, path, buffer, static_cast<std::size_t>(n), static_cast<std::uint64_t>(offset));
          } catch (const Error&) {
            return -1;
          }
        },
        out.get());
    const int closed = out.close();
    full(pass.writeErrno);
    full(closed);
    if (!pass.ok() || closed != 0 || pass.bytes != size) failUnreadable(path);
    return pass.digest;
  }

 private:
  sqlite3_file* file() {
    sqlite3_file* f = nullptr;
    if (sqlite3_file_control(c_.db, "main", SQLITE_FCNTL_FILE_POINTER, &f) != SQLITE_OK || !f || !f->pMethods) return nullptr;
    return f;
  }

  Connection c_;
};

// Which table a root page's b-tree belongs to, decided by what its records fit: where the
// list gives a table the root of another (the records fill none of its fields and another
// table's), the table is given the root its records fit. A table whose root was moved, and
// one whose b-tree holds pages of another table, are read from their pages by the
// program's definition: SQLite would read them by the list as it is. The names of those
// tables (lower-case); `schemaDamaged` is set where a root was moved.
std::set<std::string> rootsByWhatTheyHold(PageReader* reader, std::vector<SchemaEntry>& schema, const KnownTables& known,
                                          bool& schemaDamaged) {
  std::set<std::string> fromPages;
  std::map<std::string, StoredShape> shapes;
  OwnConnection scratch = openOwn(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  for (auto& e : schema) {
    if (e.type != "table" || !scratch) continue;
    std::optional<TableDef> def;
    auto own = ownTableSql(e.name);
    if (!own && !(def = known(e.name))) continue;
    if (auto made = Stmt::tryPrepare(scratch.get(), own ? *own : createTableSql(e.name, def->fields)); made && made->tryStep() == SQLITE_DONE)
      if (auto shape = storedShape(scratch.get(), e.name)) shapes[lower(e.name)] = std::move(*shape);
  }
  std::map<std::string, std::int64_t> rootOf;  // the roots whose records fit another table
  auto listedRoot = [&](const std::string& name) -> std::int64_t {
    for (auto& e : schema)
      if (e.type == "table" && lower(e.name) == name) return e.rootPage;
    return 0;
  };
  const auto held = treesByWhatTheyHold(reader, schema, shapes);
  for (auto& [name, holds] : held) {
    if (holds.foreign) fromPages.insert(name);
    if (holds.belongsTo.empty() || holds.belongsTo == name) continue;
    rootOf[holds.belongsTo] = listedRoot(name);
    fromPages.insert(name);
  }
  // Records that fill the fields of several tables alike go to the one of them whose own
  // listed root another table's records were found to fill.
  for (auto& [name, holds] : held) {
    if (!holds.belongsTo.empty() || holds.fits.size() < 2) continue;
    std::vector<std::string> lost;
    for (auto& candidate : holds.fits)
      if (!rootOf.count(candidate) &&
          std::any_of(rootOf.begin(), rootOf.end(), [&](auto& r) { return r.second == listedRoot(candidate); }))
        lost.push_back(candidate);
    if (lost.size() != 1) continue;
    rootOf[lost.front()] = listedRoot(name);
    fromPages.insert(name);
  }
  // A swap whose other b-tree tells nothing (no records, or records that fit the table
  // whose root was taken alike): the table whose listed root another table took is given
  // the one listed root no table took.
  std::vector<std::string> robbed;
  std::vector<std::pair<std::string, std::int64_t>> left;
  for (auto& e : schema) {
    if (e.type != "table") continue;
    const std::string name = lower(e.name);
    const bool taken = std::any_of(rootOf.begin(), rootOf.end(), [&](auto& r) { return r.first != name && r.second == e.rootPage; });
    if (!rootOf.count(name) && taken) robbed.push_back(name);
    if (rootOf.count(name) && rootOf[name] != e.rootPage && !taken) left.emplace_back(name, e.rootPage);
  }
  if (robbed.size() == 1 && left.size() == 1) {
    auto h = held.find(left.front().first);
    if (h != held.end() && (h->second.records == 0 ||
                            std::find(h->second.fits.begin(), h->second.fits.end(), robbed.front()) != h->second.fits.end())) {
      rootOf[robbed.front()] = left.front().second;
      fromPages.insert(robbed.front());
    }
  }
  for (auto& e : schema) {
    if (e.type != "table") continue;
    const std::string name = lower(e.name);
    if (auto moved = rootOf.find(name); moved != rootOf.end()) {
      e.rootPage = moved->second;
      fromPages.insert(name);
    } else if (fromPages.count(name) && std::any_of(rootOf.begin(), rootOf.end(), [&](auto& r) { return r.second == e.rootPage; })) {
      e.rootPage = 0;  // its root is another table's: its own pages are sought among those nothing leads to
    }
  }
  if (!rootOf.empty()) schemaDamaged = true;
  return fromPages;
}

// A table the program defines that a damaged list no longer names: made anew from its
// definition, its rows sought on the pages nothing leads to, and its loss told. So is the
// layer's own _dao_info, which every file of its making holds.
void addTablesTheListLost(std::vector<SchemaEntry>& schema, const KnownTables& known, const std::vector<std::string>& defined) {
  std::set<std::string> listed;
  for (auto& e : schema)
    if (e.type == "table") listed.insert(lower(e.name));
  for (const std::string& name : defined) {
    if (!listed.insert(lower(name)).second || isOwnTable(name)) continue;
    if (auto def = known(name)) schema.push_back(SchemaEntry{"table", name, name, createTableSql(name, def->fields), 0});
  }
  if (listed.insert(lower(kInfoTable)).second)
    schema.push_back(SchemaEntry{"table", kInfoTable, kInfoTable, *ownTableSql(kInfoTable), 0});
}

// The damaged rows kept, named in each table's account by their row id and the value of the
// first field of the table's first index where the caller defines one (a client's number).
void nameDamagedRows(sqlite3* dst, std::vector<RebuiltTable>& tables) {
  for (RebuiltTable& r : tables) {
    if (r.suspect.empty()) continue;
    std::optional<Stmt> keyOf = r.def && !r.def->indexes.empty() && !r.def->indexes.front().fields.empty()
                                    ? Stmt::tryPrepare(dst, "SELECT " + quoteIdent(r.def->indexes.front().fields.front()) +
                                                                      " FROM " + quoteIdent(r.entry->name) + " WHERE rowid = ?")
                                    : std::nullopt;
    for (std::int64_t id : r.suspect) {
      if (!r.written.count(id)) continue;
      TableRecovery::DamagedRow row{id, {}};
      if (keyOf) {
        keyOf->reset();
        keyOf->bindInt64(1, id);
        if (keyOf->tryStep() == SQLITE_ROW && keyOf->type(0) != SQLITE_NULL) {
          // A client's number kept as a double is named as the whole number it is.
          const double number = keyOf->type(0) == SQLITE_FLOAT ? keyOf->dbl(0) : 0.5;
          row.key = number == std::floor(number) && std::fabs(number) < 1e15 ? std::to_string(static_cast<std::int64_t>(number))
                                                                              : keyOf->text(0);
        }
      }
      r.rec.damaged.push_back(std::move(row));
    }
  }
}

// The indexes of a rebuilt table, once every row is in: the program's where it defines the
// table, otherwise plain stored ones. A unique index that no longer holds is left out.
void rebuildIndexes(sqlite3* dst, const RebuiltTable& table, const std::vector<SchemaEntry>& schema) {
  const std::string& name = table.entry->name;
  if (table.def) {
    const std::vector<std::string> columns = storedColumns(dst, name);
    for (auto& idx : table.def->indexes) {
      std::vector<std::string> stored;
      for (auto& f : idx.fields)
        for (auto& c : columns)
          if (iequals(c, f)) stored.push_back(c);
      if (stored.size() != idx.fields.size()) continue;
      if (auto st = Stmt::tryPrepare(dst, createIndexSql(name, idx, stored))) st->tryStep();
    }
  } else {
    for (auto& e : schema)
      if (e.type == "index" && iequals(e.table, name) && !e.sql.empty())
        if (auto create = plainDefinition(dst, e.sql, "index")) create->tryStep();
  }
}

}  // namespace

std::string Workspace::repairDatabase(const std::string& path) { return repair(path, {}).keptAs; }

RepairReport Workspace::repair(const std::string& path, const KnownTables& known, const std::vector<std::string>& defined,
                               bool recordUntilTold) {
  detail::refuseInsideEngineCallback();
  requireFile(path);
  // The header's first bytes alone decide nothing: a file whose magic or page 1 was damaged
  // is read from its pages where they are pages of this format. A file that begins as no
  // database and whose pages are none is refused.
  const bool magicRead = hasSqliteHeader(path);
  const auto notOurs = [&] {
    fail(err::CannotRepair, "'" + path + "' is not a database this program can repair; it was left unchanged.");
  };
  if (!magicRead && !pagesOfThisFormat(path)) notOurs();
  std::string canon = canonical(path);
  if (isHeld(canon)) fail(err::FileInUse, "Could not use '" + path + "'; file already in use.");
  acquireHold(canon, true);
  // A repair holds every row it reads, in many small pieces: when it ends, the heap's free
  // pages go back to the kernel, so the program holds again what it held before (on a
  // thread of its own while the pulse goes on: the kernel takes a while over each).
  struct GiveBackHeap {
    ~GiveBackHeap() {
      WhilePulsing([] { return malloc_trim(0); });
    }
  } giveBackHeap;
  struct Release {
    std::string c;
    ~Release() { releaseHold(c, true); }
  } release{canon};

  // Every read is of one state of the file, copied whole under the engine's lock, which
  // stays until the rebuilt file has the file's name: the copy is what the rebuilt file
  // holds and what the kept original holds.
  WriteLock lock(canon, path);
  RemoveOnFailure copy;
  const std::string originalDigest = lock.copyTo(copy.path, path);
  OwnConnection src = openOwn(copy.path, SQLITE_OPEN_READWRITE);
  if (!src) failUnreadable(path);

  // Every pass over a file's pages reads them through one reader.
  SharedPages pages;
  // A sound file needs no rebuilding: it opens and reads as any open reads it, its list of
  // tables parsed, and every page checks.
  const bool headerWritten = headerAsWritten(copy.path);
  {
    bool soundHeader = headerWritten;
    try {
      checkHeaderAndSize(copy.path);
    } catch (const Error&) {
      soundHeader = false;
    }
    int rc;
    if (soundHeader && pragmaAnswer(src.get(), "PRAGMA integrity_check(1)", rc) == "ok" && rc == SQLITE_OK &&
        !holdsForeignRecords(src.get(), pages.of(copy.path))) {
      clearDamageNote(canon);
      return {};
    }
  }
  // Where the header's page size or reserved bytes disagree with what the pages show, or its
  // versions or text encoding are not what this layer writes, the file is read through a
  // copy whose header gives what the pages show and what this layer writes.
  std::string readFrom = copy.path;
  RemoveOnFailure reheaded;
  const auto geometry = pageGeometryOf(copy.path);
  if (!magicRead && !geometry) notOurs();
  if (geometry && (!geometry->agrees || !headerWritten || !magicRead)) {
    src.reset();
    if (!writeSourceWithGeometry(copy.path, canon, reheaded.path, *geometry))
      failUnreadable(path);
    readFrom = reheaded.path;
  }
  // From here on, a schema entry that cannot be parsed must not keep the others from being
  // read: a fresh connection that reads the list of tables as it is stored.
  src = openStoredSchema(readFrom, SQLITE_OPEN_READONLY);
  if (!src) failUnreadable(path);

  // The bound of each table's reads in the salvage: no more steps than the file could hold
  // cells. Each table has a bound of its own, so that damage in one never empties another.
  std::int64_t budget = 0;
  {
    std::int64_t pageSize = 4096, pages = 0;
    if (auto st = Stmt::tryPrepare(src.get(), "PRAGMA page_size"); st && st->tryStep() == SQLITE_ROW) pageSize = st->int64(0);
    std::error_code ec;
    auto size = static_cast<std::int64_t>(fs::file_size(readFrom, ec));
    pages = ec ? 0 : size / std::max<std::int64_t>(pageSize, 512) + 1;
    budget = pages * (pageSize / 4 + 1) + 100000;
  }

  // The list of tables and indexes, read like any table: the entries that can be read. An
  // entry whose kind word is damaged takes its kind from its definition; one of no kind is
  // damage that SQLite read without an error.
  std::vector<SchemaEntry> schema;
  std::int64_t schemaBudget = budget;
  bool schemaDamaged = salvageRows(src.get(), "sqlite_master", ", type, name, tbl_name, sql, rootpage", schemaBudget, [&](const Stmt& st) {
    SchemaEntry e{st.text(1), st.text(2), st.text(3), st.type(4) == SQLITE_NULL ? "" : st.text(4), st.int64(5)};
    e.type = kindOf(e.type, e.sql);
    if (e.type != "table" && e.type != "index" && e.type != "view" && e.type != "trigger") return false;
    schema.push_back(std::move(e));
    return true;
  });
  // Where the list of tables met damage, entries on its pages that the read did not reach;
  // with them, the tables are read from a copy whose list is made anew. The copy sits
  // beside the file and goes when the repair ends.
  std::string pagesOf = readFrom;  // the file whose pages the page scan reads
  RemoveOnFailure source;
  // The freed pages of the file, as far as its freelist reads: the copy has none.
  std::vector<bool> originalFree;
  bool originalFreeWhole = true;
  if (schemaDamaged) {
    if (PageReader* reader = pages.of(readFrom)) {
      originalFree.assign(std::size_t(reader->pageCount()) + 1, false);
      originalFreeWhole = reader->markFreePages(originalFree);
    }
    auto more = schemaEntriesOnPages(pages.of(readFrom), schema);
    // An entry whose definition is lost: a table the caller defines is read by that
    // definition (the one the table was made by); any other such entry is left out.
    more.erase(std::remove_if(more.begin(), more.end(),
                              [&](SchemaEntry& e) {
                                if (!e.sqlLost) return false;
                                std::optional<TableDef> def;
                                if (e.type != "table" || !known || !(def = known(e.name))) return true;
                                e.sql = createTableSql(e.name, def->fields);
                                return false;
                              }),
               more.end());
    if (!more.empty()) {
      std::vector<SchemaEntry> whole = schema;
      std::set<std::string> seen;
      whole.erase(std::remove_if(whole.begin(), whole.end(), [&](const SchemaEntry& e) { return !seen.insert(lower(e.name)).second; }),
                  whole.end());
      whole.insert(whole.end(), more.begin(), more.end());
      if (writeSourceWithSchema(readFrom, canon, source.path, whole)) {
        if (OwnConnection copy = openStoredSchema(source.path, SQLITE_OPEN_READONLY)) {
          src = std::move(copy);
          schema = std::move(whole);
          pagesOf = source.path;
        }
      }
    }
  }

  // An entry of a name the program does not know, where a damaged byte may have changed it:
  // named from the program's definitions, or left out.
  if (nameTablesFromDefinitions(schema, known, defined)) schemaDamaged = true;

  // Which table a root page's b-tree belongs to is decided by what its records fit.
  std::set<std::string> fromPages;  // lower-case names
  if (known) fromPages = rootsByWhatTheyHold(pages.of(pagesOf), schema, known, schemaDamaged);

  // The tables the program defines that a damaged list no longer names.
  if (schemaDamaged && known) addTablesTheListLost(schema, known, defined);

  // Each name once: a list that names a table twice keeps its first entry.
  std::vector<const SchemaEntry*> tables;
  std::set<std::string> tableNames;  // lower-case
  for (auto& e : schema)
    if (e.type == "table" && !istartsWith(e.name, "sqlite_") && tableNames.insert(lower(e.name)).second)
      tables.push_back(&e);
  if (tables.empty())
    fail(err::CannotRepair, "The structure of '" + path + "' cannot be read; it was left unchanged.");

  // The rebuilt file is a new, empty file of the program's own making, with the master's
  // permissions; what an interrupted repair left is the start-up's to tidy.
  RemoveOnFailure cleanup;
  {
    struct stat sb;
    const unsigned mode = ::stat(canon.c_str(), &sb) == 0 ? (sb.st_mode & 0777) : 0600;
    createFileBeside(canon, mode, cleanup.path);
  }
  const std::string& rebuilt = cleanup.path;
  OwnConnection dst;
  if (!rebuilt.empty()) dst = openOwn(rebuilt, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW);
  if (!dst) fail(err::CannotRepair, "No repaired copy of '" + path + "' could be written; it was left unchanged.");
  // The rebuilt file is nobody's until it takes the master's name, and is forced to the disk
  // whole before that (RenameRecord::write): its own commit keeps its journal in memory and
  // waits for no disk, and a stop before the rename leaves a scratch file the start removes.
  exec(dst.get(), "PRAGMA journal_mode = MEMORY");
  exec(dst.get(), "PRAGMA synchronous = OFF");

  const std::set<std::string> soundTrees = tablesOnOwnPages(pages.of(pagesOf), schema);
  RepairReport report;
  std::set<std::string> definedByCaller;  // lower-case names
  // The properties of a table the caller defines were written from its definition.
  auto propsWritten = [&](const std::string& ofTable) { return definedByCaller.count(lower(ofTable)) > 0; };
  exec(dst.get(), "BEGIN");
  std::vector<RebuiltTable> copied;
  // The row ids held of every table of a large master go table by table, the pulse between.
  struct FreeInSteps {
    std::vector<RebuiltTable>& tables;
    ~FreeInSteps() {
      for (; !tables.empty(); PulseWork()) tables.pop_back();
    }
  } freeCopied{copied};
  for (const SchemaEntry* t : tables) {
    const std::string& name = t->name;
    std::optional<TableDef> def;
    bool byProgram = false;
    if (isOwnTable(name)) {
      auto sql = ownTableSql(name);
      if (!sql) continue;  // nothing the layer keeps
      exec(dst.get(), *sql);
      // A b-tree of the layer's own table that holds another table's records (a leaf of
      // the clients written over its root) is read from its pages by the layer's
      // definition, as a table of the program's is: SQLite would read those records cut
      // to its fields.
      byProgram = fromPages.count(lower(name)) > 0;
    } else if (known && (def = known(name))) {
      // The program's definition, and any stored field it does not name (an old layout
      // that a conversion still reads), rebuilt from the field's type as the layer reads it;
      // where the stored definition does not hold together with the program's, the
      // program's alone, and the rows are read from the pages by it.
      std::vector<FieldDef> fields = def->fields;
      byProgram = fromPages.count(lower(name)) || !storedAsDefined(src.get(), name, *def);
      if (!byProgram) try {
        for (auto& c : tableColumns(src.get(), name))
          if (!def->field(c.name)) {
            FieldDef extra = c.def;
            extra.required = false;
            fields.push_back(extra);
          }
      } catch (const Error&) {
        // The stored fields cannot be read: the program's definition alone.
      }
      exec(dst.get(), createTableSql(name, fields));
      storeFieldProps(dst.get(), name, fields);
      definedByCaller.insert(lower(name));
    } else {
      auto create = plainDefinition(dst.get(), t->sql, "table");
      if (!create)
        fail(err::CannotRepair, "The structure of '" + path + "' cannot be rebuilt: the definition of table '" + name +
                                    "' is not one this program can take; it was left unchanged.");
      create->step();
      if (!tableExists(dst.get(), name))
        fail(err::CannotRepair, "The structure of '" + path + "' cannot be rebuilt; it was left unchanged.");
    }

    // The fields both files have; the stored file's names where it can list them.
    std::vector<std::string> cols = storedColumns(dst.get(), name), from = storedColumns(src.get(), name);
    if (!from.empty() && !byProgram)
      cols.erase(std::remove_if(cols.begin(), cols.end(),
                                [&](const std::string& c) {
                                  return std::none_of(from.begin(), from.end(), [&](auto& f) { return iequals(f, c); });
                                }),
                 cols.end());
    std::string colList, marks;
    for (auto& c : cols) {
      colList += ", " + quoteIdent(c);
      marks += ", ?";
    }
    Stmt ins(dst.get(), "INSERT OR IGNORE INTO " + quoteIdent(name) + " (rowid" + colList + ") VALUES (?" + marks + ")");
    RebuiltTable table;
    table.entry = t;
    table.def = def;
    table.cols = cols;
    table.fits = shapeOver(dst.get(), name, cols);
    table.byProgram = byProgram;
    TableRecovery& rec = table.rec;
    rec.table = name;
    rec.properties = iequals(name, kPropertiesTable);
    bool propsTable = iequals(name, kFieldPropsTable);
    std::vector<StoredValue> values(cols.size());
    std::int64_t left = budget;
    // A row that does not fit the table is kept only where the table's read meets no
    // damage and its b-tree is its own: such a row is what the file holds, not garbage,
    // whatever bytes its text holds.
    const bool ownPages = soundTrees.count(lower(name)) > 0;
    std::vector<std::int64_t> misfits;
    // SQLite reads a record by the stored definition: where that is not the program's,
    // the rows come from the pages alone.
    rec.readErrors = byProgram || salvageRows(src.get(), name, colList, left, [&](const Stmt& row) {
      if (propsTable && propsWritten(row.text(1))) return true;
      for (std::size_t i = 0; i < cols.size(); ++i) values[i] = storedValueOf(row, static_cast<int>(i) + 1);
      // SQLite fills the fields a record lacks from their defaults: a record that holds
      // nothing but blanks may be zeroed bytes or a page's header read as a cell, or come
      // from a damaged leaf's cells under a row id no row had. One of row id 0 is no row; another is kept, as a row that does not fit
      // is, only where the table's read meets no damage.
      const bool blank = blankValues(values);
      const bool fits = rowFits(table.fits, values) && !blank;
      if (!fits && !ownPages && !(blank && row.int64(0) != 0)) return false;
      for (int i = 0; i <= static_cast<int>(cols.size()); ++i) ins.bindColumnOf(i + 1, row, i);
      bool wrote = ins.tryStep() == SQLITE_DONE && sqlite3_changes(dst.get()) > 0;
      ins.reset();
      if (wrote) table.written.insert(row.int64(0));
      if (wrote && !fits) misfits.push_back(row.int64(0));
      if (wrote && holdsClearedPage(values)) table.suspect.insert(row.int64(0));
      return wrote;  // a refused row is left out
    });
    if (rec.readErrors && !misfits.empty()) {
      Stmt drop(dst.get(), "DELETE FROM " + quoteIdent(name) + " WHERE rowid = ?");
      for (std::int64_t id : misfits) {
        drop.bindInt64(1, id);
        drop.tryStep();
        drop.reset();
        table.written.erase(id);
      }
    }
    rec.reads = budget - left;
    table.damaged = rec.readErrors;
    // The rows the table's indexes list: what the file says existed, whatever its pages.
    for (auto& e : schema) {
      if (e.type != "index" || !iequals(e.table, name)) continue;
      if (auto entries = entriesOfIndex(src.get(), name, e.name)) {
        // An index that shares no row with a table whose b-tree is its own and read whole
        // without damage is no index of it: a page of another index written over its root.
        const auto& ids = entries->byRowid;
        if (ownPages && !rec.readErrors && !ids.empty() &&
            std::none_of(ids.begin(), ids.end(), [&](auto& id) { return table.written.count(id.first) > 0; }))
          continue;
        for (auto& [id, values] : ids) table.listed.insert(id);
        table.listedWhole = true;
        table.indexes.push_back(std::move(*entries));
      }
    }
    copied.push_back(std::move(table));
  }

  // Rows on sound pages that a damaged b-tree no longer leads to, whatever else is damaged:
  // a page is taken only for the one damaged table its rows fit.
  {
    // One statement for each table and number of values, with the positions of the values
    // whose fields the rebuilt table has and the shape of those fields there.
    struct PageInsert {
      Stmt st, replace;
      std::vector<std::size_t> at;
      StoredShape fits;
    };
    std::map<std::pair<const RebuiltTable*, std::size_t>, PageInsert> inserts;
    std::vector<StoredValue> picked;
    auto disown = [&](RebuiltTable& r, const StoredShape& shape, const StoredRow& row) {
      if (!r.written.count(row.rowid)) return;
      // SQLite read the record by the damaged table's fields, position for position.
      std::string where = "rowid = ?";
      std::vector<const StoredValue*> bound;
      for (std::size_t j = 0; j < row.values.size() && j < shape.names.size(); ++j) {
        if (static_cast<int>(j) == shape.rowidField ||
            std::none_of(r.cols.begin(), r.cols.end(), [&](auto& c) { return iequals(c, shape.names[j]); }))
          continue;
        where += " AND " + quoteIdent(shape.names[j]) + " IS ?";
        bound.push_back(&row.values[j]);
      }
      auto st = Stmt::tryPrepare(dst.get(), "DELETE FROM " + quoteIdent(r.rec.table) + " WHERE " + where);
      if (!st) return;
      st->bindInt64(1, row.rowid);
      for (std::size_t k = 0; k < bound.size(); ++k) st->bindStored(static_cast<int>(k) + 2, *bound[k]);
      if (st->tryStep() == SQLITE_DONE && sqlite3_changes(dst.get()) > 0) r.written.erase(row.rowid);
    };
    recoverFromPages(pages.of(pagesOf), originalFree, originalFreeWhole, src.get(), dst.get(), schema, copied, [&](RebuiltTable& r, const StoredShape& shape, const StoredRow& row, bool intact) {
      const auto& values = row.values;
      if (iequals(r.rec.table, kFieldPropsTable) && values[0].cls == StoredValue::Class::Text && propsWritten(values[0].bytes))
        return;
      auto key = std::make_pair(static_cast<const RebuiltTable*>(&r), values.size());
      auto found = inserts.find(key);
      if (found == inserts.end()) {
        std::vector<std::size_t> at;
        std::vector<std::string> names;
        std::string colList, marks;
        for (std::size_t j = 0; j < values.size(); ++j)
          if (std::any_of(r.cols.begin(), r.cols.end(), [&](auto& c) { return iequals(c, shape.names[j]); })) {
            at.push_back(j);
            names.push_back(shape.names[j]);
            colList += ", " + quoteIdent(shape.names[j]);
            marks += ", ?";
          }
        const std::string into = " INTO " + quoteIdent(r.rec.table) + " (rowid" + colList + ") VALUES (?" + marks + ")";
        Stmt st(dst.get(), "INSERT OR IGNORE" + into), replace(dst.get(), "INSERT OR REPLACE" + into);
        found = inserts.emplace(key, PageInsert{std::move(st), std::move(replace), std::move(at), shapeOver(dst.get(), r.rec.table, names)}).first;
      }
      auto& [ignore, replace, at, fits] = found->second;
      picked.clear();
      for (std::size_t j : at) {
        StoredValue v = values[j];
        if (static_cast<int>(j) == shape.rowidField && v.cls == StoredValue::Class::Null) {
          v.cls = StoredValue::Class::Integer;
          v.integer = row.rowid;
        }
        picked.push_back(std::move(v));
      }
      if (!rowFits(fits, picked, intact)) {
        r.damaged = true;
        return;
      }
      // A row whose keyed values an index read whole contradicts (it lists the row id under
      // other values) is a stale copy or a damaged row, even on a page that reads whole:
      // kept only where nothing better comes, as damaged.
      const bool contradicted = std::any_of(r.indexes.begin(), r.indexes.end(), [&](const IndexEntries& idx) {
                                  return idx.byRowid.count(row.rowid) && !agreesWithIndex(idx, row.rowid, fits.names, picked);
                                });
      const bool doubtful = contradicted || holdsClearedPage(picked);
      if (contradicted) r.damaged = true;
      // A row of an intact page in its tree takes its row id from a row a damaged page gave;
      // a row nothing speaks against, from a row kept as damaged.
      const bool over = r.written.count(row.rowid) && !doubtful && ((intact && !r.intact.count(row.rowid)) || r.suspect.count(row.rowid));
      Stmt& st = over ? replace : ignore;
      st.bindInt64(1, row.rowid);
      for (std::size_t k = 0; k < picked.size(); ++k) st.bindStored(static_cast<int>(k) + 2, picked[k]);
      if (st.tryStep() == SQLITE_DONE && sqlite3_changes(dst.get()) > 0) {
        r.written.insert(row.rowid);
        if (intact) r.intact.insert(row.rowid);
        if (doubtful) r.suspect.insert(row.rowid);
        else r.suspect.erase(row.rowid);  // a row in its place from another page
      }  // a refused row is left out
      st.reset();
    }, disown);
  }

  // A row whose overflow chain runs through a page something else uses too, or whose bytes
  // reach past the end of a file cut inside a page, is kept as the best that can be read,
  // and named as damaged.
  const auto usedTwice = rowsOverDoubtfulBytes(pages.of(pagesOf), schema);
  for (RebuiltTable& r : copied) {
    auto twice = usedTwice.find(lower(r.entry->name));
    if (twice == usedTwice.end()) continue;
    for (std::int64_t id : twice->second)
      if (r.written.count(id)) r.suspect.insert(id);
  }
  for (RebuiltTable& r : copied)
    if (!r.suspect.empty()) r.damaged = true;

  settleAccounts(dst.get(), copied);
  // A row an index read whole contradicts is kept as the best that can be read, and named.
  nameRowsIndexesContradict(dst.get(), copied);
  for (RebuiltTable& r : copied)
    if (!r.suspect.empty()) r.rec.readErrors = true;
  // A file read without its magic is this program's only where its pages gave rows of a
  // table the program or the layer defines: pages of another program's database are
  // refused, not rebuilt into an empty file of this one.
  if (!magicRead && std::none_of(copied.begin(), copied.end(), [](const RebuiltTable& r) {
        return (r.def || isOwnTable(r.entry->name)) && !r.written.empty();
      }))
    notOurs();

  // The damaged rows kept, named in each table's account.
  nameDamagedRows(dst.get(), copied);

  for (RebuiltTable& r : copied) {
    const std::string& name = r.entry->name;
    // The layer's own tables are named only where they lost rows: their rows are the
    // file's settings, and a loss of them is a loss like any other.
    if (!isOwnTable(name) || r.rec.lost() != 0 || !r.rec.damaged.empty()) report.tables.push_back(r.rec);
    rebuildIndexes(dst.get(), r, schema);
  }
  exec(dst.get(), "COMMIT");
  dst.reset();
  src.reset();

  // Keep the damaged original beside the rebuilt file under a name of its own, with any
  // journal that could not be rolled back, so that neither is ever applied to the new file.
  auto stamp = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  char when[32];
  std::strftime(when, sizeof when, "%Y%m%d-%H%M%S", std::localtime(&stamp));
  std::string kept = canon + ".damaged-" + when;
  for (int n = 2; fileExists(kept); ++n) kept = canon + ".damaged-" + when + "-" + std::to_string(n);
  // Before the first rename, the record of what the renames leave, so that a start after a
  // stop between them knows its own files (Workspace::putBackStoppedRepair); it goes once
  // the name holds the rebuilt file again, or the original.
  RenameRecord record;
  if (!record.write(canon, rebuilt, kept, originalDigest))
    fail(err::CannotRepair, "'" + path + "' could not be replaced by its repaired copy; it was left unchanged.");
  // The damaged file gets its second name first, so that the master's name is never
  // empty: the repaired file then takes it in one rename. Where the file system has no
  // links, the damaged file is moved aside instead.
  std::error_code ec;
  const bool linked = ::link(canon.c_str(), kept.c_str()) == 0;
  if (!linked) fs::rename(canon, kept, ec);
  if (ec) fail(err::CannotRepair, "'" + path + "' could not be replaced by its repaired copy; it was left unchanged.");
  // So do a log and its index that a master in WAL mode leaves (their rows were read into
  // the rebuilt file): left beside it, they would make the rebuilt file one in WAL mode.
  for (const char* part : {"-journal", "-wal", "-shm"}) {
    struct stat beside {};
    if (::lstat((canon + part).c_str(), &beside) == 0) fs::rename(canon + part, kept + part, ec);
  }
  fs::rename(rebuilt, canon, ec);
  if (ec) {
    std::error_code back;
    if (linked) ::unlink(kept.c_str());
    else fs::rename(kept, canon, back);
    // Where the original could not go back, the rebuilt file stays with the record naming it.
    if (back) cleanup.keep = true;
    fail(err::CannotRepair, "'" + path + "' could not be replaced by its repaired copy; it was left unchanged.");
  }
  cleanup.keep = true;
  clearDamageNote(canon);
  if (recordUntilTold) report.record = record.keep();
  report.keptAs = kept;
  report.listDamaged = schemaDamaged;
  return report;
}

}  // namespace dao
