/*
 * Decides by path prefix alone, after folding "." and ".." textually, without consulting the file
 * system.
 */
#include "support/install_location.hpp"

#include <string>

namespace korvanest {

bool installed_by_package_manager(const std::filesystem::path& executable) {
  const std::string p = executable.lexically_normal().string();
  return p.rfind("/usr/", 0) == 0 && p.rfind("/usr/local/", 0) != 0;
}

}  // namespace korvanest
