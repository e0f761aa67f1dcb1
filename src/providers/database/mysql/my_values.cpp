/*
 * Converts values in both directions between the MySQL client and the application. Result cells
 * arrive as the server's text with their MyField and become JSON values through convert_cell, or
 * entries of a TextPage, where plain texts and integers skip the JSON step and the rest falls back
 * to convert_cell. Parameters go the other way: a DbValue is bound by its own tag, or, when the
 * target column's type is known, a string for a date or time column is parsed into a MYSQL_TIME
 * first. Integers beyond 2^53 - 1 leave as strings, so that a reader holding numbers as doubles
 * does not round them.
 */
#include "providers/database/mysql/my_values.hpp"

#include <mysql.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "providers/database/driver/result_rows.hpp"
#include "support/base64.hpp"
#include "support/app_error.hpp"

namespace korvanest::providers::database::mysql {

using domain::ColumnEditability;
using domain::ColumnValueKind;
using domain::json;

namespace {

struct TypeEntry {
  std::string_view name;
  ColumnValueKind kind;
};

// The types whose cells the grid edits natively.
constexpr TypeEntry kTypeTable[] = {
    {"BOOLEAN", ColumnValueKind::Bool},      {"TINYINT", ColumnValueKind::Int32},
    {"SMALLINT", ColumnValueKind::Int32},    {"MEDIUMINT", ColumnValueKind::Int32},
    {"INT", ColumnValueKind::Int32},         {"BIGINT", ColumnValueKind::Int64},
    {"FLOAT", ColumnValueKind::Float32},     {"DOUBLE", ColumnValueKind::Float64},
    {"DECIMAL", ColumnValueKind::Decimal},   {"NUMERIC", ColumnValueKind::Decimal},
    {"CHAR", ColumnValueKind::String},       {"VARCHAR", ColumnValueKind::String},
    {"TEXT", ColumnValueKind::String},       {"TINYTEXT", ColumnValueKind::String},
    {"MEDIUMTEXT", ColumnValueKind::String}, {"LONGTEXT", ColumnValueKind::String},
    {"BINARY", ColumnValueKind::Bytes},      {"VARBINARY", ColumnValueKind::Bytes},
    {"BLOB", ColumnValueKind::Bytes},        {"TINYBLOB", ColumnValueKind::Bytes},
    {"MEDIUMBLOB", ColumnValueKind::Bytes},  {"LONGBLOB", ColumnValueKind::Bytes},
    {"TIMESTAMP", ColumnValueKind::Datetime}, {"DATETIME", ColumnValueKind::Datetime},
    {"DATE", ColumnValueKind::Date},         {"TIME", ColumnValueKind::Time},
};

// Compares exactly, so the caller must pass the name in upper case and without a length: "varchar"
// and "VARCHAR(20)" both find nothing.
std::optional<ColumnValueKind> table_kind(std::string_view name) {
  for (const auto& e : kTypeTable) {
    if (e.name == name) return e.kind;
  }
  return std::nullopt;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Goes by the column's name alone: "ID" and "user_id" match, "paid" does not, because the
// underscore is part of the suffix.
bool is_id_like(std::string_view name) {
  return iequals(name, "id") || (name.size() >= 3 && iequals(name.substr(name.size() - 3), "_id"));
}

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// 2^53 - 1, the end of the range in which a double tells each integer from its neighbours. Larger
// magnitudes are passed on as strings.
constexpr std::uint64_t kSafeMax = 9007199254740991ULL;

json safe_unsigned(std::uint64_t v) { return v <= kSafeMax ? json(v) : json(std::to_string(v)); }
json safe_signed(std::int64_t v) {
  // The negation is done in unsigned arithmetic because the smallest int64 has no positive
  // counterpart and negating it would overflow. For -5 the cast gives 2^64 - 5, and 0 minus that
  // wraps to 5.
  const std::uint64_t magnitude = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  return magnitude <= kSafeMax ? json(v) : json(std::to_string(v));
}

// Tries the unsigned reading first when the column has that flag, then the signed one. Text that
// is not wholly an integer comes back unchanged as a string, so no cell is lost to a parse error.
json integer_cell(std::string_view t, bool is_unsigned) {
  if (is_unsigned) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec == std::errc() && end == t.data() + t.size()) return safe_unsigned(v);
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec == std::errc() && end == t.data() + t.size()) return safe_signed(v);
  return json(std::string(t));
}

json double_cell(std::string_view t) {
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // JSON has no infinity or NaN, so these become null, as does text that cannot be read as a
  // double.
  if (ec != std::errc() || !std::isfinite(v)) return nullptr;
  return json(v);
}

// A BIT value arrives as raw bytes, the most significant first: 0x01 0x02 gives (1 << 8) | 2 =
// 258. The type holds at most 64 bits, which fit the accumulator.
json bit_cell(std::string_view bytes) {
  std::uint64_t v = 0;
  for (unsigned char c : bytes) v = (v << 8) | c;
  return safe_unsigned(v);
}

// Gives a JSON string that holds the document in compact form, not a nested value: {"a": 1}
// becomes the text {"a":1}. Parsing runs with exceptions off, and text that does not parse is
// returned as it is.
json json_cell(std::string_view t) {
  auto parsed = json::parse(t, nullptr, false);
  if (parsed.is_discarded()) return json(std::string(t));
  return json(parsed.dump(-1, ' ', false, json::error_handler_t::replace));
}

// The decimal grammar: optional sign, digits with an optional point, an
// optional exponent; at least one digit.
bool is_decimal_text(std::string_view t, std::string& why) {
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++digits;
  }
  // Digits on both sides of the point are counted together, so "5." and ".5" pass while "." and
  // "-" do not.
  if (digits == 0) {
    why = "no digits";
    return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++exp;
    if (exp == 0) {
      why = "exponent without digits";
      return false;
    }
  }
  // Whatever the grammar did not consume is an error, with a position counted from zero: "12a"
  // reports position 2. Surrounding spaces are refused as well.
  if (i != t.size()) {
    why = "unexpected character at position " + std::to_string(i);
    return false;
  }
  return true;
}

