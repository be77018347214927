#include "backup/restore_checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <cstring>
#include <algorithm>
#include <optional>
#include <utility>

#include "builder/builder.h"
#include "builder/schema.h"
#include "common/file_copy.h"
#include "common/names.h"
#include "dao/ascii.h"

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

// The fields a file built before the present layout keeps beside it in these tables,
// which the start-up's conversion empties but no step removes: the old description (a
// text) and the old amount.
struct OldLayoutField {
  const char* table;
  const char* name;
  dao::Type type;
};
constexpr OldLayoutField kOldLayoutFields[] = {
    {"PFCC", "Pension fund (current contributions)", dao::Type::Text},
    {"ProvFund4003", "Current Provident Fund contributions", dao::Type::Text},
    {"RACC", "Current R/A Fund contributions", dao::Type::Text},
    {"PFCC", "Taxpayer contrib", dao::Type::Double},
    {"ProvFund4003", "Taxpayer contrib", dao::Type::Double},
    {"RACC", "Taxpayer contrib", dao::Type::Double},
};

// The declarations of a table's fields in the statement that made it, each as written,
// or nothing when the statement is more than a name and a list of fields (a constraint of
// the table, STRICT, WITHOUT ROWID).
std::optional<std::vector<std::string>> fieldDeclarations(const std::string& sql) {
  std::vector<std::string> parts;
  std::string part;
  int depth = 0;
  bool listed = false;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (c == '"' || c == '\'' || c == '`' || c == '[') {
      const char close = c == '[' ? ']' : c;
      std::size_t end = i + 1;
      for (; end < sql.size(); ++end)
        if (sql[end] == close) {
          if (close != ']' && end + 1 < sql.size() && sql[end + 1] == close) ++end;
          else break;
        }
      if (depth > 0) part += sql.substr(i, end + 1 - i);
      i = end;
      continue;
    }
    if (listed) {
      if (!dao::ascii::isBlank(c)) return std::nullopt;
      continue;
    }
    if (c == '(' && depth++ == 0) continue;
    if (c == ')' && --depth == 0) {
      parts.push_back(part);
      listed = true;
      continue;
    }
    if (c == ',' && depth == 1) {
      parts.push_back(part);
      part.clear();
      continue;
    }
    if (depth > 0) part += c;
  }
  if (!listed) return std::nullopt;
  for (std::string& p : parts) {
    const auto b = p.find_first_not_of(" \t\r\n"), e = p.find_last_not_of(" \t\r\n");
    p = b == std::string::npos ? std::string() : p.substr(b, e - b + 1);
  }
  return parts;
}

// The name a field's declaration begins with (quoted or bare); empty when there is none.
std::string declaredName(const std::string& declaration) {
  if (declaration.empty()) return {};
  const char open = declaration[0];
  if (open == '"' || open == '`' || open == '[') {
    const char close = open == '[' ? ']' : open;
    std::string name;
    for (std::size_t i = 1; i < declaration.size(); ++i) {
      if (declaration[i] != close) name += declaration[i];
      else if (close != ']' && i + 1 < declaration.size() && declaration[i + 1] == close) name += close, ++i;
      else return name;
    }
    return {};
  }
  std::size_t end = 0;
  while (end < declaration.size() && (dao::ascii::isAlnum(declaration[end]) || declaration[end] == '_'))
    ++end;
  return declaration.substr(0, end);
}

// The word a constraint of the table begins with ("CHECK", "PRIMARY"), in capitals;
// empty for the declaration of a field.
std::string constraintWord(const std::string& declaration) {
  if (declaration.empty() || !dao::ascii::isAlpha(declaration[0])) return {};
  const std::string word = dao::ascii::upper(declaredName(declaration));
  for (const char* keyword : {"CONSTRAINT", "PRIMARY", "UNIQUE", "CHECK", "FOREIGN"})
    if (word == keyword) return word;
  return {};
}

// Whether a field the builder does not list is one of the old layout, declared as the
// layer declares such a field (a text of any size, with or without the zero-length rule).
bool oldLayoutField(const std::string& table, const std::string& name, const std::string& declaration) {
  for (const OldLayoutField& old : kOldLayoutFields) {
    if (!builder::sameName(old.table, table) || !builder::sameName(old.name, name)) continue;
    dao::FieldDef f;
    f.name = name;
    f.type = old.type;
    if (old.type != dao::Type::Text) return dao::fieldDeclaration(f) == declaration;
    for (f.size = 1; f.size <= 255; ++f.size)
      for (bool zeroLength : {true, false}) {
        f.allowZeroLength = zeroLength;
        if (dao::fieldDeclaration(f) == declaration) return true;
      }
  }
  return false;
}

