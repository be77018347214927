// Records of a swap that this program did not write, planted in the masters' folder or a
// backup folder: the next start and the next backup act on none of them, touch no file,
// and name the record and what is wrong with it.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "backup/set_swap.h"
#include "backup_testing.h"
#include "common/file_copy.h"
#include "dao/own_names.h"
#include "support/accounts.h"
#include "support/in_child.h"
#include "support/read_only_folder.h"

namespace backup_testing {
namespace {

using namespace backup;

// One entry of a record as the program writes it: names in the folder, the digest of the
// copy and that of the former file.
struct RecordEntry {
  std::string target, staged, former, digest, formerDigest;
};

// The head of the records the program writes, and of those its version before wrote (with
// SHA-256 digests).
constexpr const char* kHead = "SysAdmin set swap 3";
constexpr const char* kSha256Head = "SysAdmin set swap 2";

std::string recordText(const std::vector<RecordEntry>& entries, const std::string& head = kHead) {
  std::string text = head + "\n" + std::to_string(entries.size()) + "\n";
  for (const RecordEntry& e : entries)
    text += e.target + "\n" + e.staged + "\n" + e.former + "\n" + e.digest + "\n" + e.formerDigest + "\n";
  return text + "end\n";
}

std::string digestOf(const std::string& path, common::DigestKind kind = common::DigestKind::Parts) {
  return common::FileDigest(path, nullptr, kind);
}

// The marks of a swap's copies and of the former files it keeps.
const std::string kNewMark = dao::ownMark(dao::OwnForm::SwapCopy);
const std::string kOldMark = dao::ownMark(dao::OwnForm::SwapFormer);

class PlantedRecordTest : public BackupTest {
 protected:
  // A record that would be the program's own: each of the four names of the folder's set,
  // a copy of its file under a name the program makes, and a former name not there.
  std::vector<RecordEntry> ownRecord(const std::string& folder, const std::vector<std::string>& targets,
                                     common::DigestKind kind = common::DigestKind::Parts) {
    std::vector<RecordEntry> entries;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      const std::string target = fs::path(targets[i]).filename().string();
      const std::string staged = "." + target + kNewMark + "s0000" + std::to_string(i);
      fs::copy_file(targets[i], folder + "/" + staged, fs::copy_options::overwrite_existing);
      entries.push_back({target, staged, "." + target + kOldMark + "f0000" + std::to_string(i),
                         digestOf(folder + "/" + staged, kind), digestOf(targets[i], kind)});
    }
    return entries;
  }

  void writeRecord(const std::string& folder, const std::string& text) {
    std::ofstream(folder + "/" + kSwapRecordName, std::ios::binary) << text;
  }

  // Every file of the folder: its name and its bytes.
  std::map<std::string, std::string> filesIn(const std::string& folder) const {
    std::map<std::string, std::string> files;
    for (const std::string& name : namesIn(folder)) {
      const std::string path = folder + "/" + name;
      struct stat sb;
      if (::lstat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_size > (1 << 24))
        files[name] = "(not read)";
      else
        files[name] = bytes({path})[0];
    }
    return files;
  }

