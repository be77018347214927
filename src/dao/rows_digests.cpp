// The digests of a database's rows (RowsDigestOf, RowsDigests), declared in
// dao/content_digest.h beside the digest of a file's content.
#include "dao/content_digest.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <sodium.h>

#include "dao/ascii.h"
#include "dao/digest_parts.h"
#include "dao/internal.h"

namespace dao {

namespace {

using detail::Blake;
using detail::hexOf;
using detail::kPartSize;
using detail::PartDigest;

// The first eight bytes of a digest as a number that orders as they do.
std::uint64_t leadingBytes(const PartDigest& d) {
  std::uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n = (n << 8) | d[static_cast<std::size_t>(i)];
  return n;
}

// The digest of one row, its values given in order, as Blake takes them one by one: each
// value led by its tag and its number or length, the bytes of a text or blob after it.
// The row's small values are gathered and hashed in one call; a long one is hashed where
// it lies, never copied.
class RowHasher {
 public:
  void add(sqlite3_value* v) {
    switch (sqlite3_value_type(v)) {
      case SQLITE_INTEGER:
        put('i', static_cast<std::uint64_t>(sqlite3_value_int64(v)));
        break;
      case SQLITE_FLOAT: {
        const double d = sqlite3_value_double(v);
        std::uint64_t bits = 0;
        std::memcpy(&bits, &d, sizeof bits);
        put('r', bits);
        break;
      }
      case SQLITE_TEXT: {
        // Asked for as text first: a file in UTF-16 gives its text in UTF-8, as every read does.
        const unsigned char* text = sqlite3_value_text(v);
        putBytes('t', text, static_cast<std::size_t>(sqlite3_value_bytes(v)));
        break;
      }
      case SQLITE_BLOB: {
        const void* bytes = sqlite3_value_blob(v);
        putBytes('b', bytes, static_cast<std::size_t>(sqlite3_value_bytes(v)));
        break;
      }
      default:
        put('n', 0);
    }
  }
  // A text or blob given in parts (ValueInParts): its tag and length (of a text, its length
  // in UTF-8) first, then each part in order, as `add` hashes the whole value.
  void startLong(char tag, std::size_t size) {
    put(tag, size);
    if (!streaming_) whole_.emplace();
    streaming_ = true;
    flush();
  }
  void addPart(const void* data, std::size_t size) { whole_->add(data, size); }
  // The row's digest; the hasher is ready for the next row.
  PartDigest finish() {
    PartDigest d;
    if (!streaming_) {
      crypto_generichash(d.data(), d.size(), reinterpret_cast<const unsigned char*>(gathered_.data()),
                         gathered_.size(), nullptr, 0);
    } else {
      flush();
      d = whole_->finish();
      whole_.reset();
      streaming_ = false;
    }
    gathered_.clear();
    return d;
  }

 private:
  static constexpr std::size_t kLong = 1 << 16;

  void put(char tag, std::uint64_t n) {
    char bytes[9] = {tag};
    for (int i = 0; i < 8; ++i) bytes[1 + i] = static_cast<char>(n >> (8 * i));
    gathered_.append(bytes, sizeof bytes);
  }
  void putBytes(char tag, const void* data, std::size_t size) {
    put(tag, size);
    if (size < kLong) {
      if (size > 0) gathered_.append(static_cast<const char*>(data), size);
      return;
    }
    if (!streaming_) whole_.emplace();
    streaming_ = true;
    flush();
    whole_->add(data, size);
  }
  void flush() {
    whole_->add(gathered_.data(), gathered_.size());
    gathered_.clear();
  }