// TEXT and BLOB columns share the same type codes, and only the binary character set, number 63,
// tells bytes from text. ENUM and SET values can be reported as strings in that set too; their
// flags keep them out, since they are names to be shown and not bytes to be encoded.
bool is_binary_string(const MyField& field) {
  const bool stringish = field.type == MYSQL_TYPE_STRING || field.type == MYSQL_TYPE_VAR_STRING ||
                         field.type == MYSQL_TYPE_VARCHAR || field.type == MYSQL_TYPE_BLOB ||
                         field.type == MYSQL_TYPE_TINY_BLOB || field.type == MYSQL_TYPE_MEDIUM_BLOB ||
                         field.type == MYSQL_TYPE_LONG_BLOB;
  return stringish && field.charset == 63 && !(field.flags & (ENUM_FLAG | SET_FLAG));
}

}  // namespace

// Expects a bare type name in either case. One with a length or attribute, such as "varchar(20)",
// matches neither list and is read-only.
ColumnEditability data_type_editability(std::string_view data_type) {
  std::string upper;
  for (const char c : data_type) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (table_kind(upper)) return ColumnEditability::Native;
  // Text the server reads into these as the user typed it.
  for (std::string_view name : {"BOOL", "ENUM", "SET", "YEAR", "JSON", "UUID", "INET4", "INET6"}) {
    if (upper == name) return ColumnEditability::Native;
  }
  return ColumnEditability::Readonly;
}

std::vector<domain::ResultColumn> describe_columns(const std::vector<MyField>& fields) {
  std::vector<domain::ResultColumn> out;
  out.reserve(fields.size());
  for (const auto& f : fields) {
    domain::ResultColumn c;
    c.name = f.name;
    c.type = f.type_name;
    c.nullable = true;
    const auto kind = table_kind(f.type_name);
    // The name test comes before the type test, so an INT column called user_id is marked as a key
    // and read-only although its type could be edited. It still gets its real kind, Int32, for
    // display. The key mark is derived from the name, not from the server's metadata.
    if (is_id_like(f.name)) {
      c.primary_key = true;
      c.editability = ColumnEditability::Readonly;
      c.kind = kind.value_or(ColumnValueKind::String);
    } else if (kind) {
      c.kind = *kind;
      c.editability = ColumnEditability::Native;
    } else if (has(f.type_name, "BOOL") || has(f.type_name, "JSON")) {
      c.kind = ColumnValueKind::String;
      c.editability = ColumnEditability::Native;
    } else {
      c.kind = ColumnValueKind::String;
      c.editability = ColumnEditability::Readonly;
    }
    out.push_back(std::move(c));
  }
  return out;
}

