// The captions and messages of the backup and the restore.
#pragma once

namespace backup {

// A file-dialog filter: the text before "|" is the caption the dialog shows, and the text after it
// is the pattern that listed names must match.
inline constexpr const char* kDbFilter = "Access Database (.mdb)|*.mdb";
inline constexpr const char* kClip = "working.avi";

// The backup.
inline constexpr const char* kBackupDialogTitle = "Backup File Qarn2027Lan.Mdb to 'Save In:' destination drive/path?";
inline constexpr const char* kBackupCancelled = "User has cancelled the operation!";
// The two sentences are parted by "\r\n", so the message shows as a question line followed by a
// line of advice.
inline constexpr const char* kBackupMediaFault =
    "There is a problem Writing to the Chosen Media?\r\n"
    "Please ensure that the Device is available and has sufficient space for the file.";
inline constexpr const char* kBackupMediaFaultTitle = "Chosen Media Faulty!";
inline constexpr const char* kBackupCompleted = "Backing up of Database's completed !";
inline constexpr const char* kBackupFailed = "Backing up of Database's was NOT completed !";
// This fits a commit that failed while StagedCopies::undone() stays true: SwapIntoPlace has given
// each replaced target its former file back and removed every staged copy.
inline constexpr const char* kBackupLeftAsItWas = "No file of the backup folder has been changed.";
// A backup is written only of a set its restore takes.
inline constexpr const char* kBackupBadSources =
    "The databases cannot be backed up: the restore would not take a backup of them as they are:";
// Ends the first line of the "Database in use" message for sources held by another program.
inline constexpr const char* kBackupHeldWhat = "could not be backed up; no file of the backup folder has been changed";
inline constexpr const char* kBackupOverSources = "The backup would be written over the databases it copies:";
inline constexpr const char* kBackupChooseAnother = "Please choose another folder for the backup.";
inline constexpr const char* kBackupNameTaken =
    "The name chosen for the backup is the name of another of the databases it holds, so one copy would replace the "
    "other:";
inline constexpr const char* kBackupTargetNotAFile =
    "The backup cannot be written where something that is not a file already has the name of one of its databases:";
inline constexpr const char* kBackupChooseAnotherName = "Please choose another name for the backup.";
inline constexpr const char* kBackupManifestTaken =
    "The backup folder holds, under the name of a backup's manifest, something that is not one:";
inline constexpr const char* kBackupManifestNotWritten =
    "The backup's manifest could not be written, so the backup folder is not read as a whole backup.";

// The four databases in use must lie in one folder, and other spellings of their names.
inline constexpr const char* kSetNotInOneFolder =
    "The databases in use do not all lie in the folder of the personal master database:";
inline constexpr const char* kSetNotInOneFolderLast =
    "Backup and restore replace the four databases as one set, which they can do only in one folder. Please locate "
    "the databases of one folder.";
// On a file system that tells capitals apart, such names belong to separate files. A swap touches
// only the names its targets are spelt with, as SwapRoles::targets spells them.
inline constexpr const char* kOtherSpellings =
    "These files beside them differ from the databases' names only in capitals; they are other files, and were "
    "neither read nor changed:";

// The restore.
inline constexpr const char* kRestoreDialogTitle = "Restore File Qarn2027Lan.Mdb FROM Backup Drive/Path Source?";
// Three paragraphs are parted by "\r\n", and the last is the question put to the user.
inline constexpr const char* kRestoreWarning =
    "Performing this operation will copy Qarnel database files from the 'Look in' source drive/path of your choice to "
    "the existing Qarnel Admin program and will overwrite the databases that are currently there without warning. "
    "Please ensure that this is your intention. ?\r\n"
    "There cannot be any Qarnel assessment/data currently in memory so an initialisation of data will now be "
    "performed and then the database will be restored!\r\n"
    "DO YOU WANT TO CONTINUE WITH THIS OPERATION ?";
inline constexpr const char* kRestoreWarningTitle = "RESTORE !!";
inline constexpr const char* kRestoreCancelled = "User has cancelled the Restore operation!";
inline constexpr const char* kRestoreMediaFault =
    "There is a problem Coping?\r\n"
    "Please ensure that the Device is available and correctly plugged in/inserted!";
inline constexpr const char* kRestoreMediaFaultTitle = "Chosen Media Faulty!";
inline constexpr const char* kRestorePathFault =
    "There is a problem Restoring?\r\n"
    "The 'Look in' (copy from path) was not originally set correctly and Qarnel is confused!\r\n"
    "To reset path correctly the program needs to be exited and re-started.";
inline constexpr const char* kRestorePathFaultTitle = "Path Error!";
inline constexpr const char* kRestoreCompleted =
    "Restoring of Database completed !\r\n"
    "Please exit SysAdmin program and enter it again \r\n"
    "to ensure database structures are updated !";
inline constexpr const char* kRestoreBadSources = "The databases cannot be restored from the chosen backup:";
inline constexpr const char* kRestoreHeld = "These databases are open by users of Qarnel:";
inline constexpr const char* kRestoreAskUsers = "Please ask every user to close Qarnel, then restore again.";
inline constexpr const char* kRestoreLoggedOn = "These users are marked as logged on to Qarnel in the system database:";
inline constexpr const char* kRestoreLoggedOnLast =
    "Please ask them to close Qarnel (or clear their marks on the clearing page once you know they have), then "
    "restore again.";
inline constexpr const char* kRestoreWriteFault = "The restored databases could not be written in the databases' folder:";
inline constexpr const char* kRestoreWriteFaultTitle = "Databases not written";
// Ends the first line of the "Database in use" message for a database another program
// keeps open while the restore would replace it.
inline constexpr const char* kRestoreHeldWhat = "could not be replaced; nothing has been restored";
// The folder holds a record under kSwapRecordName. Finishing or undoing it means renaming in that
// folder, which cannot be done where the folder cannot be written.
inline constexpr const char* kRestoreUnfinishedBackup =
    "The chosen backup was being written by a backup that was stopped before it ended, as its record shows:";
inline constexpr const char* kRestoreUnfinishedBackupLast =
    "Its folder cannot be written, so the stopped backup cannot be put right there. Please choose another backup.";
// A manifest that shows a swap begun and not ended leaves targets that may hold some new files and
// some old ones, the mix the swap exists to prevent.
inline constexpr const char* kRestoreManifestUnfinished =
    "The chosen backup was not finished: its manifest shows that a backup began to replace its files and did not "
    "end, so they may be a mix of two backups:";
inline constexpr const char* kRestoreManifestUnreadable =
    "The chosen backup's folder holds, under the name of a backup's manifest, something that is not one:";
inline constexpr const char* kRestoreNotInManifest =
    "The chosen file is not the personal master database of the backup in its folder; the folder's manifest names "
    "this one:";
// The manifest notes each file's common::FileDigest, the same digest StagedCopies::digest gives
// each copy. A file whose content differs from that digest now lies under this heading.
inline constexpr const char* kRestoreUnlikeManifest =
    "These files of the chosen backup are not what its manifest notes (they were changed or replaced after the "
    "backup, or while they were read):";
// This is the case FormersLeft describes with copiesToo: hidden copies or former files with no
// record beside them mean a swap's record was moved away, so the folder may hold two sets.
inline constexpr const char* kRestoreStoppedBackupBeside =
    "The chosen backup has no manifest, and beside its files lie files of a backup or restore that was stopped "
    "before it ended, so its files may be a mix of two sets:";
// Three paragraphs are parted by "\r\n"; the last asks whether to go on with a backup that has no
// manifest.
inline constexpr const char* kRestoreWithoutManifest =
    "The chosen backup has no manifest (a backup made by an earlier version of the program, or a copy made by "
    "hand), so nothing shows that its four files were backed up together.\r\n"
    "Each of them is a database of its kind, and no file of a stopped backup lies beside them; but files copied "
    "from different backups cannot be told apart.\r\n"
    "Restore these four files all the same?";
inline constexpr const char* kRestoreFailed = "Restoring of Database was NOT completed !";
inline constexpr const char* kRestoreNothingChanged = "Nothing has been restored: the databases are as they were.";
inline constexpr const char* kRestoreFromSources = "The chosen backup is the databases themselves:";
inline constexpr const char* kRestoreChooseBackup = "Please choose the Qarn2027Lan.Mdb of a backup.";

// A swap of the four files that a stopped run left unfinished, and a folder that another
// run works in.
inline constexpr const char* kSwapInterrupted =
    "The databases in this folder were being replaced by a backup or restore that was stopped before it ended:";
inline constexpr const char* kSwapFinished = "The replacement has been finished: the folder holds the new set of databases.";
inline constexpr const char* kSwapUndone =
    "The replacement has been undone: the folder holds the set of databases it held before.";
// For Kind::Failed, SwapRecovery::files holds the files that could not be put right. The record is
// left in place, so the next run in that folder finds it again.
inline constexpr const char* kSwapFailed =
    "The replacement could be neither finished nor undone. These files, and the record of the replacement, have been "
    "left as they are:";
// For Kind::Refused, RecoverSwap has renamed and removed nothing. SwapRecovery::refusal is written
// as the end of a line that names the record.
inline constexpr const char* kSwapRefused =
    "Its record was not acted on, and no file has been renamed or removed, because it is not one this program may "
    "act on:";
// For Kind::Refused, SwapRecovery::files gives, for each target the record names (as far as it can
// be read), the hidden file of its new set and that of its old set.
inline constexpr const char* kSwapRecordNames =
    "For each database the record names the hidden file of the new set and the hidden file of the old set:";
// RemoveLeftovers does nothing while a record is in the folder, which is why the hidden files it
// names stay until a whole set is put in place.
inline constexpr const char* kSwapRefusedMastersLast =
    "No database in that folder has been opened or changed, and none of these files is removed while the record "
    "is there. To go on: 1. choose \"Restore Databases\" on the setup page and restore a whole backup set: the "
    "restore puts that set in place and removes the record; 2. start the program again.";
inline constexpr const char* kSwapRefusedBackupLast =
    "No file in that folder has been changed, and none is read as a backup while the record is there. Please back "
    "up into another folder.";
// Former files kept under a swap's second names lie in the folder with no record to decide from.
// FolderStart then removes no leftover, since it cannot tell which set each target belongs to.
inline constexpr const char* kSwapRecordGone =
    "The databases in this folder were being replaced by a backup or restore that was stopped before it ended, "
    "and the record of that replacement is no longer there, so they may be a mix of two sets:";
// These are the names FormersLeft returns: plain files of this account under the hidden form,
// beside the files named.
inline constexpr const char* kSwapRecordGoneFiles = "These files of the set that was being replaced are still beside them:";
// What a stopped replacement leaves for the next run: in the masters' folder the next
// start sees to it; a backup folder is looked at by the next backup into it alone.
inline constexpr const char* kSwapLeftForNextStart =
    "Not every file could be put back as it was; the replacement is recorded in the folder, and the next start of "
    "the program finishes or undoes it.";
// A backup folder is recovered only when a later backup builds a FolderStart there; a restore only
// reads such a folder.
inline constexpr const char* kSwapLeftForNextBackup =
    "Not every file could be put back as it was; the replacement is recorded in the folder, and the next backup into "
    "that folder finishes or undoes it.";
// A backup whose set is in place, but whose record or kept former files could not be
// removed: the folder is not read as a whole backup while they are there.
inline constexpr const char* kBackupLeftovers =
    "The new databases are in place, but these files the backup made beside them could not be removed, so the "
    "folder is not read as a whole backup while they are there:";
// A next backup into that folder either finds the record and recovers it, or finds no record and
// removes the leftovers with RemoveLeftovers.
inline constexpr const char* kBackupLeftoversLast =
    "The next backup into that folder removes them, or finishes the replacement they record, and says so.";
inline constexpr const char* kSwapTitle = "Interrupted replacement of the databases";
// This fits FolderStart::busy(): the FolderLock reports HeldElsewhere, and FolderStart then
// neither recovers a record nor removes leftovers.
inline constexpr const char* kFolderBusy = "Another copy of the program is backing up or restoring in the folder:";
inline constexpr const char* kFolderBusyLast = "Please try again when it has finished.";

}  // namespace backup