  std::string gathered_;
  std::optional<Blake> whole_;
  bool streaming_ = false;
};

// A statement of a connection of its own, that finalizes itself.
struct OwnStatement {
  sqlite3_stmt* st = nullptr;
  OwnStatement(sqlite3* db, const std::string& sql) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) st = nullptr;
  }
  ~OwnStatement() { sqlite3_finalize(st); }
  OwnStatement(const OwnStatement&) = delete;
  OwnStatement& operator=(const OwnStatement&) = delete;
  std::string text(int i) const {
    const unsigned char* t = sqlite3_column_text(st, i);
    return t ? std::string(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(st, i)))
             : std::string();
  }
};

// A value longer than this is never read whole by the digest: the row holding it is read
// value by value, and the value itself in parts of kPartSize (hashValueInParts), so that
// the digest of a file with a huge note takes little memory beside the step carrying it.
constexpr int kWholeValueLimit = 4 << 20;

// The connection's limit on a value's length set to `limit` while it lives, so that a read
// of a longer value fails (SQLITE_TOOBIG) before the value is loaded.
class ValueLimit {
 public:
  ValueLimit(sqlite3* db, int limit) : db_(db), before_(sqlite3_limit(db, SQLITE_LIMIT_LENGTH, limit)) {}
  ~ValueLimit() { sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, before_); }
  ValueLimit(const ValueLimit&) = delete;
  ValueLimit& operator=(const ValueLimit&) = delete;

 private:
  sqlite3* db_;
  int before_;
};

// The text encoding of the file on `db`: SQLITE_UTF8, SQLITE_UTF16LE or SQLITE_UTF16BE; 0
// where it cannot be read.
int textEncoding(sqlite3* db) {
  OwnStatement st(db, "PRAGMA main.encoding");
  if (!st.st || sqlite3_step(st.st) != SQLITE_ROW) return 0;
  const std::string name = ascii::lower(st.text(0));
  return name == "utf-8" ? SQLITE_UTF8 : name == "utf-16le" ? SQLITE_UTF16LE : name == "utf-16be" ? SQLITE_UTF16BE : 0;
}

// Hashes into `row` the value of `field` in the row `rowid` of `table` (a table with row
// ids), a text ('t') or blob ('b') as `tag` says, read in parts through the engine's
// incremental reading of a value: a blob's bytes, or a text's, which a file in UTF-16 gives
// as UTF-8 as every read does, each part turned by the engine (a part never ends between
// the two halves of a character). False where it cannot be read, or `stop` is set.
bool hashValueInParts(sqlite3* db, const std::string& table, const std::string& field, char tag, std::int64_t rowid,
                      RowHasher& row, const std::atomic<bool>& stop) {
  const int encoding = tag == 't' ? textEncoding(db) : SQLITE_UTF8;
  if (encoding == 0) return false;
  sqlite3_blob* blob = nullptr;
  if (sqlite3_blob_open(db, "main", table.c_str(), field.c_str(), rowid, 0, &blob) != SQLITE_OK) {
    sqlite3_blob_close(blob);
    return false;
  }
  const std::int64_t size = sqlite3_blob_bytes(blob);
  // Each part is read after two bytes, which a part in UTF-16 turned by the engine begins
  // with: an 'A', so that the engine takes no part's first character for a mark of its byte
  // order, as it takes none of a whole value's.
  std::vector<char> buffer(kPartSize + 2);
  char* const part = buffer.data() + 2;
  buffer[0] = encoding == SQLITE_UTF16BE ? '\0' : 'A';
  buffer[1] = encoding == SQLITE_UTF16BE ? 'A' : '\0';
  // Each part of the stored bytes in order, `use` given it as the digest takes it.
  const auto eachPart = [&](const std::function<void(const void*, std::size_t)>& use) {
    OwnStatement turn(db, "SELECT ?");
    if (encoding != SQLITE_UTF8 && !turn.st) return false;
    for (std::int64_t at = 0; at < size;) {
      if (stop.load(std::memory_order_relaxed)) return false;
      std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(size - at, kPartSize));
      if (sqlite3_blob_read(blob, part, static_cast<int>(n), static_cast<int>(at)) != SQLITE_OK) return false;
      if (encoding == SQLITE_UTF8) {
        use(part, n);
      } else {
        // Up to a unit that is no half of a character: the next part begins with the rest.
        if (at + static_cast<std::int64_t>(n) < size) {
          std::size_t end = n & ~std::size_t{1};
          const auto half = [&](std::size_t unit) {
            const auto a = static_cast<unsigned char>(part[unit]), b = static_cast<unsigned char>(part[unit + 1]);
            const unsigned u = encoding == SQLITE_UTF16LE ? (a | b << 8) : (b | a << 8);
            return u >= 0xD800 && u < 0xE000;
          };
          while (end >= 2 && half(end - 2)) end -= 2;
          if (end > 0) n = end;
        }
        sqlite3_reset(turn.st);
        if (sqlite3_bind_text64(turn.st, 1, buffer.data(), n + 2, SQLITE_STATIC, static_cast<unsigned char>(encoding)) !=
                SQLITE_OK ||
            sqlite3_step(turn.st) != SQLITE_ROW)
          return false;
        const unsigned char* text = sqlite3_column_text(turn.st, 0);
        const int bytes = sqlite3_column_bytes(turn.st, 0);
        if (!text || bytes < 1) return false;
        use(text + 1, static_cast<std::size_t>(bytes - 1));
      }
      at += static_cast<std::int64_t>(n);
    }
    return true;
  };
  bool read = true;
  if (tag == 't' && encoding != SQLITE_UTF8) {
    // The length in UTF-8 leads the text's bytes: the parts are turned twice.
    std::size_t utf8 = 0;
    read = eachPart([&](const void*, std::size_t n) { utf8 += n; });
    if (read) row.startLong(tag, utf8);
  } else {
    row.startLong(tag, static_cast<std::size_t>(size));
  }
  read = read && eachPart([&](const void* data, std::size_t n) { row.addPart(data, n); });
  sqlite3_blob_close(blob);
  return read;
}

