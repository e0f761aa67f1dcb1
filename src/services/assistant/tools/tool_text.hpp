// Text helpers of the tool arguments: Unicode white space, and the quoted form in which a refused value is shown back to the model.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvanest::services::assistant::tools {

// The Unicode White_Space property.
bool is_unicode_white_space(std::uint32_t cp);
// U+0000..U+001F and U+007F..U+009F.
bool is_control_character(std::uint32_t cp);

// Decodes the character at `pos` and advances `pos`; a byte that does not
// start a well-formed sequence decodes as itself (U+FFFD never appears).
std::uint32_t next_code_point(std::string_view text, std::size_t& pos);

// The whole text in double quotes; '"' and '\' get a backslash before them,
// control characters are written as backslash escapes (\n, \t, \u0001 ...).
std::string quote_for_message(std::string_view text);

// The longest prefix of at most `max_bytes` bytes that ends on a character
// boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace korvanest::services::assistant::tools
