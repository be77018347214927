// The start-up: path files, creating, upgrading and locating the databases, and the
// setup page's locate actions.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "builder/builder.h"
#include "common/path_files.h"
#include "common/settings.h"
#include "shell/startup.h"
#include "support/temp_dir.h"
#include "ui/scripted_host.h"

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

// ---------------------------------------------------------------- start-up scenarios

// A complete installation made once by a first start, copied into each test's folder.
class StartupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    templateDir_ = new testing_support::TempDir;
    ui::ScriptedHost host;
    common::SysAdminForm form(host, templateDir_->path().string());
    shell::InstallShellHandlers(form);
    shell::StartupSequence(form);
    dao::Workspace::defaultWorkspace().close();
  }
  static void TearDownTestSuite() {
    delete templateDir_;
    templateDir_ = nullptr;
  }
  void TearDown() override { dao::Workspace::defaultWorkspace().close(); }

  // Copies the template installation into this test's program folder.
  // The path files name this folder's databases.
  void installTemplate() {
    for (auto& entry : fs::directory_iterator(templateDir_->path()))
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
  std::string read(const std::string& name) const { return common::readTextFile(file(name)).value_or("<missing>"); }

  static Value firstSetting(const std::string& path, const std::string& fieldName, const std::string& connect = "") {
    auto db = dao::Workspace::defaultWorkspace().openDatabase(path, false, false, connect);
    auto rs = db.openRecordset("DefInvOpt", dao::RecordsetType::Table);
    Value v = rs.field(fieldName);
    db.close();
    return v;
  }
  static void setFirstSetting(const std::string& path, const std::string& fieldName, const Value& v,
                              const std::string& connect = "") {
    auto db = dao::Workspace::defaultWorkspace().openDatabase(path, false, false, connect);
    auto rs = db.openRecordset("DefInvOpt", dao::RecordsetType::Table);
    rs.edit();
    rs.setField(fieldName, v);
    rs.update();
    db.close();
  }

  static testing_support::TempDir* templateDir_;
  testing_support::TempDir dir;
  ui::ScriptedHost host;
  std::unique_ptr<common::SysAdminForm> form_;
};

testing_support::TempDir* StartupTest::templateDir_ = nullptr;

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

TEST_F(StartupTest, LaterStartWithEverythingPresentAsksNothingAndShowsTheUsers) {
  installTemplate();
  {
    auto db = dao::Workspace::defaultWorkspace().openDatabase(file("SysAdmin2027.mdb"), true, false,
                                                              common::passwordConnect());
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
}

TEST_F(StartupTest, MissingPersonalMasterOnALaterStartIsANetworkProblem) {
  installTemplate();
  fs::remove(file("Qarn2027Lan.mdb"));
  auto& form = start();
  ASSERT_EQ(host.messages().size(), 1u);
  EXPECT_EQ(host.messages()[0].text,
            "It appears that there is a problem with the Network!\r\nRe-establish the network link and try again?");
  EXPECT_EQ(host.messages()[0].style, 48);
  EXPECT_EQ(host.messages()[0].title, "Network Error!");
  EXPECT_TRUE(form.BADPATH);
  EXPECT_FALSE(form.cmdBackUp.enabled());
  EXPECT_FALSE(form.cmdRestore.enabled());
  EXPECT_EQ(form.ImportKind, common::PrevYearImport::None);
  EXPECT_FALSE(fs::exists(file("Qarn2027Lan.mdb")));
  EXPECT_EQ(form.lblLabels(11).caption(), "(Qarn2027Lan.Mdb)");
}

TEST_F(StartupTest, MissingTrustMasterIsCreatedAndAnotherSettingsRowAdded) {
  installTemplate();
  fs::remove(file("QarnTrust2027Lan.Mdb"));
  auto& form = start();
  EXPECT_TRUE(host.messages().empty());
  EXPECT_TRUE(fs::exists(file("QarnTrust2027Lan.Mdb")));
  auto db = dao::Workspace::defaultWorkspace().openDatabase(file("Qarn2027Lan.mdb"));
  EXPECT_EQ(db.openRecordset("DefInvOpt", dao::RecordsetType::Table).recordCount(), 2);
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
  host.queueOpenFile(file("Qarn2027Lan.mdb"));  // not a system database: asked again
  host.queueMsgBoxAnswer(ui::vbYes);
  host.queueOpenFile(file("sys/SysAdmin2027.mdb"));
  auto& form = start();
  EXPECT_TRUE(host.unexpected().empty());
  ASSERT_EQ(host.messages().size(), 2u);
  for (auto& m : host.messages()) {
    EXPECT_EQ(m.text, "Database can not be found in the default folder!\r\nDo you want to set the search path?");
    EXPECT_EQ(m.title, "The System Admin Database not found!");
  }
  EXPECT_EQ(host.dialogs()[0].request.title, "Locate File Name : SysAdmin2027");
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

TEST_F(StartupTest, LocatingAWrongMasterFileAsksAgainAndNoKeepsThePathFile) {
  installTemplate();
  auto& form = start();
  std::string before = read("DBMPath.Txt");
  dao::Workspace::defaultWorkspace().createDatabase(file("Other.mdb"), "").close();
  host.queueOpenFile(file("Other.mdb"));  // opens, but has no personal main table
  host.queueMsgBoxAnswer(ui::vbYes);
  host.queueCancel();
  host.queueMsgBoxAnswer(ui::vbNo);
  host.queueMsgBoxAnswer(ui::vbNo);  // and keep the form open
  form.cmdLocateClientDB.click();
  EXPECT_TRUE(host.unexpected().empty());
  ASSERT_EQ(host.messages().size(), 3u);
  EXPECT_EQ(host.messages()[0].text, "Incorrect File Selected!\r\nDo you want to locate correct file?");
  EXPECT_EQ(host.messages()[0].title, " Qarnel 2026 NetWork Database not found!");
  EXPECT_EQ(host.messages()[1].text, host.messages()[0].text);
  EXPECT_TRUE(form.loaded());
  EXPECT_EQ(read("DBMPath.Txt"), before);
}

TEST_F(StartupTest, LocatingTheSystemDatabaseRefillsTheUserListOrLocksItWhenUnreadable) {
  installTemplate();
  auto& form = start();
  // Cancel changes nothing.
  host.queueCancel();
  form.cmdLocateSystemDB.click();
  EXPECT_FALSE(form.SysDBPathSet);
  EXPECT_EQ(form.paths.system, file("SysAdmin2027.mdb"));
  // A file that is not the system database: path taken, list unknown, buttons locked.
  host.queueOpenFile(file("Qarn2027Lan.mdb"));
  form.cmdLocateSystemDB.click();
  EXPECT_TRUE(form.SysDBPathSet);
  EXPECT_EQ(form.txtUserMainDB.text(), file("Qarn2027Lan.mdb"));
  EXPECT_EQ(read("DBSysPath.txt"), "\"" + file("Qarn2027Lan.mdb") + "\"\r\n");
  EXPECT_EQ(form.List1.listCount(), 0);
  EXPECT_FALSE(form.cmdAddNew.enabled());
  EXPECT_FALSE(form.cmdBackUp.enabled());
  // The real one again: unlocked.
  host.queueOpenFile(file("SysAdmin2027.mdb"));
  form.cmdLocateSystemDB.click();
  EXPECT_TRUE(form.cmdAddNew.enabled());
  EXPECT_TRUE(form.cmdBackUp.enabled());
  EXPECT_EQ(host.dialogs()[0].request.title, "Locate File Name : SysAdmin2027.Mdb");
  EXPECT_TRUE(host.unexpected().empty());
}

}  // namespace
