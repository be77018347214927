#include "masters/database_check.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "builder/builder.h"
#include "builder/schema.h"
#include "common/file_copy.h"
#include "common/names.h"
#include "dao/ascii.h"
#include "masters/sql.h"

namespace masters {

const char* KindName(DatabaseKind kind) {
  switch (kind) {
    case DatabaseKind::Personal: return "personal master database";
    case DatabaseKind::Trust: return "trust master database";
    case DatabaseKind::Company: return "company master database";
    case DatabaseKind::System: break;
  }
  return "system database";
}

const std::vector<builder::SchemaCall>& SchemaOf(DatabaseKind kind) {
  static const std::vector<builder::SchemaCall> personal = [] {
    auto calls = builder::schemas::personalMaster();
    const auto& more = builder::schemas::personalMasterExtended();
    calls.insert(calls.end(), more.begin(), more.end());
    return calls;
  }();
  switch (kind) {
    case DatabaseKind::Personal: return personal;
    case DatabaseKind::Trust: return builder::schemas::trustMaster();
    case DatabaseKind::Company: return builder::schemas::companyMaster();
    case DatabaseKind::System: break;
  }
  return builder::schemas::systemDb();
}

namespace {

dao::Workspace& ws() { return dao::Workspace::defaultWorkspace(); }

namespace names = common::names;


// A table that every database of the kind holds.
const char* markerTableOf(DatabaseKind kind) {
  switch (kind) {
    case DatabaseKind::Personal: return names::PersonalMainTable;
    case DatabaseKind::Trust: return names::TrustMainTable;
    case DatabaseKind::Company: return names::CompanyMainTable;
    case DatabaseKind::System: break;
  }
  return "UserNames";
}

// The kinds that keep their version in the first row of a settings table: the personal
// master and the system database.
bool hasVersionRow(DatabaseKind kind) { return kind == DatabaseKind::Personal || kind == DatabaseKind::System; }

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

// The type of a field as the file declares it, in its own words (a type this program does
// not use, a STRICT table's INTEGER, is told as that, not as the type the layer reads it as).
std::string typeAsDeclared(dao::Database& db, const std::string& table, const std::string& field) {
  dao::Recordset rs = db.openRecordset("SELECT type FROM pragma_table_info(?) WHERE name = ? COLLATE NOCASE",
                                       dao::RecordsetType::Snapshot, {dao::Value::text(table), dao::Value::text(field)});
  const std::string type = rs.eof() ? std::string() : rs.field(0).toString();
  return type.empty() ? "of no declared type" : type;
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

// What is wrong with an open file for the use, as the end of its line; nothing when it is
// a database of its kind, of this year and of the shape this program gives it.
std::optional<std::string> wrongWith(dao::Database& db, DatabaseKind which, DatabaseUse use, bool& ofKind) {
  const std::string kind = KindName(which);
  const bool restore = use != DatabaseUse::Jobs;
  const char* notTaken = restore ? "; such a file is not restored" : "; such a file is not taken";

  const auto& schema = SchemaOf(which);
  const std::string thisYear = std::to_string(names::ThisYear), lastYear = std::to_string(names::LastYear);
  std::vector<std::string> tables;
  for (const builder::SchemaCall& call : schema)
    if (call.kind == builder::SchemaCall::Table &&
        std::none_of(tables.begin(), tables.end(), [&](const std::string& t) { return builder::sameName(t, call.name); }))
      tables.push_back(call.name);

  // The tables whose names carry the year tell the year of the file; a name the file
  // gives to something else than a table (a view, say) is told below as what it is.
  const auto named = [&](const std::string& name) {
    return db.hasTable(name) || !db.openRecordset("SELECT 1 FROM sqlite_master WHERE name = ? COLLATE NOCASE",
                                                  dao::RecordsetType::Snapshot, {dao::Value::text(name)})
                                     .eof();
  };
  for (const std::string& table : tables) {
    if (table.find(thisYear) == std::string::npos || named(table)) continue;
    if (db.hasTable(replaced(table, thisYear, lastYear)))
      return "a " + kind + " of " + lastYear + ", not of " + thisYear;
    return "not a " + kind + " of Qarnel 2027: it has no table " + table;
  }
  if (!named(markerTableOf(which))) return "not a " + kind + " of Qarnel 2027";
  ofKind = true;

  // Code the file would run, or a module it needs: this program makes no trigger, no view
  // and no virtual table.
  {
    dao::Recordset rs = db.openRecordset(
        "SELECT CASE type WHEN 'table' THEN 'virtual table' ELSE type END AS what, name FROM sqlite_master"
        " WHERE type IN ('trigger', 'view') OR (type = 'table' AND sql LIKE 'CREATE VIRTUAL %') ORDER BY what, name",
        dao::RecordsetType::Snapshot);
    if (!rs.eof())
      return "holds a " + rs.field(0).toString() + " (" + rs.field(1).toString() +
             ") that this program does not make" + notTaken;
  }

  // An index ordered by a collation the engine has not got of itself: every write to its
  // table would fail. Told as the layer tells a statement that needs it.
  {
    dao::Recordset rs = db.openRecordset(
        "SELECT x.coll FROM sqlite_master AS m, pragma_index_xinfo(m.name) AS x WHERE m.type = 'index'"
        " AND x.key = 1 AND upper(x.coll) NOT IN ('BINARY', 'NOCASE', 'RTRIM') ORDER BY m.name",
        dao::RecordsetType::Snapshot);
    if (!rs.eof())
      throw dao::Error(dao::err::NotSupportedForObject,
                       "'" + db.path() + "' orders a field by a collation \"" + rs.field(0).toString() +
                           "\" that this program does not know (one of the program that made the file). It was left "
                           "as it is.",
                       db.path());
  }


  // Each table as the file defines it, beside the builder's definition of it.
  std::vector<std::pair<dao::TableDef, dao::TableDef>> defs;
  // A file the start is to complete may lack tables and fields; one put in place as it
  // is may not.
  for (const std::string& table : tables) {
    if (!db.hasTable(table)) {
      if (!restore) continue;
      return "not of the shape of a " + kind + ": it has no table " + table;
    }
    const auto& [has, wanted] = defs.emplace_back(db.tableDef(table), *builder::SchemaTableDef(schema, table));
    for (const dao::FieldDef& w : wanted.fields) {
      const dao::FieldDef* f = has.field(w.name);
      if (!f && !restore) continue;
      if (!f) return "not of the shape of a " + kind + ": the table " + table + " has no field " + w.name;
      if (f->type != w.type || (w.type == dao::Type::Text && f->size != w.size))
        return "not of the shape of a " + kind + ": the field " + table + "." + w.name + " is " +
               typeAsDeclared(db, has.name, f->name) + " where it should be " + declaredType(w);
    }
  }

  for (const auto& [has, wanted] : defs)
    if (auto extra = notOfTheBuilder(db, wanted.name, has, wanted))
      return "not of the shape of a " + kind + ": " + *extra + notTaken;

  if (restore && hasVersionRow(which)) {
    dao::Recordset rs = db.openRecordset("DefInvOpt", dao::RecordsetType::Table);
    if (rs.eof())
      return std::string("its settings table DefInvOpt has no version row") +
             (use == DatabaseUse::Backup ? ": the program has not been started on it yet, and its next start brings it up "
                                           "to date"
                                         : "");
    const dao::Value version = rs.field("UpDateDB");
    if (!version.isNumeric() || version.toDouble() < 1)
      return "its version (UpDateDB of DefInvOpt) is " + (version.isNull() ? std::string("empty") : version.toString()) +
             ": the database was never brought up to date";
  }
  return std::nullopt;
}

// The first value of the kind's tables that breaks its field's own rules (the checks the
// layer declares, and its Null rule): by table, field and row, with what it holds; nothing
// when every value keeps them. A value another program wrote, which no run of this
// program writes or carries as it is.
std::optional<std::string> brokenValue(dao::Database& db, DatabaseKind which) {
  const auto& schema = SchemaOf(which);
  for (const builder::SchemaCall& call : schema) {
    if (call.kind != builder::SchemaCall::Table || !db.hasTable(call.name)) continue;
    const dao::TableDef def = *builder::SchemaTableDef(schema, call.name);
    const dao::TableDef has = db.tableDef(call.name);
    std::string cases;
    std::vector<const dao::FieldDef*> ruled;
    for (const dao::FieldDef& f : def.fields) {
      if (!has.field(f.name)) continue;
      std::vector<std::string> broken;
      for (const std::string& check : dao::fieldChecks(f)) broken.push_back("NOT (" + check + ")");
      // Asked of the value's type: the engine takes "IS NULL" of a field declared NOT NULL
      // to be false without reading the row.
      if (f.required) broken.push_back("typeof(" + masters::Bracketed(f.name) + ") = 'null'");
      if (broken.empty()) continue;
      std::string any;
      for (const std::string& b : broken) any += (any.empty() ? "" : " OR ") + b;
      cases += " WHEN " + any + " THEN " + std::to_string(ruled.size());
      ruled.push_back(&f);
    }
    if (ruled.empty()) continue;
    dao::Recordset rs = db.openRecordset("SELECT rowid, broken FROM (SELECT rowid, CASE" + cases + " END AS broken FROM " +
                                             masters::Bracketed(call.name) + ") WHERE broken IS NOT NULL LIMIT 1",
                                         dao::RecordsetType::Snapshot);
    if (rs.eof()) continue;
    const std::int64_t row = rs.field(0).toLong();
    const dao::FieldDef& f = *ruled[static_cast<std::size_t>(rs.field(1).toLong())];
    const std::string q = masters::Bracketed(f.name);
    dao::Recordset value = db.openRecordset("SELECT typeof(" + q + "), length(" + q + "), substr(" + q + ", 1, 20) FROM " +
                                                masters::Bracketed(call.name) + " WHERE rowid = ?",
                                            dao::RecordsetType::Snapshot, {dao::Value::longValue(row)});
    std::string holds = "no value";
    if (!value.eof() && value.field(0).toString() != "null") {
      std::string start;
      for (const char c : value.field(2).toString()) start += dao::ascii::isPrint(c) ? c : '?';
      const std::int64_t length = value.field(1).toLong();
      holds = "the " + value.field(0).toString() + " \"" + start + (length > 20 ? "…" : "") + "\" (" +
              std::to_string(length) + (length == 1 ? " character" : " characters") + ")";
    }
    std::string rules;
    for (const std::string& check : dao::fieldChecks(f)) rules += (rules.empty() ? "" : ", ") + check;
    if (f.required) rules += std::string(rules.empty() ? "" : ", ") + "a value is required";
    return std::string("its field ") + call.name + "." + f.name + " holds, in row " + std::to_string(row) + ", " + holds +
           ", which breaks the field's own rule (" + rules + "): a value this program never writes";
  }
  return std::nullopt;
}

std::string failureText(int number, const std::string& description, const char* name) {
  return common::FailureLine(name, common::FileResult::failure(number, description)).substr(std::string(name).size() + 2);
}

}  // namespace

DatabaseCheck CheckDatabase(DatabaseKind kind, const std::string& path, DatabaseUse use, const std::string& connect,
                            bool whole) {
  DatabaseCheck check;
  struct stat sb;
  if (::stat(path.c_str(), &sb) != 0) {
    const int e = errno;
    check.error = e == ENOENT ? dao::err::FileNotFound : dao::err::InvalidPath;
    check.wrong = failureText(common::ErrorNumberForFile(e, path), dao::systemErrorText(e), KindName(kind));
    return check;
  }
  // Told from the header, before anything opens the file: the jobs cannot work in it
  // whatever it holds, and it may be one the engine could not even read.
  if (use == DatabaseUse::Jobs && dao::storedInUtf16(path)) {
    check.foreignEncoding = true;
    check.wrong = "its text is stored in UTF-16, and this program stores it in UTF-8: the program's runs could not "
                  "read it beside its other databases; such a file is not taken";
    return check;
  }
  // The files a restore puts in place as they are. The backup writes its copies in the
  // rollback journal whatever the mode of the databases it reads.
  if (use == DatabaseUse::Restore && dao::inWalMode(path)) {
    check.wrong = "it is kept in the engine's write-ahead-log (WAL) mode, which this program does not use and which does "
                  "not work in a network folder; such a file is not restored";
    return check;
  }
  // Opened as a source: the layer writes no note of damage beside a file only looked at.
  std::optional<dao::Database> db;
  try {
    db = ws().openDatabase(path, {dao::OpenMode::Source, connect});
    if (whole) db->checkIntegrity();
    check.wrong = wrongWith(*db, kind, use, check.ofKind);
    if (!check.wrong && whole) check.wrong = brokenValue(*db, kind);
  } catch (const dao::Error& e) {
    check.error = e.number();
    check.wrong = failureText(common::FileNumberOfLayerError(e.number()), e.description(), KindName(kind));
  }
  if (db) db->close();
  return check;
}

std::optional<std::string> TablesNoJobReads(dao::Database& db, const std::function<bool(const std::string&)>& reads) {
  std::vector<std::string> views, withoutRowIds;
  dao::Recordset rs = db.openRecordset(
      "SELECT name, type FROM pragma_table_list WHERE schema = 'main' AND (type = 'view' OR (type = 'table' AND wr = 1))"
      " ORDER BY name",
      dao::RecordsetType::Snapshot);
  for (; !rs.eof(); rs.moveNext()) {
    const std::string name = rs.field(0).toString();
    if (reads(name)) (rs.field(1).toString() == "view" ? views : withoutRowIds).push_back(name);
  }
  rs.close();
  if (!views.empty())
    return "holds a view " + views.front() + " where this program reads a table of that name; it runs no view of a file";
  if (withoutRowIds.empty()) return std::nullopt;
  std::string tables;
  for (const std::string& t : withoutRowIds) tables += (tables.empty() ? "" : ", ") + t;
  return (withoutRowIds.size() == 1 ? "holds a table without row ids, " : "holds tables without row ids, ") + tables +
         ", which only the program that made it reads";
}

std::optional<std::string> TablesNoJobReads(DatabaseKind kind, const std::string& path) {
  const auto& schema = SchemaOf(kind);
  const std::string thisYear = std::to_string(names::ThisYear), lastYear = std::to_string(names::LastYear);
  // A file that cannot be opened or whose tables cannot be read raises the layer's error:
  // it is refused for that, never let through to the job unchecked.
  dao::Database db = ws().openDatabase(path, dao::OpenMode::Source);
  return TablesNoJobReads(db, [&](const std::string& name) {
    return std::any_of(schema.begin(), schema.end(), [&](const builder::SchemaCall& call) {
      return call.kind == builder::SchemaCall::Table && builder::sameName(replaced(name, lastYear, thisYear), call.name);
    });
  });
}

dao::Error TablesNoJobReadsError(const std::string& path, const std::string& why) {
  return dao::Error(dao::err::NotSupportedForObject, "'" + path + "' " + why + ". It was left as it is.", path);
}

void RefuseTablesNoJobReads(DatabaseKind kind, const std::string& path) {
  if (const std::optional<std::string> why = TablesNoJobReads(kind, path)) throw TablesNoJobReadsError(path, *why);
}

}  // namespace masters
