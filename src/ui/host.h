// What the platform does for a window: message boxes, file dialogs, the mouse pointer,
// the job's worker and the beep. The Qt front end implements it for real; ScriptedHost
// answers from queues for tests.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ui {

// Runs `f` and gives what it threw, or nothing: a work or a question handed between the
// window's thread and the worker, what it throws thrown again on the thread that waits.
std::exception_ptr CallCatching(const std::function<void()>& f);

// Message box styles: one button set, plus at most one icon, plus a default button.
constexpr int vbOKOnly = 0;
constexpr int vbOKCancel = 1;
constexpr int vbAbortRetryIgnore = 2;
constexpr int vbYesNoCancel = 3;
constexpr int vbYesNo = 4;
constexpr int vbRetryCancel = 5;
constexpr int vbCritical = 16;
constexpr int vbQuestion = 32;
constexpr int vbExclamation = 48;
constexpr int vbInformation = 64;
constexpr int vbDefaultButton1 = 0;
constexpr int vbDefaultButton2 = 256;
constexpr int vbDefaultButton3 = 512;

// Message box answers: the button pressed.
constexpr int vbOK = 1;
constexpr int vbCancel = 2;
constexpr int vbAbort = 3;
constexpr int vbRetry = 4;
constexpr int vbIgnore = 5;
constexpr int vbYes = 6;
constexpr int vbNo = 7;

// The parts of a style number.
constexpr int buttonsOf(int style) { return style & 7; }
constexpr int iconOf(int style) { return style & 0x70; }
// 0 for the first button, 1 for the second, 2 for the third.
constexpr int defaultButtonOf(int style) { return (style >> 8) & 3; }

// The answers a box of this style can give, in button order (first button first).
std::vector<int> answersOf(int style);
// The answer of pressing Escape or closing the box: Cancel where there is one, else No
// for Yes/No, else OK for an OK-only box, else Abort.
int escapeAnswerOf(int style);

// Common dialog flags the program sets.
constexpr long cdlOFNPathMustExist = 2048;
constexpr long cdlOFNFileMustExist = 4096;
constexpr long cdlOFNOverwritePrompt = 2;

// One file dialog as the program asks for it.
struct FileDialogRequest {
  std::string title;
  std::string filter;   // "Description|pattern|Description|pattern..."
  std::string initDir;
  std::string fileName;  // the proposed name (may be a full path)
  long flags = 0;

  bool operator==(const FileDialogRequest&) const = default;
};

// One entry of a dialog filter: "Access Database (.mdb)|*.mdb" gives one entry with the
// description "Access Database (.mdb)" and the patterns {"*.mdb"} (patterns are separated
// by ';' within an entry).
struct FilterEntry {
  std::string description;
  std::vector<std::string> patterns;
};
std::vector<FilterEntry> parseFilter(const std::string& filter);

class Host {
 public:
  virtual ~Host() = default;

  // Shows a modal message box and returns the answer (vbOK, vbYes, ...). An empty title
  // is shown as the program's title.
  virtual int msgBox(const std::string& text, int style, const std::string& title) = 0;

  // File dialogs: the full path of the chosen file, or nullopt when the user cancelled.
  virtual std::optional<std::string> openFileDialog(const FileDialogRequest& request) = 0;
  virtual std::optional<std::string> saveFileDialog(const FileDialogRequest& request) = 0;

  // The hourglass over the whole screen (true) or the normal pointer (false).
  virtual void setBusyPointer(bool busy) = 0;

  // ------------------------------------------------------------ one job at a time
  //
  // Everything the program does for the user runs as one job (JobScope): a click, a key, a
  // change of page, the window's close, the start-up, each from its start to its last
  // message. While a job runs no other handler of the window runs: the window shows it is
  // busy from the job's first work on the worker on (the busy pointer over it, every control
  // that takes input drawn disabled), the user's input to it is dropped as it comes (a close
  // is kept for after the job), and a job started inside another (an action delivered while
  // one runs) is refused. The job's own questions and dialogs are modal: they take the
  // user's answers as ever.

  // True while a job runs.
  bool jobRunning() const { return jobs_ > 0; }
  // True while a running job has shown the window busy.
  bool windowShownBusy() const { return busyShown_; }

  // The user closes the window (its close button, its keys, the window manager): `close`
  // runs at once as a job of its own; while a job runs, it runs once that job has ended,
  // after its last message, so that the exit question never comes in the middle of a job
  // and no outcome goes unseen. The last close asked for during a job is the one run; it is
  // handed to the window's event loop when the job ends (postToLoop), so that it runs after
  // the job's handler has returned and its stack has unwound, never from the job's end.
  void closeByUser(std::function<void()> close);

