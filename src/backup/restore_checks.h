// What the restore makes sure of before it copies anything: that every file of the
// chosen backup is there and is a database of its kind, and that no user has one of the
// databases it replaces open.
#pragma once

#include <string>
#include <vector>

#include "backup/backup_set.h"
#include "dao/dao.h"

namespace backup {

// One line for each source that is missing or is not a database of its kind, of this
// year and of the shape this program gives it (each line names the file and what is
// wrong): the kind's marker table; no trigger or view, which this program never makes;
// the tables whose names carry the year; every table and field of the builder's
// definitions of the kind, with its type (and a text field's size); and, for the personal
// master and the system database, a version row of 1 or more. None when the restore may
// go on. `connect` opens the system database.
std::vector<std::string> CheckRestoreSources(const std::vector<SetCopy>& copies, const std::string& connect);

// Exclusive opens, through the data layer, of the restore's targets, kept until the
// object goes so that nobody opens one of them while it is replaced. A target that is not
// there, or that cannot be opened as a database at all, needs no hold: nobody can be
// working in it.
class TargetHolds {
 public:
  TargetHolds(const std::vector<SetCopy>& copies, const std::string& connect);
  ~TargetHolds();
  TargetHolds(const TargetHolds&) = delete;
  TargetHolds& operator=(const TargetHolds&) = delete;

  // The names of the targets another user has open; none when every hold was taken.
  const std::vector<std::string>& heldElsewhere() const { return heldElsewhere_; }

  void release();

 private:
  std::vector<dao::Database> holds_;
  std::vector<std::string> heldElsewhere_;
};

}  // namespace backup
