// The installation a first start makes in an empty program folder, built once for the test
// programs and copied by each test that starts from it.
#pragma once

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "backup/texts.h"
#include "common/path_files.h"
#include "support/last_year.h"
#include "support/message_text.h"

#include "common/sys_admin_form.h"
#include "dao/dao.h"
#include "shell/startup.h"
#include "support/built_once.h"
#include "ui/scripted_host.h"

namespace shell_testing {

// A host that also writes each message to a file as it is shown: what a start run in a
// child process (stopped or failing at a system call) said, read by the test afterwards.
class LoggingHost : public ui::ScriptedHost {
 public:
  explicit LoggingHost(std::string log) : log_(std::move(log)) {}
  int msgBox(const std::string& text, int style, const std::string& title) override {
    std::ofstream(log_, std::ios::app) << title << ": " << text << "\n";
    return ui::ScriptedHost::msgBox(text, style, title);
  }

 private:
  std::string log_;
};

inline std::filesystem::path FirstStartInstallation() {
  return testing_support::builtOnce("first-start", [](const std::filesystem::path& folder) {
    ui::ScriptedHost host;
    common::SysAdminForm form(host, folder.string());
    shell::InstallShellHandlers(form);
    shell::StartupSequence(form);
    dao::Workspace::defaultWorkspace().close();
  });
}

// Folders of the installation every job needs, beside the databases.
inline constexpr const char* kLastYearFolder = "last year's files";
inline constexpr const char* kStandAloneFolder = "Ann's PC";
inline constexpr const char* kBackupFolder = "backup 'Monday'";

// An installation after its first start with what every job needs: a backup of it as it
// was first made, last year's personal (1, 2, 5), trust (5, 6) and company (17, 23) files,
// and a stand-alone installation (clients 1 and 2, trust 7, company 12).
inline std::filesystem::path EveryJobsInstallation(const std::string& key) {
  namespace fs = std::filesystem;
  using dao::Value;
  return testing_support::builtOnce(key, [](const fs::path& folder) {
    {
      ui::ScriptedHost host;
      common::SysAdminForm form(host, folder.string());
      shell::InstallShellHandlers(form);
      shell::StartupSequence(form);
      dao::Workspace::defaultWorkspace().close();
      fs::create_directory(folder / kBackupFolder);
      host.queueSaveFile((folder / kBackupFolder / "Qarn2027Lan.Mdb").string());
      form.cmdBackUp.click();
      dao::Workspace::defaultWorkspace().close();
      if (host.messages().empty() || !testing_support::opensWith(host.messages().back().text, backup::kBackupCompleted))
        throw std::runtime_error("the backup was not made");
    }
    using namespace testing_support;
    const fs::path last = folder / kLastYearFolder;
    fs::create_directory(last);
    makeLastYearPersonal((last / kLastYearPersonalFile).string());
    for (const auto& [n, name] : {std::pair{1.0, "One"}, {2.0, "Two"}, {5.0, "Five"}})
      addLastYearPersonalClient((last / kLastYearPersonalFile).string(), n,
                                {{"MPERSDECEASED", Value::integer(0)}, {"Surname", name}}, Fields{});
    makeLastYearTrust((last / kLastYearTrustFile).string());
    for (const auto& [n, name] : {std::pair{5.0, "Five Trust"}, {6.0, "Six Trust"}})
      addRow((last / kLastYearTrustFile).string(), "TRUSTDetails", {{"TDCLNO", n}, {"TrustName", name}});
    makeLastYearCompany((last / kLastYearCompanyFile).string());
    for (const auto& [n, name] : {std::pair{17.0, "Acme"}, {23.0, "Bobco"}})
      addRow((last / kLastYearCompanyFile).string(), "CompanyDetails", {{"CDCLNO", n}, {"CompanyRegName", name}});
    const fs::path standAlone = folder / kStandAloneFolder;
    fs::create_directory(standAlone);
    makeStandAlone((standAlone / "Qarn2027.Mdb").string());
    makeStandAloneCompany((standAlone / "QarnCompany2027.Mdb").string());
    for (double n : {1.0, 2.0})
      addRow((standAlone / "Qarn2027.Mdb").string(), "Qarn2027", {{"DCLNO", n}, {"Surname", "Stand-alone"}});
    addRow((standAlone / "Qarn2027.Mdb").string(), "TRUSTDetails", {{"TDCLNO", 7.0}, {"TrustName", "Seven"}});
    addRow((standAlone / "QarnCompany2027.Mdb").string(), "CompanyDetails", {{"CDCLNO", 12.0}});
    dao::Workspace::defaultWorkspace().close();
  });
}

// Makes `folder` a fresh copy of the installation `from` (its lock files left out), its
// path files naming the databases there.
inline void InstallCopyOf(const std::filesystem::path& from, const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  dao::Workspace::defaultWorkspace().close();
  for (auto& e : fs::directory_iterator(folder)) fs::remove_all(e.path());
  for (auto& e : fs::recursive_directory_iterator(from)) {
    const fs::path to = folder / fs::relative(e.path(), from);
    if (e.is_directory())
      fs::create_directories(to);
    else if (e.path().extension() != ".ldb")
      fs::copy_file(e.path(), to);
  }
  const std::string in = folder.string() + "/";
  common::writePathFile(in + "DBSysPath.txt", {in + "SysAdmin2027.mdb"});
  common::writePathFile(in + "DBMPath.Txt", {in + "Qarn2027Lan.mdb", in + "QarnTrust2027Lan.Mdb", in + "QarnCompany2027Lan.Mdb"});
}

}  // namespace shell_testing
