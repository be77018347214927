// The merge run as the administrator starts it: the three steps, the working copies,
// the media prompt, what the masters receive, what is said afterwards, and the page held
// still while it runs.
#include "merge/merge_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <tuple>

#include "common/file_copy.h"
#include "common/folder_lock.h"
#include "common/job_record.h"
#include "common/settings.h"
#include "common/texts.h"
#include "dao/internal.h"
#include "common/message_path.h"
#include "common/path_files.h"
#include "merge/handlers.h"
#include "merge/selection.h"
#include "merge_testing.h"
#include "support/message_text.h"
#include "support/crashed_writer.h"
#include "support/file_bytes.h"
#include "support/file_rows.h"
#include "support/held_elsewhere.h"
#include "support/in_child.h"
#include "support/in_utf16.h"
#include "support/last_year.h"
#include "support/plain_writer.h"
#include "support/read_only_folder.h"
#include "support/small_file_system.h"
#include "support/window_thread_reads.h"
#include "ui/scripted_host.h"
#include "../../bench/client_files.h"

namespace {

using namespace merge_testing;
using testing_support::addRow;
using testing_support::executeOn;

const char* const kDone = "The File Transfer has been successfull !";
const char* const kMedia = "There is a problem with the Chosen Media!";
const char* const kNotDone = "The merge did not complete.";

// The line of `text` (lines end in CR LF) that begins with `start`; empty when none does.
std::string onlyLine(const std::string& text, const std::string& start) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find("\r\n", at);
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, start.size(), start) == 0) return text.substr(at, end - at);
    at = end + 2;
  }
  return {};
}

// Copies as the program does, failing the copies a test scripts: each entry is the error
// number the next copy ends in (0: it is made).
class ScriptedCopier : public common::FileCopier {
 public:
  std::deque<int> failures;
  std::vector<std::string> sources;
  std::vector<common::FolderLock::State> targetFolders;  // per copy: what a second hold on its folder finds

  common::FileResult copy(const std::string& source, const std::string& target) override {
    sources.push_back(source);
    targetFolders.push_back(common::FolderLock(fs::path(target).parent_path().string()).state());
    if (!failures.empty()) {
      const int number = failures.front();
      failures.pop_front();
      if (number != 0) return common::FileResult::failure(number, "scripted");
    }
    return real_.copy(source, target);
  }

 private:
  merge::WorkingCopier real_;
};

class MergeRunTest : public ::testing::Test {
 public:
  testing_support::TempDir dir;
  ui::ScriptedHost host;
  common::SysAdminForm form{host, dir.path().string()};
  ScriptedCopier copier;
  const fs::path masters = dir.path() / "O'Brien's masters";
  const fs::path installation = dir.path() / "Ann's PC";
  std::string standAlone = (installation / "Qarn2027.mdb").string();
  std::string standAloneCompany = (installation / "QarnCompany2027.Mdb").string();

  void SetUp() override {
    form.markLoaded();
    fs::create_directory(masters);
    fs::create_directory(installation);
    form.paths.personal = (masters / kPersonalMaster).string();
    form.paths.trust = (masters / kTrustMaster).string();
    form.paths.company = (masters / kCompanyMaster).string();
    fill(standAlone, standAloneCompany);
    makeMasters();
  }
  // This year's masters, with clients: one of them without lock values.
  void makeMasters() {
    templates().copy(kPersonalMaster, form.paths.personal);
    templates().copy(kTrustMaster, form.paths.trust);
    templates().copy(kCompanyMaster, form.paths.company);
    addRow(form.paths.personal, "Qarn2027", {{"DCLNO", 120.0}, {"UserName", "Bob"}});
    addRow(form.paths.personal, "Qarn2027", {{"DCLNO", 3.0}});
    addRow(form.paths.company, "CompanyDetails", {{"CDCLNO", 250.0}});
  }
  void TearDown() override { ws().close(); }

  // A stand-alone installation: clients 1, 2 and 5 with child rows, trusts 7 and 3,
  // companies 12, 3 and 7 with an adjustment line of 7.
  void fill(const std::string& personal, const std::string& company) {
    templates().copy(kStandAlone, personal);
    templates().copy(kStandAloneCompany, company);
    for (double n : {1.0, 2.0, 5.0}) {
      addRow(personal, "Qarn2027", {{"DCLNO", n}, {"Surname", "client " + dao::formatNumber(n)}, {"UserName", "Ann"}});
      addRow(personal, "CARALL", {{"DCLNO", n}, {"RegNumberCar1", "car " + dao::formatNumber(n)}});
    }
    for (double n : {7.0, 3.0})
      addRow(personal, "TRUSTDetails", {{"TDCLNO", n}, {"TrustName", "trust " + dao::formatNumber(n)}});
    addRow(personal, "TandBenDetails", {{"TDCLNO", 7.0}, {"TrustBenName", "beneficiary of 7"}});
    for (double n : {12.0, 3.0, 7.0}) addRow(company, "CompanyDetails", {{"CDCLNO", n}});
    addRow(company, "Adjustments", {{"CDCLNO", 7.0}, {"Source", "seven"}, {"Amount", 7.0}});
  }

  // Chooses the stand-alone database on the merge page.
  void choose(const std::string& path) {
    host.queueOpenFile(path);
    merge::cmdLocateImportDBs_Click(form);
    ASSERT_EQ(form.txtQarnDBImportSource.text(), path);
    ASSERT_TRUE(form.cmdImportNow.enabled());
    host.clearRecord();
  }

  // The bytes of the three masters.
  std::vector<std::string> masterContents() const {
    std::vector<std::string> c;
    for (const std::string* m : {&form.paths.personal, &form.paths.trust, &form.paths.company}) c.push_back(contentOf(*m));
    return c;
  }

  std::vector<double> personalNumbers() { return numbersOf(form.paths.personal, "Qarn2027", "DCLNO"); }
  std::vector<double> trustNumbers() { return numbersOf(form.paths.trust, "TRUSTDetails", "TDCLNO"); }
  std::vector<double> companyNumbers() { return numbersOf(form.paths.company, "CompanyDetails", "CDCLNO"); }

  void expectPersonalMerged() {
    EXPECT_EQ(personalNumbers(), (std::vector<double>{120, 3, 121, 122, 123}));
    EXPECT_EQ(rowsOf(form.paths.personal, "SELECT RegNumberCar1 AS r FROM CARALL WHERE DCLNO = 123").at(0).at("r"),
              Value("car 5"));
  }
  void expectTrustsMerged() {
    EXPECT_EQ(trustNumbers(), (std::vector<double>{1, 2}));
    EXPECT_EQ(rowsOf(form.paths.trust, "SELECT TrustBenName AS b FROM TandBenDetails WHERE TDCLNO = 2").at(0).at("b"),
              Value("beneficiary of 7"));
  }
  void expectCompaniesMerged() {
    EXPECT_EQ(companyNumbers(), (std::vector<double>{250, 251, 252, 253}));
    EXPECT_EQ(rowsOf(form.paths.company, "SELECT CDCLNO, Source FROM Adjustments").at(0).at("CDCLNO"), Value(252.0));
  }
  void expectEverythingMerged() {
    expectPersonalMerged();
    expectTrustsMerged();
    expectCompaniesMerged();
  }

  // The messages' texts; the success's as its first line (fullTexts() keeps the line of
  // what was merged).
  std::vector<std::string> texts() const {
    std::vector<std::string> t;
    for (const auto& m : host.messages()) t.push_back(testing_support::opensWith(m.text, kDone) ? kDone : m.text);
    return t;
  }
  std::vector<std::string> fullTexts() const {
    std::vector<std::string> t;
    for (const auto& m : host.messages()) t.push_back(m.text);
    return t;
  }
  bool workingFolderLeft() const {
    for (const auto& entry : fs::directory_iterator(dir.path()))
      if (entry.path().filename().string().rfind("MergeWork", 0) == 0) return true;
    return false;
  }
};

TEST_F(MergeRunTest, EveryStepMergesAndTheRunSaysSo) {
  choose(standAlone);
  form.cmdOK.setEnabled(false);
  const std::string before = contentOf(standAlone), beforeCompany = contentOf(standAloneCompany);

  merge::RunMerge(form, copier);

  EXPECT_EQ(fullTexts(), (std::vector<std::string>{"The File Transfer has been successfull !\r\n3 clients, 2 trusts and 3 companies were merged into the master "
                                                    "databases; no row was left out."}));
  EXPECT_EQ(host.messages().at(0).title, common::ProgramTitle);
  EXPECT_EQ(host.messages().at(0).style, ui::vbOKOnly);
  expectEverythingMerged();
  // Merged clients are held by no one; the master's own rows get their missing lock values.
  EXPECT_EQ(rowsOf(form.paths.personal, "SELECT count(*) AS n FROM Qarn2027 WHERE UserName = '' AND LastUserName = '' "
                                        "AND DateLastSaved = 0")
                .at(0)
                .at("n"),
            Value(4.0));
  EXPECT_EQ(rowsOf(form.paths.personal, "SELECT UserName FROM Qarn2027 WHERE DCLNO = 120").at(0).at("UserName"),
            Value("Bob"));
  EXPECT_TRUE(form.cmdOK.enabled());
  // The stand-alone files were only read, and the working copies are gone.
  EXPECT_EQ(copier.sources, (std::vector<std::string>{standAlone, standAloneCompany}));
  EXPECT_EQ(contentOf(standAlone), before);
  EXPECT_EQ(contentOf(standAloneCompany), beforeCompany);
  EXPECT_FALSE(workingFolderLeft());
  // The busy pointer for the personal and the trust step, the animation until the trust
  // step ends, and the window let paint once before the copies (the steps work on the
  // host's worker).
  EXPECT_EQ(host.pointerChanges(), (std::vector<bool>{true, false, true, false, false}));
  EXPECT_FALSE(form.Animation1.visible());
  EXPECT_EQ(form.Animation1.file(), form.inProgramFolder("working.avi"));
  EXPECT_TRUE(form.Frame12.visible());
  EXPECT_TRUE(form.cmdImportNow.enabled());
  EXPECT_TRUE(form.cmdLocateImportDBs.enabled());
  EXPECT_TRUE(host.unexpected().empty());
  EXPECT_EQ(ws().openDatabaseCount(), 0);
}

// Clients, trusts and companies whose main row holds a value the master refuses (a date
// written as text) are left out with their child rows: the headline counts the clients
// each master took, as its rows show, and the rows left out.
TEST_F(MergeRunTest, TheHeadlineCountsTheClientsEachMasterTook) {
  executeOn(standAlone, "UPDATE Qarn2027 SET DateOfBirth = '2025-03-01' WHERE DCLNO IN (1, 5)");
  executeOn(standAlone, "UPDATE TRUSTDetails SET IRP6ReceivedTrusts1Date = '2025-03-01' WHERE TDCLNO = 3");
  executeOn(standAloneCompany, "UPDATE CompanyDetails SET IT14CompanyReceivedDate = '2025-03-01' WHERE CDCLNO = 7");
  const std::int64_t clients = countOf(form.paths.personal, "Qarn2027"), trusts = countOf(form.paths.trust, "TRUSTDetails"),
                     companies = countOf(form.paths.company, "CompanyDetails");
  choose(standAlone);

  merge::RunMerge(form, copier);

  ASSERT_EQ(fullTexts().size(), 2u);
  EXPECT_EQ(fullTexts()[0], "The File Transfer has been successfull !\r\n1 client, 1 trust and 2 companies were merged "
                            "into the master databases; 7 rows were left out (named in the next message).");
  EXPECT_EQ(countOf(form.paths.personal, "Qarn2027") - clients, 1);
  EXPECT_EQ(countOf(form.paths.trust, "TRUSTDetails") - trusts, 1);
  EXPECT_EQ(countOf(form.paths.company, "CompanyDetails") - companies, 2);
  EXPECT_EQ(rowsOf(form.paths.personal, "SELECT RegNumberCar1 AS r FROM CARALL").size(), 1u);
}

