#include "common/job_record.h"

#include <cstring>
#include <algorithm>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>

#include "common/file_copy.h"
#include "common/message_path.h"
#include "common/path_files.h"
#include "common/settings.h"
#include "dao/small_files.h"

namespace common {

namespace {

namespace fs = std::filesystem;

constexpr const char* kFirstLine = "SysAdmin job record";
// What a record says of a job that ended, where the record could not be removed: the next
// start removes it and says nothing.
constexpr const char* kEndedText = "SysAdmin job record\nended\n";

// What the next start says of a job of each kind: what the job is, what it had done in a
// database (saved, not known, not saved), and what to do about the databases it had not
// done.
struct JobTexts {
  RecordedJob job;
  const char* key;
  const char* what;
  const char* saved;
  const char* notKnown;
  const char* notSaved;
  const char* again;
};

constexpr JobTexts kJobs[] = {
    {RecordedJob::ClearAllUsers, "clear-all", "the clearing of all logged-on users", "cleared",
     "not known whether it was cleared", "not cleared",
     "Run \"Clear All Logged on Users\" again to clear the databases not cleared."},
    {RecordedJob::ClearUser, "clear-user", "the clearing of a logged-on user", "cleared",
     "not known whether it was cleared", "not cleared",
     "Clear the user again on the page \"Restoring after Network Failure\" for the databases not cleared."},
    {RecordedJob::Import, "import", "an import of last year's databases", "the import was saved in it",
     "not known whether the import was saved in it", "nothing of the import was saved in it; it is as it was before",
     "Where it is not known, look in the master whether the clients imported are there before importing again; "
     "where nothing was saved, run the import again."},
    {RecordedJob::Merge, "merge", "the merge of a stand-alone installation", "merged",
     "not known whether it was merged", "not merged; it is as it was before",
     "Run the merge again: a master that holds the installation says it was merged before, and the others are "
     "merged."},
    {RecordedJob::Backup, "backup", "the backup of the databases into", "", "", "",
     "Run \"BackUp Databases\" again to make the backup."},
    {RecordedJob::Restore, "restore", "the restore of the databases from", "", "", "",
     "Nothing had been restored: the databases are as they were. Run \"Restore Databases\" again to restore them."},
};

constexpr std::pair<InstalledDb, const char*> kDbKeys[] = {
    {InstalledDb::System, "system"}, {InstalledDb::Personal, "personal"}, {InstalledDb::Trust, "trust"},
    {InstalledDb::Company, "company"}};

const JobTexts& textsOf(RecordedJob job) {
  for (const JobTexts& t : kJobs)
    if (t.job == job) return t;
  return kJobs[0];
}

const char* keyOf(InstalledDb db) {
  for (const auto& [d, key] : kDbKeys)
    if (d == db) return key;
  return "";
}

const std::string& pathOf(const MasterPaths& paths, InstalledDb db) {
  switch (db) {
    case InstalledDb::System: return paths.system;
    case InstalledDb::Personal: return paths.personal;
    case InstalledDb::Trust: return paths.trust;
    case InstalledDb::Company: return paths.company;
  }
  return paths.system;
}

// As JobRecord::Stage: "taking-out" is a commit that takes the job's work out again.
constexpr const char* kStageWords[] = {"not-saved", "saving", "saved", "taking-out"};
constexpr int kStages = static_cast<int>(std::size(kStageWords));

// Whether the record is gone (or was none of this program's). A removal that fails is
// tried once more.
bool removeRecord(const std::string& file) {
  if (!dao::isOwnPlainFile(file)) return true;
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::error_code ec;
    const bool removed = fs::remove(file, ec);
    if (removed) dao::syncFolder(fs::path(file).parent_path().string());
    if (!ec) return true;
  }
  return false;
}

// What a record says: the job, and each database with what the job had reached in it.
struct Told {
  const JobTexts* job = nullptr;
  std::string place;                                   // of a job that names one
  std::vector<std::pair<InstalledDb, int>> databases;  // the stage, as kStageWords
};

constexpr const char* kPlaceWord = "place ";

bool namesPlace(RecordedJob job) { return job == RecordedJob::Backup || job == RecordedJob::Restore; }

// The record's text read as outside input: its first line, a known job, and one line for
// each database of the installation, named once, with a known stage. Nothing for any
// other text.
std::optional<Told> parse(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  while (from < text.size()) {
    const std::size_t end = text.find('\n', from);
    lines.push_back(text.substr(from, end == std::string::npos ? std::string::npos : end - from));
    if (end == std::string::npos) break;
    from = end + 1;
  }
  if (lines.size() < 2 || lines[0] != kFirstLine) return std::nullopt;
  Told told;
  for (const JobTexts& t : kJobs)
    if (lines[1] == std::string("job ") + t.key) told.job = &t;
  if (!told.job) return std::nullopt;
  std::size_t first = 2;
  if (namesPlace(told.job->job)) {
    if (lines.size() < 3 || lines[2].rfind(kPlaceWord, 0) != 0 || lines[2].size() == std::strlen(kPlaceWord))
      return std::nullopt;
    told.place = lines[2].substr(std::strlen(kPlaceWord));
    first = 3;
  }
  for (std::size_t i = first; i < lines.size(); ++i) {
    std::optional<std::pair<InstalledDb, int>> line;
    for (const auto& [db, key] : kDbKeys)
      for (int stage = 0; stage < kStages; ++stage)
        if (lines[i] == std::string(key) + " " + kStageWords[stage]) line.emplace(db, stage);
    if (!line) return std::nullopt;
    for (const auto& named : told.databases)
      if (named.first == line->first) return std::nullopt;
    told.databases.push_back(*line);
  }
  return told;
}

bool sameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  return a == b || fs::equivalent(a, b, ec);
}

