// The installation a first start makes in an empty program folder, built once for the test
// programs and copied by each test that starts from it.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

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

}  // namespace shell_testing
