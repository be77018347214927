// Values and their conversions, numbers as text, and day serials.
#include "dao/internal.h"

#include <algorithm>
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

// Whether a decimal number (digits with at most one point, an optional exponent, no sign)
// is less than 1: where it lies beyond the doubles, whether below the smallest rather
// than beyond the largest. Worked out from the place of its first digit other than 0 and
// its exponent, so that no length of digits or exponent overflows.
bool belowOne(std::string_view number) {
  const std::size_t e = number.find_first_of("eE");
  const std::string_view digits = number.substr(0, e);
  const std::size_t point = std::min(digits.find('.'), digits.size());
  const std::size_t first = digits.find_first_not_of("0.");
  if (first == std::string_view::npos) return true;  // 0
  // The power of ten of the first digit, before the exponent.
  long long power = first < point ? static_cast<long long>(point - first) - 1 : -static_cast<long long>(first - point);
  if (e != std::string_view::npos) {
    std::string_view exponent = number.substr(e + 1);
    const bool negative = !exponent.empty() && exponent[0] == '-';
    if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+')) exponent.remove_prefix(1);
    long long value = 0;
    for (char c : exponent) value = std::min(value * 10 + (c - '0'), 1000000000000LL);  // far beyond any power of a double
    power += negative ? -value : value;
  }
  return power < 0;
}

// The number the whole of `s` is, in the C library's decimal form without regard to the
// locale: an optional sign, digits with at most one point, an optional exponent. Empty
// for anything else, and for a number beyond the largest double. A number nearer to 0
// than the smallest double is that double nearest to it, as any other number is: 1e-320
// the double just below it, 1e-400 zero.
std::optional<double> wholeTextNumber(std::string_view s) {
  const char* first = s.data();
  const char* last = first + s.size();
  bool negative = false;
  if (first != last && (*first == '+' || *first == '-')) negative = *first++ == '-';
  // from_chars takes no sign of its own here (only '-', and not after another sign).
  if (first == last || !(ascii::isDigit(*first) || *first == '.')) return std::nullopt;
  double d = 0;
  const auto [end, ec] = std::from_chars(first, last, d, std::chars_format::general);
  if (end != last) return std::nullopt;
  if (ec == std::errc::result_out_of_range && belowOne(std::string_view(first, static_cast<std::size_t>(last - first))))
    d = 0;
  else if (ec != std::errc() || !std::isfinite(d))
    return std::nullopt;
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
  // No number of digits stands for these, and 0 would be another number.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  if (d == 0) return "0";  // -0 too
  // The fewest digits that read back as the same number, with an exponent ("1.5e-05")
  // only outside 0.0001 to 10^16, where the number would otherwise be written with
  // more zeros than digits (1e-60 is not 62 characters long).
  char buf[40];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (ec != std::errc()) return "0";  // cannot happen: the buffer holds the longest
  const char* e = std::find(buf, end, 'e');
  int power = 0;
  std::from_chars(e + 1 + (e + 1 != end && e[1] == '+'), end, power);
  if (power < -4 || power >= 16) return std::string(buf, end);
  const auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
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
  if (isText() != o.isText() || isBlob() != o.isBlob()) return false;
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

bool IsShownDay(double serial) {
  static const double first = dateSerial(100, 1, 1), last = dateSerial(9999, 12, 31);
  return serial > first - 1 && serial < last + 1;
}

}  // namespace dao
