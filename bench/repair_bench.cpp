// The repair of a damaged database against a plain integrity check of the sound file. It
// builds a database the size of a personal master (by default 2,850 clients with notes,
// some over several overflow pages, less those deleted, an index, three more tables, one
// of them with a definition longer than a page, and a freelist), then times the repair of
// a fresh copy damaged in each of these ways:
//   - a leaf's cell count raised (its cells then read as garbage, out of row-id order);
//   - a leaf's cell count set to 65,535;
//   - a leaf's cells followed by one of row id 0 and one that cannot be read;
//   - a leaf's cell pointer set to 0, and one pointed past the page;
//   - a cell's row id changed to that of a row on a later page;
//   - a middle page of a long note's overflow chain cleared;
//   - an interior page's right child pointed at another leaf (SQLite reads without error);
//   - the file cut short by 1,676 bytes;
//   - a table's type word in the list of tables changed;
//   - the overflow page of the long definition in the list of tables cleared;
//   - the header's page size set to 1,024, to 8,192 and to 65,535, and its reserved bytes to 32;
//   - a byte of 0x80 or more in place of the comma after the clients' date (SQLite then
//     reads the table with a field fewer, every later value one place off), alone and with
//     one client's note damaged;
//   - an entry of the list of tables written over, and a leaf of the clients nothing leads
//     to any more;
//   - a middle page of a long note's overflow chain cleared, on a leaf nothing leads to;
//   - the file cut inside the last overflow chain;
//   - an empty table's cell count raised;
//   - stale copies of clients' leaves, their names changed, appended past the page count,
//     with one of those leaves written over;
//   - the payments' entry of the list of tables and a leaf of the payments written over;
//   - a leaf of the payments written over, a client's name holding a NUL;
//   - two long notes' overflow chains cross-linked (the first page of one pointed at the
//     second of the other), and a long note's overflow page cleared behind its pointer;
//   - a client number on a leaf nothing leads to changed (the index lists another), a
//     freelist trunk looping on itself that names three live leaves of the clients (their
//     interior page cleared), one byte of a cell's row id changed, and a long note's last
//     overflow page pointing on, on a leaf nothing leads to.
// A repair whose report gives the clients' loss above the real one, or below it (clients
// lost without a word), misses the target.
// A client that comes back other than it was stored counts as invented unless the report
// names it as damaged (kept as the best that could be read) or as kept with fields that
// could not be read.
// It prints the file's size, the time of the check, and for each damage the time of the
// repair and the most resident memory it took above what the process held before it
// (the bench's own copies of the file aside), with the rows recovered and the rows it
// reports lost. REPAIR_BENCH_ONLY (damage numbers, "3,17") runs only those damages. The target: every repair
// ends with a rebuilt file, brings back at least 99 % of the clients and no client row
// the sound file did not hold (a file left as it was holds every client), and takes at
// most 2 s; the exit status is 0 when it is met.
//
//   - seeded damages of the kinds a disk or a stray write makes: the file cut at a page
//     below its last freed page, a page written over with random bytes, one byte of a
//     table's name in the list of tables, the clients' and the payments' root pages swapped
//     in the list, a clients' leaf copied over a payments' leaf, a clients' leaf nothing
//     leads to with one row's note damaged, the header's write version set to 3 and its
//     text encoding to UTF-16, one byte of the header's magic changed, the magic zeroed,
//     and page 1 zeroed with the header;
//   - the header's page count halved (SQLite reads no page past it) and its page size bytes
//     set to 1, with a clients' leaf copied over the first page of a long note's chain;
//   - a clients' leaf zeroed (its clients lost, every other row read whole).
//
//   repair_bench [folder [clients [seeds [recover [first seed]]]]]
//   repair_bench check <file>      (the start's check of that file and the full check, timed)
//   repair_bench repair <file>     (repairs that one file: its time and the process's peak memory;
//                                   with SQLITE3_SHELL set, .recover's of a copy of it first)
//
// With "recover", each damaged file is also given to SQLite's own recovery (the .recover
// of the sqlite3 shell, or of the shell SQLITE3_SHELL names: Debian's is built without the
// page reading it needs), and its whole clients counted, those it puts in lost_and_found
// included, and its time taken; a summary by damage gives both counts, the longest of
// each and the runs in which the repair took longer (the damaged files are then not kept).
//
// With seeds, each damage is made again on other pages for each seed (the interior page
// of the clients and its child it hits), one line each; seed 0 is the default. The folder
// (a fresh one under the system's temporary folder by default) is left behind when given,
// removed otherwise; when given, each damaged file is left in it too, as
// "<damage>-<seed>.damaged" beside "Sound.mdb", for a comparison with other tools.
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bench_support.h"
#include "dao/page_cache.h"
#include "dao/dao.h"
#include "support/table_defs.h"

namespace fs = std::filesystem;

namespace {

using bench_support::Clock;
using testing_support::field;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void writeAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}
std::size_t be(const std::string& b, std::size_t at, int bytes) {
  std::size_t v = 0;
  for (int k = 0; k < bytes; ++k) v = (v << 8) | static_cast<unsigned char>(b[at + k]);
  return v;
}
void put(std::string& b, std::size_t at, std::size_t value, int bytes) {
  for (int k = 0; k < bytes; ++k) b[at + k] = static_cast<char>(value >> (8 * (bytes - 1 - k)));
}

// The tables of the database, as the program defines them.
std::vector<dao::TableDef> tables() {
  std::vector<dao::FieldDef> wide;
  for (int k = 0; k < 130; ++k) wide.push_back(field("WideFieldWithALongName" + std::to_string(100 + k), dao::Type::Text, 20));
  return {{"Clients",
           {field("ID", dao::Type::Long), field("Since", dao::Type::Date), field("Name", dao::Type::Text, 50),
            field("Note", dao::Type::Memo)},
           {{"IDIndex", {"ID"}, false, false}}},
          {"Payments", {field("Client", dao::Type::Long), field("Amount", dao::Type::Double), field("Ref", dao::Type::Text, 20)}, {}},
          {"Settings", {field("Version", dao::Type::Long), field("Label", dao::Type::Text, 20)}, {}},
          {"Wide", wide, {}},
          {"Reminders", {field("Client", dao::Type::Long), field("Due", dao::Type::Date), field("Text", dao::Type::Text, 100)}, {}}};
}

