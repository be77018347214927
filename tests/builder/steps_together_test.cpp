// RunSchema takes the steps of a table together (a new table in one statement, an existing
// one read once and altered only for what it lacks). Whatever the schema and whatever the
// file holds, the outcome must be the one the builder operations give when they are called
// one step at a time: the same schema text, the same rows (the layer's field records
// included) and the same count of unexpected failures.
#include <gtest/gtest.h>

#include "support/journal_faults.h"
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "builder/builder.h"
#include "support/table_defs.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace builder;
using namespace builder::dsl;
using testing_support::field;

// ---------------------------------------------------------------- the two ways

using Parts = std::initializer_list<Schema>;

// The steps one at a time, each through its builder operation. Returns the count of
// unexpected failures. The steps run inside one transaction of the file (which the
// builder's own handle shares), only so that the test does not wait for a commit of each.
int oneAtATime(const std::string& path, Parts parts) {
  MakeDatabase(path, false);
  dao::Database sameFile = dao::Workspace::defaultWorkspace().openDatabase(path);
  dao::Transaction tx(sameFile);
  for (Schema part : parts)
    for (const auto& call : part) {
      switch (call.kind) {
        case SchemaCall::Table: MakeTable(call.name); break;
        case SchemaCall::Field: MakeField(call.name, call.type, call.size, call.option); break;
        case SchemaCall::Index: MakeIndex(call.name, call.fields, 0, 0); break;
      }
    }
  tx.commit();
  sameFile.close();
  int failures = UnexpectedFailures();
  ReleaseCurrentDatabase();
  return failures;
}

int together(const std::string& path, Parts parts) {
  MakeDatabase(path, false);
  for (Schema part : parts) RunSchema(part);
  int failures = UnexpectedFailures();
  ReleaseCurrentDatabase();
  return failures;
}

// ---------------------------------------------------------------- what a file holds

// Every schema entry ("type name on table: sql") and every row of every table ("table:
// values"), each list sorted, read with the sqlite3 library itself.
std::vector<std::string> contentsOf(const std::string& path) {
  sqlite3* db = nullptr;
  std::vector<std::string> out;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    ADD_FAILURE() << "cannot open " << path;
    return out;
  }
  auto query = [&](const std::string& sql, const std::function<void(sqlite3_stmt*)>& row) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(db) << " in " << sql;
      return;
    }
    while (sqlite3_step(st) == SQLITE_ROW) row(st);
    sqlite3_finalize(st);
  };
  auto text = [](sqlite3_stmt* st, int i) {
    const unsigned char* t = sqlite3_column_text(st, i);
    return t ? std::string(reinterpret_cast<const char*>(t)) : std::string("NULL");
  };
  std::vector<std::string> tables;
  query("SELECT type, name, tbl_name, sql FROM sqlite_master", [&](sqlite3_stmt* st) {
    out.push_back(text(st, 0) + " " + text(st, 1) + " on " + text(st, 2) + ": " + text(st, 3));
    if (text(st, 0) == "table") tables.push_back(text(st, 1));
  });
  for (const auto& table : tables) {
    std::string quoted = "\"" + table + "\"";
    // The mark of the last commit is the layer's bookkeeping of one transaction, not content.
    const std::string which = table == "_dao_info" ? " WHERE name <> 'commit mark'" : "";
    query("SELECT * FROM " + quoted + which, [&](sqlite3_stmt* st) {
      std::string row = table + ":";
      for (int i = 0; i < sqlite3_column_count(st); ++i)
        row += " " + std::to_string(sqlite3_column_type(st, i)) + "/" + text(st, i);
      out.push_back(row);
    });
  }
  sqlite3_close(db);
  std::sort(out.begin(), out.end());
  return out;
}

// Both files hold the same; on a difference, the first entry that differs is shown.
void expectSameContents(const std::string& oneByOne, const std::string& grouped) {
  auto expected = contentsOf(oneByOne);
  auto got = contentsOf(grouped);
  auto [e, g] = std::mismatch(expected.begin(), expected.end(), got.begin(), got.end());
  if (e == expected.end() && g == got.end()) return;
  ADD_FAILURE() << "one step at a time: " << (e == expected.end() ? std::string("<nothing more>") : *e)
                << "\nsteps together:     " << (g == got.end() ? std::string("<nothing more>") : *g);
}

// The same file, made twice: A for the steps one at a time, B for them together.
struct Pair {
  std::string a, b;
};

Pair pairIn(const testing_support::TempDir& dir, const std::string& name) {
  return {dir.file(name + "-one-at-a-time.mdb"), dir.file(name + "-together.mdb")};
}

void expectSameOutcome(const Pair& files, Parts parts) {
  EXPECT_EQ(together(files.b, parts), oneAtATime(files.a, parts)) << "unexpected failures";
  expectSameContents(files.a, files.b);
}

class StepsTogetherTest : public ::testing::Test {
 protected:
  void TearDown() override { dao::Workspace::defaultWorkspace().close(); }
  testing_support::TempDir dir;
};

// ---------------------------------------------------------------- new files

