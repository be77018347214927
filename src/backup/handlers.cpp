#include "backup/handlers.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "backup/backup_set.h"
#include "backup/manifest.h"
#include "backup/restore_checks.h"
#include "backup/set_swap.h"
#include "backup/staged_copies.h"
#include "backup/texts.h"
#include "common/data_errors.h"
#include "common/master_paths.h"
#include "common/media_retry.h"
#include "common/message_path.h"
#include "common/path_files.h"
#include "common/settings.h"
#include "common/progress.h"

namespace backup {

namespace {

namespace fs = std::filesystem;

// Lines joined as message boxes join them.
std::string lines(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& p : parts) text += (text.empty() ? "" : "\r\n") + p;
  return text;
}

// A message: its first line, the lines naming what failed, and its last line.
std::string naming(const std::string& first, const std::vector<std::string>& failures, const std::string& last) {
  std::vector<std::string> parts{first};
  parts.insert(parts.end(), failures.begin(), failures.end());
  parts.push_back(last);
  return lines(parts);
}

// The busy animation over the backup and restore frame. It needs nothing of the clip:
// a clip that is missing or cannot be played changes nothing.
void startAnimation(common::SysAdminForm& form) {
  form.Animation2.setVisible(true);
  form.Animation2.zOrder();
  form.Animation2.setAutoPlay(true);
  form.Animation2.open(form.inProgramFolder(kClip));
}

void hideAnimation(common::SysAdminForm& form) {
  form.Animation2.setVisible(false);
  form.Animation2.stop();
}

// Ends the operation: the normal pointer, the animation hidden, and its last message.
void finish(common::SysAdminForm& form, const std::string& text, int style, const std::string& title) {
  form.host.setBusyPointer(false);
  hideAnimation(form);
  form.host.msgBox(text, style, title);
}

// The sources of the pass's copies that another program holds open.
std::vector<std::string> heldSources(const StagedCopies& staged, const common::CopyPass& pass) {
  std::vector<std::string> held;
  for (std::size_t i = 0; i < pass.copies.size() && i < staged.copies().size(); ++i)
    if (common::IsHeldElsewhere(pass.copies[i].result.number)) held.push_back(staged.copies()[i].source);
  return held;
}

void prepareDialog(common::SysAdminForm& form, long flags, const char* title) {
  ui::CommonDialog& d = form.CommonDialog1;
  d.cancelError = true;
  d.flags = flags;
  d.initDir = form.host.runWorkFor([&form] { return InitialFolder(form.programFolder); });
  d.fileName = kBackupSet.front().name;
  d.dialogTitle = title;
  d.filter = kDbFilter;
}

// The names whose hidden copies a run in the folder of these targets may leave: the four
// names of the set and the targets' own names.
std::vector<std::string> leftoverNames(const std::vector<SetCopy>& copies, bool ofSources = false) {
  std::vector<std::string> names;
  for (const NetworkFile& f : kBackupSet) names.push_back(f.name);
  for (const SetCopy& c : copies) names.push_back(fs::path(ofSources ? c.source : c.target).filename().string());
  names.push_back(kManifestName);
  return names;
}

// What a record in the folder of the copies' targets (or, with `ofSources`, of their
// sources) must name for a run to act on it: the copies' own names there, and copies fit
// for their kinds.
SwapRoles rolesOf(const std::vector<SetCopy>& copies, bool ofSources = false) {
  SwapRoles roles;
  std::vector<const NetworkFile*> kinds;
  for (const SetCopy& c : copies) {
    roles.targets.push_back(fs::path(ofSources ? c.source : c.target).filename().string());
    kinds.push_back(c.file);
  }
  roles.checkCopy = [kinds](std::size_t i, const std::string& path) {
    return CheckSetFile(*kinds[i], path, common::passwordConnect());
  };
  return roles;
}

// What was done with a swap a stopped run left in the folder, in the lines that follow
// its first two (kSwapInterrupted and the folder). `last` says what to do about a record
// that was refused. None when there was no swap.
std::vector<std::string> recoveryLines(const std::string& folder, const SwapRecovery& recovery, const char* last) {
  using Kind = SwapRecovery::Kind;
  switch (recovery.kind) {
    case Kind::None: return {};
    case Kind::Finished: return {kSwapFinished};
    case Kind::Undone: return {kSwapUndone};
    case Kind::Refused: {
      std::vector<std::string> parts{kSwapRefused,
                                     common::PathForMessage(folder + "/" + kSwapRecordName) + ": " + recovery.refusal};
      if (!recovery.files.empty()) {
        parts.push_back(kSwapRecordNames);
        parts.insert(parts.end(), recovery.files.begin(), recovery.files.end());
      }
      parts.push_back(last);
      return parts;
    }
    case Kind::Failed: {
      std::vector<std::string> parts{kSwapFailed};
      parts.insert(parts.end(), recovery.files.begin(), recovery.files.end());
      return parts;
    }
  }
  return {};
}

// Tells the administrator what was done with a swap a stopped run left in the folder;
// false when it could be neither finished nor undone, so that the folder must not be
// written. `last` says what to do about a record that was refused.
bool reportRecovery(ui::Host& host, const std::string& folder, const SwapRecovery& recovery,
                    const char* last = kSwapRefusedBackupLast) {
  using Kind = SwapRecovery::Kind;
  if (recovery.kind == Kind::None) return true;
  const bool whole = recovery.kind == Kind::Finished || recovery.kind == Kind::Undone;
  std::vector<std::string> parts{kSwapInterrupted, common::PathForMessage(folder)};
  for (std::string& line : recoveryLines(folder, recovery, last)) parts.push_back(std::move(line));
  host.msgBox(lines(parts), whole ? ui::vbExclamation : ui::vbCritical, kSwapTitle);
  return whole;
}

// What stands at path when it is there and is no regular file ("a folder", "a link");
// empty for a regular file or nothing.
std::string notAFile(const std::string& path) {
  struct stat sb;
  if (::lstat(path.c_str(), &sb) != 0 || S_ISREG(sb.st_mode)) return {};
  if (S_ISLNK(sb.st_mode)) return "a link";
  const std::string kind = dao::nonFileKind(path);
  return kind.empty() ? std::string("no regular file") : kind;
}

// Whether this run may write in the folder: the account may, and its file system is not
// mounted read-only.
bool writable(const std::string& folder) {
  struct statvfs vfs;
  return ::access(folder.c_str(), W_OK) == 0 && ::statvfs(folder.c_str(), &vfs) == 0 && !(vfs.f_flag & ST_RDONLY);
}

// The start of a run that writes the folder of the copies' targets: false (after saying
// why, and that `unchanged`) when another run holds the folder or a stopped run's swap
// there cannot be put right. With `overRecord` (the restore, which puts a whole set in
// place of whatever the masters' folder holds) a record that can be neither finished nor
// undone does not stop it: the restore's own record takes its name, and the set it puts
// in place ends the mix.
bool startInTargetFolder(common::SysAdminForm& form, const std::vector<SetCopy>& copies, ui::WorkOwned<FolderStart>& start,
                         const char* unchanged, bool overRecord = false) {
  const std::string folder = FolderOf(copies.front().target);
  // The folder is locked and a stopped swap there put right as work of the job.
  form.host.runWork([&] { start.emplace(folder, leftoverNames(copies), rolesOf(copies)); });
  if (start->busy()) {
    finish(form, lines({kFolderBusy, common::PathForMessage(folder), kFolderBusyLast, unchanged}), ui::vbCritical, "");
    return false;
  }
  using Kind = SwapRecovery::Kind;
  if (overRecord && (start->recovery.kind == Kind::Refused || start->recovery.kind == Kind::Failed)) return true;
  if (!reportRecovery(form.host, folder, start->recovery)) {
    form.host.setBusyPointer(false);
    hideAnimation(form);
    return false;
  }
  return true;
}

// The staged copies checked as the restore checks what it puts in place, read whole; the
// copies are discarded before a message shows, so what one of them holds is told as the
// file it was copied from.
std::vector<std::string> StagedCopiesProblems(const StagedCopies& staged, const std::string& connect,
                                               std::vector<std::size_t>* damaged = nullptr) {
  std::vector<SetCopy> written = staged.copies();
  for (std::size_t i = 0; i < written.size(); ++i) written[i].source = staged.staged(i);
  std::vector<std::string> problems = CheckRestoreSources(written, connect, true, damaged);
  for (std::string& problem : problems)
    for (std::size_t i = 0; i < written.size(); ++i)
      problem = common::NamedAs(problem, written[i].source, staged.copies()[i].source);
  return problems;
}

// Damage found in a database copied (its copy, byte for byte what the database holds,
// read back damaged): a master's is noted beside it, as a job notes the damage its reads
// meet, for the next start to rebuild it; the line names the database with its folder and
// says what mends it (for a file of a backup, that the program does not repair it).
std::string damageFound(const common::SysAdminForm& form, const std::string& source) {
  if (!dao::looksLikeDatabase(source)) return {};
  for (const std::string* master : {&form.paths.personal, &form.paths.trust, &form.paths.company})
    if (common::ThisYearsDatabaseAt(form.paths, source) == *master) dao::noteDamage(source);
  // DamageText's lines, without the break that joins them to an error's line.
  const std::string text = common::DamageText(dao::Error(dao::err::NotADatabase, "", source), &form.paths);
  return text.starts_with("\r\n") ? text.substr(2) : text;
}

// The lines of a pass of copies that did not complete: each failed copy as its failure
// names it, but a database found damaged (one in use the backup copied, or a file of the
// backup the restore copied) as damageFound names it.
std::vector<std::string> copyFailureLines(const common::SysAdminForm& form, const common::CopyPass& pass) {
  std::vector<std::string> failed;
  for (const common::CopyOutcome& c : pass.copies) {
    if (c.result.ok()) continue;
    const std::string damage = c.result.damaged.empty() ? std::string() : damageFound(form, c.result.damaged);
    failed.push_back(damage.empty() ? common::FailureLine(c.name, c.result) : damage);
  }
  return failed;
}

// The targets of the copies, by path.
std::vector<std::string> targetsOf(const std::vector<SetCopy>& copies) {
  std::vector<std::string> targets;
  for (const SetCopy& c : copies) targets.push_back(c.target);
  return targets;
}

// A message, and after it the files beside the set that only differ from its names in
// letter case, which the run left as they are.
std::string withOtherSpellings(const std::string& text, const std::vector<std::string>& others) {
  if (others.empty()) return text;
  std::vector<std::string> parts{text, kOtherSpellings};
  for (const std::string& o : others) parts.push_back(common::PathForMessage(o));
  return lines(parts);
}

}  // namespace

