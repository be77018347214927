// The whole trust import, the whole company import and the merge of a stand-alone
// installation against the raw copy of the same rows.
//
//   build/carry_bench [folder] [rounds] [sizes...]
//
// For each size (1,000 and 10,000 by default) it builds, in the folder (a new temporary
// folder by default), last year's trust and company databases and a stand-alone
// installation (its personal and trust file and its company file) of that many clients of
// each kind, with one row in every table that holds a client number, every field filled;
// and empty masters. Then, in each round (3 by default), it times each of these in a
// process of its own, on fresh copies of the files:
//   trust    the whole trust import into an empty trust master, timed from the click:
//            the handler of "Import Complete Database" on a form of its own, staging
//            file made, completion message shown;
//   company  the whole company import into an empty company master, from the click the
//            same way (its staging file made too);
//   merge    the three steps of the merge (personal clients, trusts, companies) into
//            empty masters, each from a working copy made before the clock starts;
// and, beside each, the raw copy of the same rows: INSERT ... SELECT of each table the
// run wrote rows into, every column the two files share, between fresh copies of the same
// files with the sqlite3 library, one transaction for each file written. It prints the
// best time of each over the rounds, the ratio of each run to its raw copy, and the growth
// of each run's time from the smallest size to the largest, and whether its targets are met:
// every run within 2.5 x its raw copy at the largest size and, where the largest size is ten
// times the smallest, each run's time growing at most 11 x. The exit status is 0 when every
// run went through, met or not (it also makes the sample files), and 2 when one could not
// run or did not carry every client whole.
//
// The files of each size lie in a folder of the size's number inside the folder. A folder
// given keeps there the inputs, as the program names them, for the imports and the merge
// from the window: last year's trust and company files, the stand-alone installation, and
// last year's personal file Qarn2026LAN.MDB, which the window's trust and company imports
// read last year's version from (an empty one of version 1, made only where none is there).
// The files the runs made are removed; no other file of the folder is touched.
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
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "client_files.h"
#include "dao/page_cache.h"
#include "builder/builder.h"
#include "common/progress.h"
#include "common/sys_admin_form.h"
#include "dao/dao.h"
#include "import/company/company_import.h"
#include "import/import_end.h"
#include "import/trust/trust_import.h"
#include "merge/merge_run.h"
#include "merge/merge_step.h"
#include "merge/merge_tables.h"
#include "support/last_year.h"
#include "ui/scripted_host.h"

namespace fs = std::filesystem;
using namespace bench_support;

namespace {

std::int64_t countOf(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  check(db, sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), sql);
  check(db, sqlite3_step(st), sql);
  const std::int64_t n = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return n;
}

void attach(sqlite3* db, const std::string& path, const std::string& alias) {
  sqlite3_stmt* st = nullptr;
  check(db, sqlite3_prepare_v2(db, ("ATTACH DATABASE ? AS " + alias).c_str(), -1, &st, nullptr), "attach");
  sqlite3_bind_text(st, 1, path.c_str(), -1, SQLITE_TRANSIENT);
  const int rc = sqlite3_step(st);
  sqlite3_finalize(st);
  check(db, rc, "attach " + path);
}

// The rows of a table of a file.
std::int64_t countRows(const std::string& path, const std::string& table) {
  sqlite3* db = openRaw(path);
  const std::int64_t n = countOf(db, "SELECT count(*) FROM " + quoted(table));
  sqlite3_close(db);
  return n;
}

// The tables of a file that hold rows.
std::vector<std::string> tablesWithRows(const std::string& path) {
  sqlite3* db = openRaw(path);
  std::vector<std::string> tables;
  for (const std::string& t : tablesOf(db, "main"))
    if (countOf(db, "SELECT count(*) FROM " + quoted(t)) > 0) tables.push_back(t);
  sqlite3_close(db);
  return tables;
}

// One raw copy: the rows of `tables` of `source` into the tables of the same names of
// `target`, every column both have, one transaction.
struct RawCopy {
  std::string source, target;
  std::vector<std::string> tables;
};