void build(const std::string& path, int clients) {
  auto& ws = dao::Workspace::defaultWorkspace();
  dao::Database db = ws.createDatabase(path, ";LANGID=0x0409;CP=1252;COUNTRY=0");
  for (const auto& t : tables()) {
    db.createTable(t.name, t.fields);
    for (const auto& idx : t.indexes) db.createIndex(t.name, idx);
  }
  db.beginTrans();
  for (int id = 1; id <= clients; ++id) {
    std::string note(400 + id * 37 % 1200, static_cast<char>('a' + id % 26));
    if (id % 40 == 7) note = std::string(9000, static_cast<char>('A' + id % 26));
    db.execute("INSERT INTO Clients (ID, Since, Name, Note) VALUES (?, ?, ?, ?)",
               {dao::Value(id), dao::Value(40000.0 + id), dao::Value("Client " + std::to_string(100000 + id)), dao::Value(note)});
    db.execute("INSERT INTO Payments (Client, Amount, Ref) VALUES (?, ?, ?)",
               {dao::Value(id), dao::Value(id * 2.5), dao::Value("P" + std::to_string(id))});
  }
  db.execute("INSERT INTO Settings (Version, Label) VALUES (?, ?)", {dao::Value(1), dao::Value("settings")});
  const dao::TableDef wide = tables()[3];
  for (int row = 1; row <= 20; ++row) {
    std::string names, marks;
    std::vector<dao::Value> values;
    for (const auto& f : wide.fields) {
      names += (names.empty() ? "" : ", ") + f.name;
      marks += marks.empty() ? "?" : ", ?";
      values.push_back(dao::Value("w" + std::to_string(row)));
    }
    db.execute("INSERT INTO Wide (" + names + ") VALUES (" + marks + ")", values);
  }
  db.commitTrans();
  // Deleted clients, some with notes over several pages and a run of them together: their
  // pages go to the freelist, spread over the file.
  db.execute("DELETE FROM Clients WHERE ID % 97 = 0 OR ID % 200 = 7 OR (ID > ? AND ID <= ?)",
             {dao::Value(clients / 3), dao::Value(clients / 3 + clients / 60)});
  db.close();
  ws.close();
  // A name holding a NUL, as imported text may.
  sqlite3* raw = nullptr;
  sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_exec(raw, "UPDATE Clients SET Name = Name || char(0) || 'x' WHERE ID = 5", nullptr, nullptr, nullptr);
  sqlite3_close(raw);
}

std::size_t rootOf(const std::string& path, const std::string& table) {
  sqlite3* db = nullptr;
  std::size_t root = 0;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT rootpage FROM sqlite_master WHERE name = ?", -1, &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(st, 1, table.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_ROW) root = static_cast<std::size_t>(sqlite3_column_int64(st, 0));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return root;
}

std::string clientRow(sqlite3_stmt* st, int first);

// The clients of a file by row id: each row's fields as text, in the table's order.
std::map<long long, std::string> clientsOf(const std::string& path) {
  std::map<long long, std::string> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT rowid, ID, Since, Name, Note FROM Clients", -1, &st, nullptr) == SQLITE_OK)
      while (sqlite3_step(st) == SQLITE_ROW) rows[sqlite3_column_int64(st, 0)] = clientRow(st, 1);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return rows;
}

// The overflow pages of the first cell of a table-leaf page that has them, in chain order.
std::vector<std::size_t> overflowChainOn(const std::string& b, std::size_t ps, std::size_t page) {
  auto varint = [&](std::size_t at, std::uint64_t& v) {
    v = 0;
    for (std::size_t i = 0; i < 9; ++i) {
      auto c = static_cast<unsigned char>(b[at + i]);
      if (i == 8) {
        v = (v << 8) | c;
        return std::size_t{9};
      }
      v = (v << 7) | (c & 0x7F);
      if (!(c & 0x80)) return i + 1;
    }
    return std::size_t{9};
  };
  const std::size_t base = (page - 1) * ps;
  const std::uint64_t U = ps, maxLocal = U - 35, minLocal = (U - 12) * 32 / 255 - 23;
  for (std::size_t i = 0; i < be(b, base + 3, 2); ++i) {
    std::size_t cell = base + be(b, base + 8 + 2 * i, 2);
    std::uint64_t size = 0, rowid = 0;
    cell += varint(cell, size);
    cell += varint(cell, rowid);
    if (size <= maxLocal) continue;
    std::uint64_t k = minLocal + (size - minLocal) % (U - 4), local = k <= maxLocal ? k : minLocal;
    std::vector<std::size_t> chain;
    for (std::size_t next = be(b, cell + local, 4); next != 0 && chain.size() < 64; next = be(b, (next - 1) * ps, 4)) chain.push_back(next);
    return chain;
  }
  return {};
}

// The row of a client as clientsOf gives it, from the statement's fields from `first` on.
std::string clientRow(sqlite3_stmt* st, int first) {
  std::string row;
  for (int i = first; i < first + 4; ++i) {
    row += std::to_string(sqlite3_column_type(st, i)) + ":";
    if (sqlite3_column_type(st, i) != SQLITE_NULL)
      row.append(reinterpret_cast<const char*>(sqlite3_column_text(st, i)), static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
    row += '\x1f';
  }
  return row;
}

// How a run of the sqlite3 shell went: wall and CPU seconds, the larger peak resident
// memory of its processes in KiB (as GNU time gives it), and its exit status.
struct ShellRun {
  double wall = 0, cpu = 0;
  long peakKiB = 0;
  int status = 0;
};

// The sqlite3 shell `shell` run on `damaged` with ".recover", its SQL read into the new file
// `out` by a second shell, in processes of their own (the paths passed as arguments, never
// through the shell's parsing), their output thrown away. Nothing where they could not be
// run.
std::optional<ShellRun> recoverInto(const std::string& shell, const std::string& damaged, const std::string& out) {
  std::fflush(stdout);
  const Clock::time_point start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr)) _exit(126);
    execl("/bin/sh", "sh", "-c", "\"$0\" \"$1\" .recover | \"$0\" \"$2\"", shell.c_str(), damaged.c_str(), out.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  ShellRun run;
  rusage usage{};
  if (pid < 0 || wait4(pid, &run.status, 0, &usage) != pid) return std::nullopt;
  run.wall = bench_support::since(start);
  run.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  run.peakKiB = usage.ru_maxrss;
  return run;
}

