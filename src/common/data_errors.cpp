#include "common/data_errors.h"

#include <algorithm>
#include <filesystem>

#include "common/message_path.h"

namespace common {

namespace {

std::string errorLine(const dao::Error& error) {
  return "Error " + std::to_string(error.number()) + ": " + PathsShortenedIn(error.description());
}

bool sameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  return !a.empty() && !b.empty() && std::filesystem::equivalent(a, b, ec) && !ec;
}

}  // namespace

std::string DamageText(const dao::Error& error, const MasterPaths* paths) {
  const std::string& path = error.path();
  if (!IsDamage(error) || !dao::looksLikeDatabase(path)) return {};
  const std::string named = "\r\nThe damaged database is " + PathForMessage(path) + ".";
  if (!paths) return named;
  if (sameFile(path, paths->system))
    return named + " The program does not rebuild the system database: its next start reports it as damaged.";
  if (sameFile(path, paths->personal) || sameFile(path, paths->trust) || sameFile(path, paths->company)) {
    if (!dao::damageNoted(path)) return named;
    return named +
           "\r\nThe next start of the program rebuilds it from what can still be read and keeps the damaged file "
           "beside it: close the program and start it again.";
  }
  if (sameFile(path, paths->personalStaging)) return named + " It is the import's scratch file: the next import makes it again.";
  return named + " The program does not repair it.";
}

std::string DataErrorText(const dao::Error& error) { return errorLine(error) + DamageText(error, nullptr); }

std::string DataErrorText(const dao::Error& error, const MasterPaths& paths) {
  return errorLine(error) + DamageText(error, &paths);
}

void ReportDataError(ui::Host& host, const dao::Error& error, const MasterPaths& paths) {
  if (ReportIfHeldElsewhere(host, error)) return;
  host.msgBox(DataErrorText(error, paths), ui::vbExclamation, kDataErrorTitle);
}

bool IsDamage(const dao::Error& error) { return error.number() == dao::err::NotADatabase && !error.path().empty(); }

bool IsHeldElsewhere(int number) { return number == dao::err::FileInUse || number == dao::err::AlreadyExclusive; }

bool IsHeldElsewhere(const dao::Error& error) { return IsHeldElsewhere(error.number()); }

bool ReportIfHeldElsewhere(ui::Host& host, const dao::Error& error) {
  if (!IsHeldElsewhere(error) || error.path().empty()) return false;
  ReportHeldElsewhere(host, {error.path()}, "could not be used");
  return true;
}

void ReportHeldElsewhere(ui::Host& host, const std::vector<std::string>& paths, const std::string& what) {
  if (paths.empty()) return;
  std::string text = paths.size() == 1 ? "This database is open on another workstation and " + what + ":"
                                       : "These databases are open on another workstation and " + what + ":";
  for (const std::string& p : paths) text += "\r\n" + PathForMessage(p);
  text += "\r\nClose the program on the other workstations and try again.";
  host.msgBox(text, ui::vbExclamation, kHeldElsewhereTitle);
}

void AddRowsLeftOut(std::vector<RowsLeftOut>& into, const std::vector<RowsLeftOut>& more) {
  for (const RowsLeftOut& m : more) {
    auto same = std::find_if(into.begin(), into.end(), [&m](const RowsLeftOut& r) { return r.table == m.table; });
    if (same == into.end())
      into.push_back(m);
    else
      same->rows += m.rows;
  }
}

void PutRowsLeftOutFirst(std::vector<RowsLeftOut>& into, const std::string& table, std::int64_t rows) {
  if (rows > 0) into.insert(into.begin(), {table, rows});
}

std::string RowsLeftOutText(const std::vector<RowsLeftOut>& leftOut, ImportScope scope) {
  std::vector<RowsLeftOut> byTable;
  AddRowsLeftOut(byTable, leftOut);
  const char* of = scope == ImportScope::WholeDatabase ? "last year's database" : "the assessment";
  return RowsLeftOutText(byTable, std::string("Some rows of ") + of +
                                      " could not be carried forward and are missing from this year's database:");
}

std::string RowsLeftOutText(const std::vector<RowsLeftOut>& leftOut, const std::string& firstLine) {
  std::string text = firstLine;
  for (const RowsLeftOut& t : leftOut)
    text += "\r\n" + t.table + ": " + std::to_string(t.rows) + (t.rows == 1 ? " row" : " rows");
  return text;
}

void ReportRowsLeftOut(ui::Host& host, const std::vector<RowsLeftOut>& leftOut, ImportScope scope) {
  if (!leftOut.empty()) host.msgBox(RowsLeftOutText(leftOut, scope), ui::vbExclamation, kRowsLeftOutTitle);
}

}  // namespace common
