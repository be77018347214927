#include "masters/file_kind.h"

#include <vector>

#include "common/names.h"
#include "common/settings.h"
#include "dao/dao.h"

namespace masters {

namespace {

namespace names = common::names;

struct KindByTables {
  FileKind kind;
  std::vector<const char*> tables;  // every one of them is there
  std::string name;
};

// In the order they are tried: the stand-alone database holds the personal master's tables
// and the trust master's, a master holds every table of its staging database.
const std::vector<KindByTables>& kinds() {
  static const std::vector<KindByTables> list = {
      {FileKind::System, {"UserNames"}, std::string("a system database (") + names::SystemFile + ")"},
      {FileKind::StandAlone, {names::PersonalMainTable, names::TrustMainTable},
       std::string("a stand-alone installation's database (") + names::StandAlonePersonalFile + ")"},
      {FileKind::Personal, {names::PersonalMainTable},
       std::string("a personal master database (") + names::PersonalMasterFile + ")"},
      {FileKind::LastYearPersonal, {names::PrevPersonalMainTable},
       std::string("last year's personal master database (") + names::PrevPersonalFile + ")"},
      {FileKind::PersonalStaging, {names::PersonalContTable},
       std::string("the personal import's staging database (") + names::PersonalStagingFile + ")"},
      {FileKind::Trust, {names::TrustMainTable}, "a trust master database"},
      {FileKind::TrustStaging, {"TandBenDetails"},
       std::string("the trust import's staging database (") + names::TrustStagingFile + ")"},
      {FileKind::Company, {names::CompanyMainTable, "Adjustments"}, "a company master database"},
      {FileKind::CompanyStaging, {names::CompanyMainTable},
       std::string("the company import's staging database (") + names::CompanyStagingFile + ")"},
  };
  return list;
}

}  // namespace

std::optional<RecognisedFile> RecogniseFile(const std::string& path) {
  // A file without a password opens with any: one open tells the system database too.
  std::optional<dao::Database> db;
  std::optional<RecognisedFile> found;
  try {
    db = dao::Workspace::defaultWorkspace().openDatabase(path, {dao::OpenMode::Source, common::passwordConnect()});
    for (const KindByTables& k : kinds()) {
      bool all = true;
      for (const char* table : k.tables) all = all && db->hasTable(table);
      if (!all) continue;
      found = RecognisedFile{k.kind, k.name};
      break;
    }
  } catch (const dao::Error&) {
    // Not opened or not read: nothing is told of it.
  }
  if (db) db->close();
  return found;
}

std::optional<std::string> OtherKindNamed(const std::string& path, FileKind wanted) {
  const std::optional<RecognisedFile> file = RecogniseFile(path);
  if (!file || file->kind == wanted) return std::nullopt;
  return "it is " + file->name;
}

}  // namespace masters
