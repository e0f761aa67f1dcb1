// A COPY in CSV form written straight from a file's fields: which fields pass
// as they stand, the conversion of the rest, and the quoting of one field.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sql/import_rows.hpp"
#include "sql/import_rows_internal.hpp"

namespace korvanest::sql {
using namespace import_detail;

namespace {

bool csv_digit(char c) { return c >= '0' && c <= '9'; }

// [+-]digits: PostgreSQL's integer input reads it as it stands.
bool plain_integer(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  if (s.empty() || s.size() > 19) return false;
  for (char c : s) {
    if (!csv_digit(c)) return false;
  }
  return true;
}

// [+-](digits[.digits] | .digits) of at most 300 digits: the numeric input
// reads it as it stands, to the last digit, and the import's own check of a
// number (a double that is finite) takes it too. An exponent, or more
// digits, goes through that check, which may refuse what the server would
// read (1e400), so that every road gives the same outcome.
bool plain_number(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && csv_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && csv_digit(s[i])) ++i, ++digits;
  }
  return digits > 0 && digits <= 300 && i == s.size();
}

// Whether a byte is a hex digit, by table: a uuid's 32 digits are checked
// without a branch each.
constexpr std::array<std::uint8_t, 256> kHexDigit = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = 1;
  for (int c = 'a'; c <= 'f'; ++c) t[static_cast<std::size_t>(c)] = 1;
  for (int c = 'A'; c <= 'F'; ++c) t[static_cast<std::size_t>(c)] = 1;
  return t;
}();

bool all_hex(std::string_view s) {
  unsigned ok = 1;
  for (const char c : s) ok &= kHexDigit[static_cast<unsigned char>(c)];
  return ok != 0;
}

// The hyphenated, simple and braced forms, which uuid input reads as read_uuid does.
bool plain_uuid(std::string_view s) {
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  if (s.size() == 32) return all_hex(s);
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
  return all_hex(s.substr(0, 8)) && all_hex(s.substr(9, 4)) && all_hex(s.substr(14, 4)) && all_hex(s.substr(19, 4)) &&
         all_hex(s.substr(24, 12));
}

// The truth words both readers take alike.
bool plain_truth(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  char word[5];
  for (std::size_t i = 0; i < s.size(); ++i) word[i] = (s[i] >= 'A' && s[i] <= 'Z') ? static_cast<char>(s[i] + 32) : s[i];
  const std::string_view w(word, s.size());
  return w == "1" || w == "0" || w == "t" || w == "f" || w == "true" || w == "false" || w == "yes" || w == "no";
}

}  // namespace

void append_csv_field(std::string& out, std::string_view text, char quote, char delimiter) {
  bool plain = !text.empty();
  for (char c : text) {
    if (c == quote || c == delimiter || c == '\n' || c == '\r') {
      plain = false;
      break;
    }
  }
  if (plain) {
    out.append(text);
    return;
  }
  out.push_back(quote);
  std::size_t from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != quote) continue;
    out.append(text, from, i + 1 - from);
    out.push_back(quote);
    from = i + 1;
  }
  out.append(text, from, text.size() - from);
  out.push_back(quote);
}

CopyCsvColumn::CopyCsvColumn(std::optional<std::string_view> declared_type) {
  if (!declared_type) return;
  const CopyTextColumn text(declared_type);
  streams_ = text.streams();
  const TypeClass t = classify(*declared_type);
  integer_ = t.integer && !t.json;
  numeric_ = t.numeric && !t.json && !t.integer && !t.uuid;
  boolean_ = t.boolean && !t.json && !t.integer && !t.numeric;
  uuid_ = t.uuid && !t.json && !t.numeric && !t.integer;
  bytes_ = t.bytes && !t.json;
  json_ = t.json;
  plain_ = !integer_ && !numeric_ && !boolean_ && !uuid_ && !bytes_ && !json_;
}

bool CopyCsvColumn::passes(std::string_view value) const {
  if (plain_) return true;
  if (bytes_) return false;
  // A document goes as it stands, once it reads as JSON as the other roads check it.
  if (json_) return json::accept(value);
  if (integer_) return plain_integer(value);
  if (uuid_) return plain_uuid(value);
  if (boolean_) return plain_truth(value);
  return plain_number(value);
}

bool CopyCsvColumn::append(std::string& out, std::string_view value, bool quoted, bool has_quote, char quote,
                           char delimiter) const {
  if (passes(value)) {
    if (!quoted && !has_quote) {
      out.append(value);
    } else if (!has_quote) {
      out.push_back(quote);
      out.append(value);
      out.push_back(quote);
    } else {
      append_csv_field(out, value, quote, delimiter);
    }
    return true;
  }
  // A document that is no JSON is refused here, as on the other roads.
  if (json_) return false;
  // Converted as the text form converts it; its text then goes as one field.
  std::string converted;
  if (!CopyTextColumn(std::nullopt).append(converted, "")) return false;  // never false; keeps the type's rules below
  converted.clear();
  const std::string_view trimmed = trim_blanks(value);
  if (bytes_) {
    const auto v = read_bytes(value);
    if (!v) return false;
    static constexpr char kHex[] = "0123456789abcdef";
    converted.reserve(2 + v->size() * 2);
    converted += "\\x";
    for (const std::uint8_t b : *v) {
      converted.push_back(kHex[b >> 4]);
      converted.push_back(kHex[b & 0x0f]);
    }
  } else if (boolean_) {
    const std::string word = lower(trimmed);
    if (word == "1" || word == "t" || word == "yes" || word == "true") converted = "t";
    else if (word == "0" || word == "f" || word == "no" || word == "false") converted = "f";
    else return false;
  } else if (integer_) {
    const auto v = read_int64(trimmed);
    if (!v) return false;
    converted = std::to_string(*v);
  } else if (uuid_) {
    const auto v = read_uuid(trimmed);
    if (!v) return false;
    converted = uuid_text(*v);
  } else {
    if (!read_finite_double(trimmed) && !read_special_double(trimmed)) return false;
    converted.assign(trimmed);
  }
  append_csv_field(out, converted, quote, delimiter);
  return true;
}

}  // namespace korvanest::sql
