// The merge page's selection: the dialog, the check of the chosen file, the question for a
// wrong one, the paths and versions shown, and whether the merge may start.
#include "merge/selection.h"

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "common/names.h"
#include "common/sys_admin_form.h"
#include "common/texts.h"
#include "merge_testing.h"
#include "support/held_elsewhere.h"
#include "support/killed_at_call.h"
#include "ui/scripted_host.h"

namespace {

using namespace merge_testing;
using testing_support::executeOn;

class SelectionTest : public ::testing::Test {
 protected:
  testing_support::TempDir dir;
  ui::ScriptedHost host;
  common::SysAdminForm form{host, dir.path().string()};
  // The stand-alone installation lies in a folder whose name holds a blank and apostrophes.
  const fs::path installation = dir.path() / "Ann's 'old' PC";
  const std::string standAlone = (installation / "Qarn2027.mdb").string();

  void SetUp() override {
    form.markLoaded();
    form.paths.personal = dir.file(kPersonalMaster);
    form.paths.trust = dir.file(kTrustMaster);
    form.paths.company = dir.file(kCompanyMaster);
    for (const char* master : {kPersonalMaster, kTrustMaster, kCompanyMaster})
      templates().copy(master, dir.file(master));
    fs::create_directory(installation);
    templates().copy(kStandAlone, standAlone);
  }
  void TearDown() override { ws().close(); }

  // A stand-alone database of that version at `path` (no settings row without one).
  void standAloneAt(const std::string& path, std::optional<int> version) {
    templates().copy(kStandAlone, path);
    executeOn(path, "DELETE FROM DefInvOpt");
    if (version) executeOn(path, "INSERT INTO DefInvOpt (UpDateDB) VALUES (?)", {Value::integer(*version)});
  }

  struct PageState {
    std::string path, companyPath, box, companyBox, version, companyVersion;
    bool importNow;
    bool operator==(const PageState&) const = default;
  };
  PageState page() const {
    return {form.StandAloneDBPath,
            form.StandAloneCompDBPath,
            form.txtQarnDBImportSource.text(),
            form.txtQarnCompDBImportSource.text(),
            form.txtQarnDBVersionImportSource.text(),
            form.txtQarnCompDBVersionImportSoure.text(),
            form.cmdImportNow.enabled()};
  }
  // The page after a selection of `path` with that version shown.
  PageState selected(const std::string& path, const std::string& version, bool importNow) const {
    const std::string company = (fs::path(path).parent_path() / common::names::StandAloneCompanyFile).string();
    return {path, company, path, company, version, version, importNow};
  }