// 't' or 'b' where the value of `field` in the row `rowid` of `table` (`rowidName` naming
// its row ids) is a text or blob
// too long to be read whole (the half of kWholeValueLimit, so that every other value reads
// whole), 0 otherwise.
char longValueTag(sqlite3* db, const std::string& table, const std::string& field, const std::string& rowidName,
                  std::int64_t rowid) {
  sqlite3_blob* blob = nullptr;
  const bool isLong = sqlite3_blob_open(db, "main", table.c_str(), field.c_str(), rowid, 0, &blob) == SQLITE_OK &&
                      sqlite3_blob_bytes(blob) > kWholeValueLimit / 2;
  sqlite3_blob_close(blob);
  if (!isLong) return 0;
  OwnStatement type(db, "SELECT typeof(" + detail::quoteIdent(field) + ") FROM main." + detail::quoteIdent(table) +
                            " WHERE " + rowidName + " = ?");
  if (!type.st || sqlite3_bind_int64(type.st, 1, rowid) != SQLITE_OK || sqlite3_step(type.st) != SQLITE_ROW) return 0;
  const std::string kind = type.text(0);
  return kind == "text" ? 't' : kind == "blob" ? 'b' : 0;
}

// The name by which the rows of `table` give their row id, one no field of it takes; empty
// for a table without row ids, or one whose fields take every such name.
std::string rowidNameOf(sqlite3* db, const std::string& table, const std::vector<std::string>& fieldNames) {
  for (const char* name : {"_rowid_", "rowid", "oid"}) {
    if (std::any_of(fieldNames.begin(), fieldNames.end(), [&](const std::string& f) { return ascii::iequals(f, name); }))
      continue;
    OwnStatement probe(db, std::string("SELECT ") + name + " FROM main." + detail::quoteIdent(table) + " LIMIT 0");
    return probe.st ? name : std::string();
  }
  return {};
}

