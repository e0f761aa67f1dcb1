// Where a tunnel forwards to, and how a MongoDB connection string is pointed
// at the tunnel's local end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvanest::ssh {

// The parts of a connection definition that decide the target.
struct TunnelTargetInput {
  bool is_mongodb = false;
  std::optional<std::string> connection_string;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
};

struct TunnelTarget {
  std::string host;
  std::uint16_t port = 0;
};

// Throws AppError SSH_001 when no target can be taken from the input.
TunnelTarget resolve_tunnel_target(const TunnelTargetInput& input);

// The connection string aimed at local_ip:local_port with the replica-set
// parameters dropped and directConnection=true. Throws AppError SSH_001.
std::string rewrite_mongodb_url_for_tunnel(std::string_view url, std::string_view local_ip, std::uint16_t local_port);

}  // namespace korvanest::ssh
