#include "dao/content_digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <sodium.h>

#include "dao/internal.h"
#include "dao/work_pulse.h"

namespace dao {

namespace {

constexpr std::size_t kPartSize = 1 << 20;
constexpr std::size_t kDigestSize = 32;
using PartDigest = std::array<unsigned char, kDigestSize>;

std::string hexOf(const unsigned char* bytes, std::size_t size) {
  static const char* hex = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) text += hex[bytes[i] >> 4], text += hex[bytes[i] & 15];
  return text;
}

PartDigest digestOfPart(const char* data, std::size_t size) {
  PartDigest d;
  crypto_generichash(d.data(), d.size(), reinterpret_cast<const unsigned char*>(data), size, nullptr, 0);
  return d;
}

// A BLAKE2b-256 digest taken as its parts are given.
class Blake {
 public:
  Blake() {
    if (sodium_init() < 0) {
      // The library's fastest hashing is chosen there; the hash works without it all the same.
    }
    crypto_generichash_init(&state_, nullptr, 0, kDigestSize);
  }
  void add(const void* data, std::size_t size) {
    crypto_generichash_update(&state_, static_cast<const unsigned char*>(data), size);
  }
  void add(char tag, std::uint64_t n) {
    unsigned char bytes[9] = {static_cast<unsigned char>(tag)};
    for (int i = 0; i < 8; ++i) bytes[1 + i] = static_cast<unsigned char>(n >> (8 * i));
    add(bytes, sizeof bytes);
  }
  // Text or bytes, led by a tag and their length, so that no two lists of them run together.
  void add(char tag, const std::string& text) {
    add(tag, static_cast<std::uint64_t>(text.size()));
    add(text.data(), text.size());
  }
  PartDigest finish() {
    PartDigest d;
    crypto_generichash_final(&state_, d.data(), d.size());
    return d;
  }

 private:
  crypto_generichash_state state_;
};

// The first eight bytes of a digest as a number that orders as they do.
std::uint64_t leadingBytes(const PartDigest& d) {
  std::uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n = (n << 8) | d[static_cast<std::size_t>(i)];
  return n;
}

// Hands a value, as a row's digest takes it, to `number` (its tag and its number, or the
// length of its text or bytes) and `bytes` (the bytes of a text or blob after it).
template <class Number, class Bytes>
void describeValue(sqlite3_value* v, const Number& number, const Bytes& bytes) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
      number('i', static_cast<std::uint64_t>(sqlite3_value_int64(v)));
      break;
    case SQLITE_FLOAT: {
      const double d = sqlite3_value_double(v);
      std::uint64_t bits = 0;
      std::memcpy(&bits, &d, sizeof bits);
      number('r', bits);
      break;
    }
    case SQLITE_TEXT: {
      // Asked for as text first: a file in UTF-16 gives its text in UTF-8, as every read does.
      const unsigned char* text = sqlite3_value_text(v);
      const auto size = static_cast<std::size_t>(sqlite3_value_bytes(v));
      number('t', size);
      bytes(text, size);
      break;
    }
    case SQLITE_BLOB: {
      const void* data = sqlite3_value_blob(v);
      const auto size = static_cast<std::size_t>(sqlite3_value_bytes(v));
      number('b', size);
      bytes(data, size);
      break;
    }
    default:
      number('n', 0);
  }
}

// The bytes of values described as a row's digest takes them, gathered in a buffer kept
// from row to row.
class Described {
 public:
  // A tag and a number: the tag, then the number's 8 bytes, lowest first.
  void addTagged(char tag, std::uint64_t n) {
    char* at = room(9);
    at[0] = tag;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(at + 1, &n, 8);
    } else {
      for (int i = 0; i < 8; ++i) at[1 + i] = static_cast<char>(n >> (8 * i));
    }
  }
  void add(const void* data, std::size_t size) {
    if (size > 0) std::memcpy(room(size), data, size);
  }
  const char* data() const { return bytes_.data(); }
  std::size_t size() const { return used_; }
  void clear() { used_ = 0; }

 private:
  char* room(std::size_t size) {
    if (bytes_.size() - used_ < size) bytes_.resize(std::max(bytes_.size() * 2, used_ + size));
    char* at = bytes_.data() + used_;
    used_ += size;
    return at;
  }
  std::vector<char> bytes_ = std::vector<char>(4096);
  std::size_t used_ = 0;
};