// The rows' digests (RowsDigestOf) read on `db`: the whole file's first, then that of each
// of `groups` (the same digest of the group's tables alone, the file's tables in the same
// order, each table's part of the whole given to the digest of every group naming it, so
// that every table is read once); all empty when a statement fails, or when `stop` is set.
std::vector<std::string> rowsDigestsOn(sqlite3* db, const std::atomic<bool>& stop,
                                       const std::vector<std::vector<std::string>>& groups) {
  const std::vector<std::string> failed(groups.size() + 1);
  std::vector<std::pair<std::string, std::string>> tables;  // name in lower case, name
  {
    OwnStatement list(db, "SELECT name, sql FROM main.sqlite_master WHERE type = 'table'");
    if (!list.st) return failed;
    int rc;
    while ((rc = sqlite3_step(list.st)) == SQLITE_ROW) {
      const std::string name = list.text(0);
      if (detail::isOwnTable(name) || ascii::istartsWith(list.text(1), "CREATE VIRTUAL")) continue;
      tables.emplace_back(ascii::lower(name), name);
    }
    if (rc != SQLITE_DONE) return failed;
  }
  std::sort(tables.begin(), tables.end());
  std::vector<Blake> digests(groups.size() + 1);
  for (const auto& [lower, name] : tables) {
    // The digests this table's part goes into: the whole file's, and each group's naming it.
    std::vector<Blake*> into{&digests[0]};
    for (std::size_t g = 0; g < groups.size(); ++g)
      if (std::any_of(groups[g].begin(), groups[g].end(), [&](const std::string& n) { return ascii::lower(n) == lower; }))
        into.push_back(&digests[g + 1]);
    const auto add = [&](const auto&... part) {
      for (Blake* b : into) b->add(part...);
    };
    add('T', lower);
    std::string fields;
    std::vector<std::string> fieldNames;
    {
      OwnStatement info(db, "SELECT name, hidden FROM pragma_table_xinfo(?, 'main')");
      if (!info.st || sqlite3_bind_text(info.st, 1, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT) != SQLITE_OK)
        return failed;
      int rc;
      while ((rc = sqlite3_step(info.st)) == SQLITE_ROW) {
        const std::int64_t hidden = sqlite3_column_int64(info.st, 1);  // 0: stored, 3: computed and stored
        if (hidden != 0 && hidden != 3) continue;
        add('F', info.text(0));
        fields += (fields.empty() ? "" : ", ") + detail::quoteIdent(info.text(0));
        fieldNames.push_back(info.text(0));
      }
      if (rc != SQLITE_DONE) return failed;
    }
    if (fields.empty()) continue;
    std::vector<PartDigest> rows;
    RowHasher row;
    // The rows in the order of their row ids, from `from` on, up to one holding a value too
    // long to read whole, which is read value by value, then the rows after it. A table
    // without row ids is read whole.
    const std::string rowid = rowidNameOf(db, name, fieldNames);
    const std::string table = " FROM main." + detail::quoteIdent(name);
    std::optional<ValueLimit> limit;
    if (!rowid.empty()) limit.emplace(db, kWholeValueLimit);
    const int first = rowid.empty() ? 0 : 1;
    for (std::int64_t from = std::numeric_limits<std::int64_t>::min();;) {
      OwnStatement read(db, rowid.empty() ? "SELECT " + fields + table
                                          : "SELECT " + rowid + ", " + fields + table + " WHERE " + rowid +
                                                " >= ? ORDER BY " + rowid);
      if (!read.st || (first == 1 && sqlite3_bind_int64(read.st, 1, from) != SQLITE_OK)) return failed;
      const int columns = sqlite3_column_count(read.st);
      int rc;
      while ((rc = sqlite3_step(read.st)) == SQLITE_ROW) {
        if (stop.load(std::memory_order_relaxed)) return failed;
        for (int i = first; i < columns; ++i) row.add(sqlite3_column_value(read.st, i));
        rows.push_back(row.finish());
        if (first == 1) {
          const std::int64_t id = sqlite3_column_int64(read.st, 0);
          from = id == std::numeric_limits<std::int64_t>::max() ? id : id + 1;  // the highest is the last row's
        }
      }
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_TOOBIG || first == 0) return failed;
      // The next row holds a value too long to read whole.
      std::int64_t id = 0;
      {
        OwnStatement next(db, "SELECT " + rowid + table + " WHERE " + rowid + " >= ? ORDER BY " + rowid + " LIMIT 1");
        if (!next.st || sqlite3_bind_int64(next.st, 1, from) != SQLITE_OK || sqlite3_step(next.st) != SQLITE_ROW)
          return failed;
        id = sqlite3_column_int64(next.st, 0);
      }
      // Its long values, told by their stored length, which the engine's incremental reading
      // of a value takes from the row's header without loading the value; the others read in
      // one statement, so that the engine walks the row's pages once.
      std::vector<char> longTags(fieldNames.size(), 0);
      std::string values;
      for (std::size_t f = 0; f < fieldNames.size(); ++f) {
        longTags[f] = longValueTag(db, name, fieldNames[f], rowid, id);
        values += (f == 0 ? "" : ", ") + (longTags[f] ? std::string("NULL") : detail::quoteIdent(fieldNames[f]));
      }
      OwnStatement value(db, "SELECT " + values + table + " WHERE " + rowid + " = ?");
      if (!value.st || sqlite3_bind_int64(value.st, 1, id) != SQLITE_OK || sqlite3_step(value.st) != SQLITE_ROW)
        return failed;
      for (std::size_t f = 0; f < fieldNames.size(); ++f) {
        if (!longTags[f]) {
          row.add(sqlite3_column_value(value.st, static_cast<int>(f)));
        } else if (!hashValueInParts(db, name, fieldNames[f], longTags[f], id, row, stop)) {
          return failed;
        }
      }
      rows.push_back(row.finish());
      if (id == std::numeric_limits<std::int64_t>::max()) break;
      from = id + 1;
    }
    // In the order of their bytes: most are told apart by their first eight.
    std::sort(rows.begin(), rows.end(), [](const PartDigest& a, const PartDigest& b) {
      const std::uint64_t x = leadingBytes(a), y = leadingBytes(b);
      return x != y ? x < y : a < b;
    });
    add('R', static_cast<std::uint64_t>(rows.size()));
    for (const PartDigest& d : rows) add(d.data(), d.size());
  }
  std::vector<std::string> texts;
  for (Blake& b : digests) {
    const PartDigest d = b.finish();
    texts.push_back(hexOf(d.data(), d.size()));
  }
  return texts;
}

