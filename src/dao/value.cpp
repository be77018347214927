// Values and their conversions, numbers as text, and day serials.
#include "dao/internal.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

namespace dao {

using detail::fail;
using detail::iequals;

namespace {

// Blanks and tabs, the only white space the conversions pass over, at either end.
std::string_view trimmed(std::string_view s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// The number the whole of `s` is, in the C library's decimal form without regard to the
// locale: an optional sign, digits with at most one point, an optional exponent. Empty
// for anything else, and for a number no finite double holds.
std::optional<double> wholeTextNumber(std::string_view s) {
  const char* first = s.data();
  const char* last = first + s.size();
  bool negative = false;
  if (first != last && (*first == '+' || *first == '-')) negative = *first++ == '-';
  // from_chars takes no sign of its own here (only '-', and not after another sign).
  if (first == last || !(ascii::isDigit(*first) || *first == '.')) return std::nullopt;
  double d = 0;
  const auto [end, ec] = std::from_chars(first, last, d, std::chars_format::general);
  if (ec != std::errc() || end != last || !std::isfinite(d)) return std::nullopt;
  return negative ? -d : d;
}

}  // namespace

double Value::toDouble() const {
  switch (kind_) {
    case Kind::Null: return 0;
    case Kind::Text: {
      const std::string_view t = trimmed(text_);
      if (t.empty()) return 0;
      const std::optional<double> d = wholeTextNumber(t);
      if (!d) fail(err::TypeConversion, "Data type conversion error.");
      return *d;
    }
    case Kind::Long: return static_cast<double>(whole_);
    default: return num_;
  }
}

std::int64_t Value::toLong() const {
  if (kind_ == Kind::Long) return whole_;
  if (kind_ == Kind::Integer || kind_ == Kind::Boolean) return static_cast<std::int64_t>(num_);  // whole already
  const double r = std::nearbyint(toDouble());
  if (std::isnan(r)) fail(err::TypeConversion, "Data type conversion error: the value is not a number.");
  // 2^63 is the first double beyond the range; converting from outside it is undefined.
  if (!(r >= -0x1p63 && r < 0x1p63)) fail(err::NumericOverflow, "Numeric overflow: the number is too large to be a whole number.");
  return static_cast<std::int64_t>(r);
}

bool Value::toBool() const {
  if (kind_ == Kind::Text) {
    const std::string_view t = trimmed(text_);
    if (iequals(t, "true") || iequals(t, "yes")) return true;
    if (iequals(t, "false") || iequals(t, "no") || t.empty()) return false;
  }
  return toDouble() != 0;
}

std::string formatNumber(double d) {
  if (std::isnan(d) || std::isinf(d)) return "0";
  if (d == 0) return "0";  // -0 too
  // The shortest digits that read back as the same number, without an exponent: at most
  // 309 digits before the point and 1074 after it.
  char buf[1200];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return "0";  // cannot happen: the buffer holds the longest
  return std::string(buf, end);
}

std::string Value::toString() const {
  switch (kind_) {
    case Kind::Null: return "";
    case Kind::Text: return text_;
    case Kind::Boolean: return num_ != 0 ? "True" : "False";
    case Kind::Long: {
      char buf[24];
      return std::string(buf, std::to_chars(buf, buf + sizeof buf, whole_).ptr);
    }
    default: return formatNumber(num_);
  }
}

bool Value::operator==(const Value& o) const {
  if (isNull() || o.isNull()) return isNull() && o.isNull();
  if (isText() != o.isText()) return false;
  if (isText()) return text_ == o.text_;
  if (kind_ == Kind::Long && o.kind_ == Kind::Long) return whole_ == o.whole_;
  return toDouble() == o.toDouble();
}

double dateSerial(int year, int month, int day) {
  // Days from 1899-12-30, by the civil calendar (proleptic Gregorian).
  auto daysFromCivil = [](int y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int>(doe) - 719468;
  };
  return daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) - daysFromCivil(1899, 12, 30);
}

}  // namespace dao
