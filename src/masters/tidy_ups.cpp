#include "masters/tidy_ups.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "common/dates.h"
#include "common/names.h"
#include "dao/dao.h"
#include "masters/opens.h"
#include "masters/row_copy.h"
#include "masters/sql.h"

namespace masters {

namespace {

// The tables and fields of one master database's capital-gains assets.
struct AssetTables {
  const char* assets;   // one row per asset
  const char* client;   // the client number, in every table below too
  const char* number;   // the asset's number within its client, 1 to n
  const char* count;    // the client's number of assets, on each of its rows
  const char* sale;     // the sale date as a day number
  std::array<const char*, 4> costTables;  // cost lines, naming their asset by [CGTAsset Number]
  const char* flagTable;
  const char* flag;     // 1 while the client has assets, 0 when it has none
};

const AssetTables kPersonalAssets{"CGTDetails",
                                  "DCLNO",
                                  "CGTAssetNum",
                                  "CGTMaxNum",
                                  "DateSale",
                                  {"CGTAcqCost", "CGTImproveMade", "CGTSaleCost", "CGTImproveMadeBefore"},
                                  common::names::PersonalMainTable,
                                  "ICGT"};

const AssetTables kTrustAssets{"TrustCGTDetails",
                               "TDCLNO",
                               "TCGTAssetNum",
                               "TCGTMaxNum",
                               "TDateSale",
                               {"TrustCGTAcqCost", "TrustCGTImproveMade", "TrustCGTSaleCost", "TrustCGTImproveMadeBefore"},
                               "TRUSTIncExpend",
                               "ItemiseCapGain"};

constexpr const char* kCostAssetNumber = "[CGTAsset Number]";
// Client numbers per query, well below the engine's limit of parameters in one statement.
constexpr std::size_t kClientsPerQuery = 500;

struct Asset {
  std::int64_t rowId = 0;
  dao::Value number;
  bool sold = false;
};

// The asset rows of the given clients, each client's rows in the table's order.
std::map<double, std::vector<Asset>> readAssets(dao::Database& db, const AssetTables& t,
                                                 const std::vector<double>& clients) {
  std::map<double, std::vector<Asset>> byClient;
  for (std::size_t from = 0; from < clients.size(); from += kClientsPerQuery) {
    std::size_t n = std::min(kClientsPerQuery, clients.size() - from);
    std::vector<dao::Value> params(clients.begin() + static_cast<std::ptrdiff_t>(from),
                                   clients.begin() + static_cast<std::ptrdiff_t>(from + n));
    std::string sql = "SELECT rowid, " + Bracketed(t.client) + ", " + Bracketed(t.number) + ", " + Bracketed(t.sale) +
                      " FROM " + Bracketed(t.assets) + " WHERE " + Bracketed(t.client) + " IN (" + Placeholders(n) +
                      ") ORDER BY " + Bracketed(t.client) + ", rowid";
    dao::Recordset rs = db.openRecordset(sql, dao::RecordsetType::Snapshot, params);
    for (; !rs.eof(); rs.moveNext()) {
      Asset a;
      a.rowId = rs.field(0).toLong();
      a.number = rs.field(2);
      dao::Value sale = rs.field(3);
      a.sold = !sale.isNull() && sale.toDouble() > common::NoDateNumber;
      byClient[rs.field(1).toDouble()].push_back(std::move(a));
    }
    rs.close();
  }
  return byClient;
}

// What becomes of the cost lines of the clients tidied: the asset numbers whose lines go,
// and the numbers whose lines move to another, each with its client.
struct CostLineChanges {
  std::vector<std::pair<double, double>> gone;             // client, asset number
  std::vector<std::tuple<double, double, double>> moves;  // client, old number, new number
};

// What becomes of the asset rows and flags of the clients tidied, applied together for
// every client (applyAssetChanges).
struct AssetChanges {
  std::vector<dao::Value> sold;  // row ids of the assets that go
  // Row id, new number, and the client's new number of assets (Null: left as it is).
  std::vector<std::vector<dao::Value>> renumbered;
  std::vector<dao::Value> flagOn, flagOff;  // clients whose flag becomes 1, or 0
};

// One client: sold assets go, the others are numbered from 1 in the order of their
// numbers; the changes of their rows and flag are added to `changes`, those of their cost
// lines to `lines`. Returns the sold assets removed.
std::int64_t tidyClient(double client, std::vector<Asset> assets, AssetChanges& changes, CostLineChanges& lines) {
  std::stable_sort(assets.begin(), assets.end(), [](const Asset& a, const Asset& b) {
    if (a.number.isNull() || b.number.isNull()) return !a.number.isNull() && b.number.isNull();
    return a.number.toDouble() < b.number.toDouble();
  });
  std::int64_t sold = 0;
  std::vector<const Asset*> kept;
  for (const Asset& a : assets) {
    if (a.sold) {
      ++sold;
      changes.sold.push_back(dao::Value::longValue(a.rowId));
    } else {
      kept.push_back(&a);
    }
  }
  const int remaining = static_cast<int>(kept.size());

  // The asset numbers: old number -> new one, for the cost lines of each number.
  std::set<double> keptNumbers;
  std::vector<std::pair<double, int>> moves;
  for (int j = 0; j < remaining; ++j) {
    const Asset& a = *kept[static_cast<std::size_t>(j)];
    const int newNumber = j + 1;
    bool renumbered = a.number.isNull() || a.number.toDouble() != newNumber;
    if (sold > 0 || renumbered)
      changes.renumbered.push_back({dao::Value::longValue(a.rowId), newNumber,
                                    sold > 0 ? dao::Value(remaining) : dao::Value()});
    if (a.number.isNull()) continue;
    double old = a.number.toDouble();
    // Lines of a number that two assets share stay with the first of them.
    if (keptNumbers.insert(old).second && renumbered) moves.emplace_back(old, newNumber);
  }
  std::vector<dao::Value> goneNumbers;
  for (const Asset& a : assets) {
    if (a.sold && !a.number.isNull() && !keptNumbers.count(a.number.toDouble())) goneNumbers.push_back(a.number);
  }

  for (const dao::Value& n : goneNumbers) lines.gone.emplace_back(client, n.toDouble());
  for (const auto& [from, to] : moves) lines.moves.emplace_back(client, from, to);

  if (sold > 0) (remaining > 0 ? changes.flagOn : changes.flagOff).push_back(dao::Value::dbl(client));
  return sold;
}

// Runs `sql` (ending in "IN (") once for each few hundred of `values`, with the list closed.
void inBatches(dao::Database& db, const std::string& sql, const std::vector<dao::Value>& values,
               const std::vector<dao::Value>& first = {}) {
  for (std::size_t from = 0; from < values.size(); from += kClientsPerQuery) {
    const std::size_t n = std::min(kClientsPerQuery, values.size() - from);
    std::vector<dao::Value> params = first;
    params.insert(params.end(), values.begin() + static_cast<std::ptrdiff_t>(from),
                  values.begin() + static_cast<std::ptrdiff_t>(from + n));
    db.execute(sql + Placeholders(n) + ")", params);
  }
}

// The asset rows and flags of every client at once: the sold assets go and the flags are
// set a few hundred at a time, the kept assets get their numbers (and counts) by one
// statement through a temporary table of the changes.
void applyAssetChanges(dao::Database& db, const AssetTables& t, const AssetChanges& changes) {
  const std::string assets = Bracketed(t.assets);
  inBatches(db, "DELETE FROM " + assets + " WHERE rowid IN (", changes.sold);
  const std::string flag = "UPDATE " + Bracketed(t.flagTable) + " SET " + Bracketed(t.flag) + " = ? WHERE " +
                           Bracketed(t.client) + " IN (";
  inBatches(db, flag, changes.flagOn, {1});
  inBatches(db, flag, changes.flagOff, {0});
  if (changes.renumbered.empty()) return;
  const std::string table = "temp.[AssetsRenumbered]";
  db.execute("DROP TABLE IF EXISTS " + table);
  try {
    db.execute("CREATE TABLE " + table + " ([Row] INTEGER PRIMARY KEY, [Number] DOUBLE, [Count] DOUBLE)");
    InsertRows(db, table, "[Row], [Number], [Count]", changes.renumbered);
    const std::string of = " FROM " + table + " WHERE [Row] = " + assets + ".rowid)";
    db.execute("UPDATE " + assets + " SET " + Bracketed(t.number) + " = (SELECT [Number]" + of + ", " +
               Bracketed(t.count) + " = coalesce((SELECT [Count]" + of + ", " + Bracketed(t.count) +
               ") WHERE rowid IN (SELECT [Row] FROM " + table + ")");
  } catch (...) {
    try {
      db.execute("DROP TABLE IF EXISTS " + table);
    } catch (const dao::Error&) {
    }
    throw;
  }
  db.execute("DROP TABLE " + table);
}

// The cost lines of every client at once, one statement per cost table for the lines
// that go and one for the lines that move (each line moves once: all of them together),
// through temporary tables of the changes, so that each cost table is read once however
// many clients changed.
void applyCostLineChanges(dao::Database& db, const AssetTables& t, const CostLineChanges& lines) {
  if (lines.gone.empty() && lines.moves.empty()) return;
  const std::string gone = "temp.[CostLinesGone]", moved = "temp.[CostLinesMoved]";
  auto dropTemps = [&] {
    db.execute("DROP TABLE IF EXISTS " + gone);
    db.execute("DROP TABLE IF EXISTS " + moved);
  };
  dropTemps();
  try {
    db.execute("CREATE TABLE " + gone + " ([Client] DOUBLE, [Number] DOUBLE, PRIMARY KEY ([Client], [Number]))");
    db.execute("CREATE TABLE " + moved +
               " ([Client] DOUBLE, [Old] DOUBLE, [New] DOUBLE, PRIMARY KEY ([Client], [Old]))");
    std::vector<std::vector<dao::Value>> rows;
    for (const auto& [client, number] : lines.gone) rows.push_back({client, number});
    InsertRows(db, gone, "[Client], [Number]", rows);
    rows.clear();
    for (const auto& [client, from, to] : lines.moves) rows.push_back({client, from, to});
    InsertRows(db, moved, "[Client], [Old], [New]", rows);

    const std::string line = "(" + Bracketed(t.client) + ", " + kCostAssetNumber + ")";
    for (const char* costTable : t.costTables) {
      const std::string table = Bracketed(costTable);
      if (!lines.gone.empty())
        db.execute("DELETE FROM " + table + " WHERE " + line + " IN (SELECT [Client], [Number] FROM " + gone + ")");
      if (!lines.moves.empty())
        db.execute("UPDATE " + table + " SET " + kCostAssetNumber + " = (SELECT [New] FROM " + moved +
                   " WHERE [Client] = " + table + "." + Bracketed(t.client) + " AND [Old] = " + table + "." +
                   kCostAssetNumber + ") WHERE " + line + " IN (SELECT [Client], [Old] FROM " + moved + ")");
    }
  } catch (...) {
    try {
      dropTemps();
    } catch (const dao::Error&) {
    }
    throw;
  }
  dropTemps();
}

std::int64_t purgeSoldAssets(dao::Database& db, const AssetTables& t, const std::vector<double>& clientNumbers) {
  std::vector<double> clients = clientNumbers;
  std::sort(clients.begin(), clients.end());
  clients.erase(std::unique(clients.begin(), clients.end()), clients.end());
  if (clients.empty()) return 0;
  std::map<double, std::vector<Asset>> byClient = readAssets(db, t, clients);
  if (byClient.empty()) return 0;
  std::int64_t removed = 0;
  dao::Transaction tidy(db);
  AssetChanges changes;
  CostLineChanges lines;
  for (auto& [client, assets] : byClient) removed += tidyClient(client, std::move(assets), changes, lines);
  applyAssetChanges(db, t, changes);
  applyCostLineChanges(db, t, lines);
  tidy.commit();
  return removed;
}

}  // namespace

std::int64_t PurgeSoldCGTAssets(const std::string& personalPath, const std::vector<double>& clientNumbers) {
  dao::Database db = openMaster(personalPath);
  return purgeSoldAssets(db, kPersonalAssets, clientNumbers);
}

std::int64_t PurgeSoldCGTAssets(dao::Database& personal, const std::vector<double>& clientNumbers) {
  return purgeSoldAssets(personal, kPersonalAssets, clientNumbers);
}

std::int64_t PurgeSoldTrustCGTAssets(const std::string& trustPath, const std::vector<double>& clientNumbers) {
  dao::Database db = openMaster(trustPath);
  return PurgeSoldTrustCGTAssets(db, clientNumbers);
}

std::int64_t PurgeSoldTrustCGTAssets(dao::Database& trust, const std::vector<double>& clientNumbers) {
  return purgeSoldAssets(trust, kTrustAssets, clientNumbers);
}

std::int64_t MarkTrustRentalIncome(const std::string& trustPath, const std::vector<double>& clientNumbers) {
  dao::Database db = openMaster(trustPath);
  return MarkTrustRentalIncome(db, clientNumbers);
}

std::int64_t MarkTrustRentalIncome(dao::Database& db, const std::vector<double>& clientNumbers) {
  std::int64_t set = 0;
  for (std::size_t from = 0; from < clientNumbers.size(); from += kClientsPerQuery) {
    std::size_t n = std::min(kClientsPerQuery, clientNumbers.size() - from);
    std::vector<dao::Value> params(clientNumbers.begin() + static_cast<std::ptrdiff_t>(from),
                                   clientNumbers.begin() + static_cast<std::ptrdiff_t>(from + n));
    // Each income row looks its trust's properties up by the index on their number, so
    // that a batch does not read every property again.
    set += db.execute("UPDATE [TRUSTIncExpend] SET [ItemiseRentalInc] = 1 WHERE [TDCLNO] IN (" + Placeholders(n) +
                          ") AND EXISTS (SELECT 1 FROM [TrustPropRentDetails] WHERE [TrustPropRentDetails].[TDCLNO] = "
                          "[TRUSTIncExpend].[TDCLNO])",
                      params)
               .rowsAffected;
  }
  return set;
}

}  // namespace masters
