#include "import/prev_year.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "builder/builder.h"
#include "common/data_errors.h"
#include "import/handlers.h"
#include "import/registry.h"
#include "support/built_once.h"
#include "support/file_bytes.h"
#include "support/last_year.h"
#include "support/temp_dir.h"
#include "support/window_thread_reads.h"
#include "ui/scripted_host.h"

namespace {

namespace fs = std::filesystem;
using testing_support::addRow;
using testing_support::Fields;

// Last year's three databases, built once per test program and copied into each test's
// folder.
fs::path templates;

std::string templateFile(const std::string& name) { return (templates / name).string(); }

const char* const kPersonal = testing_support::kLastYearPersonalFile;
const char* const kTrust = testing_support::kLastYearTrustFile;
const char* const kCompany = testing_support::kLastYearCompanyFile;
constexpr const char* kCompanyWithoutIndex1 = "CompanyOwnIndexName.MDB";

constexpr const char* kOldVersion = "Please ensure that you are importing from the latest version of Qarnel2026!!";
constexpr const char* kWrongFile = "Incorrect File Selected!";

void addCompanies(const std::string& path) {
  addRow(path, "CompanyDetails", {{"CDCLNO", 3.0}, {"CompanyRegName", "Mega (Pty) Ltd"}, {"CompanyRegNo", "2001/1"}});
  addRow(path, "CompanyDetails", {{"CDCLNO", 4.0}, {"CompanyRegName", "Acme CC"}, {"CompanyRegNo", "1999/2"}});
}

// A scripted host that notes, for each message, whether the busy pointer was showing (as
// the window's thread shows the box; a work asks it of that thread).
class PointerNotingHost : public ui::ScriptedHost {
 public:
  std::vector<bool> busyAtMessages;
  int msgBox(const std::string& text, int style, const std::string& title) override {
    if (!onWorker()) busyAtMessages.push_back(busy());
    return ScriptedHost::msgBox(text, style, title);
  }
};

class PrevYearTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    templates = testing_support::builtOnce("prev-year", [](const fs::path& folder) {
      // Three clients, stored out of name order: the second has a reference without its
      // first part, the third no continuation row.
      std::string personal = (folder / kPersonal).string();
      testing_support::makeLastYearPersonal(personal, 1);
      testing_support::addLastYearPersonalClient(
          personal, 30, {{"Surname", "van Wyk"}, {"PERS2", "PJ"}, {"Desc", "Farmer"}},
          Fields{{"TaxRefNo_1", "9012"}, {"TaxRefNo_2", "345"}, {"TaxRefNo_3", "67"}, {"TaxRefNo_4", "8"}});
      testing_support::addLastYearPersonalClient(personal, 10, {{"Surname", "Botha"}, {"PERS2", "A"}, {"Desc", "Teacher"}},
                                                 Fields{{"TaxRefNo_1", ""}, {"TaxRefNo_2", "345"}});
      testing_support::addLastYearPersonalClient(personal, 20, {{"Surname", "adams"}, {"PERS2", "CE"}, {"Desc", "Retired"}});

      std::string trust = (folder / kTrust).string();
      testing_support::makeLastYearTrust(trust);
      addRow(trust, "TRUSTDetails", {{"TDCLNO", 5.0}, {"TrustName", "Zeta Trust"}, {"TrustRegNo", "IT1/99"}, {"TrustTaxNo", "9999"}});
      addRow(trust, "TRUSTDetails", {{"TDCLNO", 7.0}, {"TrustName", "alpha trust"}, {"TrustRegNo", "IT2/00"}, {"TrustTaxNo", "1111"}});

      testing_support::makeLastYearCompany((folder / kCompany).string());
      addCompanies((folder / kCompany).string());
      testing_support::makeLastYearCompany((folder / kCompanyWithoutIndex1).string(), false);
      addCompanies((folder / kCompanyWithoutIndex1).string());
      dao::Workspace::defaultWorkspace().close();
    });
  }

  void SetUp() override {
    fs::create_directory(lastYear);
    InstallImportHandlers(form);
    form.ImportKind = common::PrevYearImport::Personal;  // as a completed start-up leaves it
    ASSERT_FALSE(form.cmdLocateDB.reachable());
    form.cmdContinueImport.click();
    ASSERT_FALSE(form.Frame13.visible());
    ASSERT_TRUE(form.cmdLocateDB.reachable());
  }
  void TearDown() override {
    for (auto button : {imports::ImportButton::SelectedAssessment, imports::ImportButton::CompleteDatabase})
      for (auto kind : {common::PrevYearImport::Personal, common::PrevYearImport::Trust, common::PrevYearImport::Company}) imports::RegisterImport(button, kind, {});
    dao::Workspace::defaultWorkspace().close();
  }

  // A copy of a template in the folder of last year's files, under its own or another name.
  std::string copy(const char* templateName, const std::string& as = {}) {
    std::string path = (lastYear / (as.empty() ? templateName : as)).string();
    fs::copy_file(templateFile(templateName), path, fs::copy_options::overwrite_existing);
    return path;
  }

  void locate(const std::string& path) {
    host.queueOpenFile(path);
    form.cmdLocateDB.click();
  }

  std::vector<std::string> listRows() const {
    std::vector<std::string> rows;
    for (const auto& item : form.lstPrevYear.items()) rows.push_back(item.text);
    return rows;
  }

  std::string fileText(const char* name) const {
    std::ifstream in(dir.file(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing_support::TempDir dir;
  fs::path lastYear = dir.path() / "lastyear";
  PointerNotingHost host;
  common::SysAdminForm form{host, dir.path().string()};
};

struct KindCase {
  int option;
  const char* file;
  const char* title;
  std::vector<std::string> rows;
  std::vector<double> clientNos;
  std::vector<std::pair<ui::TextBox*, std::string>> firstRow;
};

TEST_F(PrevYearTest, EachKindListsLastYearsAssessmentsInNameOrder) {
  copy(kPersonal);
  const KindCase cases[] = {
      {0, kPersonal, "Locate File Name : Qarn2026LAN.MDB",
       {"adams CE  Retired", "Botha A  345   Teacher", "van Wyk PJ 9012/345/67/8 Farmer"}, {20, 10, 30},
       {{&form.Text1, "CE adams"}, {&form.Text2, ""}, {&form.Text3, "Retired"}}},
      {1, kTrust, "Locate File Name : QarnTrust2026Lan.MDB", {"alpha trust IT2/00 1111", "Zeta Trust IT1/99 9999"},
       {7, 5}, {{&form.Text8, "alpha trust"}, {&form.Text7, "IT2/00"}, {&form.Text6, "1111"}}},
      {2, kCompany, "Locate File Name : QarnCompany2026Lan.MDB", {"Acme CC 1999/2", "Mega (Pty) Ltd 2001/1"}, {4, 3},
       {{&form.Text5, "Acme CC"}, {&form.Text4, "1999/2"}}},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.file);
    form.optWhichDBImport(c.option).click();
    std::string path = copy(c.file);
    locate(path);

    const ui::FileDialogRequest& request = host.dialogs().back().request;
    EXPECT_EQ(request.title, c.title);
    EXPECT_EQ(request.initDir, form.programFolder);
    EXPECT_EQ(request.fileName, form.programFolder + "/" + fs::path(c.file).filename().string());
    EXPECT_EQ(request.flags, 6144);
    EXPECT_EQ(request.filter, "Access Database (.mdb)|*.mdb");

    EXPECT_EQ(listRows(), c.rows);
    ASSERT_EQ(form.PrevYearRows.size(), c.clientNos.size());
    for (std::size_t i = 0; i < c.clientNos.size(); ++i) EXPECT_EQ(form.PrevYearRows[i].clientNo.toDouble(), c.clientNos[i]);
    for (const auto& [box, text] : c.firstRow) EXPECT_EQ(box->text(), text) << box->name();
    EXPECT_EQ(form.lstPrevYear.listIndex(), -1);
    EXPECT_EQ(form.AssessmentSelected, common::Selection::None);
    EXPECT_TRUE(form.cmdImpSelAss.enabled());
    EXPECT_TRUE(form.cmdImpWholeDB.enabled());
    EXPECT_TRUE(form.lstPrevYear.enabled());
    if (c.option == 2) {
      EXPECT_EQ(form.PrevCompanyDBPath, path);
      EXPECT_EQ(fileText("QN2026CompPath.Dll"), "\"" + path + "\"\r\n");
    } else {
      EXPECT_EQ(form.PrevDBPath, path);
      EXPECT_EQ(fileText("QN2026Path.Dll"), "\"" + path + "\"\r\n");
    }
  }
  // The trust locate replaced the personal path; the company one has its own.
  EXPECT_EQ(form.PrevDBPath, (lastYear / kTrust).string());
  EXPECT_TRUE(host.messages().empty());
  EXPECT_EQ(host.beeps(), 0);
  EXPECT_TRUE(host.unexpected().empty());
}

TEST_F(PrevYearTest, RowClickShowsTheRowAndTheButtonsStartTheRegisteredImport) {
  std::vector<std::string> started;
  auto record = [&](const char* what) {
    return [&started, what](common::SysAdminForm& f) {
      started.push_back(std::string(what) + " " + std::to_string(static_cast<int>(imports::SelectedPrevYearClientNo(f))));
    };
  };
  imports::RegisterImport(imports::ImportButton::SelectedAssessment, common::PrevYearImport::Personal, record("selected"));
  imports::RegisterImport(imports::ImportButton::CompleteDatabase, common::PrevYearImport::Personal, record("whole"));
  locate(copy(kPersonal));

  form.lstPrevYear.selectByUser(2);
  EXPECT_EQ(form.Text1.text(), "PJ van Wyk");
  EXPECT_EQ(form.Text2.text(), "9012/345/67/8");
  EXPECT_EQ(form.Text3.text(), "Farmer");
  EXPECT_EQ(form.AssessmentSelected, common::Selection::Selected);
  form.cmdImpSelAss.click();
  form.cmdImpWholeDB.click();
  form.lstPrevYear.dblClickByUser(1);
  EXPECT_EQ(form.Text1.text(), "A Botha");
  EXPECT_EQ(form.Text2.text(), " 345  ");
  EXPECT_EQ(started, (std::vector<std::string>{"selected 30", "whole 30", "selected 10"}));

  // A kind change empties the page and the selection; a kind without an import does nothing.
  form.optWhichDBImport(1).click();
  EXPECT_EQ(form.ImportKind, common::PrevYearImport::Trust);
  EXPECT_EQ(form.lstPrevYear.listCount(), 0);
  for (ui::TextBox* box : {&form.Text1, &form.Text2, &form.Text3}) EXPECT_EQ(box->text(), "");
  EXPECT_FALSE(form.cmdImpSelAss.enabled());
  EXPECT_FALSE(form.cmdImpWholeDB.enabled());
  EXPECT_GT(form.fraTrustImport.z(), form.frmPersImport.z());
  EXPECT_GT(form.fraTrustImport.z(), form.fraCompImport.z());
  EXPECT_EQ(form.AssessmentSelected, common::Selection::None);
  EXPECT_EQ(form.PrevYearRows.size(), 3u);  // the rows stay until the next locate
  copy(kPersonal);  // the version check of a trust file reads the personal file beside it
  locate(copy(kTrust));
  form.lstPrevYear.dblClickByUser(0);
  form.cmdImpWholeDB.click();
  EXPECT_EQ(form.Text8.text(), "alpha trust");
  EXPECT_EQ(started.size(), 3u);

  // A failure of the data-access layer that an import lets through is reported.
  imports::RegisterImport(imports::ImportButton::CompleteDatabase, common::PrevYearImport::Trust,
                          [](common::SysAdminForm&) { throw dao::Error(3024, "Could not find file 'x'."); });
  form.cmdImpWholeDB.click();
  ASSERT_EQ(host.messages().size(), 1u);
  EXPECT_EQ(host.messages()[0].text, "Error 3024: Could not find file 'x'.");
  EXPECT_EQ(host.messages()[0].style, ui::vbExclamation);
  EXPECT_EQ(host.messages()[0].title, "Database error");
  EXPECT_TRUE(host.unexpected().empty());
}

TEST_F(PrevYearTest, ANewLocateDropsTheEarlierRowSelection) {
  std::vector<double> started;  // the selected client number, or -1 without a selection
  imports::RegisterImport(imports::ImportButton::SelectedAssessment, common::PrevYearImport::Personal,
                          [&](common::SysAdminForm& f) {
                            started.push_back(f.AssessmentSelected == common::Selection::Selected
                                                  ? imports::SelectedPrevYearClientNo(f)
                                                  : -1);
                          });
  const std::string personal = copy(kPersonal);
  locate(personal);
  form.lstPrevYear.selectByUser(2);
  ASSERT_EQ(form.AssessmentSelected, common::Selection::Selected);

  locate(personal);  // the file again, as after it was changed meanwhile
  EXPECT_EQ(form.AssessmentSelected, common::Selection::None);
  EXPECT_EQ(form.lstPrevYear.listIndex(), -1);
  form.cmdImpSelAss.click();
  EXPECT_EQ(started, (std::vector<double>{-1}));
}

TEST_F(PrevYearTest, ACancelledLocateChangesNothingButEnablesTheList) {
  form.PrevDBPath = "earlier.mdb";
  form.lstPrevYear.addItem("earlier row");
  form.lstPrevYear.setEnabled(false);
  host.queueCancel();
  form.cmdLocateDB.click();
  EXPECT_TRUE(form.lstPrevYear.enabled());
  EXPECT_EQ(form.PrevDBPath, "earlier.mdb");
  EXPECT_EQ(form.lstPrevYear.listCount(), 1);
  EXPECT_FALSE(fs::exists(dir.file("QN2026Path.Dll")));
  EXPECT_TRUE(host.messages().empty());
  EXPECT_TRUE(host.unexpected().empty());
}

TEST_F(PrevYearTest, TheListIsReadUnderTheBusyPointerAndEveryMessageHasTheNormalOne) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> spoil;
    std::size_t listed;
    std::size_t messages;
  };
  const Case cases[] = {
      {"a sound file", [](const std::string&) {}, 3, 0},
      {"a list that cannot be read",
       [](const std::string& path) { testing_support::executeOn(path, "ALTER TABLE Qarn2026 RENAME COLUMN Surname TO Sn"); },
       0, 1},
      {"a list read, then an old version",
       [](const std::string& path) { testing_support::executeOn(path, "UPDATE DefInvOpt SET UpDateDB = 0"); }, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    form.lstPrevYear.clear();
    host.clearRecord();
    host.busyAtMessages.clear();
    const std::string personal = copy(kPersonal);
    c.spoil(personal);
    std::vector<bool> busyAtPumps;
    host.duringLoop = [&] { busyAtPumps.push_back(host.busy()); };
    host.runWorkOnAThread(std::chrono::milliseconds(1));  // the read on the worker, the window painting
    locate(personal);
    host.duringLoop = nullptr;
    EXPECT_EQ(host.pointerChanges(), (std::vector<bool>{true, false}));
    // The window painted busy during the read (the check of the file before it and of its
    // version after it are works too, under the normal pointer as ever).
    EXPECT_NE(std::find(busyAtPumps.begin(), busyAtPumps.end(), true), busyAtPumps.end());
    EXPECT_EQ(host.busyAtMessages, std::vector<bool>(c.messages, false));
    EXPECT_EQ(static_cast<std::size_t>(form.lstPrevYear.listCount()), c.listed);
  }
}

