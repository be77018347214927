// The opens every part of the program makes of the four network databases, through the
// default workspace: the system database always exclusively and with its password, a
// master database shared or exclusively. Each raises the data-access layer's error
// (dao::Error) when the file cannot be opened that way.
#pragma once

#include <optional>
#include <string>

#include "dao/dao.h"

namespace masters {

// The system database at `path`, opened exclusively with the password of the settings.
dao::Database openSystemDatabase(const std::string& path);

// Source: a file of another installation or year that a run only reads (last year's
// files, a stand-alone installation): read where it lies, held shared where it can be,
// read-only where it cannot be held or written, and nothing stored in it runs (see
// dao::OpenMode::Source).
enum class Access { Shared, Exclusive, Source };

// A master database (or any other database of the suite without a password).
dao::Database openMaster(const std::string& path, Access access = Access::Shared);

// The same for a file that may be missing (last year's database, say): nothing when there
// is no file at `path` (3024); any other failure raises.
std::optional<dao::Database> openMasterIfThere(const std::string& path, Access access = Access::Shared);

}  // namespace masters