// The digest of one row, its values given in order, as Blake takes them one by one: each
// value led by its tag and its number or length, the bytes of a text or blob after it.
// The row's small values are gathered and hashed in one call; a long one is hashed where
// it lies, never copied.
class RowHasher {
 public:
  void add(sqlite3_value* v) {
    describeValue(
        v, [this](char tag, std::uint64_t n) { gathered_.addTagged(tag, n); },
        [this](const void* data, std::size_t size) { addDescribed(data, size); });
  }
  // Values described already, in the bytes the digest takes them as.
  void addDescribed(const void* data, std::size_t size) {
    if (size < kLong) {
      gathered_.add(data, size);
      return;
    }
    if (!streaming_) whole_.emplace();
    streaming_ = true;
    flush();
    whole_->add(data, size);
  }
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

  void flush() {
    whole_->add(gathered_.data(), gathered_.size());
    gathered_.clear();
  }

  Described gathered_;
  std::optional<Blake> whole_;
  bool streaming_ = false;
};

// Hashes the parts handed to it on helper threads, each part in a buffer of its own that
// is given out again once hashed; with no helper thread it hashes each part as it comes.
class PartHasher {
 public:
  struct Buffer {
    // Left uninitialised: each part is read into it before it is used.
    std::unique_ptr<char[]> data{new char[kPartSize]};
    std::size_t size = 0;
    std::size_t part = 0;
    bool free = true;
  };

  PartHasher() {
    if (sodium_init() < 0) {
      // The library's fastest hashing is chosen there; the hash works without it all the same.
    }
    const unsigned cores = std::thread::hardware_concurrency();
    helpers_ = cores > 1 ? std::min(4u, cores - 1) : 0;
    // Room for the pass to run ahead of the hashing by some MiB, so that the writing, and
    // the wait for the disk at its end, go on while the parts are hashed. The buffers are
    // made as the pass needs them: a small file takes one, and none is cleared first.
    maxBuffers_ = helpers_ > 0 ? helpers_ + 12 : 1;
  }
  ~PartHasher() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  PartHasher(const PartHasher&) = delete;
  PartHasher& operator=(const PartHasher&) = delete;

  // A buffer for the next part: waits while every buffer is still to be hashed.
  Buffer& take() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      for (Buffer& b : buffers_)
        if (b.free) {
          b.free = false;
          return b;
        }
      if (buffers_.size() < maxBuffers_) {
        Buffer& b = buffers_.emplace_back();
        b.free = false;
        return b;
      }
      changed_.wait(lock);
    }
  }

  // The next part, in the buffer take() gave: `size` bytes of it.
  void submit(Buffer& b, std::size_t size) {
    std::unique_lock<std::mutex> lock(mutex_);
    b.size = size;
    b.part = digests_.size();
    digests_.emplace_back();
    if (threads_.size() < helpers_) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        helpers_ = threads_.size();  // no more threads to be had: the rest is hashed here
      }
    }
    if (threads_.empty()) {
      digests_[b.part] = digestOfPart(b.data.get(), size);
      b.free = true;
      return;
    }
    queue_.push_back(&b);
    lock.unlock();
    changed_.notify_one();  // only the helpers wait while the pass submits: one is enough
  }

  // The digest of every part submitted, once each is hashed.
  std::string finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return queue_.empty() && busy_ == 0; });
    Blake whole;
    for (const PartDigest& d : digests_) whole.add(d.data(), d.size());
    const PartDigest d = whole.finish();
    return hexOf(d.data(), d.size());
  }

 private:
  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Buffer* b = queue_.front();
      queue_.pop_front();
      ++busy_;
      lock.unlock();
      const PartDigest d = digestOfPart(b->data.get(), b->size);
      lock.lock();
      digests_[b->part] = d;
      b->free = true;
      --busy_;
      changed_.notify_all();
    }
  }

  unsigned helpers_ = 0;
  std::size_t maxBuffers_ = 1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Buffer> buffers_;
  std::deque<Buffer*> queue_;
  std::vector<PartDigest> digests_;
  std::vector<std::thread> threads_;
  int busy_ = 0;
  bool stopping_ = false;
};

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Fills `buffer` from the content at `offset` as far as it goes: the bytes read, or -1.
long long fill(const PartReader& read, char* buffer, std::size_t size, std::int64_t offset) {
  std::size_t filled = 0;
  while (filled < size) {
    const long long n = read(buffer + filled, size - filled, offset + static_cast<std::int64_t>(filled));
    if (n < 0) return -1;
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  return static_cast<long long>(filled);
}

}  // namespace

