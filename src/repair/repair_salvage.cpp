// Reading a damaged table's rows through SQLite, past the damage, and telling whether a row
// read can be one of the table's.
#include "repair/repair_internal.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace dao::detail::repairing {

namespace {

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) { return a > INT64_MAX - b ? INT64_MAX : a + b; }

// The point halfway between lo and hi (lo < hi), without overflow.
std::int64_t midpoint(std::int64_t lo, std::int64_t hi) {
  std::uint64_t gap = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(lo) + gap / 2);
}

// The storage classes a stored field may hold, by its declared type: a field of text
// affinity holds no numbers; this layer's number, date and yes/no fields hold no text or
// blob (every write to them is checked); any other field may hold anything.
unsigned storageClassesOf(const std::string& declType) {
  using C = StoredValue::Class;
  std::string d = lower(declType);
  auto has = [&](const char* w) { return d.find(w) != std::string::npos; };
  if (!has("int") && (has("char") || has("clob") || has("text"))) return classBit(C::Null) | classBit(C::Text) | classBit(C::Blob);
  ColumnType ct = parseDeclType(declType);
  if (ct.known && ct.type != Type::Text && ct.type != Type::Memo)
    return classBit(C::Null) | classBit(C::Integer) | classBit(C::Real);
  return ~0u;
}

}  // namespace

bool salvageRows(sqlite3* src, const std::string& table, const std::string& colList, std::int64_t& budget,
                 const std::function<bool(const Stmt&)>& take) {
  std::string from = " FROM " + quoteIdent(table);
  auto range = Stmt::tryPrepare(src, "SELECT rowid" + colList + from + " WHERE rowid > ? ORDER BY rowid");
  if (!range) return true;
  auto readsAfter = [&](std::int64_t x) {
    --budget;
    range->reset();
    range->bindInt64(1, x);
    int rc = range->tryStep();
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
  };
  bool damaged = false;
  bool any = false;  // whether a row was taken: `after` is then the largest row id taken
  std::int64_t after = INT64_MIN;
  auto offer = [&](const Stmt& row) {
    std::int64_t id = row.int64(0);
    if (any && id <= after) {
      damaged = true;
      return;
    }
    if (!take(row)) {
      damaged = true;
      return;
    }
    any = true;
    after = id;
  };
  std::int64_t seekFrom = INT64_MIN;
  // Seeks past damage that give no row that fits: a damaged page that gives garbage for
  // every seek into it would otherwise take the whole budget a step at a time. The rows
  // such a read could still give are sought on the pages themselves.
  int fruitless = 0;
  constexpr int kMostFruitlessSeeks = 16;
  while (budget > 0 && fruitless <= kMostFruitlessSeeks) {
    const std::int64_t afterBefore = after;
    const bool anyBefore = any;
    range->reset();
    range->bindInt64(1, seekFrom);
    int rc;
    while ((rc = range->tryStep()) == SQLITE_ROW && --budget > 0) offer(*range);
    if (rc == SQLITE_DONE) break;
    damaged = true;
    if (budget <= 0) break;
    // Reads after `from` fail: find a point past it where they work again.
    const std::int64_t start = any ? std::max(after, seekFrom) : seekFrom;
    std::int64_t bad = start, base = std::max<std::int64_t>(start, -1), good = bad;
    bool found = false;
    // Steps double until they pass the largest row id there can be (some 64 reads), so
    // that a table none of whose rows can be read costs no more than that.
    for (std::int64_t step = 1; budget > 0; step = step <= INT64_MAX / 2 ? step * 2 : INT64_MAX) {
      std::int64_t x = saturatingAdd(base, step);
      if (readsAfter(x)) {
        found = true;
        good = x;
        break;
      }
      if (x == INT64_MAX || step == INT64_MAX) break;
    }
    if (!found) break;
    while (budget > 0 && static_cast<std::uint64_t>(good) - static_cast<std::uint64_t>(bad) > 1) {
      std::int64_t mid = midpoint(bad, good);
      if (readsAfter(mid)) good = mid;
      else bad = mid;
    }
    // Rows next to the damage may still be found one by one.
    if (static_cast<std::uint64_t>(good) - static_cast<std::uint64_t>(start) <= 4096) {
      if (auto one = Stmt::tryPrepare(src, "SELECT rowid" + colList + from + " WHERE rowid = ?")) {
        for (std::int64_t id = start + 1; id <= good && budget > 0; ++id, --budget) {
          one->reset();
          one->bindInt64(1, id);
          if (one->tryStep() == SQLITE_ROW) offer(*one);
        }
      }
    }
    seekFrom = any ? std::max(after, good) : good;
    fruitless = any != anyBefore || after != afterBefore ? 0 : fruitless + 1;
  }
  return damaged;
}

