// What a driver needs to reach the server of a connection: its connection URL
// and, through an SSH tunnel, the running tunnel the URL points at. IAM
// connections get a freshly signed token in place of the password.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "domain/connection/saved_connection.hpp"
#include "domain/provider_config.hpp"
#include "providers/database/pool/connection_pool_manager.hpp"
#include "ssh/host_key_verifier.hpp"
#include "ssh/ssh_tunnel.hpp"
#include "support/clock.hpp"
#include "support/runtime.hpp"

namespace korvanest::services::lifecycle {

using domain::connection::SavedConnection;

// The pool's view of an open tunnel; dropping it stops the tunnel.
class SshTunnelHandle final : public providers::database::TunnelHandle {
 public:
  explicit SshTunnelHandle(korvanest::ssh::SshTunnel tunnel) : tunnel_(std::move(tunnel)) {}
  // A stopped listener counts as finished as much as a lost session: either
  // way the tunnel no longer carries new connections and is replaced.
  bool listener_finished() const override { return !tunnel_.session_alive() || !tunnel_.listener_running(); }
  Task<bool> probe(std::chrono::milliseconds bound) const override {
    if (listener_finished()) co_return false;
    co_return co_await tunnel_.probe(bound);
  }
  const korvanest::ssh::SshTunnel& tunnel() const noexcept { return tunnel_; }

 private:
  korvanest::ssh::SshTunnel tunnel_;
};

struct PreparedTransport {
  std::string url;  // holds credentials: never logged
  std::shared_ptr<providers::database::TunnelHandle> tunnel;
  // The TLS section the URL was built from (IAM may have raised it).
  std::optional<domain::connection::SslConfig> ssl;
};

// Throws AppError (IAM_001, SSH_001, the URL builder's errors); a tunnel
// opened by a failed call is stopped before the error leaves.
// `clock` (null: the system clock) dates the IAM signature. `opening` lets
// a disconnect or a cancelled test abort the SSH connect and authentication,
// which are bounded by the connection's connect timeout.
Task<PreparedTransport> prepare_connection_transport(
    SavedConnection connection, korvanest::ssh::HostKeyTrustPrompt prompt,
    std::shared_ptr<const Clock> clock = nullptr,
    std::shared_ptr<korvanest::ssh::TunnelOpening> opening = nullptr);

// The provider settings of a connection: the defaults, the saved read-only
// flag and the TLS section the transport used.
domain::ProviderConfig provider_config_for(const SavedConnection& connection, const PreparedTransport& transport);

bool uses_iam(const domain::connection::ConnectionConfig& config);
bool uses_ssh_tunnel(const domain::connection::ConnectionConfig& config);

}  // namespace korvanest::services::lifecycle
