#include "ui/scripted_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ui/controls.h"

namespace {

TEST(ScriptedHost, AnswersFromTheQueueAndRecordsEveryBox) {
  ui::ScriptedHost host;
  host.queueMsgBoxAnswer(ui::vbYes);
  EXPECT_EQ(host.msgBox("Delete?", ui::vbYesNo, "T"), ui::vbYes);
  EXPECT_EQ(host.msgBox("Done.", ui::vbOKOnly, ""), ui::vbOK);  // OK-only needs no answer
  ASSERT_EQ(host.messages().size(), 2u);
  EXPECT_EQ(host.messages()[0].text, "Delete?");
  EXPECT_EQ(host.messages()[0].style, 4);
  EXPECT_EQ(host.messages()[0].title, "T");
  EXPECT_EQ(host.messages()[1].answer, ui::vbOK);
  EXPECT_TRUE(host.unexpected().empty());
}

TEST(ScriptedHost, UnansweredQuestionsAndImpossibleAnswersAreUnexpected) {
  struct Case {
    int style;
    int expected;
  };
  for (const Case& c : {Case{ui::vbYesNo, ui::vbNo}, Case{ui::vbOKCancel, ui::vbCancel},
                        Case{ui::vbYesNoCancel | ui::vbQuestion, ui::vbCancel}, Case{ui::vbRetryCancel, ui::vbCancel}}) {
    ui::ScriptedHost host;
    EXPECT_EQ(host.msgBox("?", c.style, ""), c.expected) << c.style;
    EXPECT_EQ(host.unexpected().size(), 1u);
  }
  ui::ScriptedHost host;
  host.queueMsgBoxAnswer(ui::vbYes);
  host.msgBox("Only OK", ui::vbOKOnly, "");
  EXPECT_FALSE(host.openFileDialog({}).has_value());
  EXPECT_EQ(host.unexpected().size(), 2u);
}

TEST(ScriptedHost, RecordsPointerLoopTurnsAndRunsTheTestAtATurn) {
  ui::ScriptedHost host;
  int during = 0;
  host.duringLoop = [&] { ++during; };
  host.setBusyPointer(true);
  host.runLoop();
  host.setBusyPointer(false);
  host.beep();
  EXPECT_EQ(host.pointerChanges(), (std::vector<bool>{true, false}));
  EXPECT_FALSE(host.busy());
  EXPECT_EQ(host.loopTurns(), 1);
  EXPECT_EQ(during, 1);
  EXPECT_EQ(host.beeps(), 1);
}

// One job at a time: a job entered while one runs is refused; the input given while a job's
// work runs reaches the window's loop, which turns meanwhile, and is refused there; a close
// runs only after the job, from the window's loop once the job has returned to it, as a job
// of its own. Outside a job the loop delivers the input, which runs.
TEST(ScriptedHost, InputDuringAJobsWorkIsRefusedAndACloseRunsAfterIt) {
  ui::ScriptedHost host;
  ui::CommandButton button("cmdX");
  button.attach(host);
  std::vector<std::string> ran;
  button.onClick = [&] {
    ran.push_back("click");
    EXPECT_TRUE(host.jobRunning());
  };

  host.queueInput("click", [&] { button.click(); });
  EXPECT_TRUE(ran.empty()) << "input is held until the loop turns";
  host.runLoop();
  EXPECT_EQ(ran, (std::vector<std::string>{"click"}));
  EXPECT_TRUE(host.windowBusyChanges().empty()) << "a job without a work never looked busy";
  ran.clear();

  // The work on a thread of its own waits until the test, at a turn of the window's loop,
  // has given its input and seen it refused.
  host.runWorkOnAThread(std::chrono::milliseconds(1));
  std::mutex mutex;
  std::condition_variable released;
  bool go = false;
  int turns = 0;
  host.duringLoop = [&] {
    if (++turns == 1) {
      host.queueInput("click", [&] { button.click(); });
      host.queueInput("close", [&] { host.closeByUser([&] { ran.push_back("close"); }); });
    } else if (turns == 2) {
      EXPECT_EQ(host.pendingInput(), 0u);
      std::lock_guard lock(mutex);
      go = true;
      released.notify_all();
    }
  };
  {
    ui::JobScope job(host);
    ASSERT_TRUE(job.entered());
    EXPECT_FALSE(ui::JobScope(host).entered()) << "a job inside a job";
    host.runWork([&] {
      std::unique_lock lock(mutex);
      released.wait(lock, [&] { return go; });
    });
    EXPECT_TRUE(host.windowShownBusy());
    EXPECT_TRUE(ran.empty());
  }
  host.duringLoop = nullptr;
  EXPECT_TRUE(ran.empty()) << "the kept close ran from the job's end";
  EXPECT_EQ(host.pendingPosted(), 1u);
  host.runLoop();
  EXPECT_EQ(ran, (std::vector<std::string>{"close"}));
  ASSERT_EQ(host.deliveredInput().size(), 3u);
  for (std::size_t i = 1; i < 3; ++i) EXPECT_TRUE(host.deliveredInput()[i].duringJob) << host.deliveredInput()[i].what;
  EXPECT_EQ(host.windowBusyChanges(), (std::vector<bool>{true, false}));
  EXPECT_FALSE(host.jobRunning());
}

// A close given during a job runs once the job's handler has returned and the window's loop
// runs again, as a job of its own; a job whose work lets the loop turn first keeps it again
// until its own end.
TEST(ScriptedHost, TheKeptCloseRunsFromTheLoopAfterTheJobHasReturned) {
  ui::ScriptedHost host;
  ui::CommandButton job("cmdJob");
  ui::CommandButton other("cmdOther");
  job.attach(host);
  other.attach(host);
  std::vector<std::string> ran;
  job.onClick = [&] {
    host.closeByUser([&] { ran.push_back(host.jobRunning() ? "close, a job of its own" : "close outside a job"); });
    ran.push_back("the job's handler returns");
  };
  other.onClick = [&] {
    host.runWork([] {});  // the loop turns after the work, inside this job
    ran.push_back("the other job returns");
  };

  job.click();
  EXPECT_EQ(ran, (std::vector<std::string>{"the job's handler returns"}));
  host.runLoop();
  EXPECT_EQ(ran, (std::vector<std::string>{"the job's handler returns", "close, a job of its own"}));

  ran.clear();
  job.click();
  other.click();
  EXPECT_EQ(ran, (std::vector<std::string>{"the job's handler returns", "the other job returns"}));
  host.runLoop();
  EXPECT_EQ(ran.back(), "close, a job of its own");
  EXPECT_EQ(host.pendingPosted(), 0u);
}

// A job's work: on the calling thread, the loop turning once after it (the input given
// meanwhile refused); or, where the test asks, on a thread of its own, the calling thread
// showing what it publishes in order and answering its boxes. What the work throws reaches
// the caller.
TEST(ScriptedHost, AJobsWorkRunsInPlaceOrOnAThreadOfItsOwn) {
  ui::ScriptedHost host;
  const ui::JobScope job(host);
  host.queueInput("click", [] {});
  std::thread::id ran;
  host.runWork([&] { ran = std::this_thread::get_id(); });
  EXPECT_EQ(ran, std::this_thread::get_id());
  EXPECT_EQ(host.pendingInput(), 0u);
  ASSERT_EQ(host.deliveredInput().size(), 1u);
  EXPECT_TRUE(host.deliveredInput()[0].duringJob);
  EXPECT_EQ(host.windowBusyChanges(), std::vector<bool>{true});

  host.runWorkOnAThread(std::chrono::milliseconds(1));
  std::atomic<int> published{0};
  std::vector<int> shown;
  std::vector<std::thread::id> showThreads;
  host.queueMsgBoxAnswer(ui::vbYes);
  int answer = 0;
  host.runWork(
      [&] {
        ran = std::this_thread::get_id();
        for (int i = 1; i <= 3; ++i) {
          published = i;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        answer = host.msgBox("Go on?", ui::vbYesNo, "");
        published = 4;
      },
      [&] {
        showThreads.push_back(std::this_thread::get_id());
        if (shown.empty() || shown.back() != published) shown.push_back(published);
      });
  EXPECT_NE(ran, std::this_thread::get_id());
  EXPECT_EQ(answer, ui::vbYes);
  ASSERT_EQ(host.messages().size(), 1u);
  EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
  EXPECT_EQ(shown.back(), 4);
  EXPECT_GE(shown.size(), 3u);
  for (const auto& id : showThreads) EXPECT_EQ(id, std::this_thread::get_id());
  EXPECT_THROW(host.runWork([] { throw std::runtime_error("failed"); }), std::runtime_error);
  EXPECT_TRUE(host.unexpected().empty());
}

TEST(Host, FilterEntriesAndStyleParts) {
  const auto entries = ui::parseFilter("Access Database (.mdb)|*.mdb|All|*.mdb; *.bak");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].description, "Access Database (.mdb)");
  EXPECT_EQ(entries[0].patterns, (std::vector<std::string>{"*.mdb"}));
  EXPECT_EQ(entries[1].patterns, (std::vector<std::string>{"*.mdb", "*.bak"}));

