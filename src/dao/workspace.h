// The workspace that opens, creates and repairs databases, what a repair tells, and what
// the layer tells of a database file without opening it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dao/database.h"
#include "dao/table_def.h"

namespace dao {

// What a repair recovered of one table.
struct TableRecovery {
  std::string table;
  // The layer's table of the program's properties (Database::property): the caller tells
  // a loss of it in its own words, as the loss of what it kept there.
  bool properties = false;
  std::int64_t recovered = 0;  // rows written to the rebuilt file
  std::int64_t before = -1;    // rows the damaged file held by its own count; -1 when it could not be counted
  bool readErrors = false;     // the salvage met damage in this table
  std::int64_t reads = 0;      // the read steps and seeks the salvage spent on the table
  // The rows kept whose values may not be those stored (a page of them cleared, or used by
  // another row too, or an index listing their row id under other values): the best that
  // could be read, not the row as written. Each by its row
  // id and, where the caller's definition gives the table an index, the value of the first
  // field of its first one (a client's number), as text: the value an index read whole
  // lists for the row, or the row's own where none does and the row is not one of these
  // (a damaged row's own number may be the damage); empty where neither tells it.
  struct DamagedRow {
    std::int64_t rowid = 0;
    std::string key;
    std::vector<std::string> fields;  // in `unread`: the fields that could not be read
  };
  std::vector<DamagedRow> damaged;
  // The rows kept with fields that could not be read (a byte of the record's header
  // damaged, and more than one reading of it holding together): those fields are left
  // empty (Null), the others read. Named as above, with those fields.
  std::vector<DamagedRow> unread;
  // Of the rows lost, those an index read whole lists, named as above (a client's number
  // as the index gives it), in the order of their row ids.
  std::vector<DamagedRow> lostRows;
  // Rows known to be lost, or -1 when damage was met but the rows before could not be counted.
  std::int64_t lost() const {
    if (before >= 0) return before > recovered ? before - recovered : 0;
    return readErrors ? -1 : 0;
  }
};

// The layer's table of a repaired file that keeps the whole rows a repair could not place
// in one table (RepairReport::Unplaced).
inline constexpr const char* kUnplacedTable = "_dao_unplaced";

struct RepairReport {
  std::string keptAs;                 // where the damaged original was kept; empty when the file was sound
  std::vector<TableRecovery> tables;  // every table of the file, in its order; the layer's own only where they lost rows
  // The file's list of tables met damage and was rebuilt. Every table the caller defines,
  // and the layer's _dao_info, is among `tables` all the same where it lost rows; a table
  // of no definition that the list no longer named, and its rows, may not be.
  bool listDamaged = false;
  // Whole rows whose records fill the fields of several tables alike, kept in a table of
  // the layer's own for the administrator to place: its fields `tables` (the tables a row
  // could belong to, as "A, B"), `row` (its row id) and value1 … value<values> (its values
  // in stored order, Null past a row's last). Every later repair keeps that table, and its
  // rows are named here, this repair's and those of repairs before it, until the
  // administrator has moved them; `rows` is 0 when it holds none.
  struct Unplaced {
    std::string table;
    std::int64_t rows = 0;
    std::vector<std::string> couldBelongTo;
    std::size_t values = 0;
  } unplaced;
  // With `recordUntilTold`: the record of the repair, left beside the rebuilt file until
  // the caller has named the kept original (putBackStoppedRepair then removes it), so
  // that a stop before that is named by the next start. Empty otherwise.
  std::string record;
};

// The definition the caller gives a table of the file being repaired: its fields and
// indexes; nothing for a table the caller does not know.
using KnownTables = std::function<std::optional<TableDef>(const std::string& name)>;

// How far the writes to a new database are taken before they count as done.
enum class Durability {
  // Each commit is on the disk when it returns: a crash of the computer leaves the file
  // as its last commit left it.
  Full,
  // For scratch files that are made again whenever they cannot be read: commits are not
  // forced to the disk. A failed statement and an ended process still roll back as usual
  // (the journal is kept); only a crash of the computer may leave the file damaged. Holds
  // for the writes of this process while it keeps the file open from its creation on.
  Scratch,
};

// What the start found of a repair stopped between its renames (Workspace::putBackStoppedRepair).
struct StoppedRepair {
  enum class Kind {
    None,     // no record and nothing a stopped repair leaves: nothing was done
    Tidied,   // a record beside a database whose name holds a file: the record went
    PutBack,  // the name was free: the damaged original the record names went back under it
    Refused,  // what lies there cannot be acted on: nothing was moved or removed
  };
  Kind kind = Kind::None;
  // PutBack: the name the original was kept under. Tidied: the damaged original the record
  // names, where it stays beside a database that holds something else (the repair had put
  // its rebuilt file in place), so that the start can name it; empty otherwise.
  std::string keptAs;
  std::string text;    // Refused: what lies there, why, and what to do (files named in single quotes)
};

// The default workspace: opens and creates databases and keeps every handle it gave out,
// so that closing it closes them all.
class Workspace {
 public:
  static Workspace& defaultWorkspace();

