// Last year's files holding the values files collect over the years (blank text, spaces,
// numeric text, a word, a date as text, "True" as text, an infinity and a NaN stored as
// numbers) in every number, date and yes/no field of their main and child rows, carried by every import, of one assessment and of
// the whole database, under keep and append numbering: no number, date or yes/no field of
// this year's master holds text afterwards. Where every value is one the fields take,
// every row arrives as it does from the same file without such values; a client whose main
// row holds one they refuse is left out with every row of it, each counted among the rows
// left out, and the other clients arrive as they do from the clean file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sqlite3.h>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "builder/builder.h"
#include "common/data_errors.h"
#include "common/names.h"
#include "dao/dao.h"
#include "import/company/company_import.h"
#include "import/personal/child_rows.h"
#include "import/personal/personal_import.h"
#include "import/personal/whole_import.h"
#include "import/trust/trust_import.h"
#include "import/trust/trust_rows.h"
#include "support/hostile_values.h"
#include "support/file_rows.h"
#include "support/in_utf16.h"
#include "support/last_year.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using dao::Value;
using Counts = std::map<std::string, std::int64_t>;

dao::Workspace& ws() { return dao::Workspace::defaultWorkspace(); }

// Client n holds hostile value n - 1 in its "hostile" file.
const int kClients = static_cast<int>(testing_support::HostileValues().size());

// One kind of master: last year's file, this year's empty master, its main table and
// client number.
struct Kind {
  const char* name;
  std::function<void(const std::string&)> makeLastYear;
  const char* lastYearMain;
  const char* main;
  const char* client;
  std::vector<std::string> keep;  // fields that decide what is carried: left as they are
  bool mainRowCarriesNumbers = true;  // false: its number, date and yes/no fields are reset
  std::function<std::vector<masters::ChildTable>()> childTables = [] { return std::vector<masters::ChildTable>{}; };
};

const Kind kPersonal{"personal", [](const std::string& p) { testing_support::makeLastYearPersonal(p); },
                     testing_support::kLastYearPersonalTable, common::names::PersonalMainTable, "DCLNO",
                     {"MPERSDECEASED", "DateSale"}, true, imports::personal::ChildTables};
const Kind kTrust{"trust", testing_support::makeLastYearTrust, "TRUSTDetails", "TRUSTDetails", "TDCLNO",
                  {"TDateSale"}, true, imports::trust::TrustChildTables};
const Kind kCompany{"company", [](const std::string& p) { testing_support::makeLastYearCompany(p); },
                    "CompanyDetails", "CompanyDetails", "CDCLNO",
                    // A year-end that is no number sends the whole import to the row writer.
                    {"vdtCompFinYearEndDate"},
                    false};

using Run = std::function<std::vector<common::RowsLeftOut>(const std::string& lastYear, const std::string& master,
                                                           const std::string& staging, double client)>;

struct CarryingPath {
  const char* name;
  const Kind& kind;
  bool whole;
  Run run;
};

const CarryingPath kPaths[] = {
    {"personal, one assessment", kPersonal, false,
     [](const std::string& l, const std::string& m, const std::string&, double c) {
       return imports::personal::CarrySelectedAssessmentForward(l, m, c, {}).rowsLeftOut;
     }},
    {"personal, whole database", kPersonal, true,
     [](const std::string& l, const std::string& m, const std::string& s, double) {
       return imports::personal::CarryWholeDatabaseForward(l, m, s, {}).rowsLeftOut;
     }},
    {"trust, one assessment", kTrust, false,
     [](const std::string& l, const std::string& m, const std::string&, double c) {
       return imports::trust::CarrySelectedTrustForward(l, m, c, {}).rowsLeftOut;
     }},
    {"trust, whole database", kTrust, true,
     [](const std::string& l, const std::string& m, const std::string& s, double) {
       return imports::trust::CarryTrustDatabaseForward(l, m, s, {}).rowsLeftOut;
     }},
    {"company, one assessment", kCompany, false,
     [](const std::string& l, const std::string& m, const std::string&, double c) {
       return imports::company::CarryCompaniesForward(l, m, {false, Value::dbl(c)}, {}).rowsLeftOut;
     }},
    {"company, whole database", kCompany, true,
     [](const std::string& l, const std::string& m, const std::string&, double) {
       return imports::company::CarryCompaniesForward(l, m, {true, {}}, {}).rowsLeftOut;
     }},
};

