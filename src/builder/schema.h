// Database schemas as data: each schema is the list of builder calls that creates a
// database or brings an existing file up to date, in creation order.
#pragma once

#include <span>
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

// Shorthands the schema tables are written in.
namespace dsl {
constexpr SchemaCall T(const char* name) { return {SchemaCall::Table, name}; }
constexpr SchemaCall F(const char* name, int type, int size = 0, int option = fldPlain) {
  return {SchemaCall::Field, name, type, size, option};
}
constexpr SchemaCall I(const char* name, const char* fields) { return {SchemaCall::Index, name, 0, 0, 0, fields}; }
}  // namespace dsl

using Schema = std::span<const SchemaCall>;

namespace schemas {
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
