/*
 * Shortens long paths for message boxes without splitting UTF-8 characters, shortens quoted paths
 * inside layer descriptions, and replaces a path, whole or shortened, with another name.
 */
#include "common/message_path.h"

#include <algorithm>
#include <string_view>

namespace common {

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // "…"

// Bytes of the form 10xxxxxx continue a multi-byte UTF-8 character, so a cut must not fall on one.
bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The first `bytes` bytes of `s`, less a character the cut would split.
std::string_view headOf(std::string_view s, std::size_t bytes) {
  while (bytes > 0 && bytes < s.size() && isContinuationByte(s[bytes])) --bytes;
  return s.substr(0, bytes);
}

// The last `bytes` bytes of `s`, less a character the cut would split.
std::string_view tailOf(std::string_view s, std::size_t bytes) {
  std::size_t from = s.size() - std::min(bytes, s.size());
  while (from < s.size() && isContinuationByte(s[from])) ++from;
  return s.substr(from);
}

bool opensQuote(std::string_view text, std::size_t i) {
  return i == 0 || text[i - 1] == ' ' || text[i - 1] == '(' || text[i - 1] == ':';
}

bool closesQuote(std::string_view text, std::size_t i) {
  return i + 1 == text.size() || std::string_view(" .,;:)").find(text[i + 1]) != std::string_view::npos;
}

}  // namespace

std::string PathForMessage(const std::string& path) {
  if (path.size() <= kMessagePathLength) return path;
  const std::size_t room = kMessagePathLength - kEllipsis.size();
  // The beginning keeps at least a third of the room, so that the place of the file shows.
  const std::size_t leastHead = room / 3;
  const std::size_t separator = path.find_last_of("/\\");
  // The name counts its separator: a 200-byte path ending in "/report.mdb" keeps 11 tail bytes and
  // 146 head bytes, 160 in all. Without a separator the whole path is the name, so the tail takes
  // 105.
  const std::size_t name = separator == std::string::npos ? path.size() : path.size() - separator;
  const std::size_t tail = std::min(name, room - leastHead);
  std::string shown(headOf(path, room - tail));
  shown += kEllipsis;
  shown += tailOf(path, tail);
  return shown;
}

std::string PathsShortenedIn(const std::string& text) {
  std::string out;
  std::size_t done = 0;
  for (std::size_t open = text.find('\''); open != std::string::npos; open = text.find('\'', open + 1)) {
    if (!opensQuote(text, open)) continue;
    std::size_t close = text.find('\'', open + 1);
    while (close != std::string::npos && !closesQuote(text, close)) close = text.find('\'', close + 1);
    if (close == std::string::npos) break;
    const std::string part = text.substr(open + 1, close - open - 1);
    out += text.substr(done, open + 1 - done);
    out += PathForMessage(part);
    // The closing quote is copied with the next stretch of text, and the search goes on after it.
    // An unmatched opening quote leaves the rest unchanged.
    done = close;
    open = close;
  }
  return out + text.substr(done);
}

std::string NamedAs(std::string text, const std::string& path, const std::string& shownAs) {
  if (path.empty()) return text;
  for (const std::string& named : {path, PathForMessage(path)})
    for (std::size_t at = 0; (at = text.find(named, at)) != std::string::npos; at += shownAs.size())
      text.replace(at, named.size(), shownAs);
  return text;
}

}  // namespace common
