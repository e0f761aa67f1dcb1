// The single owner of everything live about database connections: per
// connection id the live provider, the runtime record the front end sees,
// the stored entry a provider is rebuilt from, and the SSH tunnel. Every
// database command reaches its engine through get_connection_provider.
//
// Invariants:
// - Map locks are held for one map access only, never across a wait.
// - Two builds of one connection never overlap (its creation lock is held
//   across the build's waits). Lock order: connection lock, then creation
//   lock, then the provider's lock; never the other way round.
// - Record changes happen under the record's shard lock; their status events
//   are sent after it is released.
// - Every error text stored in a record or sent in an event has passed
//   through redact_secrets.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "domain/connection_runtime.hpp"
#include "domain/database_type.hpp"
#include "domain/events.hpp"
#include "domain/provider_config.hpp"
#include "providers/database/pool/locked_provider.hpp"
#include "support/async_rwlock.hpp"
#include "support/clock.hpp"
#include "support/concurrent_map.hpp"
#include "support/runtime.hpp"

namespace korvanest::providers::database {

using domain::ConnectionRuntimeInfo;
using domain::ConnectionRuntimeState;
using domain::ConnectionStateOrigin;
using domain::DatabaseType;
using domain::ProviderConfig;

// An open SSH tunnel as the pool sees it: it asks only whether the tunnel's
// listener has stopped, and releases the tunnel by dropping it.
class TunnelHandle {
 public:
  virtual ~TunnelHandle() = default;
  // True once the tunnel no longer carries new connections (its session is
  // gone or its listener stopped); the pool then opens a new one.
  virtual bool listener_finished() const = 0;
  // Whether the tunnel still reaches its server: for an SSH tunnel, a
  // keep-alive answered within `bound`. Never throws.
  virtual Task<bool> probe(std::chrono::milliseconds /*bound*/) const { co_return !listener_finished(); }
};

// What preparing the transport again yields: the new connection string and,
// when a tunnel was opened, the tunnel.
struct ReopenedTransport {
  std::string target;
  std::shared_ptr<TunnelHandle> tunnel;
};
using TransportReopener = std::function<Task<ReopenedTransport>()>;

// What is needed to rebuild a provider without the store.
struct StoredConnectionEntry {
  std::string target;  // the connection string (holds credentials: never logged)
  ProviderConfig config;
  std::optional<std::string> database;  // re-applied after a rebuild
  // Present for tunnelled and IAM connections: prepares the transport again.
  std::shared_ptr<const TransportReopener> transport_reopener;
  DatabaseType database_type = DatabaseType::Postgresql;
};

// The one-operation lookup other services are given instead of the manager.
class ProviderLookup {
 public:
  virtual ~ProviderLookup() = default;
  virtual Task<ProviderHandle> lookup_provider(std::string connection_id) = 0;
};

// Fixed when the manager is built; the defaults are the start-up values.
struct PoolManagerSettings {
  std::uint64_t initial_delay_ms = 1000;
  std::uint64_t max_delay_ms = 30000;
  double backoff_multiplier = 2.0;
  std::uint32_t max_attempts = 5;
  bool auto_reconnect = true;
  std::uint64_t lease_duration_ms = 3600000;
  std::chrono::milliseconds heartbeat_interval{30000};
  // Bounds every ping, the wait for the provider's lock included.
  std::chrono::milliseconds ping_timeout{10000};
  // How long a close waits for running operations before disconnecting anyway.
  std::chrono::milliseconds close_grace{5000};
};

using ProviderCreator =
    std::function<std::shared_ptr<DatabaseProvider>(DatabaseType type, const ProviderConfig& config)>;

class ConnectionPoolManager : public ProviderLookup, public std::enable_shared_from_this<ConnectionPoolManager> {
 public:
  struct Dependencies {
    ProviderCreator create_provider;  // empty: the built-in factory
    std::shared_ptr<const Clock> clock;  // null: the system clock
  };

  static std::shared_ptr<ConnectionPoolManager> create(PoolManagerSettings settings = {}, Dependencies deps = {});

  const PoolManagerSettings& settings() const noexcept { return settings_; }
  const Clock& clock() const noexcept { return *clock_; }

  // Set once; later calls keep the first value.
  void set_event_emitter(std::shared_ptr<domain::EventEmitter> emitter);
  void set_reset_listener(std::function<void(const std::string&)> listener);

