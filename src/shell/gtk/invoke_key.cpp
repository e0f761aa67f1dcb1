/*
 * Fills a buffer from getrandom, encodes it as text, and compares two such texts without stopping
 * at the first difference.
 */
#include "shell/gtk/invoke_key.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "shell/z85.hpp"

namespace korvanest::shell::gtk {

std::string draw_invoke_key() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    // Interrupted by a signal: nothing was added, so the call is retried with `filled` unchanged.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "getrandom");
    filled += static_cast<std::size_t>(n);
  }
  // Z85 encodes groups of four bytes; 16 divides evenly.
  return *z85_encode(bytes);
}

bool same_key(std::string_view expected, std::string_view given) {
  if (expected.size() != given.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i)
    diff |= static_cast<unsigned char>(expected[i] ^ given[i]);
  return diff == 0;
}

}  // namespace korvanest::shell::gtk
