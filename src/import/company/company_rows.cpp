#include "import/company/company_rows.h"

#include <cmath>
#include <cstdint>
#include <initializer_list>

#include "common/dates.h"

namespace imports::company {

namespace {

using masters::CarriedField;
using Kind = masters::FieldRule::Kind;

void carried(RowMap& map, std::initializer_list<const char*> fields) {
  for (const char* f : fields) map.push_back(CarriedField(f));
}
// The ten member fields stem0 to stem9.
void members(RowMap& map, const char* stem) {
  for (int i = 0; i <= 9; ++i) map.push_back(CarriedField(stem + std::to_string(i)));
}
void constants(RowMap& map, std::initializer_list<const char*> fields, const dao::Value& value) {
  masters::AddConstants(map, fields, value);
}

// The reset values as the row writer hands them over: 0 as a 16-bit integer (False in a
// tick field), no date as a whole day number, and the empty text.
dao::Value zero() { return dao::Value::integer(0); }
dao::Value noDate() { return dao::Value::longValue(static_cast<std::int64_t>(common::NoDate)); }
dao::Value emptyText() { return dao::Value::text(""); }

RowMap build() {
  RowMap m;
  m.push_back({kClientColumn, Kind::ClientNumber, kClientColumn, {}, {}});
  // The particulars of the company: identity, addresses, registrations, bank, members.
  carried(m, {"CompanyRegName", "CompTradeName", kYearEndColumn, "TypeOfCompany", "CompPostAdd1", "CompPostAdd2",
              "CompPostAdd3", "CompPostAdd4", "CompRegAdd1", "CompRegAdd2", "CompRegAdd3", "CompRegAdd4",
              "CompPhysAdd1", "CompPhysAdd2", "CompPhysAdd3", "CompPhysAdd4", "CompTel", "CompFax", "CompEmail",
              "CompanyRegNo", "CompanyPAYE", "CompanyUIFNo", "CompanySDLNo", "CompanyVATNo", "CompWorkmansComp",
              "CompOtherRefNo", "CompanySARSOffice", "CompanyBankAccHolder", "CompanyBankAccType", "CompanyBankName",
              "CompBranchNumber", "CompBankAccNo"});
  members(m, "CompMemberName");
  members(m, "CompMemberID");
  members(m, "CompMemberTaxNum");
  carried(m, {"POYN", "CompanyDetailsNotes"});

  // The year's figures, the provisional and final returns and their tracking start again.
  constants(m,
            {"CompNetIncome", "CompAdjustments", "CompAsseLossBF", "CompanyAssTaxesPaid", "ItemiseAdjustments",
             "PE1CompanyProvTaxCalced", "PE2CompanyProvTaxCalced", "PE3CompanyProvTaxCalced", "CompanyProvTaxPaid1",
             "CompanyProvTaxPaid2", "CompanyProvTaxPaid3"},
            zero());
  constants(m, {"IRP6ReceivedCompany1Date", "IRP6ReceivedCompany2Date"}, noDate());
  constants(m, {"IRP6ReceivedCompanyCHK1", "IRP6ReceivedCompanyCHK2"}, zero());
  constants(m, {"IRP6CompanySubmitted1Date", "IRP6CompanySubmitted2Date", "IRP6CompanySubmitted3Date"}, noDate());
  constants(m, {"IRP6CompanySubmittedCHK1", "IRP6CompanySubmittedCHK2", "IRP6CompanySubmittedCHK3"}, zero());
  constants(m, {"IT14CompanyReceivedDate"}, noDate());
  constants(m, {"IT14CompanyReceivedCHK1"}, zero());
  constants(m, {"IT14CompanySubmittedDate"}, noDate());
  constants(m, {"IT14CompanySubmittedCHK1"}, zero());
  constants(m, {"IT14CompanyRecAckDate"}, noDate());
  constants(m, {"IT14CompanyRecAckCHK1"}, zero());
  constants(m, {"IT14CompanyWaiting"}, emptyText());
  constants(m, {"AssExtCompanyAppliedDate", "AssExtCompanyGrantedDate"}, noDate());
  constants(m, {"AssesExtCompanyReason"}, emptyText());
  constants(m, {"IT14CompanyExtensionAppliedCHK1", "IT14CompanyExtensionGrantedCHK1"}, zero());
  constants(m, {"AssBackCompanyFromSARSDate"}, noDate());
  constants(m, {"AssBackCompanyFromSARSCHK1"}, zero());
  constants(m, {"RefundCompanyPayRecDate"}, noDate());
  constants(m, {"RefundCompanyPayRecCHK1", "RefundCompanyPayRec"}, zero());
  constants(m, {"ObjectCompanyLodgedDate"}, noDate());
  constants(m, {"ObjectCompanyLodgedCHK1"}, zero());
  constants(m, {"ObjectCompanyLodged"}, emptyText());
  constants(m, {"RecObjectCompanyLodgedDate"}, noDate());
  constants(m, {"RecObjectCompanyLodgedCHK1"}, zero());
  constants(m, {"ServCompanyReqNo", "RecObjectCompanyLodged"}, emptyText());
  constants(m, {"ObjectCompanyResolvedDate"}, noDate());
  constants(m, {"ObjectCompanyResolvedCHK1"}, zero());
  constants(m, {"ObjectCompanyResolved"}, emptyText());
  constants(m, {"CompanyFinsSignedDate"}, noDate());
  constants(m, {"CompanyFinsSignedCHK1"}, zero());
  constants(m, {"CompanyFinsSigned", "QVSCompanyNote"}, emptyText());
  return m;
}

// The day and month of a day number (days from 30 December 1899), by the civil calendar.
struct CivilDate {
  std::int64_t year;
  int month;
  int day;
};

CivilDate civilDate(std::int64_t dayNumber) {
  const std::int64_t z = dayNumber + 693899;  // days from 1 March of the year 0
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

}  // namespace

const RowMap& CompanyCarryForwardRow() {
  static const RowMap map = build();
  return map;
}

double FinancialYearEndNextYear(double dayNumber) {
  static const double first = dao::dateSerial(100, 1, 1);
  static const double last = dao::dateSerial(9999, 12, 31);
  if (!(dayNumber >= first && dayNumber < last + 1)) return dayNumber;
  // A day number before 30 December 1899 carries its time of day as a fraction below
  // the day, so the day is the whole part and the time its distance from it.
  const double day = std::trunc(dayNumber);
  const double time = std::fabs(dayNumber - day);
  const CivilDate d = civilDate(static_cast<std::int64_t>(day));
  const int nextDay = d.month == 2 && d.day == 29 ? 28 : d.day;
  const double next = dao::dateSerial(static_cast<int>(d.year + 1), d.month, nextDay);
  return next < 0 ? next - time : next + time;
}

dao::Value FinancialYearEndNextYear(const dao::Value& lastYear) {
  if (lastYear.isNull()) return lastYear;
  return dao::Value::dbl(FinancialYearEndNextYear(lastYear.toDouble()));
}

}  // namespace imports::company