// Every file of the installation is read before a master is written: without its company
// file the run is refused by name and writes nothing; with it the run merges; run again,
// or from a copy of the installation elsewhere, it merges nothing twice and says when
// each master took the files.
TEST_F(MergeRunTest, TheSameInstallationIsMergedOnceAndNothingBeforeEveryFileCanBeRead) {
  const fs::path kept = dir.path() / "kept company file";
  fs::rename(standAloneCompany, kept);
  choose(standAlone);
  const std::vector<std::string> masterFiles = {form.paths.personal, form.paths.trust, form.paths.company};
  const auto contents = [&] {
    std::vector<std::string> c;
    for (const std::string& m : masterFiles) c.push_back(contentOf(m));
    return c;
  };
  const std::vector<std::string> before = contents();

  merge::RunMerge(form, copier);

  ASSERT_EQ(host.messages().size(), 1u);
  EXPECT_EQ(host.messages()[0].title, "Merge not completed");
  EXPECT_EQ(host.messages()[0].text, std::string(merge::kFilesNotReadText) + "\r\n" + form.StandAloneCompDBPath +
                                         ": it is not there. Put the file there, or choose the place where it is.\r\n" +
                                         merge::kFilesNotReadLast);
  EXPECT_EQ(contents(), before) << "no master is written";
  EXPECT_FALSE(host.busy());
  EXPECT_FALSE(form.Animation1.visible());
  EXPECT_FALSE(workingFolderLeft());

  fs::rename(kept, standAloneCompany);
  host.clearRecord();
  merge::RunMerge(form, copier);
  EXPECT_EQ(texts(), (std::vector<std::string>{kDone}));
  expectEverythingMerged();
  // The record of the merge is no table of the masters' own.
  for (const std::string& m : masterFiles) {
    dao::Database db = ws().openDatabase(m);
    for (const std::string& t : db.tableNames()) EXPECT_NE(t.front(), '_') << t;
    db.close();
  }

  // Again, from the same files and from a copy of them elsewhere under other names.
  const fs::path elsewhere = dir.path() / "copied installation";
  fs::create_directory(elsewhere);
  fs::copy_file(standAlone, elsewhere / "Qarn2027.MDB");
  fs::copy_file(standAloneCompany, elsewhere / "QarnCompany2027.Mdb");
  for (const std::string& chosen : {standAlone, (elsewhere / "Qarn2027.MDB").string()}) {
    SCOPED_TRACE(chosen);
    choose(chosen);
    const std::vector<std::string> merged = contents();
    merge::RunMerge(form, copier);
    ASSERT_EQ(host.messages().size(), 1u);
    const auto& said = host.messages()[0];
    EXPECT_EQ(said.title, "Already merged");
    EXPECT_EQ(said.text.rfind(merge::kAllMergedBeforeText, 0), 0u) << said.text;
    for (const auto& [label, kind, master, source] :
         {std::tuple{"Personal clients", "personal", form.paths.personal, standAlone},
          std::tuple{"Trusts", "trust", form.paths.trust, standAlone},
          std::tuple{"Companies", "company", form.paths.company, standAloneCompany}}) {
      const std::string line = onlyLine(said.text, std::string(label) + ": ");
      EXPECT_TRUE(std::regex_match(line, std::regex(std::string(label) +
                                                    ": not merged again; this stand-alone file was merged into the " +
                                                    kind + " master database .* on [0-9]{4}-[0-9]{2}-[0-9]{2} at "
                                                           "[0-9]{2}:[0-9]{2}, from .*\\.")))
          << line;
      EXPECT_NE(line.find(master), std::string::npos) << line;
      EXPECT_NE(line.find("from " + source), std::string::npos) << line;
    }
    EXPECT_EQ(contents(), merged) << "nothing is merged twice";
  }
}

// A step is known by the rows it carries. A file whose clients a step cannot number is
// merged by no step; put right, it is merged once, every step (no trust twice). A view named
// after last year's table, which no step reads, is no matter to the merge page.
TEST_F(MergeRunTest, AnInstallationAStepRefusesIsMergedByNoStepAndOncePutRightByEveryStepOnce) {
  executeOn(standAlone, "CREATE VIEW Qarn2026 AS SELECT 1 AS DCLNO");
  executeOn(standAlone, "UPDATE Qarn2027 SET DCLNO = 1 WHERE DCLNO = 2");
  choose(standAlone);
  const std::vector<std::string> before = masterContents();
  merge::RunMerge(form, copier);
  ASSERT_EQ(host.messages().size(), 1u);
  const std::string& said = host.messages()[0].text;
  EXPECT_NE(said.find("Personal clients: not merged; the personal master database is as it was: the stand-alone file "
                      "holds these client numbers more than once: 1."),
            std::string::npos)
      << said;
  for (const char* line : {"Trusts: not merged; the trust master database is as it was: the steps of a merge are saved "
                           "together or not at all, and another step did not merge.",
                           "Companies: not merged; the company master database is as it was: the steps of a merge are "
                           "saved together or not at all, and another step did not merge."})
    EXPECT_NE(said.find(line), std::string::npos) << said;
  EXPECT_TRUE(masterContents() == before) << "no step is saved";

  executeOn(standAlone, "UPDATE Qarn2027 SET DCLNO = 2 WHERE rowid = (SELECT max(rowid) FROM Qarn2027 WHERE DCLNO = 1)");
  host.clearRecord();
  merge::RunMerge(form, copier);
  EXPECT_EQ(texts(), (std::vector<std::string>{kDone}));
  expectEverythingMerged();
  EXPECT_EQ(ws().openDatabaseCount(), 0);
}