// The clients SQLite's own recovery brings back whole from a damaged file: the sqlite3
// shell's .recover into a new file, whose client records are counted in any table with the
// clients' fields and in lost_and_found (records of four fields, by row id).
std::set<long long> recoveredBySqlite(const std::string& damaged, const fs::path& folder,
                                     const std::map<long long, std::string>& sound) {
  const std::string out = (folder / "Recovered.db").string();
  fs::remove(out);
  // A shell of SQLite's own making may be named: Debian's leaves out the page reading .recover needs.
  const char* given = std::getenv("SQLITE3_SHELL");
  const std::optional<ShellRun> run = recoverInto(given && *given ? given : "sqlite3", damaged, out);
  std::set<long long> whole;
  if ((!run || run->status != 0) && !fs::exists(out)) return whole;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(out.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    std::vector<std::string> names;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table'", -1, &st, nullptr) == SQLITE_OK)
      while (sqlite3_step(st) == SQLITE_ROW) names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    for (const std::string& name : names) {
      std::string q = "\"";
      for (char c : name) q += c == '"' ? std::string("\"\"") : std::string(1, c);
      q += "\"";
      const std::string sql = name == "lost_and_found" ? "SELECT id, c0, c1, c2, c3 FROM lost_and_found WHERE nfield = 4"
                                                        : "SELECT rowid, ID, Since, Name, Note FROM " + q;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK)
        while (sqlite3_step(st) == SQLITE_ROW) {
          if (sqlite3_column_type(st, 0) != SQLITE_INTEGER) continue;
          auto it = sound.find(sqlite3_column_int64(st, 0));
          if (it != sound.end() && it->second == clientRow(st, 1)) whole.insert(it->first);
        }
      sqlite3_finalize(st);
    }
  }
  sqlite3_close(db);
  fs::remove(out);
  return whole;
}

// The CPU seconds this process and the children it waited for have spent, user and system.
double cpuSpent() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    struct rusage u {};
    getrusage(who, &u);
    total += static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

// The program's definitions of the bench's tables, as the repair is given them.
dao::KnownTables knownTables() {
  return [](const std::string& name) -> std::optional<dao::TableDef> {
    for (const auto& t : tables())
      if (t.name == name) return t;
    return std::nullopt;
  };
}

std::vector<std::string> definedTables() {
  std::vector<std::string> defined;
  for (const auto& t : tables()) defined.push_back(t.name);
  return defined;
}

// The shell SQLITE3_SHELL names, run on a copy of `damaged` with ".recover", its SQL read
// into a new file (recoverInto, as the runs with "recover" do, and as the repair writes its
// rebuilt file). Nothing where the variable is not set or the shell cannot be run.
std::optional<ShellRun> recoverAlone(const std::string& damaged) {
  const char* shell = std::getenv("SQLITE3_SHELL");
  if (!shell || !*shell) return std::nullopt;
  const std::string copy = damaged + ".recover-copy", out = damaged + ".recovered";
  fs::remove(out);
  // Copied by the file system: the file's bytes held here would be counted in the
  // repair's peak after it.
  std::error_code failed;
  fs::copy_file(damaged, copy, fs::copy_options::overwrite_existing, failed);
  if (failed) return std::nullopt;
  const std::optional<ShellRun> run = recoverInto(shell, copy, out);
  fs::remove(copy);
  fs::remove(out);
  return run;
}

// Sets the process's peak resident memory back to what it holds now (Linux: "5" written to
// clear_refs), so that the peak read after a repair is that repair's own.
void resetPeakMemory() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

// The wall seconds of `step`, and in `cpu` the CPU seconds it spent (a child's included
// once it was waited for): on a loaded machine the wall time grows with the load, the CPU
// time much less.
double seconds(const std::function<void()>& step, double* cpu = nullptr) {
  const double cpuBefore = cpuSpent();
  const Clock::time_point start = Clock::now();
  step();
  const double wall = bench_support::since(start);
  if (cpu) *cpu = cpuSpent() - cpuBefore;
  return wall;
}

}  // namespace

