/*
 * Checks text for well-formed UTF-8 and finds where a stretch of plain ASCII stops. The whole-text
 * check jumps over an ASCII run, measures the sequence that stopped it and steps past that, until
 * the text ends or a length of 0 reports a malformed sequence. A position passed in must lie
 * inside the text; only the run search also takes the end itself.
 */
#include "support/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace korvanest {

std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // Only the second byte can have a narrower range than 80 to BF: E0 80 80 fails because 80 is
  // below A0.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (pos + length > text.size()) return 0;
  if (byte(pos + 1) < low || byte(pos + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(pos + i) < 0x80 || byte(pos + i) > 0xBF) return 0;
  }
  return length;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  // ASCII runs are the common case (result values, catalogue names).
  while ((pos = ascii_run_end(text, pos)) < text.size()) {
    const std::size_t length = utf8_sequence_length(text, pos);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

std::size_t ascii_run_end(std::string_view text, std::size_t pos) {
  // Eight bytes at a time while whole words of them remain.
  while (text.size() - pos >= 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, text.data() + pos, 8);
    // A set top bit means a non-ASCII byte in this word; the byte loop below finds which one.
    if (chunk & 0x8080808080808080ull) break;
    pos += 8;
  }
  while (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80) ++pos;
  return pos;
}

}  // namespace korvanest
