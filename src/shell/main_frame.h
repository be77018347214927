// The main frame MDIForm1: the program's first window and the parent of the
// administration form. It refuses to run beside another copy of the program, shows the
// version in its caption, shows the busy pointer and loads the administration form; its
// one button closes the program after the form's closing question.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/progress.h"
#include "common/sys_admin_form.h"
#include "shell/single_instance.h"
#include "ui/controls.h"
#include "ui/host.h"

namespace shell {

// "Qarnel2027 SysAdmin Ver: " and the version: major as is, minor to at least two
// digits, revision to at least three (1.1.0 gives "... Ver: 1.01.000").
std::string formatVersionCaption(int major, int minor, int revision);
// The caption for this build's version.
std::string versionCaption();

// The refusal of a second copy.
extern const char* const kAlreadyRunningText;
extern const char* const kAlreadyRunningTitle;
// When no instance lock can be made: the text, before the reason, and the title.
extern const char* const kNoInstanceCheckText;
extern const char* const kNoInstanceCheckTitle;

class MDIForm1 {
 public:
  // The strip along the bottom of the frame that holds cmdOK, and the button's size (twips).
  static constexpr int kPicture1Height = 615;
  static constexpr int kOKWidth = 1455;
  static constexpr int kOKHeight = 375;

  // Without a lock file, the account's own one (InstanceLock's default).
  MDIForm1(ui::Host& host, std::string programFolder, std::optional<std::string> lockPath = std::nullopt);
  MDIForm1(const MDIForm1&) = delete;
  MDIForm1& operator=(const MDIForm1&) = delete;

  ui::Host& host;
  const std::string programFolder;

  // The frame's OK button: closes the program (through the form's closing question
  // while the form is loaded).
  ui::CommandButton cmdOK{"cmdOK", "&OK"};

  // Runs once the administration form exists, before its load procedure: the front end
  // builds the form's window here.
  std::function<void(common::SysAdminForm&)> onFormCreated;
  // The administration form's load procedure. Without one the form is only shown and the
  // normal pointer restored.
  std::function<void(common::SysAdminForm&)> formLoad;

  // Called after every change of the frame's caption or loaded state.
  void setObserver(std::function<void()> observer) { observer_ = std::move(observer); }

  const std::string& caption() const { return caption_; }
  // True from a successful Load to the frame's unload.
  bool loaded() const { return loaded_; }

  // The frame's Load event. Returns false when another copy of the program runs: the
  // refusal has been shown, nothing is loaded, and the frame is not loaded. When no lock
  // can be made at all, that is said and the program runs.
  bool load();

  // The administration form; nullptr before Load. It stays in existence after it has been
  // unloaded (form()->loaded() is then false).
  common::SysAdminForm* form() { return form_.get(); }
  bool formLoaded() const { return form_ && form_->loaded(); }

  // Unloads the frame: first the administration form, whose closing question may cancel
  // the whole unload (false: everything stays open); then the frame. With the form
  // already gone the frame closes at once. This is cmdOK's click and the title-bar close.
  bool requestUnload();
  // The public method of the frame that does the same.
  void Unload_MDIForm() { requestUnload(); }

 private:
  void changed();

  std::string caption_;
  bool loaded_ = false;
  InstanceLock lock_;
  std::unique_ptr<common::SysAdminForm> form_;
  std::function<void()> observer_;
};

}  // namespace shell
