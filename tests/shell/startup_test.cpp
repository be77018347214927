// The start-up: path files, creating, upgrading and locating the databases, and the
// setup page's locate actions.
#include <gtest/gtest.h>

#include <chrono>
#include <sqlite3.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <map>

#include <signal.h>

#include <optional>
#include <set>

#include "backup/set_swap.h"
#include "backup/staged_copies.h"
#include "backup/texts.h"
#include "builder/builder.h"
#include "common/file_copy.h"
#include "common/job_record.h"
#include "dao/internal.h"
#include "common/message_path.h"
#include "common/names.h"
#include "support/message_text.h"
#include "support/file_bytes.h"
#include "support/file_rows.h"
#include "support/held_elsewhere.h"
#include "support/in_utf16.h"
#include "support/in_child.h"
#include "support/killed_at_call.h"
#include "support/small_file_system.h"
#include "common/path_files.h"
#include "common/progress.h"
#include "common/settings.h"
#include "shell/startup.h"
#include "users/sessions.h"
#include "users/user_list.h"
#include "common/texts.h"
#include "merge/merge_run.h"
#include "support/built_once.h"
#include "support/crashed_writer.h"
#include "support/last_year.h"
#include "support/plain_writer.h"
#include "support/read_only_folder.h"
#include "support/temp_dir.h"
#include "support/window_thread_reads.h"
#include "ui/scripted_host.h"
#include "first_start.h"

namespace fs = std::filesystem;
using dao::Value;

namespace {

// ---------------------------------------------------------------- path files

TEST(PathFiles, FieldsAreReadAsWritten) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> fields;
  };
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"line end only", "\r\n", {}},
      {"one field", "\"/data/SysAdmin2027.mdb\"\r\n", {"/data/SysAdmin2027.mdb"}},
      {"three fields", "\"/n/a.mdb\",\"/n/b.Mdb\",\"/n/c.Mdb\"\r\n", {"/n/a.mdb", "/n/b.Mdb", "/n/c.Mdb"}},
      {"comma inside quotes", "\"/n/Smith, Jones/a.mdb\",\"/x\"\r\n", {"/n/Smith, Jones/a.mdb", "/x"}},
      {"blanks and line ends before a field", "  \"/a\",\r\n \"/b\"", {"/a", "/b"}},
      {"unquoted fields", "/a/b.mdb,/c.mdb\n", {"/a/b.mdb", "/c.mdb"}},
      {"a byte-order mark before the first field", "\xEF\xBB\xBF\"/n/a.mdb\",\"/n/b.mdb\"\r\n", {"/n/a.mdb", "/n/b.mdb"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(common::parsePathFields(c.text), c.fields);
  }
}

TEST(PathFiles, WrittenFileReadsBackUnchanged) {
  testing_support::TempDir dir;
  std::string file = dir.file("DBMPath.Txt");
  std::vector<std::string> paths = {"/srv/tax files/Qarn2027Lan.mdb", "/srv/O'Brien, & Co/QarnTrust2027Lan.Mdb",
                                    "/srv/Ärger/QarnCompany2027Lan.Mdb"};
  ASSERT_TRUE(common::writePathFile(file, paths));
  auto text = common::readTextFile(file);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "\"" + paths[0] + "\",\"" + paths[1] + "\",\"" + paths[2] + "\"\r\n");
  EXPECT_EQ(common::parsePathFields(*text), paths);
  EXPECT_FALSE(common::readTextFile(dir.file("missing.txt")));
}

// Folder names that a path file must carry unchanged: every printable character but the
// double quote (and the slash, which parts folders), blanks at either end, apostrophes and
// bytes that are no UTF-8.
std::vector<std::string> unusualFolderNames() {
  std::string printable;
  for (char c = ' '; c <= '~'; ++c)
    if (c != '"' && c != '/') printable += c;
  return {printable, "  blanks at both ends  ", "O'Brien's, Smith & Co", "caf\xe9 \xff\xfe\x80 na\xefve",
          "\xc3\xa4rger, \xc3\x9f and \xe2\x82\xac"};
}

TEST(PathFiles, EveryPathWithoutADoubleQuoteReadsBackAsWritten) {
  testing_support::TempDir dir;
  std::string file = dir.file("DBMPath.Txt");
  for (const std::string& name : unusualFolderNames()) {
    SCOPED_TRACE(name);
    for (const std::vector<std::string>& paths :
         {std::vector<std::string>{"/srv/" + name + "/SysAdmin2027.mdb"},
          std::vector<std::string>{"/srv/" + name + "/Qarn2027Lan.mdb", "/" + name + "/QarnTrust2027Lan.Mdb",
                                   name + "/QarnCompany2027Lan.Mdb"}}) {
      EXPECT_TRUE(common::fitsPathFile(paths[0]));
      ui::ScriptedHost host;
      ASSERT_TRUE(common::savePathFile(host, file, paths));
      EXPECT_TRUE(host.messages().empty());
      auto text = common::readTextFile(file);
      ASSERT_TRUE(text);
      EXPECT_EQ(text->substr(text->size() - 2), "\r\n");
      EXPECT_EQ(common::parsePathFields(*text), paths);
    }
  }
}

TEST(PathFiles, PathWithADoubleQuoteIsNeverWrittenAndAFailedWriteIsReported) {
  testing_support::TempDir dir;
  std::string file = dir.file("DBMPath.Txt");
  ASSERT_TRUE(common::writePathFile(file, {"/srv/a.mdb", "/srv/b.Mdb", "/srv/c.Mdb"}));
  const std::string before = *common::readTextFile(file);
  const std::vector<std::string> quoted = {"/srv/a.mdb", "/srv/The \"new\" files/b.Mdb", "/srv/c.Mdb"};
  EXPECT_FALSE(common::fitsPathFile(quoted[1]));
  EXPECT_FALSE(common::writePathFile(file, quoted));
  EXPECT_EQ(common::readTextFile(file), before) << "the file was changed";

  struct Case {
    const char* what;
    std::string file;
    std::vector<std::string> paths;
  };
  fs::create_directory(dir.file("DBSysPath.txt"));
  const std::vector<Case> cases = {
      {"a path with a double quote", file, quoted},
      {"a file that cannot be written", dir.file("DBSysPath.txt"), {"/srv/SysAdmin2027.mdb"}},
      {"a missing folder", dir.file("gone/DBSysPath.txt"), {"/srv/SysAdmin2027.mdb"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ui::ScriptedHost host;
    EXPECT_FALSE(common::savePathFile(host, c.file, c.paths));
    ASSERT_EQ(host.messages().size(), 1u);
    EXPECT_EQ(host.messages()[0].text, "The path file " + c.file +
                                           " could not be written as it should be.\r\nThe next start of the program "
                                           "may not find the databases.");
    EXPECT_EQ(host.messages()[0].title, "Path file not written");
    EXPECT_EQ(host.messages()[0].style, ui::vbExclamation);
  }
  EXPECT_EQ(common::readTextFile(file), before);
}

// The path file is told not written only when it does not hold what it should: a file
// that already holds exactly the text is not written again, and a read or open failing at
// any point of the save (before the write, in it, or in the read-back after it) gives the
// message exactly when the file does not hold the text afterwards.
TEST(PathFiles, ThePathFileIsToldNotWrittenOnlyWhenItDoesNotHoldTheText) {
  testing_support::TempDir dir;
  const std::string file = dir.file("DBMPath.Txt");
  const std::vector<std::string> former = {"/srv/a.mdb", "/srv/b.Mdb", "/srv/c.Mdb"};
  const std::vector<std::string> wanted = {"/srv/new/a.mdb", "/srv/new/b.Mdb", "/srv/new/c.Mdb"};
  ASSERT_TRUE(common::writePathFile(file, wanted));
  const std::string text = *common::readTextFile(file);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  ui::ScriptedHost quiet;
  EXPECT_TRUE(common::savePathFile(quiet, file, wanted));
  EXPECT_TRUE(quiet.messages().empty());
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "a file that held the text was written again";

  for (const auto* start : {&former, &wanted})
    for (const char* call : {"read", "openat"})
      // (The child's first read is of the pipe that lets it go on.)
      for (int n = std::string(call) == "read" ? 2 : 1; n <= 8; ++n) {
        SCOPED_TRACE(std::string(start == &former ? "another text before, " : "the text before, ") + call + " " +
                     std::to_string(n));
        ASSERT_TRUE(common::writePathFile(file, *start));
        // The child's status: 0 saved and nothing said, 1 told not written, 2 anything else.
        const std::optional<int> status = testing_support::StatusWithCallFailingAt(call, n, "EIO", [&] {
          ui::ScriptedHost host;
          const bool saved = common::savePathFile(host, file, wanted);
          ::_exit(saved == host.messages().empty() ? (saved ? 0 : 1) : 2);
        });
        if (!status) GTEST_SKIP() << "strace cannot be run here";
        ASSERT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), common::readTextFile(file) == text ? 0 : 1);
      }

  // Both read-backs failing after the write put the text in place: told as a file that
  // could not be read back, not as one not written. (The path file's first open is the read
  // before the write.)
  ASSERT_TRUE(common::writePathFile(file, former));
  const std::optional<int> status =
      testing_support::StatusWithCallsFailingAt({{"openat", "2..3", "EIO", file}}, [&] {
        ui::ScriptedHost host;
        const bool saved = common::savePathFile(host, file, wanted);
        const bool toldNotReadBack = host.messages().size() == 1 &&
                                     host.messages()[0].title == common::kPathFileNotReadBackTitle &&
                                     host.messages()[0].text.find("could not be read back") != std::string::npos;
        ::_exit(!saved && toldNotReadBack ? 0 : 1);
      });
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_EQ(common::readTextFile(file), text);
}

// The path file is written whole or not at all: a full disk leaves the former file as it
// was and nothing beside it; a kill at any step of the write leaves the former file or the
// whole new one; and the file keeps its permissions.
TEST(PathFiles, AWriteThatFailsPartWayLeavesTheFormerFileAsItWas) {
  testing_support::TempDir dir;
  const std::vector<std::string> former = {"/srv/a.mdb", "/srv/b.Mdb", "/srv/c.Mdb"};
  const std::vector<std::string> longer(3, "/srv/" + std::string(3000, 'x') + "/Qarn2027Lan.mdb");
  auto namesIn = [](const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
  };

  const fs::path small = dir.file("small");
  fs::create_directory(small);
  {
    testing_support::SmallFileSystem disk(small.string(), 64 * 1024);
    if (disk.mounted()) {
      const std::string file = (small / "DBMPath.Txt").string();
      ASSERT_TRUE(common::writePathFile(file, former));
      const std::string before = *common::readTextFile(file);
      disk.fill();
      const std::set<std::string> beside = namesIn(small);
      EXPECT_FALSE(common::writePathFile(file, longer));
      EXPECT_EQ(common::readTextFile(file), before);
      EXPECT_EQ(namesIn(small), beside) << "something was left beside the path file";
    } else {
      std::cerr << "full disk not tried: " << disk.why() << "\n";
    }
  }

  const std::string file = dir.file("DBMPath.Txt");
  ASSERT_TRUE(common::writePathFile(file, former));
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  const std::string before = *common::readTextFile(file);
  std::string after;
  {
    testing_support::TempDir other;
    ASSERT_TRUE(common::writePathFile(other.file("DBMPath.Txt"), longer));
    after = *common::readTextFile(other.file("DBMPath.Txt"));
  }
  int kills = 0;
  for (const char* call : {"write", "fsync", "rename"})
    for (int n = 1; n < 30; ++n) {
      SCOPED_TRACE(std::string(call) + " " + std::to_string(n));
      ASSERT_TRUE(common::writePathFile(file, former));
      const std::optional<bool> killed =
          testing_support::KilledAtCall(call, n, [&] { common::writePathFile(file, longer); });
      if (!killed) GTEST_SKIP() << "strace cannot be run here";
      const std::optional<std::string> now = common::readTextFile(file);
      EXPECT_TRUE(now == before || now == after) << "the path file was cut: " << (now ? now->size() : 0) << " bytes";
      if (!*killed) {
        EXPECT_EQ(now, after);
        break;
      }
      ++kills;
    }
  EXPECT_GE(kills, 3);
  struct stat sb {};
  ASSERT_EQ(::stat(file.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0640u) << "the path file's permissions were not kept";
}

// ---------------------------------------------------------------- start-up scenarios

// A complete installation made by a first start once per test program, copied into each
// test's folder.
class StartupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    templateDir_ = shell_testing::FirstStartInstallation();
  }
  void TearDown() override { dao::Workspace::defaultWorkspace().close(); }

  // Copies the template installation into this test's program folder.
  // The path files name this folder's databases.
  void installTemplate() {
    for (auto& entry : fs::directory_iterator(templateDir_))
      if (entry.path().extension() == ".mdb" || entry.path().extension() == ".Mdb")
        fs::copy_file(entry.path(), dir.path() / entry.path().filename());
    common::writePathFile(file("DBSysPath.txt"), {file("SysAdmin2027.mdb")});
    common::writePathFile(file("DBMPath.Txt"),
                         {file("Qarn2027Lan.mdb"), file("QarnTrust2027Lan.Mdb"), file("QarnCompany2027Lan.Mdb")});
  }

  common::SysAdminForm& start() {
    form_ = std::make_unique<common::SysAdminForm>(host, dir.path().string());
    shell::InstallShellHandlers(*form_);
    shell::StartupSequence(*form_);
    return *form_;
  }

  std::string file(const std::string& name) const { return dir.file(name); }
  // A stand-alone installation in a folder of its own, of one client (4, "Stand-alone")
  // with one trust: the path of its personal file.
  std::string makeInstallation() {
    const fs::path installation = dir.path() / "Ann's PC";
    fs::create_directory(installation);
    const std::string standAlone = (installation / "Qarn2027.Mdb").string();
    testing_support::makeStandAlone(standAlone);
    testing_support::makeStandAloneCompany((installation / "QarnCompany2027.Mdb").string());
    testing_support::addRow(standAlone, "Qarn2027", {{"DCLNO", 4.0}, {"Surname", "Stand-alone"}});
    testing_support::addRow(standAlone, "TRUSTDetails", {{"TDCLNO", 4.0}});
    return standAlone;
  }
  std::string read(const std::string& name) const { return common::readTextFile(file(name)).value_or("<missing>"); }
  // Chooses `path` in the dialog of "Locate Master Client Database", for a locate that
  // refuses it: no other file is chosen, and the program stays open.
  void locateMastersRefused(common::SysAdminForm& form, const std::string& path) {
    host.clearRecord();
    host.queueOpenFile(path);
    host.queueMsgBoxAnswer(ui::vbNo);  // no other file
    host.queueMsgBoxAnswer(ui::vbNo);  // and keep the program open
    form.cmdLocateClientDB.click();
  }

  // Chooses `path` in the dialog of "Locate System Database": what the program said.
  std::vector<ui::ScriptedHost::Message> locateSystemDb(common::SysAdminForm& form, const std::string& path) {
    host.clearRecord();
    host.queueOpenFile(path);
    form.cmdLocateSystemDB.click();
    EXPECT_TRUE(host.unexpected().empty());
    return host.messages();
  }

  static Value firstSetting(const std::string& path, const std::string& fieldName, const std::string& connect = "") {
    auto db = dao::Workspace::defaultWorkspace().openDatabase(path, {dao::OpenMode::Shared, connect});
    auto rs = db.openRecordset("DefInvOpt", dao::RecordsetType::Table);
    Value v = rs.field(fieldName);
    db.close();
    return v;
  }
  static void setFirstSetting(const std::string& path, const std::string& fieldName, const Value& v,
                              const std::string& connect = "") {
    auto db = dao::Workspace::defaultWorkspace().openDatabase(path, {dao::OpenMode::Shared, connect});
    auto rs = db.openRecordset("DefInvOpt", dao::RecordsetType::Table);
    rs.edit();
    rs.setField(fieldName, v);
    rs.update();
    db.close();
  }

  static fs::path templateDir_;
  testing_support::TempDir dir;
  ui::ScriptedHost host;
  std::unique_ptr<common::SysAdminForm> form_;
};

fs::path StartupTest::templateDir_;

TEST_F(StartupTest, FirstStartCreatesEveryDatabaseAndBothPathFiles) {
  auto& form = start();
  EXPECT_TRUE(host.messages().empty());
  EXPECT_TRUE(host.dialogs().empty());
  EXPECT_TRUE(host.unexpected().empty());
  for (const char* name :
       {"SysAdmin2027.mdb", "Qarn2027Lan.mdb", "QarnTrust2027Lan.Mdb", "QarnCompany2027Lan.Mdb"})
    EXPECT_TRUE(fs::exists(file(name))) << name;
  EXPECT_EQ(read("DBSysPath.txt"), "\"" + file("SysAdmin2027.mdb") + "\"\r\n");
  EXPECT_EQ(read("DBMPath.Txt"), "\"" + file("Qarn2027Lan.mdb") + "\",\"" + file("QarnTrust2027Lan.Mdb") + "\",\"" +
                                     file("QarnCompany2027Lan.Mdb") + "\"\r\n");

  // The settings rows of a new personal master and system database.
  auto db = dao::Workspace::defaultWorkspace().openDatabase(file("Qarn2027Lan.mdb"));
  auto rs = db.openRecordset("DefInvOpt", dao::RecordsetType::Table);
  EXPECT_EQ(rs.recordCount(), 1);
  EXPECT_EQ(rs.field("UpDateDB").toLong(), 1);
  EXPECT_EQ(rs.field("LoanThreshold").toDouble(), 3000);
  EXPECT_EQ(rs.field("OffIntRate").toDouble(), 8);
  EXPECT_FALSE(rs.field("DisclaimerYesNo").toBool());
  EXPECT_EQ(rs.field("VerNum").toDouble(), shell::VersionDigits());
  EXPECT_EQ(db.openRecordset("HeadFoot", dao::RecordsetType::Table).recordCount(), 1);
  db.close();
  EXPECT_EQ(firstSetting(file("SysAdmin2027.mdb"), "UpDateDB", common::passwordConnect()).toLong(), 1);
  EXPECT_EQ(firstSetting(file("SysAdmin2027.mdb"), "VerNum", common::passwordConnect()).toDouble(),
            shell::VersionDigits());

  // The pages show the paths and versions, and the start-up is complete.
  EXPECT_EQ(form.caption(), "Database Administration for Qarnel 2027 Network");
  EXPECT_EQ(form.lblLabels(0).caption(), "(SysAdmin2027.Mdb)");
  EXPECT_EQ(form.SSIndexTab2.tabCaption(1), "Import 2026 NetWork Databases");
  EXPECT_EQ(form.txtUserMainDB.text(), file("SysAdmin2027.mdb"));
  EXPECT_EQ(form.txtQarnSysAdminDBVersion.text(), "1");
  EXPECT_EQ(form.txtQarnTrustDB.text(), file("QarnTrust2027Lan.Mdb"));
  for (auto* box : {&form.txtQarnDBVersion, &form.txtQarnTrustDBVersion, &form.txtQarnCompDBVersion,
                    &form.txtQarnDBVersionImport, &form.txtQarnTrustDBVersionImport, &form.txtQarnCompDBVersionImport})
    EXPECT_EQ(box->text(), "1") << box->name();
  EXPECT_EQ(form.txtQarnCompDBImport.text(), file("QarnCompany2027Lan.Mdb"));
  EXPECT_EQ(form.ImportKind, common::PrevYearImport::Personal);
  EXPECT_EQ(form.paths.personalStaging, file("TransDB.mdb"));
  EXPECT_TRUE(form.cmdAddNew.enabled());
  EXPECT_FALSE(form.Frame1.visible());
  EXPECT_FALSE(host.busy());
  EXPECT_EQ(dao::Workspace::defaultWorkspace().openDatabaseCount(), 0);
}

// A personal master of an older version, with one lock call of its file failing (the
// drive refusing it) at each point of the start in turn: a start that leaves the master at
// its older version always says so, naming it (a version that could not be read is told).
TEST_F(StartupTest, AStartThatLeavesAMasterAtItsOlderVersionSaysSo) {
  const std::string personal = file("Qarn2027Lan.mdb");
  // The k-th lock call (not an unlock) of the personal master fails; 0: none. The calls made.
  int failing = 0, made = 0;
  struct stat master {};
  auto& hook = dao::detail::lockCalledForTesting();
  struct Reset {
    std::function<int(dev_t, ino_t, bool)>& h;
    ~Reset() { h = nullptr; }
  } reset{hook};
  // The master's version after a start with lock call `k` failing, and what the start said.
  const auto startWithLockFailing = [&](int k) {
    for (auto& e : fs::directory_iterator(dir.path())) fs::remove_all(e.path());
    installTemplate();
    setFirstSetting(personal, "UpDateDB", Value::dbl(0));
    dao::Workspace::defaultWorkspace().close();
    EXPECT_EQ(::stat(personal.c_str(), &master), 0);
    failing = k;
    made = 0;
    hook = [&](dev_t device, ino_t inode, bool unlock) {
      if (unlock || device != master.st_dev || inode != master.st_ino) return SQLITE_OK;
      return ++made == failing ? SQLITE_IOERR_LOCK : SQLITE_OK;
    };
    host.clearRecord();
    start();
    dao::Workspace::defaultWorkspace().close();
    hook = nullptr;
    return firstSetting(personal, "UpDateDB").toDouble();
  };
  const double upToDate = startWithLockFailing(0);
  ASSERT_GT(upToDate, 0);
  const int calls = made;
  ASSERT_GT(calls, 0);
  int leftOld = 0;
  for (int k = 1; k <= calls; ++k) {
    SCOPED_TRACE("lock call " + std::to_string(k) + " of " + std::to_string(calls) + " failing");
    if (startWithLockFailing(k) == upToDate) continue;
    ++leftOld;
    bool named = false;
    for (const auto& m : host.messages()) named = named || m.text.find(common::PathForMessage(personal)) != std::string::npos;
    EXPECT_TRUE(named) << "the start left the master at its older version without a word";
  }
  EXPECT_GT(leftOld, 0) << "no failing lock call kept the master from being brought up to date";
}

TEST_F(StartupTest, LaterStartWithEverythingPresentAsksNothingAndShowsTheUsers) {
  installTemplate();
  {
    auto db = dao::Workspace::defaultWorkspace().openDatabase(file("SysAdmin2027.mdb"), {dao::OpenMode::Exclusive, common::passwordConnect()});
    db.execute("INSERT INTO UserNames (UserName, LoggedOn) VALUES ('zoe', 0), ('Adam', -1)");
    db.close();
  }
  auto& form = start();
  EXPECT_TRUE(host.messages().empty());
  EXPECT_TRUE(host.dialogs().empty());
  EXPECT_EQ(form.ImportKind, common::PrevYearImport::Personal);
  ASSERT_EQ(form.List1.listCount(), 2);
  EXPECT_EQ(form.List1.list(0), "Adam");
  EXPECT_TRUE(form.UsersLoggedOn);
  EXPECT_FALSE(form.cmdAddNew.enabled());
  EXPECT_TRUE(form.Frame1.visible());
  // No backup or restore while a user is logged on, as after the system database is located.
  EXPECT_FALSE(form.cmdBackUp.enabled());
  EXPECT_FALSE(form.cmdRestore.enabled());
}

// A personal master behind a share that cannot be reached (its folder is not there) is a
// network problem: the start ends naming it, the page showing the paths it tried.
TEST_F(StartupTest, APersonalMasterWhoseFolderIsNotThereOnALaterStartIsANetworkProblem) {
  installTemplate();
  const std::string share = file("share");
  common::writePathFile(file("DBMPath.Txt"), {share + "/Qarn2027Lan.mdb", share + "/QarnTrust2027Lan.Mdb",
                                              share + "/QarnCompany2027Lan.Mdb"});
  auto& form = start();
  ASSERT_EQ(host.messages().size(), 1u);
  // The message names the master it could not reach and why; the page shows the paths
  // it tried, and does not say that users are logged on, which nobody could read.
  EXPECT_EQ(host.messages()[0].text.rfind(
                "It appears that there is a problem with the Network!\r\nRe-establish the network link and try again?"
                "\r\nThe personal master database " + share + "/Qarn2027Lan.mdb: ",
                0),
            0u)
      << host.messages()[0].text;
  EXPECT_NE(host.messages()[0].text.find(
                "\r\nWhere it has moved, choose it with \"Locate Master Client Database\" on this page."),
            std::string::npos);
  EXPECT_EQ(host.messages()[0].style, 48);
  EXPECT_EQ(host.messages()[0].title, "Network Error!");
  EXPECT_EQ(form.txtQarnDB.text(), share + "/Qarn2027Lan.mdb");
  EXPECT_EQ(form.txtQarnTrustDB.text(), share + "/QarnTrust2027Lan.Mdb");
  EXPECT_EQ(form.txtUserMainDB.text(), form.paths.system);
  EXPECT_FALSE(form.txtUserMainDB.text().empty());
  EXPECT_FALSE(form.Frame1.visible());
  EXPECT_FALSE(form.cmdAddNew.enabled());
  EXPECT_TRUE(form.BADPATH);
  EXPECT_FALSE(form.cmdBackUp.enabled());
  EXPECT_FALSE(form.cmdRestore.enabled());
  EXPECT_EQ(form.ImportKind, common::PrevYearImport::None);
  EXPECT_FALSE(fs::exists(share));
  EXPECT_EQ(form.lblLabels(11).caption(), "(Qarn2027Lan.Mdb)");
}

