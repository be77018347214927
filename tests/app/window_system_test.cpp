// The Qt window on a real X server (a private Xvfb), where the window system's close and
// input come through Qt's own queues as on a desktop: a close the window manager sends while
// a job runs is answered after the job's end message, which is a real message box.
#include <gtest/gtest.h>

#include <QAbstractEventDispatcher>
#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QStyleHints>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <QPoint>

#include <xcb/xcb.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/form_view.h"
#include "app/main_window.h"
#include "app/qt_host.h"
#include "app/widgets.h"
#include "common/settings.h"
#include "common/sys_admin_form.h"
#include "common/texts.h"
#include "dao/dao.h"
#include "shell/first_start.h"
#include "shell/main_frame.h"
#include "shell/startup.h"
#include "support/temp_dir.h"
#include "work_while.h"

extern char** environ;

namespace {

// A private X server for the test program, on a display it chooses itself, and the
// application on it. When no Xvfb can be started the tests are skipped with the reason.
class XEnvironment : public ::testing::Environment {
 public:
  static inline std::string display;
  static inline std::string whyNot;

  void SetUp() override {
    int fds[2];
    if (::pipe(fds) != 0) {
      whyNot = "no pipe";
      return;
    }
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    const std::string fd = std::to_string(fds[1]);
    // -terminate: the server ends with its last client, also when the test program is ended.
    std::vector<std::string> args{"Xvfb", "-displayfd", fd, "-terminate", "-screen", "0", "1024x768x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int spawned = ::posix_spawnp(&server_, "Xvfb", nullptr, nullptr, argv.data(), environ);
    ::close(fds[1]);
    if (spawned != 0) {
      ::close(fds[0]);
      server_ = 0;
      whyNot = "Xvfb could not be started (setup.sh installs it)";
      return;
    }
    // The server writes its display number once it takes connections.
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, 60000) == 1) {
      char c;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    ::close(fds[0]);
    if (number.empty()) {
      whyNot = "Xvfb gave no display";
      return;
    }
    display = ":" + number;
    qputenv("DISPLAY", display.c_str());
    qputenv("QT_QPA_PLATFORM", "xcb");
    app_ = new QApplication(argc_, argv_);
  }

  void TearDown() override {
    delete app_;
    app_ = nullptr;
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      ::waitpid(server_, nullptr, 0);
    }
  }

 private:
  pid_t server_ = 0;
  int argc_ = 1;
  char name_[20] = "window_system_tests";
  char* argv_[2] = {name_, nullptr};
  QApplication* app_ = nullptr;
};

[[maybe_unused]] ::testing::Environment* const xEnvironment = ::testing::AddGlobalTestEnvironment(new XEnvironment);

// Another client of the X server, as the window manager is: it sends a window the close
// of the window manager (WM_DELETE_WINDOW) and, after it, a change of a property of the
// window that the program notes on arrival, so that the test knows the close has reached
// the program.
class WindowManager : public QAbstractNativeEventFilter {
 public:
  WindowManager() : c_(xcb_connect(XEnvironment::display.c_str(), nullptr)) {
    protocols_ = atom("WM_PROTOCOLS");
    deleteWindow_ = atom("WM_DELETE_WINDOW");
    marker_ = atom("SYSADMIN_TEST_MARKER");
    QAbstractEventDispatcher::instance()->installNativeEventFilter(this);
  }
  ~WindowManager() override {
    QAbstractEventDispatcher::instance()->removeNativeEventFilter(this);
    xcb_disconnect(c_);
  }

