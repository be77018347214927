// Another process for the tests of holds between processes: it opens a database on
// command and answers with 0 or the error number. It can run under another account and
// with its own umask, as another user's workstation would.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dao/dao.h"
#include "dao/dao_testing.h"
#include "support/accounts.h"

namespace dao_testing {

constexpr int kNoAnswer = -100;

using testing_support::Account;

// How the other process starts: under another account (only root can switch), with a
// umask of its own.
struct ProcessSetup {
  std::optional<Account> account;
  std::optional<mode_t> umask;
};

// It is forked before this process opens the file, so it inherits no handle and no lock;
// it leaves with _exit and never runs this process's teardown. A child that cannot take
// the account it was given answers nothing.
class OtherProcess {
 public:
  explicit OtherProcess(const std::string& path, const ProcessSetup& setup = {}) {
    signal(SIGPIPE, SIG_IGN);
    int down[2];
    int up[2];
    if (pipe(down) != 0) throw std::runtime_error("pipe");
    if (pipe(up) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::close(down[1]);
      ::close(up[0]);
      if (setup.umask) ::umask(*setup.umask);
      if (setup.account && !testing_support::switchTo(*setup.account)) _exit(3);
      serve(path, down[0], up[1]);
    }
    ::close(down[0]);
    ::close(up[1]);
    toChild_ = down[1];
    fromChild_ = up[0];
  }

  ~OtherProcess() {
    ::close(toChild_);  // the child leaves when its command pipe closes
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the other process did not leave; killed";
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(fromChild_);
  }

  OtherProcess(const OtherProcess&) = delete;
  OtherProcess& operator=(const OtherProcess&) = delete;

  int open(bool exclusive) { return request(exclusive ? 'X' : 'S'); }
  int closeAll() { return request('C'); }

 private:
  [[noreturn]] static void serve(const std::string& path, int in, int out) {
    std::vector<dao::Database> held;
    char command = 0;
    while (::read(in, &command, 1) == 1) {
      int result = 0;
      try {
        if (command == 'C') {
          dao::Workspace::defaultWorkspace().close();
          held.clear();
        } else {
          held.push_back(dao::Workspace::defaultWorkspace().openDatabase(path, dao_testing::exclusiveIf(command == 'X')));
        }
      } catch (const dao::Error& e) {
        result = e.number();
      } catch (...) {
        result = -1;
      }
      if (::write(out, &result, sizeof result) != static_cast<ssize_t>(sizeof result)) break;
    }
    _exit(0);
  }

  int request(char command) {
    if (::write(toChild_, &command, 1) != 1) return kNoAnswer;
    pollfd p{fromChild_, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return kNoAnswer;
    int result = kNoAnswer;
    if (::read(fromChild_, &result, sizeof result) != static_cast<ssize_t>(sizeof result)) return kNoAnswer;
    return result;
  }

  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
};

}  // namespace dao_testing