// An absent text is SQL NULL and becomes JSON null; an empty text is a value and stays an empty
// string in a character column. The branches choose by the wire type, and only what they leave
// over is tested for being binary.
json convert_cell(const MyField& field, std::optional<std::string_view> text) {
  if (!text) return nullptr;
  const std::string_view t = *text;
  switch (field.type) {
    case MYSQL_TYPE_NULL: return nullptr;
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    // The flag decides the first parse: 18446744073709551615 fits only the unsigned reading, and
    // safe_unsigned then returns it as a string.
    case MYSQL_TYPE_LONGLONG: return integer_cell(t, (field.flags & UNSIGNED_FLAG) != 0);
    // A YEAR is its four digits as the server writes them: the number 0
    // would come back as 2000, which is what a one-digit year means.
    case MYSQL_TYPE_YEAR: return json(std::string(t));
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE: return double_cell(t);
    case MYSQL_TYPE_BIT: return bit_cell(t);
    case MYSQL_TYPE_JSON: return json_cell(t);
    case MYSQL_TYPE_GEOMETRY: return json(base64_encode(t));
    default: break;
  }
  // Binary strings and blobs (the binary character set) are bytes; every
  // other value, dates and times and DECIMAL included, is the server's text.
  if (is_binary_string(field)) return json(base64_encode(t));
  return json(std::string(t));
}

namespace {

// A cell refers to its text by offset and length in the page's one buffer, so it stays valid when
// the buffer grows and moves. The offset must be read before the text is appended.
void append_page_cell(domain::ports::TextPage& page, std::string_view text, domain::ports::TextCell::Kind kind) {
  page.cells.push_back({page.data.size(), text.size(), kind});
  page.data.append(text);
}

// The digits of a canonical integer text (no sign on zero, no leading zeros,
// as ZEROFILL columns have), whose value is inside the exact range.
template <class T>
std::optional<bool> canonical_integer(std::string_view t) {
  // Three answers: no value when the text is not canonical, true when its magnitude is at most
  // kSafeMax, false when it is larger. The caller needs the difference, because a canonical
  // integer that is too large can still be copied as it stands.
  T v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  char digits[24];
  auto [last, ec2] = std::to_chars(digits, digits + sizeof digits, v);
  // Printing the value again and comparing shows whether the digits were canonical: "007" reads as
  // 7 and prints as "7", so it differs. The longest 64-bit integer takes 20 characters, which fit
  // the buffer.
  if (ec2 != std::errc() || std::string_view(digits, static_cast<std::size_t>(last - digits)) != t) return std::nullopt;
  std::uint64_t magnitude = 0;
  if constexpr (std::is_signed_v<T>) {
    magnitude = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  } else {
    magnitude = v;
  }
  return magnitude <= kSafeMax;
}

// Whether `t` is a canonical integer of at most 15 digits, which is inside
// 2^53 - 1: the common case, told without parsing.
bool short_canonical_integer(std::string_view t) {
  std::size_t i = !t.empty() && t[0] == '-' ? 1 : 0;
  const std::size_t count = t.size() - i;
  // Refuses a lone sign, leading zeros and "-0", but accepts "0". The largest 15-digit number,
  // 999999999999999, lies below 9007199254740991, so the length alone proves the range.
  if (count == 0 || count > 15 || (t[i] == '0' && (count > 1 || i == 1))) return false;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
  }
  return true;
}

// The cells whose value is the server's text as it stands (a Text cell) or
// a canonical integer's digits (a Rendered cell, or Text beyond 2^53 - 1).
// False, with nothing appended, for any other kind or text.
bool append_plain_cell(const MyField& field, std::string_view t, domain::ports::TextPage& page) {
  using Kind = domain::ports::TextCell::Kind;
  switch (field.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG: {
      // The short test needs no look at the signed flag, as its range fits both readings. Only
      // longer or unusual texts go on to the full parse.
      if (short_canonical_integer(t)) {
        append_page_cell(page, t, Kind::Rendered);
        return true;
      }
      const auto safe = (field.flags & UNSIGNED_FLAG) != 0 ? canonical_integer<std::uint64_t>(t)
                                                            : canonical_integer<std::int64_t>(t);
      // A ZEROFILL text such as "007" is left to the caller, whose convert_cell turns it into the
      // number 7 and so into the digits "7".
      if (!safe) return false;
      // Digits beyond the exact range become a Text cell, which matches the string that
      // convert_cell gives for the same value.
      append_page_cell(page, t, *safe ? Kind::Rendered : Kind::Text);
      return true;
    }
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
    case MYSQL_TYPE_BIT:
    case MYSQL_TYPE_JSON:
    case MYSQL_TYPE_GEOMETRY: return false;
    default:
      // Bytes must be base64-encoded first, which the caller does through convert_cell.
      if (is_binary_string(field)) return false;
      append_page_cell(page, t, Kind::Text);
      return true;
  }
}

}  // namespace