  void close(xcb_window_t window) {
    xcb_client_message_event_t event;
    std::memset(&event, 0, sizeof event);
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = protocols_;
    event.data.data32[0] = deleteWindow_;
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    mark(window);
  }
  // A click of the left button at `at` in the window, `global` on the screen.
  void click(xcb_window_t window, QPoint at, QPoint global) {
    button(window, XCB_BUTTON_PRESS, at, global, time_ += 1000);  // no two clicks taken as a double click
    button(window, XCB_BUTTON_RELEASE, at, global, time_ += 1000);
    mark(window);
  }
  // The left button pressed or released (`type`) at `time`.
  void button(xcb_window_t window, std::uint8_t type, QPoint at, QPoint global, std::uint32_t time) {
    xcb_button_press_event_t event;
    std::memset(&event, 0, sizeof event);
    event.response_type = type;
    event.detail = 1;
    event.event = window;
    event.event_x = static_cast<std::int16_t>(at.x());
    event.event_y = static_cast<std::int16_t>(at.y());
    event.root_x = static_cast<std::int16_t>(global.x());
    event.root_y = static_cast<std::int16_t>(global.y());
    event.same_screen = 1;
    event.time = time;
    event.state = type == XCB_BUTTON_RELEASE ? XCB_BUTTON_MASK_1 : 0;
    xcb_send_event(c_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
  }
  // The keyboard's focus on `window`, as a window manager gives it to the window it
  // raises.
  void focus(xcb_window_t window) { xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME); }
  // The key of `keysym`, pressed (true) or released (false) at `time` with the modifiers
  // `state` (XCB_MOD_MASK_1: Alt), as the server sends it to the window with the keyboard's
  // focus. Auto-repeat sends a release and a press with the same time.
  void key(xcb_window_t window, xcb_keysym_t keysym, bool press, std::uint32_t time, std::uint16_t state = 0) {
    xcb_key_press_event_t event;
    std::memset(&event, 0, sizeof event);
    event.response_type = press ? XCB_KEY_PRESS : XCB_KEY_RELEASE;
    event.detail = keycode(keysym);
    event.time = time;
    event.root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    event.event = window;
    event.state = state;
    event.same_screen = 1;
    xcb_send_event(c_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
  }
  // What was sent since the last mark is followed by one, on `window` (one that stays).
  void sent(xcb_window_t window) { mark(window); }
  // True once the program has taken the property change sent after the last close or
  // click, and so what was sent before it (the server keeps their order).
  bool arrived() const { return seen_ == markers_; }
  // Lets the program take what the window system sent, with `pump`, until it has arrived.
  template <class Pump>
  bool waitForArrival(Pump pump) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!arrived() && std::chrono::steady_clock::now() < deadline) pump();
    return arrived();
  }

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & ~0x80) == XCB_PROPERTY_NOTIFY &&
        reinterpret_cast<const xcb_property_notify_event_t*>(event)->atom == marker_)
      ++seen_;
    return false;
  }

 private:
  xcb_atom_t atom(const char* name) {
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = reply ? reply->atom : XCB_ATOM_NONE;
    std::free(reply);
    return a;
  }

  // The key the server's keyboard map gives `keysym`.
  xcb_keycode_t keycode(xcb_keysym_t keysym) {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    xcb_get_keyboard_mapping_reply_t* map = xcb_get_keyboard_mapping_reply(
        c_, xcb_get_keyboard_mapping(c_, setup->min_keycode, static_cast<std::uint8_t>(count)), nullptr);
    xcb_keycode_t key = 0;
    if (map != nullptr) {
      const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
      for (int i = 0; key == 0 && i < count * map->keysyms_per_keycode; ++i)
        if (syms[i] == keysym) key = static_cast<xcb_keycode_t>(setup->min_keycode + i / map->keysyms_per_keycode);
    }
    std::free(map);
    return key;
  }

  void mark(xcb_window_t window) {
    const std::uint32_t value = ++markers_;
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, marker_, XCB_ATOM_CARDINAL, 32, 1, &value);
    // A round trip: the server has taken all that was sent before the program takes any of
    // it, so that a key's repeat reaches it with its release as the server's repeat does.
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }

  xcb_connection_t* c_;
  xcb_atom_t protocols_ = XCB_ATOM_NONE;
  xcb_atom_t deleteWindow_ = XCB_ATOM_NONE;
  xcb_atom_t marker_ = XCB_ATOM_NONE;
  std::uint32_t markers_ = 0;
  std::uint32_t time_ = 1;
  std::uint32_t seen_ = 0;
};

// The program's window services with real message boxes, each noted and answered by the
// user from a queue once the X server has shown it (what the window system sent before
// has then reached the program). A box the user's answer does not close within a minute
// fails the test and is closed, so that a test never waits on a box for good.
class AnsweredQtHost : public app::QtHost {
 public:
  std::deque<QMessageBox::StandardButton> answers;
  // Where set, the user answers each box with the keyboard or the mouse instead, once it
  // is shown and takes keys (a key pressed as it comes up is dropped).
  std::function<void(QMessageBox& box)> keys;
  // `keys` acts as soon as the box is shown, before it takes keys.
  bool keysAtOnce = false;
  std::vector<std::string> messages;
  std::deque<std::string> files;  // the files the user chooses in the file dialogs
  std::vector<std::string> saveDialogs;  // the titles of the save dialogs, each cancelled
  int msgBox(const std::string& text, int style, const std::string& title) override {
    messages.push_back(text);
    QTimer user;
    bool keyed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    QObject::connect(&user, &QTimer::timeout, [this, &keyed, &text, deadline] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box != nullptr && std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the user's answer did not close the box: " << text;
        box->reject();
        return;
      }
      if (box == nullptr || box->windowHandle() == nullptr || !box->windowHandle()->isExposed()) return;
      if (keys) {
        if ((keysAtOnce || boxTakesKeys()) && !std::exchange(keyed, true)) keys(*box);
        return;
      }
      if (answers.empty()) return;
      if (QAbstractButton* button = box->button(answers.front())) {
        answers.pop_front();
        button->click();
      }
    });
    user.start(10);
    return QtHost::msgBox(text, style, title);
  }
  std::optional<std::string> openFileDialog(const ui::FileDialogRequest&) override {
    if (files.empty()) return std::nullopt;
    std::string file = files.front();
    files.pop_front();
    return file;
  }
  std::optional<std::string> saveFileDialog(const ui::FileDialogRequest& request) override {
    saveDialogs.push_back(request.title);
    return std::nullopt;
  }
};

class WindowSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XEnvironment::whyNot.empty()) GTEST_SKIP() << XEnvironment::whyNot;
  }
  testing_support::TempDir dir;
};

// The program's window as main() makes it, loaded and shown on the X server, its job
// button (`cmdImportNow`) enabled for the test's job.
struct ProgramWindow {
  explicit ProgramWindow(const testing_support::TempDir& dir, bool withHandlers = false)
      : frame(qt, dir.path().string(), dir.file("lock")), window(frame) {
    if (withHandlers) frame.formLoad = shell::LoadAdministrationForm;
  }
  bool shown() {
    if (!frame.load() || !QTest::qWaitForWindowExposed(&window)) return false;
    frame.form()->cmdImportNow.setEnabled(true);
    return true;
  }
  common::SysAdminForm& form() { return *frame.form(); }
  xcb_window_t id() { return static_cast<xcb_window_t>(window.winId()); }

  AnsweredQtHost qt;
  shell::MDIForm1 frame;
  app::MainWindow window;
};

// The window manager's close (its button, Alt+F4, `wmctrl -c`) reaches the program as the
// window system's close, which Qt holds with the user's input during a job. Given while a
// job pumps, or while its work runs on the host's worker (here a work that waits until the
// close has arrived, the window's loop running meanwhile), it is answered once the job has
// ended, after its end message where it shows one: the exit question then, never before;
// No leaves the program running.
TEST_F(WindowSystemTest, TheWindowManagersCloseDuringAJobIsAnsweredAfterTheJob) {
  for (const bool endMessage : {true, false}) {
    SCOPED_TRACE(endMessage ? "a job with an end message" : "a job without a message");
    ProgramWindow program(dir);
    ASSERT_TRUE(program.shown());
    AnsweredQtHost& qt = program.qt;
    WindowManager wm;

    program.form().cmdImportNow.onClick = [&] {
      app_testing::WorkWhile(qt, [&] {
        EXPECT_TRUE(qt.windowShownBusy());
        wm.close(program.id());
        EXPECT_TRUE(wm.waitForArrival([] { QCoreApplication::processEvents(); }));
      });
      EXPECT_TRUE(qt.messages.empty()) << "a question in the middle of the job";
      if (endMessage) qt.msgBox("The job's end.", ui::vbOKOnly, "");
    };
    std::vector<std::string> expected{common::CloseQuestion};
    if (endMessage) expected.insert(expected.begin(), "The job's end.");
    qt.answers = {QMessageBox::No};
    if (endMessage) qt.answers.push_front(QMessageBox::Ok);
    program.form().cmdImportNow.click();
    EXPECT_EQ(qt.messages.size(), expected.size() - 1) << "the close ran before the job had returned";
    QCoreApplication::processEvents();  // the window's loop, which runs the kept close

    EXPECT_EQ(qt.messages, expected);
    EXPECT_TRUE(qt.answers.empty());
    EXPECT_TRUE(program.window.isVisible());
    EXPECT_TRUE(program.frame.loaded());
  }
}

