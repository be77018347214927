// Values and their conversions, numbers as text, and day serials.
#include "dao/internal.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace dao {

using detail::fail;
using detail::iequals;

double Value::toDouble() const {
  switch (kind_) {
    case Kind::Null: return 0;
    case Kind::Text: {
      std::string s = text_;
      auto b = s.find_first_not_of(" \t");
      if (b == std::string::npos) return 0;
      s = s.substr(b);
      char* end = nullptr;
      double d = std::strtod(s.c_str(), &end);
      while (end && *end == ' ') ++end;
      // Only a finite number counts: strtod also reads "nan", "inf" and numbers beyond
      // any double (as infinity), which no field can hold.
      if (end == s.c_str() || (end && *end) || !std::isfinite(d)) fail(err::TypeConversion, "Data type conversion error.");
      return d;
    }
    default: return num_;
  }
}

std::int64_t Value::toLong() const {
  const double r = std::nearbyint(toDouble());
  if (std::isnan(r)) fail(err::TypeConversion, "Data type conversion error: the value is not a number.");
  // 2^63 is the first double beyond the range; converting from outside it is undefined.
  if (!(r >= -0x1p63 && r < 0x1p63)) fail(err::NumericOverflow, "Numeric overflow: the number is too large to be a whole number.");
  return static_cast<std::int64_t>(r);
}

bool Value::toBool() const {
  if (kind_ == Kind::Text) {
    if (iequals(text_, "true") || iequals(text_, "yes")) return true;
    if (iequals(text_, "false") || iequals(text_, "no") || text_.empty()) return false;
  }
  return toDouble() != 0;
}

std::string formatNumber(double d) {
  if (std::isnan(d) || std::isinf(d)) return "0";
  if (d == std::floor(d) && std::fabs(d) < 1e15) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", d);
    return std::string(buf) == "-0" ? "0" : buf;
  }
  // Shortest text that reads back as the same number, without an exponent.
  for (int prec = 1; prec <= 17; ++prec) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*g", prec, d);
    if (std::strtod(buf, nullptr) == d) {
      std::string s = buf;
      if (s.find('e') == std::string::npos && s.find('E') == std::string::npos) return s;
      break;
    }
  }
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.17f", d);
  std::string s = buf;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

std::string Value::toString() const {
  switch (kind_) {
    case Kind::Null: return "";
    case Kind::Text: return text_;
    case Kind::Boolean: return num_ != 0 ? "True" : "False";
    default: return formatNumber(num_);
  }
}

bool Value::operator==(const Value& o) const {
  if (isNull() || o.isNull()) return isNull() && o.isNull();
  if (isText() != o.isText()) return false;
  if (isText()) return text_ == o.text_;
  return num_ == o.num_;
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