namespace {

bool tidyMastersFolder(common::SysAdminForm& form) {
  if (form.paths.personal.empty()) return true;
  const std::string folder = FolderOf(form.paths.personal);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return true;
  const std::vector<SetCopy> set = RestoreCopies(form.paths.personal, form.paths);
  FolderStart start(folder, leftoverNames(set), rolesOf(set));
  if (!reportRecovery(form.host, folder, start.recovery, kSwapRefusedMastersLast)) return false;
  // Former files a swap kept, without its record: the record was moved away, and the
  // databases may be a mix of two sets. They stay, as what could put the old set back.
  if (start.busy()) return true;
  if (const std::vector<std::string> formers = FormersLeft(folder, leftoverNames(set)); !formers.empty()) {
    form.host.msgBox(naming(lines({kSwapRecordGone, common::PathForMessage(folder), kSwapRecordGoneFiles}), formers,
                            kSwapRefusedMastersLast),
                     ui::vbCritical, kSwapTitle);
    return false;
  }
  return true;
}

}  // namespace

bool TidyMastersFolder(common::SysAdminForm& form) {
  // The folder is read and put right as work of the job; its messages are asked of the window.
  return form.host.runWorkFor([&form] { return tidyMastersFolder(form); });
}

std::vector<std::string> TidyStoppedRun(common::SysAdminForm& form, common::RecordedJob job, const std::string& place) {
  // A restore's record goes before its swap begins: its copies lay in the masters' folder,
  // where TidyMastersFolder has removed them, and nothing was replaced.
  if (job != common::RecordedJob::Backup) return {};
  const std::string folder = FolderOf(place);
  std::error_code ec;
  if (!fs::is_directory(folder, ec))
    return {"Its folder cannot be reached now, so what it left there (hidden files whose names begin with a dot "
            "and the name of a database) stays there."};
  const std::vector<SetCopy> copies = BackupCopies(form.paths, place);
  const FolderStart start(folder, leftoverNames(copies), rolesOf(copies));
  if (start.busy())
    return {"Another backup or restore works in its folder now; what the stopped backup left there is left to it."};
  // A swap it had begun there is finished or undone, and told as the next backup there
  // tells it.
  if (start.recovery.kind != SwapRecovery::Kind::None)
    return recoveryLines(folder, start.recovery, kSwapRefusedBackupLast);
  std::vector<std::string> told;
  if (!start.lock.held())
    told.push_back("What it left there could not be removed: the folder's file system takes no locks, so no other "
                   "backup's work there could be told from it. Its hidden files, whose names begin with a dot and the "
                   "name of a database, may be removed by hand.");
  else if (!FormersLeft(folder, leftoverNames(copies)).empty())
    told.push_back("Files that a replacement there kept are left as they are, for they could put either set back.");
  else
    told.push_back("The partial copies it had made there have been removed; the backup the folder held before, if "
                   "any, is as it was.");
  return told;
}

