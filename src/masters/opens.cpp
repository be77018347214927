#include "masters/opens.h"

#include "common/settings.h"

namespace masters {

dao::Database openSystemDatabase(const std::string& path) {
  return dao::Workspace::defaultWorkspace().openDatabase(path, {dao::OpenMode::Exclusive, common::passwordConnect()});
}

dao::Database openMaster(const std::string& path, Access access) {
  return dao::Workspace::defaultWorkspace().openDatabase(path, access == Access::Exclusive ? dao::OpenMode::Exclusive : dao::OpenMode::Shared);
}

std::optional<dao::Database> openMasterIfThere(const std::string& path, Access access) {
  try {
    return openMaster(path, access);
  } catch (const dao::Error& e) {
    if (e.number() != dao::err::FileNotFound) throw;
    return std::nullopt;
  }
}

}  // namespace masters
