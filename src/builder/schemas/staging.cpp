// The staging databases of the previous-year imports. Each staging table is the master
// table of the same name, with the master's fields in the master's order, types, sizes
// and options, less the fields and indexes named below; the calls are copied out of the
// master schemas so that no table is written down twice.

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "builder/schema.h"

namespace builder::schemas {

using namespace builder::dsl;

namespace {

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool named(const std::vector<std::string_view>& names, std::string_view name) {
  for (auto n : names)
    if (sameName(n, name)) return true;
  return false;
}

// One staging table and what it leaves out of the master table of its name.
struct StagingTable {
  const std::vector<SchemaCall>& master;
  const char* name;
  bool explicitInUse = false;        // a field step for In Use right after the table step
  const char* lastField = nullptr;   // the master's fields after this one are left out
  std::vector<std::string_view> fieldsLeftOut = {};
  std::vector<std::string_view> indexesLeftOut = {};
};

// Appends the calls of one staging table, copied from its master table. The master's own
// In Use step and any drop steps are not copied: a staging table asks for In Use only
// where explicitInUse says so.
void appendTable(std::vector<SchemaCall>& out, const StagingTable& t) {
  auto call = t.master.begin();
  while (call != t.master.end() && !(call->kind == SchemaCall::Table && sameName(call->name, t.name))) ++call;
  if (call == t.master.end()) throw std::logic_error(std::string("no master table ") + t.name);

  out.push_back(*call);
  if (t.explicitInUse) out.push_back(F("In Use", Boolean));

  bool pastLastField = false;
  bool lastFieldSeen = t.lastField == nullptr;
  for (++call; call != t.master.end() && call->kind != SchemaCall::Table; ++call) {
    if (call->kind == SchemaCall::Field) {
      if (pastLastField) continue;
      if (t.lastField != nullptr && sameName(call->name, t.lastField)) {
        pastLastField = true;
        lastFieldSeen = true;
      }
      if (sameName(call->name, "In Use") || call->option == fldDrop || named(t.fieldsLeftOut, call->name)) continue;
    } else if (named(t.indexesLeftOut, call->name)) {
      continue;
    }
    out.push_back(*call);
  }
  if (!lastFieldSeen) throw std::logic_error(std::string("no field ") + t.lastField + " in " + t.name);
}

std::vector<SchemaCall> stagingSchema(const std::vector<StagingTable>& tables) {
  std::vector<SchemaCall> calls;
  for (const auto& t : tables) appendTable(calls, t);
  return calls;
}

}  // namespace

// TransDB.mdb: the child rows of personal assessments on their way from last year's file.
const std::vector<SchemaCall>& personalStaging() {
  static const std::vector<SchemaCall> calls = stagingSchema({
      {personalMaster(), "PropRentDetails"},
      {personalMaster(), "CGTAcqCost"},
      {personalMaster(), "CGTImproveMade"},
      {personalMaster(), "CGTImproveMadeBefore"},
      {personalMaster(), "CGTSaleCost"},
      {personalMaster(), "CGTDetails"},
      {personalMaster(), "Qarn2027Cont", true, "FarmRingFenceYesNo", {"ItemiseREITS"}},
      {personalMaster(), "CARALL", true},
      {personalMasterExtended(), "AnnualTrends"},
  });
  return calls;
}

// TransTrustDB.mdb: the child rows of trusts during the import of a whole trust database.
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

// TransCompanyDB.mdb: the particulars of companies, without the lock fields, the year's
// amounts and the tracking stages.
const std::vector<SchemaCall>& companyStaging() {
  static const std::vector<SchemaCall> calls = stagingSchema({
      {companyMaster(), "CompanyDetails", true, "CompanyDetailsNotes", {"UserName", "DateLastSaved", "LastUserName"},
       {"UserNameIndex"}},
  });
  return calls;
}

}  // namespace builder::schemas
