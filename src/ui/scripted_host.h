// A Host for tests: it answers message boxes and file dialogs from queues and records
// everything it was shown, so that a test can check texts, styles and titles exactly.
// A question with no queued answer is answered Cancel (or No, for Yes/No), a dialog
// with no queued answer is cancelled, and either is noted in unexpected(); a test asserts
// that unexpected() is empty. An OK-only box needs no queued answer: it is answered OK
// (a queued answer is still taken if there is one).
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ui/host.h"

namespace ui {

class ScriptedHost : public Host {
 public:
  struct Message {
    std::string text;
    int style = 0;
    std::string title;
    int answer = 0;
  };
  struct Dialog {
    bool save = false;
    FileDialogRequest request;
    std::optional<std::string> answer;  // nullopt: cancelled
  };

  // Answers, taken in order.
  void queueMsgBoxAnswer(int answer);
  // The next file dialog (open or save) chooses this file.
  void queueOpenFile(const std::string& path);
  void queueSaveFile(const std::string& path) { queueOpenFile(path); }
  // The next file dialog is cancelled.
  void queueCancel();

  // Answers still waiting in the queues.
  std::size_t pendingMsgBoxAnswers() const { return msgBoxAnswers_.size(); }
  std::size_t pendingDialogAnswers() const { return dialogAnswers_.size(); }

  // What was shown, in order.
  const std::vector<Message>& messages() const { return messages_; }
  const std::vector<Dialog>& dialogs() const { return dialogs_; }
  // Each change of the pointer: true busy, false normal.
  const std::vector<bool>& pointerChanges() const { return pointerChanges_; }
  bool busy() const { return busy_; }
  int pumps() const { return pumps_; }
  int beeps() const { return beeps_; }
  // Questions and dialogs that had no queued answer, and answers that the box could not
  // give (e.g. vbYes to an OK-only box); each as a readable line.
  const std::vector<std::string>& unexpected() const { return unexpected_; }

  // Forgets everything recorded (the queues stay).
  void clearRecord();

  // Runs inside each pumpEvents() and pumpPaintEvents(), to let a test act while the
  // program pumps events.
  std::function<void()> duringPump;

  int msgBox(const std::string& text, int style, const std::string& title) override;
  std::optional<std::string> openFileDialog(const FileDialogRequest& request) override;
  std::optional<std::string> saveFileDialog(const FileDialogRequest& request) override;
  void setBusyPointer(bool busy) override;
  void pumpEvents() override;
  void pumpPaintEvents() override { pumpEvents(); }
  // A test's work is pumped only where the program pumps, unless the test asks for the
  // pump during work every `interval` (0: at every look the data layer takes).
  std::chrono::milliseconds workPumpInterval() const override { return workPumpInterval_; }
  void pumpDuringWork(std::chrono::milliseconds interval) { workPumpInterval_ = interval; }
  void beep() override;

 private:
  std::optional<std::string> dialog(bool save, const FileDialogRequest& request);

  std::deque<int> msgBoxAnswers_;
  std::deque<std::optional<std::string>> dialogAnswers_;
  std::vector<Message> messages_;
  std::vector<Dialog> dialogs_;
  std::vector<bool> pointerChanges_;
  bool busy_ = false;
  int pumps_ = 0;
  std::chrono::milliseconds workPumpInterval_ = std::chrono::hours(24);
  int beeps_ = 0;
  std::vector<std::string> unexpected_;
};

}  // namespace ui