PassResult PassContent(const PartReader& read, int out, bool forceToDisk) {
  PassResult result;
  PartHasher hasher;
  for (;;) {
    PartHasher::Buffer& b = hasher.take();
    const long long n = fill(read, b.data.get(), kPartSize, result.bytes);
    if (n < 0) {
      result.readFailed = true;
      return result;
    }
    if (n == 0) {
      b.free = true;  // not submitted: no helper knows of it
      break;
    }
    const std::size_t size = static_cast<std::size_t>(n);
    if (out >= 0) {
      if (!writeAll(out, b.data.get(), size)) {
        result.writeErrno = errno;
        return result;
      }
      // Start writing this part to the disk while the next one is read.
      ::sync_file_range(out, result.bytes, n, SYNC_FILE_RANGE_WRITE);
    }
    hasher.submit(b, size);
    result.bytes += n;
    PulseWork();
    if (size < kPartSize) break;
  }
  if (out >= 0 && forceToDisk && SyncPulsing(out) != 0) {
    result.writeErrno = errno;
    return result;
  }
  result.digest = hasher.finish();
  return result;
}

std::string Sha256Of(const PartReader& read) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<char> buffer(kPartSize);
  for (std::int64_t offset = 0;;) {
    const long long n = fill(read, buffer.data(), buffer.size(), offset);
    if (n < 0) return {};
    if (n == 0) break;
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                              static_cast<unsigned long long>(n));
    offset += n;
    PulseWork();
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  return hexOf(digest, sizeof digest);
}

namespace {

// The names of the stored fields of the table `name` of the file `schema` of `db`, in
// their order (computed fields stored with the row among them).
std::vector<std::string> storedFields(sqlite3* db, const std::string& schema, const std::string& name) {
  using detail::Stmt;
  std::vector<std::string> fields;
  Stmt info(db, "SELECT name, hidden FROM pragma_table_xinfo(?, ?)");
  info.bindText(1, name);
  info.bindText(2, schema);
  while (info.step()) {
    const std::int64_t hidden = info.int64(1);  // 0: stored, 3: computed and stored
    if (hidden == 0 || hidden == 3) fields.push_back(info.text(0));
  }
  return fields;
}

// One table's part of a rows digest: its name in lower case, its fields and the digests
// of its rows, which it puts in the order of their bytes (most are told apart by their
// first eight).
void addTable(Blake& whole, const std::string& lower, const std::vector<std::string>& fields,
              const std::vector<PartDigest>& rows) {
  whole.add('T', lower);
  for (const std::string& f : fields) whole.add('F', f);
  if (fields.empty()) return;
  std::vector<std::pair<std::uint64_t, std::size_t>> order;  // leading bytes, place in rows
  order.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) order.emplace_back(leadingBytes(rows[i]), i);
  std::sort(order.begin(), order.end(), [&rows](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : rows[a.second] < rows[b.second];
  });
  whole.add('R', static_cast<std::uint64_t>(rows.size()));
  for (const auto& [lead, i] : order) whole.add(rows[i].data(), rows[i].size());
}