bool MastersFolderHoldsASwap(const common::SysAdminForm& form) {
  if (form.paths.personal.empty()) return false;
  const std::string folder = FolderOf(form.paths.personal);
  return form.host.runWorkFor([&] {
    return HasSwapRecord(folder) || !FormersLeft(folder, leftoverNames(RestoreCopies(form.paths.personal, form.paths))).empty();
  });
}

std::string InitialFolder(const std::string& programFolder) {
  fs::path parent = fs::path(programFolder).parent_path();
  std::error_code ec;
  if (!parent.empty() && parent != parent.root_path() && fs::is_directory(parent, ec)) return parent.string();
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return programFolder;
}

void SelectBackupTarget(common::SysAdminForm& form) {
  prepareDialog(form, ui::cdlOFNFileMustExist | ui::cdlOFNPathMustExist, kBackupDialogTitle);
  if (!form.CommonDialog1.showSave()) {
    form.CommonDialog1.cancelError = false;
    form.DialogCancelled = 1;
    return;
  }
  form.BackupTarget = form.CommonDialog1.fileName;
}

void SelectRestoreSource(common::SysAdminForm& form) {
  prepareDialog(form, ui::cdlOFNFileMustExist, kRestoreDialogTitle);
  if (!form.CommonDialog1.showOpen()) {
    form.CommonDialog1.cancelError = false;
    form.DialogCancelled = 1;
    return;
  }
  form.RestoreSource = form.CommonDialog1.fileName;
}

