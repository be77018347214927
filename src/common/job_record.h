// The record of the job that runs, in the program folder: so that a job the process's end
// cut short (a kill, a signal, a power cut) is told at the next start, with what it had
// done in each database of the installation and what it had not.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/sys_admin_form.h"
#include "dao/dao.h"

namespace common {

// The record's name in the program folder.
inline constexpr const char* kJobRecordFile = "SysAdminJob.rec";

// The jobs that keep a record: each writes some of the installation's databases, each in
// transactions of its own.
// The backup and the restore write no database through commits: each names the place it
// works in (the backup's chosen target, the restore's chosen source), and the restore's
// record goes when its swap begins (the swap's own record tells a cut from then on).
enum class RecordedJob { ClearAllUsers, ClearUser, Import, Merge, Backup, Restore };

// The installation's databases, as the record names them.
enum class InstalledDb { System, Personal, Trust, Company };

// Kept while a job runs: written when it begins (the job, and each database it writes, in
// the order it writes them), written again at each commit of one of them (the layer's
// dao::CommitWatch: being saved, saved, not saved; a commit that takes out again what the
// job saved, while a TakingOut of its database lives: being taken out, then not saved, or
// still saved where it was not committed), and removed when the job ends, however it
// ends. Each write is whole (WriteFileWhole): a kill part-way leaves the record before
// it. A record that cannot be written keeps no job from running. Its writes and its
// removal are work of the job (the form's host runs them on its worker, ui::Host::runWork),
// as the commits that write it again are: the window's thread touches no file of it.
class JobRecord {
 public:
  JobRecord(const SysAdminForm& form, RecordedJob job, std::vector<InstalledDb> writes, std::string place = {});
  ~JobRecord();
  // Removes the record now (the destructor then does nothing).
  void end();
  JobRecord(const JobRecord&) = delete;
  JobRecord& operator=(const JobRecord&) = delete;

 private:
  enum class Stage { NotSaved, Saving, Saved, TakingOut };
  void committed(const std::string& path, dao::CommitStage stage);
  void write() const;

  ui::Host& host_;
  std::string file_;
  RecordedJob job_;
  std::string place_;
  std::vector<InstalledDb> writes_;
  std::vector<std::string> paths_;
  std::vector<Stage> stages_;
  dao::CommitWatch watch_;
};

// While it lives, the commits of the database at `path` take out again what the running
// job had saved in it (a merge's step saved before the saving of another step failed): the
// job's record tells each as such, so that a job cut short while it took its work out, or
// after, is told as it left the database.
class TakingOut {
 public:
  explicit TakingOut(std::string path);
  ~TakingOut();
  TakingOut(const TakingOut&) = delete;
  TakingOut& operator=(const TakingOut&) = delete;

 private:
  std::string path_;
};

// At the start, once the paths are known: a record a job left says that the program ended
// before the job had ended, names each database it had saved its work in, each where that
// is not known and each where it had not, and what to do; then it goes. A database whose
// commit was cut while it was saved is told from what its files show: its rollback journal
// still beside it means the commit had not happened, and the journal is played back then
// (the database is as it was: not saved); otherwise it is not known. One whose taking out
// again was cut is told the other way round: a journal played back leaves it saved. Only a
// plain file of the running account is read (dao::readRecordFile) and removed.
// For a job that names a place (the backup, the restore): `tidy` puts right what the job
// left there and gives the lines that say what it did, told after the first line.
using StoppedPlaceTidy = std::function<std::vector<std::string>(RecordedJob job, const std::string& place)>;
void TellStoppedJob(SysAdminForm& form, const StoppedPlaceTidy& tidy = {});

namespace detail {
// Run after each write of a record: lets a test stop the process at each point a job
// reaches.
std::function<void()>& jobRecordWrittenForTesting();
}  // namespace detail

}  // namespace common
