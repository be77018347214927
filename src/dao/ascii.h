// The program's one rule for letters, digits and blanks: ASCII, whatever the locale.
// Names, types, passwords, SQL words and the text of values are compared and classified
// by it, never by the C library's character functions, which follow LC_CTYPE (under
// Turkish rules the lower case of 'I' is not 'i'). A byte outside ASCII is no letter, no
// digit and no blank, and has no other case.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace dao::ascii {

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool isLower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool isAlpha(char c) { return isUpper(c) || isLower(c); }
constexpr bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }
// The blanks of the C locale: space, tab, line feed, vertical tab, form feed, return.
constexpr bool isBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// A character that prints as itself: space to tilde.
constexpr bool isPrint(char c) { return c >= ' ' && c <= '~'; }

constexpr char toLower(char c) { return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char toUpper(char c) { return isLower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string lower(std::string s) {
  for (char& c : s) c = toLower(c);
  return s;
}

inline std::string upper(std::string s) {
  for (char& c : s) c = toUpper(c);
  return s;
}

// Compared in place: the lookups of a field among hundreds make no copies.
constexpr bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return toLower(x) == toLower(y); });
}

constexpr bool istartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

// The order of SQLite's NOCASE: bytes compared as unsigned, ASCII letters as lower case.
constexpr bool iless(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(toLower(x)) < static_cast<unsigned char>(toLower(y));
  });
}

}  // namespace dao::ascii