  // --- lookups ---------------------------------------------------------
  // The entry point of every database command: the live provider, rebuilt
  // from the stored entry first when missing or when the record says error
  // or disconnected. CONN_002 when there is neither.
  Task<ProviderHandle> get_connection_provider(std::string connection_id);
  Task<ProviderHandle> get_provider(std::string connection_id);
  Task<ProviderHandle> lookup_provider(std::string connection_id) override;
  // Pings the existing provider or builds a new one; whether a usable
  // provider is now in the map. Errors of a transport reopen are thrown.
  Task<bool> get_or_create_provider(std::string connection_id);
  // The only way to a new provider: factory, then connect_with_config.
  // Any failure: "Failed to create provider: " + the error's text form, with
  // the code of the provider's AppError (CONN_009 for any other exception).
  Task<ProviderHandle> create_and_connect_provider(std::optional<ProviderConfig> config, std::string target,
                                                   DatabaseType type);
  // A second connection to the same database file as `handle`, for work that
  // must not share the pool's connection (a transaction of its own). Null for
  // a server engine, an in-memory database or an unknown connection.
  Task<ProviderHandle> open_second_file_connection(std::string connection_id, ProviderHandle handle);
  // Closes one provider (bounded wait for running operations, then
  // disconnect); errors are ignored.
  Task<void> close_connection_provider(ProviderHandle handle);
  // The live provider without creating or revalidating it.
  std::optional<ProviderHandle> find_provider(const std::string& connection_id) const;
  // Whether a live provider exists and reports itself connected.
  Task<bool> is_connection_active(std::string connection_id);

  // --- the lifecycle's side -----------------------------------------------
  void insert_stored_connection(const std::string& connection_id, StoredConnectionEntry entry);
  std::optional<StoredConnectionEntry> stored_connection(const std::string& connection_id) const;
  void set_stored_database(const std::string& connection_id, std::optional<std::string> database);
  // The saved read-only switch changed: the live provider, every second
  // file connection opened for it and the entry a rebuild connects from
  // follow it at once.
  void set_read_only(const std::string& connection_id, bool read_only);
  void insert_provider(const std::string& connection_id, ProviderHandle handle);
  void insert_tunnel(const std::string& connection_id, std::shared_ptr<TunnelHandle> tunnel);
  // Ends what the pool holds for a connection the user disconnects: its
  // provider, stored entry, tunnel and session binding, under its connection
  // lock. When a provider was removed its disconnect is awaited; on success
  // the state becomes disconnected (with an event). The disconnect's error is
  // thrown (redacted); the entries stay removed.
  Task<void> close_connection_pool(std::string connection_id,
                                   ConnectionStateOrigin origin = ConnectionStateOrigin::User);
  // At exit: closes every live provider concurrently, ignoring failures.
  Task<void> disconnect_all();
  // Rebuilds the connection in the background now (a lost tunnel); nothing
  // when it has no stored entry.
  void start_reconnect(const std::string& connection_id);
  // Drops what stays behind after close_connection_pool for a key that names
  // no saved connection (a finished connection test or probe): its runtime
  // record, stored entry and per-key locks.
  void forget_connection(const std::string& key);

  // Per-connection locks (taken or created).
  std::shared_ptr<AsyncMutex> connection_lock(const std::string& connection_id);
  std::shared_ptr<AsyncMutex> creation_lock(const std::string& connection_id);
  std::shared_ptr<AsyncMutex> session_lock(const std::string& session_id);
  // Drops the session's lock entry when nobody holds, awaits or keeps it
  // (a closed session), so that the map does not grow with every id.
  void prune_session_lock(const std::string& session_id);
  ConcurrentMap<std::string, std::string>& session_bindings() noexcept { return session_bindings_; }

  // The maps themselves, for single-entry reads and writes by the
  // connection lifecycle, the sessions service and the health commands.
  ConcurrentMap<std::string, ProviderHandle>& providers() noexcept { return providers_; }
  ConcurrentMap<std::string, ConnectionRuntimeInfo>& runtime_records_map() noexcept { return runtime_records_; }
  ConcurrentMap<std::string, StoredConnectionEntry>& stored_connections() noexcept { return stored_connections_; }
  ConcurrentMap<std::string, std::shared_ptr<TunnelHandle>>& tunnels() noexcept { return tunnels_; }

