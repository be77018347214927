// Last year's files as another program may leave them, in UTF-8 and in UTF-16, through
// every path that reads them from the previous-year page (the list, the import of one
// assessment, the import of the whole database): each path ends with the file in UTF-16 as
// with its twin in UTF-8, and no message gives the engine's words alone: where the
// engine's text is shown at all, the program's own words come first and name the file.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "builder/builder.h"
#include "common/message_path.h"
#include "common/names.h"
#include "common/sys_admin_form.h"
#include "dao/dao.h"
#include "import/handlers.h"
#include "import/prev_year.h"
#include "import/registry.h"
#include "support/file_bytes.h"
#include "support/file_rows.h"
#include "support/in_utf16.h"
#include "support/last_year.h"
#include "support/temp_dir.h"
#include "ui/scripted_host.h"

namespace {

namespace fs = std::filesystem;
using dao::Value;

dao::Workspace& ws() { return dao::Workspace::defaultWorkspace(); }

// One kind of last year's file: its file name, main table, client number and name field.
struct Kind {
  const char* name;
  int option;  // the kind's option button on the page
  const char* file;
  const char* main;
  const char* client;
  const char* nameField;
  const char* child;  // a table of the clients' further rows, keyed by the client number
  std::function<void(const std::string&)> make;
};

const Kind kKinds[] = {
    {"personal", 0, testing_support::kLastYearPersonalFile, testing_support::kLastYearPersonalTable, "DCLNO", "Surname",
     testing_support::kLastYearPersonalContTable, [](const std::string& p) {
       testing_support::makeLastYearPersonal(p);
       for (double n : {1.0, 2.0})
         testing_support::addLastYearPersonalClient(
             p, n, {{"Surname", "client " + dao::formatNumber(n)}, {"PERS2", "A"}, {"MPERSDECEASED", Value::integer(0)}},
             testing_support::Fields{{"TaxRefNo_1", "1"}});
     }},
    {"trust", 1, testing_support::kLastYearTrustFile, "TRUSTDetails", "TDCLNO", "TrustName", "TrustCGTAcqCost",
     [](const std::string& p) {
       testing_support::makeLastYearTrust(p);
       for (double n : {1.0, 2.0})
         testing_support::addRow(p, "TRUSTDetails", {{"TDCLNO", n}, {"TrustName", "trust " + dao::formatNumber(n)}});
     }},
    {"company", 2, testing_support::kLastYearCompanyFile, "CompanyDetails", "CDCLNO", "CompanyRegName", "Adjustments",
     [](const std::string& p) {
       testing_support::makeLastYearCompany(p);
       for (double n : {1.0, 2.0})
         testing_support::addRow(p, "CompanyDetails",
                                 {{"CDCLNO", n}, {"CompanyRegName", "company " + dao::formatNumber(n)}});
     }},
};

// A function of another program, known only where the crafted files are made.
void otherProgram(sqlite3_context* context, int, sqlite3_value**) { sqlite3_result_int(context, 1); }

// Runs SQL of another program on the file, in the file's own encoding, with that
// program's function known.
void plant(const std::string& path, const std::string& sql) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  sqlite3_create_function(raw, "OtherProgram", -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, otherProgram, nullptr,
                          nullptr);
  char* error = nullptr;
  const int planted = sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &error);
  const std::string why = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(raw);
  ASSERT_EQ(planted, SQLITE_OK) << why << "\n" << sql;
}

// Whether the craft is a table without row ids: one of the kind's tables, or another.
enum class Without { No, KindsTable, OtherTable };

struct Craft {
  const char* what;
  std::function<std::string(const Kind&, const std::string& path)> sql;
  Without without = Without::No;
  // Told in the program's words alone, none of the engine's after them.
  bool ownWordsOnly = false;
  // The kind's table a view stands in the place of: every path refuses the file naming it.
  const char* Kind::*view = nullptr;
};