  std::vector<std::string> texts() const {
    std::vector<std::string> t;
    for (const auto& m : host.messages()) t.push_back(m.text);
    return t;
  }
};

TEST_F(SelectionTest, ACurrentFileIsShownWithTheCompanyFileBesideIt) {
  host.queueOpenFile(standAlone);
  merge::cmdLocateImportDBs_Click(form);

  EXPECT_EQ(page(), selected(standAlone, "1", true));
  EXPECT_TRUE(host.messages().empty());
  ASSERT_EQ(host.dialogs().size(), 1u);
  const ui::FileDialogRequest& request = host.dialogs()[0].request;
  EXPECT_EQ(request.title, "Locate File Name : Qarn2027.mdb");
  EXPECT_EQ(request.filter, "Access Database (.mdb)|*.mdb");
  EXPECT_EQ(request.initDir, form.programFolder);
  EXPECT_EQ(request.flags, 6144);
  EXPECT_EQ(request.fileName, "");
  EXPECT_TRUE(form.CommonDialog1.cancelError);
  EXPECT_EQ(ws().openDatabaseCount(), 0);

  // The next selection proposes the file chosen before; a cancel changes nothing.
  host.queueCancel();
  merge::cmdLocateImportDBs_Click(form);
  EXPECT_EQ(host.dialogs().at(1).request.fileName, standAlone);
  EXPECT_EQ(page(), selected(standAlone, "1", true));
  EXPECT_TRUE(host.unexpected().empty());
}

TEST_F(SelectionTest, TheCompanyPathComesFromTheFolderOfTheChosenFile) {
  // A file of another name length, in a folder that holds the company file in capitals.
  const std::string copy = (installation / "Copy.mdb").string();
  standAloneAt(copy, 1);
  templates().copy(kStandAloneCompany, (installation / "QARNCOMPANY2027.MDB").string());
  host.queueOpenFile(copy);
  merge::cmdLocateImportDBs_Click(form);
  EXPECT_EQ(form.StandAloneCompDBPath, (installation / "QARNCOMPANY2027.MDB").string());
  EXPECT_EQ(form.txtQarnCompDBImportSource.text(), form.StandAloneCompDBPath);
  EXPECT_EQ(merge::StandAloneCompanyPath("/SA/Qarn2027.mdb"), "/SA/QarnCompany2027.MDB");
  EXPECT_EQ(merge::StandAloneCompanyPath("/SA/Copy.mdb"), "/SA/QarnCompany2027.MDB");
}

TEST_F(SelectionTest, TheVersionDecidesWhetherTheMergeMayStart) {
  struct Case {
    const char* name;
    std::optional<int> version;  // nothing: no settings row
    const char* shown;
    bool current;
  };
  const Case cases[] = {
      {"version 0", 0, "0", false}, {"version 1", 1, "1", true},     {"no settings row", std::nullopt, "", false},
      {"version 2", 2, "2", true},  {"version -3", -3, "-3", false}, {"version 1 again", 1, "1", true}};
  // Each case follows the one before, so that a version left in the boxes by an earlier
  // selection plays no part.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.clearRecord();
    const std::string path = (installation / (std::string(c.name) + ".mdb")).string();
    standAloneAt(path, c.version);
    host.queueOpenFile(path);
    merge::cmdLocateImportDBs_Click(form);
    EXPECT_EQ(page(), selected(path, c.shown, c.current));
    if (c.current) {
      EXPECT_TRUE(host.messages().empty());
    } else {
      ASSERT_EQ(host.messages().size(), 1u);
      EXPECT_EQ(host.messages()[0].text,
                "Please ensure that your Stand Alone Version of Qarnel is the\r\nlatest version before importing into "
                "the NetWork program.");
      EXPECT_EQ(host.messages()[0].style, ui::vbOKOnly);
      EXPECT_EQ(host.messages()[0].title, common::ProgramTitle);
    }
  }
  EXPECT_FALSE(merge::IsCurrentVersion("1x"));
  EXPECT_FALSE(merge::IsCurrentVersion("70000"));
}