  // --- runtime records -----------------------------------------------------
  std::optional<ConnectionRuntimeInfo> runtime_record(const std::string& connection_id) const;
  std::vector<ConnectionRuntimeInfo> runtime_records() const;
  // Creates the record when needed; sets the state (stateVersion + 1 when it
  // changed); always sends a status event without message.
  void set_connection_state(const std::string& connection_id, ConnectionRuntimeState state,
                            ConnectionStateOrigin origin);
  // Creates the record when needed; state error with the (redacted) message;
  // status event with origin system.
  void set_connection_error(const std::string& connection_id, std::string_view message);
  // When the record exists: failure bookkeeping reset, lease extended; then
  // set_connection_state(connected, system).
  void touch_connection(const std::string& connection_id);
  // Only from connected: error with the message and an event; else nothing.
  // A tunnelled connection is then rebuilt at once (start_reconnect).
  void mark_connection_unreachable(const std::string& connection_id, std::string_view message);
  void reset_failure_bookkeeping(const std::string& connection_id);

  // --- heartbeat -------------------------------------------------------------
  // Waits `delay`, then runs the heartbeat for the rest of the run. Once per
  // manager; later calls do nothing.
  void schedule_pool_heartbeat(std::chrono::milliseconds delay);
  // The periodic loop (first pass at once); ends after stop_heartbeat().
  Task<void> run_pool_heartbeat();
  // Ends the loop after its current pass (orderly shutdown, tests).
  void stop_heartbeat() noexcept { heartbeat_stopped_.store(true); }
  // One pass: pings every connected or error connection concurrently and
  // waits for all of them (each bounded by the ping timeout).
  Task<void> heartbeat_pass();
  // Waits until the record's nextRetryAt, then get_or_create_provider.
  Task<void> run_delayed_reconnect(std::string connection_id);
  // The reconnect tasks the heartbeat started that have not ended yet.
  std::size_t pending_reconnects() const noexcept { return pending_reconnects_.load(); }

 private:
  ConnectionPoolManager(PoolManagerSettings settings, Dependencies deps);

  struct PingTarget {
    std::string id;
    ProviderHandle handle;
    ConnectionRuntimeState seen;
  };
  std::vector<PingTarget> select_ping_targets() const;
  Task<void> ping_connection(PingTarget target);
  void on_ping_success(const PingTarget& target);
  Task<void> handle_ping_failure(PingTarget target, std::string message);
  Task<void> handle_tunnel_loss(PingTarget target);
  Task<void> retire_connection(std::string connection_id);
  // Closes a provider taken out of the map in the background, and only then
  // drops the tunnel it was pointed at.
  void retire_in_background(ProviderHandle old, std::shared_ptr<TunnelHandle> old_tunnel);
  // A bounded ping under shared access: true, false, or nullopt (timed out
  // or lock not obtained in time); errors thrown.
  Task<std::optional<bool>> bounded_ping(ProviderHandle handle);
  std::string ping_timeout_message() const;

  void emit_status(const ConnectionRuntimeInfo& snapshot, ConnectionStateOrigin origin,
                   std::optional<std::string> message);
  template <class Fn>
  ConnectionRuntimeInfo with_record(const std::string& connection_id, Fn&& fn);

  PoolManagerSettings settings_;
  ProviderCreator create_provider_;
  std::shared_ptr<const Clock> clock_;

  ConcurrentMap<std::string, ProviderHandle> providers_;
  ConcurrentMap<std::string, ConnectionRuntimeInfo> runtime_records_;
  ConcurrentMap<std::string, StoredConnectionEntry> stored_connections_;
  ConcurrentMap<std::string, std::shared_ptr<TunnelHandle>> tunnels_;
  ConcurrentMap<std::string, std::shared_ptr<AsyncMutex>> creation_locks_;
  ConcurrentMap<std::string, std::shared_ptr<AsyncMutex>> connection_locks_;
  ConcurrentMap<std::string, std::string> session_bindings_;
  ConcurrentMap<std::string, std::shared_ptr<AsyncMutex>> session_locks_;
  // The second file connections opened per saved connection, so that a
  // read-only switch reaches them too.
  ConcurrentMap<std::string, std::vector<std::weak_ptr<DatabaseProvider>>> second_file_connections_;

  mutable std::mutex slots_mutex_;
  std::shared_ptr<domain::EventEmitter> event_emitter_;
  std::shared_ptr<const std::function<void(const std::string&)>> reset_listener_;

  std::atomic<bool> heartbeat_started_{false};
  std::atomic<bool> heartbeat_stopped_{false};
  std::atomic<std::size_t> pending_reconnects_{0};
};

inline constexpr std::string_view kTunnelLostMessage = "SSH tunnel lost: the SSH server no longer answers";

// "Ping timeout (10s)", "Ping timeout (250ms)" for bounds below a second.
std::string format_ping_timeout(std::chrono::milliseconds bound);

}  // namespace korvanest::providers::database
