// The Qt window on the offscreen platform: every control of the form has its widget, the
// widgets follow the controls, and the user's actions reach the controls.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTabBar>
#include <QTabWidget>
#include <QCursor>
#include <QGuiApplication>
#include <QTest>
#include <QTimer>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "app/form_view.h"
#include "app/main_window.h"
#include "app/qt_host.h"
#include "common/texts.h"
#include "shell/main_frame.h"
#include "support/temp_dir.h"
#include "work_while.h"
#include "ui/scripted_host.h"

namespace {

// One application for all tests, made before the first and deleted after the last
// (before the program's exit handlers run). On the offscreen platform its one screen is
// the smallest the window is made for, 1024 x 768 pixels at 96 dots per inch.
class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariable("QT_QPA_PLATFORM") == "offscreen") {
      screenFile_ = std::filesystem::temp_directory_path() /
                    ("app_tests_screen_" + std::to_string(QCoreApplication::applicationPid()) + ".json");
      std::ofstream(screenFile_) << R"({"screens": [{"name": "small", "x": 0, "y": 0, "width": 1024, "height": 768,)"
                                 << R"( "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";
      platform_ = "offscreen:configfile=" + screenFile_.string();
      argv_[1] = platformOption_;
      argv_[2] = platform_.data();
      argc_ = 3;
    }
    app_ = new QApplication(argc_, argv_);
  }
  void TearDown() override {
    delete app_;
    app_ = nullptr;
    if (!screenFile_.empty()) std::filesystem::remove(screenFile_);
  }

 private:
  int argc_ = 1;
  char name_[10] = "app_tests";
  char platformOption_[10] = "-platform";
  std::filesystem::path screenFile_;
  std::string platform_;
  char* argv_[4] = {name_, nullptr, nullptr, nullptr};
  QApplication* app_ = nullptr;
};

[[maybe_unused]] ::testing::Environment* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

class WindowTest : public ::testing::Test {
 protected:
  testing_support::TempDir dir;
  ui::ScriptedHost host;
};

template <class W>
W* widget(QWidget& root, const char* name) {
  return root.findChild<W*>(name);
}

TEST_F(WindowTest, EveryControlOfTheFormHasItsWidget) {
  common::SysAdminForm form(host, dir.path().string());
  app::FormView view(form);
  for (const ui::Control* c : form.controls()) {
    EXPECT_NE(view.findChild<QWidget*>(QString::fromStdString(c->fullName())), nullptr) << c->fullName();
  }
  // The form's own OK button lies outside what is shown; the merge's bar shows on the merge
  // page once the merge makes its frame visible.
  view.show();
  EXPECT_FALSE(widget<QPushButton>(view, "cmdOK")->isVisible());
  EXPECT_FALSE(widget<QWidget>(view, "Frame12")->isVisible());
  form.SSIndexTab1.setTab(2);
  form.SSIndexTab2.setTab(0);
  form.Frame12.setVisible(true);
  form.HScroll1.setValue(16384);
  QApplication::processEvents();
  EXPECT_TRUE(widget<QWidget>(view, "Frame12")->isVisible());
  EXPECT_EQ(widget<QProgressBar>(view, "HScroll1")->value(), 16384);
}

