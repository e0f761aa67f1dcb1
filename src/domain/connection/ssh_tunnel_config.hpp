// SSH tunnel settings of a connection. Secrets: password, privateKey and
// passphrase (encrypted at rest, replaced by their has-flags toward the front
// end); privateKeyPath is a plain path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/connection/json_reader.hpp"

namespace korvanest::domain::connection {

enum class SshAuthMethod : std::uint8_t { Agent, Password, PrivateKey };

std::string_view ssh_auth_method_name(SshAuthMethod method);

struct SSHTunnelConfig {
  bool enabled = false;
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  SshAuthMethod auth_method = SshAuthMethod::Agent;
  std::optional<std::string> password;
  std::optional<std::string> private_key;       // the key text
  std::optional<std::string> private_key_path;  // a key file
  std::optional<std::string> passphrase;
  // Seconds between keep-alive messages; absent or 0 sends none.
  std::optional<std::uint32_t> keep_alive_interval;
  bool has_password = false;
  bool has_private_key = false;
  bool has_passphrase = false;

  bool operator==(const SSHTunnelConfig&) const = default;
};

SSHTunnelConfig read_ssh_tunnel_config(JsonReader& reader);
void write_ssh_tunnel_config(std::string& out, const SSHTunnelConfig& config);

}  // namespace korvanest::domain::connection
