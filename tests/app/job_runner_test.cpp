// A job's work on the window's host: it runs on the host's worker while the window's
// thread keeps the window's loop (the Qt application of window_smoke_test.cpp, on the
// offscreen platform).
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/main_window.h"
#include "app/qt_host.h"
#include "common/progress.h"
#include "common/texts.h"
#include "dao/dao.h"
#include "shell/main_frame.h"
#include "shell/startup.h"
#include "support/held_elsewhere.h"
#include "support/temp_dir.h"

namespace {

bool onWindowThread() { return QThread::currentThread() == QCoreApplication::instance()->thread(); }

// The window's host, its boxes noted with the thread that showed them. A box asked on the
// window's thread is answered from the queue (else with its first button); the box the
// work asks for is shown for real, and the test's driver answers it.
class NotingQtHost : public app::QtHost {
 public:
  struct Shown {
    std::string text;
    bool onWindowThread;
  };
  std::vector<Shown> shown;
  std::deque<int> answers;
  bool realBoxes = false;

  int msgBox(const std::string& text, int style, const std::string& title) override {
    if (onWorker()) return QtHost::msgBox(text, style, title);  // the host asks the window's thread
    shown.push_back({text, onWindowThread()});
    if (realBoxes) return QtHost::msgBox(text, style, title);
    if (answers.empty()) return ui::answersOf(style).front();
    const int answer = answers.front();
    answers.pop_front();
    return answer;
  }
};

// A job whose work publishes counts, asks a question midway and then waits for the test:
// meanwhile a click on the window's button is refused and a close of the window is kept,
// answered once after the job's end message. The bar shows the counts in their order, the
// question is shown and answered on the window's thread, and the work runs elsewhere.
TEST(JobRunnerTest, TheWorkRunsOnTheWorkerWhileTheWindowTakesNoClickAndKeepsTheClose) {
  testing_support::TempDir dir;
  NotingQtHost qt;
  shell::MDIForm1 frame(qt, dir.path().string(), dir.file("lock"));
  app::MainWindow window(frame);
  ASSERT_TRUE(frame.load());
  common::SysAdminForm& form = *frame.form();
  form.SSIndexTab1.setTab(2);
  form.SSIndexTab2.setTab(0);
  form.Frame12.setVisible(true);
  form.cmdImportNow.setEnabled(true);
  form.cmdLocateImportDBs.setEnabled(true);
  QApplication::processEvents();
  auto* locate = window.findChild<QPushButton*>("cmdLocateImportDBs");
  ASSERT_NE(locate, nullptr);
  int locates = 0;
  form.cmdLocateImportDBs.onClick = [&] { ++locates; };

  std::atomic<int> published{0};  // what the work publishes for the bar
  std::mutex mutex;
  std::condition_variable changed;
  bool workWaits = false, released = false;
  std::thread::id workThread;
  int answer = 0;
  std::vector<int> bar;  // the values the window showed, in order
  std::vector<std::string> order;

  // The test's hand on the window's thread: it answers the work's question, and once the
  // work waits it clicks the button, closes the window and lets the work go on.
  QTimer driver;
  driver.setInterval(5);
  bool acted = false;
  QObject::connect(&driver, &QTimer::timeout, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      if (QAbstractButton* yes = box->button(QMessageBox::Yes)) yes->click();
      return;
    }
    std::unique_lock lock(mutex);
    if (!workWaits || acted) return;
    acted = true;
    lock.unlock();
    QTest::mouseClick(locate, Qt::LeftButton);
    window.close();
    lock.lock();
    released = true;
    changed.notify_all();
  });
  driver.start();

  form.cmdImportNow.onClick = [&] {
    qt.realBoxes = true;
    qt.runWork(
        [&] {
          workThread = std::this_thread::get_id();
          for (int i = 1; i <= 5; ++i) {
            published = i;
            QThread::msleep(40);
          }
          answer = qt.msgBox("Go on?", ui::vbYesNo | ui::vbQuestion, "");
          std::unique_lock lock(mutex);
          workWaits = true;
          // Bounded: a host that ran the work on the window's thread fails here, not hangs.
          changed.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
          lock.unlock();
          for (int i = 6; i <= 10; ++i) {
            published = i;
            QThread::msleep(40);
          }
        },
        [&] {
          if (bar.empty() || bar.back() != published) bar.push_back(published);
        });
    qt.realBoxes = false;
    order.push_back("end message");
    qt.msgBox("The job's end.", ui::vbOKOnly, "");
  };
  qt.answers = {ui::vbOK, ui::vbNo};
  form.cmdImportNow.click();
  order.push_back("job returned");
  ASSERT_TRUE(QTest::qWaitFor([&] { return qt.shown.size() == 3; }, 60000));
  driver.stop();

  EXPECT_NE(workThread, std::this_thread::get_id()) << "the work ran on the window's thread";
  EXPECT_EQ(answer, ui::vbYes);
  ASSERT_EQ(qt.shown.size(), 3u);
  EXPECT_EQ(qt.shown[0].text, "Go on?");
  EXPECT_EQ(qt.shown[1].text, "The job's end.");
  EXPECT_EQ(qt.shown[2].text, common::CloseQuestion);
  for (const auto& s : qt.shown) EXPECT_TRUE(s.onWindowThread) << s.text;
  EXPECT_EQ(order, (std::vector<std::string>{"end message", "job returned"}));
  EXPECT_EQ(locates, 0) << "a click during the job ran";
  EXPECT_TRUE(window.isVisible());
  ASSERT_FALSE(bar.empty());
  EXPECT_TRUE(std::is_sorted(bar.begin(), bar.end()));
  EXPECT_EQ(bar.back(), 10);
  EXPECT_GE(bar.size(), 4u) << "the window showed the counts only at the end";

  // After the job the same click acts.
  ASSERT_TRUE(QTest::qWaitFor([&] {
    QTest::mouseClick(locate, Qt::LeftButton);
    return locates > 0;
  }, 60000));
}