std::optional<IndexEntries> entriesOfIndex(sqlite3* src, const std::string& table, const std::string& index) {
  IndexEntries entries;
  if (auto info = Stmt::tryPrepare(src, "SELECT name FROM pragma_index_info(?) ORDER BY seqno")) {
    info->bindText(1, index);
    while (info->tryStep() == SQLITE_ROW)
      if (info->type(0) != SQLITE_NULL) entries.fields.push_back(info->text(0));
  }
  // Only the keyed fields and the row id: SQLite reads them from the index alone.
  std::string cols;
  for (auto& f : entries.fields) cols += ", " + quoteIdent(f);
  auto st = Stmt::tryPrepare(src, "SELECT rowid" + cols + " FROM " + quoteIdent(table) + " INDEXED BY " + quoteIdent(index));
  if (!st) return std::nullopt;
  int rc;
  while ((rc = st->tryStep()) == SQLITE_ROW) {
    auto& values = entries.byRowid[st->int64(0)];
    values.clear();
    for (std::size_t i = 0; i < entries.fields.size(); ++i) values.push_back(storedValueOf(*st, static_cast<int>(i) + 1));
  }
  if (rc != SQLITE_DONE) return std::nullopt;
  return entries;
}

bool agreesWithIndex(const IndexEntries& index, std::int64_t rowid, const std::vector<std::string>& fields,
                     const std::vector<StoredValue>& values) {
  auto listed = index.byRowid.find(rowid);
  if (listed == index.byRowid.end()) return false;
  using C = StoredValue::Class;
  const auto number = [](const StoredValue& v) { return v.cls == C::Integer ? static_cast<double>(v.integer) : v.real; };
  for (std::size_t k = 0; k < index.fields.size(); ++k) {
    auto at = std::find_if(fields.begin(), fields.end(), [&](auto& f) { return iequals(f, index.fields[k]); });
    if (at == fields.end()) continue;
    const StoredValue& mine = values[static_cast<std::size_t>(at - fields.begin())];
    const StoredValue& theirs = listed->second[k];
    const bool numeric = (mine.cls == C::Integer || mine.cls == C::Real) && (theirs.cls == C::Integer || theirs.cls == C::Real);
    // A real field keeps a whole number as an integer in one record and as a real in another.
    if (numeric ? number(mine) != number(theirs) : mine.cls != theirs.cls || mine.bytes != theirs.bytes) return false;
  }
  return true;
}

void nameRowsIndexesContradict(sqlite3* dst, std::vector<RebuiltTable>& tables) {
  for (RebuiltTable& r : tables) {
    if (r.indexes.empty() || r.written.empty()) continue;
    std::vector<std::string> keyed;
    for (auto& idx : r.indexes)
      for (auto& f : idx.fields)
        if (std::none_of(keyed.begin(), keyed.end(), [&](auto& k) { return iequals(k, f); })) keyed.push_back(f);
    if (keyed.empty()) continue;
    std::string cols;
    for (auto& f : keyed) cols += ", " + quoteIdent(f);
    auto st = Stmt::tryPrepare(dst, "SELECT rowid" + cols + " FROM " + quoteIdent(r.entry->name));
    if (!st) continue;
    std::vector<StoredValue> values(keyed.size());
    while (st->tryStep() == SQLITE_ROW) {
      const std::int64_t id = st->int64(0);
      for (std::size_t k = 0; k < keyed.size(); ++k) values[k] = storedValueOf(*st, static_cast<int>(k) + 1);
      if (std::any_of(r.indexes.begin(), r.indexes.end(), [&](const IndexEntries& idx) {
            return idx.byRowid.count(id) && !agreesWithIndex(idx, id, keyed, values);
          })) {
        r.suspect.insert(id);
        r.damaged = true;
      }
    }
  }
}

