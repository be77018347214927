// The administration form frmSysAdmin: every control by its name, with its caption and
// settings as the form is created, and the form variables that the handlers of all parts
// of the program share. Handlers take the form by reference and act on its public
// members; each part of the program adds the form variables it owns below.
//
// Captions are kept as designed: "&" marks the access key of the letter after it and
// "&&" stands for one ampersand; a front end shows "&&" as a single "&" (Qt's mnemonic
// syntax is the same). "20??" in a caption is the year the start-up fills in.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/master_paths.h"
#include "dao/dao.h"
#include "ui/controls.h"
#include "ui/host.h"

namespace common {

// The kind of previous-year import the option buttons choose: personal, trust or company.
enum class PrevYearImport { None, Personal, Trust, Company };

// An entry of the user list being edited: none, a name being added, a name being edited.
enum class UserEdit : std::int16_t { None = 0, Adding = 1, Editing = 2 };

// Whether a row of a list has been selected by the user since the list was last refilled.
enum class Selection : std::int16_t { None = 0, Selected = 1 };

// One assessment of last year's database as the previous-year page lists it.
struct PrevYearRow {
  dao::Value clientNo{};  // the client number (Null when the row has none)
  dao::Value name{};
  dao::Value ref{};
  dao::Value desc{};      // the description (personal) or the tax number (trust); none for a company
};

class SysAdminForm {
 public:
  // The form's client area, in twips; controls placed at or below kHeight are not seen.
  static constexpr int kWidth = 8325;
  static constexpr int kHeight = 7290;

  SysAdminForm(ui::Host& host, std::string programFolder);
  SysAdminForm(const SysAdminForm&) = delete;
  SysAdminForm& operator=(const SysAdminForm&) = delete;

  ui::Host& host;
  // The folder of the program file, without a trailing "/".
  const std::string programFolder;
  // A file in the program folder: programFolder + "/" + name.
  std::string inProgramFolder(const std::string& name) const;

  // ------------------------------------------------------------ the form itself

  const std::string& name() const { return name_; }
  const std::string& caption() const { return caption_; }
  void setCaption(const std::string& caption);
  bool visible() const { return visible_; }
  bool loaded() const { return loaded_; }

  // Marks the form loaded (the frame does this before the load procedure runs).
  void markLoaded();
  // Shows the form inside the main frame (not modal).
  void show();
  // Unloads the form. Every unload asks first whether to close the program; No cancels
  // the unload and the form stays with all its state. Returns true when the form is gone.
  // Whoever asked goes on after the call either way.
  bool unload();

  // Called after every change of the form's own caption, visibility or loaded state.
  void setObserver(std::function<void()> observer) { observer_ = std::move(observer); }

  // Every control of the form (array elements included), in creation order.
  const std::vector<ui::Control*>& controls() const { return controls_; }
  // The control of that full name ("cmdOK", "lblLabels(17)"), or nullptr.
  ui::Control* control(const std::string& fullName) const;

  // ------------------------------------------------------------ controls outside the pages

  ui::IndexTab SSIndexTab1{"SSIndexTab1",
                           {"Database Location && User Setup", "Restoring after Network Failure", "Importing Databases"}};
  ui::CommandButton cmdOK{"cmdOK", "&OK"};
  ui::Frame Frame12{"Frame12"};
  ui::ScrollBar HScroll1{"HScroll1"};
  ui::Label Label3{"Label3"};
  ui::ControlArray<ui::Label> Label2{"Label2"};
  ui::CommonDialog CommonDialog1{"CommonDialog1"};
  // Shown only while a job waits for other workstations to finish with a database.
  ui::Label lblWaiting{"lblWaiting"};

  // Control arrays spread over the pages.
  ui::ControlArray<ui::Label> lblLabels{"lblLabels"};
  ui::ControlArray<ui::Label> Label1{"Label1"};
  ui::ControlArray<ui::Label> Label5{"Label5"};
  ui::ControlArray<ui::OptionButton> optWhichDBImport{"optWhichDBImport"};
  ui::OptionGroup optWhichDBImportGroup;

  // ------------------------------------------------------------ page 0: setup
  ui::Frame Frame2{"Frame2", "System Admin Database location :"};
  ui::TextBox txtUserMainDB{"txtUserMainDB"};
  ui::TextBox txtQarnSysAdminDBVersion{"txtQarnSysAdminDBVersion"};
  ui::CommandButton cmdLocateSystemDB{"cmdLocateSystemDB", "&Locate System Admin Database"};

