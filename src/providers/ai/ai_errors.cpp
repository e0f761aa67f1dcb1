/*
 * Reads token counts out of service replies without throwing on odd shapes, and cuts text at whole
 * characters for short error excerpts.
 */
#include "providers/ai/ai_errors.hpp"

#include <limits>

#include "support/utf8.hpp"

namespace korvanest::providers::ai {

std::uint32_t count_member(const json& object, std::string_view key) {
  if (!object.is_object()) return 0;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) {
    // Signed and unsigned storage are read apart, so 5000000000 is capped at 4294967295 and -1
    // gives 0 instead of wrapping.
    const auto v = it->get<std::uint64_t>();
    return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                          : static_cast<std::uint32_t>(v);
  }
  const auto v = it->get<std::int64_t>();
  if (v < 0) return 0;
  return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(v);
}

std::string first_chars(std::string_view text, std::size_t limit) {
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < text.size() && count < limit) {
    // A length of 0 still advances one byte, so the loop ends on any input.
    const std::size_t n = utf8_sequence_length(text, i);
    i += n == 0 ? 1 : n;
    ++count;
  }
  return std::string(text.substr(0, i));
}

}  // namespace korvanest::providers::ai
