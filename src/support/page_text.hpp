// Long texts from outside (a server's error message, a diagnostic) as the
// page is given them: cut to a size a dialog can show, the whole text left in
// the program's log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvanest {

// Bytes of a server's message the page is given at most.
inline constexpr std::size_t kPageTextLimit = 4096;

// `text` when it is at most `limit` bytes. A longer text is written whole to
// the program's log (standard error), headed by `source`, and comes back cut
// at the first character boundary at or after `limit`, followed by
// "…[truncated, K of N bytes; the whole text is in the program's log]".
// The caller masks secrets first.
std::string page_text(std::string_view text, std::string_view source, std::size_t limit = kPageTextLimit);

}  // namespace korvanest
