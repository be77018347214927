// One job at a time: every job of the program, run as the administrator runs it in the
// program's window (the main frame, its start-up and every handler), while the user acts
// on the window: at the job's first turn of the window's loop (after its first work on the
// worker) the user clicks a control that could be reached then, clicks OK, closes the
// window, or starts a second copy. The window's loop delivers that input as it comes (the
// scripted host at each turn). One rule for every job and every input:
//  (a) the job's messages and what the databases hold are those of the same job run
//      without the input; in particular no question comes before the job's end message;
//  (b) nothing the user did during the job runs, then or afterwards: a click is dropped
//      (no message, dialog or change more), a close is answered after the job's end
//      message (the exit question last), a second copy is refused;
//  (c) the window showed it was busy while the job ran, and is usable again after it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backup/texts.h"
#include "common/path_files.h"
#include "common/settings.h"
#include "common/sys_admin_form.h"
#include "common/texts.h"
#include "dao/dao.h"
#include "shell/main_frame.h"
#include "shell/startup.h"
#include "support/built_once.h"
#include "shell/first_start.h"
#include "support/last_year.h"
#include "support/message_text.h"
#include "support/temp_dir.h"
#include "ui/scripted_host.h"

namespace {

namespace fs = std::filesystem;
using shell_testing::kBackupFolder;
using shell_testing::kLastYearFolder;
using shell_testing::kStandAloneFolder;
using dao::Value;

dao::Workspace& ws() { return dao::Workspace::defaultWorkspace(); }

constexpr const char* kNewBackupFolder = "backup 'Tuesday'";

// The values of the first column of a query, joined with commas.
std::string column(const std::string& path, const std::string& sql) {
  std::string out;
  dao::Database db = ws().openDatabase(path, {dao::OpenMode::Shared, common::passwordConnect()});
  dao::Recordset rs = db.openRecordset(sql, dao::RecordsetType::Snapshot);
  for (; !rs.eof(); rs.moveNext()) out += (out.empty() ? "" : ",") + rs.field(0).toString();
  rs.close();
  db.close();
  return out;
}

// The action on a control as the user takes it: a click on a button or an option, the
// first entry of a list clicked twice, a letter typed, another page of a tab control.
std::function<void()> actOn(ui::Control& c) {
  if (auto* b = dynamic_cast<ui::CommandButton*>(&c)) return [b] { b->click(); };
  if (auto* o = dynamic_cast<ui::OptionButton*>(&c)) return [o] { o->click(); };
  if (auto* l = dynamic_cast<ui::ListBox*>(&c)) return [l] { l->dblClickByUser(0); };
  if (auto* t = dynamic_cast<ui::TextBox*>(&c)) return [t] { t->setTextByUser(t->text() + "x"); };
  if (auto* i = dynamic_cast<ui::IndexTab*>(&c)) return [i] { i->selectTabByUser((i->tab() + 1) % i->tabs()); };
  return nullptr;
}

// A scripted host that answers the exit question with `closeAnswer` whenever it comes, so
// that a case need not know how many messages come before it.
class ClosingHost : public ui::ScriptedHost {
 public:
  int closeAnswer = ui::vbNo;
  int msgBox(const std::string& text, int style, const std::string& title) override {
    if (text == common::CloseQuestion) queueMsgBoxAnswer(closeAnswer);
    return ui::ScriptedHost::msgBox(text, style, title);
  }
};

class OneJobAtATimeTest : public ::testing::Test {
 public:
  // An installation after its first start with a backup of it, last year's three files
  // and a stand-alone installation.
  static void SetUpTestSuite() {
    template_ = shell_testing::EveryJobsInstallation("one-job-at-a-time");
  }

  void TearDown() override {
    frame.reset();
    ws().close();
  }

  std::string file(const std::string& name) const { return dir.file(name); }
  std::string lastYear(const std::string& name) const { return (dir.path() / kLastYearFolder / name).string(); }
  std::string standAlone(const std::string& name) const { return (dir.path() / kStandAloneFolder / name).string(); }
  std::string backup(const std::string& name) const { return (dir.path() / kBackupFolder / name).string(); }
  common::SysAdminForm& form() { return *frame->form(); }