// The values a call of the engine's functions takes at most, within the engine's limit.
constexpr std::size_t kValuesPerCall = 100;

constexpr const char* kRowDigestFunction = "read_row_digest";
constexpr const char* kRowPartFunction = "read_row_part";

}  // namespace

std::string Database::rowsDigest() const {
  using detail::Stmt;
  sqlite3* db = live().db();
  std::vector<std::pair<std::string, std::string>> tables;  // name in lower case, name
  {
    Stmt list(db, "SELECT name, sql FROM main.sqlite_master WHERE type = 'table'");
    while (list.step()) {
      const std::string name = list.text(0);
      if (detail::isOwnTable(name) || ascii::istartsWith(list.text(1), "CREATE VIRTUAL")) continue;
      tables.emplace_back(ascii::lower(name), name);
    }
  }
  std::sort(tables.begin(), tables.end());
  Blake whole;
  for (const auto& [lower, name] : tables) {
    const std::vector<std::string> fields = storedFields(db, "main", name);
    std::vector<PartDigest> rows;
    if (!fields.empty()) {
      std::string list;
      for (const std::string& f : fields) list += (list.empty() ? "" : ", ") + detail::quoteIdent(f);
      Stmt read(db, "SELECT " + list + " FROM main." + detail::quoteIdent(name));
      RowHasher row;
      while (read.step()) {
        for (int i = 0; i < read.columns(); ++i) row.add(read.value(i));
        rows.push_back(row.finish());
        if (rows.size() % 4096 == 0) PulseWork();
      }
    }
    addTable(whole, lower, fields, rows);
  }
  const PartDigest d = whole.finish();
  return hexOf(d.data(), d.size());
}

struct ReadRowsDigest::Tables {
  struct Table {
    std::string key;    // the file's alias and the table's name, in lower case
    std::string lower;  // the table's name in lower case
    std::vector<std::string> fields;
    std::vector<std::pair<std::int64_t, PartDigest>> rows;  // by row id, as read
  };
  std::vector<Table> tables;
  RowHasher row;
};

namespace {

// read_row_part(value, ...): the values described as a row's digest takes them, for a
// call of read_row_digest to take after its own (a row of more fields than one call takes).
void readRowPart(sqlite3_context* context, int argc, sqlite3_value** argv) {
  try {
    Described described;
    for (int i = 0; i < argc; ++i)
      describeValue(
          argv[i], [&](char tag, std::uint64_t n) { described.addTagged(tag, n); },
          [&](const void* data, std::size_t size) { described.add(data, size); });
    sqlite3_result_blob64(context, described.data(), described.size(), SQLITE_TRANSIENT);
  } catch (const std::exception&) {
    sqlite3_result_error_nomem(context);
  }
}

// read_row_digest(table, row id, joined, count, value, ..., part, ...): the digest of the
// row's `count` values and of the parts read_row_part described after them, noted for the
// table under its row id; 1.
void readRowDigest(sqlite3_context* context, int argc, sqlite3_value** argv) {
  auto& tables = *static_cast<ReadRowsDigest::Tables*>(sqlite3_user_data(context));
  try {
    const std::int64_t table = argc < 4 ? -1 : sqlite3_value_int64(argv[0]);
    const std::int64_t count = argc < 4 ? -1 : sqlite3_value_int64(argv[3]);
    if (table < 0 || static_cast<std::size_t>(table) >= tables.tables.size() || count < 0 ||
        count > argc - 4) {
      sqlite3_result_error(context, "read_row_digest: wrong arguments", -1);
      return;
    }
    for (int i = 4; i < argc; ++i) {
      if (i < 4 + count) {
        tables.row.add(argv[i]);
      } else {
        const void* part = sqlite3_value_blob(argv[i]);
        tables.row.addDescribed(part, static_cast<std::size_t>(sqlite3_value_bytes(argv[i])));
      }
    }
    tables.tables[static_cast<std::size_t>(table)].rows.emplace_back(sqlite3_value_int64(argv[1]), tables.row.finish());
    sqlite3_result_int(context, 1);
  } catch (const std::exception&) {
    tables.row.finish();  // ready for the next row
    sqlite3_result_error_nomem(context);
  }
}

}  // namespace

