// The media retry loop: only the last failure of a pass decides; OK copies everything
// again, Cancel ends; an OK-only message reports once and stops.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "common/media_retry.h"
#include "ui/scripted_host.h"

namespace {

using common::FileResult;
namespace fileerr = common::fileerr;

// Answers each copy with the next scripted number (0 for success) and records the copies.
class ScriptedCopier : public common::FileCopier {
 public:
  // Once the scripted numbers run out, each further copy succeeds, because n stays 0.
  explicit ScriptedCopier(std::deque<int> numbers) : numbers_(std::move(numbers)) {}
  FileResult copy(const std::string& source, const std::string& target) override {
    // Every call is recorded, whether it fails or not, so tests can count the copies made across
    // retries.
    made.push_back(source + " -> " + target);
    int n = 0;
    if (!numbers_.empty()) {
      n = numbers_.front();
      numbers_.pop_front();
    }
    // Number 0 gives a default FileResult, which these tests treat as success; any other number
    // gives a failure with the text "scripted".
    return n == 0 ? FileResult{} : FileResult::failure(n, "scripted");
  }
  std::vector<std::string> made;

 private:
  std::deque<int> numbers_;
};

// The first field of each job is the name shown in failure lines, as in "Second.Mdb: disk not
// ready (71)".
const std::vector<common::CopyJob> kTwoCopies = {{"First.Mdb", "/a/First.Mdb", "/b/First.Mdb"},
                                                 {"Second.Mdb", "/a/Second.Mdb", "/b/Second.Mdb"}};

struct LoopRun {
  ui::ScriptedHost host;
  std::vector<std::string> events;  // the hooks and pointer changes, in order