  // What the jobs change: the client numbers of the three masters and the user names.
  std::string mastersHold() {
    ws().close();
    const std::string held =
        "personal " + column(file("Qarn2027Lan.mdb"), "SELECT DCLNO FROM Qarn2027 ORDER BY DCLNO") + "; trust " +
        column(file("QarnTrust2027Lan.Mdb"), "SELECT TDCLNO FROM TRUSTDetails ORDER BY TDCLNO") + "; company " +
        column(file("QarnCompany2027Lan.Mdb"), "SELECT CDCLNO FROM CompanyDetails ORDER BY CDCLNO") + "; users " +
        column(file("SysAdmin2027.mdb"), "SELECT UserName FROM UserNames ORDER BY UserName");
    ws().close();
    return held;
  }

  // A fresh copy of the installation in this case's folder.
  void install() {
    frame.reset();
    shell_testing::InstallCopyOf(template_, dir.path());
  }

  // The program's window as main() makes it; its load (the start-up) is left to the case.
  void makeWindow() {
    frame = std::make_unique<shell::MDIForm1>(host, dir.path().string(), lockPath);
    frame->formLoad = shell::LoadAdministrationForm;
  }

  // Brings a page of the form to the front as the user does, so that its page change runs.
  void showPage(int page) {
    if (form().SSIndexTab1.tab() == page) form().SSIndexTab1.selectTabByUser(page == 0 ? 1 : 0);
    form().SSIndexTab1.selectTabByUser(page);
  }

  // The previous-year page with last year's file of a kind (0 personal, 1 trust, 2
  // company) located.
  void locateLastYear(int kind, const std::string& path) {
    showPage(2);
    form().SSIndexTab2.selectTabByUser(1);
    form().cmdContinueImport.click();
    form().optWhichDBImport(kind).click();
    host.queueOpenFile(path);
    form().cmdLocateDB.click();
  }

