// A backup or restore stopped at any moment while it puts the four files in place, and
// the next run in that folder: the folder then holds one whole set, the old one or the
// new one, the program says which, and nothing the stopped run made is left behind.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <functional>

#include "backup/manifest.h"
#include "backup/set_swap.h"
#include "backup_testing.h"
#include "common/folder_lock.h"
#include "common/job_record.h"
#include "dao/own_names.h"
#include "support/message_text.h"
#include "support/in_child.h"
#include "support/killed_at_call.h"
#include "support/read_only_folder.h"

namespace backup_testing {
namespace {

using namespace backup;

const Contents kOld = {"personal 1", "trust 10", "company 20", "users ANNE"};
const Contents kNew = {"personal 1,2", "trust 10,11", "company 20,21", "users ANNE,BEN"};


// A copier that ends the process (as a kill does) before the copy it is told to.
class KillingCopier : public common::FileCopier {
 public:
  explicit KillingCopier(int killAt) : killAt_(killAt) {}
  common::FileResult copy(const std::string& source, const std::string& target) override {
    if (++calls_ == killAt_) ::kill(::getpid(), SIGKILL);
    return real_.copy(source, target);
  }

 private:
  int killAt_;
  int calls_ = 0;
  common::DatabaseCopier real_{common::passwordConnect()};
};

// Where the run is stopped: at a step of the swap, or before a copy (counted from 1).
struct Stop {
  std::string step;
  int beforeCopy = 0;
  bool loseStagedTrust = false;  // the trust's checked copy is gone when the next run comes
  bool expectNew;                // the set the next run leaves
};

const std::vector<Stop> kStops = {
    {"", 3, false, false},
    {"recorded", 0, false, true},
    {"kept 0", 0, false, true},
    {"placed 0", 0, false, true},
    {"kept 1", 0, false, true},
    {"placed 1", 0, false, true},
    {"kept 2", 0, false, true},
    {"placed 2", 0, false, true},
    {"kept 3", 0, false, true},
    {"placed 3", 0, false, true},
    {"formers removed", 0, false, true},
    // A copy that the record names has gone: the swap cannot be finished and is undone.
    {"placed 0", 0, true, false},
    {"kept 1", 0, true, false},
};

class InterruptedSwapTest : public BackupTest {
 protected:
  // Runs `run` in a child process that is killed at the stop; true when it was killed.
  bool killedAt(const Stop& stop, const std::function<void()>& run) {
    std::optional<int> ended = testing_support::RunInChild([&] {
      KillingCopier killing(stop.beforeCopy);
      backup::InstallBackupHandlers(*form, killing);
      setSwapCheckpoint([&](const std::string& step) {
        if (step == stop.step) ::kill(::getpid(), SIGKILL);
      });
      run();
      return 0;
    });
    return !ended.has_value();
  }

  // Removes the staged copy of the trust master that the record in the folder names.
  void loseStagedTrust(const std::string& folder) {
    std::ifstream record(folder + "/" + kSwapRecordName);
    std::string line, previous;
    while (std::getline(record, line)) {
      if (previous == "QarnTrust2027Lan.Mdb") {
        ASSERT_TRUE(fs::remove(folder + "/" + line)) << line;
        return;
      }
      previous = line;
    }
    FAIL() << "the record names no trust master";
  }

  void stopEachStepThenEachEvent(bool restoring);

