// One step of the merge as a worker: the clients of a working copy carried into this
// year's master database of their kind. It takes paths, shows nothing and returns what
// happened; the merge run presents it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/data_errors.h"
#include "merge/merge_record.h"
#include "merge/merge_tables.h"

namespace merge {

// The stand-alone file a step merges, as its master notes it once merged: by the digest
// of the rows the step reads of it (the tables of its kind, dao::RowsDigests of its working
// copy), so that the same clients are never merged into the same master twice, whatever the
// file's name, place, text encoding or page layout, or what it holds of other kinds; and by
// the digest of its bytes (common::FileDigest of its working copy), by which the same file
// chosen again is known before its rows are carried. Masters written before note a file by
// the digest of its bytes, or of the rows of the whole file, which the run gives as well.
struct MergedFile {
  std::string digest;  // of the file's bytes
  std::string source;  // the stand-alone file as chosen, for the message of a later run
  // The digest of the rows of the step's tables, empty where they could not be read: asked
  // for once the step's rows are carried (it may be taken on another thread meanwhile). The
  // step looks for the bytes' digest in the master's record before it carries anything and
  // for the rows' (and the whole file's, `fileRowsDigest`, which masters written before
  // note) before it saves, so that a file merged before is never saved twice, and notes the
  // file under the bytes' digest and the rows'. A step whose rows' digest cannot be had
  // saves nothing.
  std::function<std::string()> rowsDigest;
  std::function<std::string()> fileRowsDigest;
  // Whether every working copy of the run read sound; asked for before the step saves,
  // which it does not where they did not (it then stops as a working copy that could not
  // be read; the run says why). None: no such check.
  std::function<bool()> copiesRead;
};

struct StepResult {
  // Where the step stopped; None when it wrote the master, or found the file merged before.
  enum class Phase { None, OpenMaster, MergeRecord, HighestNumber, Tables, Renumbering, Transfer, LockFields, Commit };
  Phase failedIn = Phase::None;
  // What went wrong: "Error <number>: <description>" of the data-access layer.
  std::string failure;
  // The master database was held open exclusively by another program (OpenMaster).
  bool masterInUse = false;
  // Renumbering: client numbers that more than one client of the working copy holds.
  std::vector<double> repeatedNumbers;
  // Tables: a table of the step missing from the working copy or the master; Transfer:
  // the table being carried when the step stopped.
  std::string table;
  // Tables: what the working copy holds in the place of a table of the step that no step
  // reads (a view, a table without row ids), as the end of a sentence naming the file
  // ("holds a view TRUSTDetails where ...", masters::TablesNoJobReads); empty otherwise.
  std::string holdsUnread;

  // A step that wrote the master: the clients whose main row the master took, numbered
  // from firstNumber on (a client whose main row it refused leaves its number unused).
  std::int64_t clients = 0;
  double firstNumber = 0;
  // Rows the master refused (a value too long, a required value missing), and the child
  // rows of a client whose main row it refused, by table.
  std::vector<common::RowsLeftOut> leftOut;
  // The lock fields of the whole main table were tidied; false when other users had the
  // master open, so that it could not be opened exclusively.
  bool lockFieldsTidied = false;
  // The tidy-up found rows in the main table (the OK button is then enabled).
  bool masterHasRows = false;
  // The step's commit reported this error ("Error <number>: <description>") after the
  // step was in the master all the same (dao::Error::writtenAnyway): the step merged.
  std::string savedWithError;
  // The step's commit reported this error and whether the step is in the master is not
  // known (dao::Error::savedNotKnown). Its record of the file is in the same transaction:
  // a run of the same file again is refused where the step was saved.
  std::string savedNotKnown;

  // The master notes the file as merged before: when ("2026-12-15 09:41", local time) and
  // from where. The step then wrote nothing.
  std::string mergedBefore;
  std::string mergedBeforeFrom;
  std::int64_t mergedBeforeClients = -1;  // -1 where the record does not say

  // The step was ready to save, but another step of its run did not merge: nothing was
  // saved (the run saves every step or none).
  bool undone = false;
  // The working copy holds no client of the step's kind: the step merged nothing, and its
  // master neither looked for the file in its record nor noted it.
  bool noneOfItsKind = false;
  // MergeRecord: the rows of the step's tables could not be read for the record.
  bool rowsUnread = false;
  // What the step wrote to its master, so that it can be taken out again (TakeOutStep): the
  // rows it added to each table, row ids `first` to `last`, and the properties of its
  // record of the file (`noted`, each set to `notedValue`). Empty where it added nothing.
  struct AddedRows {
    std::string table;
    std::int64_t first = 0;
    std::int64_t last = 0;
  };
  std::vector<AddedRows> added;
  std::vector<std::string> noted;
  std::string notedValue;

