/*
 * Turns data-access failures into exclamation message boxes on the form's host: one gives the
 * engine's error number and description, the other lists databases open on another workstation;
 * beside them sit a test for errors meaning an exclusive open was refused and a case-blind
 * user-name comparison.
 */
#include "users/data_errors.h"

#include <cctype>

#include "ui/host.h"

namespace users {

void ReportDataError(common::SysAdminForm& form, const dao::Error& error) {
  form.host.msgBox("Error " + std::to_string(error.number()) + ": " + error.description(), ui::vbExclamation,
                   kDataErrorTitle);
}

bool IsHeldElsewhere(const dao::Error& error) {
  return error.number() == dao::err::FileInUse || error.number() == dao::err::AlreadyExclusive;
}

void ReportHeldElsewhere(common::SysAdminForm& form, const std::vector<std::string>& paths, const std::string& what) {
  // An empty list shows no box at all.
  if (paths.empty()) return;
  std::string text = paths.size() == 1 ? "This database is open on another workstation and " + what + ":"
                                       : "These databases are open on another workstation and " + what + ":";
  for (const std::string& p : paths) text += "\r\n" + p;
  text += "\r\nClose the program on the other workstations and try again.";
  form.host.msgBox(text, ui::vbExclamation, "Database in use");
}

bool SameUserName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The cast to unsigned char keeps bytes above 127 a valid argument for std::tolower.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace users
