// The platform services of the program's window on Qt: message boxes, file dialogs, the
// busy pointer, the job's worker and the beep.
#pragma once

#include <QObject>
#include <QString>
#include <QWidget>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "ui/host.h"

class QEvent;
class QFileDialog;

namespace app {

class QtHost : public ui::Host {
 public:
  QtHost();
  ~QtHost() override;
  QtHost(const QtHost&) = delete;
  QtHost& operator=(const QtHost&) = delete;

  int msgBox(const std::string& text, int style, const std::string& title) override;
  std::optional<std::string> openFileDialog(const ui::FileDialogRequest& request) override;
  std::optional<std::string> saveFileDialog(const ui::FileDialogRequest& request) override;
  void setBusyPointer(bool busy) override;
  void beep() override;

  // The busy pointer shows: the program's own, or the window's while a job runs.
  bool busy() const { return busy_ || windowBusy_; }

  // Qt name filters for a dialog filter ("Access Database (.mdb)|*.mdb"), each pattern
  // matching without regard to case: "Access Database (.mdb) (*.[mM][dD][bB])".
  static QStringList nameFilters(const std::string& filter);

  // Sets up a file dialog for the request, before it is shown: its mode, filters and
  // proposed file; its folder is `lastFolder` (where the last file of this kind was
  // chosen) when that is there, else the proposed file's own folder, else the request's
  // initial folder; it shows its files in columns and is sized so that they show whole on
  // a screen of 1024 x 768.
  static void setUpFileDialog(QFileDialog& dialog, bool save, const ui::FileDialogRequest& request,
                              const QString& lastFolder);

  // True while one of the program's boxes is up and takes key presses: from the end of the
  // double-click interval after it was shown (a press before that is dropped).
  bool boxTakesKeys() const;

 protected:
  void showWindowBusy(bool busy) override;
  void postToLoop(std::function<void()> work) override;
  void runOnWorker(const std::function<void()>& work, const std::function<void()>& show) override;
  void runOnWindowThread(const std::function<void()>& ask) override;

 public:
  bool onWorker() const override;

 private:
  std::optional<std::string> fileDialog(bool save, const ui::FileDialogRequest& request);
  // Shows the busy pointer or the normal one, as busy() says.
  void showPointer();
  // Runs a job's modal box (`exec`), noting when the user's input closed it.
  template <class Exec>
  auto runBox(Exec exec);
  // True within the double-click interval after the box up now was shown.
  bool boxJustShown() const;
  // True when the user's input event `event` to `receiver` is to be dropped: the
  // window's input during a job, just after a job's last box, and the repeats of a key
  // pressed before.
  bool dropsInput(QObject* receiver, QEvent* event);
  // Puts the keyboard at its rest in each window (keyboardRest): inside the form, on none
  // of its controls.
  void keepKeyboardOnWindows();
  // Before a job's box: the keyboard on the windows.
  void takeInputBeforeBox();

  class InputFilter;
  friend class InputFilter;
  class Worker;

  bool busy_ = false;
  bool windowBusy_ = false;
  bool pointerShown_ = false;
  QObject loop_;  // what is posted to the event loop goes with the host
  // The folder of the file last chosen in each kind of dialog (by its title), this run.
  std::map<std::string, QString> lastFolders_;
  // The time (of the window system's events) of the user's last input, and whether a box
  // took any since it was shown.
  std::uint64_t lastInput_ = 0;
  bool boxTookInput_ = false;
  // When the user's input last closed a box; set while that is to be minded.
  std::optional<std::uint64_t> boxClosedAt_;
  // The keys the window took the press of, whose repeats it takes too.
  std::set<int> keysDown_;
  // The keys the box up now took the press of, whose repeats and release it takes too.
  std::set<int> boxKeys_;
  // When the box up now was shown (on this computer's steady clock: the window system
  // gives no time for it).
  std::optional<std::chrono::steady_clock::time_point> boxShownAt_;
  // A key press (its key and time) whose shortcut check a box dropped: its press is
  // dropped too, though it comes a moment later.
  std::optional<std::pair<int, std::uint64_t>> earlyPress_;
  // The window system's time of each key's last release: a press at that same time is the
  // key's repeat, though it came alone (the window system's repeat sends a release and a
  // press with one time, and Qt calls the press a repeat only when both are there at once).
  std::map<int, std::uint64_t> releasedAt_;
  // The mouse buttons whose press was dropped, whose release is dropped too.
  int droppedButtons_ = 0;
  std::unique_ptr<QObject> inputFilter_;
  // The one thread that runs the jobs' work, started at the first; it ends with the host.
  std::unique_ptr<Worker> worker_;
};

}  // namespace app
