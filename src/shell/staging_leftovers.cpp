// What runs that ended early left of the import staging databases in the program folder
// (scratch files the imports make again): a hot journal is played back, a file whose damage
// the layer noted is read whole, and one found damaged goes with its side files, so that
// the next import makes it again. Only names the program writes, and only plain files of
// the running account, are ever removed.
#include "shell/startup_internal.h"

#include <unistd.h>

#include "dao/own_names.h"

namespace shell::startup {

namespace {

void removeOwn(const std::string& path) {
  if (dao::isOwnPlainFile(path)) ::unlink(path.c_str());
}

}  // namespace

void healStagingFiles(const common::SysAdminForm& form) {
  for (const std::string* staging : {&form.paths.personalStaging, &form.paths.trustStaging, &form.paths.companyStaging}) {
    const std::string& path = *staging;
    if (path.empty()) continue;
    std::error_code ec;
    const bool journal = fs::exists(fs::symlink_status(path + "-journal", ec));
    if (!journal && !dao::damageNoted(path)) continue;
    if (!fs::exists(fs::symlink_status(path, ec))) {
      // Side files of a staging file that is gone concern nothing.
      removeOwn(path + "-journal");
      dao::removeDamageNote(path);
      continue;
    }
    // Another account's file, or something else under the name, is left to what opens it.
    if (!dao::isOwnPlainFile(path)) continue;
    // Opened as the imports open it: the open plays back a hot journal, and the check reads
    // the whole file where damage was noted (a sound file loses its note). One in use by
    // another run is left as it is.
    const int error = attempt([&] {
      dao::Database db = openMaster(path);
      db.tableNames();  // the first read plays back a hot journal
      db.checkForDamage();
      db.close();
    });
    ws().close();
    if (error != dao::err::NotADatabase && error != dao::err::CannotRepair) continue;
    for (const char* suffix : {"-journal", ""}) removeOwn(path + suffix);
    dao::removeDamageNote(path);
  }
}

}  // namespace shell::startup
