#include "common/settings.h"

#include <sstream>

#include "common/small_files.h"

namespace common {

namespace {

std::string& password() {
  static std::string value = "vorp";
  return value;
}

}  // namespace

std::optional<std::string> loadSettings(const std::string& programFolder) {
  SmallFile file = ReadSmallFile(programFolder + "/" + kSettingsFile);
  if (file.state == SmallFile::State::Unreadable) return file.problem;
  std::istringstream in(WithoutByteOrderMark(std::move(file.text)));
  std::string line;
  const std::string key = "DatabasePassword=";
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind(key, 0) == 0) setDatabasePassword(line.substr(key.size()));
  }
  return std::nullopt;
}

const std::string& databasePassword() { return password(); }
std::string passwordConnect() { return ";pwd=" + password(); }
void setDatabasePassword(const std::string& value) { password() = value; }

}  // namespace common