// What the work throws reaches the handler, on the window's thread, once the work has
// ended; the worker takes the next work as ever.
TEST(JobRunnerTest, WhatTheWorkThrowsIsThrownToTheHandlerAndTheWorkerGoesOn) {
  app::QtHost qt;
  ui::JobScope job(qt);
  EXPECT_THROW(qt.runWork([] { throw std::runtime_error("failed"); }), std::runtime_error);
  std::thread::id ran;
  qt.runWork([&] { ran = std::this_thread::get_id(); });
  EXPECT_NE(ran, std::this_thread::get_id());
  EXPECT_TRUE(qt.windowShownBusy());
}

// The start waits for a master another program holds as work on the worker: the window's
// thread, in the host's own loop (not in a pump from inside the layer's wait), shows the
// waiting line naming the master, and once the test lets the master go the start ends
// without a word.
TEST(JobRunnerTest, TheStartWaitsForAHeldMasterOnTheWorkerWhileTheWindowNamesIt) {
  testing_support::TempDir dir;
  const std::string folder = dir.path().string();
  std::string master;
  {  // the first start makes the databases
    NotingQtHost qt;
    shell::MDIForm1 frame(qt, folder, dir.file("first.lock"));
    frame.formLoad = shell::LoadAdministrationForm;
    ASSERT_TRUE(frame.load());
    ASSERT_TRUE(frame.formLoaded());
    ASSERT_TRUE(qt.shown.empty()) << qt.shown.front().text;
    master = frame.form()->paths.personal;
    dao::Workspace::defaultWorkspace().close();
  }
  testing_support::HeldElsewhere other(master, testing_support::HeldElsewhere::Hold::PlainWrite);
  ASSERT_EQ(other.answer(), 'y');

  NotingQtHost qt;
  shell::MDIForm1 frame(qt, folder, dir.file("second.lock"));
  frame.formLoad = shell::LoadAdministrationForm;
  app::MainWindow window(frame);
  const std::string waiting = common::WaitingText(std::filesystem::canonical(master).string());
  bool seen = false, inHostLoop = false, labelShown = false;
  QTimer driver;
  driver.setInterval(5);
  QObject::connect(&driver, &QTimer::timeout, [&] {
    const common::SysAdminForm* form = frame.form();
    if (seen || form == nullptr || !form->lblWaiting.visible() || form->lblWaiting.caption() != waiting) return;
    seen = true;
    // The host's loop is an event loop of its own; a pump from inside the layer is none.
    inHostLoop = QThread::currentThread()->loopLevel() > 0;
    const auto* label = window.findChild<QLabel*>("lblWaiting");
    labelShown = label != nullptr && label->isVisible() && label->text().toStdString() == waiting;
    other.release();
  });
  driver.start();
  ASSERT_TRUE(frame.load());
  driver.stop();
  ASSERT_TRUE(frame.formLoaded());
  EXPECT_TRUE(seen) << "the window never showed the wait for the held master";
  EXPECT_TRUE(inHostLoop) << "the start waited for the master on the window's thread";
  EXPECT_TRUE(labelShown) << "the window's waiting line did not name the master";
  EXPECT_TRUE(qt.shown.empty()) << qt.shown.front().text;
  EXPECT_FALSE(frame.form()->lblWaiting.visible());
  dao::Workspace::defaultWorkspace().close();
}

}  // namespace
