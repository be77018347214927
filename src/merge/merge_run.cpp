#include "merge/merge_run.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "common/data_errors.h"
#include "common/job_record.h"
#include "dao/content_digest.h"
#include "dao/copy.h"
#include "common/folder_lock.h"
#include "common/master_paths.h"
#include "common/media_retry.h"
#include "common/message_path.h"
#include "common/names.h"
#include "common/texts.h"
#include "dao/ascii.h"
#include "dao/rows_worked.h"
#include "common/progress.h"
#include "masters/row_copy.h"
#include "merge/merge_tables.h"
#include "merge/selection.h"
#include "ui/host.h"

namespace merge {

namespace {

namespace fs = std::filesystem;
using Kind = StepOutcome::Kind;

// The folder of one run's working copies: new, in the program folder, so that no file
// the administrator chose can lie in it; held while the run works in it and removed with
// the copies when the run ends. The folders that earlier runs stopped before their end
// left behind are removed first, except one another run holds. Made and removed on the
// host's worker, as the run's other work on files.
class WorkingFolder {
 public:
  WorkingFolder(const std::string& programFolder, ui::Host& host) : host_(host) {
    host.runWork([&] { make(programFolder); });
  }
  // The working copies of a large installation take the file system a while to free.
  // The folder's hold is let go there too, once it is removed.
  ~WorkingFolder() {
    if (path_.empty() && !lock_) return;
    try {
      host_.runWork([this] {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
        lock_.reset();
      });
    } catch (...) {
      // What is left is removed as a leftover by the next run.
    }
  }
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;