// A personal master missing from a folder that holds the other masters (a first start
// that could not make it, or a master moved since) is no network problem: the start names
// it and its folder and asks; "No" ends the start as the network problem does, nothing
// made, and "Yes" makes it, empty, and the start goes on whole.
TEST_F(StartupTest, APersonalMasterMissingFromItsFolderIsNamedAndMadeOnlyWhenTheAdministratorSaysSo) {
  installTemplate();
  fs::remove(file("Qarn2027Lan.mdb"));
  host.queueMsgBoxAnswer(ui::vbNo);
  auto& form = start();
  ASSERT_EQ(host.messages().size(), 1u);
  EXPECT_EQ(host.messages()[0].title, "Personal master database missing");
  EXPECT_EQ(host.messages()[0].text.rfind("The personal master database " + file("Qarn2027Lan.mdb") +
                                              " is not in its folder " + dir.path().string() +
                                              ", where the trust and company masters are.\r\n",
                                          0),
            0u)
      << host.messages()[0].text;
  EXPECT_NE(host.messages()[0].text.find("\"Locate Master Client Database\""), std::string::npos);
  EXPECT_EQ(host.messages()[0].text.find("Network"), std::string::npos);
  EXPECT_TRUE(host.unexpected().empty());
  EXPECT_FALSE(fs::exists(file("Qarn2027Lan.mdb")));
  EXPECT_EQ(form.txtQarnDB.text(), file("Qarn2027Lan.mdb"));
  EXPECT_TRUE(form.BADPATH);
  EXPECT_FALSE(form.cmdBackUp.enabled());
  EXPECT_FALSE(form.Frame1.visible());
  EXPECT_EQ(form.ImportKind, common::PrevYearImport::None);

  host.clearRecord();
  host.queueMsgBoxAnswer(ui::vbYes);
  auto& again = start();
  ASSERT_EQ(host.messages().size(), 1u) << host.messages().back().text;
  EXPECT_EQ(host.messages()[0].title, "Personal master database missing");
  EXPECT_TRUE(host.unexpected().empty());
  EXPECT_FALSE(again.BADPATH);
  EXPECT_EQ(again.ImportKind, common::PrevYearImport::Personal);
  EXPECT_EQ(again.txtQarnDB.text(), file("Qarn2027Lan.mdb"));
  EXPECT_EQ(again.txtQarnDBVersion.text(), "1");
  dao::Workspace::defaultWorkspace().close();
  auto db = dao::Workspace::defaultWorkspace().openDatabase(file("Qarn2027Lan.mdb"));
  EXPECT_EQ(db.openRecordset("DefInvOpt", dao::RecordsetType::Table).recordCount(), 1);
  EXPECT_EQ(db.openRecordset("HeadFoot", dao::RecordsetType::Table).recordCount(), 1);
  db.close();
}

// The personal master keeps its one settings row: a second one would never be read.
TEST_F(StartupTest, MissingTrustMasterIsCreatedWithoutASecondSettingsRow) {
  installTemplate();
  fs::remove(file("QarnTrust2027Lan.Mdb"));
  auto& form = start();
  EXPECT_TRUE(host.messages().empty());
  EXPECT_TRUE(fs::exists(file("QarnTrust2027Lan.Mdb")));
  auto db = dao::Workspace::defaultWorkspace().openDatabase(file("Qarn2027Lan.mdb"));
  EXPECT_EQ(db.openRecordset("DefInvOpt", dao::RecordsetType::Table).recordCount(), 1);
  EXPECT_EQ(db.openRecordset("HeadFoot", dao::RecordsetType::Table).recordCount(), 1);
  db.close();
  EXPECT_EQ(form.txtQarnDBVersion.text(), "1");
}

TEST_F(StartupTest, EmptyMasterPathFileAsksForThePersonalMasterUntilOneIsChosen) {
  installTemplate();
  { std::ofstream(file("DBMPath.Txt"), std::ios::trunc); }
  fs::create_directory(file("net"));
  for (const char* name : {"Qarn2027Lan.mdb", "QarnTrust2027Lan.Mdb", "QarnCompany2027Lan.Mdb"})
    fs::rename(file(name), file(std::string("net/") + name));
  // The masters are missing from the default folder: the start-up creates them there (a
  // first start of the masters), then asks where they are.
  host.queueCancel();
  host.queueMsgBoxAnswer(ui::vbYes);
  host.queueOpenFile(file("net/Qarn2027Lan.mdb"));
  auto& form = start();
  EXPECT_TRUE(host.unexpected().empty());
  ASSERT_EQ(host.dialogs().size(), 2u);
  EXPECT_EQ(host.dialogs()[0].request.title, "Locate File Name : Qarn2027Lan.mdb");
  EXPECT_EQ(host.dialogs()[0].request.initDir, dir.path().string());
  EXPECT_EQ(host.dialogs()[0].request.fileName, "");
  ASSERT_EQ(host.messages().size(), 1u);
  EXPECT_EQ(host.messages()[0].text, "No path has been set.\r\nDo you want to continue setting the path?");
  EXPECT_EQ(host.messages()[0].title, "Main Qarnel2027 Database not found!");
  EXPECT_EQ(host.messages()[0].style, 4);
  EXPECT_EQ(form.paths.trust, file("net/QarnTrust2027Lan.Mdb"));
  EXPECT_EQ(read("DBMPath.Txt"), "\"" + file("net/Qarn2027Lan.mdb") + "\",\"" + file("net/QarnTrust2027Lan.Mdb") +
                                     "\",\"" + file("net/QarnCompany2027Lan.Mdb") + "\"\r\n");
  EXPECT_EQ(form.ImportKind, common::PrevYearImport::Personal);
}

TEST_F(StartupTest, RefusingToSetAPathClosesTheFormAfterItsQuestion) {
  installTemplate();
  { std::ofstream(file("DBMPath.Txt"), std::ios::trunc); }
  for (int closeAnswer : {ui::vbNo, ui::vbYes}) {
    SCOPED_TRACE(closeAnswer);
    host.clearRecord();
    host.queueCancel();
    host.queueMsgBoxAnswer(ui::vbNo);
    host.queueMsgBoxAnswer(closeAnswer);
    auto& form = start();
    EXPECT_TRUE(host.unexpected().empty());
    ASSERT_EQ(host.messages().size(), 2u);
    EXPECT_EQ(host.messages()[1].title, "Qarnel System Admin");
    EXPECT_EQ(form.loaded(), closeAnswer == ui::vbNo);
    EXPECT_EQ(form.ImportKind, common::PrevYearImport::None);
    EXPECT_EQ(read("DBMPath.Txt"), "");
  }
}

TEST_F(StartupTest, OldPersonalMasterIsUpgradedOnceWithItsConversions) {
  installTemplate();
  setFirstSetting(file("Qarn2027Lan.mdb"), "UpDateDB", 0);
  {
    // A contribution row of the old layout.
    auto db = dao::Workspace::defaultWorkspace().openDatabase(file("Qarn2027Lan.mdb"));
    dao::FieldDef old;
    old.name = "Taxpayer contrib";
    old.type = dao::Type::Double;
    db.appendField("PFCC", old);
    db.execute("INSERT INTO PFCC (DCLNO, [Taxpayer contrib], [Total contrib]) VALUES (1, 1500, 200)");
    db.close();
  }
  auto& form = start();
  EXPECT_TRUE(host.messages().empty());
  EXPECT_EQ(firstSetting(file("Qarn2027Lan.mdb"), "UpDateDB").toLong(), 1);
  EXPECT_EQ(form.txtQarnDBVersion.text(), "1");
  auto db = dao::Workspace::defaultWorkspace().openDatabase(file("Qarn2027Lan.mdb"));
  auto rs = db.openRecordset("SELECT [Taxpayer contrib], [Total contrib] FROM PFCC");
  EXPECT_EQ(rs.field(0).toDouble(), 0);
  EXPECT_EQ(rs.field(1).toDouble(), 1500);
  db.close();
}

TEST_F(StartupTest, OldSystemDatabaseIsUpgradedAndKeepsItsVersionDigits) {
  installTemplate();
  setFirstSetting(file("SysAdmin2027.mdb"), "UpDateDB", 0, common::passwordConnect());
  setFirstSetting(file("SysAdmin2027.mdb"), "VerNum", 42.0, common::passwordConnect());
  auto& form = start();
  EXPECT_TRUE(host.messages().empty());
  EXPECT_EQ(form.txtQarnSysAdminDBVersion.text(), "1");
  EXPECT_EQ(firstSetting(file("SysAdmin2027.mdb"), "VerNum", common::passwordConnect()).toDouble(), 42);
}

TEST_F(StartupTest, UnreachableSystemDatabaseIsAskedForAndAWrongFileAskedAgain) {
  installTemplate();
  fs::create_directory(file("sys"));
  fs::rename(file("SysAdmin2027.mdb"), file("sys/SysAdmin2027.mdb"));
  common::writePathFile(file("DBSysPath.txt"), {file("gone/SysAdmin2027.mdb")});
  host.queueMsgBoxAnswer(ui::vbYes);
  host.queueOpenFile(file("Qarn2027Lan.mdb"));  // not a system database: said so, and asked again
  host.queueMsgBoxAnswer(ui::vbOK);
  host.queueMsgBoxAnswer(ui::vbYes);
  host.queueOpenFile(file("sys/SysAdmin2027.mdb"));
  auto& form = start();
  EXPECT_TRUE(host.unexpected().empty());
  ASSERT_EQ(host.messages().size(), 3u);
  for (auto& m : {host.messages()[0], host.messages()[2]}) {
    EXPECT_EQ(m.text, "Database can not be found in the default folder!\r\nDo you want to set the search path?");
    EXPECT_EQ(m.title, "The System Admin Database not found!");
  }
  EXPECT_EQ(host.messages()[1].title, "Not a system database");
  EXPECT_EQ(host.messages()[1].text, "The file " + file("Qarn2027Lan.mdb") +
                                         " is not a system database (SysAdmin2027.Mdb) that the program can use: it "
                                         "is a personal master database (Qarn2027Lan.mdb).\r\nIt has not been taken "
                                         "as the system database.");
  EXPECT_EQ(host.dialogs()[0].request.title, "Locate File Name : SysAdmin2027");
  EXPECT_EQ(host.dialogs()[0].request.fileName, "SysAdmin2027.Mdb") << "none in the program folder";
  EXPECT_EQ(form.paths.system, file("sys/SysAdmin2027.mdb"));
  EXPECT_EQ(form.txtUserMainDB.text(), file("sys/SysAdmin2027.mdb"));
  EXPECT_EQ(read("DBSysPath.txt"), "\"" + file("sys/SysAdmin2027.mdb") + "\"\r\n");
  EXPECT_EQ(form.ImportKind, common::PrevYearImport::Personal);
}

TEST_F(StartupTest, SystemPathNamingAnotherDatabaseAsksNothingButLocksTheUserList) {
  installTemplate();
  common::writePathFile(file("DBSysPath.txt"), {file("QarnCompany2027Lan.Mdb")});
  auto& form = start();
  EXPECT_TRUE(host.messages().empty());
  EXPECT_TRUE(host.dialogs().empty());
  EXPECT_EQ(form.List1.listCount(), 0);
  EXPECT_FALSE(form.UserListRead);
  for (auto* b : {&form.cmdAddNew, &form.cmdEdit, &form.cmdDelete, &form.cmdBackUp, &form.cmdRestore})
    EXPECT_FALSE(b->enabled()) << b->name();
  EXPECT_EQ(form.ImportKind, common::PrevYearImport::Personal);
}

TEST_F(StartupTest, ForeignMasterFileIsReportedAndLeftUnchanged) {
  installTemplate();
  const std::string foreign = std::string("\0\1\0\0Standard Jet DB", 19) + std::string(2000, 'x');
  {
    std::ofstream out(file("QarnCompany2027Lan.Mdb"), std::ios::binary | std::ios::trunc);
    out << foreign;
  }
  start();
  ASSERT_FALSE(host.messages().empty());
  EXPECT_EQ(host.messages()[0].title, "Database not repaired");
  EXPECT_NE(host.messages()[0].text.find(file("QarnCompany2027Lan.Mdb")), std::string::npos);
  EXPECT_EQ(read("QarnCompany2027Lan.Mdb"), foreign);
}

// ---------------------------------------------------------------- locate actions

TEST_F(StartupTest, LocatingTheMastersTakesTheOthersFromTheChosenFilesFolder) {
  installTemplate();
  auto& form = start();
  fs::create_directory(file("Copy of"));
  fs::copy_file(file("Qarn2027Lan.mdb"), file("Copy of Qarn2027Lan.mdb"));
  // A version that cannot be read leaves the version boxes as they were.
  setFirstSetting(file("Copy of Qarn2027Lan.mdb"), "UpDateDB", Value::null());
  form.BADPATH = true;
  form.cmdBackUp.setEnabled(false);
  form.cmdContinueImport.setEnabled(false);
  host.queueOpenFile(file("Copy of Qarn2027Lan.mdb"));
  form.cmdLocateClientDB.click();
  EXPECT_TRUE(host.unexpected().empty());
  EXPECT_FALSE(form.BADPATH);
  EXPECT_TRUE(form.cmdBackUp.enabled());
  EXPECT_FALSE(form.cmdContinueImport.enabled());
  EXPECT_EQ(form.paths.trust, file("QarnTrust2027Lan.Mdb"));
  EXPECT_EQ(form.txtQarnCompDB.text(), file("QarnCompany2027Lan.Mdb"));
  EXPECT_EQ(form.txtQarnDBVersion.text(), "1");
  EXPECT_EQ(form.txtQarnCompDBVersion.text(), "1");
  EXPECT_EQ(read("DBMPath.Txt"), "\"" + file("Copy of Qarn2027Lan.mdb") + "\",\"" + file("QarnTrust2027Lan.Mdb") +
                                     "\",\"" + file("QarnCompany2027Lan.Mdb") + "\"\r\n");
}

// Yes to the question, then Cancel in the dialog, gives up the choice: the question is not
// asked again, and nothing of the refused file stays.
TEST_F(StartupTest, LocatingAWrongMasterFileAsksAgainAndCancelKeepsThePathFile) {
  installTemplate();
  auto& form = start();
  std::string before = read("DBMPath.Txt");
  const common::MasterPaths paths = form.paths;
  dao::Workspace::defaultWorkspace().createDatabase(file("Other.mdb"), "").close();
  host.queueOpenFile(file("Other.mdb"));  // opens, but has no personal main table
  host.queueMsgBoxAnswer(ui::vbYes);
  host.queueCancel();
  form.cmdLocateClientDB.click();
  EXPECT_TRUE(host.unexpected().empty());
  ASSERT_EQ(host.messages().size(), 1u);
  EXPECT_EQ(host.messages()[0].text, "Incorrect File Selected!\r\n" + file("Other.mdb") +
                                         " is no personal master database (Qarn2027Lan.mdb): it is a database of "
                                         "another kind: it lacks the tables of the file it should be.\r\nDo you want "
                                         "to locate correct file?");
  EXPECT_EQ(host.messages()[0].title, " Qarnel 2026 NetWork Database not found!");
  EXPECT_EQ(host.dialogs().size(), 2u);
  EXPECT_TRUE(form.loaded());
  EXPECT_EQ(read("DBMPath.Txt"), before);
  EXPECT_EQ(form.paths.personal, paths.personal);
}

// A sound personal master in a folder the account may not write is no wrong file: the
// message says that it is sound and why it cannot be written, and no question follows.
TEST_F(StartupTest, ASoundMasterInAFolderTheAccountMayNotWriteIsReportedAsSuch) {
  installTemplate();
  auto& form = start();
  const std::string shut = file("shut");
  fs::create_directory(shut);
  const std::string master = shut + "/Qarn2027Lan.mdb";
  // With the trust and company masters beside it: a folder without them, where none can be
  // made, is refused for that.
  for (const char* name : {"Qarn2027Lan.mdb", "QarnTrust2027Lan.Mdb", "QarnCompany2027Lan.Mdb"}) {
    fs::copy_file(file(name), shut + "/" + name);
    ::chmod((shut + "/" + name).c_str(), 0666);
  }
  ::chmod(shut.c_str(), 0755);  // the file may be written, its folder not
  fs::permissions(dir.path(), fs::perms::all);
  ::chmod(file("DBMPath.Txt").c_str(), 0666);
  host.clearRecord();
  const std::optional<int> wrong = testing_support::RunUnprivileged([&] {
    host.queueOpenFile(master);
    form.cmdLocateClientDB.click();
    const std::string expected = "The file " + master +
                                 " is a sound personal master database, but the program cannot write it: its lock "
                                 "file (its name with .ldb added) can be neither opened nor made; the account needs "
                                 "the right to write in its folder, or an empty lock file there that it may read.\r\n"
                                 "Give the account that right there";
    if (host.messages().size() == 1 && host.messages()[0].text.rfind(expected, 0) == 0 &&
        host.messages()[0].title == "Database cannot be written" && form.paths.personal == master &&
        host.unexpected().empty())
      return 0;
    for (const auto& m : host.messages()) std::cerr << m.title << ": " << m.text << "\n";
    return 1;
  });
  EXPECT_EQ(wrong, 0);
}

