/*
 * Forks a child that, round after round, opens each file through SQLite, commits a row into
 * _dao_info numbered across all files, and reports each success as an Ack on a pipe, counting
 * tries in shared memory. The parent gathers Acks into commits_ through readAcks, which
 * waitForCommits and stop call, while waitForTries watches the shared counters. Closing the stop
 * pipe ends the child; stop drains the Ack pipe and reaps it, and numbersIn and lost compare the
 * commits with the rows the files hold.
 */
#include "support/plain_writer.h"

#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace testing_support {

namespace {

// The fixed-size record the child writes per successful commit; began and at are microseconds
// since start_, which the fork copies, so they compare with now().
struct Ack {
  std::uint32_t file;
  std::int32_t number;
  std::int64_t began, at;
};

}  // namespace

PlainWriter::PlainWriter(std::vector<std::string> files, std::vector<std::string> alsoRun)
    : files_(std::move(files)), alsoRun_(std::move(alsoRun)) {
  int stopPipe[2], ackPipe[2];
  // On a failed pipe or map child_ stays -1, so the waits give false and stop only returns the
  // empty list.
  if (::pipe(stopPipe) != 0 || ::pipe(ackPipe) != 0) return;
  // One counter per file plus a last one the child raises when it ends; MAP_SHARED keeps the
  // child's increments visible here.
  void* shared = ::mmap(nullptr, sizeof(std::atomic<std::uint64_t>) * (files_.size() + 1),
                         PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return;
  tries_ = static_cast<std::atomic<std::uint64_t>*>(shared);
  for (std::size_t i = 0; i <= files_.size(); ++i) new (&tries_[i]) std::atomic<std::uint64_t>(0);
  start_ = std::chrono::steady_clock::now();
  child_ = ::fork();
  if (child_ == 0) {
    ::close(stopPipe[1]);
    ::close(ackPipe[0]);
    const auto until = start_ + std::chrono::minutes(10);
    std::int32_t number = 0;
    while (std::chrono::steady_clock::now() < until) {
      for (std::size_t i = 0; i < files_.size(); ++i) {
        const auto since = [this] {
          return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_).count();
        };
        const std::int64_t began = since();
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(files_[i].c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
          // Numbered only once a file opened, across every file: with two files, the first round
          // gives file 0 number 1 and file 1 number 2.
          const std::int32_t n = ++number;
          std::string sql = "INSERT INTO _dao_info (name, value) VALUES ('writer', '" + std::to_string(n) + "')";
          if (i < alsoRun_.size() && !alsoRun_[i].empty()) {
            std::string more = alsoRun_[i];
            for (std::size_t at; (at = more.find("$N")) != std::string::npos;) more.replace(at, 2, std::to_string(n));
            // One transaction, so the writer's row and the file's own change commit together or
            // not at all.
            sql = "BEGIN; " + sql + "; " + more + "; COMMIT";
          }
          if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);  // a busy file: tried again next round
          } else {
            const Ack ack{static_cast<std::uint32_t>(i), n, began, since()};
            // Only a commit that succeeded sends an Ack; a short write ends the child with status
            // 1.
            if (::write(ackPipe[1], &ack, sizeof ack) != sizeof ack) ::_exit(1);
          }
        }
        sqlite3_close(db);
        ++tries_[i];
      }
      pollfd p{stopPipe[0], POLLIN, 0};
      if (::poll(&p, 1, 1) > 0) break;  // a millisecond between rounds; stopped once the pipe closes
    }
    ++tries_[files_.size()];  // the writer has ended
    ::_exit(0);
  }
  ::close(stopPipe[0]);
  ::close(ackPipe[1]);
  // With the write end of the Ack pipe closed here, a read of acks_ reaches end of file once the
  // child has exited.
  stop_ = stopPipe[1];
  acks_ = ackPipe[0];
}

PlainWriter::~PlainWriter() {
  stop();
  if (tries_) ::munmap(tries_, sizeof(std::atomic<std::uint64_t>) * (files_.size() + 1));
}

void PlainWriter::readAcks(int timeoutMs) {
  // An ack is far smaller than the pipe's atomic size: each read gives whole acks. With a
  // timeout the acks there are read once one has come; without (-1), every ack until the
  // writer is gone.
  pollfd p{acks_, POLLIN, 0};
  Ack ack{};
  while (::poll(&p, 1, timeoutMs) > 0) {
    if (::read(acks_, &ack, sizeof ack) != static_cast<ssize_t>(sizeof ack)) return;  // the writer is gone
    commits_.push_back({ack.file, ack.number, std::chrono::microseconds(ack.began), std::chrono::microseconds(ack.at)});
    // After the first Ack the polls no longer wait, so only the Acks already there are read.
    if (timeoutMs > 0) timeoutMs = 0;
  }
}

bool PlainWriter::waitForCommits(std::size_t count) {
  if (child_ <= 0) return false;
  const auto countFor = [this](std::size_t file) {
    return static_cast<std::size_t>(
        std::count_if(commits_.begin(), commits_.end(), [file](const Commit& c) { return c.file == file; }));
  };
  std::vector<std::size_t> wanted;
  // Counted from the Acks read so far: a file with 4 recorded and count 3 waits for 7.
  for (std::size_t f = 0; f < files_.size(); ++f) wanted.push_back(countFor(f) + count);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    bool all = true;
    for (std::size_t f = 0; f < files_.size(); ++f) all = all && countFor(f) >= wanted[f];
    if (all) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    readAcks(100);
  }
}

bool PlainWriter::waitForTries(std::size_t count) {
  if (child_ <= 0) return false;
  std::vector<std::uint64_t> wanted;
  for (std::size_t f = 0; f < files_.size(); ++f) wanted.push_back(tries_[f].load() + count);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    bool all = true;
    for (std::size_t f = 0; f < files_.size(); ++f) all = all && tries_[f].load() >= wanted[f];
    if (all) return true;
    // A nonzero last counter means the child has ended and no more tries will come.
    if (tries_[files_.size()].load() != 0 || std::chrono::steady_clock::now() >= until) return false;
    readAcks(1);  // the writer's news meanwhile, so that it never waits on a full pipe
  }
}

// Closing stop_ ends the child's loop at its next poll; child_ set to -1 makes later calls, the
// destructor's included, only return the commits.
std::vector<PlainWriter::Commit> PlainWriter::stop() {
  if (child_ > 0) {
    ::close(stop_);
    readAcks(-1);
    ::close(acks_);
    ::waitpid(child_, nullptr, 0);
    child_ = -1;
  }
  return commits_;
}

std::chrono::microseconds PlainWriter::now() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_);
}

std::vector<long> PlainWriter::numbersIn(const std::string& file) {
  std::vector<long> numbers;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT value FROM _dao_info WHERE name = 'writer'", -1, &st, nullptr) == SQLITE_OK)
      while (sqlite3_step(st) == SQLITE_ROW) numbers.push_back(std::atol(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))));
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return numbers;
}

// Reads each file once and names each commit to it whose number the file lacks, for example "a.db:
// commit 12".
std::vector<std::string> PlainWriter::lost(const std::vector<std::string>& files, const std::vector<Commit>& commits) {
  std::vector<std::string> missing;
  for (std::size_t f = 0; f < files.size(); ++f) {
    const std::vector<long> held = numbersIn(files[f]);
    for (const Commit& commit : commits)
      if (commit.file == f && std::find(held.begin(), held.end(), commit.number) == held.end())
        missing.push_back(files[f] + ": commit " + std::to_string(commit.number));
  }
  return missing;
}

}  // namespace testing_support