// The databases a TakingOut names, each once for each that lives.
std::mutex takingOutGuard;
std::vector<std::string>& takingOutPaths() {
  static std::vector<std::string> paths;
  return paths;
}

bool takingOut(const std::string& path) {
  const std::lock_guard lock(takingOutGuard);
  return std::any_of(takingOutPaths().begin(), takingOutPaths().end(),
                     [&path](const std::string& p) { return sameFile(path, p); });
}


}  // namespace

JobRecord::JobRecord(const SysAdminForm& form, RecordedJob job, std::vector<InstalledDb> writes, std::string place)
    : host_(form.host),
      file_(form.inProgramFolder(kJobRecordFile)),
      job_(job),
      place_(place.find('\n') == std::string::npos ? std::move(place) : std::string()),
      writes_(std::move(writes)),
      stages_(writes_.size(), Stage::NotSaved),
      watch_([this](const std::string& path, dao::CommitStage stage) { committed(path, stage); }) {
  for (InstalledDb db : writes_) paths_.push_back(pathOf(form.paths, db));
  host_.runWork([this] { write(); });
}

JobRecord::~JobRecord() { end(); }

// A record that cannot be removed is replaced by one that says the job ended, so that the
// next start does not tell an ended job as one the program's end cut short.
void JobRecord::end() {
  if (file_.empty()) return;
  host_.runWork([this] {
    if (!removeRecord(file_)) WriteFileWhole(file_, kEndedText);
  });
  file_.clear();
}

void JobRecord::committed(const std::string& path, dao::CommitStage stage) {
  if (file_.empty()) return;
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    if (!sameFile(path, paths_[i])) continue;
    // A commit that takes the job's work out leaves it saved where it is not committed.
    const bool out = takingOut(paths_[i]);
    stages_[i] = stage == dao::CommitStage::Committing  ? (out ? Stage::TakingOut : Stage::Saving)
                 : stage == dao::CommitStage::Committed ? (out ? Stage::NotSaved : Stage::Saved)
                                                        : (out ? Stage::Saved : Stage::NotSaved);
    write();
    return;
  }
}

void JobRecord::write() const {
  if (file_.empty()) return;
  // A job that names its place writes no record without one (a path with a line break).
  if (namesPlace(job_) && place_.empty()) return;
  std::string text = std::string(kFirstLine) + "\n" + "job " + textsOf(job_).key + "\n";
  if (namesPlace(job_)) text += kPlaceWord + place_ + "\n";
  for (std::size_t i = 0; i < writes_.size(); ++i)
    text += std::string(keyOf(writes_[i])) + " " + kStageWords[static_cast<int>(stages_[i])] + "\n";
  WriteFileWhole(file_, text);
  if (detail::jobRecordWrittenForTesting()) detail::jobRecordWrittenForTesting()();
}

void TellStoppedJob(SysAdminForm& form, const StoppedPlaceTidy& tidy) {
  const std::string file = form.inProgramFolder(kJobRecordFile);
  // What a write of the record stopped part-way left beside it goes first.
  tidyPathFileLeftovers(file);
  if (!dao::isOwnPlainFile(file)) return;
  const dao::SmallFile read = dao::readRecordFile(file);
  if (read.state != dao::SmallFile::State::Read) return;
  if (read.text == kEndedText) {
    removeRecord(file);
    return;
  }
  const std::optional<Told> told = parse(read.text);
  std::string text;
  if (!told) {
    text = "The program ended while a job ran, and its record " + PathForMessage(file) +
           " cannot be read: what the job had done is not known.\r\nLook at the page of the job before running it "
           "again.";
  } else if (namesPlace(told->job->job)) {
    text = "The program ended before " + std::string(told->job->what) + " " +
           PathForMessage(fs::path(told->place).parent_path().string()) + " had ended.";
    if (tidy)
      for (const std::string& line : tidy(told->job->job, told->place)) text += "\r\n" + line;
    text += std::string("\r\n") + told->job->again;
  } else {
    text = "The program ended before " + std::string(told->job->what) + " had ended.";
    bool left = false;
    for (auto [db, stage] : told->databases) {
      // A commit cut before its end left the database as it was before it: not saved, or,
      // where it took the job's work out, saved.
      if (stage == 1 && dao::commitCutBeforeItsEnd(pathOf(form.paths, db), passwordConnect())) stage = 0;
      if (stage == 3) stage = dao::commitCutBeforeItsEnd(pathOf(form.paths, db), passwordConnect()) ? 2 : 1;
      text += "\r\n" + PathForMessage(pathOf(form.paths, db)) + ": " +
              (stage == 2 ? told->job->saved : stage == 1 ? told->job->notKnown : told->job->notSaved) + ".";
      left = left || stage != 2;
    }
    text += left ? std::string("\r\n") + told->job->again : std::string("\r\nNothing of it is left to do.");
  }
  form.host.msgBox(text, ui::vbExclamation, "Job stopped");
  removeRecord(file);
}

TakingOut::TakingOut(std::string path) : path_(std::move(path)) {
  const std::lock_guard lock(takingOutGuard);
  takingOutPaths().push_back(path_);
}

TakingOut::~TakingOut() {
  const std::lock_guard lock(takingOutGuard);
  std::vector<std::string>& paths = takingOutPaths();
  if (const auto at = std::find(paths.begin(), paths.end(), path_); at != paths.end()) paths.erase(at);
}

namespace detail {

std::function<void()>& jobRecordWrittenForTesting() {
  static std::function<void()> hook;
  return hook;
}

}  // namespace detail

}  // namespace common
