// The start's own writes (a first start's creation of the databases, the upgrade of
// databases of an older version, the header and footer row a master lacks), each with a
// system call failing at each point around each of its commits, as `strace -e
// inject=CALL:error=EIO:when=N` makes it. One invariant holds after every such start: what
// it said of each database is what the file holds; no database has a second settings row;
// a start that loaded leaves a whole personal master; and the next start keeps every
// promise the messages made.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/message_path.h"
#include "common/path_files.h"
#include "common/settings.h"
#include "common/sys_admin_form.h"
#include "dao/dao.h"
#include "shell/startup.h"
#include "support/killed_at_call.h"
#include "support/temp_dir.h"
#include "ui/scripted_host.h"
#include "first_start.h"

namespace {

namespace fs = std::filesystem;

dao::Workspace& ws() { return dao::Workspace::defaultWorkspace(); }

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const char* const kPersonal = "Qarn2027Lan.mdb";
const char* const kTrust = "QarnTrust2027Lan.Mdb";
const char* const kCompany = "QarnCompany2027Lan.Mdb";
const char* const kSystem = "SysAdmin2027.mdb";

// What a database holds of what the start writes: its version (the first settings row's,
// or the file's own number for the trust and company masters), its settings rows and,
// for the personal master, its header and footer rows. Nothing when it is not there.
struct Held {
  int version = 0;
  long settingsRows = 0;
  long headFootRows = 0;
};

std::optional<Held> heldIn(const std::string& path, const char* name) {
  if (!fs::exists(path)) return std::nullopt;
  const bool system = std::string(name) == kSystem;
  dao::Database db = ws().openDatabase(path, {dao::OpenMode::Shared, system ? common::passwordConnect() : ""});
  Held held;
  if (std::string(name) == kTrust || std::string(name) == kCompany) {
    held.version = db.userVersion();
  } else {
    dao::Recordset rs = db.openRecordset("SELECT UpDateDB FROM DefInvOpt", dao::RecordsetType::Snapshot);
    if (!rs.eof()) held.version = static_cast<int>(rs.field(0).toLong());
    held.settingsRows =
        db.openRecordset("SELECT count(*) FROM DefInvOpt", dao::RecordsetType::Snapshot).field(0).toLong();
    if (!system)
      held.headFootRows =
          db.openRecordset("SELECT count(*) FROM HeadFoot", dao::RecordsetType::Snapshot).field(0).toLong();
  }
  db.close();
  ws().close();
  return held;
}

void start(const std::string& folder, ui::ScriptedHost& host, const std::string& loadedMark = {}) {
  common::SysAdminForm form(host, folder);
  shell::InstallShellHandlers(form);
  shell::StartupSequence(form);
  ws().close();
  if (!loadedMark.empty() && form.ImportKind == common::PrevYearImport::Personal) std::ofstream(loadedMark) << "loaded";
}

class StartWritesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { templateDir_ = shell_testing::FirstStartInstallation(); }
  void TearDown() override { ws().close(); }

  // The installation a first start made, its path files naming its own folder.
  static void install(const std::string& folder) {
    fs::create_directories(folder);
    for (const char* name : {kPersonal, kTrust, kCompany, kSystem})
      fs::copy_file(templateDir_ / name, folder + "/" + name);
    common::writePathFile(folder + "/DBSysPath.txt", {folder + "/" + kSystem});
    common::writePathFile(folder + "/DBMPath.Txt",
                          {folder + "/" + kPersonal, folder + "/" + kTrust, folder + "/" + kCompany});
  }

  static fs::path templateDir_;
  testing_support::TempDir dir;
};

fs::path StartWritesTest::templateDir_;

void execute(const std::string& path, const std::string& sql, const std::string& connect = "") {
  dao::Database db = ws().openDatabase(path, {dao::OpenMode::Shared, connect});
  db.execute(sql);
  db.close();
  ws().close();
}

