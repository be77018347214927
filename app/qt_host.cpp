#include "app/qt_host.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QEventLoop>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QStyleHints>
#include <QListView>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSplitter>
#include <QStyle>
#include <QTimer>
#include <QStringList>
#include <QTreeView>

#include "app/widgets.h"
#include "common/texts.h"

namespace app {

namespace {

// File names go between the program and Qt as the file system's bytes.
QString fromFileName(const std::string& s) { return QFile::decodeName(QByteArray::fromStdString(s)); }
std::string toFileName(const QString& s) { return QFile::encodeName(s).toStdString(); }

// While a modal box is up the user needs the normal pointer over it.
class NormalPointerWhileModal {
 public:
  explicit NormalPointerWhileModal(bool busy) : busy_(busy) {
    if (busy_) QGuiApplication::setOverrideCursor(QCursor(Qt::ArrowCursor));
  }
  ~NormalPointerWhileModal() {
    if (busy_) QGuiApplication::restoreOverrideCursor();
  }
  NormalPointerWhileModal(const NormalPointerWhileModal&) = delete;
  NormalPointerWhileModal& operator=(const NormalPointerWhileModal&) = delete;

 private:
  bool busy_;
};

QString caseInsensitivePattern(const QString& pattern) {
  QString out;
  bool inSet = false;
  for (const QChar c : pattern) {
    if (c == '[') inSet = true;
    if (c == ']') inSet = false;
    if (!inSet && c.isLetter() && c.toLower() != c.toUpper()) {
      out += '[';
      out += c.toLower();
      out += c.toUpper();
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

// A message of many lines (a repair that lists every table, say) would make a box taller
// than the screen, its buttons below the bottom edge. Such a box shows as many of the
// first lines as fit, and the whole message under its details, so that the buttons stay
// in view and nothing of the message is lost. The box is measured as shown, its long
// lines wrapped.
void fitToScreen(QMessageBox& box, const QString& body) {
  const QScreen* screen = box.screen() ? box.screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  const int room = screen->availableGeometry().height() - 80;  // a title bar and a margin
  if (box.height() <= room) return;
  const QStringList lines = body.split('\n');
  box.setDetailedText(body);
  int shown = static_cast<int>(lines.size());
  while (shown > 1 && box.height() > room) {
    shown = std::max(1, shown * 3 / 4);
    box.setText(lines.first(shown).join('\n') + QStringLiteral("\n…"));
  }
}

// The program's own windows shown now (the main window), not its boxes and dialogs.
std::vector<QWidget*> programWindows() {
  std::vector<QWidget*> windows;
  for (QWidget* window : QApplication::topLevelWidgets())
    if (window->isVisible() && window->windowType() == Qt::Window) windows.push_back(window);
  return windows;
}

}  // namespace

// Sees the user's input before any widget of the program does (QtHost::dropsInput).
class QtHost::InputFilter : public QObject {
 public:
  explicit InputFilter(QtHost& host) : host_(host) {}
  bool eventFilter(QObject* receiver, QEvent* event) override { return host_.dropsInput(receiver, event); }

 private:
  QtHost& host_;
};

// The thread that runs the jobs' work: one work at a time, handed by the window's thread,
// which waits for it (QtHost::runOnWorker). It waits for the next until the host ends.
// What the work hands back to the window's thread (its end, a question for the window) goes
// the other way under the same lock of the program's own, the window's thread woken to take
// it, never through Qt's queue of posted events: what passes between the two threads passes
// under a lock the program's own code takes on both sides, as a checker of races sees it.
class QtHost::Worker {
 public:
  // Made on the window's thread, whose event dispatcher takes what the worker hands it.
  explicit Worker(QObject* context)
      : dispatcher_(QAbstractEventDispatcher::instance()),
        taking_(QObject::connect(dispatcher_, &QAbstractEventDispatcher::awake, context, [this] { runHanded(); })),
        thread_([this] { serve(); }) {}
  ~Worker() {
    QObject::disconnect(taking_);
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    handed_.notify_all();
    thread_.join();
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  std::thread::id id() const { return thread_.get_id(); }

  // Hands `work` over; the worker runs it once it is free (never more than one at a time).
  void hand(std::function<void()> work) {
    {
      std::lock_guard lock(mutex_);
      work_ = std::move(work);
    }
    handed_.notify_all();
  }

  // From the worker: `f` runs on the window's thread, at the next turn of its event loop
  // (the job's wait or a box's), after what was handed before it.
  void handToWindow(std::function<void()> f) {
    {
      std::lock_guard lock(mutex_);
      toWindow_.push_back(std::move(f));
    }
    if (dispatcher_) dispatcher_->wakeUp();
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      handed_.wait(lock, [this] { return work_ != nullptr || stopping_; });
      if (!work_) return;
      const std::function<void()> work = std::exchange(work_, nullptr);
      lock.unlock();
      work();  // catches what its own work throws
      lock.lock();
    }
  }

  // On the window's thread, at each waking of its event loop: what the worker handed it,
  // in order, each taken out before it runs (one may show a box, whose loop takes the next).
  void runHanded() {
    for (;;) {
      std::function<void()> f;
      {
        std::lock_guard lock(mutex_);
        if (toWindow_.empty()) return;
        f = std::move(toWindow_.front());
        toWindow_.pop_front();
      }
      f();
    }
  }

  QAbstractEventDispatcher* const dispatcher_;
  const QMetaObject::Connection taking_;
  std::mutex mutex_;
  std::condition_variable handed_;
  std::function<void()> work_;
  std::deque<std::function<void()>> toWindow_;
  bool stopping_ = false;
  std::thread thread_;  // last: it starts once the rest is made
};

QtHost::QtHost() : inputFilter_(std::make_unique<InputFilter>(*this)) {
  if (QCoreApplication* application = QCoreApplication::instance())
    application->installEventFilter(inputFilter_.get());
}

QtHost::~QtHost() = default;

bool QtHost::onWorker() const { return worker_ && std::this_thread::get_id() == worker_->id(); }

template <class Exec>
auto QtHost::runBox(Exec exec) {
  boxTookInput_ = false;
  const auto shownBefore = std::exchange(boxShownAt_, std::chrono::steady_clock::now());
  auto result = exec();
  boxShownAt_ = shownBefore;
  boxKeys_.clear();
  if (boxTookInput_) boxClosedAt_ = lastInput_;
  return result;
}

bool QtHost::boxJustShown() const {
  return boxShownAt_ && std::chrono::steady_clock::now() - *boxShownAt_ <
                            std::chrono::milliseconds(QGuiApplication::styleHints()->mouseDoubleClickInterval());
}

bool QtHost::boxTakesKeys() const { return QApplication::activeModalWidget() != nullptr && !boxJustShown(); }

bool QtHost::dropsInput(QObject* receiver, QEvent* event) {
  // A box of a job closes on the user's click or key (a button's release); the job then
  // ends at once, and the window takes input again. The second click of a double click on
  // the box, or the second tap of a key, would reach the window under it: a job's button
  // there would start its job again. So for the platform's double-click interval after a
  // box closed on the user's input (by the window system's own times, as the user gave it)
  // the window drops the user's clicks and keys as it does during a job; and it takes the
  // repeats of a held key only when it took that key's press (a key held down on a box, or
  // an access key, repeats nothing once the box has gone). A click after the interval acts
  // as ever.
  const QEvent::Type type = event->type();
  // The window system's close (Alt+F4, the title bar's button) goes to the window that is
  // active when it arrives: given for the program's window as a job ends, it reaches the
  // job's box that has just come up in its place, and would answer a box the user never
  // saw. Within the double-click interval of the box's showing the box stays, and the close
  // is the program window's, kept for after the job as any close given during one. (A box's
  // own close as it is answered is no window system's: not spontaneous.)
  if (type == QEvent::Close && event->spontaneous() && receiver->isWidgetType() &&
      receiver == QApplication::activeModalWidget() && boxJustShown()) {
    event->ignore();
    if (jobRunning())
      for (QWidget* window : programWindows()) QCoreApplication::postEvent(window, new QCloseEvent);
    return true;
  }
  const bool mouse = type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick ||
                     type == QEvent::MouseButtonRelease;
  const bool key = type == QEvent::KeyPress || type == QEvent::KeyRelease || type == QEvent::ShortcutOverride;
  if ((!mouse && !key) || !receiver->isWidgetType()) return false;
  const auto* input = static_cast<const QInputEvent*>(event);
  const std::uint64_t time = input->timestamp() != 0 ? input->timestamp() : lastInput_;
  lastInput_ = time;
  const auto* keyEvent = key ? static_cast<const QKeyEvent*>(event) : nullptr;
  const int k = key ? keyEvent->key() : 0;
  bool repeat = false;
  if (key) {
    // Only the window system's own times tell a repeat: an event made without one (a
    // test's, an input method's) is taken as it says.
    const bool timed = input->timestamp() != 0;
    const auto released = releasedAt_.find(k);
    repeat = keyEvent->isAutoRepeat() ||
             (timed && type != QEvent::KeyRelease && released != releasedAt_.end() && released->second == time);
    if (type == QEvent::KeyRelease) {
      if (timed)
        releasedAt_[k] = time;
      else
        releasedAt_.erase(k);
    }
  }
  const bool freshRelease = type == QEvent::KeyRelease && !keyEvent->isAutoRepeat();
  const bool keyTaken = key && (freshRelease ? keysDown_.erase(k) > 0 : keysDown_.count(k) > 0);
  if (QApplication::activeModalWidget() != nullptr) {
    boxTookInput_ = true;
    if (!key) return false;
    // A box takes a key's repeats and its release only where it took the key's press: a
    // key held down on the box before it, or on the window, answers nothing on a box that
    // comes up under it (the exit question of a close kept during a job, after the job's
    // end message a held Space answered). Nor does it take a key pressed before it could
    // be read: a press that arrives within the double-click interval of the box's showing
    // (the second tap of a key whose first pressed the button that asks, a key typed
    // before the box came up) is dropped with its release, so that a question stays up
    // until it is answered. The press's shortcut check comes first and is judged for both.
    bool drop = false;
    if (type == QEvent::KeyRelease) {
      drop = keyEvent->isAutoRepeat() ? boxKeys_.count(k) == 0 : boxKeys_.erase(k) == 0;
    } else if (repeat) {
      drop = boxKeys_.count(k) == 0;
    } else {
      const bool judged = earlyPress_ && earlyPress_->first == k && earlyPress_->second == time;
      drop = judged || boxJustShown();
      if (drop && type == QEvent::ShortcutOverride) earlyPress_.emplace(k, time);
      if (type == QEvent::KeyPress) {
        earlyPress_.reset();
        if (!drop) boxKeys_.insert(k);
      }
    }
    if (drop && type == QEvent::ShortcutOverride) event->accept();
    return drop;
  }
  // During a job the window's input reaches no control: nothing of it runs (the window's
  // loop runs while the job's work does, and its input comes here as it is given).
  if (jobRunning()) {
    if (mouse) {
      const int button = static_cast<const QMouseEvent*>(event)->button();
      droppedButtons_ = type == QEvent::MouseButtonRelease ? droppedButtons_ & ~button : droppedButtons_ | button;
    }
    if (type == QEvent::ShortcutOverride) event->accept();  // no access key acts on it
    return true;
  }

  bool quiet = false;
  if (boxClosedAt_) {
    const auto since = static_cast<std::int64_t>(time - *boxClosedAt_);
    const std::int64_t interval = QGuiApplication::styleHints()->mouseDoubleClickInterval();
    quiet = since < interval && since > -60'000;
    if (!quiet) boxClosedAt_.reset();
  }
  if (mouse) {
    const int button = static_cast<const QMouseEvent*>(event)->button();
    if (type != QEvent::MouseButtonRelease) {
      if (quiet) droppedButtons_ |= button;
      return quiet;
    }
    const bool pressDropped = (droppedButtons_ & button) != 0;
    droppedButtons_ &= ~button;
    return quiet || pressDropped;
  }
  bool drop = false;
  if (repeat) {
    drop = !keyTaken;
  } else if (type == QEvent::KeyRelease) {
    drop = !keyTaken && quiet;
  } else {
    drop = quiet;
    if (!drop && type == QEvent::KeyPress) keysDown_.insert(keyEvent->key());
  }
  if (drop && type == QEvent::ShortcutOverride) event->accept();  // no access key acts on it
  return drop;
}

QStringList QtHost::nameFilters(const std::string& filter) {
  QStringList filters;
  for (const ui::FilterEntry& entry : ui::parseFilter(filter)) {
    QStringList patterns;
    for (const std::string& p : entry.patterns) patterns << caseInsensitivePattern(fromStd(p));
    filters << fromStd(entry.description) + " (" + patterns.join(' ') + ")";
  }
  return filters;
}

int QtHost::msgBox(const std::string& text, int style, const std::string& title) {
  if (onWorker()) {  // the work asks, the window's thread shows the box
    int answer = ui::vbCancel;
    askWindow([&] { answer = msgBox(text, style, title); });
    return answer;
  }
  QMessageBox box(QApplication::activeWindow());
  box.setWindowTitle(fromStd(title.empty() ? std::string(common::ProgramTitle) : title));
  QString body = fromStd(text);
  body.replace("\r\n", "\n");
  box.setTextFormat(Qt::PlainText);
  box.setText(body);
  switch (ui::iconOf(style)) {
    case ui::vbCritical: box.setIcon(QMessageBox::Critical); break;
    case ui::vbQuestion: box.setIcon(QMessageBox::Question); break;
    case ui::vbExclamation: box.setIcon(QMessageBox::Warning); break;
    case ui::vbInformation: box.setIcon(QMessageBox::Information); break;
    default: box.setIcon(QMessageBox::NoIcon); break;
  }
  std::vector<std::pair<int, QPushButton*>> buttons;
  for (int answer : ui::answersOf(style)) {
    QMessageBox::StandardButton standard = QMessageBox::Ok;
    switch (answer) {
      case ui::vbOK: standard = QMessageBox::Ok; break;
      case ui::vbCancel: standard = QMessageBox::Cancel; break;
      case ui::vbAbort: standard = QMessageBox::Abort; break;
      case ui::vbRetry: standard = QMessageBox::Retry; break;
      case ui::vbIgnore: standard = QMessageBox::Ignore; break;
      case ui::vbYes: standard = QMessageBox::Yes; break;
      case ui::vbNo: standard = QMessageBox::No; break;
    }
    buttons.emplace_back(answer, box.addButton(standard));
  }
  const auto defaultIndex = static_cast<std::size_t>(ui::defaultButtonOf(style));
  box.setDefaultButton(buttons[defaultIndex < buttons.size() ? defaultIndex : 0].second);
  const int escape = ui::escapeAnswerOf(style);
  for (const auto& [answer, button] : buttons) {
    if (answer == escape) box.setEscapeButton(button);
  }
  takeInputBeforeBox();
  NormalPointerWhileModal normal(busy());
  box.show();
  fitToScreen(box, body);
  runBox([&box] { return box.exec(); });
  for (const auto& [answer, button] : buttons) {
    if (box.clickedButton() == button) return answer;
  }
  return escape;
}

void QtHost::setUpFileDialog(QFileDialog& dialog, bool save, const ui::FileDialogRequest& request,
                             const QString& lastFolder) {
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setOption(QFileDialog::HideNameFilterDetails);
  if (save) {
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    if ((request.flags & ui::cdlOFNOverwritePrompt) == 0) dialog.setOption(QFileDialog::DontConfirmOverwrite);
  } else {
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode((request.flags & ui::cdlOFNFileMustExist) != 0 ? QFileDialog::ExistingFile
                                                                      : QFileDialog::AnyFile);
  }
  const QStringList filters = nameFilters(request.filter);
  if (!filters.isEmpty()) dialog.setNameFilters(filters);

  // The folder of the last file of this kind; else the proposed name's own folder; else
  // the initial folder.
  const QString proposed = fromFileName(request.fileName);
  const auto cut = std::max(proposed.lastIndexOf('/'), proposed.lastIndexOf('\\'));
  QString folder = fromFileName(request.initDir);
  if (cut > 0 && QDir(proposed.left(cut)).exists()) folder = proposed.left(cut);
  if (!lastFolder.isEmpty() && QDir(lastFolder).exists()) folder = lastFolder;
  if (!folder.isEmpty() && QDir(folder).exists()) dialog.setDirectory(folder);
  if (!proposed.isEmpty()) dialog.selectFile(proposed.mid(cut + 1));

  // Name, size, type and date in columns, the name taking the room the others leave; the
  // dialog as large as a screen of 1024 x 768 allows, less a title bar and a panel.
  dialog.setViewMode(QFileDialog::Detail);
  const QScreen* screen = QApplication::activeWindow() && QApplication::activeWindow()->screen()
                              ? QApplication::activeWindow()->screen()
                              : QGuiApplication::primaryScreen();
  const QSize room = screen ? screen->availableGeometry().size() - QSize(40, 80) : QSize(984, 688);
  dialog.resize(std::min(920, room.width()), std::min(600, room.height()));
  if (auto* tree = dialog.findChild<QTreeView*>(QStringLiteral("treeView"))) {
    QHeaderView* header = tree->header();
    header->setStretchLastSection(false);
    header->setSectionResizeMode(QHeaderView::ResizeToContents);
    header->setSectionResizeMode(0, QHeaderView::Stretch);
  }
  // The places on the left as wide as their names, the list taking the rest.
  auto* places = dialog.findChild<QListView*>(QStringLiteral("sidebar"));
  auto* splitter = dialog.findChild<QSplitter*>(QStringLiteral("splitter"));
  if (places && splitter && splitter->count() == 2) {
    int wide = 0;
    for (int row = 0; row < places->model()->rowCount(); ++row)
      wide = std::max(wide, places->sizeHintForIndex(places->model()->index(row, 0)).width());
    wide += 2 * places->frameWidth() + places->style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 8;
    splitter->setSizes({wide, std::max(1, dialog.width() - wide)});
  }
}

std::optional<std::string> QtHost::fileDialog(bool save, const ui::FileDialogRequest& request) {
  if (onWorker()) {
    std::optional<std::string> chosen;
    askWindow([&] { chosen = fileDialog(save, request); });
    return chosen;
  }
  QFileDialog dialog(QApplication::activeWindow(), fromStd(request.title));
  QString& lastFolder = lastFolders_[request.title];
  setUpFileDialog(dialog, save, request, lastFolder);
  takeInputBeforeBox();
  NormalPointerWhileModal normal(busy());
  if (runBox([&dialog] { return dialog.exec(); }) != QDialog::Accepted) return std::nullopt;
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty()) return std::nullopt;
  const QString path = QDir::cleanPath(chosen.first());
  lastFolder = QFileInfo(path).absolutePath();
  return toFileName(path);
}

std::optional<std::string> QtHost::openFileDialog(const ui::FileDialogRequest& request) {
  return fileDialog(false, request);
}

std::optional<std::string> QtHost::saveFileDialog(const ui::FileDialogRequest& request) {
  return fileDialog(true, request);
}

void QtHost::setBusyPointer(bool busy) {
  if (onWorker()) {
    askWindow([&] { setBusyPointer(busy); });
    return;
  }
  busy_ = busy;
  showPointer();
}

void QtHost::showPointer() {
  if (busy() == pointerShown_) return;
  pointerShown_ = busy();
  if (pointerShown_) {
    QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
  } else {
    QGuiApplication::restoreOverrideCursor();
  }
}

void QtHost::showWindowBusy(bool busy) {
  // At the job's end the keyboard goes back to its rest before the controls take input.
  if (!busy) keepKeyboardOnWindows();
  windowBusy_ = busy;
  setWindowBusy(busy);
  showPointer();
}

void QtHost::keepKeyboardOnWindows() {
  // Every control that takes input starts a job, and the keyboard stays where it is put
  // until the user moves it. So before a job's box and at its end the keyboard goes back
  // to its rest in each window, inside the form on none of its controls (it lost its
  // control anyway to the busy look): a key pressed twice or held on the job's end
  // message, or typed during the job, presses nothing once the box has gone (Qt buttons
  // click on release) and runs no job again, while every access key of the form acts and
  // Tab goes to the form's first control. A click acts as ever.
  for (QWidget* window : programWindows()) keyboardRest(window)->setFocus(Qt::OtherFocusReason);
}

void QtHost::takeInputBeforeBox() {
  if (jobRunning()) keepKeyboardOnWindows();
}

void QtHost::postToLoop(std::function<void()> work) {
  QMetaObject::invokeMethod(&loop_, std::move(work), Qt::QueuedConnection);
}

void QtHost::beep() {
  if (onWorker())
    askWindow([] { QApplication::beep(); });
  else
    QApplication::beep();
}

namespace {

// A work handed to the worker, as the window's thread waits for it.
struct HandedWork {
  std::mutex mutex;
  bool ended = false;
  std::exception_ptr thrown;
  QPointer<QEventLoop> loop;  // the window's thread's wait; read there only
};

}  // namespace

void QtHost::runOnWorker(const std::function<void()>& work, const std::function<void()>& show) {
  if (!worker_) worker_ = std::make_unique<Worker>(&loop_);
  QEventLoop loop;
  QTimer timer;
  timer.setInterval(static_cast<int>(showInterval().count()));
  QObject::connect(&timer, &QTimer::timeout, &loop, [&show] {
    if (!show) return;
    try {
      show();
    } catch (...) {
      // Showing a count failed; the work goes on and is shown at its end.
    }
  });
  const auto handed = std::make_shared<HandedWork>();
  handed->loop = &loop;
  worker_->hand([handed, &work, worker = worker_.get()] {
    const std::exception_ptr thrown = ui::CallCatching(work);
    {
      std::lock_guard lock(handed->mutex);
      handed->thrown = thrown;
      handed->ended = true;
    }
    // Wakes the window's thread; `work` may be gone once `ended` is seen.
    worker->handToWindow([handed] {
      if (handed->loop) handed->loop->quit();
    });
  });
  timer.start();
  // The window's own loop runs here: painting, the timer, the boxes the work asks for, and
  // the user's input, which the input filter drops while a job runs (a close is kept).
  for (;;) {
    {
      std::lock_guard lock(handed->mutex);
      if (handed->ended) break;
    }
    loop.exec();
  }
  timer.stop();
  handed->loop = nullptr;
  if (handed->thrown) std::rethrow_exception(handed->thrown);
}

void QtHost::runOnWindowThread(const std::function<void()>& ask) {
  struct Asked {
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    std::exception_ptr thrown;
  };
  const auto asked = std::make_shared<Asked>();
  worker_->handToWindow([asked, &ask] {
    const std::exception_ptr thrown = ui::CallCatching(ask);
    std::lock_guard lock(asked->mutex);
    asked->thrown = thrown;
    asked->done = true;
    asked->answered.notify_all();
  });
  std::unique_lock lock(asked->mutex);
  asked->answered.wait(lock, [&] { return asked->done; });
  if (asked->thrown) std::rethrow_exception(asked->thrown);
}

}  // namespace app
