// Text rules of the command language: string escapes, numbers and trimming.
#pragma once

#include <string>
#include <string_view>

#include "providers/database/mongodb/command/shell_value.hpp"

namespace korvanest::providers::database::mongodb {

// Resolves the escapes of a string's inner text: \b \f \n \r \t, \uXXXX (up to
// four hexadecimal digits; a high and a low surrogate escape join into one
// character; anything else is kept as written) and a backslash before any other
// character giving that character.
std::string unescape_shell_string(std::string_view raw);

// A number as written: a 64-bit integer when it reads as one, else a finite
// float. Throws AppError QUERY_001 "Invalid number: <text>".
ShellNumber parse_shell_number(std::string_view text);

// True when a float text out of range is too small rather than too large.
bool shell_number_underflows(std::string_view text);

// The text without leading and trailing Unicode White_Space.
std::string_view trim_unicode_whitespace(std::string_view text);

// The text as UTF-8 with one code point appended.
void append_utf8(std::string& out, char32_t cp);

}  // namespace korvanest::providers::database::mongodb
