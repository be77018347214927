/*
 * Builds the database paths from one folder, moves the trust and company paths next to the
 * personal master, and tells by file identity whether a chosen source is one of this year's
 * databases, with the text that refuses it.
 */
#include "common/master_paths.h"

#include "common/names.h"

#include <sys/stat.h>

namespace common {

MasterPaths MasterPaths::inFolder(const std::string& folder) {
  auto in = [&](const char* name) { return folder + "/" + name; };
  MasterPaths p;
  p.system = in(names::SystemFile);
  p.personal = in(names::PersonalMasterFile);
  p.trust = in(names::TrustMasterFile);
  p.company = in(names::CompanyMasterFile);
  p.personalStaging = in(names::PersonalStagingFile);
  p.trustStaging = in(names::TrustStagingFile);
  p.companyStaging = in(names::CompanyStagingFile);
  return p;
}

bool MasterPaths::takeTrustAndCompanyBesidePersonal() {
  std::string p = personal;
  auto b = p.find_first_not_of(' ');
  auto e = p.find_last_not_of(' ');
  // Only spaces are trimmed. An all-blank path becomes empty and, having no slash, gives false.
  // For " /data/Qarn2027Lan.mdb " the folder is "/data".
  p = b == std::string::npos ? std::string() : p.substr(b, e - b + 1);
  auto slash = p.find_last_of('/');
  if (slash == std::string::npos) return false;
  std::string folder = p.substr(0, slash);
  trust = folder + "/" + names::TrustMasterFile;
  company = folder + "/" + names::CompanyMasterFile;
  return true;
}

std::optional<std::string> ThisYearsDatabaseAt(const MasterPaths& paths, const std::string& source) {
  struct stat from {};
  if (source.empty() || ::stat(source.c_str(), &from) != 0) return std::nullopt;
  // Checked in the order personal, trust, company, system. The first whose device and inode both
  // match is returned, and an empty or unreadable path is passed over.
  for (const std::string* database : {&paths.personal, &paths.trust, &paths.company, &paths.system}) {
    struct stat that {};
    if (!database->empty() && ::stat(database->c_str(), &that) == 0 && that.st_dev == from.st_dev &&
        that.st_ino == from.st_ino)
      return *database;
  }
  return std::nullopt;
}

std::string SourceIsThisYearsText(const std::string& source, const std::string& database) {
  return "The file " + source + " is this year's database " + database +
         " (the same file under another name or through a link); this year's databases are never read as a "
         "source, so it was not read.";
}

}  // namespace common
