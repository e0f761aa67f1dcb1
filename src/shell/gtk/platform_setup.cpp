/*
 * Adjusts the process environment to the machine before a window is made. It gathers facts about
 * the session bus and the EGL devices, lets small functions decide from those facts alone, and
 * then sets variables. Code that has already read its variables is not affected, so this has to
 * run ahead of it.
 */
#include "shell/gtk/platform_setup.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <glib.h>
#include <unistd.h>

#include <sstream>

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
  // An empty variable counts as unset, or the path tested would be "/bus".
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

// Compares whole words: a plain substring search would find "EGL_EXT_device_query" inside
// "EGL_EXT_device_query_name".
bool has_token(const std::string& list, const std::string& token) {
  std::istringstream words(list);
  std::string word;
  while (words >> word) {
    if (word == token) return true;
  }
  return false;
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
  // One true fact is enough to leave the environment alone. An address variable that is set but
  // empty also counts as set.
  if (facts.address_set || facts.user_bus_exists || facts.launcher_found) return std::nullopt;
  return std::string(kUnreachableBusAddress);
}

void prepare_session_bus_environment() {
  if (const auto address = unreachable_session_bus_address(read_session_bus_facts()))
    g_setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), TRUE);
}

bool only_software_rendering(const std::vector<std::string>& device_extensions) {
  // An empty list means the devices are unknown, not that they are all software; without this line
  // the loop would be skipped and the answer would be true.
  if (device_extensions.empty()) return false;
  for (const auto& extensions : device_extensions) {
    if (!has_token(extensions, "EGL_MESA_device_software")) return false;
  }
  return true;
}

std::vector<std::string> egl_device_extensions() {
  // Listing devices needs no display connection and loads no driver.
  const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  // Checked before the lookup because eglGetProcAddress may return a pointer even for a function
  // that is not supported.
  if (!client || !has_token(client, "EGL_EXT_device_enumeration") || !has_token(client, "EGL_EXT_device_query"))
    return {};
  const auto query_devices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
  const auto query_string =
      reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(eglGetProcAddress("eglQueryDeviceStringEXT"));
  if (!query_devices || !query_string) return {};
  EGLint count = 0;
  // With no array the call only reports how many devices there are; the second call fills the
  // array and updates `count`, which bounds the loop.
  if (!query_devices(0, nullptr, &count) || count <= 0) return {};
  std::vector<EGLDeviceEXT> devices(static_cast<std::size_t>(count));
  if (!query_devices(count, devices.data(), &count)) return {};
  std::vector<std::string> extensions;
  for (EGLint i = 0; i < count; ++i) {
    const char* text = query_string(devices[static_cast<std::size_t>(i)], EGL_EXTENSIONS);
    // A device without a text keeps its place as an empty entry, which lacks the software token
    // and so makes only_software_rendering answer false.
    extensions.emplace_back(text ? text : "");
  }
  return extensions;
}

bool draw_without_compositing() {
  // Being set is what counts, whatever the value: even "0" skips the device check.
  if (g_getenv("WEBKIT_FORCE_COMPOSITING_MODE")) return false;
  return only_software_rendering(egl_device_extensions());
}

std::vector<EnvironmentSetting> software_drawing_environment() {
  return {{"GDK_GL", "disable"}, {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}};
}

void apply_environment(const std::vector<EnvironmentSetting>& settings) {
  // FALSE keeps a value that is already there, so a GDK_GL set by the user wins over "disable".
  for (const auto& setting : settings) g_setenv(setting.name, setting.value, FALSE);
}

bool prepare_window_environment() {
  prepare_session_bus_environment();
  const bool without_compositing = draw_without_compositing();
  if (without_compositing) apply_environment(software_drawing_environment());
  return without_compositing;
}

}  // namespace korvanest::shell::gtk