  bool made() const { return !path_.empty(); }
  const std::string& failure() const { return failure_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  static constexpr const char* kPrefix = "MergeWork-";

  void make(const std::string& programFolder) {
    removeLeftFolders(programFolder);
    for (int attempt = 0; attempt < 5 && path_.empty(); ++attempt) {
      std::string pattern = programFolder + "/" + kPrefix + "XXXXXX";
      if (!::mkdtemp(pattern.data())) {
        const int e = errno;
        failure_ = common::FailureLine(programFolder, common::FileResult::failure(common::FileErrorNumber(e), ""));
        return;
      }
      lock_.emplace(pattern);
      // Another run's tidy-up may have taken it for a leftover before it was held.
      std::error_code ec;
      if (!fs::is_directory(pattern, ec) || (lock_->held() && !lock_->stillAt(pattern))) continue;
      path_ = pattern;
    }
    if (path_.empty()) failure_ = common::FailureLine(programFolder, common::FileResult::failure(common::fileerr::PathFileAccess, ""));
  }

  // Each folder of the program folder named as this class names them that no run holds.
  static void removeLeftFolders(const std::string& programFolder) {
    std::error_code ec;
    std::vector<fs::path> left;
    for (fs::directory_iterator it(programFolder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      std::error_code typeEc;
      if (it->is_symlink(typeEc) || !it->is_directory(typeEc)) continue;
      if (name.size() == std::char_traits<char>::length(kPrefix) + 6 && name.rfind(kPrefix, 0) == 0 &&
          std::all_of(name.end() - 6, name.end(), dao::ascii::isAlnum))
        left.push_back(it->path());
    }
    for (const fs::path& folder : left) {
      common::FolderLock hold(folder.string());
      if (hold.held()) fs::remove_all(folder, ec);
    }
  }

  ui::Host& host_;
  std::optional<common::FolderLock> lock_;
  std::string path_;
  std::string failure_;
};

// The working copies of both files of the stand-alone installation, made before any
// master is written, and the digest of each.
struct WorkingCopies {
  bool cancelled = false;
  std::vector<std::string> failures;  // one line for each file that could not be copied
  MergedFile personal;
  MergedFile company;
  bool made() const { return !cancelled && failures.empty(); }
};

// A failure of the layer while it copied `source` to `target` or checked the copy: about
// either file, the file number it means; about another place, the layer's own.
common::FileResult copyFailure(const dao::Error& e, const std::string& source, const std::string& target) {
  std::error_code ec;
  const auto same = [&ec](const std::string& a, const std::string& b) {
    return fs::weakly_canonical(fs::absolute(a, ec), ec) == fs::weakly_canonical(fs::absolute(b, ec), ec);
  };
  const bool aboutSource = e.path().empty() || same(e.path(), source) || same(e.path(), target);
  return common::FileResult::failure(aboutSource ? common::FileNumberOfLayerError(e.number()) : e.number(),
                                     e.description());
}

// A copy that failed, named by its stand-alone file: why that file could not be read, or
// what the layer said about another place it needed (the temporary folder, full or
// missing), which WorkingCopier leaves under the layer's own number and text.
std::string copyProblemLine(const common::CopyOutcome& copy) {
  const int n = copy.result.number;
  if (n < dao::err::Unexpected || n == dao::err::NotADatabase || n == dao::err::CannotRepair ||
      n == dao::err::NotSupportedForObject || n == dao::err::NotValidPassword || common::IsHeldElsewhere(n))
    return common::ProblemLine(copy.name, n, false);
  return common::PathForMessage(copy.name) + " could not be copied: " + common::PathsShortenedIn(copy.result.description) +
         " (" + std::to_string(n) + ")";
}

// Copies both stand-alone files to their working copies in one pass of the media retry
// loop: a medium that is not ready brings the merge's message, naming each file and why;
// OK copies both again, Cancel ends the run.
WorkingCopies makeWorkingCopies(common::SysAdminForm& form, common::FileCopier& copier, const WorkingFolder& folder) {
  WorkingCopies copies;
  const std::vector<common::CopyJob> jobs = {
      {form.StandAloneDBPath, form.StandAloneDBPath, folder.file(common::names::StandAlonePersonalFile)},
      {form.StandAloneCompDBPath, form.StandAloneCompDBPath, folder.file(common::names::StandAloneCompanyFile)}};
  form.host.runWork([&] {
    for (const common::CopyJob& job : jobs)
      if (auto database = common::ThisYearsDatabaseAt(form.paths, job.source))
        copies.failures.push_back(common::SourceIsThisYearsText(job.source, *database));
  });
  if (!copies.failures.empty()) return copies;
  if (!folder.made()) {
    copies.failures.push_back("The folder for the working copies could not be made: " + folder.failure());
    return copies;
  }
  const auto problems = [](const common::CopyPass& pass) {
    std::vector<std::string> lines;
    for (const common::CopyOutcome& copy : pass.copies)
      if (!copy.result.ok()) lines.push_back(copyProblemLine(copy));
    return lines;
  };
  common::MediaRetryCaller caller;
  caller.copyAll = [&] {
    // A copy that a pass before made is made again: the layer writes only a new file.
    std::error_code ec;
    for (const common::CopyJob& job : jobs) fs::remove(job.target, ec);
    return common::CopyEach(copier, jobs);
  };
  caller.message = [&](const common::CopyPass& pass) {
    std::string text = kMediaProblemText;
    for (const std::string& line : problems(pass)) text += "\r\n" + line;
    text += "\r\nPress OK to copy the files again, or Cancel to stop the merge.";
    return common::Message{text, ui::vbOKCancel, kMediaProblemTitle};
  };
  caller.beforeMessage = [&] { form.Animation1.setVisible(false); };
  caller.afterRetry = [&] {
    form.host.setBusyPointer(true);
    form.Animation1.setVisible(true);
  };
  caller.onStop = [&] { form.Animation1.setVisible(false); };
  const common::MediaRetryResult copied = common::RunMediaRetryLoop(form.host, caller);
  if (copied.stopped) {
    copies.cancelled = true;
    return copies;
  }
  copies.failures = problems(copied.last);
  if (!copies.failures.empty()) return copies;
  // The digest of each copy's bytes was taken as the copy was written; a copier that gave
  // none has its copy read for it.
  const auto bytesDigest = [&](std::size_t i) {
    const std::string& taken = copied.last.copies.at(i).result.digest;
    return taken.empty() ? common::FileDigest(jobs[i].target) : taken;
  };
  form.host.runWork([&] {
    copies.personal.digest = bytesDigest(0);
    copies.company.digest = bytesDigest(1);
  });
  copies.personal.source = form.StandAloneDBPath;
  copies.company.source = form.StandAloneCompDBPath;
  for (const auto& [copy, job] : {std::pair{&copies.personal, &jobs[0]}, std::pair{&copies.company, &jobs[1]}})
    if (copy->digest.empty())
      copies.failures.push_back(common::PathForMessage(job->target) + ": the working copy could not be read back.");
  return copies;
}

// The merge's bar over its three steps: each step has a stretch of the bar in proportion to
// the rows its tables hold in its working copy, and the bar follows the rows the step
// works (dao::RowsWorked) within that stretch, never back and never past its end, so that a
// step that works more rows than its tables hold (the clients' new numbers) leaves the
// steps after it their stretches. Only the end of the run takes it to the end.
class MergeBar {
 public:
  MergeBar(ui::ScrollBar& bar, std::vector<std::uint64_t> stepRows) : bar_(bar), stepRows_(std::move(stepRows)) {
    for (std::uint64_t rows : stepRows_) total_ += rows;
  }
  // The step `step` (0, 1, 2) begins: the bar stands at the start of its stretch.
  void startStep(std::size_t step) {
    step_ = step;
    rowsAtStart_ = dao::RowsWorked();
    done_ = 0;
    for (std::size_t i = 0; i < step && i < stepRows_.size(); ++i) done_ += stepRows_[i];
    show();
  }
  void show() {
    if (total_ == 0 || step_ >= stepRows_.size()) return;
    const std::uint64_t worked = std::min(dao::RowsWorked() - rowsAtStart_, stepRows_[step_]);
    common::ShowShareOfRun(bar_, static_cast<double>(done_ + worked) / static_cast<double>(total_));
  }

 private:
  ui::ScrollBar& bar_;
  std::vector<std::uint64_t> stepRows_;
  std::uint64_t total_ = 0;
  std::size_t step_ = 0;
  std::uint64_t rowsAtStart_ = 0;
  std::uint64_t done_ = 0;
};

void runStep(StepOutcome& outcome, const MergeTables& tables, const std::string& workingCopy, const std::string& master,
             const MergedFile& file, const std::function<bool(const StepResult&)>& rest) {
  outcome.step = MergeClients(tables, workingCopy, master, &file, rest);
  // The working copy is gone when the message shows: what it could not read is named as
  // the stand-alone file the administrator chose.
  std::error_code ec;
  const fs::path canonical = fs::weakly_canonical(workingCopy, ec);
  for (const std::string& copy : {workingCopy, ec ? workingCopy : canonical.string()})
    outcome.step.failure = common::NamedAs(outcome.step.failure, copy, file.source);
  outcome.kind = !outcome.step.savedNotKnown.empty() ? Kind::NotKnown
                 : outcome.step.undone               ? Kind::Undone
                 : outcome.step.alreadyMerged()      ? Kind::AlreadyMerged
                 : !outcome.step.ok()                ? Kind::Stopped
                                                     : Kind::Merged;
}

// Why a step stopped, for the message.
std::string stoppedText(const StepResult& r, const std::string& kind, const std::string& master) {
  using Phase = StepResult::Phase;
  const std::string error = r.failure.empty() ? "" : "\r\n   " + r.failure;
  switch (r.failedIn) {
    case Phase::OpenMaster:
      if (r.masterInUse) return "the " + kind + " master database is open in another program: " + common::PathForMessage(master);
      return "the " + kind + " master database could not be opened: " + common::PathForMessage(master) + error;
    case Phase::MergeRecord:
      if (r.rowsUnread)
        return "the rows of the stand-alone file could not be read a second time for the record of the " + kind +
               " master database, which notes every merge by them.";
      return "the record of the stand-alone files merged into the " + kind +
             " master database could not be read or written." + error;
    case Phase::HighestNumber:
      return "the highest client number of the " + kind + " master database could not be read." + error;
    case Phase::Tables:
      if (!r.holdsUnread.empty())
        return std::string(kind == "company" ? "the stand-alone company file " : "the stand-alone file ") + r.holdsUnread +
               ".";
      if (r.table.empty()) return "the working copy of the stand-alone file could not be read." + error;
      return "the table " + r.table + " is missing from the stand-alone file or from the " + kind + " master database.";
    case Phase::Renumbering:
      if (!r.repeatedNumbers.empty())
        return "the stand-alone file holds these client numbers more than once: " + masters::ClientNumberList(r.repeatedNumbers) + ".";
      return "the clients of the working copy could not be given their new numbers." + error;
    case Phase::Transfer:
      return "the rows of " + r.table + " could not be carried." + error;
    case Phase::LockFields:
      return "the lock fields of the " + kind + " master database could not be tidied." + error;
    case Phase::Commit:
    case Phase::None:
      break;
  }
  return "the " + kind + " master database could not be written." + error;
}

std::string outcomeLine(const std::string& label, const StepOutcome& o, const std::string& kind,
                        const std::string& master) {
  if (o.takenOut) {
    // Saved before another step's saving failed, and taken out again.
    const std::string saved = label + ": " + std::to_string(o.step.clients) + " saved in the " + kind +
                              " master database " + common::PathForMessage(master) +
                              " before the saving of another step failed, ";
    switch (o.takenOut->kind) {
      case TakenOut::Kind::Yes:
        return label + ": not merged; the " + kind + " master database is as it was: its clients were saved in it "
               "before the saving of another step failed, and were then taken out again.";
      case TakenOut::Kind::No:
        return saved + "and they could not be taken out again: the master holds them and notes this stand-alone "
               "file as merged.\r\n   " + o.takenOut->failure;
      case TakenOut::Kind::NotKnown:
        return saved + "and it is not known whether taking them out again was saved:\r\n   " + o.takenOut->failure +
               "\r\n   Look in it whether the clients are there (numbers from " + dao::formatNumber(o.step.firstNumber) + ").";
    }
  }
  switch (o.kind) {
    case Kind::Merged:
      if (!o.step.savedWithError.empty())
        return label + ": " + std::to_string(o.step.clients) + " merged; the " + kind + " master database " +
               common::PathForMessage(master) + " holds them, although saving them reported an error:\r\n   " +
               o.step.savedWithError + "\r\n   The master notes this stand-alone file as merged: merging it again merges nothing twice.";
      return label + ": " + std::to_string(o.step.clients) + " merged.";
    case Kind::Cancelled:
      return label + ": not merged; the copy was cancelled at the media prompt.";
    case Kind::AlreadyMerged: {
      std::string line = label + ": not merged again; this stand-alone file was merged into the " + kind +
                         " master database " + common::PathForMessage(master) + " " + MergedOnText(o.step.mergedBefore);
      if (!o.step.mergedBeforeFrom.empty()) line += ", from " + common::PathForMessage(o.step.mergedBeforeFrom);
      return line + ".";
    }
    case Kind::NotCopied:
      return label + ": not merged. " + o.copyFailure;
    case Kind::NotKnown:
      return label + ": not known whether merged; saving the " + kind + " master database " +
             common::PathForMessage(master) + " reported an error, and it could not be read afterwards to tell:\r\n   " +
             o.step.savedNotKnown + "\r\n   Look in it whether the clients are there (numbers from " +
             dao::formatNumber(o.step.firstNumber) + "). Merging this stand-alone file again adds nothing twice: the " +
             "master notes the file as merged in the same save as its clients.";
    case Kind::Stopped:
      return label + ": not merged; the " + kind +
             " master database is as it was: " + stoppedText(o.step, kind, master);
    case Kind::Undone:
      return label + ": not merged; the " + kind +
             " master database is as it was: the steps of a merge are saved together or not at all, and another "
             "step did not merge.";
  }
  return label;
}

struct Labelled {
  const char* label;
  const char* kind;
  const StepOutcome& outcome;
  const std::string& master;
};

std::vector<Labelled> labelled(const common::SysAdminForm& form, const RunOutcome& o) {
  return {{"Personal clients", "personal", o.personal, form.paths.personal},
          {"Trusts", "trust", o.trust, form.paths.trust},
          {"Companies", "company", o.company, form.paths.company}};
}

// A step whose saving reported an error after its clients were in its master.
bool anySavedWithError(const RunOutcome& o) {
  for (const StepOutcome* s : {&o.personal, &o.trust, &o.company})
    if (s->kind == Kind::Merged && !s->step.savedWithError.empty()) return true;
  return false;
}

// A step whose saving is not known.
bool anyNotKnown(const RunOutcome& o) {
  for (const StepOutcome* s : {&o.personal, &o.trust, &o.company})
    if (s->kind == Kind::NotKnown) return true;
  return false;
}

// A step saved before another's saving failed that could not be taken out again.
bool anyLeftSaved(const RunOutcome& o) {
  for (const StepOutcome* s : {&o.personal, &o.trust, &o.company})
    if (s->takenOut && s->takenOut->kind == TakenOut::Kind::No) return true;
  return false;
}

// The steps save last to first, each once every later one has: a step whose saving fails
// leaves the later ones saved alone. What those wrote is taken out of their masters again,
// each in a transaction of its own, and each says what is left in its master.
void takeOutSavedSteps(const common::SysAdminForm& form, RunOutcome& o) {
  const std::pair<StepOutcome*, const std::string*> steps[] = {
      {&o.personal, &form.paths.personal}, {&o.trust, &form.paths.trust}, {&o.company, &form.paths.company}};
  if (std::none_of(std::begin(steps), std::end(steps), [](const auto& s) { return s.first->kind == Kind::Stopped; }))
    return;
  for (const auto& [step, master] : steps) {
    if (step->kind != Kind::Merged || (step->step.added.empty() && step->step.noted.empty())) continue;
    step->takenOut = TakeOutStep(*master, step->step);
    if (step->takenOut->kind == TakenOut::Kind::Yes) step->kind = Kind::Undone;
    if (step->takenOut->kind == TakenOut::Kind::NotKnown) step->kind = Kind::NotKnown;
  }
}

// Every step merged or found its file merged before.
bool everyStepDone(const RunOutcome& o) {
  for (const StepOutcome* s : {&o.personal, &o.trust, &o.company})
    if (s->kind != Kind::Merged && s->kind != Kind::AlreadyMerged) return false;
  return true;
}

// Steps merged the installation that other steps found merged before: the masters of those
// that merged had no record of it (one lost when the program rebuilt a damaged master), so
// its clients may now be in them twice. Empty when there are none.
std::string mergedAgainNote(const common::SysAdminForm& form, const RunOutcome& o) {
  std::string merged, before;
  for (const Labelled& l : labelled(form, o)) {
    // A master that records this installation from where it was chosen knew of the merge
    // (the administrator merged it again, changed); one whose step had nothing to merge did
    // not merge it.
    if (l.outcome.kind == Kind::Merged && !l.outcome.step.noneOfItsKind && !l.outcome.step.earlierFromSameFile)
      merged += (merged.empty() ? "" : ", ") + common::PathForMessage(l.master);
    if (l.outcome.kind == Kind::AlreadyMerged) before += (before.empty() ? "" : ", ") + common::PathForMessage(l.master);
  }
  if (merged.empty() || before.empty()) return {};
  return "\r\nThese master databases had no record of this stand-alone installation, although the others record "
         "it as merged before (" + before + "): " + merged +
         ". Where their step did not complete before, it has merged the clients now for the first time. Where it was "
         "merged into them before and their record was lost (the program's rebuilding of a damaged master can lose "
         "it), its clients are now in them twice: look in them for clients that appear twice.";
}

// Every step found its file merged before, or had nothing to merge (one at least found it).
bool allMergedBefore(const RunOutcome& o) {
  bool found = false;
  for (const StepOutcome* s : {&o.personal, &o.trust, &o.company}) {
    found = found || s->kind == Kind::AlreadyMerged;
    if (s->kind != Kind::AlreadyMerged && !(s->kind == Kind::Merged && s->step.noneOfItsKind)) return false;
  }
  return found;
}

// Before any step saves: where a step would carry clients of an installation its master
// records as merged from the same place, or that another step's master knows by its rows,
// the administrator is asked whether to merge it again, naming each earlier merge and what
// would be carried again; No (the default) saves nothing. True where the run may save.
bool MayMergeAgain(common::SysAdminForm& form, RunOutcome& outcome) {
  std::string earlier, carried;
  const auto clients = [](std::int64_t n) {
    return n < 0 ? std::string() : " (" + std::to_string(n) + (n == 1 ? " client)" : " clients)");
  };
  for (const Labelled& l : labelled(form, outcome)) {
    const StepResult& r = l.outcome.step;
    const auto merge = [&](const std::string& from, const std::string& when, std::int64_t n) {
      earlier += "\r\n   " + std::string(l.label) + ": " +
                 (from.empty() ? std::string("a stand-alone file") : common::PathForMessage(from)) + ", merged into the " +
                 l.kind + " master database " + MergedOnText(when) + clients(n);
    };
    if (l.outcome.kind == Kind::AlreadyMerged) merge(r.mergedBeforeFrom, r.mergedBefore, r.mergedBeforeClients);
    if (l.outcome.kind != Kind::Merged || r.noneOfItsKind) continue;
    if (r.earlierFromSameFile) merge(r.earlierFromSameFile->from, r.earlierFromSameFile->when, r.earlierFromSameFile->clients);
    carried += "\r\n   " + std::string(l.label) + ": " + std::to_string(r.clients);
  }
  if (earlier.empty() || carried.empty()) return true;
  form.host.setBusyPointer(false);
  const bool again =
      form.host.msgBox(std::string(kMergedBeforeText) + earlier + "\r\n" + kMergeAgainText + carried + "\r\n" +
                           kMergeAgainQuestion,
                       ui::vbYesNo | ui::vbQuestion | ui::vbDefaultButton2, kMergedBeforeTitle) == ui::vbYes;
  outcome.notMergedAgain = !again;
  form.host.setBusyPointer(true);
  return again;
}

void report(common::SysAdminForm& form, const RunOutcome& outcome) {
  if (outcome.notMergedAgain) {
    form.host.msgBox(kNotMergedAgainText, ui::vbInformation, kMergedBeforeTitle);
    return;
  }
  if (outcome.merged() && !anySavedWithError(outcome))
    form.host.msgBox(MergedText(outcome), ui::vbOKOnly, common::ProgramTitle);
  else if (outcome.merged())
    form.host.msgBox(NotMergedText(form, outcome), ui::vbExclamation, common::ProgramTitle);
  else if (allMergedBefore(outcome))
    form.host.msgBox(NotMergedText(form, outcome), ui::vbInformation, kAllMergedBeforeTitle);
  else if (everyStepDone(outcome))
    form.host.msgBox(NotMergedText(form, outcome), ui::vbExclamation, common::ProgramTitle);
  else if (anyNotKnown(outcome))
    form.host.msgBox(NotMergedText(form, outcome), ui::vbExclamation, kMergeNotKnownTitle);
  else
    form.host.msgBox(NotMergedText(form, outcome), ui::vbExclamation, kMergeNotCompletedTitle);

  std::vector<common::RowsLeftOut> leftOut;
  std::vector<std::string> untidied;
  for (const Labelled& l : labelled(form, outcome)) {
    if (l.outcome.kind != Kind::Merged) continue;
    leftOut.insert(leftOut.end(), l.outcome.step.leftOut.begin(), l.outcome.step.leftOut.end());
    if (!l.outcome.step.lockFieldsTidied) untidied.push_back(l.master);
  }
  if (!leftOut.empty())
    form.host.msgBox(common::RowsLeftOutText(leftOut, kRowsNotMergedText), ui::vbExclamation, kRowsNotMergedTitle);
  if (!untidied.empty()) {
    std::string text =
        "The clients have been merged, but the lock fields of these master databases were not tidied "
        "because other users have them open:";
    for (const std::string& p : untidied) text += "\r\n" + common::PathForMessage(p);
    text += "\r\nThe merge did not fail.";
    form.host.msgBox(text, ui::vbInformation, common::ProgramTitle);
  }
}

}  // namespace

common::FileResult WorkingCopier::copy(const std::string& source, const std::string& target) {
  try {
    return {0, {}, dao::copyDatabase(source, target, "", false).digest};
  } catch (const dao::Error& e) {
    return copyFailure(e, source, target);
  }
}

bool RunOutcome::merged() const {
  return personal.kind == Kind::Merged && trust.kind == Kind::Merged && company.kind == Kind::Merged;
}

std::string MergedText(const RunOutcome& outcome) {
  auto counted = [](std::int64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  std::vector<common::RowsLeftOut> leftOut;
  for (const StepOutcome* step : {&outcome.personal, &outcome.trust, &outcome.company})
    leftOut.insert(leftOut.end(), step->step.leftOut.begin(), step->step.leftOut.end());
  return std::string(kMergeCompletedText) + "\r\n" + counted(outcome.personal.step.clients, "client", "clients") +
         ", " + counted(outcome.trust.step.clients, "trust", "trusts") + " and " +
         counted(outcome.company.step.clients, "company", "companies") + " were merged into the master databases; " +
         common::LeftOutClause(leftOut);
}

std::string NotMergedText(const common::SysAdminForm& form, const RunOutcome& outcome) {
  std::string text = allMergedBefore(outcome) ? std::string(kAllMergedBeforeText)
                     : outcome.merged()         ? std::string(kMergedWithErrorText)
                     : everyStepDone(outcome)   ? std::string(kMergedPartlyBeforeText)
                     : anyNotKnown(outcome)     ? std::string(kMergeNotKnownText)
                     : anyLeftSaved(outcome)
                         ? "The merge did not complete, and part of it is saved all the same: a step saved before "
                           "another's saving failed could not be taken out of its master database again."
                         : "The merge did not complete. A step that did not merge left its master database as it was.";
  for (const Labelled& l : labelled(form, outcome)) text += "\r\n" + outcomeLine(l.label, l.outcome, l.kind, l.master);
  return text + mergedAgainNote(form, outcome);
}

RunOutcome RunMerge(common::SysAdminForm& form, common::FileCopier& copier) {
  common::WaitingShown waits(form);
  RunOutcome outcome;
  ui::Host& host = form.host;
  if (form.txtQarnDBImportSource.text().empty()) {
    host.msgBox(kNothingChosenText, ui::vbInformation, common::ProgramTitle);
    return outcome;
  }
  // A company file put beside the chosen file since it was chosen is found under the
  // spelling it has (the selection proposed the standard one, as none was there).
  const std::optional<std::string> companyNow = host.runWorkFor([&form]() -> std::optional<std::string> {
    std::error_code ec;
    if (fs::exists(form.StandAloneCompDBPath, ec)) return std::nullopt;
    return StandAloneCompanyPath(form.StandAloneDBPath);
  });
  if (companyNow) {
    form.StandAloneCompDBPath = *companyNow;
    form.txtQarnCompDBImportSource.setText(form.StandAloneCompDBPath);
  }
  {
    WorkingFolder folder(form.programFolder, host);
    const std::string workingCopy = folder.file(common::names::StandAlonePersonalFile);
    const std::string companyWorkingCopy = folder.file(common::names::StandAloneCompanyFile);

    // The busy pointer and the animation, then the copies of every file of the
    // installation, before any master is written.
    host.setBusyPointer(true);
    form.Animation1.setVisible(true);
    form.Frame12.setVisible(true);
    form.HScroll1.setValue(form.HScroll1.min());
    form.Animation1.setAutoPlay(true);
    form.Animation1.open(form.inProgramFolder(kBusyClip));
    WorkingCopies copies = makeWorkingCopies(form, copier, folder);
    // Nothing merged: a file of the installation could not be read (or its copy was
    // cancelled), each named with why.
    const auto notRead = [&](bool cancelled, const std::vector<std::string>& failures) {
      host.setBusyPointer(false);
      form.Animation1.setVisible(false);
      for (StepOutcome* o : {&outcome.personal, &outcome.trust, &outcome.company}) {
        *o = StepOutcome{};
        o->kind = cancelled ? Kind::Cancelled : Kind::NotCopied;
        o->copyFailure = "Nothing was merged: a file of the stand-alone installation could not be read.";
      }
      if (!cancelled) {
        std::string text = kFilesNotReadText;
        for (const std::string& line : failures) text += "\r\n" + line;
        host.msgBox(text + "\r\n" + kFilesNotReadLast, ui::vbExclamation, kMergeNotCompletedTitle);
      }
      return outcome;
    };
    if (!copies.made()) return notRead(copies.cancelled, copies.failures);

    // Each working copy's check, and the digest of its rows by which its masters note it,
    // are taken on a thread of their own while the steps carry the rows (it goes before
    // the folder of the copies does). Before a step saves, every copy must have read sound:
    // one that did not is checked again here, and what the check says of it ends the run
    // as a file that could not be read, nothing saved. Then the step asks for its digest.
    // The digests are of the rows each step reads (the tables of its kind), and of each
    // whole file, by which masters written before note it.
    // It goes on the worker at the chain's end, where the window paints while its thread
    // stops (within a part of a long value) and is waited for.
    std::optional<dao::RowsDigests> rowsDigests;
    rowsDigests.emplace(
        std::vector<std::string>{workingCopy, companyWorkingCopy},
        std::vector<std::vector<std::vector<std::string>>>{
            {MergeTableNames(PersonalMergeTables()), MergeTableNames(TrustMergeTables())},
            {MergeTableNames(CompanyMergeTables())}});
    std::optional<std::vector<std::string>> unreadCopies;
    const auto copiesRead = [&] {
      if (!unreadCopies) {
        unreadCopies.emplace();
        const std::pair<const std::string*, const std::string*> files[] = {
            {&form.StandAloneDBPath, &workingCopy}, {&form.StandAloneCompDBPath, &companyWorkingCopy}};
        for (std::size_t i = 0; i < std::size(files); ++i) {
          if (rowsDigests->sound(i)) continue;
          try {
            dao::CheckCopy(*files[i].second);
          } catch (const dao::Error& e) {
            unreadCopies->push_back(
                copyProblemLine({*files[i].first, copyFailure(e, *files[i].first, *files[i].second)}));
          }
        }
      }
      return unreadCopies->empty();
    };
    // Each step's file: the personal and trust steps merge the personal file, each known by
    // the rows of its own tables.
    const auto stepFile = [&](const MergedFile& file, std::size_t copy, std::size_t group) {
      MergedFile f = file;
      f.copiesRead = copiesRead;
      f.rowsDigest = [&rowsDigests, copy, group] { return rowsDigests->get(copy, group); };
      f.fileRowsDigest = [&rowsDigests, copy] { return rowsDigests->get(copy); };
      return f;
    };
    const MergedFile personalFile = stepFile(copies.personal, 0, 1), trustFile = stepFile(copies.personal, 0, 2),
                     companyFile = stepFile(copies.company, 1, 1);

    // The merge's bar follows the rows each step works, in a stretch of its own; the end of
    // the run takes it to its end.
    std::vector<std::uint64_t> stepRows = host.runWorkFor([&] {
      std::vector<std::uint64_t> counted = RowsToMerge({&PersonalMergeTables(), &TrustMergeTables()}, workingCopy);
      counted.push_back(RowsToMerge({&CompanyMergeTables()}, companyWorkingCopy).front());
      return counted;
    });
    MergeBar rows(form.HScroll1, std::move(stepRows));

    // The steps run one within the other: each, ready to save, runs the rest of the run
    // before it saves, and saves only where every later step merged (or found the
    // installation merged before), so that a step that does not merge leaves every master
    // as it was. The last asks, where the installation was merged before from the same
    // place or is known by another step's rows, whether to merge it again.
    const auto ready = [](StepOutcome& o, const StepResult& r) {
      o.step = r;
      o.kind = r.alreadyMerged() ? Kind::AlreadyMerged : Kind::Merged;
    };
    const auto done = [](const StepOutcome& o) { return o.kind == Kind::Merged || o.kind == Kind::AlreadyMerged; };
    // They run on the worker: what they show, and the question, go to the window's thread.
    const auto afterCompany = [&](const StepResult& r) {
      ready(outcome.company, r);
      bool again = false;
      host.askWindow([&] { again = MayMergeAgain(form, outcome); });
      return again;
    };
    const auto afterTrust = [&](const StepResult& r) {
      ready(outcome.trust, r);
      host.askWindow([&] {
        host.setBusyPointer(false);
        form.Animation1.setVisible(false);
        // The company step, on a working copy of its own.
        rows.startStep(2);
      });
      runStep(outcome.company, CompanyMergeTables(), companyWorkingCopy, form.paths.company, companyFile, afterCompany);
      return done(outcome.company);
    };
    const auto afterPersonal = [&](const StepResult& r) {
      ready(outcome.personal, r);
      host.askWindow([&] {
        host.setBusyPointer(false);
        host.setBusyPointer(true);
        // The trust step works on the same working copy.
        rows.startStep(1);
      });
      runStep(outcome.trust, TrustMergeTables(), workingCopy, form.paths.trust, trustFile, afterTrust);
      return done(outcome.trust);
    };
    rows.startStep(0);
    // The chain of steps is the job's work, on the host's worker; the window shows its rows.
    host.runWork(
        [&] {
          runStep(outcome.personal, PersonalMergeTables(), workingCopy, form.paths.personal, personalFile, afterPersonal);
          takeOutSavedSteps(form, outcome);
          copiesRead();
          rowsDigests.reset();
        },
        [&rows] { rows.show(); });
    // A run whose steps ended before any asked checks the copies here, on the worker too.
    if (!host.runWorkFor(copiesRead)) return notRead(false, *unreadCopies);
    // A step that stopped ran none after it: they are told as undone, their masters as
    // they were.
    for (StepOutcome* o : {&outcome.trust, &outcome.company})
      if (o->kind == Kind::NotCopied && o->copyFailure.empty()) o->kind = Kind::Undone;
    host.setBusyPointer(false);
    form.Animation1.setVisible(false);
    if (everyStepDone(outcome)) form.HScroll1.setValue(form.HScroll1.max());
  }
  for (const StepOutcome* o : {&outcome.personal, &outcome.trust, &outcome.company})
    if (o->kind == Kind::Merged && o->step.masterHasRows) form.cmdOK.setEnabled(true);
  report(form, outcome);
  return outcome;
}

void cmdImportNow_Click(common::SysAdminForm& form) {
  const common::JobRecord record(
      form, common::RecordedJob::Merge,
      {common::InstalledDb::Personal, common::InstalledDb::Trust, common::InstalledDb::Company});
  WorkingCopier copier;
  RunMerge(form, copier);
}

}  // namespace merge