// A master or system database the account may not write (mode 0444 in a folder it may
// write: the engine falls back to reading it) is told as one on read-only media is: the
// master taken with the message that it cannot be written, the system database refused.
TEST_F(StartupTest, ADatabaseTheAccountMayOnlyReadIsToldAsReadOnlyByBothLocates) {
  installTemplate();
  auto& form = start();
  const std::string open = file("open");
  fs::create_directory(open);
  for (const char* name : {"Qarn2027Lan.mdb", "QarnTrust2027Lan.Mdb", "QarnCompany2027Lan.Mdb", "SysAdmin2027.mdb"}) {
    fs::copy_file(file(name), open + "/" + name);
    ::chmod((open + "/" + name).c_str(), 0666);
  }
  ::chmod(open.c_str(), 0777);  // the folder may be written
  fs::permissions(dir.path(), fs::perms::all);
  for (const char* name : {"DBMPath.Txt", "DBSysPath.txt"}) ::chmod(file(name).c_str(), 0666);
  struct Case {
    const char* what;
    std::string chosen;
    ui::CommandButton* button;
    std::string title;
    bool taken;
  };
  const Case cases[] = {
      {"the personal master", open + "/Qarn2027Lan.mdb", &form.cmdLocateClientDB, "Database cannot be written", true},
      {"the system database", open + "/SysAdmin2027.mdb", &form.cmdLocateSystemDB, "Not a system database", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::chmod(c.chosen.c_str(), 0444);
    host.clearRecord();
    const std::optional<int> told = testing_support::RunUnprivileged([&] {
      if (::access(c.chosen.c_str(), W_OK) == 0) return 2;  // this account may write it all the same
      host.queueOpenFile(c.chosen);
      c.button->click();
      const std::string& taken = c.button == &form.cmdLocateClientDB ? form.paths.personal : form.paths.system;
      if (host.messages().size() == 1 && host.messages()[0].title == c.title &&
          host.messages()[0].text.find(c.chosen) != std::string::npos &&
          host.messages()[0].text.find("the account may not write it") != std::string::npos &&
          (taken == c.chosen) == c.taken && host.unexpected().empty())
        return 0;
      for (const auto& m : host.messages()) std::cerr << m.title << ": " << m.text << "\n";
      return 1;
    });
    EXPECT_EQ(told, 0);
  }
}

// A stand-alone installation's database chosen as the personal master is named as such
// and taken only when the administrator says so: No chooses another file (Cancel there
// keeps the masters as they were), Yes takes it. The question comes from the test of the
// chosen file, which is work of the job: answered alike where the work runs on a thread of
// its own, as on the window's host.
TEST_F(StartupTest, AStandAloneDatabaseChosenAsThePersonalMasterIsNamedAndAskedFor) {
  installTemplate();
  auto& form = start();
  const std::string standAlone = makeInstallation();
  const std::pair<bool, int> rounds[] = {{false, ui::vbNo}, {false, ui::vbYes}, {true, ui::vbNo}, {true, ui::vbYes}};
  for (const auto& [threaded, answer] : rounds) {
    SCOPED_TRACE(std::string(threaded ? "work on a thread, " : "") + (answer == ui::vbYes ? "Yes" : "No"));
    if (threaded) host.runWorkOnAThread(std::chrono::milliseconds(5));
    const std::string pathFile = read("DBMPath.Txt");
    const std::string before = form.paths.personal;
    host.clearRecord();
    host.queueOpenFile(standAlone);
    host.queueMsgBoxAnswer(answer);
    if (answer == ui::vbNo) host.queueCancel();
    form.cmdLocateClientDB.click();
    EXPECT_TRUE(host.unexpected().empty());
    ASSERT_EQ(host.messages().size(), 1u);
    EXPECT_EQ(host.messages()[0].title, "Stand-alone database chosen");
    EXPECT_NE(host.messages()[0].text.find(standAlone + " is a stand-alone installation's database (Qarn2027.Mdb)"),
              std::string::npos)
        << host.messages()[0].text;
    EXPECT_EQ(form.paths.personal, answer == ui::vbYes ? standAlone : before);
    if (answer == ui::vbNo) {
      EXPECT_EQ(read("DBMPath.Txt"), pathFile);
    }
  }
}

// The user names the system database at `path` holds, in name order.
std::vector<std::string> userNamesIn(const std::string& path) {
  dao::Database db = dao::Workspace::defaultWorkspace().openDatabase(path, {dao::OpenMode::Shared, common::passwordConnect()});
  std::vector<std::string> names;
  dao::Recordset rs = db.openRecordset("SELECT UserName FROM UserNames ORDER BY UserName");
  for (; !rs.eof(); rs.moveNext()) names.push_back(rs.field("UserName").toString());
  rs.close();
  db.close();
  return names;
}

std::vector<std::string> listed(const ui::ListBox& list) {
  std::vector<std::string> names;
  for (const auto& item : list.items()) names.push_back(item.text);
  return names;
}

// Files of the wrong kind for a locate button, each made in `folder`; the reason the
// system database's locate gives for it.
struct WrongFile {
  const char* what;
  std::string name;
  std::function<void(const std::string& path)> make;
  std::string notSystemDbBecause;
};

std::vector<WrongFile> wrongFiles(const std::string& templateFolder) {
  auto copyOf = [templateFolder](const std::string& name) {
    return [templateFolder, name](const std::string& path) { fs::copy_file(templateFolder + "/" + name, path); };
  };
  return {
      {"the personal master", "Qarn2027Lan.mdb", copyOf("Qarn2027Lan.mdb"),
       "it is a personal master database (Qarn2027Lan.mdb)"},
      {"the system database, under the personal master's name", "Qarn2027Lan.mdb", copyOf("SysAdmin2027.mdb"), ""},
      {"a text file", "notes.mdb", [](const std::string& path) { std::ofstream(path) << "not a database\n"; },
       "it is not a database of this program"},
      {"an empty file", "empty.mdb", [](const std::string& path) { std::ofstream{path}; }, "it is empty (0 bytes)"},
  };
}

TEST_F(StartupTest, LocatingTheSystemDatabaseTakesOnlyASystemDatabase) {
  installTemplate();
  users::WriteUserNames(file("SysAdmin2027.mdb"), {"Ann", "Bob"});
  auto& form = start();
  const std::string pathFile = read("DBSysPath.txt");
  // Cancel changes nothing.
  host.queueCancel();
  form.cmdLocateSystemDB.click();
  EXPECT_FALSE(form.SysDBPathSet);
  EXPECT_EQ(form.paths.system, file("SysAdmin2027.mdb"));

  for (const WrongFile& wrong : wrongFiles(templateDir_.string())) {
    if (wrong.notSystemDbBecause.empty()) continue;
    SCOPED_TRACE(wrong.what);
    const std::string path = file("elsewhere/" + wrong.name);
    fs::create_directories(file("elsewhere"));
    fs::remove(path);
    wrong.make(path);
    const std::string bytes = read("elsewhere/" + wrong.name);
    host.clearRecord();
    // The dialog last showed another file; this one proposes the system database's name.
    form.CommonDialog1.fileName = file("Qarn2027Lan.mdb");
    host.queueOpenFile(path);
    form.cmdLocateSystemDB.click();
    EXPECT_TRUE(host.unexpected().empty());
    ASSERT_EQ(host.dialogs().size(), 1u);
    EXPECT_EQ(host.dialogs()[0].request.fileName, "SysAdmin2027.mdb");
    ASSERT_EQ(host.messages().size(), 1u);
    EXPECT_EQ(host.messages()[0].title, "Not a system database");
    EXPECT_EQ(host.messages()[0].text, "The file " + path + " is not a system database (SysAdmin2027.Mdb) that the "
                                           "program can use: " + wrong.notSystemDbBecause +
                                           ".\r\nThe program goes on using the system database " +
                                           file("SysAdmin2027.mdb") + ".");
    EXPECT_EQ(read("DBSysPath.txt"), pathFile);
    EXPECT_EQ(read("elsewhere/" + wrong.name), bytes) << "the chosen file is only read";
    EXPECT_EQ(form.paths.system, file("SysAdmin2027.mdb"));
    EXPECT_EQ(form.txtUserMainDB.text(), file("SysAdmin2027.mdb"));
    EXPECT_FALSE(form.SysDBPathSet);
    EXPECT_EQ(listed(form.List1), (std::vector<std::string>{"Ann", "Bob"}));
    EXPECT_TRUE(form.cmdAddNew.enabled());
    EXPECT_TRUE(form.cmdBackUp.enabled());
  }

  // A system database in another folder is taken, and its user list shown.
  fs::create_directory(file("network"));
  fs::copy_file(file("SysAdmin2027.mdb"), file("network/SysAdmin2027.mdb"));
  users::WriteUserNames(file("network/SysAdmin2027.mdb"), {"Cleo"});
  host.clearRecord();
  host.queueOpenFile(file("network/SysAdmin2027.mdb"));
  form.cmdLocateSystemDB.click();
  EXPECT_TRUE(host.messages().empty());
  EXPECT_TRUE(form.SysDBPathSet);
  EXPECT_EQ(read("DBSysPath.txt"), "\"" + file("network/SysAdmin2027.mdb") + "\"\r\n");
  EXPECT_EQ(listed(form.List1), std::vector<std::string>{"Cleo"});
  EXPECT_TRUE(form.cmdAddNew.enabled());
  EXPECT_TRUE(form.cmdBackUp.enabled());
  EXPECT_EQ(host.dialogs()[0].request.title, "Locate File Name : SysAdmin2027.Mdb");
  EXPECT_TRUE(host.unexpected().empty());
}

TEST_F(StartupTest, AFileThatIsNoPersonalMasterIsNotTakenAsOne) {
  installTemplate();
  auto& form = start();
  const std::string pathFile = read("DBMPath.Txt");
  const common::MasterPaths paths = form.paths;
  for (const bool badPath : {false, true}) {
    for (const WrongFile& wrong : wrongFiles(templateDir_.string())) {
      if (wrong.name == "Qarn2027Lan.mdb" && wrong.notSystemDbBecause.size()) continue;  // a personal master is one
      SCOPED_TRACE(std::string(wrong.what) + (badPath ? ", after a start that could not reach the masters" : ""));
      fs::remove_all(file("elsewhere"));
      fs::create_directories(file("elsewhere"));
      const std::string path = file("elsewhere/" + wrong.name);
      wrong.make(path);
      const std::string bytes = read("elsewhere/" + wrong.name);
      form.BADPATH = badPath;
      common::ApplyDatabaseButtons(form, {.backupRestore = !badPath, .clearUsers = !badPath, .merge = !badPath});
      locateMastersRefused(form, path);
      EXPECT_TRUE(host.unexpected().empty());
      ASSERT_EQ(host.dialogs().size(), 1u);
      EXPECT_EQ(host.dialogs()[0].request.fileName, file("Qarn2027Lan.mdb")) << "the dialog proposes the master in use";
      ASSERT_EQ(host.messages().size(), 2u);
      const std::string& asked = host.messages()[0].text;
      EXPECT_EQ(asked.rfind("Incorrect File Selected!\r\n" + path + " is no personal master database (Qarn2027Lan.mdb): ", 0),
                0u) << asked;
      EXPECT_NE(asked.find(wrong.notSystemDbBecause.empty() ? "it is a system database" : wrong.notSystemDbBecause),
                std::string::npos) << asked;
      EXPECT_TRUE(asked.ends_with(".\r\nDo you want to locate correct file?")) << asked;
      EXPECT_EQ(host.messages()[0].title, " Qarnel 2026 NetWork Database not found!");
      EXPECT_EQ(host.messages()[1].text, common::CloseQuestion);
      EXPECT_TRUE(form.loaded());
      EXPECT_EQ(read("DBMPath.Txt"), pathFile);
      EXPECT_EQ(read("elsewhere/" + wrong.name), bytes) << "the chosen file is only read";
      EXPECT_EQ(form.paths.personal, paths.personal);
      EXPECT_EQ(form.paths.trust, paths.trust);
      EXPECT_EQ(form.paths.company, paths.company);
      EXPECT_EQ(form.txtQarnDB.text(), file("Qarn2027Lan.mdb"));
      EXPECT_EQ(form.BADPATH, badPath);
      EXPECT_EQ(form.cmdBackUp.enabled(), !badPath);
      EXPECT_EQ(form.cmdImportNow.enabled(), !badPath);
    }
  }
}

TEST_F(StartupTest, AFileThatIsNoPersonalMasterIsNotTakenWhenTheStartUpAsksForOne) {
  for (const bool another : {true, false}) {
    SCOPED_TRACE(another ? "then the master" : "then no other file");
    for (auto& e : fs::directory_iterator(dir.path())) fs::remove_all(e.path());
    installTemplate();
    { std::ofstream(file("DBMPath.Txt"), std::ios::trunc); }  // the start-up asks for the master
    host.clearRecord();
    host.queueOpenFile(file("SysAdmin2027.mdb"));  // the system database: refused, named as such
    if (another) {
      host.queueMsgBoxAnswer(ui::vbYes);
      host.queueOpenFile(file("Qarn2027Lan.mdb"));
    } else {
      host.queueMsgBoxAnswer(ui::vbNo);
      host.queueMsgBoxAnswer(ui::vbYes);  // the program closes
    }
    auto& form = start();
    dao::Workspace::defaultWorkspace().close();
    EXPECT_TRUE(host.unexpected().empty());
    ASSERT_FALSE(host.messages().empty());
    EXPECT_EQ(host.messages()[0].text, "Incorrect File Selected!\r\n" + file("SysAdmin2027.mdb") +
                                           " is no personal master database (Qarn2027Lan.mdb): it is a system "
                                           "database (SysAdmin2027.mdb).\r\nDo you want to locate correct file?");
    if (another) {
      EXPECT_EQ(host.messages().size(), 1u);
      EXPECT_EQ(form.paths.personal, file("Qarn2027Lan.mdb"));
      EXPECT_EQ(read("DBMPath.Txt"), "\"" + file("Qarn2027Lan.mdb") + "\",\"" + file("QarnTrust2027Lan.Mdb") +
                                         "\",\"" + file("QarnCompany2027Lan.Mdb") + "\"\r\n");
      EXPECT_EQ(form.ImportKind, common::PrevYearImport::Personal);
    } else {
      EXPECT_FALSE(form.loaded());
      EXPECT_EQ(read("DBMPath.Txt"), "") << "nothing recorded";
    }
  }
}

// A database of the suite chosen at a locate that wants another kind is refused naming
// what it is, told by its tables; the file is only read. The system database's locate takes
// a stand-alone file for none; the personal master's takes it (it holds this year's
// personal tables), as it takes a personal master.
TEST_F(StartupTest, AFileOfAnotherKindIsNamedAsWhatItIsAtEachLocate) {
  installTemplate();
  auto& form = start();
  const std::string systemPathFile = read("DBSysPath.txt"), masterPathFile = read("DBMPath.Txt");
  const auto copyOf = [&](const std::string& name) {
    return [&, name](const std::string& path) { fs::copy_file(templateDir_ / name, path); };
  };
  struct Kind {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string isA;
    bool refusedAsSystem, refusedAsMaster;
  };
  const Kind kinds[] = {
      {"SysAdmin2027.mdb", copyOf("SysAdmin2027.mdb"), "a system database (SysAdmin2027.mdb)", false, true},
      {"Qarn2027Lan.mdb", copyOf("Qarn2027Lan.mdb"), "a personal master database (Qarn2027Lan.mdb)", true, false},
      {"Qarn2026LAN.MDB", [](const std::string& p) { testing_support::makeLastYearPersonal(p); },
       "last year's personal master database (Qarn2026LAN.MDB)", true, true},
      {"QarnTrust2026Lan.Mdb", testing_support::makeLastYearTrust, "a trust master database", true, true},
      {"QarnCompany2026Lan.MDB", [](const std::string& p) { testing_support::makeLastYearCompany(p); },
       "a company master database", true, true},
      {"TransDB.mdb", [](const std::string& p) { builder::MakeTemp_Personal_DB(p); },
       "the personal import's staging database (TransDB.mdb)", true, true},
      {"TransTrustDB.mdb", [](const std::string& p) { builder::MakeTemp_Trust_DB(p); },
       "the trust import's staging database (TransTrustDB.mdb)", true, true},
      {"TransCompanyDB.mdb", [](const std::string& p) { builder::MakeTemp_Company_DB(p); },
       "the company import's staging database (TransCompanyDB.mdb)", true, true},
      {"Qarn2027.Mdb", [](const std::string& p) { testing_support::makeStandAlone(p); },
       "a stand-alone installation's database (Qarn2027.Mdb)", true, false},
  };
  for (const Kind& k : kinds) {
    for (const bool asSystem : {true, false}) {
      if (!(asSystem ? k.refusedAsSystem : k.refusedAsMaster)) continue;
      SCOPED_TRACE(std::string(k.name) + (asSystem ? " as the system database" : " as the personal master"));
      fs::remove_all(file("elsewhere"));
      fs::create_directories(file("elsewhere"));
      const std::string path = file(std::string("elsewhere/") + k.name);
      k.make(path);
      const std::string bytes = testing_support::FileBytes(path);
      if (asSystem) {
        host.clearRecord();
        host.queueOpenFile(path);
        form.cmdLocateSystemDB.click();
      } else {
        locateMastersRefused(form, path);
      }
      EXPECT_TRUE(host.unexpected().empty());
      ASSERT_FALSE(host.messages().empty());
      EXPECT_EQ(host.messages()[0].text,
                asSystem ? "The file " + path + " is not a system database (SysAdmin2027.Mdb) that the program can use: "
                               "it is " + k.isA + ".\r\nThe program goes on using the system database " +
                               file("SysAdmin2027.mdb") + "."
                         : "Incorrect File Selected!\r\n" + path +
                               " is no personal master database (Qarn2027Lan.mdb): it is " + k.isA +
                               ".\r\nDo you want to locate correct file?");
      EXPECT_EQ(testing_support::FileBytes(path), bytes) << "the chosen file is only read";
      std::vector<std::string> beside;
      for (const auto& e : fs::directory_iterator(file("elsewhere")))
        if (e.path().extension() != ".ldb") beside.push_back(e.path().filename().string());  // the layer's lock files aside
      EXPECT_EQ(beside, std::vector<std::string>{k.name}) << "nothing is left beside it";
      EXPECT_EQ(read("DBSysPath.txt"), systemPathFile);
      EXPECT_EQ(read("DBMPath.Txt"), masterPathFile);
    }
  }
}

TEST_F(StartupTest, AfterARestoreTheUserListIsTheRestoredOneAndAnUpdateKeepsIt) {
  installTemplate();
  users::WriteUserNames(file("SysAdmin2027.mdb"), {"Ann", "Bob"});
  auto& form = start();
  EXPECT_EQ(form.txtQarnDBVersion.text(), "1");
  fs::create_directory(file("backups"));
  setFirstSetting(file("Qarn2027Lan.mdb"), "UpDateDB", 2);
  host.queueSaveFile(file("backups/Qarn2027Lan.Mdb"));
  form.cmdBackUp.click();
  ASSERT_EQ(host.messages().size(), 1u);
  ASSERT_TRUE(testing_support::opensWith(host.messages()[0].text, backup::kBackupCompleted)) << host.messages()[0].text;

  // Carl joins after the backup, and a name is being typed when the restore is chosen.
  form.cmdAddNew.click();
  form.txtUserName.setText("Carl");
  form.cmdUpdate.click();
  ASSERT_EQ(userNamesIn(file("SysAdmin2027.mdb")), (std::vector<std::string>{"Ann", "Bob", "Carl"}));
  form.cmdAddNew.click();
  form.txtUserName.setText("Eve");

  host.clearRecord();
  host.queueMsgBoxAnswer(ui::vbYes);
  host.queueOpenFile(file("backups/Qarn2027Lan.Mdb"));
  form.cmdRestore.click();
  EXPECT_TRUE(host.unexpected().empty());
  ASSERT_FALSE(host.messages().empty());
  EXPECT_TRUE(testing_support::opensWith(host.messages().back().text, backup::kRestoreCompleted)) << host.messages().back().text;
  EXPECT_EQ(userNamesIn(file("SysAdmin2027.mdb")), (std::vector<std::string>{"Ann", "Bob"}));
  // The window shows what was restored, and the entry in progress is over.
  EXPECT_EQ(listed(form.List1), (std::vector<std::string>{"Ann", "Bob"}));
  EXPECT_FALSE(form.cmdUpdate.enabled());
  EXPECT_TRUE(form.cmdAddNew.enabled());
  EXPECT_TRUE(form.cmdRestore.enabled());
  EXPECT_EQ(form.txtQarnDBVersion.text(), "2");
  EXPECT_EQ(form.txtQarnCompDBVersion.text(), "2");

  form.cmdAddNew.click();
  form.txtUserName.setText("Dee");
  form.cmdUpdate.click();
  EXPECT_EQ(userNamesIn(file("SysAdmin2027.mdb")), (std::vector<std::string>{"Ann", "Bob", "Dee"}));
  EXPECT_TRUE(host.unexpected().empty());
}

// ---------------------------------------------------------------- unusual folders

TEST_F(StartupTest, DatabasesInAFolderOfAnyNameAreLocatedAndFoundAgainAtTheNextStart) {
  installTemplate();
  for (const std::string& name : unusualFolderNames()) {
    SCOPED_TRACE(name);
    fs::create_directory(file(name));
    for (const char* db : {"SysAdmin2027.mdb", "Qarn2027Lan.mdb", "QarnTrust2027Lan.Mdb", "QarnCompany2027Lan.Mdb"})
      fs::copy_file(file(db), file(name + "/" + db));
    auto& form = start();
    host.queueOpenFile(file(name + "/SysAdmin2027.mdb"));
    form.cmdLocateSystemDB.click();
    host.queueOpenFile(file(name + "/Qarn2027Lan.mdb"));
    form.cmdLocateClientDB.click();
    dao::Workspace::defaultWorkspace().close();

    host.clearRecord();
    auto& again = start();
    EXPECT_TRUE(host.messages().empty());
    EXPECT_TRUE(host.dialogs().empty());
    EXPECT_TRUE(host.unexpected().empty());
    EXPECT_EQ(again.paths.system, file(name + "/SysAdmin2027.mdb"));
    EXPECT_EQ(again.paths.personal, file(name + "/Qarn2027Lan.mdb"));
    EXPECT_EQ(again.paths.trust, file(name + "/QarnTrust2027Lan.Mdb"));
    EXPECT_EQ(again.paths.company, file(name + "/QarnCompany2027Lan.Mdb"));
    EXPECT_EQ(again.ImportKind, common::PrevYearImport::Personal);
    dao::Workspace::defaultWorkspace().close();
  }
}

// A folder whose name holds a double quote, with the system database and the masters.
class QuotedFolderTest : public StartupTest {
 protected:
  void SetUp() override {
    installTemplate();
    fs::create_directory(file(kQuoted));
    for (const char* db : {"SysAdmin2027.mdb", "Qarn2027Lan.mdb", "QarnTrust2027Lan.Mdb", "QarnCompany2027Lan.Mdb"})
      fs::copy_file(file(db), file(std::string(kQuoted) + "/" + db));
  }

  std::string quoted(const std::string& name) const { return file(std::string(kQuoted) + "/" + name); }

  // One refusal was shown, of that path, and nothing else went unanswered.
  void expectRefusalOf(const std::string& path) const {
    EXPECT_TRUE(host.unexpected().empty());
    ASSERT_EQ(host.messages().size(), 1u);
    EXPECT_EQ(host.messages()[0].text,
              "The path " + path +
                  " cannot be used: it holds a double quote (\"), which the path files of the program cannot "
                  "hold.\r\nRename the folder or the file, or choose another one.");
    EXPECT_EQ(host.messages()[0].title, "Path not usable");
    EXPECT_EQ(host.messages()[0].style, ui::vbExclamation);
  }

  static constexpr const char* kQuoted = "The \"new\" files";
};

TEST_F(QuotedFolderTest, LocateButtonsRefuseThePathAndKeepTheEarlierOne) {
  auto& form = start();
  const std::string sysFile = read("DBSysPath.txt");
  const std::string masterFile = read("DBMPath.Txt");

  // The system database: refused, then the dialog is cancelled.
  host.clearRecord();
  form.CommonDialog1.fileName = "earlier name";
  host.queueOpenFile(quoted("SysAdmin2027.mdb"));
  host.queueCancel();
  form.cmdLocateSystemDB.click();
  expectRefusalOf(quoted("SysAdmin2027.mdb"));
  ASSERT_EQ(host.dialogs().size(), 2u);
  EXPECT_EQ(host.dialogs()[0].request.fileName, "SysAdmin2027.mdb") << "not the name the dialog showed last";
  EXPECT_EQ(host.dialogs()[1].request.fileName, "SysAdmin2027.mdb") << "the dialog comes again as it was";
  EXPECT_FALSE(form.SysDBPathSet);
  EXPECT_EQ(form.paths.system, file("SysAdmin2027.mdb"));
  EXPECT_EQ(form.txtUserMainDB.text(), file("SysAdmin2027.mdb"));
  EXPECT_EQ(form.List1.listCount(), 0) << "the template has no users";
  EXPECT_EQ(read("DBSysPath.txt"), sysFile);

  // The personal master: refused, then another file is chosen in the dialog that comes again.
  host.clearRecord();
  fs::create_directory(file("other"));
  fs::copy_file(file("Qarn2027Lan.mdb"), file("other/Qarn2027Lan.mdb"));
  host.queueOpenFile(quoted("Qarn2027Lan.mdb"));
  host.queueOpenFile(file("other/Qarn2027Lan.mdb"));
  form.cmdLocateClientDB.click();
  expectRefusalOf(quoted("Qarn2027Lan.mdb"));
  ASSERT_EQ(host.dialogs().size(), 2u);
  EXPECT_EQ(host.dialogs()[1].request.fileName, file("Qarn2027Lan.mdb"));
  EXPECT_EQ(form.paths.personal, file("other/Qarn2027Lan.mdb"));
  EXPECT_EQ(form.paths.trust, file("other/QarnTrust2027Lan.Mdb"));
  EXPECT_NE(read("DBMPath.Txt"), masterFile);
  EXPECT_EQ(common::parsePathFields(read("DBMPath.Txt")),
            (std::vector<std::string>{file("other/Qarn2027Lan.mdb"), file("other/QarnTrust2027Lan.Mdb"),
                                      file("other/QarnCompany2027Lan.Mdb")}));

  // Cancelled after the refusal: everything stays.
  host.clearRecord();
  host.queueOpenFile(quoted("Qarn2027Lan.mdb"));
  host.queueCancel();
  form.cmdLocateClientDB.click();
  expectRefusalOf(quoted("Qarn2027Lan.mdb"));
  EXPECT_EQ(form.paths.personal, file("other/Qarn2027Lan.mdb"));
  EXPECT_EQ(form.txtQarnDB.text(), file("other/Qarn2027Lan.mdb"));
}

TEST_F(QuotedFolderTest, StartUpRefusesThePathWhenItAsksForADatabase) {
  // The system database cannot be reached: asked for; the master path file is empty: asked for.
  common::writePathFile(file("DBSysPath.txt"), {file("gone/SysAdmin2027.mdb")});
  { std::ofstream(file("DBMPath.Txt"), std::ios::trunc); }
  host.queueMsgBoxAnswer(ui::vbYes);
  host.queueOpenFile(quoted("SysAdmin2027.mdb"));
  host.queueOpenFile(file("SysAdmin2027.mdb"));
  host.queueOpenFile(quoted("Qarn2027Lan.mdb"));
  host.queueOpenFile(file("Qarn2027Lan.mdb"));
  auto& form = start();
  EXPECT_TRUE(host.unexpected().empty());
  std::vector<std::string> refusals;
  for (const auto& m : host.messages())
    if (m.title == "Path not usable") refusals.push_back(m.text.substr(0, m.text.find(" cannot be used")));
  EXPECT_EQ(refusals, (std::vector<std::string>{"The path " + quoted("SysAdmin2027.mdb"),
                                                "The path " + quoted("Qarn2027Lan.mdb")}));
  EXPECT_EQ(host.messages().size(), 3u) << "and the question whether to set the path";
  EXPECT_EQ(form.paths.system, file("SysAdmin2027.mdb"));
  EXPECT_EQ(form.paths.personal, file("Qarn2027Lan.mdb"));
  EXPECT_EQ(read("DBSysPath.txt"), "\"" + file("SysAdmin2027.mdb") + "\"\r\n");
  EXPECT_EQ(read("DBMPath.Txt"), "\"" + file("Qarn2027Lan.mdb") + "\",\"" + file("QarnTrust2027Lan.Mdb") + "\",\"" +
                                     file("QarnCompany2027Lan.Mdb") + "\"\r\n");
  EXPECT_EQ(form.ImportKind, common::PrevYearImport::Personal);
}

TEST_F(StartupTest, PathFileThatCannotBeWrittenIsReportedWhenADatabaseIsLocated) {
  installTemplate();
  auto& form = start();
  fs::remove(file("DBMPath.Txt"));
  fs::create_directory(file("DBMPath.Txt"));
  host.clearRecord();
  host.queueOpenFile(file("Qarn2027Lan.mdb"));
  form.cmdLocateClientDB.click();
  EXPECT_TRUE(host.unexpected().empty());
  ASSERT_EQ(host.messages().size(), 1u);
  EXPECT_EQ(host.messages()[0].title, "Path file not written");
  EXPECT_NE(host.messages()[0].text.find(file("DBMPath.Txt")), std::string::npos);
}

TEST_F(StartupTest, AStandAloneInstallationMergesThroughTheMergePage) {
  installTemplate();
  auto& form = start();
  const std::string standAlone = makeInstallation();
  form.SSIndexTab1.selectTabByUser(2);
  ASSERT_EQ(form.txtQarnDBImport.text(), file("Qarn2027Lan.mdb"));

  host.queueOpenFile(standAlone);
  form.cmdLocateImportDBs.click();
  form.cmdImportNow.click();

  ASSERT_EQ(host.messages().size(), 1u) << host.messages().back().text;
  EXPECT_EQ(host.messages()[0].text,
            "The File Transfer has been successfull !\r\n1 client, 1 trust and 0 companies were merged into the master "
            "databases; no row was left out.");
  EXPECT_EQ(testing_support::queryRows(file("Qarn2027Lan.mdb"), "SELECT DCLNO, Surname FROM Qarn2027"),
            (std::vector<std::vector<Value>>{{1, "Stand-alone"}}));
  EXPECT_EQ(testing_support::queryRows(file("QarnTrust2027Lan.Mdb"), "SELECT TDCLNO FROM TRUSTDetails"),
            (std::vector<std::vector<Value>>{{1}}));
  EXPECT_TRUE(host.unexpected().empty());
}

// A master whose record of merged stand-alone files (one row on its last page) a cut took
// away: the repair's message says in words that the record was lost, names the
// installation the other masters record as merged, and that a merge of it again adds its
// clients a second time; the merge of the same installation afterwards says what it did:
// the personal clients merged (again), the others found merged before, no success claimed
// for what was not done.
TEST_F(StartupTest, ARepairThatLosesTheMergeRecordSaysSoAndTheMergeAfterItSaysWhatItDid) {
  installTemplate();
  auto& form = start();
  const std::string standAlone = makeInstallation();
  const auto mergeThroughThePage = [&](common::SysAdminForm& f) {
    f.SSIndexTab1.selectTabByUser(2);
    host.queueOpenFile(standAlone);
    f.cmdLocateImportDBs.click();
    host.clearRecord();
    f.cmdImportNow.click();
  };
  mergeThroughThePage(form);
  ASSERT_EQ(host.messages().size(), 1u);
  ASSERT_EQ(host.messages()[0].text.rfind(merge::kMergeCompletedText, 0), 0u) << host.messages()[0].text;
  dao::Workspace::defaultWorkspace().close();

  // The master cut before the page of its record.
  const std::string personal = file("Qarn2027Lan.mdb");
  const std::vector<std::vector<Value>> root =
      testing_support::queryRows(personal, "SELECT rootpage FROM sqlite_master WHERE name = '_dao_properties'");
  ASSERT_EQ(root.size(), 1u);
  std::string bytes;
  {
    std::ifstream in(personal, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::size_t pageSize = (static_cast<unsigned char>(bytes[16]) << 8) | static_cast<unsigned char>(bytes[17]);
  const auto recordPage = static_cast<std::size_t>(root[0][0].toLong());
  ASSERT_EQ(recordPage, bytes.size() / pageSize) << "the record is on the master's last page";
  bytes.resize((recordPage - 1) * pageSize);
  std::ofstream(personal, std::ios::binary | std::ios::trunc) << bytes;

  host.clearRecord();
  auto& repaired = start();
  ASSERT_FALSE(host.messages().empty());
  const auto& said = host.messages()[0];
  EXPECT_EQ(said.title, "Database repaired");
  for (const std::string& words :
       {std::string("The record of the stand-alone installations merged into this master database was lost; which "
                    "ones it named could not be read."),
        std::string("The other master databases record these stand-alone installations as merged"),
        common::PathForMessage(standAlone) + ", merged into " + common::PathForMessage(file("QarnTrust2027Lan.Mdb")) +
            " on ",
        std::string("merging it again adds its clients to it a second time")})
    EXPECT_NE(said.text.find(words), std::string::npos) << words << "\n" << said.text;
  for (const char* never : {"_dao_properties", "Every row was recovered"})
    EXPECT_EQ(said.text.find(never), std::string::npos) << never << "\n" << said.text;
  EXPECT_EQ(testing_support::queryRows(personal, "SELECT DCLNO FROM Qarn2027"), (std::vector<std::vector<Value>>{{1}}));
  dao::Workspace::defaultWorkspace().close();

  // The same installation merged again: the personal master, without its record, merges
  // its clients a second time; the others find it merged before, and the message says so.
  // Known to the other masters, it is asked about first; Yes merges it again.
  host.queueMsgBoxAnswer(ui::vbYes);
  mergeThroughThePage(repaired);
  ASSERT_EQ(host.messages().size(), 2u) << host.messages().back().text;
  EXPECT_EQ(host.messages()[0].title, merge::kMergedBeforeTitle);
  const auto& again = host.messages()[1];
  EXPECT_EQ(again.title, common::ProgramTitle);
  for (const std::string& words :
       {std::string(merge::kMergedPartlyBeforeText), std::string("Personal clients: 1 merged."),
        // The installation holds no company: its company step merges nothing and notes nothing.
        std::string("Trusts: not merged again"), std::string("Companies: 0 merged."),
        "These master databases had no record of this stand-alone installation, although the others record it as "
        "merged before (" + common::PathForMessage(file("QarnTrust2027Lan.Mdb")) + "): " + common::PathForMessage(personal),
        std::string("its clients are now in them twice")})
    EXPECT_NE(again.text.find(words), std::string::npos) << words << "\n" << again.text;
  for (const char* never : {"successfull", "The merge did not complete", "not completed"})
    EXPECT_EQ(again.text.find(never), std::string::npos) << never << "\n" << again.text;
  EXPECT_EQ(testing_support::queryRows(personal, "SELECT DCLNO, Surname FROM Qarn2027 ORDER BY DCLNO"),
            (std::vector<std::vector<Value>>{{1, "Stand-alone"}, {2, "Stand-alone"}}));
  EXPECT_EQ(testing_support::queryRows(file("QarnTrust2027Lan.Mdb"), "SELECT TDCLNO FROM TRUSTDetails"),
            (std::vector<std::vector<Value>>{{1}}));
  EXPECT_TRUE(host.unexpected().empty());
}

}  // namespace

namespace {

// ---------------------------------------------------------------- damage, interrupted starts, versions

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void writeAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::vector<std::string> filesBeside(const std::string& path, const std::string& marker) {
  std::vector<std::string> found;
  for (auto& e : fs::directory_iterator(fs::path(path).parent_path()))
    if (e.path().filename().string().find(fs::path(path).filename().string() + marker) == 0) found.push_back(e.path());
  return found;
}

class StartupRecoveryTest : public StartupTest {
 protected:
  static constexpr int kClients = 3000;
  void SetUp() override {
    installTemplate();
    auto db = dao::Workspace::defaultWorkspace().openDatabase(file("Qarn2027Lan.mdb"));
    dao::Transaction tx(db);
    // With a note of some length, the clients' b-tree has interior pages below its root.
    for (int id = 1; id <= kClients; ++id)
      db.execute(std::string("INSERT INTO ") + common::names::PersonalMainTable + " (DCLNO, UserName, Note) VALUES (?, ?, ?)",
                 {Value(id), Value(clientName(id)), Value(std::string(1000, static_cast<char>('a' + id % 26)))});
    tx.commit();
    db.close();
  }
  static std::string clientName(std::int64_t id) { return "Client " + std::to_string(100000 + id); }
  // The clients of a master: user name by client number.
  std::map<std::int64_t, std::string> clients(const std::string& path) {
    auto db = dao::Workspace::defaultWorkspace().openDatabase(path);
    auto rs = db.openRecordset(std::string("SELECT DCLNO, UserName FROM ") + common::names::PersonalMainTable,
                               dao::RecordsetType::Snapshot);
    std::map<std::int64_t, std::string> found;
    for (; !rs.eof(); rs.moveNext()) found[rs.field(0).toLong()] = rs.field(1).toString();
    db.close();
    return found;
  }
  // Starts; where the start says nothing, reads every table of the master and checks it,
  // then starts again. The cheap check at every start does not read every page: damage
  // inside the file is found once the program meets it, which it notes beside the file for
  // the next start. Whether the first start found the damage.
  bool startMeetingDamage(const std::string& path) {
    start();
    dao::Workspace::defaultWorkspace().close();
    if (!host.messages().empty()) return true;
    try {
      auto db = dao::Workspace::defaultWorkspace().openDatabase(path);
      for (auto& t : db.tableNames()) db.openRecordset("SELECT * FROM [" + t + "]", dao::RecordsetType::Snapshot);
      db.checkIntegrity();
    } catch (const dao::Error&) {
    }
    dao::Workspace::defaultWorkspace().close();
    start();
    dao::Workspace::defaultWorkspace().close();
    return false;
  }
  // The same from the master `clean`, damaged by `damage`, with no message recorded before.
  bool startMeetingDamage(const std::string& path, const std::string& clean, const std::function<void()>& damage) {
    writeAll(path, clean);
    damage();
    host.clearRecord();
    return startMeetingDamage(path);
  }
  // The first cell of a leaf of the clients in the middle of the master's bytes: its row id
  // and where its record's types begin (0 where no leaf of the clients is found).
  static std::pair<std::int64_t, std::size_t> middleClientRecord(const std::string& bytes) {
    const std::size_t pageSize = (static_cast<unsigned char>(bytes[16]) << 8) | static_cast<unsigned char>(bytes[17]);
    const auto varint = [&](std::size_t& at) {
      std::uint64_t v = 0;
      for (int i = 0; i < 9; ++i) {
        const auto c = static_cast<unsigned char>(bytes[at++]);
        v = (v << 7) | (c & 0x7F);
        if (!(c & 0x80)) break;
      }
      return v;
    };
    std::size_t page = bytes.size() / pageSize / 2;
    while (page * pageSize < bytes.size() &&
           (bytes[(page - 1) * pageSize] != 0x0D || bytes.substr((page - 1) * pageSize, pageSize).find("Client 1") == std::string::npos))
      ++page;
    if (page * pageSize >= bytes.size()) return {0, 0};
    const std::size_t base = (page - 1) * pageSize;
    std::size_t at = base + ((static_cast<unsigned char>(bytes[base + 8]) << 8) | static_cast<unsigned char>(bytes[base + 9]));
    varint(at);
    const auto rowid = static_cast<std::int64_t>(varint(at));
    varint(at);  // the header's length
    return {rowid, at};
  }
  // The client number of a row of the clients.
  static std::int64_t numberOf(const std::string& path, std::int64_t rowid) {
    auto db = dao::Workspace::defaultWorkspace().openDatabase(path);
    auto rs = db.openRecordset(std::string("SELECT DCLNO FROM ") + common::names::PersonalMainTable + " WHERE rowid = ?",
                               dao::RecordsetType::Snapshot, {Value(static_cast<int>(rowid))});
    const std::int64_t number = rs.field(0).toLong();
    db.close();
    dao::Workspace::defaultWorkspace().close();
    return number;
  }
  int rootPageOf(const std::string& table) {
    auto db = dao::Workspace::defaultWorkspace().openDatabase(file("Qarn2027Lan.mdb"));
    auto rs = db.openRecordset("SELECT rootpage FROM sqlite_master WHERE name = ?", dao::RecordsetType::Snapshot, {Value(table)});
    int page = static_cast<int>(rs.field(0).toLong());
    db.close();
    return page;
  }
};

TEST_F(StartupRecoveryTest, EveryKindOfDamageEndsIsReportedAndKeepsTheOriginal) {
  const std::string path = file("Qarn2027Lan.mdb");
  const std::string clean = readAll(path);
  const std::size_t pageSize = (static_cast<unsigned char>(clean[16]) << 8) | static_cast<unsigned char>(clean[17]);
  const std::size_t pages = clean.size() / pageSize;
  auto page = [&](std::size_t number) { return clean.substr((number - 1) * pageSize, pageSize); };
  auto leafWithClients = [&] {
    for (std::size_t i = pages / 2; i <= pages; ++i)
      if (page(i)[0] == 0x0D && page(i).find("Client 1") != std::string::npos) return i;
    return std::size_t(0);
  };
  auto cellsOn = [&](std::size_t number) { return (static_cast<unsigned char>(page(number)[3]) << 8) | static_cast<unsigned char>(page(number)[4]); };
  // An interior page of the clients' b-tree below its root: a child of the root that is one.
  auto interiorOfClients = [&] {
    const std::size_t root = static_cast<std::size_t>(rootPageOf(common::names::PersonalMainTable));
    const std::string r = page(root);
    auto be32 = [&](std::size_t at) {
      std::size_t v = 0;
      for (int k = 0; k < 4; ++k) v = (v << 8) | static_cast<unsigned char>(r[at + k]);
      return v;
    };
    std::vector<std::size_t> children{be32(8)};
    for (std::size_t i = 0; r[0] == 0x05 && i < static_cast<std::size_t>(cellsOn(root)); ++i)
      children.push_back(be32((static_cast<unsigned char>(r[12 + 2 * i]) << 8) | static_cast<unsigned char>(r[13 + 2 * i])));
    for (std::size_t child : children)
      if (child >= 2 && child <= pages && page(child)[0] == 0x05) return child;
    return std::size_t(0);
  };
  auto schemaLeaf = [&] {
    for (std::size_t i = 2; i <= pages; ++i)
      if (page(i)[0] == 0x0D && page(i).find("CREATE TABLE") != std::string::npos) return i;
    return std::size_t(0);
  };
  struct Case {
    const char* what;
    std::size_t firstPage, count;  // pages overwritten; count 0: the file cut at firstPage
    bool zeros = false;
    int mayLose = -1;  // the clients a repair may lose (those on the damaged pages); -1: no bound
  };
  const std::size_t middleLeaf = leafWithClients(), interior = interiorOfClients();
  ASSERT_NE(interior, 0u) << "the clients' b-tree has no interior page below its root";
  const std::vector<Case> cases = {
      {"the root page of the clients", static_cast<std::size_t>(rootPageOf(common::names::PersonalMainTable)), 1, false, 0},
      {"an interior page of the clients", interior, 1, false, 0},
      {"the root of a one-page table", static_cast<std::size_t>(rootPageOf("HeadFoot")), 1, false, 0},
      {"the last page", pages, 1, false, 200},
      {"a middle leaf of the clients", middleLeaf, 1, false, cellsOn(middleLeaf)},
      {"a page of the list of tables", schemaLeaf(), 1},
      {"a truncated file", pages / 2, 0},
      {"a range of zeros", pages / 2, 8, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_GT(c.firstPage, 1u);
    std::string bytes = clean;
    if (c.count == 0) bytes.resize((c.firstPage - 1) * pageSize);
    for (std::size_t p = c.firstPage; p < c.firstPage + c.count && p <= pages; ++p)
      for (std::size_t k = 0; k < pageSize; ++k)
        bytes[(p - 1) * pageSize + k] = c.zeros ? '\0' : static_cast<char>((k * 37 + 5) % 256);
    writeAll(path, bytes);
    host.clearRecord();
    bool foundAtOnce = startMeetingDamage(path);
    if (!foundAtOnce) {
      ASSERT_NE(c.count, 0u) << "a truncated file is found at every start";
    }
    for (auto& e : fs::directory_iterator(fs::path(path).parent_path()))
      EXPECT_FALSE(common::IsHiddenNameBeside(e.path().filename().string(), fs::path(path).filename().string()))
          << "the repair left " << e.path();
    EXPECT_TRUE(filesBeside(path, ".creating").empty());
    ASSERT_FALSE(host.messages().empty()) << "the damage was not reported";
    const auto& m = host.messages()[0];
    EXPECT_NE(m.text.find(path), std::string::npos);
    auto kept = filesBeside(path, ".damaged-");
    if (c.mayLose >= 0) {
      EXPECT_EQ(m.title, "Database repaired");
    }
    if (m.title == "Database repaired") {
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_EQ(readAll(kept[0]), bytes) << "the original was not kept as it was";
      EXPECT_NE(m.text.find(kept[0]), std::string::npos) << "the kept copy is not named";
      auto back = clients(path);
      for (auto& [number, name] : back) {
        EXPECT_TRUE(number >= 1 && number <= kClients && name == clientName(number))
            << "client " << number << " " << name << " was never a client";
      }
      std::int64_t recovered = static_cast<std::int64_t>(back.size());
      if (recovered < kClients) {
        EXPECT_NE(m.text.find(common::names::PersonalMainTable), std::string::npos) << "rows lost without a word";
      }
      if (c.mayLose >= 0) {
        EXPECT_GE(recovered, kClients - c.mayLose) << "rows of undamaged pages were lost";
      }
      fs::remove(kept[0]);
    } else {
      EXPECT_EQ(m.title, "Database not repaired");
      EXPECT_TRUE(kept.empty());
      EXPECT_EQ(readAll(path), bytes) << "a master that cannot be salvaged was changed";
    }
    writeAll(path, clean);
    for (auto& f : filesBeside(path, ".damaged")) fs::remove(f);
  }
}

TEST_F(StartupTest, AnInterruptedFirstStartIsCompletedByTheNextOne) {
  for (const char* step : {"schema", "rows", "placed"}) {
    for (int nth : {1, 2, 4}) {
      SCOPED_TRACE(std::string(step) + " of database " + std::to_string(nth));
      testing_support::TempDir folder;
      auto child = testing_support::RunInChild([&] {
        alarm(120);
        int seen = 0;
        builder::setCreationCheckpoint([&](const std::string& s) {
          if (s == step && ++seen == nth) _exit(7);  // stopped here, as by a kill
        });
        ui::ScriptedHost h;
        common::SysAdminForm form(h, folder.path().string());
        shell::InstallShellHandlers(form);
        shell::StartupSequence(form);
        return 0;
      });
      EXPECT_FALSE(child.has_value()) << "the child was not stopped";
      ui::ScriptedHost h;
      common::SysAdminForm form(h, folder.path().string());
      shell::InstallShellHandlers(form);
      shell::StartupSequence(form);
      dao::Workspace::defaultWorkspace().close();
      EXPECT_TRUE(h.messages().empty()) << h.messages()[0].text;
      EXPECT_EQ(form.txtQarnSysAdminDBVersion.text(), "1");
      EXPECT_EQ(form.txtQarnDBVersion.text(), "1");
      EXPECT_EQ(form.ImportKind, common::PrevYearImport::Personal);
      for (auto& e : fs::directory_iterator(folder.path()))
        EXPECT_EQ(e.path().string().find(".creating"), std::string::npos) << e.path();
    }
  }
}

TEST_F(StartupTest, EmptyFilesLeftByAnEarlierInterruptedStartAreMadeAgain) {
  installTemplate();
  for (const char* name : {"SysAdmin2027.mdb", "QarnTrust2027Lan.Mdb"}) writeAll(file(name), "");
  auto& form = start();
  EXPECT_TRUE(host.messages().empty());
  EXPECT_EQ(firstSetting(file("SysAdmin2027.mdb"), "UpDateDB", common::passwordConnect()).toLong(), 1);
  EXPECT_GT(fs::file_size(file("QarnTrust2027Lan.Mdb")), 0u);
  EXPECT_TRUE(form.cmdAddNew.enabled());
}

TEST_F(StartupTest, ASystemDatabaseWithoutItsSettingsRowIsCompleted) {
  installTemplate();
  {
    auto db = dao::Workspace::defaultWorkspace().openDatabase(file("SysAdmin2027.mdb"), {dao::OpenMode::Exclusive, common::passwordConnect()});
    db.execute("DELETE FROM DefInvOpt");
    db.deleteTable("UserNames");
    db.close();
  }
  auto& form = start();
  EXPECT_TRUE(host.messages().empty());
  EXPECT_EQ(firstSetting(file("SysAdmin2027.mdb"), "UpDateDB", common::passwordConnect()).toLong(), 1);
  EXPECT_TRUE(form.UserListRead);
}

TEST_F(StartupTest, APersonalMasterWithoutItsSettingsRowIsCompleted) {
  installTemplate();
  const std::string personal = file("Qarn2027Lan.mdb");
  {
    auto db = dao::Workspace::defaultWorkspace().openDatabase(personal);
    db.execute("DELETE FROM DefInvOpt");
    db.execute("DELETE FROM HeadFoot");
    db.deleteTable("PFCC");
    db.close();
  }
  auto& form = start();
  dao::Workspace::defaultWorkspace().close();
  EXPECT_TRUE(host.messages().empty()) << host.messages()[0].text;
  EXPECT_EQ(testing_support::queryRows(personal, "SELECT UpDateDB, LoanThreshold, OffIntRate FROM DefInvOpt"),
            (std::vector<std::vector<Value>>{{1, 3000, 8}}));
  EXPECT_EQ(testing_support::queryRows(personal, "SELECT count(*) FROM HeadFoot"), (std::vector<std::vector<Value>>{{1}}));
  auto db = dao::Workspace::defaultWorkspace().openDatabase(personal);
  EXPECT_TRUE(db.hasTable("PFCC"));
  db.close();
  EXPECT_EQ(form.txtQarnDBVersion.text(), "1");
}

// A personal master up to date whose header and footer row is gone is given its blank row
// again, and nothing else of it changes.
TEST_F(StartupTest, APersonalMasterWithoutItsHeaderAndFooterRowIsGivenItAgain) {
  installTemplate();
  const std::string personal = file("Qarn2027Lan.mdb");
  testing_support::executeOn(personal, "DELETE FROM HeadFoot");
  start();
  dao::Workspace::defaultWorkspace().close();
  EXPECT_TRUE(host.messages().empty()) << host.messages()[0].text;
  EXPECT_EQ(testing_support::queryRows(personal, "SELECT count(*), max(HEADERV0), max(footv3) FROM HeadFoot"),
            (std::vector<std::vector<Value>>{{1, "", ""}}));
  EXPECT_EQ(testing_support::queryRows(personal, "SELECT count(*), max(UpDateDB) FROM DefInvOpt"),
            (std::vector<std::vector<Value>>{{1, 1}}));
}

// A version that cannot be read (here its field is gone from the settings table, which
// still holds its row) is not a missing settings row: neither the personal master nor the
// system database is given a second one.
TEST_F(StartupTest, AVersionThatCannotBeReadIsNeverTakenForAMissingSettingsRow) {
  installTemplate();
  const std::string personal = file("Qarn2027Lan.mdb"), system = file("SysAdmin2027.mdb");
  const std::pair<std::string, std::string> databases[] = {{personal, ""}, {system, common::passwordConnect()}};
  for (const auto& [path, connect] : databases) {
    auto db = dao::Workspace::defaultWorkspace().openDatabase(path, {dao::OpenMode::Shared, connect});
    db.deleteField("DefInvOpt", "UpDateDB");
    db.close();
  }
  dao::Workspace::defaultWorkspace().close();
  start();
  dao::Workspace::defaultWorkspace().close();
  for (const auto& [path, connect] : databases) {
    SCOPED_TRACE(path);
    auto db = dao::Workspace::defaultWorkspace().openDatabase(path, {dao::OpenMode::Shared, connect});
    EXPECT_EQ(db.openRecordset("SELECT count(*) FROM DefInvOpt", dao::RecordsetType::Snapshot).field(0).toLong(), 1);
    db.close();
  }
}

TEST_F(StartupTest, EachMasterKeepsItsOwnVersionAndTheOneNotFinishedIsTriedAgain) {
  // The trust master is brought up to date because its version is 0, or completed because
  // the company master is missing and made at this start.
  for (bool companyMissing : {false, true}) {
    SCOPED_TRACE(companyMissing ? "the company master made at this start" : "the trust master's version 0");
    installTemplate();
    const std::string trust = file("QarnTrust2027Lan.Mdb");
    if (companyMissing) fs::remove(file("QarnCompany2027Lan.Mdb"));
    // A view where a table should be: the trust master cannot be completed at this start.
    {
      auto db = dao::Workspace::defaultWorkspace().openDatabase(trust);
      if (!companyMissing) db.setUserVersion(0);
      db.deleteTable("PAYE");
      db.execute("CREATE VIEW PAYE AS SELECT 1 AS x");
      db.close();
    }
    host.clearRecord();
    start();
    dao::Workspace::defaultWorkspace().close();
    if (companyMissing) {
      EXPECT_TRUE(fs::exists(file("QarnCompany2027Lan.Mdb")));
    }
    ASSERT_EQ(host.messages().size(), 1u) << "said once, not again where the same start would try it again";
    for (const auto& m : host.messages()) {
      EXPECT_EQ(m.title, "Database not up to date");
      EXPECT_NE(m.text.find(trust), std::string::npos) << "the wrong database named: " << m.text;
    }
    EXPECT_EQ(firstSetting(file("Qarn2027Lan.mdb"), "UpDateDB").toLong(), 1);

    // The next start tries exactly that one again, and completes it.
    {
      auto db = dao::Workspace::defaultWorkspace().openDatabase(trust);
      EXPECT_EQ(db.userVersion(), 0);
      db.execute("DROP VIEW PAYE");
      db.close();
    }
    host.clearRecord();
    start();
    dao::Workspace::defaultWorkspace().close();
    EXPECT_TRUE(host.messages().empty());
    auto db = dao::Workspace::defaultWorkspace().openDatabase(trust);
    EXPECT_TRUE(db.hasTable("PAYE"));
    EXPECT_EQ(db.userVersion(), 1);
    db.close();
    for (auto& e : fs::directory_iterator(dir.path())) fs::remove_all(e.path());
  }
}

TEST_F(StartupTest, AConversionThatFailsLeavesThePersonalMastersVersionForTheNextStart) {
  installTemplate();
  const std::string personal = file("Qarn2027Lan.mdb");
  setFirstSetting(personal, "UpDateDB", 0);
  // A contribution table of the old layout whose total is a small whole number: the amount
  // does not fit it, so the conversion fails.
  {
    auto db = dao::Workspace::defaultWorkspace().openDatabase(personal);
    db.deleteTable("PFCC");
    auto field = [](const char* name, dao::Type type) {
      dao::FieldDef f;
      f.name = name;
      f.type = type;
      return f;
    };
    db.createTable("PFCC", {field("DCLNO", dao::Type::Double), field("Taxpayer contrib", dao::Type::Double),
                            field("Total contrib", dao::Type::Integer)});
    db.execute("INSERT INTO PFCC (DCLNO, [Taxpayer contrib], [Total contrib]) VALUES (1, 100000, 0)");
    db.close();
  }
  auto contributions = [&] {
    return testing_support::queryRows(personal, "SELECT [Taxpayer contrib], [Total contrib] FROM PFCC");
  };
  start();
  dao::Workspace::defaultWorkspace().close();
  ASSERT_EQ(host.messages().size(), 1u);
  EXPECT_EQ(host.messages()[0].title, "Database not up to date");
  EXPECT_EQ(host.messages()[0].text, "The database " + personal +
                                         " could not be brought up to date.\r\nIts version was left as it was, so "
                                         "the next start of the program will try again.");
  EXPECT_EQ(firstSetting(personal, "UpDateDB").toLong(), 0);
  EXPECT_EQ(contributions(), (std::vector<std::vector<Value>>{{100000.0, 0}}));

  // Once the amount fits, the next start converts it and raises the version.
  {
    auto db = dao::Workspace::defaultWorkspace().openDatabase(personal);
    db.execute("UPDATE PFCC SET [Taxpayer contrib] = 1500");
    db.close();
  }
  host.clearRecord();
  auto& form = start();
  dao::Workspace::defaultWorkspace().close();
  EXPECT_TRUE(host.messages().empty());
  EXPECT_EQ(firstSetting(personal, "UpDateDB").toLong(), 1);
  EXPECT_EQ(form.txtQarnDBVersion.text(), "1");
  EXPECT_EQ(contributions(), (std::vector<std::vector<Value>>{{0.0, 1500}}));
}

// Overwrites one page of a database (counted from 1), or the part of page 1 after its
// 100-byte header, with bytes no page holds.
void spoilPage(const std::string& path, std::size_t page) {
  std::string bytes = readAll(path);
  const std::size_t pageSize = (static_cast<unsigned char>(bytes[16]) << 8) | static_cast<unsigned char>(bytes[17]);
  for (std::size_t k = page == 1 ? 100 : 0; k < pageSize; ++k)
    bytes[(page - 1) * pageSize + k] = static_cast<char>((k * 37 + 5) % 256);
  writeAll(path, bytes);
}

std::size_t rootPageOf(const std::string& path, const std::string& table, const std::string& connect) {
  auto db = dao::Workspace::defaultWorkspace().openDatabase(path, {dao::OpenMode::Shared, connect});
  auto rs = db.openRecordset("SELECT rootpage FROM sqlite_master WHERE name = ?", dao::RecordsetType::Snapshot,
                             {Value(table)});
  auto page = static_cast<std::size_t>(rs.field(0).toLong());
  db.close();
  return page;
}

// Two tables of one shape (a table and its Temp copy), the root pages of both damaged: the
// leaves of the one that held rows are reached by nothing, and their records fill either
// table alike. The rows are kept whole in a table of their own, and the start's message
// names it and the tables they could belong to.
TEST_F(StartupRecoveryTest, RowsThatFitTwoTablesOfOneShapeAreKeptApartAndNamed) {
  const std::string path = file("Qarn2027Lan.mdb");
  constexpr int kCosts = 400;
  {
    auto db = dao::Workspace::defaultWorkspace().openDatabase(path);
    dao::Transaction tx(db);
    for (int id = 1; id <= kCosts; ++id)
      db.execute("INSERT INTO CGTAcqCost (DCLNO, [Acquisition costs Details], Cost) VALUES (?, ?, ?)",
                 {Value(id), Value("Cost of asset " + std::to_string(id)), Value(id * 10.5)});
    tx.commit();
    db.close();
  }
  const std::size_t costs = static_cast<std::size_t>(rootPageOf("CGTAcqCost"));
  const std::size_t temp = static_cast<std::size_t>(rootPageOf("TempCGTAcqCost"));
  dao::Workspace::defaultWorkspace().close();
  spoilPage(path, costs);
  spoilPage(path, temp);
  host.clearRecord();
  startMeetingDamage(path);
  ASSERT_FALSE(host.messages().empty());
  const auto& m = host.messages()[0];
  EXPECT_EQ(m.title, "Database repaired");
  EXPECT_NE(m.text.find("\r\n" + std::to_string(kCosts) +
                        " rows that could belong to CGTAcqCost or TempCGTAcqCost were kept in the table _dao_unplaced."),
            std::string::npos)
      << m.text;
  EXPECT_EQ(m.text.find("Every row was recovered."), std::string::npos) << m.text;
  // Each kept whole: its row id and its values in the order the tables store them.
  auto db = dao::Workspace::defaultWorkspace().openDatabase(path);
  auto rs = db.openRecordset("SELECT COUNT(*) FROM _dao_unplaced WHERE tables = 'CGTAcqCost, TempCGTAcqCost' AND "
                             "value2 = row AND value3 = 'Cost of asset ' || row AND value4 = row * 10.5",
                             dao::RecordsetType::Snapshot);
  EXPECT_EQ(rs.field(0).toLong(), kCosts);
  db.close();
  dao::Workspace::defaultWorkspace().close();

  // The master damaged again (cut inside its last page): the next repair keeps the rows set
  // aside, and its message names them again, with the statements that move them.
  {
    std::string bytes = readAll(path);
    bytes.resize(bytes.size() - 1676);
    writeAll(path, bytes);
  }
  host.clearRecord();
  startMeetingDamage(path);
  ASSERT_FALSE(host.messages().empty());
  const std::string said = host.messages()[0].text;
  EXPECT_NE(said.find(std::to_string(kCosts) + " rows that could belong to CGTAcqCost or TempCGTAcqCost were kept in the table _dao_unplaced."),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("Every row was recovered."), std::string::npos) << said;
  // The statements the message gives, run as an administrator would: the rows go to the
  // costs whole, under their row ids, and leave the table they were kept in.
  std::string statements;
  for (const char* verb : {"\r\nINSERT INTO ", "\r\nDELETE FROM "}) {
    const std::size_t at = said.find(verb);
    ASSERT_NE(at, std::string::npos) << said;
    statements += said.substr(at + 2, said.find(";", at) + 1 - at - 2);
  }
  dao::Workspace::defaultWorkspace().close();
  ASSERT_NO_THROW(testing_support::executeAsAnotherProgram(path, statements)) << statements;
  const auto count = [&](const std::string& sql) { return testing_support::queryRows(path, sql).at(0).at(0).toLong(); };
  EXPECT_EQ(count("SELECT count(*) FROM CGTAcqCost WHERE DCLNO = rowid AND "
                  "[Acquisition costs Details] = 'Cost of asset ' || rowid AND Cost = rowid * 10.5"),
            kCosts);
  EXPECT_EQ(count("SELECT count(*) FROM _dao_unplaced"), 0);
}

// A client whose record has the type of an empty number field changed to a text's: SQLite
// refuses the row. The repair keeps the client, that field left empty, as no reading of
// the record can tell whether it held nothing, 0 or 1; the start names the client and the
// field.
TEST_F(StartupRecoveryTest, AClientWithAFieldThatCouldNotBeReadIsKeptAndNamed) {
  const std::string path = file("Qarn2027Lan.mdb");
  std::string bytes = readAll(path);
  const auto [rowid, types] = middleClientRecord(bytes);
  ASSERT_NE(types, 0u) << "no leaf of the clients";
  const std::size_t type = types + 7;  // "In Use", DCLNO, UserName, DateLastSaved, LastUserName, PERS2, PERS3: PERS5
  ASSERT_EQ(bytes[type], '\0') << "the client's PERS5 is not empty";
  const std::int64_t number = numberOf(path, rowid);
  bytes[type] = 0x17;
  host.clearRecord();
  ASSERT_TRUE(startMeetingDamage(path, bytes, [] {}) || !host.messages().empty());
  ASSERT_FALSE(host.messages().empty());
  const auto& m = host.messages()[0];
  EXPECT_EQ(m.title, "Database repaired");
  // The row is named by its number, with PERS5 among the fields left empty: where the
  // mended readings of its header differ, only what its indexes confirm is kept.
  const std::string named = "\r\nRows kept with fields that could not be read, those fields left empty:\r\n" +
                            std::string("the personal clients (") + common::names::PersonalMainTable +
                            "): " + std::to_string(number) + " (";
  const std::size_t namedAt = m.text.find(named);
  ASSERT_NE(namedAt, std::string::npos) << m.text;
  const std::size_t from = namedAt + named.size();
  const std::string fields = m.text.substr(from, m.text.find(')', from) - from);
  EXPECT_NE((", " + fields + ",").find(", PERS5,"), std::string::npos) << fields;
  EXPECT_EQ(m.text.find("Every row was recovered."), std::string::npos) << m.text;
  EXPECT_EQ(clients(path).at(number), clientName(number));
}

// A client row is kept in the clients' table only with its client number, from its record or
// from its index entries: a byte of a client's record header changed (its In Use's type
// made a number of four bytes, so that the record takes four bytes more than it holds) is
// repaired, and the row comes back with its number and name, the fields
// its mended readings do not agree on left empty and named by that number; or, where
// nothing gives its number, it is not kept there and told lost by the number an index
// lists. No client row is ever left without its number.
TEST_F(StartupRecoveryTest, AClientRowIsKeptOnlyWithItsClientNumber) {
  const std::string path = file("Qarn2027Lan.mdb");
  std::string bytes = readAll(path);
  const auto [rowid, type] = middleClientRecord(bytes);  // its first type: "In Use"
  ASSERT_NE(type, 0u) << "no leaf of the clients";
  ASSERT_EQ(bytes[type], '\x08') << "the client's In Use is not a stored 0";
  const std::int64_t number = numberOf(path, rowid);
  bytes[type] = 0x04;
  host.clearRecord();
  ASSERT_TRUE(startMeetingDamage(path, bytes, [] {}) || !host.messages().empty());
  ASSERT_FALSE(host.messages().empty());
  const auto& m = host.messages()[0];
  EXPECT_EQ(m.title, "Database repaired");
  EXPECT_EQ(m.text.find("Every row was recovered."), std::string::npos) << m.text;
  const std::string table = std::string("the personal clients (") + common::names::PersonalMainTable + "): ";
  const auto back = clients(path);
  if (back.count(number)) {
    EXPECT_EQ(back.at(number), clientName(number));
    EXPECT_NE(m.text.find("\r\nRows kept with fields that could not be read, those fields left empty:\r\n" + table +
                          std::to_string(number) + " ("),
              std::string::npos)
        << m.text;
  } else {
    EXPECT_NE(m.text.find(table + "1 of " + std::to_string(kClients) + " rows could not be recovered (client " +
                          std::to_string(number) + ")"),
              std::string::npos)
        << m.text;
  }
  auto db = dao::Workspace::defaultWorkspace().openDatabase(path);
  EXPECT_EQ(db.openRecordset(std::string("SELECT COUNT(*) FROM ") + common::names::PersonalMainTable + " WHERE DCLNO IS NULL",
                             dao::RecordsetType::Snapshot)
                .field(0)
                .toLong(),
            0)
      << "a client row kept without its number";
  db.close();
  dao::Workspace::defaultWorkspace().close();
}

// A byte of a client's record header changed so that SQLite reads the row without a word,
// other than written: the type of its "In Use", a stored 0, made that of an empty blob,
// which a field of numbers never holds as written. The engine's own check passes the file;
// the start's check, which reads the records' headers, finds it at that very start, and
// the repair keeps the client with that field left empty (an empty blob is one byte from
// Null, 0 and 1 alike), named by its number. The start after it finds nothing.
TEST_F(StartupRecoveryTest, ARecordSQLiteReadsWithoutAWordIsFoundByTheStart) {
  const std::string path = file("Qarn2027Lan.mdb");
  std::string bytes = readAll(path);
  const auto [rowid, type] = middleClientRecord(bytes);  // its first type: "In Use"
  ASSERT_NE(type, 0u) << "no leaf of the clients";
  ASSERT_EQ(bytes[type], '\x08') << "the client's In Use is not a stored 0";
  const std::int64_t number = numberOf(path, rowid);
  bytes[type] = 0x0c;
  writeAll(path, bytes);
  EXPECT_EQ(testing_support::integrityOf(path), "ok") << "the engine's check finds the damage itself";
  host.clearRecord();
  start();
  dao::Workspace::defaultWorkspace().close();
  ASSERT_EQ(host.messages().size(), 1u) << "the start did not find the damage";
  const auto& m = host.messages()[0];
  EXPECT_EQ(m.title, "Database repaired");
  EXPECT_NE(m.text.find("\r\nRows kept with fields that could not be read, those fields left empty:\r\nthe personal clients (" +
                        std::string(common::names::PersonalMainTable) + "): " + std::to_string(number) + " (In Use, "),
            std::string::npos)
      << m.text;
  EXPECT_EQ(m.text.find("Every row was recovered."), std::string::npos) << m.text;
  EXPECT_EQ(clients(path).at(number), clientName(number));
  host.clearRecord();
  start();
  dao::Workspace::defaultWorkspace().close();
  EXPECT_TRUE(host.messages().empty()) << host.messages()[0].text;
}

// A table of no index whose root page (an interior page) is overwritten: its rows are read
// from its leaves, but nothing tells how many it held. The start's message names it as a
// table whose loss is not known, with the rows it recovered, and never says that every row
// was recovered.
TEST_F(StartupRecoveryTest, ATableWhoseLossCannotBeCountedIsToldAsNotKnown) {
  const std::string path = file("Qarn2027Lan.mdb");
  constexpr int kRows = 300;
  {
    auto db = dao::Workspace::defaultWorkspace().openDatabase(path);
    dao::Transaction tx(db);
    for (int id = 1; id <= kRows; ++id)
      db.execute("INSERT INTO ZVIntermediarySetup ([Intermediary Initials], [Intermediary Surname], [Intermediary Code]) "
                 "VALUES (?, ?, ?)",
                 {Value("I" + std::to_string(id)), Value("Surname of intermediary " + std::to_string(id)), Value("Z" + std::to_string(id))});
    tx.commit();
    db.close();
  }
  const std::size_t root = static_cast<std::size_t>(rootPageOf("ZVIntermediarySetup"));
  dao::Workspace::defaultWorkspace().close();
  spoilPage(path, root);
  host.clearRecord();
  startMeetingDamage(path);
  ASSERT_EQ(host.messages().size(), 1u);
  const auto& m = host.messages()[0];
  EXPECT_EQ(m.title, "Database repaired");
  const auto kept = filesBeside(path, ".damaged-");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(m.text, "The database " + common::PathForMessage(path) +
                        " was damaged and has been rebuilt from what could be read.\r\n"
                        "Tables whose rows the damage left nothing to count by, so that whether they lost rows is not known:\r\n"
                        "ZVIntermediarySetup: " + std::to_string(kRows) + " rows were recovered\r\n"
                        "The damaged original has been kept as " + common::PathForMessage(kept.front()) + ".");
  EXPECT_EQ(testing_support::queryRows(path, "SELECT count(*) FROM ZVIntermediarySetup").at(0).at(0).toLong(), kRows);
}

// Puts the password of the settings back when it goes.
struct PasswordSettingKept {
  std::string password = common::databasePassword();
  ~PasswordSettingKept() { common::setDatabasePassword(password); }
};

TEST_F(StartupTest, EveryFailureToOpenTheSystemDatabaseSaysWhy) {
  // Each way the system database can fail, as the file the path file names and as the file
  // chosen when the path file names one that cannot be found. What a spoil returns is kept
  // until the start has ended.
  using Spoil = std::function<std::shared_ptr<void>(const std::string& path, const std::string& folder)>;
  struct Case {
    const char* what;
    Spoil spoil;
    const char* why;        // the reason the message gives
    bool remadeWhenNamed;   // the start-up makes it again when the path file names it
  };
  const std::vector<Case> cases = {
      {"held open by another program",
       [](const std::string& p, const std::string&) -> std::shared_ptr<void> {
         auto other = std::make_shared<testing_support::HeldElsewhere>(p, false, common::passwordConnect());
         EXPECT_EQ(other->answer(), 'y');
         return other;
       },
       "it is held open by another program", false},
      {"a lock file that can be neither opened nor made",
       [](const std::string& p, const std::string&) -> std::shared_ptr<void> {
         fs::remove(p + ".ldb");
         fs::create_directory(p + ".ldb");  // no plain file: no account can lock through it
         return nullptr;
       },
       "its lock file (its name with .ldb added) can be neither opened nor made; the account needs the right to "
       "write in its folder, or an empty lock file there that it may read",
       false},
      {"a password setting other than the one it was made with",
       [](const std::string&, const std::string& folder) -> std::shared_ptr<void> {
         auto kept = std::make_shared<PasswordSettingKept>();
         std::ofstream(folder + "/" + common::kSettingsFile) << "DatabasePassword=not the one it was made with\r\n";
         common::loadSettings(folder);
         return kept;
       },
       "its password was refused; the password setting of the program (the line DatabasePassword= of sysadmin.ini in "
       "the program folder, or the suite's own password when there is no such file) does not match the database",
       false},
      {"its list of tables damaged",
       [](const std::string& p, const std::string&) -> std::shared_ptr<void> {
         spoilPage(p, 1);
         return nullptr;
       },
       "it is damaged", false},
      {"a page of its user list damaged",
       [](const std::string& p, const std::string&) -> std::shared_ptr<void> {
         spoilPage(p, rootPageOf(p, "UserNames", common::passwordConnect()));
         return nullptr;
       },
       "it is damaged", false},
      {"a page of its settings table damaged",
       [](const std::string& p, const std::string&) -> std::shared_ptr<void> {
         spoilPage(p, rootPageOf(p, "DefInvOpt", common::passwordConnect()));
         return nullptr;
       },
       "it is damaged", false},
      {"a file of no bytes",
       [](const std::string& p, const std::string&) -> std::shared_ptr<void> {
         writeAll(p, "");
         return nullptr;
       },
       "it is empty (0 bytes)", true},
      {"a foreign file",
       [](const std::string& p, const std::string&) -> std::shared_ptr<void> {
         writeAll(p, std::string("\0\1\0\0Standard Jet DB", 19) + std::string(4000, 'x'));
         return nullptr;
       },
       "it is not a database of this program", false},
      {"a file shorter than its header says",
       [](const std::string& p, const std::string&) -> std::shared_ptr<void> {
         fs::resize_file(p, fs::file_size(p) / 2);
         return nullptr;
       },
       "it is damaged", false},
      {"a file that ends inside a page",
       [](const std::string& p, const std::string&) -> std::shared_ptr<void> {
         fs::resize_file(p, fs::file_size(p) - 100);
         return nullptr;
       },
       "it is damaged", false},
      // Never opened, never waited on, and reported at once with nothing before it.
      {"a folder",
       [](const std::string& p, const std::string&) -> std::shared_ptr<void> {
         fs::remove(p);
         fs::create_directory(p);
         return nullptr;
       },
       "it is a folder, not a database", false},
      {"a named pipe",
       [](const std::string& p, const std::string&) -> std::shared_ptr<void> {
         fs::remove(p);
         EXPECT_EQ(::mkfifo(p.c_str(), 0666), 0);
         return nullptr;
       },
       "it is a named pipe, not a database", false},
      {"a link to a device",
       [](const std::string& p, const std::string&) -> std::shared_ptr<void> {
         fs::remove(p);
         fs::create_symlink("/dev/zero", p);
         return nullptr;
       },
       "it is a device, not a database", false},
  };
  for (bool located : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (located ? ", chosen in the dialog" : ", named by the path file"));
      installTemplate();
      std::string path = file("SysAdmin2027.mdb");
      if (located) {
        // In a folder of a long name: the message shortens the path and keeps its file name.
        const std::string folder(200, 's');
        fs::create_directory(file(folder));
        path = file(folder + "/SysAdmin2027.mdb");
        fs::copy_file(file("SysAdmin2027.mdb"), path);
        common::writePathFile(file("DBSysPath.txt"), {file("gone/SysAdmin2027.mdb")});
        host.queueMsgBoxAnswer(ui::vbYes);
        host.queueOpenFile(path);
        host.queueMsgBoxAnswer(ui::vbOK);   // not taken
        host.queueMsgBoxAnswer(ui::vbNo);   // no other file
        host.queueMsgBoxAnswer(ui::vbYes);  // and the program closes
      }
      host.clearRecord();
      {
        std::shared_ptr<void> kept = c.spoil(path, dir.path().string());
        const bool aFile = dao::nonFileKind(path).empty();
        const std::string spoilt = aFile ? readAll(path) : "";
        auto& form = start();
        dao::Workspace::defaultWorkspace().close();
        EXPECT_TRUE(host.unexpected().empty());
        std::vector<ui::ScriptedHost::Message> shown;
        for (const auto& m : host.messages())
          if (m.title != "The System Admin Database not found!" && m.text != common::CloseQuestion) shown.push_back(m);
        if (located) {
          // A file chosen is taken only when it opens as the system database.
          ASSERT_EQ(shown.size(), 1u);
          EXPECT_EQ(shown[0].title, "Not a system database");
          EXPECT_EQ(shown[0].text, "The file " + common::PathForMessage(path) +
                                       " is not a system database (SysAdmin2027.Mdb) that the program can use: " +
                                       c.why + ".\r\nIt has not been taken as the system database.");
          EXPECT_EQ(shown[0].text.find(path), std::string::npos) << "the long path is shortened";
          if (aFile) {
            EXPECT_EQ(readAll(path), spoilt) << "the chosen file was written";
          }
          EXPECT_EQ(read("DBSysPath.txt"), "\"" + file("gone/SysAdmin2027.mdb") + "\"\r\n");
          EXPECT_FALSE(form.loaded());
        } else if (c.remadeWhenNamed) {
          EXPECT_TRUE(shown.empty()) << shown[0].text;
          EXPECT_TRUE(form.UserListRead);
          EXPECT_TRUE(form.cmdAddNew.enabled());
        } else {
          EXPECT_EQ(form.paths.system, path);
          EXPECT_EQ(form.ImportKind, common::PrevYearImport::Personal);
          EXPECT_EQ(shown.size(), 1u);
          for (const auto& m : shown) {
            EXPECT_EQ(m.title, "System database not opened");
            EXPECT_EQ(m.style, ui::vbExclamation);
            EXPECT_EQ(m.text, "The system database " + common::PathForMessage(path) + " could not be opened: " +
                                  c.why + ".\r\nThe user list stays locked until the system database can be read.");
          }
          if (aFile) EXPECT_EQ(readAll(path), spoilt) << "the start wrote to a system database that failed";
          else EXPECT_FALSE(dao::nonFileKind(path).empty()) << "the start put a file in its place";
          EXPECT_FALSE(form.UserListRead);
          EXPECT_EQ(form.List1.listCount(), 0);
          for (auto* b : {&form.cmdAddNew, &form.cmdEdit, &form.cmdDelete, &form.cmdUpdate, &form.cmdBackUp,
                          &form.cmdRestore})
            EXPECT_FALSE(b->enabled()) << b->name();
        }
      }
      for (auto& e : fs::directory_iterator(dir.path())) fs::remove_all(e.path());
    }
  }
}

}  // namespace

namespace {

// ---------------------------------------------------------------- behaviours kept

TEST_F(StartupTest, SchemaRoutinesReleaseTheFileTheyBuilt) {
  common::MasterPaths paths = common::MasterPaths::inFolder(dir.path().string());
  EXPECT_TRUE(builder::MakeNewSysDb(file("SysAdmin2027.mdb")));
  EXPECT_TRUE(builder::MakeNewDb(paths));
  EXPECT_EQ(dao::Workspace::defaultWorkspace().openDatabaseCount(), 0);
  {
    testing_support::HeldElsewhere other(paths.company, true);
    EXPECT_EQ(other.answer(), 'y') << "the builder still holds the file";
  }

  // Every routine, on a missing file (made under another name and renamed) and on one it
  // completes in place.
  struct Routine {
    const char* what;
    std::function<bool()> run;
    std::vector<std::string> files;
    std::string connect;
  };
  const std::vector<Routine> routines = {
      {"system", [&] { return builder::MakeNewSysDb(paths.system); }, {paths.system}, common::passwordConnect()},
      {"masters", [&] { return builder::MakeNewDb(paths); }, {paths.personal, paths.trust, paths.company}, ""},
      {"personal", [&] { return builder::MakeNewPersonalDb(paths.personal); }, {paths.personal}, ""},
      {"trust", [&] { return builder::MakeNewTrustDb(paths.trust); }, {paths.trust}, ""},
      {"company", [&] { return builder::MakeNewCompanyDb(paths.company); }, {paths.company}, ""},
      {"personal staging", [&] { return builder::MakeTemp_Personal_DB(paths.personalStaging); }, {paths.personalStaging}, ""},
      {"trust staging", [&] { return builder::MakeTemp_Trust_DB(paths.trustStaging); }, {paths.trustStaging}, ""},
      {"company staging", [&] { return builder::MakeTemp_Company_DB(paths.companyStaging); }, {paths.companyStaging}, ""},
  };
  for (const auto& r : routines) {
    for (const char* file : {"missing", "existing"}) {
      SCOPED_TRACE(std::string(r.what) + ", " + file);
      if (std::string(file) == "missing")
        for (const auto& f : r.files) fs::remove(f);
      EXPECT_TRUE(r.run());
      EXPECT_EQ(dao::Workspace::defaultWorkspace().openDatabaseCount(), 0);
      for (const auto& f : r.files) {
        testing_support::HeldElsewhere other(f, true, r.connect);
        EXPECT_EQ(other.answer(), 'y') << f << ": the builder still holds the file";
      }
    }
  }
}

TEST_F(StartupTest, APathFileOrTheSettingsFileThatCannotBeReadEndsTheStartWithItsMessage) {
  struct Kind {
    const char* what;
    std::function<void(const std::string&)> make;
    std::string problem;
  };
  const std::vector<Kind> kinds = {
      {"a named pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); },
       "it is a named pipe, not a file"},
      {"a link to a device that never ends", [](const std::string& p) { fs::create_symlink("/dev/zero", p); },
       "it is a device, not a file"},
      {"a folder", [](const std::string& p) { fs::create_directory(p); }, "it is a folder, not a file"},
      {"a file larger than 64 KB",
       [](const std::string& p) { writeAll(p, "DatabasePassword=x\r\n" + std::string(64 * 1024, ' ')); },
       "it is larger than 64 KB, more than such a file holds"},
  };
  struct File {
    const char* name;
    const char* what;
    const char* title;
    const char* remedy;
  };
  const File files[] = {
      {"DBSysPath.txt", "path file", "Path file not read",
       "Replace it with the path file, or remove it so that the program makes it again"},
      {"DBMPath.Txt", "path file", "Path file not read",
       "Replace it with the path file, or remove it so that the program makes it again"},
      {"sysadmin.ini", "settings file", "Settings not read",
       "Replace it with the settings file, or remove it to use the suite's own password"},
  };
  PasswordSettingKept kept;
  for (const File& f : files) {
    for (const Kind& k : kinds) {
      SCOPED_TRACE(std::string(f.name) + " is " + k.what);
      const std::string path = file(f.name);
      k.make(path);
      host.clearRecord();
      form_ = std::make_unique<common::SysAdminForm>(host, dir.path().string());
      form_->markLoaded();
      shell::LoadAdministrationForm(*form_);

      std::string shown;
      for (const auto& m : host.messages()) shown += "[" + m.title + ": " + m.text + "] ";
      ASSERT_EQ(host.messages().size(), 1u) << shown;
      EXPECT_EQ(host.messages()[0].title, f.title);
      EXPECT_EQ(host.messages()[0].style, ui::vbExclamation);
      EXPECT_EQ(host.messages()[0].text, std::string("The ") + f.what + " " + path + " cannot be read: " + k.problem +
                                             ".\r\nNo database has been opened. " + f.remedy +
                                             ", and start the program again.");
      EXPECT_TRUE(host.dialogs().empty());
      EXPECT_FALSE(host.busy());
      EXPECT_TRUE(form_->loaded());
      EXPECT_FALSE(form_->cmdBackUp.enabled());
      // Nothing was made, and the file is as it was.
      for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename().string(), f.name) << "the start made a file";
      EXPECT_EQ(common::databasePassword(), kept.password);
      EXPECT_EQ(dao::Workspace::defaultWorkspace().openDatabaseCount(), 0);
      for (const auto& e : fs::directory_iterator(dir.path())) fs::remove_all(e.path());
    }
  }
  builder::setMessageSink({});
}

TEST_F(StartupTest, AMasterPathThatNamesAFolderOrAPipeIsReportedAtOnceAsNoDatabase) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
  };
  const std::vector<Case> cases = {
      {"a folder", [](const std::string& p) { fs::create_directory(p); }},
      {"a named pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    installTemplate();
    const std::string path = file("elsewhere.mdb");
    c.make(path);
    common::writePathFile(file("DBMPath.Txt"), {path, file("QarnTrust2027Lan.Mdb"), file("QarnCompany2027Lan.Mdb")});
    host.clearRecord();
    start();
    dao::Workspace::defaultWorkspace().close();
    ASSERT_EQ(host.messages().size(), 1u) << (host.messages().empty() ? "" : host.messages().back().text);
    EXPECT_EQ(host.messages()[0].title, "Database not repaired");
    EXPECT_EQ(host.messages()[0].text,
              "The database " + path + " is " + c.what + ", not a database.\r\nThe file has been left unchanged.");
    EXPECT_EQ(dao::nonFileKind(path), c.what);
    for (auto& e : fs::directory_iterator(dir.path())) fs::remove_all(e.path());
  }
}

