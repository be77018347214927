// The whole personal database import against the raw copy of the same rows.
//
//   build/import_bench [folder] [clients] [rounds]
//
// Builds, in the folder (a new temporary folder by default), last year's personal
// database of the given number of clients (10,000 by default), each with a lump-sum row,
// two rental properties, two capital-gains assets (one client in ten has sold one) with
// two lines in each cost table, a continuation row, a car row and a trend row, every
// field filled. Then, in each round (5 by default), it times four runs, each in a process
// of its own as a run of the program would be, and each into a fresh copy of an empty
// personal master:
//   keep    the whole import into the empty master (keep numbering);
//   append  the whole import again, into the master the keep run filled with the clients
//           (append numbering, through the staging database);
//   raw     INSERT ... SELECT of the same tables between the same files with the sqlite3
//           library (every column the two years' tables share, one transaction): into
//           the empty master, and into a copy of the master holding the clients.
// and prints the best time of each over the rounds (on a machine shared with other work
// a round can be slowed by it) and the ratio of each import to the raw copy into the same
// kind of master, and whether both imports are within 2.5 x of their raw copy (the target).
// The exit status is 0 when the runs went through, met or not (it also makes a sample file),
// and 2 when the benchmark could not run. A folder given keeps last year's
// file, Qarn2026LAN.MDB, for an import from the window; the files the runs made are
// removed, and no other file of the folder is touched.
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "dao/page_cache.h"
#include "last_year_files.h"
#include "builder/builder.h"
#include "dao/dao.h"
#include "import/personal/whole_import.h"
#include "support/last_year.h"

namespace fs = std::filesystem;
using namespace bench_support;

