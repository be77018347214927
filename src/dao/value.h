// The data layer's values: field types, a field's value and its conversions as the engine
// makes them, numbers as text, and day serials.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace dao {

// Field type codes, as the engine numbers them.
enum class Type : int { Boolean = 1, Integer = 3, Long = 4, Double = 7, Date = 8, Text = 10, Memo = 12 };

class Value {
 public:
  enum class Kind { Null, Boolean, Integer, Long, Double, Text, Date };

  Value() = default;  // Null
  static Value null() { return Value(); }
  static Value boolean(bool b) { return Value(Kind::Boolean, b ? -1 : 0); }
  static Value integer(int v) { return Value(Kind::Integer, v); }
  // A whole number keeps all its 64 bits: as text and as a whole number it is exact.
  static Value longValue(std::int64_t v) {
    Value r;
    r.kind_ = Kind::Long;
    r.whole_ = v;
    return r;
  }
  static Value dbl(double v) { return Value(Kind::Double, v); }
  static Value date(double serial) { return Value(Kind::Date, serial); }
  static Value text(std::string s) {
    Value v;
    v.kind_ = Kind::Text;
    v.text_ = std::move(s);
    return v;
  }
  // A blob a file stores: text of its bytes to every conversion, but kept a blob where it
  // is written into a text or memo field (isBlob).
  static Value blob(std::string bytes) {
    Value v = text(std::move(bytes));
    v.blob_ = true;
    return v;
  }

  // Convenience constructors.
  Value(const char* s) : Value(text(s)) {}
  Value(const std::string& s) : Value(text(s)) {}
  Value(double d) : Value(dbl(d)) {}
  Value(int i) : Value(longValue(i)) {}
  Value(bool b) : Value(boolean(b)) {}

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::Null; }
  bool isText() const { return kind_ == Kind::Text; }
  bool isBlob() const { return blob_; }
  bool isNumeric() const { return kind_ != Kind::Null && kind_ != Kind::Text; }

  // Conversions as the engine makes them, the same in every locale: a Null is 0, "" or
  // False; text converts to a number only when the whole of it, less blanks and tabs at
  // either end, is one decimal number ("12", "-0.5", "+.5e1") that a double holds
  // (otherwise 3421): no hexadecimal, no "inf" or "nan", nothing beyond the range; text
  // of blanks alone is 0.
  double toDouble() const;
  // Rounded to the nearest whole number (a half to the even one); 3349 beyond the range
  // of 64 bits, 3421 for a value that is not a number.
  std::int64_t toLong() const;
  // Text is True for "true" or "yes", False for "false", "no" or blanks (without regard
  // to case, less blanks and tabs at either end), otherwise its number; any non-zero
  // number is True.
  bool toBool() const;
  // Numbers as formatNumber writes them, "." as the decimal point: a whole number by its
  // digits, any other by the fewest digits that read back as it; an infinity or a NaN by
  // its word ("Infinity", "-Infinity", "NaN"), never as another number.
  std::string toString() const;
  // The text of a Text value, without copying it (empty for any other kind); valid while
  // the value is.
  std::string_view textView() const { return kind_ == Kind::Text ? std::string_view(text_) : std::string_view(); }

  bool operator==(const Value& o) const;

 private:
  Value(Kind k, double n) : kind_(k), num_(n) {}
  Kind kind_ = Kind::Null;
  union {
    double num_ = 0;      // every number but Long
    std::int64_t whole_;  // Long: the exact number
  };
  std::string text_;
  bool blob_ = false;
};

// Formats a number for SQL or for display: no locale, no grouping; the fewest digits that
// read back as the same number, with an exponent only below 0.0001 and from 10^16 on
// ("1e-60", "1.5e+20"). An infinity is "Infinity" or "-Infinity" and an undefined number
// "NaN": words for display, which no conversion reads as a number (3421) and no SQL text
// takes for one.
std::string formatNumber(double d);

// The value a field of `type` (of `size` characters, for Text) stores for `v`, as a write
// through a recordset (Recordset::setField) converts it, or the error that write raises:
// 3421 for text that is no number (or no yes/no word) in a number, date or yes/no field,
// 3349 for a number beyond a whole-number field, 3421 for a day outside the years 100 to
// 9999 in a date field (IsShownDay), 3163 for text longer than the field (every
// character counts, a NUL too; a blob longer in bytes). A Null stays Null (False in a
// yes/no field); text of blanks alone is Null in a number or date field. A blob is taken
// as the text of its bytes, and a text or memo field keeps it a blob, as the engine stores
// it. The same in every locale.
//
// The same rule is a function of every connection the layer opens, so that a statement
// converts a value exactly as a recordset's write does, value for value:
//   carried_value(x, code)       the value x (read by its storage class, a blob as the
//                                text of its bytes, which a text or memo field keeps as
//                                a blob) as the field stores it; a value the field
//                                refuses stops the statement with 3421, as a "datatype
//                                mismatch", and nothing of it stays
//   carried_or_refused(x, code)  the same, but a mark of refusal where the field refuses
//                                the value (a blob of bytes drawn for the process, which
//                                no value of a file is)
//   carried_taken(v1, ...)       1 when none of the values carried_or_refused gave is
//                                refused, else 0
// where `code` is CarriedFieldCode(type, size, plusOne). Only a refusal of carried_value
// is an error: no value of any storage class makes the functions fail otherwise. With
// `plusOne` the value is first taken as a number field takes it (Null and blank text
// staying Null) and 1 is added (CarriedPlusOne).
Value ConvertForField(Type type, int size, Value v);
Value CarriedPlusOne(const Value& v);
std::int64_t CarriedFieldCode(Type type, int size, bool plusOne = false);

// The field type a column's declared type stands for (`DOUBLE`, `TEXT(50)`, ...), as a
// read through a recordset takes it; none for a declared type of no field type.
// `size`, when given, gets a Text field's size (0 for any other).
std::optional<Type> DeclaredFieldType(const std::string& declType, int* size = nullptr);

// Day serials: 30 December 1899 is 0.
double dateSerial(int year, int month, int day);
// Whether a day serial lies within the dates the program shows, 1 January 100 to
// 31 December 9999, its time of day included (before 1899 the time is a fraction below
// the day, so the day is the whole part towards 0).
bool IsShownDay(double serial);

}  // namespace dao
