// A start killed at a system call of its repair of a damaged master, or of its write of a
// path file, and what an office does next: start again, let the main program write the
// master first, or copy the folder and start in the copy.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/path_files.h"
#include "common/sys_admin_form.h"
#include "dao/dao.h"
#include "dao/own_names.h"
#include "shell/startup.h"
#include "support/built_once.h"
#include "support/killed_at_call.h"
#include "support/temp_dir.h"
#include "ui/scripted_host.h"
#include "first_start.h"

namespace {

namespace fs = std::filesystem;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void writeAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Runs `sql` through plain SQLite, as the suite's main program writes: whether it committed,
// and the first value of its answer.
bool plainSql(const std::string& path, const std::string& sql, std::string* answer = nullptr) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
  auto first = [](void* out, int n, char** values, char**) {
    if (out && n > 0 && values[0]) *static_cast<std::string*>(out) = values[0];
    return 0;
  };
  ok = ok && sqlite3_exec(db, sql.c_str(), first, answer, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

std::set<long> clientsIn(const std::string& path) {
  std::set<long> found;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT DCLNO FROM Qarn2027", -1, &st, nullptr) == SQLITE_OK)
      while (sqlite3_step(st) == SQLITE_ROW) found.insert(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return found;
}

// The names of a folder that carry one of the marks this program gives its own files.
std::vector<std::string> ownNamesIn(const std::string& folder) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.find(".sysadmin") != std::string::npos) found.push_back(name);
  }
  return found;
}

std::vector<std::string> keptIn(const std::string& folder) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().find(".damaged-") != std::string::npos) found.push_back(e.path().string());
  return found;
}

using shell_testing::LoggingHost;

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

class KilledStartTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    templateDir_ = shell_testing::FirstStartInstallation();
  }
  void TearDown() override { dao::Workspace::defaultWorkspace().close(); }

  // The installation in `folder`, its path files naming the databases there.
  void install(const std::string& folder) {
    fs::create_directories(folder);
    for (auto& entry : fs::directory_iterator(templateDir_))
      if (entry.path().extension() == ".mdb" || entry.path().extension() == ".Mdb")
        fs::copy_file(entry.path(), folder + "/" + entry.path().filename().string());
    common::writePathFile(folder + "/DBSysPath.txt", {folder + "/SysAdmin2027.mdb"});
    common::writePathFile(folder + "/DBMPath.Txt", {folder + "/Qarn2027Lan.mdb", folder + "/QarnTrust2027Lan.Mdb",
                                                    folder + "/QarnCompany2027Lan.Mdb"});
  }

  // A start in `folder`, its messages recorded in `host`.
  void start(const std::string& folder, ui::ScriptedHost& host) {
    common::SysAdminForm form(host, folder);
    shell::InstallShellHandlers(form);
    shell::StartupSequence(form);
    dao::Workspace::defaultWorkspace().close();
  }

  static fs::path templateDir_;
  testing_support::TempDir dir;
};

fs::path KilledStartTest::templateDir_;

// A personal master of 300 clients whose page of HeadFoot is overwritten, the damage noted
// as the program notes what it meets: the next start rebuilds it, every client recovered.
void damageMaster(const std::string& personal) {
  ASSERT_TRUE(plainSql(personal, "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
                                 "INSERT INTO Qarn2027 (DCLNO, UserName, Surname) SELECT i, 'anna', 'Client ' || i FROM n; "
                                 "COMMIT"));
  std::string root;
  ASSERT_TRUE(plainSql(personal, "SELECT rootpage FROM sqlite_master WHERE name = 'HeadFoot'", &root));
  std::string bytes = readAll(personal);
  const std::size_t pageSize = (static_cast<unsigned char>(bytes[16]) << 8) | static_cast<unsigned char>(bytes[17]);
  const std::size_t page = std::stoul(root);
  for (std::size_t k = 0; k < pageSize; ++k) bytes[(page - 1) * pageSize + k] = static_cast<char>((k * 37 + 5) % 256);
  writeAll(personal, bytes);
  {
    auto db = dao::Workspace::defaultWorkspace().openDatabase(personal);
    EXPECT_THROW(db.openRecordset("SELECT * FROM HeadFoot", dao::RecordsetType::Snapshot), dao::Error);
    db.close();
  }
  dao::Workspace::defaultWorkspace().close();
  ASSERT_TRUE(dao::damageNoted(personal));
}