// A connection of its own to a file nobody writes, read where it lies as unchanging: no
// lock is taken, and it goes through the engine's own file system, not the layer's, so that
// the layer's reading of the file's bytes meanwhile (the header's encoding, say) is not
// taken for a read of a file the engine holds; it runs none of the file's triggers or views.
// Closed when no connection of the process reads the file (closing a descriptor lets go of
// the process's locks on the file): by RowsDigestOf at once, by RowsDigests when it goes.
sqlite3* ownConnection(const std::string& path) {
  sqlite3* db = nullptr;
  try {
    const std::string uri = detail::readOnlyUri(detail::canonical(path), true);
    if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI, "unix") !=
        SQLITE_OK) {
      sqlite3_close_v2(db);
      return nullptr;
    }
    detail::secureConnection(db);
    detail::disableTriggers(db);
    return db;
  } catch (...) {
    sqlite3_close_v2(db);  // the path could not be made canonical, or no memory was to be had
    return nullptr;
  }
}

std::vector<std::string> digestsOrNone(sqlite3* db, const std::atomic<bool>& stop,
                                       const std::vector<std::vector<std::string>>& groups) {
  try {
    if (db) return rowsDigestsOn(db, stop, groups);
  } catch (...) {
    // no memory was to be had
  }
  return std::vector<std::string>(groups.size() + 1);
}

