/*
 * Runs data steps on master databases. The first moves values from the old fund contribution
 * fields into the current fields of three tables, inside one transaction per table, on a database
 * the caller may already have open. The second gives HeadFoot one blank row, and only when it has
 * none. The rest are repair passes. Each opens its own database by path, walks a table in stored
 * order and rewrites the rows a test picks out: Null fields become 0, and trusts whose tracking
 * was never filled get their empty values.
 */
#include "masters/conversions.h"

#include <functional>
#include <vector>

#include "common/dates.h"
#include "common/names.h"
#include "dao/dao.h"
#include "masters/opens.h"

namespace masters {

namespace {

struct FundTable {
  const char* table;
  const char* oldDescription;
  const char* newDescription;
};

// Each entry names a table, the old text field whose value is copied, and the current field that
// receives it.
const FundTable kFundTables[] = {
    {"PFCC", "Pension fund (current contributions)", "Pension fund (total contributions)"},
    {"ProvFund4003", "Current Provident Fund contributions", "Total Provident Fund contributions"},
    {"RACC", "Current R/A Fund contributions", "Total R/A Fund contributions"},
};

void convertFundTable(dao::Database& db, const FundTable& t) {
  dao::Recordset rs = db.openRecordset(t.table, dao::RecordsetType::Table);
  if (rs.eof()) return;  // an empty table has nothing to convert
  // Both fields must exist before the copy runs. A table that has only one of the pair skips that
  // part.
  bool hasDescription = rs.hasField(t.oldDescription) && rs.hasField(t.newDescription);
  bool hasAmount = rs.hasField("Taxpayer contrib") && rs.hasField("Total contrib");
  if (!hasDescription && !hasAmount) return;  // not the old layout
  {
    // The edits for the table are committed together at the end of the loop.
    dao::Transaction tx(db);
    // The loop stops after recordCount rows or at eof, whichever comes first.
    auto n = rs.recordCount();
    rs.moveFirst();
    for (std::int64_t i = 0; i < n && !rs.eof(); ++i) {
      if (hasDescription) {
        dao::Value old = rs.field(t.oldDescription);
        // A Null old description is left alone. Any other value overwrites the new field, even
        // when the new field already holds something.
        if (!old.isNull()) {
          rs.edit();
          rs.setField(t.newDescription, old);
          rs.update();
        }
      }
      if (hasAmount) {
        dao::Value amount = rs.field("Taxpayer contrib");
        // Only a positive amount moves. For example, a Taxpayer contrib of 1200 sets Total contrib
        // to 1200 and Taxpayer contrib to 0, while 0 or a negative amount leaves the row
        // unchanged.
        if (!amount.isNull() && amount.toDouble() > 0) {
          rs.edit();
          rs.setField("Total contrib", amount);
          rs.setField("Taxpayer contrib", 0.0);
          rs.update();
        }
      }
      rs.moveNext();
    }
    tx.commit();
  }
  rs.close();
}

}  // namespace

void ConvertFundContributions(const std::string& personalPath) {
  dao::Database db = openMaster(personalPath);  // closed on every way out, when it goes
  ConvertFundContributions(db);
  db.close();
}

void ConvertFundContributions(dao::Database& personal) {
  for (const auto& t : kFundTables) convertFundTable(personal, t);
}

bool HasHeadFootRow(dao::Database& personal) {
  // The table is checked first, so the recordset is only opened on a table that exists.
  return personal.hasTable("HeadFoot") && !personal.openRecordset("HeadFoot", dao::RecordsetType::Table).eof();
}

void AddBlankHeadFoot(dao::Database& personal) {
  dao::Recordset rs = personal.openRecordset("HeadFoot", dao::RecordsetType::Table);
  // Because of this check a second call adds nothing, so HeadFoot keeps at most the one row added
  // here.
  if (!rs.eof()) return;  // the table has a row already
  rs.addNew();
  for (const char* f : {"HEADERV0", "HEADERV1", "HEADERV2", "HEADERV3", "footv0", "footv1", "footv2", "footv3"})
    rs.setField(f, "");
  rs.update();
}

namespace {

// One repair pass over a table in stored order: rows that pass the test get their values
// written. The pass is tried a second time after a failure other than an empty table; a
// second failure goes to the caller.
void repairPass(const std::string& path, const std::string& table,
                const std::function<bool(dao::Recordset&)>& needsRepair,
                const std::function<void(dao::Recordset&)>& write) {
  dao::Database db = openMaster(path);  // closed when it goes
  dao::Recordset rs = db.openRecordset(table, dao::RecordsetType::Table);
  // moveLast is how an empty table is found: NoCurrentRecord ends the pass. Any other error from
  // moveLast is caught here, and the pass goes on to the loop.
  try {
    rs.moveLast();
  } catch (const dao::Error& e) {
    if (e.number() == dao::err::NoCurrentRecord) return;
  }
  // On the second attempt the walk restarts from the first row. Rows already repaired no longer
  // pass the test, because they are no longer Null, so they are not written again.
  for (int attempt = 0;; ++attempt) {
    try {
      auto n = rs.recordCount();
      rs.moveFirst();
      for (std::int64_t i = 0; i < n; ++i) {
        if (needsRepair(rs)) {
          rs.edit();
          write(rs);
          rs.update();
        }
        rs.moveNext();
      }
      return;
    } catch (const dao::Error& e) {
      if (e.number() == dao::err::NoCurrentRecord) return;
      // The first failure is swallowed and the pass is retried; a failure on the retry goes to the
      // caller.
      if (attempt > 0) throw;
    }
  }
}

void nullToZero(const std::string& path, const std::string& table, const std::string& field) {
  repairPass(
      path, table, [&](dao::Recordset& rs) { return rs.field(field).isNull(); },
      [&](dao::Recordset& rs) { rs.setField(field, 0.0); });
}

enum class Empty { Text, Zero, NoDate };

struct TrackingField {
  const char* name;
  Empty value;
};

// The trust tracking fields, in the order of the table.
const TrackingField kTrustTracking[] = {
    {"TrustsSARSOffice", Empty::Text},
    {"ProvTaxPaidTrusts1", Empty::Zero},
    {"ProvTaxPaidTrusts2", Empty::Zero},
    {"ProvTaxPaidTrusts3", Empty::Zero},
    {"PE1ShowTrusts", Empty::Zero},
    {"PE2ShowTrusts", Empty::Zero},
    {"PE3ShowTrusts", Empty::Zero},
    {"IRP6ReceivedTrusts1Date", Empty::NoDate},
    {"IRP6ReceivedTrusts2Date", Empty::NoDate},
    {"IRP6ReceivedTrustsCHK1", Empty::Zero},
    {"IRP6ReceivedTrustsCHK2", Empty::Zero},
    {"IRP6TrustsSubmitted1Date", Empty::NoDate},
    {"IRP6TrustsSubmitted2Date", Empty::NoDate},
    {"IRP6TrustsSubmitted3Date", Empty::NoDate},
    {"IRP6TrustsSubmittedCHK1", Empty::Zero},
    {"IRP6TrustsSubmittedCHK2", Empty::Zero},
    {"IRP6TrustsSubmittedCHK3", Empty::Zero},
    {"IT12TrustsReceivedDate", Empty::NoDate},
    {"IT12TrustsReceivedCHK1", Empty::Zero},
    {"IT12TrustsSubmittedDate", Empty::NoDate},
    {"IT12TrustsSubmittedCHK1", Empty::Zero},
    {"IT12TrustsRecAckDate", Empty::NoDate},
    {"IT12TrustsRecAckCHK1", Empty::Zero},
    {"IT12TrustsWaiting", Empty::Text},
    {"IT12trustsExtensionAppliedCHK1", Empty::Zero},
    {"IT12TrustsExtensionGrantedCHK1", Empty::Zero},
    {"AssExtTrustsAppliedDate", Empty::NoDate},
    {"AssExtTrustsGrantedDate", Empty::NoDate},
    {"AssesExtTrustsReason", Empty::Text},
    {"AssBackTrustsFromSARSDate", Empty::NoDate},
    {"AssBackTrustsFromSARSCHK1", Empty::Zero},
    {"RefundTrustsPayRecDate", Empty::NoDate},
    {"RefundTrustsPayRecCHK1", Empty::Zero},
    {"RefundTrustsPayRec", Empty::Zero},
    {"ObjectTrustsLodgedDate", Empty::NoDate},
    {"ObjectTrustsLodgedCHK1", Empty::Zero},
    {"ObjectTrustsLodged", Empty::Text},
    {"RecObjectTrustsLodgedDate", Empty::NoDate},
    {"RecObjectTrustsLodgedCHK1", Empty::Zero},
    {"ServTrustsReqNo", Empty::Text},
    {"RecObjectTrustsLodged", Empty::Text},
    {"ObjectTrustsResolvedDate", Empty::NoDate},
    {"ObjectTrustsResolvedCHK1", Empty::Zero},
    {"ObjectTrustsResolved", Empty::Text},
    {"TrustsFinsSignedDate", Empty::NoDate},
    {"TrustsFinsSignedCHK1", Empty::Zero},
    {"TrustsFinsSigned", Empty::Text},
    {"QVSTrustsNote", Empty::Text},
};

}  // namespace

void FixNullLocDivTaxFree(const std::string& personalPath) {
  nullToZero(personalPath, common::names::PersonalContTable, "LocDivTaxFree");
}

void FixNullEmployer4475(const std::string& personalPath) {
  nullToZero(personalPath, common::names::PersonalMainTable, "Employer4475");
}

void ResetTrustTracking(const std::string& trustPath) {
  // A Null ProvTaxPaidTrusts1 stands for the whole row. Every field in kTrustTracking is then
  // overwritten, including fields that already hold values.
  repairPass(
      trustPath, "TRUSTDetails", [](dao::Recordset& rs) { return rs.field("ProvTaxPaidTrusts1").isNull(); },
      [](dao::Recordset& rs) {
        for (const auto& f : kTrustTracking) {
          switch (f.value) {
            case Empty::Text: rs.setField(f.name, ""); break;
            case Empty::Zero: rs.setField(f.name, 0.0); break;
            // Here NoDate is written as a date value, whereas the trust import writes it as a
            // 32-bit day number.
            case Empty::NoDate: rs.setField(f.name, dao::Value::date(common::NoDate)); break;
          }
        }
      });
}

}  // namespace masters
