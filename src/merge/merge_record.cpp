/*
 * Keeps a master's merge record as properties named by a fixed prefix plus a file digest, each
 * valued "<when>\t<from>" with an optional "\t<clients>". RecordedMergeOf and RecordedMergeValue
 * convert that text, RecordedMerges lists each entry once, and LostMergeRecordText reopens masters
 * by path through recordedIn.
 */
#include "merge/merge_record.h"

#include <algorithm>
#include <charconv>

#include "common/message_path.h"
#include "dao/ascii.h"
#include "masters/opens.h"

namespace merge {

namespace {

constexpr const char* kPropertyPrefix = "Merged stand-alone file ";

// The files the record of the master at `path` names; nothing where it cannot be read.
std::vector<RecordedMerge> recordedIn(const std::string& path) {
  // Any dao::Error gives an empty list, so an unreadable master reads as one that names no merges;
  // other exceptions pass through.
  try {
    dao::Database db = masters::openMaster(path);
    std::vector<RecordedMerge> found = RecordedMerges(db);
    db.close();
    return found;
  } catch (const dao::Error&) {
    return {};
  }
}

// Each line starts with a line break and three spaces; an empty `into` leaves out the " into ..."
// part.
std::string mergeLine(const RecordedMerge& m, const std::string& into) {
  return "\r\n   " + (m.from.empty() ? std::string("a stand-alone file") : common::PathForMessage(m.from)) + ", merged" +
         (into.empty() ? "" : " into " + common::PathForMessage(into)) + " " + MergedOnText(m.when);
}

}  // namespace

// A file noted under each of its digests gives several properties with one value.
std::string MergedFileProperty(const std::string& digest) { return kPropertyPrefix + digest; }

RecordedMerge RecordedMergeOf(const std::string& value) {
  RecordedMerge m;
  // Example: "2026-12-15 09:41\tC:/a.mdb\t12" gives when "2026-12-15 09:41", from "C:/a.mdb",
  // clients 12; "x" gives when "x", empty from, clients -1.
  const std::size_t tab = value.find('\t');
  m.when = value.substr(0, tab);
  if (tab != std::string::npos) {
    m.from = value.substr(tab + 1);
    // The clients follow the place after a second tab, in records that keep them (a
    // place never holds a tab: the file dialog gives none).
    if (const std::size_t last = m.from.rfind('\t'); last != std::string::npos) {
      const std::string count = m.from.substr(last + 1);
      std::int64_t n = 0;
      const auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), n);
      // The text after the last tab counts only when all of it parses as an integer; otherwise
      // `from` keeps it and clients stays -1.
      if (ec == std::errc() && end == count.data() + count.size() && !count.empty()) {
        m.clients = n;
        m.from.erase(last);
      }
    }
  }
  if (m.when.empty()) m.when = "an earlier run";
  return m;
}

std::string RecordedMergeValue(const RecordedMerge& merge) {
  // An entry with clients -1 is written back in the two-field form.
  return merge.when + "\t" + merge.from + (merge.clients >= 0 ? "\t" + std::to_string(merge.clients) : "");
}

std::optional<RecordedMerge> EarlierMergeFrom(const dao::Database& master, const std::string& from) {
  std::optional<RecordedMerge> latest;
  // Times compare as strings, which orders "YYYY-MM-DD HH:MM" values by time; an empty `from`
  // matches nothing.
  for (const RecordedMerge& m : RecordedMerges(master))
    if (!from.empty() && m.from == from && (!latest || m.when > latest->when)) latest = m;
  return latest;
}

std::string MergedOnText(const std::string& when) {
  std::string text = when;
  // Only a 16-character time gets " at "; "an earlier run" becomes "on an earlier run".
  if (const std::size_t blank = text.find(' '); blank != std::string::npos && text.size() == 16) text.replace(blank, 1, " at ");
  return "on " + text;
}

std::vector<RecordedMerge> RecordedMerges(const dao::Database& master) {
  std::vector<RecordedMerge> found;
  std::vector<std::string> values;
  // A merge is noted under each digest of its file, with the same time and source: named once.
  for (const auto& [name, value] : master.properties())
    if (dao::ascii::istartsWith(name, kPropertyPrefix) && std::find(values.begin(), values.end(), value) == values.end()) {
      values.push_back(value);
      found.push_back(RecordedMergeOf(value));
    }
  return found;
}

std::string LostMergeRecordText(const std::string& master, const common::MasterPaths& paths) {
  const std::vector<RecordedMerge> still = recordedIn(master);
  std::string text;
  if (still.empty()) {
    text = "The record of the stand-alone installations merged into this master database was lost; which ones it "
           "named could not be read.";
  } else {
    text = "Part of the record of the stand-alone installations merged into this master database was lost. What "
           "could be read of it names these:";
    for (const RecordedMerge& m : still) text += mergeLine(m, "");
  }
  std::string elsewhere;
  for (const std::string* other : {&paths.personal, &paths.trust, &paths.company}) {
    // Skips unset paths and the damaged master itself, compared as plain strings.
    if (other->empty() || *other == master) continue;
    for (const RecordedMerge& m : recordedIn(*other)) elsewhere += mergeLine(m, *other);
  }
  if (!elsewhere.empty())
    text += "\r\nThe other master databases record these stand-alone installations as merged; each was merged into "
            "this one too where its step completed:" + elsewhere;
  return text + "\r\nA stand-alone installation merged into this master database before that the record no longer "
                "names is not known to have been merged: merging it again adds its clients to it a second time. "
                "Before merging one, look in this master database whether its clients are there already.";
}

}  // namespace merge