TEST_F(StartupTest, ASettingsFileWithAByteOrderMarkGivesItsPassword) {
  // As some editors save it: the password on its first line is read, and the system
  // database made with it opens with it.
  PasswordSettingKept kept;
  writeAll(file("sysadmin.ini"), "\xEF\xBB\xBF" "DatabasePassword=made with a mark\r\n");
  writeAll(file("DBSysPath.txt"), "\xEF\xBB\xBF\"" + file("SysAdmin2027.mdb") + "\"\r\n");
  form_ = std::make_unique<common::SysAdminForm>(host, dir.path().string());
  form_->markLoaded();
  shell::LoadAdministrationForm(*form_);
  builder::setMessageSink({});
  EXPECT_TRUE(host.messages().empty()) << host.messages()[0].text;
  EXPECT_EQ(common::databasePassword(), "made with a mark");
  EXPECT_EQ(form_->paths.system, file("SysAdmin2027.mdb"));
  EXPECT_TRUE(form_->UserListRead);
  dao::Workspace::defaultWorkspace().close();
  EXPECT_EQ(firstSetting(file("SysAdmin2027.mdb"), "UpDateDB", ";pwd=made with a mark").toLong(), 1);
}

TEST_F(StartupTest, EmptySystemPathFileOpensTheLocateDialog) {
  installTemplate();
  { std::ofstream(file("DBSysPath.txt"), std::ios::trunc); }
  host.queueOpenFile(file("SysAdmin2027.mdb"));
  auto& form = start();
  ASSERT_FALSE(host.dialogs().empty());
  EXPECT_EQ(host.dialogs()[0].request.title, "Locate File Name : SysAdmin2027.Mdb");
  EXPECT_EQ(form.paths.system, file("SysAdmin2027.mdb"));
  EXPECT_EQ(form.ImportKind, common::PrevYearImport::Personal);
}