// Yields the same value as convert_cell, but as a page cell: JSON strings become Text without
// quotes, numbers become Rendered digits. A JSON value is built only for cells that
// append_plain_cell declines, so the two must agree on what each type means.
void append_text_cell(const MyField& field, std::optional<std::string_view> text, domain::ports::TextPage& page) {
  using Kind = domain::ports::TextCell::Kind;
  if (!text || field.type == MYSQL_TYPE_NULL) return append_page_cell(page, {}, Kind::Null);
  if (append_plain_cell(field, *text, page)) return;
  const json value = convert_cell(field, *text);
  switch (value.type()) {
    case json::value_t::null: return append_page_cell(page, {}, Kind::Null);
    case json::value_t::boolean: return append_page_cell(page, value.get<bool>() ? "true" : "false", Kind::Rendered);
    case json::value_t::string: return append_page_cell(page, value.get_ref<const std::string&>(), Kind::Text);
    default:
      return append_page_cell(page, value.dump(-1, ' ', false, json::error_handler_t::strict), Kind::Rendered);
  }
}

// Follows the same path as append_text_cell and differs in the last step, where
// domain::append_json_value writes the remaining values instead of dump().
void append_grid_cell(const MyField& field, std::optional<std::string_view> text, domain::ports::TextPage& page) {
  using Kind = domain::ports::TextCell::Kind;
  if (!text || field.type == MYSQL_TYPE_NULL) return append_page_cell(page, {}, Kind::Null);
  if (append_plain_cell(field, *text, page)) return;
  const json value = convert_cell(field, *text);
  switch (value.type()) {
    case json::value_t::null: return append_page_cell(page, {}, Kind::Null);
    case json::value_t::string: return append_page_cell(page, value.get_ref<const std::string&>(), Kind::Text);
    default: {
      // The value is written straight into the page buffer, so its length is known only
      // afterwards. The start is noted first and the cell is pushed once the text is complete.
      const std::size_t start = page.data.size();
      domain::append_json_value(page.data, value);
      page.cells.push_back({start, page.data.size() - start, Kind::Rendered});
      return;
    }
  }
}

// Converts the first result set, then each further one by recursion, so the sets in `more` keep
// their order.
domain::QueryResult rows_to_result(const MyRows& rows) {
  std::vector<domain::ResultRow> out;
  out.reserve(rows.rows.size());
  for (const auto& r : rows.rows) {
    auto& cells = out.emplace_back();
    cells.reserve(r.size());
    // Bounded by both sizes, so a row longer than the field list never reads past the fields; its
    // extra cells are dropped.
    for (std::size_t i = 0; i < r.size() && i < rows.fields.size(); ++i) {
      cells.push_back(convert_cell(rows.fields[i], r[i] ? std::optional<std::string_view>(*r[i]) : std::nullopt));
    }
  }
  auto result = driver::make_query_result(describe_columns(rows.fields), std::move(out));
  for (const MyRows& set : rows.more) result.more_results.push_back(rows_to_result(set));
  return result;
}

