// The staging databases of the previous-year imports. Each staging table is the master
// table of the same name, with the master's fields in the master's order, types, sizes
// and options, less the fields and indexes named below; the calls are copied out of the
// master schemas so that no table is written down twice.

#include <vector>

#include "builder/schema.h"
#include "common/names.h"

namespace builder::schemas {

namespace {

// The staging tables in order, each with what it leaves out of the master table of its
// name; a staging table asks for In Use only where explicitInUse says so.
std::vector<SchemaCall> stagingSchema(const std::vector<TableCopy>& tables) {
  std::vector<SchemaCall> calls;
  for (const auto& t : tables) appendTableCopy(calls, t);
  return calls;
}

}  // namespace

// The personal staging database (TransDB.mdb): the child rows of personal assessments on
// their way from last year's file.
const std::vector<SchemaCall>& personalStaging() {
  static const std::vector<SchemaCall> calls = stagingSchema({
      {personalMaster(), "PropRentDetails"},
      {personalMaster(), "CGTAcqCost"},
      {personalMaster(), "CGTImproveMade"},
      {personalMaster(), "CGTImproveMadeBefore"},
      {personalMaster(), "CGTSaleCost"},
      {personalMaster(), "CGTDetails"},
      {personalMaster(), common::names::PersonalContTable, true, "FarmRingFenceYesNo", {"ItemiseREITS"}},
      {personalMaster(), "CARALL", true},
      {personalMasterExtended(), "AnnualTrends"},
  });
  return calls;
}

// The trust staging database (TransTrustDB.mdb): the child rows of trusts during the
// import of a whole trust database.
const std::vector<SchemaCall>& trustStaging() {
  static const std::vector<SchemaCall> calls = stagingSchema({
      {trustMaster(), "TrustPropRentDetails"},
      {trustMaster(), "TrustCGTAcqCost"},
      {trustMaster(), "TrustCGTImproveMade"},
      {trustMaster(), "TrustCGTImproveMadeBefore"},
      {trustMaster(), "TrustCGTSaleCost"},
      {trustMaster(), "TrustCGTDetails", false, nullptr, {}, {"DCLNOIndex"}},
      {trustMaster(), "TandBenDetails"},
  });
  return calls;
}

// The company staging database (TransCompanyDB.mdb): the particulars of companies,
// without the lock fields, the year's amounts and the tracking stages.
const std::vector<SchemaCall>& companyStaging() {
  static const std::vector<SchemaCall> calls = stagingSchema({
      {companyMaster(), "CompanyDetails", true, "CompanyDetailsNotes", {"UserName", "DateLastSaved", "LastUserName"},
       {"UserNameIndex"}},
  });
  return calls;
}

}  // namespace builder::schemas
