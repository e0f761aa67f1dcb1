// The engines' container access over the Docker command-line client.
#include "providers/backup_restore/clients/container_access.hpp"
#include "providers/backup_restore/docker_ops.hpp"

namespace korvanest::providers::backup_restore {
namespace {

// Keeps no state: each method hands its arguments unchanged to the matching docker_ops function,
// so what counts as a match or a failure is decided there. Engines see only the ContainerAccess
// interface, whose signatures these must follow.
class DockerContainers final : public ContainerAccess {
 public:
  std::optional<std::string> find_container_by_port(const std::optional<std::string>& explicit_name,
                                                    bool prefer_explicit, bool auto_detect, const std::string& host,
                                                    std::uint16_t port) override {
    return docker_find_container_by_port(explicit_name, prefer_explicit, auto_detect, host, port);
  }
  void exec(const std::string& container, const std::vector<std::string>& command) override {
    docker_exec(container, command);
  }
  void cp(const std::string& source, const std::string& destination, ErrorCode code) override {
    docker_cp(source, destination, code);
  }
};

}  // namespace

// Each call makes a new object; with no state to share, separate instances behave alike.
std::shared_ptr<ContainerAccess> docker_container_access() { return std::make_shared<DockerContainers>(); }

}  // namespace korvanest::providers::backup_restore
