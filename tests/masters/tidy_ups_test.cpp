/*
 * Tests the tidy-ups run on a master database: the two sold-asset purges (personal and trust) and
 * the trust rental-income flag. Each test copies this year's masters from a folder built once in
 * SetUpTestSuite into its own temporary folder. It adds rows with addRow, calls the tidy-up, and
 * reads the result back with queryRows. The purge test runs every case in kCases against both
 * entries of kVariants, with two clients in each copy: client 10 holds the case's assets, and
 * client 20 a fixed pair. TearDown closes the default workspace after each test.
 */
#include "masters/tidy_ups.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <memory>

#include "support/built_once.h"
#include "support/last_year.h"
#include "support/temp_dir.h"

namespace {

using testing_support::addRow;
using testing_support::queryRows;

// This year's masters, built once per test program and copied for each case.
std::filesystem::path templates;

// Valid only once SetUpTestSuite has set templates; before that the path is just the bare name.
std::string templateFile(const char* name) { return (templates / name).string(); }

class TidyUpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The lambda writes the personal, trust and company masters into the folder it is given; the
    // folder builtOnce returns is kept in templates.
    templates = testing_support::builtOnce("tidy-ups", [](const std::filesystem::path& folder) {
      testing_support::copyNewDatabases({.personal = (folder / "Qarn2027Lan.Mdb").string(),
                                         .trust = (folder / "QarnTrust2027Lan.Mdb").string(),
                                         .company = (folder / "QarnCompany2027Lan.Mdb").string()});
    });
  }
  // Closes whatever a test left open, so each test, and its openDatabaseCount check, starts with
  // no database open.
  void TearDown() override { dao::Workspace::defaultWorkspace().close(); }
};

// The names of one master database's assets, as the tests write and read them.
struct Variant {
  const char* name;
  const char* file;
  const char* assets;
  const char* client;
  const char* number;
  // Column that holds how many assets the client has; every row of a client carries the same
  // count.
  const char* count;
  const char* sale;
  const char* desc;
  // Each of these tables holds lines keyed by client and "CGTAsset Number", and these must follow
  // an asset when it is removed or renumbered.
  std::array<const char*, 4> costTables;
  const char* flagTable;
  const char* flag;
  // The tidy-up under test; it takes a master path and the client numbers to tidy, and its return
  // value is not checked here.
  std::int64_t (*purge)(const std::string&, const std::vector<double>&);
};

// Both variants go through the same cases; only the table and column names differ.
const Variant kVariants[] = {
    {"personal", "Qarn2027Lan.Mdb", "CGTDetails", "DCLNO", "CGTAssetNum", "CGTMaxNum", "DateSale", "AssetDesc",
     {"CGTAcqCost", "CGTImproveMade", "CGTSaleCost", "CGTImproveMadeBefore"}, "Qarn2027", "ICGT",
     masters::PurgeSoldCGTAssets},
    {"trust", "QarnTrust2027Lan.Mdb", "TrustCGTDetails", "TDCLNO", "TCGTAssetNum", "TCGTMaxNum", "TDateSale",
     "TAssetDesc", {"TrustCGTAcqCost", "TrustCGTImproveMade", "TrustCGTSaleCost", "TrustCGTImproveMadeBefore"},
     "TRUSTIncExpend", "ItemiseCapGain", masters::PurgeSoldTrustCGTAssets},
};

const dao::Value kSold = 46000.0;        // a sale date
const dao::Value kNotSold = -693959.0;   // the "no date" number
const dao::Value kNoSaleDate;            // no value at all
constexpr int kFlagBefore = 9;           // a flag value no tidy-up writes

struct Asset {
  int number;
  dao::Value sale;
  // Written as the asset's description, so a row can still be recognised after the purge gives it
  // a new number.
  const char* tag;
};
struct Expected {
  const char* tag;
  int number;
  int count;
};
struct Case {
  const char* what;
  std::vector<Asset> client10;          // in the order the rows are stored
  // Client numbers handed to the purge; a client missing from them must come out unchanged.
  std::vector<double> passed;
  std::vector<Expected> expected10;     // in number order
  // The expected flag: 1 when an asset was sold and some remain, 0 when the only asset was sold,
  // and kFlagBefore when nothing was sold.
  int flag10;
  // Tidied expects B1 gone and B2 as number 1 of 1 with flag 1; NoAssets gives client 20 no
  // assets, so its flag stays kFlagBefore.
  enum { Untouched, Tidied, NoAssets } client20;
};

// Client 20 has asset B1 sold and B2 not.
const std::vector<Asset> kClient20{{1, kSold, "B1"}, {2, kNotSold, "B2"}};