// An index of the table the builder does not make and that could refuse or fail the
// rows a run writes: one on an expression or with a condition, or a unique one on fields
// the builder's definition keeps no unique index on. Nothing when there is none.
std::optional<std::string> indexNotOfTheBuilder(dao::Database& db, const std::string& table, const std::string& stored,
                                                const dao::TableDef& builders) {
  // Indexes made by a statement of their own; those a table's constraints make are refused
  // with the constraint.
  dao::Recordset rs = db.openRecordset("SELECT name, \"unique\", partial FROM pragma_index_list(?) WHERE origin = 'c'",
                                       dao::RecordsetType::Snapshot, {dao::Value::text(stored)});
  for (; !rs.eof(); rs.moveNext()) {
    const std::string name = rs.field(0).toString();
    dao::Recordset expression = db.openRecordset("SELECT 1 FROM pragma_index_xinfo(?) WHERE key = 1 AND cid = -2",
                                                 dao::RecordsetType::Snapshot, {dao::Value::text(name)});
    if (rs.field(2).toLong() != 0 || !expression.eof())
      return "the table " + table + " holds an index " + name + " on an expression or with a condition, which this "
             "program does not make";
    if (rs.field(1).toLong() == 0) continue;
    std::vector<std::string> fields;
    dao::Recordset info = db.openRecordset("SELECT name FROM pragma_index_info(?) ORDER BY seqno",
                                           dao::RecordsetType::Snapshot, {dao::Value::text(name)});
    for (; !info.eof(); info.moveNext()) fields.push_back(info.field(0).toString());
    const bool made = std::any_of(builders.indexes.begin(), builders.indexes.end(), [&](const dao::IndexDef& i) {
      return (i.unique || i.primary) && i.fields.size() == fields.size() &&
             std::equal(fields.begin(), fields.end(), i.fields.begin(),
                        [](const std::string& a, const std::string& b) { return builder::sameName(a, b); });
    });
    if (!made) return "the table " + table + " holds a unique index " + name + " that this program does not make";
  }
  return std::nullopt;
}

// What the table holds that the builder's definition of it does not make: a field more
// (beyond those of the old layout), a field whose whole declaration (type, size,
// collation, Null and zero-length rules, default, checks) is not the one the layer writes
// for the builder's field, a generated field, a constraint of the table, or an index the
// builder does not make; nothing when it holds none of them.
// `has` is the table as the file defines it.
std::optional<std::string> notOfTheBuilder(dao::Database& db, const std::string& table, const dao::TableDef& has,
                                           const dao::TableDef& builders) {
  {
    dao::Recordset rs = db.openRecordset("SELECT name FROM pragma_table_xinfo(?) WHERE hidden <> 0",
                                         dao::RecordsetType::Snapshot, {dao::Value::text(has.name)});
    if (!rs.eof()) return "the field " + table + "." + rs.field(0).toString() + " is generated, which this program never makes";
  }
  dao::Recordset rs = db.openRecordset("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?",
                                       dao::RecordsetType::Snapshot, {dao::Value::text(has.name)});
  if (rs.eof()) return std::nullopt;
  const auto declarations = fieldDeclarations(rs.field(0).toString());
  if (!declarations) return "the table " + table + " is made by a statement this program does not write";
  for (const std::string& declaration : *declarations) {
    if (const std::string word = constraintWord(declaration); !word.empty())
      return "the table " + table + " holds a " + word + " that this program does not make";
    const std::string name = declaredName(declaration);
    const auto wanted = std::find_if(builders.fields.begin(), builders.fields.end(),
                                     [&](const dao::FieldDef& w) { return !name.empty() && builder::sameName(w.name, name); });
    if (wanted == builders.fields.end()) {
      if (oldLayoutField(table, name, declaration)) continue;
      return "the table " + table + " has a field " + name + " that this program does not make";
    }
    dao::FieldDef expected = *wanted;
    expected.name = name;
    if (dao::fieldDeclaration(expected) != declaration)
      return "the field " + table + "." + name + " is declared as " + declaration + " where this program declares " +
             dao::fieldDeclaration(expected);
  }
  return indexNotOfTheBuilder(db, table, has.name, builders);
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

  // Each table as the file defines it, beside the builder's definition of it.
  std::vector<std::pair<dao::TableDef, dao::TableDef>> defs;
  for (const std::string& table : tables) {
    if (!db.hasTable(table)) return "not of the shape of a " + kind + ": it has no table " + table;
    const auto& [has, wanted] = defs.emplace_back(db.tableDef(table), *builder::SchemaTableDef(schema, table));
    for (const dao::FieldDef& w : wanted.fields) {
      const dao::FieldDef* f = has.field(w.name);
      if (!f) return "not of the shape of a " + kind + ": the table " + table + " has no field " + w.name;
      if (f->type != w.type || (w.type == dao::Type::Text && f->size != w.size))
        return "not of the shape of a " + kind + ": the field " + table + "." + w.name + " is " + declaredType(*f) +
               " where it should be " + declaredType(w);
    }
  }

  for (std::size_t i = 0; i < tables.size(); ++i)
    if (auto extra = notOfTheBuilder(db, tables[i], defs[i].first, defs[i].second))
      return "not of the shape of a " + kind + ": " + *extra + "; such a file is not restored";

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

// The engine's check of the whole file; the note of damage the layer leaves beside a
// damaged file is not left beside a copy of this program's own.
void checkedWhole(dao::Database& db, const std::string& path) {
  std::error_code ec;
  const std::string note = std::filesystem::weakly_canonical(path, ec).string() + ".damaged";
  const bool noted = std::filesystem::exists(note, ec);
  try {
    db.checkIntegrity();
  } catch (const dao::Error&) {
    if (!noted) ::unlink(note.c_str());
    throw;
  }
}

}  // namespace

