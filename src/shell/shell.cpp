/*
 * Two independent helpers: one checks event names against an ASCII character set, the other picks
 * the per-user data folder from the environment.
 */
#include "shell/shell.hpp"

namespace korvanest::shell {

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace korvanest::shell

#include <cstdlib>
#include <stdexcept>

namespace korvanest::shell {

std::filesystem::path resolve_app_data_dir(std::string_view identifier) {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // Only an absolute path counts. An empty or relative XDG_DATA_HOME is passed over and HOME is
  // tried next.
  if (xdg && *xdg == '/') return std::filesystem::path(xdg) / identifier;
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return std::filesystem::path(home) / ".local" / "share" / identifier;
  throw std::runtime_error("neither XDG_DATA_HOME nor HOME names an absolute folder");
}

}  // namespace korvanest::shell