// Renumbering closes gaps even when nothing is sold (1, 3, 4 become 1, 2, 3), but the flag then
// stays as it was.
const Case kCases[] = {
    {"asset 2 of 3 sold",
     {{1, kNotSold, "A1"}, {2, kSold, "A2"}, {3, kNotSold, "A3"}},
     {10, 20},
     {{"A1", 1, 2}, {"A3", 2, 2}},
     1,
     Case::Tidied},
    {"assets 1 and 2 sold",
     {{1, kSold, "A1"}, {2, kSold, "A2"}, {3, kNotSold, "A3"}},
     {10, 20},
     {{"A3", 1, 1}},
     1,
     Case::Tidied},
    {"the only asset sold", {{1, kSold, "A1"}}, {10, 20}, {}, 0, Case::Tidied},
    {"sale date -693959 or none",
     {{1, kNotSold, "A1"}, {2, kNoSaleDate, "A2"}},
     {10, 20},
     {{"A1", 1, 2}, {"A2", 2, 2}},
     kFlagBefore,
     Case::Tidied},
    {"numbers 1, 3 and 4, nothing sold",
     {{1, kNotSold, "A1"}, {3, kNotSold, "A3"}, {4, kNotSold, "A4"}},
     {10, 20},
     {{"A1", 1, 3}, {"A3", 2, 3}, {"A4", 3, 3}},
     kFlagBefore,
     Case::Tidied},
    {"rows stored out of number order, 2 sold",
     {{3, kNotSold, "A3"}, {2, kSold, "A2"}, {1, kNotSold, "A1"}},
     {10, 20},
     {{"A1", 1, 2}, {"A3", 2, 2}},
     1,
     Case::Tidied},
    {"client 20 not among the numbers passed",
     {{1, kSold, "A1"}, {2, kNotSold, "A2"}},
     {10},
     {{"A2", 1, 1}},
     1,
     Case::Untouched},
    {"empty asset table", {}, {10, 20}, {}, kFlagBefore, Case::NoAssets},
};

// Each asset gets one line in every cost table; the line's Cost tells whose it is.
double costOf(double client, std::size_t assetIndex) { return client * 100 + static_cast<double>(assetIndex); }

// Stores the client's flag row, then its assets in the order given, each with one line in every
// cost table.
void addClient(const std::string& path, const Variant& v, double client, const std::vector<Asset>& assets) {
  addRow(path, v.flagTable, {{v.client, client}, {v.flag, dao::Value::integer(kFlagBefore)}});
  for (std::size_t i = 0; i < assets.size(); ++i) {
    const Asset& a = assets[i];
    addRow(path, v.assets,
           {{v.client, client},
            {v.number, dao::Value::integer(a.number)},
            {v.count, dao::Value::integer(static_cast<int>(assets.size()))},
            {v.sale, a.sale},
            {v.desc, a.tag}});
    // The cost encodes the asset's stored index: the second asset of client 10 gets Cost 1001, so
    // expectClient can tell which asset's lines survived.
    for (const char* table : v.costTables)
      addRow(path, table, {{v.client, client}, {"Cost", costOf(client, i)}, {"CGTAsset Number", a.number}});
  }
}

// The client's assets as (tag, number, count) in number order, its cost lines of every
// table as (cost, number) in cost order, and its flag.
void expectClient(const std::string& path, const Variant& v, double client, const std::vector<Asset>& stored,
                  const std::vector<Expected>& expected, int flag) {
  SCOPED_TRACE("client " + std::to_string(static_cast<int>(client)));
  auto rows = queryRows(path,
                        std::string("SELECT [") + v.desc + "], [" + v.number + "], [" + v.count + "] FROM [" + v.assets +
                            "] WHERE [" + v.client + "] = ? ORDER BY [" + v.number + "]",
                        {client});
  // A hard stop, because the loop below indexes rows by the expected positions.
  ASSERT_EQ(rows.size(), expected.size());
  std::vector<std::pair<double, double>> expectedLines;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(rows[i][0].toString(), expected[i].tag);
    EXPECT_EQ(rows[i][1].toLong(), expected[i].number);
    EXPECT_EQ(rows[i][2].toLong(), expected[i].count);
    for (std::size_t s = 0; s < stored.size(); ++s)
      if (std::string(stored[s].tag) == expected[i].tag) expectedLines.emplace_back(costOf(client, s), expected[i].number);
  }
  // Pairs sort by cost first, matching the query's ORDER BY Cost.
  std::sort(expectedLines.begin(), expectedLines.end());
  for (const char* table : v.costTables) {
    SCOPED_TRACE(table);
    std::vector<std::pair<double, double>> lines;
    for (auto& r : queryRows(path,
                             std::string("SELECT Cost, [CGTAsset Number] FROM [") + table + "] WHERE [" + v.client +
                                 "] = ? ORDER BY Cost",
                             {client}))
      lines.emplace_back(r[0].toDouble(), r[1].toDouble());
    EXPECT_EQ(lines, expectedLines);
  }
  auto flags = queryRows(path, std::string("SELECT [") + v.flag + "] FROM [" + v.flagTable + "] WHERE [" + v.client + "] = ?",
                         {client});
  // addClient wrote exactly one flag row per client; the purge must neither add one nor drop it.
  ASSERT_EQ(flags.size(), 1u);
  EXPECT_EQ(flags[0][0].toLong(), flag);
}