int main(int argc, char** argv) {
  sqlite3_config(SQLITE_CONFIG_PCACHE2, dao::HugePageCacheMethods());  // as the program does
  // "check <file>": the start's check of that one file (Database::checkForDamage) and the
  // layer's full check (checkIntegrity, indexes too), each timed, wall and CPU.
  if (argc == 3 && std::string(argv[1]) == "check") {
    dao::Workspace& ws = dao::Workspace::defaultWorkspace();
    for (const bool full : {false, true}) {
      double cpu = 0;
      std::string failure;
      const double took = seconds([&] {
        try {
          dao::Database db = ws.openDatabase(argv[2]);
          if (full) db.checkIntegrity(true);
          else db.checkForDamage();
          db.close();
        } catch (const dao::Error& e) {
          failure = e.what();
        }
      }, &cpu);
      ws.close();
      std::printf("%s %.3f s (CPU %.3f s)%s%s\n", full ? "the full check" : "the start's check", took, cpu,
                  failure.empty() ? "" : ": ", failure.c_str());
    }
    return 0;
  }
  // "repair <file>": repairs that one file (a damaged file a run kept) and nothing else, so
  // that /usr/bin/time -v gives the repair's own peak memory. With SQLITE3_SHELL set, the
  // shell's .recover of a copy of the file is run first, in a process of its own, and its
  // time and peak memory given beside the repair's.
  if (argc == 3 && std::string(argv[1]) == "repair") {
    if (const auto theirs = recoverAlone(argv[2]))
      std::printf(".recover %.3f s (CPU %.3f s), peak resident memory %.1f MiB%s\n", theirs->wall, theirs->cpu,
                  static_cast<double>(theirs->peakKiB) / 1024.0,
                  WIFEXITED(theirs->status) && WEXITSTATUS(theirs->status) == 0 ? "" : " (the shell failed)");
    const dao::KnownTables known = knownTables();
    const std::vector<std::string> defined = definedTables();
    double cpu = 0;
    std::string failure;
    dao::RepairReport report;
    const double took = seconds([&] {
      try {
        report = dao::Workspace::defaultWorkspace().repair(argv[2], known, defined);
      } catch (const dao::Error& e) {
        failure = e.what();
      }
    }, &cpu);
    std::printf("repair %.3f s (CPU %.3f s), peak resident memory %.1f MiB%s%s\n", took, cpu,
                static_cast<double>(bench_support::statusKiB("VmHWM")) / 1024.0, failure.empty() ? "" : ": ", failure.c_str());
    // What the repair told of each table: its rows kept and lost, those kept as damaged
    // and those kept with fields left empty.
    for (const dao::TableRecovery& t : report.tables) {
      std::printf("%s: %lld recovered, %lld lost", t.table.c_str(), static_cast<long long>(t.recovered), static_cast<long long>(t.lost()));
      for (const auto& row : t.damaged) std::printf("; damaged %lld", static_cast<long long>(row.rowid));
      for (const auto& row : t.unread) {
        std::string fields;
        for (const std::string& f : row.fields) fields += (fields.empty() ? "" : ", ") + f;
        std::printf("; %lld (%s) left empty", static_cast<long long>(row.rowid), fields.c_str());
      }
      std::printf("\n");
    }
    return failure.empty() ? 0 : 2;
  }
  const bool given = argc > 1;
  fs::path folder = given ? fs::path(argv[1]) : fs::temp_directory_path() / ("repair-bench-" + std::to_string(::getpid()));
  const int clients = argc > 2 ? std::atoi(argv[2]) : 2850;
  const int seeds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
  const bool compare = argc > 4 && std::string(argv[4]) == "recover";
  const int firstSeed = argc > 5 ? std::max(0, std::atoi(argv[5])) : 0;
  fs::create_directories(folder);
  const std::string sound = (folder / "Sound.mdb").string();
  fs::remove(sound);
  build(sound, clients);
  const std::string clean = readAll(sound);
  const std::size_t ps = be(clean, 16, 2), pages = clean.size() / ps;
  auto at = [&](std::size_t n) { return (n - 1) * ps; };
  auto children = [&](std::size_t n) {
    std::vector<std::size_t> c;
    for (std::size_t i = 0; i < be(clean, at(n) + 3, 2); ++i) c.push_back(be(clean, at(n) + be(clean, at(n) + 12 + 2 * i, 2), 4));
    c.push_back(be(clean, at(n) + 8, 4));
    return c;
  };

  // The interior pages of the clients whose children are leaves, the right-most last.
  std::vector<std::size_t> bottoms;
  for (std::vector<std::size_t> pending{rootOf(sound, "Clients")}; !pending.empty();) {
    std::size_t n = pending.back();
    pending.pop_back();
    if (clean[at(n)] != 0x05) continue;
    auto c = children(n);
    if (clean[at(c.front())] == 0x0D) bottoms.push_back(n);
    else pending.insert(pending.end(), c.begin(), c.end());
  }
  std::reverse(bottoms.begin(), bottoms.end());
  std::size_t definitionPage = 0;
  for (std::size_t n = 2; n <= pages && definitionPage == 0; ++n)
    if (clean[at(n)] != 0x0D && clean.substr(at(n), ps).find("WideFieldWithALongName229") != std::string::npos) definitionPage = n;
  std::vector<std::size_t> paymentLeaves;
  for (std::size_t n = 2; n <= pages; ++n)
    if (clean[at(n)] == 0x0D && clean.substr(at(n), ps).find("Client 1") == std::string::npos &&
        clean.substr(at(n), ps).find("P1") != std::string::npos)
      paymentLeaves.push_back(n);
  const std::size_t remindersRoot = rootOf(sound, "Reminders");
  // The last page of the file that continues a client's note: a cut inside it loses only
  // that note and the pages after it.
  std::size_t lastChainPage = 0;
  for (std::size_t p : bottoms)
    for (std::size_t k : children(p))
      for (std::size_t n : overflowChainOn(clean, ps, k)) lastChainPage = std::max(lastChainPage, n);
  const std::size_t sinceComma = clean.find("DATETIME,", clean.find("CREATE TABLE \"Clients\"")) + 8;
  const auto soundClients = clientsOf(sound);
  // The freed pages of the sound file, and its last one.
  std::size_t lastFree = 0;
  for (std::size_t trunk = be(clean, 32, 4), steps = 0; trunk != 0 && trunk <= pages && steps < pages; trunk = be(clean, at(trunk), 4), ++steps) {
    lastFree = std::max(lastFree, trunk);
    for (std::size_t i = 0; i < be(clean, at(trunk) + 4, 4); ++i) lastFree = std::max(lastFree, be(clean, at(trunk) + 8 + 4 * i, 4));
  }
  // The list of tables with the root pages of the clients and the payments swapped.
  std::string swappedRoots;
  {
    const std::string scratch = (folder / "Swapped.mdb").string();
    writeAll(scratch, clean);
    sqlite3* db = nullptr;
    sqlite3_open_v2(scratch.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_WRITABLE_SCHEMA, 1, nullptr);
    const std::string c = std::to_string(rootOf(sound, "Clients")), p = std::to_string(rootOf(sound, "Payments"));
    sqlite3_exec(db, ("UPDATE sqlite_master SET rootpage = CASE name WHEN 'Clients' THEN " + p + " ELSE " + c +
                      " END WHERE name IN ('Clients', 'Payments')").c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
    swappedRoots = readAll(scratch);
    fs::remove(scratch);
  }
  std::vector<std::size_t> clientLeaves;
  for (std::size_t p : bottoms)
    for (std::size_t k : children(p)) clientLeaves.push_back(k);

  double check = seconds([&] {
    sqlite3* db = nullptr;
    sqlite3_open_v2(sound.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_exec(db, "PRAGMA integrity_check", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  });
  std::printf("database: %zu clients, %.1f MB\nintegrity check of the sound file: %.3f s\n", soundClients.size(),
              static_cast<double>(clean.size()) / 1e6, check);
  const double kMostSeconds = 2.0;
  const std::size_t leastClients = (soundClients.size() * 99 + 99) / 100;
  std::printf("target: every repair rebuilds the file within %.1f s, with at least %zu clients and none invented\n", kMostSeconds,
              leastClients);

  const dao::KnownTables known = knownTables();
  const std::vector<std::string> defined = definedTables();
  auto& ws = dao::Workspace::defaultWorkspace();
  bool met = true;
  // By damage: the runs, the clients the repair brought back whole, those SQLite's own
  // recovery brought back whole, and the rows the repair invented.
  struct Tally {
    std::size_t runs = 0, program = 0, sqlite = 0, invented = 0, behind = 0, slower = 0, slowerCpu = 0, overReported = 0;
    // The longest repair and the longest .recover, in wall and in CPU seconds.
    double most = 0, mostRecover = 0, mostCpu = 0, mostRecoverCpu = 0;
  };
  std::vector<std::pair<std::string, Tally>> tally;
  long long mostPeakKiB = 0;  // the largest rise of resident memory during one repair
  // REPAIR_BENCH_ONLY="3,17": only the damages of those numbers (as the lines number them).
  std::set<int> only;
  if (const char* list = std::getenv("REPAIR_BENCH_ONLY"))
    for (const char* p = list; *p;) {
      char* end = nullptr;
      const long n = std::strtol(p, &end, 10);
      if (end == p) {
        ++p;
        continue;
      }
      only.insert(static_cast<int>(n));
      p = end;
    }
  std::size_t unsaidRuns = 0;  // repairs whose report gives a loss of clients below the real one
  for (int seed = firstSeed; seed < firstSeed + seeds; ++seed) {
    std::uint64_t state = static_cast<std::uint64_t>(seed) * 6364136223846793005ull + 1442695040888963407ull;
    auto below = [&](std::size_t n) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      return n == 0 ? 0 : static_cast<std::size_t>(state >> 33) % n;
    };
    // The interior page of the clients this seed hits, a leaf of it, its last leaf, a
    // child of it with a long note whose chain has a middle page, and the page that
    // continues the long definition in the list of tables.
    const std::size_t parent = bottoms[static_cast<std::size_t>(seed) % bottoms.size()];
    const std::vector<std::size_t> kids = children(parent);
    const std::size_t leaf = kids[static_cast<std::size_t>(seed) / bottoms.size() % (kids.size() - 1)];
    const std::size_t lastLeaf = kids.back();
    std::vector<std::size_t> chain;
    std::size_t chainLeaf = 0;
    for (std::size_t i = 0; i < kids.size() && chain.size() < 2; ++i) chain = overflowChainOn(clean, ps, chainLeaf = kids[(i + static_cast<std::size_t>(seed)) % kids.size()]);
    // Where the clients' b-tree keeps its pointer to a leaf of this parent.
    auto pointerTo = [&](std::size_t child) {
      if (be(clean, at(parent) + 8, 4) == child) return at(parent) + 8;
      for (std::size_t i = 0; i < be(clean, at(parent) + 3, 2); ++i)
        if (be(clean, at(parent) + be(clean, at(parent) + 12 + 2 * i, 2), 4) == child) return at(parent) + be(clean, at(parent) + 12 + 2 * i, 2);
      return std::size_t{0};
    };
    const std::size_t nowhere = pages + 50;
    auto writeOver = [&](std::string& b, std::size_t from, std::size_t length) {
      for (std::size_t k = 0; k < length; ++k) b[from + k] = static_cast<char>((k * 131 + static_cast<std::size_t>(seed) * 17 + 89) & 0xFF);
    };
    auto clear = [&](std::string& b, std::size_t n) { std::fill(b.begin() + static_cast<std::ptrdiff_t>(at(n)), b.begin() + static_cast<std::ptrdiff_t>(at(n) + ps), '\0'); };
    auto damageNote = [&](std::string& b) {
      // The last byte of the first cell of the leaf that is no overflow pointer: a note's.
      std::size_t cell = at(leaf) + be(b, at(leaf) + 8, 2);
      std::size_t size = 0, k = cell;
      for (; static_cast<unsigned char>(b[k]) & 0x80; ++k) size = (size << 7) | (static_cast<unsigned char>(b[k]) & 0x7F);
      size = (size << 7) | static_cast<unsigned char>(b[k]);
      std::size_t rowidEnd = k + 1;
      while (static_cast<unsigned char>(b[rowidEnd]) & 0x80) ++rowidEnd;
      if (size <= ps - 35) b[rowidEnd + size] = '\xFF';
    };
    struct Damage {
      const char* what;
      std::function<void(std::string&)> apply;
      bool target = true;  // whether the target holds for it (a file cut at its middle has lost half of it)
    };
    const std::vector<Damage> damages = {
        {"a leaf's cell count raised", [&](std::string& b) { put(b, at(leaf) + 3, be(b, at(leaf) + 3, 2) + 40, 2); }},
        {"a leaf's cell count set to 65,535", [&](std::string& b) { put(b, at(leaf) + 3, 0xFFFF, 2); }},
        {"a leaf's cells followed by garbage and a broken cell",
         [&](std::string& b) {
           std::size_t cells = be(b, at(leaf) + 3, 2);
           put(b, at(leaf) + 3, cells + 2, 2);
           put(b, at(leaf) + 8 + 2 * cells, 0, 2);        // the page's header read as a cell of row id 0
           put(b, at(leaf) + 10 + 2 * cells, ps - 1, 2);  // a cell past the page's end
         }},
        {"a leaf's cell pointer set to 0", [&](std::string& b) { put(b, at(leaf) + 8, 0, 2); }},
        {"a cell pointer between good cells pointed past the page", [&](std::string& b) { put(b, at(leaf) + 10, ps - 2, 2); }},
        {"a cell's row id changed to that of a later page's row",
         [&](std::string& b) {
           // The first cell's row id, where it takes two bytes, set to the last leaf's last one's.
           std::size_t cell = at(leaf) + be(b, at(leaf) + 8, 2);
           std::size_t a = static_cast<unsigned char>(b[cell]) & 0x80 ? 2 : 1;
           const std::size_t lastCell = at(lastLeaf) + be(clean, at(lastLeaf) + 8 + 2 * (be(clean, at(lastLeaf) + 3, 2) - 1), 2);
           std::size_t la = static_cast<unsigned char>(clean[lastCell]) & 0x80 ? 2 : 1;
           if ((static_cast<unsigned char>(b[cell + a]) & 0x80) && (static_cast<unsigned char>(clean[lastCell + la]) & 0x80)) {
             b[cell + a] = clean[lastCell + la];
             b[cell + a + 1] = clean[lastCell + la + 1];
           }
         }},
        {"a middle page of a long note's overflow chain cleared",
         [&](std::string& b) {
           if (chain.size() >= 2) clear(b, chain[0]);
         }},
        {"an interior page's right child pointed at another leaf", [&](std::string& b) { put(b, at(parent) + 8, leaf, 4); }},
        {"the file cut short by 1,676 bytes", [&](std::string& b) { b.resize(b.size() - 1676); }},
        {"a table's type word changed",
         [&](std::string& b) {
           std::size_t w = b.find("tableClientsClients");
           if (w != std::string::npos) b[w + 4] = 'M';
         }},
        {"the overflow page of a long definition cleared",
         [&](std::string& b) {
           if (definitionPage) clear(b, definitionPage);
         }},
        {"the header's page size set to 1,024", [&](std::string& b) { put(b, 16, 1024, 2); }},
        {"the header's page size set to 8,192", [&](std::string& b) { put(b, 16, 8192, 2); }},
        {"the header's page size set to 65,535", [&](std::string& b) { put(b, 16, 65535, 2); }},
        {"the header's reserved bytes set to 32", [&](std::string& b) { b[20] = 32; }},
        {"a byte >= 0x80 in place of the comma after the clients' date",
         [&](std::string& b) { b[sinceComma] = static_cast<char>(0x80 + seed % 128); }},
        {"the same, and one client's note damaged",
         [&](std::string& b) {
           b[sinceComma] = static_cast<char>(0x80 + seed % 128);
           damageNote(b);
         }},
        {"an entry of the list written over, a clients' leaf led to by nothing",
         [&](std::string& b) {
           writeOver(b, b.find("tableSettingsSettings") - 4, 16);
           put(b, pointerTo(leaf), nowhere, 4);
         }},
        {"an overflow page cleared on a leaf led to by nothing",
         [&](std::string& b) {
           if (chain.size() < 2) return;
           clear(b, chain[0]);
           if (pointerTo(chainLeaf)) put(b, pointerTo(chainLeaf), nowhere, 4);
         }},
        {"the file cut inside the last overflow chain",
         [&](std::string& b) {
           if (lastChainPage) b.resize(at(lastChainPage) + ps / 2);
         }},
        {"an empty table's cell count raised", [&](std::string& b) { put(b, at(remindersRoot) + 3, 1 + seed % 40, 2); }},
        {"stale copies of clients' leaves appended, one of the leaves written over",
         [&](std::string& b) {
           writeOver(b, at(leaf), ps);
           for (std::size_t k : kids) {
             std::string stale = clean.substr(at(k), ps);
             for (std::size_t j = stale.find("Client 1"); j != std::string::npos; j = stale.find("Client 1", j + 1)) stale[j + 7] = '9';
             b += stale;
           }
         }},
        {"the payments' entry of the list and a payments' leaf written over",
         [&](std::string& b) {
           writeOver(b, b.find("tablePaymentsPayments") - 4, 16);
           if (!paymentLeaves.empty()) writeOver(b, at(paymentLeaves[static_cast<std::size_t>(seed) % paymentLeaves.size()]), ps);
         }},
        {"a payments' leaf written over (a client's name holds a NUL)",
         [&](std::string& b) {
           if (!paymentLeaves.empty()) writeOver(b, at(paymentLeaves[static_cast<std::size_t>(seed) % paymentLeaves.size()]), ps);
         }},
        {"the file cut at a page below its last freed page",
         [&](std::string& b) {
           if (lastFree > pages / 2) b.resize(at(pages / 2 + below(lastFree - pages / 2)));
         },
         false},
        {"a page written over with random bytes",
         [&](std::string& b) {
           const std::size_t n = 2 + below(pages - 1);
           for (std::size_t k = 0; k < ps; ++k) b[at(n) + k] = static_cast<char>(below(256));
         }},
        {"one byte of a table's name in the list of tables",
         [&](std::string& b) {
           const auto all = tables();
           const std::string name = all[below(all.size())].name;
           const std::size_t w = b.find("table" + name + name);
           if (w == std::string::npos) return;
           char& c = b[w + 5 + below(name.size())];
           const char was = c;
           while (c == was || c == was + 32 || c == was - 32) c = static_cast<char>(below(2) ? 'a' + below(26) : 0x80 + below(128));
         }},
        {"the clients' and the payments' root pages swapped in the list", [&](std::string& b) { b = swappedRoots; }},
        {"a clients' leaf copied over a payments' leaf",
         [&](std::string& b) {
           if (paymentLeaves.empty()) return;
           const std::size_t from = clientLeaves[below(clientLeaves.size())], to = paymentLeaves[below(paymentLeaves.size())];
           b.replace(at(to), ps, clean, at(from), ps);
         }},
        {"a clients' leaf led to by nothing, one client's note on it damaged",
         [&](std::string& b) {
           put(b, pointerTo(leaf), nowhere, 4);
           damageNote(b);
         }},
        {"two long notes' overflow chains cross-linked",
         [&](std::string& b) {
           // The first page of one chain pointed at the second of another of its length.
           for (std::size_t i = 0; i < clientLeaves.size() && chain.size() >= 2; ++i) {
             const std::size_t other = clientLeaves[(i + static_cast<std::size_t>(seed) * 7) % clientLeaves.size()];
             const std::vector<std::size_t> into = other == chainLeaf ? std::vector<std::size_t>{} : overflowChainOn(clean, ps, other);
             if (into.size() != chain.size()) continue;
             put(b, at(chain[0]), into[1], 4);
             return;
           }
         }},
        {"a long note's overflow page cleared behind its pointer, an empty table's cell count raised",
         [&](std::string& b) {
           if (chain.size() >= 2) std::fill(b.begin() + static_cast<std::ptrdiff_t>(at(chain[0]) + 4), b.begin() + static_cast<std::ptrdiff_t>(at(chain[0]) + ps), '\0');
           put(b, at(remindersRoot) + 3, 1 + seed % 40, 2);
         }},
        {"a clients' leaf led to by nothing, a client number on it not the one the index lists",
         [&](std::string& b) {
           // The last byte of the first cell's client number (the record's first value).
           const std::size_t cell = at(leaf) + be(b, at(leaf) + 8, 2);
           std::size_t k = cell;
           while (static_cast<unsigned char>(b[k]) & 0x80) ++k;  // the payload's size
           ++k;
           while (static_cast<unsigned char>(b[k]) & 0x80) ++k;  // the row id
           ++k;
           const auto type = static_cast<unsigned char>(b[k + 1]);
           if (type < 1 || type > 4) return;
           put(b, pointerTo(leaf), nowhere, 4);
           b[k + static_cast<unsigned char>(b[k]) + type - 1] ^= 0x40;  // types 1 to 4 take as many bytes
         }},
        {"a freelist trunk looping on itself names three live leaves, their interior page cleared",
         [&](std::string& b) {
           const std::size_t trunk = be(clean, 32, 4), count = trunk ? be(clean, at(trunk) + 4, 4) : 0;
           if (trunk == 0 || kids.size() < 4 || 8 + 4 * (count + 3) > ps) return;
           put(b, at(trunk), trunk, 4);
           for (std::size_t k = 0; k < 3; ++k) put(b, at(trunk) + 8 + 4 * (count + k), kids[k], 4);
           put(b, at(trunk) + 4, count + 3, 4);
           clear(b, parent);
         }},
        {"one byte of a cell's row id changed, the indexes listing the real one",
         [&](std::string& b) {
           // The first byte of the first cell's two-byte row id: a row id no client has.
           const std::size_t cell = at(leaf) + be(b, at(leaf) + 8, 2);
           std::size_t a = 0;
           while (static_cast<unsigned char>(b[cell + a]) & 0x80) ++a;
           ++a;
           if ((static_cast<unsigned char>(b[cell + a]) & 0x80) && !(static_cast<unsigned char>(b[cell + a + 1]) & 0x80))
             b[cell + a] = '\xFF';
         }},
        {"a long note's last overflow page pointing on, on a leaf led to by nothing",
         [&](std::string& b) {
           if (chain.empty() || !pointerTo(chainLeaf)) return;
           put(b, pointerTo(chainLeaf), nowhere, 4);
           put(b, at(chain.back()), chain.front(), 4);
         }},
        {"the header's write version set to 3", [&](std::string& b) { b[18] = 3; }},
        {"the header's text encoding set to UTF-16", [&](std::string& b) { put(b, 56, 2 + below(2), 4); }},
        {"one byte of the header's magic changed",
         [&](std::string& b) {
           char& c = b[below(16)];
           const char was = c;
           while (c == was) c = static_cast<char>(below(256));
         }},
        {"the header's magic zeroed", [&](std::string& b) { std::fill(b.begin(), b.begin() + 16, '\0'); }},
        {"page 1 zeroed with the header", [&](std::string& b) { clear(b, 1); }},
        {"the header's page count halved and its page size bytes set to 1, a clients' leaf copied over a note's overflow page",
         [&](std::string& b) {
           if (chain.size() >= 2) b.replace(at(chain[0]), ps, clean, at(leaf), ps);
           put(b, 28, pages / 2, 4);
           put(b, 16, 1, 2);
         }},
        {"a clients' leaf zeroed", [&](std::string& b) { clear(b, leaf); }},
    };
    int kind = 0;
    for (const auto& d : damages) {
      ++kind;
      if (!only.empty() && !only.count(kind)) continue;
      std::string bytes = clean;
      d.apply(bytes);
      const std::string path = (folder / "Damaged.mdb").string();
      writeAll(path, bytes);
      if (given && !compare) writeAll((folder / (std::to_string(kind) + "-" + std::to_string(seed) + ".damaged")).string(), bytes);
      dao::RepairReport report;
      std::string failure;
      double cpu = 0, recoverCpu = 0;
      resetPeakMemory();
      const long long heldBefore = bench_support::statusKiB("VmRSS");
      double took = seconds([&] {
        try {
          report = ws.repair(path, known, defined);
        } catch (const dao::Error& e) {
          failure = e.what();
        }
      }, &cpu);
      const long long peakKiB = std::max(0LL, bench_support::statusKiB("VmHWM") - heldBefore);
      mostPeakKiB = std::max(mostPeakKiB, peakKiB);
      ws.close();
      // A client that is not as it was stored is invented unless the report names it as
      // damaged (a row kept as the best that could be read) or as kept with fields that
      // could not be read.
      std::set<long long> whole, named;
      for (const auto& t : report.tables)
        if (t.table == "Clients") {
          for (const auto& d : t.damaged) named.insert(d.rowid);
          for (const auto& d : t.unread) named.insert(d.rowid);
        }
      std::size_t invented = 0, damagedKept = 0;
      const auto rebuilt = clientsOf(path);
      // The clients really lost, against the loss the report gives for the table.
      std::size_t reallyLost = 0;
      for (const auto& [rowid, row] : soundClients) reallyLost += rebuilt.count(rowid) ? 0 : 1;
      long long reportedLost = 0;
      for (const auto& t : report.tables)
        if (t.table == "Clients") reportedLost = t.lost();
      const long long overReported = reportedLost > static_cast<long long>(reallyLost) ? reportedLost - static_cast<long long>(reallyLost) : 0;
      // Clients lost without a word: the report gives a smaller loss (-1 says a loss it
      // could not count).
      const long long unsaid = reportedLost >= 0 && static_cast<long long>(reallyLost) > reportedLost
                                   ? static_cast<long long>(reallyLost) - reportedLost
                                   : 0;
      unsaidRuns += unsaid > 0 ? 1 : 0;
      for (const auto& [rowid, row] : rebuilt) {
        auto sound = soundClients.find(rowid);
        if (sound != soundClients.end() && sound->second == row) whole.insert(rowid);
        else if (sound != soundClients.end() && named.count(rowid)) ++damagedKept;
        else ++invented;
      }
      const std::size_t back = whole.size();
      std::size_t bySqlite = 0;
      double recoverTook = 0;
      std::vector<long long> missed;  // clients whole in .recover's output and not in the repair's
      if (compare) {
        const std::string copy = (folder / "Compared.mdb").string();
        writeAll(copy, bytes);
        std::set<long long> theirs;
        recoverTook = seconds([&] { theirs = recoveredBySqlite(copy, folder, soundClients); }, &recoverCpu);
        bySqlite = theirs.size();
        std::set_difference(theirs.begin(), theirs.end(), whole.begin(), whole.end(), std::back_inserter(missed));
        fs::remove(copy);
      }
      auto entry = std::find_if(tally.begin(), tally.end(), [&](auto& t) { return t.first == d.what; });
      if (entry == tally.end()) entry = tally.insert(tally.end(), {d.what, Tally{}});
      Tally& t = entry->second;
      ++t.runs;
      t.program += back;
      t.sqlite += bySqlite;
      t.invented += invented;
      t.overReported += overReported > 0 ? 1 : 0;
      t.behind += missed.empty() ? 0 : 1;
      t.slower += compare && took > recoverTook ? 1 : 0;
      t.slowerCpu += compare && cpu > recoverCpu ? 1 : 0;
      t.most = std::max(t.most, took);
      t.mostRecover = std::max(t.mostRecover, recoverTook);
      t.mostCpu = std::max(t.mostCpu, cpu);
      t.mostRecoverCpu = std::max(t.mostRecoverCpu, recoverCpu);
      // A file left as it was must hold every client (a freed page written over is no damage).
      const bool ok = failure.empty() && (!report.keptAs.empty() || bytes == clean || back == soundClients.size()) && (back >= leastClients || !d.target) && invented == 0 && overReported == 0 && unsaid == 0 &&
                      took <= kMostSeconds;
      met = met && ok;
      std::printf("%2d/%d %-62s repair %.3f s (CPU %.3f s, peak +%.1f MiB)  clients %zu", kind, seed, d.what, took, cpu,
                  static_cast<double>(peakKiB) / 1024.0, back);
      if (compare) std::printf(" (.recover %zu, %.3f s, CPU %.3f s)", bySqlite, recoverTook, recoverCpu);
      if (damagedKept) std::printf(" (%zu kept, named damaged)", damagedKept);
      if (invented) std::printf(" (%zu invented)", invented);
      if (overReported) std::printf(" (loss reported %lld above the real %zu)", overReported, reallyLost);
      if (unsaid) std::printf(" (%lld clients lost without a word)", unsaid);
      if (!missed.empty()) {
        std::printf(" (missing");
        for (long long id : missed) std::printf(" %lld", id);
        std::printf(")");
      }
      if (!failure.empty()) std::printf("  failed: %s", failure.c_str());
      for (const auto& t : report.tables)
        std::printf("  %s %lld/%lld", t.table.c_str(), static_cast<long long>(t.recovered), static_cast<long long>(t.before));
      std::printf("%s\n", ok ? "" : "  (target missed)");
      for (auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().rfind("Damaged.mdb", 0) == 0) fs::remove(e.path());
    }
  }
  std::printf("\nby damage: runs, whole clients of the repair%s, rows invented, runs whose loss report is above the real loss, the longest repair (wall, CPU)%s\n",
              compare ? " and of .recover, runs behind it" : "",
              compare ? ", the longest .recover (wall, CPU), runs slower than it (wall, CPU)" : "");
  for (const auto& [what, t] : tally) {
    std::printf("%-62s %5zu %9zu", what.c_str(), t.runs, t.program);
    if (compare) std::printf(" %9zu %4zu", t.sqlite, t.behind);
    std::printf(" %4zu %4zu %6.3f %6.3f", t.invented, t.overReported, t.most, t.mostCpu);
    if (compare) std::printf(" %6.3f %6.3f %4zu %4zu", t.mostRecover, t.mostRecoverCpu, t.slower, t.slowerCpu);
    std::printf("\n");
  }
  std::printf("the most memory a repair took above what the process held before it: %.1f MiB\n",
              static_cast<double>(mostPeakKiB) / 1024.0);
  std::printf("repairs that lost clients without a word (a loss reported below the real one): %zu\n", unsaidRuns);
  std::printf("target %s\n", met ? "met" : "missed");
  if (!given) fs::remove_all(folder);
  return met ? 0 : 2;
}