  // Whether the message refuses the record in the masters' folder for `why`, ending with
  // what to do.
  void expectRefused(const std::string& said, const std::string& folder, const std::string& why) const {
    const std::string opening = lines({kSwapInterrupted, folder, kSwapRefused, folder + "/" + kSwapRecordName + ": " + why});
    EXPECT_TRUE(said.starts_with(opening + "\r\n")) << said;
    EXPECT_TRUE(said.ends_with(std::string("\r\n") + kSwapRefusedMastersLast)) << said;
  }
};

// How a record is crafted: from the program's own record of the folder, what changes.
struct Crafted {
  std::string what;
  std::function<void(const std::string& folder, std::vector<RecordEntry>& record)> craft;
  std::string why;  // the end of the message's last line; {} for the record of the program's own
  std::string text = {};  // the record's text in place of the entries, when set
};

TEST_F(PlantedRecordTest, ARecordTheProgramDidNotWriteIsLeftAsItIsAndNamed) {
  const std::string outside = dir.file("outside.mdb");
  fs::copy_file(trust(), outside);
  const auto trustIn = [](const std::string& folder) { return backup::FileIn(folder, "QarnTrust2027Lan.Mdb"); };
  const std::vector<Crafted> cases = {
      {"a master as a former file",
       [&](const std::string& folder, auto& r) { r[0].former = fs::path(trustIn(folder)).filename().string(); },
       "it names QarnTrust2027Lan.Mdb as the former file this program kept beside %0, which it is not"},
      {"a master as a copy",
       [&](const std::string& folder, auto& r) { r[0].staged = fs::path(trustIn(folder)).filename().string(); },
       "it names QarnTrust2027Lan.Mdb as the copy this program made beside %0, which it is not"},
      {"a former file under the name of a copy",
       [&](const std::string&, auto& r) { r[0].former = "." + r[0].target + kNewMark + "f00000"; },
       "it names ." + std::string("%0") + kNewMark + "f00000 as the former file this program kept beside %0, which it is not"},
      {"a copy under the name of a repair's file",
       [&](const std::string& folder, auto& r) {
         const std::string repairs = "." + r[0].target + common::kOwnNameMark + "s00000";
         fs::rename(folder + "/" + r[0].staged, folder + "/" + repairs);
         r[0].staged = repairs;
       },
       "it names ." + std::string("%0") + common::kOwnNameMark + "s00000 as the copy this program made beside %0, which it is not"},
      {"a swap of two masters", [](const std::string&, auto& r) { std::swap(r[0].target, r[1].target); },
       "it names QarnTrust2027Lan.Mdb where the set has %0"},
      {"a copy that is a link to a file outside",
       [&](const std::string& folder, auto& r) {
         fs::remove(folder + "/" + r[0].staged);
         fs::create_symlink(outside, folder + "/" + r[0].staged);
       },
       "%s is a link, not a file"},
      {"a name holding a NUL",
       [](const std::string&, auto& r) { r[0].former = r[0].former + std::string(1, '\0') + "/../../outside.mdb"; },
       "it names a file outside the folder, or a name with a control character"},
      {"a copy of another account",
       [](const std::string& folder, auto& r) { ASSERT_EQ(::chown((folder + "/" + r[0].staged).c_str(), 65534, 65534), 0); },
       "%s belongs to another account"},
      {"a copy of another kind",
       [&](const std::string& folder, auto& r) {
         fs::copy_file(trustIn(folder), folder + "/" + r[0].staged, fs::copy_options::overwrite_existing);
         r[0].digest = digestOf(folder + "/" + r[0].staged);
       },
       "the copy %s it would put in place as %0 is unfit: not a personal master database of Qarnel 2027"},
      {"a record that is a named pipe",
       [](const std::string& folder, auto&) {
         fs::remove(folder + "/" + kSwapRecordName);
         ASSERT_EQ(::mkfifo((folder + "/" + kSwapRecordName).c_str(), 0644), 0);
       },
       "it is a named pipe, not a file"},
      {"a record that is a link to /dev/zero",
       [](const std::string& folder, auto&) {
         fs::remove(folder + "/" + kSwapRecordName);
         fs::create_symlink("/dev/zero", folder + "/" + kSwapRecordName);
       },
       "it is a link, not a file"},
      {"a huge sparse record",
       [](const std::string& folder, auto&) { fs::resize_file(folder + "/" + kSwapRecordName, 1ull << 30); },
       "it is larger than 4 KB, more than such a file holds"},
      {"a record of another account",
       [](const std::string& folder, auto&) {
         ASSERT_EQ(::chown((folder + "/" + kSwapRecordName).c_str(), 65534, 65534), 0);
       },
       "it belongs to another account"},
  };
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another account needs root";

  auto run = [&](const std::string& folder, const std::vector<std::string>& targets, const std::function<void()>& start) {
    const std::string saved = dir.file("saved");
    fs::remove_all(saved);
    fs::copy(folder, saved);
    for (const Crafted& c : cases) {
      SCOPED_TRACE(c.what + " in " + folder);
      fs::remove_all(folder);
      fs::copy(saved, folder);
      std::vector<RecordEntry> record = ownRecord(folder, targets);
      const std::vector<RecordEntry> own = record;
      writeRecord(folder, recordText(record));
      c.craft(folder, record);
      if (c.what.find("record") == std::string::npos) writeRecord(folder, recordText(record));
      const auto before = filesIn(folder);

      host.clearRecord();
      copier->calls = 0;
      start();
      std::string why = c.why;
      for (auto at = why.find("%0"); at != std::string::npos; at = why.find("%0")) why.replace(at, 2, own[0].target);
      for (auto at = why.find("%s"); at != std::string::npos; at = why.find("%s")) why.replace(at, 2, own[0].staged);
      ASSERT_FALSE(host.messages().empty());
      // The reason's prefix, then what to do.
      const std::string expected = lines({kSwapInterrupted, folder, kSwapRefused, folder + "/" + kSwapRecordName + ": " + why});
      EXPECT_EQ(host.messages()[0].text.substr(0, expected.size()), expected);
      EXPECT_TRUE(host.messages()[0].text.ends_with(std::string("\r\n") +
                                                    (folder == masters ? kSwapRefusedMastersLast : kSwapRefusedBackupLast)))
          << host.messages()[0].text;
      EXPECT_EQ(host.messages()[0].style, ui::vbCritical);
      EXPECT_EQ(filesIn(folder), before) << "every file, master or not, as it was";
      EXPECT_EQ(copier->calls, 0) << "nothing is copied into a folder whose record was refused";
    }
    fs::remove_all(folder);
    fs::copy(saved, folder);
  };

  // The next start in the masters' folder.
  run(masters, masterFiles(), [&] { TidyMastersFolder(*form); });
  // The next backup into a backup folder.
  backUpTo(backups);
  run(backups, backupFiles(backups), [&] {
    host.queueSaveFile(backups + "/Qarn2027Lan.Mdb");
    form->cmdBackUp.click();
  });
}

// The record of the program's own, as the table above crafts the others from it, is
// finished: the cases above are refused for their fault alone. So is one the version
// before wrote, with its SHA-256 digests; digests of one kind under the other's head match
// no copy, and nothing is put in place on them.
TEST_F(PlantedRecordTest, TheProgramsOwnRecordIsFinished) {
  struct Case {
    const char* what;
    const char* head;
    common::DigestKind kind;
    bool finished;
  };
  const Case cases[] = {
      {"this version's record", kHead, common::DigestKind::Parts, true},
      {"the version before's record", kSha256Head, common::DigestKind::Sha256, true},
      {"this version's digests under the old head", kSha256Head, common::DigestKind::Parts, false},
      {"SHA-256 digests under this version's head", kHead, common::DigestKind::Sha256, false},
  };
  addClients(masters, 2, 11, 21, "BEN");
  const Contents state = contents(masterFiles());
  const std::string saved = dir.file("saved");
  fs::copy(masters, saved);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(masters);
    fs::copy(saved, masters);
    // The copies beside the masters hold the second state; the masters go back to the first.
    const std::vector<RecordEntry> record = ownRecord(masters, masterFiles(), c.kind);
    const std::vector<std::pair<std::string, std::string>> undo = {
        {personal(), "DELETE FROM Qarn2027 WHERE DCLNO = 2"},
        {trust(), "DELETE FROM TRUSTDetails WHERE TDCLNO = 11"},
        {company(), "DELETE FROM CompanyDetails WHERE CDCLNO = 21"},
        {system(), "DELETE FROM UserNames WHERE UserName = 'BEN'"}};
    for (const auto& [file, sql] : undo) {
      dao::Database db =
          dao::Workspace::defaultWorkspace().openDatabase(file, {dao::OpenMode::Shared, common::passwordConnect()});
      db.execute(sql);
      db.close();
    }
    dao::Workspace::defaultWorkspace().close();
    const Contents first = contents(masterFiles());
    ASSERT_NE(first, state);
    writeRecord(masters, recordText(record, c.head));
    host.clearRecord();
    TidyMastersFolder(*form);
    ASSERT_FALSE(host.messages().empty());
    if (c.finished) {
      ASSERT_EQ(host.messages().size(), 1u);
      EXPECT_EQ(host.messages()[0].text, lines({kSwapInterrupted, masters, kSwapFinished}));
      EXPECT_EQ(namesIn(masters), kMasterNames);
    }
    EXPECT_EQ(contents(masterFiles()), c.finished ? state : first);
    dao::Workspace::defaultWorkspace().close();
  }
}

