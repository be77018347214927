// The damaged file as the repair reads it: its own connections, and a copy whose header
// gives the page size and reserved bytes the pages show.
#include "dao/repair_internal.h"

#include <filesystem>
#include <fstream>

namespace dao::detail::repairing {

namespace fs = std::filesystem;

OwnConnection openOwn(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  OwnConnection owned(db);
  if (rc != SQLITE_OK) owned.reset();
  else {
    sqlite3_extended_result_codes(db, 1);
    secureConnection(db);
    disableTriggers(db);  // the repair runs nothing stored in either file
  }
  return owned;
}

OwnConnection openStoredSchema(const std::string& path, int flags) {
  OwnConnection db = openOwn(path, flags);
  if (db) {
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_DEFENSIVE, 0, nullptr);
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_WRITABLE_SCHEMA, 1, nullptr);
  }
  return db;
}

bool copyWithHeader(const std::string& from, const std::string& to,
                    const std::function<bool(unsigned char* header, std::string& rest)>& edit) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return false;
  std::fstream f(to, std::ios::in | std::ios::out | std::ios::binary);
  unsigned char h[100];
  std::string rest;
  if (!f.read(reinterpret_cast<char*>(h), sizeof h) || !edit(h, rest)) return false;
  f.seekp(0);
  f.write(reinterpret_cast<const char*>(h), sizeof h);
  f.write(rest.data(), static_cast<std::streamsize>(rest.size()));
  return static_cast<bool>(f.flush());
}

// Writes a copy of the file at `to` whose header gives the page size and reserved bytes
// its pages show, and the format's fixed fields their values, so that SQLite reads the
// pages as they were written. Whether it was made.
bool writeSourceWithGeometry(const std::string& from, const std::string& to, const PageGeometry& g) {
  return copyWithHeader(from, to, [&](unsigned char* h, std::string&) {
    const std::uint32_t stored = g.pageSize == 65536 ? 1 : g.pageSize;
    h[16] = static_cast<unsigned char>(stored >> 8);
    h[17] = static_cast<unsigned char>(stored & 0xFF);
    if (h[18] != 1 && h[18] != 2) h[18] = 1;  // the write and read versions
    if (h[19] != 1 && h[19] != 2) h[19] = 1;
    h[20] = static_cast<unsigned char>(g.reserved);
    h[21] = 64;  // the payload fractions, fixed by the format
    h[22] = 32;
    h[23] = 32;
    return true;
  });
}

}  // namespace dao::detail::repairing
