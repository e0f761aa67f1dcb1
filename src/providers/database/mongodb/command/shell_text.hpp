// Text rules of the command language: string escapes, numbers and trimming.
#pragma once

#include <string>
#include <string_view>

#include "providers/database/mongodb/command/shell_value.hpp"

namespace korvanest::providers::database::mongodb {

// Resolves the escapes of a string's inner text as JavaScript does: \b \f \n
// \r \t \v, \0 (not before a digit), \xHH, \uXXXX and \u{X...} (a high and a
// low surrogate escape join into one character), a backslash before a line
// break continuing the line, and a backslash before any other character
// giving that character. Throws AppError QUERY_001 naming the escape for a
// malformed \x or \u escape, an octal escape, and a lone surrogate (a BSON
// string is UTF-8 and cannot hold one).
std::string unescape_shell_string(std::string_view raw);

// A number as written: a 64-bit integer when it reads as one, else a float,
// as JavaScript reads it (1e400 is Infinity, 1e-400 zero). Throws AppError
// QUERY_001 "Invalid number: <text>".
ShellNumber parse_shell_number(std::string_view text);

// True when a float text out of range is too small rather than too large.
bool shell_number_underflows(std::string_view text);

// The text without leading and trailing Unicode White_Space.
std::string_view trim_unicode_whitespace(std::string_view text);

// The text as UTF-8 with one code point appended.
void append_utf8(std::string& out, char32_t cp);

}  // namespace korvanest::providers::database::mongodb