ReadRowsDigest::ReadRowsDigest(Database& db) : db_(db), tables_(std::make_unique<Tables>()) {
  sqlite3* c = db_.live().db();
  if (sqlite3_create_function_v2(c, kRowDigestFunction, -1, SQLITE_UTF8, tables_.get(), readRowDigest, nullptr,
                                 nullptr, nullptr) != SQLITE_OK ||
      sqlite3_create_function_v2(c, kRowPartFunction, -1, SQLITE_UTF8, nullptr, readRowPart, nullptr, nullptr,
                                 nullptr) != SQLITE_OK)
    throw Error(err::Unexpected, "the digest of the rows read could not be set up: " + std::string(sqlite3_errmsg(c)));
}

ReadRowsDigest::~ReadRowsDigest() {
  if (!db_.impl_) return;
  try {
    sqlite3* c = db_.live().db();
    for (const char* name : {kRowDigestFunction, kRowPartFunction})
      sqlite3_create_function_v2(c, name, -1, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr, nullptr);
  } catch (const Error&) {
    // The database is closed: its connection took the functions with it.
  }
}

std::string ReadRowsDigest::condition(const std::string& alias, const std::string& table, const std::string& joined) {
  sqlite3* c = db_.live().db();
  const std::string key = ascii::lower(alias) + "." + ascii::lower(table);
  std::size_t index = 0;
  while (index < tables_->tables.size() && tables_->tables[index].key != key) ++index;
  if (index == tables_->tables.size()) {
    std::vector<std::string> fields = storedFields(c, alias, table);
    if (fields.empty()) throw Error(err::ObjectNotFound, "table '" + table + "' not found");
    tables_->tables.push_back({key, ascii::lower(table), std::move(fields), {}});
  }
  const std::vector<std::string>& fields = tables_->tables[index].fields;
  const std::string from = detail::quoteIdent(alias) + "." + detail::quoteIdent(table) + ".";
  const auto values = [&](std::size_t first, std::size_t end) {
    std::string list;
    for (std::size_t i = first; i < end; ++i) list += ", " + from + detail::quoteIdent(fields[i]);
    return list;
  };
  const std::size_t direct = std::min(fields.size(), kValuesPerCall);
  std::string call = std::string(kRowDigestFunction) + "(" + std::to_string(index) + ", " + from + "rowid, " + joined +
                     ", " + std::to_string(direct) + values(0, direct);
  for (std::size_t i = direct; i < fields.size(); i += kValuesPerCall)
    call += ", " + std::string(kRowPartFunction) + "(" + values(i, std::min(fields.size(), i + kValuesPerCall)).substr(2) + ")";
  return call + ") = 1";
}

std::string ReadRowsDigest::digest() const {
  std::vector<const Tables::Table*> inOrder;
  for (const Tables::Table& t : tables_->tables) inOrder.push_back(&t);
  std::sort(inOrder.begin(), inOrder.end(), [](const Tables::Table* a, const Tables::Table* b) { return a->lower < b->lower; });
  Blake whole;
  for (const Tables::Table* t : inOrder) {
    // A row read again (a statement run once more in its other form) counts once.
    std::vector<std::pair<std::int64_t, PartDigest>> byRow = t->rows;
    std::sort(byRow.begin(), byRow.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<PartDigest> rows;
    rows.reserve(byRow.size());
    for (std::size_t i = 0; i < byRow.size(); ++i)
      if (i == 0 || byRow[i].first != byRow[i - 1].first) rows.push_back(byRow[i].second);
    addTable(whole, t->lower, t->fields, rows);
  }
  const PartDigest d = whole.finish();
  return hexOf(d.data(), d.size());
}

}  // namespace dao
