#include "builder/builder.h"

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "common/message_path.h"
#include "common/settings.h"

namespace builder {

namespace {

constexpr const char* kLocale = ";LANGID=0x0409;CP=1252;COUNTRY=0";

struct ModuleState {
  std::optional<dao::Database> currentDatabase;
  bool currentMadeNow = false;  // the current database was created by the last MakeDatabase
  std::optional<std::string> currentTable;
  int unexpectedFailures = 0;
  std::optional<dao::Error> firstFailure;  // the error of the first of them
  MessageSink sink;
};

ModuleState& state() {
  static ModuleState s;
  return s;
}

void failedUnexpectedly(const dao::Error& e) {
  auto& s = state();
  if (s.unexpectedFailures++ == 0) s.firstFailure = e;
}

// The field every new table starts with.
dao::FieldDef inUseField() {
  dao::FieldDef inUse;
  inUse.name = "In Use";
  inUse.type = dao::Type::Boolean;
  return inUse;
}

// The field a field step asks for (a drop step asks for none).
dao::FieldDef fieldDefOf(const std::string& name, int type, int size, int option) {
  dao::FieldDef f;
  f.name = name;
  f.type = FieldTypeOf(type);
  f.size = f.type == dao::Type::Text ? size : 0;
  if (option == fldAutoNumber) f.attributes = 16;
  if (option == fldRequiredZero || option == fldRequiredOne) {
    f.defaultValue = dao::Value::longValue(option == fldRequiredZero ? 0 : 1);
    f.required = true;
  }
  f.allowZeroLength = true;
  return f;
}

// The index an index step asks for: every stretch of the field list between commas is
// one field name, as written; empty stretches add none.
dao::IndexDef indexDefOf(const std::string& name, const std::string& fieldList, int primary, int unique) {
  dao::IndexDef idx;
  idx.name = name;
  idx.primary = primary != 0;
  idx.unique = unique != 0;
  size_t start = 0;
  while (start <= fieldList.size()) {
    size_t comma = fieldList.find(',', start);
    std::string part = fieldList.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!part.empty()) idx.fields.push_back(part);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return idx;
}

}  // namespace

void setMessageSink(MessageSink sink) { state().sink = std::move(sink); }

void ReleaseCurrentDatabase() {
  auto& s = state();
  s.currentTable.reset();
  s.currentMadeNow = false;
  if (s.currentDatabase) {
    s.currentDatabase->close();
    s.currentDatabase.reset();
  }
}

int UnexpectedFailures() { return state().unexpectedFailures; }

namespace {

// Whether a step whose commit raised `e` failed: not where its change is in the file all
// the same (dao::Error::writtenAnyway). One whose saving is not known counts as failed, so
// that the file is not taken as complete; every step can be run again over what it did.
bool commitFailed(const dao::Error& e) { return !e.writtenAnyway(); }

void makeDatabase(const std::string& path, bool password, dao::Durability durability) {
  auto& s = state();
  ReleaseCurrentDatabase();
  s.unexpectedFailures = 0;
  s.firstFailure.reset();
  s.currentMadeNow = false;
  auto& ws = dao::Workspace::defaultWorkspace();
  try {
    s.currentDatabase =
        ws.createDatabase(path, password ? std::string(kLocale) + common::passwordConnect() : kLocale, durability);
    s.currentMadeNow = true;
    return;
  } catch (const dao::Error& e) {
    if (e.number() == dao::err::DatabaseExists) {
      // A failed reopen goes back to the routine that ran the schema.
      s.currentDatabase = password ? ws.openDatabase(path, {dao::OpenMode::Exclusive, common::passwordConnect()}) : ws.openDatabase(path);
      return;
    }
    failedUnexpectedly(e);
    if (e.number() == dao::err::ObjectNotSet && s.sink)
      s.sink("Cannot Update " + common::PathForMessage(path) + " at this stage.Please try again later", "Operation Unsuccessful");
  }
}

}  // namespace

void MakeDatabase(const std::string& path, bool password) { makeDatabase(path, password, dao::Durability::Full); }

void MakeTable(const std::string& name) {
  auto& s = state();
  s.currentTable.reset();
  if (!s.currentDatabase) return;
  try {
    s.currentDatabase->createTable(name, {inUseField()});
    s.currentTable = name;
  } catch (const dao::Error& e) {
    if (e.number() == dao::err::TableExists) {
      s.currentTable = s.currentDatabase->tableDef(name).name;
    } else {
      failedUnexpectedly(e);
    }
  }
}

void MakeField(const std::string& name, int type, int size, int option) {
  auto& s = state();
  if (!s.currentDatabase || !s.currentTable) return;
  try {
    if (option == fldDrop) {
      try {
        s.currentDatabase->deleteField(*s.currentTable, name);
      } catch (const dao::Error& e) {
        if (e.number() != dao::err::ItemNotFound) throw;  // nothing to drop
      }
      return;
    }
    try {
      s.currentDatabase->appendField(*s.currentTable, fieldDefOf(name, type, size, option));
    } catch (const dao::Error& e) {
      if (e.number() != dao::err::FieldExists) throw;  // a field the table has keeps its definition
    }
  } catch (const dao::Error& e) {
    failedUnexpectedly(e);
  }
}

void MakeIndex(const std::string& name, const std::string& fieldList, int primary, int unique) {
  auto& s = state();
  if (!s.currentDatabase || !s.currentTable) return;
  dao::IndexDef idx = indexDefOf(name, fieldList, primary, unique);
  // The old index goes only when the new one has been built in its place.
  dao::Database& db = *s.currentDatabase;
  try {
    dao::Transaction rebuild(db);
    try {
      db.deleteIndex(*s.currentTable, name);
    } catch (const dao::Error& e) {
      if (e.number() != dao::err::ItemNotFound && e.number() != dao::err::ObjectNotFound) throw;
    }
    db.createIndex(*s.currentTable, idx);
    rebuild.commit();
  } catch (const dao::Error& e) {
    // An index over a field the table lacks is not built; the schema goes on. A commit
    // saved all the same built it (commitFailed).
    if (e.number() != dao::err::ItemNotFound && commitFailed(e)) failedUnexpectedly(e);
  }
}

// ---------------------------------------------------------------- a table's steps together
//
// RunSchema takes the steps of one table together: its table step and the field and index
// steps up to the next table step. The outcome is the one the steps have when they are
// run one at a time (the same tables, fields in the same order with their types, sizes,
// defaults and required flags, the same indexes, the same count of unexpected failures),
// but a table that does not exist yet is created with all its fields in one statement,
// and a table that exists is read once and altered only for what it lacks. Whatever the
// grouped steps do not cover (a drop that must fail, a step without a name, a failure of
// the layer) is left to the steps one at a time.

namespace {

using Steps = std::span<const SchemaCall>;

void runStep(const SchemaCall& call) {
  switch (call.kind) {
    case SchemaCall::Table: MakeTable(call.name); break;
    case SchemaCall::Field: MakeField(call.name, call.type, call.size, call.option); break;
    case SchemaCall::Index: MakeIndex(call.name, call.fields, 0, 0); break;
  }
}

void runOneAtATime(const SchemaCall& table, Steps steps) {
  runStep(table);
  for (const auto& call : steps) runStep(call);
}

dao::IndexDef indexDefOf(const SchemaCall& call) { return indexDefOf(call.name, call.fields, 0, 0); }

// The index as the layer would build it on the table `def` describes: its field names as
// the table spells them. Nothing when it names no field or one the table lacks.
std::optional<dao::IndexDef> onTable(const dao::TableDef& def, dao::IndexDef index) {
  if (index.fields.empty()) return std::nullopt;
  for (auto& name : index.fields) {
    const dao::FieldDef* field = def.field(name);
    if (!field) return std::nullopt;
    name = field->name;
  }
  return index;
}

bool inAnIndex(const dao::TableDef& def, const std::string& field) {
  for (const auto& index : def.indexes)
    for (const auto& name : index.fields)
      if (sameName(name, field)) return true;
  return false;
}

// What the steps make of a table that does not exist yet; nothing when a step does what
// only the steps one at a time can tell (it fails, or the step has no name).
std::optional<dao::TableDef> plannedTable(const std::string& name, Steps steps) {
  dao::TableDef def;
  def.name = name;
  def.fields.push_back(inUseField());
  for (const auto& call : steps) {
    if (call.name[0] == '\0') return std::nullopt;
    if (call.kind == SchemaCall::Field) {
      const dao::FieldDef* existing = def.field(call.name);
      if (call.option != fldDrop) {
        if (!existing) def.fields.push_back(fieldDefOf(call.name, call.type, call.size, call.option));
        continue;
      }
      if (!existing) continue;  // nothing to drop
      if (def.fields.size() == 1 || inAnIndex(def, existing->name)) return std::nullopt;
      def.fields.erase(def.fields.begin() + (existing - def.fields.data()));
    } else if (auto index = onTable(def, indexDefOf(call))) {
      std::erase_if(def.indexes, [&](const dao::IndexDef& i) { return sameName(i.name, index->name); });
      def.indexes.push_back(*index);
    }
  }
  return def;
}

// Creates the table with every field and index at once; false when it could not be
// created (nothing has changed then, and the steps one at a time tell what fails).
bool createWhole(dao::Database& db, const dao::TableDef& def) {
  try {
    db.createTable(def.name, def.fields, def.indexes);
  } catch (const dao::Error&) {
    return false;
  }
  state().currentTable = def.name;
  return true;
}

// Brings an existing table up to date: read once, then altered only for what it lacks.
// Fields it lacks are appended together, just before the first step that needs them in
// the file (an index over them, a drop) or at the end.
void upgradeTable(dao::Database& db, const std::string& stored, Steps steps) {
  state().currentTable = stored;
  dao::TableDef def = db.tableDef(stored);
  std::vector<const SchemaCall*> lacking;
  auto appendLacking = [&] {
    if (lacking.empty()) return;
    std::vector<dao::FieldDef> fields;
    for (const SchemaCall* call : lacking) fields.push_back(fieldDefOf(call->name, call->type, call->size, call->option));
    try {
      db.appendFields(stored, fields);
    } catch (const dao::Error&) {
      for (const SchemaCall* call : lacking) runStep(*call);  // each as its own step tells
    }
    lacking.clear();
    def = db.tableDef(stored);
  };
  // A step that changes the file is run as itself, after the fields waiting for it.
  auto runInFile = [&](const SchemaCall& call) {
    appendLacking();
    runStep(call);
    def = db.tableDef(stored);
  };
  for (const auto& call : steps) {
    if (call.name[0] == '\0') {
      runInFile(call);
    } else if (call.kind == SchemaCall::Field) {
      bool has = def.field(call.name) != nullptr;
      if (call.option == fldDrop) {
        if (has) runInFile(call);
      } else if (!has) {
        lacking.push_back(&call);
        def.fields.push_back(fieldDefOf(call.name, call.type, call.size, call.option));
      }
    } else if (auto index = onTable(def, indexDefOf(call))) {
      const dao::IndexDef* present = def.index(index->name);
      bool asAsked = present && present->name == index->name && present->fields == index->fields &&
                     present->unique == (index->unique || index->primary);
      if (!asAsked) runInFile(call);
    }
    // An index over a field the table lacks is not built, and its namesake stays.
  }
  appendLacking();
}

}  // namespace

void RunSchema(Schema schema) {
  auto& s = state();
  // Steps before the schema's first table step go to the current table, one at a time.
  auto call = schema.begin();
  for (; call != schema.end() && call->kind != SchemaCall::Table; ++call) runStep(*call);
  if (call == schema.end()) return;
  if (!s.currentDatabase) {
    s.currentTable.reset();  // every step of a schema without a database does nothing
    return;
  }
  dao::Database& db = *s.currentDatabase;

  // One transaction for the whole schema: the file is brought up to date whole or not at
  // all, and at the cost of one commit.
  std::optional<dao::Transaction> tx;
  try {
    tx.emplace(db);
  } catch (const dao::Error&) {
  }

  std::vector<std::string> tables;  // the file's tables, read once
  bool tablesRead = true;
  try {
    tables = db.tableNames();
  } catch (const dao::Error&) {
    tablesRead = false;
  }
  while (call != schema.end()) {
    const SchemaCall& table = *call;
    auto end = call + 1;
    while (end != schema.end() && end->kind != SchemaCall::Table) ++end;
    Steps steps(call + 1, end);
    call = end;

    const std::string* stored = nullptr;
    for (const auto& name : tables)
      if (sameName(name, table.name)) stored = &name;
    try {
      if (!tablesRead) {
        runOneAtATime(table, steps);
      } else if (stored) {
        upgradeTable(db, *stored, steps);
      } else {
        auto planned = plannedTable(table.name, steps);
        if (planned && createWhole(db, *planned)) {
          tables.push_back(table.name);
        } else {
          runOneAtATime(table, steps);
          if (db.hasTable(table.name)) tables.push_back(table.name);
        }
      }
    } catch (const dao::Error&) {
      runOneAtATime(table, steps);
    }
  }

  if (tx) {
    try {
      tx->commit();
    } catch (const dao::Error& e) {
      if (commitFailed(e)) failedUnexpectedly(e);
    }
  }
}

namespace {

// Runs MakeDatabase and the schema; true when every step that should be done was done.
bool buildDatabase(const std::string& path, bool password, std::initializer_list<Schema> parts,
                   dao::Durability durability = dao::Durability::Full) {
  makeDatabase(path, password, durability);
  bool made = state().currentDatabase.has_value();
  for (auto part : parts) RunSchema(part);
  bool ok = made && UnexpectedFailures() == 0;
  return ok;
}

struct ReleaseAtEnd {
  ~ReleaseAtEnd() { ReleaseCurrentDatabase(); }
};

std::function<void(const std::string&)>& checkpoint() {
  static std::function<void(const std::string&)> c;
  return c;
}

void reached(const std::string& step) {
  if (checkpoint()) checkpoint()(step);
}

void removeFileAndItsSideFiles(const std::string& path) {
  std::error_code ec;
  for (const char* suffix : {"", "-journal", ".ldb"}) std::filesystem::remove(path + suffix, ec);
  dao::removeDamageNote(path);  // what it noted of a file that is gone concerns no file
}

// Builds a database that is missing under its temporary name and gives it its name once
// complete; completes an existing one in place.
bool buildWhole(const std::string& path, bool password, std::initializer_list<Schema> parts, const FirstRows& firstRows) {
  std::string temporary = CreationName(path);
  removeFileAndItsSideFiles(temporary);  // left by an interrupted start
  std::error_code ec;
  if (std::filesystem::exists(path, ec) || !std::filesystem::is_directory(std::filesystem::path(path).parent_path(), ec))
    return buildDatabase(path, password, parts);  // completed in place, or refused as the path is
  bool ok = false;
  try {
    ok = buildDatabase(temporary, password, parts);
    if (ok) reached("schema");
    ReleaseCurrentDatabase();
    if (ok && firstRows) {
      ok = firstRows(temporary);
      dao::Workspace::defaultWorkspace().close();
      if (ok) reached("rows");
    }
  } catch (const dao::Error&) {
    ok = false;
  }
  ReleaseCurrentDatabase();
  // The name is taken only while nobody else has given a file that name meanwhile.
  if (ok) ok = ::link(temporary.c_str(), path.c_str()) == 0;
  if (ok) reached("placed");
  removeFileAndItsSideFiles(temporary);
  return ok;
}

}  // namespace

std::string CreationName(const std::string& path) { return path + ".creating"; }

void RemoveCreationLeftovers(const std::string& path) { removeFileAndItsSideFiles(CreationName(path)); }

void setCreationCheckpoint(std::function<void(const std::string& step)> c) { checkpoint() = std::move(c); }

bool MakeNewSysDb(const std::string& sysAdminDBPath, const FirstRows& firstRows) {
  ReleaseAtEnd release;
  return buildWhole(sysAdminDBPath, true, {schemas::systemDb()}, firstRows);
}

bool MakeNewPersonalDb(const std::string& path, const FirstRows& firstRows) {
  ReleaseAtEnd release;
  return buildWhole(path, false, {schemas::personalMaster(), schemas::personalMasterExtended()}, firstRows);
}

bool MakeNewTrustDb(const std::string& path, const FirstRows& firstRows) {
  ReleaseAtEnd release;
  return buildWhole(path, false, {schemas::trustMaster()}, firstRows);
}

bool MakeNewCompanyDb(const std::string& path, const FirstRows& firstRows) {
  ReleaseAtEnd release;
  return buildWhole(path, false, {schemas::companyMaster()}, firstRows);
}

bool MakeNewDb(const common::MasterPaths& paths) {
  bool ok = MakeNewPersonalDb(paths.personal);
  ok = MakeNewTrustDb(paths.trust) && ok;
  ok = MakeNewCompanyDb(paths.company) && ok;
  return ok;
}

namespace {

// The staging databases are scratch: built in place, a missing one without forcing its
// writes to the disk.
StagingBuild buildStaging(const std::string& path, Schema schema) {
  ReleaseAtEnd release;
  StagingBuild built;
  built.complete = buildDatabase(path, false, {schema}, dao::Durability::Scratch);
  built.madeNow = state().currentMadeNow;
  if (!built.complete) built.failure = state().firstFailure;
  return built;
}

}  // namespace

StagingBuild BuildTemp_Personal_DB(const std::string& path) { return buildStaging(path, schemas::personalStaging()); }

bool MakeTemp_Personal_DB(const std::string& path) { return BuildTemp_Personal_DB(path).complete; }

bool MakeTemp_Trust_DB(const std::string& path) { return buildStaging(path, schemas::trustStaging()).complete; }

bool MakeTemp_Company_DB(const std::string& path) { return buildStaging(path, schemas::companyStaging()).complete; }

}  // namespace builder
