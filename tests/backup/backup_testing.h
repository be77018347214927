// An installation of the four network databases in a folder whose name has blanks and an
// apostrophe, a form on a scripted host with the backup and restore handlers, and a
// copier that copies as the program does but can be told to fail a given copy.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "backup/backup_set.h"
#include "backup/handlers.h"
#include "backup/manifest.h"
#include "backup/texts.h"
#include "builder/builder.h"
#include "common/settings.h"
#include "common/file_copy.h"
#include "common/folder_lock.h"
#include "common/sys_admin_form.h"
#include "dao/dao.h"
#include "support/temp_dir.h"
#include "ui/scripted_host.h"

namespace backup_testing {

namespace fs = std::filesystem;

// Copies as the program does; the copies named in failAt (counted from 1 over the
// copier's life) fail with the number given instead, and write nothing.
class TestCopier : public common::FileCopier {
 public:
  explicit TestCopier(const common::SysAdminForm& form) : form_(form) {}
  common::FileResult copy(const std::string& source, const std::string& target) override {
    ++calls;
    animationPlaying.push_back(form_.Animation2.visible() && form_.Animation2.playing() &&
                               form_.Animation2.z() > form_.Frame11.z());
    targetFolderHeld.push_back(common::FolderLock(fs::path(target).parent_path().string()).state() ==
                               common::FolderLock::State::HeldElsewhere);
    if (duringCopy) duringCopy();
    if (auto it = failAt.find(calls); it != failAt.end()) return common::FileResult::failure(it->second, "scripted");
    return real_.copy(source, target);
  }
  std::function<void()> duringCopy;  // called before each copy
  std::map<int, int> failAt;
  int calls = 0;
  std::vector<bool> animationPlaying;  // per copy: the busy animation in front and playing
  std::vector<bool> targetFolderHeld;  // per copy: the run holds the folder it writes

 private:
  const common::SysAdminForm& form_;
  common::DatabaseCopier real_{common::passwordConnect()};
};

// The names of the four files in a backup folder and in the masters' folder of the tests.
// A backup folder holds its manifest beside them.
inline const std::set<std::string> kBackupNames = {"Qarn2027Lan.Mdb", "QarnTrust2027Lan.Mdb", "QarnCompany2027Lan.Mdb",
                                                   "SysAdmin2027.Mdb", backup::kManifestName};
inline const std::set<std::string> kMasterNames = {"Qarn2027Lan.mdb", "QarnTrust2027Lan.Mdb", "QarnCompany2027Lan.Mdb",
                                                   "SysAdmin2027.mdb"};

// Lines joined as message boxes join them.
inline std::string lines(std::initializer_list<std::string> parts) {
  std::string s;
  for (const std::string& p : parts) s += (s.empty() ? "" : "\r\n") + p;
  return s;
}

// A path as one word of a shell command: in single quotes, each quote in it spelt '\''.
inline std::string shellQuoted(const std::string& path) {
  std::string q = "'";
  for (char c : path) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// What the four databases hold, as comparable lines: the client numbers of the three
// masters and the user names of the system database.
using Contents = std::vector<std::string>;

class BackupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override { dao::Workspace::defaultWorkspace().close(); }

  // The four files of a folder, as the installation names them there.
  std::string personal() const { return masters + "/Qarn2027Lan.mdb"; }
  std::string trust() const { return masters + "/QarnTrust2027Lan.Mdb"; }
  std::string company() const { return masters + "/QarnCompany2027Lan.Mdb"; }
  std::string system() const { return masters + "/SysAdmin2027.mdb"; }
  std::vector<std::string> masterFiles() const { return {personal(), trust(), company(), system()}; }
  std::vector<std::string> backupFiles(const std::string& folder) const;

  // Rows that tell one state of the databases from another.
  void addClients(const std::string& folder, double personalNo, double trustNo, double companyNo,
                  const std::string& user);
  Contents contents(const std::vector<std::string>& files) const;
  // The bytes of each file.
  std::vector<std::string> bytes(const std::vector<std::string>& files) const;
  // The names in a folder, the data layer's lock files left out.
  std::set<std::string> namesIn(const std::string& folder) const;
  // The hidden names in the folder, lock files included: what a run left beside the files.
  std::set<std::string> hiddenIn(const std::string& folder) const;

  // A backup of the installation as it is now into `folder`, made through the handler.
  void backUpTo(const std::string& folder);
  // A backup into `backups`, then, once BEN's clients are added, one into the folder
  // "other backup", whose path it returns.
  std::string backUpTwoStates();
  // Clicks cmdRestore, answers Yes to its warning and chooses `file` in its dialog.
  void restoreFrom(const std::string& file);
  // The same from a folder without a manifest, answering Yes to restoring it all the same.
  void restoreWithoutManifestFrom(const std::string& file);

  testing_support::TempDir dir;
  std::string programFolder;
  std::string masters;
  std::string backups;
  ui::ScriptedHost host;
  std::unique_ptr<common::SysAdminForm> form;
  std::unique_ptr<TestCopier> copier;

 private:
  static testing_support::TempDir* template_;
};

}  // namespace backup_testing
