// The backup set: the four network database files, and where each of them is copied
// from and to by the backup and by the restore.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "common/master_paths.h"
#include "masters/database_check.h"

namespace backup {

// One file of the set: its name in the master folder and in a backup folder, and its kind
// (DatabaseKind::System: the password-protected system database).
struct NetworkFile {
  const char* name;
  masters::DatabaseKind kind;
};

// The four files, in the order of copying; the personal master first.
inline constexpr std::array<NetworkFile, 4> kBackupSet = {{
    {"Qarn2027Lan.Mdb", masters::DatabaseKind::Personal},
    {"QarnTrust2027Lan.Mdb", masters::DatabaseKind::Trust},
    {"QarnCompany2027Lan.Mdb", masters::DatabaseKind::Company},
    {"SysAdmin2027.Mdb", masters::DatabaseKind::System},
}};

// One copy of the set: which file, from where, to where.
struct SetCopy {
  const NetworkFile* file = nullptr;
  std::string source;
  std::string target;
};

// The folder of a file's path, with blanks at both ends of the path left out: everything
// before its last "/" ("." for a bare name, "/" for a file in the root).
std::string FolderOf(const std::string& path);

// The file of that name in the folder, matched without regard to letter case (one file is
// spelled in several ways): the one spelled so when it is there, else the one file that
// matches, else the name as given.
std::string FileIn(const std::string& folder, const std::string& name);

// The four databases in use: the files the path files name (`inUse`), each spelt as they
// spell it, in the order of the set.
std::vector<std::string> FilesInUse(const common::MasterPaths& inUse);

// The backup: the four databases in use, the personal master to the chosen file and the
// other three into the chosen file's folder, under their own names.
std::vector<SetCopy> BackupCopies(const common::MasterPaths& inUse, const std::string& chosenFile);

// The restore: the chosen file onto the personal master in use, and the other three from
// the chosen file's folder onto the other three databases in use.
std::vector<SetCopy> RestoreCopies(const std::string& chosenFile, const common::MasterPaths& inUse);

// The first of the four databases in use that does not lie in the personal master's
// folder: the set is written as one only within one folder.
std::optional<std::string> NotBesidePersonal(const std::vector<SetCopy>& copies, bool inUseAreTargets);

// For each file named, the files of its folder whose names differ from its name only in
// letter case (a hand copy's spelling beside it), by path; none when there are none. They
// are other files, which no backup or restore reads or writes.
std::vector<std::string> OtherSpellings(const std::vector<std::string>& files);

// The name of the first file of the set whose target is the source of a copy of the set
// (a backup into the master folder itself, a restore from it): such a copy would write a
// database over itself or over another of the four.
std::optional<std::string> TargetAmongSources(const std::vector<SetCopy>& copies);

// The name of a file of the set whose target is also the target of an earlier file of
// the set (a backup saved under the name of the trust master, say): one of the two
// copies would replace the other. Names in one folder are compared without regard to
// letter case, as a stick or share may hold them.
std::optional<std::string> TargetTwice(const std::vector<SetCopy>& copies);

}  // namespace backup
