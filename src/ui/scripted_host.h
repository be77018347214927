// A Host for tests: it answers message boxes and file dialogs from queues and records
// everything it was shown, so that a test can check texts, styles and titles exactly.
// A question with no queued answer is answered Cancel (or No, for Yes/No), a dialog
// with no queued answer is cancelled, and either is noted in unexpected(); a test asserts
// that unexpected() is empty. An OK-only box needs no queued answer: it is answered OK
// (a queued answer is still taken if there is one).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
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
  // How often the window's loop turned (runLoop, and each turn while a work ran).
  int loopTurns() const { return loopTurns_; }
  int beeps() const { return beeps_; }
  // Questions and dialogs that had no queued answer, and answers that the box could not
  // give (e.g. vbYes to an OK-only box); each as a readable line.
  const std::vector<std::string>& unexpected() const { return unexpected_; }

  // Forgets everything recorded (the queues stay).
  void clearRecord();

  // The window's event loop turns once, as it does once the program returns to it and
  // while a job's work runs: what was posted to it runs, then `duringLoop`, then the input
  // given meanwhile is delivered (`act` runs, which acts as the user would; during a job the
  // program refuses it, a close kept for after the job).
  void runLoop();
  // Runs at each turn of the window's loop, to let a test act while the program returns to
  // the loop or its work runs.
  std::function<void()> duringLoop;

  // Input the user gives the window (a click on a control, a key, the window's close),
  // held until the window's loop turns.
  void queueInput(std::string what, std::function<void()> act);
  std::size_t pendingInput() const { return input_.size(); }
  struct Delivered {
    std::string what;
    bool duringJob = false;  // a job was running when it was delivered
  };
  const std::vector<Delivered>& deliveredInput() const { return delivered_; }
  // Each change of the window's busy look: true busy, false usable again.
  const std::vector<bool>& windowBusyChanges() const { return windowBusyChanges_; }
  // What the program handed to the window's event loop (a close kept for after a job): it
  // runs at the loop's next turn, once the job has returned to it.
  std::size_t pendingPosted() const { return posted_.size(); }

  // A job's work (Host::runWork) runs on the calling thread, so that a test's workers and
  // handlers keep one thread (what it publishes is shown as it goes, the work being on the
  // window's thread), and the window's loop turns once after it. Where a test asks for it,
  // the work runs on a thread of its own instead, as the window's host runs it, and the
  // calling thread shows what it publishes and turns the loop at once and every `interval`
  // until it ends; what the work asks the window (its boxes) is answered on the calling
  // thread.
  void runWorkOnAThread(std::chrono::milliseconds interval) { threadedWork_ = interval; }
  bool onWorker() const override { return worker_.load() == std::this_thread::get_id(); }

  int msgBox(const std::string& text, int style, const std::string& title) override;
  std::optional<std::string> openFileDialog(const FileDialogRequest& request) override;
  std::optional<std::string> saveFileDialog(const FileDialogRequest& request) override;
  void setBusyPointer(bool busy) override;
  void beep() override;

 protected:
  void showWindowBusy(bool busy) override { windowBusyChanges_.push_back(busy); }
  void postToLoop(std::function<void()> work) override { posted_.push_back(std::move(work)); }
  void runOnWorker(const std::function<void()>& work, const std::function<void()>& show) override;
  void runOnWindowThread(const std::function<void()>& ask) override;

 private:
  std::optional<std::string> dialog(bool save, const FileDialogRequest& request);

  std::deque<int> msgBoxAnswers_;
  std::deque<std::optional<std::string>> dialogAnswers_;
  std::vector<Message> messages_;
  std::vector<Dialog> dialogs_;
  std::vector<bool> pointerChanges_;
  bool busy_ = false;
  int loopTurns_ = 0;
  int beeps_ = 0;
  std::vector<std::string> unexpected_;
  std::deque<std::pair<std::string, std::function<void()>>> input_;
  std::vector<Delivered> delivered_;
  std::vector<bool> windowBusyChanges_;
  std::deque<std::function<void()>> posted_;
  std::optional<std::chrono::milliseconds> threadedWork_;
  std::atomic<std::thread::id> worker_{};
  std::mutex askMutex_;
  std::condition_variable asked_;
  std::deque<std::function<void()>> asks_;  // from the work's thread, for the calling thread
};

}  // namespace ui
