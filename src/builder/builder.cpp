#include "builder/builder.h"

#include <unistd.h>

#include <filesystem>
#include <optional>

#include "common/settings.h"

namespace builder {

namespace {

constexpr const char* kLocale = ";LANGID=0x0409;CP=1252;COUNTRY=0";

struct ModuleState {
  std::optional<dao::Database> currentDatabase;
  std::optional<std::string> currentTable;
  int unexpectedFailures = 0;
  MessageSink sink;
};

ModuleState& state() {
  static ModuleState s;
  return s;
}

void failedUnexpectedly() { ++state().unexpectedFailures; }

// Commits the work of one table when the schema moves on to the next, so that a large
// schema is written in a few commits rather than one for every field.
struct TableTransaction {
  dao::Database* db = nullptr;
  void begin(dao::Database& d) {
    end();
    try {
      d.beginTrans();
      db = &d;
    } catch (const dao::Error&) {
      db = nullptr;
    }
  }
  void end() {
    if (!db) return;
    try {
      db->commitTrans();
    } catch (const dao::Error&) {
      try {
        db->rollback();
      } catch (const dao::Error&) {
      }
      failedUnexpectedly();
    }
    db = nullptr;
  }
  ~TableTransaction() { end(); }
};

}  // namespace

void setMessageSink(MessageSink sink) { state().sink = std::move(sink); }

void ReleaseCurrentDatabase() {
  auto& s = state();
  s.currentTable.reset();
  if (s.currentDatabase) {
    s.currentDatabase->close();
    s.currentDatabase.reset();
  }
}

int UnexpectedFailures() { return state().unexpectedFailures; }

void MakeDatabase(const std::string& path, bool password) {
  auto& s = state();
  ReleaseCurrentDatabase();
  s.unexpectedFailures = 0;
  auto& ws = dao::Workspace::defaultWorkspace();
  try {
    s.currentDatabase = ws.createDatabase(path, password ? std::string(kLocale) + common::passwordConnect() : kLocale);
    return;
  } catch (const dao::Error& e) {
    if (e.number() == dao::err::DatabaseExists) {
      // A failed reopen goes back to the routine that ran the schema.
      s.currentDatabase = password ? ws.openDatabase(path, true, false, common::passwordConnect()) : ws.openDatabase(path);
      return;
    }
    failedUnexpectedly();
    if (e.number() == dao::err::ObjectNotSet && s.sink)
      s.sink("Cannot Update " + path + " at this stage.Please try again later", "Operation Unsuccessful");
  }
}

void MakeTable(const std::string& name) {
  auto& s = state();
  s.currentTable.reset();
  if (!s.currentDatabase) return;
  dao::FieldDef inUse;
  inUse.name = "In Use";
  inUse.type = dao::Type::Boolean;
  try {
    s.currentDatabase->createTable(name, {inUse});
    s.currentTable = name;
  } catch (const dao::Error& e) {
    if (e.number() == dao::err::TableExists) {
      s.currentTable = s.currentDatabase->tableDef(name).name;
    } else {
      failedUnexpectedly();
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
    try {
      s.currentDatabase->appendField(*s.currentTable, f);
    } catch (const dao::Error& e) {
      if (e.number() != dao::err::FieldExists) throw;  // a field the table has keeps its definition
    }
  } catch (const dao::Error&) {
    failedUnexpectedly();
  }
}

void MakeIndex(const std::string& name, const std::string& fieldList, int primary, int unique) {
  auto& s = state();
  if (!s.currentDatabase || !s.currentTable) return;
  dao::IndexDef idx;
  idx.name = name;
  idx.primary = primary != 0;
  idx.unique = unique != 0;
  // Every stretch between commas is one field name, as written; empty stretches add none.
  size_t start = 0;
  while (start <= fieldList.size()) {
    size_t comma = fieldList.find(',', start);
    std::string part = fieldList.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!part.empty()) idx.fields.push_back(part);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // The old index goes only when the new one has been built in its place.
  dao::Database& db = *s.currentDatabase;
  bool began = false;
  try {
    db.beginTrans();
    began = true;
    try {
      db.deleteIndex(*s.currentTable, name);
    } catch (const dao::Error& e) {
      if (e.number() != dao::err::ItemNotFound && e.number() != dao::err::ObjectNotFound) throw;
    }
    db.createIndex(*s.currentTable, idx);
    db.commitTrans();
  } catch (const dao::Error& e) {
    if (began) {
      try {
        db.rollback();
      } catch (const dao::Error&) {
      }
    }
    // An index over a field the table lacks is not built; the schema goes on.
    if (e.number() != dao::err::ItemNotFound) failedUnexpectedly();
  }
}

void RunSchema(Schema schema) {
  auto& s = state();
  TableTransaction tx;
  for (const auto& call : schema) {
    switch (call.kind) {
      case SchemaCall::Table:
        tx.end();
        if (s.currentDatabase) tx.begin(*s.currentDatabase);
        MakeTable(call.name);
        break;
      case SchemaCall::Field:
        MakeField(call.name, call.type, call.size, call.option);
        break;
      case SchemaCall::Index:
        MakeIndex(call.name, call.fields, 0, 0);
        break;
    }
  }
}

namespace {

// Runs MakeDatabase and the schema; true when every step that should be done was done.
bool buildDatabase(const std::string& path, bool password, std::initializer_list<Schema> parts) {
  MakeDatabase(path, password);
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

bool MakeTemp_Personal_DB(const std::string& path) {
  ReleaseAtEnd release;
  return buildDatabase(path, false, {schemas::personalStaging()});
}

bool MakeTemp_Trust_DB(const std::string& path) {
  ReleaseAtEnd release;
  return buildDatabase(path, false, {schemas::trustStaging()});
}

bool MakeTemp_Company_DB(const std::string& path) {
  ReleaseAtEnd release;
  return buildDatabase(path, false, {schemas::companyStaging()});
}

}  // namespace builder
