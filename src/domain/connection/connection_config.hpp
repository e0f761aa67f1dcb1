// The engine-neutral description of how to reach one database, in its single
// JSON form: stored (secrets encrypted) in the connections table, received as
// the "config" argument of the connection commands, sent inside the
// saved-connection record (secrets replaced by flags), carried in exports.
// The readers and the writer move every string unchanged, encrypted or not.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/connection/auth_config.hpp"
#include "domain/connection/json_reader.hpp"
#include "domain/connection/pool_config.hpp"
#include "domain/connection/ssh_tunnel_config.hpp"
#include "domain/connection/ssl_config.hpp"
#include "domain/database_type.hpp"

namespace korvanest::domain::connection {

// A plain value: copies are deep. Fields in JSON key order.
struct ConnectionConfig {
  DatabaseType type = DatabaseType::Postgresql;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::optional<std::string> database;
  std::optional<std::string> file_path;
  std::optional<std::string> connection_string;
  std::optional<AuthConfig> auth;
  std::optional<PoolConfig> connection_pooling;
  std::optional<std::uint32_t> query_timeout;
  std::optional<std::uint32_t> connection_timeout;
  std::optional<std::uint32_t> retry_attempts;
  std::optional<std::uint32_t> retry_delay;
  std::optional<SslConfig> ssl;
  std::optional<SSHTunnelConfig> ssh_tunnel;
  std::optional<bool> readonly;  // key "readonly", apart from the record's "readOnly"
  std::optional<std::string> application_name;
  std::optional<std::string> timezone;
  std::optional<std::string> charset;
  std::optional<std::string> auth_source;
  std::optional<bool> direct_connection;
  std::optional<std::string> replica_set;
  std::optional<json> options;  // any value but null, verbatim
  // Set when a stored secret could not be decrypted and was dropped.
  bool credentials_need_reentry = false;

  bool operator==(const ConnectionConfig&) const = default;
};

// The three readers; each throws JsonError. The text reader alone meets a
// repeated key, checks what follows the value, and gives fault positions.
ConnectionConfig parse_connection_config_json(std::string_view text);
ConnectionConfig deserialize_connection_config_value(const json& value);
ConnectionConfig deserialize_connection_config_value(json&& value);
// The record read from any source (for records that hold a configuration).
ConnectionConfig read_connection_config(JsonReader& reader);

// Appends the compact JSON text; cannot fail.
void serialize_connection_config(const ConnectionConfig& config, std::string& out);
std::string serialize_connection_config(const ConnectionConfig& config);

// The argument of the connection-test commands; all three fields required.
struct TestConnectionRequest {
  std::string name;
  DatabaseType type = DatabaseType::Postgresql;
  ConnectionConfig config;

  bool operator==(const TestConnectionRequest&) const = default;
};

TestConnectionRequest read_test_connection_request(JsonReader& reader);
TestConnectionRequest deserialize_test_connection_request(const json& value);

}  // namespace korvanest::domain::connection