TEST_F(StartupTest, TheNetworkErrorLeavesTheNormalPointer) {
  installTemplate();
  common::writePathFile(file("DBMPath.Txt"), {file("share/Qarn2027Lan.mdb"), file("share/QarnTrust2027Lan.Mdb"),
                                              file("share/QarnCompany2027Lan.Mdb")});
  host.setBusyPointer(true);
  start();
  ASSERT_EQ(host.messages().size(), 1u);
  EXPECT_EQ(host.messages()[0].title, "Network Error!");
  EXPECT_FALSE(host.busy());
}

TEST_F(StartupTest, ThePersonalMasterIsOpenedExclusivelyToShowItsVersion) {
  installTemplate();
  testing_support::HeldElsewhere other(file("Qarn2027Lan.mdb"), false);
  ASSERT_EQ(other.answer(), 'y');
  auto& form = start();
  EXPECT_TRUE(host.messages().empty());
  EXPECT_EQ(form.txtQarnDBVersion.text(), "") << "the version was read through a shared open";
  EXPECT_EQ(form.ImportKind, common::PrevYearImport::Personal);
}

TEST_F(StartupTest, TheDamageCheckFindsADamagedMasterThatStillOpens) {
  // Damage an open does not find: a file that ends inside a page, and damage a read met
  // at an earlier run (the program notes it beside the file).
  auto endInsideAPage = [](const std::string& p) { fs::resize_file(p, fs::file_size(p) - 100); };
  auto meetDamageInARead = [](const std::string& p) {
    auto db = dao::Workspace::defaultWorkspace().openDatabase(p);
    const std::string table = db.tableNames().front();
    db.close();
    spoilPage(p, rootPageOf(p, table, ""));
    db = dao::Workspace::defaultWorkspace().openDatabase(p);
    EXPECT_THROW(db.openRecordset("SELECT * FROM [" + table + "]", dao::RecordsetType::Snapshot), dao::Error);
    db.close();
  };
  struct Case {
    const char* master;
    const char* what;
    std::function<void(const std::string&)> spoil;
  };
  const std::vector<Case> cases = {
      {"Qarn2027Lan.mdb", "ends inside a page", endInsideAPage},
      {"QarnTrust2027Lan.Mdb", "ends inside a page", endInsideAPage},
      {"QarnCompany2027Lan.Mdb", "ends inside a page", endInsideAPage},
      {"QarnCompany2027Lan.Mdb", "damage met by an earlier read", meetDamageInARead},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.master) + ": " + c.what);
    installTemplate();
    const std::string path = file(c.master);
    c.spoil(path);
    dao::Workspace::defaultWorkspace().openDatabase(path).close();  // it still opens
    host.clearRecord();
    start();
    dao::Workspace::defaultWorkspace().close();
    ASSERT_EQ(host.messages().size(), 1u);
    EXPECT_EQ(host.messages()[0].title, "Database repaired");
    EXPECT_NE(host.messages()[0].text.find(path), std::string::npos) << host.messages()[0].text;
    // Repaired: the next start finds nothing.
    host.clearRecord();
    start();
    dao::Workspace::defaultWorkspace().close();
    EXPECT_TRUE(host.messages().empty()) << host.messages()[0].text;
    for (auto& e : fs::directory_iterator(dir.path())) fs::remove_all(e.path());
  }
}

