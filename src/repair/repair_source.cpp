// The damaged file as the repair reads it: its own connections, and a copy whose header
// gives the page size and reserved bytes the pages show.
#include "repair/repair_internal.h"
#include "dao/engine_files.h"
#include "dao/own_names.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace dao::detail::repairing {

namespace fs = std::filesystem;

OwnConnection openOwn(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, engineFileSystem());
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

bool copyWithHeader(const std::string& from, const std::string& beside, std::string& to,
                    const std::function<bool(unsigned char* header, std::string& rest)>& edit) {
  // The copy is a new file under a name of the program's own making, never a name that
  // stands (a link, or a file another run or account left).
  Descriptor out = createFileBeside(beside, 0600, to);
  if (!out.isOpen()) return false;
  // The file may be one the engine has open (the repair's own connection to it): then it is
  // read through the engine's handle.
  const ReadableFile in(from);
  bool ok = in.isOpen();
  auto writeAt = [&](const char* data, std::size_t size, off_t at) {
    for (std::size_t done = 0; ok && done < size;) {
      const ssize_t n = ::pwrite(out.get(), data + done, size - done, at + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      done += ok ? static_cast<std::size_t>(n) : 0;
    }
  };
  unsigned char header[100] = {};
  off_t copied = 0;
  for (std::vector<char> buffer(1 << 20); ok;) {
    const long long n = in.readAt(buffer.data(), buffer.size(), static_cast<std::uint64_t>(copied));
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    for (off_t i = copied; i < std::min<off_t>(copied + n, 100); ++i) header[i] = static_cast<unsigned char>(buffer[i - copied]);
    writeAt(buffer.data(), static_cast<std::size_t>(n), copied);
    copied += n;
  }
  std::string rest;
  ok = ok && copied >= 100 && edit(header, rest);
  writeAt(reinterpret_cast<const char*>(header), sizeof header, 0);
  writeAt(rest.data(), rest.size(), 100);
  return out.close() == 0 && ok;
}

// Writes a copy of the file beside `beside` (its name in `to`) whose header gives the page size and reserved bytes
// its pages show, the format's fixed fields (its magic among them) their values, versions SQLite reads and writes,
// a schema format it reads and the encoding this layer writes, so that SQLite reads the
// pages as they were written. Whether it was made.
bool writeSourceWithGeometry(const std::string& from, const std::string& beside, std::string& to, const PageGeometry& g,
                             bool countEveryPage) {
  std::error_code ec;
  const std::uint64_t size = fs::file_size(from, ec);
  return copyWithHeader(from, beside, to, [&](unsigned char* h, std::string&) {
    // A page count below the file's pages: SQLite would read no page past it.
    if (countEveryPage && !ec) putBe32(h + 28, static_cast<std::uint32_t>((size + g.pageSize - 1) / g.pageSize));
    std::memcpy(h, "SQLite format 3", 16);  // the magic, its closing NUL included
    const std::uint32_t stored = g.pageSize == 65536 ? 1 : g.pageSize;
    h[16] = static_cast<unsigned char>(stored >> 8);
    h[17] = static_cast<unsigned char>(stored & 0xFF);
    if (h[18] != 1 && h[18] != 2) h[18] = 1;  // the write and read versions
    if (h[19] != 1 && h[19] != 2) h[19] = 1;
    // The text encoding: this layer writes UTF-8 files only.
    h[56] = h[57] = h[58] = 0;
    h[59] = 1;
    // A schema format past the last SQLite knows: SQLite reads no table of the file. The
    // format this layer writes.
    if (be32(h + 44) > 4) putBe32(h + 44, 4);
    h[20] = static_cast<unsigned char>(g.reserved);
    h[21] = 64;  // the payload fractions, fixed by the format
    h[22] = 32;
    h[23] = 32;
    // Page 1 lost with the header: the freelist its pages show, so that no freed page of
    // deleted rows is read as a live one.
    if (!g.firstPageReads && be32(h + 32) == 0 && be32(h + 36) == 0)
      if (auto free = freelistOnPages(from, g)) {
        putBe32(h + 32, free->firstTrunk);
        putBe32(h + 36, free->pages);
      }
    return true;
  });
}

std::uint32_t pageCountBelowFile(const std::string& path, std::uint32_t pageSize) {
  unsigned char h[100] = {};
  const ReadableFile file(path);
  const std::int64_t size = file.size();
  if (pageSize == 0 || size < 0 || !file.readWhole(h, sizeof h, 0) || std::memcmp(h + 24, h + 92, 4) != 0) return 0;
  const std::uint32_t stated = be32(h + 28);
  const std::uint64_t pages = (static_cast<std::uint64_t>(size) + pageSize - 1) / pageSize;
  return stated > 0 && stated < pages ? stated : 0;
}

bool headerAsWritten(const std::string& path) {
  unsigned char h[100] = {};
  const bool read = ReadableFile(path).readWhole(h, sizeof h, 0);
  const bool versions = (h[18] == 1 || h[18] == 2) && (h[19] == 1 || h[19] == 2);
  return read && versions && be32(h + 44) <= 4 && be32(h + 56) == 1;
}

}  // namespace dao::detail::repairing
