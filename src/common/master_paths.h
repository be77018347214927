// Where this year's network databases and the import staging databases are: the paths
// the start-up finds, the form keeps, and the builder and every handler are given.
#pragma once

#include <string>

namespace common {

struct MasterPaths {
  std::string system{};           // the system database (SysAdmin2027.mdb)
  std::string personal{};         // the personal master database
  std::string trust{};            // the trust master database, in the personal master's folder
  std::string company{};          // the company master database, in the same folder
  // The staging databases of the personal, trust and company imports.
  std::string personalStaging{};
  std::string trustStaging{};
  std::string companyStaging{};

  // Every database under its default name in `folder` (joined with "/").
  static MasterPaths inFolder(const std::string& folder);

  // Takes the trust and company paths from the folder of the personal path (blanks
  // around it are passed over). False, and the paths left as they are, when the personal
  // path names no folder.
  bool takeTrustAndCompanyBesidePersonal();
};

}  // namespace common
