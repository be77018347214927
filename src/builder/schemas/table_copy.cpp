// Tables copied out of other tables: the staging tables out of the master tables, and
// the Temp twins out of the table just before them.

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "builder/schema.h"
#include "dao/ascii.h"

namespace builder {

bool sameName(std::string_view a, std::string_view b) { return dao::ascii::iequals(a, b); }

namespace schemas {

using namespace builder::dsl;

namespace {

bool named(const std::vector<std::string_view>& names, std::string_view name) {
  for (auto n : names)
    if (sameName(n, name)) return true;
  return false;
}

}  // namespace

// Unless ownInUseAndDrops says otherwise, the table's own In Use step and any drop steps
// are not copied: such a copy asks for In Use only where explicitInUse says so.
void appendTableCopy(std::vector<SchemaCall>& out, const TableCopy& t) {
  auto call = t.from.begin();
  while (call != t.from.end() && !(call->kind == SchemaCall::Table && sameName(call->name, t.name))) ++call;
  if (call == t.from.end()) throw std::logic_error(std::string("no table ") + t.name);

  SchemaCall table = *call;
  if (t.as != nullptr) table.name = t.as;
  out.push_back(table);
  if (t.explicitInUse) out.push_back(F("In Use", Boolean));

  bool pastLastField = false;
  bool lastFieldSeen = t.lastField == nullptr;
  for (++call; call != t.from.end() && call->kind != SchemaCall::Table; ++call) {
    if (call->kind == SchemaCall::Field) {
      if (pastLastField) continue;
      if (t.lastField != nullptr && sameName(call->name, t.lastField)) {
        pastLastField = true;
        lastFieldSeen = true;
      }
      if (!t.ownInUseAndDrops && (sameName(call->name, "In Use") || call->option == fldDrop)) continue;
      if (named(t.fieldsLeftOut, call->name)) continue;
    } else if (named(t.indexesLeftOut, call->name)) {
      continue;
    }
    out.push_back(*call);
  }
  if (!lastFieldSeen) throw std::logic_error(std::string("no field ") + t.lastField + " in " + t.name);
}

std::vector<SchemaCall> withTwins(std::initializer_list<SchemaLine> lines) {
  std::vector<SchemaCall> calls;
  std::size_t lastTable = 0;  // where the last table step stands in calls
  for (const auto& line : lines) {
    if (!line.twin) {
      if (line.call.kind == SchemaCall::Table) lastTable = calls.size();
      calls.push_back(line.call);
      continue;
    }
    if (calls.empty() || calls[lastTable].kind != SchemaCall::Table ||
        std::string("Temp") + calls[lastTable].name != line.call.name)
      throw std::logic_error(std::string("no table before the twin ") + line.call.name);
    // The table is taken out of calls before the twin is appended to them.
    const std::vector<SchemaCall> table(calls.begin() + static_cast<std::ptrdiff_t>(lastTable), calls.end());
    lastTable = calls.size();
    appendTableCopy(calls, {.from = table,
                            .name = table.front().name,
                            .fieldsLeftOut = line.fieldsLeftOut,
                            .ownInUseAndDrops = true,
                            .as = line.call.name});
  }
  return calls;
}

}  // namespace schemas

}  // namespace builder
