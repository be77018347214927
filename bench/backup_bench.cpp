// The backup of a 15,000-client installation (some 85 MB in four files) against cp of
// the same four files.
//
//   build/backup_bench [folder] [clients]
//
// Builds the four network databases in the folder (a new temporary folder by default),
// the personal master filled with the clients and child rows of each, then copies the
// four files with cp and with the backup's copy (consistent, checked, moved into place)
// several times each, alternately, and reports the best time of each. The check of the
// copies is reported on its own; the copying is the backup's time without it. The backup
// has its copies on the disk when it reports them made, so cp is also timed with a sync
// of its copies after it. The installation is large enough (tens of MB) that the ratio
// does not depend on the moment's other work on the machine. Whether the copying is within
// 1.2 x of cp with its sync (the target) is printed; the exit status is 0 when the runs
// went through, met or not, and 2 when the benchmark could not run. A folder given keeps the installation the copies were made of
// (its folder masters/, the four databases under the names the program expects); the
// copies are removed.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "backup/backup_set.h"
#include "backup/staged_copies.h"
#include "builder/builder.h"
#include "common/settings.h"
#include "common/file_copy.h"
#include "dao/dao.h"
#include "dao/page_cache.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A value for every field of a row: text filled to a good part of its size, numbers that
// differ from row to row.
dao::Value valueFor(const dao::FieldDef& f, long row) {
  switch (f.type) {
    case dao::Type::Boolean: return dao::Value::boolean(row % 2 == 0);
    case dao::Type::Integer: return dao::Value::integer(static_cast<int>(row % 300));
    case dao::Type::Long: return dao::Value::longValue(row * 7);
    case dao::Type::Double: return dao::Value::dbl(row * 1.25 + 0.5);
    case dao::Type::Date: return dao::Value::date(46082 + row % 365);
    case dao::Type::Memo: return dao::Value::text(std::string(120, char('a' + row % 26)));
    case dao::Type::Text: {
      int size = f.size > 0 ? f.size : 50;
      return dao::Value::text(std::string(static_cast<std::size_t>(std::min(size, 12 + static_cast<int>(row % 17))),
                                          char('A' + row % 26)));
    }
  }
  return {};
}

// Fills `count` rows of a table, the client-number field numbered from `first`.
struct TableFill {
  std::string sql;
  std::vector<dao::FieldDef> fields;
};

TableFill fillFor(dao::Database& db, const std::string& table) {
  TableFill fill;
  fill.fields = db.tableDef(table).fields;
  std::string columns, marks;
  for (const dao::FieldDef& f : fill.fields) {
    columns += (columns.empty() ? "[" : ", [") + f.name + "]";
    marks += marks.empty() ? "?" : ", ?";
  }
  fill.sql = "INSERT INTO [" + table + "] (" + columns + ") VALUES (" + marks + ")";
  return fill;
}

void addRow(dao::Database& db, const TableFill& fill, const std::string& keyField, double key, long row) {
  std::vector<dao::Value> values;
  values.reserve(fill.fields.size());
  for (const dao::FieldDef& f : fill.fields)
    values.push_back(f.name == keyField ? dao::Value::dbl(key) : valueFor(f, row));
  db.execute(fill.sql, values);
}

// The main table and the child tables of a master (those with its client number, without
// the Temp twins).
void fillMaster(const std::string& path, const std::string& mainTable, const std::string& keyField, long clients,
                int childRowsEach) {
  dao::Database db = dao::Workspace::defaultWorkspace().openDatabase(path, dao::OpenMode::Exclusive);
  std::vector<TableFill> children;
  for (const std::string& t : db.tableNames()) {
    if (t == mainTable || t.rfind("Temp", 0) == 0) continue;
    if (db.tableDef(t).field(keyField)) children.push_back(fillFor(db, t));
  }
  TableFill main = fillFor(db, mainTable);
  db.beginTrans();
  long row = 0;
  for (long c = 1; c <= clients; ++c) {
    addRow(db, main, keyField, double(c), ++row);
    for (int k = 0; k < childRowsEach && !children.empty(); ++k)
      addRow(db, children[static_cast<std::size_t>(c * 3 + k) % children.size()], keyField, double(c), ++row);
  }
  db.commitTrans();
  db.close();
}

double megabytes(const std::vector<std::string>& files) {
  double total = 0;
  for (const std::string& f : files) total += static_cast<double>(fs::file_size(f));
  return total / 1e6;
}

std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace

