// What a tunnel needs from a saved connection's SSH settings. The
// connection lifecycle fills it from the decrypted SSHTunnelConfig.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace korvanest::ssh {

enum class TunnelAuthMethod { Agent, Password, PrivateKey };

struct SshTunnelOptions {
  std::string host;                  // SSH server; also its name in known_hosts
  std::uint16_t port = 22;
  std::string username;              // passed unchanged
  TunnelAuthMethod auth_method = TunnelAuthMethod::Agent;
  std::optional<std::string> password;
  std::optional<std::string> private_key;       // key file contents
  std::optional<std::string> private_key_path;  // taken first when not empty
  std::optional<std::string> passphrase;        // given to the decoder whenever present
  std::optional<std::uint32_t> keep_alive_interval;  // seconds; absent or 0: none
  // Bounds the TCP connect with the SSH handshake, and the authentication,
  // each on its own (the host-key prompt, which waits for the user, is not
  // counted).
  std::chrono::milliseconds connect_timeout{10000};
  // Local connections forwarded at once; more are closed as they come.
  std::size_t max_channels = 64;
  // The target speaks PostgreSQL: refuse clear-text and MD5 password
  // requests on connections that are not encrypted (PgPasswordGuard).
  bool guard_postgres_password = false;
};

}  // namespace korvanest::ssh
