// UTF-8 checks shared by the JSON readers and writers and the transfer envelope.
#pragma once

#include <cstddef>
#include <string_view>

namespace korvanest {

// Length of the well-formed UTF-8 sequence starting at `pos` (1 to 4), or 0
// when the bytes there are not one (overlong forms, surrogates and values
// above U+10FFFF included).
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos);

bool is_valid_utf8(std::string_view text);

// The end of the run of bytes below 0x80 that starts at `pos`: the position of
// the first byte from 0x80 up, or the text's size.
std::size_t ascii_run_end(std::string_view text, std::size_t pos);

}  // namespace korvanest
