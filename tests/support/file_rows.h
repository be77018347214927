// What a database holds, for comparing the files two runs wrote.
#pragma once

#include <functional>
#include <string>

namespace testing_support {

// The definitions of every table, index, trigger and view of the file at `path`, then the
// rows of each table in row-id order, every value with its storage type: one line each.
// The layer's commit mark is left out: it is drawn anew for every write transaction, so
// two runs that write the same never share it. `shown`, where given, gives the text shown
// for a value of a table (what two runs need not share, left out).
using ValueShown = std::function<std::string(const std::string& table, const std::string& value)>;
std::string FileRows(const std::string& path, const ValueShown& shown = {});

// What SQLite's own check (PRAGMA integrity_check, through a plain read-only open of the
// engine's) says of the file at `path`: its first line, "ok" for a sound file, or "cannot
// open".
std::string integrityOf(const std::string& path);

}  // namespace testing_support