TEST_F(TidyUpTest, RemovesSoldAssetsAndRenumbersTheRestWithTheirCostLines) {
  for (const Variant& v : kVariants) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(v.name) + ": " + c.what);
      testing_support::TempDir dir;
      std::string path = dir.file(v.file);
      // A fresh copy for each case, so no case sees rows left by an earlier one.
      std::filesystem::copy_file(templateFile(v.file), path);
      addClient(path, v, 10, c.client10);
      const std::vector<Asset> client20 = c.client20 == Case::NoAssets ? std::vector<Asset>{} : kClient20;
      addClient(path, v, 20, client20);

      v.purge(path, c.passed);

      expectClient(path, v, 10, c.client10, c.expected10, c.flag10);
      switch (c.client20) {
        case Case::Untouched:
          expectClient(path, v, 20, client20, {{"B1", 1, 2}, {"B2", 2, 2}}, kFlagBefore);
          break;
        case Case::Tidied:
          expectClient(path, v, 20, client20, {{"B2", 1, 1}}, 1);
          break;
        case Case::NoAssets:
          expectClient(path, v, 20, client20, {}, kFlagBefore);
          break;
      }
      // The purge must close every database it opened.
      EXPECT_EQ(dao::Workspace::defaultWorkspace().openDatabaseCount(), 0);
    }
  }
}

TEST_F(TidyUpTest, RentalFlagIsSetForTrustsWithRentalPropertiesOnly) {
  testing_support::TempDir dir;
  std::string path = dir.file("QarnTrust2027Lan.Mdb");
  std::filesystem::copy_file(templateFile("QarnTrust2027Lan.Mdb"), path);
  // Trust 2's flag starts at 1, which shows the call never clears a flag.
  const std::pair<double, int> before[] = {{1, 0}, {2, 1}, {3, 0}};
  for (auto [trust, flag] : before) addRow(path, "TRUSTIncExpend", {{"TDCLNO", trust}, {"ItemiseRentalInc", flag}});
  auto flags = [&] {
    std::vector<long> values;
    for (auto& r : queryRows(path, "SELECT ItemiseRentalInc FROM TRUSTIncExpend ORDER BY TDCLNO"))
      values.push_back(static_cast<long>(r[0].toLong()));
    return values;
  };

  // No trust has a rental property yet, so nothing changes and 0 is returned.
  EXPECT_EQ(masters::MarkTrustRentalIncome(path, {1, 2, 3, 4}), 0);  // no rental property at all
  EXPECT_EQ(flags(), (std::vector<long>{0, 1, 0}));

  // Trust 1 has three properties; trust 4 has one but no income row; trust 3 has one but
  // is not among the trusts passed.
  for (double trust : {1.0, 1.0, 1.0, 4.0, 3.0}) addRow(path, "TrustPropRentDetails", {{"TDCLNO", trust}});
  // Only trust 1's row is set, and it counts once despite its three properties. Trust 4 has no
  // income row to set, and trust 3 is not passed.
  EXPECT_EQ(masters::MarkTrustRentalIncome(path, {1, 2, 4}), 1);
  EXPECT_EQ(flags(), (std::vector<long>{1, 1, 0}));
  EXPECT_EQ(dao::Workspace::defaultWorkspace().openDatabaseCount(), 0);
}

TEST_F(TidyUpTest, AFailureReachesTheCaller) {
  testing_support::TempDir dir;
  const std::string missing = dir.file("missing.mdb");
  // The unary plus turns each captureless lambda into a plain function pointer, so the braced list
  // has a single element type.
  for (auto call : {+[](const std::string& p) { masters::PurgeSoldCGTAssets(p, {1}); },
                    +[](const std::string& p) { masters::PurgeSoldTrustCGTAssets(p, {1}); },
                    +[](const std::string& p) { masters::MarkTrustRentalIncome(p, {1}); }}) {
    try {
      call(missing);
      // Reached only when the call returned instead of throwing.
      ADD_FAILURE() << "no error";
    } catch (const dao::Error& e) {
      EXPECT_EQ(e.number(), dao::err::FileNotFound);
    }
  }
}

}  // namespace
