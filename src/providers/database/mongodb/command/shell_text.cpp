/*
 * Works on raw UTF-8 text: it resolves the escapes of a string literal, encodes code points,
 * judges the magnitude of a number from its digits and trims Unicode white space. Unescaping and
 * trimming share one rule for the length of a character, so neither steps past the end of the
 * text. Code points from numeric escapes are written by the one encoder, after surrogate halves
 * have been joined or refused. Nothing is kept between calls, and a bad escape is thrown as an
 * AppError quoting it.
 */
#include "providers/database/mongodb/command/shell_text.hpp"

#include <cstdint>
#include <optional>

#include "support/app_error.hpp"

namespace korvanest::providers::database::mongodb {

namespace {

// Takes the length from the lead byte alone; `pos` must be inside `s`. A stray continuation byte
// or a character cut off by the end counts as 1, so pos plus the result never exceeds the size.
std::size_t text_char_length(std::string_view s, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(s[pos]);
  std::size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return pos + n > s.size() ? 1 : n;
}

int hex_digit(char c) {
  return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

// Exactly `count` hexadecimal digits at `from`.
std::optional<std::uint32_t> hex_digits(std::string_view raw, std::size_t from, std::size_t count) {
  // The length test comes first, so a truncated escape gives no value instead of a read past the
  // end. Up to eight digits fit the result; callers ask for at most six.
  if (from + count > raw.size()) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const int d = hex_digit(raw[from + k]);
    if (d < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(d);
  }
  return value;
}

[[noreturn]] void bad_escape(std::string_view escape, std::string_view why) {
  throw AppError(ErrorCode::QUERY_001, "Invalid escape \"" + std::string(escape) + "\" in a string: " + std::string(why));
}

bool is_high_surrogate(std::uint32_t v) { return v >= 0xD800 && v <= 0xDBFF; }
bool is_low_surrogate(std::uint32_t v) { return v >= 0xDC00 && v <= 0xDFFF; }

// Decodes the code point at `pos` (a malformed byte reads as itself).
char32_t decode(std::string_view s, std::size_t pos, std::size_t& length) {
  length = text_char_length(s, pos);
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (length == 1) return b0;
  // Keeps the payload bits of the lead byte: five, four or three for lengths two, three and four.
  // Each further byte then adds six.
  char32_t cp = b0 & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
  for (std::size_t i = 1; i < length; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
  return cp;
}

// U+200B and U+FEFF are not in this set, so trimming leaves them in place.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

// Expects a code point up to 10FFFF that is not a surrogate; the callers make sure of it. U+00E9,
// for example, becomes the bytes C3 A9.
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
  // One \u escape at `at`: its code unit and where it ends.
  auto unit = [&](std::size_t at, std::size_t& end) -> std::uint32_t {
    if (at + 2 < raw.size() && raw[at + 2] == '{') {
      const std::size_t close = raw.find('}', at + 3);
      const std::size_t n = close == std::string_view::npos ? 0 : close - at - 3;
      const auto v = n >= 1 && n <= 6 ? hex_digits(raw, at + 3, n) : std::nullopt;
      if (!v || *v > 0x10FFFF) {
        bad_escape(raw.substr(at, close == std::string_view::npos ? 3 : close + 1 - at),
                   "\\u{...} takes a code point of at most 10FFFF");
      }
      end = close + 1;
      return *v;
    }
    const auto v = hex_digits(raw, at + 2, 4);
    if (!v) bad_escape(raw.substr(at, std::min<std::size_t>(6, raw.size() - at)), "\\u takes exactly four hexadecimal digits");
    end = at + 6;
    return *v;
  };
  while (i < raw.size()) {
    // Ordinary characters are copied whole. A backslash that is the last byte has nothing to
    // escape and is copied too.
    if (raw[i] != '\\' || i + 1 >= raw.size()) {
      const std::size_t n = text_char_length(raw, i);
      out.append(raw.substr(i, n));
      i += n;
      continue;
    }
    const char next = raw[i + 1];
    // Counts the full character after the backslash, so an escaped multi-byte character is not
    // split.
    const std::size_t after = i + 1 + text_char_length(raw, i + 1);
    switch (next) {
      case 'b': out += '\b'; i = after; continue;
      case 'f': out += '\f'; i = after; continue;
      case 'n': out += '\n'; i = after; continue;
      case 'r':
        out += '\r';
        i = after;
        continue;
      case 't': out += '\t'; i = after; continue;
      case 'v': out += '\v'; i = after; continue;
      case '\n': i = after; continue;  // a line continuation
      // CR LF counts as one line end, so both are dropped.
      case '\r': i = after < raw.size() && raw[after] == '\n' ? after + 1 : after; continue;
      case 'x': {
        const auto v = hex_digits(raw, i + 2, 2);
        if (!v) bad_escape(raw.substr(i, std::min<std::size_t>(4, raw.size() - i)), "\\x takes exactly two hexadecimal digits");
        // The value is a code point, not a raw byte: \xE9 adds two bytes, and the output stays
        // UTF-8.
        append_utf8(out, *v);
        i += 4;
        continue;
      }
      case 'u': break;
      default:
        // \0 is NUL only if no digit follows; "\01" goes on to the octal error below.
        if (next == '0' && (after >= raw.size() || raw[after] < '0' || raw[after] > '9')) {
          out += '\0';
          i = after;
          continue;
        }
        if (next >= '0' && next <= '9') {
          bad_escape(raw.substr(i, 2), "octal escapes are not taken; write \\x or \\u escapes");
        }
        // U+2028 and U+2029 after a backslash continue the line as well.
        if (raw.substr(i + 1, 3) == "\xE2\x80\xA8" || raw.substr(i + 1, 3) == "\xE2\x80\xA9") {
          i = after;
          continue;
        }
        // Any other escaped character stands for itself, which covers quotes and the backslash.
        out.append(raw.substr(i + 1, after - i - 1));
        i = after;
        continue;
    }
    std::size_t end = 0;
    const std::uint32_t value = unit(i, end);
    if (is_high_surrogate(value) && raw.substr(end, 2) == "\\u") {
      std::size_t low_end = 0;
      const std::uint32_t low = unit(end, low_end);
      if (is_low_surrogate(low)) {
        append_utf8(out, 0x10000 + ((value - 0xD800) << 10) + (low - 0xDC00));
        i = low_end;
        continue;
      }
    }
    if (is_high_surrogate(value) || is_low_surrogate(value)) {
      bad_escape(raw.substr(i, end - i), "a lone surrogate cannot be stored in a BSON string (UTF-8)");
    }
    append_utf8(out, value);
    i = end;
  }
  return out;
}

// Gives only an order of magnitude: "0.05" yields true although a double holds it. The answer
// separates too small from too large only for text already known to be out of range, and it
// expects well-formed number text.
bool shell_number_underflows(std::string_view text) {
  // The decimal magnitude: integer digits without leading zeros (or minus the
  // zeros after the point) plus the exponent.
  std::size_t i = text.size() > 0 && text[0] == '-' ? 1 : 0;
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
  // "0.001" has no integer digits and two zeros after the point, so it counts as -2; "123" counts
  // as 3.
  if (magnitude == 0) magnitude = -zeros_after_point;
  long exponent = 0;
  if (i < text.size()) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    for (; i < text.size(); ++i) {
      // Stops growing after six digits, so a very long exponent cannot overflow `exponent` and
      // still outweighs any ordinary mantissa.
      if (exponent < 100000) exponent = exponent * 10 + (text[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  // "123e-400" gives 3 - 400, so true; "1e400" gives 1 + 400, so false.
  return magnitude + exponent < 0;
}

// Returns a view into `text`, so the caller must keep that text alive. Input of white space alone
// gives an empty view.
std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t n = 0;
    if (!is_white_space(decode(text, begin, n))) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Walks back over continuation bytes (10xxxxxx) to the lead byte of the last character, then
    // decodes forwards.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t n = 0;
    const char32_t cp = decode(text, start, n);
    // If the character does not end exactly at `end`, the tail is malformed and is left untouched.
    if (start + n != end || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace korvanest::providers::database::mongodb