// A start killed at each call of its repair's flow (each copy, creation, write, forcing to
// disk, link, rename and removal; with hard links and without), then each thing an office
// does next: start again; have the main program add a client through plain SQLite, then
// start; or copy the folder with `cp -r` and start in the copy. After that start, one invariant: the master is whole and
// holds every client of the original and the one the main program was told it committed,
// and no other; beside it lies nothing of the program's own making but the kept originals,
// each holding a damaged original of its own (no two files alike) and named by a message of
// the killed start or that start.
TEST_F(KilledStartTest, ARepairKilledAtAnyCallEndsWholeWhateverTheOfficeDoesNext) {
  const std::string folder = dir.file("office"), snapshot = dir.file("killed");
  const std::string master = folder + "/Qarn2027Lan.mdb";
  install(dir.file("made"));
  damageMaster(dir.file("made/Qarn2027Lan.mdb"));
  if (HasFatalFailure()) return;
  std::set<long> original;
  for (long n = 1; n <= 300; ++n) original.insert(n);
  constexpr long kAdded = 9001;

  struct Next {
    const char* what;
    std::function<bool()> before;  // whether a client was committed by the main program
  };
  const std::vector<Next> nexts = {
      {"start again", [&] {
         EXPECT_TRUE(run("cp -a '" + snapshot + "' '" + folder + "'"));
         return false;
       }},
      {"the main program adds a client, then a start",
       [&] {
         EXPECT_TRUE(run("cp -a '" + snapshot + "' '" + folder + "'"));
         return plainSql(master, "INSERT INTO Qarn2027 (DCLNO, UserName) VALUES (" + std::to_string(kAdded) + ", 'main')");
       }},
      {"the folder copied with cp -r, then a start in the copy",
       [&] {
         EXPECT_TRUE(run("cp -r '" + snapshot + "' '" + folder + "'"));
         return false;
       }},
  };

  const std::string saidBefore = dir.file("said");
  // The office's folder made anew from the installation with the damaged master.
  const auto makeOffice = [&] {
    fs::remove_all(folder);
    fs::remove_all(snapshot);
    fs::remove(saidBefore);
    EXPECT_TRUE(run("cp -a '" + dir.file("made") + "' '" + folder + "'"));
    common::writePathFile(folder + "/DBSysPath.txt", {folder + "/SysAdmin2027.mdb"});
    common::writePathFile(folder + "/DBMPath.Txt", {master, folder + "/QarnTrust2027Lan.Mdb", folder + "/QarnCompany2027Lan.Mdb"});
  };
  const auto startInChild = [&] {
    LoggingHost host(saidBefore);
    start(folder, host);
  };
  // Which of the start's calls of each kind are its repair's: from the first that names a
  // file the repair makes beside the master to the last.
  const std::vector<std::string> calls = {"openat", "write", "pwrite64", "fsync", "fdatasync", "link", "rename", "unlink"};
  std::map<std::string, std::pair<int, int>> ofRepair;
  {
    makeOffice();
    std::string all;
    for (const std::string& c : calls) all += (all.empty() ? "" : ",") + c;
    const auto made = testing_support::CallsMade(all, startInChild);
    if (!made) GTEST_SKIP() << "strace cannot be run here";
    std::size_t first = made->size(), last = 0;
    for (std::size_t i = 0; i < made->size(); ++i)
      if ((*made)[i].find("Qarn2027Lan.mdb.sysadmin") != std::string::npos ||
          (*made)[i].find("Qarn2027Lan.mdb.damaged-") != std::string::npos) {
        first = std::min(first, i);
        last = i;
      }
    ASSERT_LT(first, made->size()) << "the start repaired nothing";
    std::map<std::string, int> seen;
    for (std::size_t i = 0; i < made->size() && i <= last + 2; ++i)
      for (const std::string& c : calls)
        if ((*made)[i].rfind(c + "(", 0) == 0) {
          const int n = ++seen[c];
          if (i + 2 >= first && !ofRepair.count(c)) ofRepair[c] = {n, n};
          if (ofRepair.count(c)) ofRepair[c].second = n;
        }
  }

  int kills = 0;
  // On a file system with hard links, and on one without (each link refused), where the
  // original is moved aside: there the calls near the renames.
  for (const bool links : {true, false})
  for (const auto& [call, range] : ofRepair) {
    if (!links && call != "rename" && call != "unlink") continue;
    // Each of a call's points where it comes a few times; where it comes often (a write of
    // a page), points spread over the whole flow.
    const int lastPoint = range.second + (links ? 0 : 2);
    const int count = lastPoint - range.first + 1, step = std::max(1, count / 3);
    for (int n = range.first; n <= lastPoint; n = n + step > lastPoint && n != lastPoint ? lastPoint : n + step) {
      makeOffice();
      const std::optional<bool> killed = testing_support::KilledAtCall(call, n, startInChild, links ? "" : "link");
      if (!killed) GTEST_SKIP() << "strace cannot be run here";
      if (!*killed) continue;
      ++kills;
      ASSERT_TRUE(run("mv '" + folder + "' '" + snapshot + "'"));
      for (const Next& next : nexts) {
        SCOPED_TRACE(std::string(links ? "" : "no links, ") + call + " " + std::to_string(n) + ", " + next.what);
        fs::remove_all(folder);
        const bool added = next.before();
        ui::ScriptedHost host;
        start(folder, host);

        std::string check;
        ASSERT_TRUE(plainSql(master, "PRAGMA quick_check", &check)) << "the master cannot be read";
        EXPECT_EQ(check, "ok");
        std::set<long> expected = original;
        if (added) expected.insert(kAdded);
        EXPECT_EQ(clientsIn(master), expected);
        EXPECT_EQ(ownNamesIn(folder), std::vector<std::string>{}) << "a file of the program's own making was left";
        std::string said = readAll(saidBefore);
        for (const auto& m : host.messages()) said += m.title + ": " + m.text + "\n";
        std::set<std::string> held = {readAll(master)};
        for (const std::string& kept : keptIn(folder)) {
          EXPECT_TRUE(held.insert(readAll(kept)).second) << kept << " holds what another file of the folder holds";
          EXPECT_NE(said.find(kept), std::string::npos) << kept << " is named by no message of the killed start or the next:\n" << said;
          std::string holds;
          EXPECT_FALSE(plainSql(kept, "SELECT count(*) FROM HeadFoot", &holds)) << kept << " is not the damaged original";
        }
      }
      fs::remove_all(folder);
    }
  }
  EXPECT_GT(kills, 20);
}

