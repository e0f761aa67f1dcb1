// Where the running program was installed, and who updates it there.
#pragma once

#include <filesystem>

namespace korvanest {

// True for a program under /usr (not /usr/local): the system's package
// manager installed it and updates it, so the program must not replace its
// own files there. The one place that decides it; the updater and the page's
// install-location answer both ask here.
bool installed_by_package_manager(const std::filesystem::path& executable);

}  // namespace korvanest
