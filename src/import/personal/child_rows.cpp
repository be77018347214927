/*
 * Describes, as static data built once on first use, the nine child tables a personal assessment
 * carries forward. Each ChildTable names this year's target, last year's source and its columns.
 * Every column here is carried as it was, set to a literal (mostly 0), the client number, or moved
 * from another column. ClientKey names the client number and the deceased mark that select last
 * year's clients.
 */
#include "import/personal/child_rows.h"

#include <initializer_list>

#include "common/dates.h"
#include "common/names.h"
#include "import/personal/row_maps.h"

namespace imports::personal {

namespace {

using Kind = masters::ChildColumn::Kind;
using masters::ChildColumn;
using masters::ChildTable;

// Appends columns copied unchanged from last year; zeros appends columns that get the literal 0
// whatever last year held.
void carried(std::vector<ChildColumn>& cols, std::initializer_list<const char*> names) {
  masters::AddChildColumns(cols, Kind::Carried, names);
}
void zeros(std::vector<ChildColumn>& cols, std::initializer_list<const char*> names) {
  masters::AddChildColumns(cols, Kind::Literal, names, "0");
}
// DCLNO is of the ClientNumber kind, not Carried or Literal; every table below takes it first
// except the cost lines, which add it last.
ChildColumn clientNumber() { return {"DCLNO", Kind::ClientNumber, {}}; }

ChildTable rentalProperties() {
  // Target and source share one name here; the fourth list, DCLNO and PropNum, is the only
  // non-empty one among the nine tables.
  ChildTable t{"PropRentDetails", "PropRentDetails", {clientNumber()}, {"DCLNO", "PropNum"}};
  auto& c = t.columns;
  // Carried and zeroed runs alternate: names, numbers and splits such as UniqIdent carry, while
  // the amounts, and in the last run the descriptions and yes/no answers too, become 0.
  carried(c, {"MaxNum", "PropNum", "ItemiseProp", "Address"});
  zeros(c, {"BondBalance", "RentIncome", "IntOnBond", "Rates", "Insurance", "Maintenance", "COPSplit"});
  carried(c, {"UniqIdent", "RealCOPSplit"});
  zeros(c, {"CostSale", "IncOtherTurnOver", "AccConCom", "BadDebts", "CapAllDep", "Entertainment", "LeasePay",
            "LegalCost", "Rental", "RoyaltiesLicenceFees", "SalWages", "TelCosts", "TravelCosts", "OtherExpenditure",
            "Depreciation", "DisForExpense", "LBTDonations", "DoubtDebts", "FinCharge", "LegalCosts", "PersPrivate",
            "Provisions", "Recoupment", "UnProdInt", "OtherAjustAB", "DepreciationAllow", "DepreciationAllow12C",
            "Depreciate11o", "DoubtDebt", "FutureExpend", "LearnAllow", "RnD11d", "UDZ", "OtherAdjAllow"});
  carried(c, {"SourceCodeLBTP"});
  zeros(c, {"PartShare", "AssLossBF", "LBTCalcedTotal", "LBTCalcedTotal3697", "LBTCalcedTotal3698",
            "LBTCalcedTotalPenCon4049", "IRP5TradingInc", "IncomeDescript", "AdminCosts", "BankCharges", "CommPaid",
            "ConsultsPaid", "LBTDepreciation", "ProvOfBadDebts", "TravCostsForeign", "ExpenDescript",
            "AdjustmentsDescript", "UDZAcgNewBuid", "ODediro13quat", "DediroVentCap", "AdjustAllowedDescript",
            "PartnershipYesNo", "VariableRatio", "PenContributionsYesNo", "PenCon4049", "UDZTotCostImpBuild",
            "ExpDiscSciTechYesNo", "DevDesCompProgYesNo", "CapExpYesNo", "RecGovGrantRDYesNo",
            "SubQuestSciTechYesNo", "ClaimDeds12nYesNo"});
  return t;
}

ChildTable capitalGainsAssets() {
  ChildTable t{"CGTDetails", "CGTDetails", {clientNumber()}, {}};
  auto& c = t.columns;
  carried(c, {"CGTMaxNum", "CGTAssetNum", "CGTAsset", "AssetDesc", "Size", "ResOccPerc", "DateAquired",
              "OrigPurPrice", "AcquiCost", "ItemiseAcqCost", "AppVal", "DeemVal", "ImproveMade", "ItemiseImproveMade",
              "SaleCost", "ItemiseSaleCost", "DateSale", "SellPrice", "CapGain", "SBFiveDed", "SB750PortDed"});
  // LocForeign is not carried: every asset carried gets the literal 1.
  masters::AddChildColumns(c, Kind::Literal, {"LocForeign"}, "1");
  carried(c, {"ImproveMadeBefore", "ItemiseImproveMadeBefore", "CapGainUser", "PerShare", "ExclCOPSplit",
              "ProfitDisp"});
  return t;
}

ChildTable costLines(const char* table, const char* details) {
  // One shape serves the four cost-line tables: the detail text, Cost and the asset number
  // carried, then DCLNO; CGTImproveMadeBefore reads the same detail column name as CGTImproveMade.
  return {table, table, {{details, Kind::Carried, {}}, {"Cost", Kind::Carried, {}}, {"CGTAsset Number", Kind::Carried, {}}, clientNumber()}, {}};
}

ChildTable continuationRow() {
  // The only table whose target and last-year source differ, named by two constants of
  // common::names.
  ChildTable t{common::names::PersonalContTable, common::names::PrevPersonalContTable, {clientNumber()}, {}};
  auto& c = t.columns;
  carried(c, {"TaxRefNo_1", "TaxRefNo_2", "TaxRefNo_3", "TaxRefNo_4", "PassportNoSelf", "FaxNoDialCode", "FaxNo",
              "TelHomeDialCode", "TelBussDialCode", "PostAdd3Half", "ResAdd3Half", "WorkAdd1", "WorkAdd2", "WorkAdd3",
              "WorkAdd3Half", "WorkAdd4", "ContactEMail", "ContactSMS", "ContactPost", "ContactFax",
              "ContactTaxPract", "PractCompleteYESNO", "PractNo", "PracTelNoDialCode", "txtPracTelNo"});
  zeros(c, {"SubAllowance4017", "Depreciation4027", "HomeOffice4028", "IT4017SubAllowance", "IT4027Depreciation",
            "IT4028HomeOffice", "InterestInc4201", "MCode3697"});
  // IncomeRec and IncomeRecCode take the bounds 1 and 13 and are set to 0, while ASSFOR (0 to 16)
  // and LIABFOR (0 to 4) below are carried.
  masters::AddNumberedChildColumns(c, Kind::Literal, "IncomeRec", 1, 13, "0");
  masters::AddNumberedChildColumns(c, Kind::Literal, "IncomeRecCode", 1, 13, "0");
  zeros(c, {"MainIncSourceCode", "MCode3699", "ItemiseCode4022", "ItemiseCode4023", "ItemiseForInvDivInc",
            "Itemise4222", "Itemise0192", "Itemise4228", "Itemise4230", "ItemiseForTaxCredit", "ItemiseForTaxCredCGT",
            "Itemise4019ForSubAllow", "Itemise4015TravelComInc", "ForInterest4218", "ForDivInc4216", "ProfBuss4222",
            "LossBuss4223", "ProfFarm0192", "LossFarm0193", "ProfOther4228", "LossOther4229", "ProfCFC4230",
            "CapGain4250", "CapGain4251", "ForeignCapGain4252", "ForeignCapGain4253", "QNCGTTotal",
            "ForCGTTaxCred4114", "RoyalOther", "RoyaltiesCode", "FarmYesNo", "ForSubAllowance4019",
            "TravelComInc4015", "DirectorYesNo", "RnDYesNo", "LearnReg4498", "LearnComp4499", "UDZ4480", "NoIRP5s",
            "NoVehicles", "SourceTrading"});
  carried(c, {"ASS15", "ASS16", "ForeignAssets", "ForeignLiabilities"});
  zeros(c, {"AdditCapGainLocal", "AdditCapGainForeign"});
  masters::AddNumberedChildColumns(c, Kind::Carried, "ASSFOR", 0, 16);
  masters::AddNumberedChildColumns(c, Kind::Carried, "LIABFOR", 0, 4);
  zeros(c, {"FarmProfitLoss", "FarmRingFenceYesNo"});
  return t;
}

ChildTable cars() {
  ChildTable t{"carall", "carall", {clientNumber()}, {}};
  auto& c = t.columns;
  carried(c, {"MaxNum"});
  zeros(c, {"LogBookYesNo"});
  carried(c, {"ta102", "ta103"});
  zeros(c, {"ta104", "ta105"});
  // ta106 is of the MovedFrom kind with ta105 as its argument, while ta105 itself is the literal 0
  // on the line above.
  masters::AddChildColumns(c, Kind::MovedFrom, {"ta106"}, "ta105");
  zeros(c, {"ta107", "ta108", "ta109", "ta110", "ta111", "ta112", "ta113", "ta114"});
  masters::AddChildColumns(c, Kind::Literal, {"Car1FC", "Car1MC"}, "1");
  // TASD1 and TAED1 become common::TaxYearStart and TaxYearEnd in number form through
  // dao::formatNumber, whatever last year held.
  masters::AddChildColumns(c, Kind::Literal, {"TASD1"}, dao::formatNumber(common::TaxYearStart));
  masters::AddChildColumns(c, Kind::Literal, {"TAED1"}, dao::formatNumber(common::TaxYearEnd));
  carried(c, {"RegNumberCar1", "MakeModelCar1", "Model", "YearManfact", "DateAcquiredCar1", "CostPriceCar1",
              "SellingPriceCar1", "SoldCar1", "ValYearStartCar1", "PerNonRFClaim"});
  return t;
}

ChildTable trends() {
  ChildTable t{"AnnualTrends", "AnnualTrends", {clientNumber()}, {}};
  // Each year from 2023 to common::names::LastYear adds 29 carried columns named AT, the year and
  // an ending: 2023 with SalRem gives AT2023SalRem; a LastYear of 2025 would give 3 × 29 = 87
  // columns, and one below 2023 none.
  for (int year = 2023; year <= common::names::LastYear; ++year)
    for (const char* ending : {"SalRem", "LocInt", "LocIntTaxFree", "CGIncome", "LumpSums", "ForInc", "LBTrade",
                               "OtherRec", "NonTaxInc", "TaxFreeLocDivs", "TotIncForTax", "PenFunRFCont", "TravClaims",
                               "CompCar", "OtherDed", "DedClaims", "AllDedClaims", "TaxInc", "TaxDue", "PRebate",
                               "BenMTC", "AddMTC", "TaxLumSums", "TotTaxDue", "DUETO", "AllowTaxPaid", "Extra1",
                               "Extra2", "Extra3"})
      t.columns.push_back({"AT" + std::to_string(year) + ending, Kind::Carried, {}});
  return t;
}

}  // namespace

const std::vector<ChildTable>& ChildTables() {
  // Built on the first call and kept for the program's life, in the order the statements run:
  // rental properties first, trends last.
  static const std::vector<ChildTable> tables = {
      rentalProperties(),
      capitalGainsAssets(),
      costLines("CGTAcqCost", "Acquisition costs Details"),
      costLines("CGTImproveMade", "Improvements made Details"),
      costLines("CGTSaleCost", "Sale costs Details"),
      costLines("CGTImproveMadeBefore", "Improvements made Details"),
      continuationRow(),
      cars(),
      trends(),
  };
  return tables;
}

const std::vector<std::string>& StagingTables() {
  // The same nine tables by target name, in an order unlike ChildTables: CGTDetails and its four
  // cost tables come before PropRentDetails.
  static const std::vector<std::string> tables = {
      "CGTDetails",      "CGTAcqCost", "CGTImproveMade", "CGTSaleCost", "CGTImproveMadeBefore", "PropRentDetails",
      common::names::PersonalContTable, "carall", "AnnualTrends"};
  return tables;
}

const masters::ClientKey& ClientKey() {
  // Last year's main table and its deceased-mark column; the imports carry clients whose
  // MPERSDECEASED is 0.
  static const masters::ClientKey key{"DCLNO", kLastYearMainTable, "MPERSDECEASED"};
  return key;
}

}  // namespace imports::personal
