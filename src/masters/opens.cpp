#include "masters/opens.h"

#include "common/settings.h"

namespace masters {

dao::Database openSystemDatabase(const std::string& path) {
  return dao::Workspace::defaultWorkspace().openDatabase(path, true, false, common::passwordConnect());
}

dao::Database openMaster(const std::string& path, Access access) {
  return dao::Workspace::defaultWorkspace().openDatabase(path, access == Access::Exclusive);
}

}  // namespace masters