  const int style = ui::vbYesNo | ui::vbQuestion | ui::vbDefaultButton2;
  EXPECT_EQ(ui::buttonsOf(style), ui::vbYesNo);
  EXPECT_EQ(ui::iconOf(style), ui::vbQuestion);
  EXPECT_EQ(ui::defaultButtonOf(style), 1);
}

}  // namespace

// A value a handler keeps through a job (a hold on a folder, staged copies) is made and
// let go on the worker, whichever way the handler's scope ends; made from a work, in place.
TEST(WorkOwnedTest, IsMadeAndLetGoOnTheWorker) {
  struct Noted {
    std::vector<std::thread::id>& threads;
    explicit Noted(std::vector<std::thread::id>& t) : threads(t) { threads.push_back(std::this_thread::get_id()); }
    ~Noted() { threads.push_back(std::this_thread::get_id()); }
  };
  ui::ScriptedHost host;
  host.runWorkOnAThread(std::chrono::milliseconds(1));
  const std::thread::id window = std::this_thread::get_id();
  for (const bool thrown : {false, true}) {
    SCOPED_TRACE(thrown ? "the scope left by a throw" : "the scope's end");
    std::vector<std::thread::id> threads;
    try {
      ui::WorkOwned<Noted> first(host), second(host), unmade(host);
      first.emplace(threads);
      host.runWork([&] { second.emplace(threads); });
      EXPECT_TRUE(first.has_value());
      EXPECT_FALSE(unmade.has_value());
      if (thrown) throw std::runtime_error("ended");
    } catch (const std::runtime_error&) {
    }
    ASSERT_EQ(threads.size(), 4u);
    for (const std::thread::id id : threads) EXPECT_NE(id, window);
  }
}