// Steps whose outcome is not plain: fields named twice, dropped after being added, an
// index before its field, one replaced by another of its name, empty names, a table
// named twice, one the layer keeps for itself.
const std::vector<SchemaCall> kUnusual = {
    F("BeforeAnyTable", Double),
    T("Alpha"),
    F("Name", Text, 20),
    F("name", Text, 30),
    F("Old", Double),
    F("Old", Double, 0, fldDrop),
    F("Never", Double, 0, fldDrop),
    I("Early", "Late"),
    F("Late", Double),
    I("ByName", "Name,Late"),
    I("byname", "Late"),
    I("NoFields", ""),
    I("Commas", ",Name,,"),
    F("Counter", Integer, 0, fldAutoNumber),
    F("Zero", Integer, 0, fldRequiredZero),
    F("One", Double, 0, fldRequiredOne),
    F("When", Date),
    F("Notes", Memo, 2000),
    F("Flag", Boolean),
    F("Big", 4),
    F("In Use", Boolean),
    T("Beta"),
    F("X", Double),
    I("XIndex", "X"),
    F("X", Double, 0, fldDrop),
    F("In Use", Boolean, 0, fldDrop),
    T("alpha"),
    F("Extra", Text, 5),
    I("ExtraIndex", "extra"),
    T("_Own"),
    F("Y", Double),
    T("Gamma"),
    F("", Double),
    F("Z", Double),
    I("", "Z"),
    T("Delta"),
    F("Only", Double),
    F("In Use", Boolean, 0, fldDrop),
    F("Only", Double, 0, fldDrop),
};

TEST_F(StepsTogetherTest, UnusualStepsOnANewFileEndAsOneAtATime) {
  Pair files = pairIn(dir, "Unusual");
  expectSameOutcome(files, {kUnusual});
  EXPECT_GT(oneAtATime(dir.file("count.mdb"), {kUnusual}), 0) << "the schema meets failures on purpose";
}