// Damages the root page of the table HeadFoot of the personal master, a table no other
// program writes, with the master in the log's mode where asked, and lets a read meet the
// damage: the program notes it, so the next start repairs the master.
void damageHeadFoot(const std::string& personal, bool wal) {
  const std::size_t headFoot = rootPageOf(personal, "HeadFoot", "");
  dao::Workspace::defaultWorkspace().close();
  if (wal) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(personal.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  spoilPage(personal, headFoot);
  {
    auto db = dao::Workspace::defaultWorkspace().openDatabase(personal);
    EXPECT_THROW(db.openRecordset("SELECT * FROM HeadFoot", dao::RecordsetType::Snapshot), dao::Error);
    db.close();
  }
  dao::Workspace::defaultWorkspace().close();
  ASSERT_TRUE(dao::damageNoted(personal));
  ASSERT_EQ(dao::inWalMode(personal), wal);
}

// The start's repair of a damaged master while another program writes every master through
// plain SQLite every few milliseconds, the damaged one included (in a table the writer does
// not touch, so that its commits go in), each commit also setting a client's surname to its
// number. Every commit the writer was told succeeded is in its master afterwards, the rebuilt
// one included; the damaged original kept beside it holds none that the rebuilt file lacks
// (no commit went in between the repair's first read and its rename); the rebuilt file is
// one state of the master (the surname is the last commit's number); a master in the log's
// mode is rebuilt with no log beside it; and the start says what it did.
TEST_F(StartupTest, TheRepairOfAMasterBesideAProgramWritingEveryMasterLosesNoneOfItsCommits) {
  using testing_support::PlainWriter;
  auto numbers = [](const std::string& file) {
    const std::vector<long> held = PlainWriter::numbersIn(file);
    return std::set<long>(held.begin(), held.end());
  };
  auto plain = [](const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    std::string answer;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    auto first = [](void* out, int n, char** values, char**) {
      if (n > 0 && values[0]) *static_cast<std::string*>(out) = values[0];
      return 0;
    };
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), first, &answer, nullptr), SQLITE_OK) << sql;
    sqlite3_close(db);
    return answer;
  };
  struct Case {
    const char* what;
    bool wal;
  };
  const Case cases[] = {{"a master in the rollback journal", false}, {"a master in the log's mode", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (auto& e : fs::directory_iterator(dir.path())) fs::remove_all(e.path());
    installTemplate();
    const std::string personal = file("Qarn2027Lan.mdb");
    {
      auto db = dao::Workspace::defaultWorkspace().openDatabase(personal);
      dao::Transaction tx(db);
      for (int id = 1; id <= 300; ++id)
        db.execute("INSERT INTO Qarn2027 (DCLNO, UserName, Surname) VALUES (?, 'anna', ?)",
                   {Value(id), Value("Client " + std::to_string(id))});
      tx.commit();
      db.close();
    }
    damageHeadFoot(personal, c.wal);

    const std::vector<std::string> files = {file("SysAdmin2027.mdb"), personal, file("QarnTrust2027Lan.Mdb"),
                                            file("QarnCompany2027Lan.Mdb")};
    PlainWriter writer(files, {"", "UPDATE Qarn2027 SET Surname = '$N' WHERE DCLNO = 1", "", ""});
    writer.waitForCommits(3);
    host.clearRecord();
    start();
    dao::Workspace::defaultWorkspace().close();
    writer.waitForCommits(3);
    const std::vector<PlainWriter::Commit> commits = writer.stop();

    ASSERT_EQ(host.messages().size(), 1u);
    const std::string& text = host.messages()[0].text;
    EXPECT_EQ(host.messages()[0].title, "Database repaired");
    EXPECT_NE(text.find(personal), std::string::npos) << text;
    EXPECT_EQ(text.find("_dao_info"), std::string::npos) << "the writer's rows are said lost: " << text;
    EXPECT_EQ(text.find("Qarn2027:"), std::string::npos) << "clients are said lost: " << text;
    const std::vector<std::string> kept = filesBeside(personal, ".damaged-");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_NE(text.find(kept[0]), std::string::npos) << text;

    EXPECT_GT(std::count_if(commits.begin(), commits.end(), [](const PlainWriter::Commit& k) { return k.file == 1; }), 2)
        << "the writer did not get to write the damaged master";
    EXPECT_EQ(PlainWriter::lost(files, commits), std::vector<std::string>{});
    const std::set<long> inMaster = numbers(personal);
    for (long n : numbers(kept[0]))
      EXPECT_TRUE(inMaster.count(n)) << "commit " << n << " went into the damaged original only";
    ASSERT_FALSE(inMaster.empty());
    EXPECT_EQ(plain(personal, "SELECT Surname FROM Qarn2027 WHERE DCLNO = 1"), std::to_string(*inMaster.rbegin()))
        << "the rebuilt file holds rows of two states of the master";
    EXPECT_EQ(plain(personal, "SELECT count(*) FROM Qarn2027"), "300");
    EXPECT_EQ(plain(personal, "PRAGMA quick_check"), "ok");
    EXPECT_FALSE(dao::inWalMode(personal));
    EXPECT_FALSE(fs::exists(personal + "-wal"));
    EXPECT_FALSE(fs::exists(personal + "-shm"));
  }
}

// The start's repair of a damaged master while another program has a master open. A reader
// of a master in the rollback journal keeps no repair out (it reads the original to its
// end); one of a master in the log's mode, or another workstation's open, keeps the
// damaged master from being rebuilt: the start says so, and why, leaves the file as it
// was, and the next start rebuilds it. Another workstation's open of a sound master is
// not told at all.
TEST_F(StartupTest, TheRepairOfAMasterAnotherProgramHoldsSaysWhyAndIsTriedAgain) {
  using Hold = testing_support::HeldElsewhere::Hold;
  struct Case {
    const char* what;
    bool wal;
    const char* held;  // the master another program holds, if any
    Hold hold;
    bool diskFull;     // no file may grow beyond half the damaged master's size
    std::string why;   // why the damaged master was not rebuilt; empty where it was
    const char* failingCall = nullptr;  // the start's first call of this kind fails (EIO)
  };
  const std::string locked = "another program or workstation kept it locked.\r\nThe file has been left unchanged. Try again when "
                             "the other program has finished with it.";
  const std::string open = "it is held open by another program.\r\nThe file has been left unchanged. Close it in the program "
                           "or on the workstation that has it open, then try again.";
  const std::string full = "the disk is full.\r\nThe file has been left unchanged. Make room on the disk, then try again.";
  const Case cases[] = {
      {"a plain reader of the damaged master", false, "Qarn2027Lan.mdb", Hold::PlainRead, false, ""},
      {"a plain reader of the damaged master in the log's mode", true, "Qarn2027Lan.mdb", Hold::PlainRead, false, locked},
      {"another workstation's open of the damaged master", false, "Qarn2027Lan.mdb", Hold::Shared, false, open},
      {"another workstation's open of a sound master", false, "QarnTrust2027Lan.Mdb", Hold::Shared, false, ""},
      {"a full disk", false, nullptr, Hold::Shared, true, full},
      {"a failed rename of the rebuilt copy into place", false, nullptr, Hold::Shared, false,
       "the drive or network share could not be read or written.\r\nThe file has been left unchanged. See that the drive "
       "or network share is connected and working, then try again.",
       "rename"},
  };
  const auto limitBefore = dao::waitLimit();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (auto& e : fs::directory_iterator(dir.path())) fs::remove_all(e.path());
    installTemplate();
    const std::string personal = file("Qarn2027Lan.mdb");
    damageHeadFoot(personal, c.wal);
    const std::string damaged = readAll(personal);

    std::unique_ptr<testing_support::HeldElsewhere> other;
    if (c.held) {
      other = std::make_unique<testing_support::HeldElsewhere>(file(c.held), c.hold);
      ASSERT_EQ(other->answer(), 'y');
    }
    // Whether the start's first message is the one the case expects (where it is not, it
    // is shown); on a full disk the start runs in a child process with its files limited.
    const auto startSaysWhy = [&] {
      host.clearRecord();
      start();
      dao::Workspace::defaultWorkspace().close();
      if (host.messages().empty()) return false;
      const auto& m = host.messages()[0];
      const bool right = c.why.empty() ? m.title == "Database repaired" && host.messages().size() == 1
                                       : m.title == "Database not repaired" &&
                                             m.text == "The database " + personal + " is damaged and could not be rebuilt now: " +
                                                           c.why + " The next start of the program tries again to rebuild it.";
      if (!right) std::fprintf(stderr, "%s\n%s\n", m.title.c_str(), m.text.c_str());
      return right;
    };
    dao::setWaitLimit(std::chrono::milliseconds(300));
    if (c.diskFull) {
      EXPECT_EQ(testing_support::RunWithFileSizeLimit(static_cast<long>(damaged.size() / 2), [&] { return startSaysWhy() ? 0 : 1; }), 0);
    } else if (c.failingCall) {
      const std::optional<int> status =
          testing_support::StatusWithCallFailingAt(c.failingCall, 1, "EIO", [&] { ::_exit(startSaysWhy() ? 0 : 1); });
      if (!status) GTEST_SKIP() << "strace cannot be run here";
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    } else
      EXPECT_TRUE(startSaysWhy());
    dao::setWaitLimit(limitBefore);
    other.reset();
    if (c.why.empty()) {
      EXPECT_EQ(filesBeside(personal, ".damaged-").size(), 1u);
      continue;
    }
    EXPECT_EQ(readAll(personal), damaged);
    EXPECT_TRUE(filesBeside(personal, ".damaged-").empty());
    for (auto& e : fs::directory_iterator(dir.path()))
      EXPECT_FALSE(common::IsHiddenNameBeside(e.path().filename().string(), "Qarn2027Lan.mdb")) << "the repair left " << e.path();
    EXPECT_TRUE(dao::damageNoted(personal));
    host.clearRecord();
    start();
    dao::Workspace::defaultWorkspace().close();
    ASSERT_FALSE(host.messages().empty());
    EXPECT_EQ(host.messages()[0].title, "Database repaired") << host.messages()[0].text;
  }
}

// On a file system without links, the damaged master is moved aside before the rebuilt
// copy takes its name; where that rename and the move back both fail, the name is empty
// for a moment the drive made: the start says the drive stopped the repair and that the
// next start tries again, and the next start puts the original back and rebuilds it.
TEST_F(StartupTest, ARepairWhoseRenameAndMoveBackBothFailIsToldAndTriedAgain) {
  installTemplate();
  const std::string personal = file("Qarn2027Lan.mdb");
  damageHeadFoot(personal, false);
  const std::string damaged = readAll(personal);
  const auto startSaysTheDriveStoppedIt = [&] {
    host.clearRecord();
    start();
    dao::Workspace::defaultWorkspace().close();
    const bool right = !host.messages().empty() && host.messages()[0].title == "Database not repaired" &&
                       host.messages()[0].text.find(personal + " is damaged and could not be rebuilt now: the drive or network "
                                                               "share could not be read or written.") != std::string::npos &&
                       host.messages()[0].text.find("The next start of the program tries again to rebuild it.") !=
                           std::string::npos &&
                       host.messages()[0].text.find("could not be put back under its name; the next start of the "
                                                    "program puts it back.") != std::string::npos &&
                       host.messages()[0].text.find("left unchanged") == std::string::npos;
    if (!right)
      for (const auto& m : host.messages()) std::fprintf(stderr, "%s\n%s\n", m.title.c_str(), m.text.c_str());
    return right;
  };
  // Every link refused; of the renames, the first moves the original aside, the second
  // would put the rebuilt copy in its place, the third would move the original back.
  const std::optional<int> status = testing_support::StatusWithCallsFailingAt(
      {{"link", "1+", "EPERM"}, {"rename", "2..3", "EIO"}}, [&] { ::_exit(startSaysTheDriveStoppedIt() ? 0 : 1); });
  if (!status) GTEST_SKIP() << "strace cannot be run here";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  host.clearRecord();
  start();
  dao::Workspace::defaultWorkspace().close();
  ASSERT_FALSE(host.messages().empty());
  EXPECT_EQ(host.messages().back().title, "Database repaired") << host.messages().back().text;
  ASSERT_EQ(filesBeside(personal, ".damaged-").size(), 1u);
  EXPECT_EQ(readAll(filesBeside(personal, ".damaged-").front()), damaged);
  auto db = dao::Workspace::defaultWorkspace().openDatabase(personal);
  EXPECT_NO_THROW(db.checkIntegrity());
  db.close();
  dao::Workspace::defaultWorkspace().close();
}

// A repaired master whose completion meets a lock call the drive refuses, at each of the
// first calls after the repair is told: the start never says that its version was left as
// it was for the next start to try again (the rebuilt file's version says nothing of its
// completion); where it could not be
// completed, its version is set back, and the next start completes it without a word.
TEST_F(StartupTest, ARepairedMasterWhoseCompletionFailsIsToldAsItIsLeft) {
  const std::string personal = file("Qarn2027Lan.mdb");
  auto& hook = dao::detail::lockCalledForTesting();
  struct Reset {
    std::function<int(dev_t, ino_t, bool)>& h;
    ~Reset() { h = nullptr; }
  } reset{hook};
  int setBack = 0;
  for (int k = 1; k <= 8; ++k) {
    SCOPED_TRACE("lock call " + std::to_string(k) + " after the repair failing");
    for (auto& e : fs::directory_iterator(dir.path())) fs::remove_all(e.path());
    installTemplate();
    damageHeadFoot(personal, false);
    int after = 0;
    hook = [&](dev_t device, ino_t inode, bool unlock) {
      struct stat now {};
      const bool repaired = !host.messages().empty() && host.messages().back().title == "Database repaired";
      if (unlock || !repaired || ::stat(personal.c_str(), &now) != 0 || now.st_dev != device || now.st_ino != inode)
        return SQLITE_OK;
      return ++after == k ? SQLITE_IOERR_LOCK : SQLITE_OK;
    };
    host.clearRecord();
    start();
    dao::Workspace::defaultWorkspace().close();
    hook = nullptr;
    ASSERT_FALSE(host.messages().empty());
    ASSERT_EQ(host.messages()[0].title, "Database repaired") << host.messages()[0].text;
    bool toldSetBack = false;
    for (const auto& m : host.messages()) {
      EXPECT_EQ(m.text.find("could not be brought up to date.\r\nIts version was left as it was"), std::string::npos) << m.text;
      toldSetBack = toldSetBack || m.text.find("Its version was set back") != std::string::npos;
    }
    if (!toldSetBack) continue;
    ++setBack;
    EXPECT_EQ(firstSetting(personal, "UpDateDB").toDouble(), 0);
    dao::Workspace::defaultWorkspace().close();
    host.clearRecord();
    start();
    dao::Workspace::defaultWorkspace().close();
    for (const auto& m : host.messages()) ADD_FAILURE() << "the next start said: " << m.title << ": " << m.text;
    EXPECT_GT(firstSetting(personal, "UpDateDB").toDouble(), 0);
    dao::Workspace::defaultWorkspace().close();
  }
  EXPECT_GT(setBack, 0) << "no failing lock call met the completion";
}

// The start's waits for another program are shown as a job's are: while the repair of a
// master in the log's mode waits for another program's read of it, the window is pumped and
// the waiting line names the master; once the other program has finished, the repair goes
// on, and the line is hidden.
TEST_F(StartupTest, TheStartPumpsAndNamesTheMasterWhileItsRepairWaitsForAnotherProgram) {
  installTemplate();
  const std::string personal = file("Qarn2027Lan.mdb");
  damageHeadFoot(personal, true);
  testing_support::HeldElsewhere reader(personal, testing_support::HeldElsewhere::Hold::PlainRead);
  ASSERT_EQ(reader.answer(), 'y');
  const auto limitBefore = dao::waitLimit();
  dao::setWaitLimit(std::chrono::seconds(20));
  std::vector<std::string> waitingLines;
  int turnsWhileWaiting = 0;
  host.runWorkOnAThread(std::chrono::milliseconds(5));  // the loop turns while the start's work waits
  host.duringLoop = [&] {
    if (!form_ || !form_->lblWaiting.visible()) return;
    ++turnsWhileWaiting;
    if (waitingLines.empty() || waitingLines.back() != form_->lblWaiting.caption())
      waitingLines.push_back(form_->lblWaiting.caption());
    if (turnsWhileWaiting == 5) reader.release();  // the other program finishes
  };
  host.clearRecord();
  start();
  host.duringLoop = nullptr;
  dao::setWaitLimit(limitBefore);
  dao::Workspace::defaultWorkspace().close();

  EXPECT_GE(turnsWhileWaiting, 5);
  // The line names the repair of each master and, while it lasts, the wait for the other program.
  EXPECT_NE(std::find(waitingLines.begin(), waitingLines.end(), common::WaitingText(fs::canonical(personal).string())),
            waitingLines.end())
      << testing::PrintToString(waitingLines);
  EXPECT_FALSE(form_->lblWaiting.visible());
  ASSERT_EQ(host.messages().size(), 1u);
  EXPECT_EQ(host.messages()[0].title, "Database repaired") << host.messages()[0].text;
  EXPECT_EQ(filesBeside(personal, ".damaged-").size(), 1u);
  EXPECT_FALSE(dao::damageNoted(personal));
}

// With its work on a thread of its own, as the window's host runs it, the start touches no
// file on the window's thread: not in a plain start, nor in one that tells a job the
// program's end cut short and repairs a damaged master.
TEST_F(StartupTest, TheStartTouchesNoFileOnTheWindowsThread) {
  installTemplate();
  host.runWorkOnAThread(std::chrono::milliseconds(1));
  for (const bool troubled : {false, true}) {
    SCOPED_TRACE(troubled ? "a stopped job told, a master repaired" : "a plain start");
    if (troubled) {
      std::ofstream(file(common::kJobRecordFile)) << "SysAdmin job record\njob clear-all\nsystem saved\n";
      damageHeadFoot(file("Qarn2027Lan.mdb"), true);
    }
    host.clearRecord();
    {
      const testing_support::WindowThreadReads reads;
      start();
      EXPECT_EQ(reads.onWindowThread(), 0);
      EXPECT_GT(reads.elsewhere(), 0);
    }
    dao::Workspace::defaultWorkspace().close();
    if (troubled) {
      ASSERT_EQ(host.messages().size(), 2u);
      EXPECT_EQ(host.messages()[0].title, "Job stopped");
      EXPECT_EQ(host.messages()[1].title, "Database repaired") << host.messages()[1].text;
      EXPECT_FALSE(fs::exists(file(common::kJobRecordFile)));
    } else {
      EXPECT_TRUE(host.messages().empty());
    }
    EXPECT_TRUE(host.unexpected().empty());
  }
}

// A page of the personal master damaged where the start does not look: the clearing page
// names the master, says that the next start repairs it, and still reads and shows the
// other three databases; the next start then does repair it.
std::vector<std::string> items(const ui::ListBox& list) {
  std::vector<std::string> out;
  for (const auto& item : list.items()) out.push_back(item.text);
  return out;
}

// A database another program holds past the start's wait (a transaction begun exclusive
// in the sqlite3 shell, or another workstation's exclusive open) is named at the end of the
// wait as in use, with what to do; the page shows no version for a held personal master
// and keeps the jobs that work in the masters from starting. The system database is named
// as not opened. Another workstation's shared open is the everyday case and is not told.
TEST_F(StartupTest, TheStartNamesEveryDatabaseAnotherProgramHeldPastItsWait) {
  using Hold = testing_support::HeldElsewhere::Hold;
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, Hold>> held;
    std::string title;                // of the start's one message; empty for none
    std::vector<const char*> named;   // the databases it names
    bool jobsKept;                    // the masters' jobs cannot be started
    const char* version;              // the personal master's version box
  };
  const Case cases[] = {
      {"the personal master in a plain exclusive transaction", {{"Qarn2027Lan.mdb", Hold::PlainWrite}}, "Database in use",
       {"Qarn2027Lan.mdb"}, true, ""},
      {"the trust and company masters, one open exclusively on another workstation",
       {{"QarnTrust2027Lan.Mdb", Hold::PlainWrite}, {"QarnCompany2027Lan.Mdb", Hold::Exclusive}}, "Database in use",
       {"QarnTrust2027Lan.Mdb", "QarnCompany2027Lan.Mdb"}, true, "1"},
      {"the system database in a plain exclusive transaction", {{"SysAdmin2027.mdb", Hold::PlainWrite}},
       "System database not opened", {"SysAdmin2027.mdb"}, false, "1"},
      // The version is read with the master opened exclusively, which another workstation's
      // open keeps out.
      {"the personal master open on another workstation", {{"Qarn2027Lan.mdb", Hold::Shared}}, "", {}, false, ""},
  };
  const auto limitBefore = dao::waitLimit();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (auto& e : fs::directory_iterator(dir.path())) fs::remove_all(e.path());
    installTemplate();
    std::vector<std::unique_ptr<testing_support::HeldElsewhere>> others;
    for (const auto& [name, hold] : c.held) {
      others.push_back(std::make_unique<testing_support::HeldElsewhere>(file(name), hold));
      ASSERT_EQ(others.back()->answer(), 'y');
    }
    dao::setWaitLimit(std::chrono::milliseconds(300));
    host.clearRecord();
    common::SysAdminForm& form = start();
    dao::setWaitLimit(limitBefore);
    dao::Workspace::defaultWorkspace().close();
    // The last first: each other program has the release of those before it.
    while (!others.empty()) others.pop_back();

    if (c.title.empty()) {
      EXPECT_TRUE(host.messages().empty());
    } else {
      ASSERT_EQ(host.messages().size(), 1u);
      const auto& m = host.messages()[0];
      EXPECT_EQ(m.title, c.title);
      for (const char* name : c.named) EXPECT_NE(m.text.find(file(name)), std::string::npos) << m.text;
      for (const auto& [name, hold] : c.held) {
        if (std::find(c.named.begin(), c.named.end(), name) == c.named.end()) {
          EXPECT_EQ(m.text.find(file(name)), std::string::npos) << m.text;
        }
      }
    }
    EXPECT_FALSE(form.lblWaiting.visible());
    EXPECT_EQ(form.txtQarnDBVersion.text(), c.version);
    if (c.jobsKept) {
      for (ui::CommandButton* job : {&form.cmdBackUp, &form.cmdRestore, &form.cmdClearUsers, &form.cmdImportNow})
        EXPECT_FALSE(job->enabled()) << job->name();
    } else {
      EXPECT_TRUE(form.cmdImportNow.enabled());
    }
    // Once the other program has finished, the next start names nothing.
    host.clearRecord();
    start();
    dao::Workspace::defaultWorkspace().close();
    EXPECT_TRUE(host.messages().empty());
  }
}

