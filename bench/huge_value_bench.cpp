// A source holding one huge value: its time and memory against its size.
//
//   build/huge_value_bench [folder] [megabytes]
//
// Builds, in the folder (a new temporary folder by default), last year's personal database
// of 12 clients, every field filled, whose first client's note (a memo) holds a text of
// the given size (100 MB by default), the same file stored in UTF-16, and a stand-alone
// installation's file of 12 personal clients and 12 trusts whose first personal client's
// note holds the same text. Then it runs, each in a process of its own on fresh copies of the files:
//   import UTF-8   the whole personal import from last year's file into an empty master;
//   import UTF-16  the same from the file in UTF-16;
//   import append  the same from the file in UTF-8 into a master holding a client
//                  (append numbering, through the staging database);
//   merge          the merge of the stand-alone installation's personal clients into an
//                  empty master, from a working copy made before the clock starts, as the
//                  program runs it: the working copy's check and the digests of its rows
//                  taken on a thread of their own beside the step, which asks for them
//                  before it saves;
//   raw            INSERT ... SELECT of the main table between the same files with the
//                  sqlite3 library;
// and prints the time and the peak resident memory of each run, and each as a multiple of
// the value's size. The exit status is 0 when every run ended, 2 when one could not run.
// A folder given is left, empty of the files it made; those are removed.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "bench_support.h"
#include "builder/builder.h"
#include "client_files.h"
#include "dao/content_digest.h"
#include "dao/dao.h"
#include "dao/page_cache.h"
#include "import/personal/whole_import.h"
#include "last_year_files.h"
#include "merge/merge_step.h"
#include "merge/merge_tables.h"
#include "support/in_utf16.h"
#include "support/last_year.h"

namespace fs = std::filesystem;
using namespace bench_support;

namespace {

struct Run {
  double seconds = 0;
  long peakKiB = 0;  // the run's process, as GNU time gives it
};

// `run` in a process of its own: its seconds and the process's peak resident memory.
Run measured(const std::function<double()>& run) {
  Run r;
  r.seconds = inOwnProcess(run, nullptr, &r.peakKiB);
  return r;
}

void setNote(const std::string& path, const char* table, const char* client, long bytes) {
  sqlite3* db = openRaw(path);
  exec(db, std::string("UPDATE ") + quoted(table) + " SET Note = printf('%." + std::to_string(bytes) + "c', 'n') WHERE " +
               client + " = 1");
  sqlite3_close(db);
}

double rawCopy(const std::string& from, const std::string& fromTable, const std::string& to, const std::string& toTable) {
  const Clock::time_point start = Clock::now();
  sqlite3* db = openRaw(to);
  exec(db, "ATTACH DATABASE '" + from + "' AS Source");
  std::string names;
  for (const Column& t : columnsOf(db, "main", toTable))
    for (const Column& s : columnsOf(db, "Source", fromTable))
      if (same(s.name, t.name)) names += (names.empty() ? "" : ", ") + quoted(t.name);
  exec(db, "BEGIN IMMEDIATE");
  exec(db, "INSERT INTO main." + quoted(toTable) + " (" + names + ") SELECT " + names + " FROM Source." + quoted(fromTable));
  exec(db, "COMMIT");
  sqlite3_close(db);
  return since(start);
}

}  // namespace

