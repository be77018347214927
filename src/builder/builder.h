// The four builder operations and the schema routines that call them. Each schema
// routine creates its database when the file is missing and otherwise brings the file
// up to date in place, keeping its rows.
#pragma once

#include <functional>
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

// Runs the calls of one schema against the current database.
void RunSchema(Schema schema);

// Schema routines. Each returns true when every step it should do was done. A failed
// reopen of an existing file raises dao::Error. The file the routine built is released
// when it returns. The system database is created and opened with the password of the
// program's settings.
bool MakeNewSysDb(const std::string& sysAdminDBPath);

// The personal, trust and company master databases of `paths`.
bool MakeNewDb(const common::MasterPaths& paths);

bool MakeTemp_Personal_DB(const std::string& path);
bool MakeTemp_Trust_DB(const std::string& path);
bool MakeTemp_Company_DB(const std::string& path);

}  // namespace builder
