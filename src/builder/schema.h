// Database schemas as data: each schema is the list of builder calls that creates a
// database or brings an existing file up to date, in creation order.
#pragma once

#include <initializer_list>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace builder {

// Field type codes of the engine.
enum FieldType : int { Boolean = 1, Integer = 3, Double = 7, Date = 8, Text = 10, Memo = 12 };

// Option codes of a field step.
enum FieldOption : int {
  fldPlain = 0,
  fldRequiredZero = 11,  // default 0, a value is required
  fldAutoNumber = 16,
  fldRequiredOne = 30,   // default 1, a value is required
  fldDrop = 44,          // the field of this name is deleted from the table
};

struct SchemaCall {
  enum Kind : unsigned char { Table, Field, Index } kind;
  const char* name;
  int type = 0;             // Field: type code
  int size = 0;             // Field: size argument
  int option = 0;           // Field: option code
  const char* fields = "";  // Index: field list
};

// A line of a schema as the schema files write it: a builder call, or the Temp twin of
// the table just before it (see dsl::Twin), which schemas::withTwins writes out in full.
struct SchemaLine {
  SchemaLine(const SchemaCall& call) : call(call) {}  // a T, F or I call stands for itself
  SchemaCall call;
  bool twin = false;
  std::vector<std::string_view> fieldsLeftOut = {};  // Twin: fields of the table the twin lacks
};

// Shorthands the schema tables are written in.
namespace dsl {
constexpr SchemaCall T(const char* name) { return {SchemaCall::Table, name}; }
constexpr SchemaCall F(const char* name, int type, int size = 0, int option = fldPlain) {
  return {SchemaCall::Field, name, type, size, option};
}
constexpr SchemaCall I(const char* name, const char* fields) { return {SchemaCall::Index, name, 0, 0, 0, fields}; }
// The Temp twin of the table just before: a table named Temp and that table's name, made
// by the same calls as that table, less the fields named. Calls written after it (an
// index the table does not have) are added to the twin.
inline SchemaLine Twin(const char* name, std::vector<std::string_view> fieldsLeftOut = {}) {
  SchemaLine line(T(name));
  line.twin = true;
  line.fieldsLeftOut = std::move(fieldsLeftOut);
  return line;
}
}  // namespace dsl

using Schema = std::span<const SchemaCall>;

// Whether two table, field or index names are the same name: letters compare without
// regard to case, as the engine compares names.
bool sameName(std::string_view a, std::string_view b);

namespace schemas {
// One table copied out of a schema, for the schemas made of other schemas' tables.
struct TableCopy {
  Schema from;                       // the schema that holds the table
  const char* name;                  // the table copied
  bool explicitInUse = false;        // a field step for In Use right after the table step
  const char* lastField = nullptr;   // the table's fields after this one are left out
  std::vector<std::string_view> fieldsLeftOut = {};
  std::vector<std::string_view> indexesLeftOut = {};
  bool ownInUseAndDrops = false;     // the table's own In Use and drop steps are copied too
  const char* as = nullptr;          // the copy's name, where it is not the table's
};

// Appends the calls of one table copied out of its schema; throws std::logic_error where
// the schema has no such table or field.
void appendTableCopy(std::vector<SchemaCall>& out, const TableCopy& copy);

// The calls of a schema written with Twin lines, each twin written out in full; throws
// std::logic_error where a twin's name is not Temp and the name of the table before it.
std::vector<SchemaCall> withTwins(std::initializer_list<SchemaLine> lines);

// Each returns the calls of one schema (without its MakeDatabase), in creation order.
const std::vector<SchemaCall>& systemDb();
// The personal master: the tables made before the extension step, then those it adds.
const std::vector<SchemaCall>& personalMaster();
const std::vector<SchemaCall>& personalMasterExtended();
const std::vector<SchemaCall>& trustMaster();
const std::vector<SchemaCall>& companyMaster();
const std::vector<SchemaCall>& personalStaging();
const std::vector<SchemaCall>& trustStaging();
const std::vector<SchemaCall>& companyStaging();
}  // namespace schemas

}  // namespace builder
