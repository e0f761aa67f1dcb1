// Z85 text encoding of binary keys (4 bytes become 5 printable characters).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvanest::shell {

// Nothing when the length is not a multiple of 4.
std::optional<std::string> z85_encode(std::span<const std::uint8_t> bytes);
// Nothing when the length is not a multiple of 5 or a character is not Z85.
std::optional<std::vector<std::uint8_t>> z85_decode(std::string_view text);

}  // namespace korvanest::shell