namespace {

// Stores the value's bytes in the machine's own layout. The width of T must match the type code,
// as with signed char for TINY or int32 for LONG; a wider T would hand over a buffer of the wrong
// size.
template <class T>
MyParam number_param(int type, T value, bool is_unsigned = false) {
  MyParam p;
  p.type = type;
  p.is_unsigned = is_unsigned;
  p.bytes.assign(reinterpret_cast<const char*>(&value), sizeof value);
  return p;
}

MyParam text_param(int type, std::string text) {
  MyParam p;
  p.type = type;
  p.bytes = std::move(text);
  return p;
}

// Names the kind for the message about an unsupported parameter in bind_db_value.
std::string_view param_kind_name(const domain::DbValue& v) {
  using domain::DbValueTag;
  switch (v.tag()) {
    case DbValueTag::Date: return "Date";
    case DbValueTag::Time: return "Time";
    case DbValueTag::Datetime: return "Datetime";
    case DbValueTag::Interval: return "Interval";
    case DbValueTag::Inet: return "Inet";
    case DbValueTag::Array: return "Array";
    case DbValueTag::Ejson: return "Ejson";
    default: return domain::db_value_tag_name(v.tag());
  }
}

// Lower-case hex with a hyphen before bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and
// 12 digits, 36 characters in all.
std::string uuid_text(const domain::DbUuid& u) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[u.bytes[i] >> 4];
    out += kHex[u.bytes[i] & 15];
  }
  return out;
}

// Reports the value's byte length and the reason, not the value itself, so cell contents do not
// end up in error messages.
[[noreturn]] void invalid_value(std::string_view what, std::size_t length, std::string_view detail) {
  throw AppError(ErrorCode::VALID_001, "Invalid " + std::string(what) + " value (byte length: " +
                                           std::to_string(length) + "): " + std::string(detail));
}

std::string_view trim(std::string_view t) {
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  return t;
}

// Reads exactly `n` digits at `i`.
bool digits(std::string_view t, std::size_t& i, std::size_t n, unsigned& out) {
  // The length is checked before any character is read. The position moves only on success, while
  // `out` may already hold part of a number when this fails.
  if (i + n > t.size()) return false;
  out = 0;
  for (std::size_t k = 0; k < n; ++k) {
    char c = t[i + k];
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<unsigned>(c - '0');
  }
  i += n;
  return true;
}

bool expect(std::string_view t, std::size_t& i, char c) {
  if (i >= t.size() || t[i] != c) return false;
  ++i;
  return true;
}

// Reads YYYY-MM-DD at `i` and leaves `i` behind it, so the caller decides what may follow.
bool read_date(std::string_view t, std::size_t& i, MYSQL_TIME& out) {
  unsigned y = 0, m = 0, d = 0;
  if (!digits(t, i, 4, y) || !expect(t, i, '-') || !digits(t, i, 2, m) || !expect(t, i, '-') || !digits(t, i, 2, d)) {
    return false;
  }
  const std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(y)), std::chrono::month(m),
                                        std::chrono::day(d)};
  // Checks against the calendar, leap years included: 2024-02-29 passes, 2023-02-29 and 2024-04-31
  // do not. Zero months and days fail here too, which is why bind_declared looks for them
  // beforehand.
  if (!ymd.ok()) return false;
  out.year = y;
  out.month = m;
  out.day = d;
  return true;
}

// One to three digits of hours, for a TIME column's duration.
bool duration_hours(std::string_view t, std::size_t& i, unsigned& out) {
  const std::size_t from = i;
  out = 0;
  // Stops after three digits. A fourth one is left standing where read_time expects a colon, so
  // "1000:00" is refused.
  while (i < t.size() && i - from < 3 && t[i] >= '0' && t[i] <= '9') {
    out = out * 10 + static_cast<unsigned>(t[i++] - '0');
  }
  return i > from;
}

// hh:mm[:ss[.ffffff]]; `seconds` and `fraction` say which parts are allowed.
// A time of day has two digits of hours up to 23; a duration (max_hours
// above 23) one to three up to max_hours.
bool read_time(std::string_view t, std::size_t& i, MYSQL_TIME& out, bool need_seconds, bool allow_fraction,
               unsigned max_hours = 23) {
  unsigned h = 0, mi = 0, s = 0;
  const bool hours = max_hours > 23 ? duration_hours(t, i, h) : digits(t, i, 2, h);
  if (!hours || !expect(t, i, ':') || !digits(t, i, 2, mi) || h > max_hours || mi > 59) return false;
  if (i < t.size() && t[i] == ':') {
    ++i;
    if (!digits(t, i, 2, s) || s > 59) return false;
    if (allow_fraction && i < t.size() && t[i] == '.') {
      ++i;
      unsigned long frac = 0;
      std::size_t n = 0;
      while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
        // Only the first six digits count, and later ones are consumed but dropped without
        // rounding: ".1234567" gives 123456. This also keeps a long fraction from overflowing the
        // number.
        if (n < 6) frac = frac * 10 + static_cast<unsigned>(t[i] - '0');
        ++i, ++n;
      }
      if (n == 0) return false;
      // Scales a short fraction up to microseconds: ".5" starts as 5 with n = 1 and is multiplied
      // by ten five times, giving 500000.
      for (; n < 6; ++n) frac *= 10;
      out.second_part = frac;
    }
  } else if (need_seconds) {
    return false;
  }
  out.hour = h;
  out.minute = mi;
  out.second = s;
  return true;
}

