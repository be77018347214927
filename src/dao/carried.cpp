// The conversion of a value into a field (ConvertForField) as SQL functions of every
// connection, so that a statement that carries values from one table into another
// converts each exactly as a recordset's write does: one rule, in C++, for both.
#include "dao/internal.h"

#include <array>
#include <cmath>
#include <cstring>
#include <new>
#include <random>
#include <string_view>
#include <utility>

namespace dao {

namespace {

// A field as CarriedFieldCode packs it: the type in the low five bits, then whether 1 is
// added, then the size.
struct CarriedField {
  Type type;
  int size;
  bool plusOne;
};

constexpr std::int64_t kPlusOneBit = 32;
constexpr std::int64_t kSizeUnit = 64;

CarriedField fieldOf(sqlite3_value* code) {
  const std::int64_t c = sqlite3_value_int64(code);
  return {static_cast<Type>(c % kPlusOneBit), static_cast<int>(c / kSizeUnit), (c & kPlusOneBit) != 0};
}

// The value `x` as the field stores it; raises what a recordset's write raises.
Value converted(const CarriedField& f, sqlite3_value* x) {
  Value v = detail::valueByStorage(x);
  return ConvertForField(f.type, f.size, f.plusOne ? CarriedPlusOne(v) : std::move(v));
}

// Text or a blob into a text field, the most common pair, without copying it: the field
// stores it as it is, a blob as a blob, when it fits.
bool isTextIntoText(const CarriedField& f, sqlite3_value* x) {
  const int stored = sqlite3_value_type(x);
  return !f.plusOne && (f.type == Type::Text || f.type == Type::Memo) && (stored == SQLITE_TEXT || stored == SQLITE_BLOB);
}

bool textIntoTextFits(const CarriedField& f, sqlite3_value* x) {
  if (f.type == Type::Memo) return true;
  if (sqlite3_value_type(x) == SQLITE_BLOB) return detail::blobFits(static_cast<std::size_t>(sqlite3_value_bytes(x)), f.size);
  const char* t = reinterpret_cast<const char*>(sqlite3_value_text(x));
  return detail::textFits(std::string_view(t ? t : "", static_cast<std::size_t>(sqlite3_value_bytes(x))), f.size);
}

// A finite double into a field of doubles, or a day the program shows into a date field,
// the next most common pair: the field stores it as it is (a column never gives a NaN; an
// infinity goes the way of the rule, which refuses it).
bool isDoubleIntoDouble(const CarriedField& f, sqlite3_value* x) {
  if (f.plusOne || sqlite3_value_type(x) != SQLITE_FLOAT) return false;
  const double d = sqlite3_value_double(x);
  return (f.type == Type::Double && std::isfinite(d)) || (f.type == Type::Date && IsShownDay(d));
}

// The value as the field stores it, or `refuse` for a value the field refuses.
void resultOf(sqlite3_context* ctx, sqlite3_value** argv, void (*refuse)(sqlite3_context*)) {
  const CarriedField f = fieldOf(argv[1]);
  if (isDoubleIntoDouble(f, argv[0])) return sqlite3_result_value(ctx, argv[0]);
  if (isTextIntoText(f, argv[0])) {
    if (textIntoTextFits(f, argv[0])) sqlite3_result_value(ctx, argv[0]);
    else refuse(ctx);
    return;
  }
  try {
    const Value r = converted(f, argv[0]);
    switch (r.kind()) {
      case Value::Kind::Null: sqlite3_result_null(ctx); break;
      case Value::Kind::Text: {
        const std::string_view s = r.textView();
        if (r.isBlob()) sqlite3_result_blob64(ctx, s.data(), s.size(), SQLITE_TRANSIENT);
        else sqlite3_result_text64(ctx, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      }
      case Value::Kind::Boolean:
      case Value::Kind::Integer:
      case Value::Kind::Long: sqlite3_result_int64(ctx, r.toLong()); break;
      case Value::Kind::Double:
      case Value::Kind::Date: sqlite3_result_double(ctx, r.toDouble()); break;
    }
  } catch (const Error&) {
    refuse(ctx);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
  }
}

// A refusal stops the statement, as a "datatype mismatch" (3421 to the layer's callers).
void carriedValue(sqlite3_context* ctx, int, sqlite3_value** argv) {
  resultOf(ctx, argv, [](sqlite3_context* c) {
    sqlite3_result_error(c, "a carried value its field refuses", -1);
    sqlite3_result_error_code(c, SQLITE_MISMATCH);
  });
}

// The mark of a refusal: a blob of bytes drawn once for the process. A field keeps a blob
// of a file as it is, so no fixed value could tell a refusal from a value carried; a file
// holds these bytes only by a chance of one in 2^128.
const std::array<unsigned char, 16>& refusalMark() {
  static const std::array<unsigned char, 16> mark = [] {
    std::array<unsigned char, 16> bytes{};
    std::random_device random;
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(random());
    return bytes;
  }();
  return mark;
}

bool isRefusalMark(sqlite3_value* v) {
  const auto& mark = refusalMark();
  return sqlite3_value_type(v) == SQLITE_BLOB && static_cast<std::size_t>(sqlite3_value_bytes(v)) == mark.size() &&
         std::memcmp(sqlite3_value_blob(v), mark.data(), mark.size()) == 0;
}

// A refusal gives the mark, which carried_taken tells.
void carriedOrRefused(sqlite3_context* ctx, int, sqlite3_value** argv) {
  resultOf(ctx, argv, [](sqlite3_context* c) {
    sqlite3_result_blob(c, refusalMark().data(), static_cast<int>(refusalMark().size()), SQLITE_STATIC);
  });
}

// 1 when none of the values carried_or_refused gave is a refusal, else 0.
void carriedTaken(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  for (int i = 0; i < argc; ++i)
    if (isRefusalMark(argv[i])) return sqlite3_result_int(ctx, 0);
  sqlite3_result_int(ctx, 1);
}

}  // namespace

std::int64_t CarriedFieldCode(Type type, int size, bool plusOne) {
  return static_cast<std::int64_t>(size) * kSizeUnit + (plusOne ? kPlusOneBit : 0) + static_cast<std::int64_t>(type);
}

namespace detail {

void registerCarriedFunctions(sqlite3* db) {
  // Only statements the program runs call them: never a view, trigger or default of a file.
  const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY;
  sqlite3_create_function_v2(db, "carried_value", 2, flags, nullptr, carriedValue, nullptr, nullptr, nullptr);
  sqlite3_create_function_v2(db, "carried_or_refused", 2, flags, nullptr, carriedOrRefused, nullptr, nullptr, nullptr);
  sqlite3_create_function_v2(db, "carried_taken", -1, flags, nullptr, carriedTaken, nullptr, nullptr, nullptr);
}

}  // namespace detail

}  // namespace dao
