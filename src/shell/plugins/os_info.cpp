/*
 * Asks uname for the kernel release and machine name, leaving both as "unknown" if that fails;
 * platform and family are fixed texts.
 */
#include "shell/plugins/os_info.hpp"

#include <sys/utsname.h>

#include <string>

namespace korvanest::shell::plugins {

nlohmann::ordered_json os_info() {
  struct utsname names {};
  std::string version = "unknown";
  std::string arch = "unknown";
  if (::uname(&names) == 0) {
    version = names.release;
    arch = names.machine;
  }
  return {{"platform", "linux"}, {"version", version}, {"arch", arch}, {"family", "unix"}};
}

}  // namespace korvanest::shell::plugins