// Passes a copy of the struct's bytes, not text. The caller must have set time_type to suit
// `type`.
MyParam time_param(int type, const MYSQL_TIME& t) {
  MyParam p;
  p.type = type;
  p.bytes.assign(reinterpret_cast<const char*>(&t), sizeof t);
  return p;
}

// The column types that change how a value is bound. For Other, the value's own tag decides.
enum class Declared { Other, Date, Datetime, Time, Binary16 };

Declared declared_kind(const domain::ColumnDescriptor& d) {
  std::string t;
  for (char c : d.native_type_name) t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The type name ends at the first parenthesis or space, so "datetime(6)" reads as "datetime".
  // Without either, the position is npos and the whole name is kept.
  auto word_end = t.find_first_of("( ");
  const std::string word = t.substr(0, word_end);
  if (word == "date") return Declared::Date;
  if (word == "datetime" || word == "timestamp") return Declared::Datetime;
  if (word == "time") return Declared::Time;
  // The length matters here: only a column of exactly 16 bytes takes a UUID in raw form, so
  // "binary(20)" falls through to Other.
  if (word == "binary" && t.rfind("binary(16)", 0) == 0) return Declared::Binary16;
  return Declared::Other;
}

// A date with a zero month or day ("0000-00-00", "2024-00-00", with or
// without a time after it), which the server stores where its sql_mode
// allows: the text goes as it is, for the server to judge.
bool is_zero_date_form(std::string_view t) {
  std::size_t i = 0;
  unsigned y = 0, m = 0, d = 0;
  if (!digits(t, i, 4, y) || !expect(t, i, '-') || !digits(t, i, 2, m) || !expect(t, i, '-') || !digits(t, i, 2, d)) {
    return false;
  }
  // At least one of month and day must be zero. "2024-00-15" qualifies, "2024-05-01" goes on to
  // the normal parser, and "2024-13-00" is left to it to be refused.
  if (m > 12 || d > 31 || (m != 0 && d != 0)) return false;
  // Only the separator after the date is looked at; a time behind it is not examined and travels
  // with the text.
  return i == t.size() || t[i] == ' ' || t[i] == 'T';
}

