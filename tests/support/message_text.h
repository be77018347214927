// Completion messages: a fixed first text, then lines saying what the job did.
#pragma once

#include <string>

namespace testing_support {

// True when `text` is `first`, or begins with it and a line break.
inline bool opensWith(const std::string& text, const std::string& first) {
  return text == first || text.rfind(first + "\r\n", 0) == 0;
}

// The lines of `text` after `first` ("" when there are none, or when it does not open with it).
inline std::string after(const std::string& text, const std::string& first) {
  return opensWith(text, first) && text.size() > first.size() ? text.substr(first.size() + 2) : std::string();
}

}  // namespace testing_support
