// Field types as declared column types, and values read from and written to columns.
#include "dao/internal.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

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

std::string sqlLiteral(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "NULL";
    case Value::Kind::Text: return quoteText(v.toString());
    case Value::Kind::Boolean:
    case Value::Kind::Integer:
    case Value::Kind::Long: return std::to_string(v.toLong());
    default: return formatNumber(v.toDouble());
  }
}

}  // namespace

std::string columnSql(const FieldDef& f) {
  std::string q = quoteIdent(f.name);
  std::string sql = q + " " + declTypeOf(f);
  if (f.type == Type::Text || f.type == Type::Memo) sql += " COLLATE NOCASE";
  if (f.required) sql += " NOT NULL";
  if (f.defaultValue && !f.defaultValue->isNull()) sql += " DEFAULT " + sqlLiteral(*f.defaultValue);
  else if (f.type == Type::Boolean) sql += " DEFAULT 0";
  switch (f.type) {
    case Type::Text:
      sql += " CHECK (length(" + q + ") <= " + std::to_string(f.size > 0 ? f.size : 255) + ")";
      if (!f.allowZeroLength) sql += " CHECK (" + q + " <> '')";
      break;
    case Type::Memo:
      if (!f.allowZeroLength) sql += " CHECK (" + q + " <> '')";
      break;
    case Type::Integer:
      sql += " CHECK (" + q + " BETWEEN -32768 AND 32767)";
      break;
    case Type::Long:
      sql += " CHECK (" + q + " BETWEEN -2147483648 AND 2147483647)";
      break;
    default:
      break;
  }
  return sql;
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
      case Type::Memo: return Value::text(st.text(i));
      default: break;
    }
  }
  switch (t) {
    case SQLITE_INTEGER: return Value::longValue(st.int64(i));
    case SQLITE_FLOAT: return Value::dbl(st.dbl(i));
    default: return Value::text(st.text(i));
  }
}

Value coerce(const Column& c, const Value& v) {
  const FieldDef& f = c.def;
  if (v.isNull()) return f.type == Type::Boolean ? Value::boolean(false) : Value();
  switch (f.type) {
    case Type::Text:
    case Type::Memo: {
      std::string s = v.toString();
      if (f.type == Type::Text) {
        int size = f.size > 0 ? f.size : 255;
        // Characters, not bytes: count the UTF-8 lead bytes.
        long chars = std::count_if(s.begin(), s.end(), [](char ch) { return (static_cast<unsigned char>(ch) & 0xC0) != 0x80; });
        if (chars > size)
          fail(err::FieldTooSmall, "The field '" + f.name + "' is too small to accept the amount of data you attempted to add.");
      }
      if (s.empty() && !f.allowZeroLength) fail(err::ZeroLength, "Field '" + f.name + "' cannot be a zero-length string.");
      return Value::text(s);
    }
    case Type::Boolean:
      return Value::boolean(v.toBool());
    default:
      break;
  }
  if (v.isText()) {
    std::string s = v.toString();
    if (s.find_first_not_of(" \t") == std::string::npos) return Value();  // an empty entry clears a number or date
  }
  // Text that reads as no number, and a double that is not a number, fit no field.
  double d = std::nan("");
  try {
    d = v.toDouble();
  } catch (const Error&) {
  }
  if (std::isnan(d)) fail(err::TypeConversion, "Data type conversion error in field '" + f.name + "'.");
  switch (f.type) {
    case Type::Integer: {
      double r = std::nearbyint(d);
      if (r < -32768 || r > 32767) fail(err::NumericOverflow, "Numeric field overflow in field '" + f.name + "'.");
      return Value::integer(static_cast<int>(r));
    }
    case Type::Long: {
      double r = std::nearbyint(d);
      if (r < -2147483648.0 || r > 2147483647.0) fail(err::NumericOverflow, "Numeric field overflow in field '" + f.name + "'.");
      return Value::longValue(static_cast<std::int64_t>(r));
    }
    case Type::Date:
      return Value::date(d);
    default:
      return Value::dbl(d);
  }
}

}  // namespace detail

std::string fieldDeclaration(const FieldDef& field) { return detail::columnSql(field); }

std::optional<Type> DeclaredFieldType(const std::string& declType) {
  const detail::ColumnType ct = detail::parseDeclType(declType);
  if (!ct.known) return std::nullopt;
  return ct.type;
}

}  // namespace dao
