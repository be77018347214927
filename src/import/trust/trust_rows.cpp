#include "import/trust/trust_rows.h"

#include <cstdint>
#include <initializer_list>

#include "common/dates.h"

namespace imports::trust {

namespace {

using imports::personal::ChildColumn;
using imports::personal::FieldRule;
using Kind = FieldRule::Kind;
using Column = ChildColumn::Kind;

// Values as the rows are written: numbers and flags as 16-bit integers, day numbers as
// 32-bit integers, which the fields store in their own types.
dao::Value zero() { return dao::Value::integer(0); }
dao::Value dayNumber(double serial) { return dao::Value::longValue(static_cast<std::int64_t>(serial)); }

void carried(RowMap& map, std::initializer_list<const char*> fields) {
  for (const char* f : fields) map.push_back({f, Kind::Carried, f, {}, {}});
}
void constants(RowMap& map, std::initializer_list<const char*> fields, const dao::Value& value) {
  for (const char* f : fields) map.push_back({f, Kind::Constant, {}, value, {}});
}
void numbered(RowMap& map, const char* stem, int last) {
  for (int i = 0; i <= last; ++i) {
    const std::string f = stem + std::to_string(i);
    map.push_back({f, Kind::Carried, f, {}, {}});
  }
}

RowMap buildMainRow() {
  RowMap m;
  m.push_back({kClientColumn, Kind::ClientNumber, kClientColumn, {}, {}});
  carried(m, {"TrustName", "TDPAddress1", "TDPAddress2", "TDPAddress3", "TDPAddress4", "TDRAddress1", "TDRAddress2",
              "TDRAddress3", "TDRAddress4", "TrustRegNo", "TrustRegDate", "TrustTaxNo", "TrustIntTest", "TrustPAYE",
              "TrustVAT", "TrustRSC"});
  constants(m, {"TrustExtenDate", "TrustAssSub", "TrustAssRet"}, dayNumber(common::NoDateNumber));
  carried(m, {"TrustLabBrokNo", "TrustTaxOffice", "TrustBankAcc", "TrustBankName", "TrustBranchNumber",
              "TrustAccHolder", "TrustAccNo", "TrustNote", "TrustsSARSOffice"});
  numbered(m, "TASS", 14);
  numbered(m, "TLIAB", 4);

  // The tracking of the new year's assessment starts empty, group by group.
  const dao::Value noDate = dayNumber(common::NoDate);
  const dao::Value empty = dao::Value::text("");
  constants(m, {"ProvTaxPaidTrusts1", "ProvTaxPaidTrusts2", "ProvTaxPaidTrusts3", "PE1ShowTrusts", "PE2ShowTrusts",
                "PE3ShowTrusts"},
            zero());
  constants(m, {"IRP6ReceivedTrusts1Date", "IRP6ReceivedTrusts2Date"}, noDate);
  constants(m, {"IRP6ReceivedTrustsCHK1", "IRP6ReceivedTrustsCHK2"}, zero());
  constants(m, {"IRP6TrustsSubmitted1Date", "IRP6TrustsSubmitted2Date", "IRP6TrustsSubmitted3Date"}, noDate);
  constants(m, {"IRP6TrustsSubmittedCHK1", "IRP6TrustsSubmittedCHK2", "IRP6TrustsSubmittedCHK3"}, zero());
  constants(m, {"IT12TrustsReceivedDate"}, noDate);
  constants(m, {"IT12TrustsReceivedCHK1"}, zero());
  constants(m, {"IT12TrustsSubmittedDate"}, noDate);
  constants(m, {"IT12TrustsSubmittedCHK1"}, zero());
  constants(m, {"IT12TrustsRecAckDate"}, noDate);
  constants(m, {"IT12TrustsRecAckCHK1"}, zero());
  constants(m, {"IT12TrustsWaiting"}, empty);
  constants(m, {"AssExtTrustsAppliedDate", "AssExtTrustsGrantedDate"}, noDate);
  constants(m, {"AssesExtTrustsReason"}, empty);
  constants(m, {"IT12trustsExtensionAppliedCHK1", "IT12TrustsExtensionGrantedCHK1"}, zero());
  constants(m, {"AssBackTrustsFromSARSDate"}, noDate);
  constants(m, {"AssBackTrustsFromSARSCHK1"}, zero());
  constants(m, {"RefundTrustsPayRecDate"}, noDate);
  constants(m, {"RefundTrustsPayRecCHK1", "RefundTrustsPayRec"}, zero());
  constants(m, {"ObjectTrustsLodgedDate"}, noDate);
  constants(m, {"ObjectTrustsLodgedCHK1"}, zero());
  constants(m, {"ObjectTrustsLodged"}, empty);
  constants(m, {"RecObjectTrustsLodgedDate"}, noDate);
  constants(m, {"RecObjectTrustsLodgedCHK1"}, zero());
  constants(m, {"ServTrustsReqNo", "RecObjectTrustsLodged"}, empty);
  constants(m, {"ObjectTrustsResolvedDate"}, noDate);
  constants(m, {"ObjectTrustsResolvedCHK1"}, zero());
  constants(m, {"ObjectTrustsResolved"}, empty);
  constants(m, {"TrustsFinsSignedDate"}, noDate);
  constants(m, {"TrustsFinsSignedCHK1"}, zero());
  constants(m, {"TrustsFinsSigned", "QVSTrustsNote"}, empty);
  return m;
}

RowMap buildIncomeRow() {
  RowMap m;
  m.push_back({kClientColumn, Kind::ClientNumber, kClientColumn, {}, {}});
  constants(m, {"CapExmInc", "IncFromPrevYear", "Remuneration", "Annuities", "Interest", "ForeignInc", "RentalInc"},
            zero());
  m.push_back({"CGLossPrevYear", Kind::Carried, kLossBroughtForward, {}, {}});
  constants(m,
            {"TrustCapGain", "LessCGPort", "OtherTaxinc", "Expenditure", "PAYE", "TaxCreditForProv",
             "ForeignTaxCredits", "Donations", "ItemiseCapExm", "ItemiseRemun", "ItemiseAnnuit", "ItemiseInt",
             "ItemiseRentalInc", "ItemiseCapGain", "ItemiseOTInc", "ItemiseExpen", "ItemisePAYE", "ItemiseTaxCred",
             "ItemiseDonation"},
            zero());
  return m;
}

void columns(std::vector<ChildColumn>& cols, Column kind, std::initializer_list<const char*> names,
             const std::string& value = {}) {
  for (const char* n : names) cols.push_back({n, kind, value});
}
ChildColumn clientNumber() { return {kClientColumn, Column::ClientNumber, {}}; }

ChildTable beneficiaries() {
  ChildTable t{"TandBenDetails", "TandBenDetails", {clientNumber()}, {kClientColumn, "TrustNum"}};
  columns(t.columns, Column::Carried,
          {"TBMaxNum", "TrustNum", "TrustBenName", "TrustBenRep1", "TrustBenRep2", "TrustBenRep3", "TBAddress1",
           "TBAddress2", "TBAddress3", "TBAddress4", "TBTelWork", "TBTelHome", "CellNo", "TaxRefNo", "TBIDNumSelf",
           "DOB"});
  columns(t.columns, Column::Literal, {"IntForDiv", "OtherTInc", "ExInc", "CGTIncome"}, "0");
  return t;
}

ChildTable rentalProperties() {
  ChildTable t{"TrustPropRentDetails", "TrustPropRentDetails", {clientNumber()}, {kClientColumn, "TPropNum"}};
  columns(t.columns, Column::Carried, {"TMaxNum", "TPropNum"});
  columns(t.columns, Column::Literal, {"TItemiseProp"}, "0");
  columns(t.columns, Column::Carried, {"TAddress"});
  columns(t.columns, Column::Literal, {"TDateStart"}, dao::formatNumber(common::TaxYearStart));
  columns(t.columns, Column::Literal, {"TDateEnd"}, dao::formatNumber(common::TaxYearEnd));
  columns(t.columns, Column::Literal,
          {"TBondBalance", "TRentIncome", "TIntOnBond", "TRates", "TInsurance", "TMaintenance", "TTotRentExp1",
           "TDBNetRentInc"},
          "0");
  return t;
}

ChildTable capitalGainsAssets() {
  ChildTable t{"TrustCGTDetails", "TrustCGTDetails", {clientNumber()}, {}};
  columns(t.columns, Column::Carried,
          {"TCGTMaxNum", "TCGTAssetNum", "TCGTAsset", "TAssetDesc", "TSize", "TDateAquired", "TOrigPurPrice",
           "TAcquiCost", "TItemiseAcqCost", "TAppVal", "TDeemVal", "TImproveMade", "TItemiseImproveMade", "TSaleCost",
           "TItemiseSaleCost", "TLessCGPortCGC", "TDateSale", "TSellPrice", "TCapGain", "TImproveMadeBefore",
           "TItemiseImproveMadeBefore", "TCapGainUser"});
  return t;
}

ChildTable costLines(const char* table, const char* details) {
  ChildTable t{table, table, {}, {}};
  columns(t.columns, Column::Carried, {details, "Cost", "CGTAsset Number"});
  t.columns.push_back(clientNumber());
  return t;
}

}  // namespace

const RowMap& TrustMainRow() {
  static const RowMap map = buildMainRow();
  return map;
}

const RowMap& TrustIncomeRow() {
  static const RowMap map = buildIncomeRow();
  return map;
}

dao::Value LossBroughtForward(const dao::Value& lastYearCapGain) {
  if (!lastYearCapGain.isNumeric()) return zero();
  const double gain = lastYearCapGain.toDouble();
  return gain < 0 ? dao::Value::dbl(gain * 0.5) : zero();
}

const std::vector<ChildTable>& TrustChildTables() {
  static const std::vector<ChildTable> tables = {
      beneficiaries(),
      rentalProperties(),
      capitalGainsAssets(),
      costLines("TrustCGTAcqCost", "Acquisition costs Details"),
      costLines("TrustCGTImproveMade", "Improvements made Details"),
      costLines("TrustCGTSaleCost", "Sale costs Details"),
      costLines("TrustCGTImproveMadeBefore", "Improvements made Details"),
  };
  return tables;
}

const std::vector<std::string>& TrustStagingTables() {
  static const std::vector<std::string> tables = {"TrustCGTDetails",  "TrustCGTAcqCost",
                                                  "TrustCGTImproveMade", "TrustCGTSaleCost",
                                                  "TrustCGTImproveMadeBefore", "TrustPropRentDetails",
                                                  "TandBenDetails"};
  return tables;
}

}  // namespace imports::trust