  // Runs a second copy of the program in a child process: 1 when it was refused with its
  // message, 0 when it loaded.
  int secondCopy() {
    const pid_t pid = fork();
    if (pid == 0) {
      ui::ScriptedHost childHost;
      shell::MDIForm1 second(childHost, dir.path().string(), lockPath);
      const bool loaded = second.load();
      _exit(loaded ? 0 : childHost.messages().size() == 1 && childHost.messages()[0].text == shell::kAlreadyRunningText ? 1 : 2);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  static fs::path template_;
  testing_support::TempDir dir;
  testing_support::TempDir lockDir;
  std::string lockPath = lockDir.file("instance.lock");
  ClosingHost host;
  std::unique_ptr<shell::MDIForm1> frame;
};

fs::path OneJobAtATimeTest::template_;

struct Job {
  const char* name;
  // Before the start: what the job needs in the files.
  std::function<void(OneJobAtATimeTest&)> prepare;
  // After the start: the user's steps before the job (a file located, a page shown).
  std::function<void(OneJobAtATimeTest&)> before;
  // The job's click with the answers to its own questions and dialogs; for the start-up,
  // the start itself.
  std::function<void(OneJobAtATimeTest&)> click;
  bool isTheStart = false;
};

// What a run showed and left.
struct Outcome {
  std::vector<std::string> messages;  // title: text
  std::size_t dialogs = 0;
  std::string held;
  bool loaded = false;
  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "loaded " << o.loaded << ", " << o.dialogs << " dialogs, " << o.held << ", messages:";
  for (const auto& m : o.messages) *os << "\n  " << m;
}

}  // namespace

TEST_F(OneJobAtATimeTest, NothingTheUserDoesDuringAJobRunsAndEveryJobEndsAsWithoutIt) {
  std::vector<Job> jobs;
  jobs.push_back({"the start-up", nullptr, nullptr, [](OneJobAtATimeTest& t) { ASSERT_TRUE(t.frame->load()); }, true});
  const std::pair<int, const char*> kinds[] = {{0, testing_support::kLastYearPersonalFile},
                                               {1, testing_support::kLastYearTrustFile},
                                               {2, testing_support::kLastYearCompanyFile}};
  for (const auto& [kind, name] : kinds) {
    jobs.push_back({kind == 0 ? "the whole personal import" : kind == 1 ? "the whole trust import" : "the whole company import",
                    nullptr,
                    [kind, name](OneJobAtATimeTest& t) { t.locateLastYear(kind, t.lastYear(name)); },
                    [](OneJobAtATimeTest& t) { t.form().cmdImpWholeDB.click(); }});
  }
  jobs.push_back({"the import of one personal assessment", nullptr,
                  [](OneJobAtATimeTest& t) {
                    t.locateLastYear(0, t.lastYear(testing_support::kLastYearPersonalFile));
                    t.form().lstPrevYear.selectByUser(1);
                  },
                  [](OneJobAtATimeTest& t) { t.form().cmdImpSelAss.click(); }});
  jobs.push_back({"the merge of a stand-alone installation", nullptr,
                  [](OneJobAtATimeTest& t) {
                    t.showPage(2);
                    t.form().SSIndexTab2.selectTabByUser(0);
                    t.host.queueOpenFile(t.standAlone("Qarn2027.Mdb"));
                    t.form().cmdLocateImportDBs.click();
                  },
                  [](OneJobAtATimeTest& t) { t.form().cmdImportNow.click(); }});
  jobs.push_back({"the backup", nullptr, [](OneJobAtATimeTest& t) { t.showPage(0); },
                  [](OneJobAtATimeTest& t) {
                    fs::create_directory(t.dir.path() / kNewBackupFolder);
                    t.host.queueSaveFile((t.dir.path() / kNewBackupFolder / "Qarn2027Lan.Mdb").string());
                    t.form().cmdBackUp.click();
                  }});
  jobs.push_back({"the restore", nullptr, [](OneJobAtATimeTest& t) { t.showPage(0); },
                  [](OneJobAtATimeTest& t) {
                    t.host.queueMsgBoxAnswer(ui::vbYes);
                    t.host.queueOpenFile(t.backup("Qarn2027Lan.Mdb"));
                    t.form().cmdRestore.click();
                  }});
  jobs.push_back({"the clearing of every user",
                  [](OneJobAtATimeTest& t) {  // Anna logged on, with a client open
                    {
                      dao::Database db = ws().openDatabase(t.file("SysAdmin2027.mdb"),
                                                           {dao::OpenMode::Shared, common::passwordConnect()});
                      db.execute("INSERT INTO UserNames (UserName, LoggedOn) VALUES ('Anna', ?)", {Value::boolean(true)});
                      db.close();
                    }
                    testing_support::executeOn(t.file("Qarn2027Lan.mdb"),
                                               "INSERT INTO Qarn2027 (DCLNO, UserName) VALUES (1, 'Anna')");
                  },
                  [](OneJobAtATimeTest& t) { t.showPage(1); },
                  [](OneJobAtATimeTest& t) {
                    t.host.queueMsgBoxAnswer(ui::vbYes);
                    t.form().cmdClearUsers.click();
                  }});

  // The user's input at a job's first turn of the window's loop: a control reached then, OK, the close, a
  // second start.
  enum class Kind { None, Control, OK, Close, SecondStart };
  struct Input {
    Kind kind;
    std::string control;  // the control's full name
    std::string name() const {
      switch (kind) {
        case Kind::None: return "no input";
        case Kind::Control: return "the user acts on " + control;
        case Kind::OK: return "OK";
        case Kind::Close: return "the window's close";
        case Kind::SecondStart: return "a second start";
      }
      return "";
    }
  };

  const auto began = std::chrono::steady_clock::now();
  int cases = 0;
  for (const Job& job : jobs) {
    SCOPED_TRACE(job.name);
    Outcome alone;
    std::vector<std::string> reachable;  // the controls the user could act on at the first turn of the window's loop
    std::vector<Input> inputs = {{Kind::None, ""}};
    for (std::size_t next = 0; next < inputs.size(); ++next) {
      const Input input = inputs[next];
      SCOPED_TRACE(input.name());
      ++cases;
      install();
      if (job.prepare) job.prepare(*this);
      ws().close();
      makeWindow();
      if (!job.isTheStart) {
        ASSERT_TRUE(frame->load());
        if (job.before) job.before(*this);
        ASSERT_EQ(host.pendingDialogAnswers(), 0u);
      }
      host.clearRecord();
      int secondCopyRefused = -1;
      bool firstTurn = true;
      host.duringLoop = [&] {
        if (!std::exchange(firstTurn, false)) return;
        EXPECT_TRUE(host.jobRunning());
        if (input.kind == Kind::None) {
          for (ui::Control* c : frame->form() ? frame->form()->controls() : std::vector<ui::Control*>{})
            if (c->reachable() && actOn(*c)) reachable.push_back(c->fullName());
          if (frame->cmdOK.reachable()) reachable.push_back("OK");
        } else if (input.kind == Kind::Control) {
          ui::Control* c = form().control(input.control);
          host.queueInput(input.control, actOn(*c));
        } else if (input.kind == Kind::OK) {
          host.queueInput("OK", [this] { frame->cmdOK.click(); });
        } else if (input.kind == Kind::Close) {
          host.queueInput("close", [this] { host.closeByUser([this] { frame->requestUnload(); }); });
        } else {
          secondCopyRefused = secondCopy();
        }
      };
      job.click(*this);
      host.duringLoop = nullptr;
      EXPECT_FALSE(firstTurn) << "the job ran no work on the worker";
      EXPECT_FALSE(host.jobRunning());
      // A close was answered after the job's end, from the window's loop once the job had
      // returned to it: the question is the last message.
      if (input.kind == Kind::Close) {
        EXPECT_EQ(host.pendingPosted(), 1u);
        host.runLoop();
        ASSERT_FALSE(host.messages().empty());
        EXPECT_EQ(host.messages().back().text, common::CloseQuestion);
        EXPECT_TRUE(frame->loaded()) << "No keeps the window";
      }
      // The window's event loop after the job delivers nothing held.
      const std::size_t shown = host.messages().size();
      host.runLoop();
      EXPECT_EQ(host.pendingInput(), 0u);
      EXPECT_EQ(host.messages().size(), shown) << "input given during the job ran after it";
      for (const auto& d : host.deliveredInput()) EXPECT_TRUE(d.duringJob) << d.what << " was delivered after the job";
      EXPECT_EQ(host.windowBusyChanges(), (std::vector<bool>{true, false}));
      if (input.kind == Kind::SecondStart) {
        EXPECT_EQ(secondCopyRefused, 1);
      }

      Outcome o;
      for (const auto& m : host.messages()) o.messages.push_back(m.title + ": " + m.text);
      if (input.kind == Kind::Close) o.messages.pop_back();
      o.dialogs = host.dialogs().size();
      o.loaded = frame->loaded();
      EXPECT_TRUE(host.unexpected().empty()) << testing::PrintToString(host.unexpected());
      frame.reset();
      o.held = mastersHold();
      if (input.kind == Kind::None) {
        alone = o;
        if (!job.isTheStart) {
          ASSERT_FALSE(alone.messages.empty()) << "the job said nothing";
        }
        for (const std::string& c : reachable) inputs.push_back(c == "OK" ? Input{Kind::OK, ""} : Input{Kind::Control, c});
        inputs.push_back({Kind::Close, ""});
        inputs.push_back({Kind::SecondStart, ""});
      } else {
        EXPECT_EQ(o, alone);
      }
    }
  }
  std::cout << cases << " cases in "
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count()
            << " s\n";
}

// Yes to a close given during the merge: the merge's end message is shown first, then the
// question; the window goes only after both, and the instance lock stays held.
TEST_F(OneJobAtATimeTest, YesToACloseDuringTheMergeEndsTheProgramOnlyAfterItsMessage) {
  install();
  makeWindow();
  ASSERT_TRUE(frame->load());
  showPage(2);
  form().SSIndexTab2.selectTabByUser(0);
  host.queueOpenFile(standAlone("Qarn2027.Mdb"));
  form().cmdLocateImportDBs.click();
  host.clearRecord();
  bool first = true;
  host.duringLoop = [&] {
    if (!std::exchange(first, false)) return;
    host.queueInput("close", [this] { host.closeByUser([this] { frame->requestUnload(); }); });
  };
  host.closeAnswer = ui::vbYes;
  form().cmdImportNow.click();
  host.duringLoop = nullptr;
  EXPECT_EQ(host.messages().size(), 1u) << "the close was answered before the merge had returned";
  host.runLoop();
  ASSERT_EQ(host.messages().size(), 2u);
  EXPECT_TRUE(testing_support::opensWith(host.messages()[0].text, "The File Transfer has been successfull !"));
  EXPECT_EQ(host.messages()[1].text, common::CloseQuestion);
  EXPECT_FALSE(frame->loaded());
  EXPECT_EQ(secondCopy(), 1) << "the closed window's process still holds the lock";
  EXPECT_TRUE(host.unexpected().empty()) << testing::PrintToString(host.unexpected());
}
