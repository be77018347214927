// The opens every part of the program makes of the four network databases, through the
// default workspace: the system database always exclusively and with its password, a
// master database shared or exclusively. Each raises the data-access layer's error
// (dao::Error) when the file cannot be opened that way.
#pragma once

#include <string>

#include "dao/dao.h"

namespace masters {

// The system database at `path`, opened exclusively with the password of the settings.
dao::Database openSystemDatabase(const std::string& path);

enum class Access { Shared, Exclusive };

// A master database (or any other database of the suite without a password).
dao::Database openMaster(const std::string& path, Access access = Access::Shared);

}  // namespace masters