std::unique_ptr<testing_support::TempDir> files;

std::string lastYearFile(const Kind& k, bool hostile) {
  return files->file(std::string(k.name) + (hostile ? " hostile" : " clean") + ".mdb");
}

class HostileValuesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    files = std::make_unique<testing_support::TempDir>();
    for (const Kind* k : {&kPersonal, &kTrust, &kCompany}) {
      const std::string clean = lastYearFile(*k, false);
      k->makeLastYear(clean);
      {
        dao::Database db = ws().openDatabase(clean);
        const std::vector<std::string> tables = db.tableNames();
        db.close();
        for (int n = 1; n <= kClients; ++n)
          for (const std::string& table : tables) {
            if (!ws().openDatabase(clean).tableDef(table).field(k->client)) continue;
            testing_support::Fields over = {{k->client, Value::dbl(n)}};
            if (table == k->lastYearMain && k == &kPersonal) over.push_back({"MPERSDECEASED", Value::integer(0)});
            testing_support::addRow(clean, table, testing_support::distinctRow(clean, table, n, over));
          }
      }
      const std::string hostile = lastYearFile(*k, true);
      fs::copy_file(clean, hostile);
      for (int n = 1; n <= kClients; ++n)
        testing_support::PlaceHostileValue(hostile, k->client, n, testing_support::HostileValues()[n - 1], k->keep);
    }
    ASSERT_TRUE(builder::MakeNewDb({.personal = files->file("Qarn2027Lan.mdb"),
                                    .trust = files->file("QarnTrust2027Lan.Mdb"),
                                    .company = files->file("QarnCompany2027Lan.Mdb")}));
    ws().close();
  }
  static void TearDownTestSuite() { files.reset(); }
  void TearDown() override { ws().close(); }

  static std::string emptyMaster(const Kind& k) {
    if (&k == &kPersonal) return files->file("Qarn2027Lan.mdb");
    if (&k == &kTrust) return files->file("QarnTrust2027Lan.Mdb");
    return files->file("QarnCompany2027Lan.Mdb");
  }

  // A run of the path on a fresh master (holding client 100 under append numbering):
  // the rows of each table afterwards and the rows it counted as left out.
  struct Outcome {
    Counts rows, leftOut;
    std::vector<std::string> textInNumbers;
    int stoppedWith = 0;  // the error number a run stopped with, 0 when it ended
    std::string why;      // and its text
  };
  Outcome runOn(const CarryingPath& p, bool hostile, bool append, double client) {
    return runOn(p, lastYearFile(p.kind, hostile), append, client);
  }
  Outcome runOn(const CarryingPath& p, const std::string& lastYear, bool append, double client) {
    const std::string master = dir.file("master.mdb"), staging = dir.file("staging.mdb");
    fs::remove(master);
    fs::remove(staging);
    fs::copy_file(emptyMaster(p.kind), master);
    if (append) testing_support::addRow(master, p.kind.main, {{p.kind.client, Value::dbl(100)}});
    Outcome o;
    try {
      for (const common::RowsLeftOut& l : p.run(lastYear, master, staging, client))
        o.leftOut[l.table] += l.rows;
    } catch (const dao::Error& e) {
      o.stoppedWith = e.number();
      o.why = e.description();
    } catch (const std::exception& e) {
      o.why = e.what();
      // The whole imports name their phase; the conversion error is in the text.
      o.stoppedWith = std::string(e.what()).find("conversion") != std::string::npos ? dao::err::TypeConversion : -1;
    }
    ws().close();
    o.rows = testing_support::RowsByTable(master);
    o.textInNumbers = testing_support::TextInNumberFields(master);
    return o;
  }

  testing_support::TempDir dir;
};

