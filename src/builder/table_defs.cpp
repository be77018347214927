// The tables a schema makes, as definitions of the data-access layer.
#include <algorithm>

#include "builder/builder.h"
#include "builder/schema.h"
#include "dao/dao.h"

namespace builder {

// Maps a schema field type code to the data-access type; any code not listed here, Text's own
// included, falls through to Text.
dao::Type FieldTypeOf(int code) {
  switch (code) {
    case Boolean: return dao::Type::Boolean;
    case Integer: return dao::Type::Integer;
    case 4: return dao::Type::Long;
    case Double: return dao::Type::Double;
    case Date: return dao::Type::Date;
    case Memo: return dao::Type::Memo;
    default: return dao::Type::Text;
  }
}

// Replays the schema's steps for one table, matched case-insensitively, to give the definition
// that table ends up with; nullopt when no table step bears that name. A later table step of the
// same name goes on adding to the same definition, because def is only created once.
std::optional<dao::TableDef> SchemaTableDef(Schema schema, const std::string& table) {
  std::optional<dao::TableDef> def;
  bool inTable = false;
  for (const SchemaCall& call : schema) {
    if (call.kind == SchemaCall::Table) {
      // Reset on every table step, so the field and index steps of any other table are skipped.
      inTable = sameName(call.name, table);
      if (inTable && !def) {
        // Every table begins with its In Use field, as MakeTable makes it.
        def.emplace();
        def->name = call.name;
        dao::FieldDef inUse;
        inUse.name = "In Use";
        inUse.type = dao::Type::Boolean;
        def->fields.push_back(inUse);
      }
      continue;
    }
    if (!inTable) continue;
    auto& fields = def->fields;
    auto at = std::find_if(fields.begin(), fields.end(), [&](auto& f) { return sameName(f.name, call.name); });
    if (call.kind == SchemaCall::Field) {
      // A drop removes a field already defined, the leading In Use one included; dropping a field
      // the table does not have does nothing.
      if (call.option == fldDrop) {
        if (at != fields.end()) fields.erase(at);
        continue;
      }
      // The first step that defines a field wins: a later step of the same name cannot change its
      // type or size.
      if (at != fields.end()) continue;  // a field the table has keeps its definition
      dao::FieldDef f;
      f.name = call.name;
      f.type = FieldTypeOf(call.type);
      // Only Text keeps the step's size; every other type gets 0.
      f.size = f.type == dao::Type::Text ? call.size : 0;
      if (call.option == fldAutoNumber) f.attributes = 16;
      // Both required options give a required field whose default is a Long value, 0 for
      // fldRequiredZero and 1 for fldRequiredOne.
      if (call.option == fldRequiredZero || call.option == fldRequiredOne) {
        f.defaultValue = dao::Value::longValue(call.option == fldRequiredZero ? 0 : 1);
        f.required = true;
      }
      fields.push_back(f);
    } else {
      dao::IndexDef idx;
      idx.name = call.name;
      std::string list = call.fields;
      // Splits the comma-separated field list, skipping empty parts: "A,,B" gives A and B, ""
      // gives no field at all. The loop always ends at the break once no comma remains.
      for (size_t start = 0; start <= list.size();) {
        size_t comma = list.find(',', start);
        std::string part = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!part.empty()) idx.fields.push_back(part);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      auto& idxs = def->indexes;
      // An index step whose name is already defined replaces that index, and the new one goes to
      // the end of the list.
      idxs.erase(std::remove_if(idxs.begin(), idxs.end(), [&](auto& i) { return sameName(i.name, idx.name); }), idxs.end());
      idxs.push_back(idx);
    }
  }
  return def;
}

}  // namespace builder
