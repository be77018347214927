#include "backup/restore_checks.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <optional>

#include "builder/builder.h"
#include "builder/schema.h"
#include "common/file_copy.h"
#include "common/names.h"

namespace backup {

namespace {

dao::Workspace& ws() { return dao::Workspace::defaultWorkspace(); }

namespace names = common::names;

// The builder's definitions of the file's kind: every table and field a file of the kind
// holds, with its type.
const std::vector<builder::SchemaCall>& schemaOf(const NetworkFile& file) {
  static const std::vector<builder::SchemaCall> personal = [] {
    auto calls = builder::schemas::personalMaster();
    const auto& more = builder::schemas::personalMasterExtended();
    calls.insert(calls.end(), more.begin(), more.end());
    return calls;
  }();
  if (&file == &kBackupSet[0]) return personal;
  if (&file == &kBackupSet[1]) return builder::schemas::trustMaster();
  if (&file == &kBackupSet[2]) return builder::schemas::companyMaster();
  return builder::schemas::systemDb();
}

// The kinds that keep their version in the first row of a settings table: the personal
// master and the system database.
bool hasVersionRow(const NetworkFile& file) { return &file == &kBackupSet[0] || file.system; }

std::string declaredType(const dao::FieldDef& f) {
  switch (f.type) {
    case dao::Type::Boolean: return "BOOLEAN";
    case dao::Type::Integer: return "SHORT";
    case dao::Type::Long: return "LONG";
    case dao::Type::Double: return "DOUBLE";
    case dao::Type::Date: return "DATETIME";
    case dao::Type::Text: return "TEXT(" + std::to_string(f.size) + ")";
    case dao::Type::Memo: return "MEMO";
  }
  return "?";
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
  return text;
}

// What is wrong with an open file of the set, as the end of its line; nothing when it is
// a database of its kind, of this year and of the shape this program gives it.
std::optional<std::string> wrongWith(dao::Database& db, const NetworkFile& file) {
  const std::string kind = file.kind;

  // Code the file would run: this program makes no trigger and no view.
  {
    dao::Recordset rs = db.openRecordset(
        "SELECT type, name FROM sqlite_master WHERE type IN ('trigger', 'view') ORDER BY type, name",
        dao::RecordsetType::Snapshot);
    if (!rs.eof())
      return "holds a " + rs.field(0).toString() + " (" + rs.field(1).toString() +
             ") that this program does not make; such a file is not restored";
  }

  const auto& schema = schemaOf(file);
  const std::string thisYear = std::to_string(names::ThisYear), lastYear = std::to_string(names::LastYear);
  std::vector<std::string> tables;
  for (const builder::SchemaCall& call : schema)
    if (call.kind == builder::SchemaCall::Table &&
        std::none_of(tables.begin(), tables.end(), [&](const std::string& t) { return builder::sameName(t, call.name); }))
      tables.push_back(call.name);

  // The tables whose names carry the year tell the year of the file.
  for (const std::string& table : tables) {
    if (table.find(thisYear) == std::string::npos || db.hasTable(table)) continue;
    if (db.hasTable(replaced(table, thisYear, lastYear)))
      return "a " + kind + " of " + lastYear + ", not of " + thisYear;
    return "not a " + kind + " of Qarnel 2027: it has no table " + table;
  }
  if (!db.hasTable(file.markerTable)) return "not a " + kind + " of Qarnel 2027";

  for (const std::string& table : tables) {
    if (!db.hasTable(table)) return "not of the shape of a " + kind + ": it has no table " + table;
    const dao::TableDef has = db.tableDef(table);
    const std::optional<dao::TableDef> wanted = builder::SchemaTableDef(schema, table);
    for (const dao::FieldDef& w : wanted->fields) {
      const dao::FieldDef* f = has.field(w.name);
      if (!f) return "not of the shape of a " + kind + ": the table " + table + " has no field " + w.name;
      if (f->type != w.type || (w.type == dao::Type::Text && f->size != w.size))
        return "not of the shape of a " + kind + ": the field " + table + "." + w.name + " is " + declaredType(*f) +
               " where it should be " + declaredType(w);
    }
  }

  if (hasVersionRow(file)) {
    dao::Recordset rs = db.openRecordset("DefInvOpt", dao::RecordsetType::Table);
    if (rs.eof()) return "its settings table DefInvOpt has no version row";
    const dao::Value version = rs.field("UpDateDB");
    if (!version.isNumeric() || version.toDouble() < 1)
      return "its version (UpDateDB of DefInvOpt) is " + (version.isNull() ? std::string("empty") : version.toString()) +
             ": the database was never brought up to date";
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> CheckRestoreSources(const std::vector<SetCopy>& copies, const std::string& connect) {
  std::vector<std::string> problems;
  for (const SetCopy& c : copies) {
    const std::string name = c.file->name;
    struct stat sb;
    if (::stat(c.source.c_str(), &sb) != 0) {
      int e = errno;
      problems.push_back(common::FailureLine(
          name, common::FileResult::failure(common::ErrorNumberForFile(e, c.source), std::strerror(e))));
      continue;
    }
    try {
      dao::Database db = ws().openDatabase(c.source, {dao::OpenMode::Source, connect});
      const std::optional<std::string> wrong = wrongWith(db, *c.file);
      db.close();
      if (wrong) problems.push_back(name + ": " + *wrong);
    } catch (const dao::Error& e) {
      problems.push_back(common::FailureLine(
          name, common::FileResult::failure(common::FileNumberOfLayerError(e.number()), e.description())));
    }
  }
  return problems;
}

TargetHolds::TargetHolds(const std::vector<SetCopy>& copies, const std::string& connect) {
  for (const SetCopy& c : copies) {
    struct stat sb;
    if (::stat(c.target.c_str(), &sb) != 0) continue;
    try {
      holds_.push_back(ws().openDatabase(c.target, {dao::OpenMode::Exclusive, connect}));
    } catch (const dao::Error& e) {
      if (e.number() == dao::err::FileInUse || e.number() == dao::err::AlreadyExclusive)
        heldElsewhere_.push_back(c.file->name);
    }
  }
}

TargetHolds::~TargetHolds() { release(); }

void TargetHolds::release() {
  for (dao::Database& db : holds_) db.close();
  holds_.clear();
}

}  // namespace backup
