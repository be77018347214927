// Where this year's network databases and the import staging databases are: the paths
// the start-up finds, the form keeps, and the builder and every handler are given.
#pragma once

#include <optional>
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

// Which of this year's four databases (the three masters and the system database) the
// file at `source` is, by identity (device and inode, links followed): a link or a second
// name of a master is that master. Nothing when it is none of them or cannot be found.
std::optional<std::string> ThisYearsDatabaseAt(const MasterPaths& paths, const std::string& source);

// The refusal of a source that is one of this year's databases, naming both files.
std::string SourceIsThisYearsText(const std::string& source, const std::string& database);

}  // namespace common