TEST_F(SelectionTest, AWrongFileIsAskedAboutUntilARightOneIsChosen) {
  host.queueOpenFile(standAlone);
  merge::cmdLocateImportDBs_Click(form);
  host.clearRecord();

  // The trust master, this year's personal master (which holds the personal table too),
  // a text file: each brings the question, naming the file and why; Yes proposes the
  // refused file again.
  const std::string text = dir.file("notes.mdb");
  std::ofstream(text) << "not a database";
  const std::string other = (installation / "other.mdb").string();
  standAloneAt(other, 2);
  host.queueOpenFile(dir.file(kTrustMaster));
  for (const std::string& next : {form.paths.personal, text, other}) {
    host.queueMsgBoxAnswer(ui::vbYes);
    host.queueOpenFile(next);
  }
  merge::cmdLocateImportDBs_Click(form);

  const std::vector<std::string> why = {
      dir.file(kTrustMaster) + " is no stand-alone client database (Qarn2027.Mdb): it is one of this year's "
                               "databases, not a stand-alone one.",
      form.paths.personal + " is no stand-alone client database (Qarn2027.Mdb): it is one of this year's databases, "
                            "not a stand-alone one.",
      text + " is no stand-alone client database (Qarn2027.Mdb): it is not a database of this program."};
  ASSERT_EQ(host.messages().size(), why.size());
  for (std::size_t i = 0; i < why.size(); ++i) {
    const auto& m = host.messages()[i];
    EXPECT_EQ(m.text, "Incorrect File Selected!\r\n" + why[i] + "\r\nDo you want to locate correct file?");
    EXPECT_EQ(m.style, ui::vbYesNo);
    EXPECT_EQ(m.title, " Qarnel 2026 Source Database not found!");
  }
  ASSERT_EQ(host.dialogs().size(), 4u);
  EXPECT_EQ(host.dialogs()[3].request.fileName, text) << "the refused file is proposed again";
  EXPECT_EQ(page(), selected(other, "2", true));
  EXPECT_TRUE(host.unexpected().empty());
  EXPECT_EQ(ws().openDatabaseCount(), 0);

  // Yes, then Cancel in the dialog, ends the selection: the earlier one stands, and the
  // question is not asked again.
  host.clearRecord();
  host.queueOpenFile(text);
  host.queueMsgBoxAnswer(ui::vbYes);
  host.queueCancel();
  merge::cmdLocateImportDBs_Click(form);
  EXPECT_EQ(host.messages().size(), 1u);
  EXPECT_EQ(page(), selected(other, "2", true));
  EXPECT_TRUE(host.unexpected().empty());
}

TEST_F(SelectionTest, NoToTheQuestionLeavesTheEarlierSelection) {
  host.queueOpenFile(standAlone);
  merge::cmdLocateImportDBs_Click(form);
  const PageState before = page();
  host.clearRecord();

  for (int closeAnswer : {ui::vbNo, ui::vbYes}) {
    SCOPED_TRACE(closeAnswer);
    host.queueOpenFile(dir.file(kCompanyMaster));
    host.queueMsgBoxAnswer(ui::vbNo);
    host.queueMsgBoxAnswer(closeAnswer);
    merge::cmdLocateImportDBs_Click(form);
    EXPECT_EQ(texts().back(), common::CloseQuestion);
    EXPECT_EQ(form.loaded(), closeAnswer == ui::vbNo);
    EXPECT_EQ(page(), before);
    EXPECT_EQ(ws().openDatabaseCount(), 0);
  }
}

TEST_F(SelectionTest, AFileOpenInAnotherProgramIsReportedAndChangesNothing) {
  host.queueOpenFile(standAlone);
  merge::cmdLocateImportDBs_Click(form);
  const PageState before = page();
  host.clearRecord();

  const std::string busy = (installation / "busy.mdb").string();
  standAloneAt(busy, 1);
  testing_support::HeldElsewhere other(busy, false);
  ASSERT_EQ(other.answer(), 'y');
  host.queueOpenFile(busy);
  merge::cmdLocateImportDBs_Click(form);
  other.release();

  ASSERT_EQ(host.messages().size(), 1u);
  EXPECT_NE(host.messages()[0].text.find(busy), std::string::npos);
  EXPECT_EQ(host.messages()[0].title, "Database in use");
  EXPECT_EQ(page(), before);
  EXPECT_TRUE(host.unexpected().empty());
}

