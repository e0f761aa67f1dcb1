#include "providers/backup_restore/clients/container_access.hpp"

namespace korvanest::providers::backup_restore {

bool is_this_machine(std::string_view host) {
  return host.empty() || host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "0.0.0.0";
}

namespace {
class NoContainers final : public ContainerAccess {
 public:
  std::optional<std::string> find_container_by_port(const std::optional<std::string>&, bool, bool, const std::string&,
                                                    std::uint16_t) override {
    return std::nullopt;
  }
  void exec(const std::string&, const std::vector<std::string>&) override {}
  void cp(const std::string&, const std::string&, ErrorCode code) override {
    throw AppError(code, "`docker cp` failed: Docker operations are not available");
  }
};
}  // namespace

std::shared_ptr<ContainerAccess> no_container_access() { return std::make_shared<NoContainers>(); }

#ifndef KORVANEST_HAVE_DOCKER_OPS
std::shared_ptr<ContainerAccess> docker_container_access() { return no_container_access(); }
#endif

}  // namespace korvanest::providers::backup_restore
