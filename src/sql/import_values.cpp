// The conversion of one imported value to what its column binds: the readers
// of a field's text, a declared type's families, coerce_import_value and
// ImportTextColumn.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/import_rows.hpp"
#include "sql/import_rows_internal.hpp"
#include "support/base64.hpp"

namespace korvanest::sql {
using namespace import_detail;

namespace {

bool has(std::string_view haystack, std::string_view needle) { return haystack.find(needle) != std::string_view::npos; }

[[noreturn]] void import_error(std::string message) {
  throw AppError::from_message(ErrorCode::IMPORT_001, message);
}
[[noreturn]] void unsupported(std::string message) {
  throw AppError::from_message(ErrorCode::RES_003, message);
}

// Digits above the signed range, for an unsigned column.
std::optional<std::uint64_t> read_uint64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

bool is_nan_word(std::string_view s) {
  const std::string t = lower(s);
  return t == "nan" || t == "+nan" || t == "-nan";
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

namespace import_detail {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim_blanks(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::int64_t> read_int64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  const std::string_view digits = s.front() == '-' ? s.substr(1) : s;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::optional<double> read_finite_double(std::string_view s) {
  if (s.size() > 1 && s.front() == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// NaN and the infinities as PostgreSQL writes them (and "inf"), any case.
std::optional<double> read_special_double(std::string_view s) {
  const std::string t = lower(s);
  if (t == "nan" || t == "+nan" || t == "-nan") return std::numeric_limits<double>::quiet_NaN();
  if (t == "infinity" || t == "+infinity" || t == "inf" || t == "+inf") return std::numeric_limits<double>::infinity();
  if (t == "-infinity" || t == "-inf") return -std::numeric_limits<double>::infinity();
  return std::nullopt;
}

// Hyphenated, simple (32 digits), braced or urn:uuid: forms.
std::optional<domain::DbUuid> read_uuid(std::string_view s) {
  if (s.size() == 45 && lower(s.substr(0, 9)) == "urn:uuid:") s.remove_prefix(9);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  std::string digits;
  if (s.size() == 36) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash_place != (s[i] == '-')) return std::nullopt;
      if (!dash_place) digits.push_back(s[i]);
    }
  } else if (s.size() == 32) {
    digits.assign(s);
  } else {
    return std::nullopt;
  }
  domain::DbUuid out;
  for (std::size_t i = 0; i < 16; ++i) {
    const int high = hex_value(digits[2 * i]);
    const int low = hex_value(digits[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return out;
}

TypeClass classify(std::string_view type) {
  TypeClass c;
  c.json = is_json_type(type);
  c.integer = is_integer_type(type);
  c.unsigned_integer = c.integer && has(lower(type), "unsigned");
  c.floating = is_float_type(type);
  c.numeric = is_numeric_type(type);
  c.boolean = is_bool_type(type);
  c.uuid = is_uuid_type(type);
  c.bytes = is_binary_type(type);
  return c;
}

// The bytes of a binary column's text: Base64 (the form every export
// writes), or \x and hex digits (PostgreSQL's own form). Nullopt when the
// text is neither.
std::optional<domain::DbBytes> read_bytes(std::string_view s) {
  domain::DbBytes out;
  if (s.size() >= 2 && s[0] == '\\' && (s[1] == 'x' || s[1] == 'X')) {
    if (s.size() % 2 != 0) return std::nullopt;
    out.reserve((s.size() - 2) / 2);
    for (std::size_t i = 2; i < s.size(); i += 2) {
      const int high = hex_value(s[i]);
      const int low = hex_value(s[i + 1]);
      if (high < 0 || low < 0) return std::nullopt;
      out.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return out;
  }
  try {
    const std::string decoded = base64_decode(s);
    out.assign(decoded.begin(), decoded.end());
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
  return out;
}

void append_copy_bytes(std::string& out, const domain::DbBytes& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  // COPY's text form reads "\\x..." as the bytea input "\x...".
  out += "\\\\x";
  for (const std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
}

}  // namespace import_detail

namespace {

DbValue coerce_number(const json& value, const TypeClass& t) {
  const std::string text = value.dump();
  if (t.integer) {
    if (value.is_number_integer() && !value.is_number_unsigned()) return make_db_value<std::int64_t>(value.get<std::int64_t>());
    if (value.is_number_unsigned()) {
      const auto u = value.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return make_db_value<std::int64_t>(static_cast<std::int64_t>(u));
      }
      if (t.unsigned_integer) return make_db_value<std::uint64_t>(u);
    } else {
      const double d = value.get<double>();
      // 2^63 itself is out of range; every double below it converts exactly.
      if (std::isfinite(d) && std::floor(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        return make_db_value<std::int64_t>(static_cast<std::int64_t>(d));
      }
    }
    import_error("cannot import " + text + " into an integer column");
  }
  if (t.floating) return make_db_value<double>(value.get<double>());
  if (t.numeric) return make_db_value(domain::DbDecimal{text});
  // SQLite: a number is that number, which a text column's affinity turns
  // into its text and a column without a type keeps.
  if (t.affinity && !t.json && !t.boolean && !t.uuid && !t.bytes) {
    if (value.is_number_unsigned()) {
      const auto u = value.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return make_db_value<std::int64_t>(static_cast<std::int64_t>(u));
      }
    } else if (value.is_number_integer()) {
      return make_db_value<std::int64_t>(value.get<std::int64_t>());
    } else if (value.is_number_float()) {
      return make_db_value<double>(value.get<double>());
    }
  }
  return make_db_value<std::string>(text);
}

DbValue coerce_string(const std::string& s, const TypeClass& t) {
  if (t.bytes) {
    if (auto v = read_bytes(s)) return make_db_value(std::move(*v));
    import_error("cannot convert " + debug_quoted(s.size() > 40 ? s.substr(0, 40) + "..." : s) +
                 " to bytes (expected Base64, or \\x and hex digits)");
  }
  const std::string_view trimmed = trim_blanks(s);
  if (t.affinity && (t.floating || t.numeric) && is_nan_word(trimmed)) return make_db_value<std::string>(s);
  if (t.boolean) {
    const std::string word = lower(trimmed);
    if (word == "1" || word == "t" || word == "yes" || word == "true") return make_db_value<bool>(true);
    if (word == "0" || word == "f" || word == "no" || word == "false") return make_db_value<bool>(false);
    import_error("cannot convert " + debug_quoted(s) + " to boolean");
  }
  if (t.integer) {
    if (auto v = read_int64(trimmed)) return make_db_value<std::int64_t>(*v);
    if (t.unsigned_integer) {
      if (auto v = read_uint64(trimmed)) return make_db_value<std::uint64_t>(*v);
    }
    import_error("cannot convert " + debug_quoted(s) + " to integer");
  }
  if (t.floating) {
    if (auto v = read_finite_double(trimmed)) return make_db_value<double>(*v);
    if (auto v = read_special_double(trimmed)) return make_db_value<double>(*v);
    import_error("cannot convert " + debug_quoted(s) + " to a number");
  }
  if (!t.numeric && t.uuid) {
    if (auto v = read_uuid(trimmed)) return make_db_value(*v);
    import_error("cannot convert " + debug_quoted(s) + " to uuid");
  }
  if (t.numeric) {
    if (read_finite_double(trimmed)) return make_db_value(domain::DbDecimal{std::string(trimmed)});
    // NaN and the infinities are no decimal: their text, for the server to
    // read; SQLite keeps an infinity only as a REAL.
    if (auto v = read_special_double(trimmed)) {
      if (t.affinity) return make_db_value<double>(*v);
      return make_db_value<std::string>(std::string(trimmed));
    }
    import_error("cannot convert " + debug_quoted(s) + " to a number");
  }
  return make_db_value<std::string>(s);
}

}  // namespace

bool is_json_type(std::string_view type) {
  const std::string t = lower(type);
  return t == "json" || t == "jsonb";
}
namespace {
// Names holding "int" that are no integer: intervals, ranges and multiranges
// of integers (int4range), points, and int2vector's list of numbers.
bool names_another_family(std::string_view t) {
  return has(t, "interval") || has(t, "range") || has(t, "point") || has(t, "vector");
}
}  // namespace

bool is_integer_type(std::string_view type) {
  const std::string t = lower(type);
  return (has(t, "int") || has(t, "serial")) && !names_another_family(t);
}
bool is_float_type(std::string_view type) {
  const std::string t = lower(type);
  return has(t, "real") || has(t, "float") || has(t, "double");
}
bool is_numeric_type(std::string_view type) {
  const std::string t = lower(type);
  if (names_another_family(t)) return false;
  return has(t, "int") || has(t, "numeric") || has(t, "decimal") || has(t, "real") || has(t, "float") ||
         has(t, "double");
}
bool is_bool_type(std::string_view type) { return has(lower(type), "bool"); }
bool is_uuid_type(std::string_view type) { return has(lower(type), "uuid"); }
bool is_binary_type(std::string_view type) {
  const std::string t = lower(type);
  if (t.size() > 2 && t.compare(t.size() - 2, 2, "[]") == 0) return false;
  return t == "bytea" || has(t, "blob") || t.rfind("binary", 0) == 0 || t.rfind("varbinary", 0) == 0 ||
         t == "image";
}

std::string debug_quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (u < 0x20 || u == 0x7F) {
          out += "\\u{";
          if (u >= 0x10) out.push_back(kHex[u >> 4]);
          out.push_back(kHex[u & 0xF]);
          out += "}";
        } else {
          out.push_back(c);
        }
    }
  }
  out += "\"";
  return out;
}

namespace {

// A json column's text: a JSON text goes as it is (spacing, key order,
// repeated keys and long numbers kept, and "null" the JSON null, not SQL
// NULL); any other text is a JSON string.
DbValue json_column_text(const std::string& text) {
  if (json::accept(text)) return make_db_value<std::string>(text);
  return make_db_value<json>(json(text));
}

// Whether a JSON array holds arrays, every one of them arrays of the same
// length down to the same depth: the shape of a multidimensional array.
bool is_rectangular_nest(const json& value) {
  if (value.empty() || !value.front().is_array()) return false;
  const json* level = &value;
  std::vector<std::size_t> lengths;
  while (level->is_array() && !level->empty()) {
    lengths.push_back(level->size());
    level = &level->front();
  }
  if (level->is_array()) return false;  // an empty innermost array
  auto same_shape = [&](auto&& self, const json& node, std::size_t depth) -> bool {
    if (depth == lengths.size()) return !node.is_array();
    if (!node.is_array() || node.size() != lengths[depth]) return false;
    for (const json& child : node) {
      if (!self(self, child, depth + 1)) return false;
    }
    return true;
  };
  return same_shape(same_shape, value, 0);
}

// A multidimensional array as the server's array text ({{1,2},{3,NULL}}):
// each element checked as a one-dimensional array's element would be, and
// written quoted (bytes as \x and hex digits).
void append_nested_array_text(std::string& out, const json& value, std::string_view element_type,
                              const TypeClass& element_class) {
  out += '{';
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (i) out += ',';
    const json& element = value[i];
    if (element.is_array()) {
      append_nested_array_text(out, element, element_type, element_class);
      continue;
    }
    const std::optional<DbValue> checked = coerce_classified(element, element_type, element_class);
    if (!checked) {
      out += "NULL";
      continue;
    }
    if (const auto* bytes = checked->get_if<domain::DbBytes>()) {
      // The element quoted, its backslash doubled: the same text as COPY's.
      out += '"';
      append_copy_bytes(out, *bytes);
      out += '"';
      continue;
    }
    const std::string text = element.is_string() ? element.get<std::string>() : element.dump();
    out += '"';
    for (const char c : text) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
}

// The bytes of a binary value marked as JSON files mark one where their
// column does not say it ({"$binary": {"base64": "...", "subType": "00"}},
// as a SQLite export writes a BLOB outside a BLOB column); none for any
// other value.
std::optional<domain::DbBytes> marked_bytes(const json& value) {
  if (!value.is_object() || value.size() != 1) return std::nullopt;
  const auto it = value.find("$binary");
  if (it == value.end() || !it->is_object() || it->size() != 2) return std::nullopt;
  const auto base64 = it->find("base64");
  const auto sub = it->find("subType");
  if (base64 == it->end() || sub == it->end() || !base64->is_string() || !sub->is_string()) return std::nullopt;
  try {
    const std::string bytes = base64_decode(base64->get_ref<const std::string&>());
    return domain::DbBytes(bytes.begin(), bytes.end());
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

}  // namespace

namespace import_detail {

std::optional<DbValue> coerce_classified(const json& value, std::optional<std::string_view> declared_type,
                                         const TypeClass& t) {
  // A value that says it is bytes is bytes, whatever the column's type
  // (SQLite's types are affinities; elsewhere the server judges).
  if (value.is_binary()) return make_db_value(domain::DbBytes(value.get_binary().begin(), value.get_binary().end()));
  if (!t.json || !declared_type) {
    if (auto bytes = marked_bytes(value)) return make_db_value(std::move(*bytes));
  }
  if (declared_type && t.json) {
    // A file's null is SQL NULL; the JSON null is the text "null".
    if (value.is_null()) return std::nullopt;
    if (value.is_string()) {
      // SQLite's json column is a text column: a text that is no document stays that text.
      const std::string& text = value.get_ref<const std::string&>();
      if (t.affinity && !json::accept(text)) return make_db_value<std::string>(text);
      return json_column_text(text);
    }
    return make_db_value<json>(value);
  }
  if (value.is_null()) return std::nullopt;
  if (value.is_boolean()) {
    const bool b = value.get<bool>();
    if (t.boolean) return make_db_value<bool>(b);
    if (t.numeric) return make_db_value<std::int64_t>(b ? 1 : 0);
    return make_db_value<std::string>(b ? "true" : "false");
  }
  if (value.is_number()) return coerce_number(value, t);
  if (value.is_string()) {
    // An array column's text written as a JSON array (as the exports write
    // arrays) is that array; the engine's own array text goes as it is.
    const std::string& text = value.get_ref<const std::string&>();
    const std::string_view type = declared_type.value_or(std::string_view());
    const std::string_view trimmed = trim_blanks(text);
    if (type.size() > 2 && type.substr(type.size() - 2) == "[]") {
      if (!trimmed.empty() && trimmed.front() == '[') {
        json parsed = json::parse(trimmed, nullptr, false);
        if (parsed.is_array()) return coerce_classified(parsed, declared_type, t);
      }
      return make_db_value<std::string>(text);
    }
    return coerce_string(text, t);
  }
  if (value.is_array()) {
    const std::string_view type = declared_type.value_or(std::string_view());
    if (!declared_type || type.size() < 2 || type.substr(type.size() - 2) != "[]") {
      unsupported("cannot import a JSON array into a non-JSON column (native array/composite import is not supported yet)");
    }
    const std::string_view element_type = type.substr(0, type.size() - 2);
    const TypeClass element_class = classify(element_type);
    if (!element_class.json && is_rectangular_nest(value)) {
      std::string text;
      append_nested_array_text(text, value, element_type, element_class);
      return make_db_value<std::string>(std::move(text));
    }
    std::vector<DbValue> items;
    items.reserve(value.size());
    std::size_t index = 0;
    for (const json& element : value) {
      if (element.is_array() && !element_class.json) {
        unsupported("multidimensional/nested arrays are not supported (element " + std::to_string(index) + ")");
      }
      auto coerced = coerce_classified(element, element_type, element_class);
      items.push_back(coerced ? std::move(*coerced) : DbValue());
      ++index;
    }
    return make_db_value(domain::DbArray{std::move(items)});
  }
  unsupported("cannot import a JSON object into a non-JSON column (native array/composite import is not supported yet)");
}

}  // namespace import_detail

std::optional<DbValue> coerce_import_value(const json& value, std::optional<std::string_view> declared_type) {
  const TypeClass t = declared_type ? classify(*declared_type) : TypeClass{};
  return coerce_classified(value, declared_type, t);
}

ImportTextColumn::ImportTextColumn(std::optional<std::string_view> declared_type, bool keeps_unconverted_text)
    : keeps_unconverted_text_(keeps_unconverted_text) {
  untyped_ = !declared_type || trim_blanks(*declared_type).empty();
  if (!declared_type) return;
  type_ = std::string(*declared_type);
  const TypeClass t = classify(*declared_type);
  json_ = t.json;
  integer_ = t.integer;
  unsigned_integer_ = t.unsigned_integer;
  floating_ = t.floating;
  numeric_ = t.numeric;
  boolean_ = t.boolean;
  uuid_ = t.uuid;
  bytes_ = t.bytes;
  array_ = type_->size() > 2 && type_->compare(type_->size() - 2, 2, "[]") == 0;
}

bool is_hex_bytes_field(std::string_view field) {
  if (field.size() < 2 || field[0] != '\\' || (field[1] != 'x' && field[1] != 'X') || field.size() % 2 != 0) {
    return false;
  }
  for (std::size_t i = 2; i < field.size(); ++i) {
    if (hex_value(field[i]) < 0) return false;
  }
  return true;
}

bool is_number_literal(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  const std::size_t int_start = i;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  const std::size_t int_len = i - int_start;
  if (int_len == 0 || (int_len > 1 && t[int_start] == '0')) return false;
  if (i < t.size() && t[i] == '.') {
    const std::size_t frac_start = ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == frac_start) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    const std::size_t exp_start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == exp_start) return false;
  }
  return i == t.size();
}

std::optional<DbValue> ImportTextColumn::value(const std::string& field, bool quoted) const {
  // SQLite: an unquoted \x and hex digits is a BLOB whatever the column
  // (the form the exports write a BLOB in outside a BLOB column), and an
  // unquoted number in a column without a type is that number; quoted,
  // each is a text.
  if (keeps_unconverted_text_ && !quoted && !json_) {
    if (is_hex_bytes_field(field)) {
      if (auto bytes = read_bytes(field)) return make_db_value(std::move(*bytes));
    }
    if (untyped_ && is_number_literal(field)) {
      if (auto v = read_int64(field)) return make_db_value<std::int64_t>(*v);
      if (auto v = read_finite_double(field)) return make_db_value<double>(*v);
    }
  }
  if (!keeps_unconverted_text_) return converted(field);
  try {
    return converted(field);
  } catch (const AppError& error) {
    if (parse_error_code(error.code()).value_or(ErrorCode::IMPORT_001) != ErrorCode::IMPORT_001) throw;
    return make_db_value<std::string>(field);
  }
}

std::optional<DbValue> ImportTextColumn::converted(const std::string& field) const {
  TypeClass t;
  t.bytes = bytes_;
  t.json = json_;
  t.integer = integer_;
  t.unsigned_integer = unsigned_integer_;
  t.floating = floating_;
  t.numeric = numeric_;
  t.boolean = boolean_;
  t.uuid = uuid_;
  t.affinity = keeps_unconverted_text_;
  if (json_) {
    // The field is the document's text, which goes as it is.
    if (!json::accept(field)) import_error("not valid JSON");
    return make_db_value<std::string>(field);
  }
  // An array column's field written as a JSON array (as the exports write
  // arrays); the engine's own array text goes through as it is.
  if (array_) return coerce_classified(json(field), *type_, t);
  return coerce_string(field, t);
}

}  // namespace korvanest::sql