  // Each hook appends its name to events, and beforeMessage also records whether the pointer is
  // busy at that moment. The pointer is set busy before the loop starts, so tests can see the loop
  // change it.
  common::MediaRetryResult loop(ScriptedCopier& copier, int style) {
    common::MediaRetryCaller caller;
    caller.copyAll = [&] {
      events.push_back("copies");
      return common::CopyEach(copier, kTwoCopies);
    };
    // The message text is "Problem:" plus the first failure line of the pass; style comes from the
    // test and decides which answers the message offers.
    caller.message = [style](const common::CopyPass& pass) {
      return common::Message{"Problem:\r\n" + pass.failureLines().front(), style, "Media"};
    };
    caller.beforeMessage = [&] { events.push_back(std::string("before message, busy ") + (host.busy() ? "yes" : "no")); };
    caller.beforeRetry = [&] { events.push_back("before retry"); };
    caller.afterRetry = [&] { events.push_back("after retry"); };
    caller.onStop = [&] { events.push_back("stop"); };
    host.setBusyPointer(true);
    return common::RunMediaRetryLoop(host, caller);
  }
};

TEST(MediaRetryLoop, OnlyTheLastFailureOfAPassDecides) {
  struct Case {
    const char* what;
    std::deque<int> numbers;
    bool asks;
  };
  // A message is expected only where the last failing copy of the pass has a media number. For
  // example, DiskFull followed by FileNotFound asks nothing, while FileNotFound followed by
  // DiskFull asks.
  const std::vector<Case> cases = {
      {"all copied", {0, 0}, false},
      {"media fault, then a missing file", {fileerr::DiskFull, fileerr::FileNotFound}, false},
      {"missing file, then a media fault", {fileerr::FileNotFound, fileerr::DiskFull}, true},
      {"a missing file alone", {0, fileerr::FileNotFound}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoopRun run;
    ScriptedCopier copier(c.numbers);
    // One Cancel is queued so that, if a message is shown, the loop ends after it.
    run.host.queueMsgBoxAnswer(ui::vbCancel);
    auto result = run.loop(copier, ui::vbOKCancel);
    EXPECT_EQ(run.host.messages().size(), c.asks ? 1u : 0u);
    EXPECT_EQ(result.stopped, c.asks);
    EXPECT_EQ(copier.made.size(), 2u) << "a failed copy does not stop the next one";
  }
  // Fixed lists of numbers that IsMediaError must accept and must reject.
  for (int number : {71, 70, 68, 57, 61, 76}) EXPECT_TRUE(common::IsMediaError(number)) << number;
  for (int number : {0, 53, 75, 3343}) EXPECT_FALSE(common::IsMediaError(number)) << number;
}

TEST(MediaRetryLoop, OkCopiesEverythingAgainUntilTheCopiesSucceed) {
  LoopRun run;
  // The first pass fails on its second copy, the second pass fails the same way, and the third
  // pass copies both files. That gives six copies and two messages, each answered OK.
  ScriptedCopier copier({0, fileerr::DiskNotReady, 0, fileerr::DiskNotReady, 0, 0});
  run.host.queueMsgBoxAnswer(ui::vbOK);
  run.host.queueMsgBoxAnswer(ui::vbOK);
  auto result = run.loop(copier, ui::vbOKCancel);

  EXPECT_FALSE(result.stopped);
  EXPECT_TRUE(result.last.complete());
  EXPECT_EQ(copier.made.size(), 6u) << "each retry makes every copy again";
  ASSERT_EQ(run.host.messages().size(), 2u);
  EXPECT_EQ(run.host.messages()[0].text, "Problem:\r\nSecond.Mdb: disk not ready (71)");
  EXPECT_EQ(run.host.messages()[0].style, ui::vbOKCancel);
  EXPECT_EQ(run.host.messages()[0].title, "Media");
  // The first copies have no "after retry" after them. Each OK answer adds "before retry", a full
  // pass of copies, then "after retry".
  EXPECT_EQ(run.events, (std::vector<std::string>{"copies", "before message, busy no", "before retry", "copies",
                                                  "after retry", "before message, busy no", "before retry", "copies",
                                                  "after retry"}));
  EXPECT_TRUE(run.host.unexpected().empty());
}

TEST(MediaRetryLoop, CancelEndsTheCallerWithTheNormalPointer) {
  LoopRun run;
  // Each pass fails on both copies: the first message is answered OK, which starts a second pass,
  // and the second message is answered Cancel.
  ScriptedCopier copier({fileerr::PathNotFound, fileerr::PathNotFound, fileerr::PathNotFound, fileerr::PathNotFound});
  run.host.queueMsgBoxAnswer(ui::vbOK);
  run.host.queueMsgBoxAnswer(ui::vbCancel);
  auto result = run.loop(copier, ui::vbOKCancel);

  EXPECT_TRUE(result.stopped);
  EXPECT_EQ(result.last.lastFailure(), fileerr::PathNotFound);
  EXPECT_EQ(copier.made.size(), 4u);
  EXPECT_EQ(run.host.messages().size(), 2u);
  EXPECT_FALSE(run.host.busy());
  EXPECT_EQ(run.events.back(), "stop");
}

TEST(MediaRetryLoop, AnOkOnlyMessageReportsOnceAndStops) {
  LoopRun run;
  // The first copy fails and the second succeeds; the failing copy is still the last failure of
  // the pass, so a message is shown.
  ScriptedCopier copier({fileerr::PermissionDenied, 0});
  auto result = run.loop(copier, ui::vbCritical);

  EXPECT_TRUE(result.stopped);
  EXPECT_EQ(copier.made.size(), 2u) << "nothing is copied again";
  ASSERT_EQ(run.host.messages().size(), 1u);
  EXPECT_EQ(run.host.messages()[0].text, "Problem:\r\nFirst.Mdb: permission denied, or the file is in use (70)");
  // Busy at the start, normal for the message and at the end.
  EXPECT_EQ(run.host.pointerChanges(), (std::vector<bool>{true, false}));
  EXPECT_EQ(run.events.back(), "stop");
}

}  // namespace
