// Standard base64 (RFC 4648 alphabet, padded): the JSON form of binary cells.
#pragma once

#include <string>
#include <string_view>

namespace korvanest {

std::string base64_encode(std::string_view bytes);
// Strict: the standard alphabet, length a multiple of 4, canonical padding
// (unused bits zero). Throws std::invalid_argument naming the fault.
std::string base64_decode(std::string_view text);

}  // namespace korvanest
