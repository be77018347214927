// The merge run that "Import Selected Client Database's Now" starts: the personal, trust
// and company steps in turn, each on a working copy of the stand-alone files, each writing
// its master database whole or not at all, and one report of what they did.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/file_copy.h"
#include "common/sys_admin_form.h"
#include "merge/merge_step.h"

namespace merge {

inline constexpr const char* kMediaProblemText = "There is a problem with the Chosen Media!";
inline constexpr const char* kMediaProblemTitle = "Chosen Media Empty/Faulty!";
inline constexpr const char* kMergeCompletedText = "The File Transfer has been successfull !";
inline constexpr const char* kMergeNotCompletedTitle = "Merge not completed";
inline constexpr const char* kMergeNotKnownTitle = "Merge not known to be saved";
// After the run: rows the masters refused, by table.
inline constexpr const char* kRowsNotMergedText =
    "Some rows could not be merged and are missing from the master databases:";
inline constexpr const char* kRowsNotMergedTitle = "Rows not merged";
// Before a run: every file of the stand-alone installation is read first.
inline constexpr const char* kFilesNotReadText =
    "Nothing has been merged: every file of the stand-alone installation is read before any master database is "
    "written, and these could not be read:";
inline constexpr const char* kFilesNotReadLast =
    "The master databases are as they were. Once the files can be read, press \"Import Selected Client Database's "
    "Now\" again.";
// A run whose every step merged, one or more of them saved although the saving reported
// an error.
inline constexpr const char* kMergedWithErrorText =
    "Every step has been merged: each master database holds the clients it merged. Saving reported an error all "
    "the same:";
// A run whose every step either merged or found its file merged before.
inline constexpr const char* kMergedPartlyBeforeText =
    "The merge has been completed: each step merged its clients, or found this stand-alone installation merged "
    "into its master database before and merged nothing again:";
// A run with a step of which it is not known whether it was saved.
inline constexpr const char* kMergeNotKnownText =
    "It is not known whether every step of the merge was saved. Before merging this installation again, look at "
    "what the line of each step says:";
// A run whose every step found its file merged before.
inline constexpr const char* kAllMergedBeforeText =
    "This stand-alone installation has been merged into the master databases before; nothing was merged again:";
inline constexpr const char* kAllMergedBeforeTitle = "Already merged";
// Before any step saves, an installation merged before whose step would carry clients all
// the same (changed since, known by where it was chosen or by the rows of another of its
// steps; or a master without its record): the earlier merges, what would be carried, and
// the question, No the default.
inline constexpr const char* kMergedBeforeTitle = "Merged before";
inline constexpr const char* kMergedBeforeText =
    "This stand-alone installation has been merged into the master databases before (it may have changed since):";
inline constexpr const char* kMergeAgainText =
    "Merging it now carries these clients into the master databases under new numbers, a second time where they "
    "were merged into them before:";
inline constexpr const char* kMergeAgainQuestion = "Merge it again?";
inline constexpr const char* kNotMergedAgainText =
    "Nothing has been merged: the master databases are as they were.";
// The button before a stand-alone database has been chosen.
inline constexpr const char* kNothingChosenText =
    "No stand-alone database has been chosen yet.\r\nChoose its Qarn2027.Mdb with \"Locate Client Database's to "
    "be imported to Masters\" first.";
// The clip the busy animation plays, in the program folder; it may be missing.
inline constexpr const char* kBusyClip = "working.avi";

// How one step of a run ended.
struct StepOutcome {
  enum class Kind {
    Merged,         // the step wrote its master (`step` tells how)
    Cancelled,      // Cancel at the media prompt of the copies
    NotCopied,      // a file of the installation could not be copied (`copyFailure` names why)
    Stopped,        // the step stopped; its master is as it was (`step` tells where and why)
    AlreadyMerged,  // its master notes the file as merged before (`step` tells when)
    NotKnown,       // its commit reported an error, and whether it is in its master is not known
    Undone,         // ready to save, but another step did not merge: its master is as it was
  };
  Kind kind = Kind::NotCopied;
  std::string copyFailure;
  StepResult step;
  // A step saved before the saving of another step of its run failed is taken out of its
  // master again (TakeOutStep): Yes leaves it Undone, No Merged (its master holds it), and
  // NotKnown NotKnown. Nothing where the step was not taken out.
  std::optional<TakenOut> takenOut;
};

struct RunOutcome {
  StepOutcome personal;
  StepOutcome trust;
  StepOutcome company;
  // The administrator answered No when asked whether to merge again an installation
  // merged before: every step is undone.
  bool notMergedAgain = false;
  bool merged() const;
};

// The working copy of a stand-alone file, as the data layer reads a file from outside
// (dao::copyDatabase: a hot journal or log beside the file played back or read in a
// private copy, the file only read), written into the run's own working folder with the
// program's own mode, whatever the mode of the stand-alone file. A failure of the layer
// about the file or its folder takes the file number it means (a missing file 53, ...);
// one about another place (the temporary folder, full or missing) keeps the layer's
// number and text, which name that place. The copy is not read back here: the run checks
// every working copy, as the layer checks a copy, before any step saves (RunMerge).
class WorkingCopier : public common::FileCopier {
 public:
  common::FileResult copy(const std::string& source, const std::string& target) override;
};

// The run, with the copies of the stand-alone files made by `copier`. Says that no
// stand-alone database has been chosen, and does nothing else, while txtQarnDBImportSource
// is empty. While it runs the form's buttons, lists, options and tabs are disabled. The
// working copies of both files of the installation (personal and company) are made first,
// in a folder of their own in the program folder, which the run removes at its end: the
// chosen stand-alone files are only read. When either cannot be made (a file missing,
// unreadable, in use, damaged or another program's) one message names each such file and
// why, and no master is written; Cancel at the media prompt ends the run the same way,
// silently. Then each step runs whatever the one before did, and skips a file its master
// notes as merged before (MergeClients); they save together, and a step saved before
// another's saving failed is taken out of its master again (TakeOutStep). After the run: "The File Transfer has been
// successfull !" with what was merged (MergedText) when every step merged and saved without an error, otherwise one message
// that names each step and what became of it (a step whose saving reported an error after
// its clients were in its master counts as merged, and the error is named); then the rows the masters refused, and masters whose lock fields
// could not be tidied because other users had them open.
RunOutcome RunMerge(common::SysAdminForm& form, common::FileCopier& copier);

// The Click of cmdImportNow: the run with a WorkingCopier.
void cmdImportNow_Click(common::SysAdminForm& form);

// The message of a run that merged every step: "The File Transfer has been successfull !"
// and a line with the clients, trusts and companies merged and the rows left out.
std::string MergedText(const RunOutcome& outcome);

// The text of the message of a run that did not merge everything, or whose saving of a
// step reported an error after the step was in its master.
std::string NotMergedText(const common::SysAdminForm& form, const RunOutcome& outcome);

}  // namespace merge