// The rows of `table` of the file at `path` under the client numbers `clients` (none when
// the table has no such column).
std::int64_t rowsOfClients(const std::string& path, const std::string& table, const std::string& column,
                           const std::vector<int>& clients) {
  dao::Database db = ws().openDatabase(path);
  if (clients.empty() || !db.tableDef(table).field(column)) return 0;
  std::string list;
  for (int c : clients) list += (list.empty() ? "" : ", ") + std::to_string(c);
  const std::int64_t n = db.openRecordset("SELECT count(*) FROM [" + table + "] WHERE [" + column + "] IN (" + list +
                                              ")",
                                          dao::RecordsetType::Snapshot)
                             .field(0)
                             .toLong();
  db.close();
  return n;
}

TEST_F(HostileValuesTest, EveryPathStoresNumbersAndCarriesEveryRow) {
  for (const Kind* k : {&kPersonal, &kTrust, &kCompany})
    ASSERT_GT(testing_support::TextInNumberFields(lastYearFile(*k, true)).size(), 10u) << k->name;
  for (const CarryingPath& p : kPaths)
    for (bool append : {false, true}) {
      SCOPED_TRACE(std::string(p.name) + (append ? ", append numbering" : ", keep numbering"));
      for (int client = p.whole ? kClients : 1; client <= kClients; ++client) {
        SCOPED_TRACE(p.whole ? std::string("every client") : "the client holding '" +
                                                                 testing_support::HostileValues()[client - 1].toString() +
                                                                 "'");
        const Outcome clean = runOn(p, false, append, client);
        const Outcome hostile = runOn(p, true, append, client);
        ASSERT_EQ(clean.stoppedWith, 0);
        EXPECT_EQ(hostile.textInNumbers, std::vector<std::string>{});
        std::vector<int> refused;  // the clients whose main rows hold a value their fields refuse
        if (p.kind.mainRowCarriesNumbers)
          for (int c = p.whole ? 1 : client; c <= client; ++c)
            if (!testing_support::TakenByEveryField(testing_support::HostileValues()[c - 1])) refused.push_back(c);
        if (!refused.empty()) {
          // The run ends; each such client is left out with its child and lump-sum rows,
          // counted under the main table, its child rows under theirs, and every other
          // client arrives whole.
          EXPECT_EQ(hostile.stoppedWith, 0);
          const auto n = static_cast<std::int64_t>(refused.size());
          Counts leftOut = clean.leftOut;
          leftOut[p.kind.main] += n;
          for (const masters::ChildTable& t : p.kind.childTables())
            if (const std::int64_t of = rowsOfClients(lastYearFile(p.kind, true), t.lastYearSource, p.kind.client, refused))
              leftOut[t.target] += of;
          EXPECT_EQ(hostile.leftOut, leftOut);
          EXPECT_EQ(hostile.rows.at(p.kind.main), clean.rows.at(p.kind.main) - n);
          for (const auto& [table, rows] : clean.rows) {
            EXPECT_LE(hostile.rows.at(table), rows) << table;
            // No row under a left-out client's number: under append numbering a child row
            // the copies did not leave out would keep it.
            EXPECT_EQ(rowsOfClients(dir.file("master.mdb"), table, p.kind.client, refused), 0) << table;
          }
          continue;
        }
        EXPECT_EQ(hostile.stoppedWith, 0);
        EXPECT_EQ(hostile.rows, clean.rows) << "each row present";
        EXPECT_EQ(hostile.leftOut, clean.leftOut) << "and no other left out";
        EXPECT_GT(hostile.rows.at(p.kind.main), append ? 1 : 0);
      }
    }
}

