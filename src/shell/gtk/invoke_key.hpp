// The per-process key that only the window's own injected script knows; every
// call from the page must carry it.
#pragma once

#include <string>
#include <string_view>

namespace korvanest::shell::gtk {

// 16 bytes from the system's entropy source as 20 Z85 characters. Throws
// std::system_error when the entropy source fails.
std::string draw_invoke_key();

// Comparison whose time does not depend on where the texts differ.
bool same_key(std::string_view expected, std::string_view given);

}  // namespace korvanest::shell::gtk