TEST_F(StartupTest, DamageMetOnTheClearingPageIsNamedAndTheNextStartRepairsIt) {
  installTemplate();
  const std::string personal = file("Qarn2027Lan.mdb");
  {
    auto db = dao::Workspace::defaultWorkspace().openDatabase(personal);
    db.execute("INSERT INTO Qarn2027 (DCLNO, UserName, Surname) VALUES (1, 'anna', 'Smith')");
    db.close();
    db = dao::Workspace::defaultWorkspace().openDatabase(file("QarnTrust2027Lan.Mdb"));
    db.execute("INSERT INTO TRUSTDetails (TDCLNO, UserName, TrustName) VALUES (1, 'anna', 'Family Trust')");
    db.close();
    db = dao::Workspace::defaultWorkspace().openDatabase(file("QarnCompany2027Lan.Mdb"));
    db.execute("INSERT INTO CompanyDetails (CDCLNO, UserName, CompanyRegName) VALUES (1, 'bob', 'Bobco')");
    db.close();
  }
  spoilPage(personal, rootPageOf(personal, "Qarn2027", ""));
  auto& form = start();
  dao::Workspace::defaultWorkspace().close();
  EXPECT_TRUE(host.messages().empty()) << "one damaged page is not found by a start: " << host.messages()[0].text;

  host.clearRecord();
  users::RefreshOpenLists(form);
  dao::Workspace::defaultWorkspace().close();
  ASSERT_EQ(host.messages().size(), 1u);
  EXPECT_EQ(host.messages()[0].title, "Database error");
  const std::string& text = host.messages()[0].text;
  EXPECT_EQ(text.rfind("Error 3343: ", 0), 0u) << text;
  EXPECT_NE(text.find("\r\nThe damaged database is " + personal + ".\r\nThe next start of the program rebuilds it"),
            std::string::npos)
      << text;
  EXPECT_EQ(items(form.lstTrustDataOpen), std::vector<std::string>{"anna      Family Trust"});
  EXPECT_EQ(items(form.lstCompDataOpen), std::vector<std::string>{"bob         Bobco"});
  EXPECT_TRUE(items(form.lstPersDataOpen).empty());

  host.clearRecord();
  start();
  dao::Workspace::defaultWorkspace().close();
  ASSERT_EQ(host.messages().size(), 1u);
  EXPECT_EQ(host.messages()[0].title, "Database repaired");
  EXPECT_NE(host.messages()[0].text.find(personal), std::string::npos) << host.messages()[0].text;
}

// Damage to the personal master's pages and to its list of tables: one start repairs it into
// a whole master (every table and field it had, its settings row and version) that the next
// start finds sound, with every client of an intact page, none invented, and an exact
// account of what was lost.
TEST_F(StartupRecoveryTest, ADamagedMasterEndsWholeAfterOneStartWithAnExactAccount) {
  const std::string path = file("Qarn2027Lan.mdb");
  const std::string clients = common::names::PersonalMainTable;
  std::map<std::string, std::vector<std::string>> fieldsBefore;  // by table
  {
    auto db = dao::Workspace::defaultWorkspace().openDatabase(path);
    for (auto& t : db.tableNames())
      for (auto& f : db.tableDef(t).fields) fieldsBefore[t].push_back(f.name);
    db.close();
  }
  ASSERT_TRUE(fieldsBefore.count("AnnualTrends"));
  const std::string clean = readAll(path);
  const std::size_t pageSize = (static_cast<unsigned char>(clean[16]) << 8) | static_cast<unsigned char>(clean[17]);
  auto page = [&](std::size_t n) { return clean.substr((n - 1) * pageSize, pageSize); };
  auto be = [&](std::size_t n, std::size_t at, int bytes) {
    std::size_t v = 0;
    for (int k = 0; k < bytes; ++k) v = (v << 8) | static_cast<unsigned char>(clean[(n - 1) * pageSize + at + k]);
    return v;
  };
  auto patch = [&](std::size_t n, std::size_t at, std::size_t value, int bytes) {
    std::string b = readAll(path);
    for (int k = 0; k < bytes; ++k) b[(n - 1) * pageSize + at + k] = static_cast<char>(value >> (8 * (bytes - 1 - k)));
    writeAll(path, b);
  };
  // The leaf of the list of tables that holds a table's definition.
  auto schemaLeafOf = [&](const std::string& table) {
    for (std::size_t n = 2; n * pageSize <= clean.size(); ++n)
      if (page(n)[0] == 0x0D && page(n).find("CREATE TABLE") != std::string::npos && page(n).find("table" + table + table) != std::string::npos)
        return n;
    return std::size_t(0);
  };
  ASSERT_NE(schemaLeafOf("AnnualTrends"), 0u) << "the list of tables fits on page 1";
  // The interior page of the clients on the right-most path whose children are leaves, and
  // two of those.
  std::size_t parent = static_cast<std::size_t>(rootPageOf(clients));
  ASSERT_EQ(page(parent)[0], 0x05);
  while (page(be(parent, 8, 4))[0] == 0x05) parent = be(parent, 8, 4);
  const std::size_t rightChild = be(parent, 8, 4), firstChild = be(parent, be(parent, 12, 2), 4);
  ASSERT_EQ(page(rightChild)[0], 0x0D);
  ASSERT_EQ(page(firstChild)[0], 0x0D);
  const std::size_t cellsOnRight = be(rightChild, 3, 2);
  struct Case {
    const char* what;
    std::function<void()> damage;
    std::size_t mayLose;  // the clients a repair may lose: those of the damaged pages
    bool listDamaged;
    const char* alsoLoses = nullptr;  // another table whose rows were on the damaged page
    const char* notNamed = nullptr;   // a table that lost no row, though the damage was in its entry
  };
  const std::vector<Case> cases = {
      // The tables the leaf listed are made anew, though the list no longer names them; where
      // every page of the file still reads, none of them lost a row (AnnualTrends held none),
      // and none is named as losing one.
      {"the leaf of the list that defines AnnualTrends overwritten", [&] { spoilPage(path, schemaLeafOf("AnnualTrends")); },
       schemaLeafOf("AnnualTrends") == schemaLeafOf(clients) ? std::size_t(kClients) : 0, true, nullptr, "AnnualTrends"},
      {"page 1 overwritten after its header", [&] { spoilPage(path, 1); }, 0, true},
      {"the type word of the clients' entry changed",
       [&] {
         std::string bytes = readAll(path);
         std::size_t at = bytes.find("table" + clients + clients);
         ASSERT_NE(at, std::string::npos);
         bytes[at + 4] = 'M';
         writeAll(path, bytes);
       },
       0, false},
      {"a table named twice in the list",
       [&] {
         sqlite3* raw = nullptr;
         ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
         EXPECT_EQ(sqlite3_exec(raw,
                                "PRAGMA writable_schema = ON; INSERT INTO sqlite_master SELECT * FROM sqlite_master "
                                "WHERE name = 'HeadFoot'",
                                nullptr, nullptr, nullptr),
                   SQLITE_OK);
         sqlite3_close(raw);
       },
       0, false},
      {"the page of the settings table overwritten, as a read met",
       [&] {
         spoilPage(path, static_cast<std::size_t>(rootPageOf("DefInvOpt")));
         EXPECT_THROW(firstSetting(path, "UpDateDB"), dao::Error);
         dao::Workspace::defaultWorkspace().close();
       },
       0, false, "DefInvOpt"},
      {"a clients leaf's cell count raised", [&] { patch(rightChild, 3, cellsOnRight + 40, 2); }, cellsOnRight, false},
      // SQLite would read the clients' names under the damaged name: they are read from the
      // pages by the program's definition, so that each comes back in its own field.
      {"a byte of the name of the clients' UserName field changed, and a clients leaf's cell count raised",
       [&] {
         std::string bytes = readAll(path);
         std::size_t at = bytes.find("\"UserName\"", bytes.find("CREATE TABLE \"" + clients + "\""));
         ASSERT_NE(at, std::string::npos);
         bytes[at + 2] = '\x9C';
         writeAll(path, bytes);
         patch(rightChild, 3, cellsOnRight + 40, 2);
       },
       cellsOnRight, false},
      {"an interior page's right child pointed at another leaf", [&] { patch(parent, 8, firstChild, 4); }, 0, false},
      // No magic is no refusal: the pages behind it are the master's.
      {"one byte of the header's magic changed", [&] { patch(1, 3, 'X', 1); }, 0, false},
      {"page 1 zeroed with the header",
       [&] {
         std::string bytes = readAll(path);
         std::fill(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(pageSize), '\0');
         writeAll(path, bytes);
       },
       0, true},
  };
  const std::string soundCopy = path + ".sound";
  writeAll(soundCopy, clean);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    startMeetingDamage(path, clean, c.damage);
    ASSERT_FALSE(host.messages().empty()) << "the damage was not reported";
    EXPECT_EQ(host.messages()[0].title, "Database repaired") << host.messages()[0].text;
    EXPECT_EQ(filesBeside(path, ".damaged-").size(), 1u);
    {
      auto db = dao::Workspace::defaultWorkspace().openDatabase(path);
      EXPECT_NO_THROW(db.checkIntegrity());
      const auto names = db.tableNames();
      for (auto& [table, fields] : fieldsBefore) {
        SCOPED_TRACE(table);
        ASSERT_NE(std::find(names.begin(), names.end(), table), names.end()) << "the table is missing";
        auto def = db.tableDef(table);
        for (auto& f : fields) EXPECT_NE(def.field(f), nullptr) << "field " << f << " is missing";
      }
      db.close();
    }
    EXPECT_GE(firstSetting(path, "UpDateDB").toLong(), 1);
    auto back = this->clients(path);
    for (auto& [number, name] : back) EXPECT_EQ(name, clientName(number)) << "client " << number << " was never a client";
    EXPECT_GE(back.size(), kClients - c.mayLose) << "clients of intact pages were lost";
    const std::string& said = host.messages()[0].text;
    const std::size_t lost = kClients - back.size();
    if (lost > 0 && !c.listDamaged) {
      EXPECT_NE(said.find("the personal clients (" + clients + "): " + std::to_string(lost) + " of " + std::to_string(kClients) + " rows"),
                std::string::npos)
          << said;
    }
    if (c.alsoLoses) {
      EXPECT_NE(said.find(std::string(c.alsoLoses) + ": "), std::string::npos) << said;
    }
    if (c.notNamed) {
      const std::string count = std::string("SELECT count(*) FROM ") + c.notNamed;
      EXPECT_EQ(testing_support::queryRows(path, count), testing_support::queryRows(soundCopy, count)) << "rows were lost";
      EXPECT_EQ(said.find(std::string(c.notNamed) + ": "), std::string::npos) << said;
    }
    if (lost > 0 && c.listDamaged) {
      EXPECT_NE(said.find("\r\nthe personal clients (" + clients + "): "), std::string::npos) << said;
    }
    // A list of tables rebuilt whole is no loss; a lost row always is.
    const bool everyRow = said.find("Every row was recovered.") != std::string::npos;
    if (lost > 0 || c.alsoLoses) {
      EXPECT_FALSE(everyRow) << said;
    } else if (!c.listDamaged) {
      EXPECT_TRUE(everyRow) << said;
    }
    // Whole: the next start finds nothing to do.
    host.clearRecord();
    start();
    dao::Workspace::defaultWorkspace().close();
    EXPECT_TRUE(host.messages().empty()) << host.messages()[0].text;
    for (auto& f : filesBeside(path, ".damaged")) fs::remove(f);
  }
}

// After a repair that had to rebuild the list of tables, the account names each table that
// lost rows, and says that every row was recovered where none was lost: a list rebuilt whole
// is no loss.
TEST_F(StartupRecoveryTest, ARebuiltListOfTablesIsToldAsItIsWithTheExactLoss) {
  const std::string path = file("Qarn2027Lan.mdb");
  const std::string clients = common::names::PersonalMainTable;
  const std::string clean = readAll(path);
  const std::size_t pageSize = (static_cast<unsigned char>(clean[16]) << 8) | static_cast<unsigned char>(clean[17]);
  auto page = [&](std::size_t n) { return clean.substr((n - 1) * pageSize, pageSize); };
  // A byte of a table's name in its entry of the list of tables.
  auto renameInList = [&](const std::string& table) {
    std::string bytes = readAll(path);
    const std::size_t at = bytes.find("table" + table + table);
    ASSERT_NE(at, std::string::npos) << table;
    bytes[at + 5 + 2] = 'q';
    writeAll(path, bytes);
  };
  auto swapRoots = [&](const std::string& a, const std::string& b) {
    const std::string rootOfA = std::to_string(rootPageOf(a)), rootOfB = std::to_string(rootPageOf(b));
    dao::Workspace::defaultWorkspace().close();
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(raw,
                           ("PRAGMA writable_schema = ON; UPDATE sqlite_master SET rootpage = CASE name WHEN '" + a + "' THEN " +
                            rootOfB + " ELSE " + rootOfA + " END WHERE name IN ('" + a + "', '" + b + "')")
                               .c_str(),
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  };
  // The last leaf of the clients, and how many clients it holds.
  std::size_t leaf = 0;
  for (std::size_t n = clean.size() / pageSize; n > 1 && !leaf; --n)
    if (page(n)[0] == 0x0D && page(n).find("Client 1") != std::string::npos) leaf = n;
  ASSERT_NE(leaf, 0u);
  const std::size_t onLeaf = (static_cast<unsigned char>(page(leaf)[3]) << 8) | static_cast<unsigned char>(page(leaf)[4]);
  ASSERT_GT(onLeaf, 0u);
  const std::string listRebuilt = "The list of tables was damaged and has been rebuilt.";
  struct Case {
    const char* what;
    std::function<void()> damage;
    std::size_t lost;                  // the clients lost
    std::vector<std::string> account;  // the lines between the first and the last, where the layout decides them
    std::vector<std::string> named;    // otherwise, the tables whose loss must be told
  };
  const std::vector<Case> cases = {
      {"a byte of the clients' name in the list", [&] { renameInList(clients); }, 0, {listRebuilt, "Every row was recovered."}, {}},
      {"the roots of the clients and the settings swapped", [&] { swapRoots(clients, "DefInvOpt"); }, 0,
       {listRebuilt, "Every row was recovered."}, {}},
      {"the roots of the clients and HeadFoot swapped, and a leaf of the clients overwritten",
       [&] {
         swapRoots(clients, "HeadFoot");
         spoilPage(path, leaf);
       },
       onLeaf,
       {"Rows that could not be recovered:",
        "the personal clients (" + clients + "): " + std::to_string(onLeaf) + " of " + std::to_string(kClients) +
            " rows could not be recovered (clients LOST)",
        listRebuilt},
       {}},
      // The layer's own settings go with the entries of that leaf: a loss of them is not
      // told as a table's, but keeps the message from saying that every row was recovered.
      {"the leaf of the list that defines _dao_info overwritten",
       [&] {
         for (std::size_t n = 2; n * pageSize <= clean.size(); ++n)
           if (page(n)[0] == 0x0D && page(n).find("table_dao_info_dao_info") != std::string::npos) spoilPage(path, n);
       },
       0, {}, {}},
      {"page 1 zeroed", [&] { writeAll(path, std::string(pageSize, '\0') + clean.substr(pageSize)); }, 0,
       {listRebuilt, "Every row was recovered."}, {}},
  };
  const std::string soundCopy = path + ".sound";
  writeAll(soundCopy, clean);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    startMeetingDamage(path, clean, c.damage);
    ASSERT_EQ(host.messages().size(), 1u) << host.messages()[0].text;
    EXPECT_EQ(host.messages()[0].title, "Database repaired");
    const std::string& said = host.messages()[0].text;
    std::vector<std::string> lines;
    for (std::size_t from = 0, to; from <= said.size(); from = to + 2) {
      to = said.find("\r\n", from);
      if (to == std::string::npos) to = said.size();
      lines.push_back(said.substr(from, to - from));
    }
    ASSERT_GE(lines.size(), 3u) << said;
    const auto kept = filesBeside(path, ".damaged-");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(lines.front(), "The database " + common::PathForMessage(path) + " was damaged and has been rebuilt from what could be read.");
    EXPECT_EQ(lines.back(), "The damaged original has been kept as " + common::PathForMessage(kept.front()) + ".");
    const std::vector<std::string> account(lines.begin() + 1, lines.end() - 1);
    // The clients lost, by their numbers, as the index that still reads lists them.
    auto back = this->clients(path);
    std::string lostNumbers;
    for (auto& [number, name] : this->clients(soundCopy))
      if (!back.count(number)) lostNumbers += (lostNumbers.empty() ? "" : ", ") + std::to_string(number);
    if (!c.account.empty()) {
      std::vector<std::string> expected = c.account;
      for (auto& line : expected)
        if (auto at = line.find("LOST"); at != std::string::npos) line.replace(at, 4, lostNumbers);
      EXPECT_EQ(account, expected);
    } else {
      EXPECT_EQ(std::count(account.begin(), account.end(), "Every row was recovered."), 0) << said;
      EXPECT_EQ(std::count(account.begin(), account.end(), listRebuilt), 1) << said;
      for (auto& table : c.named)
        EXPECT_TRUE(std::any_of(account.begin(), account.end(), [&](auto& l) { return l.rfind(table + ": ", 0) == 0; }))
            << table << " is not named: " << said;
    }
    // The layer's own tables are not named.
    EXPECT_EQ(said.find("_dao_"), std::string::npos) << said;
    // What the account says is so.
    EXPECT_EQ(back.size(), kClients - c.lost);
    for (auto& [number, name] : back) EXPECT_EQ(name, clientName(number));
    EXPECT_GE(firstSetting(path, "UpDateDB").toLong(), 1);
    dao::Workspace::defaultWorkspace().close();
    for (auto& f : filesBeside(path, ".damaged")) fs::remove(f);
  }
}

// A table is told as one that lost rows only where it did: an empty table whose root page
// was overwritten or cleared lost nothing and is not named (never as one whose rows could
// not be read); the clients an index lists as lost are counted and named; every row was
// recovered where no table lost a row.
TEST_F(StartupRecoveryTest, OnlyATableThatLostRowsIsToldAsOne) {
  const std::string path = file("Qarn2027Lan.mdb");
  const std::string clean = readAll(path);
  const std::size_t pageSize = (static_cast<unsigned char>(clean[16]) << 8) | static_cast<unsigned char>(clean[17]);
  auto page = [&](std::size_t n) { return clean.substr((n - 1) * pageSize, pageSize); };
  const std::size_t emptyRoot = static_cast<std::size_t>(rootPageOf("CARALL"));
  dao::Workspace::defaultWorkspace().close();
  std::size_t leaf = 0;  // the last leaf of the clients
  for (std::size_t n = clean.size() / pageSize; n > 1 && !leaf; --n)
    if (page(n)[0] == 0x0D && page(n).find("Client 1") != std::string::npos) leaf = n;
  ASSERT_NE(leaf, 0u);
  const auto clear = [&](std::size_t n) {
    std::string bytes = readAll(path);
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>((n - 1) * pageSize), pageSize, '\0');
    writeAll(path, bytes);
  };
  const std::string clients = std::string("the personal clients (") + common::names::PersonalMainTable + "): ";
  struct Case {
    const char* what;
    std::function<void()> damage;
    bool clientsLost;
  };
  const Case cases[] = {
      {"the root of an empty table overwritten", [&] { spoilPage(path, emptyRoot); }, false},
      {"the root of an empty table cleared", [&] { clear(emptyRoot); }, false},
      {"the root of an empty table cleared and a leaf of the clients overwritten",
       [&] {
         clear(emptyRoot);
         spoilPage(path, leaf);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    startMeetingDamage(path, clean, c.damage);
    ASSERT_FALSE(host.messages().empty());
    const std::string& said = host.messages()[0].text;
    EXPECT_EQ(host.messages()[0].title, "Database repaired");
    EXPECT_EQ(said.find("some rows could not"), std::string::npos) << said;
    EXPECT_EQ(said.find("CARALL"), std::string::npos) << said;
    const std::size_t lostAt = said.find("\r\n" + clients);
    EXPECT_EQ(lostAt != std::string::npos, c.clientsLost) << said;
    if (c.clientsLost && lostAt != std::string::npos) {
      const std::size_t from = lostAt + 2 + clients.size();
      EXPECT_EQ(said.substr(from, said.find(" of ", from) - from), std::to_string(kClients - this->clients(path).size())) << said;
    }
    EXPECT_EQ(said.find("Every row was recovered.") != std::string::npos, !c.clientsLost) << said;
    dao::Workspace::defaultWorkspace().close();
    for (auto& f : filesBeside(path, ".damaged")) fs::remove(f);
  }
}

}  // namespace