// The bytes of a file.
std::string bytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Last year's file as another program may keep it, its text stored in UTF-16, with blobs
// in a text field and in the memo of a client's main row besides: every path, under
// either numbering, writes this year's master as from the same file in UTF-8 (every
// definition and every value with its type; the commit mark, drawn anew for every
// transaction, aside), where each blob arrives as it is, a blob (never text of its bytes,
// nor a row left out); the file stays as it was.
TEST_F(HostileValuesTest, AFileInUtf16IsCarriedAsTheSameFileInUtf8) {
  const std::map<const Kind*, const char*> textField = {
      {&kPersonal, "Surname"}, {&kTrust, "TrustName"}, {&kCompany, "CompanyRegName"}};
  const std::map<const Kind*, const char*> memoField = {
      {&kPersonal, "Note"}, {&kTrust, "TrustNote"}, {&kCompany, "CompanyDetailsNotes"}};
  std::map<const Kind*, std::pair<std::string, std::string>> files8and16;
  for (const Kind* k : {&kPersonal, &kTrust, &kCompany}) {
    const std::string utf8 = dir.file(std::string(k->name) + " in UTF-8.mdb");
    const std::string utf16 = dir.file(std::string(k->name) + " in UTF-16.mdb");
    fs::copy_file(lastYearFile(*k, true), utf8);
    testing_support::executeOn(utf8, std::string("UPDATE [") + k->lastYearMain + "] SET [" + textField.at(k) +
                                         "] = x'3132', [" + memoField.at(k) + "] = x'00ff00' WHERE [" + k->client +
                                         "] = 1");
    testing_support::copyInUtf16(utf8, utf16);
    files8and16[k] = {utf8, utf16};
  }
  for (const CarryingPath& p : kPaths)
    for (bool append : {false, true}) {
      SCOPED_TRACE(std::string(p.name) + (append ? ", append numbering" : ", keep numbering"));
      const auto& [utf8, utf16] = files8and16.at(&p.kind);
      const std::string before = bytesOf(utf16);
      const Outcome from8 = runOn(p, utf8, append, 1);
      const std::string master8 = testing_support::FileRows(dir.file("master.mdb"));
      EXPECT_EQ(testing_support::queryRows(dir.file("master.mdb"),
                                           std::string("SELECT count(*) FROM [") + p.kind.main + "] WHERE [" +
                                               textField.at(&p.kind) + "] = x'3132' AND [" +
                                               memoField.at(&p.kind) + "] = x'00ff00'")[0][0]
                    .toLong(),
                1)
          << "the blobs as they are";
      const Outcome from16 = runOn(p, utf16, append, 1);
      ASSERT_EQ(from8.stoppedWith, 0);
      EXPECT_EQ(from16.stoppedWith, 0);
      EXPECT_EQ(from16.leftOut, from8.leftOut);
      EXPECT_EQ(from16.rows, from8.rows);
      EXPECT_TRUE(testing_support::FileRows(dir.file("master.mdb")) == master8) << "the master as from the file in UTF-8";
      EXPECT_TRUE(bytesOf(utf16) == before) << "last year's file stays as it was";
    }
}

// A function of another program, which only the program that made the file has.
void otherProgram(sqlite3_context* context, int, sqlite3_value** values) {
  sqlite3_result_text(context, "other", -1, SQLITE_STATIC);
  (void)values;
}

