// Field types as declared column types, and values read from and written to columns.
#include "dao/internal.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>

namespace dao {

namespace detail {

ColumnType parseDeclType(const std::string& decl) {
  std::string d = lower(decl);
  ColumnType ct;
  ct.known = true;
  if (d == "boolean") ct.type = Type::Boolean;
  else if (d == "short") ct.type = Type::Integer;
  else if (d == "long") ct.type = Type::Long;
  else if (d == "double") ct.type = Type::Double;
  else if (d == "datetime") ct.type = Type::Date;
  else if (d == "longtext" || d == "memo") ct.type = Type::Memo;
  else if (d.rfind("text", 0) == 0) {
    ct.type = Type::Text;
    auto open = d.find('(');
    ct.size = open == std::string::npos ? 255 : std::atoi(d.c_str() + open + 1);
  } else {
    ct.known = false;
  }
  return ct;
}

namespace {

std::string declTypeOf(const FieldDef& f) {
  switch (f.type) {
    case Type::Boolean: return "BOOLEAN";
    case Type::Integer: return "SHORT";
    case Type::Long: return "LONG";
    case Type::Double: return "DOUBLE";
    case Type::Date: return "DATETIME";
    case Type::Memo: return "LONGTEXT";
    case Type::Text: return "TEXT(" + std::to_string(f.size > 0 ? f.size : 255) + ")";
  }
  return "TEXT(255)";
}

// A field's default as SQL text. A double that is no finite number has no literal (its
// word would be taken for a name) and fits no field: refused, as a write of it is.
std::string sqlLiteral(const Value& v, const std::string& field) {
  switch (v.kind()) {
    case Value::Kind::Null: return "NULL";
    case Value::Kind::Text: return quoteText(v.toString());
    case Value::Kind::Boolean:
    case Value::Kind::Integer:
    case Value::Kind::Long: return std::to_string(v.toLong());
    default:
      if (!std::isfinite(v.toDouble()))
        fail(err::TypeConversion, "Data type conversion error in the default of field '" + field + "'.");
      return formatNumber(v.toDouble());
  }
}

}  // namespace

std::vector<std::string> checksOf(const FieldDef& f) {
  const std::string q = quoteIdent(f.name);
  std::vector<std::string> checks;
  switch (f.type) {
    case Type::Text:
      checks.push_back("length(" + q + ") <= " + std::to_string(f.size > 0 ? f.size : 255));
      if (!f.allowZeroLength) checks.push_back(q + " <> ''");
      break;
    case Type::Memo:
      if (!f.allowZeroLength) checks.push_back(q + " <> ''");
      break;
    case Type::Integer:
      checks.push_back(q + " BETWEEN -32768 AND 32767");
      break;
    case Type::Long:
      checks.push_back(q + " BETWEEN -2147483648 AND 2147483647");
      break;
    default:
      break;
  }
  return checks;
}

std::string columnSql(const FieldDef& f) {
  std::string q = quoteIdent(f.name);
  std::string sql = q + " " + declTypeOf(f);
  if (f.type == Type::Text || f.type == Type::Memo) sql += " COLLATE NOCASE";
  if (f.required) sql += " NOT NULL";
  if (f.defaultValue && !f.defaultValue->isNull()) sql += " DEFAULT " + sqlLiteral(*f.defaultValue, f.name);
  else if (f.type == Type::Boolean) sql += " DEFAULT 0";
  for (const std::string& check : checksOf(f)) sql += " CHECK (" + check + ")";
  return sql;
}

Value valueByStorage(sqlite3_value* v) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_NULL: return Value();
    case SQLITE_INTEGER: return Value::longValue(sqlite3_value_int64(v));
    case SQLITE_FLOAT: return Value::dbl(sqlite3_value_double(v));
    case SQLITE_BLOB: {
      // Its bytes as they are: asked for as text, SQLite reads them in the file's
      // encoding, UTF-16 ones as pairs of bytes.
      const void* b = sqlite3_value_blob(v);
      return Value::blob(b ? std::string(static_cast<const char*>(b), static_cast<std::size_t>(sqlite3_value_bytes(v)))
                           : std::string());
    }
    default: {
      const unsigned char* t = sqlite3_value_text(v);
      return Value::text(t ? std::string(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_value_bytes(v)))
                           : std::string());
    }
  }
}

Value readColumn(Stmt& st, int i, const ColumnType& ct) {
  int t = st.type(i);
  if (ct.known && ct.type == Type::Boolean) {
    if (t == SQLITE_NULL) return Value::boolean(false);
    return Value::boolean(st.dbl(i) != 0);
  }
  if (t == SQLITE_NULL) return Value();
  if (ct.known) {
    switch (ct.type) {
      case Type::Integer: return Value::integer(static_cast<int>(st.int64(i)));
      case Type::Long: return Value::longValue(st.int64(i));
      case Type::Double: return Value::dbl(st.dbl(i));
      case Type::Date: return Value::date(st.dbl(i));
      case Type::Text:
      case Type::Memo: return t == SQLITE_BLOB ? valueByStorage(st.value(i)) : Value::text(st.text(i));
      default: break;
    }
  }
  return valueByStorage(st.value(i));
}

