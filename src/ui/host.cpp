/*
 * Implements the window side of jobs: the message box tables, the dialog filter parser, running a
 * job's work with its shows, and JobScope. A JobScope marks the one running job, runWork shows the
 * window busy inside it, and a close asked during a job is kept until the scope ends.
 */
#include "ui/host.h"

#include <exception>
#include <utility>

namespace ui {

// Button sets 6 and 7 match no style and fall back to OK only, as they do in escapeAnswerOf.
std::vector<int> answersOf(int style) {
  switch (buttonsOf(style)) {
    case vbOKOnly: return {vbOK};
    case vbOKCancel: return {vbOK, vbCancel};
    case vbAbortRetryIgnore: return {vbAbort, vbRetry, vbIgnore};
    case vbYesNoCancel: return {vbYes, vbNo, vbCancel};
    case vbYesNo: return {vbYes, vbNo};
    case vbRetryCancel: return {vbRetry, vbCancel};
    default: return {vbOK};
  }
}

int escapeAnswerOf(int style) {
  switch (buttonsOf(style)) {
    case vbOKCancel:
    case vbYesNoCancel:
    case vbRetryCancel: return vbCancel;
    case vbYesNo: return vbNo;
    case vbAbortRetryIgnore: return vbAbort;
    default: return vbOK;
  }
}

std::vector<FilterEntry> parseFilter(const std::string& filter) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  // Splits on every '|'. A trailing bar gives an empty last part, and "A|*.a|B" gives three parts,
  // where the unpaired "B" is dropped below.
  while (start <= filter.size()) {
    const auto bar = filter.find('|', start);
    if (bar == std::string::npos) {
      parts.push_back(filter.substr(start));
      break;
    }
    parts.push_back(filter.substr(start, bar - start));
    start = bar + 1;
  }
  std::vector<FilterEntry> entries;
  for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
    FilterEntry entry{parts[i], {}};
    const std::string& patterns = parts[i + 1];
    std::string::size_type from = 0;
    // Patterns are split on ';' and trimmed of spaces, and empty ones are skipped, so "*.b; ;*.c"
    // gives {"*.b", "*.c"}.
    while (from <= patterns.size()) {
      auto semi = patterns.find(';', from);
      if (semi == std::string::npos) semi = patterns.size();
      std::string p = patterns.substr(from, semi - from);
      const auto first = p.find_first_not_of(' ');
      const auto last = p.find_last_not_of(' ');
      if (first != std::string::npos) entry.patterns.push_back(p.substr(first, last - first + 1));
      from = semi + 1;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

void Host::runWork(const std::function<void()>& work, const std::function<void()>& show) {
  if (onWorker()) {
    work();
    return;
  }
  // Only the first work of a job shows the window busy, and the JobScope's end clears it; outside
  // a job nothing is shown.
  if (jobRunning() && !busyShown_) {
    busyShown_ = true;
    showWindowBusy(true);
  }
  const std::function<void()> showAll = [this, &show] {
    if (show) show();
    // Iterates over a copy, so a show that adds or removes shows does not upset the loop.
    for (const std::function<void()>* other : std::vector(workShows_)) (*other)();
  };
  showAll();
  // Catching lets the last show run after a failed work too, before the error is thrown again.
  const std::exception_ptr thrown = ui::CallCatching([&] { runOnWorker(work, showAll); });
  showAll();
  if (thrown) std::rethrow_exception(thrown);
}

std::exception_ptr CallCatching(const std::function<void()>& f) {
  try {
    f();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

void Host::askWindow(const std::function<void()>& ask) {
  if (onWorker())
    runOnWindowThread(ask);
  else
    ask();
}

void Host::closeByUser(std::function<void()> close) {
  if (jobRunning()) {
    // A later close during the same job replaces this one.
    closeAfterJob_ = std::move(close);
    return;
  }
  JobScope job(this);
  close();
}

JobScope::JobScope(Host* host) : host_(host), entered_(host == nullptr || host->jobs_ == 0) {
  // Sets the count to 1 instead of adding, since only one job can be entered at a time.
  if (host_ != nullptr && entered_) host_->jobs_ = 1;
}

JobScope::~JobScope() {
  // A refused scope leaves the running job's state alone.
  if (host_ == nullptr || !entered_) return;
  host_->jobs_ = 0;
  if (std::exchange(host_->busyShown_, false)) host_->showWindowBusy(false);
  // The kept close runs from the window's loop, after the job's handler has returned.
  if (auto close = std::exchange(host_->closeAfterJob_, nullptr))
    host_->postToLoop([host = host_, close = std::move(close)]() mutable { host->closeByUser(std::move(close)); });
}

}  // namespace ui