// A company file beside the chosen one that the check cannot open or read (empty, no
// database, a folder, a drive whose reads fail), or a chosen file whose reads fail once its
// marker table was read, is refused where it is chosen, naming the file and why (a read
// that failed as such, never as damage): the earlier selection stands and neither file is
// written.
TEST_F(SelectionTest, AnInstallationTheCheckCannotReadThroughIsRefusedNamingTheFileAndWhy) {
  host.queueOpenFile(standAlone);
  merge::cmdLocateImportDBs_Click(form);
  const PageState before = page();
  ASSERT_TRUE(before.importNow);
  const std::string chosen = (installation / "Qarn2027 copy.mdb").string();
  templates().copy(kStandAlone, chosen);
  const std::string company = merge::StandAloneCompanyPath(chosen);
  const std::string refused = "Incorrect File Selected!\r\n" + chosen +
                              " is a stand-alone client database that the merge cannot read: the company file beside "
                              "it, " + company + ", could not be read: ";
  // Chooses the installation, then Yes and Cancel in the dialog: the one message shown, the
  // earlier selection standing.
  const auto choose = [&]() -> std::string {
    host.clearRecord();
    host.queueOpenFile(chosen);
    host.queueMsgBoxAnswer(ui::vbYes);
    host.queueCancel();
    merge::cmdLocateImportDBs_Click(form);
    return host.messages().size() == 1 && page() == before && ws().openDatabaseCount() == 0
               ? host.messages()[0].text
               : "taken, or told in " + std::to_string(host.messages().size()) + " messages";
  };
  // The bytes of both files (a folder in the company file's place as such).
  const auto files = [&] {
    return std::vector<std::string>{contentOf(chosen), fs::is_directory(company) ? "<folder>" : contentOf(company)};
  };
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* why;
  };
  const Case cases[] = {
      {"empty", [&] { std::ofstream(company).close(); }, "it is empty (0 bytes)"},
      {"no database", [&] { std::ofstream(company) << "company notes"; }, "it is not a database of this program"},
      {"a folder", [&] { fs::create_directory(company); }, "it is a folder, not a database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(company);
    c.make();
    const auto held = files();
    EXPECT_EQ(choose(), refused + c.why + ".\r\nDo you want to locate correct file?");
    EXPECT_TRUE(files() == held) << "a file of the installation changed";
  }

  // Sound files on a drive whose reads fail from the first read of the engine's nth open of a
  // file on: the company file's first, or the chosen file's second, once its marker table was
  // read. The chosen file is told as its first read tells it.
  fs::remove_all(company);
  templates().copy(kStandAloneCompany, company);
  ws().close();
  const auto held = files();
  const std::optional<std::vector<std::string>> calls = testing_support::CallsMade("openat,pread64", [&] { choose(); });
  if (!calls) GTEST_SKIP() << "strace cannot be run here";
  struct Fault {
    std::string file;
    int open;
    std::string told;
  };
  const Fault faults[] = {
      {company, 1, refused + "the drive or network share could not be read or written."},
      {chosen, 2, "Incorrect File Selected!\r\n" + chosen + " could not be read: the drive or network share could "
                  "not be read or written."}};
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.file + ", open " + std::to_string(f.open));
    int reads = 0, opens = 0, fd = -1, first = 0;
    for (const std::string& line : *calls) {
      // The engine's opens of the file (the layer's looks at its header come without a hold).
      if (line.rfind("openat(", 0) == 0 && line.find('"' + f.file + '"') != std::string::npos &&
          line.find("O_NOFOLLOW") != std::string::npos && line.find("O_NONBLOCK") == std::string::npos) {
        const std::size_t result = line.rfind("= ");
        if (++opens == f.open && result != std::string::npos) fd = std::atoi(line.c_str() + result + 2);
      } else if (line.rfind("pread64(", 0) == 0) {
        ++reads;
        if (!first && fd >= 0 && std::atoi(line.c_str() + 8) == fd) first = reads;
      }
    }
    ASSERT_GT(first, 0) << "not read so";
    const std::string told = f.told + "\r\nDo you want to locate correct file?";
    const std::optional<int> status = testing_support::StatusWithCallsFailingAt(
        {{"pread64", std::to_string(first) + "+", "EIO"}}, [&] { ::_exit(choose() == told ? 0 : 1); });
    ASSERT_TRUE(status && WIFEXITED(*status)) << (status ? *status : -1);
    EXPECT_EQ(WEXITSTATUS(*status), 0) << "the message was not: " << told;
    EXPECT_TRUE(files() == held) << "a file of the installation changed";
  }
}

}  // namespace