  std::string said(bool expectNew, const std::string& folder) const {
    return lines({kSwapInterrupted, folder, expectNew ? kSwapFinished : kSwapUndone});
  }
};

TEST_F(InterruptedSwapTest, ARestoreStoppedAnywhereIsMadeWholeByTheNextStart) {
  // The backup holds the first state; the masters move on to the second.
  backUpTo(backups);
  addClients(masters, 2, 11, 21, "BEN");
  const Contents masterState = contents(masterFiles());
  ASSERT_EQ(masterState, kNew);
  const auto before = bytes(masterFiles());
  const std::string saved = dir.file("masters as they were");
  fs::copy(masters, saved);

  for (const Stop& stop : kStops) {
    SCOPED_TRACE(stop.step + " " + std::to_string(stop.beforeCopy) + (stop.loseStagedTrust ? " lost" : ""));
    fs::remove_all(masters);
    fs::copy(saved, masters);
    ASSERT_TRUE(killedAt(stop, [&] { restoreFrom(backups + "/Qarn2027Lan.Mdb"); }));
    if (stop.loseStagedTrust) loseStagedTrust(masters);

    host.clearRecord();
    TidyMastersFolder(*form);

    // Restoring puts the backup (the first state) in: new here is the backup's set.
    EXPECT_EQ(contents(masterFiles()), stop.expectNew ? kOld : kNew);
    if (!stop.expectNew) {
      EXPECT_EQ(bytes(masterFiles()), before);
    }
    if (stop.step.empty()) {
      EXPECT_TRUE(host.messages().empty()) << "nothing was replaced";
    } else {
      ASSERT_EQ(host.messages().size(), 1u);
      EXPECT_EQ(host.messages()[0].text, said(stop.expectNew, masters));
      EXPECT_EQ(host.messages()[0].title, kSwapTitle);
    }
    EXPECT_EQ(namesIn(masters), kMasterNames) << "no copy, former file or record is left";
  }
}

// A user of the main program may write to a master that a stopped restore had already
// replaced before the next start: that master still counts as replaced, and the swap is
// finished, with the user's row.
TEST_F(InterruptedSwapTest, AReplacedMasterWrittenToBeforeTheNextStartKeepsTheSwapFinishing) {
  backUpTo(backups);
  addClients(masters, 2, 11, 21, "BEN");
  for (const char* step : {"placed 0", "placed 1", "placed 2"}) {
    SCOPED_TRACE(step);
    ASSERT_TRUE(killedAt({step, 0, false, true}, [&] { restoreFrom(backups + "/Qarn2027Lan.Mdb"); }));
    {
      dao::Database db = dao::Workspace::defaultWorkspace().openDatabase(personal());
      db.execute("INSERT INTO Qarn2027 (DCLNO) VALUES (9)");
      db.close();
    }
    host.clearRecord();
    TidyMastersFolder(*form);
    EXPECT_EQ(contents(masterFiles()), (Contents{"personal 1,9", "trust 10", "company 20", "users ANNE"}));
    ASSERT_EQ(host.messages().size(), 1u);
    EXPECT_EQ(host.messages()[0].text, said(true, masters));
    EXPECT_EQ(namesIn(masters), kMasterNames);
    // The next case starts from the masters as the backup left them, with its own row.
    dao::Database db = dao::Workspace::defaultWorkspace().openDatabase(personal());
    db.execute("DELETE FROM Qarn2027 WHERE DCLNO = 9");
    db.close();
    dao::Workspace::defaultWorkspace().close();
  }
}

TEST_F(InterruptedSwapTest, ABackupStoppedAnywhereIsMadeWholeByTheNextBackupIntoItsFolder) {
  backUpTo(backups);
  addClients(masters, 2, 11, 21, "BEN");
  const std::string saved = dir.file("backup as it was");
  fs::copy(backups, saved);

  for (const Stop& stop : kStops) {
    SCOPED_TRACE(stop.step + " " + std::to_string(stop.beforeCopy) + (stop.loseStagedTrust ? " lost" : ""));
    fs::remove_all(backups);
    fs::copy(saved, backups);
    ASSERT_TRUE(killedAt(stop, [&] {
      host.queueSaveFile(backups + "/Qarn2027Lan.Mdb");
      form->cmdBackUp.click();
    }));
    if (stop.loseStagedTrust) loseStagedTrust(backups);

    // The next backup into the folder puts the stopped one right first; its own first
    // copy fails here, so that the folder shows what the tidy-up left.
    host.clearRecord();
    copier->calls = 0;
    copier->failAt = {{1, dao::err::NotADatabase}};
    host.queueSaveFile(backups + "/Qarn2027Lan.Mdb");
    form->cmdBackUp.click();

    EXPECT_EQ(contents(backupFiles(backups)), stop.expectNew ? kNew : kOld);
    std::vector<std::string> expected;
    if (!stop.step.empty()) expected.push_back(said(stop.expectNew, backups));
    expected.push_back(lines({kBackupFailed, "Qarn2027Lan.Mdb: not a database, or damaged (3343)", kBackupLeftAsItWas}));
    std::vector<std::string> shown;
    for (const auto& m : host.messages()) shown.push_back(m.text);
    EXPECT_EQ(shown, expected);
    EXPECT_EQ(namesIn(backups), kBackupNames) << "no copy, former file or record is left";
  }
}


// A backup the program's end cut short, at each point from its copies to its swap: the next
// start tells it, naming the backup folder, and puts that folder right as the next backup
// there would (a swap finished or undone, the partial copies removed), so that the folder
// holds one whole set and nothing the stopped run made.
TEST_F(InterruptedSwapTest, ABackupStoppedAnywhereIsToldAndTidiedByTheNextStart) {
  backUpTo(backups);
  addClients(masters, 2, 11, 21, "BEN");
  const std::string saved = dir.file("backup as it was");
  fs::copy(backups, saved);
  const std::string removed =
      "The partial copies it had made there have been removed; the backup the folder held before, if any, is as it was.";
  for (const Stop& stop : kStops) {
    SCOPED_TRACE(stop.step + " " + std::to_string(stop.beforeCopy) + (stop.loseStagedTrust ? " lost" : ""));
    fs::remove_all(backups);
    fs::copy(saved, backups);
    ASSERT_TRUE(killedAt(stop, [&] {
      host.queueSaveFile(backups + "/Qarn2027Lan.Mdb");
      form->cmdBackUp.click();
    }));
    if (stop.loseStagedTrust) loseStagedTrust(backups);
    if (stop.step.empty()) ASSERT_FALSE(hiddenIn(backups).empty()) << "the copies made before the kill are there";

    host.clearRecord();
    common::TellStoppedJob(*form, [this](common::RecordedJob job, const std::string& place) {
      return backup::TidyStoppedRun(*form, job, place);
    });
    ASSERT_EQ(host.messages().size(), 1u);
    EXPECT_EQ(host.messages()[0].title, "Job stopped");
    EXPECT_EQ(host.messages()[0].text,
              lines({"The program ended before the backup of the databases into " + backups + " had ended.",
                     stop.step.empty() ? removed : stop.expectNew ? kSwapFinished : kSwapUndone,
                     "Run \"BackUp Databases\" again to make the backup."}));
    EXPECT_EQ(contents(backupFiles(backups)), stop.expectNew ? kNew : kOld);
    EXPECT_EQ(namesIn(backups), kBackupNames) << "no copy, former file or record is left";
    EXPECT_FALSE(fs::exists(programFolder + "/" + common::kJobRecordFile));
  }
}

// A restore the program's end cut short before its swap: the next start removes its copies
// from the masters' folder, as ever, and tells the cut; the databases are as they were.
TEST_F(InterruptedSwapTest, ARestoreStoppedBeforeItsSwapIsToldByTheNextStart) {
  backUpTo(backups);
  addClients(masters, 2, 11, 21, "BEN");
  const auto before = bytes(masterFiles());
  ASSERT_TRUE(killedAt(Stop{"", 3, false, false}, [&] { restoreFrom(backups + "/Qarn2027Lan.Mdb"); }));
  ASSERT_FALSE(hiddenIn(masters).empty()) << "the copies made before the kill are there";

  host.clearRecord();
  ASSERT_TRUE(TidyMastersFolder(*form));
  common::TellStoppedJob(*form, [this](common::RecordedJob job, const std::string& place) {
    return backup::TidyStoppedRun(*form, job, place);
  });
  ASSERT_EQ(host.messages().size(), 1u);
  EXPECT_EQ(host.messages()[0].text,
            lines({"The program ended before the restore of the databases from " + backups + " had ended.",
                   "Nothing had been restored: the databases are as they were. Run \"Restore Databases\" again to "
                   "restore them."}));
  EXPECT_EQ(bytes(masterFiles()), before);
  EXPECT_EQ(namesIn(masters), kMasterNames) << "no copy is left";
}

// The names a record in the folder gives its copies, in its order; none without a record.
std::vector<std::string> copiesRecordedIn(const std::string& folder) {
  std::ifstream record(folder + "/" + kSwapRecordName);
  std::vector<std::string> lines;
  for (std::string line; std::getline(record, line);) lines.push_back(line);
  std::vector<std::string> copies;
  for (std::size_t i = 3; i < lines.size(); i += 5) copies.push_back(lines[i]);
  return copies;
}

// What happens to a folder between a stopped run and the next: what an office does.
struct OutsideEvent {
  std::string what;
  bool benign;  // the next runs must then leave whole sets without refusing
  std::function<void(const std::string& folder, const std::string& otherSet)> act;
  // What the office does once the next start has run (moves a refused record away, writes
  // work on another workstation), in the folder the stopped run wrote.
  std::function<void(const std::string& folder)> afterStart = {};
  bool blocksRestore = false;  // the restore after it may refuse (a user marked in the set it replaces)
};

// The client number of the work written on another workstation after a stop.
constexpr const char* kWorkClient = "99";

// Runs a statement on a database file through plain SQLite, as another program does;
// nothing where the file is no database.
void throughSqlite(const std::string& path, const char* sql) {
  if (!fs::exists(path)) return;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK)
    sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// Whether the system database at path marks a user as logged on (read through plain
// SQLite; no where it cannot be read).
bool markedLoggedOn(const std::string& path) {
  sqlite3* db = nullptr;
  bool marked = false;
  if (fs::exists(path) && sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM UserNames WHERE LoggedOn <> 0", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      marked = sqlite3_column_int(st, 0) > 0;
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return marked;
}

// The personal master and system database of a folder, as the set there names them.
std::string personalIn(const std::string& folder) { return backup::FileIn(folder, "Qarn2027Lan.Mdb"); }
std::string systemIn(const std::string& folder) { return backup::FileIn(folder, "SysAdmin2027.Mdb"); }

// Runs a shell command; false when it failed.
bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// The folder replaced by a copy of itself made by `command` ("cp -r", "cp -a").
void usedFromACopy(const std::string& folder, const std::string& command) {
  const std::string copy = folder + " copy";
  ASSERT_TRUE(shell(command + " -- " + shellQuoted(folder) + " " + shellQuoted(copy)));
  fs::remove_all(folder);
  fs::rename(copy, folder);
}

// The first copy the record names that is still there; empty when none is.
std::string firstCopyLeft(const std::string& folder) {
  for (const std::string& c : copiesRecordedIn(folder))
    if (fs::exists(folder + "/" + c)) return folder + "/" + c;
  return {};
}

const std::vector<OutsideEvent>& outsideEvents() {
  static const std::vector<OutsideEvent> events = {
      {"nothing", true, [](const std::string&, const std::string&) {}},
      {"a write to each database by plain SQLite", true,
       [](const std::string& folder, const std::string&) {
         for (const auto& e : fs::directory_iterator(folder)) {
           const std::string name = e.path().filename().string();
           if (name.empty() || name[0] == '.' || e.path().extension() == ".ldb") continue;
           sqlite3* db = nullptr;
           ASSERT_EQ(sqlite3_open(e.path().c_str(), &db), SQLITE_OK);
           EXPECT_EQ(sqlite3_exec(db, "PRAGMA user_version = 77", nullptr, nullptr, nullptr), SQLITE_OK) << name;
           sqlite3_close(db);
         }
       }},
      {"the folder used from a copy made by cp -r", true,
       [](const std::string& folder, const std::string&) { usedFromACopy(folder, "cp -r"); }},
      {"the folder used from a copy made by cp -a", true,
       [](const std::string& folder, const std::string&) { usedFromACopy(folder, "cp -a"); }},
      {"a copy replaced by a hard link to another installation's file", false,
       [](const std::string& folder, const std::string&) {
         const std::string copy = firstCopyLeft(folder);
         if (copy.empty()) return;
         const std::string other = folder + " other installation.mdb";
         fs::copy_file(copy, other, fs::copy_options::overwrite_existing);
         fs::remove(copy);
         fs::create_hard_link(other, copy);
       }},
      {"a copy replaced by the file of the other set", false,
       [](const std::string& folder, const std::string& otherSet) {
         const std::string copy = firstCopyLeft(folder);
         if (copy.empty()) return;
         const std::vector<std::string> copies = copiesRecordedIn(folder);
         const std::size_t at = std::find(copies.begin(), copies.end(), fs::path(copy).filename().string()) - copies.begin();
         const char* names[] = {"Qarn2027Lan.Mdb", "QarnTrust2027Lan.Mdb", "QarnCompany2027Lan.Mdb", "SysAdmin2027.Mdb"};
         fs::copy_file(backup::FileIn(otherSet, names[at]), copy, fs::copy_options::overwrite_existing);
       }},
      {"a copy with a zeroed page", false,
       [](const std::string& folder, const std::string&) {
         const std::string copy = firstCopyLeft(folder);
         if (copy.empty()) return;
         std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(static_cast<std::streamoff>(fs::file_size(copy) / 2 / 4096 * 4096));
         const std::string zeros(4096, '\0');
         f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
       }},
      {"the record given to another account", false,
       [](const std::string& folder, const std::string&) {
         if (fs::exists(folder + "/" + kSwapRecordName) && ::geteuid() == 0) {
           ASSERT_EQ(::chown((folder + "/" + kSwapRecordName).c_str(), 65534, 65534), 0);
         }
       }},
      {"the copies removed", false,
       [](const std::string& folder, const std::string&) {
         for (const std::string& c : copiesRecordedIn(folder)) fs::remove(folder + "/" + c);
       }},
      {"the record spoilt, so that the program refuses it, and moved away after the start", false,
       [](const std::string& folder, const std::string&) {
         if (fs::exists(folder + "/" + kSwapRecordName)) std::ofstream(folder + "/" + kSwapRecordName, std::ios::app) << "x\n";
       },
       [](const std::string& folder) {
         if (fs::exists(folder + "/" + kSwapRecordName)) fs::rename(folder + "/" + kSwapRecordName, folder + " moved record");
       }},
      {"the record moved away", false,
       [](const std::string& folder, const std::string&) {
         if (fs::exists(folder + "/" + kSwapRecordName)) fs::rename(folder + "/" + kSwapRecordName, folder + " moved record");
       }},
      {"a second spelling of each file beside it, holding the other set's file", true,
       [](const std::string& folder, const std::string& otherSet) {
         for (const char* name : {"Qarn2027Lan.mdb", "QarnTrust2027Lan.Mdb", "QarnCompany2027Lan.Mdb", "SysAdmin2027.mdb"}) {
           std::string upper = name;
           for (char& c : upper) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
           fs::copy_file(backup::FileIn(otherSet, name), folder + "/" + upper, fs::copy_options::overwrite_existing);
         }
       }},
      {"no hard links: the former kept by moving the file aside, the copies after it lost, and an earlier repair's "
       "damaged file and a rebuilt file of the repair's form, with no record, beside",
       true,
       [](const std::string& folder, const std::string& otherSet) {
         std::ifstream record(folder + "/" + kSwapRecordName);
         std::vector<std::string> lines;
         for (std::string line; std::getline(record, line);) lines.push_back(line);
         bool movedAside = false;
         for (std::size_t i = 2; i + 2 < lines.size(); i += 5) {
           const std::string target = folder + "/" + lines[i], former = folder + "/" + lines[i + 2];
           // The copies after the one moved aside are gone: the swap can only be undone.
           if (movedAside) fs::remove(folder + "/" + lines[i + 1]);
           if (!lines[i + 2].empty() && fs::exists(former) && fs::exists(target) && fs::equivalent(former, target)) {
             fs::remove(target);
             movedAside = true;
           }
         }
         // Each damaged file an earlier repair kept holds a client of its own.
         const std::pair<const char*, const char*> masters[] = {
             {"Qarn2027Lan.Mdb", "INSERT INTO Qarn2027 (DCLNO) VALUES (55)"},
             {"QarnTrust2027Lan.Mdb", "INSERT INTO TRUSTDetails (TDCLNO) VALUES (55)"},
             {"QarnCompany2027Lan.Mdb", "INSERT INTO CompanyDetails (CDCLNO) VALUES (55)"}};
         for (const auto& [name, sql] : masters) {
           const std::string damaged =
               folder + "/" + fs::path(backup::FileIn(folder, name)).filename().string() + ".damaged-20260101-101010";
           fs::copy_file(backup::FileIn(otherSet, name), damaged);
           throughSqlite(damaged, sql);
           fs::copy_file(damaged, folder + "/." + fs::path(backup::FileIn(folder, name)).filename().string() +
                                      dao::kOwnNameMark + "r3bu1t");
         }
       }},
      {"a user marked logged on", false,
       [](const std::string& folder, const std::string&) { throughSqlite(systemIn(folder), "UPDATE UserNames SET LoggedOn = -1"); },
       {}, true},
      {"work written on another workstation after the start", true, [](const std::string&, const std::string&) {},
       [](const std::string& folder) {
         throughSqlite(personalIn(folder), "INSERT INTO Qarn2027 (DCLNO) VALUES (99)");
       }},
  };
  return events;
}

// Every file of a folder, name and bytes, the data layer's lock files left out.
std::map<std::string, std::string> snapshotOf(const std::string& folder) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".ldb") continue;
    std::ifstream in(it->path(), std::ios::binary);
    files[it->path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

// A backup or a restore stopped after each step of its swap, then each outside event of the
// table, then a start, a restore and a backup: after each of them every folder holds a
// whole old or a whole new set, or the run refused, said so, and changed nothing there.
// After an office's ordinary doings (nothing, a write, a copy of the folder) every folder
// is whole again at the end. The grid is sampled to keep the suite fast: each event meets
// every third stop, in turn, so that every stop and every event is met.
void InterruptedSwapTest::stopEachStepThenEachEvent(bool restoring) {
  backUpTo(backups);
  addClients(masters, 2, 11, 21, "BEN");
  const std::string savedBackups = dir.file("backups saved"), savedMasters = dir.file("masters saved");
  fs::copy(backups, savedBackups);
  fs::copy(masters, savedMasters);
  const std::vector<std::string> steps = {"recorded", "kept 0", "placed 0", "kept 1", "placed 1", "kept 2",
                                          "placed 2", "kept 3",  "placed 3", "formers removed"};
  int cases = 0, refusedCases = 0;

  // Whether the folder holds a whole set and no record (work written on another
  // workstation since is its own).
  auto whole = [&](const std::string& folder, const std::vector<std::string>& files) {
    if (fs::exists(folder + "/" + kSwapRecordName)) return false;
    try {
      Contents held = contents(files);
      for (const std::string work : {std::string(",") + kWorkClient, std::string(" ") + kWorkClient})
        if (held[0].ends_with(work)) held[0].resize(held[0].size() - work.size());
      return held == kOld || held == kNew;
    } catch (const std::exception&) {
      return false;
    }
  };
  // The invariant for one folder after one action: a whole set, or nothing changed there;
  // and a run that leaves the folder it writes without a whole set says so, naming the
  // record, and claims no completion.
  auto holdsAWholeSet = [&](const std::string& folder, const std::vector<std::string>& files,
                            const std::map<std::string, std::string>& before, bool written, const std::string& action) {
    SCOPED_TRACE(action + " in " + folder);
    if (whole(folder, files)) return;
    std::string said;
    for (const auto& m : host.messages()) said += m.text + "\n";
    const auto now = snapshotOf(folder);
    std::string changed;
    for (const auto& [name, content] : now)
      if (!before.count(name) || before.at(name) != content) changed += " " + name;
    for (const auto& [name, content] : before)
      if (!now.count(name)) changed += " -" + name;
    EXPECT_EQ(changed, "") << "a run that leaves no whole set changes nothing; said: " << said;
    if (!written) return;
    EXPECT_EQ(said.find(kRestoreCompleted), std::string::npos) << said;
    EXPECT_EQ(said.find(kBackupCompleted), std::string::npos) << said;
    // It names the record, what a record left without it, or the users it waits for.
    EXPECT_TRUE(said.find(kSwapRecordName) != std::string::npos || said.find(kSwapRecordGone) != std::string::npos ||
                said.find(kRestoreLoggedOn) != std::string::npos)
        << said;
  };

  {
    const std::string folder = restoring ? masters : backups;
    for (std::size_t s = 0; s < steps.size(); ++s)
      for (std::size_t e = 0; e < outsideEvents().size(); ++e) {
        const OutsideEvent& event = outsideEvents()[e];
        if ((s + e) % 3 != 0) continue;
        SCOPED_TRACE(std::string(restoring ? "restore" : "backup") + " stopped at " + steps[s] + ", then " + event.what);
        ++cases;
        fs::remove_all(backups);
        fs::remove_all(masters);
        fs::copy(savedBackups, backups);
        fs::copy(savedMasters, masters);
        ASSERT_TRUE(killedAt({steps[s], 0, false, true}, [&] {
          if (restoring) {
            restoreFrom(backups + "/Qarn2027Lan.Mdb");
          } else {
            host.queueSaveFile(backups + "/Qarn2027Lan.Mdb");
            form->cmdBackUp.click();
          }
        }));
        event.act(folder, restoring ? savedMasters : savedBackups);
        setSwapCheckpoint({});
        backup::InstallBackupHandlers(*form, *copier);

        auto after = [&](const std::string& action, bool writesMasters, const std::function<void()>& run) {
          const auto mastersBefore = snapshotOf(masters), backupsBefore = snapshotOf(backups);
          host.clearRecord();
          run();
          dao::Workspace::defaultWorkspace().close();
          holdsAWholeSet(masters, masterFiles(), mastersBefore, writesMasters, action);
          holdsAWholeSet(backups, backupFiles(backups), backupsBefore, !writesMasters, action);
        };
        // The start puts back a master a stopped repair left out before the tidy-up, as
        // the program's start does, and stops where the put-back refuses. A swap's files
        // are never taken for a repair's: after an office's ordinary doings it never does.
        after("the start", true, [&] {
          for (const std::string& master : {personal(), trust(), company()}) {
            const dao::StoppedRepair stopped = dao::Workspace::defaultWorkspace().putBackStoppedRepair(master);
            EXPECT_NE(stopped.kind, dao::StoppedRepair::Kind::PutBack) << "no repair was stopped";
            if (stopped.kind == dao::StoppedRepair::Kind::Refused) {
              EXPECT_FALSE(event.benign) << stopped.text;
              return;
            }
          }
          TidyMastersFolder(*form);
        });
        if (event.afterStart) event.afterStart(folder);
        const bool marked = markedLoggedOn(system());
        after("a restore", true, [&] { restoreFrom(backups + "/Qarn2027Lan.Mdb"); });
        // No restore replaces the databases under a user marked logged on in them.
        if (marked)
          for (const auto& m : host.messages()) EXPECT_FALSE(testing_support::opensWith(m.text, kRestoreCompleted));
        after("a backup", false, [&] {
          host.queueSaveFile(backups + "/Qarn2027Lan.Mdb");
          form->cmdBackUp.click();
        });
        const bool refused = !whole(masters, masterFiles()) || !whole(backups, backupFiles(backups));
        EXPECT_TRUE(!refused || !event.benign) << "after an office's ordinary doings every folder is whole again";
        // A restore puts a whole set in place of whatever a refused record left in the
        // masters' folder: the way out of every refusal there.
        if (restoring && !event.blocksRestore) EXPECT_FALSE(refused) << "the restore is the way out";
        refusedCases += refused;
        fs::remove(folder + " other installation.mdb");
        fs::remove(folder + " moved record");
      }
  }
  EXPECT_GE(cases, 30);
  // A backup folder with a refused record stays refused.
  if (!restoring) EXPECT_GT(refusedCases, 0) << "some planted changes can only be refused";
}

TEST_F(InterruptedSwapTest, ARestoreStoppedAtAnyStepAndWhatAnOfficeDoesNextNeverLeaveAMixedSet) {
  stopEachStepThenEachEvent(true);
}

TEST_F(InterruptedSwapTest, ABackupStoppedAtAnyStepAndWhatAnOfficeDoesNextNeverLeaveAMixedSet) {
  stopEachStepThenEachEvent(false);
}

// A copy of the folder as it lies, with the times of its files and the links between them
// (which tell a swap's steps apart), as `cp -a` makes it.
void copyAsItLies(const std::string& from, const std::string& to) {
  fs::remove_all(to);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("cp", "cp", "-a", "--", from.c_str(), to.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << from;
}

// A backup killed at any of its renames, links, removals or syncs, then a restore from
// its folder: the masters then hold one whole set, the one the folder held before (its
// manifest still finished), or the restore refuses, naming the unfinished manifest or the
// record it cannot put right on write-protected media, and changes nothing. Where the
// folder can be written the stopped swap is finished or undone first.
TEST_F(InterruptedSwapTest, ARestoreFromTheFolderOfABackupKilledAtAnySystemCallReadsOneWholeSetOrRefuses) {
  backUpTo(backups);
  addClients(masters, 2, 11, 21, "BEN");
  const std::string savedBackup = dir.file("backup as it was"), savedMasters = dir.file("masters as they are");
  fs::copy(backups, savedBackup);
  fs::copy(masters, savedMasters);
  const auto mastersBefore = bytes(masterFiles());

  int kills = 0, refusals = 0, completions = 0, mixedLeft = 0;
  for (const char* call : {"rename", "link", "unlink", "fsync", "fdatasync"})
    for (int n = 1; n < 300; ++n) {
      SCOPED_TRACE(std::string(call) + " " + std::to_string(n));
      fs::remove_all(backups);
      fs::copy(savedBackup, backups);
      copyAsItLies(savedMasters, masters);
      const std::optional<bool> killed = testing_support::KilledAtCall(call, n, [&] {
        host.queueSaveFile(backups + "/Qarn2027Lan.Mdb");
        form->cmdBackUp.click();
      });
      if (!killed) GTEST_SKIP() << "strace cannot be run here";
      if (!*killed) break;
      ++kills;
      const std::string left = dir.file("left by the kill");
      copyAsItLies(backups, left);
      if (fs::exists(backups + "/" + kSwapRecordName)) ++mixedLeft;

      for (bool readOnly : {false, true}) {
        SCOPED_TRACE(readOnly ? "read-only" : "writable");
        copyAsItLies(savedMasters, masters);
        copyAsItLies(left, backups);
        host.clearRecord();
        std::optional<testing_support::ReadOnlyFolder> protect;
        if (readOnly) protect.emplace(backups);
        restoreFrom(backups + "/Qarn2027Lan.Mdb");
        const bool mounted = protect && protect->mounted();
        protect.reset();
        ASSERT_FALSE(host.messages().empty());
        const std::string last = host.messages().back().text;
        if (mounted && fs::exists(left + "/" + kSwapRecordName))
          EXPECT_EQ(bytes({backups + "/" + kSwapRecordName}), bytes({left + "/" + kSwapRecordName}))
              << "the write-protected folder is read as it lies";
        if (testing_support::opensWith(last, kRestoreCompleted)) {
          ++completions;
          const Contents now = contents(masterFiles());
          EXPECT_TRUE(now == kOld || now == kNew) << ::testing::PrintToString(now);
        } else {
          ++refusals;
          EXPECT_EQ(bytes(masterFiles()), mastersBefore);
          EXPECT_TRUE(last.find(kManifestName) != std::string::npos || last.find(kSwapRecordName) != std::string::npos)
              << last;
        }
      }
    }
  EXPECT_GT(kills, 20);
  EXPECT_GT(mixedLeft, 0) << "some kills leave a swap recorded in the backup folder";
  EXPECT_GT(refusals, 0) << "a backup stopped once it began to replace the folder's set leaves it unfinished";
  EXPECT_GT(completions, 0) << "a backup stopped before that leaves the backup the folder held";
}

// The start-up itself runs the tidy-up of the masters' folder before it opens a master.
TEST_F(InterruptedSwapTest, WhatAStoppedRunLeftIsRemovedAndOnlyThat) {
  struct Entry {
    std::string name;
    bool removed;
  };
  const std::string m = common::kOwnNameMark;
  const std::vector<Entry> entries = {
      {".Qarn2027Lan.mdb" + m + "a1B2c3", true},
      {".QARN2027LAN.MDB" + m + "a1B2c3-journal", true},
      {"..QarnTrust2027Lan.Mdb" + m + "a1B2c3" + m + "Zz9yY8", true},
      {"..QarnTrust2027Lan.Mdb" + m + "a1B2c3" + m + "Zz9yY8-journal", true},
      {".SysAdmin2027.Mdb" + m + "000000", true},
      // A copy a stopped swap made, and the journal of its check.
      {".QarnCompany2027Lan.Mdb" + std::string(dao::ownMark(dao::OwnForm::SwapCopy)) + "n3wC0p", true},
      {".QarnCompany2027Lan.Mdb" + std::string(dao::ownMark(dao::OwnForm::SwapCopy)) + "n3wC0p-journal", true},
      {"..SysAdminSetSwap" + m + "q1w2e3", true},
      // A stopped repair's record, and a rebuilt file it may name: the start's put-back's.
      {".QarnCompany2027Lan.Mdb" + std::string(dao::ownMark(dao::OwnForm::RepairRecord)) + "r3c0rd", false},
      {".QarnCompany2027Lan.Mdb" + m + "r3bu1t", false},
      {".SysAdminSetSwap" + m + "q1w2e3", false},
      {"Qarn2027Lan.mdb" + m + "a1B2c3", false},
      {".Qarn2027Lan.mdb" + m + "a1B2c", false},
      {".Qarn2027Lan.mdb" + m + "a1B2c3.bak", false},
      {".Qarn2027Lan.mdb" + m + "a1-2c3", false},
      {".Other.Mdb" + m + "a1B2c3", false},
      {"notes.txt", false},
      // An administrator's own names that merely look like the program's.
      {".Qarn2027Lan.mdb.a1B2c3", false},
      {".Qarn2027Lan.mdb.backup", false},
      {".QarnTrust2027Lan.Mdb.before", false},
      {".SysAdmin2027.Mdb.2026v1", false},
      {"..QarnTrust2027Lan.Mdb.a1B2c3.Zz9yY8-journal", false},
  };
  // A name of the program's own, but a file of another account: not this run's to remove.
  const std::string othersFile = ".QarnTrust2027Lan.Mdb" + m + "0thEr0";
  auto plant = [&](const std::string& folder) {
    for (const Entry& e : entries) std::ofstream(folder + "/" + e.name) << "left";
    fs::create_directory(folder + "/.QarnCompany2027Lan.Mdb" + m + "d1r2c3");
    std::ofstream(folder + "/" + othersFile) << "theirs";
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown((folder + "/" + othersFile).c_str(), 65534, 65534), 0);
    }
  };
  auto expectTidied = [&](const std::string& folder, const std::set<std::string>& set) {
    std::set<std::string> expected = set;
    for (const Entry& e : entries)
      if (!e.removed) expected.insert(e.name);
    expected.insert(".QarnCompany2027Lan.Mdb" + m + "d1r2c3");
    if (::geteuid() == 0) expected.insert(othersFile);
    EXPECT_EQ(namesIn(folder), expected);
  };
  auto allPlanted = [&](const std::string& folder, const std::set<std::string>& set) {
    std::set<std::string> expected = set;
    for (const Entry& e : entries) expected.insert(e.name);
    expected.insert(".QarnCompany2027Lan.Mdb" + m + "d1r2c3");
    expected.insert(othersFile);
    EXPECT_EQ(namesIn(folder), expected);
  };

  // While another run holds the folder, nothing in it is touched and the backup stops.
  backUpTo(backups);
  plant(backups);
  plant(masters);
  {
    common::FolderLock other(backups);
    ASSERT_TRUE(other.held());
    host.queueSaveFile(backups + "/Qarn2027Lan.Mdb");
    form->cmdBackUp.click();
    ASSERT_EQ(host.messages().size(), 1u);
    EXPECT_EQ(host.messages()[0].text, lines({kFolderBusy, backups, kFolderBusyLast, kBackupLeftAsItWas}));
    allPlanted(backups, kBackupNames);
    EXPECT_EQ(copier->calls, 0);

    common::FolderLock otherMasters(masters);
    ASSERT_TRUE(otherMasters.held());
    TidyMastersFolder(*form);
    allPlanted(masters, kMasterNames);
    // A restore reads no backup folder another run writes, and writes no masters' folder
    // another run holds.
    host.clearRecord();
    restoreFrom(backups + "/Qarn2027Lan.Mdb");
    ASSERT_EQ(host.messages().size(), 2u);
    EXPECT_EQ(host.messages()[1].text, lines({kFolderBusy, backups, kFolderBusyLast, kRestoreNothingChanged}));
    other.release();
    host.clearRecord();
    restoreFrom(backups + "/Qarn2027Lan.Mdb");
    ASSERT_EQ(host.messages().size(), 2u);
    EXPECT_EQ(host.messages()[1].text, lines({kFolderBusy, masters, kFolderBusyLast, kRestoreNothingChanged}));
    EXPECT_EQ(copier->calls, 0);
  }

  host.clearRecord();
  backUpTo(backups);
  expectTidied(backups, kBackupNames);
  TidyMastersFolder(*form);
  expectTidied(masters, kMasterNames);
  EXPECT_TRUE(host.messages().empty());
}

}  // namespace
}  // namespace backup_testing
