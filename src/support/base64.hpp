// Standard base64 (RFC 4648 alphabet, padded): the JSON form of binary cells.
#pragma once

#include <string>
#include <string_view>

namespace korvanest {

std::string base64_encode(std::string_view bytes);

}  // namespace korvanest
