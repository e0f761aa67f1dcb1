// Small helpers shared by the model clients: their errors and the reading of
// counts from service replies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/app_error.hpp"

namespace korvanest::providers::ai {

inline AppError ai_error(ErrorCode code, std::string message) { return AppError(code, std::move(message)); }

// A member that is a non-negative integer, saturated at 2^32 - 1; 0 otherwise.
std::uint32_t count_member(const json& object, std::string_view key);

// The first `limit` characters (code points) of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t limit);

}  // namespace korvanest::providers::ai
