/*
 * Converts bytes to padded base64 and back. Encoding packs three bytes into a 24-bit number and
 * writes it as four 6-bit digits. Decoding rebuilds that number from each four characters and
 * throws on a bad length, symbol or leftover bits.
 */
#include "support/base64.hpp"

#include <stdexcept>

namespace korvanest {

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  char* w = out.data();
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (unsigned{in[i]} << 16) | (unsigned{in[i + 1]} << 8) | in[i + 2];
    *w++ = kAlphabet[(v >> 18) & 63];
    *w++ = kAlphabet[(v >> 12) & 63];
    *w++ = kAlphabet[(v >> 6) & 63];
    *w++ = kAlphabet[v & 63];
  }
  if (i + 1 == bytes.size()) {
    // One byte left fills two digits: "M" is 77, which splits into 19 and 16 and gives "TQ==".
    const unsigned v = unsigned{in[i]} << 16;
    *w++ = kAlphabet[(v >> 18) & 63];
    *w++ = kAlphabet[(v >> 12) & 63];
    *w++ = '=';
    *w++ = '=';
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (unsigned{in[i]} << 16) | (unsigned{in[i + 1]} << 8);
    *w++ = kAlphabet[(v >> 18) & 63];
    *w++ = kAlphabet[(v >> 12) & 63];
    *w++ = kAlphabet[(v >> 6) & 63];
    *w++ = '=';
  }
  return out;
}

std::string base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Empty text passes this check, skips the loop and decodes to an empty string.
  if (text.size() % 4 != 0) throw std::invalid_argument("Invalid input length");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    // Padding counts only at the end of the last group; any other '=' reaches value() and is
    // rejected as a symbol.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    unsigned v = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      int d = 0;
      if (j >= 4 - static_cast<std::size_t>(pad)) {
        d = 0;
      } else {
        d = value(text[i + j]);
        if (d < 0) throw std::invalid_argument("Invalid symbol " + std::to_string(static_cast<unsigned char>(text[i + j])) + ", offset " + std::to_string(i + j) + ".");
      }
      v = (v << 6) | static_cast<unsigned>(d);
    }
    // With one '=' the low 8 bits of v carry no data, with two the low 16, so they must be zero:
    // "TR==" gives 0x4D1000 and throws, while "TQ==" gives 0x4D0000.
    if ((pad == 1 && (v & 0xFF)) || (pad == 2 && (v & 0xFFFF))) throw std::invalid_argument("Invalid last symbol");
    out.push_back(static_cast<char>((v >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xFF));
  }
  return out;
}

}  // namespace korvanest