  ui::Frame Frame3{"Frame3", "Master Client Database location :"};
  ui::TextBox txtQarnDB{"txtQarnDB"};
  ui::TextBox txtQarnTrustDB{"txtQarnTrustDB"};
  ui::TextBox txtQarnCompDB{"txtQarnCompDB"};
  ui::TextBox txtQarnDBVersion{"txtQarnDBVersion"};
  ui::TextBox txtQarnTrustDBVersion{"txtQarnTrustDBVersion"};
  ui::TextBox txtQarnCompDBVersion{"txtQarnCompDBVersion"};
  ui::CommandButton cmdLocateClientDB{"cmdLocateClientDB", "Locate &Master Client Database"};

  ui::Frame Frame4{"Frame4", "User Name List :"};
  ui::ListBox List1{"List1", -1, true};
  ui::TextBox txtUserName{"txtUserName"};
  ui::CommandButton cmdAddNew{"cmdAddNew", "&Add UserName"};
  ui::CommandButton cmdEdit{"cmdEdit", "&Edit UserName"};
  ui::CommandButton cmdDelete{"cmdDelete", "&Delete UserName"};
  ui::CommandButton cmdUpdate{"cmdUpdate", "&Update"};
  ui::Frame Frame1{"Frame1"};

  ui::Frame Frame11{"Frame11", "BackUp && Restore Databases"};
  ui::CommandButton cmdBackUp{"cmdBackUp", "&BackUp Databases"};
  ui::CommandButton cmdRestore{"cmdRestore", "&Restore Databases"};
  ui::Animation Animation2{"Animation2"};

  // ------------------------------------------------------------ page 1: clearing
  ui::Frame Frame5{"Frame5", "Users Currently Shown AS Logged on."};
  ui::ListBox lstUsersLoggedOn{"lstUsersLoggedOn", -1, true};
  ui::Frame Frame6{"Frame6", "View of Personal Database showing Username that is listed with open Assessments"};
  ui::ListBox lstPersDataOpen{"lstPersDataOpen", -1, true};
  ui::Frame Frame7{"Frame7", "View of Trust Database showing Username that is listed with open Assessments"};
  ui::ListBox lstTrustDataOpen{"lstTrustDataOpen", -1, true};
  ui::Frame Frame8{"Frame8", "View of Company Database showing Username that is listed with open Assessments"};
  ui::ListBox lstCompDataOpen{"lstCompDataOpen", -1, true};
  ui::CommandButton cmdClearSelectedUser{
      "cmdClearSelectedUser", "Clear Selected Logged on User && Close open Assessments associated with this user."};
  ui::CommandButton cmdClearUsers{"cmdClearUsers", "Clear All Logged on Users && Close all open Assessments"};

  // ------------------------------------------------------------ page 2: imports
  ui::IndexTab SSIndexTab2{"SSIndexTab2", {"Import Individual 20?? Databases to Network", "Import 20?? NetWork Databases"}};

  // Inner page 0: merging a stand-alone installation.
  ui::Frame Frame9{"Frame9", "Master Client Database location :"};
  ui::TextBox txtQarnDBImport{"txtQarnDBImport"};
  ui::TextBox txtQarnDBVersionImport{"txtQarnDBVersionImport"};
  ui::TextBox txtQarnTrustDBImport{"txtQarnTrustDBImport"};
  ui::TextBox txtQarnTrustDBVersionImport{"txtQarnTrustDBVersionImport"};
  ui::TextBox txtQarnCompDBImport{"txtQarnCompDBImport"};
  ui::TextBox txtQarnCompDBVersionImport{"txtQarnCompDBVersionImport"};
  ui::Frame Frame10{"Frame10", "Client Database location :"};
  ui::TextBox txtQarnDBImportSource{"txtQarnDBImportSource"};
  ui::TextBox txtQarnDBVersionImportSource{"txtQarnDBVersionImportSource"};
  ui::TextBox txtQarnCompDBImportSource{"txtQarnCompDBImportSource"};
  ui::TextBox txtQarnCompDBVersionImportSoure{"txtQarnCompDBVersionImportSoure"};
  ui::CommandButton cmdLocateImportDBs{"cmdLocateImportDBs", "Locate Client Database's to be imported to Masters"};
  ui::CommandButton cmdImportNow{"cmdImportNow", "Import Selected Client Database's Now"};
  ui::Animation Animation1{"Animation1"};

