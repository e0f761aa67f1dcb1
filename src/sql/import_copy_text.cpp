// COPY's text form: escaping a text, the text of a bound value, and a column
// written straight from text fields (CopyTextColumn).
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "sql/import_rows.hpp"
#include "sql/import_rows_internal.hpp"

namespace korvanest::sql {
using namespace import_detail;

namespace import_detail {

void append_copy_text(std::string& out, std::string_view text) {
  std::size_t from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\\' && c != '\t' && c != '\n' && c != '\r') continue;
    out.append(text, from, i - from);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      default: out += "\\r"; break;
    }
    from = i + 1;
  }
  out.append(text, from, text.size() - from);
}

std::string uuid_text(const domain::DbUuid& u) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < u.bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[u.bytes[i] >> 4]);
    out.push_back(kHex[u.bytes[i] & 0x0f]);
  }
  return out;
}

// The text of a bound value, or false for a kind left to the INSERT path.
bool append_copy_value(std::string& out, const DbValue& value) {
  if (value.is_null()) {
    out += "\\N";
    return true;
  }
  if (const auto* b = value.get_if<bool>()) {
    out += *b ? "t" : "f";
    return true;
  }
  if (const auto* i = value.get_if<std::int64_t>()) {
    out += std::to_string(*i);
    return true;
  }
  if (const auto* i = value.get_if<std::int32_t>()) {
    out += std::to_string(*i);
    return true;
  }
  if (const auto* t = value.get_if<std::string>()) {
    append_copy_text(out, *t);
    return true;
  }
  if (const auto* d = value.get_if<domain::DbDecimal>()) {
    append_copy_text(out, d->text);
    return true;
  }
  if (const auto* u = value.get_if<domain::DbUuid>()) {
    out += uuid_text(*u);
    return true;
  }
  if (const auto* b = value.get_if<domain::DbBytes>()) {
    append_copy_bytes(out, *b);
    return true;
  }
  if (const auto* j = value.get_if<json>()) {
    append_copy_text(out, j->dump());
    return true;
  }
  return false;
}

}  // namespace import_detail

void append_copy_escaped(std::string& out, std::string_view text) { append_copy_text(out, text); }

CopyTextColumn::CopyTextColumn(std::optional<std::string_view> declared_type) {
  if (!declared_type) return;
  const TypeClass t = classify(*declared_type);
  // A text into a floating column is bound as a double, which COPY's text
  // form does not write the same way; an array's field may be a JSON array,
  // which only the bound road converts.
  const bool array = declared_type->size() > 2 && declared_type->substr(declared_type->size() - 2) == "[]";
  streams_ = (t.json || !t.floating) && !array;
  json_ = t.json;
  integer_ = t.integer;
  numeric_ = t.numeric;
  boolean_ = t.boolean;
  uuid_ = t.uuid;
  bytes_ = t.bytes;
}

// Mirrors coerce_string, then append_copy_value, without a value between.
bool CopyTextColumn::append(std::string& out, std::string_view field) const {
  if (json_) {
    if (!json::accept(field)) return false;
    append_copy_text(out, field);
    return true;
  }
  if (bytes_) {
    const auto v = read_bytes(field);
    if (!v) return false;
    append_copy_bytes(out, *v);
    return true;
  }
  if (!boolean_ && !integer_ && !numeric_ && !uuid_) {
    append_copy_text(out, field);
    return true;
  }
  const std::string_view trimmed = trim_blanks(field);
  if (boolean_) {
    const std::string word = lower(trimmed);
    if (word == "1" || word == "t" || word == "yes" || word == "true") {
      out.push_back('t');
      return true;
    }
    if (word == "0" || word == "f" || word == "no" || word == "false") {
      out.push_back('f');
      return true;
    }
    return false;
  }
  if (integer_) {
    const auto v = read_int64(trimmed);
    if (!v) return false;
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, *v);
    out.append(digits, static_cast<std::size_t>(end - digits));
    return true;
  }
  if (!numeric_ && uuid_) {
    const auto v = read_uuid(trimmed);
    if (!v) return false;
    out += uuid_text(*v);
    return true;
  }
  if (!read_finite_double(trimmed) && !read_special_double(trimmed)) return false;
  append_copy_text(out, trimmed);
  return true;
}

}  // namespace korvanest::sql
