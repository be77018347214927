// The program's settings: the file sysadmin.ini in the program folder, one "Key=value"
// line each. DatabasePassword is the password the system database is created and opened
// with; without the file (or the line) the suite's own password is used, so that the
// databases the suite made stay readable. The password is never shown or logged.
// BusyWaitSeconds is how long, in all, a job that writes a database waits for other
// workstations to finish with it (30 without the line; a value that is not a whole
// number of seconds from 0 to 3600 is ignored).
#pragma once

#include <optional>
#include <string>

namespace common {

inline constexpr const char* kSettingsFile = "sysadmin.ini";
inline constexpr const char* kWaitKey = "BusyWaitSeconds=";
inline constexpr int kMostWaitSeconds = 3600;

// The seconds a BusyWaitSeconds value gives; nothing when it is not a whole number from 0
// to kMostWaitSeconds.
std::optional<int> WaitSecondsIn(const std::string& value);

// Reads the settings file of the program folder, if there is one; a setting the file does
// not name keeps its value. A UTF-8 byte-order mark at its start is passed over. When
// something is there that cannot be read as the settings file (a pipe, a device, a
// folder, a file of more than 64 KB), no setting changes and what is wrong is returned
// ("it is a named pipe, not a file").
std::optional<std::string> loadSettings(const std::string& programFolder);

// The password of the system database, and the connect string that opens it (";pwd="
// and the password).
const std::string& databasePassword();
std::string passwordConnect();
void setDatabasePassword(const std::string& password);

}  // namespace common
