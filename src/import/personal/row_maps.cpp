/*
 * Builds the field rules for the carried-forward main row and lump-sum row, each once, as
 * function-local statics that later calls share. The whole-database main row is a copy of the
 * selected-assessment one with only the PERS8 rule changed. The lump-sum history columns come from
 * one generated list. That list feeds the lump-sum map, the lump-sum query and SetLumpSumValues,
 * so all three name the same columns in the same order. ReadLumpSumValues runs that query for one
 * client and hands its single row, or nothing, to SetLumpSumValues.
 */
#include "import/personal/row_maps.h"

#include <cstdint>

#include "common/dates.h"
#include "common/names.h"
#include "masters/sql.h"

namespace imports::personal {

namespace {

using Kind = FieldRule::Kind;

using masters::AddConstants;
using masters::CarriedField;

// Values as the rows are written: numbers as 16-bit integers, day numbers as 32-bit
// integers, which the fields store in their own types (0 in a Boolean field is False).
dao::Value zero() { return dao::Value::integer(0); }
// The cast truncates toward zero and drops any fraction of the serial, so 45000.75 is written as
// the day 45000.
dao::Value dayNumber(double serial) { return dao::Value::longValue(static_cast<std::int64_t>(serial)); }

// Its carried fields are pushed first, so their order matches the columns the source query reads.
// They come to 66: 8 single fields, 29 listed, 15 ASS, 5 LIAB, one CarryOverCapGainPrev, 5 listed,
// then three more.
RowMap buildMainRow() {
  RowMap m;
  // The columns of last year's row, in the order the source query reads them.
  m.push_back(CarriedField("Surname"));
  m.push_back(CarriedField("PERS2", "Pers2"));
  m.push_back(CarriedField("PERS3", "Pers3"));
  m.push_back({"PERS5", Kind::PlusOne, "Pers5", {}, {}});
  // The whole-database import replaces only this rule with a constant 0 (WholeDatabaseMainRow), so
  // only the selected import reads last year's Pers8.
  m.push_back({"PERS8", Kind::CarriedWhenKeeping, "Pers8", zero(), {}});
  m.push_back(CarriedField("DESC"));
  m.push_back(CarriedField("Note"));
  m.push_back({"DCLNO", Kind::ClientNumber, "DCLNO", {}, {}});
  for (const char* f : {"FNameSelf", "FNameSpouse", "IDNumSelf", "IDNumSpouse", "SelfPAYE", "SpouseTaxRefNum",
                        "DateOfBirth", "TelHome", "TelWork", "TaxRetOffice", "MarriageDet", "Language", "TypeAcc",
                        "ResAdd1", "ResAdd2", "ResAdd3", "ResAdd4", "PostAdd1", "PostAdd2", "PostAdd3", "PostAdd4",
                        "BranchNumber", "AccHolderName", "AccNumber", "BankName", "IT12", "TPStatus",
                        "TPAssociatedWith", "SARSOfficeCode"})
    m.push_back(CarriedField(f));
  for (int i = 0; i <= 14; ++i) m.push_back(CarriedField("ASS" + std::to_string(i)));
  for (int i = 0; i <= 4; ++i) m.push_back(CarriedField("LIAB" + std::to_string(i)));
  // Last year's CarryOverCapGain moves into the Prev field. The field named CarryOverCapGain is
  // then reset to 0 by the first constant list, so the two rules never clash over one value.
  m.push_back(CarriedField("CarryOverCapGainPrev", "CarryOverCapGain"));
  for (const char* f : {"ICGT", "ITPropRent", "CelPhone", "Email75", "ProvTaxPayer"}) m.push_back(CarriedField(f));
  // The same shift as above: last year's ExcessRAPremsNextYear becomes this year's PrevYear value,
  // and ExcessRAPremsNextYear itself starts at 0 below.
  m.push_back(CarriedField("ExcessRAPremsPrevYear", "ExcessRAPremsNextYear"));
  m.push_back(CarriedField("First2Names"));
  m.push_back(CarriedField("RetireDeathBefore"));

  // Everything of the new year starts again.
  AddConstants(m,
            {"INC1", "minc1rf", "minc1b", "mincTaxFree", "LessExpGrat", "INC4A", "INC4B", "TACapGain",
             "AdditCapGain", "LEXP", "LARATE", "INC14", "INC14A", "TP1", "TP2", "TP6", "AID", "CON", "DED1", "DED2",
             "DED3", "CPROV", "DED4", "DED5", "DED6", "DED7", "DED8", "SolarDed", "TP3", "TP4", "TP5", "FBCC1",
             "LINT1", "LINT2", "RACC1", "RACC5", "MLS2", "MLS3", "MLS4", "MLS5", "MLS6", "CTaxFreeI", "CTaxInc",
             "AnnAmount", "MonTFAnn", "MonTAnn", "FDAmount", "FXInt", "DBTotalNetRentInc", "ODAMT2A",
             "CarryOverCapGain", "ItemiseAdditCapGain", "TP6D", "INC4C", "inc15", "inc11", "TP6I", "Employer4472",
             "Employer4473", "Employer4474", "Employer4475", "Code3614", "RefundPayRec", "PE1Show", "PE2Show",
             "PE3Show", "TOTEmployerContributions", "TotEmployeeContributions", "DedScreMedAidTaxFreeAllow",
             "Taxable3810User", "ExcessRAPremsNextYear", "TaxFreeAllowance", "FamilyMedBen3813", "Employee4005",
             "FamMedBills4024", "EmpCont4025", "Relative4485", "4022PhysDisExp", "4023HandiExp",
             "HiddenAdditCapGain", "TaxFreeXemptBefore", "TaxFreeXemptAfter", "RetireTaxFreeXemptBefore",
             "PrevDeductMLS4", "NonDeductPayML5", "TotFundValMLS6", "GrossRFIncome3697BF",
             "GrossNonRFIncome3698BF", "GrossIncome3699BF", "PAYE4115", "Employee4040"},
            zero());
  // Holds the flags kept as integers. MPERSDECEASED starts at 0, and a whole import counts that
  // value as not deceased.
  AddConstants(m,
            {"PERS7", "MPERSDECEASED", "IInvIntInc", "ILump", "IOInc", "ITaxPayed", "DDON", "DPFCC", "DPFAC",
             "ITProvFund4003", "DRACC", "DRAAC", "DODED", "FBCC2", "FBCC3", "FBCC5", "LINT3", "RACC2", "RACC3",
             "RACC4", "RACC6", "MLS1", "ITOtherMed", "MedContCalc", "PrincipalMembers", "AddBens",
             "Handicap4023YesNo"},
            zero());
  AddConstants(m,
            {"PhysDis", "bnTravExpRFInc1", "bnTravExpRFInc2", "IRP6ReceivedCHK1", "IRP6ReceivedCHK2",
             "IRP6SubmittedCHK1", "IRP6SubmittedCHK2", "IRP6SubmittedCHK3", "IT12ReceivedCHK1", "IT12SubmittedCHK1",
             "IT12RecAckCHK1", "IT12ExtensionAppliedCHK1", "IT12ExtensionGrantedCHK1", "AssBackFromSARSCHK1",
             "RefundPayRecCHK1", "ObjectLodgedCHK1", "RecObjectLodgedCHK1", "ObjectResolvedCHK1", "RF3810YN",
             "RF3813YN", "YesNoDepChanged"},
            dao::Value::boolean(false));
  AddConstants(m,
            {"OTPD", "AnnDet", "FXDet", "IT12Waiting", "AssesExtReason", "ObjectLodged", "ServReqNo",
             "RecObjectLodged", "ObjectResolved", "QVSNote"},
            dao::Value::text(""));
  // PhysDisText starts as one blank, not as empty text like the list above.
  AddConstants(m, {"PhysDisText"}, dao::Value::text(" "));
  AddConstants(m, {"BFAlreadyDone"}, dao::Value::text("Yes"));
  AddConstants(m, {"LoanThreshold"}, dao::Value::integer(3000));
  AddConstants(m, {"PERS9"}, dayNumber(common::TaxYearStart));
  AddConstants(m, {"PERS10"}, dayNumber(common::TaxYearEnd));
  AddConstants(m, {"DateExtension", "DateAssSub", "DateAssRet"}, dayNumber(common::NoAssessDate));
  AddConstants(m,
            {"IRP6Received1Date", "IRP6Received2Date", "IRP6Submitted1Date", "IRP6Submitted2Date",
             "IRP6Submitted3Date", "IT12ReceivedDate", "IT12SubmittedDate", "IT12RecAckDate", "AssExtAppliedDate",
             "AssExtGrantedDate", "AssBackFromSARSDate", "RefundPayRecDate", "ObjectLodgedDate",
             "RecObjectLodgedDate", "ObjectResolvedDate"},
            dayNumber(common::NoDate));
  m.push_back({"INT", Kind::ConstantByNumbering, {}, dao::Value::integer(15), zero()});
  return m;
}

// The loop runs year by year, three stems per year, for example RetrenchmentLumps2010,
// RRExGrtCTY02042010, RetireDeathAfter2010, then the 2011 set. With 51 columns, as the header
// states, that gives 17 years.
std::vector<std::string> buildHistory() {
  std::vector<std::string> names;
  for (int year = 2010; year <= common::names::LastYear; ++year)
    for (const char* stem : {"RetrenchmentLumps", "RRExGrtCTY0204", "RetireDeathAfter"})
      names.push_back(stem + std::to_string(year));
  return names;
}

// Counts from 1 to `last` inclusive, so stem "IncomeRec" with 13 yields IncomeRec1 through
// IncomeRec13.
void numbered(RowMap& map, const std::string& stem, int last, const dao::Value& value) {
  for (int i = 1; i <= last; ++i) map.push_back({stem + std::to_string(i), Kind::Constant, {}, value, {}});
}

RowMap buildLumpSumRow() {
  RowMap m;
  // The value is taken from kLumpSumKey rather than DCLNO, so the lump-sum number and the main
  // row's DCLNO can sit in the same record.
  m.push_back({"DCLNO", Kind::ClientNumber, kLumpSumKey, {}, {}});
  m.push_back(CarriedField("MaxNum"));
  for (const std::string& h : LumpSumHistoryColumns()) m.push_back(CarriedField(h));
  // This year's columns, the 2027 ones included, start at 0. The history up to last year is
  // carried from the lump-sum read.
  AddConstants(m,
            {"RetrenchmentLumps2027", "RRExGrtCTY02042027", "RetireDeathAfter2027", "FstLumpTaken2027",
             "TaxExemptPreRet", "NonDedPayments", "ExemptPorExGrat", "IRP5TOTEmployerContributions",
             "IRP5Taxable3810User", "IRP5TOT4486Contributions", "IRP53813FamilyMedBen", "IRP5Employee4005",
             "IRP5FamMedBills4024", "IRP5EmpCont4025", "IRP5Relative4485", "IRP5Employer4472", "IRP5Employer4473",
             "IRP5Employer4475", "IRP5TOT4001", "IRP5TOT4002", "IRP5TOT4003", "IRP5TOT4026", "IRP5TOT4006",
             "IRP5TOT4007", "IRP5TOT3901", "IRP5TOT3902", "IRP5TOT3903", "IRP5TOT3904", "IRP5TOT3905",
             "IRP5TOT3906", "IRP5TOT3907", "IRP5TOT3915", "IRP5Type"},
            zero());
  AddConstants(m, {"EmpSource", "CertNo_1"}, dao::Value::text(" "));
  numbered(m, "IncomeRec", 13, zero());
  numbered(m, "IncomeRecCode", 13, zero());
  numbered(m, "DedContr", 7, zero());
  numbered(m, "DedContrCode", 7, zero());
  AddConstants(m,
            {"MCode3696", "MCode3697", "MCode3698", "SITE4101", "PAYE4102", "PAYE4115", "TaxCredits4116",
             "RFundContri4001", "RFundContri4003", "RFundContri4006", "RFundContri4472", "RFundContri4473",
             "RFundContri4475", "RFundContri4002", "RFundContri4007", "RFundContri4026"},
            zero());
  return m;
}

}  // namespace

// The static is built on the first call and shared afterwards, so the reference returned stays
// valid for the program's life.
const RowMap& SelectedAssessmentMainRow() {
  static const RowMap map = buildMainRow();
  return map;
}

const RowMap& WholeDatabaseMainRow() {
  // Starts from a fresh copy of the selected map, so changing PERS8 here leaves
  // SelectedAssessmentMainRow untouched.
  static const RowMap map = [] {
    RowMap m = buildMainRow();
    for (FieldRule& r : m)
      if (r.field == "PERS8") r = {r.field, Kind::Constant, {}, zero(), {}};
    return m;
  }();
  return map;
}

const RowMap& LumpSumRow() {
  static const RowMap map = buildLumpSumRow();
  return map;
}

const std::vector<std::string>& LumpSumHistoryColumns() {
  static const std::vector<std::string> names = buildHistory();
  return names;
}

void SetLumpSumValues(const dao::Recordset* lastYearRow, const dao::Value& clientNumber,
                      const dao::Value& maxNumWhenMissing, CarriedRecord& record, masters::CarriedReader* history) {
  // With no row from last year, the record gets the caller's client number, 0 for every history
  // column, and the caller's MaxNum. The whole import passes 0 for that MaxNum.
  if (!lastYearRow) {
    record.set(kLumpSumKey, clientNumber);
    for (const std::string& h : LumpSumHistoryColumns()) record.set(h, zero());
    record.set("MaxNum", maxNumWhenMissing);
    return;
  }
  // The number comes from last year's row, not from `clientNumber`. In the whole import's merged
  // read the two are equal, because the row is used only when its DCLNO matches.
  record.set(kLumpSumKey, lastYearRow->field("DCLNO"));
  // A shared reader finds the column places once per run. Without one, each call finds them again
  // through ReadCarried.
  if (history) history->read(record);
  else masters::ReadCarried(*lastYearRow, LumpSumHistoryColumns(), record);
  record.set("MaxNum", dao::Value::integer(1));
}

std::string LumpSumQuery(const std::string& rest, const std::string& alias) {
  // DCLNO is read first, and loadLastYear's merge relies on that when it compares field(0) with
  // each record's number.
  std::string query = "SELECT [DCLNO]";
  for (const std::string& h : LumpSumHistoryColumns()) query += ", " + masters::CarriedColumnRead(h);
  return query + " FROM " + masters::Qualified(alias, kLumpSumTable) + " " + rest;
}

void ReadLumpSumValues(dao::Database& lastYear, const dao::Value& clientNumber, const dao::Value& maxNumWhenMissing,
                       CarriedRecord& record, const std::string& alias) {
  // The index orders the rows of one number by row id.
  dao::Recordset row = lastYear.openRecordset(LumpSumQuery("WHERE [DCLNO] = ? ORDER BY rowid LIMIT 1", alias),
                                              dao::RecordsetType::ForwardOnly, {clientNumber});
  SetLumpSumValues(row.eof() ? nullptr : &row, clientNumber, maxNumWhenMissing, record);
  // The values have already been copied into `record`, so the recordset can be closed here.
  row.close();
}

}  // namespace imports::personal
