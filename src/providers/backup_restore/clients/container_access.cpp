/*
 * Answers whether a host means this machine, through is_local_host, and supplies a ContainerAccess
 * that finds no container, so callers take their path for a server outside Docker.
 */
#include "providers/backup_restore/clients/container_access.hpp"

#include "providers/backup_restore/docker_ops.hpp"

namespace korvanest::providers::backup_restore {

bool is_this_machine(std::string_view host) { return is_local_host(host); }

namespace {
class NoContainers final : public ContainerAccess {
 public:
  std::optional<std::string> find_container_by_port(const std::optional<std::string>&, bool, bool, const std::string&,
                                                    std::uint16_t) override {
    return std::nullopt;
  }
  void exec(const std::string&, const std::vector<std::string>&) override {}
  // Unlike the quiet exec, a copy must throw: a caller that saw it return normally would take the
  // file for copied.
  void cp(const std::string&, const std::string&, ErrorCode code) override {
    throw AppError(code, "`docker cp` failed: Docker operations are not available");
  }
};
}  // namespace

std::shared_ptr<ContainerAccess> no_container_access() { return std::make_shared<NoContainers>(); }

}  // namespace korvanest::providers::backup_restore