  // Inner page 1: last year's databases.
  ui::Label Label7{"Label7", "Select which database to import :"};
  ui::ListBox lstPrevYear{"lstPrevYear"};
  ui::Frame frmPersImport{"frmPersImport"};
  ui::TextBox Text1{"Text1"};
  ui::TextBox Text2{"Text2"};
  ui::TextBox Text3{"Text3"};
  ui::Frame fraTrustImport{"fraTrustImport"};
  ui::Label Label11{"Label11", ":"};
  ui::Label Label9{"Label9", "Tax No."};
  ui::TextBox Text8{"Text8"};
  ui::TextBox Text7{"Text7"};
  ui::TextBox Text6{"Text6"};
  ui::Frame fraCompImport{"fraCompImport"};
  ui::TextBox Text5{"Text5"};
  ui::TextBox Text4{"Text4"};
  ui::Frame fraProgressBar{"fraProgressBar"};
  ui::ScrollBar HScroll2{"HScroll2"};
  ui::Label Label6{"Label6"};
  ui::CommandButton cmdLocateDB{"cmdLocateDB", "&Locate Database"};
  ui::CommandButton cmdImpSelAss{"cmdImpSelAss", "&Import a selected assessment"};
  ui::CommandButton cmdImpWholeDB{"cmdImpWholeDB", "&Import Complete Database"};
  ui::Frame Frame13{"Frame13"};
  ui::Label Label4{"Label4"};
  ui::CommandButton cmdContinueImport{"cmdContinueImport", "Con&tinue"};

  // ------------------------------------------------------------ form state
  // All start empty, None, 0 or False.

  // Full paths of the system database, this year's master databases and the import
  // staging databases.
  MasterPaths paths;
  // Set while the personal master database could not be reached at start-up.
  bool BADPATH = false;
  // Set (with BADPATH) while the masters' folder holds a replacement of the databases that
  // could be neither finished nor undone: no job runs but a restore, which puts a whole
  // set in place.
  bool SetNotWhole = false;
  // Kind of previous-year import (None until the start-up or a kind option sets it).
  PrevYearImport ImportKind = PrevYearImport::None;
  // Last year's personal or trust database (whichever was located last), and company one.
  std::string PrevDBPath;
  std::string PrevCompanyDBPath;
  // Last year's assessments in the order of lstPrevYear: element i for row i. A located
  // file's rows stay until the next locate that finds rows.
  std::vector<PrevYearRow> PrevYearRows;
  // Selected once a row of lstPrevYear has been clicked.
  Selection AssessmentSelected = Selection::None;
  // True when the system database, respectively the personal master database, has just
  // been chosen in its file dialog; False when that dialog was cancelled.
  bool SysDBPathSet = false;
  bool MainDBPathSet = false;
  // The user list: whether a user is logged on, how many names the system database holds,
  // and whether the list shown was read from the system database at its last refresh.
  bool UsersLoggedOn = false;
  long RecCount = 0;
  bool UserListRead = false;
  // Editing the user list: the entry in progress; the position in List1 of the name last
  // selected, and Selected while that selection stands.
  UserEdit UserEditMode = UserEdit::None;
  std::int16_t SelUserIndex = 0;
  Selection UserSelected = Selection::None;
  // The user name last clicked in lstUsersLoggedOn.
  std::string SelLoggedOnUser;
  // The stand-alone installation chosen on the merge page: its database and the company
  // database beside it. Empty until a chosen file has passed the merge page's check.
  std::string StandAloneDBPath;
  std::string StandAloneCompDBPath;
  // Backup and restore: the file last chosen in the backup's save dialog and in the
  // restore's open dialog, and 1 after either dialog was cancelled.
  std::string BackupTarget;
  std::string RestoreSource;
  std::int16_t DialogCancelled = 0;
  // Run once a restore has put files in place of the databases: brings the pages that
  // show what the databases hold up to date from them, so that no edit writes back what
  // the restore replaced. The shell sets it; without it nothing is refreshed.
  std::function<void()> DatabasesReplaced;

 private:
  void layOut();
  void changed();

  std::string name_ = "frmSysAdmin";
  std::string caption_;
  bool visible_ = false;
  bool loaded_ = false;
  std::vector<ui::Control*> controls_;
  std::function<void()> observer_;
};

// The buttons that work on the databases as a whole. Each place that changes them names
// the ones it sets; a button left out keeps its state.
struct DatabaseButtons {
  std::optional<bool> backupRestore{};   // cmdBackUp and cmdRestore
  std::optional<bool> clearUsers{};      // cmdClearUsers
  std::optional<bool> merge{};           // cmdLocateImportDBs and cmdImportNow
  std::optional<bool> continueImport{};  // cmdContinueImport
};
void ApplyDatabaseButtons(SysAdminForm& form, const DatabaseButtons& buttons);

}  // namespace common