// The window manager's close that reaches a job's end message as it comes up (Alt+F4 given
// for the program's window as the job ended, the box raised in its place) answers nothing
// the user could not read: the box stays up, and the close is the window's, answered after
// the job with the exit question.
TEST_F(WindowSystemTest, TheWindowManagersCloseOnAnEndMessageJustShownIsTheWindowsAfterTheJob) {
  ProgramWindow program(dir);
  ASSERT_TRUE(program.shown());
  AnsweredQtHost& qt = program.qt;
  WindowManager wm;
  bool messageStayed = false;
  // The close arrives within the interval however busy the machine.
  QStyleHints* hints = QGuiApplication::styleHints();
  const int interval = hints->mouseDoubleClickInterval();
  hints->setMouseDoubleClickInterval(60'000);
  program.form().cmdImportNow.onClick = [&] {
    app_testing::WorkWhile(qt, [] {});
    qt.msgBox("The job's end.", ui::vbOKOnly, "");
  };
  qt.keysAtOnce = true;
  qt.keys = [&](QMessageBox& box) {
    if (qt.messages.size() == 1) {
      wm.close(static_cast<xcb_window_t>(box.winId()));
      EXPECT_TRUE(wm.waitForArrival([] { QCoreApplication::processEvents(); }));
      messageStayed = box.isVisible();
      if (QAbstractButton* ok = box.button(QMessageBox::Ok)) ok->click();
      return;
    }
    if (QAbstractButton* no = box.button(QMessageBox::No)) no->click();
  };
  program.form().cmdImportNow.click();
  QCoreApplication::processEvents();  // the window's loop, which runs the kept close
  hints->setMouseDoubleClickInterval(interval);

  EXPECT_TRUE(messageStayed) << "the close answered the end message as it came up";
  EXPECT_EQ(qt.messages, (std::vector<std::string>{"The job's end.", common::CloseQuestion}));
  EXPECT_TRUE(program.window.isVisible());
  EXPECT_TRUE(program.frame.loaded());
}

// A key held down on a job's end message, where the window was closed during the job: the
// window system's repeat may reach the program as a release alone and then its press, which
// Qt then takes as a fresh release and press, so the held key answers the message. The exit
// question that comes up under the key after the job takes nothing of it, however long it
// is held: it stays until the user answers it.
TEST_F(WindowSystemTest, AKeyHeldOnAJobsEndMessageAnswersNotTheQuestionThatFollows) {
  ProgramWindow program(dir);
  ASSERT_TRUE(program.shown());
  AnsweredQtHost& qt = program.qt;
  WindowManager wm;
  const xcb_window_t window = program.id();
  const xcb_keysym_t space = ' ';
  std::uint32_t time = 1000;
  bool questionStayed = false;
  program.form().cmdImportNow.onClick = [&] {
    app_testing::WorkWhile(qt, [&] {
      EXPECT_TRUE(qt.windowShownBusy());
      wm.close(window);
      EXPECT_TRUE(wm.waitForArrival([] { QCoreApplication::processEvents(); }));
    });
    qt.msgBox("The job's end.", ui::vbOKOnly, "");
  };
  // Each key event reaches the program alone, as the window system's repeat may send it.
  const auto alone = [&](xcb_window_t box, bool press, std::uint32_t at) {
    wm.key(box, space, press, at);
    wm.sent(window);
    ASSERT_TRUE(wm.waitForArrival([] { QCoreApplication::processEvents(); }));
  };
  qt.keys = [&](QMessageBox& box) {
    const auto id = static_cast<xcb_window_t>(box.winId());
    wm.focus(id);
    if (qt.messages.size() == 1) {  // the job's end message: Space pressed and held on it
      alone(id, true, time);
      alone(id, false, time += 500);
      return;
    }
    for (int i = 0; i < 10; ++i) {  // the question: the key's repeats go on
      alone(id, true, time);
      alone(id, false, time += 30);
    }
    questionStayed = box.isVisible();
    if (QAbstractButton* no = box.button(QMessageBox::No)) no->click();
  };
  program.form().cmdImportNow.click();
  QCoreApplication::processEvents();  // the window's loop, which runs the kept close

  EXPECT_EQ(qt.messages, (std::vector<std::string>{"The job's end.", common::CloseQuestion}));
  EXPECT_TRUE(questionStayed) << "the held key answered the exit question";
  EXPECT_TRUE(program.window.isVisible());
  EXPECT_TRUE(program.frame.loaded());
}

// A click given while a job's work runs reaches the window's loop, which runs meanwhile, and
// is refused there; it does not run after the job, not even once the window system sends
// the next event. What the job's handler asks Qt to deliver later (a posted event, a queued
// call) runs once the job has returned, from the window's loop, never inside the job: not at
// its end either.
TEST_F(WindowSystemTest, AClickDuringAJobNeverRuns) {
  ProgramWindow program(dir);
  ASSERT_TRUE(program.shown());
  AnsweredQtHost& qt = program.qt;
  app::MainWindow& window = program.window;
  common::SysAdminForm& form = program.form();
  auto* locate = window.findChild<QPushButton*>("cmdLocateSystemDB");
  ASSERT_NE(locate, nullptr);
  ASSERT_TRUE(locate->isEnabled());
  int locates = 0;
  form.cmdLocateSystemDB.onClick = [&] { ++locates; };
  WindowManager wm;
  const xcb_window_t id = program.id();
  const QPoint at = locate->mapTo(&window, locate->rect().center());

  // Where what was posted ran: 1 inside the job, 2 after it.
  struct Receiver : QObject {
    const ui::Host* host = nullptr;
    int ran = 0;
    bool event(QEvent* event) override {
      if (event->type() != QEvent::User) return QObject::event(event);
      ran = host->jobRunning() ? 1 : 2;
      return true;
    }
  } posted;
  posted.host = &qt;
  int invoked = 0;

  form.cmdImportNow.onClick = [&] {
    app_testing::WorkWhile(qt, [&] {
      EXPECT_TRUE(qt.windowShownBusy());
      wm.click(id, at, window.mapToGlobal(at));
      EXPECT_TRUE(wm.waitForArrival([] { QCoreApplication::processEvents(); }));
    });
    QCoreApplication::postEvent(&posted, new QEvent(QEvent::User));  // after the job's work
    QMetaObject::invokeMethod(&posted, [&] { invoked = qt.jobRunning() ? 1 : 2; }, Qt::QueuedConnection);
  };
  form.cmdImportNow.click();
  EXPECT_EQ(posted.ran, 0) << "a posted event ran inside the job";
  EXPECT_EQ(invoked, 0) << "a queued call ran inside the job";
  wm.click(id, QPoint(1, 1), window.mapToGlobal(QPoint(1, 1)));  // the window system's next event, on no control
  ASSERT_TRUE(wm.waitForArrival([] { QCoreApplication::processEvents(); }));
  ASSERT_TRUE(QTest::qWaitFor([&] { return posted.ran != 0 && invoked != 0; }, 60'000));
  EXPECT_EQ(posted.ran, 2);
  EXPECT_EQ(invoked, 2);

  EXPECT_EQ(locates, 0);
  wm.click(id, at, window.mapToGlobal(at));
  ASSERT_TRUE(wm.waitForArrival([] { QCoreApplication::processEvents(); }));
  EXPECT_EQ(locates, 1) << "the window's clicks reach it after the job";
  EXPECT_TRUE(qt.messages.empty());
}

// The client numbers of the company master, read through the program's own data layer (the
// program holds the file).
std::string companies(const std::string& master) {
  std::string out;
  dao::Database db =
      dao::Workspace::defaultWorkspace().openDatabase(master, {dao::OpenMode::Shared, common::passwordConnect()});
  dao::Recordset rs = db.openRecordset("SELECT CDCLNO FROM CompanyDetails ORDER BY CDCLNO", dao::RecordsetType::Snapshot);
  for (; !rs.eof(); rs.moveNext()) out += (out.empty() ? "" : ",") + rs.field(0).toString();
  rs.close();
  db.close();
  return out;
}

// What the user does on a job's end message and just after it has gone: the keys and
// clicks go to the windows as the X server sends them, at the window system's own times.
struct UserAtTheMessage {
  WindowManager& wm;
  xcb_window_t window;  // the program's window
  QPoint at;            // the job's button, in the window
  QPoint global;        // the job's button on the screen
  QWidget* button;      // the job's button
  common::SysAdminForm& form;
  std::uint32_t time;   // the window system's time of the user's last act
  // A tap of the key of `keysym` on `target`, `gap` after the last act.
  void tap(xcb_window_t target, xcb_keysym_t keysym, std::uint32_t gap = 100) {
    wm.key(target, keysym, true, time += gap);
    wm.key(target, keysym, false, time += 100);
  }
  // The key of `keysym` held down on the window with the modifiers `state` until `held` has
  // passed: the press is the one that follows the release of the key's last repeat on the
  // message at once, and the repeats come every 30 ms.
  void hold(xcb_keysym_t keysym, std::uint32_t held, std::uint16_t state = 0) {
    const std::uint32_t until = time + held;
    wm.key(window, keysym, true, time, state);
    while (time < until) {
      wm.key(window, keysym, false, time += 30, state);
      wm.key(window, keysym, true, time, state);
    }
    wm.key(window, keysym, false, time += 100, state);
  }
  // The keyboard on the job's button, as the user's Tab or click puts it there, so that
  // the window's other rules, not where the keyboard rests after a job, are what is seen.
  void keyboardOnTheButton() { button->setFocus(Qt::TabFocusReason); }
  // A click of the left button on the job's button, `gap` after the last act.
  void clickButton(std::uint32_t gap) {
    wm.button(window, XCB_BUTTON_PRESS, at, global, time += gap);
    wm.button(window, XCB_BUTTON_RELEASE, at, global, time += 50);
  }
};

// A job's end message, answered with a key or a click, and whatever follows it at once
// (a key's second tap, its repeats, a double click's second click) presses nothing after the
// job: not the job's button, though it had the keyboard when it was clicked and lies under
// the message's OK. The import ran once, and the master holds what one run wrote. The
// window drops its clicks and keys for the double-click interval after the message was
// answered, takes a key's repeats only where it took the key's press (an access key held on
// the message repeats nothing once it has gone, however long it is held), and the keyboard
// rests in the form on none of its controls after the job (a key tapped again after the
// interval presses nothing). A click on the button after the interval runs the job again, as the user means
// it to.
TEST_F(WindowSystemTest, SpaceTwiceOrHeldOnAJobsEndMessageRunsNoJobAgain) {
  const std::filesystem::path installation = shell_testing::EveryJobsInstallation("window-system");
  const auto interval = static_cast<std::uint32_t>(QGuiApplication::styleHints()->mouseDoubleClickInterval());
  const xcb_keysym_t space = ' ', enter = 0xff0d /* Return */, i = 'i';
  const std::uint16_t alt = XCB_MOD_MASK_1;
  using Act = std::function<void(UserAtTheMessage& user, QMessageBox& box)>;
  const auto tapSpace = [&](UserAtTheMessage& user, QMessageBox& box) { user.tap(static_cast<xcb_window_t>(box.winId()), space); };
  struct Case {
    const char* name;
    Act answer;                                 // the user answers the message
    std::function<void(UserAtTheMessage&)> then;  // and does at once, on the window
  };
  const Case cases[] = {
      {"Space pressed twice", tapSpace, [&](UserAtTheMessage& user) { user.tap(user.window, space); }},
      {"Space held down", tapSpace, [&](UserAtTheMessage& user) { user.hold(space, 180); }},
      {"Space held down with the keyboard on the job's button", tapSpace,
       [&](UserAtTheMessage& user) {
         user.keyboardOnTheButton();
         user.hold(space, 180);
       }},
      {"Space pressed again after the double-click interval", tapSpace,
       [&](UserAtTheMessage& user) { user.tap(user.window, space, interval + 100); }},
      {"Return pressed twice",
       [&](UserAtTheMessage& user, QMessageBox& box) { user.tap(static_cast<xcb_window_t>(box.winId()), enter); },
       [&](UserAtTheMessage& user) { user.tap(user.window, enter); }},
      {"a click on the job's button just after the message", tapSpace,
       [&](UserAtTheMessage& user) { user.clickButton(100); }},
      {"a double click on the message's OK over the job's button",
       [&](UserAtTheMessage& user, QMessageBox& box) {
         // The message moved so that its OK lies over the job's button, as a message may.
         QAbstractButton* ok = box.button(QMessageBox::Ok);
         ASSERT_NE(ok, nullptr);
         const QPoint onOk = ok->mapTo(&box, ok->rect().center());
         box.move(user.global - onOk);
         const auto id = static_cast<xcb_window_t>(box.winId());
         user.wm.button(id, XCB_BUTTON_PRESS, onOk, user.global, user.time += 100);
         user.wm.button(id, XCB_BUTTON_RELEASE, onOk, user.global, user.time += 50);
       },
       [&](UserAtTheMessage& user) { user.clickButton(100); }},
      {"the job's button's access key held on the message past the double-click interval",
       [&](UserAtTheMessage& user, QMessageBox& box) {
         const auto id = static_cast<xcb_window_t>(box.winId());
         user.wm.key(id, i, true, user.time += 100, alt);
         user.tap(id, space);
       },
       [&](UserAtTheMessage& user) {
         // Alt+I the whole import's own (the selected assessment's import, which shares it,
         // not available), and the keyboard in the form, where access keys act.
         user.form.cmdImpSelAss.setEnabled(false);
         user.keyboardOnTheButton();
         user.hold(i, interval + 300, alt);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shell_testing::InstallCopyOf(installation, dir.path());
    {
      ProgramWindow program(dir, true);
      ASSERT_TRUE(program.shown());
      AnsweredQtHost& qt = program.qt;
      common::SysAdminForm& form = program.form();
      WindowManager wm;
      const auto pump = [] { QCoreApplication::processEvents(); };

      // Last year's company file located on the import page, as the user does.
      form.SSIndexTab1.selectTabByUser(2);
      form.SSIndexTab2.selectTabByUser(1);
      form.cmdContinueImport.click();
      form.optWhichDBImport(2).click();
      qt.files = {(dir.path() / shell_testing::kLastYearFolder / testing_support::kLastYearCompanyFile).string()};
      form.cmdLocateDB.click();
      ASSERT_TRUE(qt.messages.empty()) << qt.messages.front();
      auto* import = program.window.findChild<QPushButton*>("cmdImpWholeDB");
      ASSERT_NE(import, nullptr);
      ASSERT_TRUE(import->isEnabled() && import->isVisible());

      const xcb_window_t id = program.id();
      const QPoint at = import->mapTo(&program.window, import->rect().center());
      UserAtTheMessage user{wm, id, at, program.window.mapToGlobal(at), import, form, 1000};
      // The window manager gives a shown box the keyboard; the user answers it.
      qt.keys = [&](QMessageBox& box) {
        wm.focus(static_cast<xcb_window_t>(box.winId()));
        c.answer(user, box);
        wm.sent(id);
      };
      wm.focus(id);  // the window manager gives the shown window the keyboard
      wm.sent(id);
      ASSERT_TRUE(wm.waitForArrival(pump));
      const auto clickImport = [&] {
        user.clickButton(interval + 1000);
        wm.sent(id);
        ASSERT_TRUE(wm.waitForArrival(pump));
        ASSERT_FALSE(qt.jobRunning());
      };
      clickImport();
      ASSERT_EQ(qt.messages.size(), 1u);
      const std::string master = dir.file("QarnCompany2027Lan.Mdb");
      const std::string once = companies(master);
      EXPECT_EQ(once, "17,23") << "last year's two companies";

      // The message has gone; the window has the keyboard again, and the user goes on.
      wm.focus(id);
      c.then(user);
      wm.sent(id);
      ASSERT_TRUE(wm.waitForArrival(pump));
      // A button an access key pressed clicks a moment later: once it is up again.
      ASSERT_TRUE(QTest::qWaitFor([&] { return !import->isDown(); }, 60'000));
      EXPECT_FALSE(qt.jobRunning());
      EXPECT_EQ(qt.messages.size(), 1u) << "the job ran again";
      EXPECT_EQ(companies(master), once);

      clickImport();
      EXPECT_EQ(qt.messages.size(), 2u) << "a click on the button after the job";
    }
    dao::Workspace::defaultWorkspace().close();
  }
}

// The keyboard rests inside the form, on none of its controls, from the start and after
// every job: an access key acts from there (Alt+B the backup, which asks where to back up
// to: cancelled, it says so) at the start, after a job whose message was answered with a
// click and after one answered with a key; and Tab from there goes to a control of the
// form, not to OK below it.
TEST_F(WindowSystemTest, AccessKeysActFromWhereTheKeyboardRests) {
  shell_testing::InstallCopyOf(shell_testing::EveryJobsInstallation("window-system"), dir.path());
  {
    ProgramWindow program(dir, true);
    ASSERT_TRUE(program.shown());
    AnsweredQtHost& qt = program.qt;
    WindowManager wm;
    const xcb_window_t id = program.id();
    const auto pump = [] { QCoreApplication::processEvents(); };
    const auto interval = static_cast<std::uint32_t>(QGuiApplication::styleHints()->mouseDoubleClickInterval());
    const xcb_keysym_t b = 'b', tab = 0xff09 /* Tab */, enter = 0xff0d /* Return */;
    std::uint32_t time = 1000;
    // A key tapped on the window past the quiet interval after the last box, the window
    // manager having given the window the keyboard (as it does when a box has gone).
    const auto tap = [&](xcb_keysym_t key, std::uint16_t state) {
      wm.focus(id);
      wm.sent(id);
      ASSERT_TRUE(wm.waitForArrival(pump));
      ASSERT_TRUE(QTest::qWaitFor([&] { return program.window.isActiveWindow(); }, 60'000));
      wm.key(id, key, true, time += interval + 1000, state);
      wm.key(id, key, false, time += 100, state);
      wm.sent(id);
      ASSERT_TRUE(wm.waitForArrival(pump));
    };
    // Alt+B presses the button a moment later; its job has ended once it has said so.
    const auto backupAsked = [&](std::size_t times) {
      tap(b, XCB_MOD_MASK_1);
      return QTest::qWaitFor(
          [&] { return qt.saveDialogs.size() >= times && qt.messages.size() >= times && !qt.jobRunning(); }, 60'000);
    };

    qt.answers = {QMessageBox::Ok};
    EXPECT_TRUE(backupAsked(1)) << "Alt+B at the start";
    qt.keys = [&](QMessageBox& box) {
      const auto boxId = static_cast<xcb_window_t>(box.winId());
      wm.focus(boxId);
      wm.key(boxId, enter, true, time += 100);
      wm.key(boxId, enter, false, time += 100);
      wm.sent(id);
    };
    EXPECT_TRUE(backupAsked(2)) << "Alt+B after a job whose message was answered with a click";
    EXPECT_TRUE(backupAsked(3)) << "Alt+B after a job whose message was answered with a key";
    // A job started with Space on its button, where the user had put the keyboard: the
    // busy look disables the button under the keyboard, and after the job the keyboard is
    // back at its rest, where Alt+B acts again.
    auto* backupButton = program.window.findChild<QPushButton*>("cmdBackUp");
    ASSERT_NE(backupButton, nullptr);
    backupButton->setFocus(Qt::TabFocusReason);
    tap(' ', 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return qt.saveDialogs.size() >= 4 && qt.messages.size() >= 4 && !qt.jobRunning(); },
                                60'000))
        << "Space on the button";
    EXPECT_EQ(program.window.focusWidget(), app::keyboardRest(&program.window)) << "the keyboard left on the job's button";
    EXPECT_TRUE(backupAsked(5)) << "Alt+B after a job started with Space on its button";
    EXPECT_EQ(qt.messages, std::vector<std::string>(5, backup::kBackupCancelled));
    EXPECT_EQ(qt.saveDialogs.size(), 5u);

    tap(tab, 0);
    const QWidget* focus = QApplication::focusWidget();
    EXPECT_TRUE(focus != nullptr && program.window.formView()->isAncestorOf(focus))
        << "Tab went to " << (focus != nullptr ? focus->objectName().toStdString() : "nothing");
  }
  dao::Workspace::defaultWorkspace().close();
}

// The desktop's double-click interval made long while a test runs, so that a key sent as a
// box comes up reaches the program within it also on a busy machine.
class LongDoubleClickInterval {
 public:
  LongDoubleClickInterval() { QGuiApplication::styleHints()->setMouseDoubleClickInterval(3000); }
  ~LongDoubleClickInterval() { QGuiApplication::styleHints()->setMouseDoubleClickInterval(was_); }
  LongDoubleClickInterval(const LongDoubleClickInterval&) = delete;
  LongDoubleClickInterval& operator=(const LongDoubleClickInterval&) = delete;

 private:
  int was_ = QGuiApplication::styleHints()->mouseDoubleClickInterval();
};

// The users marked logged on in the system database.
int loggedOn(const std::string& system) {
  dao::Database db =
      dao::Workspace::defaultWorkspace().openDatabase(system, {dao::OpenMode::Shared, common::passwordConnect()});
  dao::Recordset rs = db.openRecordset("SELECT COUNT(*) FROM UserNames WHERE LoggedOn <> 0", dao::RecordsetType::Snapshot);
  const int count = static_cast<int>(rs.field(0).toDouble());
  rs.close();
  db.close();
  return count;
}

// A button that asks a question whose answer by default is Yes (the clearing of every
// logged-on user, OK's exit question), pressed with a double tap of Space: the first tap's
// release presses the button, the second tap reaches the question as it comes up. The
// question takes no key pressed within the double-click interval of its showing, nor that
// key's release: it stays up until the user answers it (No here), and nothing is cleared or
// closed.
TEST_F(WindowSystemTest, ADoubleSpaceOnAButtonThatAsksLeavesTheQuestionUp) {
  const std::filesystem::path installation = shell_testing::EveryJobsInstallation("window-system");
  const LongDoubleClickInterval longInterval;
  struct Case {
    const char* name;
    std::function<QPushButton*(ProgramWindow&)> button;  // on the page shown
  };
  const Case cases[] = {
      {"Clear All Logged on Users & Close all open Assessments",
       [](ProgramWindow& program) {
         program.form().SSIndexTab1.selectTabByUser(1);
         return program.window.findChild<QPushButton*>("cmdClearUsers");
       }},
      {"OK", [](ProgramWindow& program) {
         QWidget* strip = program.window.findChild<QWidget*>("Picture1");
         return strip != nullptr ? strip->findChild<QPushButton*>() : nullptr;
       }},
  };
  const xcb_keysym_t space = ' ';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shell_testing::InstallCopyOf(installation, dir.path());
    const std::string system = dir.file("SysAdmin2027.mdb");
    {
      dao::Database db =
          dao::Workspace::defaultWorkspace().openDatabase(system, {dao::OpenMode::Shared, common::passwordConnect()});
      db.execute("INSERT INTO UserNames(UserName, LoggedOn) VALUES('Ann', 1), ('Bob', 1)");
      db.close();
    }
    {
      ProgramWindow program(dir, true);
      ASSERT_TRUE(program.shown());
      AnsweredQtHost& qt = program.qt;
      QPushButton* button = c.button(program);
      ASSERT_NE(button, nullptr);
      ASSERT_TRUE(button->isEnabled() && button->isVisible());
      WindowManager wm;
      const xcb_window_t id = program.id();
      const auto pump = [] { QCoreApplication::processEvents(); };
      std::uint32_t time = 1000;
      bool early = false, stayed = false;
      qt.keysAtOnce = true;
      qt.keys = [&](QMessageBox& box) {  // the second tap, as the question comes up
        const auto boxId = static_cast<xcb_window_t>(box.winId());
        wm.focus(boxId);
        wm.key(boxId, space, true, time += 50);
        wm.key(boxId, space, false, time += 100);
        wm.sent(id);
        ASSERT_TRUE(wm.waitForArrival(pump));
        early = !qt.boxTakesKeys();
        ASSERT_TRUE(QTest::qWaitFor([&] { return qt.boxTakesKeys() || !box.isVisible(); }, 60'000));
        stayed = box.isVisible();
        if (QAbstractButton* no = box.button(QMessageBox::No); stayed && no != nullptr) no->click();
      };
      wm.focus(id);
      wm.sent(id);
      ASSERT_TRUE(wm.waitForArrival(pump));
      button->setFocus(Qt::TabFocusReason);  // as the user's Tab puts the keyboard there
      wm.key(id, space, true, time += 10'000);
      wm.key(id, space, false, time += 100);
      wm.sent(id);
      ASSERT_TRUE(wm.waitForArrival(pump));
      ASSERT_TRUE(QTest::qWaitFor([&] { return !qt.messages.empty() && !qt.jobRunning(); }, 60'000));

      EXPECT_EQ(qt.messages.size(), 1u);
      EXPECT_TRUE(early) << "the second tap reached the question after the double-click interval";
      EXPECT_TRUE(stayed) << "the second tap answered the question";
      EXPECT_TRUE(program.frame.loaded());
      EXPECT_EQ(loggedOn(system), 2);
    }
    dao::Workspace::defaultWorkspace().close();
  }
}

}  // namespace