int main(int argc, char** argv) {
  sqlite3_config(SQLITE_CONFIG_PCACHE2, dao::HugePageCacheMethods());  // as the program does
  const fs::path folder =
      argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / ("huge_value_bench_" + std::to_string(getpid()));
  const long megabytes = argc > 2 ? std::max(1L, std::atol(argv[2])) : 100;
  const long bytes = megabytes * 1000 * 1000;
  constexpr long kClients = 12;
  fs::create_directories(folder);
  auto file = [&](const char* name) { return (folder / name).string(); };
  const std::string lastYear = file("Qarn2026LAN.MDB"), lastYear16 = file("Qarn2026LAN in UTF-16.MDB");
  const std::string standAlone = file("Qarn2027.Mdb"), workingCopy = file("working Qarn2027.Mdb");
  const std::string empty = file("empty Qarn2027Lan.mdb"), master = file("run Qarn2027Lan.mdb");
  const std::string staging = file("run TransDB.mdb");
  const std::vector<std::string> made = {lastYear,  lastYear16, standAlone, workingCopy, empty,
                                         file("empty QarnTrust2027Lan.Mdb"), file("empty QarnCompany2027Lan.Mdb"),
                                         master,    staging};
  int status = 0;
  try {
    removeDatabases(made);
    measured([&] {
      buildLastYear(lastYear, kClients);
      setNote(lastYear, "Qarn2026", "DCLNO", bytes);
      testing_support::copyInUtf16(lastYear, lastYear16);
      testing_support::makeStandAlone(standAlone);
      dao::Workspace::defaultWorkspace().close();
      fillClientTables(standAlone, {"DCLNO", "TDCLNO"}, kClients);
      setNote(standAlone, "Qarn2027", "DCLNO", bytes);
      if (!builder::MakeNewDb({.personal = empty, .trust = made[5], .company = made[6]}))
        throw std::runtime_error("the empty master could not be built");
      dao::Workspace::defaultWorkspace().close();
      return 0.0;
    });
    std::printf("a note of %ld MB in last year's file of %.1f MB and in a stand-alone file of %.1f MB\n", megabytes,
                static_cast<double>(fs::file_size(lastYear)) / 1e6, static_cast<double>(fs::file_size(standAlone)) / 1e6);

    auto freshMaster = [&] {
      removeDatabases({master, staging});
      fs::copy_file(empty, master);
    };
    auto report = [&](const char* what, const Run& r) {
      std::printf("%-14s %8.2f s  %8ld KiB peak  (%.1f x the value's size)\n", what, r.seconds, r.peakKiB,
                  static_cast<double>(r.peakKiB) * 1024 / static_cast<double>(bytes));
    };
    auto imported = [&](const std::string& from) {
      return [&, from] {
        const Clock::time_point start = Clock::now();
        const auto done = imports::personal::CarryWholeDatabaseForward(from, master, staging, {});
        const double seconds = since(start);
        dao::Workspace::defaultWorkspace().close();
        if (done.clientNumbers.size() != static_cast<std::size_t>(kClients) || !done.rowsLeftOut.empty())
          throw std::runtime_error("the import did not carry every client whole");
        return seconds;
      };
    };
    freshMaster();
    report("import UTF-8", measured(imported(lastYear)));
    freshMaster();
    report("import UTF-16", measured(imported(lastYear16)));
    // Into a master that holds a client: append numbering, through the staging database.
    freshMaster();
    {
      sqlite3* db = openRaw(master);
      exec(db, "INSERT INTO Qarn2027 (DCLNO, Surname) VALUES (500, 'Held')");
      sqlite3_close(db);
    }
    report("import append", measured(imported(lastYear)));
    freshMaster();
    fs::copy_file(standAlone, workingCopy, fs::copy_options::overwrite_existing);
    report("merge", measured([&] {
             const Clock::time_point start = Clock::now();
             merge::StepResult s;
             {
               dao::RowsDigests digests({workingCopy}, {{merge::MergeTableNames(merge::PersonalMergeTables())}});
               merge::MergedFile file;
               file.source = standAlone;
               file.copiesRead = [&] { return digests.sound(0); };
               file.rowsDigest = [&] { return digests.get(0, 1); };
               file.fileRowsDigest = [&] { return digests.get(0); };
               s = merge::MergeClients(merge::PersonalMergeTables(), workingCopy, master, &file);
             }
             const double seconds = since(start);
             dao::Workspace::defaultWorkspace().close();
             if (!s.ok() || s.clients != kClients || !s.leftOut.empty())
               throw std::runtime_error("the merge did not carry every client whole: " + s.failure);
             return seconds;
           }));
    freshMaster();
    report("raw", measured([&] { return rawCopy(lastYear, "Qarn2026", master, "Qarn2027"); }));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "huge_value_bench: %s\n", e.what());
    status = 2;
  }
  removeDatabases(made);
  if (argc <= 1) fs::remove_all(folder);
  return status;
}
