// Standard Base64 (RFC 4648, "+" and "/", "=" padding). Decoding is strict:
// padding must be present and canonical and unused trailing bits zero.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvanest::repositories::store {

std::string base64_encode(const std::uint8_t* data, std::size_t size);
inline std::string base64_encode(const std::vector<std::uint8_t>& data) {
  return base64_encode(data.data(), data.size());
}
// Nullopt with the reason in `error` when the text is not canonical Base64.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text, std::string* error = nullptr);

}  // namespace korvanest::repositories::store