bool oneByteApart(std::int64_t a, std::int64_t b) {
  const auto varint = [](std::int64_t id) {
    auto v = static_cast<std::uint64_t>(id);
    std::string out;
    if (v > 0x00FFFFFFFFFFFFFFull) {
      out.push_back(static_cast<char>(v & 0xFF));
      v >>= 8;
      for (int k = 0; k < 8; ++k, v >>= 7) out.insert(out.begin(), static_cast<char>((v & 0x7F) | 0x80));
      return out;
    }
    for (bool last = true; last || v != 0; last = false, v >>= 7) out.insert(out.begin(), static_cast<char>((v & 0x7F) | (last ? 0 : 0x80)));
    return out;
  };
  const std::string x = varint(a), y = varint(b);
  if (x.size() != y.size()) return false;
  std::size_t differ = 0;
  for (std::size_t k = 0; k < x.size(); ++k) differ += x[k] != y[k];
  return differ == 1;
}

std::optional<StoredShape> storedShape(sqlite3* db, const std::string& table) {
  StoredShape shape;
  int keys = 0, integerKey = -1;
  if (auto st = Stmt::tryPrepare(db, "SELECT name, type, pk, \"notnull\" FROM pragma_table_info(?) ORDER BY cid")) {
    st->bindText(1, table);
    while (st->tryStep() == SQLITE_ROW) {
      shape.names.push_back(st->text(0));
      shape.classes.push_back(storageClassesOf(st->text(1)));
      shape.required.push_back(st->int64(3) != 0);
      ColumnType ct = parseDeclType(st->text(1));
      shape.maxChars.push_back(ct.known && ct.type == Type::Text ? ct.size : 0);
      if (st->int64(2) > 0) {
        ++keys;
        if (iequals(st->text(1), "INTEGER")) integerKey = static_cast<int>(shape.names.size()) - 1;
      }
    }
  }
  if (shape.names.empty()) return std::nullopt;
  if (keys == 1) shape.rowidField = integerKey;
  return shape;
}

std::vector<std::string> storedColumns(sqlite3* db, const std::string& table) {
  auto shape = storedShape(db, table);
  return shape ? shape->names : std::vector<std::string>{};
}

StoredShape shapeOver(sqlite3* db, const std::string& table, const std::vector<std::string>& fields) {
  StoredShape all = storedShape(db, table).value_or(StoredShape{});
  StoredShape shape;
  for (auto& f : fields) {
    auto it = std::find_if(all.names.begin(), all.names.end(), [&](auto& n) { return iequals(n, f); });
    std::size_t j = static_cast<std::size_t>(it - all.names.begin());
    bool listed = it != all.names.end();
    shape.names.push_back(f);
    shape.classes.push_back(listed ? all.classes[j] : ~0u);
    shape.required.push_back(listed && all.required[j]);
    shape.maxChars.push_back(listed ? all.maxChars[j] : 0);
    if (listed && static_cast<int>(j) == all.rowidField) shape.rowidField = static_cast<int>(shape.names.size()) - 1;
  }
  return shape;
}

bool plainText(const std::string& bytes, int maxChars, bool nul) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < bytes.size(); ++chars) {
    // A run of ASCII characters, eight at a time (a note runs to thousands of them): no
    // byte of 0x80 or more, nor, where a NUL is refused, a zero byte among them.
    constexpr std::uint64_t kLow = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    for (std::uint64_t w = 0; i + 8 <= bytes.size(); i += 8, chars += 8) {
      std::memcpy(&w, bytes.data() + i, 8);
      if ((w & kHigh) != 0 || (!nul && ((w - kLow) & ~w & kHigh) != 0)) break;
    }
    if (i == bytes.size()) break;
    auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if ((c == 0 && !nul) || len == 0 || i + len > bytes.size()) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return maxChars <= 0 || chars <= static_cast<std::size_t>(maxChars);
}