TEST_F(WindowTest, WidgetsFollowTheControlsAndForwardTheUsersActions) {
  common::SysAdminForm form(host, dir.path().string());
  app::FormView view(form);
  view.show();
  std::vector<std::string> events;

  // List: filled by the program, selected by the user with the keys.
  auto* list = widget<QListView>(view, "List1");
  const auto row = [list](int r) { return list->model()->index(r, 0); };
  form.List1.onClick = [&] { events.push_back("List1 " + form.List1.text()); };
  form.List1.addItem("mary");
  form.List1.addItem("Bob");
  ASSERT_EQ(list->model()->rowCount(), 2);
  EXPECT_EQ(row(0).data().toString(), "Bob");
  list->setCurrentIndex(row(1));
  EXPECT_EQ(form.List1.listIndex(), 1);
  // With the mouse: one Click for a click on another row, on the same row, and before a
  // double-click's DblClick.
  form.List1.onDblClick = [&] { events.push_back("List1 dbl"); };
  const QPoint bob = list->visualRect(row(0)).center();
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, bob);
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, bob);
  QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, bob);
  EXPECT_EQ(events, (std::vector<std::string>{"List1 mary", "List1 Bob", "List1 Bob", "List1 dbl"}));
  events.clear();
  form.List1.removeItem(0);
  EXPECT_EQ(list->model()->rowCount(), 1);
  EXPECT_FALSE(list->currentIndex().isValid());

  // Typing stops at twenty characters.
  auto* name = widget<QLineEdit>(view, "txtUserName");
  EXPECT_FALSE(name->isEnabled());
  form.txtUserName.setEnabled(true);
  QTest::keyClicks(name, "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  EXPECT_EQ(form.txtUserName.text(), "ABCDEFGHIJKLMNOPQRST");
  EXPECT_EQ(name->text(), "ABCDEFGHIJKLMNOPQRST");

  // Pages, the warning cover and the kind buttons.
  auto* tabs = widget<QTabWidget>(view, "SSIndexTab1");
  form.SSIndexTab1.onClick = [&](int previous) { events.push_back("tab from " + std::to_string(previous)); };
  tabs->setCurrentIndex(2);
  EXPECT_EQ(form.SSIndexTab1.tab(), 2);
  widget<QTabWidget>(view, "SSIndexTab2")->setCurrentIndex(1);
  auto* cover = widget<QWidget>(view, "Frame13");
  EXPECT_TRUE(cover->isVisible());
  form.cmdContinueImport.onClick = [&] { form.Frame13.setVisible(false); };
  QTest::mouseClick(widget<QPushButton>(view, "cmdContinueImport"), Qt::LeftButton);
  EXPECT_FALSE(cover->isVisible());

  form.optWhichDBImport(1).onClick = [&] { events.push_back("trusts"); };
  QTest::mouseClick(widget<QRadioButton>(view, "optWhichDBImport(1)"), Qt::LeftButton);
  EXPECT_TRUE(form.optWhichDBImport(1).value());
  EXPECT_FALSE(widget<QRadioButton>(view, "optWhichDBImport(0)")->isChecked());

  EXPECT_EQ(events, (std::vector<std::string>{"tab from 0", "trusts"}));
  EXPECT_TRUE(host.unexpected().empty());
}