double rawCopy(const std::vector<RawCopy>& copies) {
  const Clock::time_point start = Clock::now();
  for (const RawCopy& c : copies) {
    sqlite3* db = openRaw(c.target);
    attach(db, c.source, "Source");
    exec(db, "BEGIN IMMEDIATE");
    for (const std::string& table : c.tables) {
      const std::vector<Column> from = columnsOf(db, "Source", table);
      if (from.empty()) continue;
      std::string names;
      for (const Column& t : columnsOf(db, "main", table))
        for (const Column& s : from)
          if (same(s.name, t.name)) names += (names.empty() ? "" : ", ") + quoted(t.name);
      exec(db, "INSERT INTO main." + quoted(table) + " (" + names + ") SELECT " + names + " FROM Source." + quoted(table));
    }
    exec(db, "COMMIT");
    sqlite3_close(db);
  }
  return since(start);
}

void fresh(const std::string& from, const std::string& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// The files of one size.
struct Files : bench_support::InstallationNames {
  std::string emptyPersonal() const { return file("empty Qarn2027Lan.mdb"); }
  std::string emptyTrust() const { return file("empty QarnTrust2027Lan.Mdb"); }
  std::string emptyCompany() const { return file("empty QarnCompany2027Lan.Mdb"); }
  // The copies a run writes.
  std::string personal() const { return file("run Qarn2027Lan.mdb"); }
  std::string trust() const { return file("run QarnTrust2027Lan.Mdb"); }
  std::string company() const { return file("run QarnCompany2027Lan.Mdb"); }
  std::string staging() const { return file("run TransTrustDB.mdb"); }
  std::string companyStaging() const { return file("run TransCompanyDB.mdb"); }
  std::string workingCopy() const { return file("working Qarn2027.Mdb"); }
  std::string companyWorkingCopy() const { return file("working QarnCompany2027.Mdb"); }

  // What the runs read: last year's trust and company files and a stand-alone
  // installation, under the names the program expects.
  std::vector<std::string> inputs() const {
    return {lastYearTrust(), lastYearCompany(), standAlone(), standAloneCompany()};
  }
  // Everything else the benchmark makes.
  std::vector<std::string> made() const {
    return {emptyPersonal(), emptyTrust(), emptyCompany(), personal(), trust(), company(),
            staging(), companyStaging(), workingCopy(), companyWorkingCopy()};
  }
};

void build(const Files& f, long clients) {
  removeDatabases(f.inputs());
  removeDatabases(f.made());
  // The trust and company imports of the window read last year's version from the personal
  // file beside them; one made by another benchmark (with clients) is kept.
  if (!fs::exists(f.lastYearPersonal())) testing_support::makeLastYearPersonal(f.lastYearPersonal());
  testing_support::makeLastYearTrust(f.lastYearTrust());
  testing_support::makeLastYearCompany(f.lastYearCompany());
  testing_support::makeStandAlone(f.standAlone());
  testing_support::makeStandAloneCompany(f.standAloneCompany());
  if (!builder::MakeNewDb({.personal = f.emptyPersonal(), .trust = f.emptyTrust(), .company = f.emptyCompany()}))
    throw std::runtime_error("the empty masters could not be built");
  dao::Workspace::defaultWorkspace().close();  // nothing open when a run's process starts
  fillClientTables(f.lastYearTrust(), {"TDCLNO"}, clients);
  fillClientTables(f.lastYearCompany(), {"CDCLNO"}, clients);
  fillClientTables(f.standAlone(), {"DCLNO", "TDCLNO"}, clients);
  fillClientTables(f.standAloneCompany(), {"CDCLNO"}, clients);
}

// A handler run as a click on "Import Complete Database" runs it, on a form of its own
// whose previous-year page names the files; the time is from the click to the end of the
// completion message, which must be the only message shown.
double fromTheClick(const Files& f, const std::function<void(common::SysAdminForm&)>& handler) {
  ui::ScriptedHost host;
  common::SysAdminForm form{host, f.folder.string()};
  form.PrevDBPath = f.lastYearTrust();
  form.PrevCompanyDBPath = f.lastYearCompany();
  form.paths.trust = f.trust();
  form.paths.trustStaging = f.staging();
  form.paths.company = f.company();
  form.paths.companyStaging = f.companyStaging();
  const Clock::time_point start = Clock::now();
  handler(form);
  const double seconds = since(start);
  dao::Workspace::defaultWorkspace().close();
  if (host.messages().size() != 1 || host.messages()[0].text.rfind(imports::kTransferCompletedText, 0) != 0)
    throw std::runtime_error("the import did not complete: " +
                             (host.messages().empty() ? std::string("no message") : host.messages().back().text));
  return seconds;
}

double trustImport(const Files& f, long clients) {
  const double seconds = fromTheClick(f, imports::trust::ImportWholeTrustDatabase);
  if (countRows(f.trust(), "TRUSTDetails") != clients) throw std::runtime_error("the trust import did not carry every trust");
  return seconds;
}

double companyImport(const Files& f, long clients) {
  const double seconds = fromTheClick(f, imports::company::ImportWholeCompanyDatabase);
  if (countRows(f.company(), "CompanyDetails") != clients)
    throw std::runtime_error("the company import did not carry every company");
  return seconds;
}

double mergeSteps(const Files& f, long clients) {
  fresh(f.standAlone(), f.workingCopy());
  fresh(f.standAloneCompany(), f.companyWorkingCopy());
  const Clock::time_point start = Clock::now();
  const merge::StepResult steps[] = {
      merge::MergeClients(merge::PersonalMergeTables(), f.workingCopy(), f.personal()),
      merge::MergeClients(merge::TrustMergeTables(), f.workingCopy(), f.trust()),
      merge::MergeClients(merge::CompanyMergeTables(), f.companyWorkingCopy(), f.company()),
  };
  const double seconds = since(start);
  dao::Workspace::defaultWorkspace().close();
  for (const merge::StepResult& s : steps)
    if (!s.ok() || s.clients != clients || !s.leftOut.empty())
      throw std::runtime_error("a merge step did not carry every client whole: " + s.failure);
  return seconds;
}

// The whole merge as "Import Selected Client Database's Now" runs it on the merge page,
// timed from the click to the end of its completion message: the working copies of the
// stand-alone files made and read, the three steps, the message.
double mergePage(const Files& f, long clients) {
  ui::ScriptedHost host;
  common::SysAdminForm form{host, f.folder.string()};
  form.StandAloneDBPath = f.standAlone();
  form.StandAloneCompDBPath = f.standAloneCompany();
  form.txtQarnDBImportSource.setText(f.standAlone());
  form.paths.personal = f.personal();
  form.paths.trust = f.trust();
  form.paths.company = f.company();
  const Clock::time_point start = Clock::now();
  merge::cmdImportNow_Click(form);
  const double seconds = since(start);
  dao::Workspace::defaultWorkspace().close();
  // The program's own message for every client of each kind merged whole, no row left out.
  merge::RunOutcome whole;
  for (merge::StepOutcome* step : {&whole.personal, &whole.trust, &whole.company}) {
    step->kind = merge::StepOutcome::Kind::Merged;
    step->step.clients = clients;
  }
  if (host.messages().size() != 1 || host.messages()[0].text.rfind(merge::MergedText(whole), 0) != 0)
    throw std::runtime_error("the merge did not carry every client whole: " +
                             (host.messages().empty() ? std::string("no message") : host.messages().back().text));
  return seconds;
}

struct Times {
  double run = std::numeric_limits<double>::infinity();
  double raw = std::numeric_limits<double>::infinity();
};

struct Kind {
  const char* name;
  std::function<void(const Files&)> freshTargets;  // empty masters where the run writes
  std::function<double(const Files&, long)> run;
  std::function<std::vector<RawCopy>(const Files&)> raw;  // from the files a run wrote
};

}  // namespace