  // The master's record of an earlier merge of a file from the same place (as chosen),
  // whose rows were other than the step's are now: the same installation, changed since.
  std::optional<RecordedMerge> earlierFromSameFile;

  bool ok() const { return failedIn == Phase::None && savedNotKnown.empty() && !undone; }
  bool alreadyMerged() const { return !mergedBefore.empty(); }
};

// Reads the highest client number of the master's main table (0 when the table is
// empty), gives the working copy's clients the numbers above it through a map of old to
// new numbers (highest + 1, ... in ascending order of their numbers; two clients of one
// number stop the step), carries them and their child rows into the master under their new
// numbers with the row-copy engine (one INSERT ... SELECT per table, the working copy
// attached to the master's connection and only read, through the one open of it that the
// step keeps until it ends), and tidies the lock fields of the whole main table in the
// master the step has open (NormaliseLockFields; left out while other users have the
// master open). A view or a table without row ids in the working copy in the place of one
// of the step's tables stops the step before it numbers a client (holdsUnread says what,
// in the words of the merge page's check).
// A child row whose number belongs to no client (or that has none), or to a client whose
// main row the master refused, is not carried and is counted as left out, by table. Every
// carried value is stored as the row writer stores it. The master is written in
// one transaction: a step that stops leaves it as it was; one whose commit reports an
// error after the transaction is in the master merged (savedWithError names the error).
// Given `file`, the step reads, inside its transaction, whether the master notes that file
// as merged, by its bytes' digest before it carries anything and by its rows' before it
// saves: then it saves nothing and tells when that was (mergedBefore); otherwise it notes
// the file under both, with the time, where it was chosen and the clients merged, in the
// same transaction as the clients. A working copy without a client of the step's kind is
// neither looked for nor noted (noneOfItsKind).
// `rest`, the rest of the run, is called with what the step has done once it is ready to
// save, or found the file merged before, with its transaction still open (never when it
// stops): the step saves only where it returns true, and is otherwise undone.
StepResult MergeClients(const MergeTables& tables, const std::string& workingCopyPath, const std::string& masterPath,
                        const MergedFile* file = nullptr,
                        const std::function<bool(const StepResult&)>& rest = {});

// What became of a step's taking out (TakeOutStep).
struct TakenOut {
  enum class Kind { Yes, No, NotKnown };
  Kind kind = Kind::No;
  std::string failure;  // No, NotKnown: the error, "Error <number>: <description>"
};

// Takes out of the master at `masterPath` what the saved step `step` wrote to it (its
// added rows, by their row ids, and its record of the file, where it still holds what the
// step noted), in one transaction of its own: Yes where that is saved, No where the
// master is left holding the step (the failure says why), NotKnown where the saving
// reported an error and whether it is in the master is not known.
TakenOut TakeOutStep(const std::string& masterPath, const StepResult& step);

// What keeps the step of `tables` from reading the stand-alone file at `path` (the chosen
// file, read where it lies, only read), as the end of a sentence naming the file ("holds a
// table Qarn2027 that the merge cannot read (...)"): a view or a table without row ids in
// the place of one of its tables (masters::TablesNoJobReads, of the step's tables alone),
// or one of its tables whose rows cannot be read as the step reads them: every row of the
// columns it carries into the master at `masterPath` (every column, where the master cannot
// be read), in the order it carries them, the file attached to the master's connection as
// the step attaches its working copy, so that the same definitions (functions, collations,
// types) meet the same engine. A table the file lacks is left to the step. Nothing when
// the step reads it all. A file that cannot be opened raises the layer's error.
std::optional<std::string> WhatStepCannotRead(const MergeTables& tables, const std::string& path,
                                              const std::string& masterPath);

// About how many rows each of the steps `steps` works from their one working copy, read
// in one open of it, as the data layer counts them (dao::RowsWorked), for their progress:
// the rows of the step's tables (a table the file lacks holds none), each written once,
// which is about what the clients' numbers and the lock fields add besides. 0 for each
// when the working copy cannot be read: the steps themselves say why.
std::vector<std::uint64_t> RowsToMerge(const std::vector<const MergeTables*>& steps, const std::string& workingCopyPath);

}  // namespace merge
