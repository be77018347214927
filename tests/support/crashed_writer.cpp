/*
 * Forks a child that runs the SQL through plain SQLite and ends without a commit or close, leaving
 * the file as that transaction left it.
 */
#include "support/crashed_writer.h"

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

bool DieMidTransaction(const std::string& path, const std::string& sql) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    sqlite3* db = nullptr;
    const bool ran = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                     sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    // _exit skips every close, so the open transaction is never ended.
    _exit(ran ? 0 : 1);
  }
  int status = -1;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace testing_support
