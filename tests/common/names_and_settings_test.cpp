// The year-bound names, the default database paths and the settings file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/master_paths.h"
#include "common/names.h"
#include "common/settings.h"
#include "common/small_files.h"
#include "dao/dao.h"
#include "support/temp_dir.h"

namespace {

namespace names = common::names;

// Each constant is compared character by character, so a difference only of letter case fails too;
// the suite's names mix ".mdb", ".Mdb" and ".MDB", and "Lan", "LAN".
TEST(Names, AreTheSuitesNamesForThisYearAndLastYear) {
  const std::pair<const char*, const char*> cases[] = {
      {names::SystemFile, "SysAdmin2027.mdb"},
      {names::PersonalMasterFile, "Qarn2027Lan.mdb"},
      {names::TrustMasterFile, "QarnTrust2027Lan.Mdb"},
      {names::CompanyMasterFile, "QarnCompany2027Lan.Mdb"},
      {names::PrevPersonalFile, "Qarn2026LAN.MDB"},
      {names::PrevTrustFile, "QarnTrust2026Lan.Mdb"},
      {names::PrevCompanyFile, "QarnCompany2026Lan.MDB"},
      {names::PrevPathFile, "QN2026Path.Dll"},
      {names::PrevCompanyPathFile, "QN2026CompPath.Dll"},
      {names::StandAlonePersonalFile, "Qarn2027.Mdb"},
      {names::StandAloneCompanyFile, "QarnCompany2027.MDB"},
      {names::PersonalMainTable, "Qarn2027"},
      {names::PersonalContTable, "Qarn2027Cont"},
      {names::PrevPersonalMainTable, "Qarn2026"},
      {names::PrevPersonalContTable, "Qarn2026Cont"},
  };
  for (const auto& [name, expected] : cases) EXPECT_STREQ(name, expected);
}

TEST(MasterPaths, DefaultsAreInTheFolderAndTheOthersFollowThePersonalMaster) {
  // The folder's apostrophe, spaces and ampersand come through unchanged in every joined path, so
  // inFolder neither quotes nor escapes the folder.
  common::MasterPaths p = common::MasterPaths::inFolder("/srv/O'Brien & Co");
  EXPECT_EQ(p.system, "/srv/O'Brien & Co/SysAdmin2027.mdb");
  EXPECT_EQ(p.personal, "/srv/O'Brien & Co/Qarn2027Lan.mdb");
  EXPECT_EQ(p.trust, "/srv/O'Brien & Co/QarnTrust2027Lan.Mdb");
  EXPECT_EQ(p.company, "/srv/O'Brien & Co/QarnCompany2027Lan.Mdb");
  EXPECT_EQ(p.personalStaging, "/srv/O'Brien & Co/TransDB.mdb");
  EXPECT_EQ(p.trustStaging, "/srv/O'Brien & Co/TransTrustDB.mdb");
  EXPECT_EQ(p.companyStaging, "/srv/O'Brien & Co/TransCompanyDB.mdb");

  // The spaces around the path do not reach the results, so the path is trimmed before its folder
  // is taken; only the folder is used, and "Copy of" in the file name has no effect on the names
  // given to trust and company.
  p.personal = "  /net/tax files/Copy of Qarn2027Lan.mdb ";
  EXPECT_TRUE(p.takeTrustAndCompanyBesidePersonal());
  EXPECT_EQ(p.trust, "/net/tax files/QarnTrust2027Lan.Mdb");
  EXPECT_EQ(p.company, "/net/tax files/QarnCompany2027Lan.Mdb");

  // With no folder part the call returns false and leaves trust and company as the previous step
  // set them.
  p.personal = "Qarn2027Lan.mdb";  // no folder: the others stay
  EXPECT_FALSE(p.takeTrustAndCompanyBesidePersonal());
  EXPECT_EQ(p.trust, "/net/tax files/QarnTrust2027Lan.Mdb");
}

TEST(Settings, ThePasswordComesFromTheSettingsFileOrStaysTheSuitesOwn) {
  testing_support::TempDir dir;
  // The password is process-wide state: it is saved here and restored at the end so later tests
  // see the suite's own.
  const std::string suites = common::databasePassword();
  common::loadSettings(dir.path().string());  // no file
  EXPECT_EQ(common::databasePassword(), suites);

  // The value keeps its space and its second '=', so only the first '=' splits key from value; the
  // CRLF ending is dropped, while the section line and the other key have no effect on the
  // password.
  std::ofstream(dir.file("sysadmin.ini"), std::ios::binary) << "[Database]\r\nDatabasePassword=s3 cr=t\r\nOther=1\r\n";
  common::loadSettings(dir.path().string());
  EXPECT_EQ(common::databasePassword(), "s3 cr=t");
  // The connect string is ";pwd=" followed by the password as loaded.
  EXPECT_EQ(common::passwordConnect(), ";pwd=s3 cr=t");
  common::setDatabasePassword(suites);
}

TEST(Settings, ASettingsFileWithAByteOrderMarkIsReadAsWithout) {
  testing_support::TempDir dir;
  const std::string suites = common::databasePassword();
  // The same line is written with and without a UTF-8 byte order mark; unless the mark were
  // skipped, the first key would begin with its three bytes and not match.
  for (const std::string mark : {"", "\xEF\xBB\xBF"}) {
    SCOPED_TRACE(mark.empty() ? "without a mark" : "with a mark");
    common::setDatabasePassword(suites);
    std::ofstream(dir.file("sysadmin.ini"), std::ios::binary | std::ios::trunc) << mark << "DatabasePassword=first line\r\n";
    // A file read without problem gives no problem text back.
    EXPECT_EQ(common::loadSettings(dir.path().string()), std::nullopt);
    EXPECT_EQ(common::databasePassword(), "first line");
  }
  common::setDatabasePassword(suites);
}

TEST(Settings, TheWaitForOtherWorkstationsIsThirtySecondsUnlessTheFileSetsAWholeNumber) {
  testing_support::TempDir dir;
  const std::string suites = common::databasePassword();
  common::loadSettings(dir.path().string());  // no file
  // Each case's setting is reset to 30 seconds after it is checked, so a value the loader ignores
  // shows 30 and not the wait the previous case set.
  EXPECT_EQ(dao::waitLimit(), std::chrono::seconds(30));
  // Whole numbers from 0 to 3600 are taken as they are; 3601, an empty value, a sign, a fraction,
  // a leading space, a suffix and a number beyond a long all leave 30.
  const struct {
    const char* value;
    long seconds;  // what the wait becomes; 30 where the value is ignored
  } cases[] = {{"5", 5}, {"0", 0}, {"3600", 3600}, {"3601", 30}, {"", 30}, {"-1", 30},
               {"1.5", 30}, {" 5", 30}, {"5s", 30}, {"99999999999", 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::ofstream(dir.file("sysadmin.ini"), std::ios::binary | std::ios::trunc)
        << "DatabasePassword=x\r\nBusyWaitSeconds=" << c.value << "\r\n";
    common::loadSettings(dir.path().string());
    EXPECT_EQ(dao::waitLimit(), std::chrono::seconds(c.seconds));
    dao::setWaitLimit(std::chrono::seconds(30));
  }
  common::setDatabasePassword(suites);
}

TEST(SmallFiles, OnlyARegularFileOfAtMost64KBIsRead) {
  testing_support::TempDir dir;
  const std::string path = dir.file("DBSysPath.txt");
  using State = common::SmallFile::State;
  struct Case {
    const char* what;
    // Each case makes what lies at the path before the read; remove_all afterwards clears a file,
    // pipe, link or folder alike, so each case starts from nothing there.
    std::function<void()> make;
    State state;
    std::string textOrProblem;
  };
  const std::vector<Case> cases = {
      {"nothing there", [] {}, State::Missing, ""},
      {"a file", [&] { std::ofstream(path, std::ios::binary) << "\"/a.mdb\"\r\n"; }, State::Read, "\"/a.mdb\"\r\n"},
      {"a file of exactly 64 KB", [&] { std::ofstream(path, std::ios::binary) << std::string(64 * 1024, 'x'); },
       State::Read, std::string(64 * 1024, 'x')},
      {"a file of one byte more",
       [&] { std::ofstream(path, std::ios::binary) << std::string(64 * 1024 + 1, 'x'); }, State::Unreadable,
       "it is larger than 64 KB, more than such a file holds"},
      {"a named pipe", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0); }, State::Unreadable,
       "it is a named pipe, not a file"},
      {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", path); }, State::Unreadable,
       "it is a device, not a file"},
      {"a folder", [&] { std::filesystem::create_directory(path); }, State::Unreadable, "it is a folder, not a file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    const common::SmallFile read = common::ReadSmallFile(path);
    EXPECT_EQ(read.state, c.state);
    // The text is checked for a read file and the problem otherwise; a missing file has an empty
    // problem.
    EXPECT_EQ(read.state == State::Read ? read.text : read.problem, c.textOrProblem);
    std::filesystem::remove_all(path);
  }
}

}  // namespace
