#include "common/data_errors.h"

namespace common {

std::string DataErrorText(const dao::Error& error) {
  return "Error " + std::to_string(error.number()) + ": " + error.description();
}

void ReportDataError(ui::Host& host, const dao::Error& error) {
  host.msgBox(DataErrorText(error), ui::vbExclamation, kDataErrorTitle);
}

bool IsHeldElsewhere(const dao::Error& error) {
  return error.number() == dao::err::FileInUse || error.number() == dao::err::AlreadyExclusive;
}

void ReportHeldElsewhere(ui::Host& host, const std::vector<std::string>& paths, const std::string& what) {
  if (paths.empty()) return;
  std::string text = paths.size() == 1 ? "This database is open on another workstation and " + what + ":"
                                       : "These databases are open on another workstation and " + what + ":";
  for (const std::string& p : paths) text += "\r\n" + p;
  text += "\r\nClose the program on the other workstations and try again.";
  host.msgBox(text, ui::vbExclamation, kHeldElsewhereTitle);
}

std::string RowsLeftOutText(const std::vector<RowsLeftOut>& leftOut) {
  return RowsLeftOutText(leftOut,
                         "Some rows of the assessment could not be carried forward and are missing from this year's "
                         "database:");
}

std::string RowsLeftOutText(const std::vector<RowsLeftOut>& leftOut, const std::string& firstLine) {
  std::string text = firstLine;
  for (const RowsLeftOut& t : leftOut)
    text += "\r\n" + t.table + ": " + std::to_string(t.rows) + (t.rows == 1 ? " row" : " rows");
  return text;
}

void ReportRowsLeftOut(ui::Host& host, const std::vector<RowsLeftOut>& leftOut) {
  if (!leftOut.empty()) host.msgBox(RowsLeftOutText(leftOut), ui::vbExclamation, kRowsLeftOutTitle);
}

}  // namespace common
