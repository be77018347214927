#include "ui/scripted_host.h"

#include <algorithm>
#include <utility>

namespace ui {

void ScriptedHost::queueMsgBoxAnswer(int answer) { msgBoxAnswers_.push_back(answer); }
void ScriptedHost::queueOpenFile(const std::string& path) { dialogAnswers_.emplace_back(path); }
void ScriptedHost::queueCancel() { dialogAnswers_.emplace_back(std::nullopt); }

void ScriptedHost::clearRecord() {
  messages_.clear();
  dialogs_.clear();
  pointerChanges_.clear();
  pumps_ = 0;
  fullPumps_ = 0;
  beeps_ = 0;
  delivered_.clear();
  windowBusyChanges_.clear();
  unexpected_.clear();
}

int ScriptedHost::msgBox(const std::string& text, int style, const std::string& title) {
  takeInputBeforeModalBox();
  int answer;
  if (!msgBoxAnswers_.empty()) {
    answer = msgBoxAnswers_.front();
    msgBoxAnswers_.pop_front();
    const auto allowed = answersOf(style);
    if (std::find(allowed.begin(), allowed.end(), answer) == allowed.end()) {
      unexpected_.push_back("answer " + std::to_string(answer) + " is not a button of style " + std::to_string(style) +
                            ": \"" + text + "\"");
    }
  } else if (buttonsOf(style) == vbOKOnly) {
    answer = vbOK;
  } else {
    answer = escapeAnswerOf(style);
    unexpected_.push_back("no answer queued for the message \"" + text + "\" (title \"" + title + "\", style " +
                          std::to_string(style) + ")");
  }
  messages_.push_back(Message{text, style, title, answer});
  return answer;
}

std::optional<std::string> ScriptedHost::dialog(bool save, const FileDialogRequest& request) {
  takeInputBeforeModalBox();
  std::optional<std::string> answer;
  if (!dialogAnswers_.empty()) {
    answer = dialogAnswers_.front();
    dialogAnswers_.pop_front();
  } else {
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
  busy_ = busy;
  pointerChanges_.push_back(busy);
}

void ScriptedHost::queueInput(std::string what, std::function<void()> act) {
  input_.emplace_back(std::move(what), std::move(act));
}

void ScriptedHost::pumpAllEvents() {
  ++fullPumps_;
  pumpPaintOnly();
  deliverInput();
}

void ScriptedHost::pumpPaintOnly() {
  ++pumps_;
  // What was posted before this pump, as a window's loop runs it, whether or not it takes
  // the user's input.
  for (auto posted = std::exchange(posted_, {}); !posted.empty(); posted.pop_front()) posted.front()();
  if (duringPump) duringPump();
}

void ScriptedHost::deliverInput() {
  while (!input_.empty()) {
    auto [what, act] = std::move(input_.front());
    input_.pop_front();
    delivered_.push_back(Delivered{what, jobRunning()});
    if (act) act();
  }
}

void ScriptedHost::beep() { ++beeps_; }

}  // namespace ui
