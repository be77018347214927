/*
 * Answers a window's platform requests for tests from queues and records each request. Message
 * boxes and dialogs take queued answers, and anything missing or not fitting is noted in
 * unexpected_. runLoop stands for a turn of the window's event loop: posted work, then the test's
 * hook, then queued input. When threadedWork_ holds an interval, a job's work runs on a real
 * thread while the window side turns its loop and runs the worker's asks.
 */
#include "ui/scripted_host.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace ui {

void ScriptedHost::queueMsgBoxAnswer(int answer) { msgBoxAnswers_.push_back(answer); }
void ScriptedHost::queueOpenFile(const std::string& path) { dialogAnswers_.emplace_back(path); }
void ScriptedHost::queueCancel() { dialogAnswers_.emplace_back(std::nullopt); }

// Only the record is cleared; queued answers, input and posted work stay for the next steps.
void ScriptedHost::clearRecord() {
  messages_.clear();
  dialogs_.clear();
  pointerChanges_.clear();
  loopTurns_ = 0;
  beeps_ = 0;
  delivered_.clear();
  windowBusyChanges_.clear();
  unexpected_.clear();
}

int ScriptedHost::msgBox(const std::string& text, int style, const std::string& title) {
  // From the worker, the box is asked on the window's thread, so the queues and records are only
  // touched there.
  if (onWorker()) {
    int answer = 0;
    askWindow([&] { answer = msgBox(text, style, title); });
    return answer;
  }
  int answer;
  if (!msgBoxAnswers_.empty()) {
    answer = msgBoxAnswers_.front();
    msgBoxAnswers_.pop_front();
    const auto allowed = answersOf(style);
    // An answer that is not one of the style's buttons is still returned, but it is noted.
    if (std::find(allowed.begin(), allowed.end(), answer) == allowed.end()) {
      unexpected_.push_back("answer " + std::to_string(answer) + " is not a button of style " + std::to_string(style) +
                            ": \"" + text + "\"");
    }
  } else if (buttonsOf(style) == vbOKOnly) {
    // An OK-only box needs no queued answer.
    answer = vbOK;
  } else {
    // Any other box gets its Escape answer (style 36, Yes/No with a question icon, gives vbNo),
    // and the missing answer is noted.
    answer = escapeAnswerOf(style);
    unexpected_.push_back("no answer queued for the message \"" + text + "\" (title \"" + title + "\", style " +
                          std::to_string(style) + ")");
  }
  messages_.push_back(Message{text, style, title, answer});
  return answer;
}

std::optional<std::string> ScriptedHost::dialog(bool save, const FileDialogRequest& request) {
  if (onWorker()) {
    std::optional<std::string> answer;
    askWindow([&] { answer = dialog(save, request); });
    return answer;
  }
  std::optional<std::string> answer;
  if (!dialogAnswers_.empty()) {
    answer = dialogAnswers_.front();
    dialogAnswers_.pop_front();
  } else {
    // With nothing queued, the dialog counts as cancelled.
    unexpected_.push_back(std::string("no answer queued for the ") + (save ? "save" : "open") + " dialog \"" +
                          request.title + "\"");
  }
  dialogs_.push_back(Dialog{save, request, answer});
  return answer;
}

std::optional<std::string> ScriptedHost::openFileDialog(const FileDialogRequest& request) {
  return dialog(false, request);
}

std::optional<std::string> ScriptedHost::saveFileDialog(const FileDialogRequest& request) {
  return dialog(true, request);
}

void ScriptedHost::setBusyPointer(bool busy) {
  if (onWorker()) {
    askWindow([&] { setBusyPointer(busy); });
    return;
  }
  busy_ = busy;
  pointerChanges_.push_back(busy);
}

void ScriptedHost::queueInput(std::string what, std::function<void()> act) {
  input_.emplace_back(std::move(what), std::move(act));
}

void ScriptedHost::runLoop() {
  ++loopTurns_;
  // What was posted before this turn, then the test's act, then the user's input.
  for (auto posted = std::exchange(posted_, {}); !posted.empty(); posted.pop_front()) posted.front()();
  if (duringLoop) duringLoop();
  while (!input_.empty()) {
    auto [what, act] = std::move(input_.front());
    input_.pop_front();
    // Each input is recorded with whether a job was running when it came; an empty act is a
    // delivery with nothing to do.
    delivered_.push_back(Delivered{what, jobRunning()});
    if (act) act();
  }
}

void ScriptedHost::beep() {
  if (onWorker()) {
    askWindow([&] { beep(); });
    return;
  }
  ++beeps_;
}

void ScriptedHost::runOnWorker(const std::function<void()>& work, const std::function<void()>& show) {
  // Without threadedWork_, the work runs in place on the window's thread, then one loop turn
  // stands for the window's events during it; runWork runs the shows before and after.
  if (!threadedWork_) {
    const std::exception_ptr thrown = ui::CallCatching(work);
    runLoop();
    if (thrown) std::rethrow_exception(thrown);
    return;
  }
  std::exception_ptr thrown;
  bool done = false;
  // The worker records its id and sets done under askMutex_, so the predicate wait below cannot
  // miss the end.
  std::thread thread([&] {
    worker_.store(std::this_thread::get_id());
    thrown = CallCatching(work);
    std::lock_guard lock(askMutex_);
    done = true;
    asked_.notify_all();
  });
  // The window shows the work and its loop turns at once, then at every interval.
  std::unique_lock lock(askMutex_);
  for (;;) {
    lock.unlock();
    if (show) show();
    runLoop();
    lock.lock();
    // Wakes at each interval, when the work ends, or when it asks the window something.
    asked_.wait_for(lock, *threadedWork_, [&] { return done || !asks_.empty(); });
    // Asks run with the lock released because each wrapper takes askMutex_ itself to report its
    // answer. All pending asks run before done is checked, so none is left waiting.
    while (!asks_.empty()) {
      const std::function<void()> ask = std::move(asks_.front());
      asks_.pop_front();
      lock.unlock();
      ask();
      lock.lock();
    }
    if (done) break;
  }
  lock.unlock();
  thread.join();
  worker_.store(std::thread::id{});
  if (thrown) std::rethrow_exception(thrown);
}

void ScriptedHost::runOnWindowThread(const std::function<void()>& ask) {
  std::exception_ptr thrown;
  bool answered = false;
  {
    std::lock_guard lock(askMutex_);
    // The wrapper runs on the window thread from runOnWorker's loop. It catches what ask throws so
    // the worker gets it back, and flags the answer under the lock.
    asks_.push_back([&] {
      thrown = CallCatching(ask);
      std::lock_guard answeredLock(askMutex_);
      answered = true;
      asked_.notify_all();
    });
  }
  asked_.notify_all();
  std::unique_lock lock(askMutex_);
  // The locals captured by reference stay alive because the worker waits here until the window
  // thread has run the wrapper.
  asked_.wait(lock, [&] { return answered; });
  lock.unlock();
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace ui