// Binds a value for a column of known kind. Only strings meant for date and time columns are
// parsed here, and a UUID for a 16-byte binary column goes as its raw bytes; everything else is
// passed to bind_db_value. Surrounding whitespace is trimmed before parsing, while the length
// given in an error is that of the untrimmed text.
MyParam bind_declared(const domain::DbValue& value, Declared kind) {
  if (const auto* uuid = value.get_if<domain::DbUuid>(); uuid && kind == Declared::Binary16) {
    return text_param(MYSQL_TYPE_BLOB, std::string(reinterpret_cast<const char*>(uuid->bytes.data()), 16));
  }
  const auto* text = value.get_if<std::string>();
  if (!text || kind == Declared::Other || kind == Declared::Binary16) return bind_db_value(value);
  const std::string_view t = trim(*text);
  // Has to come before read_date, which would reject these dates as not on the calendar.
  if ((kind == Declared::Date || kind == Declared::Datetime) && is_zero_date_form(t)) {
    return text_param(MYSQL_TYPE_STRING, std::string(t));
  }
  MYSQL_TIME out{};
  std::size_t i = 0;
  if (kind == Declared::Date) {
    out.time_type = MYSQL_TIMESTAMP_DATE;
    if (!read_date(t, i, out) || i != t.size()) invalid_value("date", text->size(), "expected `YYYY-MM-DD`");
    return time_param(MYSQL_TYPE_DATE, out);
  }
  if (kind == Declared::Datetime) {
    out.time_type = MYSQL_TIMESTAMP_DATETIME;
    // A date alone is not enough for a datetime column. The size test guards the look at the
    // separator after it.
    bool ok = read_date(t, i, out) && i < t.size() && (t[i] == ' ' || t[i] == 'T');
    if (ok) {
      const bool t_form = t[i] == 'T';
      ++i;
      // The separator selects the rules. After a 'T' the seconds are optional and a fraction is
      // refused; after a space the seconds are required and a fraction is allowed. So
      // "2024-05-01T10:30" passes and "2024-05-01 10:30" does not.
      ok = read_time(t, i, out, !t_form, !t_form) && i == t.size();
    }
    if (!ok) invalid_value("datetime", text->size(), "expected `YYYY-MM-DD HH:MM:SS` or `YYYY-MM-DDTHH:MM[:SS]`");
    return time_param(MYSQL_TYPE_DATETIME, out);
  }
  // A TIME column holds a duration: -838:59:59.999999 to 838:59:59.999999.
  out.time_type = MYSQL_TIMESTAMP_TIME;
  out.neg = !t.empty() && t.front() == '-';
  // The sign is carried in `neg` and skipped here, because read_time accepts digits only. A
  // leading '+' is refused for the same reason.
  if (out.neg) i = 1;
  if (!read_time(t, i, out, false, true, 838) || i != t.size()) {
    invalid_value("time", text->size(), "expected `[-]HH:MM[:SS]` from -838:59:59 to 838:59:59");
  }
  // The binary protocol carries whole days apart from the hours.
  out.day = out.hour / 24;
  // Must follow the division, which needs the full hours: "30:15" becomes day 1 and hour 6, and
  // 838 hours become 34 days and 22 hours.
  out.hour %= 24;
  return time_param(MYSQL_TYPE_TIME, out);
}

MyParam bind_described(const domain::DbValue& value, const domain::ColumnDescriptor& d) {
  return bind_declared(value, declared_kind(d));
}

// The number goes as text, so it never passes through a double and keeps all its digits. The
// grammar check makes a bad number fail here, before anything is sent.
MyParam decimal_param(std::string text) {
  std::string why;
  if (!is_decimal_text(text, why)) invalid_value("decimal", text.size(), why);
  return text_param(MYSQL_TYPE_NEWDECIMAL, std::move(text));
}

}  // namespace

// Binds by the value's own tag, knowing nothing of the target column: a UUID goes as its
// 36-character text and JSON as compact text. Kinds without a case here throw RES_002, dates,
// times and arrays among them.
MyParam bind_db_value(const domain::DbValue& value) {
  using domain::DbValueTag;
  switch (value.tag()) {
    case DbValueTag::Null: {
      MyParam p;
      p.type = MYSQL_TYPE_NULL;
      p.is_null = true;
      return p;
    }
    // TINY is one byte wide, and number_param copies as many bytes as its type has, hence the
    // signed char in place of bool or int.
    case DbValueTag::Bool: return number_param<signed char>(MYSQL_TYPE_TINY, *value.get_if<bool>() ? 1 : 0);
    case DbValueTag::Int32: return number_param(MYSQL_TYPE_LONG, *value.get_if<std::int32_t>());
    case DbValueTag::Int64: return number_param(MYSQL_TYPE_LONGLONG, *value.get_if<std::int64_t>());
    // Without the unsigned mark the same eight bytes would be read as signed, and
    // 18446744073709551615 would become -1.
    case DbValueTag::UInt64: return number_param(MYSQL_TYPE_LONGLONG, *value.get_if<std::uint64_t>(), true);
    case DbValueTag::Float32: return number_param(MYSQL_TYPE_FLOAT, *value.get_if<float>());
    case DbValueTag::Float64: return number_param(MYSQL_TYPE_DOUBLE, *value.get_if<double>());
    case DbValueTag::String: return text_param(MYSQL_TYPE_STRING, *value.get_if<std::string>());
    case DbValueTag::Bytes: {
      const auto& b = *value.get_if<domain::DbBytes>();
      return text_param(MYSQL_TYPE_BLOB, std::string(b.begin(), b.end()));
    }
    case DbValueTag::Decimal: return decimal_param(value.get_if<domain::DbDecimal>()->text);
    case DbValueTag::Uuid: return text_param(MYSQL_TYPE_STRING, uuid_text(*value.get_if<domain::DbUuid>()));
    case DbValueTag::Json:
      return text_param(MYSQL_TYPE_STRING,
                        value.get_if<json>()->dump(-1, ' ', false, json::error_handler_t::replace));
    default:
      throw AppError(ErrorCode::RES_002, "MySQL does not support param kind " + std::string(param_kind_name(value)));
  }
}