bool soundCopy(sqlite3* db) {
  try {
    return db && detail::checkCopyPages(db).state == detail::PageCheck::Sound;
  } catch (...) {
    return false;
  }
}

}  // namespace

std::string RowsDigestOf(const std::string& path) {
  const std::atomic<bool> never{false};
  sqlite3* db = ownConnection(path);
  std::string digest = digestsOrNone(db, never, {}).front();
  sqlite3_close_v2(db);
  return digest;
}

RowsDigests::RowsDigests(std::vector<std::string> paths, std::vector<std::vector<std::vector<std::string>>> groups)
    : paths_(std::move(paths)),
      groups_(std::move(groups)),
      connections_(paths_.size(), nullptr),
      digests_(paths_.size()),
      sound_(paths_.size(), false) {
  groups_.resize(paths_.size());
  try {
    thread_ = std::thread([this] {
      // Every check first: the caller saves nothing before each copy reads sound.
      for (std::size_t i = 0; i < paths_.size() && !stop_; ++i) {
        const bool sound = soundCopy(connection(i));
        std::lock_guard<std::mutex> lock(mutex_);
        sound_[i] = sound;
        checked_ = i + 1;
        changed_.notify_all();
      }
      for (std::size_t i = 0; i < paths_.size(); ++i) {
        std::vector<std::string> digests =
            stop_ ? std::vector<std::string>(groups_[i].size() + 1) : digestsOrNone(connection(i), stop_, groups_[i]);
        std::lock_guard<std::mutex> lock(mutex_);
        digests_[i] = std::move(digests);
        taken_ = i + 1;
        changed_.notify_all();
      }
    });
  } catch (...) {
    // No thread to be had (none left, or no memory for one): each is taken when it is
    // asked for.
  }
}

RowsDigests::~RowsDigests() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  for (sqlite3* db : connections_) sqlite3_close_v2(db);
  for (sqlite3* db : retakes_) sqlite3_close_v2(db);
}

sqlite3* RowsDigests::connection(std::size_t i) {
  if (!connections_[i]) connections_[i] = ownConnection(paths_[i]);
  return connections_[i];
}

void RowsDigests::waitFor(const std::size_t& done, std::size_t i, const std::function<void()>& inPlace) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!thread_.joinable()) {
    lock.unlock();
    inPlace();
    return;
  }
  changed_.wait(lock, [&] { return done > i; });
}

bool RowsDigests::sound(std::size_t i) {
  if (i >= paths_.size()) return false;
  waitFor(checked_, i, [&] {
    for (; checked_ <= i; ++checked_) sound_[checked_] = soundCopy(connection(checked_));
  });
  std::lock_guard<std::mutex> lock(mutex_);
  return sound_[i];
}

std::string RowsDigests::get(std::size_t i, std::size_t group) {
  if (i >= paths_.size() || group > groups_[i].size()) return {};
  const std::atomic<bool> never{false};
  waitFor(taken_, i, [&] {
    for (; taken_ <= i; ++taken_) digests_[taken_] = digestsOrNone(connection(taken_), never, groups_[taken_]);
  });
  std::unique_lock<std::mutex> lock(mutex_);
  const bool failed = std::any_of(digests_[i].begin(), digests_[i].end(), [](const std::string& d) { return d.empty(); });
  if (failed) {
    // What the thread could not read (a read of its own that failed) is read again here,
    // on the caller's thread, on a connection of its own (what the first read left in the
    // thread's is not read again), kept as the others are until the object goes.
    lock.unlock();
    sqlite3* again = ownConnection(paths_[i]);
    retakes_.push_back(again);
    std::vector<std::string> retaken = digestsOrNone(again, never, groups_[i]);
    lock.lock();
    digests_[i] = std::move(retaken);
  }
  return digests_[i][group];
}

}  // namespace dao
