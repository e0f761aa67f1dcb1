// Operating-system facts the page receives when it loads (not by a call).
#pragma once

#include <nlohmann/json.hpp>

namespace korvanest::shell::plugins {

// {"platform": "linux", "version": <kernel release>, "arch": <machine>, "family": "unix"}
nlohmann::ordered_json os_info();

}  // namespace korvanest::shell::plugins
