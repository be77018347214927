#include "ui/host.h"

namespace ui {

std::vector<int> answersOf(int style) {
  switch (buttonsOf(style)) {
    case vbOKOnly: return {vbOK};
    case vbOKCancel: return {vbOK, vbCancel};
    case vbAbortRetryIgnore: return {vbAbort, vbRetry, vbIgnore};
    case vbYesNoCancel: return {vbYes, vbNo, vbCancel};
    case vbYesNo: return {vbYes, vbNo};
    case vbRetryCancel: return {vbRetry, vbCancel};
    default: return {vbOK};
  }
}

int escapeAnswerOf(int style) {
  switch (buttonsOf(style)) {
    case vbOKCancel:
    case vbYesNoCancel:
    case vbRetryCancel: return vbCancel;
    case vbYesNo: return vbNo;
    case vbAbortRetryIgnore: return vbAbort;
    default: return vbOK;
  }
}

std::vector<FilterEntry> parseFilter(const std::string& filter) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  while (start <= filter.size()) {
    const auto bar = filter.find('|', start);
    if (bar == std::string::npos) {
      parts.push_back(filter.substr(start));
      break;
    }
    parts.push_back(filter.substr(start, bar - start));
    start = bar + 1;
  }
  std::vector<FilterEntry> entries;
  for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
    FilterEntry entry{parts[i], {}};
    const std::string& patterns = parts[i + 1];
    std::string::size_type from = 0;
    while (from <= patterns.size()) {
      auto semi = patterns.find(';', from);
      if (semi == std::string::npos) semi = patterns.size();
      std::string p = patterns.substr(from, semi - from);
      const auto first = p.find_first_not_of(' ');
      const auto last = p.find_last_not_of(' ');
      if (first != std::string::npos) entry.patterns.push_back(p.substr(first, last - first + 1));
      from = semi + 1;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace ui
