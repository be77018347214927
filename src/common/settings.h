// The program's settings: the file sysadmin.ini in the program folder, one "Key=value"
// line each. The one setting is DatabasePassword, the password the system database is
// created and opened with; without the file (or the line) the suite's own password is
// used, so that the databases the suite made stay readable. The password is never shown
// or logged.
#pragma once

#include <optional>
#include <string>

namespace common {

inline constexpr const char* kSettingsFile = "sysadmin.ini";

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
