// The size cap of tool results: the JSON handed to the model stays near
// 32 KiB. The largest array of the result is cut to a leading part that
// fits; when none can, a preview of the JSON text takes the result's place.
// A "size_truncation" key tells the model what was cut.
#pragma once

#include <cstddef>

#include "support/app_error.hpp"

namespace korvanest::services::assistant::validators {

inline constexpr std::size_t kOutputByteCap = 32768;
inline constexpr std::size_t kOutputPreviewBytes = kOutputByteCap - 256;

// Bytes of the compact JSON text (keys in insertion order, UTF-8 as is).
std::size_t json_byte_size(const json& value);

// The result unchanged when it fits; otherwise the cut form described above.
json cap_output_size(json result);

}  // namespace korvanest::services::assistant::validators