// A restore from write-protected media whose folder holds a record reads nothing of it:
// the stopped backup cannot be put right there, and the restore refuses, naming the record.
TEST_F(PlantedRecordTest, ARestoreFromWriteProtectedMediaWithAForeignRecordIsRefused) {
  backUpTo(backups);
  addClients(masters, 2, 11, 21, "BEN");
  const auto before = bytes(masterFiles());
  std::vector<RecordEntry> record = ownRecord(backups, backupFiles(backups));
  record[0].former = "QarnTrust2027Lan.Mdb";
  writeRecord(backups, recordText(record));
  testing_support::ReadOnlyFolder media(backups);
  if (!media.mounted() && ::geteuid() == 0) GTEST_SKIP() << "no read-only mount can be made here, and root writes anyway";
  restoreFrom(backups + "/Qarn2027Lan.Mdb");
  ASSERT_EQ(host.messages().size(), 2u);
  EXPECT_EQ(host.messages()[1].text,
            lines({kRestoreUnfinishedBackup, backups + "/" + kSwapRecordName, kRestoreUnfinishedBackupLast,
                   kRestoreNothingChanged}));
  EXPECT_EQ(copier->calls, 0);
  EXPECT_EQ(bytes(masterFiles()), before);
}

// A shared folder where each account may remove only its own files: another account's
// record would have the administrator's next start replace the masters, which that
// account could not remove itself.
TEST_F(PlantedRecordTest, AnotherAccountsRecordInAStickyFolderIsRefused) {
  std::string whyNot;
  auto accounts = testing_support::twoOtherAccounts(whyNot);
  if (!accounts) GTEST_SKIP() << whyNot;
  const testing_support::Account other = accounts->first;
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(masters.c_str(), 01777);
  const auto before = bytes(masterFiles());
  const std::string outside = dir.file("planted.mdb");
  fs::copy_file(trust(), outside);
  ::chmod(outside.c_str(), 0644);

  // The other account plants, under names the program makes, a copy of the trust master
  // as the personal master's copy, and a record that puts it in place.
  std::optional<int> planted = testing_support::RunInChild([&] {
    if (!testing_support::switchTo(other)) return 2;
    if (::unlink(personal().c_str()) == 0) return 3;  // the folder keeps it from removing a master itself
    std::vector<RecordEntry> record;
    for (const std::string& f : masterFiles()) {
      const std::string target = fs::path(f).filename().string();
      const std::string staged = "." + target + kNewMark + "p00000";
      std::ifstream in(f == personal() ? outside : f, std::ios::binary);
      std::ofstream(masters + "/" + staged, std::ios::binary) << in.rdbuf();
      record.push_back({target, staged, "." + target + kOldMark + "q00000", digestOf(masters + "/" + staged),
                        digestOf(f)});
    }
    std::ofstream(masters + "/" + kSwapRecordName) << recordText(record);
    return 0;
  });
  ASSERT_EQ(planted, 0);

  host.clearRecord();
  TidyMastersFolder(*form);
  ASSERT_EQ(host.messages().size(), 1u);
  expectRefused(host.messages()[0].text, masters, "it belongs to another account");
  EXPECT_EQ(bytes(masterFiles()), before);
  EXPECT_TRUE(fs::exists(masters + "/" + kSwapRecordName)) << "the record is left where it is";

  // Nor does a record of this account's own replace a master of the other account in a
  // sticky folder of a third.
  ASSERT_EQ(::chown(masters.c_str(), accounts->second.uid, accounts->second.gid), 0);
  ASSERT_EQ(::chmod(masters.c_str(), 01777), 0);
  for (const std::string& f : masterFiles()) fs::remove(masters + "/." + fs::path(f).filename().string() + kNewMark + "p00000");
  ASSERT_EQ(::chown(personal().c_str(), other.uid, other.gid), 0);
  fs::remove(masters + "/" + kSwapRecordName);
  writeRecord(masters, recordText(ownRecord(masters, masterFiles())));
  host.clearRecord();
  TidyMastersFolder(*form);
  ASSERT_EQ(host.messages().size(), 1u);
  expectRefused(host.messages()[0].text, masters,
                "the folder lets each account remove only its own files, and Qarn2027Lan.mdb belongs to another account");
  EXPECT_EQ(bytes(masterFiles()), before);
}

}  // namespace
}  // namespace backup_testing