  // Creates a new database; `locale` may carry ";pwd=<password>" after the locale words.
  // 3204 when the file exists, 3044 when its folder does not.
  Database createDatabase(const std::string& path, const std::string& locale,
                          Durability durability = Durability::Full);

  // Opens an existing database; never creates a file. 3024 / 3044 when it is missing,
  // 3343 when it is no database, 3045 when another process holds it in a way the mode
  // cannot share, 3031 without the right password. Every connection runs in SQLite's
  // defensive mode and trusts no function that the file's schema (a view, a trigger, a
  // default) calls.
  Database openDatabase(const std::string& path, const OpenOptions& options = {});

  // Rebuilds a damaged database from what can be read, keeping the damaged file beside
  // it under a new name. A file that is not a database of this format is left unchanged
  // and 3049 is raised. Returns the name the damaged original was kept under (empty when
  // nothing had to be rebuilt).
  std::string repairDatabase(const std::string& path);

  // The same, with the definitions of the tables taken from the caller where it knows
  // them (see KnownTables) and an account of what was recovered. Only data is copied:
  // nothing stored in the damaged file runs, a table the caller does not know is rebuilt
  // only from a stored definition that is one plain CREATE TABLE and nothing else (3049
  // otherwise, the file unchanged). The rebuilt file is written under a temporary name
  // and takes the file's name only when complete; the salvage ends on every kind of damage.
  // `defined` names the tables the caller defines: where the file's list of tables is
  // damaged, one it no longer names is made anew, its rows sought on the pages nothing
  // leads to, and it is in the account as having lost rows that could not be counted.
  RepairReport repair(const std::string& path, const KnownTables& known, const std::vector<std::string>& defined = {},
                      bool recordUntilTold = false);

  // What a repair stopped between its renames left beside the database at `path`, put
  // right before the database is opened (see StoppedRepair). The repair keeps a record
  // beside the database while it renames (a name of the form OwnForm::RepairRecord) naming
  // its rebuilt file and the damaged original with their digests; only what such a record
  // of this account names, with its digest, is acted on.
  StoppedRepair putBackStoppedRepair(const std::string& path);

  void close();  // closes every database (and recordset) opened through this workspace
  int openDatabaseCount() const;

 private:
  Workspace() = default;
};

// Whether the file begins as every database of this format does (a damaged one too), or,
// where its first bytes were damaged, its pages are pages of this format; a missing, empty
// or foreign file does not.
bool looksLikeDatabase(const std::string& path);

// Whether the layer met damage in the file and noted it beside it ("<file>.damaged"), so
// that Database::checkForDamage reads the file whole and finds the damage.
bool damageNoted(const std::string& path);
// Notes, as the layer notes what its own writers meet, damage that a job found in a
// database of the installation it read as a source (a backup's copy of a master, byte for
// byte what the master holds, read back damaged), so that the next start reads it whole
// and rebuilds it. Made where the file lies, never through a link; best effort.
void noteDamage(const std::string& path);
// Removes that note, for a file that is gone or made anew: only a plain file of the
// running account (the note the layer made), never a link or another account's file.
void removeDamageNote(const std::string& path);

// Whether a commit to the database at `path` that the end of a process cut short had not
// happened, as the files beside it show: its rollback journal is still there (a commit
// ends by removing it), no writer of another process holds the file, and the journal is
// either one SQLite plays back, which the first read here does (opened with `connect`),
// so that the file is as it was before, or one whose header SQLite had not completed (it
// had journaled pages and written nothing of the file). False where there is no journal
// (the commit may have ended), an empty one, or it cannot be told.
bool commitCutBeforeItsEnd(const std::string& path, const std::string& connect = "");

// Whether the database file is in SQLite's WAL mode: opened anywhere but as a source
// (OpenMode::Source), SQLite would write it and its -wal and -shm.
bool inWalMode(const std::string& path);

// Whether the file's header says its text is stored in UTF-16 (this program stores it in
// UTF-8, and SQLite attaches files only beside others of the same encoding).
bool storedInUtf16(const std::string& path);

// Whether an open as a source (OpenMode::Source) reads the file from a private copy: it is
// in WAL mode, or a log, a rollback journal that may need playing back, or something in
// the place of either lies beside it (any other open would have SQLite write the file),
// or its text is stored in UTF-16 (the copy is made UTF-8).
bool readFromPrivateCopy(const std::string& path);

// What the path names when it is there but is no regular file, after links: "a folder",
// "a named pipe", "a device", "a socket". Empty for a regular file and for nothing there.
// A database is only ever opened on a regular file: an open of anything else fails at
// once with 3343, without reading from it.
std::string nonFileKind(const std::string& path);

// Whether the side file through which this process holds the database can be opened, or
// made in its folder. When it cannot, no open of the database is granted (3045).
bool lockFileUsable(const std::string& path);

// How many times this process has worked out the slow hash of a password: once for each
// database created with a password, and once for each password checked against a stored
// hash it has not passed for before.
std::uint64_t passwordHashesWorkedOut();

}  // namespace dao
