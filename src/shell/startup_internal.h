// What the parts of the start-up share: startup.cpp (the sequence, its first sections, the
// form's load and what a restore leaves), startup_databases.cpp (making, repairing and
// upgrading the databases: sections 3 to 5), locate_databases.cpp (locating them:
// sections 6 and 7, and the setup page's locate actions) and staging_leftovers.cpp (what
// stopped imports left of their staging files). Only those files include it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/names.h"
#include "common/path_files.h"
#include "common/sys_admin_form.h"
#include "dao/dao.h"
#include "masters/opens.h"

namespace shell {

using common::kMasterPathFile;
using common::kSysPathFile;
using common::parsePathFields;
using common::readTextFile;
using common::savePathFile;
using masters::Access;
using masters::openMaster;
using masters::openSystemDatabase;
namespace names = common::names;
namespace fs = std::filesystem;

namespace startup {

// The workspace every step opens its databases in.
dao::Workspace& ws();
// Runs a step whose failure the start-up passes over; returns the error number, or 0.
int attempt(const std::function<void()>& step);

// The text of the path file at `path` as the start reads it: nothing in `text` where the
// file is missing. A read the drive or network failed is tried once more; a second failure,
// or a file that is no path file the program can read (a pipe, a folder, one far too
// large), ends the start-up with a message that names the file and why, and false: a file
// that cannot be read is neither taken for a missing one nor written over.
bool readPathFile(common::SysAdminForm& form, const std::string& path, std::optional<std::string>& text);
// savePathFile as a work of the job (its message, where it could not be written, asked of
// the window).
void savePaths(common::SysAdminForm& form, const std::string& path, const std::vector<std::string>& paths);

// The setup page's paths and versions (startup.cpp).
std::vector<std::string> masterPaths(const common::SysAdminForm& form);
void takeMasterFields(common::SysAdminForm& form, const std::vector<std::string>& fields);
void showMasterPaths(common::SysAdminForm& form);
void copyMasterVersion(common::SysAdminForm& form);
// The version of the first settings row, as text; nothing where there is none to show
// (read on the worker, shown on the window's thread).
std::optional<std::string> versionText(dao::Database& db);
// Shows the version in the box; a box keeps its text when there is no version to show.
void showVersion(const std::optional<std::string>& version, ui::TextBox& box);

// The three masters, each with its schema routine and its own version.
enum class Master { Personal, Trust, Company };

// What stopped runs left of the import staging databases (staging_leftovers.cpp).
void healStagingFiles(const common::SysAdminForm& form);

// Sections 3 to 5 (startup_databases.cpp).
// `held`: the masters another program kept from the start past its wait, named already.
std::vector<Master> openCreateOrRepairMasters(common::SysAdminForm& form, std::vector<std::string>& held);
void upgradeMasters(common::SysAdminForm& form, const std::vector<Master>& triedThisStart);
void createOrUpgradeSystemDb(common::SysAdminForm& form);
// The system database opened and read whole for damage (with `marker`, its table UserNames
// too); 3343 when damage is found.
dao::Database openCheckedSystemDatabase(const std::string& path, bool marker = false);

// Sections 6 and 7 (locate_databases.cpp): false ends the start-up.
bool locateSystemDb(common::SysAdminForm& form);
bool locateMasters(common::SysAdminForm& form);

}  // namespace startup

}  // namespace shell