TEST_F(PrevYearTest, WhileTheListIsReadNoClientIsShownAndNoneCanBeImported) {
  const std::string personal = copy(kPersonal);
  locate(personal);
  form.lstPrevYear.selectByUser(1);
  ASSERT_TRUE(form.cmdImpSelAss.enabled());
  ASSERT_FALSE(form.Text1.text().empty());

  struct Seen {
    int listed;
    bool selectedButton, wholeButton;
    std::string name, ref, desc;
    common::Selection selection;
  };
  std::vector<Seen> seen;
  host.runWorkOnAThread(std::chrono::milliseconds(1));  // the read on the worker, the window painting
  host.duringLoop = [&] {
    // The read is the work under the busy pointer.
    if (!host.busy()) return;
    seen.push_back({form.lstPrevYear.listCount(), form.cmdImpSelAss.enabled(), form.cmdImpWholeDB.enabled(),
                    form.Text1.text(), form.Text2.text(), form.Text3.text(), form.AssessmentSelected});
  };
  locate(personal);
  host.duringLoop = nullptr;
  ASSERT_FALSE(seen.empty());
  for (const Seen& s : seen) {
    EXPECT_EQ(s.listed, 0);
    EXPECT_FALSE(s.selectedButton);
    EXPECT_FALSE(s.wholeButton);
    EXPECT_EQ(s.name + s.ref + s.desc, "");
    EXPECT_EQ(s.selection, common::Selection::None);
  }
  // Whole again: every client, the first one shown, the buttons enabled.
  EXPECT_EQ(form.lstPrevYear.listCount(), 3);
  EXPECT_TRUE(form.cmdImpSelAss.enabled());
  EXPECT_TRUE(form.cmdImpWholeDB.enabled());
  EXPECT_FALSE(form.Text1.text().empty());
}