const Craft kCrafts[] = {
    {"a main table without row ids",
     [](const Kind& k, const std::string& path) { return testing_support::remadeWithoutRowIds(path, k.main, k.client); },
     Without::KindsTable, true},
    {"a table of further rows without row ids",
     [](const Kind& k, const std::string& path) { return testing_support::remadeWithoutRowIds(path, k.child, k.client); },
     Without::KindsTable, true},
    {"a table of further rows missing",
     [](const Kind& k, const std::string&) { return "DROP TABLE [" + std::string(k.child) + "]"; }, Without::No, true},
    {"a view in the place of a table of further rows",
     [](const Kind& k, const std::string&) {
       return "ALTER TABLE [" + std::string(k.child) + "] RENAME TO KeptRows; CREATE VIEW [" + k.child +
              "] AS SELECT * FROM KeptRows";
     },
     Without::No, true, &Kind::child},
    {"a table without row ids that no job reads",
     [](const Kind&, const std::string&) {
       return std::string("CREATE TABLE Remarks (Client DOUBLE PRIMARY KEY, Note TEXT) WITHOUT ROWID;"
                          "INSERT INTO Remarks VALUES (1, 'a')");
     },
     Without::OtherTable},
    {"a view in the place of the main table",
     [](const Kind& k, const std::string&) {
       return "ALTER TABLE [" + std::string(k.main) + "] RENAME TO Kept; CREATE VIEW [" + k.main +
              "] AS SELECT * FROM Kept";
     },
     Without::No, true, &Kind::main},
    {"an index on json_extract()",
     [](const Kind&, const std::string&) {
       return std::string("CREATE TABLE Remarks (Client DOUBLE, Note TEXT); INSERT INTO Remarks VALUES (1, '{\"a\": 1}');"
                          "CREATE INDEX ByJson ON Remarks (json_extract(Note, '$.a'))");
     }},
    {"a check calling a function of another program",
     [](const Kind&, const std::string&) {
       return std::string("CREATE TABLE Remarks (Client DOUBLE, Note TEXT CHECK (OtherProgram(Note)));"
                          "INSERT INTO Remarks VALUES (1, 'a'), (2, 'b')");
     }},
    {"an index on a function of another program",
     [](const Kind& k, const std::string&) {
       return "CREATE INDEX ByOther ON [" + std::string(k.main) + "] (OtherProgram([" + k.nameField + "]))";
     }},
    {"a computed field calling a function of another program",
     [](const Kind& k, const std::string&) {
       return "ALTER TABLE [" + std::string(k.main) + "] ADD COLUMN Shown TEXT AS (OtherProgram([" + k.nameField + "]))";
     }},
    // Tables the imports never read, of the engine's own modules and of another program's.
    {"a virtual table of the engine's full-text module",
     [](const Kind&, const std::string&) {
       return std::string("CREATE VIRTUAL TABLE SearchText USING fts5(a, b); INSERT INTO SearchText VALUES ('a', 'b')");
     }},
    {"a virtual table of the engine's r-tree module",
     [](const Kind&, const std::string&) {
       return std::string("CREATE VIRTUAL TABLE Areas USING rtree(id, x0, x1); INSERT INTO Areas VALUES (1, 0, 1)");
     }},
    {"a virtual table of another program's module",
     [](const Kind&, const std::string&) {
       return std::string("PRAGMA writable_schema = ON; INSERT INTO sqlite_master VALUES ('table', 'Other', 'Other', 0, "
                          "'CREATE VIRTUAL TABLE Other USING other_program_module(a)')");
     }},
    {"a collation of another program",
     [](const Kind& k, const std::string& path) {
       std::string made = testing_support::tableDefinition(path, k.main);
       const std::string field = "\"" + std::string(k.nameField) + "\" TEXT(";
       const std::size_t at = made.find("COLLATE NOCASE", made.find(field));
       made.replace(at, 14, "COLLATE Deutsch");
       std::string quoted;
       for (char c : made) quoted += c == '\'' ? std::string("''") : std::string(1, c);
       return "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = '" + quoted + "' WHERE name = '" + k.main +
              "'";
     }},
};

std::unique_ptr<testing_support::TempDir> files;

class CraftedSourcesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    files = std::make_unique<testing_support::TempDir>();
    for (const Kind& k : kKinds) k.make(files->file(std::string(k.name) + " clean.mdb"));
    ASSERT_TRUE(builder::MakeNewDb({.personal = files->file("Qarn2027Lan.mdb"),
                                    .trust = files->file("QarnTrust2027Lan.Mdb"),
                                    .company = files->file("QarnCompany2027Lan.Mdb")}));
    imports::RegisterImports();
    ws().close();
  }
  static void TearDownTestSuite() { files.reset(); }
  void TearDown() override { ws().close(); }

  // What one path, run from `lastYear` on fresh masters, said (every name of the file given
  // as <file>, of this year's masters as <master>) and how many rows the list shows.
  struct Told {
    std::vector<std::string> texts;
    std::size_t listed = 0;
    bool operator==(const Told&) const = default;
  };
  Told run(const Kind& k, const std::string& path, const std::string& lastYear,
           const std::function<void(const common::MasterPaths&)>& alterMasters = {}) {
    testing_support::TempDir program;
    ui::ScriptedHost host;
    common::SysAdminForm form{host, program.path().string()};
    form.markLoaded();
    form.paths.personal = program.file("Qarn2027Lan.mdb");
    form.paths.trust = program.file("QarnTrust2027Lan.Mdb");
    form.paths.company = program.file("QarnCompany2027Lan.Mdb");
    form.paths.personalStaging = program.file("staging.mdb");
    form.paths.trustStaging = program.file("trust staging.mdb");
    form.paths.companyStaging = program.file("company staging.mdb");
    fs::copy_file(files->file("Qarn2027Lan.mdb"), form.paths.personal);
    fs::copy_file(files->file("QarnTrust2027Lan.Mdb"), form.paths.trust);
    fs::copy_file(files->file("QarnCompany2027Lan.Mdb"), form.paths.company);
    if (alterMasters) alterMasters(form.paths);
    InstallImportHandlers(form);
    form.cmdContinueImport.click();
    form.optWhichDBImport(k.option).click();
    form.ImportKind = static_cast<common::PrevYearImport>(static_cast<int>(common::PrevYearImport::Personal) + k.option);
    if (path == "list") {
      host.queueOpenFile(lastYear);
      form.cmdLocateDB.click();
    } else {
      (k.option == 2 ? form.PrevCompanyDBPath : form.PrevDBPath) = lastYear;
      form.PrevYearRows = {common::PrevYearRow{Value::dbl(1), {}, {}, {}}};
      form.lstPrevYear.addItems({"client 1"});
      form.lstPrevYear.selectByUser(0);
      form.cmdImpSelAss.setEnabled(true);
      form.cmdImpWholeDB.setEnabled(true);
      (path == "one assessment" ? form.cmdImpSelAss : form.cmdImpWholeDB).click();
    }
    ws().close();
    Told told;
    told.listed = path == "list" ? form.lstPrevYear.items().size() : 0;
    const std::string master = k.option == 0 ? form.paths.personal : k.option == 1 ? form.paths.trust : form.paths.company;
    for (const auto& m : host.messages()) {
      std::string t = m.text;
      for (const auto& [name, as] : {std::pair{lastYear, "<file>"}, std::pair{common::PathForMessage(lastYear), "<file>"},
                                     std::pair{master, "<master>"}, std::pair{common::PathForMessage(master), "<master>"}})
        for (std::size_t at; !name.empty() && (at = t.find(name)) != std::string::npos;) t.replace(at, name.size(), as);
      told.texts.push_back(t);
    }
    return told;
  }

  testing_support::TempDir dir;
};

// Where a message gives what the engine said, the program's own words come first and name
// the file: each of the engine's phrases stands after the name, inside parentheses.
const char* const kEngineWords[] = {
    "no such column",  "access to view", "malformed database schema", "unknown function", "no such function",
    "attached databases", "no such collation", "no such table", "prepare:", "step:", "because it is a view"};

void expectOwnWordsFirst(const std::vector<std::string>& texts, const std::string& file) {
  for (const std::string& t : texts) {
    EXPECT_EQ(t.find("Error 3000"), std::string::npos) << t;
    for (const char* words : kEngineWords) {
      const std::size_t at = t.find(words);
      if (at == std::string::npos) continue;
      const std::size_t named = t.rfind(file, at), opened = t.rfind('(', at);
      EXPECT_TRUE(named != std::string::npos && opened != std::string::npos && named < opened) << words << "\n" << t;
    }
  }
}