// A write of the path file killed at each of its calls, then the next write of it or the
// next start: the path file is the former one or the new one, whole; the hidden temporary
// file a kill left is gone, while a link of that name (not followed) and another account's
// file of that name stay as they were.
TEST_F(KilledStartTest, APathFileWriteKilledAtAnyCallIsTidiedByTheNextWriteOrStart) {
  const std::string folder = dir.file("office");
  install(folder);
  const std::string pathFile = folder + "/DBMPath.Txt";
  const std::vector<std::string> paths = {folder + "/Qarn2027Lan.mdb", folder + "/QarnTrust2027Lan.Mdb",
                                          folder + "/QarnCompany2027Lan.Mdb"};
  // The same paths, unquoted as an earlier version wrote them: the former file.
  const std::string former = paths[0] + "," + paths[1] + "," + paths[2] + "\r\n";
  ASSERT_TRUE(common::writePathFile(pathFile, paths));
  const std::string written = readAll(pathFile);
  ASSERT_NE(former, written);
  const std::string victim = dir.file("victim"), link = folder + "/.DBMPath.Txt" + dao::kOwnNameMark + "l1nk3d",
                    others = folder + "/.DBMPath.Txt" + dao::kOwnNameMark + "0th3rs";
  writeAll(victim, "not the program's");
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  const bool asRoot = ::geteuid() == 0;
  if (asRoot) {
    writeAll(others, "another account's");
    ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
  }
  const auto leftByUs = [&] {
    std::vector<std::string> left;
    for (const std::string& name : ownNamesIn(folder))
      if (dao::isOwnPlainFile(folder + "/" + name)) left.push_back(name);
    return left;
  };

  struct Next {
    const char* what;
    std::function<void()> act;
  };
  const std::vector<Next> nexts = {
      {"the next write", [&] { EXPECT_TRUE(common::writePathFile(pathFile, paths)); }},
      {"the next start",
       [&] {
         ui::ScriptedHost host;
         start(folder, host);
         for (const auto& m : host.messages()) ADD_FAILURE() << m.title << ": " << m.text;
       }},
  };
  int kills = 0;
  for (const char* call : {"openat", "write", "fsync", "rename"})
    for (const Next& next : nexts)
      for (int n = 1;; ++n) {
        SCOPED_TRACE(std::string(call) + " " + std::to_string(n) + ", " + next.what);
        writeAll(pathFile, former);
        const std::optional<bool> killed =
            testing_support::KilledAtCall(call, n, [&] { common::writePathFile(pathFile, paths); });
        if (!killed) GTEST_SKIP() << "strace cannot be run here";
        if (!*killed) break;
        ++kills;
        const std::string now = readAll(pathFile);
        EXPECT_TRUE(now == former || now == written) << "the path file was cut: " << now;
        next.act();
        EXPECT_TRUE(readAll(pathFile) == former || readAll(pathFile) == written);
        EXPECT_EQ(leftByUs(), std::vector<std::string>{}) << "the temporary file of the killed write was left";
        EXPECT_EQ(readAll(victim), "not the program's");
        struct stat sb {};
        EXPECT_TRUE(::lstat(link.c_str(), &sb) == 0 && S_ISLNK(sb.st_mode)) << "the planted link was removed";
        if (asRoot) EXPECT_EQ(readAll(others), "another account's");
      }
  EXPECT_GE(kills, 6);
}

}  // namespace