  // ------------------------------------------------------------ a job's work on the worker
  //
  // A job's work (the workers: they take paths and values and say what happened, and never
  // take a control) runs on the host's one worker thread, one work at a time, while the
  // handler waits here, on the window's thread, in this one place: the window goes on
  // painting and taking its events meanwhile (the user's input dropped, a close kept for
  // after the job, as in any job), and shows itself busy. `show`, where given, runs on the
  // window's thread every showInterval() while the work runs and once after it has ended:
  // it shows what the work publishes for the window (the bar's counts, the waiting line's
  // text). What the work throws is thrown here once it has ended. Called on the window's
  // thread, inside a job; called from a work, it runs the work in place.
  //
  // The data layer is single-threaded: the worker owns it while the work runs, and the
  // window's thread opens nothing meanwhile (what `show` reads are the work's own counts).
  void runWork(const std::function<void()>& work, const std::function<void()>& show = {});

  // A show that runs, on the window's thread, with the show of every work that starts while
  // it is added (a waiting line a handler holds over several works); removed before it goes.
  void addWorkShow(const std::function<void()>* show) { workShows_.push_back(show); }
  void removeWorkShow(const std::function<void()>* show) { std::erase(workShows_, show); }

  // runWork for a work that says what happened: what it returns.
  template <class Work>
  auto runWorkFor(Work&& work) -> decltype(work()) {
    std::optional<decltype(work())> done;
    runWork([&done, &work] { done.emplace(work()); });
    return std::move(*done);
  }

  // From a work: runs `ask` on the window's thread (a box the work needs answered midway)
  // and waits for it to end; what it throws is thrown here. On the window's thread it runs
  // at once. The window's thread never waits for the worker while the worker waits for it.
  void askWindow(const std::function<void()>& ask);

  // True on the thread that runs a job's work apart from the window's (the host's worker).
  virtual bool onWorker() const { return false; }

  // How often the window shows what a work publishes while it runs.
  virtual std::chrono::milliseconds showInterval() const { return std::chrono::milliseconds(15); }

 protected:
  // The window shows that it is busy (the busy pointer over it, the controls that take
  // input drawn disabled) or usable again, at the end of the job that showed it busy.
  virtual void showWindowBusy(bool busy) = 0;
  // Runs `work` from the window's event loop, once what runs now has returned to it.
  virtual void postToLoop(std::function<void()> work) = 0;
  // Runs `work` on the worker and waits for it as runWork says, `show` at the interval
  // meanwhile; what the work throws is thrown here.
  virtual void runOnWorker(const std::function<void()>& work, const std::function<void()>& show) = 0;
  // Runs `ask` on the window's thread for the worker, which waits for it.
  virtual void runOnWindowThread(const std::function<void()>& ask) = 0;

 public:
  virtual void beep() = 0;

 private:
  friend class JobScope;
  int jobs_ = 0;
  bool busyShown_ = false;
  std::function<void()> closeAfterJob_;
  std::vector<const std::function<void()>*> workShows_;
};

// One job: entered where the user's action reaches the program (a control's action "as the
// user", the window's close) or where the program starts a job of its own (the start-up),
// left at its end. A scope entered while another job runs is refused (entered() false) and
// its job must not run. A scope without a host (controls not on a window) tracks nothing.
class JobScope {
 public:
  explicit JobScope(Host* host);
  explicit JobScope(Host& host) : JobScope(&host) {}
  ~JobScope();
  JobScope(const JobScope&) = delete;
  JobScope& operator=(const JobScope&) = delete;

  bool entered() const { return entered_; }

 private:
  Host* host_;
  bool entered_;
};

// A value a handler keeps through a job whose making and end are work on files (a hold on
// a folder taken and let go, staged copies removed): it is made and let go as work of the
// job, on the host's worker (Host::runWork; from a work, in place), so that neither runs on
// the window's thread when the handler's scope ends. Empty until made.
template <class T>
class WorkOwned {
 public:
  explicit WorkOwned(Host& host) : host_(host) {}
  ~WorkOwned() { reset(); }
  WorkOwned(const WorkOwned&) = delete;
  WorkOwned& operator=(const WorkOwned&) = delete;

  template <class... Args>
  T& emplace(Args&&... args) {
    host_.runWork([&] { value_.emplace(std::forward<Args>(args)...); });
    return *value_;
  }
  void reset() {
    if (value_) host_.runWork([this] { value_.reset(); });
  }

  bool has_value() const { return value_.has_value(); }
  T& operator*() { return *value_; }
  T* operator->() { return &*value_; }

 private:
  Host& host_;
  std::optional<T> value_;
};

}  // namespace ui