TEST_F(StepsTogetherTest, EverySchemaOfTheProgramOnANewFileEndsAsOneAtATime) {
  struct Case {
    const char* name;
    Parts parts;
  };
  const Case cases[] = {
      {"system", {schemas::systemDb()}},
      {"personal", {schemas::personalMaster(), schemas::personalMasterExtended()}},
      {"trust", {schemas::trustMaster()}},
      {"company", {schemas::companyMaster()}},
      {"personal staging", {schemas::personalStaging()}},
      {"trust staging", {schemas::trustStaging()}},
      {"company staging", {schemas::companyStaging()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectSameOutcome(pairIn(dir, c.name), c.parts);
  }
}

// ---------------------------------------------------------------- existing files

const std::vector<SchemaCall> kUpgrade = {
    T("Alpha"),
    F("Name", Text, 20),
    F("Amount", Double),
    F("Count", Integer, 0, fldRequiredZero),
    F("Old", Integer, 0, fldDrop),
    I("NameIndex", "Name"),
    I("Pair", "Name,Amount"),
    I("MissingIndex", "NoSuchField"),
    F("Later", Text, 10),
    I("LaterIndex", "Later"),
    T("Beta"),
    F("DCLNO", Double),
    F("Counter", Integer, 0, fldAutoNumber),
    I("NameIndex", "DCLNO"),
    T("Gamma"),
    F("Key", Text, 10),
    I("KeyIndex", "Key"),
};

// Each case changes a file that the schema made, then the schema runs over it again.
struct Older {
  const char* what;
  std::function<void(dao::Database&)> change;
};

TEST_F(StepsTogetherTest, AnExistingFileIsBroughtUpToDateAsOneAtATime) {
  auto rebuildAlpha = [](dao::Database& db, std::vector<dao::FieldDef> fields) {
    db.deleteTable("Alpha");
    db.createTable("Alpha", fields);
  };
  const std::vector<Older> cases = {
      {"nothing changed: a second run changes nothing",
       [](dao::Database& db) { db.execute("INSERT INTO Alpha (Name, Amount) VALUES ('Smith', 1.5)"); }},
      {"fields missing, rows present: appended last with their defaults",
       [&](dao::Database& db) {
         rebuildAlpha(db, {field("In Use", dao::Type::Boolean), field("Name", dao::Type::Text, 20)});
         db.execute("INSERT INTO Alpha (Name) VALUES ('Jones'), ('Brown')");
       }},
      {"a field to drop, with values",
       [](dao::Database& db) {
         db.appendField("Alpha", field("Old", dao::Type::Integer));
         db.execute("INSERT INTO Alpha (Name, Old) VALUES ('x', 7)");
       }},
      {"a field to drop that an index holds: the drop fails",
       [](dao::Database& db) {
         db.appendField("Alpha", field("Old", dao::Type::Integer));
         db.createIndex("Alpha", {.name = "OldIndex", .fields = {"Old"}});
       }},
      {"an index over other fields is rebuilt",
       [](dao::Database& db) {
         db.deleteIndex("Alpha", "NameIndex");
         db.createIndex("Alpha", {.name = "NameIndex", .fields = {"Amount"}});
       }},
      {"a unique index of the name is rebuilt plain",
       [](dao::Database& db) {
         db.deleteIndex("Alpha", "Pair");
         db.createIndex("Alpha", {.name = "Pair", .fields = {"Name", "Amount"}, .unique = true});
       }},
      {"an index named in other letters takes the schema's name",
       [](dao::Database& db) {
         db.deleteIndex("Alpha", "NameIndex");
         db.createIndex("Alpha", {.name = "NAMEINDEX", .fields = {"Name"}});
       }},
      {"fields and table named in other letters keep their names",
       [&](dao::Database& db) {
         db.deleteTable("Gamma");
         db.createTable("GAMMA", {field("KEY", dao::Type::Text, 10)});
         db.createIndex("GAMMA", {.name = "KeyIndex", .fields = {"KEY"}});
         db.execute("INSERT INTO GAMMA (KEY) VALUES ('k')");
       }},
      {"a field of another type or size keeps its definition",
       [&](dao::Database& db) {
         rebuildAlpha(db, {field("In Use", dao::Type::Boolean), field("Name", dao::Type::Text, 5),
                           field("Amount", dao::Type::Integer)});
       }},
      {"a table without In Use, lacking an auto-number field",
       [](dao::Database& db) {
         db.deleteTable("Beta");
         db.createTable("Beta", {field("DCLNO", dao::Type::Double)});
         db.execute("INSERT INTO Beta (DCLNO) VALUES (4)");
       }},
      {"a missing table is made; tables and indexes the schema does not name stay",
       [](dao::Database& db) {
         db.deleteTable("Gamma");
         db.createTable("Extra", {field("X", dao::Type::Double)});
         db.createIndex("Alpha", {.name = "OwnIndex", .fields = {"Amount"}});
         db.execute("INSERT INTO Extra (X) VALUES (1)");
       }},
      {"the field an index needs comes later in the steps than the index",
       [&](dao::Database& db) {
         rebuildAlpha(db, {field("In Use", dao::Type::Boolean), field("Name", dao::Type::Text, 20),
                           field("Amount", dao::Type::Double), field("Count", dao::Type::Integer)});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::TempDir caseDir;
    const std::string base = caseDir.file("Base.mdb");
    ASSERT_EQ(together(base, {kUpgrade}), 0);
    {
      auto db = dao::Workspace::defaultWorkspace().openDatabase(base);
      c.change(db);
      db.close();
    }
    Pair files = pairIn(caseDir, "Case");
    fs::copy_file(base, files.a);
    fs::copy_file(base, files.b);
    expectSameOutcome(files, {kUpgrade});
  }
}

TEST_F(StepsTogetherTest, AnOlderPersonalMasterIsBroughtUpToDateAsOneAtATime) {
  const std::string base = dir.file("Base.mdb");
  const Parts personal = {schemas::personalMaster(), schemas::personalMasterExtended()};
  ASSERT_EQ(together(base, personal), 0);
  {
    // An older edition: tables of the extension step and some fields missing, rows present.
    auto db = dao::Workspace::defaultWorkspace().openDatabase(base);
    db.deleteTable("AnnualTrends");
    db.deleteTable("Qarn2027Cont");
    db.createTable("Qarn2027Cont", {field("In Use", dao::Type::Boolean), field("DCLNO", dao::Type::Double)});
    db.execute("INSERT INTO Qarn2027Cont (DCLNO) VALUES (1), (2)");
    db.appendField("Qarn2027", field("RFOtherLoss", dao::Type::Integer));
    db.execute("INSERT INTO Qarn2027 (DCLNO, RFOtherLoss) VALUES (1, 3)");
    db.close();
  }
  Pair files = pairIn(dir, "Personal");
  fs::copy_file(base, files.a);
  fs::copy_file(base, files.b);
  expectSameOutcome(files, personal);
}

}  // namespace

namespace {

// A schema whose commit reports an error after the schema is in the file (the journal's
// removal fails, after the commit point) is done: its mark reads back. Where the mark
// cannot be read back (the lock calls fail from the commit point on), the step counts as
// failed, so that the file is not taken as complete; the schema is in the file all the same.
TEST_F(StepsTogetherTest, ASchemaWhoseCommitFailsAfterItIsInTheFileIsToldAsItIs) {
  using ReadBack = testing_support::JournalRemovalFails::ReadBack;
  for (const ReadBack readBack : {ReadBack::Works, ReadBack::LockFails}) {
    SCOPED_TRACE(testing_support::ReadBackName(readBack));
    const std::string path = dir.file(readBack == ReadBack::Works ? "saved.mdb" : "not known.mdb");
    MakeDatabase(path, false);
    int failures = 0;
    {
      const testing_support::JournalRemovalFails failing(path, readBack);
      RunSchema(schemas::trustMaster());
      failures = UnexpectedFailures();
      ReleaseCurrentDatabase();
    }
    dao::Workspace::defaultWorkspace().close();
    EXPECT_EQ(failures > 0, readBack != ReadBack::Works);
    dao::Database db = dao::Workspace::defaultWorkspace().openDatabase(path);
    EXPECT_TRUE(db.hasTable("TRUSTDetails"));
    db.close();
  }
}

}  // namespace
