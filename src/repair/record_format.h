// The record format of a database file's pages, as the page reader and the reading of a
// damaged record share it: variable-length integers, the bytes each serial type takes, and
// a record's values. Nothing here trusts the bytes: every read is bounded by the end given.
#pragma once

#include "repair/repair_internal.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dao::detail {

// A variable-length integer of the format at p, read no further than end: 1 to 9 bytes,
// seven bits from each of the first eight, all eight from the ninth. Its length, 0 when it
// runs past end.
inline std::size_t readVarint(const unsigned char* p, const unsigned char* end, std::uint64_t& value) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 9; ++i) {
    if (p + i >= end) return 0;
    if (i == 8) {
      value = (v << 8) | p[i];
      return 9;
    }
    v = (v << 7) | (p[i] & 0x7F);
    if (!(p[i] & 0x80)) {
      value = v;
      return i + 1;
    }
  }
  return 0;
}

// The bytes a value of a serial type takes. The reserved types 10 and 11 take none and
// are read as Null, as SQLite reads them: a stray byte that turned a Null's type into one
// of them leaves the record as SQLite reads it, whole.
inline std::uint64_t serialSize(std::uint64_t type) {
  static constexpr std::uint64_t fixed[] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0, 0, 0};
  return type < 12 ? fixed[type] : (type - 12) / 2;
}

// The values of a record (a header of serial types, then their bodies), which must fill
// the payload exactly.
bool decodeRecord(const std::string& payload, std::vector<StoredValue>& values);

// The leading values of a record whose payload was cut short: those whose serial types and
// bodies lie whole within the bytes there are.
void decodeLeadingValues(const std::string& payload, std::vector<StoredValue>& values);

// The first serial types (at most `most`) of a record's header, as far as `bytes` (a
// payload's leading bytes) hold it whole; how many were read.
std::size_t leadingSerialTypes(const unsigned char* p, std::uint64_t bytes, std::uint64_t* types, std::size_t most);

}  // namespace dao::detail
