// What the benchmark programs share: plain SQL through the sqlite3 library (the raw copies
// the runs are held against, and the filling of their files), and a run timed in a
// process of its own.
#pragma once

#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench_support {

// The target of the bulk jobs: each within this many times the raw INSERT ... SELECT of
// the same rows.
constexpr double kWithinRaw = 2.5;

using Clock = std::chrono::steady_clock;

inline double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); 0 where it cannot be read.
inline long long statusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::atoll(line.c_str() + field.size() + 1);
  return 0;
}

inline void check(sqlite3* db, int rc, const std::string& what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    throw std::runtime_error(what + ": " + sqlite3_errmsg(db));
}

inline void exec(sqlite3* db, const std::string& sql) {
  check(db, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), sql.substr(0, 120));
}

struct Column {
  std::string name, type;
};

inline std::vector<Column> columnsOf(sqlite3* db, const std::string& schema, const std::string& table) {
  std::vector<Column> cols;
  sqlite3_stmt* st = nullptr;
  const std::string sql = "PRAGMA " + schema + ".table_info(\"" + table + "\")";
  check(db, sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), sql);
  while (sqlite3_step(st) == SQLITE_ROW)
    cols.push_back({reinterpret_cast<const char*>(sqlite3_column_text(st, 1)),
                    reinterpret_cast<const char*>(sqlite3_column_text(st, 2))});
  sqlite3_finalize(st);
  return cols;
}

inline std::string quoted(const std::string& name) { return "\"" + name + "\""; }

// The value of a column of the type it has in row i (1, 2, ...) of a filled table: every
// field filled, short texts cut to the field's size.
inline std::string valueOfType(const Column& c) {
  std::string t;
  for (char ch : c.type) t += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (t == "boolean") return "-(i % 2)";
  if (t == "short") return "i % 300";
  if (t == "long") return "i";
  if (t == "double") return "i * 1.25";
  if (t == "datetime") return "40000 + i % 3000";
  if (t == "longtext" || t == "memo") return "'note ' || i";
  if (t.rfind("text(", 0) == 0) {
    const int size = std::atoi(t.c_str() + 5);
    return "substr(i || 'abcdefghijklmnopqrstuvwxyz', 1, " + std::to_string(size < 12 ? size : 12) + ")";
  }
  return "NULL";
}

// Runs `run` in a process of its own and gives the seconds it answers; a run that fails
// (an exception, or an answer that is no time) raises here with what it said. Given
// `processorSeconds`, it is set to the processor time (user and system) of that process;
// given `peakKiB`, to the process's peak resident memory, as GNU time gives it.
inline double inOwnProcess(const std::function<double()>& run, double* processorSeconds = nullptr,
                           long* peakKiB = nullptr) {
  std::fflush(stdout);
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("no pipe for a run in its own process");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("no process for a run");
  if (pid == 0) {
    close(out[0]);
    std::string answer;
    int status = 0;
    try {
      answer = std::to_string(run());
    } catch (const std::exception& e) {
      answer = e.what();
      status = 1;
    }
    if (write(out[1], answer.data(), answer.size()) < 0) status = 1;
    close(out[1]);
    _exit(status);
  }
  close(out[1]);
  std::string answer;
  char buffer[256];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (processorSeconds)
    *processorSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("a run failed: " + answer);
  if (peakKiB) *peakKiB = usage.ru_maxrss;
  return std::stod(answer);
}

// Removes the files at `paths` that a benchmark made, each with the lock file (".ldb")
// and the journal a database may have beside it. A benchmark removes only files of its
// own making from a folder it was given, and before it builds there, the ones it is
// about to build.
inline void removeDatabases(const std::vector<std::string>& paths) {
  for (const std::string& p : paths)
    for (const char* suffix : {"", ".ldb", "-journal"}) std::filesystem::remove(p + suffix);
}

// Leaves, in a folder kept for inspection, the inputs the runs read (`inputs`), as the
// program expects to find them: the files made on the way (`made`) are removed, and so
// are the lock files and journals beside the inputs.
inline void keepInputsOnly(const std::vector<std::string>& inputs, const std::vector<std::string>& made) {
  removeDatabases(made);
  for (const std::string& p : inputs)
    for (const char* suffix : {".ldb", "-journal"}) std::filesystem::remove(p + suffix);
}

}  // namespace bench_support
