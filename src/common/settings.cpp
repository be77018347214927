/*
 * Holds the database password and reads the settings file that can change it and the wait limit.
 * loadSettings applies each recognised line through setDatabasePassword and dao::setWaitLimit.
 */
#include "common/settings.h"

#include <chrono>
#include <sstream>

#include "common/small_files.h"
#include "dao/dao.h"

namespace common {

namespace {

// A function-local static, so the suite's default is in place before any setting replaces it.
std::string& password() {
  static std::string value = "vorp";
  return value;
}

}  // namespace

std::optional<int> WaitSecondsIn(const std::string& value) {
  // At most four digits keeps the number from overflowing: "0030" gives 30, while "3601", "-5", "
  // 30" and "" give nothing.
  if (value.empty() || value.size() > 4) return std::nullopt;
  int seconds = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    seconds = seconds * 10 + (c - '0');
  }
  if (seconds > kMostWaitSeconds) return std::nullopt;
  return seconds;
}

std::optional<std::string> loadSettings(const std::string& programFolder) {
  SmallFile file = ReadSmallFile(programFolder + "/" + kSettingsFile);
  if (file.state == SmallFile::State::Unreadable) return file.problem;
  std::istringstream in(WithoutByteOrderMark(std::move(file.text)));
  std::string line;
  const std::string key = "DatabasePassword=";
  while (std::getline(in, line)) {
    // A CR LF file leaves a CR at each line's end, which is dropped here. Keys must start the line
    // and match case, a later line overrides an earlier one, and an unusable wait value leaves the
    // limit as it was.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind(key, 0) == 0) setDatabasePassword(line.substr(key.size()));
    if (line.rfind(kWaitKey, 0) == 0) {
      if (auto seconds = WaitSecondsIn(line.substr(std::string(kWaitKey).size())))
        dao::setWaitLimit(std::chrono::seconds(*seconds));
    }
  }
  return std::nullopt;
}

const std::string& databasePassword() { return password(); }
std::string passwordConnect() { return ";pwd=" + password(); }
void setDatabasePassword(const std::string& value) { password() = value; }

}  // namespace common
