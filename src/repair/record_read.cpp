// Reading a record's values from its bytes, and a record whose header a stray write
// damaged read with one byte of that header mended.
#include "repair/record_format.h"

#include <algorithm>
#include <cstring>

namespace dao::detail {

// The values of a record (a header of serial types, then their bodies), which must fill
// the payload exactly.
bool decodeRecord(const std::string& payload, std::vector<StoredValue>& values) {
  const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
  const std::uint64_t size = payload.size();
  std::uint64_t headerSize = 0;
  std::size_t at = readVarint(p, p + size, headerSize);
  if (at == 0 || headerSize < at || headerSize > size) return false;
  std::uint64_t body = headerSize;
  while (at < headerSize) {
    std::uint64_t type = 0, length = 0;
    std::size_t n = readVarint(p + at, p + headerSize, type);
    if (n == 0 || (length = serialSize(type)) > size - body) return false;
    at += n;
    StoredValue v;
    const unsigned char* b = p + body;
    if (type >= 1 && type <= 6) {
      std::uint64_t u = b[0] & 0x80 ? ~std::uint64_t(0) : 0;  // sign-extended
      for (std::uint64_t k = 0; k < length; ++k) u = (u << 8) | b[k];
      v.cls = StoredValue::Class::Integer;
      v.integer = static_cast<std::int64_t>(u);
    } else if (type == 7) {
      std::uint64_t u = 0;
      for (int k = 0; k < 8; ++k) u = (u << 8) | b[k];
      v.cls = StoredValue::Class::Real;
      std::memcpy(&v.real, &u, sizeof u);
    } else if (type == 8 || type == 9) {
      v.cls = StoredValue::Class::Integer;
      v.integer = type == 9 ? 1 : 0;
    } else if (type >= 12) {
      v.cls = type % 2 ? StoredValue::Class::Text : StoredValue::Class::Blob;
      v.bytes.assign(reinterpret_cast<const char*>(b), length);
    }
    body += length;
    values.push_back(std::move(v));
  }
  return body == size && !values.empty();
}

// The leading values of a record whose payload was cut short: those whose serial types and
// bodies lie whole within the bytes there are.
void decodeLeadingValues(const std::string& payload, std::vector<StoredValue>& values) {
  const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
  const std::uint64_t size = payload.size();
  std::uint64_t headerSize = 0;
  std::size_t at = readVarint(p, p + size, headerSize);
  if (at == 0 || headerSize < at) return;
  std::uint64_t body = headerSize;
  const std::uint64_t headerEnd = std::min<std::uint64_t>(headerSize, size);
  while (at < headerEnd) {
    std::uint64_t type = 0, length = 0;
    std::size_t n = readVarint(p + at, p + headerEnd, type);
    if (n == 0 || body > size || (length = serialSize(type)) > size - body) return;
    at += n;
    std::string one;
    // The header of a one-value record, then the value's body: decoded as a whole record.
    unsigned char head[10];
    std::size_t typeLen = n;
    head[0] = static_cast<unsigned char>(1 + typeLen);
    std::memcpy(head + 1, p + at - n, typeLen);
    one.assign(reinterpret_cast<const char*>(head), 1 + typeLen);
    one.append(reinterpret_cast<const char*>(p + body), length);
    std::vector<StoredValue> v;
    if (!decodeRecord(one, v) || v.size() != 1) return;
    values.push_back(std::move(v[0]));
    body += length;
  }
}

// The first serial types (at most `most`) of a record's header, as far as `bytes` (a
// payload's leading bytes) hold it whole; how many were read.
std::size_t leadingSerialTypes(const unsigned char* p, std::uint64_t bytes, std::uint64_t* types, std::size_t most) {
  std::uint64_t headerSize = 0;
  std::size_t at = readVarint(p, p + bytes, headerSize);
  if (at == 0 || headerSize < at) return 0;
  const std::uint64_t headerEnd = std::min<std::uint64_t>(headerSize, bytes);
  std::size_t count = 0;
  while (count < most && at < headerEnd) {
    const std::size_t n = readVarint(p + at, p + headerEnd, types[count]);
    if (n == 0) break;
    at += n;
    ++count;
  }
  return count;
}

std::optional<MendedRecord> readWithOneHeaderByteMended(const std::string& payload, std::size_t fields,
                                                        const std::function<bool(const std::vector<StoredValue>&)>& fits) {
  const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
  const std::uint64_t size = payload.size();
  std::string mended = payload;
  const auto* q = reinterpret_cast<const unsigned char*>(mended.data());
  std::optional<std::vector<StoredValue>> first;  // the first reading that holds together
  std::vector<bool> differs(fields);             // the fields another reading reads otherwise
  std::vector<StoredValue> values;
  // Takes the payload with byte `at` as `to` where its header gives the fields, filling the
  // payload to its last byte (counted before anything is decoded), and the values fit.
  const auto tryReading = [&](std::size_t at, unsigned to) {
    mended[at] = static_cast<char>(to);
    std::uint64_t headerSize = 0, bytes = 0;
    std::size_t count = 0, x = readVarint(q, q + size, headerSize);
    bool holds = x != 0 && headerSize >= x && headerSize <= size;
    while (holds && x < headerSize && count <= fields) {
      std::uint64_t type = 0;
      const std::size_t n = readVarint(q + x, q + headerSize, type);
      holds = n != 0 && (bytes = std::min(bytes + serialSize(type), size + 1)) <= size;
      x += n;
      ++count;
    }
    values.clear();
    holds = holds && count == fields && headerSize + bytes == size && decodeRecord(mended, values) && fits(values);
    mended[at] = payload[at];
    if (!holds) return;
    if (!first) first = values;
    for (std::size_t j = 0; j < fields; ++j)
      if (!sameStoredValue((*first)[j], values[j])) differs[j] = true;
  };
  std::uint64_t headerSize = 0;
  const std::size_t lead = readVarint(p, p + size, headerSize);
  if (lead == 0) return std::nullopt;
  // The header's own length mended.
  for (std::size_t at = 0; at < lead; ++at)
    for (unsigned v = 0; v < 256; ++v)
      if (v != p[at]) tryReading(at, v);
  // A serial type mended: from each byte of the header, whether the types from there fill
  // it exactly, how many they are and how many bytes of the body they take; the type
  // mended must then fill, with those before and after it, the fields and the body. Only
  // those readings are decoded.
  // A header longer than the fields' types can take is its length damaged, mended above.
  const std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>({headerSize, size, lead + 9 * fields}));
  const std::uint64_t body = size - end;
  struct Rest {
    bool whole = false;
    std::size_t count = 0;
    std::uint64_t bytes = 0;
  };
  std::vector<Rest> rest(end + 1);
  rest[end].whole = headerSize == end;
  for (std::size_t x = end; x-- > lead;) {
    std::uint64_t type = 0;
    const std::size_t n = readVarint(p + x, p + end, type);
    if (n != 0 && rest[x + n].whole) rest[x] = {true, rest[x + n].count + 1, std::min(rest[x + n].bytes + serialSize(type), body + 1)};
  }
  std::size_t count = 0;
  std::uint64_t before = 0;
  for (std::size_t s = lead; s < end && count < fields;) {
    std::uint64_t type = 0;
    const std::size_t n = readVarint(p + s, p + end, type);
    for (std::size_t at = s; at < (n == 0 ? end : s + n); ++at)
      for (unsigned v = 0; v < 256; ++v) {
        if (v == p[at]) continue;
        mended[at] = static_cast<char>(v);
        std::uint64_t t = 0;
        const std::size_t m = readVarint(q + s, q + end, t);
        mended[at] = payload[at];
        if (m != 0 && s + m > at && rest[s + m].whole && count + 1 + rest[s + m].count == fields &&
            before + serialSize(t) + rest[s + m].bytes == body)
          tryReading(at, v);
      }
    if (n == 0) break;
    ++count;
    before = std::min(before + serialSize(type), body + 1);
    s += n;
  }
  if (!first) return std::nullopt;
  MendedRecord read{std::move(*first), {}};
  for (std::size_t j = 0; j < fields; ++j)
    if (differs[j]) {
      read.values[j] = StoredValue{};
      read.unread.push_back(j);
    }
  return read;
}

}  // namespace dao::detail