namespace {

// A backup of the four databases in the program folder `folder`, in its subfolder "backup";
// the backup's folder.
std::string backupInSubfolder(const std::string& folder) {
  const std::string backup = folder + "/backup";
  fs::create_directory(backup);
  for (const char* name : {"SysAdmin2027.mdb", "Qarn2027Lan.mdb", "QarnTrust2027Lan.Mdb", "QarnCompany2027Lan.Mdb"})
    fs::copy_file(folder + "/" + name, backup + "/" + name);
  return backup;
}

// A restore of the set beside `backup` onto the masters beside `personal`, in a child that
// is killed at a step of its swap; what the child returned, nothing when it was killed.
std::optional<int> restoreStoppedAt(const std::string& backup, const std::string& personal, const std::string& stop) {
  return testing_support::RunInChild([&] {
    common::PlainFileCopier copier;
    backup::StagedCopies staged(
        backup::RestoreCopies(backup + "/Qarn2027Lan.mdb", common::MasterPaths::inFolder(backup::FolderOf(personal))), copier);
    if (!staged.copyAll().complete()) return 1;
    backup::setSwapCheckpoint([&](const std::string& step) {
      if (step == stop) ::kill(::getpid(), SIGKILL);
    });
    staged.commit();
    return 2;
  });
}

// A restore stopped while it put the files in place, in the program folder that holds the
// masters: the start finishes it before it opens a master, says so, and leaves nothing of
// the stopped run behind.
TEST_F(StartupTest, AStartFinishesARestoreStoppedWhileItReplacedTheFiles) {
  installTemplate();
  const std::string backup = backupInSubfolder(dir.path().string());
  testing_support::executeOn(backup + "/QarnTrust2027Lan.Mdb", "INSERT INTO TRUSTDetails (TDCLNO) VALUES (77)");
  testing_support::executeOn(backup + "/Qarn2027Lan.mdb", "INSERT INTO Qarn2027 (DCLNO) VALUES (66)");
  std::set<std::string> before;
  for (auto& e : fs::directory_iterator(dir.path())) before.insert(e.path().filename().string());

  const std::optional<int> ended = restoreStoppedAt(backup, file("Qarn2027Lan.mdb"), "placed 1");
  ASSERT_FALSE(ended.has_value()) << "the child was stopped at its third rename";

  start();
  ASSERT_FALSE(host.messages().empty());
  EXPECT_EQ(host.messages()[0].text, std::string(backup::kSwapInterrupted) + "\r\n" + dir.path().string() + "\r\n" +
                                         backup::kSwapFinished);
  EXPECT_EQ(testing_support::queryRows(file("QarnTrust2027Lan.Mdb"), "SELECT TDCLNO FROM TRUSTDetails"),
            (std::vector<std::vector<Value>>{{Value(77.0)}}));
  EXPECT_EQ(testing_support::queryRows(file("Qarn2027Lan.mdb"), "SELECT DCLNO FROM Qarn2027"),
            (std::vector<std::vector<Value>>{{Value(66.0)}}));
  std::set<std::string> after;
  for (auto& e : fs::directory_iterator(dir.path()))
    if (e.path().extension() != ".ldb") after.insert(e.path().filename().string());
  for (const std::string& name : after) EXPECT_TRUE(before.count(name)) << name << " is left";
}


// A stopped restore whose record can be neither finished nor undone any more (its copies
// and the kept former personal master removed): the start says so, naming the record and
// what to do, and opens, builds or changes no master.
TEST_F(StartupTest, AStartThatCannotPutAStoppedRestoreRightOpensNoMaster) {
  installTemplate();
  const std::string backup = backupInSubfolder(dir.path().string());
  testing_support::executeOn(backup + "/Qarn2027Lan.mdb", "INSERT INTO Qarn2027 (DCLNO) VALUES (66)");
  testing_support::executeOn(backup + "/QarnCompany2027Lan.Mdb", "INSERT INTO CompanyDetails (CDCLNO) VALUES (88)");
  const std::optional<int> ended = restoreStoppedAt(backup, file("Qarn2027Lan.mdb"), "placed 1");
  ASSERT_FALSE(ended.has_value());
  // What no run of the program leaves: every copy gone, and the personal master's former
  // file with them.
  for (auto& e : fs::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    if (name.find(".sysadmin-") != std::string::npos) fs::remove(e.path());
  }
  auto filesInFolder = [&] {
    std::map<std::string, std::string> files;
    for (auto& e : fs::directory_iterator(dir.path()))
      if (e.is_regular_file() && e.path().extension() != ".ldb") {
        std::ifstream in(e.path(), std::ios::binary);
        files[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
      }
    return files;
  };
  const auto before = filesInFolder();

  auto& form = start();
  ASSERT_FALSE(host.messages().empty());
  const std::string said = host.messages()[0].text;
  const std::string opening = std::string(backup::kSwapInterrupted) + "\r\n" + dir.path().string() + "\r\n" +
                              backup::kSwapRefused + "\r\n" + dir.path().string() + "/" + backup::kSwapRecordName + ": ";
  EXPECT_TRUE(said.starts_with(opening)) << said;
  EXPECT_TRUE(said.ends_with(backup::kSwapRefusedMastersLast)) << said;
  // It says which hidden file holds which set.
  EXPECT_NE(said.find(std::string(backup::kSwapRecordNames) + "\r\nQarn2027Lan.mdb: new set .Qarn2027Lan.mdb.sysadmin-new~"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find(" (gone), old set .Qarn2027Lan.mdb.sysadmin-old~"), std::string::npos) << said;
  EXPECT_EQ(host.messages().size(), 1u) << "the start ends there";
  EXPECT_TRUE(form.BADPATH);
  EXPECT_TRUE(filesInFolder() == before) << "no master is opened, built or changed";

  // No job but the restore, whichever page is shown.
  form.SSIndexTab1.selectTabByUser(1);
  form.SSIndexTab1.selectTabByUser(0);
  EXPECT_TRUE(form.cmdRestore.enabled());
  EXPECT_FALSE(form.cmdBackUp.enabled() || form.cmdClearUsers.enabled() || form.cmdImportNow.enabled() ||
               form.cmdLocateImportDBs.enabled() || form.cmdAddNew.enabled());
  EXPECT_TRUE(form.List1.items().empty());
  EXPECT_TRUE(filesInFolder() == before);

  // The restore of a whole backup set is the way out: it puts the set in place and the
  // record goes; the next start opens the masters.
  host.clearRecord();
  host.queueMsgBoxAnswer(ui::vbYes);
  host.queueOpenFile(backup + "/Qarn2027Lan.mdb");
  host.queueMsgBoxAnswer(ui::vbYes);  // a hand copy without a manifest
  form.cmdRestore.click();
  EXPECT_TRUE(testing_support::opensWith(host.messages().back().text, backup::kRestoreCompleted)) << host.messages().back().text;
  EXPECT_FALSE(fs::exists(file(backup::kSwapRecordName)));
  EXPECT_EQ(testing_support::queryRows(file("Qarn2027Lan.mdb"), "SELECT DCLNO FROM Qarn2027"),
            (std::vector<std::vector<Value>>{{Value(66.0)}}));
  EXPECT_EQ(testing_support::queryRows(file("QarnCompany2027Lan.Mdb"), "SELECT CDCLNO FROM CompanyDetails"),
            (std::vector<std::vector<Value>>{{Value(88.0)}}));
  for (auto& e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().find(".sysadmin-"), std::string::npos) << e.path() << " is left";
  EXPECT_FALSE(form.cmdRestore.enabled()) << "the program is to be started again";
  host.clearRecord();
  start();
  EXPECT_TRUE(host.messages().empty()) << host.messages().front().text;
  EXPECT_TRUE(form_->cmdRestore.enabled());
}

// A restore whose swap could neither finish nor be undone leaves its record: the window is
// then as a start leaves it when it meets one, so that no job writes into a set that may
// be a mix, and the restore is the way out.
TEST_F(StartupTest, AfterARestoreThatLeftItsRecordTheWindowRunsNoJobButTheRestore) {
  installTemplate();
  auto& form = start();
  ASSERT_TRUE(host.messages().empty());
  ASSERT_TRUE(form.cmdBackUp.enabled() && form.cmdAddNew.enabled());
  // What a restore that could not put its set in place leaves: its record, as the start
  // would refuse it.
  std::ofstream(file(backup::kSwapRecordName)) << "left\n";
  ASSERT_TRUE(form.DatabasesReplaced);
  form.DatabasesReplaced();
  EXPECT_TRUE(form.BADPATH && form.SetNotWhole);
  EXPECT_TRUE(form.cmdRestore.enabled());
  EXPECT_FALSE(form.cmdBackUp.enabled() || form.cmdClearUsers.enabled() || form.cmdImportNow.enabled() ||
               form.cmdAddNew.enabled() || form.cmdEdit.enabled() || form.cmdDelete.enabled());
  EXPECT_TRUE(form.List1.items().empty());
}

// A repair stopped between its two renames that left no record of what it left (a repair of
// an earlier version, or files planted under its names): the master's name is empty, an
// original kept beside it under a `.damaged-` name and a rebuilt file under the repair's
// name, a name of the program's own making or the fixed one an earlier version used. The
// start guesses nothing: it names the files and how to put the original back by hand,
// moves and removes nothing, and opens no master, leaving only the restore. Once the
// original is put back as the message says, the next start repairs it; the stale rebuilt
// file of the program's own name goes with the start's tidying, and the fixed name, which
// this version never makes, is left as it is.
TEST_F(StartupTest, AStartNamesWhatARepairStoppedWithoutARecordLeftAndTouchesNothing) {
  for (const std::string& rebuilt : {std::string(".Qarn2027Lan.mdb") + common::kOwnNameMark + "r3bu1t",
                                    std::string("Qarn2027Lan.mdb.repairing")}) {
    SCOPED_TRACE(rebuilt);
    for (auto& e : fs::directory_iterator(dir.path())) fs::remove_all(e.path());
    installTemplate();
    testing_support::executeOn(file("Qarn2027Lan.mdb"), "INSERT INTO Qarn2027 (DCLNO) VALUES (66)");
    const std::string kept = file("Qarn2027Lan.mdb.damaged-20270301-101500");
    fs::copy_file(file("Qarn2027Lan.mdb"), file(rebuilt));
    fs::rename(file("Qarn2027Lan.mdb"), kept);
    std::set<std::string> before;
    for (auto& e : fs::directory_iterator(dir.path())) before.insert(e.path().filename().string());
    host.clearRecord();
    auto& form = start();
    ASSERT_EQ(host.messages().size(), 1u);
    EXPECT_EQ(host.messages()[0].title, "Stopped repair");
    for (const std::string& named : {kept, file(rebuilt)})
      EXPECT_NE(host.messages()[0].text.find(named), std::string::npos) << host.messages()[0].text;
    std::set<std::string> after;
    for (auto& e : fs::directory_iterator(dir.path())) after.insert(e.path().filename().string());
    EXPECT_EQ(after, before) << "the start moved, removed or made a file";
    EXPECT_TRUE(form.BADPATH && form.SetNotWhole);
    EXPECT_TRUE(form.cmdRestore.enabled());
    EXPECT_FALSE(form.cmdBackUp.enabled() || form.cmdAddNew.enabled());
    EXPECT_EQ(dao::Workspace::defaultWorkspace().openDatabaseCount(), 0);

    fs::rename(kept, file("Qarn2027Lan.mdb"));
    host.clearRecord();
    start();
    for (const auto& m : host.messages()) EXPECT_NE(m.title, "Stopped repair") << m.text;
    EXPECT_EQ(testing_support::queryRows(file("Qarn2027Lan.mdb"), "SELECT DCLNO FROM Qarn2027"),
              (std::vector<std::vector<Value>>{{Value(66.0)}}));
    EXPECT_EQ(fs::exists(file(rebuilt)), rebuilt.ends_with(".repairing"));
    dao::Workspace::defaultWorkspace().close();
  }
}

// Two clients' long notes whose overflow chains were cross-linked: the first page of one
// points into the other's chain. SQLite reads both notes without an error, the first one
// its own bytes and then the other's. Both are kept, and the account names them by their
// client numbers, never saying that every row was recovered.
TEST_F(StartupRecoveryTest, RowsKeptWithDamagedContentsAreNamedByTheirClientNumbers) {
  const std::string path = file("Qarn2027Lan.mdb");
  const std::string clients = common::names::PersonalMainTable;
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(raw,
                           ("UPDATE " + clients + " SET Note = CASE DCLNO WHEN 74 THEN printf('%.*c', 12000, 'x') "
                            "ELSE printf('%.*c', 12000, 'y') END WHERE DCLNO IN (74, 999)").c_str(),
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  const std::string clean = readAll(path);
  const std::size_t pageSize = (static_cast<unsigned char>(clean[16]) << 8) | static_cast<unsigned char>(clean[17]);
  auto be32 = [&](std::size_t at) {
    std::size_t v = 0;
    for (int k = 0; k < 4; ++k) v = (v << 8) | static_cast<unsigned char>(clean[at + k]);
    return v;
  };
  // The overflow pages of a note of one letter, in chain order: the pages it fills from
  // their start, the first of them the one none of the others points to.
  auto chainOf = [&](char letter) {
    std::set<std::size_t> filled;
    for (std::size_t n = 2; n * pageSize <= clean.size(); ++n)
      if (clean.compare((n - 1) * pageSize + 4, 200, std::string(200, letter)) == 0) filled.insert(n);
    std::size_t first = 0;
    for (std::size_t n : filled)
      if (std::none_of(filled.begin(), filled.end(), [&](std::size_t m) { return be32((m - 1) * pageSize) == n; })) first = n;
    std::vector<std::size_t> chain;
    for (std::size_t n = first; filled.count(n); n = be32((n - 1) * pageSize)) chain.push_back(n);
    return chain;
  };
  const std::vector<std::size_t> own = chainOf('x'), other = chainOf('y');
  ASSERT_GE(own.size(), 2u);
  ASSERT_EQ(own.size(), other.size());
  startMeetingDamage(path, clean, [&] {
    std::string bytes = clean;
    const std::size_t at = (own[0] - 1) * pageSize, to = other[1];
    for (int k = 0; k < 4; ++k) bytes[at + k] = static_cast<char>(to >> (8 * (3 - k)));
    writeAll(path, bytes);
  });
  ASSERT_FALSE(host.messages().empty()) << "the damage was not reported";
  EXPECT_EQ(host.messages()[0].title, "Database repaired");
  const std::string& said = host.messages()[0].text;
  EXPECT_NE(said.find("\r\nRows kept as far as they could be read, their contents damaged:\r\nthe personal clients (" + clients +
                       "): clients 74, 999\r\n"),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("Every row was recovered."), std::string::npos) << said;
  EXPECT_EQ(said.find("could not be recovered"), std::string::npos) << said;
  EXPECT_EQ(this->clients(path).size(), static_cast<std::size_t>(kClients));
  dao::Workspace::defaultWorkspace().close();
}

}  // namespace

namespace {

// A personal master chosen in its dialog that the jobs could not work in (its text in
// UTF-16, a trigger, view or virtual table of another program in it, a view in the place
// of one of its tables, an index ordered by another program's collation, a view of one in
// the trust master beside it) is refused where it is chosen, naming the file and why,
// before anything is recorded or written; the masters in use stay. Each such file in
// UTF-16 is refused as that, told from its header: also where it could not be read, held
// by another workstation or holding what the engine cannot copy into UTF-8.
TEST_F(StartupTest, ALocatedMasterTheJobsCannotUseIsRefusedByNameAndReason) {
  installTemplate();
  auto& form = start();
  const std::string pathFile = read("DBMPath.Txt");
  const common::MasterPaths paths = form.paths;
  const std::string chosen = file("elsewhere/Qarn2027Lan.mdb");
  const std::string trust = file("elsewhere/QarnTrust2027Lan.Mdb");
  const std::string inUtf16 = chosen + " cannot be used as the personal master database: its text is stored in UTF-16, "
                                       "and this program stores it in UTF-8: the program's runs could not read it "
                                       "beside its other databases; such a file is not taken";
  const auto notMade = [&](const std::string& what) {
    return chosen + " cannot be used as the personal master database: holds a " + what +
           " that this program does not make; such a file is not taken";
  };
  // What another program leaves in the chosen master, in its own encoding; empty for
  // nothing. `said` for the file in UTF-8 (in UTF-16 it is refused as that).
  struct Craft {
    const char* what;
    std::string sql;
    std::string said;
  };
  const std::vector<Craft> crafts = {
      {"nothing", "", ""},
      {"a trigger", "CREATE TRIGGER Stamp AFTER INSERT ON Qarn2027 BEGIN SELECT 1; END", notMade("trigger (Stamp)")},
      {"a view in the place of a table",
       "PRAGMA legacy_alter_table = ON; ALTER TABLE Qarn2027Cont RENAME TO Qarn2027Cont_Data;"
       "CREATE VIEW Qarn2027Cont AS SELECT * FROM Qarn2027Cont_Data",
       notMade("view (Qarn2027Cont)")},
      {"a virtual table of the engine's full-text module", "CREATE VIRTUAL TABLE SearchText USING fts5(a, b)",
       notMade("virtual table (SearchText)")},
      {"a virtual table of the engine's r-tree module", "CREATE VIRTUAL TABLE Areas USING rtree(id, x0, x1)",
       notMade("virtual table (Areas)")},
      {"a virtual table of another program's module",
       "PRAGMA writable_schema = ON; INSERT INTO sqlite_master VALUES ('table', 'Other', 'Other', 0, "
       "'CREATE VIRTUAL TABLE Other USING other_program_module(a)')",
       notMade("virtual table (Other)")},
      {"an index ordered by another program's collation",
       "CREATE INDEX BySurname ON Qarn2027 (Surname COLLATE NOCASE); PRAGMA writable_schema = ON;"
       "UPDATE sqlite_master SET sql = replace(sql, 'NOCASE', 'OTHERPROGRAM') WHERE name = 'BySurname'",
       chosen + " cannot be used as the personal master database: '" + chosen +
           "' orders a field by a collation \"OTHERPROGRAM\" that this program does not know (one of the program that "
           "made the file). It was left as it is. (3251)"},
  };
  struct Case {
    std::string what;
    std::function<void()> make;  // the masters in the folder "elsewhere", changed
    std::string said;            // the refused file and why
    // Held by another workstation while it is chosen.
    std::function<std::shared_ptr<void>()> hold = [] { return nullptr; };
  };
  std::vector<Case> cases;
  for (const Craft& c : crafts)
    for (const bool utf16 : {false, true}) {
      if (!utf16 && c.said.empty()) continue;
      cases.push_back({std::string(c.what) + (utf16 ? " in UTF-16" : ""),
                       [&, c, utf16] {
                         if (utf16) {
                           fs::remove(chosen);
                           testing_support::copyInUtf16(file("Qarn2027Lan.mdb"), chosen);
                         }
                         if (!c.sql.empty()) testing_support::executeAsAnotherProgram(chosen, c.sql);
                       },
                       utf16 ? inUtf16 : c.said});
    }
  cases.push_back({"a personal master in UTF-16 held by another workstation",
                   [&] {
                     fs::remove(chosen);
                     testing_support::copyInUtf16(file("Qarn2027Lan.mdb"), chosen);
                   },
                   inUtf16, [&]() -> std::shared_ptr<void> {
                     auto other = std::make_shared<testing_support::HeldElsewhere>(chosen, true);
                     EXPECT_EQ(other->answer(), 'y');
                     return other;
                   }});
  cases.push_back({"a trust master beside it holding a view",
                   [&] { testing_support::executeAsAnotherProgram(trust, "CREATE VIEW Trusts AS SELECT 1"); },
                   trust + " cannot be used as the trust master database: holds a view (Trusts) that this program does "
                           "not make; such a file is not taken"});
  // Neither the trust nor the company master beside it, in a folder where none can be made:
  // the start could not make them there.
  cases.push_back({"a personal master alone in a write-protected folder",
                   [&] {
                     fs::remove(trust);
                     fs::remove(file("elsewhere/QarnCompany2027Lan.Mdb"));
                   },
                   chosen + " cannot be used as the personal master database: the trust master database is to be "
                            "beside it, " + trust + ", where none is found and none can be made (" +
                       dao::systemErrorText(::geteuid() == 0 ? EROFS : EACCES) + ")",
                   [&]() -> std::shared_ptr<void> {
                     return std::make_shared<testing_support::ReadOnlyFolder>(file("elsewhere"));
                   }});
  const auto filesThere = [&] {
    std::map<std::string, std::string> bytes;
    for (const auto& e : fs::directory_iterator(file("elsewhere")))
      if (e.path().extension() != ".ldb")  // the layer's lock files aside
        bytes[e.path().string()] = testing_support::FileBytes(e.path().string());
    return bytes;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    form.paths = paths;  // as before each case, should one have been taken
    std::ofstream(file("DBMPath.Txt"), std::ios::binary) << pathFile;
    fs::remove_all(file("elsewhere"));
    fs::create_directories(file("elsewhere"));
    for (const char* name : {"Qarn2027Lan.mdb", "QarnTrust2027Lan.Mdb", "QarnCompany2027Lan.Mdb"})
      fs::copy_file(file(name), file(std::string("elsewhere/") + name));
    c.make();
    const auto before = filesThere();
    {
      const std::shared_ptr<void> held = c.hold();
      locateMastersRefused(form, chosen);
    }
    EXPECT_TRUE(host.unexpected().empty());
    EXPECT_EQ(host.messages().size(), 2u);
    if (host.messages().size() != 2u) continue;
    EXPECT_EQ(host.messages()[0].text,
              "Incorrect File Selected!\r\n" + c.said + ".\r\nDo you want to locate correct file?");
    EXPECT_EQ(host.messages()[1].text, common::CloseQuestion);
    EXPECT_TRUE(form.loaded());
    EXPECT_EQ(read("DBMPath.Txt"), pathFile);
    EXPECT_EQ(form.paths.personal, paths.personal);
    EXPECT_EQ(form.paths.trust, paths.trust);
    EXPECT_EQ(form.paths.company, paths.company);
    EXPECT_TRUE(filesThere() == before) << "the chosen files are only read, and no note or copy is left beside them";
  }
}

// A database chosen through a link (one put beside other files, or the name a process
// gives a file it holds open, /proc/PID/fd/N) is taken under the path of the file itself,
// and the trust and company masters are those beside that file.
TEST_F(StartupTest, ADatabaseChosenThroughALinkIsTakenUnderItsOwnPath) {
  installTemplate();
  auto& form = start();
  fs::create_directories(file("network"));
  fs::create_directories(file("links"));
  for (const char* name : {"SysAdmin2027.mdb", "Qarn2027Lan.mdb", "QarnTrust2027Lan.Mdb", "QarnCompany2027Lan.Mdb"})
    fs::copy_file(file(name), file(std::string("network/") + name));
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "the name of a file held open" : "a link");
    for (const char* name : {"SysAdmin2027.mdb", "Qarn2027Lan.mdb"}) {
      SCOPED_TRACE(name);
      const std::string own = file(std::string("network/") + name);
      const int fd = ::open(own.c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      const std::string link = held ? "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd)
                                    : file(std::string("links/") + name);
      if (!held) fs::create_symlink(own, link);
      host.clearRecord();
      host.queueOpenFile(link);
      (std::string(name).starts_with("Sys") ? form.cmdLocateSystemDB : form.cmdLocateClientDB).click();
      ::close(fd);
      EXPECT_TRUE(host.unexpected().empty());
      for (const auto& m : host.messages()) ADD_FAILURE() << m.text;
      if (std::string(name).starts_with("Sys")) {
        EXPECT_EQ(form.paths.system, own);
        EXPECT_EQ(read("DBSysPath.txt"), "\"" + own + "\"\r\n");
      } else {
        EXPECT_EQ(form.paths.personal, own);
        EXPECT_EQ(form.paths.trust, file("network/QarnTrust2027Lan.Mdb"));
        EXPECT_EQ(form.paths.company, file("network/QarnCompany2027Lan.Mdb"));
      }
    }
    fs::remove_all(file("links"));
    fs::create_directories(file("links"));
  }
}

// A database chosen as the name a process gives a file it holds open after the file was
// removed (/proc/PID/fd/N, a link to no name in any folder) is not taken: no master or
// file kept beside it can be there, and it is gone when that process closes it. The
// dialog comes again; Cancel there leaves every path and path file as it was.
TEST_F(StartupTest, AFileThatHasNoNameOfItsOwnIsNotTaken) {
  installTemplate();
  auto& form = start();
  fs::create_directories(file("removed"));
  const common::MasterPaths paths = form.paths;
  const std::string systemPathFile = read("DBSysPath.txt"), masterPathFile = read("DBMPath.Txt");
  for (const char* name : {"SysAdmin2027.mdb", "Qarn2027Lan.mdb"}) {
    SCOPED_TRACE(name);
    const std::string copy = file(std::string("removed/") + name);
    fs::copy_file(file(name), copy);
    const int fd = ::open(copy.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    fs::remove(copy);
    const std::string link = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
    host.clearRecord();
    host.queueOpenFile(link);
    host.queueCancel();
    // The chosen path is looked at as work of the job: the window's loop turns while it is,
    // between the dialog and the message.
    bool lookedAtAsWork = false;
    host.duringLoop = [&] { lookedAtAsWork = lookedAtAsWork || (host.dialogs().size() == 1 && host.messages().empty()); };
    (std::string(name).starts_with("Sys") ? form.cmdLocateSystemDB : form.cmdLocateClientDB).click();
    host.duringLoop = nullptr;
    ::close(fd);
    EXPECT_TRUE(lookedAtAsWork);
    EXPECT_TRUE(host.unexpected().empty());
    ASSERT_EQ(host.messages().size(), 1u);
    EXPECT_EQ(host.messages()[0].title, common::kPathNotUsableTitle);
    EXPECT_EQ(host.messages()[0].text,
              "The path " + link + " cannot be used: it leads through a link to a file that has no name of its own in "
              "a folder (a file removed while a program holds it open, say): no database kept beside it can be there, "
              "and the file is gone once that program closes it.\r\nChoose the file in its own folder.");
    EXPECT_EQ(form.paths.system, paths.system);
    EXPECT_EQ(form.paths.personal, paths.personal);
    EXPECT_EQ(form.paths.trust, paths.trust);
    EXPECT_EQ(form.paths.company, paths.company);
    EXPECT_EQ(read("DBSysPath.txt"), systemPathFile);
    EXPECT_EQ(read("DBMPath.Txt"), masterPathFile);
  }
}

// A system database chosen in its dialog that the check refuses (its text in UTF-16, a
// value another program wrote against its field's rule) with another program's committed
// log or crashed transaction's journal beside it: the check reads what that program
// committed without playing anything back into the chosen file, which stays byte for byte
// as it was, its log or journal still beside it.
TEST_F(StartupTest, ARefusedSystemDatabaseIsOnlyReadWithWhatLiesBesideIt) {
  installTemplate();
  auto& form = start();
  const std::string chosen = file("elsewhere/SysAdmin2027.mdb");
  struct Beside {
    const char* what;
    const char* sql;  // run by a program that dies before it ends
    const char* left;
  };
  const Beside besides[] = {
      {"a committed log",
       "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; PRAGMA user_version = 5; BEGIN; SELECT 1", "-wal"},
      {"a crashed transaction's journal",
       "PRAGMA cache_size = 2; BEGIN; CREATE TABLE Scratch (x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
       "FROM n WHERE i < 400) INSERT INTO Scratch SELECT randomblob(900) FROM n;",
       "-journal"},
  };
  for (const bool utf16 : {false, true})
    for (const Beside& b : besides) {
      SCOPED_TRACE(std::string(b.what) + (utf16 ? ", in UTF-16" : ", a value against its rule"));
      fs::remove_all(file("elsewhere"));
      fs::create_directories(file("elsewhere"));
      if (utf16) {
        testing_support::copyInUtf16(file("SysAdmin2027.mdb"), chosen);
      } else {
        fs::copy_file(file("SysAdmin2027.mdb"), chosen);
        testing_support::executeAsAnotherProgram(
            chosen, "PRAGMA ignore_check_constraints = ON; INSERT INTO UserNames (UserName) VALUES ('" +
                        std::string(100, 'x') + "')");
      }
      ASSERT_TRUE(testing_support::DieMidTransaction(chosen, b.sql));
      ASSERT_TRUE(fs::exists(chosen + b.left));
      const std::string bytes = testing_support::FileBytes(chosen), besideBytes = testing_support::FileBytes(chosen + b.left);
      const auto said = locateSystemDb(form, chosen);
      ASSERT_EQ(said.size(), 1u);
      EXPECT_EQ(said[0].title, "Not a system database");
      EXPECT_NE(said[0].text.find(utf16 ? ": its text is stored in UTF-16" : ", which breaks the field's own rule"),
                std::string::npos)
          << said[0].text;
      EXPECT_EQ(form.paths.system, file("SysAdmin2027.mdb"));
      EXPECT_TRUE(testing_support::FileBytes(chosen) == bytes) << "the chosen file was written";
      ASSERT_TRUE(fs::exists(chosen + b.left));
      EXPECT_TRUE(testing_support::FileBytes(chosen + b.left) == besideBytes) << "what lay beside it was written";
    }
}

// A sound system database whose user name breaks its field's own rule (1 MB in a text of
// 50) is no damaged file: the engine's check finds no damage in it, the locate refuses it
// naming the value, and no note of damage is written beside the file that was only looked
// at, nor beside the system database in use when the program starts on it.
TEST_F(StartupTest, ASystemDatabaseWhoseValueBreaksItsRuleIsNotTakenAndNotCalledDamaged) {
  installTemplate();
  users::WriteUserNames(file("SysAdmin2027.mdb"), {"Ann", "Bob"});
  fs::create_directories(file("elsewhere"));
  const std::string chosen = file("elsewhere/SysAdmin2027.mdb");
  fs::copy_file(file("SysAdmin2027.mdb"), chosen);
  testing_support::executeAsAnotherProgram(chosen, "PRAGMA ignore_check_constraints = ON; UPDATE UserNames SET UserName = '" +
                                                       std::string(1 << 20, 'x') + "' WHERE UserName = 'Bob'");
  const std::string bytes = testing_support::FileBytes(chosen);
  auto& form = start();
  const auto messages = locateSystemDb(form, chosen);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].title, "Not a system database");
  const std::string& said = messages[0].text;
  EXPECT_TRUE(said.starts_with("The file " + chosen +
                               " is not a system database (SysAdmin2027.Mdb) that the program can use: its field "
                               "UserNames.UserName holds, in row "))
      << said;
  EXPECT_NE(said.find(", the text \"xxxxxxxxxxxxxxxxxxxx…\" (1048576 characters), which breaks the field's own rule "
                      "(length(\"UserName\") <= 50): a value this program never writes.\r\n"),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("damaged"), std::string::npos) << said;
  EXPECT_FALSE(fs::exists(chosen + ".damaged"));
  EXPECT_EQ(testing_support::FileBytes(chosen), bytes);
  EXPECT_EQ(form.paths.system, file("SysAdmin2027.mdb"));

  // Read whole on a connection that may write, the file is sound.
  {
    dao::Database db = dao::Workspace::defaultWorkspace().openDatabase(chosen, {dao::OpenMode::Exclusive, common::passwordConnect()});
    EXPECT_NO_THROW(db.checkIntegrity());
    db.close();
  }
  dao::Workspace::defaultWorkspace().close();
  EXPECT_FALSE(fs::exists(chosen + ".damaged"));

  // In use, it is read at each start without being called damaged.
  form_.reset();
  common::writePathFile(file("DBSysPath.txt"), {chosen});
  host.clearRecord();
  start();
  for (const auto& m : host.messages()) EXPECT_EQ(m.text.find("damaged"), std::string::npos) << m.text;
  EXPECT_FALSE(fs::exists(chosen + ".damaged"));
}

}  // namespace
