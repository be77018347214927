/*
 * Tests for common::SysAdminForm, built over a ui::ScriptedHost with "/opt/prog" as its program
 * folder. They check the form as it stands at creation: the previous-year warning frame covering
 * the page, which controls can be reached, captions, fonts, z-order and list sorting. They also
 * check that covering frames swallow clicks meant for controls beneath them, that the user name
 * box only accepts text once enabled and keeps at most twenty characters, and that every control
 * is listed once by name. Closing the form is confirmed through message-box answers queued on the
 * host beforehand, so a "No" keeps the form loaded.
 */
#include "common/sys_admin_form.h"

#include <gtest/gtest.h>

#include <set>

#include "common/texts.h"
#include "ui/scripted_host.h"

namespace {

// Each test gets a fresh host and form. The host is declared first because members are built in
// declaration order, and the form is given that host when it is constructed.
class FormTest : public ::testing::Test {
 protected:
  ui::ScriptedHost host;
  common::SysAdminForm form{host, "/opt/prog"};
};

TEST_F(FormTest, PreviousYearPageAtCreation) {
  // The warning covers the page, in front of everything else there.
  EXPECT_TRUE(form.Frame13.visible());
  // Every control other than Frame13 must sit below it in z-order, so the warning is in front of
  // everything on the page.
  for (const ui::Control* c : form.controls()) {
    if (c != &form.Frame13) {
      EXPECT_LT(c->z(), form.Frame13.z()) << c->fullName();
    }
  }
  // While Frame13 covers the page, only its own continue button can be reached; cmdLocateDB and
  // the second option lie beneath it.
  EXPECT_TRUE(form.cmdContinueImport.reachable());
  EXPECT_FALSE(form.cmdLocateDB.reachable());
  EXPECT_FALSE(form.optWhichDBImport(1).reachable());
  EXPECT_FALSE(form.cmdImpSelAss.enabled());
  EXPECT_FALSE(form.cmdImpWholeDB.enabled());
  EXPECT_TRUE(form.optWhichDBImport(0).value());
  EXPECT_EQ(form.optWhichDBImport(0).caption(), "Personal");
  EXPECT_FALSE(form.optWhichDBImport(1).value());
  EXPECT_FALSE(form.optWhichDBImport(2).value());
  // Of the stacked frames below the list the personal one is in front; progress hidden.
  EXPECT_GT(form.frmPersImport.z(), form.fraTrustImport.z());
  EXPECT_GT(form.frmPersImport.z(), form.fraCompImport.z());
  EXPECT_FALSE(form.fraProgressBar.visible());
  EXPECT_EQ(form.HScroll2.min(), 0);
  EXPECT_EQ(form.HScroll2.max(), 32767);
  EXPECT_FALSE(form.lstPrevYear.sorted());
  EXPECT_EQ(form.Label5(3).caption(), "QARNEL20??.");
  EXPECT_EQ(form.SSIndexTab2.tabCaption(1), "Import 20?? NetWork Databases");
}

TEST_F(FormTest, CoversKeepTheUserFromWhatLiesBelowThem) {
  int clicks = 0;
  // Each handler bumps one counter. The two clicks below land on controls under Frame13 and
  // Frame1, so none of them fire.
  form.cmdLocateDB.onClick = [&] { ++clicks; };
  form.cmdAddNew.onClick = [&] { ++clicks; };
  form.cmdBackUp.onClick = [&] { ++clicks; };
  form.cmdLocateDB.click();
  form.cmdAddNew.click();
  EXPECT_EQ(clicks, 0);

  // Continuing hides Frame13, and Frame1 is hidden by hand. After that all three buttons are
  // uncovered and each click counts, for a total of 3.
  form.cmdContinueImport.onClick = [&] { form.Frame13.setVisible(false); };
  form.cmdContinueImport.click();
  form.Frame1.setVisible(false);
  form.cmdLocateDB.click();
  form.cmdAddNew.click();
  form.cmdBackUp.click();
  EXPECT_EQ(clicks, 3);

  // Showing Animation2 and bringing it to the front with zOrder covers cmdBackUp again, so its
  // click is dropped and the count stays at 3.
  form.Animation2.setVisible(true);
  form.Animation2.zOrder();
  form.cmdBackUp.click();
  EXPECT_EQ(clicks, 3);
}

TEST_F(FormTest, UserNameTakesAtMostTwentyCharactersOnceEnabled) {
  EXPECT_FALSE(form.txtUserName.enabled());
  // Text typed while the box is disabled is ignored and the text stays empty.
  form.txtUserName.setTextByUser("typed while disabled");
  EXPECT_EQ(form.txtUserName.text(), "");
  form.txtUserName.setEnabled(true);
  // Twenty-one letters go in and only the first twenty, A to T, are kept.
  form.txtUserName.setTextByUser("ABCDEFGHIJKLMNOPQRSTU");
  EXPECT_EQ(form.txtUserName.text(), "ABCDEFGHIJKLMNOPQRST");
  EXPECT_TRUE(form.List1.sorted());
}

TEST_F(FormTest, OKButtonAndFrame12LieBelowTheVisibleArea) {
  // A top at or past kHeight means the control starts outside the form's visible height.
  EXPECT_GE(form.cmdOK.geometry().top, common::SysAdminForm::kHeight);
  EXPECT_GE(form.Frame12.geometry().top, common::SysAdminForm::kHeight);
  EXPECT_FALSE(form.Frame12.visible());
  EXPECT_EQ(form.cmdOK.caption(), "&OK");
  EXPECT_TRUE(form.cmdOK.enabled());
}

TEST_F(FormTest, EveryControlIsListedOnceUnderItsName) {
  std::set<std::string> names;
  // insert reports false in .second when a name was already seen, which flags a duplicate.
  for (const ui::Control* c : form.controls()) EXPECT_TRUE(names.insert(c->fullName()).second) << c->fullName();
  for (const char* name : {"lblLabels(0)", "lblLabels(23)", "Label1(40)", "Label2(1)", "Label5(3)",
                           "optWhichDBImport(2)", "txtQarnCompDBVersionImportSoure", "CommonDialog1", "SSIndexTab2"}) {
    EXPECT_NE(form.control(name), nullptr) << name;
  }
  EXPECT_EQ(form.lblLabels(17).caption(), "DB Ver. No.");
  EXPECT_EQ(form.lblLabels(17).alignment(), ui::Alignment::Right);
  EXPECT_EQ(form.SSIndexTab1.tabCaption(0), "Database Location && User Setup");
  EXPECT_EQ(form.SSIndexTab1.tab(), 0);
}

TEST_F(FormTest, OnlyTheControlsDesignedBoldAreBold) {
  std::set<std::string> bold;
  for (const ui::Control* c : form.controls()) {
    if (c->fontBold()) bold.insert(c->fullName());
  }
  EXPECT_EQ(bold, (std::set<std::string>{"Frame2", "Frame3", "Frame4", "Frame11", "Frame5", "Frame9", "Frame10",
                                         "lstPrevYear", "Text1", "Text2", "Text3", "Label11", "Label1(9)",
                                         "Label1(40)", "Label5(2)", "Label6", "cmdContinueImport"}));
}

TEST_F(FormTest, ClosingAsksAndNoKeepsTheForm) {
  form.show();
  form.ImportKind = common::PrevYearImport::Personal;
  // The queued vbNo answers the close prompt, so unload returns false and the form and its
  // ImportKind stay as they were.
  host.queueMsgBoxAnswer(ui::vbNo);
  EXPECT_FALSE(form.unload());
  EXPECT_TRUE(form.loaded());
  EXPECT_EQ(form.ImportKind, common::PrevYearImport::Personal);

  host.queueMsgBoxAnswer(ui::vbYes);
  EXPECT_TRUE(form.unload());
  EXPECT_FALSE(form.loaded());
  // One message is recorded per unload attempt, and both attempts showed the same prompt.
  ASSERT_EQ(host.messages().size(), 2u);
  EXPECT_EQ(host.messages()[0].text, "The System Admin program will now Close!\r\nDo you want to Exit the program?");
  EXPECT_EQ(host.messages()[0].style, 4);
  EXPECT_EQ(host.messages()[0].title, "Qarnel System Admin");
  EXPECT_TRUE(host.unexpected().empty());
}

TEST_F(FormTest, StateStartsEmpty) {
  // inProgramFolder joins the folder given to the constructor with the file name.
  EXPECT_EQ(form.inProgramFolder("TransDB.mdb"), "/opt/prog/TransDB.mdb");
  EXPECT_TRUE(form.paths.system.empty());
  EXPECT_EQ(form.ImportKind, common::PrevYearImport::None);
  EXPECT_FALSE(form.BADPATH);
  EXPECT_EQ(form.AssessmentSelected, common::Selection::None);
  EXPECT_TRUE(form.PrevYearRows.empty());
}

}  // namespace
