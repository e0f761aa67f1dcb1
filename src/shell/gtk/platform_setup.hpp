// What the window sets up for its toolkit and its web view before either
// starts, decided from what the system reports: which session bus to use
// when none exists, whether the page is drawn with GL compositing, and the
// GL set-up that is skipped when it is not.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace korvanest::shell::gtk {

// What tells whether a session bus exists or could be started.
struct SessionBusFacts {
  // DBUS_SESSION_BUS_ADDRESS is in the environment (whatever its value).
  bool address_set = false;
  // The per-user bus socket ("bus" in the runtime folder) exists.
  bool user_bus_exists = false;
  // dbus-launch, through which GLib and libdbus start a bus on demand, can be run.
  bool launcher_found = false;
};

// Reads the facts from this process's environment and file system.
SessionBusFacts read_session_bus_facts();

// The address for DBUS_SESSION_BUS_ADDRESS when no session bus exists and
// none can be started: one that fails at once. Without it, the toolkit's
// accessibility bridge, its settings and the web view each try to start a
// bus, and each try forks this process and searches the PATH for a launcher
// that is not there. Nothing when a bus exists or could be started.
std::optional<std::string> unreachable_session_bus_address(const SessionBusFacts& facts);

// Puts the address above into the environment when it applies. Call before
// any thread starts and before the toolkit is initialised.
void prepare_session_bus_environment();

// True when the system's EGL lists at least one device and every one is
// Mesa's software rasteriser: GL compositing would then run on the CPU too,
// and cost memory and time without a GPU to gain from. Takes each device's
// extension string.
bool only_software_rendering(const std::vector<std::string>& device_extensions);

// The extension strings of the devices the system's EGL lists; empty when it
// cannot list them.
std::vector<std::string> egl_device_extensions();

// True when the page should be drawn without GL compositing: only software
// rendering is available and WebKit was not asked for compositing through
// its own environment switch.
bool draw_without_compositing();

// An environment variable the window sets for its toolkit and web view.
struct EnvironmentSetting {
  const char* name;
  const char* value;
};

// What goes with drawing without GL compositing. Both the toolkit (its GL
// visuals, chosen as the display opens) and WebKit's DMA-BUF renderer (its
// check at the view's creation) would otherwise load the GL driver, which
// with Mesa's software rasteriser means loading LLVM, before the web process
// can start, and nothing is then drawn with it.
std::vector<EnvironmentSetting> software_drawing_environment();

// Sets each variable that the environment does not already have: a value
// the user gave wins.
void apply_environment(const std::vector<EnvironmentSetting>& settings);

// Everything above, as the window needs it: the session bus address, and
// when the page is drawn without compositing, its environment. Answers
// whether it is. Call before any thread starts and before the toolkit is
// initialised.
bool prepare_window_environment();

}  // namespace korvanest::shell::gtk
