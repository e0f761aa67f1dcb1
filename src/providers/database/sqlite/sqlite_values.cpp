/*
 * Turns domain parameter values into values SQLite can bind, and turns what a statement returns
 * into JSON cells, column descriptions and row keys. On the way in, convert_params_to_sqlite needs
 * no statement, so an unsupported kind fails before bind_params touches one. On the way out,
 * describe_columns reads the prepared statement's metadata, while read_row and read_cell need a
 * statement standing on a row. compute_row_keys then joins the two results: it picks cells by
 * position using the primary_key flags from describe_columns. The functions share no mutable
 * state.
 */
#include "providers/database/sqlite/sqlite_values.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "support/app_error.hpp"

namespace korvanest::providers::database::sqlite {
namespace {

using domain::ColumnInfo;
using domain::ColumnValueKind;
using domain::DbValue;
using domain::DbValueTag;

// Gives the 36-character form in 8-4-4-4-12 grouping: two hex digits per byte, with a dash before
// bytes 4, 6, 8 and 10.
std::string uuid_text(const std::array<std::uint8_t, 16>& bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 0x0f];
  }
  return out;
}

// Each case dereferences get_if without a null check, so the type asked for has to be the one that
// belongs to the tag.
BindValue to_bind_value(const DbValue& value) {
  switch (value.tag()) {
    case DbValueTag::Null: return nullptr;
    // SQLite has no boolean storage class, so true binds as 1 and false as 0.
    case DbValueTag::Bool: return std::int64_t{*value.get_if<bool>() ? 1 : 0};
    case DbValueTag::Int32: return std::int64_t{*value.get_if<std::int32_t>()};
    case DbValueTag::Int64: return *value.get_if<std::int64_t>();
    // Widening keeps the float's exact value, not its short decimal form: 0.1f is bound as
    // 0.10000000149011612.
    case DbValueTag::Float32: return double{*value.get_if<float>()};
    case DbValueTag::Float64: return *value.get_if<double>();
    case DbValueTag::String: return *value.get_if<std::string>();
    case DbValueTag::Bytes: return *value.get_if<domain::DbBytes>();
    // Bound as text, so no digits are lost by passing through a double.
    case DbValueTag::Decimal: return value.get_if<domain::DbDecimal>()->text;
    case DbValueTag::Uuid: return uuid_text(value.get_if<domain::DbUuid>()->bytes);
    case DbValueTag::Json: return value.get_if<json>()->dump();
    // Above the signed range SQLite has no integer for it; its exact decimal
    // text is the faithful form (numeric columns convert it themselves).
    case DbValueTag::UInt64: return std::to_string(*value.get_if<std::uint64_t>());
    default: break;
  }
  throw AppError(ErrorCode::RES_002,
                 "SQLite does not support param kind " + std::string(domain::db_value_tag_name(value.tag())));
}

struct TypeEntry {
  std::string_view name;
  ColumnValueKind kind;
};
// Names are compared whole, so "DOUBLE PRECISION" matches nothing here and falls back to String.
// Keep the array size equal to the number of entries: a spare element would have an empty name and
// match a column whose declared type is empty.
constexpr std::array<TypeEntry, 14> kTypeTable = {{
    {"INTEGER", ColumnValueKind::Int64},
    {"REAL", ColumnValueKind::Float64},
    {"TEXT", ColumnValueKind::String},
    {"BLOB", ColumnValueKind::Bytes},
    {"INT", ColumnValueKind::Int32},
    {"BIGINT", ColumnValueKind::Int64},
    {"SMALLINT", ColumnValueKind::Int32},
    {"DOUBLE", ColumnValueKind::Float64},
    {"FLOAT", ColumnValueKind::Float32},
    {"BOOLEAN", ColumnValueKind::Bool},
    {"DECIMAL", ColumnValueKind::Decimal},
    {"NUMERIC", ColumnValueKind::Decimal},
    {"VARCHAR", ColumnValueKind::String},
    {"CHAR", ColumnValueKind::String},
}};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_value(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Strings go in without the quotes and escapes dump() would add: the cell "en" gives en, the cell
// 7 gives 7.
std::string key_part(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "null";
  return value.dump();
}

}  // namespace

