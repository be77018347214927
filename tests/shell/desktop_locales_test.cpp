// The same jobs, on the same files in the same folder, under the C locale and under each
// desktop locale taken for the whole process (a decimal comma; Turkish, where 'I' is not
// the upper case of 'i'): the first start and a start on the existing installation, edits
// of the user list, the three whole imports of last year's files (their date fields
// holding days, text and words), the merge of a stand-alone installation, a backup and
// the restore of it. Every file the runs leave and every message they show are the same.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/settings.h"
#include "common/sys_admin_form.h"
#include "dao/dao.h"
#include "import/company/company_import.h"
#include "import/personal/whole_import.h"
#include "import/trust/trust_import.h"
#include "shell/startup.h"
#include "support/file_rows.h"
#include "support/last_year.h"
#include "support/locales.h"
#include "support/temp_dir.h"
#include "ui/scripted_host.h"

namespace {

namespace fs = std::filesystem;
using dao::Value;
using testing_support::addRow;

dao::Workspace& ws() { return dao::Workspace::defaultWorkspace(); }

// What the jobs left: every file below the folder with its bytes, and what they showed
// and counted, in order.
struct Outcome {
  std::map<std::string, std::string> files;
  std::vector<std::string> said;
};

std::string bytesOf(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// What a database holds, row by row in the order of its row numbers: its schema and every
// value with its storage class, byte for byte. The password's hash (salted afresh each
// time a database is made) is left out: only that it is there; so is the minute of a merge.
std::string rowsOf(const fs::path& p) {
  // The merge's record of a file begins with the minute it was merged ("2026-12-15 13:16\t"),
  // which two runs may not share.
  auto untimed = [](std::string v) {
    if (v.size() > 17 && v[16] == '\t' && v[4] == '-' && v[7] == '-' && v[10] == ' ' && v[13] == ':') v.replace(0, 16, "<minute>");
    return v;
  };
  return testing_support::FileRows(p.string(), [&](const std::string& table, const std::string& value) {
    return table == "_dao_security" ? std::string("hash") : table == "_dao_properties" ? untimed(value) : value;
  });
}

// The lines of `found` that `expected` lacks ("+") and those it has that `found` lacks
// ("-"), a few of each, cut short: empty when both hold the same lines in the same order.
std::string linesApart(const std::string& found, const std::string& expected) {
  if (found == expected) return {};
  auto split = [](const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };
  const std::vector<std::string> a = split(found), b = split(expected);
  std::string out;
  auto show = [&](const std::vector<std::string>& from, const std::vector<std::string>& other, const char* mark) {
    int shown = 0;
    for (const std::string& line : from)
      if (std::find(other.begin(), other.end(), line) == other.end() && shown++ < 4)
        out += mark + line.substr(0, 300) + "\n";
  };
  show(a, b, "+");
  show(b, a, "-");
  return out.empty() ? "the same lines in another order" : out;
}

// Last year's three files and a stand-alone installation, their date fields holding a
// day, a day as text and a word, their names and texts capitals with 'I' and 'i'.
void makeSources(const fs::path& folder) {
  const std::string personal = (folder / testing_support::kLastYearPersonalFile).string();
  testing_support::makeLastYearPersonal(personal);
  const std::pair<double, Value> births[] = {
      {1, Value::dbl(46082)}, {2, Value("2026-02-03")}, {3, Value("IRIS")}, {4, Value("")}, {5, Value::dbl(-36522.5)}};
  for (const auto& [n, birth] : births)
    testing_support::executeOn(personal,
                               std::string("INSERT INTO ") + testing_support::kLastYearPersonalTable +
                                   " (DCLNO, Surname, DateOfBirth, MPERSDECEASED) VALUES (?, ?, ?, 0)",
                               {Value::dbl(n), Value("Irmak " + dao::formatNumber(n)), birth});
  const std::string trust = (folder / testing_support::kLastYearTrustFile).string();
  testing_support::makeLastYearTrust(trust);
  for (double n : {7.0, 3.0}) addRow(trust, "TRUSTDetails", {{"TDCLNO", n}, {"TrustName", "TRUST IIi " + dao::formatNumber(n)}});
  const std::string company = (folder / testing_support::kLastYearCompanyFile).string();
  testing_support::makeLastYearCompany(company);
  for (double n : {12.0, 4.0}) addRow(company, "CompanyDetails", {{"CDCLNO", n}, {"DateLastSaved", Value::dbl(46000 + n)}});

  const std::string standAlone = (folder / "Qarn2027.Mdb").string(), standAloneCompany = (folder / "QarnCompany2027.Mdb").string();
  testing_support::makeStandAlone(standAlone);
  testing_support::makeStandAloneCompany(standAloneCompany);
  for (double n : {21.0, 22.0})
    addRow(standAlone, "Qarn2027", {{"DCLNO", n}, {"Surname", "Ilhan"}, {"DateOfBirth", Value::dbl(40000 + n)}, {"UserName", "Ivan"}});
  addRow(standAlone, "TRUSTDetails", {{"TDCLNO", 9.0}, {"TrustName", "Izmir"}});
  addRow(standAloneCompany, "CompanyDetails", {{"CDCLNO", 31.0}});
  ws().close();
}

Outcome runJobs(const fs::path& folder) {
  fs::remove_all(folder);
  const fs::path program = folder / "program", sources = folder / "sources", backups = folder / "Backup 'I'";
  for (const fs::path& f : {program, sources, backups}) fs::create_directories(f);
  makeSources(sources);

  Outcome out;
  ui::ScriptedHost host;
  auto said = [&](const std::string& what) {
    out.said.push_back("-- " + what);
    for (const auto& m : host.messages()) out.said.push_back(m.title + ": " + m.text);
    host.clearRecord();
  };
  {
    common::SysAdminForm first(host, program.string());
    shell::InstallShellHandlers(first);
    shell::StartupSequence(first);
    said("first start");
  }
  ws().close();
  common::SysAdminForm form(host, program.string());
  shell::InstallShellHandlers(form);
  shell::StartupSequence(form);
  said("start on the installation");

  // The user list: names that differ only in the case of 'I' are one name, and a user
  // who logs on meanwhile stays logged on under the name in other capitals.
  auto add = [&](const std::string& name, int answer) {
    form.cmdAddNew.click();
    form.txtUserName.setTextByUser(name);
    if (answer) host.queueMsgBoxAnswer(answer);
    form.cmdUpdate.click();
  };
  add("ivan", 0);
  add("IVAN", ui::vbNo);
  add("irmak", 0);
  {
    dao::Database db = ws().openDatabase(form.paths.system, {dao::OpenMode::Shared, common::passwordConnect()});
    db.execute("UPDATE UserNames SET LoggedOn = -1 WHERE UserName = 'irmak'");
    db.close();
  }
  for (int i = 0; i < form.List1.listCount(); ++i)
    if (form.List1.list(i) == "irmak") form.List1.selectByUser(i);
  form.cmdEdit.click();
  form.txtUserName.setTextByUser("IRMAK");
  form.cmdUpdate.click();
  said("user list");

  auto counted = [&](const std::vector<common::RowsLeftOut>& left) {
    for (const auto& l : left) out.said.push_back(l.table + ": " + std::to_string(l.rows) + " left out");
  };
  const auto personal = imports::personal::CarryWholeDatabaseForward(
      (sources / testing_support::kLastYearPersonalFile).string(), form.paths.personal, form.paths.personalStaging, {});
  counted(personal.rowsLeftOut);
  const auto trust = imports::trust::CarryTrustDatabaseForward((sources / testing_support::kLastYearTrustFile).string(),
                                                              form.paths.trust, form.paths.trustStaging, {});
  counted(trust.rowsLeftOut);
  imports::company::CompanySelection all;
  all.wholeDatabase = true;
  const auto company =
      imports::company::CarryCompaniesForward((sources / testing_support::kLastYearCompanyFile).string(), form.paths.company, all, {});
  out.said.push_back("companies written: " + std::to_string(company.companiesWritten));
  counted(company.rowsLeftOut);
  said("imports");

  host.queueOpenFile((sources / "Qarn2027.Mdb").string());
  form.cmdLocateImportDBs.click();
  form.cmdImportNow.click();
  said("merge");

  host.queueSaveFile((backups / "Qarn2027Lan.Mdb").string());
  form.cmdBackUp.click();
  said("backup");
  host.queueMsgBoxAnswer(ui::vbYes);
  host.queueOpenFile((backups / "Qarn2027Lan.Mdb").string());
  form.cmdRestore.click();
  said("restore");
  ws().close();

  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) out.files[fs::relative(e.path(), folder).string()] = bytesOf(e.path());
  return out;
}

class DesktopLocalesTest : public ::testing::TestWithParam<std::string> {
 protected:
  void TearDown() override {
    ws().close();
    testing_support::TakeCLocale();
  }
  testing_support::TempDir dir;
};

TEST_P(DesktopLocalesTest, EveryJobWritesTheSameBytesAsInTheCLocale) {
  const fs::path folder = dir.path() / "installation";
  testing_support::TakeCLocale();
  const Outcome expected = runJobs(folder);
  ASSERT_GT(expected.files.size(), 10u);
  std::map<std::string, std::string> expectedRows;
  for (const auto& [name, bytes] : expected.files) expectedRows[name] = rowsOf(folder / name);

  const std::string why = testing_support::TakeLocale(GetParam(), (dir.path() / "locales").string());
  if (!why.empty()) GTEST_SKIP() << why;
  const Outcome found = runJobs(folder);
  testing_support::TakeCLocale();

  EXPECT_EQ(found.said, expected.said);
  for (const auto& [name, bytes] : expected.files) {
    const auto it = found.files.find(name);
    if (it == found.files.end()) {
      ADD_FAILURE() << name << " is missing";
    } else if (it->second != bytes) {  // a database may differ in its password's salt alone
      EXPECT_EQ(linesApart(rowsOf(folder / name), expectedRows.at(name)), "") << name << " differs from the C locale's";
    }
  }
  for (const auto& [name, bytes] : found.files)
    EXPECT_TRUE(expected.files.count(name)) << name << " was not left in the C locale";
}

INSTANTIATE_TEST_SUITE_P(Locales, DesktopLocalesTest, ::testing::Values("de_DE.UTF-8", "tr_TR.UTF-8"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param.substr(0, 2); });

}  // namespace