// Every look at the chosen file and at last year's file before an import is the job's work,
// on the host's worker: the window's thread opens no database, and the question about a
// wrong file is asked of it midway and answered there, Yes checking the file again.
TEST_F(PrevYearTest, TheWindowsThreadOpensNoDatabaseInALocateOrBeforeAnImport) {
  copy(kPersonal);  // the version check of a trust or company file reads the personal file beside it
  const std::string oldVersion = copy(kPersonal, "old.mdb");
  testing_support::executeOn(oldVersion, "UPDATE DefInvOpt SET UpDateDB = 0");
  const std::string unreadable = copy(kPersonal, "unreadable.mdb");
  testing_support::executeOn(unreadable, "ALTER TABLE Qarn2026 RENAME COLUMN Surname TO Sn");
  const struct {
    int option;
    const char* file;
    common::PrevYearImport kind;
    std::string wrong;
  } kinds[] = {{0, kPersonal, common::PrevYearImport::Personal, copy(kTrust, "wrong-personal.mdb")},
               {1, kTrust, common::PrevYearImport::Trust, copy(kCompany, "wrong-trust.mdb")},
               {2, kCompany, common::PrevYearImport::Company, copy(kTrust, "wrong-company.mdb")}};
  host.runWorkOnAThread(std::chrono::milliseconds(1));
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.file);
    int started = 0;
    imports::RegisterImport(imports::ImportButton::CompleteDatabase, k.kind, [&started](common::SysAdminForm&) { ++started; });
    form.optWhichDBImport(k.option).click();
    const std::string path = copy(k.file);
    host.clearRecord();
    const testing_support::WindowThreadReads reads;

    host.queueMsgBoxAnswer(ui::vbYes);
    host.queueMsgBoxAnswer(ui::vbNo);
    locate(k.wrong);
    ASSERT_EQ(host.messages().size(), 2u);
    EXPECT_EQ(host.messages()[1].text.rfind(kWrongFile, 0), 0u) << host.messages()[1].text;
    locate(path);
    EXPECT_EQ(form.lstPrevYear.listCount(), 2 + (k.option == 0));
    form.cmdImpWholeDB.click();
    EXPECT_EQ(started, 1);
    if (k.option == 0) {
      locate(oldVersion);  // the version read
      locate(unreadable);  // the list's failure told
      ASSERT_EQ(host.messages().size(), 4u);
      EXPECT_EQ(host.messages()[2].text, kOldVersion);
      EXPECT_EQ(host.messages()[3].title, common::kDataErrorTitle);
    }

    EXPECT_EQ(reads.onWindowThread(), 0);
    EXPECT_GT(reads.elsewhere(), 0);
    EXPECT_TRUE(host.unexpected().empty());
  }
}

