#include "shell/gtk/platform_setup.hpp"

#include <glib.h>
#include <unistd.h>

namespace korvanest::shell::gtk {
namespace {

// A path below a character device, which can never exist: connecting to it
// fails at once with ENOTDIR, and no one can put a listener there.
constexpr const char* kUnreachableBusAddress = "unix:path=/dev/null/no-session-bus";

// libdbus runs the launcher by its installed path before it searches the PATH.
constexpr const char* kInstalledLauncher = "/usr/bin/dbus-launch";

bool exists(const std::string& path) { return !path.empty() && ::access(path.c_str(), F_OK) == 0; }

bool user_bus_exists() {
  // libdbus looks in $XDG_RUNTIME_DIR; GLib in its runtime folder, which
  // falls back to the cache folder when the variable is not set.
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime && exists(std::string(runtime) + "/bus")) return true;
  return exists(std::string(g_get_user_runtime_dir()) + "/bus");
}

bool launcher_found() {
  if (::access(kInstalledLauncher, X_OK) == 0) return true;
  gchar* found = g_find_program_in_path("dbus-launch");
  const bool any = found != nullptr;
  g_free(found);
  return any;
}

}  // namespace

SessionBusFacts read_session_bus_facts() {
  SessionBusFacts facts;
  facts.address_set = g_getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr;
  facts.user_bus_exists = user_bus_exists();
  facts.launcher_found = launcher_found();
  return facts;
}

std::optional<std::string> unreachable_session_bus_address(const SessionBusFacts& facts) {
  if (facts.address_set || facts.user_bus_exists || facts.launcher_found) return std::nullopt;
  return std::string(kUnreachableBusAddress);
}

void prepare_session_bus_environment() {
  if (const auto address = unreachable_session_bus_address(read_session_bus_facts()))
    g_setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), TRUE);
}

}  // namespace korvanest::shell::gtk
