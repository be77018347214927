/*
 * Opens the suite's databases through the default workspace: the system database exclusively with
 * the settings' password, a master in the mode its Access maps to, and a possibly absent master as
 * nothing instead of the not-found error.
 */
#include "masters/opens.h"

#include "common/settings.h"

namespace masters {

dao::Database openSystemDatabase(const std::string& path) {
  return dao::Workspace::defaultWorkspace().openDatabase(path, {dao::OpenMode::Exclusive, common::passwordConnect()});
}

dao::Database openMaster(const std::string& path, Access access) {
  // Each Access maps to the OpenMode of the same name.
  const dao::OpenMode mode = access == Access::Exclusive ? dao::OpenMode::Exclusive
                             : access == Access::Source  ? dao::OpenMode::Source
                                                         : dao::OpenMode::Shared;
  return dao::Workspace::defaultWorkspace().openDatabase(path, mode);
}

std::optional<dao::Database> openMasterIfThere(const std::string& path, Access access) {
  // Only dao::Error is caught here; any other exception passes straight through.
  try {
    return openMaster(path, access);
  } catch (const dao::Error& e) {
    if (e.number() != dao::err::FileNotFound) throw;
    return std::nullopt;
  }
}

}  // namespace masters
