/*
 * Builds, once each, the descriptions of the trust rows that the row-copy engine writes. The main
 * row and the income row are RowMaps: a list of field rules, where each field is either carried
 * from last year's record, filled with a constant, or given the client number by the numbering.
 * The seven child tables list carried columns and literal columns, and the literals are given as
 * text. The public getters keep each description in a function-local static and hand out
 * references that stay valid for the rest of the program.
 */
#include "import/trust/trust_rows.h"

#include <cstdint>
#include <initializer_list>

#include "common/dates.h"

namespace imports::trust {

namespace {

using masters::AddChildColumns;
using masters::AddConstants;
using masters::ChildColumn;
using masters::FieldRule;
using Kind = FieldRule::Kind;
using Column = ChildColumn::Kind;

// Values as the rows are written: numbers and flags as 16-bit integers, day numbers as
// 32-bit integers, which the fields store in their own types.
dao::Value zero() { return dao::Value::integer(0); }
// The cast truncates toward zero, so a serial of 45000.75 is stored as 45000.
dao::Value dayNumber(double serial) { return dao::Value::longValue(static_cast<std::int64_t>(serial)); }

void carried(RowMap& map, std::initializer_list<const char*> fields) {
  for (const char* f : fields) map.push_back(masters::CarriedField(f));
}
// Pushes stem0 through stem`last`, inclusive: TASS gives 15 fields (TASS0 to TASS14) and TLIAB
// gives 5. Together with the 16 and 9 named fields this makes the 45 carried particulars.
void numbered(RowMap& map, const char* stem, int last) {
  for (int i = 0; i <= last; ++i) map.push_back(masters::CarriedField(stem + std::to_string(i)));
}

RowMap buildMainRow() {
  RowMap m;
  // The client number is not read from last year's value; the numbering supplies it, as
  // Kind::ClientNumber marks.
  m.push_back({kClientColumn, Kind::ClientNumber, kClientColumn, {}, {}});
  carried(m, {"TrustName", "TDPAddress1", "TDPAddress2", "TDPAddress3", "TDPAddress4", "TDRAddress1", "TDRAddress2",
              "TDRAddress3", "TDRAddress4", "TrustRegNo", "TrustRegDate", "TrustTaxNo", "TrustIntTest", "TrustPAYE",
              "TrustVAT", "TrustRSC"});
  // These three dates are reset to NoDateNumber. The tracking dates below use NoDate instead, and
  // both go through dayNumber.
  AddConstants(m, {"TrustExtenDate", "TrustAssSub", "TrustAssRet"}, dayNumber(common::NoDateNumber));
  carried(m, {"TrustLabBrokNo", "TrustTaxOffice", "TrustBankAcc", "TrustBankName", "TrustBranchNumber",
              "TrustAccHolder", "TrustAccNo", "TrustNote", "TrustsSARSOffice"});
  numbered(m, "TASS", 14);
  numbered(m, "TLIAB", 4);

  // The tracking of the new year's assessment starts empty, group by group.
  const dao::Value noDate = dayNumber(common::NoDate);
  const dao::Value empty = dao::Value::text("");
  // The constant groups follow the order of the tracking fields, 47 in all: 0 for the flags and
  // amounts, NoDate for the dates, and "" for the texts.
  AddConstants(m, {"ProvTaxPaidTrusts1", "ProvTaxPaidTrusts2", "ProvTaxPaidTrusts3", "PE1ShowTrusts", "PE2ShowTrusts",
                "PE3ShowTrusts"},
            zero());
  AddConstants(m, {"IRP6ReceivedTrusts1Date", "IRP6ReceivedTrusts2Date"}, noDate);
  AddConstants(m, {"IRP6ReceivedTrustsCHK1", "IRP6ReceivedTrustsCHK2"}, zero());
  AddConstants(m, {"IRP6TrustsSubmitted1Date", "IRP6TrustsSubmitted2Date", "IRP6TrustsSubmitted3Date"}, noDate);
  AddConstants(m, {"IRP6TrustsSubmittedCHK1", "IRP6TrustsSubmittedCHK2", "IRP6TrustsSubmittedCHK3"}, zero());
  AddConstants(m, {"IT12TrustsReceivedDate"}, noDate);
  AddConstants(m, {"IT12TrustsReceivedCHK1"}, zero());
  AddConstants(m, {"IT12TrustsSubmittedDate"}, noDate);
  AddConstants(m, {"IT12TrustsSubmittedCHK1"}, zero());
  AddConstants(m, {"IT12TrustsRecAckDate"}, noDate);
  AddConstants(m, {"IT12TrustsRecAckCHK1"}, zero());
  AddConstants(m, {"IT12TrustsWaiting"}, empty);
  AddConstants(m, {"AssExtTrustsAppliedDate", "AssExtTrustsGrantedDate"}, noDate);
  AddConstants(m, {"AssesExtTrustsReason"}, empty);
  AddConstants(m, {"IT12trustsExtensionAppliedCHK1", "IT12TrustsExtensionGrantedCHK1"}, zero());
  AddConstants(m, {"AssBackTrustsFromSARSDate"}, noDate);
  AddConstants(m, {"AssBackTrustsFromSARSCHK1"}, zero());
  AddConstants(m, {"RefundTrustsPayRecDate"}, noDate);
  AddConstants(m, {"RefundTrustsPayRecCHK1", "RefundTrustsPayRec"}, zero());
  AddConstants(m, {"ObjectTrustsLodgedDate"}, noDate);
  AddConstants(m, {"ObjectTrustsLodgedCHK1"}, zero());
  AddConstants(m, {"ObjectTrustsLodged"}, empty);
  AddConstants(m, {"RecObjectTrustsLodgedDate"}, noDate);
  AddConstants(m, {"RecObjectTrustsLodgedCHK1"}, zero());
  AddConstants(m, {"ServTrustsReqNo", "RecObjectTrustsLodged"}, empty);
  AddConstants(m, {"ObjectTrustsResolvedDate"}, noDate);
  AddConstants(m, {"ObjectTrustsResolvedCHK1"}, zero());
  AddConstants(m, {"ObjectTrustsResolved"}, empty);
  AddConstants(m, {"TrustsFinsSignedDate"}, noDate);
  AddConstants(m, {"TrustsFinsSignedCHK1"}, zero());
  AddConstants(m, {"TrustsFinsSigned", "QVSTrustsNote"}, empty);
  return m;
}

RowMap buildIncomeRow() {
  RowMap m;
  m.push_back({kClientColumn, Kind::ClientNumber, kClientColumn, {}, {}});
  AddConstants(m, {"CapExmInc", "IncFromPrevYear", "Remuneration", "Annuities", "Interest", "ForeignInc", "RentalInc"},
            zero());
  // Taken from the record's kLossBroughtForward entry, not from a column of last year's income
  // row. Whatever the record holds under that name is what gets written.
  m.push_back({"CGLossPrevYear", Kind::Carried, kLossBroughtForward, {}, {}});
  AddConstants(m,
            {"TrustCapGain", "LessCGPort", "OtherTaxinc", "Expenditure", "PAYE", "TaxCreditForProv",
             "ForeignTaxCredits", "Donations", "ItemiseCapExm", "ItemiseRemun", "ItemiseAnnuit", "ItemiseInt",
             "ItemiseRentalInc", "ItemiseCapGain", "ItemiseOTInc", "ItemiseExpen", "ItemisePAYE", "ItemiseTaxCred",
             "ItemiseDonation"},
            zero());
  return m;
}

ChildColumn clientNumber() { return {kClientColumn, Column::ClientNumber, {}}; }

ChildTable beneficiaries() {
  ChildTable t{"TandBenDetails", "TandBenDetails", {clientNumber()}, {kClientColumn, "TrustNum"}};
  AddChildColumns(t.columns, Column::Carried,
          {"TBMaxNum", "TrustNum", "TrustBenName", "TrustBenRep1", "TrustBenRep2", "TrustBenRep3", "TBAddress1",
           "TBAddress2", "TBAddress3", "TBAddress4", "TBTelWork", "TBTelHome", "CellNo", "TaxRefNo", "TBIDNumSelf",
           "DOB"});
  // Each year's figures for a beneficiary restart at "0", while the particulars are carried over.
  AddChildColumns(t.columns, Column::Literal, {"IntForDiv", "OtherTInc", "ExInc", "CGTIncome"}, "0");
  return t;
}

ChildTable rentalProperties() {
  ChildTable t{"TrustPropRentDetails", "TrustPropRentDetails", {clientNumber()}, {kClientColumn, "TPropNum"}};
  AddChildColumns(t.columns, Column::Carried, {"TMaxNum", "TPropNum"});
  AddChildColumns(t.columns, Column::Literal, {"TItemiseProp"}, "0");
  AddChildColumns(t.columns, Column::Carried, {"TAddress"});
  // The rental period is this tax year's start and end, written as number text through
  // dao::formatNumber.
  AddChildColumns(t.columns, Column::Literal, {"TDateStart"}, dao::formatNumber(common::TaxYearStart));
  AddChildColumns(t.columns, Column::Literal, {"TDateEnd"}, dao::formatNumber(common::TaxYearEnd));
  AddChildColumns(t.columns, Column::Literal,
          {"TBondBalance", "TRentIncome", "TIntOnBond", "TRates", "TInsurance", "TMaintenance", "TTotRentExp1",
           "TDBNetRentInc"},
          "0");
  return t;
}

ChildTable capitalGainsAssets() {
  // Every column of a capital-gains asset is carried over unchanged. No column is reset, and the
  // last brace is left empty, unlike beneficiaries and rental properties.
  ChildTable t{"TrustCGTDetails", "TrustCGTDetails", {clientNumber()}, {}};
  AddChildColumns(t.columns, Column::Carried,
          {"TCGTMaxNum", "TCGTAssetNum", "TCGTAsset", "TAssetDesc", "TSize", "TDateAquired", "TOrigPurPrice",
           "TAcquiCost", "TItemiseAcqCost", "TAppVal", "TDeemVal", "TImproveMade", "TItemiseImproveMade", "TSaleCost",
           "TItemiseSaleCost", "TLessCGPortCGC", "TDateSale", "TSellPrice", "TCapGain", "TImproveMadeBefore",
           "TItemiseImproveMadeBefore", "TCapGainUser"});
  return t;
}

ChildTable costLines(const char* table, const char* details) {
  ChildTable t{table, table, {}, {}};
  // The client number goes last here, after the carried columns, while the other child tables put
  // it first. "CGTAsset Number" is written with its space.
  AddChildColumns(t.columns, Column::Carried, {details, "Cost", "CGTAsset Number"});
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

// Example: a capital gain of -1000 gives a double of -500, so the sign stays negative. A gain of
// 2000, a 0, a Null or a non-numeric value each give integer 0.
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

const masters::ClientKey& TrustClientKey() {
  // The quoted condition picks the rows whose TDCLNO is above 0.
  static const masters::ClientKey key{kClientColumn, kMainTable, {}, "[TDCLNO] > 0"};
  return key;
}

const std::vector<std::string>& TrustStagingTables() {
  // This order is not the order of TrustChildTables: capital-gains assets and their cost lines
  // come first, and beneficiaries come last.
  static const std::vector<std::string> tables = {"TrustCGTDetails",  "TrustCGTAcqCost",
                                                  "TrustCGTImproveMade", "TrustCGTSaleCost",
                                                  "TrustCGTImproveMadeBefore", "TrustPropRentDetails",
                                                  "TandBenDetails"};
  return tables;
}

}  // namespace imports::trust
