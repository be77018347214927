#include "common/master_paths.h"

#include "common/names.h"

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
  p = b == std::string::npos ? std::string() : p.substr(b, e - b + 1);
  auto slash = p.find_last_of('/');
  if (slash == std::string::npos) return false;
  std::string folder = p.substr(0, slash);
  trust = folder + "/" + names::TrustMasterFile;
  company = folder + "/" + names::CompanyMasterFile;
  return true;
}

}  // namespace common
