// The media retry loop: after a part of the program has copied its files to or from a
// place the administrator chose, a failure that means that the medium or the path is not
// ready, full, faulty or not writable is reported, and the administrator may copy again.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/file_copy.h"
#include "ui/host.h"

namespace common {

// One copy of a pass, named as the messages name it.
struct CopyOutcome {
  std::string name;
  FileResult result;
};

// The copies of one pass, in the order they were made; a failed copy does not stop the
// next one.
struct CopyPass {
  std::vector<CopyOutcome> copies;

  // The number of the last copy that failed, or 0: the one number the loop decides by.
  int lastFailure() const;
  bool complete() const { return lastFailure() == 0; }
  // One line for each failed copy: "QarnTrust2027Lan.Mdb: disk full (61)".
  std::vector<std::string> failureLines() const;
};

// A message box as a caller gives it.
struct Message {
  std::string text;
  int style = ui::vbOKOnly;
  std::string title;
};

// What a caller does around its copies, as its own loop needs it. Every hook may be left
// empty.
struct MediaRetryCaller {
  // Makes the caller's copies, all of them, in their order.
  std::function<CopyPass()> copyAll;
  // The caller's message for a pass whose last failure is a media fault. A style with
  // OK and Cancel offers the retry; an OK-only style reports and stops.
  std::function<Message(const CopyPass&)> message;
  // Before the message, after the normal pointer is shown.
  std::function<void()> beforeMessage;
  // On OK: before the copies are made again, and after them.
  std::function<void()> beforeRetry;
  std::function<void()> afterRetry;
  // When the caller's operation is stopped (Cancel, or OK on an OK-only message), after
  // the normal pointer is shown.
  std::function<void()> onStop;
};

struct MediaRetryResult {
  bool stopped = false;  // the caller's operation ends here and shows nothing more
  CopyPass last;         // the last pass made
};

// Makes the caller's copies (on the host's worker, ui::Host::runWork), then as long as the last failure of the pass is one of
// MediaErrorCodes: shows the normal pointer and the caller's message; OK (where the
// message offers Cancel too) makes all the copies again, without limit; Cancel stops the
// caller. With an OK-only message nothing is copied again: the hourglass shows while the
// window catches up once, then the normal pointer, and the caller is stopped. A last
// failure outside MediaErrorCodes ends the loop without a message: the caller goes on and
// reports it.
MediaRetryResult RunMediaRetryLoop(ui::Host& host, const MediaRetryCaller& caller);

// Runs each copy of `copies` (name, source, target) through the copier, in order.
struct CopyJob {
  std::string name;
  std::string source;
  std::string target;
};
CopyPass CopyEach(FileCopier& copier, const std::vector<CopyJob>& copies);

}  // namespace common
