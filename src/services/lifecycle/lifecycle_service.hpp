// The connection lifecycle: opening a saved connection (transport, provider,
// runtime record), its saved status, database switching, reconnection, the
// server version, connection tests, the SSH host-key prompt and closing
// everything at exit. The live side itself is the pool manager's; runtime
// passwords and subscriptions are the connection service's.
//
// Keys: a saved connection is registered under its id; a connection test
// under its test id and a server-version probe under a private key, both
// forgotten (record, stored entry, provider, tunnel) when they end.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "domain/connection/connection_config.hpp"
#include "domain/connection/saved_connection.hpp"
#include "domain/events.hpp"
#include "providers/database/pool/connection_pool_manager.hpp"
#include "repositories/store/storage.hpp"
#include "services/lifecycle/host_key_prompts.hpp"
#include "services/lifecycle/transport.hpp"
#include "support/concurrent_map.hpp"
#include "support/runtime.hpp"

namespace korvanest::services::connections {
class ConnectionService;
}

namespace korvanest::services::lifecycle {

using json = nlohmann::ordered_json;
using domain::connection::TestConnectionRequest;

// What the server says of its version: the text it reports and, where the
// engine also reports it as a number (PostgreSQL's server_version_num,
// 150004 for 15.4), that number.
struct ServerVersionInfo {
  std::string text;
  std::optional<std::uint32_t> number;
};

struct LifecycleSettings {
  std::chrono::milliseconds host_key_prompt_timeout = kHostKeyPromptTimeout;
  std::chrono::milliseconds server_version_timeout{6000};
  // The pause after closing everything at exit.
  std::chrono::milliseconds exit_pause{100};
  // Dates IAM signatures; null is the system clock.
  std::shared_ptr<const Clock> clock;
};

class LifecycleService {
 public:
  struct Parts {
    repositories::store::Storage storage;
    std::shared_ptr<providers::database::ConnectionPoolManager> pool;
    std::shared_ptr<connections::ConnectionService> connections;
    std::shared_ptr<domain::EventEmitter> emitter;
    LifecycleSettings settings{};
  };
  explicit LifecycleService(Parts parts);

  // ---- opening, status, closing ----
  // Opens the live connection (a connected one is left as it is). A given
  // password is kept for the run first, whatever happens next. RES_001 for
  // an unknown id; when the provider cannot connect (state error), the
  // provider's own code with "Failed to create provider: " before its text.
  Task<void> connect(std::string id, std::optional<std::string> password);
  Task<void> activate(std::string id);    // saved status "active"
  Task<void> deactivate(std::string id);  // saved status "inactive"; closes nothing
  Task<void> disconnect(std::string id);
  // Null removes the entry; any text (also "") replaces it.
  void set_runtime_password(const std::string& id, std::optional<std::string> password);

  // ---- database, version, reconnection ----
  Task<std::string> current_database(std::string id);  // CONN_008, CONN_002
  Task<void> switch_database(std::string id, std::string database);
  Task<void> reconnect(std::string id);
  // Null when the type needs no command-line backup tools, when the
  // connection is unknown or cannot be opened, or after the time-out. A
  // connection that is not live is probed under a private key.
  Task<std::optional<std::string>> server_version(std::string id);
  // The same probe, also reading the version number where the engine has one.
  Task<std::optional<ServerVersionInfo>> server_version_info(std::string id);
  // The TLS the live connection negotiated, for its details: null when it
  // is not live, when its engine does not tell, or when the engine could
  // not be asked (a detail never fails the caller).
  Task<std::optional<domain::ports::TlsState>> tls_info(std::string id);

  // ---- connection tests ----
  Task<void> test(TestConnectionRequest request, std::optional<std::string> test_id);
  Task<void> test_with_stored_secrets(TestConnectionRequest request, std::optional<std::string> test_id,
                                      std::optional<std::string> connection_id);
  Task<void> cancel_test(std::string test_id);

  // ---- runtime state (never fail, never wait on a database) ----
  bool is_healthy(const std::string& id) const;
  std::string runtime_state(const std::string& id) const;
  json runtime_info(const std::string& id) const;
  json list_runtime_info() const;

  // ---- host keys ----
  void respond_host_key(const std::string& request_id, bool trusted) { prompts_.respond(request_id, trusted); }
  HostKeyPrompts& host_key_prompts() noexcept { return prompts_; }

  // ---- exit ----
  // Ends every subscription, empties the provider and tunnel maps, closes
  // every provider concurrently (failures ignored), wipes the runtime
  // passwords, then pauses. Runtime records and the store are left alone.
  Task<void> disconnect_all();

  const LifecycleSettings& settings() const noexcept { return settings_; }

 private:
  struct Registration {
    std::string key;
    PreparedTransport transport;
    domain::ProviderConfig config;
    std::shared_ptr<const providers::database::TransportReopener> reopener;
    domain::DatabaseType type = domain::DatabaseType::Postgresql;
    std::optional<std::string> database_override;
  };
  // Builds and registers the provider under the key: connecting, then
  // connected with a new lease, or error with the stored entry kept.
  Task<void> register_connection(Registration registration);
  // Opens a connection under a key of its own (tests, probes).
  Task<void> open_transient(std::string key, SavedConnection connection);
  // Closes and forgets everything under a transient key.
  Task<void> release_transient(std::string key);
  Task<std::optional<ServerVersionInfo>> read_server_version(std::string key, bool with_number);
  std::shared_ptr<const providers::database::TransportReopener> make_reopener(const SavedConnection& connection) const;
  // The transport of a connect or test under `key`, abortable meanwhile by
  // abort_opening(key) (disconnect, cancelled test).
  Task<PreparedTransport> prepare_abortable(std::string key, const SavedConnection& connection);
  void abort_opening(const std::string& key);

  repositories::store::Storage storage_;
  std::shared_ptr<providers::database::ConnectionPoolManager> pool_;
  std::shared_ptr<connections::ConnectionService> connections_;
  LifecycleSettings settings_;
  HostKeyPrompts prompts_;
  ConcurrentMap<std::string, std::shared_ptr<korvanest::ssh::TunnelOpening>> openings_;
};

// Whether the backup engine of the type runs external command-line tools
// (PostgreSQL, MySQL, MariaDB, MongoDB).
bool backup_requires_cli_tools(domain::DatabaseType type);

// Whether stored secrets may fill the form's gaps: the form still points at
// the stored server (host, port), account (user) and SSH server (host, port,
// user). Otherwise the secrets would go to a peer they were not given for.
bool same_secret_peer(const domain::connection::ConnectionConfig& form,
                      const domain::connection::ConnectionConfig& stored);

}  // namespace korvanest::services::lifecycle
