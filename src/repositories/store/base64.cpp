/*
 * Converts bytes to padded base64 text in the standard alphabet and back. The decoder is strict:
 * it refuses a wrong length, foreign symbols, misplaced padding and stray bits in the last symbol,
 * so a given byte string has exactly one accepted spelling.
 */
#include "repositories/store/base64.hpp"

namespace korvanest::repositories::store {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kAlphabet: 'a' gives 26. The padding sign gives -1 like any foreign character, so
// the decoder has to deal with it first.
int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64_encode(const std::uint8_t* data, std::size_t size) {
  std::string out;
  // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    // The bytes of "Man" join to 0x4D616E, which splits into 19, 22, 5 and 46, hence "TWFu".
    const std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // A single byte 0x4D gives 19 and 16, hence "TQ==".
  if (size - i == 1) {
    const std::uint32_t n = data[i] << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (size - i == 2) {
    const std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// The error pointer may be null. Empty text decodes to an empty vector, not to a failure.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text, std::string* error) {
  const auto fail = [&](std::string why) -> std::optional<std::vector<std::uint8_t>> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  if (text.size() % 4 != 0) return fail("Invalid input length " + std::to_string(text.size()));
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // An equals sign anywhere else falls through to value_of and is refused as symbol 61.
      if (c == '=' && last && k >= 2) {
        // Padding only at the end of the final quantum: "xx==" or "xxx=".
        if (k == 2 && text[i + 3] != '=') return fail("Invalid padding at offset " + std::to_string(i + k));
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return fail("Invalid padding at offset " + std::to_string(i + k));
      v[k] = value_of(c);
      if (v[k] < 0) {
        return fail("Invalid symbol " + std::to_string(static_cast<unsigned char>(c)) + ", offset " +
                    std::to_string(i + k));
      }
    }
    const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
    // Bits beyond the last whole byte must be zero. "TR==" joins to 0x4D1000, whose low 16 bits
    // are not zero, so it is refused with offset 1, although its first byte equals that of "TQ==".
    if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0)) {
      return fail("Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[i + 3 - pad])) +
                  ", offset " + std::to_string(i + 3 - pad));
    }
  }
  return out;
}

}  // namespace korvanest::repositories::store