// A list widget shows the entries of its list, in their order, with the selected one
// current, after each kind of change the program makes: a long list filled in one change,
// one entry added or removed, the entries after a kept head replaced, text changed in place,
// and the list cleared.
TEST_F(WindowTest, AListWidgetShowsItsListAfterEveryKindOfChange) {
  common::SysAdminForm form(host, dir.path().string());
  app::FormView view(form);
  view.show();
  ui::ListBox& list = form.lstPrevYear;
  auto* widget = view.findChild<QListView*>("lstPrevYear");
  ASSERT_NE(widget, nullptr);
  std::vector<std::string> many;
  for (int i = 0; i < 3000; ++i) many.push_back("client " + std::to_string(100000 + i));
  const std::vector<std::string> head(many.begin(), many.begin() + 5);
  const std::vector<std::string> tail = {"tail 1", "tail 2"};
  struct Change {
    const char* what;
    std::function<void()> make;
  };
  const Change changes[] = {
      {"a long list in one change", [&] { list.addItems(many); }},
      {"the third selected", [&] { list.setListIndex(2); }},
      {"one added before the selected", [&] { list.addItem("client 000000", 0); }},
      {"one added at the end", [&] { list.addItem("last"); }},
      {"the first removed", [&] { list.removeItem(0); }},
      {"one removed after the selected", [&] { list.removeItem(10); }},
      {"a text changed in place", [&] { list.setList(1, "renamed"); }},
      {"the rest after a kept head replaced", [&] {
         list.clear();
         list.addItems(head);
         list.setListIndex(1);
         list.addItems(tail);
       }},
      {"the list cleared", [&] { list.clear(); }},
      {"filled again, the last selected", [&] {
         list.addItems(head);
         list.setListIndex(4);
       }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    change.make();
    QApplication::processEvents();
    std::vector<std::string> shown;
    for (int row = 0; row < widget->model()->rowCount(); ++row)
      shown.push_back(widget->model()->index(row, 0).data().toString().toStdString());
    std::vector<std::string> entries;
    for (const auto& item : list.items()) entries.push_back(item.text);
    EXPECT_EQ(shown, entries);
    EXPECT_EQ(widget->currentIndex().isValid() ? widget->currentIndex().row() : -1, list.listIndex());
    EXPECT_EQ(widget->selectionModel()->selectedRows().size(), list.listIndex() < 0 ? 0 : 1);
  }
}

TEST_F(WindowTest, ClosingTheMainWindowAsksTheClosingQuestion) {
  shell::MDIForm1 frame(host, dir.path().string(), dir.file("lock"));
  app::MainWindow window(frame);
  ASSERT_TRUE(frame.load());
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(window.windowTitle().toStdString(), shell::versionCaption());

  host.queueMsgBoxAnswer(ui::vbNo);
  window.close();
  EXPECT_TRUE(window.isVisible());
  EXPECT_TRUE(frame.formLoaded());

  host.queueMsgBoxAnswer(ui::vbYes);
  window.close();
  EXPECT_FALSE(window.isVisible());
  EXPECT_FALSE(frame.loaded());
  EXPECT_EQ(host.messages().size(), 2u);
  EXPECT_TRUE(host.unexpected().empty());
}

// The program's window services with its message boxes noted and answered from a queue
// (else with their first button).
class AnsweringQtHost : public app::QtHost {
 public:
  std::deque<int> answers;
  std::vector<std::string> messages;
  int msgBox(const std::string& text, int style, const std::string&) override {
    messages.push_back(text);
    if (answers.empty()) return ui::answersOf(style).front();
    const int answer = answers.front();
    answers.pop_front();
    return answer;
  }
};

// From a job's first work on the worker the whole window shows it is busy: the busy
// pointer, every control that takes input drawn disabled, the bars drawn active; a click on
// a control does nothing, and a close of the window is answered after the job's end
// message, from the window's loop. A timer that falls due as the job ends runs after it.
TEST_F(WindowTest, DuringAJobTheWindowIsBusyTakesNoClickAndAnswersACloseAfterTheJob) {
  AnsweringQtHost qt;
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
  auto* locate = widget<QPushButton>(window, "cmdLocateImportDBs");
  QPushButton* ok = window.findChild<QWidget*>("Picture1")->findChild<QPushButton*>("cmdOK");
  ASSERT_NE(ok, nullptr);
  ASSERT_TRUE(locate->isEnabled());
  int locates = 0;
  form.cmdLocateImportDBs.onClick = [&] { ++locates; };
  QTimer due;
  due.setSingleShot(true);
  std::vector<bool> dueInAJob;
  std::function<void()> userDuringTheJob;  // on the window's thread, while the job's work runs
  QObject::connect(&due, &QTimer::timeout, [&] { dueInAJob.push_back(qt.jobRunning()); });

  form.cmdImportNow.onClick = [&] {
    form.HScroll1.setValue(100);
    app_testing::WorkWhile(qt, [&] { userDuringTheJob(); });
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(qt.messages.empty()) << "a question in the middle of the job";
    qt.msgBox("The job's end.", ui::vbOKOnly, "");
    due.start(0);
  };
  userDuringTheJob = [&] {
    ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor);
    EXPECT_FALSE(locate->isEnabled());
    EXPECT_FALSE(ok->isEnabled());
    EXPECT_FALSE(widget<QLineEdit>(window, "txtQarnDBImport")->isEnabled());
    for (QTabBar* tabs : window.findChildren<QTabBar*>()) EXPECT_FALSE(tabs->isEnabled());
    EXPECT_TRUE(widget<QProgressBar>(window, "HScroll1")->isEnabled()) << "the bar is drawn active";
    EXPECT_TRUE(form.cmdLocateImportDBs.enabled()) << "the program's own state is left as it was";
    // What the program sets meanwhile is kept for after the job, not shown.
    form.cmdLocateImportDBs.setEnabled(true);
    EXPECT_FALSE(locate->isEnabled());

    QTest::mouseClick(locate, Qt::LeftButton);
    QTest::mouseClick(ok, Qt::LeftButton);
    form.cmdLocateImportDBs.click();  // an action reaching the program is refused
    window.close();
  };
  qt.answers = {ui::vbOK, ui::vbNo};
  form.cmdImportNow.click();
  EXPECT_EQ(qt.messages, (std::vector<std::string>{"The job's end."})) << "the close ran before the job had returned";
  EXPECT_TRUE(dueInAJob.empty()) << "a timer ran while the job's held input was dropped";
  // The window's loop, which runs the kept close and the timer.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !dueInAJob.empty() && qt.messages.size() == 2; }, 60000));
  EXPECT_EQ(dueInAJob, std::vector<bool>{false});

  EXPECT_EQ(qt.messages, (std::vector<std::string>{"The job's end.", common::CloseQuestion}));
  EXPECT_EQ(locates, 0);
  EXPECT_TRUE(window.isVisible());
  EXPECT_TRUE(frame.loaded());
  EXPECT_TRUE(locate->isEnabled());
  EXPECT_TRUE(ok->isEnabled());
  for (QTabBar* tabs : window.findChildren<QTabBar*>()) EXPECT_TRUE(tabs->isEnabled());
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
  form.cmdLocateImportDBs.click();
  EXPECT_EQ(locates, 1) << "usable again";
}