std::vector<BindValue> convert_params_to_sqlite(const std::vector<DbValue>& params) {
  std::vector<BindValue> out;
  out.reserve(params.size());
  for (const auto& p : params) out.push_back(to_bind_value(p));
  return out;
}

void bind_params(SqliteStatement& stmt, const std::vector<BindValue>& values) {
  // The count is checked before the first bind, so the loop runs with one value for each
  // parameter.
  stmt.expect_parameters(static_cast<int>(values.size()));
  int index = 1;
  for (const auto& v : values) {
    // The last branch takes whatever is left, today the byte vector. A new BindValue alternative
    // with data() and size() would silently be bound as a BLOB, so give it its own branch.
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) stmt.bind_null(index);
          else if constexpr (std::is_same_v<T, std::int64_t>) stmt.bind_int64(index, x);
          else if constexpr (std::is_same_v<T, double>) stmt.bind_double(index, x);
          else if constexpr (std::is_same_v<T, std::string>) stmt.bind_text(index, x);
          else stmt.bind_blob(index, x.data(), x.size());
        },
        v);
    ++index;
  }
}

json real_cell(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  return value;
}

// The storage class is read per cell because one SQLite column can hold different classes in
// different rows. It is asked for before any sqlite3_column_* accessor, since a conversion by
// those can make the reported type meaningless.
json read_cell(sqlite3_stmt* stmt, int index) {
  switch (sqlite3_column_type(stmt, index)) {
    case SQLITE_INTEGER: {
      // A number where JSON holds it exactly (count(*), sums, keys), the
      // text of its digits beyond 2^53 - 1.
      constexpr std::int64_t kSafe = 9007199254740991;
      const std::int64_t value = sqlite3_column_int64(stmt, index);
      // The range is symmetric: 9007199254740991 stays a number, while 9007199254740992 and
      // -9007199254740992 become strings.
      if (value >= -kSafe && value <= kSafe) return json(value);
      // The longest 64-bit value, the minimum, takes 20 characters with its sign, so to_chars
      // cannot run out of room. It writes no terminator, hence the string is built up to r.ptr.
      char buffer[24];
      const auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
      return json(std::string(buffer, r.ptr));
    }
    case SQLITE_FLOAT: {
      return real_cell(sqlite3_column_double(stmt, index));
    }
    case SQLITE_TEXT: {
      // Fetch the text before its byte count: sqlite3_column_text may convert the value to UTF-8,
      // and the length must be that of the converted text. Using the length also keeps embedded
      // NUL bytes.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
      const std::string_view view(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, index)));
      // By default the JSON library throws on invalid UTF-8 when it serializes, so the cell is
      // refused here, where the column can still be named.
      if (!is_valid_utf8(view)) {
        const char* name = sqlite3_column_name(stmt, index);
        throw SqliteError(std::string("column '") + (name ? name : "?") + "' holds text that is not valid UTF-8",
                          SQLITE_MISMATCH);
      }
      return json(std::string(view));
    }
    case SQLITE_BLOB: {
      // SQLite returns a null pointer for an empty BLOB; the size is then 0, so base64_encode
      // never reads the pointer and the cell is "".
      const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, index));
      return json(base64_encode(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt, index))));
    }
    default: return json(nullptr);
  }
}

// Cell i lands at row[i] only if the row starts empty, and compute_row_keys relies on that
// position.
void read_row(sqlite3_stmt* stmt, int column_count, std::vector<json>& row) {
  row.reserve(static_cast<std::size_t>(column_count));
  for (int i = 0; i < column_count; ++i) row.push_back(read_cell(stmt, i));
}

