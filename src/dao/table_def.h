// The definitions of a table, its fields and its indexes, and a field's declaration as the
// layer writes it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "dao/value.h"

namespace dao {

struct FieldDef {
  std::string name;
  Type type = Type::Text;
  int size = 0;                  // maximum characters of a Text field
  bool required = false;
  std::optional<Value> defaultValue;
  bool allowZeroLength = true;   // Text and Memo only
  int attributes = 0;
};

struct IndexDef {
  std::string name;
  std::vector<std::string> fields;
  bool primary = false;
  bool unique = false;
  // The collation the index orders each field by, as the file defines it (a TableDef read
  // from a file; empty when the index is made): one of the engine's (BINARY, NOCASE,
  // RTRIM), or one of the program that made the file, which no connection here has
  // (CollationKnown).
  std::vector<std::string> collations{};
};

// Whether every connection of the layer orders text by the collation of this name.
bool CollationKnown(const std::string& name);

struct TableDef {
  std::string name;
  std::vector<FieldDef> fields;   // in the table's order
  std::vector<IndexDef> indexes;
  const FieldDef* field(const std::string& name) const;  // without regard to case; null when absent
  const IndexDef* index(const std::string& name) const;
};

// A field's whole declaration as the layer writes it when it makes or widens a table:
// its quoted name, type and size, collation, Null and zero-length rules, default and
// checks.
std::string fieldDeclaration(const FieldDef& field);

// The conditions of the CHECKs in that declaration, each as written there (a text's
// length and its zero-length rule, a whole number's range): the rule every value the
// layer writes into the field keeps. The Null rule (FieldDef::required) is not among them.
std::vector<std::string> fieldChecks(const FieldDef& field);

}  // namespace dao
