// What the CockroachDB and SQL Server engines need of a local Docker
// container that runs their server: finding it by the server's published
// port, running a command in it, copying files in and out. The engines call
// these from their blocking body, one call at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/app_error.hpp"

namespace korvanest::providers::backup_restore {

class ContainerAccess {
 public:
  virtual ~ContainerAccess() = default;
  // The container to use: `explicit_name` when preferred and not blank,
  // else (when `auto_detect`) the one container that publishes `port` on a
  // local host. Never fails; every problem gives none.
  virtual std::optional<std::string> find_container_by_port(const std::optional<std::string>& explicit_name,
                                                            bool prefer_explicit, bool auto_detect,
                                                            const std::string& host, std::uint16_t port) = 0;
  // Runs the command inside the container as root; its outcome is ignored.
  virtual void exec(const std::string& container, const std::vector<std::string>& command) = 0;
  // "container:path" on either side. Throws AppError with `code`.
  virtual void cp(const std::string& source, const std::string& destination, ErrorCode code) = 0;
};

// The host texts that mean this machine (exact, no name resolution).
bool is_this_machine(std::string_view host);

// Finds no container: every engine works as with a server outside Docker.
std::shared_ptr<ContainerAccess> no_container_access();

// Through the Docker command-line client (docker_ops); the engines' default
// when the build has it, else no_container_access().
std::shared_ptr<ContainerAccess> docker_container_access();

}  // namespace korvanest::providers::backup_restore
