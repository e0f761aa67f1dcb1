/*
 * Works on UTF-8 text one character at a time for the tools' messages and size cuts.
 * next_code_point moves the caller's position forward, and quote_for_message uses the old and new
 * positions to copy a character's original bytes.
 */
#include "services/assistant/tools/tool_text.hpp"

#include <cstdio>

#include "support/utf8.hpp"

namespace korvanest::services::assistant::tools {

bool is_unicode_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

bool is_control_character(std::uint32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// pos must be below text.size(). For the bytes E2 82 AC, the lead byte gives 2, the next makes
// 0x82 and the last 0x20AC, and pos moves by 3.
std::uint32_t next_code_point(std::string_view text, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  const std::size_t n = utf8_sequence_length(text, pos);
  if (n <= 1) {
    ++pos;
    return b0;
  }
  std::uint32_t cp = n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[pos + k]) & 0x3F);
  pos += n;
  return cp;
}

std::string quote_for_message(std::string_view text) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const std::uint32_t cp = next_code_point(text, pos);
    // Each continue goes on with the outer loop, so an escaped character skips the copying below.
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (is_control_character(cp)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  out += '"';
  return out;
}

// With "a€" (4 bytes) and a limit of 3, cut steps from 3 to 1, the start of the euro sign, and the
// result is "a".
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t cut = max_bytes;
  // Step back over continuation bytes to the start of the crossing character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

}  // namespace korvanest::services::assistant::tools