void cmdBackUp_Click(common::SysAdminForm& form, common::FileCopier& copier) {
  common::WaitingShown waits(form);
  ui::Host& host = form.host;
  form.DialogCancelled = 0;
  SelectBackupTarget(form);
  startAnimation(form);
  if (form.DialogCancelled == 1) {
    host.msgBox(kBackupCancelled, ui::vbOKOnly, "");
    host.setBusyPointer(false);
    form.DialogCancelled = 0;
    hideAnimation(form);
    return;
  }

  // The set, its targets and the folder's manifest are looked at as work of the job.
  std::vector<SetCopy> copies;
  const std::string backupFolder = FolderOf(form.BackupTarget);  // the first copy's target is the chosen file
  if (const std::optional<std::string> refused = host.runWorkFor([&]() -> std::optional<std::string> {
        copies = BackupCopies(form.paths, form.BackupTarget);
        if (auto apart = NotBesidePersonal(copies, false))
          return lines({kSetNotInOneFolder, common::PathForMessage(*apart), kSetNotInOneFolderLast, kBackupLeftAsItWas});
        if (auto clash = TargetAmongSources(copies)) return lines({kBackupOverSources, *clash, kBackupChooseAnother});
        if (auto twice = TargetTwice(copies))
          return lines({kBackupNameTaken, *twice, kBackupChooseAnotherName, kBackupLeftAsItWas});
        for (const SetCopy& c : copies)
          if (const std::string kind = notAFile(c.target); !kind.empty())
            return lines({kBackupTargetNotAFile, common::PathForMessage(c.target) + ": " + kind, kBackupChooseAnother,
                          kBackupLeftAsItWas});
        if (const Manifest there = ReadManifest(backupFolder); there.state == Manifest::State::Unreadable)
          return lines({kBackupManifestTaken,
                        common::PathForMessage(backupFolder + "/" + kManifestName) + ": " + there.problem,
                        kBackupChooseAnother, kBackupLeftAsItWas});
        return std::nullopt;
      })) {
    finish(form, *refused, ui::vbCritical, "");
    return;
  }
  // A restore stopped while it replaced the masters leaves its record beside them: the
  // backup reads them only once that is put right, and never a set a swap may have mixed.
  if (MastersFolderHoldsASwap(form) && !TidyMastersFolder(form)) {
    host.setBusyPointer(false);
    hideAnimation(form);
    return;
  }
  // Only a set its restore takes is backed up: the databases in use are checked as the
  // restore checks the files of a backup, before anything is written.
  const std::string connect = common::passwordConnect();
  if (auto problems = host.runWorkFor([&] { return CheckBackupSources(copies, connect); }); !problems.empty()) {
    finish(form, naming(kBackupBadSources, problems, kBackupLeftAsItWas), ui::vbCritical, "");
    return;
  }
  ui::WorkOwned<FolderStart> folderStart(host);
  if (!startInTargetFolder(form, copies, folderStart, kBackupLeftAsItWas)) return;

  // The four copies are made beside their targets and take their names together, so that
  // the backup folder holds one whole backup: the new one, or (after a failure) the one it
  // held before. A backup the program's end cuts short is told, and its folder put right,
  // at the next start (TidyStoppedRun).
  const common::JobRecord record(form, common::RecordedJob::Backup, {}, form.BackupTarget);
  ui::WorkOwned<StagedCopies> stagedHeld(host);
  StagedCopies& staged = stagedHeld.emplace(std::move(copies), copier);
  common::MediaRetryCaller caller;
  caller.copyAll = [&] { return staged.copyAll(); };
  caller.message = [&staged](const common::CopyPass& pass) {
    // Each copy that failed, by the file it was to write and why; then what to do, once.
    std::vector<std::string> failed, remedies;
    for (std::size_t i = 0; i < pass.copies.size(); ++i)
      if (const common::FileResult& r = pass.copies[i].result; !r.ok()) {
        const std::string& target = staged.copies()[i].target;
        const common::FileProblem problem = common::ProblemWith(target, r.number, true);
        failed.push_back(common::PathForMessage(target) + ": " + problem.reason + ".");
        if (std::find(remedies.begin(), remedies.end(), problem.remedy) == remedies.end())
          remedies.push_back(problem.remedy);
      }
    return common::Message{lines({kBackupMediaFault, "", lines(failed), lines(remedies)}), ui::vbOKCancel,
                           kBackupMediaFaultTitle};
  };
  caller.beforeRetry = [&] { host.setBusyPointer(true); };
  caller.onStop = [&] { hideAnimation(form); };
  const common::MediaRetryResult result = common::RunMediaRetryLoop(host, caller);
  if (result.stopped) return;
  if (const std::vector<std::string> held = heldSources(staged, result.last); !held.empty()) {
    host.setBusyPointer(false);
    hideAnimation(form);
    common::ReportHeldElsewhere(host, held, kBackupHeldWhat);
    return;
  }
  if (!result.last.complete()) {
    finish(form, naming(kBackupFailed, host.runWorkFor([&] { return copyFailureLines(form, result.last); }), kBackupLeftAsItWas),
           ui::vbCritical, "");
    return;
  }
  // What is put in place is what the restore takes: the copies themselves, as written, read
  // whole as the restore reads them (each told as the database it was copied from; one
  // found damaged shows damage of that database, told and noted as damageFound does).
  std::vector<std::size_t> damaged;
  if (auto problems = host.runWorkFor([&] { return StagedCopiesProblems(staged, connect, &damaged); });
      !problems.empty()) {
    host.runWork([&] {
      staged.discard();
      for (const std::size_t i : damaged)
        if (std::string damage = damageFound(form, staged.copies()[i].source); !damage.empty())
          problems.push_back(damage);
    });
    finish(form, naming(kBackupBadSources, problems, kBackupLeftAsItWas), ui::vbCritical, "");
    return;
  }
  // The manifest says the folder's set is being replaced before any file of it is, and
  // names the new set (each file's digest as the swap notes it) only once it is in place.
  std::vector<ManifestFile> made;
  Manifest former;
  if (const common::FileResult r = host.runWorkFor([&] {
        for (std::size_t i = 0; i < staged.copies().size(); ++i)
          made.push_back(
              {fs::path(staged.copies()[i].target).filename().string(), staged.digest(i), SizeOf(staged.staged(i))});
        former = ReadManifest(backupFolder);
        return WriteUnfinishedManifest(backupFolder);
      });
      !r.ok()) {
    finish(form, naming(kBackupFailed, {common::FailureLine(kManifestName, r)}, kBackupLeftAsItWas), ui::vbCritical, "");
    return;
  }
  const common::CopyOutcome placed = host.runWorkFor([&staged] { return staged.commit(); });
  if (!placed.result.ok()) {
    const bool asItWas = staged.undone() && host.runWorkFor([&] { return PutBackManifest(backupFolder, former).ok(); });
    finish(form,
           naming(kBackupFailed, {common::FailureLine(placed.name, placed.result)},
                  asItWas ? kBackupLeftAsItWas : staged.undone() ? kBackupManifestNotWritten : kSwapLeftForNextBackup),
           ui::vbCritical, "");
    return;
  }
  if (const common::FileResult r = host.runWorkFor([&] { return WriteFinishedManifest(backupFolder, made); }); !r.ok()) {
    finish(form, naming(kBackupFailed, {common::FailureLine(kManifestName, r)}, kBackupManifestNotWritten), ui::vbCritical,
           "");
    return;
  }
  // The folder holds one whole set: what earlier swaps left there goes.
  // Completed only when nothing but the set is left: a record or kept former file that
  // could not be removed keeps the folder from being read as a whole backup.
  const std::vector<std::string> left = host.runWorkFor([&] {
    RemoveLeftovers(backupFolder, leftoverNames(staged.copies()), true);
    std::vector<std::string> names = FormersLeft(backupFolder, leftoverNames(staged.copies()), true);
    if (HasSwapRecord(backupFolder)) names.insert(names.begin(), kSwapRecordName);
    return names;
  });
  if (!left.empty()) {
    std::vector<std::string> paths;
    for (const std::string& name : left) paths.push_back(common::PathForMessage((fs::path(backupFolder) / name).string()));
    finish(form, naming(lines({kBackupFailed, kBackupLeftovers}), paths, kBackupLeftoversLast), ui::vbCritical, "");
    return;
  }
  const std::vector<std::string> beside = host.runWorkFor([&] {
    std::vector<std::string> others = OtherSpellings(FilesInUse(form.paths));
    for (const std::string& other : OtherSpellings(targetsOf(staged.copies()))) others.push_back(other);
    return others;
  });
  finish(form,
         withOtherSpellings(lines({kBackupCompleted, std::to_string(staged.copies().size()) +
                                                         " databases were backed up into " +
                                                         common::PathForMessage(backupFolder) + "."}),
                            beside),
         ui::vbOKOnly, "");
}