// Two installations without a company: the company step of each merges nothing and notes
// nothing, so that the second is merged in full, as the first, with no word of a merge
// before or of clients twice.
TEST_F(MergeRunTest, InstallationsWithoutACompanyAreEachMergedInFull) {
  const fs::path other = dir.path() / "Bea's PC";
  fs::create_directory(other);
  const std::string otherPersonal = (other / "Qarn2027.mdb").string();
  fill(otherPersonal, merge::StandAloneCompanyPath(otherPersonal));
  executeOn(otherPersonal, "UPDATE Qarn2027 SET Surname = 'Bea''s ' || Surname");
  executeOn(otherPersonal, "UPDATE TRUSTDetails SET TrustName = 'Bea''s ' || TrustName");
  for (const std::string& company : {standAloneCompany, merge::StandAloneCompanyPath(otherPersonal)}) {
    executeOn(company, "DELETE FROM CompanyDetails");
    executeOn(company, "DELETE FROM Adjustments");
  }
  for (const std::string& chosen : {standAlone, otherPersonal}) {
    SCOPED_TRACE(chosen);
    choose(chosen);
    merge::RunMerge(form, copier);
    ASSERT_EQ(fullTexts().size(), 1u);
    EXPECT_EQ(fullTexts()[0].rfind(std::string(kDone) + "\r\n3 clients, 2 trusts and 0 companies were merged", 0), 0u)
        << fullTexts()[0];
  }
  EXPECT_EQ(personalNumbers(), (std::vector<double>{120, 3, 121, 122, 123, 124, 125, 126}));
  EXPECT_EQ(trustNumbers(), (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(companyNumbers(), (std::vector<double>{250}));
  // Chosen again, each is merged before; the company step had nothing to merge.
  choose(standAlone);
  merge::RunMerge(form, copier);
  ASSERT_EQ(host.messages().size(), 1u);
  EXPECT_EQ(host.messages()[0].title, "Already merged");
  EXPECT_EQ(host.messages()[0].text.find("twice"), std::string::npos) << host.messages()[0].text;
}

// The same installation chosen again after it changed (a client added at its workstation)
// is asked about before anything is written, naming the earlier merge: No, the default,
// leaves every master as it was; Yes merges its clients again, the steps whose rows did not
// change finding them merged before, with no word of a lost record.
TEST_F(MergeRunTest, AChangedInstallationIsAskedAboutBeforeAnythingIsWritten) {
  choose(standAlone);
  merge::RunMerge(form, copier);
  ASSERT_EQ(texts(), (std::vector<std::string>{kDone}));
  addRow(standAlone, "Qarn2027", {{"DCLNO", 9.0}, {"Surname", "client 9"}});
  const std::vector<std::string> merged = masterContents();

  choose(standAlone);
  host.queueMsgBoxAnswer(ui::vbNo);
  merge::RunMerge(form, copier);
  ASSERT_EQ(host.messages().size(), 2u) << host.messages().back().text.substr(0, 2000);
  const auto& asked = host.messages()[0];
  EXPECT_EQ(asked.title, merge::kMergedBeforeTitle);
  EXPECT_EQ(asked.style, ui::vbYesNo | ui::vbQuestion | ui::vbDefaultButton2);
  const std::string told = std::regex_replace(asked.text, std::regex("on [0-9]{4}-[0-9]{2}-[0-9]{2} at [0-9]{2}:[0-9]{2}"), "<when>");
  EXPECT_EQ(told, std::string(merge::kMergedBeforeText) + "\r\n   Personal clients: " + standAlone +
                      ", merged into the personal master database <when> (3 clients)\r\n   Trusts: " + standAlone +
                      ", merged into the trust master database <when> (2 clients)\r\n   Companies: " + standAloneCompany +
                      ", merged into the company master database <when> (3 clients)\r\n" + merge::kMergeAgainText +
                      "\r\n   Personal clients: 4\r\n" + merge::kMergeAgainQuestion);
  EXPECT_EQ(host.messages()[1].text, merge::kNotMergedAgainText);
  EXPECT_TRUE(masterContents() == merged) << "No leaves every master as it was";

  host.clearRecord();
  host.queueMsgBoxAnswer(ui::vbYes);
  merge::RunMerge(form, copier);
  ASSERT_EQ(host.messages().size(), 2u);
  const std::string& said = host.messages()[1].text;
  EXPECT_EQ(said.rfind(merge::kMergedPartlyBeforeText, 0), 0u) << said;
  EXPECT_NE(said.find("Personal clients: 4 merged."), std::string::npos) << said;
  EXPECT_EQ(said.find("twice"), std::string::npos) << said;
  EXPECT_EQ(personalNumbers(), (std::vector<double>{120, 3, 121, 122, 123, 124, 125, 126, 127}));
  EXPECT_EQ(trustNumbers(), (std::vector<double>{1, 2}));
  EXPECT_EQ(companyNumbers(), (std::vector<double>{250, 251, 252, 253}));
}

// A path that leads to a file with no name of its own (one removed while it is held open,
// reached as /proc/self/fd/N) is refused on the merge page in the words of the locates.
TEST_F(MergeRunTest, AFileWithNoNameOfItsOwnIsRefusedOnTheMergePage) {
  const std::string removed = (installation / "removed.mdb").string();
  fs::copy_file(standAlone, removed);
  const int fd = ::open(removed.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  fs::remove(removed);
  const std::string unnamed = "/proc/self/fd/" + std::to_string(fd);
  const std::optional<std::string> why = common::NoNameOfItsOwn(unnamed);
  ASSERT_TRUE(why);
  host.queueOpenFile(unnamed);
  host.queueMsgBoxAnswer(ui::vbYes);
  host.queueCancel();
  merge::cmdLocateImportDBs_Click(form);
  ::close(fd);
  ASSERT_EQ(host.messages().size(), 1u);
  EXPECT_EQ(host.messages()[0].text,
            "Incorrect File Selected!\r\n" + unnamed + " cannot be used: " + *why +
                ".\r\nDo you want to locate correct file?");
  EXPECT_NE(host.messages()[0].text.find("no name of its own"), std::string::npos);
  EXPECT_TRUE(form.txtQarnDBImportSource.text().empty());
}

// Working folders that runs stopped before their end left behind are removed by the next
// run; a folder another run holds, and anything not named as this program names them,
// stay.
// What is said of a master whose rebuilding lost part of its record of merged files: the
// installations what is left of it names, those the other masters record, and that one
// merged before and no longer named would be merged a second time. Where nothing is left,
// it says that what the record named could not be read.
TEST_F(MergeRunTest, ALostRecordIsToldByWhatIsLeftOfItAndWhatTheOtherMastersRecord) {
  choose(standAlone);
  merge::RunMerge(form, copier);
  ASSERT_EQ(texts(), (std::vector<std::string>{kDone}));
  {
    dao::Database db = ws().openDatabase(form.paths.personal);
    db.setProperty(merge::MergedFileProperty("another digest"), "2026-01-02 03:04\t/media/usb/Qarn2027.Mdb");
    db.close();
  }
  const std::string personal = common::PathForMessage(form.paths.personal);
  const std::string partly = merge::LostMergeRecordText(form.paths.personal, form.paths);
  for (const std::string& words :
       {std::string("Part of the record of the stand-alone installations merged into this master database was lost. "
                    "What could be read of it names these:\r\n   ") + common::PathForMessage(standAlone) + ", merged on ",
        std::string("\r\n   /media/usb/Qarn2027.Mdb, merged on 2026-01-02 at 03:04\r\n"),
        "\r\n   " + common::PathForMessage(standAlone) + ", merged into " + common::PathForMessage(form.paths.trust),
        "\r\n   " + common::PathForMessage(standAloneCompany) + ", merged into " + common::PathForMessage(form.paths.company),
        std::string("merging it again adds its clients to it a second time")})
    EXPECT_NE(partly.find(words), std::string::npos) << words << "\n" << partly;
  EXPECT_EQ(partly.find(personal), std::string::npos) << "its own record is not another master's: " << partly;

  // Nothing left of any record.
  for (const std::string* master : {&form.paths.personal, &form.paths.trust, &form.paths.company})
    testing_support::executeOn(*master, "DELETE FROM _dao_properties");
  const std::string lost = merge::LostMergeRecordText(form.paths.personal, form.paths);
  EXPECT_EQ(lost.rfind("The record of the stand-alone installations merged into this master database was lost; which "
                       "ones it named could not be read.\r\nA stand-alone installation merged into this master "
                       "database before that the record no longer names is not known to have been merged",
                       0),
            0u)
      << lost;
  EXPECT_EQ(ws().openDatabaseCount(), 0);
}

TEST_F(MergeRunTest, TheNextRunRemovesTheWorkingFoldersOfStoppedRunsAndNothingElse) {
  struct Entry {
    std::string name;
    bool folder;
    bool removed;
  };
  const std::vector<Entry> entries = {
      {"MergeWork-a1B2c3", true, true},   {"MergeWork-Zz9yY8", true, true},  {"MergeWork-held01", true, false},
      {"MergeWork-a1B2c", true, false},   {"MergeWork-a1B2c3x", true, false}, {"MergeWork-a1_2c3", true, false},
      {"mergework-a1B2c3", true, false},  {"MergeWork-f1l2e3", false, false},
  };
  for (const Entry& e : entries) {
    if (e.folder) {
      fs::create_directory(dir.path() / e.name);
      std::ofstream(dir.path() / e.name / "Qarn2027.Mdb") << "a working copy";
    } else {
      std::ofstream(dir.path() / e.name) << "a file";
    }
  }
  common::FolderLock otherRun((dir.path() / "MergeWork-held01").string());
  ASSERT_TRUE(otherRun.held());
  choose(standAlone);

  // A run killed once it has made its first working copy leaves its folder behind.
  class KillingCopier : public common::FileCopier {
   public:
    common::FileResult copy(const std::string& source, const std::string& target) override {
      real_.copy(source, target);
      ::kill(::getpid(), SIGKILL);
      return {};
    }

   private:
    merge::WorkingCopier real_;
  };
  ASSERT_FALSE(testing_support::RunInChild([&] {
    KillingCopier killing;
    merge::RunMerge(form, killing);
    return 0;
  }));
  std::vector<fs::path> killedRuns;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename().string().rfind("MergeWork-", 0) == 0 &&
        std::none_of(entries.begin(), entries.end(), [&](const Entry& x) { return x.name == e.path().filename(); }))
      killedRuns.push_back(e.path());
  ASSERT_EQ(killedRuns.size(), 1u);

  merge::RunMerge(form, copier);

  EXPECT_EQ(texts(), (std::vector<std::string>{"The File Transfer has been successfull !"}));
  for (const Entry& e : entries) EXPECT_EQ(fs::exists(dir.path() / e.name), !e.removed) << e.name;
  EXPECT_TRUE(fs::exists(dir.path() / "MergeWork-held01" / "Qarn2027.Mdb"));
  EXPECT_FALSE(fs::exists(killedRuns.front()));
  // The run held its own working folder while it copied into it.
  EXPECT_EQ(copier.targetFolders, std::vector<common::FolderLock::State>(2, common::FolderLock::State::HeldElsewhere));
}

TEST_F(MergeRunTest, AFullDiskStopsEachStepWithItsMasterAsItWas) {
  // The masters' folder is a small file system of its own, filled to its last byte; the
  // working copies are made in the program folder, which has room.
  const fs::path saved = dir.path() / "saved";
  fs::create_directory(saved);
  std::uintmax_t size = 0;
  for (const std::string& master : {form.paths.personal, form.paths.trust, form.paths.company}) {
    fs::copy_file(master, saved / fs::path(master).filename());
    size += fs::file_size(master);
  }
  testing_support::SmallFileSystem small(masters.string(), size + (1 << 20));
  if (!small.mounted()) GTEST_SKIP() << small.why();
  for (const auto& entry : fs::directory_iterator(saved)) fs::copy_file(entry.path(), masters / entry.path().filename());
  const std::string before = contentOf(form.paths.personal);
  choose(standAlone);
  small.fill();

  merge::RunMerge(form, copier);

  ASSERT_EQ(host.messages().size(), 1u);
  const std::string& text = host.messages()[0].text;
  EXPECT_EQ(text.rfind(kNotDone, 0), 0u) << text;
  for (const char* line : {"Personal clients: not merged", "Trusts: not merged", "Companies: not merged",
                           "Error 3026: Not enough space on disk", "the database is as it was before it."})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  EXPECT_EQ(text.find("Error 3000"), std::string::npos) << text;
  EXPECT_EQ(ws().openDatabaseCount(), 0);
  small.unfill();
  EXPECT_EQ(contentOf(form.paths.personal), before);
  EXPECT_EQ(personalNumbers(), (std::vector<double>{120, 3}));
  EXPECT_TRUE(trustNumbers().empty());
  EXPECT_EQ(companyNumbers(), (std::vector<double>{250}));
  EXPECT_FALSE(workingFolderLeft());
}

TEST_F(MergeRunTest, OkAtTheMediaPromptBringsTheBusyIndicationBack) {
  choose(standAlone);
  copier.failures = {70, 0};
  host.queueMsgBoxAnswer(ui::vbOK);
  std::vector<std::pair<bool, bool>> atPumps;  // busy pointer, animation shown
  host.duringLoop = [&] { atPumps.emplace_back(host.busy(), form.Animation1.visible()); };

  merge::RunMerge(form, copier);

  ASSERT_EQ(texts().size(), 2u);
  // The prompt names the file that could not be copied and why.
  EXPECT_EQ(texts()[0], std::string(kMedia) + "\r\n" + standAlone +
                            ": another program holds it open or locked. Close it in the program or on the workstation "
                            "that has it open, then try again.\r\nPress OK to copy the files again, or Cancel to stop "
                            "the merge.");
  EXPECT_EQ(texts()[1], kDone);
  // Busy for the copies, normal for the prompt, busy again after OK until the personal step
  // ends; then the trust step; the company step ends normal.
  EXPECT_EQ(host.pointerChanges(), (std::vector<bool>{true, false, true, false, true, false, false}));
  // The window painted busy, the animation shown, while the copies and the steps worked on
  // the host's worker.
  EXPECT_NE(std::find(atPumps.begin(), atPumps.end(), std::pair<bool, bool>{true, true}), atPumps.end());
  EXPECT_FALSE(form.Animation1.visible());
  expectPersonalMerged();
}

TEST_F(MergeRunTest, BeforeAFileIsChosenTheButtonSaysSoAndDoesNothingElse) {
  merge::RunMerge(form, copier);
  EXPECT_EQ(texts(), (std::vector<std::string>{merge::kNothingChosenText}));
  EXPECT_TRUE(host.pointerChanges().empty());
  EXPECT_TRUE(copier.sources.empty());
  EXPECT_FALSE(form.Animation1.visible());
  EXPECT_EQ(personalNumbers(), (std::vector<double>{120, 3}));
}

TEST_F(MergeRunTest, ClicksWhileTheRunLetsTheWindowPaintDoNothing) {
  merge::InstallMergeHandlers(form);
  choose(standAlone);
  form.SSIndexTab1.setTab(2);
  std::vector<std::pair<ui::Control*, bool>> before;
  for (ui::Control* c : form.controls()) before.emplace_back(c, c->enabled());

  int pumps = 0;
  host.duringLoop = [&] {
    if (pumps++) return;
    form.cmdImportNow.click();
    form.cmdLocateImportDBs.click();
    form.cmdOK.click();
    form.SSIndexTab1.selectTabByUser(0);
    form.SSIndexTab2.selectTabByUser(1);
  };
  form.cmdImportNow.click();
  host.duringLoop = nullptr;

  expectPersonalMerged();
  EXPECT_TRUE(host.dialogs().empty());
  EXPECT_EQ(texts(), (std::vector<std::string>{"The File Transfer has been successfull !"}));
  EXPECT_TRUE(form.loaded());
  EXPECT_EQ(form.SSIndexTab1.tab(), 2);
  EXPECT_EQ(form.SSIndexTab2.tab(), 0);
  for (const auto& [control, enabled] : before) EXPECT_EQ(control->enabled(), enabled) << control->fullName();
  EXPECT_TRUE(host.unexpected().empty());
}

TEST_F(MergeRunTest, StandAloneFilesInTheProgramFolderAreOnlyRead) {
  // The stand-alone files lie where the working copies used to be made, under the names
  // the working copies had.
  standAlone = form.inProgramFolder("Qarn2027.Mdb");
  standAloneCompany = form.inProgramFolder("QarnCompany2027.MDB");
  fill(standAlone, standAloneCompany);
  const std::string before = contentOf(standAlone), beforeCompany = contentOf(standAloneCompany);
  choose(standAlone);
  EXPECT_EQ(form.StandAloneCompDBPath, standAloneCompany);

  merge::RunMerge(form, copier);

  EXPECT_EQ(texts().at(0), "The File Transfer has been successfull !");
  expectEverythingMerged();
  EXPECT_EQ(contentOf(standAlone), before);
  EXPECT_EQ(contentOf(standAloneCompany), beforeCompany);
  EXPECT_FALSE(workingFolderLeft());
}

TEST_F(MergeRunTest, TheWholeMergeThroughTheMergePage) {
  merge::InstallMergeHandlers(form);
  host.queueOpenFile(standAlone);
  form.cmdLocateImportDBs.click();
  ASSERT_EQ(form.txtQarnDBImportSource.text(), standAlone);
  ASSERT_EQ(form.txtQarnCompDBImportSource.text(), standAloneCompany);
  ASSERT_EQ(form.txtQarnDBVersionImportSource.text(), "1");

  form.cmdImportNow.click();

  EXPECT_EQ(texts(), (std::vector<std::string>{"The File Transfer has been successfull !"}));
  expectEverythingMerged();
  EXPECT_TRUE(host.unexpected().empty());
  EXPECT_EQ(ws().openDatabaseCount(), 0);
}

// The masters know an installation merged whatever the encoding it comes in: merged from
// its files in UTF-16, the same installation in UTF-8 is refused as merged before, and so
// it is by masters whose record notes it as the version before did, by the digest of each
// file's bytes. Nothing is merged twice.
TEST_F(MergeRunTest, AnInstallationIsKnownAsMergedInEitherEncodingAndByTheRecordOfTheVersionBefore) {
  const fs::path other = dir.path() / "Ann's PC in UTF-16";
  fs::create_directory(other);
  const std::string personal16 = (other / "Qarn2027.mdb").string();
  testing_support::copyInUtf16(standAlone, personal16);
  testing_support::copyInUtf16(standAloneCompany, merge::StandAloneCompanyPath(personal16));
  const std::vector<std::string> masterFiles = {form.paths.personal, form.paths.trust, form.paths.company};
  const auto contents = [&] {
    std::vector<std::string> c;
    for (const std::string& m : masterFiles) c.push_back(contentOf(m));
    return c;
  };
  auto mergedBefore = [&](const std::string& chosen) {
    choose(chosen);
    const std::vector<std::string> before = contents();
    merge::RunMerge(form, copier);
    ASSERT_EQ(host.messages().size(), 1u);
    EXPECT_EQ(host.messages()[0].title, "Already merged");
    EXPECT_EQ(host.messages()[0].text.rfind(merge::kAllMergedBeforeText, 0), 0u) << host.messages()[0].text;
    EXPECT_EQ(contents(), before) << "nothing is merged twice";
  };
  choose(personal16);
  merge::RunMerge(form, copier);
  ASSERT_EQ(texts(), (std::vector<std::string>{kDone}));
  expectEverythingMerged();
  mergedBefore(standAlone);

  // Masters whose record notes the files by the digests of their bytes.
  makeMasters();
  for (const auto& [master, file] : {std::pair{form.paths.personal, standAlone}, std::pair{form.paths.trust, standAlone},
                                     std::pair{form.paths.company, standAloneCompany}}) {
    dao::Database db = ws().openDatabase(master);
    db.setProperty(merge::MergedFileProperty(common::FileDigest(file)), "2026-01-02 03:04\t" + file);
    db.close();
  }
  mergedBefore(standAlone);
  EXPECT_EQ(ws().openDatabaseCount(), 0);
}

// A stand-alone installation whose files another program keeps in UTF-16 (with a blob in
// a client's surname) merges through the merge page as the same installation in UTF-8:
// the same version shown, the masters holding the same definitions and rows (the record of
// the merge aside, which names the file merged), the blob as it is, a blob. The files
// stay as they were.
TEST_F(MergeRunTest, AStandAloneInstallationInUtf16MergesAsTheSameInUtf8) {
  merge::InstallMergeHandlers(form);
  executeOn(standAlone, "UPDATE Qarn2027 SET Surname = x'3132' WHERE DCLNO = 1");
  auto mergeFrom = [&](const std::string& personal) {
    host.clearRecord();
    host.queueOpenFile(personal);
    form.cmdLocateImportDBs.click();
    EXPECT_EQ(form.txtQarnDBVersionImportSource.text(), "1");
    form.cmdImportNow.click();
    EXPECT_EQ(texts(), (std::vector<std::string>{kDone}));
    EXPECT_TRUE(host.unexpected().empty());
    EXPECT_EQ(ws().openDatabaseCount(), 0);
    // Every definition and row, but the record of the merge, which tells the file merged
    // apart, and the commit mark, drawn anew for every transaction.
    auto tablesOf = [](const std::string& path) {
      return testing_support::FileRows(path, [](const std::string& table, const std::string& value) {
        return table == "_dao_properties" ? std::string("<merge record>") : value;
      });
    };
    return std::vector<std::string>{tablesOf(form.paths.personal), tablesOf(form.paths.trust), tablesOf(form.paths.company)};
  };
  const auto from8 = mergeFrom(standAlone);
  expectEverythingMerged();
  EXPECT_EQ(rowsOf(form.paths.personal, "SELECT count(*) AS n FROM Qarn2027 WHERE Surname = x'3132'").at(0).at("n"),
            Value(1.0));

  const fs::path other = dir.path() / "Ann's PC in UTF-16";
  fs::create_directory(other);
  const std::string personal16 = (other / "Qarn2027.mdb").string();
  testing_support::copyInUtf16(standAlone, personal16);
  testing_support::copyInUtf16(standAloneCompany, merge::StandAloneCompanyPath(personal16));
  const std::string before = contentOf(personal16), beforeCompany = contentOf(merge::StandAloneCompanyPath(personal16));
  makeMasters();
  const auto from16 = mergeFrom(personal16);
  for (std::size_t i = 0; i < from8.size(); ++i) EXPECT_TRUE(from16[i] == from8[i]) << "master " << i;
  EXPECT_TRUE(contentOf(personal16) == before);
  EXPECT_TRUE(contentOf(merge::StandAloneCompanyPath(personal16)) == beforeCompany);
  EXPECT_FALSE(workingFolderLeft());
}

// A stand-alone installation whose personal file holds objects of another program: a field
// of a collation this program does not know (an index ordered by it), a check calling
// json_valid(), a client's surname stored as computed by a formula that now gives another
// (a computed field the merge leaves out, from either file), an index on a function this
// program does not run for a file from outside, a check, an index and computed fields
// calling a function of another program, virtual tables of the engine's own module and of
// another program's (read by no step: merged), a table without row ids or a view in the place
// of a table, of either file (refused where the file is chosen on the merge page, naming
// the file and the table, and by the step that meets it). The same installation in UTF-16 ends the merge,
// through the merge page and straight from the chosen files alike, as the one in UTF-8: the same messages and the same masters (every
// value as the file stores it; the table of the other program's collation is none the
// merge carries, so the installation is merged), or the same refusal, which never calls a
// sound file damaged nor speaks the engine's words. The files stay as they were.
TEST_F(MergeRunTest, AnInstallationInUtf16WithObjectsOfAnotherProgramMergesAsItsTwinInUtf8) {
  merge::InstallMergeHandlers(form);
  struct Case {
    const char* what;
    std::string plant;  // SQL of another program
    // What a message of the run from the file in UTF-8 says, through the merge page and
    // from the chosen files.
    const char* toldOnPage;
    const char* toldFromFiles;
    bool inCompanyFile = false;  // planted in the company file beside the chosen one
  };
  const std::string unreadable = "\r\n<file>: it holds tables, indexes or checks of another program that this program "
                                 "cannot read.";
  // The merge page takes the file as the merge reads it, as a source; the merge then
  // refuses its clients and trusts at the working copy (its companies, in a file of their
  // own, are merged).
  // Named as the file chosen: the working copy is gone when the message shows.
  const std::string checkRefused = "Personal clients: not merged; the personal master database is as it was: the working "
                                   "copy of the stand-alone file could not be read.\r\n   Error 3251: '<file>' defines";
  // The main table made again by its own definition, keyed by the client number and
  // without row ids.
  const std::string withoutRowIds = testing_support::remadeWithoutRowIds(standAlone, "Qarn2027", "DCLNO");
  // Refused by the step that meets it, in the words of the merge page, before it numbers a
  // client.
  const std::string noRowIds = "Personal clients: not merged; the personal master database is as it was: the stand-alone "
                               "file holds a table without row ids, Qarn2027, which only the program that made it reads.";
  const std::string trustViewInStep = "Trusts: not merged; the trust master database is as it was: the stand-alone file "
                                      "holds a view TRUSTDetails where this program reads a table of that name; it runs no "
                                      "view of a file.";
  const std::string companyViewInStep = "Companies: not merged; the company master database is as it was: the stand-alone "
                                        "company file holds a view Adjustments where this program reads a table of that "
                                        "name; it runs no view of a file.";
  const std::string companyNoRowIdsInStep = "Companies: not merged; the company master database is as it was: the "
                                            "stand-alone company file holds a table without row ids, CompanyDetails, which "
                                            "only the program that made it reads.";
  // Refused where it is chosen: what the file holds, by table, in the program's words.
  const std::string notReadable = "Incorrect File Selected!\r\n<file> is a stand-alone client database that the merge "
                                  "cannot read: ";
  const std::string noRowIdsOnPage = notReadable + "it holds a table without row ids, Qarn2027, which only the program "
                                     "that made it reads.";
  const std::string trustView = notReadable + "it holds a view TRUSTDetails where this program reads a table of that "
                                "name; it runs no view of a file.";
  const std::string companyView = notReadable + "the company file beside it, <folder>/QarnCompany2027.MDB, holds a view "
                                  "Adjustments where this program reads a table of that name; it runs no view of a file.";
  const std::string companyNoRowIds = notReadable + "the company file beside it, <folder>/QarnCompany2027.MDB, holds a "
                                      "table without row ids, CompanyDetails, which only the program that made it reads.";
  const Case cases[] = {
      {"a main table without row ids", withoutRowIds, noRowIdsOnPage.c_str(), noRowIds.c_str()},
      {"a view in the place of the trusts' table",
       "ALTER TABLE TRUSTDetails RENAME TO KeptTrusts; CREATE VIEW TRUSTDetails AS SELECT * FROM KeptTrusts",
       trustView.c_str(), trustViewInStep.c_str()},
      {"a view in the place of the companies' adjustments",
       "ALTER TABLE Adjustments RENAME TO KeptLines; CREATE VIEW Adjustments AS SELECT * FROM KeptLines",
       companyView.c_str(), companyViewInStep.c_str(), true},
      // Tables no step reads, of the engine's own module and of another program's: carried
      // past alike in either encoding.
      {"a virtual table of the engine's full-text module",
       "CREATE VIRTUAL TABLE SearchText USING fts5(a, b); INSERT INTO SearchText VALUES ('a', 'b')", kDone, kDone},
      {"a virtual table of another program's module",
       "PRAGMA writable_schema = ON; INSERT INTO sqlite_master VALUES ('table', 'Other', 'Other', 0, "
       "'CREATE VIRTUAL TABLE Other USING other_program_module(a)')",
       kDone, kDone},
      {"a company table without row ids",
       testing_support::remadeWithoutRowIds(standAloneCompany, "CompanyDetails", "CDCLNO"), companyNoRowIds.c_str(),
       companyNoRowIdsInStep.c_str(), true},
      {"a field of a collation this program does not know",
       "CREATE TABLE Sorted (Client DOUBLE, Name TEXT); INSERT INTO Sorted VALUES (1, 'b'), (2, 'A');"
       "CREATE INDEX SortedByName ON Sorted (Name); PRAGMA writable_schema = ON;"
       "UPDATE sqlite_master SET sql = 'CREATE TABLE Sorted (Client DOUBLE, Name TEXT COLLATE Deutsch)'"
       " WHERE name = 'Sorted'",
       kDone, kDone},
      {"a check calling json_valid()",
       "CREATE TABLE Remarks (Client DOUBLE, Note TEXT CHECK (json_valid(Note)));"
       "INSERT INTO Remarks VALUES (1, '{}'), (2, '[1]')",
       checkRefused.c_str(), checkRefused.c_str()},
      {"a stored value its formula no longer gives",
       "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = replace(sql, 'COLLATE NOCASE CHECK (length(\"Surname\")',"
       " 'COLLATE NOCASE AS (''recomputed'') STORED CHECK (length(\"Surname\")') WHERE name = 'Qarn2027'",
       kDone, kDone},
      {"an index on a function not run for a file from outside", "CREATE INDEX ByValidity ON Qarn2027 (json_valid(Surname))",
       "is no stand-alone client database (Qarn2027.Mdb): it holds tables, indexes or checks of another program",
       unreadable.c_str()},
      {"a check, an index and computed fields calling a function of another program",
       "CREATE TABLE Remarks (Client DOUBLE, Note TEXT CHECK (OtherProgram(Note) IS NOT NULL), Up TEXT AS (OtherProgram(Note)) STORED,"
       " Shown TEXT AS (OtherProgram(Note))); INSERT INTO Remarks (Client, Note) VALUES (1, 'a'), (2, 'b');"
       "CREATE INDEX ByOther ON Qarn2027 (OtherProgram(Surname))",
       kDone, kDone},
  };
  struct Outcome {
    std::vector<std::string> texts;
    std::size_t unexpected = 0;
    std::vector<std::string> masters;
  };
  // Merges from the installation whose personal file is `personal`: through the merge page,
  // or straight from the chosen files.
  auto mergeFrom = [&](const std::string& personal, bool page) {
    makeMasters();
    host.clearRecord();
    if (page) {
      form.cmdImportNow.setEnabled(false);
      host.queueOpenFile(personal);
      form.cmdLocateImportDBs.click();
      if (form.cmdImportNow.enabled()) form.cmdImportNow.click();
    } else {
      form.StandAloneDBPath = personal;
      form.StandAloneCompDBPath = merge::StandAloneCompanyPath(personal);
      form.txtQarnDBImportSource.setText(personal);
      merge::RunMerge(form, copier);
    }
    Outcome o;
    const std::string folder = fs::path(personal).parent_path().string();
    for (std::string t : fullTexts()) {
      for (std::size_t at; (at = t.find(personal)) != std::string::npos;) t.replace(at, personal.size(), "<file>");
      for (std::size_t at; (at = t.find(folder)) != std::string::npos;) t.replace(at, folder.size(), "<folder>");
      o.texts.push_back(std::regex_replace(t, std::regex("MergeWork-[A-Za-z0-9]+"), "MergeWork-*"));
    }
    o.unexpected = host.unexpected().size();
    for (const std::string& m : {form.paths.personal, form.paths.trust, form.paths.company})
      o.masters.push_back(testing_support::FileRows(m, [](const std::string& table, const std::string& value) {
        return table == "_dao_properties" ? std::string("<merge record>") : value;  // names the file merged
      }));
    return o;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string files[2];
    for (int utf16 = 0; utf16 < 2; ++utf16) {
      const fs::path folder = dir.path() / (std::string(c.what) + (utf16 ? " in UTF-16" : " in UTF-8"));
      fs::create_directory(folder);
      files[utf16] = (folder / "Qarn2027.mdb").string();
      if (utf16) {
        testing_support::copyInUtf16(standAlone, files[1]);
        testing_support::copyInUtf16(standAloneCompany, merge::StandAloneCompanyPath(files[1]));
      } else {
        fs::copy_file(standAlone, files[0]);
        fs::copy_file(standAloneCompany, merge::StandAloneCompanyPath(files[0]));
      }
      // Planted by another program, in the file's own encoding.
      sqlite3* raw = nullptr;
      ASSERT_EQ(sqlite3_open((c.inCompanyFile ? merge::StandAloneCompanyPath(files[utf16]) : files[utf16]).c_str(), &raw),
                SQLITE_OK);
      // A function of that program, which only it has.
      sqlite3_create_function(
          raw, "OtherProgram", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
          [](sqlite3_context* context, int, sqlite3_value**) { sqlite3_result_text(context, "other", -1, SQLITE_STATIC); },
          nullptr, nullptr);
      char* error = nullptr;
      const int planted = sqlite3_exec(raw, c.plant.c_str(), nullptr, nullptr, &error);
      const std::string why = error ? error : "";
      sqlite3_free(error);
      sqlite3_close(raw);
      ASSERT_EQ(planted, SQLITE_OK) << why;
    }
    std::vector<std::string> chosen, before;
    for (const std::string& f : files)
      for (const std::string& each : {f, merge::StandAloneCompanyPath(f)}) {
        chosen.push_back(each);
        before.push_back(contentOf(each));
      }
    for (const bool page : {true, false}) {
      SCOPED_TRACE(page ? "through the merge page" : "from the chosen files");
      const Outcome from8 = mergeFrom(files[0], page);
      const Outcome from16 = mergeFrom(files[1], page);
      EXPECT_EQ(from16.texts, from8.texts);
      EXPECT_EQ(from16.unexpected, from8.unexpected);
      // The program's own words: never damage, never the engine's text for a collation.
      for (const Outcome* o : {&from8, &from16})
        for (const std::string& t : o->texts)
          for (const char* words : {"damaged", "collation sequence"}) EXPECT_EQ(t.find(words), std::string::npos) << t;
      const std::string told = page ? c.toldOnPage : c.toldFromFiles;
      EXPECT_TRUE(std::any_of(from8.texts.begin(), from8.texts.end(),
                              [&](const std::string& t) { return t.find(told) != std::string::npos; }))
          << told << "\n" << ::testing::PrintToString(from8.texts);
      for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(from16.masters[i] == from8.masters[i]) << "master " << i;
      EXPECT_EQ(from8.masters[0].find("recomputed"), std::string::npos) << "a stored value as the file stores it";
      EXPECT_EQ(ws().openDatabaseCount(), 0);
    }
    for (std::size_t i = 0; i < chosen.size(); ++i) EXPECT_TRUE(contentOf(chosen[i]) == before[i]) << chosen[i];
    EXPECT_FALSE(workingFolderLeft());
  }
}

// A stand-alone installation of another program whose client, trust and company names
// are computed fields: stored (each row keeps its value, though the formula now gives
// another), worked out at each read, or by a function this program does not know. The
// merge carries each name as the file stores or works it out; a formula calling an
// unknown function refuses each file by name, and the masters stay as they were.
TEST_F(MergeRunTest, ComputedNamesAreMergedAsTheFileGivesThemOrRefusedByName) {
  using testing_support::Computed;
  merge::InstallMergeHandlers(form);
  executeOn(standAloneCompany, "UPDATE CompanyDetails SET CompanyRegName = 'company ' || CAST(CDCLNO AS INTEGER)");
  struct Named {
    bool company;
    const char* table;
    const char* field;
    const char* client;
  };
  const Named names[] = {{false, "Qarn2027", "Surname", "DCLNO"},
                         {false, "TRUSTDetails", "TrustName", "TDCLNO"},
                         {true, "CompanyDetails", "CompanyRegName", "CDCLNO"}};
  for (const char* how : {"stored", "worked out at each read", "unknown"}) {
    SCOPED_TRACE(how);
    const std::string what = how;
    const fs::path folder = dir.path() / how;
    fs::create_directory(folder);
    const std::string personal = (folder / "Qarn2027.mdb").string();
    const std::string company = merge::StandAloneCompanyPath(personal);
    fs::copy_file(standAlone, personal);
    fs::copy_file(standAloneCompany, company);
    for (const Named& n : names) {
      const std::string& file = n.company ? company : personal;
      if (what == "stored") {
        testing_support::makeFieldComputed(file, n.table, n.field, Computed::Stored, "'recomputed'");
      } else {
        testing_support::makeFieldComputed(file, n.table, n.field, Computed::Virtual,
                                           "'computed ' || abs(CAST(\"" + std::string(n.client) + "\" AS INTEGER))",
                                           what != "unknown");
        if (what == "unknown")
          testing_support::executeAsAnotherProgram(file, "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = "
                                                         "replace(sql, 'abs(', 'nosuch(') WHERE name = '" +
                                                             std::string(n.table) + "'");
      }
    }
    makeMasters();
    const std::string before[] = {testing_support::FileRows(form.paths.personal),
                                  testing_support::FileRows(form.paths.trust),
                                  testing_support::FileRows(form.paths.company)};
    host.clearRecord();
    form.cmdImportNow.setEnabled(false);
    if (what == "unknown") {
      // Each file refused by name where it is chosen, naming its table and the function, so
      // that no master is written: the personal file, then, the personal file sound, the
      // company file beside it.
      for (const std::string& file : {personal, company}) {
        SCOPED_TRACE(file);
        if (file == company) fs::copy_file(standAlone, personal, fs::copy_options::overwrite_existing);
        host.clearRecord();
        host.queueOpenFile(personal);
        host.queueMsgBoxAnswer(ui::vbYes);
        host.queueCancel();
        form.cmdLocateImportDBs.click();
        ASSERT_EQ(host.messages().size(), 1u);
        const std::string told = host.messages()[0].text;
        EXPECT_EQ(told.rfind("Incorrect File Selected!\r\n" + personal + " is a stand-alone client database that the "
                             "merge cannot read: " + (file == company ? "the company file beside it, " + company + ", " : "it ") +
                             "holds a table " + (file == company ? "CompanyDetails" : "Qarn2027") +
                             " that the merge cannot read: defines an index, check or computed field that calls nosuch(), "
                             "a function of the program that made it",
                         0),
                  0u)
            << told;
        EXPECT_EQ(told.find(".."), std::string::npos) << told;  // each sentence ends once
        EXPECT_FALSE(form.cmdImportNow.enabled());
      }
      EXPECT_TRUE(testing_support::FileRows(form.paths.personal) == before[0]);
      EXPECT_TRUE(testing_support::FileRows(form.paths.trust) == before[1]);
      EXPECT_TRUE(testing_support::FileRows(form.paths.company) == before[2]);
    } else {
      host.queueOpenFile(personal);
      form.cmdLocateImportDBs.click();
      if (form.cmdImportNow.enabled()) form.cmdImportNow.click();
      EXPECT_EQ(texts(), std::vector<std::string>{kDone});
      EXPECT_NE(fullTexts().at(0).find("no row was left out"), std::string::npos) << fullTexts().at(0);
      const bool stored = what == "stored";
      EXPECT_EQ(valuesOf(form.paths.personal, "SELECT Surname FROM Qarn2027 WHERE DCLNO > 120 ORDER BY DCLNO"),
                stored ? (std::vector<Value>{"client 1", "client 2", "client 5"})
                       : (std::vector<Value>{"computed 1", "computed 2", "computed 5"}));
      EXPECT_EQ(valuesOf(form.paths.trust, "SELECT TrustName FROM TRUSTDetails ORDER BY TDCLNO"),
                stored ? (std::vector<Value>{"trust 3", "trust 7"}) : (std::vector<Value>{"computed 3", "computed 7"}));
      EXPECT_EQ(valuesOf(form.paths.company, "SELECT CompanyRegName FROM CompanyDetails WHERE CDCLNO > 250 ORDER BY CDCLNO"),
                stored ? (std::vector<Value>{"company 3", "company 7", "company 12"})
                       : (std::vector<Value>{"computed 3", "computed 7", "computed 12"}));
    }
    EXPECT_TRUE(host.unexpected().empty());
    EXPECT_EQ(ws().openDatabaseCount(), 0);
    EXPECT_FALSE(workingFolderLeft());
  }
}

// The merge's bar goes from 0 along the rows its three steps carry, painted as it moves by
// the window's pumps while the steps work on their thread, never back, and ends full; it
// moves on through the company step too, which runs without the animation.
TEST_F(MergeRunTest, TheBarMovesWithTheRowsOfEveryStepFromZeroToItsEnd) {
  constexpr long kClients = 300;
  ws().close();
  for (const std::string& f : {standAlone, standAloneCompany}) fs::remove(f);
  templates().copy(kStandAlone, standAlone);
  templates().copy(kStandAloneCompany, standAloneCompany);
  bench_support::fillClientTables(standAlone, {"DCLNO", "TDCLNO"}, kClients);
  bench_support::fillClientTables(standAloneCompany, {"CDCLNO"}, kClients);
  form.HScroll1.setValue(form.HScroll1.max());  // as a run before this one left it
  std::vector<int> bar;
  form.HScroll1.onChange = [&] { bar.push_back(form.HScroll1.value()); };
  std::vector<int> atPumps;
  std::set<int> inCompanyStep;
  host.runWorkOnAThread(std::chrono::milliseconds(1));
  host.duringLoop = [&] {
    atPumps.push_back(form.HScroll1.value());
    if (!form.Animation1.visible()) inCompanyStep.insert(form.HScroll1.value());
  };
  choose(standAlone);

  merge::RunMerge(form, copier);

  ASSERT_EQ(texts().size(), 1u);
  EXPECT_EQ(texts()[0].rfind(kDone, 0), 0u) << texts()[0];
  ASSERT_FALSE(bar.empty());
  EXPECT_EQ(bar.front(), 0);
  EXPECT_EQ(bar.back(), form.HScroll1.max());
  EXPECT_TRUE(std::is_sorted(bar.begin(), bar.end()));
  const auto shown = std::find(atPumps.begin(), atPumps.end(), 0);
  const std::set<int> painted(shown, atPumps.end());
  // How many values depends on how often a busy machine lets the window's thread run.
  EXPECT_GE(painted.size(), 8u) << atPumps.size() << " turns";
  // The rows carry it most of the way: the end of the run only takes the last stretch.
  EXPECT_TRUE(std::any_of(painted.begin(), painted.end(), [&](int v) { return v > form.HScroll1.max() * 3 / 4; }));
  EXPECT_GE(inCompanyStep.size(), 2u) << "the bar stood still through the company step";
  EXPECT_EQ(countOf(form.paths.company, "CompanyDetails"), 1 + kClients);
}

// The check of the chosen file, the copies, the counts, the steps, the job's record and
// the removal of the working folder are the job's work, on the host's worker: the window's
// thread touches no file, and the question about a wrong file is asked of it between two
// checks.
TEST_F(MergeRunTest, TheWindowsThreadOpensNoDatabaseInTheSelectionOrTheRun) {
  host.runWorkOnAThread(std::chrono::milliseconds(1));
  {
    const testing_support::WindowThreadReads reads;
    host.queueOpenFile(form.paths.personal);  // this year's master: asked about
    host.queueMsgBoxAnswer(ui::vbYes);
    host.queueOpenFile(standAlone);
    merge::cmdLocateImportDBs_Click(form);
    ASSERT_EQ(host.messages().size(), 1u);
    ASSERT_EQ(form.txtQarnDBImportSource.text(), standAlone);
    host.clearRecord();

    merge::cmdImportNow_Click(form);  // the run as the button starts it, with its record

    EXPECT_EQ(texts(), (std::vector<std::string>{kDone}));
    EXPECT_EQ(reads.onWindowThread(), 0);
    EXPECT_GT(reads.elsewhere(), 0);
  }
  expectEverythingMerged();
  for (const auto& entry : fs::directory_iterator(form.programFolder))
    EXPECT_NE(entry.path().filename().string().rfind("MergeWork-", 0), 0u) << "the working folder is left";
  EXPECT_FALSE(fs::exists(form.inProgramFolder(common::kJobRecordFile))) << "the job's record is removed";
  EXPECT_TRUE(host.unexpected().empty());
}

TEST_F(MergeRunTest, AStandAloneInstallationOnWriteProtectedMediaIsMerged) {
  const std::string before = contentOf(standAlone), beforeCompany = contentOf(standAloneCompany);
  ws().close();
  for (const std::string& f : {standAlone, standAloneCompany}) fs::remove(f + ".ldb");  // made elsewhere
  testing_support::ReadOnlyFolder media(installation);
  choose(standAlone);

  merge::RunMerge(form, copier);

  EXPECT_EQ(texts(), (std::vector<std::string>{kDone}));
  expectEverythingMerged();
  EXPECT_EQ(contentOf(standAlone), before);
  EXPECT_EQ(contentOf(standAloneCompany), beforeCompany);
  EXPECT_FALSE(workingFolderLeft());
  EXPECT_EQ(ws().openDatabaseCount(), 0);
}

// Either stand-alone file may be a second name of one of this year's databases (a hard
// link) or point at it (a symbolic link): the run is refused before any step, naming both
// files, and every master is left as it was.
TEST_F(MergeRunTest, AStandAloneFileThatIsOneOfThisYearsDatabasesIsRefused) {
  form.paths.system = (masters / "SysAdmin2027.mdb").string();
  std::ofstream(form.paths.system) << "the system database";
  choose(standAlone);
  for (const bool companyFile : {false, true})
    for (const bool symbolic : {false, true})
      for (const std::string* database : {&form.paths.personal, &form.paths.trust, &form.paths.company, &form.paths.system}) {
        const std::string& source = companyFile ? standAloneCompany : standAlone;
        SCOPED_TRACE(source + (symbolic ? " points at " : " is ") + *database);
        ws().close();
        fs::remove(standAlone);  // the link of the case before
        fs::remove(standAloneCompany);
        fs::remove_all(masters);
        fs::create_directory(masters);
        makeMasters();
        std::ofstream(form.paths.system) << "the system database";
        fill(standAlone, standAloneCompany);
        fs::remove(source);
        if (symbolic)
          fs::create_symlink(*database, source);
        else
          fs::create_hard_link(*database, source);
        const std::string databaseBefore = contentOf(*database);
        host.clearRecord();

        merge::RunMerge(form, copier);

        ASSERT_EQ(host.messages().size(), 1u);
        const std::string said = host.messages()[0].text;
        EXPECT_EQ(said.rfind(merge::kFilesNotReadText, 0), 0u) << said;
        EXPECT_NE(said.find("The file " + source + " is this year's database " + *database), std::string::npos) << said;
        EXPECT_EQ(companyNumbers(), std::vector<double>{250}) << "the company master gets no rows";
        EXPECT_EQ(personalNumbers(), (std::vector<double>{120, 3})) << "the personal master gets no rows";
        EXPECT_EQ(trustNumbers(), std::vector<double>{});
        if (database == &form.paths.system) {
          EXPECT_EQ(contentOf(*database), databaseBefore);
        }
        EXPECT_FALSE(workingFolderLeft());
      }
}

// The stand-alone tables carry triggers that would run for ever when the merge renumbers
// its working copy: none of them runs, the merge ends, and no trigger reaches a master.
TEST_F(MergeRunTest, TriggersOfTheStandAloneFilesNeverRun) {
  const std::string endless =
      "AFTER UPDATE ON [%] BEGIN INSERT INTO Forever SELECT n FROM (WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL "
      "SELECT n + 1 FROM c) SELECT n FROM c); END";
  auto arm = [&](const std::string& path, const std::vector<std::string>& tables) {
    dao::Database db = ws().openDatabase(path);
    db.execute("CREATE TABLE Forever (n DOUBLE)");
    for (const std::string& t : tables) {
      std::string body = endless;
      body.replace(body.find('%'), 1, t);
      db.execute("CREATE TRIGGER [Endless" + t + "] " + body);
    }
    db.close();
  };
  arm(standAlone, {"Qarn2027", "CARALL", "TRUSTDetails", "TandBenDetails"});
  arm(standAloneCompany, {"CompanyDetails", "Adjustments"});
  choose(standAlone);

  merge::RunMerge(form, copier);

  EXPECT_EQ(texts(), (std::vector<std::string>{kDone}));
  expectEverythingMerged();
  for (const std::string* master : {&form.paths.personal, &form.paths.trust, &form.paths.company})
    EXPECT_EQ(valuesOf(*master, "SELECT count(*) FROM sqlite_master WHERE type IN ('trigger', 'view')").at(0), Value(0.0))
        << *master;
}

struct OutcomeCase {
  const char* name;
  // Prepares the case; what it returns is kept until the run has ended (another
  // workstation holding a master, say).
  std::function<std::shared_ptr<void>(MergeRunTest&)> arrange;
  std::deque<int> copyFailures;
  std::vector<int> answers;
  bool personal, trusts, companies;          // which steps reach their masters
  std::vector<std::string> messageStarts;    // the start of each message, in order
  std::vector<std::string> notMergedLines;   // what the message of an incomplete run says
};

void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

class MergeOutcomeTest : public MergeRunTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(MergeOutcomeTest, TheStepsAreSavedTogetherOrNotAtAllAndTheRunSaysWhat) {
  const OutcomeCase& c = GetParam();
  choose(standAlone);
  std::shared_ptr<void> kept = c.arrange ? c.arrange(*this) : nullptr;
  copier.failures = c.copyFailures;
  for (int a : c.answers) host.queueMsgBoxAnswer(a);

  merge::RunMerge(form, copier);
  kept.reset();

  if (c.personal) {
    expectPersonalMerged();
  } else {
    EXPECT_EQ(personalNumbers(), (std::vector<double>{120, 3}));
  }
  if (c.trusts) {
    expectTrustsMerged();
  } else {
    EXPECT_TRUE(trustNumbers().empty());
  }
  if (c.companies) {
    expectCompaniesMerged();
  } else {
    EXPECT_EQ(companyNumbers(), (std::vector<double>{250}));
  }
  ASSERT_EQ(host.messages().size(), c.messageStarts.size()) << (texts().empty() ? "" : texts().back());
  for (std::size_t i = 0; i < c.messageStarts.size(); ++i)
    EXPECT_EQ(host.messages()[i].text.rfind(c.messageStarts[i], 0), 0u) << host.messages()[i].text;
  for (const auto& m : host.messages()) {
    if (m.text.rfind(kMedia, 0) != 0) continue;
    EXPECT_EQ(m.style, ui::vbOKCancel);
    EXPECT_EQ(m.title, "Chosen Media Empty/Faulty!");
  }
  for (const std::string& line : c.notMergedLines)
    EXPECT_NE(host.messages().back().text.find(line), std::string::npos) << line << "\n" << host.messages().back().text;
  EXPECT_FALSE(host.busy());
  EXPECT_FALSE(form.Animation1.visible());
  EXPECT_FALSE(workingFolderLeft());
  EXPECT_TRUE(host.unexpected().empty());
  EXPECT_EQ(ws().openDatabaseCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Matrix, MergeOutcomeTest,
    ::testing::Values(
        // Cancel at the media prompt ends the run before any master is written.
        OutcomeCase{"CancelInThePersonalCopy", nullptr, {71}, {ui::vbCancel}, false, false, false, {kMedia}, {}},
        OutcomeCase{"MediaFaultThenOk", nullptr, {70, 0}, {ui::vbOK}, true, true, true, {kMedia, kDone}, {}},
        OutcomeCase{"MediaFaultInTheCompanyCopyThenOk", nullptr, {0, 61, 0}, {ui::vbOK}, true, true, true,
                    {kMedia, kDone}, {}},
        OutcomeCase{"MediumFaultyUntilCancel", nullptr, {70, 0, 57, 0, 71, 0}, {ui::vbOK, ui::vbOK, ui::vbCancel},
                    false, false, false, {kMedia, kMedia, kMedia}, {}},
        OutcomeCase{"CancelInTheCompanyCopy", nullptr, {0, 76}, {ui::vbCancel}, false, false, false, {kMedia}, {}},
        OutcomeCase{"CompanyFileMissing",
                    [](MergeRunTest& t) {
                      fs::remove(t.standAloneCompany);
                      return std::shared_ptr<void>();
                    },
                    {}, {}, false, false, false, {merge::kFilesNotReadText},
                    {"QarnCompany2027.MDB: it is not there."}},
        // Damage in pages no step reads (an index of a table of another program): the
        // check of the copies, made while the steps carry the rows, stops the run before
        // any master is saved.
        OutcomeCase{"CompanyFileDamagedWhereNoStepReads",
                    [](MergeRunTest& t) {
                      executeOn(t.standAloneCompany, "CREATE TABLE OtherProgram (A TEXT)");
                      executeOn(t.standAloneCompany, "INSERT INTO OtherProgram VALUES ('a'), ('b')");
                      executeOn(t.standAloneCompany, "CREATE INDEX OtherProgramA ON OtherProgram (A)");
                      const std::int64_t root =
                          rowsOf(t.standAloneCompany, "SELECT rootpage FROM sqlite_master WHERE name = 'OtherProgramA'")
                              .at(0)
                              .at("rootpage")
                              .toLong();
                      const std::int64_t pageSize =
                          rowsOf(t.standAloneCompany, "SELECT page_size FROM pragma_page_size").at(0).at("page_size").toLong();
                      std::fstream file(t.standAloneCompany, std::ios::in | std::ios::out | std::ios::binary);
                      file.seekp((root - 1) * pageSize);
                      file.put('\x07');  // no kind of page
                      return std::shared_ptr<void>();
                    },
                    {}, {}, false, false, false, {merge::kFilesNotReadText},
                    {"QarnCompany2027.Mdb: it is damaged. Use a sound copy of it, from a backup."}},
        OutcomeCase{"EmptyStandAloneTrustTable",
                    [](MergeRunTest& t) {
                      executeOn(t.standAlone, "DELETE FROM TRUSTDetails");
                      executeOn(t.standAlone, "DELETE FROM TandBenDetails");
                      return std::shared_ptr<void>();
                    },
                    {}, {}, true, false, true, {kDone}, {}},
        OutcomeCase{"RowsTheMasterRefuses",
                    [](MergeRunTest& t) {
                      widenTextField(t.standAlone, "TRUSTDetails", "TrustName", 200);
                      addRow(t.standAlone, "TRUSTDetails", {{"TDCLNO", 9.0}, {"TrustName", std::string(100, 'x')}});
                      addRow(t.standAlone, "TandBenDetails", {{"TDCLNO", 9.0}});
                      return std::shared_ptr<void>();
                    },
                    {}, {}, true, true, true,
                    {kDone, "Some rows could not be merged and are missing from the master databases:\r\n"
                            "TRUSTDetails: 1 row\r\nTandBenDetails: 1 row"},
                    {}},
        OutcomeCase{"PersonalMasterHeldByAnotherProgram",
                    [](MergeRunTest& t) {
                      return std::shared_ptr<void>(
                          std::make_shared<testing_support::HeldElsewhere>(t.form.paths.personal, true));
                    },
                    {}, {}, false, false, false, {kNotDone},
                    {"Personal clients: not merged; the personal master database is as it was: the personal master "
                     "database is open in another program",
                     "Trusts: not merged; the trust master database is as it was: the steps of a merge are saved "
                     "together or not at all, and another step did not merge.",
                     "Companies: not merged; the company master database is as it was: the steps of a merge are saved "
                     "together or not at all"}},
        OutcomeCase{"TrustMasterOpenOnAnotherWorkstation",
                    [](MergeRunTest& t) {
                      return std::shared_ptr<void>(
                          std::make_shared<testing_support::HeldElsewhere>(t.form.paths.trust, false));
                    },
                    {}, {}, true, true, true, {kDone, "The clients have been merged, but the lock fields"}, {}},
        OutcomeCase{"TrustMasterReadOnAnotherWorkstationPastTheWait",
                    [](MergeRunTest& t) {
                      // The wait, set short in the settings file, is set back when the
                      // reader goes.
                      struct ReadPastTheWait {
                        explicit ReadPastTheWait(const std::string& path)
                            : reader(path, testing_support::HeldElsewhere::Hold::Reading) {}
                        ~ReadPastTheWait() { dao::setWaitLimit(std::chrono::seconds(30)); }
                        testing_support::HeldElsewhere reader;
                      };
                      std::ofstream(t.form.inProgramFolder(common::kSettingsFile)) << "BusyWaitSeconds=1\r\n";
                      common::loadSettings(t.form.programFolder);
                      return std::shared_ptr<void>(std::make_shared<ReadPastTheWait>(t.form.paths.trust));
                    },
                    // The steps save last to first: the trust step's saving, refused
                    // after the company step's was in, takes the company step out again.
                    {}, {}, false, false, false, {kNotDone},
                    {"Personal clients: not merged; the personal master database is as it was: the steps of a merge "
                     "are saved together or not at all",
                     "Trusts: not merged", "Other workstations are using the database 'QarnTrust2027Lan.Mdb'",
                     "can be tried again",
                     "Companies: not merged; the company master database is as it was: its clients were saved in it "
                     "before the saving of another step failed, and were then taken out again."}}),
    [](const ::testing::TestParamInfo<OutcomeCase>& info) { return std::string(info.param.name); });

// The trust master read on another workstation past the wait (set short) refuses the trust
// step's saving after the company step's is in: the company step is taken out of its master
// again, its record of the file with it, so that the run once the reader has gone merges
// every step once; or, where its master cannot be written again meanwhile, the run says
// that master holds its step.
TEST_F(MergeRunTest, AStepSavedBeforeAnotherStepsSavingFailedIsTakenOutAgain) {
  std::ofstream(form.inProgramFolder(common::kSettingsFile)) << "BusyWaitSeconds=1\r\n";
  common::loadSettings(form.programFolder);
  struct WaitSetBack {
    ~WaitSetBack() { dao::setWaitLimit(std::chrono::seconds(30)); }
  } setBack;
  choose(standAlone);
  const std::vector<std::string> before = masterContents();
  {
    testing_support::HeldElsewhere reader(form.paths.trust, testing_support::HeldElsewhere::Hold::Reading);
    merge::RunMerge(form, copier);
  }
  EXPECT_EQ(companyNumbers(), (std::vector<double>{250}));
  EXPECT_TRUE(rowsOf(form.paths.company, "SELECT * FROM Adjustments").empty());
  EXPECT_EQ(masterContents()[0], before[0]);
  EXPECT_EQ(masterContents()[1], before[1]);
  ASSERT_EQ(texts().size(), 1u);
  EXPECT_NE(texts()[0].find("Companies: not merged; the company master database is as it was"), std::string::npos)
      << texts()[0];

  host.clearRecord();
  merge::RunMerge(form, copier);
  EXPECT_EQ(texts(), (std::vector<std::string>{kDone}));
  expectEverythingMerged();

  // Again from a fresh installation, the company master held by another workstation from
  // the company step's saving on, so that it cannot be taken out.
  makeMasters();
  host.clearRecord();
  std::unique_ptr<testing_support::HeldElsewhere> writer;
  dao::CommitWatch holdCompany([&](const std::string& path, dao::CommitStage stage) {
    if (stage == dao::CommitStage::Committed && fs::path(path).filename() == fs::path(form.paths.company).filename() &&
        !writer)
      writer = std::make_unique<testing_support::HeldElsewhere>(form.paths.company,
                                                                testing_support::HeldElsewhere::Hold::PlainWrite);
  });
  auto reader = std::make_unique<testing_support::HeldElsewhere>(form.paths.trust,
                                                                 testing_support::HeldElsewhere::Hold::Reading);
  merge::RunMerge(form, copier);
  // The writer first: its process holds what the reader's waits on.
  ASSERT_TRUE(writer);
  writer.reset();
  reader.reset();
  expectCompaniesMerged();
  EXPECT_TRUE(trustNumbers().empty());
  ASSERT_EQ(texts().size(), 1u);
  EXPECT_EQ(texts()[0].rfind("The merge did not complete, and part of it is saved all the same", 0), 0u) << texts()[0];
  EXPECT_NE(texts()[0].find("Companies: 3 saved in the company master database"), std::string::npos) << texts()[0];
  EXPECT_NE(texts()[0].find("could not be taken out again: the master holds them"), std::string::npos) << texts()[0];
  EXPECT_EQ(ws().openDatabaseCount(), 0);
}

}  // namespace

namespace {

// A stand-alone file in WAL mode, as a copy of one in use is left: client 9 is committed
// only in its -wal. The merge carries client 9 too, and the file, its -wal and its -shm
// stay byte for byte as they were.
TEST_F(MergeRunTest, AStandAloneFileInWalModeIsMergedWholeAndStaysAsItWas) {
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open_v2(standAlone.c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; "
                                 "INSERT INTO Qarn2027 (DCLNO, Surname) VALUES (9, 'client 9')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  const fs::path copied = dir.path() / "copied from Ann's PC";
  fs::create_directory(copied);
  const std::string inWal = (copied / "Qarn2027.mdb").string();
  for (const char* part : {"", "-wal", "-shm"}) testing_support::CopyFileBytes(standAlone + part, inWal + part);
  fs::copy_file(standAloneCompany, merge::StandAloneCompanyPath(inWal));
  sqlite3_close(writer);
  std::vector<std::string> before;
  for (const char* part : {"", "-wal", "-shm"}) before.push_back(contentOf(inWal + part));

  choose(inWal);
  merge::RunMerge(form, copier);

  EXPECT_EQ(texts(), (std::vector<std::string>{"The File Transfer has been successfull !"}));
  EXPECT_EQ(personalNumbers(), (std::vector<double>{120, 3, 121, 122, 123, 124}));
  EXPECT_EQ(rowsOf(form.paths.personal, "SELECT Surname FROM Qarn2027 WHERE DCLNO = 124").at(0).at("Surname"),
            Value("client 9"));
  std::size_t i = 0;
  for (const char* part : {"", "-wal", "-shm"}) EXPECT_TRUE(contentOf(inWal + part) == before[i++]) << part;
}

// Another program changed every client of the file and added client 99 with rows of his
// own, never committed, and died with its journal beside the file: enough was written
// that the file, read as it lies, holds the change.
void crashWithJournal(const std::string& path) {
  std::string sql = "PRAGMA cache_size = 1; BEGIN; UPDATE Qarn2027 SET Surname = 'Uncommitted';"
                    "INSERT INTO Qarn2027 (DCLNO, Surname) VALUES (99, 'Uncommitted');";
  for (int i = 0; i < 3000; ++i) sql += "INSERT INTO CARALL (DCLNO, RegNumberCar1) VALUES (99, 'uncommitted');";
  ASSERT_TRUE(testing_support::DieMidTransaction(path, sql));
  sqlite3* raw = nullptr;
  sqlite3_open_v2(("file:" + path + "?immutable=1").c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  sqlite3_stmt* st = nullptr;
  const bool prepared = sqlite3_prepare_v2(raw, "SELECT count(*) FROM Qarn2027 WHERE Surname = 'Uncommitted'", -1, &st,
                                           nullptr) == SQLITE_OK;
  EXPECT_TRUE(!prepared || sqlite3_step(st) != SQLITE_ROW || sqlite3_column_int(st, 0) > 0)
      << "the file as it lies should hold what was never committed";
  sqlite3_finalize(st);
  sqlite3_close(raw);
}

// A stand-alone installation whose file needs recovery, on write-protected media or with
// read-only files merged by an ordinary account: exactly what it committed is merged, the
// files stay byte for byte as they were, and no copy is left behind.
TEST_F(MergeRunTest, AStandAloneFileThatNeedsRecoveryMergesWhatItCommittedFromReadOnlyMedia) {
  struct Case {
    const char* what;
    bool wal;
    bool otherAccount;  // read-only files (0444) merged by an ordinary account; else a read-only mount
    std::vector<double> personal;
  };
  const std::vector<Case> cases = {
      {"a crashed writer's journal, read-only mount", false, false, {120, 3, 121, 122, 123}},
      {"a crashed writer's journal, files 0444, an ordinary account", false, true, {120, 3, 121, 122, 123}},
      {"WAL mode, files 0444, an ordinary account", true, true, {120, 3, 121, 122, 123, 124}},
  };
  const fs::path temporary = dir.path() / "temporary";
  fs::create_directory(temporary);
  fs::permissions(temporary, fs::perms(0777), fs::perm_options::replace);
  const char* was = std::getenv("TMPDIR");
  const std::optional<std::string> tmpdirWas = was ? std::optional<std::string>(was) : std::nullopt;
  setenv("TMPDIR", temporary.c_str(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (::geteuid() != 0) {
      std::cout << "[ SKIPPED ] " << c.what << ": " << (c.otherAccount ? "switching accounts" : "a read-only mount")
                << " needs root\n";
      continue;
    }
    ws().close();
    for (const std::string& f : {form.paths.personal, form.paths.trust, form.paths.company}) fs::remove(f);
    makeMasters();
    const fs::path media = dir.path() / (std::string("media ") + (c.wal ? "wal" : "journal") + (c.otherAccount ? " 0444" : ""));
    fs::create_directory(media);
    const std::string personal = (media / "Qarn2027.mdb").string();
    fill(personal, merge::StandAloneCompanyPath(personal));
    ws().close();
    if (c.wal) {
      sqlite3* writer = nullptr;
      sqlite3_open_v2(personal.c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr);
      sqlite3_exec(writer, "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; "
                           "INSERT INTO Qarn2027 (DCLNO, Surname) VALUES (9, 'client 9')",
                   nullptr, nullptr, nullptr);
      // Left as a crash leaves it (client 9 only in the log): the process's own connection
      // would take the log into the file when it closes.
      for (const char* part : {"", "-wal"})
        testing_support::CopyFileBytes(personal + part, (media / (std::string("saved") + part)).string());
      sqlite3_close(writer);
      for (const char* part : {"", "-wal"}) fs::rename(media / (std::string("saved") + part), personal + part);
    } else {
      crashWithJournal(personal);
    }
    for (const auto& e : fs::directory_iterator(media)) fs::remove(e.path().string() + ".ldb");
    std::vector<std::pair<std::string, std::string>> before;
    for (const auto& e : fs::directory_iterator(media)) before.emplace_back(e.path().string(), contentOf(e.path().string()));

    std::optional<int> merged;
    if (c.otherAccount) {
      for (const auto& e : fs::directory_iterator(media)) fs::permissions(e.path(), fs::perms(0444), fs::perm_options::replace);
      fs::permissions(media, fs::perms(0555), fs::perm_options::replace);
      fs::permissions(dir.path(), fs::perms(0777), fs::perm_options::replace);
      fs::permissions(masters, fs::perms(0777), fs::perm_options::replace);
      for (const auto& e : fs::directory_iterator(masters)) fs::permissions(e.path(), fs::perms(0666), fs::perm_options::replace);
      choose(personal);
      ws().close();
      merged = testing_support::RunUnprivileged([&] {
        const merge::RunOutcome outcome = merge::RunMerge(form, copier);
        for (const auto& m : host.messages()) std::fprintf(stderr, "%s\n", m.text.c_str());
        return outcome.merged() ? 1 : 0;
      });
      fs::permissions(media, fs::perms(0755), fs::perm_options::replace);
    } else {
      testing_support::ReadOnlyFolder readOnly(media);
      choose(personal);
      merged = merge::RunMerge(form, copier).merged() ? 1 : 0;
      ws().close();
    }
    EXPECT_EQ(merged, 1);
    EXPECT_EQ(personalNumbers(), c.personal);
    EXPECT_EQ(rowsOf(form.paths.personal, "SELECT count(*) AS n FROM Qarn2027 WHERE Surname = 'Uncommitted'").at(0).at("n"),
              Value(0.0));
    EXPECT_EQ(rowsOf(form.paths.personal, "SELECT count(*) AS n FROM CARALL WHERE RegNumberCar1 = 'uncommitted'").at(0).at("n"),
              Value(0.0));
    expectTrustsMerged();
    expectCompaniesMerged();
    for (const auto& [path, content] : before) EXPECT_TRUE(contentOf(path) == content) << path;
    EXPECT_FALSE(workingFolderLeft());
    EXPECT_TRUE(fs::is_empty(temporary));
  }
  tmpdirWas ? setenv("TMPDIR", tmpdirWas->c_str(), 1) : unsetenv("TMPDIR");
}

// A stand-alone file in WAL mode where the temporary folder is missing: the message names
// the temporary folder and the room needed, never the file as missing; the run writes no
// master.
TEST_F(MergeRunTest, AMissingTemporaryFolderIsNamedAndItsStepsLeaveTheirMastersAsTheyWere) {
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open_v2(standAlone.c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(writer);
  const std::string personal = contentOf(form.paths.personal), trust = contentOf(form.paths.trust);
  const char* was = std::getenv("TMPDIR");
  const std::optional<std::string> tmpdirWas = was ? std::optional<std::string>(was) : std::nullopt;
  const std::string missing = (dir.path() / "no temporary folder").string();
  choose(standAlone);
  setenv("TMPDIR", missing.c_str(), 1);
  merge::RunMerge(form, copier);
  tmpdirWas ? setenv("TMPDIR", tmpdirWas->c_str(), 1) : unsetenv("TMPDIR");

  ASSERT_FALSE(texts().empty());
  const std::string text = texts().front();
  EXPECT_EQ(text.rfind(merge::kFilesNotReadText, 0), 0u) << text;
  EXPECT_NE(text.find(standAlone + " could not be copied: The temporary folder '" + missing +
                      "' does not exist. A copy of"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("(3044)"), std::string::npos) << text;
  EXPECT_EQ(text.find("not found"), std::string::npos) << text;
  EXPECT_EQ(text.find(kMedia), std::string::npos) << text;
  EXPECT_TRUE(contentOf(form.paths.personal) == personal);
  EXPECT_TRUE(contentOf(form.paths.trust) == trust);
  EXPECT_EQ(companyNumbers(), (std::vector<double>{250}));
  EXPECT_FALSE(workingFolderLeft());
}

// The whole merge (its three steps) while another program writes every master and both
// stand-alone files through plain SQLite every few milliseconds: every commit it was told
// succeeded is in its file afterwards, and the run's message is true (every client, trust
// and company merged once).
TEST_F(MergeRunTest, AMergeBesideAProgramWritingEveryFileLosesNoneOfItsCommits) {
  choose(standAlone);
  ws().close();
  const std::vector<std::string> files = {form.paths.personal, form.paths.trust, form.paths.company, standAlone,
                                          standAloneCompany};
  testing_support::PlainWriter writer(files);
  writer.waitForCommits(3);
  merge::RunMerge(form, copier);
  ws().close();
  writer.waitForCommits(3);
  const std::vector<testing_support::PlainWriter::Commit> commits = writer.stop();
  EXPECT_EQ(texts(), (std::vector<std::string>{"The File Transfer has been successfull !"}));
  EXPECT_GT(commits.size(), 4u) << "the writer did not get to write";
  EXPECT_EQ(testing_support::PlainWriter::lost(files, commits), std::vector<std::string>{});
  expectEverythingMerged();
  EXPECT_EQ(ws().openDatabaseCount(), 0);
}

// Each of the writer's commits gives every merged row of a stand-alone file its number.
std::string numbered(std::string sql, long n) {
  for (std::size_t at; (at = sql.find("$N")) != std::string::npos;) sql.replace(at, 2, std::to_string(n));
  return sql;
}

// The whole merge while another program changes every merged row of both stand-alone
// files in each of its commits (a row shows the number of the commit that wrote it), the
// run pausing wherever it lets the window paint so that the writer certainly commits
// between its reads: each master shows one commit of each file, the trust master the same
// one as the personal master, whether the files use a rollback journal or a write-ahead
// log; no commit of the writer is lost.
TEST_F(MergeRunTest, EachStandAloneFileIsMergedAsOneOfItsCommittedStates) {
  // Each commit to a stand-alone file takes its time (a count to 100,000 inside it), as a
  // user's save does: a file in WAL mode that changed while it was read is read again, and
  // a writer committing every millisecond would keep it from being read at all.
  const std::string slowly = "SELECT count(*) FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                             "WHERE x < 100000) SELECT x FROM c); ";
  const std::string personalRows =
      "UPDATE Qarn2027 SET Surname = 'v$N'; UPDATE CARALL SET RegNumberCar1 = 'v$N'; "
      "UPDATE TRUSTDetails SET TrustName = 'v$N'; UPDATE TandBenDetails SET TrustBenName = 'v$N'";
  const std::string companyRows = "UPDATE CompanyDetails SET CompanyRegName = 'v$N'; UPDATE Adjustments SET Source = 'v$N'";
  struct Case {
    const char* what;
    bool wal;
  };
  for (const Case& c : {Case{"rollback journal", false}, Case{"write-ahead log", true}}) {
    SCOPED_TRACE(c.what);
    ws().close();
    for (const std::string& f : {form.paths.personal, form.paths.trust, form.paths.company, standAlone, standAloneCompany})
      fs::remove(f);
    makeMasters();
    fill(standAlone, standAloneCompany);
    for (const auto& [file, rows] : {std::pair{standAlone, personalRows}, std::pair{standAloneCompany, companyRows}}) {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
      const std::string sql = (c.wal ? "PRAGMA journal_mode = WAL; " : "") + numbered(rows, 0);
      EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
      sqlite3_close(db);
    }
    choose(standAlone);
    ws().close();
    const std::vector<std::string> files = {form.paths.personal, form.paths.trust, form.paths.company, standAlone,
                                            standAloneCompany};
    testing_support::PlainWriter writer(files, {"", "", "", slowly + personalRows, slowly + companyRows});
    host.duringLoop = [&writer] { EXPECT_TRUE(writer.waitForTries(1)) << "the writer did not try while the merge paused"; };
    writer.waitForCommits(3);
    const auto began = writer.now();
    merge::RunMerge(form, copier);
    const auto ended = writer.now();
    ws().close();
    const std::vector<testing_support::PlainWriter::Commit> commits = writer.stop();
    host.duringLoop = nullptr;

    EXPECT_EQ(texts(), (std::vector<std::string>{kDone}));
    EXPECT_EQ(testing_support::PlainWriter::lost(files, commits), std::vector<std::string>{});
    for (std::size_t source : {3u, 4u})
      EXPECT_GT(std::count_if(commits.begin(), commits.end(),
                              [&](const auto& commit) { return commit.file == source && commit.at > began && commit.began < ended; }),
                0)
          << "the writer did not write " << files[source] << " while the merge ran";
    const auto states = [](const std::vector<std::pair<std::string, std::string>>& reads) {
      std::set<std::string> seen;
      for (const auto& [file, sql] : reads)
        for (const Value& v : valuesOf(file, sql)) seen.insert(v.toString());
      return seen;
    };
    const std::set<std::string> personal =
        states({{form.paths.personal, "SELECT Surname FROM Qarn2027 WHERE DCLNO > 120"},
                {form.paths.personal, "SELECT RegNumberCar1 FROM CARALL"},
                {form.paths.trust, "SELECT TrustName FROM TRUSTDetails"},
                {form.paths.trust, "SELECT TrustBenName FROM TandBenDetails"}});
    const std::set<std::string> company = states({{form.paths.company, "SELECT CompanyRegName FROM CompanyDetails WHERE CDCLNO > 250"},
                                                  {form.paths.company, "SELECT Source FROM Adjustments"}});
    EXPECT_EQ(personal.size(), 1u) << ::testing::PrintToString(personal);
    EXPECT_EQ(company.size(), 1u) << ::testing::PrintToString(company);
    EXPECT_EQ(personalNumbers().size(), 5u);
    EXPECT_EQ(trustNumbers().size(), 2u);
    EXPECT_EQ(companyNumbers().size(), 4u);
    host.clearRecord();
  }
}

}  // namespace
