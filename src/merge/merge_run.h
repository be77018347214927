// The merge run that "Import Selected Client Database's Now" starts: the personal, trust
// and company steps in turn, each on a working copy of the stand-alone files, each writing
// its master database whole or not at all, and one report of what they did.
#pragma once

#include <cstdint>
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
// After the run: rows the masters refused, by table.
inline constexpr const char* kRowsNotMergedText =
    "Some rows could not be merged and are missing from the master databases:";
inline constexpr const char* kRowsNotMergedTitle = "Rows not merged";
// The clip the busy animation plays, in the program folder; it may be missing.
inline constexpr const char* kBusyClip = "working.avi";

// How one step of a run ended.
struct StepOutcome {
  enum class Kind {
    Merged,     // the step wrote its master (`step` tells how)
    Cancelled,  // Cancel at the media prompt of its copy
    NotCopied,  // its stand-alone file could not be copied (`copyFailure` names why)
    Stopped,    // the step stopped; its master is as it was (`step` tells where and why)
  };
  Kind kind = Kind::NotCopied;
  std::string copyFailure;
  StepResult step;
};

struct RunOutcome {
  StepOutcome personal;
  StepOutcome trust;
  StepOutcome company;
  bool merged() const;
};

// The working copy of a stand-alone file, as the data layer reads a file from outside
// (dao::copyDatabase: a hot journal or log beside the file played back or read in a
// private copy, the file only read), written into the run's own working folder with the
// program's own mode, whatever the mode of the stand-alone file. A failure of the layer
// about the file or its folder takes the file number it means (a missing file 53, ...);
// one about another place (the temporary folder, full or missing) keeps the layer's
// number and text, which name that place.
class WorkingCopier : public common::FileCopier {
 public:
  common::FileResult copy(const std::string& source, const std::string& target) override;
};

// The run, with the copies of the stand-alone files made by `copier`. Does nothing when
// no stand-alone database has been chosen (txtQarnDBImportSource empty). While it runs
// the form's buttons, lists, options and tabs are disabled. The working copies are made
// in a folder of their own in the program folder, which the run removes at its end: the
// chosen stand-alone files are only read. After the run: "The File Transfer has been
// successfull !" when every step merged, otherwise one message that names each step and
// what became of it; then the rows the masters refused, and masters whose lock fields
// could not be tidied because other users had them open.
RunOutcome RunMerge(common::SysAdminForm& form, common::FileCopier& copier);

// The Click of cmdImportNow: the run with a WorkingCopier.
void cmdImportNow_Click(common::SysAdminForm& form);

// The text of the message of a run that did not merge everything.
std::string NotMergedText(const common::SysAdminForm& form, const RunOutcome& outcome);

}  // namespace merge