// Last year's file holding objects of another program beside the tables of this one: a
// field of a collation this program does not know (an index ordered by it), a check that
// calls json_valid(), a field whose value the file stores computed by a formula that now
// gives another, an index on a function this program does not run for a file from outside,
// a check, an index and computed fields (one stored, one worked out when read) calling a
// function of that program, a main table without row ids; or a client's number held twice.
// The same file in UTF-16 ends every path as the file in UTF-8 does: this year's master
// holds the same (every value as the file stores it, never worked out again), or the
// run is refused for the same reason, in the same words, which never calls a sound file
// damaged.
TEST_F(HostileValuesTest, AFileInUtf16WithObjectsOfAnotherProgramEndsAsItsTwinInUtf8) {
  const std::map<const Kind*, const char*> textField = {
      {&kPersonal, "Surname"}, {&kTrust, "TrustName"}, {&kCompany, "CompanyRegName"}};
  struct Case {
    const char* what;
    std::function<std::string(const Kind&, const std::string& field)> plant;  // SQL of another program
    const char* refusedFor = nullptr;  // what a refusal names; none: carried
    int refusedWith = dao::err::NotSupportedForObject;
    const char* carriedBy = nullptr;  // the one path that carries what the others refuse
    bool namesMainTable = false;      // the refusal names the main table after `refusedFor`
  };
  const Case cases[] = {
      {"a field of a collation this program does not know",
       [](const Kind&, const std::string&) {
         return std::string(
             "CREATE TABLE Sorted (Client DOUBLE, Name TEXT); INSERT INTO Sorted VALUES (1, 'b'), (2, 'A');"
             "CREATE INDEX SortedByName ON Sorted (Name); PRAGMA writable_schema = ON;"
             "UPDATE sqlite_master SET sql = 'CREATE TABLE Sorted (Client DOUBLE, Name TEXT COLLATE Deutsch)'"
             " WHERE name = 'Sorted'");
       }},
      {"a check calling json_valid()",
       [](const Kind&, const std::string&) {
         return std::string(
             "CREATE TABLE Remarks (Client DOUBLE, Note TEXT CHECK (json_valid(Note)));"
             "INSERT INTO Remarks VALUES (1, '{}'), (2, '[1]')");
       }},
      {"a stored value its formula no longer gives",
       [](const Kind& k, const std::string& f) {
         return "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = replace(sql, 'COLLATE NOCASE CHECK (length(\"" +
                f + "\")', 'COLLATE NOCASE AS (''recomputed'') STORED CHECK (length(\"" + f +
                "\")') WHERE name = '" + k.lastYearMain + "'";
       }},
      {"an index on a function not run for a file from outside",
       [](const Kind& k, const std::string& f) {
         return "CREATE INDEX ByValidity ON [" + std::string(k.lastYearMain) + "] (json_valid([" + f + "]))";
       },
       "defines an index, check or computed field that calls a function this program does not run for a file it did "
       "not make (malformed database schema (ByValidity) - unsafe use of json_valid())"},
      {"a main table without row ids",
       [](const Kind& k, const std::string&) {
         return testing_support::remadeWithoutRowIds(lastYearFile(k, false), k.lastYearMain, k.client);
       },
       "holds a table without row ids, ", dao::err::NotSupportedForObject,
       // The import of one personal assessment reads no row id: it carries the client.
       "personal, one assessment", true},
      {"a client number held twice",
       [](const Kind& k, const std::string&) {
         return "INSERT INTO [" + std::string(k.lastYearMain) + "] SELECT * FROM [" + k.lastYearMain + "] WHERE [" +
                k.client + "] = 1";
       },
       " holds these client numbers more than once: 1. The rows of clients of one number cannot be told apart: none "
       "of them was imported.",
       dao::err::DuplicateKey},
      {"a check, an index and computed fields calling a function of another program",
       [](const Kind& k, const std::string& f) {
         return "CREATE TABLE Remarks (Client DOUBLE, Note TEXT CHECK (OtherProgram(Note) IS NOT NULL), Up TEXT AS "
                "(OtherProgram(Note)) STORED, Shown TEXT AS (OtherProgram(Note)));"
                "INSERT INTO Remarks (Client, Note) VALUES (1, 'a'), (2, 'b');"
                "CREATE INDEX ByOther ON [" + std::string(k.lastYearMain) + "] (OtherProgram([" + f + "]))";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::map<const Kind*, std::pair<std::string, std::string>> files8and16;
    for (const Kind* k : {&kPersonal, &kTrust, &kCompany}) {
      const std::string utf8 = dir.file(std::string(k->name) + " " + c.what + " in UTF-8.mdb");
      const std::string utf16 = dir.file(std::string(k->name) + " " + c.what + " in UTF-16.mdb");
      fs::copy_file(lastYearFile(*k, false), utf8);
      testing_support::copyInUtf16(utf8, utf16);
      // Planted in each by another program, each in its own encoding.
      for (const std::string& f : {utf8, utf16}) {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(f.c_str(), &raw), SQLITE_OK);
        sqlite3_create_function(raw, "OtherProgram", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, otherProgram,
                                nullptr, nullptr);
        char* error = nullptr;
        const int planted = sqlite3_exec(raw, c.plant(*k, textField.at(k)).c_str(), nullptr, nullptr, &error);
        const std::string why = error ? error : "";
        sqlite3_free(error);
        sqlite3_close(raw);
        ASSERT_EQ(planted, SQLITE_OK) << why;
      }
      files8and16[k] = {utf8, utf16};
    }
    for (const CarryingPath& p : kPaths) {
      SCOPED_TRACE(p.name);
      const auto& [utf8, utf16] = files8and16.at(&p.kind);
      const std::string before = bytesOf(utf16);
      const Outcome from8 = runOn(p, utf8, false, 1);
      const std::string master8 = testing_support::FileRows(dir.file("master.mdb"));
      const Outcome from16 = runOn(p, utf16, false, 1);
      if (c.refusedFor && !(c.carriedBy && std::string(c.carriedBy) == p.name)) {
        EXPECT_EQ(from8.stoppedWith, c.refusedWith) << from8.why;
        EXPECT_NE(from8.why.find(c.refusedFor), std::string::npos) << from8.why;
        if (c.namesMainTable)
          EXPECT_NE(from8.why.find(c.refusedFor + std::string(p.kind.lastYearMain) +
                                   ", which only the program that made it reads"),
                    std::string::npos)
              << from8.why;
        if (c.refusedWith == dao::err::NotSupportedForObject)
          EXPECT_EQ(from8.why.rfind("'" + utf8 + "' ", 0), 0u) << "the program's words first, naming the file";
        else
          EXPECT_EQ(from8.why.rfind("Last year's file " + utf8 + c.refusedFor, 0), 0u) << from8.why;
        EXPECT_EQ(from8.rows.at(p.kind.main), 0) << "this year's master as it was";
      } else {
        EXPECT_EQ(from8.stoppedWith, 0) << from8.why;
      }
      EXPECT_EQ(from16.stoppedWith, from8.stoppedWith) << from16.why;
      auto unnamed = [](std::string text, const std::string& file) {
        for (std::size_t at; (at = text.find(file)) != std::string::npos;) text.replace(at, file.size(), "<file>");
        return text;
      };
      EXPECT_EQ(unnamed(from16.why, utf16), unnamed(from8.why, utf8));
      EXPECT_EQ(from16.leftOut, from8.leftOut);
      EXPECT_TRUE(testing_support::FileRows(dir.file("master.mdb")) == master8) << "the master as from the file in UTF-8";
      EXPECT_EQ(from8.why.find("damaged"), std::string::npos) << from8.why;
      EXPECT_EQ(master8.find("recomputed"), std::string::npos) << "a stored value as the file stores it";
      EXPECT_TRUE(bytesOf(utf16) == before) << "last year's file stays as it was";
    }
  }
}

// Last year's file of another program whose name field is computed: stored (each row
// keeps its value, though the formula now gives another), worked out at each read, or
// by a formula calling a function the engine runs only for its own files or one this
// program does not know. Every path carries the name as the file stores or works it out,
// or is refused naming the function, this year's master as it was.
TEST_F(HostileValuesTest, ComputedFieldsAreCarriedAsTheFileGivesThemOrRefusedByName) {
  using testing_support::Computed;
  const std::map<const Kind*, const char*> textField = {
      {&kPersonal, "Surname"}, {&kTrust, "TrustName"}, {&kCompany, "CompanyRegName"}};
  struct Case {
    const char* what;
    Computed how;
    const char* formula;
    const char* refusedFor = nullptr;  // what a refusal says after the file's name; none: carried
  };
  const Case cases[] = {
      {"stored", Computed::Stored, "'recomputed'"},
      {"worked out at each read", Computed::Virtual, "'computed ' || 7"},
      {"calling a function not run for a file from outside", Computed::Virtual, "json_extract('{}', '$.a')",
       "' defines an index, check or computed field that calls a function this program does not run for a file it did "
       "not make (malformed database schema ("},
      {"calling a function this program does not know", Computed::Virtual, "nosuch(7)",
       "' defines an index, check or computed field that calls nosuch(), a function of the program that made it, "
       "which this program does not have (unknown function: nosuch()). It was left as it is."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::map<const Kind*, std::string> computed;
    for (const Kind* k : {&kPersonal, &kTrust, &kCompany}) {
      const std::string f = dir.file(std::string(k->name) + " " + c.what + ".mdb");
      fs::copy_file(lastYearFile(*k, false), f);
      const bool unknown = std::string(c.formula) == "nosuch(7)";
      testing_support::makeFieldComputed(f, k->lastYearMain, textField.at(k), c.how, unknown ? "abs(7)" : c.formula);
      if (unknown)
        testing_support::executeAsAnotherProgram(f, std::string("PRAGMA writable_schema = ON; UPDATE sqlite_master SET "
                                                                "sql = replace(sql, 'abs(7)', 'nosuch(7)') WHERE name = '") +
                                                        k->lastYearMain + "'");
      computed[k] = f;
    }
    for (const CarryingPath& p : kPaths)
      for (bool append : {false, true}) {
        SCOPED_TRACE(std::string(p.name) + (append ? ", append numbering" : ", keep numbering"));
        const Outcome clean = runOn(p, false, append, 1);
        const std::string cleanMaster = testing_support::FileRows(dir.file("master.mdb"));
        const Outcome o = runOn(p, computed.at(&p.kind), append, 1);
        const std::string field = textField.at(&p.kind);
        if (c.refusedFor) {
          EXPECT_EQ(o.stoppedWith, dao::err::NotSupportedForObject) << o.why;
          EXPECT_NE(o.why.find("'" + computed.at(&p.kind) + c.refusedFor), std::string::npos) << o.why;
          EXPECT_EQ(o.rows.at(p.kind.main), append ? 1 : 0) << "this year's master as it was";
          continue;
        }
        ASSERT_EQ(o.stoppedWith, 0) << o.why;
        EXPECT_EQ(o.leftOut, clean.leftOut);
        EXPECT_EQ(o.rows, clean.rows);
        if (c.how == Computed::Stored) {
          EXPECT_TRUE(testing_support::FileRows(dir.file("master.mdb")) == cleanMaster) << "each value as stored";
        } else {
          EXPECT_EQ(testing_support::queryRows(dir.file("master.mdb"), "SELECT count(*) FROM [" + std::string(p.kind.main) +
                                                                           "] WHERE [" + field + "] = 'computed 7'")[0][0]
                        .toLong(),
                    clean.rows.at(p.kind.main) - (append ? 1 : 0))
              << "each name as its formula gives it";
        }
      }
  }
}

// Last year's file holding a client's number twice (two main rows of client 1, each with
// rows of its own, which no longer tell whose they are): every import that would carry
// them, of the whole file or of that client, is refused naming the file and the number,
// as the merge refuses such a file, and this year's master stays as it was; an
// assessment of another number is carried as from the file without the second client 1.
TEST_F(HostileValuesTest, AClientNumberHeldTwiceIsRefusedByEveryImportThatWouldCarryIt) {
  std::map<const Kind*, std::string> twice;
  for (const Kind* k : {&kPersonal, &kTrust, &kCompany}) {
    const std::string f = dir.file(std::string(k->name) + " twice.mdb");
    fs::copy_file(lastYearFile(*k, false), f);
    testing_support::Fields over = {{k->client, Value::dbl(1)}};
    if (k == &kPersonal) over.push_back({"MPERSDECEASED", Value::integer(0)});
    testing_support::addRow(f, k->lastYearMain, testing_support::distinctRow(f, k->lastYearMain, kClients + 1, over));
    twice[k] = f;
  }
  for (const CarryingPath& p : kPaths)
    for (bool append : {false, true}) {
      SCOPED_TRACE(std::string(p.name) + (append ? ", append numbering" : ", keep numbering"));
      const Outcome o = runOn(p, twice.at(&p.kind), append, 1);
      EXPECT_EQ(o.stoppedWith, dao::err::DuplicateKey) << o.why;
      EXPECT_NE(o.why.find("Last year's file " + twice.at(&p.kind) +
                           " holds these client numbers more than once: 1. The rows of clients of one number cannot be "
                           "told apart: none of them was imported."),
                std::string::npos)
          << o.why;
      EXPECT_EQ(o.rows.at(p.kind.main), append ? 1 : 0) << "this year's master as it was";
      if (p.whole) continue;
      const Outcome clean = runOn(p, false, append, 2);
      const Outcome other = runOn(p, twice.at(&p.kind), append, 2);
      EXPECT_EQ(other.stoppedWith, 0) << other.why;
      EXPECT_EQ(other.rows, clean.rows);
      EXPECT_EQ(other.leftOut, clean.leftOut);
    }
}

// A client of last year whose deceased mark is neither Yes nor No (text or a blob, as
// another program may leave it) is not known to be alive: the whole import and the import
// of that client leave it out with its rows, each counted among the rows left out, and
// carry every other client as from the same file without such marks.
TEST_F(HostileValuesTest, AClientWhoseDeceasedMarkIsNoYesOrNoIsLeftOutAndCounted) {
  const std::string marked = dir.file("personal marked.mdb");
  fs::copy_file(lastYearFile(kPersonal, false), marked);
  // Past the field's own range check, as another program that runs none writes.
  testing_support::executeAsAnotherProgram(marked, "PRAGMA ignore_check_constraints = ON;"
                                                   "UPDATE [Qarn2026] SET [MPERSDECEASED] = 'No' WHERE [DCLNO] = 2;"
                                                   "UPDATE [Qarn2026] SET [MPERSDECEASED] = x'00' WHERE [DCLNO] = 3");
  ASSERT_EQ(testing_support::queryRows(marked, "SELECT count(*) FROM [Qarn2026] WHERE typeof([MPERSDECEASED]) IN "
                                               "('text', 'blob')")[0][0]
                .toLong(),
            2);
  for (const CarryingPath& p : kPaths) {
    if (&p.kind != &kPersonal) continue;
    // The whole database, and each client whose mark is unreadable chosen alone.
    for (const std::vector<int>& leftOutClients : p.whole ? std::vector<std::vector<int>>{{2, 3}}
                                                          : std::vector<std::vector<int>>{{2}, {3}})
      for (bool append : {false, true}) {
        SCOPED_TRACE(std::string(p.name) + (append ? ", append numbering" : ", keep numbering") + ", client " +
                     std::to_string(leftOutClients[0]));
        const Outcome clean = runOn(p, false, append, leftOutClients[0]);
        const Outcome o = runOn(p, marked, append, leftOutClients[0]);
        ASSERT_EQ(o.stoppedWith, 0) << o.why;
        const auto n = static_cast<std::int64_t>(leftOutClients.size());
        Counts leftOut = clean.leftOut;
        leftOut[kPersonal.main] += n;
        for (const masters::ChildTable& t : kPersonal.childTables())
          if (const std::int64_t of = rowsOfClients(marked, t.lastYearSource, "DCLNO", leftOutClients))
            leftOut[t.target] += of;
        EXPECT_EQ(o.leftOut, leftOut);
        EXPECT_EQ(o.rows.at(kPersonal.main), clean.rows.at(kPersonal.main) - n);
        for (const auto& [table, rows] : clean.rows) {
          EXPECT_LE(o.rows.at(table), rows) << table;
          if (!append) EXPECT_EQ(rowsOfClients(dir.file("master.mdb"), table, "DCLNO", leftOutClients), 0) << table;
        }
      }
  }
  // Every client's mark unreadable: the whole import carries none, and says so with each
  // of them counted, never that last year's file is empty.
  const std::string allMarked = dir.file("personal all marked.mdb");
  fs::copy_file(lastYearFile(kPersonal, false), allMarked);
  testing_support::executeAsAnotherProgram(allMarked, "PRAGMA ignore_check_constraints = ON;"
                                                      "UPDATE [Qarn2026] SET [MPERSDECEASED] = 'No' WHERE [DCLNO] > 0");
  std::vector<int> everyClient;
  for (int c = 1; c <= kClients; ++c) everyClient.push_back(c);
  const Outcome none = runOn(kPaths[1], allMarked, false, 1);
  ASSERT_EQ(none.stoppedWith, 0) << none.why;
  EXPECT_EQ(none.rows.at(kPersonal.main), 0);
  EXPECT_EQ(none.leftOut.at(kPersonal.main), kClients);
  for (const masters::ChildTable& t : kPersonal.childTables())
    if (const std::int64_t of = rowsOfClients(allMarked, t.lastYearSource, "DCLNO", everyClient))
      EXPECT_EQ(none.leftOut.at(t.target), of) << t.target;
}

}  // namespace
