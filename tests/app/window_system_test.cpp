// The Qt window on a real X server (a private Xvfb), where the window system's close and
// input come through Qt's own queues as on a desktop: a close the window manager sends while
// a job runs is answered after the job's end message, which is a real message box.
#include <gtest/gtest.h>

#include <QAbstractEventDispatcher>
#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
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
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "app/main_window.h"
#include "app/qt_host.h"
#include "common/texts.h"
#include "shell/main_frame.h"
#include "support/temp_dir.h"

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
    for (const std::uint8_t type : {XCB_BUTTON_PRESS, XCB_BUTTON_RELEASE}) {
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
      event.time = time_ += 1000;  // no two clicks taken as a double click
      event.state = type == XCB_BUTTON_RELEASE ? XCB_BUTTON_MASK_1 : 0;
      xcb_send_event(c_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    }
    mark(window);
  }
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

  void mark(xcb_window_t window) {
    const std::uint32_t value = ++markers_;
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, marker_, XCB_ATOM_CARDINAL, 32, 1, &value);
    xcb_flush(c_);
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
// has then reached the program).
class AnsweredQtHost : public app::QtHost {
 public:
  std::deque<QMessageBox::StandardButton> answers;
  std::vector<std::string> messages;
  int msgBox(const std::string& text, int style, const std::string& title) override {
    messages.push_back(text);
    QTimer user;
    QObject::connect(&user, &QTimer::timeout, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr || box->windowHandle() == nullptr || !box->windowHandle()->isExposed() || answers.empty())
        return;
      if (QAbstractButton* button = box->button(answers.front())) {
        answers.pop_front();
        button->click();
      }
    });
    user.start(10);
    return QtHost::msgBox(text, style, title);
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
  explicit ProgramWindow(const testing_support::TempDir& dir)
      : frame(qt, dir.path().string(), dir.file("lock")), window(frame) {}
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
// job pumps, it is answered once the job has ended, after its end message where it shows
// one: the exit question then, never before; No leaves the program running.
TEST_F(WindowSystemTest, TheWindowManagersCloseDuringAJobIsAnsweredAfterTheJob) {
  for (const bool endMessage : {true, false}) {
    SCOPED_TRACE(endMessage ? "a job with an end message" : "a job without a message");
    ProgramWindow program(dir);
    ASSERT_TRUE(program.shown());
    AnsweredQtHost& qt = program.qt;
    WindowManager wm;

    program.form().cmdImportNow.onClick = [&] {
      qt.pumpEvents();
      ASSERT_TRUE(qt.windowShownBusy());
      wm.close(program.id());
      ASSERT_TRUE(wm.waitForArrival([&] { qt.pumpEvents(); }));
      EXPECT_TRUE(qt.messages.empty()) << "a question in the middle of the job";
      if (endMessage) qt.msgBox("The job's end.", ui::vbOKOnly, "");
    };
    std::vector<std::string> expected{common::CloseQuestion};
    if (endMessage) expected.insert(expected.begin(), "The job's end.");
    qt.answers = {QMessageBox::No};
    if (endMessage) qt.answers.push_front(QMessageBox::Ok);
    program.form().cmdImportNow.click();

    EXPECT_EQ(qt.messages, expected);
    EXPECT_TRUE(qt.answers.empty());
    EXPECT_TRUE(program.window.isVisible());
    EXPECT_TRUE(program.frame.loaded());
  }
}

// A click given during a job is held by Qt with the window system's other input; it is
// refused while the job still runs and does not run after it, not even once the window
// system sends the next event.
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

  form.cmdImportNow.onClick = [&] {
    qt.pumpEvents();
    ASSERT_TRUE(qt.windowShownBusy());
    wm.click(id, at, window.mapToGlobal(at));
    ASSERT_TRUE(wm.waitForArrival([&] { qt.pumpEvents(); }));
  };
  form.cmdImportNow.click();
  wm.click(id, QPoint(1, 1), window.mapToGlobal(QPoint(1, 1)));  // the window system's next event, on no control
  ASSERT_TRUE(wm.waitForArrival([] { QCoreApplication::processEvents(); }));

  EXPECT_EQ(locates, 0);
  wm.click(id, at, window.mapToGlobal(at));
  ASSERT_TRUE(wm.waitForArrival([] { QCoreApplication::processEvents(); }));
  EXPECT_EQ(locates, 1) << "the window's clicks reach it after the job";
  EXPECT_TRUE(qt.messages.empty());
}

}  // namespace