TEST_F(StartWritesTest, EveryWriteOfTheStartWithACallFailingAroundItsCommitsTellsWhatTheFileHolds) {
  struct Step {
    const char* name;
    std::function<void(const std::string& folder)> make;
  };
  const std::vector<Step> steps = {
      {"a first start", [](const std::string& folder) { fs::create_directories(folder); }},
      {"an upgrade of every database from version 0, the header and footer row gone",
       [](const std::string& folder) {
         install(folder);
         execute(folder + "/" + kPersonal, "UPDATE DefInvOpt SET UpDateDB = 0");
         execute(folder + "/" + kPersonal, "DELETE FROM HeadFoot");
         execute(folder + "/" + kSystem, "UPDATE DefInvOpt SET UpDateDB = 0", common::passwordConnect());
         for (const char* name : {kTrust, kCompany}) {
           dao::Database db = ws().openDatabase(folder + "/" + name);
           db.setUserVersion(0);
           db.close();
           ws().close();
         }
       }},
      {"a master up to date without its header and footer row",
       [](const std::string& folder) {
         install(folder);
         execute(folder + "/" + kPersonal, "DELETE FROM HeadFoot");
       }},
  };
  const std::string folder = dir.file("office"), said = dir.file("said"), loaded = dir.file("loaded");
  const auto startInChild = [&] {
    shell_testing::LoggingHost host(said);
    start(folder, host, loaded);
  };
  const std::vector<std::string> calls = {"openat", "unlink", "link", "fcntl", "fsync", "fdatasync"};
  std::string traced;
  for (const std::string& c : calls) traced += (traced.empty() ? "" : ",") + c;

  int runs = 0;
  for (const Step& step : steps) {
    // The points: each commit of a database of the start (the removal of its journal) and
    // the forcing to disk before it, the lock calls after it, and each naming of a file
    // made under its temporary name (its open, its link).
    fs::remove_all(folder);
    step.make(folder);
    const auto made = testing_support::CallsMade(traced, startInChild);
    if (!made) GTEST_SKIP() << "strace cannot be run here";
    std::set<std::pair<std::string, int>> points;
    std::map<std::string, int> seen;
    std::vector<std::pair<std::string, int>> numbered;
    for (const std::string& line : *made) {
      std::pair<std::string, int> number{"", 0};
      for (const std::string& c : calls)
        if (line.rfind(c + "(", 0) == 0) {
          number = {c, ++seen[c]};
          break;
        }
      numbered.push_back(number);
    }
    for (std::size_t i = 0; i < made->size(); ++i) {
      const std::string& line = (*made)[i];
      const bool ours = line.find(folder) != std::string::npos;
      const bool commit = ours && line.rfind("unlink(", 0) == 0 && line.find("-journal\"") != std::string::npos;
      const bool creating = ours && line.find(".creating\"") != std::string::npos &&
                            (line.rfind("openat(", 0) == 0 || line.rfind("link(", 0) == 0);
      if (creating) points.insert(numbered[i]);
      if (!commit) continue;
      points.insert(numbered[i]);
      for (std::size_t k = i; k-- > 0 && i - k <= 6;)
        if (numbered[k].first == "fsync" || numbered[k].first == "fdatasync") {
          points.insert(numbered[k]);
          break;
        }
      int locks = 0;
      for (std::size_t k = i + 1; k < made->size() && locks < 3; ++k)
        if (numbered[k].first == "fcntl") points.insert(numbered[k]), ++locks;
    }
    ASSERT_GT(points.size(), 4u) << step.name << ": no commit of the start was found";

    for (const auto& [call, n] : points) {
      SCOPED_TRACE(std::string(step.name) + ", " + call + " " + std::to_string(n) + " failing");
      fs::remove_all(folder);
      fs::remove(said);
      fs::remove(loaded);
      step.make(folder);
      const std::optional<int> status = testing_support::StatusWithCallFailingAt(call, n, "EIO", startInChild);
      if (!status) GTEST_SKIP() << "strace cannot be run here";
      ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "the start did not end by itself";
      ++runs;
      const std::string text = readAll(said);
      const bool startLoaded = fs::exists(loaded);

      std::map<std::string, std::optional<Held>> held;
      for (const char* name : {kPersonal, kTrust, kCompany, kSystem}) held[name] = heldIn(folder + "/" + name, name);
      for (const auto& [name, h] : held) {
        SCOPED_TRACE(name);
        const std::string shown = common::PathForMessage(folder + "/" + name), db = "The database " + shown;
        const auto says = [&](const std::string& what) { return text.find(db + what) != std::string::npos; };
        if (h) {
          EXPECT_LE(h->settingsRows, 1) << "a second settings row";
          if (says(" could not be brought up to date.\r\nIts version was left as it was")) {
            EXPECT_LT(h->version, 1) << text;
          }
          if (says(" could not be brought up to date.\r\nIts version was set back")) {
            EXPECT_EQ(h->version, 0) << text;
          }
          if (says(" has been brought up to date")) {
            EXPECT_EQ(h->version, 1) << text;
          }
        }
        if (says(" could not be made")) {
          EXPECT_FALSE(h) << text;
        }
        if (std::string(name) == kPersonal && h) {
          // A start that loaded and said nothing of the personal master left it whole.
          if (startLoaded && text.find(shown) == std::string::npos) {
            EXPECT_EQ(h->settingsRows, 1) << "a start that loaded left the personal master without its settings row";
            EXPECT_EQ(h->headFootRows, 1) << "a start that loaded left the personal master without its header and footer";
          }
          if (text.find("The blank header and footer row has been added to " + shown) != std::string::npos) {
            EXPECT_EQ(h->headFootRows, 1) << text;
          }
          if (text.find("The blank header and footer row could not be added to " + shown) != std::string::npos) {
            EXPECT_EQ(h->headFootRows, 0) << text;
          }
        }
      }
      if (!held[kPersonal]) {
        // A personal master that could not be made is said so, and nothing is promised of it.
        EXPECT_NE(text.find("The database " + common::PathForMessage(folder + "/" + kPersonal) + " could not be made"),
                  std::string::npos)
            << text;
        continue;
      }

      // The next start keeps what the messages promised: every database whole and up to
      // date, and nothing more to say.
      ui::ScriptedHost next;
      start(folder, next);
      for (const auto& m : next.messages()) ADD_FAILURE() << "the next start said: " << m.title << ": " << m.text;
      for (const char* name : {kPersonal, kTrust, kCompany, kSystem}) {
        SCOPED_TRACE(std::string("after the next start, ") + name);
        const std::optional<Held> h = heldIn(folder + "/" + name, name);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->version, 1);
        if (std::string(name) != kTrust && std::string(name) != kCompany) {
          EXPECT_EQ(h->settingsRows, 1);
        }
        if (std::string(name) == kPersonal) {
          EXPECT_EQ(h->headFootRows, 1);
        }
      }
    }
  }
  EXPECT_GT(runs, 20);
  std::cout << runs << " starts with a call failing\n";
}

}  // namespace
