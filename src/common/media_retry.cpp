/*
 * Runs a caller's file copies on the host's worker and repeats them while the last failure is a
 * media error. The caller's hooks and message decide what the administrator sees and when the
 * operation stops.
 */
#include "common/media_retry.h"

namespace common {

namespace {

void run(const std::function<void()>& hook) {
  if (hook) hook();
}

}  // namespace

int CopyPass::lastFailure() const {
  // Scans from the end: only the most recent failed copy counts, whatever earlier copies failed
  // with.
  for (auto it = copies.rbegin(); it != copies.rend(); ++it)
    if (!it->result.ok()) return it->result.number;
  return 0;
}

std::vector<std::string> CopyPass::failureLines() const {
  std::vector<std::string> lines;
  for (const CopyOutcome& c : copies) {
    if (!c.result.ok()) lines.push_back(FailureLine(c.name, c.result));
  }
  return lines;
}

CopyPass CopyEach(FileCopier& copier, const std::vector<CopyJob>& copies) {
  CopyPass pass;
  for (const CopyJob& c : copies) pass.copies.push_back({c.name, copier.copy(c.source, c.target)});
  return pass;
}

MediaRetryResult RunMediaRetryLoop(ui::Host& host, const MediaRetryCaller& caller) {
  MediaRetryResult result;
  // The copies are the job's work, on the host's worker; the messages are the window's.
  const auto copyAll = [&host, &caller] {
    CopyPass pass;
    host.runWork([&pass, &caller] { pass = caller.copyAll(); });
    return pass;
  };
  result.last = copyAll();
  while (IsMediaError(result.last.lastFailure())) {
    host.setBusyPointer(false);
    run(caller.beforeMessage);
    const Message m = caller.message(result.last);
    const int answer = host.msgBox(m.text, m.style, m.title);
    // An OK-only message ends the operation whatever the answer; only a style with more buttons
    // can lead to a retry.
    if (ui::buttonsOf(m.style) == ui::vbOKOnly) {
      run(caller.onStop);
      result.stopped = true;
      return result;
    }
    // Any answer but OK stops the operation, Cancel or a closed box alike.
    if (answer != ui::vbOK) {
      host.setBusyPointer(false);
      run(caller.onStop);
      result.stopped = true;
      return result;
    }
    run(caller.beforeRetry);
    result.last = copyAll();
    run(caller.afterRetry);
  }
  return result;
}

}  // namespace common