bool blobFits(std::size_t bytes, int size) { return bytes <= static_cast<std::size_t>(size > 0 ? size : 255); }

bool textFits(std::string_view bytes, int size) {
  const std::size_t limit = static_cast<std::size_t>(size > 0 ? size : 255);
  // No text has more characters than bytes.
  if (blobFits(bytes.size(), size)) return true;
  // Characters, not bytes: count the UTF-8 lead bytes.
  const auto chars =
      std::count_if(bytes.begin(), bytes.end(), [](char ch) { return (static_cast<unsigned char>(ch) & 0xC0) != 0x80; });
  return static_cast<std::size_t>(chars) <= limit;
}

namespace {

// The whole number `n` (a 64-bit one, or a double already rounded) into a field of
// Integer or Long `type` named `name`: 3349 beyond the field's range.
template <class Number>
Value wholeInto(Type type, Number n, std::string_view name) {
  const bool fits = type == Type::Integer ? n >= -32768 && n <= 32767 : n >= -2147483648LL && n <= 2147483647LL;
  if (!fits) fail(err::NumericOverflow, "Numeric field overflow in field '" + std::string(name) + "'.");
  const auto w = static_cast<std::int64_t>(n);
  return type == Type::Integer ? Value::integer(static_cast<int>(w)) : Value::longValue(w);
}

// The rule itself, for a field of `type` (`size` characters of text) named `name` in
// its messages. The value is taken whole, so that text into a text field is not copied.
Value convert(Type type, int size, std::string_view name, Value v) {
  if (v.isNull()) return type == Type::Boolean ? Value::boolean(false) : Value();
  auto field = [&] { return std::string(name); };
  // A double that is no finite number (an infinity a file holds as REAL, a NaN) fits no
  // field, as its text forms ('1e999', 'inf', 'NaN') fit no number field: it is neither
  // written as the text '0', nor kept as an infinity, nor taken as Yes.
  if (!v.isText() && v.kind() != Value::Kind::Long && !std::isfinite(v.toDouble()))
    fail(err::TypeConversion, "Data type conversion error in field '" + field() + "'.");
  switch (type) {
    case Type::Text:
    case Type::Memo: {
      if (!v.isText()) v = Value::text(v.toString());
      const bool fits = v.isBlob() ? blobFits(v.textView().size(), size) : textFits(v.textView(), size);
      if (type == Type::Text && !fits)
        fail(err::FieldTooSmall, "The field '" + field() + "' is too small to accept the amount of data you attempted to add.");
      return v;
    }
    case Type::Boolean:
      return Value::boolean(v.toBool());
    default:
      break;
  }
  if (v.isText() && v.textView().find_first_not_of(" \t") == std::string_view::npos)
    return Value();  // an empty entry clears a number or date
  const bool whole = type == Type::Integer || type == Type::Long;
  // A whole number is checked as it is, all its 64 bits.
  if (v.kind() == Value::Kind::Long && whole) return wholeInto(type, v.toLong(), name);
  // Text that reads as no number, and a double that is not a number, fit no field.
  double d = std::nan("");
  try {
    d = v.toDouble();
  } catch (const Error&) {
  }
  if (std::isnan(d)) fail(err::TypeConversion, "Data type conversion error in field '" + field() + "'.");
  if (whole) return wholeInto(type, std::nearbyint(d), name);
  if (type != Type::Date) return Value::dbl(d);
  if (!IsShownDay(d))
    fail(err::TypeConversion, "Data type conversion error in field '" + field() + "': the day lies outside the years 100 to 9999.");
  return Value::date(d);
}

Value convert(const FieldDef& f, const Value& v) { return convert(f.type, f.size, f.name, v); }

}  // namespace

Value coerce(const Column& c, const Value& v) {
  const FieldDef& f = c.def;
  Value r = convert(f, v);
  if ((f.type == Type::Text || f.type == Type::Memo) && !f.allowZeroLength && r.isText() && r.textView().empty())
    fail(err::ZeroLength, "Field '" + f.name + "' cannot be a zero-length string.");
  return r;
}

}  // namespace detail

std::string fieldDeclaration(const FieldDef& field) { return detail::columnSql(field); }

std::vector<std::string> fieldChecks(const FieldDef& field) { return detail::checksOf(field); }

std::optional<Type> DeclaredFieldType(const std::string& declType, int* size) {
  const detail::ColumnType ct = detail::parseDeclType(declType);
  if (size) *size = ct.known && ct.type == Type::Text ? ct.size : 0;
  if (!ct.known) return std::nullopt;
  return ct.type;
}

Value ConvertForField(Type type, int size, Value v) { return detail::convert(type, size, {}, std::move(v)); }

Value CarriedPlusOne(const Value& v) {
  const Value n = ConvertForField(Type::Double, 0, v);
  return n.isNull() ? n : Value::dbl(n.toDouble() + 1);
}

}  // namespace dao
