#include "providers/database/mongodb/command/parser/shell_text.hpp"

#include <cstdint>
#include <optional>

namespace korvanest::providers::database::mongodb {

namespace {

// Judges the length by the lead byte alone, without checking the continuation bytes. A sequence
// that would run past the end counts as one byte, so `pos` plus the result stays within `s`. `pos`
// must be below `s.size()`.
std::size_t text_char_length(std::string_view s, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(s[pos]);
  std::size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return pos + n > s.size() ? 1 : n;
}

// Up to four characters after "\u" read as hexadecimal (an optional leading
// plus sign); nullopt when they do not read. `taken` is set to their bytes.
std::optional<std::uint32_t> hex_escape(std::string_view raw, std::size_t from, std::size_t& taken) {
  std::size_t end = from;
  // Counts characters rather than bytes, so `taken` does not stop inside a multi-byte one and the
  // caller can resume right after it, even when the digits turn out not to read.
  for (int count = 0; count < 4 && end < raw.size(); ++count) end += text_char_length(raw, end);
  taken = end - from;
  std::string_view digits = raw.substr(from, taken);
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : digits) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(d);
  }
  return value;
}

bool is_high_surrogate(std::uint32_t v) { return v >= 0xD800 && v <= 0xDBFF; }
bool is_low_surrogate(std::uint32_t v) { return v >= 0xDC00 && v <= 0xDFFF; }

// Decodes the code point at `pos` (a malformed byte reads as itself).
char32_t decode(std::string_view s, std::size_t pos, std::size_t& length) {
  length = text_char_length(s, pos);
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (length == 1) return b0;
  // Keeps the payload bits of the lead byte; six more follow from each continuation byte. C2 A0
  // gives (0x02 << 6) | 0x20 = 0xA0, the no-break space.
  char32_t cp = b0 & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
  for (std::size_t i = 1; i < length; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string unescape_shell_string(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    // A backslash at the very end has nothing to escape, so it is copied like an ordinary
    // character.
    if (raw[i] != '\\' || i + 1 >= raw.size()) {
      const std::size_t n = text_char_length(raw, i);
      out.append(raw.substr(i, n));
      i += n;
      continue;
    }
    const char next = raw[i + 1];
    // Steps over the whole escaped character, so a backslash before a multi-byte one keeps its
    // bytes together.
    const std::size_t after = i + 1 + text_char_length(raw, i + 1);
    switch (next) {
      case 'b': out += '\b'; i = after; continue;
      case 'f': out += '\f'; i = after; continue;
      case 'n': out += '\n'; i = after; continue;
      case 'r': out += '\r'; i = after; continue;
      case 't': out += '\t'; i = after; continue;
      case 'u': break;
      default: out.append(raw.substr(i + 1, after - i - 1)); i = after; continue;
    }
    std::size_t taken = 0;
    const auto value = hex_escape(raw, i + 2, taken);
    const std::size_t end = i + 2 + taken;
    if (value && is_high_surrogate(*value) && raw.substr(end, 2) == "\\u") {
      std::size_t low_taken = 0;
      const auto low = hex_escape(raw, end + 2, low_taken);
      if (low && is_low_surrogate(*low)) {
        append_utf8(out, 0x10000 + ((*value - 0xD800) << 10) + (*low - 0xDC00));
        i = end + 2 + low_taken;
        continue;
      }
    }
    // A lone surrogate has no valid UTF-8 form, so its escape is kept as written, like one whose
    // digits do not read.
    if (value && !is_high_surrogate(*value) && !is_low_surrogate(*value) && *value <= 0x10FFFF) {
      append_utf8(out, *value);
    } else {
      out.append(raw.substr(i, end - i));
    }
    i = end;
  }
  return out;
}

bool shell_number_underflows(std::string_view text) {
  // The decimal magnitude: integer digits without leading zeros (or minus the
  // zeros after the point) plus the exponent.
  std::size_t i = text.size() > 0 && text[0] == '-' ? 1 : 0;
  // For example "123.4" gives 3 and "0.001" gives -2, the zeros between the point and the first
  // other digit.
  long magnitude = 0;
  bool seen_digit = false;
  long zeros_after_point = 0;
  bool in_fraction = false;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    if (text[i] == '.') {
      in_fraction = true;
    } else if (!in_fraction) {
      if (text[i] != '0' || seen_digit) {
        seen_digit = true;
        ++magnitude;
      }
    } else if (!seen_digit) {
      if (text[i] == '0') {
        ++zeros_after_point;
      } else {
        seen_digit = true;
      }
    }
  }
  if (magnitude == 0) magnitude = -zeros_after_point;
  long exponent = 0;
  if (i < text.size()) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    for (; i < text.size(); ++i) {
      // Stops growing once it reaches 100000, so a long run of exponent digits cannot overflow;
      // the value stays at or below 999999 and the sign of the sum is still clear.
      if (exponent < 100000) exponent = exponent * 10 + (text[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  // "1e-400" gives 1 - 400 = -399, so too small; "1e400" gives 401, so too large.
  return magnitude + exponent < 0;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t n = 0;
    if (!is_white_space(decode(text, begin, n))) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t n = 0;
    const char32_t cp = decode(text, start, n);
    // The length must reach exactly to `end`; otherwise the bytes stepped back over do not form
    // one character, and trimming stops there.
    if (start + n != end || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace korvanest::providers::database::mongodb