bool blankValues(const std::vector<StoredValue>& values) {
  using C = StoredValue::Class;
  return std::all_of(values.begin(), values.end(), [](const StoredValue& v) {
    return v.cls == C::Null || (v.cls == C::Integer && v.integer == 0) || (v.cls == C::Real && v.real == 0) ||
           ((v.cls == C::Text || v.cls == C::Blob) && v.bytes.empty());
  });
}

bool rowFits(const StoredShape& shape, const std::vector<StoredValue>& values, bool nullsToo, bool textsToo) {
  using C = StoredValue::Class;
  if (values.size() > shape.classes.size()) return false;
  bool allNull = true;
  for (std::size_t j = 0; j < shape.classes.size(); ++j) {
    if (j >= values.size()) continue;  // the field's default
    const StoredValue& v = values[j];
    if (!(shape.classes[j] & classBit(v.cls))) return false;
    // A text may hold any character, a NUL included (imported text does): what it must be
    // is text, within the field's size. Only a text that ends in two NULs is refused: lost
    // bytes are read as zeros (a file cut short, a page cleared), filling a value to its end.
    const auto& t = v.bytes;
    if (textsToo && v.cls == C::Text && (!plainText(t, shape.maxChars[j], true) || (t.size() >= 2 && t.back() == '\0' && t[t.size() - 2] == '\0')))
      return false;
    if (v.cls == C::Null && shape.required[j] && static_cast<int>(j) != shape.rowidField) return false;
    allNull = allNull && v.cls == C::Null;
  }
  return !values.empty() && (!allNull || nullsToo);
}

bool textsAsWritten(const StoredShape& shape, const std::vector<StoredValue>& values) {
  using C = StoredValue::Class;
  for (std::size_t j = 0; j < values.size() && j < shape.classes.size(); ++j) {
    const bool textField = (shape.classes[j] & classBit(C::Text)) && !(shape.classes[j] & classBit(C::Integer));
    if (!textField || values[j].cls == C::Null) continue;
    if (values[j].bytes.find('\0') != std::string::npos) return false;
    if (values[j].cls == C::Text && !plainText(values[j].bytes, shape.maxChars[j], false)) return false;
  }
  return true;
}

bool holdsClearedPage(const std::vector<StoredValue>& values) {
  // The bytes an overflow page of the smallest page size carries: 512 less its pointer.
  constexpr std::size_t kRun = 508;
  const std::string zeros(kRun, '\0');
  return std::any_of(values.begin(), values.end(), [&](const StoredValue& v) {
    return v.cls == StoredValue::Class::Text && v.bytes.find(zeros) != std::string::npos;
  });
}

StoredValue storedValueOf(const Stmt& st, int i) {
  StoredValue v;
  switch (st.type(i)) {
    case SQLITE_INTEGER: v.cls = StoredValue::Class::Integer; v.integer = st.int64(i); break;
    case SQLITE_FLOAT: v.cls = StoredValue::Class::Real; v.real = st.dbl(i); break;
    case SQLITE_TEXT: v.cls = StoredValue::Class::Text; v.bytes = st.text(i); break;
    case SQLITE_BLOB: v.cls = StoredValue::Class::Blob; v.bytes = st.text(i); break;
    default: break;
  }
  return v;
}

std::string rowInsertInto(const std::string& table, const std::vector<std::string>& fields) {
  std::string names, marks;
  for (const std::string& f : fields) {
    names += ", " + quoteIdent(f);
    marks += ", ?";
  }
  return " INTO " + quoteIdent(table) + " (rowid" + names + ") VALUES (?" + marks + ")";
}

}  // namespace dao::detail::repairing