TEST_F(PrevYearTest, AWrongFileIsAskedAboutAgainOnYesAndNoKeepsTheEarlierLocate) {
  std::string personal = copy(kPersonal);
  std::string trust = copy(kTrust);
  struct Case {
    int option;
    std::string earlier, wrong;
    const char* title;
    std::string* storedPath;
    const char* pathFile;
    const char* why;  // the table the question names, and what the file is
  };
  const Case cases[] = {
      {0, personal, trust, " Qarnel 2026 Database not found!", &form.PrevDBPath, "QN2026Path.Dll",
       "Qarn2026; it is a trust master database"},
      {2, copy(kCompany), personal, " Qarnel 2026 Company Database not found!", &form.PrevCompanyDBPath,
       "QN2026CompPath.Dll", "CompanyDetails; it is last year's personal master database (Qarn2026LAN.MDB)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    form.optWhichDBImport(c.option).click();
    locate(c.earlier);
    std::vector<std::string> rows = listRows();
    std::string pathFile = fileText(c.pathFile);
    host.clearRecord();

    host.queueMsgBoxAnswer(ui::vbYes);
    host.queueMsgBoxAnswer(ui::vbNo);
    locate(c.wrong);
    ASSERT_EQ(host.messages().size(), 2u);
    for (const auto& m : host.messages()) {
      EXPECT_EQ(m.text, std::string(kWrongFile) + "\r\n" + c.wrong +
                            " is not last year's database of this kind: it has no table " + c.why +
                            ".\r\nDo you want to continue importing an assessment?");
      EXPECT_EQ(m.style, ui::vbYesNo);
      EXPECT_EQ(m.title, c.title);
    }
    EXPECT_EQ(host.dialogs().size(), 1u);  // Yes checks the same file again, without a dialog
    EXPECT_EQ(*c.storedPath, c.earlier);
    EXPECT_EQ(listRows(), rows);
    EXPECT_EQ(fileText(c.pathFile), pathFile);
    EXPECT_TRUE(form.cmdImpSelAss.enabled());
  }
  EXPECT_TRUE(host.unexpected().empty());
}

// A database of the suite that is not last year's file of the kind is named as what it is,
// told by its tables, at each kind's locate: after the table it lacks, or in place of the
// password the system database refuses. The file is only read.
TEST_F(PrevYearTest, AFileOfAnotherKindIsNamedAsWhatItIs) {
  copy(kPersonal);
  const auto templateCopy = [&](const char* name) {
    return [name](const std::string& path) { fs::copy_file(templateFile(name), path); };
  };
  constexpr const char* kTaken = nullptr;
  struct Kind {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string isA;
    const char* lacking[3];  // at the personal, trust and company locate: the table named, "" for none
  };
  const Kind kinds[] = {
      {"SysAdmin2027.mdb", [](const std::string& p) { builder::MakeNewSysDb(p); }, "a system database (SysAdmin2027.mdb)",
       {"", "", ""}},
      {"Qarn2027Lan.mdb", [](const std::string& p) { builder::MakeNewPersonalDb(p); },
       "a personal master database (Qarn2027Lan.mdb)", {"Qarn2026", "TRUSTDetails", "CompanyDetails"}},
      {"Last.MDB", templateCopy(kPersonal), "last year's personal master database (Qarn2026LAN.MDB)",
       {kTaken, "TRUSTDetails", "CompanyDetails"}},
      {"Trust.Mdb", templateCopy(kTrust), "a trust master database", {"Qarn2026", kTaken, "CompanyDetails"}},
      {"Company.MDB", templateCopy(kCompany), "a company master database", {"Qarn2026", "TRUSTDetails", kTaken}},
      {"TransDB.mdb", [](const std::string& p) { builder::MakeTemp_Personal_DB(p); },
       "the personal import's staging database (TransDB.mdb)", {"Qarn2026", "TRUSTDetails", "CompanyDetails"}},
      {"TransTrustDB.mdb", [](const std::string& p) { builder::MakeTemp_Trust_DB(p); },
       "the trust import's staging database (TransTrustDB.mdb)", {"Qarn2026", "TRUSTDetails", "CompanyDetails"}},
      {"TransCompanyDB.mdb", [](const std::string& p) { builder::MakeTemp_Company_DB(p); },
       "the company import's staging database (TransCompanyDB.mdb)", {"Qarn2026", "TRUSTDetails", kTaken}},
      {"Qarn2027.Mdb", [](const std::string& p) { testing_support::makeStandAlone(p); },
       "a stand-alone installation's database (Qarn2027.Mdb)", {"Qarn2026", kTaken, "CompanyDetails"}},
  };
  for (const Kind& k : kinds) {
    const std::string path = (lastYear / k.name).string();
    k.make(path);
    dao::Workspace::defaultWorkspace().close();
    const std::string bytes = testing_support::FileBytes(path);
    for (int option = 0; option < 3; ++option) {
      if (k.lacking[option] == kTaken) continue;
      SCOPED_TRACE(std::string(k.name) + " at the locate of option " + std::to_string(option));
      form.optWhichDBImport(option).click();
      host.clearRecord();
      host.queueMsgBoxAnswer(ui::vbNo);
      locate(path);
      EXPECT_TRUE(host.unexpected().empty());
      ASSERT_EQ(host.messages().size(), 1u);
      const std::string lacking = k.lacking[option];
      EXPECT_EQ(host.messages()[0].text, std::string(kWrongFile) + "\r\n" + path +
                                             " is not last year's database of this kind: " +
                                             (lacking.empty() ? "" : "it has no table " + lacking + "; ") + "it is " +
                                             k.isA + ".\r\nDo you want to continue importing an assessment?");
      EXPECT_EQ(form.lstPrevYear.listCount(), 0);
      EXPECT_EQ(testing_support::FileBytes(path), bytes) << "the chosen file is only read";
    }
  }
}

// A chosen file that cannot be read as a database at all is named with what it is and
// what to do, in words, never the engine's number; nothing changes.
TEST_F(PrevYearTest, AnUnreadableFileIsNamedWithWhatItIsAndChangesNothing) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    std::string told;  // after the path
  };
  const Case cases[] = {
      {"a text file", [](const std::string& p) { std::ofstream(p) << "not a database"; },
       "it is not a database of this program.\r\nChoose the file of that name that the suite made."},
      {"an empty file", [](const std::string& p) { std::ofstream{p}; },
       "it is empty (0 bytes).\r\nUse a sound copy of it, from a backup."},
      {"a folder", [](const std::string& p) { fs::create_directory(p); },
       "it is a folder, not a database.\r\nChoose the database file itself."},
      {"a named pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "it is a named pipe, not a database.\r\nChoose the database file itself."},
      {"a link that leads round in a loop", [](const std::string& p) { fs::create_symlink(p, p); },
       "it is a link that leads to no file (its target is missing, or links lead round in a loop).\r\nChoose the "
       "database file itself."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string chosen = (lastYear / (std::string(c.what) + ".mdb")).string();
    c.make(chosen);
    host.clearRecord();
    form.PrevDBPath = "earlier.mdb";
    locate(chosen);
    ASSERT_EQ(host.messages().size(), 1u);
    EXPECT_EQ(host.messages()[0].text, chosen + " cannot be read as last year's database: " + c.told);
    EXPECT_EQ(host.messages()[0].style, ui::vbExclamation);
    EXPECT_EQ(form.PrevDBPath, "earlier.mdb");
    EXPECT_FALSE(fs::exists(dir.file("QN2026Path.Dll")));
    EXPECT_FALSE(form.cmdImpSelAss.enabled());
    EXPECT_EQ(dao::Workspace::defaultWorkspace().openDatabaseCount(), 0);
  }
}

// Last year's files of another program whose name field is computed: stored (each row
// keeps its value, though the formula now gives another), worked out at each read, or by
// a function this program does not know. The list shows the names as the file stores or
// works them out, in their order; a formula calling an unknown function is refused naming
// it, and the list stays empty.
TEST_F(PrevYearTest, ComputedNamesAreListedAsTheFileGivesThem) {
  using testing_support::Computed;
  struct KindOf {
    int option;
    const char* file;
    const char* table;
    const char* field;
    const char* formula;  // worked out at each read
    std::vector<std::string> stored, computed;
  };
  const KindOf kinds[] = {
      {0, kPersonal, testing_support::kLastYearPersonalTable, "Surname", "upper(\"Desc\")",
       {"adams CE  Retired", "Botha A  345   Teacher", "van Wyk PJ 9012/345/67/8 Farmer"},
       {"FARMER PJ 9012/345/67/8 Farmer", "RETIRED CE  Retired", "TEACHER A  345   Teacher"}},
      {1, kTrust, "TRUSTDetails", "TrustName", "upper(\"TrustTaxNo\")",
       {"alpha trust IT2/00 1111", "Zeta Trust IT1/99 9999"}, {"1111 IT2/00 1111", "9999 IT1/99 9999"}},
      {2, kCompany, "CompanyDetails", "CompanyRegName", "upper(\"CompanyRegNo\")",
       {"Acme CC 1999/2", "Mega (Pty) Ltd 2001/1"}, {"1999/2 1999/2", "2001/1 2001/1"}},
  };
  copy(kPersonal);  // beside the trust and company files: their version is read there
  for (const KindOf& k : kinds) {
    SCOPED_TRACE(k.file);
    form.optWhichDBImport(k.option).click();
    for (const char* how : {"stored", "computed", "unknown"}) {
      SCOPED_TRACE(how);
      const std::string path = copy(k.file, std::string(how) + " " + k.file);
      const std::string what = how;
      if (what == "stored") {
        testing_support::makeFieldComputed(path, k.table, k.field, Computed::Stored, "'recomputed'");
      } else {
        // Unknown, it is worked out for the list, not read from an index.
        testing_support::makeFieldComputed(path, k.table, k.field, Computed::Virtual, k.formula, what != "unknown");
        if (what == "unknown")
          testing_support::executeAsAnotherProgram(
              path, "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = replace(sql, 'upper(', 'nosuch(') "
                    "WHERE name = '" + std::string(k.table) + "'");
      }
      host.clearRecord();
      locate(path);
      if (what == "unknown") {
        ASSERT_EQ(host.messages().size(), 1u);
        EXPECT_EQ(host.messages()[0].text,
                  "Error 3251: '" + path + "' defines an index, check or computed field that calls nosuch(), a function "
                  "of the program that made it, which this program does not have (unknown function: nosuch()). It was "
                  "left as it is.");
        EXPECT_EQ(listRows(), std::vector<std::string>{});
        EXPECT_FALSE(form.cmdImpSelAss.enabled());
      } else {
        EXPECT_EQ(listRows(), what == "stored" ? k.stored : k.computed);
        EXPECT_TRUE(host.messages().empty()) << host.messages()[0].text;
      }
      EXPECT_EQ(dao::Workspace::defaultWorkspace().openDatabaseCount(), 0);
    }
  }
}

TEST_F(PrevYearTest, APathWithADoubleQuoteIsRefusedAndTheEarlierLocateStays) {
  std::string earlier = copy(kPersonal);
  fs::create_directory(lastYear / "Smith \"old\" files");
  std::string quoted = copy(kPersonal, std::string("Smith \"old\" files/") + kPersonal);
  locate(earlier);
  std::vector<std::string> rows = listRows();
  std::string pathFile = fileText("QN2026Path.Dll");
  host.clearRecord();

  host.queueOpenFile(quoted);
  host.queueCancel();
  form.cmdLocateDB.click();
  EXPECT_TRUE(host.unexpected().empty());
  ASSERT_EQ(host.messages().size(), 1u);
  EXPECT_EQ(host.messages()[0].title, "Path not usable");
  EXPECT_EQ(host.messages()[0].text.rfind("The path " + quoted + " cannot be used", 0), 0u) << host.messages()[0].text;
  ASSERT_EQ(host.dialogs().size(), 2u);
  EXPECT_EQ(host.dialogs()[1].request.fileName, host.dialogs()[0].request.fileName);
  EXPECT_EQ(form.PrevDBPath, earlier);
  EXPECT_EQ(listRows(), rows);
  EXPECT_EQ(fileText("QN2026Path.Dll"), pathFile);
}

TEST_F(PrevYearTest, APathFileThatCannotBeWrittenIsReported) {
  copy(kPersonal);  // beside it, for the version check
  std::string company = copy(kCompany);
  fs::create_directory(dir.file("QN2026CompPath.Dll"));
  form.optWhichDBImport(2).click();
  locate(company);
  ASSERT_EQ(host.messages().size(), 1u);
  EXPECT_EQ(host.messages()[0].title, "Path file not written");
  EXPECT_EQ(form.PrevCompanyDBPath, company);
  EXPECT_EQ(form.lstPrevYear.listCount(), 2);
}

TEST_F(PrevYearTest, AnEmptyMainTable) {
  // Personal: a beep, an empty list and both buttons enabled.
  std::string personal = copy(kPersonal);
  testing_support::executeOn(personal, "DELETE FROM Qarn2026");
  locate(personal);
  EXPECT_EQ(host.beeps(), 1);
  EXPECT_EQ(form.lstPrevYear.listCount(), 0);
  EXPECT_TRUE(form.cmdImpSelAss.enabled());
  EXPECT_TRUE(form.cmdImpWholeDB.enabled());

  // Trust: the trust boxes are emptied and the buttons left as they are; the lists stay.
  form.optWhichDBImport(1).click();
  std::string trust = copy(kTrust);
  testing_support::executeOn(trust, "DELETE FROM TRUSTDetails");
  form.Text8.setText("x");
  form.Text7.setText("x");
  form.Text6.setText("x");
  form.PrevYearRows = {{.clientNo = 99.0}};
  locate(trust);
  EXPECT_EQ(host.beeps(), 2);
  EXPECT_EQ(form.Text8.text() + form.Text7.text() + form.Text6.text(), "");
  EXPECT_FALSE(form.cmdImpSelAss.enabled());
  EXPECT_EQ(form.PrevYearRows.size(), 1u);
  EXPECT_EQ(form.PrevDBPath, trust);
  EXPECT_TRUE(host.messages().empty());
  EXPECT_TRUE(host.unexpected().empty());
}

TEST_F(PrevYearTest, AnOldVersionIsWarnedAboutAndDisablesTheListAndTheButtons) {
  bool imported = false;
  for (auto kind : {common::PrevYearImport::Personal, common::PrevYearImport::Trust})
    imports::RegisterImport(imports::ImportButton::SelectedAssessment, kind, [&](common::SysAdminForm&) { imported = true; });
  struct Case {
    const char* what;
    int option;
    std::function<std::string()> prepare;  // returns the file to choose
    bool warned;
  };
  const Case cases[] = {
      {"personal version 0", 0,
       [&] {
         std::string p = copy(kPersonal);
         testing_support::executeOn(p, "UPDATE DefInvOpt SET UpDateDB = 0");
         return p;
       },
       true},
      {"personal without a settings row", 0,
       [&] {
         std::string p = copy(kPersonal);
         testing_support::executeOn(p, "DELETE FROM DefInvOpt");
         return p;
       },
       true},
      {"personal version without a value", 0,
       [&] {
         std::string p = copy(kPersonal);
         testing_support::executeOn(p, "UPDATE DefInvOpt SET UpDateDB = NULL");
         return p;
       },
       false},
      {"trust without a personal file beside it", 1, [&] { return copy(kTrust, "Trusts.mdb"); }, true},
      {"trust beside a personal file named in other capitals", 1,
       [&] {
         copy(kPersonal, "qarn2026lan.mdb");
         return copy(kTrust, "Trusts.mdb");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(lastYear);
    fs::create_directory(lastYear);
    form.optWhichDBImport(c.option).click();
    host.clearRecord();
    locate(c.prepare());
    EXPECT_EQ(form.lstPrevYear.listCount(), c.option == 0 ? 3 : 2);
    EXPECT_EQ(form.cmdImpSelAss.enabled(), !c.warned);
    EXPECT_EQ(form.cmdImpWholeDB.enabled(), !c.warned);
    EXPECT_EQ(form.lstPrevYear.enabled(), !c.warned);
    if (!c.warned) {
      EXPECT_TRUE(host.messages().empty());
      continue;
    }
    ASSERT_EQ(host.messages().size(), 1u);
    // Where no personal file lies beside a trust or company file, the warning says where
    // it looked and why it read no version.
    const std::string missing = c.option == 0 ? "" : (lastYear / "Qarn2026LAN.MDB").string();
    EXPECT_EQ(host.messages()[0].text,
              missing.empty() ? std::string(kOldVersion)
                              : std::string(kOldVersion) +
                                    "\r\nThe version is read from last year's personal database beside the chosen "
                                    "file: " + missing + ": it is not there. Put last year's personal database there, "
                                    "beside the trust or company file, then locate the file again.");
    EXPECT_EQ(host.messages()[0].style, ui::vbOKOnly);
    EXPECT_EQ(host.messages()[0].title, "Qarnel2027SysAdmin");

    // A cancelled locate makes the list usable again, but a double-click does not import
    // while the import button stays disabled.
    host.queueCancel();
    form.cmdLocateDB.click();
    EXPECT_TRUE(form.lstPrevYear.enabled());
    form.lstPrevYear.dblClickByUser(0);
    EXPECT_EQ(form.AssessmentSelected, common::Selection::Selected);
    EXPECT_FALSE(imported);
  }
  EXPECT_TRUE(host.unexpected().empty());
}

TEST_F(PrevYearTest, ACompanyFileWithoutTheNameIndexIsListedInItsOwnOrder) {
  copy(kPersonal);
  form.optWhichDBImport(2).click();
  locate(copy(kCompanyWithoutIndex1));
  EXPECT_EQ(listRows(), (std::vector<std::string>{"Mega (Pty) Ltd 2001/1", "Acme CC 1999/2"}));
  EXPECT_TRUE(form.cmdImpSelAss.enabled());
  EXPECT_TRUE(host.messages().empty());
}

}  // namespace

namespace {

// Last year's file of each kind may be a second name of one of this year's databases (a
// hard link) or point at it (a symbolic link) by the time an import starts: the import is
// refused, naming both files, and nothing is imported.
TEST_F(PrevYearTest, LastYearsFileThatIsOneOfThisYearsDatabasesIsNeverImported) {
  const fs::path masters = dir.path() / "masters";
  fs::create_directory(masters);
  form.paths = common::MasterPaths::inFolder(masters.string());
  for (const std::string* database : {&form.paths.personal, &form.paths.trust, &form.paths.company, &form.paths.system})
    fs::copy_file(templateFile(kPersonal), *database);
  copy(kPersonal, "beside.mdb");
  const struct {
    int option;
    const char* file;
    common::PrevYearImport kind;
  } kinds[] = {{0, kPersonal, common::PrevYearImport::Personal},
               {1, kTrust, common::PrevYearImport::Trust},
               {2, kCompany, common::PrevYearImport::Company}};
  for (const auto& k : kinds)
    for (const bool symbolic : {false, true})
      for (const std::string* database : {&form.paths.personal, &form.paths.trust, &form.paths.company, &form.paths.system}) {
        SCOPED_TRACE(std::string(k.file) + (symbolic ? " points at " : " is ") + *database);
        int started = 0;
        for (auto button : {imports::ImportButton::SelectedAssessment, imports::ImportButton::CompleteDatabase})
          imports::RegisterImport(button, k.kind, [&started](common::SysAdminForm&) { ++started; });
        form.optWhichDBImport(k.option).click();
        copy(kPersonal);  // the version check of a trust or company file reads the personal file beside it
        const std::string path = copy(k.file, std::string("chosen-") + k.file);
        locate(path);
        ASSERT_TRUE(form.cmdImpWholeDB.enabled());
        fs::remove(path);
        if (symbolic)
          fs::create_symlink(*database, path);
        else
          fs::create_hard_link(*database, path);
        const std::string before = fileText(("masters/" + fs::path(*database).filename().string()).c_str());
        host.clearRecord();

        form.cmdImpWholeDB.click();

        EXPECT_EQ(started, 0);
        ASSERT_EQ(host.messages().size(), 1u);
        EXPECT_NE(host.messages()[0].text.find("The file " + path + " is this year's database " + *database),
                  std::string::npos)
            << host.messages()[0].text;
        EXPECT_NE(host.messages()[0].text.find("Nothing was imported."), std::string::npos);
        EXPECT_EQ(fileText(("masters/" + fs::path(*database).filename().string()).c_str()), before);
        fs::remove(path);
      }
}

}  // namespace
