// The installation a first start makes in an empty program folder, built once for the test
// programs and copied by each test that starts from it.
#pragma once

#include <filesystem>

#include "common/sys_admin_form.h"
#include "dao/dao.h"
#include "shell/startup.h"
#include "support/built_once.h"
#include "ui/scripted_host.h"

namespace shell_testing {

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
