#include "providers/ai/http/line_framer.hpp"

#include "support/utf8.hpp"

namespace korvanest::providers::ai::http {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length a sequence starting with this lead byte must have; 0 for a byte that
// cannot start one.
std::size_t expected_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// True when `bytes` (shorter than a full sequence) could still become a valid
// character with more bytes.
bool is_valid_prefix(std::string_view bytes) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  const std::size_t need = expected_length(lead);
  if (need <= bytes.size()) return false;
  for (std::size_t i = 1; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    unsigned char lo = 0x80, hi = 0xBF;
    if (i == 1) {
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    }
    if (c < lo || c > hi) return false;
  }
  return true;
}

// Code point of the sequence at text[pos] (valid, length n).
char32_t decode_at(std::string_view text, std::size_t pos, std::size_t n) {
  const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[pos + i])); };
  switch (n) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  // Most lines start and end with a visible ASCII character: nothing to trim.
  if (!text.empty()) {
    const auto first = static_cast<unsigned char>(text.front());
    const auto last = static_cast<unsigned char>(text.back());
    if (first > 0x20 && first < 0x7F && last > 0x20 && last < 0x7F) return text;
  }
  // From the front.
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = utf8_sequence_length(text, begin);
    if (n == 0 || !is_white_space(decode_at(text, begin, n))) break;
    begin += n;
  }
  // From the back: step to each character's first byte.
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    const std::size_t n = utf8_sequence_length(text, start);
    if (n != end - start || !is_white_space(decode_at(text, start, n))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

void LineFramer::append_decoded(std::string_view bytes) {
  std::string joined;
  if (!carry_.empty()) {
    joined = carry_ + std::string(bytes);
    carry_.clear();
    bytes = joined;
  }
  std::size_t i = 0;
  std::size_t run = 0;  // start of the valid run not yet copied
  while (i < bytes.size()) {
    i = ascii_run_end(bytes, i);
    if (i == bytes.size()) break;
    const std::size_t n = utf8_sequence_length(bytes, i);
    if (n > 0) {
      i += n;
      continue;
    }
    buffer_.append(bytes.substr(run, i - run));
    if (is_valid_prefix(bytes.substr(i))) {
      carry_ = std::string(bytes.substr(i));
      return;
    }
    buffer_.append(kReplacement);
    ++i;
    run = i;
  }
  buffer_.append(bytes.substr(run));
}

std::string LineFramer::rest() const {
  std::string out = buffer_;
  if (!carry_.empty()) out.append(kReplacement);
  return out;
}

}  // namespace korvanest::providers::ai::http