std::optional<std::string> CheckSetFile(const NetworkFile& file, const std::string& path, const std::string& connect,
                                        bool whole) {
  struct stat sb;
  if (::stat(path.c_str(), &sb) != 0) {
    int e = errno;
    return common::FailureLine(file.name, common::FileResult::failure(common::ErrorNumberForFile(e, path), dao::systemErrorText(e)))
        .substr(std::string(file.name).size() + 2);
  }
  if (dao::inWalMode(path))
    return std::string("it is kept in the engine's write-ahead-log (WAL) mode, which this program does not use and "
                       "which does not work in a network folder; such a file is not restored");
  try {
    dao::Database db = ws().openDatabase(path, {dao::OpenMode::Source, connect});
    if (whole) checkedWhole(db, path);
    const std::optional<std::string> wrong = wrongWith(db, file);
    db.close();
    return wrong;
  } catch (const dao::Error& e) {
    return common::FailureLine(file.name, common::FileResult::failure(common::FileNumberOfLayerError(e.number()), e.description()))
        .substr(std::string(file.name).size() + 2);
  }
}

std::vector<std::string> CheckRestoreSources(const std::vector<SetCopy>& copies, const std::string& connect,
                                             bool whole) {
  std::vector<std::string> problems;
  for (const SetCopy& c : copies)
    if (auto wrong = CheckSetFile(*c.file, c.source, connect, whole))
      problems.push_back(std::string(c.file->name) + ": " + *wrong);
  return problems;
}

TargetHolds::TargetHolds(const std::vector<SetCopy>& copies, const std::string& connect) {
  for (const SetCopy& c : copies) {
    struct stat sb;
    if (::lstat(c.target.c_str(), &sb) != 0) continue;
    Target& t = targets_.emplace_back(Target{c.target, std::nullopt, c.file->system});
    try {
      t.hold = ws().openDatabase(c.target, {dao::OpenMode::Exclusive, connect});
    } catch (const dao::Error& e) {
      if (e.number() == dao::err::FileInUse || e.number() == dao::err::AlreadyExclusive)
        heldElsewhere_.push_back(c.file->name);
    }
  }
}

TargetHolds::~TargetHolds() { release(); }

std::vector<std::string> TargetHolds::loggedOn() const {
  std::vector<std::string> users;
  for (const Target& t : targets_) {
    if (!t.system || !t.hold) continue;
    try {
      dao::Database db = *t.hold;
      for (dao::Recordset rs = db.openRecordset("SELECT UserName FROM UserNames WHERE LoggedOn <> 0 ORDER BY UserName");
           !rs.eof(); rs.moveNext())
        users.push_back(rs.field("UserName").toString());
    } catch (const dao::Error&) {
      // No list of users to read: nobody is marked in it.
    }
  }
  return users;
}

std::vector<std::string> TargetHolds::lockEngine() {
  std::vector<std::string> busy;
  for (Target& t : targets_) {
    // The suite's hold on the file stays with the engine's lock, which closes the open
    // where the file must first leave WAL mode.
    try {
      locks_.emplace_back(t.path, t.hold ? &*t.hold : nullptr);
    } catch (const dao::Error& e) {
      // A file the engine cannot open at all is no database anybody works in.
      if (e.number() == dao::err::FileInUse || e.number() == dao::err::BusyTooLong) busy.push_back(t.path);
    }
  }
  if (!busy.empty()) locks_.clear();
  return busy;
}

void TargetHolds::release() {
  locks_.clear();
  for (Target& t : targets_)
    if (t.hold) t.hold->close();
  targets_.clear();
}

}  // namespace backup