int main(int argc, char** argv) {
  sqlite3_config(SQLITE_CONFIG_PCACHE2, dao::HugePageCacheMethods());  // as the program does
  fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / ("carry_bench_" + std::to_string(getpid()));
  const bool ownFolder = argc <= 1;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  std::vector<long> sizes;
  for (int i = 3; i < argc; ++i) sizes.push_back(std::max(1L, std::atol(argv[i])));
  if (sizes.empty()) sizes = {1000, 10000};
  std::sort(sizes.begin(), sizes.end());

  const auto freshMasters = [](const Files& f) {
    fresh(f.emptyPersonal(), f.personal());
    fresh(f.emptyTrust(), f.trust());
    fresh(f.emptyCompany(), f.company());
  };
  const auto mergedRows = [](const Files& f) {
    return std::vector<RawCopy>{{f.standAlone(), f.personal(), tablesWithRows(f.personal())},
                                {f.standAlone(), f.trust(), tablesWithRows(f.trust())},
                                {f.standAloneCompany(), f.company(), tablesWithRows(f.company())}};
  };
  const std::vector<Kind> kinds = {
      {"whole trust import",
       [](const Files& f) { fresh(f.emptyTrust(), f.trust()); fs::remove(f.staging()); },
       trustImport,
       [](const Files& f) { return std::vector<RawCopy>{{f.lastYearTrust(), f.trust(), tablesWithRows(f.trust())}}; }},
      {"whole company import",
       [](const Files& f) { fresh(f.emptyCompany(), f.company()); fs::remove(f.companyStaging()); }, companyImport,
       [](const Files& f) {
         return std::vector<RawCopy>{{f.lastYearCompany(), f.company(), tablesWithRows(f.company())}};
       }},
      {"merge (three steps)", freshMasters, mergeSteps, mergedRows},
      {"merge from the page", freshMasters, mergePage, mergedRows},
  };

  try {
    std::map<long, std::vector<Times>> results;
    for (long clients : sizes) {
      Files f{folder / std::to_string(clients)};
      fs::create_directories(f.folder);
      const Clock::time_point start = Clock::now();
      build(f, clients);
      std::printf("%ld clients of each kind: files built in %.2f s; best of %d rounds\n", clients, since(start), rounds);
      std::vector<Times>& times = results[clients];
      times.resize(kinds.size());
      for (int round = 0; round < rounds; ++round) {
        for (std::size_t k = 0; k < kinds.size(); ++k) {
          kinds[k].freshTargets(f);
          times[k].run = std::min(times[k].run, inOwnProcess([&] { return kinds[k].run(f, clients); }));
          // The raw copy writes the same tables, into fresh copies of the same empty files.
          const std::vector<RawCopy> copies = kinds[k].raw(f);
          kinds[k].freshTargets(f);
          times[k].raw = std::min(times[k].raw, inOwnProcess([&] { return rawCopy(copies); }));
        }
      }
      for (std::size_t k = 0; k < kinds.size(); ++k)
        std::printf("  %-22s %8.3f s   raw INSERT SELECT %8.3f s   %5.2f x raw\n", kinds[k].name, times[k].run,
                    times[k].raw, times[k].run / times[k].raw);
      // A folder kept for inspection holds the inputs, for the imports and the merge from the window.
      std::vector<std::string> inputs = f.inputs();
      inputs.push_back(f.lastYearPersonal());
      keepInputsOnly(inputs, f.made());
    }

    bool met = true;
    const long smallest = sizes.front(), largest = sizes.back();
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      const Times& big = results[largest][k];
      met = met && big.run <= kWithinRaw * big.raw;
      if (largest != smallest) {
        const double growth = big.run / results[smallest][k].run;
        std::printf("%-22s %ld -> %ld clients: %5.2f x the time for %5.2f x the rows\n", kinds[k].name, smallest,
                    largest, growth, static_cast<double>(largest) / static_cast<double>(smallest));
        if (largest == 10 * smallest) met = met && growth <= 11;
      }
    }
    std::printf("targets (within %.1f x raw at %ld; 10 x the rows within 11 x the time): %s\n", kWithinRaw, largest,
                met ? "met" : "NOT met");
    if (ownFolder) fs::remove_all(folder);
    return 0;  // a missed target is told above; the runs themselves went through
  } catch (const std::exception& e) {
    std::fprintf(stderr, "carry_bench: %s\n", e.what());
    if (ownFolder) fs::remove_all(folder);
    return 2;
  }
}
