// Another program writing databases through plain SQLite while a job runs, as the suite's
// main program does from other workstations: a child process that commits one row at a
// time into the layer's own table `_dao_info` of each file in turn (name 'writer', its
// number), every few milliseconds, each on a connection opened and closed for it, without
// waiting for locks (a busy file is tried again on the next round). It keeps going until
// stopped (or this process ends), ten minutes at the most.
//
// A commit may change the file's own rows too: `alsoRun[i]`, when given and not empty, is
// run on file i in the same transaction as its row, with every "$N" in it replaced by the
// commit's number (for example "UPDATE T SET F = $N"), so that the rows a job read tell
// which of the writer's commits they come from.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "dao/dao.h"

namespace testing_support {

class PlainWriter {
 public:
  // One commit the writer was told succeeded: the file (by its place in the list), its
  // number, and when it began (before the file was opened) and was told it had succeeded
  // (times since the writer started).
  struct Commit {
    std::size_t file = 0;
    long number = 0;
    std::chrono::microseconds began{0}, at{0};
  };

  // Forked at once; this process should have no connection open on the files then, so that
  // the child shares no state of SQLite with it.
  explicit PlainWriter(std::vector<std::string> files, std::vector<std::string> alsoRun = {});
  ~PlainWriter();
  PlainWriter(const PlainWriter&) = delete;
  PlainWriter& operator=(const PlainWriter&) = delete;

  // Stops the writer and gives every commit it was told succeeded.
  std::vector<Commit> stop();
  // Waits until the writer has been told of `count` more commits to each of its files than
  // when called, ten seconds at the most (a loaded machine slows the writer, not the job);
  // false when a file had fewer by then.
  bool waitForCommits(std::size_t count);
  // Waits until the writer has tried `count` more times to commit to each of its files
  // than when called, whether or not the file let it, ten seconds at the most; false when a
  // file had fewer tries by then. A job that pauses so until the writer has tried while it
  // runs.
  bool waitForTries(std::size_t count);
  // The time since the writer started, on the writer's clock.
  std::chrono::microseconds now() const;
  // The writer's numbers that a file holds.
  static std::vector<long> numbersIn(const std::string& file);
  // Each of the commits to `files` (as given to the writer) that its file does not hold,
  // named by file and number: none where no commit was lost.
  static std::vector<std::string> lost(const std::vector<std::string>& files, const std::vector<Commit>& commits);

 private:
  std::vector<std::string> files_, alsoRun_;
  pid_t child_ = -1;
  int stop_ = -1, acks_ = -1;
  std::chrono::steady_clock::time_point start_;
  std::vector<Commit> commits_;
  // The writer's tries by file, counted by the writer in memory it shares with this
  // process.
  std::atomic<std::uint64_t>* tries_ = nullptr;
  void readAcks(int timeoutMs);
};

// Runs `job` (given the writer, so that it may wait for its tries) while a writer of
// `files` (with `alsoRun`, as PlainWriter takes them) commits: the writer has committed
// three times to each file before the job and three times more after it when it is
// stopped, with no open of this process's default workspace on either side. A job the layer refuses because the
// writer kept writing a file it reads from a private copy (3045: a file in WAL mode is read
// so) has written nothing; it is run again, five times at the most. Gives every commit the
// writer was told succeeded.
template <class Job>
std::vector<PlainWriter::Commit> RunBesideWriter(const std::vector<std::string>& files,
                                                 const std::vector<std::string>& alsoRun, Job&& job) {
  dao::Workspace::defaultWorkspace().close();
  PlainWriter writer(files, alsoRun);
  writer.waitForCommits(3);
  for (int run = 1;; ++run) {
    try {
      job(writer);
      break;
    } catch (const dao::Error& e) {
      if (e.number() != dao::err::FileInUse || run == 5) throw;
    }
  }
  dao::Workspace::defaultWorkspace().close();
  writer.waitForCommits(3);
  return writer.stop();
}

}  // namespace testing_support
