// Paths as messages show them: a path of any length is put into a message box, so one
// longer than a message can show is shortened in its middle and keeps its file name.
#pragma once

#include <cstddef>
#include <string>

namespace common {

// The longest path, in bytes, that a message shows whole.
inline constexpr std::size_t kMessagePathLength = 160;

// `path` whole when it is at most kMessagePathLength bytes long; otherwise its beginning,
// "…" and its file name (with the separator before it), kMessagePathLength bytes in all.
// A file name too long for that keeps its end. No UTF-8 character is cut.
std::string PathForMessage(const std::string& path);

// `text` with each part in single quotes that is longer than kMessagePathLength shortened
// as PathForMessage does: the data-access layer names its files so in its descriptions.
// A quote inside a word (client's) neither opens nor closes a part.
std::string PathsShortenedIn(const std::string& text);

// `text` with `path`, wherever it names it (whole, or as PathForMessage shows it), naming
// `shownAs` in its place: a message about a copy the program has removed names the file
// the copy was made from.
std::string NamedAs(std::string text, const std::string& path, const std::string& shownAs);

}  // namespace common
