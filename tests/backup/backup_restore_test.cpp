// Backing up the four network databases and restoring them, through the buttons of the
// setup page, on real files.
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <chrono>
#include <regex>
#include <set>
#include <optional>

#include "backup/backup_set.h"
#include "backup/manifest.h"
#include "backup/set_swap.h"
#include "backup/staged_copies.h"
#include "backup_testing.h"
#include "common/message_path.h"
#include "common/path_files.h"
#include "common/progress.h"
#include "dao/own_names.h"
#include "support/message_text.h"
#include "support/crashed_writer.h"
#include "support/file_bytes.h"
#include "support/held_elsewhere.h"
#include "support/in_child.h"
#include "support/in_utf16.h"
#include "support/last_year.h"
#include "support/plain_writer.h"
#include "support/read_only_folder.h"

namespace backup_testing {
namespace {

using namespace backup;
using Msg = ui::ScriptedHost::Message;

const Contents kFirstState = {"personal 1", "trust 10", "company 20", "users ANNE"};

// Runs statements on the file through SQLite alone, as another program would.
void plainSql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

// Rewrites part of the statement that made a table, as a program writing the schema would;
// the text to replace must be there.
void replaceInStatement(const std::string& path, const std::string& table, const std::string& from,
                        const std::string& to) {
  auto quoted = [](const std::string& text) {
    std::string q = "'";
    for (char c : text) q += c == '\'' ? std::string("''") : std::string(1, c);
    return q + "'";
  };
  plainSql(path, "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = replace(sql, " + quoted(from) + ", " +
                     quoted(to) + ") WHERE name = " + quoted(table) + " AND instr(sql, " + quoted(from) +
                     ") > 0; PRAGMA writable_schema = OFF");
}

std::vector<std::string> texts(const std::vector<Msg>& messages) {
  std::vector<std::string> out;
  for (const Msg& m : messages) out.push_back(m.text);
  return out;
}


// ---------------------------------------------------------------- the round trip

TEST_F(BackupTest, ABackupIsRestoredAsItWasMade) {
  host.queueSaveFile(backups + "/Qarn2027Lan.Mdb");
  form->cmdBackUp.click();

  ASSERT_EQ(host.dialogs().size(), 1u);
  EXPECT_TRUE(host.dialogs()[0].save);
  EXPECT_EQ(host.dialogs()[0].request,
            (ui::FileDialogRequest{kBackupDialogTitle, "Access Database (.mdb)|*.mdb", dir.path().string(),
                                   "Qarn2027Lan.Mdb", 6144}));
  ASSERT_EQ(host.messages().size(), 1u);
  EXPECT_EQ(host.messages()[0].text,
            "Backing up of Database's completed !\r\n4 databases were backed up into " + backups + ".");
  EXPECT_EQ(host.messages()[0].style, ui::vbOKOnly);
  EXPECT_EQ(host.messages()[0].title, "");
  EXPECT_EQ(namesIn(backups), kBackupNames);
  EXPECT_EQ(contents(backupFiles(backups)), kFirstState);
  EXPECT_EQ(copier->animationPlaying, std::vector<bool>(4, true)) << "the busy animation plays while copying";
  EXPECT_EQ(copier->targetFolderHeld, std::vector<bool>(4, true)) << "the backup holds the folder it writes";
  EXPECT_EQ(form->Animation2.file(), programFolder + "/working.avi") << "a missing clip changes nothing";
  EXPECT_FALSE(form->Animation2.visible());
  EXPECT_FALSE(host.busy());
  EXPECT_EQ(form->BackupTarget, backups + "/Qarn2027Lan.Mdb");

  // Work goes on, then the backup is restored.
  addClients(masters, 2, 11, 21, "BEN");
  host.clearRecord();
  copier->targetFolderHeld.clear();
  restoreFrom(backups + "/Qarn2027Lan.Mdb");

  ASSERT_EQ(host.messages().size(), 2u);
  EXPECT_EQ(host.messages()[0].text, kRestoreWarning);
  EXPECT_EQ(host.messages()[0].style, 292);
  EXPECT_EQ(host.messages()[0].title, "RESTORE !!");
  EXPECT_EQ(host.messages()[1].text,
            "Restoring of Database completed !\r\nPlease exit SysAdmin program and enter it again \r\n"
            "to ensure database structures are updated !\r\n4 databases were restored from " +
                backups + " into " + masters + ".");
  EXPECT_EQ(host.messages()[1].style, ui::vbOKOnly);
  ASSERT_EQ(host.dialogs().size(), 1u);
  EXPECT_FALSE(host.dialogs()[0].save);
  EXPECT_EQ(host.dialogs()[0].request.flags, 4096);
  EXPECT_EQ(host.dialogs()[0].request.title, "Restore File Qarn2027Lan.Mdb FROM Backup Drive/Path Source?");
  EXPECT_EQ(contents(masterFiles()), kFirstState);
  EXPECT_EQ(namesIn(masters), kMasterNames) << "the files keep their spelling; nothing is left beside them";
  EXPECT_EQ(hiddenIn(masters), std::set<std::string>{}) << "no copy, and no lock file of one, is left beside them";
  EXPECT_EQ(copier->targetFolderHeld, std::vector<bool>(4, true)) << "the restore holds the masters' folder";
  EXPECT_FALSE(form->Animation2.visible());
  EXPECT_FALSE(host.busy());
  EXPECT_TRUE(host.unexpected().empty());
}

// The files of a backup take the group and permissions of the files they replace; in a
// new folder of the office's group (one the group may write, or whose new files take the
// group) they take its group, with group read and write; elsewhere those of their source.
// A restore's masters keep the group and permissions of the masters they replace.
TEST_F(BackupTest, NewFilesTakeTheGroupAndModeOfTheFilesTheyReplaceOrOfTheSharedFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files a group this account is not in needs root";
  constexpr gid_t kOffice = 4242, kOther = 4343;  // groups no file here has
  const auto groupAndMode = [](const std::string& path) {
    struct stat sb {};
    EXPECT_EQ(::stat(path.c_str(), &sb), 0) << path;
    return std::pair<gid_t, unsigned>(sb.st_gid, sb.st_mode & 07777);
  };
  const unsigned sourceMode = groupAndMode(personal()).second;
  struct Case {
    const char* what;
    unsigned folderMode;
    gid_t folderGroup;
    bool formerSet;  // a backup of the same names is there, of group kOther and mode 0640
    gid_t group;
    unsigned mode;
  };
  const Case cases[] = {
      {"a new set-group-id folder of the office", 02750, kOffice, false, kOffice, sourceMode | 0060},
      {"a new group-writable folder of the office", 0770, kOffice, false, kOffice, sourceMode | 0060},
      {"a folder of this account's own", 0755, kOffice, false, ::getegid(), sourceMode},
      {"a former backup in a folder of the office", 02770, kOffice, true, kOther, 0640},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = dir.file(std::string("shared ") + std::to_string(&c - cases));
    fs::create_directory(folder);
    if (c.formerSet) {
      backUpTo(folder);
      for (const std::string& f : backupFiles(folder)) {
        ASSERT_EQ(::chown(f.c_str(), static_cast<uid_t>(-1), kOther), 0);
        ASSERT_EQ(::chmod(f.c_str(), 0640), 0);
      }
    }
    ASSERT_EQ(::chown(folder.c_str(), static_cast<uid_t>(-1), c.folderGroup), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
    backUpTo(folder);
    for (const std::string& f : backupFiles(folder)) EXPECT_EQ(groupAndMode(f), std::make_pair(c.group, c.mode)) << f;
  }

  for (const std::string& f : masterFiles()) {
    ASSERT_EQ(::chown(f.c_str(), static_cast<uid_t>(-1), kOffice), 0);
    ASSERT_EQ(::chmod(f.c_str(), 0660), 0);
  }
  host.clearRecord();
  restoreFrom(backupFiles(dir.file("shared 0")).front());
  ASSERT_EQ(host.messages().size(), 2u);
  for (const std::string& f : masterFiles()) EXPECT_EQ(groupAndMode(f), std::make_pair(kOffice, 0660u)) << f;
}

TEST_F(BackupTest, EveryOtherFileGoesToTheFolderOfTheChosenFileWhateverItsName) {
  // "Monday.mdb": the folder is not the chosen path less a fixed count of characters.
  const std::string chosen = backups + "/Monday.mdb";
  host.queueSaveFile(chosen);
  form->cmdBackUp.click();
  EXPECT_EQ(texts(host.messages()),
            std::vector<std::string>{lines({kBackupCompleted, "4 databases were backed up into " + backups + "."})});
  EXPECT_EQ(namesIn(backups),
            (std::set<std::string>{"Monday.mdb", "QarnTrust2027Lan.Mdb", "QarnCompany2027Lan.Mdb", "SysAdmin2027.Mdb",
                                   kManifestName}));

  addClients(masters, 2, 11, 21, "BEN");
  host.clearRecord();
  restoreFrom(chosen);
  EXPECT_EQ(host.messages().back().text,
            lines({kRestoreCompleted, "4 databases were restored from " + backups + " into " + masters + "."}));
  EXPECT_EQ(contents(masterFiles()), kFirstState);
}

TEST_F(BackupTest, CopyPlansTakeEachFolderFromItsFile) {
  struct Case {
    const char* what;
    std::vector<SetCopy> copies;
    std::vector<std::pair<std::string, std::string>> expected;
  };
  const std::vector<Case> cases = {
      {"backup to a name of another length",
       BackupCopies(common::MasterPaths::inFolder("/srv/net data"), "/media/E Backup/Monday.mdb"),
       {{"/srv/net data/Qarn2027Lan.mdb", "/media/E Backup/Monday.mdb"},
        {"/srv/net data/QarnTrust2027Lan.Mdb", "/media/E Backup/QarnTrust2027Lan.Mdb"},
        {"/srv/net data/QarnCompany2027Lan.Mdb", "/media/E Backup/QarnCompany2027Lan.Mdb"},
        {"/srv/net data/SysAdmin2027.mdb", "/media/E Backup/SysAdmin2027.Mdb"}}},
      {"restore from a name of another length into a master path with blanks around it",
       RestoreCopies("/media/B/Tuesday's.mdb", {.system = "/srv/d/SysAdmin2027.mdb",
                                                 .personal = "  /srv/d/Qarn2027Lan.mdb ",
                                                 .trust = "/srv/d/QarnTrust2027Lan.Mdb",
                                                 .company = "/srv/d/QarnCompany2027Lan.Mdb"}),
       {{"/media/B/Tuesday's.mdb", "  /srv/d/Qarn2027Lan.mdb "},
        {"/media/B/QarnTrust2027Lan.Mdb", "/srv/d/QarnTrust2027Lan.Mdb"},
        {"/media/B/QarnCompany2027Lan.Mdb", "/srv/d/QarnCompany2027Lan.Mdb"},
        {"/media/B/SysAdmin2027.Mdb", "/srv/d/SysAdmin2027.mdb"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.copies.size(), c.expected.size());
    for (std::size_t i = 0; i < c.copies.size(); ++i) {
      EXPECT_EQ(c.copies[i].source, c.expected[i].first);
      EXPECT_EQ(c.copies[i].target, c.expected[i].second);
    }
  }
  // Existing files are found whatever the letter case of their names.
  EXPECT_EQ(FileIn(masters, "SYSADMIN2027.MDB"), system());
  EXPECT_EQ(FileIn(masters, "QarnTrust2027Lan.Mdb"), trust());
  EXPECT_EQ(FileIn(masters, "Other.Mdb"), masters + "/Other.Mdb");
}

// ---------------------------------------------------------------- the manifest

// A backup ends with its manifest: the four names, each file's digest and size, finished.
TEST_F(BackupTest, ABackupWritesTheManifestOfItsSet) {
  const std::string chosen = backups + "/Monday.mdb";
  host.queueSaveFile(chosen);
  form->cmdBackUp.click();
  ASSERT_EQ(texts(host.messages()).size(), 1u);
  ASSERT_TRUE(testing_support::opensWith(texts(host.messages())[0], kBackupCompleted)) << texts(host.messages())[0];
  const Manifest manifest = ReadManifest(backups);
  ASSERT_EQ(manifest.state, Manifest::State::Finished);
  const std::vector<std::string> names = {"Monday.mdb", "QarnTrust2027Lan.Mdb", "QarnCompany2027Lan.Mdb", "SysAdmin2027.Mdb"};
  ASSERT_EQ(manifest.files.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(manifest.files[i].name, names[i]);
    EXPECT_EQ(manifest.files[i].digest, common::FileDigest(backups + "/" + names[i]));
    EXPECT_EQ(manifest.files[i].size, fs::file_size(backups + "/" + names[i]));
  }
}

// A restore installs only the four files a finished manifest notes, as the copies it
// installs hold them; anything else about the folder is refused by name, and nothing
// changes.
TEST_F(BackupTest, ARestoreInstallsOnlyTheSetItsManifestNotes) {
  const std::string otherBackup = backUpTwoStates();
  addClients(masters, 3, 12, 22, "CAT");
  const auto before = bytes(masterFiles());
  const std::string saved = dir.file("backup saved");
  fs::copy(backups, saved);
  const std::string manifest = backups + "/" + kManifestName;
  struct Case {
    std::string what;
    std::function<void()> change;
    std::string said;
    int replaceFrom = 0;  // the copy (counted from 1) before which the folder's files from it on are replaced
  };
  const std::vector<Case> cases = {
      {"a manifest left unfinished", [&] { std::ofstream(manifest) << "SysAdmin backup set 1\nunfinished\nend\n"; },
       lines({kRestoreManifestUnfinished, manifest, kRestoreChooseBackup, kRestoreNothingChanged})},
      {"something else under the manifest's name", [&] { std::ofstream(manifest) << "notes\n"; },
       lines({kRestoreManifestUnreadable, manifest + ": it is not a manifest this program writes", kRestoreChooseBackup,
              kRestoreNothingChanged})},
      {"a manifest naming a file outside its folder", [&] {
         std::string text = ReadManifest(backups).text;
         const std::string name = "\nQarnTrust2027Lan.Mdb\n";
         ASSERT_NE(text.find(name), std::string::npos);
         text.replace(text.find(name), name.size(), "\n../" + fs::path(otherBackup).filename().string() + "/QarnTrust2027Lan.Mdb\n");
         std::ofstream(manifest) << text;
       },
       lines({kRestoreManifestUnreadable, manifest + ": it is not a manifest this program writes", kRestoreChooseBackup,
              kRestoreNothingChanged})},
      {"the chosen file another than the manifest's",
       [&] { fs::copy_file(backups + "/Qarn2027Lan.Mdb", backups + "/Qarn2027Lan copy.Mdb"); },
       lines({kRestoreNotInManifest, manifest + ": Qarn2027Lan.Mdb", kRestoreChooseBackup, kRestoreNothingChanged})},
      {"a file of the folder replaced by another backup's", [&] {
         fs::copy_file(otherBackup + "/QarnCompany2027Lan.Mdb", backups + "/QarnCompany2027Lan.Mdb",
                       fs::copy_options::overwrite_existing);
       },
       lines({kRestoreUnlikeManifest, manifest, backups + "/QarnCompany2027Lan.Mdb", kRestoreChooseBackup,
              kRestoreNothingChanged})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(backups);
    fs::copy(saved, backups);
    c.change();
    host.clearRecord();
    restoreFrom(c.what.starts_with("the chosen file") ? backups + "/Qarn2027Lan copy.Mdb" : backups + "/Qarn2027Lan.Mdb");
    ASSERT_FALSE(host.messages().empty());
    EXPECT_EQ(host.messages().back().text, c.said);
    EXPECT_EQ(bytes(masterFiles()), before);
    EXPECT_EQ(namesIn(masters), kMasterNames);
  }

  // The folder's files replaced one by one by another backup's while the restore copies
  // them (a sync client, another workstation's copy), from each file on.
  for (int from = 1; from <= 4; ++from) {
    SCOPED_TRACE("replaced from copy " + std::to_string(from));
    fs::remove_all(backups);
    fs::copy(saved, backups);
    class ReplacingCopier : public common::FileCopier {
     public:
      ReplacingCopier(int from, std::string folder, std::string other) : from_(from), folder_(folder), other_(other) {}
      common::FileResult copy(const std::string& source, const std::string& target) override {
        if (++calls_ >= from_)
          fs::copy_file(other_ + "/" + fs::path(source).filename().string(), source, fs::copy_options::overwrite_existing);
        return real_.copy(source, target);
      }

     private:
      int from_, calls_ = 0;
      std::string folder_, other_;
      common::DatabaseCopier real_{common::passwordConnect()};
    } replacing(from, backups, otherBackup);
    backup::InstallBackupHandlers(*form, replacing);
    host.clearRecord();
    restoreFrom(backups + "/Qarn2027Lan.Mdb");
    ASSERT_FALSE(host.messages().empty());
    EXPECT_TRUE(host.messages().back().text.starts_with(lines({kRestoreUnlikeManifest, manifest})))
        << host.messages().back().text;
    EXPECT_EQ(bytes(masterFiles()), before);
    EXPECT_EQ(namesIn(masters), kMasterNames);
  }
}

// A folder without a manifest (a backup of an earlier version, a copy made by hand) is
// restored only when nothing of a stopped backup lies beside its files, and only once the
// administrator, told that nothing ties its files together, says so.
TEST_F(BackupTest, AFolderWithoutAManifestIsRestoredOnlyWhenSaidSo) {
  backUpTo(backups);
  fs::remove(backups + "/" + kManifestName);
  addClients(masters, 2, 11, 21, "BEN");
  const auto before = bytes(masterFiles());
  auto restore = [&](int answer) {
    host.clearRecord();
    host.queueMsgBoxAnswer(ui::vbYes);
    host.queueOpenFile(backups + "/Qarn2027Lan.Mdb");
    if (answer) host.queueMsgBoxAnswer(answer);
    form->cmdRestore.click();
  };

  const std::string stoppedCopy =
      backups + "/.QarnTrust2027Lan.Mdb" + dao::ownMark(dao::OwnForm::SwapCopy) + "s70pp3";
  fs::copy_file(backups + "/QarnTrust2027Lan.Mdb", stoppedCopy);
  restore(0);
  EXPECT_EQ(texts(host.messages()).back(),
            lines({kRestoreStoppedBackupBeside, backups, kRestoreChooseBackup, kRestoreNothingChanged}));
  EXPECT_EQ(bytes(masterFiles()), before);
  fs::remove(stoppedCopy);

  restore(ui::vbNo);
  ASSERT_EQ(host.messages().size(), 3u);
  EXPECT_EQ(host.messages()[1].text, kRestoreWithoutManifest);
  EXPECT_EQ(host.messages()[1].style, ui::vbYesNo | ui::vbExclamation | ui::vbDefaultButton2);
  EXPECT_EQ(host.messages()[2].text, lines({kRestoreCancelled, kRestoreNothingChanged}));
  EXPECT_EQ(bytes(masterFiles()), before);

  restore(ui::vbYes);
  EXPECT_TRUE(testing_support::opensWith(texts(host.messages()).back(), kRestoreCompleted)) << texts(host.messages()).back();
  EXPECT_EQ(contents(masterFiles()), kFirstState);
  EXPECT_TRUE(host.unexpected().empty());
}

// The set in use is the one the path files name, spelt as they spell it: another spelling
// beside a file of the set (a hand copy of a backup's files) is neither read nor written,
// and the completion says so.
TEST_F(BackupTest, AnotherSpellingBesideTheSetIsLeftAloneAndNamed) {
  const std::string otherBackup = backUpTwoStates();
  // Beside the system database in use, the first backup's under two other spellings.
  const std::vector<std::string> others = {masters + "/SysAdmin2027.Mdb", masters + "/SYSADMIN2027.MDB"};
  for (const std::string& o : others) fs::copy_file(backups + "/SysAdmin2027.Mdb", o);
  const auto othersBefore = bytes(others);

  host.clearRecord();
  restoreFrom(otherBackup + "/Qarn2027Lan.Mdb");
  EXPECT_EQ(host.messages().back().text,
            lines({kRestoreCompleted, "4 databases were restored from " + otherBackup + " into " + masters + ".",
                   kOtherSpellings, others[1], others[0]}));
  EXPECT_EQ(contents(masterFiles()), (Contents{"personal 1,2", "trust 10,11", "company 20,21", "users ANNE,BEN"}))
      << "the system database in use is the restored one";
  EXPECT_EQ(bytes(others), othersBefore);

  host.clearRecord();
  host.queueSaveFile(backups + "/Qarn2027Lan.Mdb");
  form->cmdBackUp.click();
  EXPECT_EQ(host.messages().back().text, lines({kBackupCompleted, "4 databases were backed up into " + backups + ".",
                                                kOtherSpellings, others[1], others[0]}));
  EXPECT_EQ(contents(backupFiles(backups)), contents(masterFiles())) << "the backup is of the system database in use";
  EXPECT_EQ(bytes(others), othersBefore);
}

// ---------------------------------------------------------------- cancelling

TEST_F(BackupTest, CancellingChangesNoFile) {
  const auto before = bytes(masterFiles());

  host.queueMsgBoxAnswer(ui::vbNo);
  form->cmdRestore.click();
  EXPECT_EQ(host.messages().size(), 1u);
  EXPECT_TRUE(host.dialogs().empty());
  EXPECT_TRUE(form->Animation2.file().empty()) << "the animation never started";
  EXPECT_EQ(host.pointerChanges(), (std::vector<bool>{true, false}));

  host.clearRecord();
  host.queueCancel();
  form->cmdBackUp.click();
  EXPECT_EQ(texts(host.messages()), std::vector<std::string>{"User has cancelled the operation!"});
  EXPECT_EQ(form->DialogCancelled, 0);
  EXPECT_FALSE(form->Animation2.visible());
  EXPECT_TRUE(namesIn(backups).empty());

  host.clearRecord();
  host.queueMsgBoxAnswer(ui::vbYes);
  host.queueCancel();
  form->cmdRestore.click();
  EXPECT_EQ(texts(host.messages()), (std::vector<std::string>{kRestoreWarning, "User has cancelled the Restore operation!"}));
  EXPECT_EQ(form->DialogCancelled, 1);
  EXPECT_FALSE(form->Animation2.visible());
  EXPECT_FALSE(host.busy());
  EXPECT_EQ(copier->calls, 0);
  EXPECT_EQ(bytes(masterFiles()), before);

  // The next backup's dialog works as usual.
  host.clearRecord();
  backUpTo(backups);
  EXPECT_EQ(form->DialogCancelled, 0);
}

// ---------------------------------------------------------------- failures of the backup

TEST_F(BackupTest, ABackupWithAMissingDatabaseNamesItAndLeavesTheBackupFolderAsItWas) {
  backUpTo(backups);
  const auto before = bytes(backupFiles(backups));
  addClients(masters, 2, 11, 21, "BEN");
  fs::remove(system());

  host.queueSaveFile(backups + "/Qarn2027Lan.Mdb");
  form->cmdBackUp.click();
  ASSERT_EQ(host.messages().size(), 1u);
  EXPECT_EQ(host.messages()[0].text, lines({"Backing up of Database's was NOT completed !",
                                            "SysAdmin2027.Mdb: file not found (53)",
                                            "No file of the backup folder has been changed."}));
  EXPECT_EQ(host.messages()[0].style, ui::vbCritical);
  EXPECT_EQ(bytes(backupFiles(backups)), before) << "never a mix of two backups";
  EXPECT_EQ(namesIn(backups), kBackupNames);
  EXPECT_FALSE(form->Animation2.visible());
}

// The first page of a table's rows overwritten, as a disk that fails leaves it: the file
// still begins as a database, and the damage shows only when that page is read.
void spoilTable(const std::string& path, const std::string& table) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  long long page = 0, pageSize = 0;
  if (sqlite3_prepare_v2(db, ("SELECT rootpage, (SELECT page_size FROM pragma_page_size) FROM sqlite_master WHERE name = '" +
                              table + "'").c_str(),
                         -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    page = sqlite3_column_int64(st, 0);
    pageSize = sqlite3_column_int64(st, 1);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  ASSERT_GT(page, 1) << table;
  std::string bytes(static_cast<std::size_t>(pageSize), '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919 + 13) % 251);
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp((page - 1) * pageSize);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Damage the backup meets in a database it copies (its copy, byte for byte what the
// database holds, reads back damaged) is named with its folder and what mends it; a
// master's is noted beside it, so that the next start rebuilds it, and the system
// database's is not (the start reads it whole and reports it). The restore names a file of
// the backup so damaged and notes nothing beside it: the program does not repair backups.
TEST_F(BackupTest, DamageMetInACopiedDatabaseIsNamedWithItsFolderAndNotedBesideAMaster) {
  backUpTo(backups);
  const std::string spoilt = dir.file("spoilt backup");
  fs::copy(backups, spoilt);
  spoilTable(spoilt + "/QarnCompany2027Lan.Mdb", "CompanyDetails");
  const std::string rebuilt = "The next start of the program rebuilds it from what can still be read and keeps the "
                              "damaged file beside it: close the program and start it again.";
  struct Case {
    std::string file;   // the database spoilt
    std::string table;  // its table spoilt (none: spoilt beforehand)
    bool restore;
    std::vector<std::string> told;  // between the first line and the last
    bool noted;
  };
  const Case cases[] = {
      {personal(), "Qarn2027", false, {"The damaged database is " + personal() + ".", rebuilt}, true},
      {trust(), "TRUSTDetails", false, {"The damaged database is " + trust() + ".", rebuilt}, true},
      {system(), "UserNames", false,
       {"The damaged database is " + system() +
        ". The program does not rebuild the system database: its next start reports it as damaged."},
       false},
      {spoilt + "/QarnCompany2027Lan.Mdb", "", true,
       {"The damaged database is " + spoilt + "/QarnCompany2027Lan.Mdb. The program does not repair it."}, false},
  };
  const auto masterBytes = bytes(masterFiles());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string kept = dir.file("kept");
    fs::copy_file(c.file, kept, fs::copy_options::overwrite_existing);
    if (!c.table.empty()) spoilTable(c.file, c.table);
    const auto backupBytes = bytes(backupFiles(backups));
    host.clearRecord();
    if (c.restore) {
      restoreFrom(spoilt + "/Qarn2027Lan.Mdb");
    } else {
      host.queueSaveFile(backups + "/Qarn2027Lan.Mdb");
      form->cmdBackUp.click();
    }
    ASSERT_FALSE(host.messages().empty());
    std::string expected = c.restore ? kRestoreFailed : kBackupFailed;
    for (const std::string& line : c.told) expected += "\r\n" + line;
    expected += std::string("\r\n") + (c.restore ? kRestoreNothingChanged : kBackupLeftAsItWas);
    EXPECT_EQ(host.messages().back().text, expected);
    EXPECT_EQ(dao::damageNoted(c.file), c.noted);
    EXPECT_EQ(bytes(backupFiles(backups)), backupBytes);
    // Put back for the next case.
    dao::removeDamageNote(c.file);
    dao::Workspace::defaultWorkspace().close();
    fs::copy_file(kept, c.file, fs::copy_options::overwrite_existing);
  }
  EXPECT_EQ(bytes(masterFiles()), masterBytes);
  EXPECT_FALSE(fs::exists(spoilt + "/QarnCompany2027Lan.Mdb.damaged"));
}

TEST_F(BackupTest, ASourceHeldByAnotherProgramIsNamedAsInUseNotAsFaultyMedia) {
  backUpTo(backups);
  const auto before = bytes(backupFiles(backups));
  addClients(masters, 2, 11, 21, "BEN");
  testing_support::HeldElsewhere other(trust(), true);
  ASSERT_EQ(other.answer(), 'y');

  host.queueSaveFile(backups + "/Qarn2027Lan.Mdb");
  form->cmdBackUp.click();

  ASSERT_EQ(host.messages().size(), 1u) << host.messages()[0].text;
  EXPECT_EQ(host.messages()[0].title, "Database in use");
  EXPECT_EQ(host.messages()[0].text,
            lines({"This database is open on another workstation and could not be backed up; no file of the backup "
                   "folder has been changed:",
                   trust(), "Close the program on the other workstations and try again."}));
  EXPECT_EQ(bytes(backupFiles(backups)), before);
  EXPECT_EQ(namesIn(backups), kBackupNames);
  EXPECT_FALSE(form->Animation2.visible());
  EXPECT_FALSE(host.busy());
}

// Another program in the middle of writing a master (it holds SQLite's exclusive lock):
// the backup's read waits for it within the job's allowance, on the waiting line, and
// then says the backup was not made; the backup folder is as it was.
TEST_F(BackupTest, TheBackupsReadWaitsForAWriterWithinTheJobsAllowance) {
  backUpTo(backups);
  const auto before = bytes(backupFiles(backups));
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t writer = ::fork();
  if (writer == 0) {
    sqlite3* db = nullptr;
    char c = sqlite3_open_v2(trust().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                     sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK
                 ? 'y'
                 : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(done[0], &c, 1);
    ::_exit(0);
  }
  char answer = 0;
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ASSERT_EQ(answer, 'y');
  const auto limit = dao::waitLimit();
  dao::setWaitLimit(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  host.queueSaveFile(backups + "/Qarn2027Lan.Mdb");
  form->cmdBackUp.click();
  const auto waited = std::chrono::steady_clock::now() - start;
  dao::setWaitLimit(limit);
  (void)!::write(done[1], "x", 1);
  ::waitpid(writer, nullptr, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);

  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_LT(waited, std::chrono::seconds(10)) << "the job's allowance, not a wait of its own";
  EXPECT_EQ(form->lblWaiting.caption(), common::WaitingText(fs::canonical(trust()).string()));
  ASSERT_EQ(host.messages().size(), 1u);
  const std::string& said = host.messages()[0].text;
  EXPECT_EQ(said.rfind(kBackupFailed, 0), 0u) << said;
  EXPECT_NE(said.find("QarnTrust2027Lan.Mdb: Other workstations are using the database 'QarnTrust2027Lan.Mdb'"),
            std::string::npos)
      << said;
  EXPECT_EQ(bytes(backupFiles(backups)), before);
}

TEST_F(BackupTest, AFullMediumIsReportedAndOkWritesTheBackup) {
  copier->failAt = {{2, common::fileerr::DiskFull}};
  host.queueSaveFile(backups + "/Qarn2027Lan.Mdb");
  host.queueMsgBoxAnswer(ui::vbOK);
  form->cmdBackUp.click();

  ASSERT_EQ(host.messages().size(), 2u);
  EXPECT_EQ(host.messages()[0].text,
            lines({"There is a problem Writing to the Chosen Media?",
                   "Please ensure that the Device is available and has sufficient space for the file.", "",
                   backups + "/QarnTrust2027Lan.Mdb: the disk is full.", "Make room on the disk, then try again."}));
  EXPECT_EQ(host.messages()[0].style, ui::vbOKCancel);
  EXPECT_EQ(host.messages()[0].title, "Chosen Media Faulty!");
  EXPECT_TRUE(testing_support::opensWith(host.messages()[1].text, kBackupCompleted)) << host.messages()[1].text;
  EXPECT_EQ(copier->calls, 8) << "OK copies the whole set again";
  EXPECT_EQ(contents(backupFiles(backups)), kFirstState);
  EXPECT_EQ(namesIn(backups), kBackupNames);
}

TEST_F(BackupTest, CancelAtAReadOnlyMediumEndsTheBackupWithTheOldBackupKept) {
  backUpTo(backups);
  const auto before = bytes(backupFiles(backups));
  addClients(masters, 2, 11, 21, "BEN");
  copier->failAt = {{4, common::fileerr::PermissionDenied}, {8, common::fileerr::PermissionDenied}};

  host.queueSaveFile(backups + "/Qarn2027Lan.Mdb");
  host.queueMsgBoxAnswer(ui::vbOK);
  host.queueMsgBoxAnswer(ui::vbCancel);
  form->cmdBackUp.click();

  EXPECT_EQ(host.messages().size(), 2u) << "the medium stays faulty: asked again after OK, no completion";
  EXPECT_EQ(host.messages()[1].title, "Chosen Media Faulty!");
  EXPECT_EQ(bytes(backupFiles(backups)), before);
  EXPECT_EQ(namesIn(backups), kBackupNames);
  EXPECT_FALSE(form->Animation2.visible());
  EXPECT_FALSE(host.busy());
}

// ---------------------------------------------------------------- failures of the restore

TEST_F(BackupTest, ARestoreFromABackupThatIsNotWholeChangesNothing) {
  struct Case {
    const char* what;
    std::function<void(const std::string& folder)> spoil;
    std::string line;
  };
  // A field of the company master's CompanyDetails declared otherwise: the statement that
  // made the table rewritten, and the line the restore gives for it.
  auto companyStatement = [](const std::string& from, const std::string& to) {
    return [from, to](const std::string& f) { replaceInStatement(f + "/QarnCompany2027Lan.Mdb", "CompanyDetails", from, to); };
  };
  auto companyField = [](const std::string& field, const std::string& declared, const std::string& ours) {
    return "QarnCompany2027Lan.Mdb: not of the shape of a company master database: the field CompanyDetails." + field +
           " is declared as " + declared + " where this program declares " + ours + "; such a file is not restored";
  };
  const std::string userNameCheck = "CHECK (length(\"UserName\") <= 50)";
  const std::string userName = "\"UserName\" TEXT(50) COLLATE NOCASE " + userNameCheck;
  std::vector<Case> cases = {
      {"a file missing", [](const std::string& f) { fs::remove(f + "/QarnTrust2027Lan.Mdb"); },
       "<set>/QarnTrust2027Lan.Mdb: it is not there.\r\nPut the file there, or choose the place where it is."},
      {"a file of another program",
       [](const std::string& f) { std::ofstream(f + "/QarnCompany2027Lan.Mdb", std::ios::trunc) << "Standard Jet DB"; },
       "<set>/QarnCompany2027Lan.Mdb: it is not a database of this program.\r\nChoose the file of that name that the "
       "suite made."},
      {"a database of another kind",
       [](const std::string& f) {
         fs::remove(f + "/QarnCompany2027Lan.Mdb");
         fs::copy_file(f + "/QarnTrust2027Lan.Mdb", f + "/QarnCompany2027Lan.Mdb");
       },
       "QarnCompany2027Lan.Mdb: not a company master database of Qarnel 2027"},
      {"last year's personal master under this year's name",
       [](const std::string& f) {
         fs::remove(f + "/Qarn2027Lan.Mdb");
         testing_support::makeLastYearPersonal(f + "/Qarn2027Lan.Mdb");
       },
       "Qarn2027Lan.Mdb: a personal master database of 2026, not of 2027"},
      {"a trust master of another year, without fields this year's has",
       [](const std::string& f) {
         dao::Database db = dao::Workspace::defaultWorkspace().openDatabase(f + "/QarnTrust2027Lan.Mdb");
         for (const char* field : {"TrustsFinsSignedDate", "TrustsFinsSignedCHK1", "TrustsFinsSigned"})
           db.deleteField("TRUSTDetails", field);
         db.close();
       },
       "QarnTrust2027Lan.Mdb: not of the shape of a trust master database: the table TRUSTDetails has no field "
       "TrustsFinsSignedDate"},
      {"a master without a table of its kind",
       [](const std::string& f) { testing_support::executeOn(f + "/QarnCompany2027Lan.Mdb", "DROP TABLE Adjustments"); },
       "QarnCompany2027Lan.Mdb: not of the shape of a company master database: it has no table Adjustments"},
      {"a key column of the wrong type",
       [](const std::string& f) {
         dao::Database db = dao::Workspace::defaultWorkspace().openDatabase(f + "/Qarn2027Lan.Mdb");
         db.execute("ALTER TABLE CARALL RENAME COLUMN DCLNO TO OldKey");
         dao::FieldDef key;
         key.name = "DCLNO";
         key.type = dao::Type::Text;
         key.size = 10;
         db.appendField("CARALL", key);
         db.close();
       },
       "Qarn2027Lan.Mdb: not of the shape of a personal master database: the field CARALL.DCLNO is TEXT(10) where it "
       "should be DOUBLE"},
      {"tables that carry an endless trigger",
       [](const std::string& f) {
         testing_support::executeOn(f + "/Qarn2027Lan.Mdb",
                                    "CREATE TRIGGER Endless AFTER UPDATE ON Qarn2027 BEGIN INSERT INTO CARALL (DCLNO) "
                                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT i FROM n; END");
       },
       "Qarn2027Lan.Mdb: holds a trigger (Endless) that this program does not make; such a file is not restored"},
      {"a view",
       [](const std::string& f) {
         testing_support::executeOn(f + "/QarnCompany2027Lan.Mdb", "CREATE VIEW Companies AS SELECT CDCLNO FROM CompanyDetails");
       },
       "QarnCompany2027Lan.Mdb: holds a view (Companies) that this program does not make; such a file is not restored"},
      {"a check that raises on every row written",
       [](const std::string& f) {
         plainSql(f + "/Qarn2027Lan.Mdb",
                  "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = substr(sql, 1, length(sql) - 1) || "
                  "', CHECK (abs(-9223372036854775808) > 0))' WHERE name = 'Qarn2027'; PRAGMA writable_schema = OFF");
       },
       "Qarn2027Lan.Mdb: not of the shape of a personal master database: the table Qarn2027 holds a CHECK that this "
       "program does not make; such a file is not restored"},
      {"a field more", [](const std::string& f) { plainSql(f + "/Qarn2027Lan.Mdb", "ALTER TABLE Qarn2027 ADD COLUMN Extra INTEGER"); },
       "Qarn2027Lan.Mdb: not of the shape of a personal master database: the table Qarn2027 has a field Extra that this "
       "program does not make; such a file is not restored"},
      {"a generated field",
       [](const std::string& f) {
         plainSql(f + "/QarnTrust2027Lan.Mdb", "ALTER TABLE TRUSTDetails ADD COLUMN Twice GENERATED ALWAYS AS (TDCLNO * 2)");
       },
       "QarnTrust2027Lan.Mdb: not of the shape of a trust master database: the field TRUSTDetails.Twice is generated, "
       "which this program never makes; such a file is not restored"},
      {"a foreign collation on a field of the builder's", companyStatement("COLLATE NOCASE", "COLLATE RTRIM"),
       companyField("UserName", "\"UserName\" TEXT(50) COLLATE RTRIM " + userNameCheck, userName)},
      // The checks the layer puts on a field of another type or rule, each on a field of the
      // builder's where the layer does not put it.
      {"a number-range check on a text field",
       companyStatement(userNameCheck, userNameCheck + " CHECK (\"UserName\" BETWEEN -32768 AND 32767)"),
       companyField("UserName", userName + " CHECK (\"UserName\" BETWEEN -32768 AND 32767)", userName)},
      {"NOT NULL on a field that may be empty",
       companyStatement("\"UserName\" TEXT(50) COLLATE NOCASE", "\"UserName\" TEXT(50) COLLATE NOCASE NOT NULL"),
       companyField("UserName", "\"UserName\" TEXT(50) COLLATE NOCASE NOT NULL " + userNameCheck, userName)},
      {"the zero-length rule on a field that allows an empty text",
       companyStatement(userNameCheck, userNameCheck + " CHECK (\"UserName\" <> '')"),
       companyField("UserName", userName + " CHECK (\"UserName\" <> '')", userName)},
      {"a range check on the client number",
       companyStatement("\"CDCLNO\" DOUBLE", "\"CDCLNO\" DOUBLE CHECK (\"CDCLNO\" BETWEEN -32768 AND 32767)"),
       companyField("CDCLNO", "\"CDCLNO\" DOUBLE CHECK (\"CDCLNO\" BETWEEN -32768 AND 32767)", "\"CDCLNO\" DOUBLE")},
      {"a unique index the program does not make",
       [](const std::string& f) {
         plainSql(f + "/QarnCompany2027Lan.Mdb", "CREATE UNIQUE INDEX Planted ON CompanyDetails (CompanyRegName)");
       },
       "QarnCompany2027Lan.Mdb: not of the shape of a company master database: the table CompanyDetails holds a unique "
       "index Planted that this program does not make; such a file is not restored"},
      {"an index on an expression that raises",
       [](const std::string& f) {
         plainSql(f + "/Qarn2027Lan.Mdb", "CREATE INDEX Overflow ON Qarn2027 (abs(-9223372036854775807 - 1 - DCLNO))");
       },
       "Qarn2027Lan.Mdb: not of the shape of a personal master database: the table Qarn2027 holds an index Overflow on "
       "an expression or with a condition, which this program does not make; such a file is not restored"},
      {"a field declared by another program with a type this one does not use",
       [](const std::string& f) {
         plainSql(f + "/Qarn2027Lan.Mdb", "ALTER TABLE CARALL RENAME COLUMN DCLNO TO OldKey; ALTER TABLE CARALL ADD "
                                          "COLUMN DCLNO INTEGER");
       },
       "Qarn2027Lan.Mdb: not of the shape of a personal master database: the field CARALL.DCLNO is INTEGER where it "
       "should be DOUBLE"},
      {"an index ordered by another program's collation",
       [](const std::string& f) {
         plainSql(f + "/Qarn2027Lan.Mdb", "CREATE INDEX BySurname ON Qarn2027 (Surname COLLATE NOCASE)");
         replaceInStatement(f + "/Qarn2027Lan.Mdb", "BySurname", "NOCASE", "OTHERPROGRAM");
       },
       "Qarn2027Lan.Mdb: '<set>/Qarn2027Lan.Mdb' orders a field by a collation \"OTHERPROGRAM\" that this program "
       "does not know (one of the program that made the file). It was left as it is. (3251)"},
      {"a master kept in WAL mode",
       [](const std::string& f) { plainSql(f + "/Qarn2027Lan.Mdb", "PRAGMA journal_mode = WAL"); },
       "Qarn2027Lan.Mdb: it is kept in the engine's write-ahead-log (WAL) mode, which this program does not use and "
       "which does not work in a network folder; such a file is not restored"},
      {"a system database without its version row",
       [](const std::string& f) {
         dao::Database db = dao::Workspace::defaultWorkspace().openDatabase(f + "/SysAdmin2027.Mdb",
                                                                            {dao::OpenMode::Shared, common::passwordConnect()});
         db.execute("DELETE FROM DefInvOpt");
         db.close();
       },
       "SysAdmin2027.Mdb: its settings table DefInvOpt has no version row"},
  };
  // What the jobs could not use in a file of the set, in UTF-8 and in UTF-16 alike.
  const std::pair<const char*, std::string> notMade[] = {
      {"a view in the place of a table",
       "PRAGMA legacy_alter_table = ON; ALTER TABLE Qarn2027Cont RENAME TO Qarn2027Cont_Data;"
       "CREATE VIEW Qarn2027Cont AS SELECT * FROM Qarn2027Cont_Data"},
      {"a virtual table (SearchText)", "CREATE VIRTUAL TABLE SearchText USING fts5(a, b); INSERT INTO SearchText "
                                       "VALUES ('a', 'b')"},
      {"a virtual table (Areas)", "CREATE VIRTUAL TABLE Areas USING rtree(id, x0, x1); INSERT INTO Areas VALUES (1, 0, 1)"},
      {"a virtual table (Other)",
       "PRAGMA writable_schema = ON; INSERT INTO sqlite_master VALUES ('table', 'Other', 'Other', 0, "
       "'CREATE VIRTUAL TABLE Other USING other_program_module(a)')"},
  };
  for (const auto& [what, sql] : notMade)
    for (const bool utf16 : {false, true})
      cases.push_back({what,
                       [sql, utf16](const std::string& f) {
                         const std::string file = f + "/Qarn2027Lan.Mdb";
                         if (utf16) {
                           testing_support::copyInUtf16(file, file + ".utf16");
                           fs::rename(file + ".utf16", file);
                         }
                         plainSql(file, sql);
                       },
                       std::string("Qarn2027Lan.Mdb: holds ") +
                           (std::string(what).starts_with("a view") ? "a view (Qarn2027Cont)" : what) +
                           " that this program does not make; such a file is not restored"});
  backUpTo(backups);
  addClients(masters, 2, 11, 21, "BEN");
  const auto before = bytes(masterFiles());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.what) + " (case " + std::to_string(i) + ")");
    const std::string folder = dir.file("spoilt " + std::to_string(i));
    fs::copy(backups, folder);
    c.spoil(folder);
    dao::Workspace::defaultWorkspace().close();
    host.clearRecord();
    restoreFrom(folder + "/Qarn2027Lan.Mdb");
    ASSERT_EQ(host.messages().size(), 2u);
    std::string said = host.messages()[1].text;  // the set's folder, where a line names it, as <set>
    for (std::size_t at; (at = said.find(folder)) != std::string::npos;) said.replace(at, folder.size(), "<set>");
    EXPECT_EQ(said,
              lines({"The databases cannot be restored from the chosen backup:", c.line,
                     "Nothing has been restored: the databases are as they were."}));
    EXPECT_EQ(host.messages()[1].style, ui::vbCritical);
    EXPECT_EQ(copier->calls, 0);
    EXPECT_EQ(bytes(masterFiles()), before);
    EXPECT_FALSE(form->Animation2.visible());
  }
}

TEST_F(BackupTest, ARestoreIsRefusedWhileAUserHasAMasterOpen) {
  backUpTo(backups);
  addClients(masters, 2, 11, 21, "BEN");
  const auto before = bytes(masterFiles());
  {
    testing_support::HeldElsewhere user(trust(), false);
    ASSERT_EQ(user.answer(), 'y');
    restoreFrom(backups + "/Qarn2027Lan.Mdb");
    ASSERT_EQ(host.messages().size(), 2u);
    EXPECT_EQ(host.messages()[1].text,
              lines({"These databases are open by users of Qarnel:", "QarnTrust2027Lan.Mdb",
                     "Please ask every user to close Qarnel, then restore again.",
                     "Nothing has been restored: the databases are as they were."}));
    EXPECT_EQ(copier->calls, 0);
    EXPECT_EQ(bytes(masterFiles()), before);
  }
  // Once the user has left, the same restore goes through.
  host.clearRecord();
  restoreFrom(backups + "/Qarn2027Lan.Mdb");
  EXPECT_TRUE(testing_support::opensWith(host.messages().back().text, kRestoreCompleted)) << host.messages().back().text;
  EXPECT_EQ(contents(masterFiles()), kFirstState);
}

// A backup chosen through a link to a file with no name of its own (one removed while it
// is held open, reached as /proc/self/fd/N) is refused in the words of the locates, and
// nothing is restored.
TEST_F(BackupTest, ARestoreFromAFileWithNoNameOfItsOwnIsRefusedAsSuch) {
  backUpTo(backups);
  addClients(masters, 2, 11, 21, "BEN");
  const auto before = bytes(masterFiles());
  const std::string removed = backups + "/removed.mdb";
  fs::copy_file(backups + "/Qarn2027Lan.Mdb", removed);
  const int fd = ::open(removed.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  fs::remove(removed);
  const std::string unnamed = "/proc/self/fd/" + std::to_string(fd);
  const std::optional<std::string> why = common::NoNameOfItsOwn(unnamed);
  restoreFrom(unnamed);
  ::close(fd);
  ASSERT_TRUE(why);
  EXPECT_NE(why->find("a file that has no name of its own"), std::string::npos) << *why;
  ASSERT_EQ(host.messages().size(), 2u);
  EXPECT_EQ(host.messages()[1].text, lines({"The path " + unnamed + " cannot be used: " + *why + ".",
                                            "Please choose the Qarn2027Lan.Mdb of a backup.",
                                            "Nothing has been restored: the databases are as they were."}));
  EXPECT_EQ(copier->calls, 0);
  EXPECT_EQ(bytes(masterFiles()), before);
}

// The marks are read again at the restore's click, whatever the window showed: a user
// marked logged on in the system database the restore would replace stops it.
TEST_F(BackupTest, ARestoreIsRefusedWhileAUserIsMarkedLoggedOn) {
  backUpTo(backups);
  addClients(masters, 2, 11, 21, "BEN");
  auto mark = [&](int loggedOn) {
    dao::Database db = dao::Workspace::defaultWorkspace().openDatabase(system(), {dao::OpenMode::Shared, common::passwordConnect()});
    db.execute("UPDATE UserNames SET LoggedOn = ? WHERE UserName = 'BEN'", {dao::Value::boolean(loggedOn != 0)});
    db.close();
    dao::Workspace::defaultWorkspace().close();
  };
  mark(-1);
  const auto before = bytes(masterFiles());
  restoreFrom(backups + "/Qarn2027Lan.Mdb");
  ASSERT_EQ(host.messages().size(), 2u);
  EXPECT_EQ(host.messages()[1].text,
            lines({kRestoreLoggedOn, "BEN", kRestoreLoggedOnLast, kRestoreNothingChanged}));
  EXPECT_EQ(copier->calls, 0);
  EXPECT_EQ(bytes(masterFiles()), before);
  mark(0);
  host.clearRecord();
  restoreFrom(backups + "/Qarn2027Lan.Mdb");
  EXPECT_TRUE(testing_support::opensWith(host.messages().back().text, kRestoreCompleted)) << host.messages().back().text;
  EXPECT_EQ(contents(masterFiles()), kFirstState);
}

// Another program reading a master through SQLite alone, without the holds of this suite:
// the restore waits for it within the job's allowance on the waiting line, then names
// the database as in use and changes nothing.
TEST_F(BackupTest, ARestoreWaitsForAPlainSqliteReaderThenNamesTheDatabase) {
  backUpTo(backups);
  addClients(masters, 2, 11, 21, "BEN");
  const auto before = bytes(masterFiles());
  const auto limit = dao::waitLimit();
  dao::setWaitLimit(std::chrono::milliseconds(300));
  {
    testing_support::HeldElsewhere reader(personal(), testing_support::HeldElsewhere::Hold::PlainRead);
    ASSERT_EQ(reader.answer(), 'y');
    const auto start = std::chrono::steady_clock::now();
    restoreFrom(backups + "/Qarn2027Lan.Mdb");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300)) << "it waited";
    ASSERT_EQ(host.messages().size(), 2u);
    EXPECT_EQ(host.messages()[1].text, lines({"This database is open on another workstation and could not be "
                                              "replaced; nothing has been restored:",
                                              personal(), "Close the program on the other workstations and try again."}));
    EXPECT_EQ(host.messages()[1].title, "Database in use");
    EXPECT_EQ(form->lblWaiting.caption(), common::WaitingText(fs::canonical(personal()).string()));
    EXPECT_FALSE(form->lblWaiting.visible());
    EXPECT_EQ(copier->calls, 0);
    EXPECT_EQ(bytes(masterFiles()), before);
  }
  dao::setWaitLimit(limit);
  host.clearRecord();
  restoreFrom(backups + "/Qarn2027Lan.Mdb");
  EXPECT_TRUE(testing_support::opensWith(host.messages().back().text, kRestoreCompleted)) << host.messages().back().text;
  EXPECT_EQ(contents(masterFiles()), kFirstState);
}

// Other programs working in the masters through plain SQLite, beyond the suite's holds:
// a transaction of their own, a reader of a master in the write-ahead-log mode, a writer
// of one that crashed and left its log. The restore takes the engine's lock on every
// master whatever the hold gave, waits within the job's allowance and names the one in
// use, changing nothing; a master in the log mode is returned to the rollback journal
// under the lock, and no log is left beside a file put in place.
// A backup and a restore while another program writes every master and every file of the
// backup set through plain SQLite every few milliseconds. The backup only reads: every
// commit the writer was told succeeded is in its file. The restore replaces the masters
// whole: a commit to a master begun once it holds them (before its first copy) waits for
// the restored file and is in it; the set it reads keeps every commit. Each says it is done, and is.
TEST_F(BackupTest, ABackupAndARestoreBesideAProgramWritingEveryFileLoseNoneOfItsCommits) {
  using testing_support::PlainWriter;
  auto inFile = [](const std::string& file) {
    const std::vector<long> held = PlainWriter::numbersIn(file);
    return std::set<long>(held.begin(), held.end());
  };
  {
    SCOPED_TRACE("backup");
    dao::Workspace::defaultWorkspace().close();
    const std::vector<std::string> files = masterFiles();
    PlainWriter writer(files);
    writer.waitForCommits(3);
    backUpTo(backups);
    writer.waitForCommits(3);
    const auto commits = writer.stop();
    EXPECT_GT(commits.size(), 4u);
    for (const auto& commit : commits)
      EXPECT_TRUE(inFile(files[commit.file]).count(commit.number)) << files[commit.file] << ": " << commit.number << " lost";
  }
  // The restore beside a program writing the masters, then one also writing the backup's
  // files: those no longer hold what the manifest notes, and the restore is refused naming
  // them, with the masters left to the writer.
  for (const bool backupWritten : {false, true}) {
    SCOPED_TRACE(backupWritten ? "restore, the backup's files written too" : "restore");
    dao::Workspace::defaultWorkspace().close();
    std::vector<std::string> files = masterFiles();
    const std::size_t targets = files.size();
    if (backupWritten)
      for (const std::string& f : backupFiles(backups)) files.push_back(f);
    PlainWriter writer(files);
    std::optional<std::chrono::microseconds> held;
    copier->duringCopy = [&] {
      if (!held) held = writer.now();
    };
    writer.waitForCommits(3);
    host.clearRecord();
    restoreFrom(backups + "/Qarn2027Lan.Mdb");
    copier->duringCopy = nullptr;
    writer.waitForCommits(3);
    const auto commits = writer.stop();
    ASSERT_FALSE(host.messages().empty());
    if (backupWritten) {
      EXPECT_TRUE(host.messages().back().text.starts_with(kRestoreUnlikeManifest)) << host.messages().back().text;
    } else {
      EXPECT_TRUE(testing_support::opensWith(host.messages().back().text, kRestoreCompleted)) << host.messages().back().text;
      ASSERT_TRUE(held.has_value());
    }
    for (const auto& commit : commits) {
      const std::string& file = files[commit.file];
      if (commit.file < targets && !backupWritten) {
        // A commit begun once the restore held the masters could only have gone into the
        // restored file: one into the former file while the restore held it is lost.
        if (commit.began > *held)
          EXPECT_TRUE(inFile(file).count(commit.number)) << file << ": commit " << commit.number << " went in during the restore and was lost";
      } else {
        EXPECT_TRUE(inFile(file).count(commit.number)) << file << ": " << commit.number << " lost";
      }
    }
  }
}

TEST_F(BackupTest, ARestoreLocksEveryMasterAgainstPlainSqliteAndLeavesNoLogBeside) {
  backUpTo(backups);
  addClients(masters, 2, 11, 21, "BEN");
  const std::string saved = dir.file("masters saved");
  fs::copy(masters, saved);
  const auto limit = dao::waitLimit();
  dao::setWaitLimit(std::chrono::milliseconds(200));
  auto plain = [](const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    if (sql) {
      EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    }
    return db;
  };
  auto logBeside = [](const std::string& path) { return fs::exists(path + "-wal") || fs::exists(path + "-shm"); };
  struct Case {
    std::string what;
    // Another program keeping the master open (a child process), or none.
    std::function<std::shared_ptr<testing_support::HeldElsewhere>(const std::string& master)> before;
    bool restored;
  };
  const std::vector<Case> cases = {
      {"a transaction of another program",
       [&](const std::string& m) {
         return std::make_shared<testing_support::HeldElsewhere>(m, testing_support::HeldElsewhere::Hold::PlainWrite);
       },
       false},
      {"a reader of a master in the log mode",
       [&](const std::string& m) {
         sqlite3_close(plain(m, "PRAGMA journal_mode = WAL"));
         return std::make_shared<testing_support::HeldElsewhere>(m, testing_support::HeldElsewhere::Hold::PlainRead);
       },
       false},
      {"a master left in the log mode", [&](const std::string& m) {
         sqlite3_close(plain(m, "PRAGMA journal_mode = WAL"));
         return std::shared_ptr<testing_support::HeldElsewhere>();
       }, true},
      {"a crashed writer's log beside a master",
       [&](const std::string& m) {
         // The files as a crash leaves them: the log beside, holding committed rows.
         EXPECT_TRUE(testing_support::DieMidTransaction(
             m, "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; PRAGMA user_version = 5"));
         EXPECT_TRUE(fs::exists(m + "-wal"));
         return std::shared_ptr<testing_support::HeldElsewhere>();
       },
       true},
  };
  for (const Case& c : cases)
    for (const std::string& master : {trust(), personal()}) {
      SCOPED_TRACE(c.what + ": " + master);
      fs::remove_all(masters);
      fs::copy(saved, masters);
      const std::shared_ptr<testing_support::HeldElsewhere> other = c.before(master);
      if (other) ASSERT_EQ(other->answer(), 'y');
      const auto before = bytes(masterFiles());
      host.clearRecord();
      copier->calls = 0;
      // While the set is copied, every master keeps the suite's hold (its .ldb): no other
      // workstation of the suite gets in (a master in WAL mode included).
      std::vector<std::string> notKept;
      copier->duringCopy = [&] {
        for (const std::string& m : masterFiles()) {
          const auto kept = testing_support::RunInChild([&] {
            const int fd = ::open((m + ".ldb").c_str(), O_RDONLY | O_CLOEXEC);
            return fd >= 0 && ::flock(fd, LOCK_SH | LOCK_NB) == 0 ? 1 : 0;
          });
          if (kept != 0) notKept.push_back(m);
        }
      };
      restoreFrom(backups + "/Qarn2027Lan.Mdb");
      copier->duringCopy = nullptr;
      EXPECT_EQ(notKept, std::vector<std::string>{});
      ASSERT_FALSE(host.messages().empty());
      if (c.restored) {
        EXPECT_TRUE(testing_support::opensWith(host.messages().back().text, kRestoreCompleted)) << host.messages().back().text;
        EXPECT_EQ(contents(masterFiles()), kFirstState);
      } else {
        EXPECT_EQ(host.messages().back().title, "Database in use");
        EXPECT_NE(host.messages().back().text.find(master), std::string::npos) << host.messages().back().text;
        EXPECT_EQ(copier->calls, 0);
        EXPECT_EQ(bytes(masterFiles()), before);
      }
      if (other) other->release();
      if (c.restored) {
        for (const std::string& m : masterFiles()) EXPECT_FALSE(logBeside(m)) << m;
      }
      dao::Workspace::defaultWorkspace().close();
    }
  dao::setWaitLimit(limit);
}

// A backup file changed after the restore checked it (while it waited for a master, say):
// what the restore puts in place is checked as it was written, so a trigger that reached
// the copy stops the restore before anything is replaced.
TEST_F(BackupTest, ARestoreChecksTheCopiesItPutsInPlace) {
  backUpTo(backups);
  addClients(masters, 2, 11, 21, "BEN");
  const auto before = bytes(masterFiles());
  // Copies as the program does, but changes the trust backup just before its copy.
  class ChangingCopier : public common::FileCopier {
   public:
    common::FileResult copy(const std::string& source, const std::string& target) override {
      if (source.ends_with("QarnTrust2027Lan.Mdb")) {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open(source.c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, "CREATE TRIGGER t AFTER INSERT ON TRUSTDetails BEGIN SELECT 1; END", nullptr, nullptr,
                               nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
      }
      return real.copy(source, target);
    }
    common::DatabaseCopier real{common::passwordConnect()};
  } changing;
  backup::InstallBackupHandlers(*form, changing);
  const std::string saved = dir.file("backup saved");
  fs::copy(backups, saved);
  // With its manifest the changed copy is not what the backup wrote; without one (a hand
  // copy of the folder) it is checked as a database of its kind.
  for (const bool manifest : {true, false}) {
    SCOPED_TRACE(manifest ? "with its manifest" : "without a manifest");
    fs::remove_all(backups);
    fs::copy(saved, backups);
    if (!manifest) fs::remove(backups + "/" + kManifestName);
    host.clearRecord();
    host.queueMsgBoxAnswer(ui::vbYes);
    host.queueOpenFile(backups + "/Qarn2027Lan.Mdb");
    if (!manifest) host.queueMsgBoxAnswer(ui::vbYes);
    form->cmdRestore.click();
    ASSERT_FALSE(host.messages().empty());
    const std::string said = host.messages().back().text;
    if (manifest)
      EXPECT_EQ(said, lines({kRestoreUnlikeManifest, backups + "/" + kManifestName, backups + "/QarnTrust2027Lan.Mdb",
                             kRestoreChooseBackup, kRestoreNothingChanged}));
    else
      EXPECT_TRUE(said.starts_with(std::string(kRestoreBadSources) + "\r\nQarnTrust2027Lan.Mdb: holds a trigger")) << said;
    EXPECT_TRUE(said.ends_with(kRestoreNothingChanged)) << said;
    EXPECT_EQ(bytes(masterFiles()), before);
    EXPECT_EQ(namesIn(masters), kMasterNames) << "no copy is left";
    EXPECT_EQ(hiddenIn(masters), std::set<std::string>{}) << "nor a lock file of one";
  }
}

// A personal master the start-up upgraded from the layout before the present one keeps the
// old fields of its contribution tables, as the builder removes none of them: a backup of
// it restores.
TEST_F(BackupTest, ABackupOfAMasterUpgradedFromTheOldLayoutRestores) {
  {
    dao::Database db = dao::Workspace::defaultWorkspace().openDatabase(personal());
    for (const char* table : {"PFCC", "ProvFund4003", "RACC"}) {
      dao::FieldDef amount;
      amount.name = "Taxpayer contrib";
      amount.type = dao::Type::Double;
      db.appendField(table, amount);
    }
    dao::FieldDef description;
    description.name = "Pension fund (current contributions)";
    description.type = dao::Type::Text;
    description.size = 60;
    db.appendField("PFCC", description);
    db.execute("INSERT INTO PFCC (DCLNO, [Taxpayer contrib], [Total contrib]) VALUES (1, 0, 1500)");
    db.close();
  }
  backUpTo(backups);
  addClients(masters, 2, 11, 21, "BEN");
  restoreFrom(backups + "/Qarn2027Lan.Mdb");
  EXPECT_TRUE(testing_support::opensWith(host.messages().back().text, kRestoreCompleted)) << host.messages().back().text;
  EXPECT_EQ(contents(masterFiles()), kFirstState);
}

// A restore that cannot write its copies in the masters' folder (here: files there may
// not grow past 16 KB, as on a full disk) says so with the engine's error, not that the
// chosen media is faulty (the system's words for it in the desktop's language); the
// masters are as they were.
TEST_F(BackupTest, ARestoreThatCannotWriteInTheMastersFolderSaysSo) {
  backUpTo(backups);
  addClients(masters, 2, 11, 21, "BEN");
  const auto before = bytes(masterFiles());
  const std::optional<int> said = testing_support::RunWithFileSizeLimit(16 * 1024, [&] {
    restoreFrom(backups + "/Qarn2027Lan.Mdb");
    const Msg& last = host.messages().back();
    const std::string head = lines({kRestoreWriteFault, masters, "Qarn2027Lan.Mdb: Not enough space on disk ("});
    if (last.title == kRestoreWriteFaultTitle && last.text.rfind(head, 0) == 0 &&
        last.text.find(std::strerror(EFBIG)) != std::string::npos)
      return 0;
    std::fprintf(stderr, "%s\n%s\n", last.title.c_str(), last.text.c_str());
    return 1;
  });
  EXPECT_EQ(said, 0);
  EXPECT_EQ(bytes(masterFiles()), before);
}

TEST_F(BackupTest, ABackupWhoseTargetNameIsHeldByAnythingButAFileIsRefused) {
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string line;
  };
  const std::string outside = dir.file("outside.mdb");
  std::ofstream(outside) << "the administrator's";
  const std::vector<Case> cases = {
      {"a folder of the administrator's",
       [&] {
         fs::create_directory(backups + "/QarnCompany2027Lan.Mdb");
         std::ofstream(backups + "/QarnCompany2027Lan.Mdb/notes.txt") << "mine";
       },
       backups + "/QarnCompany2027Lan.Mdb: a folder"},
      {"a link", [&] { fs::create_symlink(outside, backups + "/SysAdmin2027.Mdb"); }, backups + "/SysAdmin2027.Mdb: a link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(backups);
    fs::create_directory(backups);
    c.plant();
    const std::set<std::string> planted = namesIn(backups);
    host.clearRecord();
    host.queueSaveFile(backups + "/Qarn2027Lan.Mdb");
    form->cmdBackUp.click();
    ASSERT_EQ(host.messages().size(), 1u);
    EXPECT_EQ(host.messages()[0].text, lines({kBackupTargetNotAFile, c.line, kBackupChooseAnother, kBackupLeftAsItWas}));
    EXPECT_EQ(namesIn(backups), planted) << "nothing of the administrator's is moved";
    EXPECT_EQ(copier->calls, 0);
  }
  EXPECT_TRUE(fs::exists(dir.file("outside.mdb")));
}

TEST_F(BackupTest, ARestoreInterruptedAtTheThirdCopyLeavesEveryDatabaseAsItWas) {
  struct Case {
    int number;
    std::string message;
    std::string title;
  };
  const std::vector<Case> cases = {
      {common::fileerr::DeviceIO,
       lines({"There is a problem Coping?",
              "Please ensure that the Device is available and correctly plugged in/inserted!", "",
              "QarnCompany2027Lan.Mdb: device input/output error (57)",
              "Nothing has been restored: the databases are as they were."}),
       "Chosen Media Faulty!"},
      {common::fileerr::PermissionDenied,
       lines({"There is a problem Restoring?",
              "The 'Look in' (copy from path) was not originally set correctly and Qarnel is confused!",
              "To reset path correctly the program needs to be exited and re-started.", "",
              "QarnCompany2027Lan.Mdb: permission denied, or the file is in use (70)",
              "Nothing has been restored: the databases are as they were."}),
       "Path Error!"},
      {dao::err::NotADatabase,
       lines({"Restoring of Database was NOT completed !", "QarnCompany2027Lan.Mdb: not a database, or damaged (3343)",
              "Nothing has been restored: the databases are as they were."}),
       "RESTORE !!"},
  };
  backUpTo(backups);
  addClients(masters, 2, 11, 21, "BEN");
  const auto before = bytes(masterFiles());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    copier->calls = 0;
    copier->failAt = {{3, c.number}};
    host.clearRecord();
    restoreFrom(backups + "/Qarn2027Lan.Mdb");

    ASSERT_EQ(host.messages().size(), 2u);
    EXPECT_EQ(host.messages()[1].text, c.message);
    EXPECT_EQ(host.messages()[1].style, ui::vbCritical);
    EXPECT_EQ(host.messages()[1].title, c.title);
    EXPECT_EQ(copier->calls, 4) << "every copy is tried; none is made again";
    EXPECT_EQ(bytes(masterFiles()), before);
    EXPECT_EQ(namesIn(masters), kMasterNames);
    EXPECT_FALSE(form->Animation2.visible());
    EXPECT_FALSE(host.busy());
  }
}

// A chosen file that is no database, in a folder that holds no backup: the restore names
// the chosen file with what it is, and nothing of the files it would have read beside it.
TEST_F(BackupTest, ARestoreNamesAChosenFileThatIsNoDatabase) {
  struct Case {
    const char* what;
    std::function<void(const std::string& chosen)> make;
    std::string reason;
  };
  const Case cases[] = {
      {"a text file", [](const std::string& p) { std::ofstream(p) << "Dear client,\nplease find enclosed\n"; },
       "it is not a database of this program"},
      {"an empty file", [](const std::string& p) { std::ofstream{p}; }, "it is empty (0 bytes)"},
      {"a folder", [](const std::string& p) { fs::create_directory(p); }, "it is a folder, not a database"},
      {"a named pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "it is a named pipe, not a database"},
      {"a link that leads round in a loop", [](const std::string& p) { fs::create_symlink(p, p); },
       "it is a link that leads to no file (its target is missing, or links lead round in a loop)"},
  };
  const auto before = bytes(masterFiles());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = dir.file(std::string("chosen ") + c.what);
    fs::create_directory(folder);
    const std::string chosen = folder + "/Qarn2027Lan.Mdb";
    c.make(chosen);
    host.clearRecord();
    restoreFrom(chosen);
    ASSERT_EQ(host.messages().size(), 2u);
    EXPECT_EQ(host.messages()[1].text, lines({kRestoreBadSources, chosen + ": " + c.reason + ".", kRestoreChooseBackup,
                                              kRestoreNothingChanged}));
    EXPECT_EQ(copier->calls, 0);
    EXPECT_EQ(bytes(masterFiles()), before);
  }
}

// A backup written over the databases it copies, or a restore of the databases onto
// themselves, would overwrite one database with another.
TEST_F(BackupTest, CopiesOntoTheDatabasesThemselvesAreRefused) {
  const auto before = bytes(masterFiles());
  host.queueSaveFile(masters + "/QarnTrust2027Lan.Mdb");
  form->cmdBackUp.click();
  restoreFrom(personal());

  EXPECT_EQ(texts(host.messages()),
            (std::vector<std::string>{lines({kBackupOverSources, "Qarn2027Lan.Mdb", kBackupChooseAnother}),
                                      kRestoreWarning,
                                      lines({kRestoreFromSources, "Qarn2027Lan.Mdb", kRestoreChooseBackup})}));
  EXPECT_EQ(copier->calls, 0);
  EXPECT_EQ(bytes(masterFiles()), before);
}

// A backup saved under the name of another of its databases would hold that database
// twice and the personal master not at all: it is refused, and the folder keeps its backup.
TEST_F(BackupTest, ABackupNamedAsAnotherOfItsDatabasesIsRefused) {
  backUpTo(backups);
  const auto before = bytes(backupFiles(backups));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"QarnTrust2027Lan.Mdb", "QarnTrust2027Lan.Mdb"},
      {"qarncompany2027lan.MDB", "QarnCompany2027Lan.Mdb"},
      {"SysAdmin2027.Mdb", "SysAdmin2027.Mdb"},
  };
  for (const auto& [chosen, named] : cases) {
    SCOPED_TRACE(chosen);
    host.clearRecord();
    copier->calls = 0;
    host.queueSaveFile(backups + "/" + chosen);
    form->cmdBackUp.click();
    EXPECT_EQ(texts(host.messages()),
              std::vector<std::string>{lines({kBackupNameTaken, named, kBackupChooseAnotherName, kBackupLeftAsItWas})});
    EXPECT_EQ(copier->calls, 0);
    EXPECT_EQ(bytes(backupFiles(backups)), before);
    EXPECT_EQ(namesIn(backups), kBackupNames);
    EXPECT_FALSE(host.busy());
  }
}

// A backup folder the program cannot write: the media message names each file it was to
// write there and why, and Cancel leaves the backup there as it was.
TEST_F(BackupTest, AWriteProtectedBackupFolderIsNamedWithTheReason) {
  backUpTo(backups);
  const auto before = bytes(backupFiles(backups));
  testing_support::ReadOnlyFolder media(backups);
  if (!media.mounted()) GTEST_SKIP() << "a read-only mount is not allowed here";
  host.clearRecord();
  host.queueSaveFile(backups + "/Qarn2027Lan.Mdb");
  host.queueMsgBoxAnswer(ui::vbCancel);
  form->cmdBackUp.click();

  ASSERT_FALSE(host.messages().empty());
  const auto& said = host.messages()[0];
  EXPECT_EQ(said.title, "Chosen Media Faulty!");
  for (const std::string& f : backupFiles(backups))
    EXPECT_NE(said.text.find(f + ": it lies on a read-only medium or file system.\r\n"), std::string::npos)
        << f << "\n" << said.text;
  EXPECT_TRUE(said.text.ends_with(".\r\nGive the account that right there (or ask whoever looks after the computer or "
                                  "the share to), or choose another place."))
      << said.text;
  EXPECT_EQ(bytes(backupFiles(backups)), before);
}

TEST_F(BackupTest, ABackupOnWriteProtectedMediaIsRestored) {
  backUpTo(backups);
  addClients(masters, 2, 11, 21, "BEN");
  const auto backupBytes = bytes(backupFiles(backups));
  {
    testing_support::ReadOnlyFolder media(backups);
    host.clearRecord();
    restoreFrom(backups + "/Qarn2027Lan.Mdb");
    EXPECT_TRUE(testing_support::opensWith(texts(host.messages()).back(), kRestoreCompleted)) << texts(host.messages()).back();
    EXPECT_EQ(contents(masterFiles()), kFirstState);
  }
  EXPECT_EQ(bytes(backupFiles(backups)), backupBytes);
  EXPECT_EQ(namesIn(masters), kMasterNames);
}

// A backup set whose files another program rewrote with their text in UTF-16 (no longer
// the files its manifest notes, so restored as a folder without one, once said so) is
// checked and restored as the same set in UTF-8: the masters put in place store their
// text in UTF-8, as every file this program writes, and hold what the set holds.
TEST_F(BackupTest, ABackupSetInUtf16IsRestoredInUtf8) {
  backUpTo(backups);
  addClients(masters, 2, 11, 21, "BEN");
  auto textEncoding = [this](const std::string& path) {
    const std::string header = bytes({path}).at(0).substr(56, 4);
    return header.size() == 4 ? static_cast<int>(header[3]) : -1;  // 1 UTF-8, 2 and 3 UTF-16
  };
  for (const std::string& f : backupFiles(backups)) {
    testing_support::copyInUtf16(f, f + ".in UTF-16");
    fs::rename(f + ".in UTF-16", f);
    ASSERT_EQ(textEncoding(f), 2);
  }
  fs::remove(backups + "/" + kManifestName);
  const auto backupBytes = bytes(backupFiles(backups));
  host.clearRecord();
  restoreWithoutManifestFrom(backups + "/Qarn2027Lan.Mdb");
  EXPECT_TRUE(testing_support::opensWith(texts(host.messages()).back(), kRestoreCompleted)) << texts(host.messages()).back();
  EXPECT_EQ(contents(masterFiles()), kFirstState);
  for (const std::string& f : masterFiles()) EXPECT_EQ(textEncoding(f), 1) << f;
  EXPECT_EQ(bytes(backupFiles(backups)), backupBytes);
  EXPECT_EQ(namesIn(masters), kMasterNames);
  EXPECT_EQ(hiddenIn(masters), std::set<std::string>{});
}

// A backup set whose personal master holds a table of another program, an index of it
// ordered by a collation this program does not know, is refused in the program's own
// words, naming the file and the collation, and the same set in UTF-16 alike; nothing is
// put in place.
TEST_F(BackupTest, ASetWithACollationOfAnotherProgramIsRefusedNamingItAsItsTwinInUtf16) {
  backUpTo(backups);
  addClients(masters, 2, 11, 21, "BEN");
  const auto before = bytes(masterFiles());
  fs::remove(backups + "/" + kManifestName);
  plainSql(backups + "/Qarn2027Lan.Mdb",
           "CREATE TABLE Sorted (Client DOUBLE, Name TEXT); INSERT INTO Sorted VALUES (1, 'b'), (2, 'A');"
           "CREATE INDEX SortedByName ON Sorted (Name); PRAGMA writable_schema = ON;"
           "UPDATE sqlite_master SET sql = 'CREATE TABLE Sorted (Client DOUBLE, Name TEXT COLLATE Deutsch)'"
           " WHERE name = 'Sorted'");
  const std::string set16 = dir.file("set in UTF-16");
  fs::create_directory(set16);
  for (const std::string& f : backupFiles(backups)) testing_support::copyInUtf16(f, set16 + "/" + fs::path(f).filename().string());
  std::vector<std::string> said;
  for (const std::string& set : {backups, set16}) {
    SCOPED_TRACE(set);
    const auto setBytes = bytes(backupFiles(set));
    host.clearRecord();
    restoreWithoutManifestFrom(set + "/Qarn2027Lan.Mdb");
    ASSERT_FALSE(host.messages().empty());
    // The line names the set's file: the same words for both sets but the folder.
    std::string text = host.messages().back().text;
    for (std::size_t at; (at = text.find(set)) != std::string::npos;) text.replace(at, set.size(), "<set>");
    said.push_back(text);
    EXPECT_TRUE(said.back().starts_with(std::string(kRestoreBadSources) + "\r\nQarn2027Lan.Mdb: ")) << said.back();
    EXPECT_NE(said.back().find("orders a field by a collation \"Deutsch\" that this program does not know"), std::string::npos)
        << said.back();
    EXPECT_EQ(said.back().find("collation sequence"), std::string::npos) << said.back();
    // Named as the backup's file, not as its discarded copy.
    EXPECT_NE(said.back().find("'<set>/Qarn2027Lan.Mdb' orders"), std::string::npos) << said.back();
    EXPECT_TRUE(said.back().ends_with(kRestoreNothingChanged)) << said.back();
    EXPECT_EQ(bytes(masterFiles()), before);
    EXPECT_EQ(bytes(backupFiles(set)), setBytes);
    EXPECT_EQ(namesIn(masters), kMasterNames);
    EXPECT_EQ(hiddenIn(masters), std::set<std::string>{});
  }
  EXPECT_EQ(said[1], said[0]);
}

// The system database this installation uses may lie elsewhere than the masters: the four
// databases in use are then no set one folder holds, and neither a backup nor a restore
// runs, naming the one apart; nothing is copied or changed.
TEST_F(BackupTest, DatabasesInUseInTwoFoldersAreNeitherBackedUpNorRestored) {
  backUpTo(backups);
  const std::string elsewhere = dir.file("system folder");
  fs::create_directory(elsewhere);
  form->paths.system = elsewhere + "/SysAdmin2027.mdb";
  fs::copy_file(system(), form->paths.system);
  const auto before = bytes(masterFiles());
  const auto backupBefore = bytes(backupFiles(backups));
  host.queueSaveFile(backups + "/Qarn2027Lan.Mdb");
  form->cmdBackUp.click();
  restoreFrom(backups + "/Qarn2027Lan.Mdb");
  EXPECT_EQ(texts(host.messages()),
            (std::vector<std::string>{lines({kSetNotInOneFolder, form->paths.system, kSetNotInOneFolderLast, kBackupLeftAsItWas}),
                                      kRestoreWarning,
                                      lines({kSetNotInOneFolder, form->paths.system, kSetNotInOneFolderLast,
                                             kRestoreNothingChanged})}));
  EXPECT_EQ(copier->calls, 0) << "nothing copied";
  EXPECT_EQ(bytes(masterFiles()), before);
  EXPECT_EQ(bytes(backupFiles(backups)), backupBefore);
}

// ---------------------------------------------------------------- moving the copies into place

// Makes the file at path immutable ("+i") or not ("-i"); false where the file system has
// no immutable files.
bool chattr(const std::string& path, const char* flag) {
  return std::system(("chattr " + std::string(flag) + " " + shellQuoted(path) + " 2>/dev/null").c_str()) == 0;
}

// Takes the immutable mark off the files it names when it goes.
struct Unlock {
  std::vector<std::string> paths;
  ~Unlock() {
    for (const std::string& p : paths) chattr(p, "-i");
  }
};

// A target that cannot be replaced (made immutable) stops the move; the targets replaced
// before it get their former files back.
TEST_F(BackupTest, AFailedMoveIntoPlacePutsBackTheFilesAlreadyReplaced) {
  backUpTo(backups);
  addClients(masters, 2, 11, 21, "BEN");
  const auto before = bytes(masterFiles());
  if (!chattr(company(), "+i")) GTEST_SKIP() << "the file system has no immutable files";
  Unlock unlock{{company()}};

  StagedCopies staged(RestoreCopies(backups + "/Qarn2027Lan.Mdb", form->paths), *copier);
  ASSERT_TRUE(staged.copyAll().complete());
  common::CopyOutcome placed = staged.commit();
  EXPECT_EQ(placed.name, "QarnCompany2027Lan.Mdb");
  EXPECT_EQ(placed.result.number, common::fileerr::PermissionDenied);
  EXPECT_TRUE(staged.undone());
  EXPECT_EQ(bytes(masterFiles()), before);
  EXPECT_EQ(namesIn(masters), kMasterNames);
}

// A staged copy is put in place only while it is the file the copy wrote (whose digest was
// taken as it was written): one put under its name since, or given a second name, is not.
TEST_F(BackupTest, AStagedCopyReplacedOrLinkedSinceItWasWrittenIsNotPutInPlace) {
  backUpTo(backups);
  addClients(masters, 2, 11, 21, "BEN");
  const auto before = bytes(masterFiles());
  const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> changes = {
      {"another file under its name",
       [&](const std::string& path) {
         const std::string other = path + ".other";
         fs::copy_file(path, other);
         fs::rename(other, path);
       }},
      {"a second name", [&](const std::string& path) { fs::create_hard_link(path, dir.file("second name")); }},
  };
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    fs::remove(dir.file("second name"));
    StagedCopies staged(RestoreCopies(backups + "/Qarn2027Lan.Mdb", form->paths), *copier);
    ASSERT_TRUE(staged.copyAll().complete());
    change(staged.staged(1));
    const common::CopyOutcome placed = staged.commit();
    EXPECT_EQ(placed.name, "QarnTrust2027Lan.Mdb");
    EXPECT_EQ(placed.result.number, common::fileerr::PathFileAccess);
    EXPECT_EQ(bytes(masterFiles()), before);
    EXPECT_EQ(namesIn(masters), kMasterNames);
  }
}

// When a replaced target cannot be given its former file back either, the restore does not
// say that nothing changed: the swap stays recorded, and the next start undoes it.
TEST_F(BackupTest, AMoveThatCannotBeUndoneIsLeftToTheNextStart) {
  backUpTo(backups);
  addClients(masters, 2, 11, 21, "BEN");
  const auto before = bytes(masterFiles());
  if (!chattr(company(), "+i")) GTEST_SKIP() << "the file system has no immutable files";
  Unlock unlock{{company(), personal()}};
  setSwapCheckpoint([&](const std::string& step) {
    if (step == "placed 0") chattr(personal(), "+i");
  });
  restoreFrom(backups + "/Qarn2027Lan.Mdb");
  setSwapCheckpoint({});

  ASSERT_EQ(host.messages().size(), 2u);
  EXPECT_EQ(host.messages()[1].text,
            lines({kRestoreFailed, "QarnCompany2027Lan.Mdb: permission denied, or the file is in use (70)",
                   kSwapLeftForNextStart}));
  chattr(personal(), "-i");
  chattr(company(), "-i");
  host.clearRecord();
  TidyMastersFolder(*form);
  ASSERT_EQ(host.messages().size(), 1u);
  EXPECT_EQ(host.messages()[0].text, lines({kSwapInterrupted, masters, kSwapUndone}));
  EXPECT_EQ(bytes(masterFiles()), before);
  EXPECT_EQ(namesIn(masters), kMasterNames);
}


// ---------------------------------------------------------------- only a set the restore takes

// A backup writes only a set its own restore takes. Databases in use that the restore would
// refuse (located and never started on by the program: no version row; a trigger of another
// program; a user name that breaks its field's rule, or a Null where a value is required,
// which only a whole read finds) are
// refused by name and reason, the backup folder keeping the backup it held; that backup is
// then restored. The same set copied into a folder as it is, without a manifest, is refused
// by the restore for the same reason, and no note of damage is left beside a file only read.
TEST_F(BackupTest, ABackupWritesOnlyASetItsRestoreTakes) {
  struct Case {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> refused;  // parts of the lines naming a file and why
    bool readWhole = false;            // found only once the copies are read whole
    std::vector<std::string> restoreRefused = {};  // the restore's lines, where they differ
  };
  const std::string longName(1 << 20, 'x');
  const std::vector<Case> cases = {
      {"databases located and never started on",
       [&] {
         plainSql(personal(), "DELETE FROM DefInvOpt");
         plainSql(system(), "DELETE FROM DefInvOpt");
       },
       {"\r\nQarn2027Lan.Mdb: its settings table DefInvOpt has no version row: the program has not been started on "
        "it yet, and its next start brings it up to date",
        "\r\nSysAdmin2027.Mdb: its settings table DefInvOpt has no version row"},
       false,
       // A set refused by the restore is never started on: no promise of its next start.
       {"\r\nQarn2027Lan.Mdb: its settings table DefInvOpt has no version row\r\n",
        "\r\nSysAdmin2027.Mdb: its settings table DefInvOpt has no version row\r\n"}},
      {"a trust master holding a trigger of another program",
       [&] {
         plainSql(trust(), "CREATE TRIGGER Stamp AFTER INSERT ON TRUSTDetails BEGIN SELECT 1; END");
       },
       {"\r\nQarnTrust2027Lan.Mdb: holds a trigger (Stamp) that this program does not make; such a file is not "
        "restored"}},
      {"a user name that breaks its field's rule",
       [&] {
         plainSql(system(), "PRAGMA ignore_check_constraints = ON; UPDATE UserNames SET UserName = '" + longName +
                                "' WHERE UserName = 'ANNE'");
       },
       {"\r\nSysAdmin2027.Mdb: its field UserNames.UserName holds, in row ",
        ", the text \"xxxxxxxxxxxxxxxxxxxx…\" (1048576 characters), which breaks the field's own rule "
        "(length(\"UserName\") <= 50): a value this program never writes"},
       true},
      {"a Null in a field that requires a value",
       [&] {
         replaceInStatement(personal(), "InvestInterest", "\"ExclCOPSplit\" DOUBLE NOT NULL", "\"ExclCOPSplit\" DOUBLE");
         plainSql(personal(), "INSERT INTO InvestInterest (DCLNO, ExclCOPSplit) VALUES (1, NULL)");
         replaceInStatement(personal(), "InvestInterest", "\"ExclCOPSplit\" DOUBLE", "\"ExclCOPSplit\" DOUBLE NOT NULL");
       },
       {"\r\nQarn2027Lan.Mdb: its field InvestInterest.ExclCOPSplit holds, in row 1, no value, which breaks the field's "
        "own rule (a value is required): a value this program never writes\r\n"},
       true},
  };
  const std::string asItWas = dir.file("as it was");
  for (const std::string& f : masterFiles()) fs::copy_file(f, asItWas + "-" + fs::path(f).filename().string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& f : masterFiles()) fs::copy_file(asItWas + "-" + fs::path(f).filename().string(), f,
                                                             fs::copy_options::overwrite_existing);
    fs::remove_all(backups);
    fs::create_directory(backups);
    backUpTo(backups);
    const auto backupBytes = bytes(backupFiles(backups));
    c.change();
    const auto changed = bytes(masterFiles());

    host.queueSaveFile(backups + "/Qarn2027Lan.Mdb");
    form->cmdBackUp.click();
    ASSERT_EQ(host.messages().size(), 1u);
    const std::string& said = host.messages()[0].text;
    EXPECT_TRUE(said.starts_with(std::string(kBackupBadSources) + "\r\n")) << said;
    for (const std::string& line : c.refused) EXPECT_NE(said.find(line), std::string::npos) << said;
    EXPECT_TRUE(said.ends_with(std::string("\r\n") + kBackupLeftAsItWas)) << said;
    EXPECT_EQ(said.find("backed up into"), std::string::npos) << said;
    EXPECT_EQ(bytes(backupFiles(backups)), backupBytes);
    EXPECT_EQ(namesIn(backups), kBackupNames);
    EXPECT_EQ(hiddenIn(backups), std::set<std::string>{kManifestName}) << "no copy is left beside the backup";
    EXPECT_EQ(bytes(masterFiles()), changed);
    for (const std::string& f : masterFiles()) EXPECT_FALSE(fs::exists(f + ".damaged")) << f;

    // The set as the databases are now, copied as it is: the restore refuses it alike.
    const std::string asTheyAre = dir.file("as they are");
    fs::remove_all(asTheyAre);
    fs::create_directory(asTheyAre);
    for (const std::string& f : masterFiles()) fs::copy_file(f, asTheyAre + "/" + fs::path(f).filename().string());
    host.clearRecord();
    if (c.readWhole) restoreWithoutManifestFrom(asTheyAre + "/Qarn2027Lan.mdb");
    else restoreFrom(asTheyAre + "/Qarn2027Lan.mdb");  // refused before the question a set without a manifest asks
    ASSERT_FALSE(host.messages().empty());
    const std::string& refused = host.messages().back().text;
    EXPECT_TRUE(refused.starts_with(std::string(kRestoreBadSources) + "\r\n")) << refused;
    for (const std::string& line : c.restoreRefused.empty() ? c.refused : c.restoreRefused)
      EXPECT_NE(refused.find(line), std::string::npos) << refused;
    EXPECT_EQ(bytes(masterFiles()), changed);
    for (const auto& e : fs::directory_iterator(asTheyAre)) EXPECT_NE(e.path().extension(), ".damaged") << e.path();

    // The backup the folder kept is restored.
    host.clearRecord();
    restoreFrom(backups + "/Qarn2027Lan.Mdb");
    EXPECT_TRUE(testing_support::opensWith(host.messages().back().text, kRestoreCompleted)) << host.messages().back().text;
    EXPECT_EQ(contents(masterFiles()), kFirstState);
    host.clearRecord();
  }
  EXPECT_TRUE(host.unexpected().empty());
}

// Databases another program keeps in the engine's write-ahead-log mode, with committed rows
// still only in their logs (as a workstation that stopped leaves them), are backed up as
// files the restore takes: each copy in the rollback journal, holding every committed row;
// the databases in use are left as they were, their mode and logs too. That set is then
// restored over later work.
TEST_F(BackupTest, DatabasesInTheLogModeAreBackedUpInTheRollbackJournalWithEveryCommittedRow) {
  const std::vector<std::string> rows = {"INSERT INTO Qarn2027 (DCLNO) VALUES (2)",
                                         "INSERT INTO TRUSTDetails (TDCLNO) VALUES (11)",
                                         "INSERT INTO CompanyDetails (CDCLNO) VALUES (21)",
                                         "INSERT INTO UserNames (UserName, LoggedOn) VALUES ('BEN', 0)"};
  // The header's bytes 18 and 19: 1 for the rollback journal, 2 for the log.
  const auto mode = [](const std::string& path) {
    const std::string header = testing_support::FileBytes(path).substr(0, 20);
    return header.size() == 20 && header[18] == header[19] ? static_cast<int>(header[18]) : -1;
  };
  std::vector<std::string> logs;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string m = masterFiles()[i];
    ASSERT_TRUE(testing_support::DieMidTransaction(
        m, "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; " + rows[i] + "; BEGIN; SELECT 1"));
    ASSERT_EQ(mode(m), 2) << m;
    logs.push_back(m + "-wal");
  }
  const auto before = bytes(masterFiles()), logsBefore = bytes(logs);

  host.queueSaveFile(backups + "/Qarn2027Lan.Mdb");
  form->cmdBackUp.click();
  EXPECT_EQ(texts(host.messages()),
            std::vector<std::string>{lines({kBackupCompleted, "4 databases were backed up into " + backups + "."})});
  EXPECT_EQ(bytes(masterFiles()), before) << "the databases in use are only read";
  EXPECT_EQ(bytes(logs), logsBefore) << "their logs are only read";
  for (const std::string& f : backupFiles(backups)) EXPECT_EQ(mode(f), 1) << f;
  EXPECT_EQ(namesIn(backups), kBackupNames) << "no log beside the copies";
  EXPECT_EQ(hiddenIn(backups), std::set<std::string>{kManifestName});
  const Contents both = {"personal 1,2", "trust 10,11", "company 20,21", "users ANNE,BEN"};
  EXPECT_EQ(contents(backupFiles(backups)), both);

  addClients(masters, 3, 12, 22, "CAL");
  host.clearRecord();
  restoreFrom(backups + "/Qarn2027Lan.Mdb");
  ASSERT_FALSE(host.messages().empty());
  EXPECT_TRUE(testing_support::opensWith(host.messages().back().text, kRestoreCompleted)) << host.messages().back().text;
  EXPECT_EQ(contents(masterFiles()), both);
  for (const std::string& m : masterFiles()) EXPECT_EQ(mode(m), 1) << m;
  EXPECT_TRUE(host.unexpected().empty());
}

// A backup whose set is in place but whose record cannot be removed (every removal of it
// fails from then on) is not said to be completed: the message names the record and says
// that the next backup into the folder sees to it, which that backup does and says.
TEST_F(BackupTest, ABackupWhoseRecordStaysIsNotCompletedAndTheNextBackupFinishesIt) {
  backUpTo(backups);
  addClients(masters, 2, 11, 21, "BEN");
  const std::string record = backups + "/" + kSwapRecordName;
  Unlock unlock{{record}};
  bool immutable = false;
  setSwapCheckpoint([&](const std::string& step) {
    if (step == "formers removed") immutable = chattr(record, "+i");
  });
  host.queueSaveFile(backups + "/Qarn2027Lan.Mdb");
  form->cmdBackUp.click();
  setSwapCheckpoint({});
  if (!immutable) GTEST_SKIP() << "the file system has no immutable files";

  ASSERT_EQ(host.messages().size(), 1u);
  EXPECT_EQ(host.messages()[0].text,
            lines({kBackupFailed, kBackupLeftovers, common::PathForMessage(record), kBackupLeftoversLast}));
  EXPECT_TRUE(fs::exists(record));
  EXPECT_EQ(contents(backupFiles(backups)), contents(masterFiles()));

  chattr(record, "-i");
  host.clearRecord();
  host.queueSaveFile(backups + "/Qarn2027Lan.Mdb");
  form->cmdBackUp.click();
  ASSERT_EQ(host.messages().size(), 2u);
  EXPECT_EQ(host.messages()[0].text, lines({kSwapInterrupted, common::PathForMessage(backups), kSwapFinished}));
  EXPECT_TRUE(testing_support::opensWith(host.messages()[1].text, kBackupCompleted)) << host.messages()[1].text;
  EXPECT_FALSE(fs::exists(record));
  EXPECT_EQ(namesIn(backups), kBackupNames);
}

}  // namespace
}  // namespace backup_testing
