/*
 * Builds the system-administration window's model. layOut creates every control into controls_ in
 * creation order, gives each its container, place and settings, and records which controls lie
 * over which. The constructor then attaches each control to the host, so that user actions run as
 * jobs. The form's own state (caption, loaded, visible) reports each real change to one observer,
 * and unload asks the user first. ApplyDatabaseButtons enables or disables groups of buttons, and
 * control() finds a control by its full name.
 */
#include "common/sys_admin_form.h"

#include <initializer_list>

#include "common/texts.h"

namespace common {

namespace {

// Font size of the large lines of the previous-year warning (Label5 elements 0, 1 and 3).
constexpr double kLargeFont = 12;

}  // namespace

SysAdminForm::SysAdminForm(ui::Host& hostRef, std::string folder) : host(hostRef), programFolder(std::move(folder)) {
  // layOut must run first: it fills controls_, which the loop below walks.
  layOut();
  // What the user does on any control runs as a job of this window.
  for (ui::Control* c : controls_) c->attach(host);
}

std::string SysAdminForm::inProgramFolder(const std::string& name) const { return programFolder + "/" + name; }

void SysAdminForm::changed() {
  // With no observer set, a change is noted nowhere.
  if (observer_) observer_();
}

void SysAdminForm::setCaption(const std::string& caption) {
  // An unchanged caption raises no change.
  if (caption_ == caption) return;
  caption_ = caption;
  changed();
}

void SysAdminForm::markLoaded() {
  // Marks the form loaded once; a second call raises no change.
  if (loaded_) return;
  loaded_ = true;
  changed();
}

void SysAdminForm::show() {
  // Showing also marks the form loaded, without a change of its own; a hidden form raises one
  // change when shown, and an already visible one raises none.
  loaded_ = true;
  if (visible_) return;
  visible_ = true;
  changed();
}

bool SysAdminForm::unload() {
  // A form that is not loaded closes at once, without the question.
  if (!loaded_) return true;
  // The form's Unload event: the close is confirmed first, and No cancels it.
  if (host.msgBox(CloseQuestion, ui::vbYesNo, CloseQuestionTitle) != ui::vbYes) return false;
  // Closing both unloads and hides the form, with a single change.
  loaded_ = false;
  visible_ = false;
  changed();
  return true;
}

void ApplyDatabaseButtons(SysAdminForm& form, const DatabaseButtons& buttons) {
  // An absent value leaves its buttons as they are: with merge false and the rest absent, only
  // cmdLocateImportDBs and cmdImportNow are disabled.
  auto apply = [](const std::optional<bool>& enabled, std::initializer_list<ui::CommandButton*> controls) {
    if (!enabled) return;
    for (ui::CommandButton* c : controls) c->setEnabled(*enabled);
  };
  apply(buttons.backupRestore, {&form.cmdBackUp, &form.cmdRestore});
  apply(buttons.clearUsers, {&form.cmdClearUsers});
  apply(buttons.merge, {&form.cmdLocateImportDBs, &form.cmdImportNow});
  apply(buttons.continueImport, {&form.cmdContinueImport});
}

ui::Control* SysAdminForm::control(const std::string& fullName) const {
  // A linear search in creation order: the first control whose full name matches, or nullptr when
  // none does.
  for (ui::Control* c : controls_) {
    if (c->fullName() == fullName) return c;
  }
  return nullptr;
}

// Creates the control arrays, and gives every control its container and its settings at
// creation. Positions are those the layout fixes; the rest is left to the front end.
void SysAdminForm::layOut() {
  // Each control is registered once, in creation order; a null container leaves it directly on the
  // form.
  auto add = [this](ui::Control& c, ui::Control* container = nullptr) -> ui::Control& {
    c.setContainer(container);
    controls_.push_back(&c);
    return c;
  };
  // lblLabels elements are keyed by index, not by position, so the indices here need not run in
  // order.
  auto label = [&](int index, const char* caption, ui::Control& container) -> ui::Label& {
    ui::Label& l = lblLabels.add(index, caption);
    add(l, &container);
    return l;
  };
  // Path and version boxes are read-only; the centred ones hold version numbers.
  auto locked = [&](ui::TextBox& box, ui::Control& container, bool centred = false) {
    box.setLocked(true);
    if (centred) box.setAlignment(ui::Alignment::Center);
    add(box, &container);
  };
  // Bold-captioned frames are added directly to the form, with no container.
  auto boldFrame = [&](ui::Frame& frame) {
    frame.setFontBold(true);
    add(frame);
  };

  // Outside the pages.
  add(SSIndexTab1);
  // The outer tab control covers the whole form, kWidth by kHeight.
  SSIndexTab1.setGeometry(0, 0, kWidth, kHeight);
  add(cmdOK);
  cmdOK.setGeometry(3585, 8280, 1455, 320);  // below the visible area
  add(Frame12);
  // Frame12 starts hidden, and its scroll bar is disabled so the user cannot move it.
  Frame12.setVisible(false);
  Frame12.setGeometry(240, 9240, 8055, 855);  // below the visible area
  add(HScroll1, &Frame12);
  HScroll1.setEnabled(false);
  HScroll1.setGeometry(120, 180, 7815, 375);
  add(Label3, &Frame12);
  Label3.setCaption("0 25 50 75 100");
  Label3.setForeColor(ui::kRed);
  // Element 0 of the Label2 array is the tick row on Frame12; element 1 is the one on
  // fraProgressBar.
  add(Label2.add(0, "| | | | |"), &Frame12);
  Label2(0).setForeColor(ui::kRed);
  add(CommonDialog1);
  add(lblWaiting);
  // Hidden until a LineShown or a WaitingShown shows it.
  lblWaiting.setVisible(false);
  lblWaiting.setForeColor(ui::kRed);

  // Page 0: database locations, user names, backup and restore.
  boldFrame(Frame2);
  label(0, "(SysAdmin20??.Mdb)", Frame2);
  locked(txtUserMainDB, Frame2);
  label(17, "DB Ver. No.", Frame2).setAlignment(ui::Alignment::Right);
  locked(txtQarnSysAdminDBVersion, Frame2, true);
  add(cmdLocateSystemDB, &Frame2);

  boldFrame(Frame3);
  label(9, "Personal database", Frame3);
  label(11, "(Qarn20??Lan.Mdb)", Frame3);
  locked(txtQarnDB, Frame3);
  label(4, "Trust database", Frame3);
  label(3, "(QarnTrust20??Lan.Mdb)", Frame3);
  locked(txtQarnTrustDB, Frame3);
  label(10, "Company database", Frame3);
  label(12, "(QarnCompany20??Lan.Mdb)", Frame3);
  locked(txtQarnCompDB, Frame3);
  label(8, "DB Ver. No.", Frame3).setAlignment(ui::Alignment::Right);
  locked(txtQarnDBVersion, Frame3, true);
  locked(txtQarnTrustDBVersion, Frame3, true);
  locked(txtQarnCompDBVersion, Frame3, true);
  add(cmdLocateClientDB, &Frame3);

  boldFrame(Frame4);
  label(2, "&User name/s :", Frame4);
  add(List1, &Frame4);
  label(1, "Add/Edit User name :", Frame4);
  add(txtUserName, &Frame4);
  txtUserName.setEnabled(false);
  txtUserName.setMaxLength(20);
  add(cmdAddNew, &Frame4);
  add(cmdEdit, &Frame4);
  add(cmdDelete, &Frame4);
  add(cmdUpdate, &Frame4);
  cmdUpdate.setEnabled(false);
  // Frame1, with its message about logged-on users, lies inside Frame4 over the row of user-name
  // buttons (see the covers at the end).
  add(Frame1, &Frame4);
  add(Label1.add(1, "There are currently users logged on.  The username list can only be edited when there are no "
                    "user's logged on."),
      &Frame1);

  boldFrame(Frame11);
  Frame11.setGeometry(120, 6480, 8055, 735);
  add(cmdBackUp, &Frame11);
  cmdBackUp.setGeometry(1200, 290, 2175, 320);
  add(cmdRestore, &Frame11);
  cmdRestore.setGeometry(4680, 240, 2175, 320);
  add(Animation2);
  Animation2.setVisible(false);
  Animation2.setGeometry(120, 6360, 8055, 885);

  // Page 1: logged-on users and open assessments.
  struct ListFrame {
    ui::Frame& frame;
    ui::ListBox& list;
    int top;
  };
  // The four list frames stack down the page, each 1455 high: 360 + 1455 = 1815 leaves a gap of
  // 105 to the next one at 1920, and so on down to 5040.
  for (const ListFrame& lf : {ListFrame{Frame5, lstUsersLoggedOn, 360}, ListFrame{Frame6, lstPersDataOpen, 1920},
                              ListFrame{Frame7, lstTrustDataOpen, 3480}, ListFrame{Frame8, lstCompDataOpen, 5040}}) {
    add(lf.frame);
    lf.frame.setGeometry(120, lf.top, 8055, 1455);
    add(lf.list, &lf.frame);
    lf.list.setGeometry(120, 240, 7815, 1035);
  }
  Frame5.setFontBold(true);  // only the logged-on users' frame has a bold caption
  add(cmdClearUsers);
  cmdClearUsers.setGeometry(105, 6720, 4320, 315);
  add(cmdClearSelectedUser);
  // Starts disabled, unlike cmdClearUsers beside it.
  cmdClearSelectedUser.setEnabled(false);
  cmdClearSelectedUser.setGeometry(4680, 6600, 3480, 555);

  // Page 2: the inner tab control.
  add(SSIndexTab2);

  // Inner page 0: merging a stand-alone installation.
  boldFrame(Frame9);
  label(15, "Personal database", Frame9);
  label(13, "(Qarn20??Lan.Mdb)", Frame9);
  add(txtQarnDBImport, &Frame9);  // the one path box that is not locked
  locked(txtQarnDBVersionImport, Frame9, true);
  label(5, "Trust database", Frame9);
  label(6, "(QarnTrust20??Lan.Mdb)", Frame9);
  locked(txtQarnTrustDBImport, Frame9);
  locked(txtQarnTrustDBVersionImport, Frame9, true);
  label(14, "Company database", Frame9);
  label(7, "(QarnCompany20??Lan.Mdb)", Frame9);
  locked(txtQarnCompDBImport, Frame9);
  locked(txtQarnCompDBVersionImport, Frame9, true);
  label(16, "DB Ver. No.", Frame9).setAlignment(ui::Alignment::Right);

  boldFrame(Frame10);
  label(22, "Personal, Trust database", Frame10);
  label(20, "(Qarn20??.Mdb)", Frame10);
  locked(txtQarnDBImportSource, Frame10);
  locked(txtQarnDBVersionImportSource, Frame10, true);
  label(21, "Company database", Frame10);
  label(19, "(QarnCompany20??.Mdb)", Frame10);
  locked(txtQarnCompDBImportSource, Frame10);
  locked(txtQarnCompDBVersionImportSoure, Frame10, true);
  label(23, "DB Ver. No.", Frame10).setAlignment(ui::Alignment::Right);
  add(cmdLocateImportDBs, &Frame10);
  add(cmdImportNow);
  cmdImportNow.setGeometry(2115, 5160, 4335, 320);
  add(Animation1);
  Animation1.setVisible(false);
  Animation1.setGeometry(240, 5760, 7815, 885);

  // Inner page 1: last year's databases.
  add(Label7);
  // Three option buttons, each added to the array, its group and the form; Personal (index 0) is
  // chosen at start.
  const char* kinds[] = {"Personal", "Trusts", "Company"};
  for (int i = 0; i < 3; ++i) {
    ui::OptionButton& option = optWhichDBImport.add(i, kinds[i]);
    optWhichDBImportGroup.add(option);
    add(option);
  }
  optWhichDBImport(0).setValue(true);
  add(lstPrevYear);
  lstPrevYear.setFontBold(true);

  add(frmPersImport);
  // Label1 is one array shared by several frames: element 1 is on Frame1, elements 0, 2 and 3 are
  // here, 7, 6, 9 and 40 are on the trust frame, and 5 and 4 are on the company frame.
  add(Label1.add(0, "Initials && surname    :"), &frmPersImport);
  add(Text1, &frmPersImport);
  add(Label1.add(2, "Reference Number  :"), &frmPersImport);
  add(Text2, &frmPersImport);
  add(Label1.add(3, "Description             :"), &frmPersImport);
  add(Text3, &frmPersImport);
  for (ui::TextBox* box : {&Text1, &Text2, &Text3}) {
    box->setLocked(true);
    box->setFontBold(true);
  }
  Text1.setMaxLength(33);
  Text2.setMaxLength(20);

  add(fraTrustImport);
  add(Label1.add(7, "Trust Name     "), &fraTrustImport);
  add(Label11, &fraTrustImport);
  add(Text8, &fraTrustImport);
  add(Label1.add(6, "Trust Reg No."), &fraTrustImport);
  add(Label1.add(9, ":"), &fraTrustImport);
  add(Text7, &fraTrustImport);
  add(Label9, &fraTrustImport);
  add(Label1.add(40, ":"), &fraTrustImport);
  add(Text6, &fraTrustImport);
  // Only the colon labels of the trust frame are bold.
  for (ui::Label* colon : {&Label11, &Label1(9), &Label1(40)}) colon->setFontBold(true);
  Text8.setMaxLength(75);
  Text7.setMaxLength(40);
  Text6.setMaxLength(40);

  add(fraCompImport);
  add(Label1.add(5, "Registered name :"), &fraCompImport);
  add(Text5, &fraCompImport);
  add(Label1.add(4, "Company tax no. :"), &fraCompImport);
  add(Text4, &fraCompImport);
  Text5.setMaxLength(75);
  Text4.setMaxLength(40);

  add(fraProgressBar);
  // Hidden until a job's first start shows it (JobDisplay).
  fraProgressBar.setVisible(false);
  add(HScroll2, &fraProgressBar);
  HScroll2.setEnabled(false);
  // The range 0 to 32767 is the one that JobDisplay's steps add up to; the bar is disabled so the
  // user cannot move it.
  HScroll2.setRange(0, 32767);
  add(Label6, &fraProgressBar);
  Label6.setCaption("0 25 50 75 100");
  Label6.setForeColor(ui::kRed);
  Label6.setFontBold(true);
  add(Label2.add(1, "| | | | |"), &fraProgressBar);
  Label2(1).setForeColor(ui::kRed);

  add(cmdLocateDB);
  add(cmdImpSelAss);
  cmdImpSelAss.setEnabled(false);
  add(cmdImpWholeDB);
  cmdImpWholeDB.setEnabled(false);

  // The warning that covers the page until Continue is pressed.
  add(Frame13);
  add(Label4, &Frame13);
  Label4.setCaption(
      "Importing the complete database from the previous year means that all the assessment/data in the previous "
      "year database will be ADDED to the assessments already existing in this current database.  It follows that, "
      "if you execute this procedure more than once then you will have duplicates, or even triplicates, of all "
      "assessments in this current database.  Please see the Quorvix Contents menu option for Importing previous "
      "years data.");
  Label4.setAlignment(ui::Alignment::Center);
  add(Label5.add(1, "PLEASE ENSURE THAT YOU ARE IMPORTING DATA FROM THE LATEST VERSION OF QARNEL20??."), &Frame13);
  add(Label5.add(3, "QARNEL20??."), &Frame13);
  // Elements 1 and 3 are red, large and centred; element 0 is large and centred, and element 2 is
  // bold and centred.
  for (int i : {1, 3}) {
    Label5(i).setForeColor(ui::kRed);
    Label5(i).setFontSize(kLargeFont);
    Label5(i).setAlignment(ui::Alignment::Center);
  }
  add(Label5.add(0, "DO YOU WANT TO CONTINUE?"), &Frame13);
  Label5(0).setFontSize(kLargeFont);
  Label5(0).setAlignment(ui::Alignment::Center);
  add(Label5.add(2, "Clicking on the Continue button will NOT automatically start the importing process!!"), &Frame13);
  Label5(2).setFontBold(true);
  Label5(2).setAlignment(ui::Alignment::Center);
  add(cmdContinueImport, &Frame13);
  cmdContinueImport.setFontBold(true);

  // What lies over what: the warning over its page, Frame1 across the row of the user-name
  // buttons, and the backup animation, when shown, over the backup frame.
  for (ui::Control* c : std::initializer_list<ui::Control*>{&Label7, &optWhichDBImport(0), &optWhichDBImport(1),
                                                            &optWhichDBImport(2), &lstPrevYear, &frmPersImport,
                                                            &fraTrustImport, &fraCompImport, &fraProgressBar,
                                                            &cmdLocateDB, &cmdImpSelAss, &cmdImpWholeDB}) {
    // Frame13 is added as a cover to each of the page's twelve top-level controls; the controls
    // inside those frames are not listed.
    c->addCover(Frame13);
  }
  for (ui::Control* c : {&cmdAddNew, &cmdEdit, &cmdDelete, &cmdUpdate}) c->addCover(Frame1);
  Frame11.addCover(Animation2);

  // Stacking at creation: of the frames that share the place below the list the personal
  // one is in front, and the warning lies over everything on its page.
  frmPersImport.zOrder();
  Frame13.zOrder();
}

}  // namespace common
