/*
 * Builds the table lists of the three merge steps, each once, on its first call, as a
 * function-local static that later calls share. Two helpers shorten the lists: one makes child
 * tables with no columns left out, the other spells out runs of numbered column names. The
 * personal list is then adjusted by table name to leave out columns of three child tables, while
 * the trust and company lists are plain aggregates of main table, client column and children.
 */
#include "merge/merge_tables.h"

#include "common/names.h"

namespace merge {

namespace {

// Groups the names by stem: stems {"A","B"} with 1 to 2 give A1, A2, B1, B2; first above last
// gives no names.
std::vector<std::string> numbered(const std::vector<std::string>& stems, int first, int last) {
  std::vector<std::string> names;
  for (const std::string& stem : stems)
    for (int i = first; i <= last; ++i) names.push_back(stem + std::to_string(i));
  return names;
}

std::vector<MergedTable> plain(std::initializer_list<const char*> names) {
  std::vector<MergedTable> tables;
  for (const char* n : names) tables.push_back({n, {}});
  return tables;
}

}  // namespace

// The main table comes first and the children follow in the order they are carried, so a caller
// can tell the main table by its position.
std::vector<std::string> MergeTableNames(const MergeTables& tables) {
  std::vector<std::string> names{tables.main.name};
  for (const MergedTable& child : tables.children) names.push_back(child.name);
  return names;
}

// The lambda runs once, the first time this is called, and the static it fills is returned by
// reference to every later caller.
const MergeTables& PersonalMergeTables() {
  static const MergeTables tables = [] {
    MergeTables t;
    // Email is the suite's old, shorter address field; the address travels in Email75.
    t.main = {common::names::PersonalMainTable, {"Email"}};
    t.clientColumn = "DCLNO";
    t.children = plain({common::names::PersonalContTable, "CARALL", "IRP5CodeChecker", "PropRentDetails", "CGTDetails",
                        "LocIntContrib", "InvestInterest", "SITEPAYE", "OMedCosts", "PhysDis4022", "HandiExp4023",
                        "NotSub4034", "PFCC", "PFAC", "RACC", "RAAC", "ProvFund4003", "SubAllClaims", "Donation",
                        "Depreciation", "HomeOfficeExp", "OtherDed", "PAYE4041", "ForRemune", "ForIntDiv",
                        "ForBussTrade", "ForFarm", "ForIncome", "ForCFC", "ForTaxCredits", "ForTaxCredCGT", "REITS",
                        "OTHINC", "NonTaxableInc", "TaxFreeDivs", "ForSubAllClaims", "PropRIMainExp", "CGTAcqCost",
                        "CGTImproveMade", "CGTSaleCost", "CGTImproveMadeBefore", "CGTTrustOther", "IRP5IncDed",
                        "CMVDetails", "AnnualTrends", "DDLivAnn"});
    // Names are matched exactly, so a child whose name matches none of the three keeps an empty
    // left-out list. For the code checker, five stems numbered 1 to 12 leave out 60 columns.
    for (MergedTable& child : t.children) {
      // The benefit and contribution figures of the code checker, the 750 portion of an
      // asset and the car's yes/no answers are worked out again by the suite.
      if (child.name == "IRP5CodeChecker")
        child.leftOut = numbered({"EmpersContri", "TotalContri", "12BAllFam", "12BImmFam", "12BDistFam"}, 1, 12);
      else if (child.name == "CGTDetails")
        child.leftOut = {"SB750PortDed"};
      else if (child.name == "CMVDetails")
        child.leftOut = {"FuelReimbEmployerYesNo", "EmpPaidInsuranceYesNo", "EmpPaidLicenceYesNo",
                         "EmpPaidMaintenanceYesNo"};
    }
    return t;
  }();
  return tables;
}

const MergeTables& TrustMergeTables() {
  // Aggregate order: main table, client column, child tables.
  static const MergeTables tables{
      {common::names::TrustMainTable, {}},
      "TDCLNO",
      plain({"TandBenDetails", "TRUSTIncExpend", "CapExempt", "Remuneration", "Annuities", "IntForDivInc", "OTInc",
             "Expenditure", "PAYE", "TaxCredit", "TrustDonations", "TrustPropRIMainExp", "TrustPropRentDetails",
             "TrustCGTAcqCost", "TrustCGTImproveMade", "TrustCGTImproveMadeBefore", "TrustCGTSaleCost",
             "TrustCGTDetails"})};
  return tables;
}

const MergeTables& CompanyMergeTables() {
  static const MergeTables tables{{common::names::CompanyMainTable, {}}, "CDCLNO", plain({"Adjustments"})};
  return tables;
}

}  // namespace merge