TEST_F(WindowTest, DatabaseFilterListsMdbFilesWhateverTheirCase) {
  const QStringList filters = app::QtHost::nameFilters("Access Database (.mdb)|*.mdb");
  ASSERT_EQ(filters.size(), 1);
  EXPECT_EQ(filters[0].toStdString(), "Access Database (.mdb) (*.[mM][dD][bB])");
  for (const char* file : {"a.mdb", "b.Mdb", "c.MDB", "d.txt"}) QFile(QString::fromStdString(dir.file(file))).open(QIODevice::WriteOnly);
  const QStringList listed = QDir(QString::fromStdString(dir.path().string())).entryList({"*.[mM][dD][bB]"}, QDir::Files, QDir::Name);
  EXPECT_EQ(listed, (QStringList{"a.mdb", "b.Mdb", "c.MDB"}));
}

// A message of many lines still fits the screen with its button in view, and keeps the
// whole text under its details; a short one is shown as it is.
TEST_F(WindowTest, AMessageTallerThanTheScreenKeepsItsButtonInView) {
  std::string many = "The database /x/Qarn2027Lan.mdb was damaged and has been rebuilt from what could be read.";
  // Lines long enough to be wrapped in the box: only the box as shown is as tall as that.
  for (int i = 0; i < 36; ++i)
    many += "\r\nTable" + std::to_string(i) +
            ": some rows could not be read; 0 were recovered, of a table with a rather long name";
  for (const std::string& text : {std::string("Short message."), many}) {
    const bool tall = text.size() > 100;
    SCOPED_TRACE(tall ? "tall" : "short");
    app::QtHost qt;
    bool inspected = false;
    QTimer::singleShot(0, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      ASSERT_NE(box, nullptr);
      inspected = true;
      const QRect screen = box->screen()->availableGeometry();
      QAbstractButton* ok = box->button(QMessageBox::Ok);
      EXPECT_LE(box->frameGeometry().height(), screen.height());
      EXPECT_TRUE(screen.contains(ok->mapToGlobal(ok->rect().bottomRight()))) << "OK is off the screen";
      QString whole = QString::fromStdString(text);
      whole.replace("\r\n", "\n");
      if (tall) {
        EXPECT_EQ(box->detailedText().toStdString(), whole.toStdString());
        EXPECT_TRUE(box->text().startsWith("The database /x/Qarn2027Lan.mdb was damaged"));
      } else {
        EXPECT_EQ(box->text().toStdString(), whole.toStdString());
        EXPECT_TRUE(box->detailedText().isEmpty());
      }
      ok->click();
    });
    EXPECT_EQ(qt.msgBox(text, ui::vbExclamation, "Database repaired"), ui::vbOK);
    EXPECT_TRUE(inspected);
  }
}

}  // namespace
