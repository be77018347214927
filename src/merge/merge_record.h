// The record each master keeps of the stand-alone files merged into it (one property of
// the master's for each file, dao::Database::property), and what the program says when a
// rebuilding of a damaged master lost part of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/master_paths.h"
#include "dao/dao.h"

namespace merge {

// The name of the master's property that notes a merged file, by the digest of what the
// file held: of its rows (dao::RowsDigestOf its working copy), or, as masters
// written before note it, of its bytes (common::FileDigest of its working copy).
std::string MergedFileProperty(const std::string& digest);

// A stand-alone file the record names as merged: when ("2026-12-15 09:41", local time;
// "an earlier run" where the record keeps no time), from where (as chosen; may be empty)
// and how many clients (-1 where the record, written before it kept them, does not say).
struct RecordedMerge {
  std::string when;
  std::string from;
  std::int64_t clients = -1;
};

// The record's entry of a merged file, from the property's value ("<when>\t<from>", and
// "\t<clients>" where they are kept).
RecordedMerge RecordedMergeOf(const std::string& value);
// The property's value of a merge.
std::string RecordedMergeValue(const RecordedMerge& merge);

// The latest merge the record of the open master names from the place `from` (as
// chosen); nothing where it names none.
std::optional<RecordedMerge> EarlierMergeFrom(const dao::Database& master, const std::string& from);

// When a file was merged, as a message says it: "on 2026-12-15 at 09:41".
std::string MergedOnText(const std::string& when);

// Every file the record of the open master names, in the order merged, each merge once
// (it is noted under each digest of its file).
std::vector<RecordedMerge> RecordedMerges(const dao::Database& master);

// What the start-up says of the master at `master` when its rebuilding lost rows of the
// record: that the record of merged stand-alone installations was lost (in whole, or in
// part where some of it could be read back from the damaged file), the installations it
// still names, those the other masters of `paths` record as merged, and that merging again
// an installation merged into it before adds its clients to it a second time.
std::string LostMergeRecordText(const std::string& master, const common::MasterPaths& paths);

}  // namespace merge