void cmdRestore_Click(common::SysAdminForm& form, common::FileCopier& copier) {
  common::WaitingShown waits(form);
  ui::Host& host = form.host;
  form.DialogCancelled = 0;
  host.setBusyPointer(true);
  if (host.msgBox(kRestoreWarning, ui::vbYesNo | ui::vbQuestion | ui::vbDefaultButton2, kRestoreWarningTitle) !=
      ui::vbYes) {
    host.setBusyPointer(false);
    return;
  }
  SelectRestoreSource(form);
  startAnimation(form);
  if (form.DialogCancelled == 1) {
    host.msgBox(kRestoreCancelled, ui::vbOKOnly, "");
    host.setBusyPointer(false);
    hideAnimation(form);
    return;
  }

  auto refuse = [&](const std::string& text) { finish(form, text, ui::vbCritical, kRestoreWarningTitle); };
  // The chosen backup and its folder are read as work of the job (what it asks, asked of the
  // window's thread); a refusal is told once the work has ended. The folder of the backup
  // is held while it is read, so that no backup writes it meanwhile; a backup stopped while
  // it put its files in place is finished or undone first where the folder can be written
  // (what the next backup there would do).
  const std::string sourceFolder = FolderOf(form.RestoreSource);
  // The backup's manifest ties its four files together: only a finished one's files are
  // read, by the names it gives. A folder without one is read only when nothing of a
  // stopped backup lies there, and the administrator is told what that means.
  const std::string manifestPath = common::PathForMessage(sourceFolder + "/" + kManifestName);
  std::vector<SetCopy> copies;
  ui::WorkOwned<common::FolderLock> sourceLock(host);
  Manifest manifest;
  if (const std::optional<std::string> refused = host.runWorkFor([&]() -> std::optional<std::string> {
        if (const std::optional<std::string> unnamed = common::NoNameOfItsOwn(form.RestoreSource))
          return lines({"The path " + common::PathForMessage(form.RestoreSource) + " cannot be used: " + *unnamed + ".",
                        kRestoreChooseBackup, kRestoreNothingChanged});
        copies = RestoreCopies(form.RestoreSource, form.paths);
        if (auto apart = NotBesidePersonal(copies, true))
          return lines({kSetNotInOneFolder, common::PathForMessage(*apart), kSetNotInOneFolderLast, kRestoreNothingChanged});
        if (auto clash = TargetAmongSources(copies)) return lines({kRestoreFromSources, *clash, kRestoreChooseBackup});
        for (const SetCopy& c : copies)
          if (auto database = common::ThisYearsDatabaseAt(form.paths, c.source))
            return lines({common::SourceIsThisYearsText(c.source, *database), kRestoreChooseBackup, kRestoreNothingChanged});
        sourceLock.emplace(sourceFolder);
        if (sourceLock->state() == common::FolderLock::State::HeldElsewhere)
          return lines({kFolderBusy, common::PathForMessage(sourceFolder), kFolderBusyLast, kRestoreNothingChanged});
        if (HasSwapRecord(sourceFolder)) {
          const std::string record = common::PathForMessage(sourceFolder + "/" + kSwapRecordName);
          if (!writable(sourceFolder))
            return lines({kRestoreUnfinishedBackup, record, kRestoreUnfinishedBackupLast, kRestoreNothingChanged});
          if (!reportRecovery(host, sourceFolder, RecoverSwap(sourceFolder, rolesOf(copies, true))))
            return lines({kRestoreUnfinishedBackup, record, kRestoreNothingChanged});
          copies = RestoreCopies(form.RestoreSource, form.paths);
        }
        manifest = ReadManifest(sourceFolder);
        switch (manifest.state) {
          case Manifest::State::Unreadable:
            return lines({kRestoreManifestUnreadable, manifestPath + ": " + manifest.problem, kRestoreChooseBackup,
                          kRestoreNothingChanged});
          case Manifest::State::Unfinished:
            return lines({kRestoreManifestUnfinished, manifestPath, kRestoreChooseBackup, kRestoreNothingChanged});
          case Manifest::State::Finished:
            if (fs::path(copies.front().source).filename().string() != manifest.files.front().name)
              return lines({kRestoreNotInManifest, manifestPath + ": " + manifest.files.front().name, kRestoreChooseBackup,
                            kRestoreNothingChanged});
            for (std::size_t i = 1; i < copies.size(); ++i) copies[i].source = sourceFolder + "/" + manifest.files[i].name;
            break;
          case Manifest::State::None:
            if (HasSwapRecord(sourceFolder) || !FormersLeft(sourceFolder, leftoverNames(copies, true), true).empty())
              return lines({kRestoreStoppedBackupBeside, common::PathForMessage(sourceFolder), kRestoreChooseBackup,
                            kRestoreNothingChanged});
            break;
        }
        return std::nullopt;
      })) {
    refuse(*refused);
    return;
  }

  ui::WorkOwned<FolderStart> folderStart(host);
  if (!startInTargetFolder(form, copies, folderStart, kRestoreNothingChanged, true)) return;

  // Nothing of this program keeps a database open while the files are replaced.
  host.runWork([] { dao::Workspace::defaultWorkspace().close(); });
  const std::string connect = common::passwordConnect();
  if (auto problems = host.runWorkFor([&] { return CheckRestoreSources(copies, connect); }); !problems.empty()) {
    refuse(naming(kRestoreBadSources, problems, kRestoreNothingChanged));
    return;
  }
  if (manifest.state == Manifest::State::None &&
      host.msgBox(kRestoreWithoutManifest, ui::vbYesNo | ui::vbExclamation | ui::vbDefaultButton2, kRestoreWarningTitle) !=
          ui::vbYes) {
    finish(form, lines({kRestoreCancelled, kRestoreNothingChanged}), ui::vbOKOnly, "");
    return;
  }
  // The holds are taken, read and let go as work of the job, on whatever way the job ends.
  ui::WorkOwned<TargetHolds> holds(host);
  holds.emplace(copies, connect);
  if (!holds->heldElsewhere().empty()) {
    refuse(naming(kRestoreHeld, holds->heldElsewhere(), lines({kRestoreAskUsers, kRestoreNothingChanged})));
    return;
  }
  // The marks as they are now, whatever the window showed: no restore replaces the work
  // of a user who is logged on.
  if (const std::vector<std::string> users = host.runWorkFor([&] { return holds->loggedOn(); }); !users.empty()) {
    refuse(naming(kRestoreLoggedOn, users, lines({kRestoreLoggedOnLast, kRestoreNothingChanged})));
    return;
  }
  if (const std::vector<std::string> busy = host.runWorkFor([&] { return holds->lockEngine(); }); !busy.empty()) {
    host.runWork([&] { holds->release(); });
    host.setBusyPointer(false);
    hideAnimation(form);
    common::ReportHeldElsewhere(host, busy, kRestoreHeldWhat);
    return;
  }

  // Until its swap begins, a restore the program's end cuts short is told at the next
  // start, its copies removed there; from then on the swap's own record tells it.
  common::JobRecord record(form, common::RecordedJob::Restore, {}, form.RestoreSource);
  ui::WorkOwned<StagedCopies> stagedHeld(host);
  StagedCopies& staged = stagedHeld.emplace(std::move(copies), copier);
  common::MediaRetryCaller caller;
  caller.copyAll = [&] { return staged.copyAll(); };
  const std::string mastersFolder = FolderOf(form.paths.personal);
  caller.message = [&mastersFolder](const common::CopyPass& pass) {
    // A copy that could not be written in the masters' folder (its failure names that
    // folder, or a file the copy made there): no fault of the media.
    std::vector<std::string> written;
    for (const common::CopyOutcome& c : pass.copies) {
      const std::string& d = c.result.description;
      if (!c.result.ok() && (d.rfind(mastersFolder + ": ", 0) == 0 || d.find(mastersFolder + "/.") != std::string::npos))
        written.push_back(c.name + ": " + common::PathsShortenedIn(d) + " (" + std::to_string(c.result.number) + ")");
    }
    if (!written.empty())
      return common::Message{naming(kRestoreWriteFault, {common::PathForMessage(mastersFolder)},
                                    lines({lines(written), kRestoreNothingChanged})),
                             ui::vbCritical, kRestoreWriteFaultTitle};
    const bool path = pass.lastFailure() == common::fileerr::PermissionDenied;
    return common::Message{
        lines({path ? kRestorePathFault : kRestoreMediaFault, "", lines(pass.failureLines()), kRestoreNothingChanged}),
        ui::vbCritical, path ? kRestorePathFaultTitle : kRestoreMediaFaultTitle};
  };
  caller.beforeMessage = [&] { hideAnimation(form); };
  const common::MediaRetryResult result = common::RunMediaRetryLoop(host, caller);
  if (result.stopped) return;
  if (!result.last.complete()) {
    refuse(naming(kRestoreFailed, host.runWorkFor([&] { return copyFailureLines(form, result.last); }),
                  kRestoreNothingChanged));
    return;
  }
  // What is put in place is what was checked: the copies themselves, as written, each
  // what the backup's manifest notes (a file of the folder replaced while it was read is
  // not), and a database of its kind.
  if (manifest.state == Manifest::State::Finished) {
    std::vector<std::string> unlike = host.runWorkFor([&] {
      std::vector<std::string> differ;
      for (std::size_t i = 0; i < staged.copies().size(); ++i)
        if (staged.digest(i) != manifest.files[i].digest || SizeOf(staged.staged(i)) != manifest.files[i].size)
          differ.push_back(common::PathForMessage(staged.copies()[i].source));
      return differ;
    });
    if (!unlike.empty()) {
      host.runWork([&] { staged.discard(); });
      refuse(naming(lines({kRestoreUnlikeManifest, manifestPath}), unlike, lines({kRestoreChooseBackup, kRestoreNothingChanged})));
      return;
    }
  }
  if (auto problems = host.runWorkFor([&] { return StagedCopiesProblems(staged, connect); }); !problems.empty()) {
    host.runWork([&] { staged.discard(); });
    refuse(naming(kRestoreBadSources, problems, kRestoreNothingChanged));
    return;
  }
  record.end();
  const common::CopyOutcome placed = host.runWorkFor([&] {
    const common::CopyOutcome outcome = staged.commit();
    holds->release();
    return outcome;
  });
  if (!placed.result.ok()) {
    refuse(naming(kRestoreFailed, {common::FailureLine(placed.name, placed.result)},
                  staged.undone() ? kRestoreNothingChanged : kSwapLeftForNextStart));
  } else {
    // The masters' folder holds one whole set: what earlier swaps left there goes.
    const std::vector<std::string> beside = host.runWorkFor([&] {
      RemoveLeftovers(mastersFolder, leftoverNames(staged.copies()), true);
      return OtherSpellings(FilesInUse(form.paths));
    });
    finish(form,
           withOtherSpellings(lines({kRestoreCompleted, std::to_string(staged.copies().size()) +
                                                            " databases were restored from " +
                                                            common::PathForMessage(sourceFolder) + " into " +
                                                            common::PathForMessage(mastersFolder) + "."}),
                              beside),
           ui::vbOKOnly, "");
  }
  // The window shows what the databases now hold, whatever part of the set was placed.
  if (form.DatabasesReplaced) form.DatabasesReplaced();
}

void InstallBackupHandlers(common::SysAdminForm& form) {
  form.cmdBackUp.onClick = [&form] {
    common::DatabaseCopier copier(common::passwordConnect());
    cmdBackUp_Click(form, copier);
  };
  form.cmdRestore.onClick = [&form] {
    common::DatabaseCopier copier(common::passwordConnect());
    cmdRestore_Click(form, copier);
  };
}

void InstallBackupHandlers(common::SysAdminForm& form, common::FileCopier& copier) {
  form.cmdBackUp.onClick = [&form, &copier] { cmdBackUp_Click(form, copier); };
  form.cmdRestore.onClick = [&form, &copier] { cmdRestore_Click(form, copier); };
}

}  // namespace backup
