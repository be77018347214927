// The start-up against plain SQL. In one run it times:
//   - a first start into an empty folder, through the program's own entry point (the main
//     frame's load with the administration form's load procedure) on a scripted host;
//   - a start on the databases that first start made, in this process and in a new one
//     (a new process checks the system database's password once more);
//   - the staging rebuild of a personal import, on a missing and on an existing file;
//   - the replay of the schemas those runs produced as plain SQL (the sqlite_master SQL of
//     each file, each in one transaction, through the sqlite3 library), and one password
//     hash on its own;
//   - a start on an installation whose personal master holds 10,000 clients with their
//     child rows (built here first).
// It prints each time and the ratios the targets are stated in, each with its target and
// whether it is met. The exit status is 0 when the runs went through, met or not, and 2
// when the benchmark could not run.
//
//   build/startup_bench [folder] [clients]
//
// The folder (a fresh one under the system's temporary folder by default) must not hold
// an installation yet; it is left behind for inspection when given, removed otherwise.
// A folder given keeps the two installations the starts ran on (the one the first start
// made, in the folder, and the one of many clients, in its folder large/), each with its
// databases and path files; the replays, the staging file, the lock files and the
// instance locks are removed.
#include <sodium.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/names.h"
#include "dao/dao.h"
#include "dao/page_cache.h"
#include "import/personal/personal_import.h"
#include "shell/main_frame.h"
#include "shell/startup.h"
#include "ui/scripted_host.h"

namespace fs = std::filesystem;
namespace names = common::names;