MyParams bind_db_values(const std::vector<domain::DbValue>& values) {
  MyParams out;
  out.reserve(values.size());
  for (const auto& v : values) out.push_back(bind_db_value(v));
  return out;
}

// Values and descriptors are matched by position, so a difference in count is refused before
// anything is bound.
MyParams bind_all(const std::vector<domain::DbValue>& values, const domain::ports::ParamDescriptors& descriptors) {
  if (values.size() != descriptors.size()) {
    throw AppError(ErrorCode::SYS_009, "mysql bind_all: " + std::to_string(values.size()) + " params vs " +
                                           std::to_string(descriptors.size()) + " descriptors");
  }
  MyParams out;
  out.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // A missing descriptor, or one whose type is unknown, leaves the choice to the value's own
    // tag.
    if (descriptors[i] && !descriptors[i]->type_unknown) out.push_back(bind_described(values[i], *descriptors[i]));
    else out.push_back(bind_db_value(values[i]));
  }
  return out;
}

// Works out each column's kind once, so that binding many rows does not parse the type names again
// for every cell. -1 stands for a column without a known type; the other numbers are Declared
// values, an enum that is local to this source file.
ParamBinder::ParamBinder(const domain::ports::ParamDescriptors& descriptors) {
  kinds_.reserve(descriptors.size());
  for (const auto& d : descriptors) {
    kinds_.push_back(d && !d->type_unknown ? static_cast<int>(declared_kind(*d)) : -1);
  }
}

// Takes the value over and may leave it emptied. A column past the end of the descriptors is
// treated like one without a known type.
MyParam ParamBinder::bind(domain::DbValue&& value, std::size_t column) const {
  const int kind = column < kinds_.size() ? kinds_[column] : -1;
  // Texts that go as they are: moved, not copied; everything else as
  // bind_described and bind_db_value bind it.
  const bool as_text = kind < 0 || kind == static_cast<int>(Declared::Other) ||
                       kind == static_cast<int>(Declared::Binary16);
  if (auto* text = std::get_if<std::string>(&value.value); text && as_text) {
    return text_param(MYSQL_TYPE_STRING, std::move(*text));
  }
  // A decimal binds the same way whatever the column, so it is caught before the kinds are told
  // apart and its text is moved.
  if (auto* decimal = std::get_if<domain::DbDecimal>(&value.value)) return decimal_param(std::move(decimal->text));
  if (kind < 0) return bind_db_value(value);
  return bind_declared(value, static_cast<Declared>(kind));
}

bool is_mysql8_or_later(std::string_view version) {
  std::string lower;
  for (char c : version) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // MariaDB has to be ruled out by name, since its own numbering would pass the test below:
  // "10.11.6-MariaDB" has major version 10.
  if (lower.find("mariadb") != std::string::npos) return false;
  // Takes the text up to the first dot or hyphen: "8.0.36-log" gives "8".
  auto head = trim(version.substr(0, version.find_first_of(".-")));
  // from_chars does not accept a plus sign, so it is removed first.
  if (!head.empty() && head.front() == '+') head.remove_prefix(1);
  unsigned major = 0;
  auto [end, ec] = std::from_chars(head.data(), head.data() + head.size(), major);
  // A version that is empty or does not begin with a plain number counts as older than 8.
  if (ec != std::errc() || end != head.data() + head.size() || head.empty()) return false;
  return major >= 8;
}

// Tells whether a column default is an expression or a literal. No answer is given when there is
// no default or the server is not MySQL 8 or later, as the mark looked for is one that MySQL 8
// writes into the column's extra text.
std::optional<domain::DefaultKind> default_kind(bool mysql8, bool has_default, std::string_view extra) {
  if (!mysql8 || !has_default) return std::nullopt;
  std::string upper;
  for (char c : extra) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Searches within the text because the mark can stand beside others, as in "DEFAULT_GENERATED on
  // update CURRENT_TIMESTAMP".
  if (upper.find("DEFAULT_GENERATED") != std::string::npos) return domain::DefaultKind::Expression;
  return domain::DefaultKind::Literal;
}

}  // namespace korvanest::providers::database::mysql