namespace {

// The raw copy: every column the two tables share, table by table, in one transaction.
double rawCopy(const std::string& lastYear, const std::string& master) {
  const std::vector<std::pair<std::string, std::string>> tables = {
      {"Qarn2026", "Qarn2027"},         {"IRP5IncDed", "IRP5IncDed"},       {"PropRentDetails", "PropRentDetails"},
      {"CGTDetails", "CGTDetails"},     {"CGTAcqCost", "CGTAcqCost"},       {"CGTImproveMade", "CGTImproveMade"},
      {"CGTSaleCost", "CGTSaleCost"},   {"CGTImproveMadeBefore", "CGTImproveMadeBefore"},
      {"Qarn2026Cont", "Qarn2027Cont"}, {"carall", "carall"},               {"AnnualTrends", "AnnualTrends"}};
  Clock::time_point start = Clock::now();
  sqlite3* db = nullptr;
  check(db, sqlite3_open(master.c_str(), &db), "open");
  sqlite3_stmt* attach = nullptr;
  check(db, sqlite3_prepare_v2(db, "ATTACH DATABASE ? AS LastYear", -1, &attach, nullptr), "attach");
  sqlite3_bind_text(attach, 1, lastYear.c_str(), -1, SQLITE_TRANSIENT);
  check(db, sqlite3_step(attach), "attach");
  sqlite3_finalize(attach);
  exec(db, "BEGIN IMMEDIATE");
  for (const auto& [from, to] : tables) {
    std::vector<Column> source = columnsOf(db, "LastYear", from);
    std::string names;
    for (const Column& t : columnsOf(db, "main", to))
      for (const Column& s : source)
        if (sqlite3_stricmp(s.name.c_str(), t.name.c_str()) == 0) names += (names.empty() ? "" : ", ") + quoted(t.name);
    exec(db, "INSERT INTO main." + quoted(to) + " (" + names + ") SELECT " + names + " FROM LastYear." + quoted(from));
  }
  exec(db, "COMMIT");
  sqlite3_close(db);
  return since(start);
}

// The seconds of one whole import into `master`, which must end with every client carried
// under `expected` numbering.
double timedImport(const std::string& lastYear, const std::string& master, const std::string& staging, long clients,
                   masters::Numbering expected) {
  const Clock::time_point start = Clock::now();
  const auto done = imports::personal::CarryWholeDatabaseForward(lastYear, master, staging, {});
  const double seconds = since(start);
  dao::Workspace::defaultWorkspace().close();
  if (done.numbering != expected || done.clientNumbers.size() != static_cast<std::size_t>(clients))
    throw std::runtime_error("the import did not carry every client as expected");
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  sqlite3_config(SQLITE_CONFIG_PCACHE2, dao::HugePageCacheMethods());  // as the program does
  fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / ("import_bench_" + std::to_string(getpid()));
  const bool ownFolder = argc <= 1;
  const long clients = argc > 2 ? std::atol(argv[2]) : 10000;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  fs::create_directories(folder);
  try {
    const std::string lastYear = (folder / "Qarn2026LAN.MDB").string();
    const std::string empty = (folder / "empty Qarn2027Lan.mdb").string();
    const std::string master = (folder / "run Qarn2027Lan.mdb").string();
    const std::string raw = (folder / "raw Qarn2027Lan.mdb").string();
    const std::string rawFull = (folder / "raw full Qarn2027Lan.mdb").string();
    const std::string staging = (folder / "run TransDB.mdb").string();
    const std::string emptyTrust = (folder / "empty QarnTrust2027Lan.Mdb").string();
    const std::string emptyCompany = (folder / "empty QarnCompany2027Lan.Mdb").string();
    auto removeCopies = [&] { removeDatabases({master, raw, rawFull, staging}); };
    removeDatabases({lastYear, empty, emptyTrust, emptyCompany});
    removeCopies();

    Clock::time_point start = Clock::now();
    buildLastYear(lastYear, clients);
    if (!builder::MakeNewDb({.personal = empty, .trust = emptyTrust, .company = emptyCompany}))
      throw std::runtime_error("the empty master could not be built");
    dao::Workspace::defaultWorkspace().close();  // nothing open when a run's process starts
    std::printf("%ld clients: last year's database built in %.2f s (%.1f MB); best of %d rounds\n", clients,
                since(start), static_cast<double>(fs::file_size(lastYear)) / 1e6, rounds);

    double keepTime = std::numeric_limits<double>::infinity(), appendTime = keepTime, rawTime = keepTime,
           rawFullTime = keepTime;
    for (int round = 0; round < rounds; ++round) {
      removeCopies();
      fs::copy_file(empty, master);
      fs::copy_file(empty, raw);
      keepTime = std::min(keepTime, inOwnProcess([&] {
                            return timedImport(lastYear, master, staging, clients, masters::Numbering::Keep);
                          }));
      fs::copy_file(master, rawFull);
      appendTime = std::min(appendTime, inOwnProcess([&] {
                              return timedImport(lastYear, master, staging, clients, masters::Numbering::Append);
                            }));
      rawTime = std::min(rawTime, inOwnProcess([&] { return rawCopy(lastYear, raw); }));
      rawFullTime = std::min(rawFullTime, inOwnProcess([&] { return rawCopy(lastYear, rawFull); }));
    }
    // A folder kept for inspection holds last year's file, for an import from the window.
    keepInputsOnly({lastYear}, {master, raw, rawFull, staging, empty, emptyTrust, emptyCompany});

    std::printf("keep numbering    %8.3f s   %5.2f x raw\n", keepTime, keepTime / rawTime);
    std::printf("append numbering  %8.3f s   %5.2f x raw into the master holding the clients\n", appendTime,
                appendTime / rawFullTime);
    std::printf("raw INSERT SELECT %8.3f s   into the empty master\n", rawTime);
    std::printf("raw INSERT SELECT %8.3f s   into the master holding the clients\n", rawFullTime);
    const bool met = keepTime <= kWithinRaw * rawTime && appendTime <= kWithinRaw * rawFullTime;
    std::printf("target (each import within %.1f x its raw INSERT SELECT): %s\n", kWithinRaw, met ? "met" : "NOT met");
    if (ownFolder) fs::remove_all(folder);
    return 0;  // a missed target is told above; the runs themselves went through
  } catch (const std::exception& e) {
    std::fprintf(stderr, "import_bench: %s\n", e.what());
    if (ownFolder) fs::remove_all(folder);
    return 2;
  }
}