namespace {

// The table's own key flag (the pk of PRAGMA table_info) for a result column
// that is a plain column of a table; an expression is never a key.
bool is_table_key_column(sqlite3_stmt* stmt, int index) {
  // These report the origin, not the alias: for SELECT id AS x the column is id. SQLite offers
  // them only when built with SQLITE_ENABLE_COLUMN_METADATA.
  const char* table = sqlite3_column_table_name(stmt, index);
  const char* column = sqlite3_column_origin_name(stmt, index);
  if (!table || !column) return false;
  int primary_key = 0;
  const int rc = sqlite3_table_column_metadata(sqlite3_db_handle(stmt), sqlite3_column_database_name(stmt, index),
                                               table, column, nullptr, nullptr, nullptr, &primary_key, nullptr);
  // Every column of a composite key has the flag set. A failed lookup counts as "not a key"
  // instead of failing the query.
  return rc == SQLITE_OK && primary_key != 0;
}

}  // namespace

std::vector<ColumnInfo> describe_columns(sqlite3_stmt* stmt) {
  const int n = sqlite3_column_count(stmt);
  std::vector<ColumnInfo> columns;
  columns.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    const char* declared = sqlite3_column_decltype(stmt, i);
    ColumnInfo c;
    c.name = name ? name : "";
    // An expression such as count(*) has no declared type. "VARIANT" is not in the type table, so
    // its kind becomes String.
    c.type = declared ? declared : "VARIANT";
    if (!is_valid_utf8(c.name) || !is_valid_utf8(c.type)) {
      throw SqliteError("a column name or type is not valid UTF-8", SQLITE_MISMATCH);
    }
    c.kind = sqlite_type_code(c.type);
    c.editability = domain::ColumnEditability::Native;
    // Set for every column without asking SQLite about a NOT NULL constraint.
    c.nullable = true;
    c.primary_key = is_table_key_column(stmt, i);
    columns.push_back(std::move(c));
  }
  return columns;
}

ColumnValueKind sqlite_type_code(std::string_view declared_type) {
  // With no "(" find returns npos and substr keeps the whole text. "DECIMAL (10,2)" is cut to
  // "DECIMAL " and trimmed, which gives Decimal.
  const std::string_view base = trim_value(declared_type.substr(0, declared_type.find('(')));
  for (const auto& entry : kTypeTable) {
    if (iequals(base, entry.name)) return entry.kind;
  }
  return ColumnValueKind::String;
}

// With key columns id and lang, a row [7, "en"] gets "7:en", and a row [7, null] with number 12
// gets "7:null:12". SQLite allows repeated NULLs in many primary keys, so the row number keeps
// such rows apart.
std::vector<std::string> compute_row_keys(const std::vector<std::vector<json>>& rows, std::uint64_t first_row,
                                          const std::vector<ColumnInfo>& columns) {
  std::vector<std::size_t> keys;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].primary_key) keys.push_back(i);
  }
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const std::string number = std::to_string(first_row + r);
    std::string key;
    bool any = false;
    bool had_null = false;
    for (std::size_t k : keys) {
      // A row shorter than the column list skips the missing cells; if no key cell is left, the
      // row number becomes the key.
      if (k >= rows[r].size()) continue;
      if (any) key += ':';
      key += key_part(rows[r][k]);
      had_null = had_null || rows[r][k].is_null();
      any = true;
    }
    if (!any) key = number;
    else if (had_null) key += ":" + number;
    out.push_back(std::move(key));
  }
  return out;
}

std::string base64_encode(const unsigned char* data, std::size_t size) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: sizes 0, 1, 3 and 4 give 0, 4, 4 and 8.
  // The writes through o fill exactly this length.
  out.resize((size + 2) / 3 * 4);
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const unsigned v = (unsigned{data[i]} << 16) | (unsigned{data[i + 1]} << 8) | data[i + 2];
    *o++ = alphabet[(v >> 18) & 63];
    *o++ = alphabet[(v >> 12) & 63];
    *o++ = alphabet[(v >> 6) & 63];
    *o++ = alphabet[v & 63];
  }
  // One or two bytes remain. "M" becomes "TQ==" and "Ma" becomes "TWE=", the absent low bits being
  // zero.
  if (i < size) {
    const bool two = i + 1 < size;
    const unsigned v = (unsigned{data[i]} << 16) | (two ? unsigned{data[i + 1]} << 8 : 0u);
    *o++ = alphabet[(v >> 18) & 63];
    *o++ = alphabet[(v >> 12) & 63];
    *o++ = two ? alphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace korvanest::providers::database::sqlite