int main(int argc, char** argv) {
  sqlite3_config(SQLITE_CONFIG_PCACHE2, dao::HugePageCacheMethods());  // as the program does
  std::string folder;
  if (argc > 1) {
    folder = argv[1];
    fs::create_directories(folder);
  } else {
    std::string pattern = (fs::temp_directory_path() / "backup-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return 2;
    folder = pattern;
  }
  const long clients = argc > 2 ? std::atol(argv[2]) : 15000;
  const std::string masters = folder + "/masters";
  fs::remove_all(masters);
  fs::create_directories(masters);
  const std::string personal = masters + "/Qarn2027Lan.mdb";
  const std::vector<std::string> files = {personal, masters + "/QarnTrust2027Lan.Mdb",
                                          masters + "/QarnCompany2027Lan.Mdb", masters + "/SysAdmin2027.mdb"};

  auto start = Clock::now();
  if (!builder::MakeNewSysDb(files[3]) || !builder::MakeNewDb({.personal = files[0], .trust = files[1], .company = files[2]})) {
    std::fprintf(stderr, "the databases could not be built in %s\n", masters.c_str());
    return 2;
  }
  dao::Workspace::defaultWorkspace().close();
  fillMaster(files[0], "Qarn2027", "DCLNO", clients, 6);
  fillMaster(files[1], "TRUSTDetails", "TDCLNO", clients / 10, 3);
  fillMaster(files[2], "CompanyDetails", "CDCLNO", clients / 10, 1);
  dao::Workspace::defaultWorkspace().close();
  std::printf("installation of %ld clients: %.1f MB in four files, built in %.1f s (%s)\n", clients, megabytes(files),
              since(start), masters.c_str());

  // cp as it is, and cp followed by a sync of the copies: the backup writes its copies to
  // the disk before it reports them made, which cp alone does not wait for.
  std::string copies, cpCommand = "cp";
  for (const std::string& f : files) {
    cpCommand += " " + quoted(f);
    copies += " " + quoted(folder + "/cp/" + fs::path(f).filename().string());
  }
  cpCommand += " " + quoted(folder + "/cp");
  const std::string syncCommand = "sync" + copies;

  constexpr int kRuns = 9;
  double bestCp = 1e9, bestCpSync = 1e9, bestCopy = 1e9, bestCheck = 1e9;
  for (int run = 0; run < kRuns; ++run) {
    fs::remove_all(folder + "/cp");
    fs::remove_all(folder + "/backup");
    fs::create_directories(folder + "/cp");
    fs::create_directories(folder + "/backup");
    ::sync();

    start = Clock::now();
    if (std::system(cpCommand.c_str()) != 0) return 2;
    bestCp = std::min(bestCp, since(start));
    if (std::system(syncCommand.c_str()) != 0) return 2;
    bestCpSync = std::min(bestCpSync, since(start));
    ::sync();

    common::DatabaseCopier copier(common::passwordConnect());
    start = Clock::now();
    backup::StagedCopies staged(backup::BackupCopies(common::MasterPaths::inFolder(masters), folder + "/backup/Qarn2027Lan.Mdb"), copier);
    const common::CopyPass pass = staged.copyAll();
    const common::CopyOutcome placed = staged.commit();
    const double total = since(start);
    if (!pass.complete() || !placed.result.ok()) {
      for (const std::string& line : pass.failureLines()) std::fprintf(stderr, "%s\n", line.c_str());
      return 2;
    }
    bestCopy = std::min(bestCopy, total - copier.totals().checkSeconds);
    bestCheck = std::min(bestCheck, copier.totals().checkSeconds);
  }

  std::printf("best of %d runs\n", kRuns);
  std::printf("cp of the four files:              %7.3f s\n", bestCp);
  std::printf("cp, then sync of the copies:       %7.3f s\n", bestCpSync);
  std::printf("backup copying, on disk (no check): %6.3f s  = %.2f x cp, %.2f x cp + sync (target 1.20 x)\n", bestCopy,
              bestCopy / bestCp, bestCopy / bestCpSync);
  std::printf("check of the four copies:          %7.3f s\n", bestCheck);
  const bool met = bestCopy <= 1.2 * bestCpSync;
  std::printf("target (backup copying within 1.20 x cp + sync): %s\n", met ? "met" : "NOT met");
  if (argc <= 1) {
    fs::remove_all(folder);
  } else {
    fs::remove_all(folder + "/cp");
    fs::remove_all(folder + "/backup");
    for (const std::string& f : files) fs::remove(f + ".ldb");
  }
  return 0;  // a missed target is told above; the runs themselves went through
}
