#include "shell/main_frame.h"

#include <cstdio>

#include "shell/version_info.h"

namespace shell {

const char* const kAlreadyRunningText =
    "Qarnel2027 SysAdmin is already running(open) on this computer!\r\n"
    "The First Instance of the program is probably minimised.  Check your Taskbar.\r\n"
    "Having the program open twice will cause errors in the working of the program.  \r\n"
    "This second instance will now be closed down!";
const char* const kAlreadyRunningTitle = "Qarnel2027 SysAdmin Currently Loaded!!!!!";
const char* const kNoInstanceCheckText =
    "Qarnel2027 SysAdmin cannot tell whether it is already running on this computer: ";
const char* const kNoInstanceCheckTitle = "Second copy not checked";

std::string formatVersionCaption(int major, int minor, int revision) {
  char digits[64];
  std::snprintf(digits, sizeof digits, "%d.%02d.%03d", major, minor, revision);
  return std::string("Qarnel2027 SysAdmin Ver: ") + digits;
}

std::string versionCaption() { return formatVersionCaption(kVersionMajor, kVersionMinor, kVersionRevision); }

MDIForm1::MDIForm1(ui::Host& hostRef, std::string folder, std::optional<std::string> lockPath)
    : host(hostRef), programFolder(std::move(folder)), lock_(std::move(lockPath)) {
  cmdOK.attach(host);
  cmdOK.onClick = [this] { requestUnload(); };
}

void MDIForm1::changed() {
  if (observer_) observer_();
}

bool MDIForm1::load() {
  if (loaded_) return true;
  switch (lock_.acquire()) {
    case InstanceLock::Result::Acquired:
      break;
    case InstanceLock::Result::HeldElsewhere:
      host.msgBox(kAlreadyRunningText, ui::vbOKOnly | ui::vbCritical, kAlreadyRunningTitle);
      return false;
    case InstanceLock::Result::Unavailable:
      host.msgBox(std::string(kNoInstanceCheckText) + lock_.problem() +
                      ".\r\nThe program will run. Do not open it a second time.",
                  ui::vbOKOnly | ui::vbExclamation, kNoInstanceCheckTitle);
      break;
  }
  // The start-up is a job of the window like any other: nothing the user does meanwhile
  // runs, and a close waits for its end.
  const ui::JobScope job(host);
  loaded_ = true;
  caption_ = versionCaption();
  changed();
  host.setBusyPointer(true);

  form_ = std::make_unique<common::SysAdminForm>(host, programFolder);
  common::SysAdminForm& form = *form_;
  // The form's own OK button unloads the form (after its closing question); the frame
  // stays.
  form.cmdOK.onClick = [&form] { form.unload(); };
  if (onFormCreated) onFormCreated(form);
  form.markLoaded();
  if (formLoad) {
    formLoad(form);
  } else {
    form.show();
    host.setBusyPointer(false);
  }
  return true;
}

bool MDIForm1::requestUnload() {
  if (!loaded_) return true;
  if (form_ && form_->loaded() && !form_->unload()) return false;
  // The instance lock stays held until the process ends: whatever the process still does
  // after its window has gone, no second copy starts beside it.
  loaded_ = false;
  changed();
  return true;
}

}  // namespace shell
