// The four builder operations and the schema routines that call them. Each schema
// routine creates its database when the file is missing and otherwise brings the file
// up to date in place, keeping its rows.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "builder/schema.h"
#include "common/master_paths.h"
#include "dao/dao.h"

namespace builder {

// Shows the builder's one message (text, title); set by the program, left empty in tests
// that expect no message.
using MessageSink = std::function<void(const std::string& text, const std::string& title)>;
void setMessageSink(MessageSink sink);

// The builder operations and their module state. A failure of a step is handled inside
// the step, as the engine's errors of each step direct; a failed reopen of an existing
// file is raised to the caller as dao::Error.
void MakeDatabase(const std::string& path, bool password);
void MakeTable(const std::string& name);
void MakeField(const std::string& name, int type, int size, int option);
void MakeIndex(const std::string& name, const std::string& fieldList, int primary, int unique);

// Releases the builder's current database (the file it built last).
void ReleaseCurrentDatabase();

// The count of steps since the last MakeDatabase that failed for a reason the schema
// does not expect (a table or field that exists already, a field to drop that is not
// there or an index over a field the table lacks are expected).
int UnexpectedFailures();

// Runs the calls of one schema against the current database, in one transaction. The
// outcome is the one the calls have when each is made through its operation above, but a
// table's calls are taken together: a new table is made with all its fields at once, an
// existing one is read once and altered only for what it lacks.
void RunSchema(Schema schema);

// The rows a new database is given before it takes its name, written by the caller
// through the temporary path it is given; raises (dao::Error) or returns false when they
// could not be written, and the new file is then dropped.
using FirstRows = std::function<bool(const std::string& temporaryPath)>;

// Schema routines. Each returns true when every step it should do was done. A failed
// reopen of an existing file raises dao::Error. The file the routine built is released
// when it returns. The system database is created and opened with the password of the
// program's settings.
//
// A missing database is created whole or not at all: its schema, its password and its
// first rows are written to a file under a temporary name beside it ("<name>.creating"),
// which takes the database's name only when all of them were written; a routine that did
// not finish leaves no file behind. An existing file is completed in place and firstRows
// is not run.
bool MakeNewSysDb(const std::string& sysAdminDBPath, const FirstRows& firstRows = {});

// The personal, trust and company master databases of `paths`.
bool MakeNewDb(const common::MasterPaths& paths);
// Each master on its own.
bool MakeNewPersonalDb(const std::string& path, const FirstRows& firstRows = {});
bool MakeNewTrustDb(const std::string& path, const FirstRows& firstRows = {});
bool MakeNewCompanyDb(const std::string& path, const FirstRows& firstRows = {});

// The temporary name a database is created under before it takes its name.
std::string CreationName(const std::string& path);
// Removes what a creation of `path` that did not end left under that name: the file, its
// journal and lock file, and the layer's note of damage met in it.
void RemoveCreationLeftovers(const std::string& path);

// Called at each step of the creation of a new database ("schema" written, first "rows"
// written, "placed" under its name), so that a test can stop the program there.
void setCreationCheckpoint(std::function<void(const std::string& step)> checkpoint);

// The field type of the layer that a schema's type code stands for.
dao::Type FieldTypeOf(int code);

// The table definitions a schema makes (its last word on each table), for rebuilding a
// damaged file from this program's own definitions.
std::optional<dao::TableDef> SchemaTableDef(Schema schema, const std::string& table);

// The staging databases, each built in place: a missing one is created, an existing one
// completed. They are scratch, made again by the imports whenever they cannot be read, so
// a new one is written without forcing its writes to the disk (dao::Durability::Scratch).
// Each returns true when every step it should do was done.
bool MakeTemp_Personal_DB(const std::string& path);
bool MakeTemp_Trust_DB(const std::string& path);
bool MakeTemp_Company_DB(const std::string& path);

// What a staging routine did: whether every step was done, and whether it created the
// file (a file it created holds no rows); where a step failed, the error of the first
// that did (a write the drive refused, say).
struct StagingBuild {
  bool complete = false;
  bool madeNow = false;
  std::optional<dao::Error> failure;
};
StagingBuild BuildTemp_Personal_DB(const std::string& path);

}  // namespace builder
