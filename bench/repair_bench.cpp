// The repair of a damaged database against a plain integrity check of the sound file. It
// builds a database the size of a personal master (by default 2,850 clients with notes,
// some over several overflow pages, an index, two more tables and a freelist), then times
// the repair of a fresh copy damaged in each of these ways:
//   - a leaf's cell count raised (its cells then read as garbage, out of row-id order);
//   - a leaf's cells followed by one of row id 0 and one that cannot be read;
//   - a leaf's cell pointer set to 0;
//   - an interior page's right child pointed at another leaf (SQLite reads without error);
//   - the file cut short by 1,676 bytes;
//   - a table's type word in the list of tables changed.
// It prints the file's size, the time of the check, and for each damage the time of the
// repair with the rows recovered and the rows it reports lost.
//
//   repair_bench [folder [clients]]
//
// The folder (a fresh one under the system's temporary folder by default) is left behind
// when given, removed otherwise.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_support.h"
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

void build(const std::string& path, int clients) {
  auto& ws = dao::Workspace::defaultWorkspace();
  dao::Database db = ws.createDatabase(path, ";LANGID=0x0409;CP=1252;COUNTRY=0");
  db.createTable("Clients", {field("ID", dao::Type::Long), field("Name", dao::Type::Text, 50), field("Note", dao::Type::Memo)});
  db.createIndex("Clients", {"IDIndex", {"ID"}, false, false});
  db.createTable("Payments", {field("Client", dao::Type::Long), field("Amount", dao::Type::Double), field("Ref", dao::Type::Text, 20)});
  db.createTable("Settings", {field("Version", dao::Type::Long), field("Label", dao::Type::Text, 20)});
  db.beginTrans();
  for (int id = 1; id <= clients; ++id) {
    std::string note(400 + id * 37 % 1200, static_cast<char>('a' + id % 26));
    if (id % 40 == 7) note = std::string(9000, static_cast<char>('A' + id % 26));
    db.execute("INSERT INTO Clients (ID, Name, Note) VALUES (?, ?, ?)",
               {dao::Value(id), dao::Value("Client " + std::to_string(100000 + id)), dao::Value(note)});
    db.execute("INSERT INTO Payments (Client, Amount, Ref) VALUES (?, ?, ?)",
               {dao::Value(id), dao::Value(id * 2.5), dao::Value("P" + std::to_string(id))});
  }
  db.execute("INSERT INTO Settings (Version, Label) VALUES (?, ?)", {dao::Value(1), dao::Value("settings")});
  db.commitTrans();
  db.execute("DELETE FROM Clients WHERE ID % 97 = 0");
  db.close();
  ws.close();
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

double seconds(const std::function<void()>& step) {
  const Clock::time_point start = Clock::now();
  step();
  return bench_support::since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const bool given = argc > 1;
  fs::path folder = given ? fs::path(argv[1]) : fs::temp_directory_path() / ("repair-bench-" + std::to_string(::getpid()));
  const int clients = argc > 2 ? std::atoi(argv[2]) : 2850;
  fs::create_directories(folder);
  const std::string sound = (folder / "Sound.mdb").string();
  fs::remove(sound);
  build(sound, clients);
  const std::string clean = readAll(sound);
  const std::size_t ps = be(clean, 16, 2);
  auto at = [&](std::size_t n) { return (n - 1) * ps; };

  // The interior page of the clients on the right-most path whose children are leaves.
  std::size_t parent = rootOf(sound, "Clients");
  while (clean[at(be(clean, at(parent) + 8, 4))] == 0x05) parent = be(clean, at(parent) + 8, 4);
  const std::size_t leaf = be(clean, at(parent) + be(clean, at(parent) + 12, 2), 4);

  double check = seconds([&] {
    sqlite3* db = nullptr;
    sqlite3_open_v2(sound.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_exec(db, "PRAGMA integrity_check", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  });
  std::printf("database: %d clients, %.1f MB\nintegrity check of the sound file: %.3f s\n", clients,
              static_cast<double>(clean.size()) / 1e6, check);

  struct Damage {
    const char* what;
    std::function<void(std::string&)> apply;
  };
  const std::vector<Damage> damages = {
      {"a leaf's cell count raised", [&](std::string& b) { put(b, at(leaf) + 3, be(b, at(leaf) + 3, 2) + 40, 2); }},
      {"a leaf's cells followed by garbage and a broken cell",
       [&](std::string& b) {
         std::size_t cells = be(b, at(leaf) + 3, 2);
         put(b, at(leaf) + 3, cells + 2, 2);
         put(b, at(leaf) + 8 + 2 * cells, 0, 2);        // the page's header read as a cell of row id 0
         put(b, at(leaf) + 10 + 2 * cells, ps - 1, 2);  // a cell past the page's end
       }},
      {"a leaf's cell pointer set to 0", [&](std::string& b) { put(b, at(leaf) + 8, 0, 2); }},
      {"an interior page's right child pointed at another leaf", [&](std::string& b) { put(b, at(parent) + 8, leaf, 4); }},
      {"the file cut short by 1,676 bytes", [&](std::string& b) { b.resize(b.size() - 1676); }},
      {"a table's type word changed",
       [&](std::string& b) {
         std::size_t w = b.find("tableClientsClients");
         if (w != std::string::npos) b[w + 4] = 'M';
       }},
  };
  auto& ws = dao::Workspace::defaultWorkspace();
  for (const auto& d : damages) {
    std::string bytes = clean;
    d.apply(bytes);
    const std::string path = (folder / "Damaged.mdb").string();
    writeAll(path, bytes);
    dao::RepairReport report;
    std::string failure;
    double took = seconds([&] {
      try {
        report = ws.repair(path, {});
      } catch (const dao::Error& e) {
        failure = e.what();
      }
    });
    ws.close();
    std::printf("%-58s repair %.3f s", d.what, took);
    if (!failure.empty()) std::printf("  failed: %s", failure.c_str());
    for (const auto& t : report.tables)
      std::printf("  %s %lld/%lld", t.table.c_str(), static_cast<long long>(t.recovered), static_cast<long long>(t.before));
    std::printf("\n");
    for (auto& e : fs::directory_iterator(folder))
      if (e.path().filename().string().rfind("Damaged.mdb", 0) == 0) fs::remove(e.path());
  }
  if (!given) fs::remove_all(folder);
  return 0;
}