TEST_F(CraftedSourcesTest, EveryPathTellsInItsOwnWordsAndTwinsEndAlike) {
  for (const Craft& c : kCrafts)
    for (const Kind& k : kKinds) {
      SCOPED_TRACE(std::string(c.what) + ", " + k.name);
      // Each in a folder of its own, beside last year's personal file, which the trust and
      // company lists read the version from.
      std::string each[2];
      for (int utf16 = 0; utf16 < 2; ++utf16) {
        const fs::path folder = dir.path() / (std::string(k.name) + " " + c.what + (utf16 ? " in UTF-16" : " in UTF-8"));
        fs::create_directory(folder);
        each[utf16] = (folder / k.file).string();
        if (k.option != 0) fs::copy_file(files->file("personal clean.mdb"), folder / testing_support::kLastYearPersonalFile);
      }
      const std::string& utf8 = each[0];
      const std::string& utf16 = each[1];
      fs::copy_file(files->file(std::string(k.name) + " clean.mdb"), utf8);
      testing_support::copyInUtf16(utf8, utf16);
      for (const std::string& f : {utf8, utf16}) plant(f, c.sql(k, f));
      const std::string bytes8 = testing_support::FileBytes(utf8), bytes16 = testing_support::FileBytes(utf16);
      for (const char* path : {"list", "one assessment", "whole database"}) {
        SCOPED_TRACE(path);
        const Told from8 = run(k, path, utf8);
        const Told from16 = run(k, path, utf16);
        EXPECT_EQ(from16, from8);
        expectOwnWordsFirst(from8.texts, "<file>");
        expectOwnWordsFirst(from16.texts, "<file>");
        if (c.ownWordsOnly)
          for (const std::string& t : from8.texts)
            for (const char* words : kEngineWords) EXPECT_EQ(t.find(words), std::string::npos) << t;
        // A table of the kind without row ids: every path refuses the file before it
        // writes, naming the table; one no job reads is no matter.
        if (c.without == Without::KindsTable) {
          ASSERT_EQ(from8.texts.size(), 1u);
          EXPECT_NE(from8.texts[0].find("'<file>' holds a table without row ids, "), std::string::npos) << from8.texts[0];
          EXPECT_EQ(from8.listed, 0u);
        } else if (c.without == Without::OtherTable) {
          for (const std::string& t : from8.texts) EXPECT_EQ(t.find("without row ids"), std::string::npos) << t;
        }
        // A view where the kind's table should be: told as what it is, before anything is
        // written, never as the table missing (nor the file as another kind).
        if (c.view) {
          ASSERT_EQ(from8.texts.size(), 1u);
          EXPECT_NE(from8.texts[0].find("'<file>' holds a view " + std::string(k.*c.view) +
                                        " where this program reads a table of that name"),
                    std::string::npos)
              << from8.texts[0];
          EXPECT_EQ(from8.listed, 0u);
        }
        // A table of further rows missing is refused, naming it, by each import that reads
        // it; the company imports read no adjustment lines (they are not carried forward),
        // so a company file without them is carried whole.
        if (std::string(c.what) == "a table of further rows missing" && std::string(path) != "list") {
          ASSERT_FALSE(from8.texts.empty());
          if (k.option == 2)
            EXPECT_EQ(from8.texts.back().rfind("The Transfer has been completed.", 0), 0u) << from8.texts.back();
          else
            EXPECT_NE(from8.texts.back().find("'<file>' has no table " + std::string(k.child) + ", which this program reads"),
                      std::string::npos)
                << from8.texts.back();
        }
        // The list reads what the imports read: a file whose collation no reader here
        // knows is listed, in the order of its bytes.
        if (std::string(path) == "list" && std::string(c.what) == "a collation of another program")
          EXPECT_EQ(from8.listed, 2u);
      }
      EXPECT_TRUE(testing_support::FileBytes(utf8) == bytes8) << "a file only read was written";
      EXPECT_TRUE(testing_support::FileBytes(utf16) == bytes16) << "a file only read was written";
    }
}

// This year's master kept in UTF-16 (another program's file, taken where it was chosen):
// the imports cannot read last year's file beside it, and say so naming the master.
TEST_F(CraftedSourcesTest, AMasterInUtf16IsNamedInTheProgramsWords) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    const std::string lastYear = files->file(std::string(k.name) + " clean.mdb");
    for (const char* path : {"one assessment", "whole database"}) {
      SCOPED_TRACE(path);
      const Told told = run(k, path, lastYear, [&](const common::MasterPaths& paths) {
        const std::string master = k.option == 0 ? paths.personal : k.option == 1 ? paths.trust : paths.company;
        testing_support::copyInUtf16(master, master + ".utf16");
        fs::rename(master + ".utf16", master);
      });
      ASSERT_FALSE(told.texts.empty());
      expectOwnWordsFirst(told.texts, "<master>");
      EXPECT_NE(told.texts.back().find("'<master>' stores its text in UTF-16"), std::string::npos) << told.texts.back();
    }
  }
}

}  // namespace
