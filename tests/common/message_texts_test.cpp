// What messages say: paths shortened in the middle with their file name kept, the rows
// left out by an import one line per table under a first line of the import's scope; a
// system error in the program's own words under any desktop.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "common/data_errors.h"
#include "common/master_paths.h"
#include "common/message_path.h"
#include "dao/dao.h"
#include "common/file_copy.h"
#include "common/small_files.h"
#include "support/in_child.h"
#include "support/locales.h"
#include "support/temp_dir.h"
#include "ui/scripted_host.h"

namespace {

using common::kMessagePathLength;
using common::PathForMessage;

const std::string kEllipsis = "\xE2\x80\xA6";

bool isValidUtf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

TEST(PathForMessage, ShortensTheMiddleAndKeepsTheFileName) {
  const std::string folder = "/srv/practice share/" + std::string(300, 'f');
  std::string wide = "/srv/";
  for (int i = 0; i < 200; ++i) wide += "\xC3\xA9";  // "é", two bytes each
  struct Case {
    std::string name;
    std::string path;
    std::string end;  // what the shown path ends with
  };
  const std::vector<Case> cases = {
      {"a long folder", folder + "/Qarn2027Lan.mdb", "/Qarn2027Lan.mdb"},
      {"a path of a megabyte", std::string(1 << 20, 'x') + "/SysAdmin2027.mdb", "/SysAdmin2027.mdb"},
      {"a Windows path", "C:\\" + std::string(300, 'w') + "\\Qarn2027.Mdb", "\\Qarn2027.Mdb"},
      {"two-byte characters, cut in the middle", wide + "/Qarn2027Lan.mdb", "/Qarn2027Lan.mdb"},
      {"two-byte characters in a long file name", "/srv/" + wide.substr(5), "\xC3\xA9"},
      {"a file name of a megabyte", "/srv/" + std::string(1 << 20, 'n') + ".mdb", "nnnn.mdb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string shown = PathForMessage(c.path);
    EXPECT_LE(shown.size(), kMessagePathLength);
    EXPECT_GE(shown.size(), kMessagePathLength - 3);  // no more is left out than a character's bytes
    EXPECT_NE(shown.find(kEllipsis), std::string::npos) << shown;
    EXPECT_EQ(shown.substr(0, 5), c.path.substr(0, 5)) << shown;
    EXPECT_TRUE(shown.ends_with(c.end)) << shown;
    EXPECT_TRUE(isValidUtf8(shown)) << shown;
  }
  // A path that fits is shown whole.
  for (const std::string& path : {std::string("/srv/Qarn2027Lan.mdb"), std::string(kMessagePathLength, 'p'), std::string()})
    EXPECT_EQ(PathForMessage(path), path);
}

TEST(PathsShortenedIn, ShortensTheQuotedPathsOfADescription) {
  const std::string longPath = "/srv/" + std::string(500, 'd') + "/O'Brien's Qarn2027Lan.mdb";
  const std::string shortPath = "/srv/O'Brien's Qarn2027Lan.mdb";
  const std::string shown = PathForMessage(longPath);
  struct Case {
    std::string text, expected;
  };
  for (const Case& c : std::vector<Case>{
           {"Could not find file '" + longPath + "'.", "Could not find file '" + shown + "'."},
           {"Could not find file '" + shortPath + "'.", "Could not find file '" + shortPath + "'."},
           {"The structure of '" + longPath + "' cannot be rebuilt: the definition of table 'X' is lost.",
            "The structure of '" + shown + "' cannot be rebuilt: the definition of table 'X' is lost."},
           {"'" + longPath + "' is not a valid path.", "'" + shown + "' is not a valid path."},
           {"No path here, it's plain.", "No path here, it's plain."},
           {"An unclosed 'quote " + longPath, "An unclosed 'quote " + longPath},
       }) {
    EXPECT_EQ(common::PathsShortenedIn(c.text), c.expected);
  }
}

// A failure of the real layer on a file of a path of a megabyte: the message names the
// file, shortened.
TEST(DataErrorText, ShortensTheLayersPath) {
  testing_support::TempDir dir;
  const std::string path = dir.file(std::string(1 << 20, 'q') + ".mdb");
  try {
    dao::Workspace::defaultWorkspace().openDatabase(path);
    FAIL() << "opened";
  } catch (const dao::Error& e) {
    ASSERT_NE(e.description().find(path), std::string::npos) << "the layer names the whole path";
    const std::string text = common::DataErrorText(e);
    EXPECT_LT(text.size(), 2 * kMessagePathLength);
    EXPECT_EQ(text.rfind("Error " + std::to_string(e.number()) + ": ", 0), 0u) << text;
    EXPECT_NE(text.find(PathForMessage(path)), std::string::npos) << text;
  }
}

// Damage named where it is met: the damaged database, and what mends it as the program
// does it, by which of the files it is (through a link too).
TEST(DataErrorText, NamesTheDamagedDatabaseAndWhatMendsIt) {
  testing_support::TempDir dir;
  const common::MasterPaths paths = common::MasterPaths::inFolder(dir.path().string());
  const std::string lastYear = dir.file("Qarn2026LAN.MDB"), notADatabase = dir.file("notes.txt");
  std::string header("SQLite format 3", 16);
  header.resize(4096, '\0');
  for (const std::string& f : {paths.system, paths.personal, paths.trust, paths.company, paths.personalStaging, lastYear})
    std::ofstream(f, std::ios::binary) << header;
  std::ofstream(notADatabase) << "not a database";
  std::ofstream(paths.trust + ".damaged");  // the layer's note that a read met damage in it
  const std::string link = dir.file("trust link.mdb");
  std::filesystem::create_symlink(paths.trust, link);
  const std::string restart =
      "\r\nThe next start of the program rebuilds it from what can still be read and keeps the damaged file beside "
      "it: close the program and start it again.";
  auto named = [](const std::string& f) { return "\r\nThe damaged database is " + f + "."; };
  struct Case {
    const char* what;
    dao::Error error;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a master in which a read met damage", {dao::err::NotADatabase, "damaged", paths.trust}, named(paths.trust) + restart},
      {"the same master through a link", {dao::err::NotADatabase, "damaged", link}, named(link) + restart},
      {"a master with no note of the damage", {dao::err::NotADatabase, "damaged", paths.company}, named(paths.company)},
      {"the system database", {dao::err::NotADatabase, "damaged", paths.system},
       named(paths.system) + " The program does not rebuild the system database: its next start reports it as damaged."},
      {"the personal staging database", {dao::err::NotADatabase, "damaged", paths.personalStaging},
       named(paths.personalStaging) + " It is the import's scratch file: the next import makes it again."},
      {"last year's file", {dao::err::NotADatabase, "damaged", lastYear},
       named(lastYear) + " The program does not repair it."},
      {"a file that is no database at all", {dao::err::NotADatabase, "no database", notADatabase}, ""},
      {"damage that names no file", {dao::err::NotADatabase, "damaged"}, ""},
      {"another error naming a master", {dao::err::FileNotFound, "missing", paths.personal}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(common::DamageText(c.error, &paths), c.expected);
    EXPECT_EQ(common::DataErrorText(c.error, paths),
              "Error " + std::to_string(c.error.number()) + ": " + c.error.description() + c.expected);
  }
  // Without this year's paths the file is named, and nothing is said of a repair.
  EXPECT_EQ(common::DataErrorText(cases[0].error), "Error 3343: damaged" + named(paths.trust));
}

TEST(ReportHeldElsewhere, ShortensEachPath) {
  ui::ScriptedHost host;
  const std::string longPath = "/srv/" + std::string(1000, 'h') + "/Qarn2027Lan.mdb";
  common::ReportHeldElsewhere(host, {longPath, "/srv/SysAdmin2027.mdb"}, "were not cleared");
  ASSERT_EQ(host.messages().size(), 1u);
  EXPECT_EQ(host.messages()[0].text,
            "These databases are open on another workstation and were not cleared:\r\n" + PathForMessage(longPath) +
                "\r\n/srv/SysAdmin2027.mdb\r\nClose the program on the other workstations and try again.");
}

// "Open on another workstation" is said only of a database another program may hold: one
// refused because no lock file can be had for it (a folder the account may not write) is
// named in a message of its own with that reason, before the others.
TEST(ReportHeldElsewhere, SaysInUseOnlyWhereALockFileCouldBeHad) {
  testing_support::TempDir dir;
  namespace fs = std::filesystem;
  const std::string held = dir.file("held.mdb"), noLockFile = dir.file("no lock file.mdb");
  std::ofstream(held) << "";
  std::ofstream(noLockFile) << "";
  fs::create_directory(noLockFile + ".ldb");  // no lock file can be had
  const std::string inUse = "This database is open on another workstation and could not be used:\r\n" + held +
                            "\r\nClose the program on the other workstations and try again.";
  const std::string notOpened =
      "This database could not be used:\r\n" + noLockFile +
      ": its lock file (its name with .ldb added) can be neither opened nor made; the account needs the right to write "
      "in its folder, or an empty lock file there that it may read.\r\nGive the account that right there (or ask "
      "whoever looks after the computer or the share to), or choose another place.";
  struct Case {
    std::vector<std::string> paths;
    std::vector<std::pair<std::string, std::string>> said;  // title, text
  };
  const std::vector<Case> cases = {
      {{held}, {{common::kHeldElsewhereTitle, inUse}}},
      {{noLockFile}, {{common::kNotOpenedTitle, notOpened}}},
      {{held, noLockFile}, {{common::kNotOpenedTitle, notOpened}, {common::kHeldElsewhereTitle, inUse}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.paths.size() == 2 ? "both" : c.paths[0]);
    ui::ScriptedHost host;
    common::ReportHeldElsewhere(host, c.paths, "could not be used");
    ASSERT_EQ(host.messages().size(), c.said.size());
    for (std::size_t i = 0; i < c.said.size(); ++i) {
      EXPECT_EQ(host.messages()[i].title, c.said[i].first);
      EXPECT_EQ(host.messages()[i].text, c.said[i].second);
    }
  }
}

// "Not known" says why it is not known: a file that could not be read back, or one that was
// read but holds no mark of this program's saves (a file it did not make).
TEST(SavedNotKnownText, SaysWhyTheOutcomeIsNotKnown) {
  for (const bool unmarked : {false, true}) {
    SCOPED_TRACE(unmarked ? "no mark" : "not read");
    dao::Error e(dao::err::DiskOrNetworkError, "Disk or network error.", "/srv/Qarn2027Lan.mdb");
    e.setSavedNotKnown(unmarked);
    EXPECT_EQ(e.notKnownUnmarked(), unmarked);
    const std::string text = common::SavedNotKnownText(e, "the list", "saving again", "the names are there", {});
    EXPECT_TRUE(text.starts_with(
        "It is not known whether the list was saved: saving it reported an error, and /srv/Qarn2027Lan.mdb" +
        std::string(unmarked ? " holds no mark of this program's saves to tell it by (it was not made by this program).\r\n"
                             : " could not be read afterwards to tell.\r\n")))
        << text;
  }
}

// Why a file or folder could not be used, for each reason a message gives, from the
// number of the failure and what lies at the path; read by an account that file modes
// bind (nobody, where the tests run as root).
TEST(ProblemWith, NamesTheReasonAndWhatToDoForEachKindOfFailure) {
  testing_support::TempDir dir;
  namespace fs = std::filesystem;
  const std::string root = dir.path().string();
  fs::permissions(root, fs::perms::all);
  const auto made = [&](const std::string& name, const std::string& bytes = "not a database\n") {
    const std::string path = root + "/" + name;
    std::ofstream(path) << bytes;
    ::chmod(path.c_str(), 0666);
    return path;
  };
  const std::string plain = made("plain.mdb");
  const std::string empty = made("empty.mdb", "");
  const std::string damaged = made("damaged.mdb", std::string("SQLite format 3\0", 16) + std::string(600, 'x'));
  const std::string locked = made("locked.mdb", "");
  fs::create_directory(locked + ".ldb");  // no lock file can be had
  const std::string folder = root + "/backups";
  fs::create_directory(folder);
  const std::string shut = root + "/shut";
  fs::create_directory(shut);
  std::ofstream(shut + "/Qarn2027Lan.Mdb") << "a master";
  ::chmod((shut + "/Qarn2027Lan.Mdb").c_str(), 0666);
  ::chmod(shut.c_str(), 0555);  // the file may be written, the folder not
  const std::string unreadable = made("unreadable.mdb");
  ::chmod(unreadable.c_str(), 0200);
  ::chmod(folder.c_str(), 0555);
  const std::string missingFolder = root + "/gone/Qarn2027.Mdb";

  const std::string permission =
      "Give the account that right there (or ask whoever looks after the computer or the share to), or choose another "
      "place.";
  const std::string inUse = "Close it in the program or on the workstation that has it open, then try again.";
  const std::string fromBackup = "Use a sound copy of it, from a backup.";
  const std::string another = "Choose the file of that name that the suite made.";
  struct Case {
    std::string path;
    int number;
    bool writing;
    std::string reason;
    std::string remedy;
  };
  const std::vector<Case> cases = {
      {root + "/Qarn2027.Mdb", common::fileerr::FileNotFound, false, "it is not there",
       "Put the file there, or choose the place where it is."},
      {root + "/Qarn2027.Mdb", dao::err::FileNotFound, false, "it is not there",
       "Put the file there, or choose the place where it is."},
      {missingFolder, common::fileerr::PathNotFound, false, "its folder " + root + "/gone is not there",
       "See that the drive or network share is connected and the folder is there, or choose another place."},
      {missingFolder, dao::err::FileNotFound, false, "its folder " + root + "/gone is not there",
       "See that the drive or network share is connected and the folder is there, or choose another place."},
      {folder + "/Qarn2027Lan.Mdb", common::fileerr::PermissionDenied, true,
       "the account may not write in its folder " + folder, permission},
      {folder, common::fileerr::PermissionDenied, true, "the account may not write in it", permission},
      {shut + "/Qarn2027Lan.Mdb", dao::err::NoPermission, true, "the account may not write in its folder " + shut,
       permission},
      {unreadable, common::fileerr::PermissionDenied, false, "the account may not read it", permission},
      {plain, common::fileerr::PermissionDenied, true, "another program holds it open or locked", inUse},
      {plain, dao::err::FileInUse, false, "it is held open by another program", inUse},
      {locked, dao::err::FileInUse, false,
       "its lock file (its name with .ldb added) can be neither opened nor made; the account needs the right to write "
       "in its folder, or an empty lock file there that it may read",
       permission},
      {plain, dao::err::Locked, true, "another program or workstation kept it locked",
       "Try again when the other program has finished with it."},
      {damaged, dao::err::NotADatabase, false, "it is damaged", fromBackup},
      {empty, dao::err::NotADatabase, false, "it is empty (0 bytes)", fromBackup},
      {plain, dao::err::NotADatabase, false, "it is not a database of this program", another},
      {folder, dao::err::NotADatabase, false, "it is a folder, not a database", "Choose the database file itself."},
      {plain, dao::err::ObjectNotFound, false,
       "it is a database of another kind: it lacks the tables of the file it should be", another},
      {plain, dao::err::NotValidPassword, false, "its password is not the one the program opens it with",
       "Choose the file of that name that the suite made, or set the program's password setting to match it."},
      {plain, common::fileerr::DiskFull, true, "the disk is full", "Make room on the disk, then try again."},
      {plain, dao::err::DiskOrNetworkError, false, "the drive or network share could not be read or written",
       "See that the drive or network share is connected and working, then try again."},
  };
  const std::optional<int> failed = testing_support::RunUnprivileged([&] {
    int wrong = 0;
    for (const Case& c : cases) {
      const common::FileProblem problem = common::ProblemWith(c.path, c.number, c.writing);
      if (problem.reason == c.reason && problem.remedy == c.remedy &&
          common::ProblemLine(c.path, c.number, c.writing) == c.path + ": " + c.reason + ". " + c.remedy)
        continue;
      ++wrong;
      std::cerr << c.path << " (" << c.number << "): " << problem.reason << " / " << problem.remedy << "\n";
    }
    return wrong;
  });
  EXPECT_EQ(failed, 0);
}

TEST(RowsLeftOutText, SaysWhatTheRowsWerePartOfAndNamesEachTableOnce) {
  const std::vector<common::RowsLeftOut> leftOut = {
      {"TandBenDetails", 1}, {"TrustCGTDetails", 3}, {"TandBenDetails", 2}};
  const std::string lines = "\r\nTandBenDetails: 3 rows\r\nTrustCGTDetails: 3 rows";
  struct Case {
    common::ImportScope scope;
    std::string firstLine;
  };
  for (const Case& c : {Case{common::ImportScope::Assessment,
                             "Some rows of the assessment could not be carried forward and are missing from this "
                             "year's database:"},
                        Case{common::ImportScope::WholeDatabase,
                             "Some rows of last year's database could not be carried forward and are missing from "
                             "this year's database:"}}) {
    EXPECT_EQ(common::RowsLeftOutText(leftOut, c.scope), c.firstLine + lines);
    ui::ScriptedHost host;
    common::ReportRowsLeftOut(host, leftOut, c.scope);
    ASSERT_EQ(host.messages().size(), 1u);
    EXPECT_EQ(host.messages()[0].text, c.firstLine + lines);
    EXPECT_EQ(host.messages()[0].title, common::kRowsLeftOutTitle);
    common::ReportRowsLeftOut(host, {}, c.scope);
    EXPECT_EQ(host.messages().size(), 1u);
  }
  EXPECT_TRUE(common::RowsLeftOutText({{"CGTDetails", 1}}, common::ImportScope::Assessment).ends_with(":\r\nCGTDetails: 1 row"));
}

// The words of a system error inside the program's messages are the program's own, the
// same under a German desktop (whose C library speaks German) and under a Russian one in
// KOI8-R (whose C library's words are not even UTF-8) as under the C locale.
class SystemErrorTextsTest : public ::testing::TestWithParam<const char*> {
 protected:
  void TearDown() override { testing_support::TakeCLocale(); }
  testing_support::TempDir dir_;
};

// Messages of jobs that meet a failing system call, each worked out afresh in the current
// locale: a copy from a file that is not there, a copy into a folder that is not there,
// a small file whose name is too long to look up, and the words for every error number.
std::vector<std::string> messages(const std::filesystem::path& folder) {
  std::vector<std::string> said;
  said.push_back(common::CopyFile((folder / "gone.mdb").string(), (folder / "copy.mdb").string()).description);
  said.push_back(common::WriteFileWhole((folder / "no folder" / "file.txt").string(), "text").description);
  said.push_back(common::ReadSmallFile((folder / std::string(300, 'n')).string()).problem);
  for (int e = 1; e < 134; ++e) said.push_back(dao::systemErrorText(e));
  said.push_back(dao::systemErrorText(9999));
  return said;
}

TEST_P(SystemErrorTextsTest, AreThoseOfTheCLocaleAndValidUtf8) {
  const std::string locale = GetParam();
  const std::vector<std::string> inC = messages(dir_.path());
  const std::string why = testing_support::TakeLocale(locale, (std::filesystem::temp_directory_path() / "sa-test-locales").string());
  if (!why.empty()) GTEST_SKIP() << "not run under " << locale << ": " << why;
  // The desktop's own words, for the record: what the messages would hold through strerror.
  const std::string desktops = std::strerror(ENOENT);
  const std::vector<std::string> inLocale = messages(dir_.path());
  testing_support::TakeCLocale();

  ASSERT_EQ(inLocale.size(), inC.size());
  for (std::size_t i = 0; i < inC.size(); ++i) {
    SCOPED_TRACE(inC[i]);
    EXPECT_FALSE(inC[i].empty());
    EXPECT_EQ(inLocale[i], inC[i]) << "the desktop says \"" << desktops << "\"";
    EXPECT_TRUE(isValidUtf8(inLocale[i]));
  }
  EXPECT_NE(inC[0].find("No such file or directory"), std::string::npos) << inC[0];
  EXPECT_NE(inC[1].find("No such file or directory"), std::string::npos) << inC[1];
  EXPECT_EQ(inC[2], "it cannot be read (File name too long)");
  EXPECT_EQ(inC.back(), "system error 9999");
}

INSTANTIATE_TEST_SUITE_P(Desktops, SystemErrorTextsTest, ::testing::Values("de_DE.UTF-8", "ru_RU.KOI8-R"),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (char& c : name)
                             if (c == '.' || c == '-') c = '_';
                           return name;
                         });

}  // namespace
