// The one check of a database file for the use it is chosen for: the locates (a system
// database or masters the jobs are to work in), the backup (a set its restore takes) and
// the restore (a set put in place as it is). It tells what is wrong with the file, in
// words that name it, or nothing when it may be taken.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "builder/schema.h"
#include "dao/dao.h"

namespace masters {

// The four kinds of network database.
enum class DatabaseKind { Personal, Trust, Company, System };

// How messages name a database of the kind ("personal master database").
const char* KindName(DatabaseKind kind);

// The builder's definitions of the kind: every table, field and index a file of the kind
// holds (the personal master's extended tables with its others).
const std::vector<builder::SchemaCall>& SchemaOf(DatabaseKind kind);

enum class DatabaseUse {
  // Located as one of the databases in use: the jobs work in it as it is, and the start
  // completes the tables and fields it lacks and gives it its settings row and version. A
  // file another program keeps in WAL mode is worked in as well.
  Jobs,
  // A file of a backup set: put in place by the restore as it is, so it is written by the
  // backup only when the restore takes it. It is whole (every table and field of the
  // kind), brought up to date by this program (the version row of the personal master and
  // the system database), and not kept in the engine's write-ahead-log mode.
  Restore,
  // The databases in use, checked by the backup before it copies them as the restore will
  // check the set: as for Restore, but a file in WAL mode is taken (the copy the backup
  // writes of it is in the rollback journal, and that copy is checked for Restore); a
  // missing version row is told as the next start's to write.
  Backup,
};

struct DatabaseCheck {
  // What is wrong with the file for the use, as the end of a line that names it; nothing
  // when it may be taken.
  std::optional<std::string> wrong;
  // The layer's error where the file could not be opened or read as a database at all (a
  // missing file, another kind of file, a refused password, damage); `wrong` then says it.
  // 0 when the file was read and `wrong` is about what it holds.
  int error = 0;
  // Whether the file is a database of the kind, of this year (its tables that carry the year
  // and its marker table are there): `wrong` is then about what else it holds.
  bool ofKind = false;
  // Whether the file's header says its text is stored in an encoding the use cannot work
  // with (UTF-16, for the jobs): `wrong` says so, whatever else the file holds, and the
  // file was not opened.
  bool foreignEncoding = false;
};

// What stands against the use of the file at `path` as a database of `kind`, read where it
// lies (an open as a source: nothing is written to it and nothing stored in it runs):
// - for DatabaseUse::Jobs, its text is stored in UTF-8, as this program stores it (SQLite
//   attaches a file only beside others of its encoding, so that every run that reads one
//   with another would stop; the copies a backup and a restore write are made in UTF-8
//   whatever their source's encoding), told from its header before the file is opened;
// - no trigger, view or virtual table, which this program never makes (a view in the place
//   of one of the kind's tables included), and no index ordered by a collation the engine
//   has not got of itself (BINARY, NOCASE, RTRIM), which would fail every write to its
//   table;
// - the tables whose names carry the year, and the kind's marker table (a file of this
//   year and kind);
// - each table of the builder's definitions of the kind that the file has, with every
//   field it has of them of the builder's type (and a text's size); beyond the builder's
//   tables and fields it holds nothing more: no other field (those of the layout before the
//   present one that the start's conversion knows aside), no field whose whole declaration
//   is not the one the data layer writes for it (collation, Null and zero-length rules,
//   default, checks), no generated field, no constraint of the table, no index on an
//   expression or with a condition, no unique index the builder does not make;
// - for DatabaseUse::Restore and DatabaseUse::Backup besides: every such table and field is
//   there, and the personal master and the system database hold a version row of 1 or more;
//   for DatabaseUse::Restore, the file is not in WAL mode.
// With `whole` the file is also read whole: the engine's integrity check, and every value
// of the builder's fields against the field's own rules (dao::fieldChecks and its Null
// rule); a value that breaks one is named (table, field, row, what it holds) as such, not as
// damage.
// The file is only looked at, opened as a source: the layer writes no note of damage beside
// it. `connect` opens the system database.
DatabaseCheck CheckDatabase(DatabaseKind kind, const std::string& path, DatabaseUse use, const std::string& connect,
                            bool whole = false);

// What keeps every job from reading the file at `path` as a source of `kind` (last year's
// file, of either year's table names, or a stand-alone installation's file), as the end of
// a sentence that names the file ("holds a view TRUSTDetails where ..."): a view in the
// place of one of the kind's tables, which no connection of this program runs, or one of
// the kind's tables without row ids (the jobs read their sources in the order the rows were
// written and number rows by their row ids, so that every path would carry such a file
// differently or fail halfway). A table the jobs do not read is no matter. Nothing when
// there is none. A check that cannot finish lets nothing through: a file that cannot be
// opened, or whose list of tables cannot be read, raises the layer's error naming it
// (dao::Error: a missing file, another kind of file, damage as damage, a read that failed
// as a read that failed), which the caller tells as it tells a failed open of its own, so
// that a file that cannot be read is told alike whichever open meets it. The file is read
// as a source: nothing is written to it or beside it.
std::optional<std::string> TablesNoJobReads(DatabaseKind kind, const std::string& path);

// The same rule for a file already open through `db` (the one open a job keeps of it), of
// the tables `reads` says a job reads, given each table's name as the file holds it: what
// the file holds in the place of such a table, in the same words. A list of tables that
// cannot be read raises the layer's error.
std::optional<std::string> TablesNoJobReads(dao::Database& db, const std::function<bool(const std::string&)>& reads);

// The refusal of the file at `path` for what TablesNoJobReads found in it (`why`): the
// layer's error naming the file, in the program's words.
dao::Error TablesNoJobReadsError(const std::string& path, const std::string& why);

// TablesNoJobReads thrown as TablesNoJobReadsError, before anything is written; a file it
// cannot open or read raises the layer's own error.
void RefuseTablesNoJobReads(DatabaseKind kind, const std::string& path);

}  // namespace masters
