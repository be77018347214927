#include "common/settings.h"

#include <fstream>

namespace common {

namespace {

std::string& password() {
  static std::string value = "vorp";
  return value;
}

}  // namespace

void loadSettings(const std::string& programFolder) {
  std::ifstream in(programFolder + "/" + kSettingsFile);
  std::string line;
  const std::string key = "DatabasePassword=";
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind(key, 0) == 0) setDatabasePassword(line.substr(key.size()));
  }
}

const std::string& databasePassword() { return password(); }
std::string passwordConnect() { return ";pwd=" + password(); }
void setDatabasePassword(const std::string& value) { password() = value; }

}  // namespace common