namespace {

constexpr int kRounds = 5;  // the times of the repeatable steps are the best of this many

double seconds(const std::function<void()>& step) {
  auto start = std::chrono::steady_clock::now();
  step();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double best(int rounds, const std::function<double()>& timedRun) {
  double fastest = timedRun();
  for (int i = 1; i < rounds; ++i) fastest = std::min(fastest, timedRun());
  return fastest;
}

void line(const std::string& what, double s) { std::printf("%-62s %9.3f s\n", what.c_str(), s); }
// Every target met so far.
bool allMet = true;

void ratio(const std::string& what, double r, double target) {
  allMet = allMet && r <= target;
  std::printf("%-62s %9.2f   (target %.1f: %s)\n", what.c_str(), r, target, r <= target ? "met" : "NOT met");
}

// ---------------------------------------------------------------- plain sqlite3

struct RawDb {
  sqlite3* db = nullptr;
  RawDb(const std::string& path, int flags) {
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK)
      throw std::runtime_error("cannot open " + path + ": " + sqlite3_errmsg(db));
  }
  ~RawDb() { sqlite3_close(db); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void exec(const std::string& sql) const {
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      std::string text = error ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error(text + " in: " + sql.substr(0, 200));
    }
  }
  // The first column of every row of a query.
  std::vector<std::string> column(const std::string& sql) const {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string(sqlite3_errmsg(db)) + " in: " + sql);
    std::vector<std::string> out;
    while (sqlite3_step(st) == SQLITE_ROW) {
      auto* text = sqlite3_column_text(st, 0);
      out.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    sqlite3_finalize(st);
    return out;
  }
};

// The statements that make the file's schema, in the order they were made.
std::vector<std::string> schemaOf(const std::string& path) {
  RawDb db(path, SQLITE_OPEN_READONLY);
  return db.column("SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid");
}

// Replays a schema into a new file in one transaction; returns the seconds it took.
double replay(const std::vector<std::string>& schema, const std::string& path) {
  fs::remove(path);
  return seconds([&] {
    RawDb db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    db.exec("BEGIN");
    for (const auto& sql : schema) db.exec(sql);
    db.exec("COMMIT");
  });
}

double onePasswordHash() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium does not start");
  char out[crypto_pwhash_STRBYTES];
  const std::string password = "benchmark";
  return seconds([&] {
    if (crypto_pwhash_str(out, password.c_str(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
      throw std::runtime_error("the password hash failed");
  });
}

// ---------------------------------------------------------------- starts

// One start of the program in `folder`, as the program makes it; throws when the start
// asked anything or did not complete.
void startIn(const std::string& folder) {
  ui::ScriptedHost host;
  shell::MDIForm1 frame(host, folder, folder + "/bench-instance.lock");
  frame.formLoad = shell::LoadAdministrationForm;
  if (!frame.load() || !frame.formLoaded()) throw std::runtime_error("the start did not complete in " + folder);
  if (!host.messages().empty())
    throw std::runtime_error("the start in " + folder + " showed \"" + host.messages().front().text + "\"");
  if (!host.dialogs().empty()) throw std::runtime_error("the start in " + folder + " showed a file dialog");
  dao::Workspace::defaultWorkspace().close();
}

double timedStart(const std::string& folder) {
  return seconds([&] { startIn(folder); });
}

struct NewProcessStart {
  double seconds = 0;
  unsigned long long slowHashes = 0;  // the password hashes the start worked out
};

// A start in a new process of this program (see main's --one-start), as that process
// measured it.
NewProcessStart startInNewProcess(const std::string& self, const std::string& folder) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("no pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string flag = "--one-start";
  std::vector<char*> argv{const_cast<char*>(self.c_str()), flag.data(), const_cast<char*>(folder.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    throw std::runtime_error("cannot start " + self);
  }
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty())
    throw std::runtime_error("the start in a new process failed: " + text);
  NewProcessStart result;
  if (std::sscanf(text.c_str(), "%lf %llu", &result.seconds, &result.slowHashes) != 2)
    throw std::runtime_error("the start in a new process answered: " + text);
  return result;
}

// The best of several starts in new processes, printed with the slow hashes each worked out.
void newProcessStarts(const std::string& self, const std::string& folder) {
  NewProcessStart fastest = startInNewProcess(self, folder);
  for (int i = 1; i < kRounds; ++i) {
    NewProcessStart next = startInNewProcess(self, folder);
    if (next.seconds < fastest.seconds) fastest = next;
  }
  line("  the same in a new process", fastest.seconds);
  std::printf("%-62s %9llu\n", "    slow password hashes worked out in it", fastest.slowHashes);
}

// ---------------------------------------------------------------- a large personal master

// A value for every field of a column's declared type, made from the client number i.
std::string valueFor(const std::string& declType, int column) {
  std::string d = declType;
  std::transform(d.begin(), d.end(), d.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string salt = std::to_string(column);
  if (d == "boolean") return "-(i % 2)";
  if (d == "short") return "(i + " + salt + ") % 100";
  if (d == "long") return "i * 7 + " + salt;
  if (d == "double") return "i * 1.25 + " + salt;
  if (d == "datetime") return "45000 + (i + " + salt + ") % 365";
  if (d == "longtext" || d == "memo") return "'Notes on client ' || i || ' kept with the assessment'";
  if (d.rfind("text", 0) == 0) {
    auto open = d.find('(');
    int size = open == std::string::npos ? 255 : std::atoi(d.c_str() + open + 1);
    return "substr('Client ' || i || ' field " + salt + " of the assessment, as typed', 1, " + std::to_string(size) +
           ")";
  }
  return "NULL";
}

// Fills the personal master at path with `clients` clients: one row in every table that
// has the client number DCLNO, every field given a value (the lock fields stay empty).
void fillPersonalMaster(const std::string& path, int clients) {
  RawDb db(path, SQLITE_OPEN_READWRITE);
  db.exec("BEGIN");
  auto tables = db.column(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE '\\_%' ESCAPE '\\' "
      "AND name NOT LIKE 'sqlite%' AND name NOT LIKE 'Temp%' ORDER BY rowid");
  for (const auto& table : tables) {
    std::string quoted = "\"" + table + "\"";
    auto columns = db.column("SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid");
    auto types = db.column("SELECT type FROM pragma_table_info('" + table + "') ORDER BY cid");
    if (std::none_of(columns.begin(), columns.end(), [](auto& c) { return c == "DCLNO"; })) continue;
    std::string list, values;
    for (size_t c = 0; c < columns.size(); ++c) {
      const std::string& name = columns[c];
      if (name == "In Use" || name == "UserName" || name == "LastUserName" || name == "DateLastSaved") continue;
      list += (list.empty() ? "\"" : ", \"") + name + "\"";
      values += (values.empty() ? "" : ", ") + (name == "DCLNO" ? std::string("i") : valueFor(types[c], static_cast<int>(c)));
    }
    db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(clients) +
            ") INSERT INTO " + quoted + " (" + list + ") SELECT " + values + " FROM n");
  }
  db.exec("COMMIT");
}

void removeInstallation(const std::string& folder) {
  for (const char* name : {names::SystemFile, names::PersonalMasterFile, names::TrustMasterFile,
                           names::CompanyMasterFile, "DBSysPath.txt", "DBMPath.Txt"})
    fs::remove(fs::path(folder) / name);
}


int run(const std::string& self, fs::path folder, int clients) {
  const std::string dir = folder.string();
  auto file = [&](const char* name) { return (folder / name).string(); };
  const std::vector<std::string> files = {file(names::SystemFile), file(names::PersonalMasterFile),
                                          file(names::TrustMasterFile), file(names::CompanyMasterFile)};

  std::printf("Start-up benchmark in %s (best of %d where repeated)\n\n", dir.c_str(), kRounds);

  // The first start: a fresh folder each round.
  const std::uint64_t hashesBefore = dao::passwordHashesWorkedOut();
  double firstStart = best(kRounds, [&] {
    removeInstallation(dir);
    return timedStart(dir);
  });
  const std::uint64_t hashesPerFirstStart = (dao::passwordHashesWorkedOut() - hashesBefore) / kRounds;
  line("first start into an empty folder", firstStart);
  std::printf("%-62s %9llu\n", "  slow password hashes worked out in it",
              static_cast<unsigned long long>(hashesPerFirstStart));

  double existingStart = best(kRounds, [&] { return timedStart(dir); });
  line("start on the databases the first start made", existingStart);
  newProcessStarts(self, dir);

  // The plain-SQL replay of the four schemas, and one password hash.
  fs::path replayFolder = folder / "replay";
  fs::create_directories(replayFolder);
  std::vector<std::vector<std::string>> schemas;
  for (const auto& f : files) schemas.push_back(schemaOf(f));
  double plainSql = best(kRounds, [&] {
    double total = 0;
    for (size_t i = 0; i < schemas.size(); ++i)
      total += replay(schemas[i], (replayFolder / ("replay" + std::to_string(i) + ".db")).string());
    return total;
  });
  line("plain-SQL replay of the four schemas", plainSql);
  double hash = best(kRounds, onePasswordHash);
  line("one password hash", hash);

  // The staging rebuild of a personal import, against creating its tables directly.
  const std::string staging = file(names::PersonalStagingFile);
  double stagingNew = best(kRounds, [&] {
    fs::remove(staging);
    double s = seconds([&] { imports::personal::EmptyPersonalStaging(staging); });
    dao::Workspace::defaultWorkspace().close();
    return s;
  });
  line("staging rebuild of an import, the file missing", stagingNew);
  double stagingExisting = best(kRounds, [&] {
    double s = seconds([&] { imports::personal::EmptyPersonalStaging(staging); });
    dao::Workspace::defaultWorkspace().close();
    return s;
  });
  line("staging rebuild of an import, the file there", stagingExisting);
  auto stagingSchema = schemaOf(staging);
  double stagingDirect =
      best(kRounds, [&] { return replay(stagingSchema, (replayFolder / "staging.db").string()); });
  line("creating the staging tables directly (plain SQL)", stagingDirect);

  // A start with a personal master of many clients.
  fs::path large = folder / "large";
  fs::create_directories(large);
  startIn(large.string());
  const std::string largeMaster = (large / names::PersonalMasterFile).string();
  double fill = seconds([&] { fillPersonalMaster(largeMaster, clients); });
  std::printf("\n%-62s %9.3f s (%.0f MB)\n", ("building a personal master of " + std::to_string(clients) + " clients").c_str(),
              fill, static_cast<double>(fs::file_size(largeMaster)) / 1e6);
  double largeStart = best(kRounds, [&] { return timedStart(large.string()); });
  line("start on it", largeStart);
  newProcessStarts(self, large.string());

  std::printf("\nTargets\n");
  ratio("first start / (plain-SQL replay + one password hash)", firstStart / (plainSql + hash), 3.0);
  std::printf("%-62s %9.3f s   (target 0.100: %s)\n", "start on existing databases", existingStart,
              existingStart <= 0.1 ? "met" : "NOT met");
  std::printf("%-62s %9.3f s   (target 0.100: %s)\n",
              ("start with a personal master of " + std::to_string(clients) + " clients").c_str(), largeStart,
              largeStart <= 0.1 ? "met" : "NOT met");
  allMet = allMet && existingStart <= 0.1 && largeStart <= 0.1;
  ratio("staging rebuild (file there) / creating its tables directly", stagingExisting / stagingDirect, 2.0);
  ratio("staging rebuild (file missing) / creating its tables directly", stagingNew / stagingDirect, 2.0);
  std::printf("\ntargets: %s\n", allMet ? "all met" : "NOT all met");
  return 0;  // a missed target is told above; the runs themselves went through
}

}  // namespace

int main(int argc, char** argv) {
  sqlite3_config(SQLITE_CONFIG_PCACHE2, dao::HugePageCacheMethods());  // as the program does
  try {
    if (argc == 3 && std::string(argv[1]) == "--one-start") {
      double s = timedStart(argv[2]);
      std::printf("%.6f %llu\n", s, static_cast<unsigned long long>(dao::passwordHashesWorkedOut()));
      return 0;
    }
    bool own = argc < 2;
    fs::path folder = own ? fs::temp_directory_path() / ("startup_bench." + std::to_string(getpid())) : fs::path(argv[1]);
    int clients = argc > 2 ? std::atoi(argv[2]) : 10000;
    if (fs::exists(folder / names::PersonalMasterFile))
      throw std::runtime_error("the folder " + folder.string() + " holds an installation already");
    fs::create_directories(folder);
    folder = fs::canonical(folder);
    int rc = run(fs::canonical("/proc/self/exe").string(), folder, clients);
    if (own) {
      fs::remove_all(folder);
    } else {
      fs::remove_all(folder / "replay");
      for (const fs::path& installation : {folder, folder / "large"}) {
        for (const char* name : {names::SystemFile, names::PersonalMasterFile, names::TrustMasterFile,
                                 names::CompanyMasterFile, names::PersonalStagingFile})
          fs::remove(installation / (std::string(name) + ".ldb"));
        fs::remove(installation / names::PersonalStagingFile);
        fs::remove(installation / "bench-instance.lock");
      }
    }
    return rc;
  } catch (const std::exception& e) {
    std::cerr << "startup_bench: " << e.what() << "\n";
    return 2;
  }
}
