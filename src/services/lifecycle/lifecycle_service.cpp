/*
 * Opens, closes and inspects saved connections on top of a shared provider pool. connect loads the
 * record, prepares the transport (URL and optional tunnel) and passes both to register_connection,
 * which creates the provider and updates the pool under a lock for that key. Version probes of
 * connections that are not live take the same path under a throwaway key, through open_transient
 * and release_transient. Transports still being prepared are listed in openings_, where disconnect
 * and disconnect_all can abort them. Storage work is sent through run_blocking, and a provider is
 * closed before its tunnel is let go.
 */
#include "services/lifecycle/lifecycle_service.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <charconv>

#include "services/connections/connection_service.hpp"
#include "services/connections/connection_validation.hpp"
#include "services/lifecycle/runtime_info_json.hpp"
#include "support/deadline.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"
#include "support/wait_all.hpp"

namespace korvanest::services::lifecycle {
namespace db = providers::database;
using domain::ConnectionRuntimeState;
using domain::ConnectionStateOrigin;

// Every awaited call below is made into a named task first: GCC 12
// mishandles temporaries that live across a co_await.

namespace {

// Raised by connect and reconnect for an id with no saved record; the version probe answers with
// an empty value instead.
AppError not_found() { return AppError::from_code(ErrorCode::RES_001); }

// An id without a row updates nothing and raises no error. Unlike a status change, this leaves
// updated_at alone.
void record_last_connected(const repositories::store::Storage& storage, const std::string& id) {
  storage.with_connection([&](repositories::store::Database& database) {
    auto stmt = database.prepare("UPDATE connections SET last_connected = ?2 WHERE id = ?1");
    stmt.bind_all(id, format_datetime_rfc3339(now_utc()));
    stmt.run();
  });
}

// The flag is true for "inactive", so activate passes false and deactivate true. Only the saved
// row changes; a live connection is neither opened nor closed by it.
void update_connection_status(const repositories::store::Storage& storage, bool inactive, const std::string& id) {
  storage.with_connection([&](repositories::store::Database& database) {
    auto stmt = database.prepare("UPDATE connections SET status = ?2, updated_at = ?3 WHERE id = ?1");
    stmt.bind_all(id, std::string(inactive ? "inactive" : "active"), format_datetime_rfc3339(now_utc()));
    stmt.run();
  });
}

// The password of this run replaces the saved one in the working copy only.
void apply_run_password(SavedConnection& connection, const connections::ConnectionService& service,
                        const std::optional<std::string>& given) {
  // Without an auth section there is no field to hold a password, so even a given one is dropped
  // here.
  if (!connection.config.auth) return;
  // An empty string still counts as given and replaces the saved password; only a missing value
  // falls back to the service's runtime password.
  if (given) {
    connection.config.auth->password = *given;
  } else {
    service.apply_runtime_password(connection);
  }
}

// Takes the connection by shared pointer so that it outlives every suspension. It passes an empty
// prompt and no TunnelOpening, so this path does not use the prompts of prompts_, and
// abort_opening cannot reach it.
Task<db::ReopenedTransport> reopen_transport(std::shared_ptr<const SavedConnection> connection,
                                             std::shared_ptr<const Clock> clock) {
  auto preparing = prepare_connection_transport(*connection, {}, std::move(clock));
  PreparedTransport prepared = co_await std::move(preparing);
  co_return db::ReopenedTransport{std::move(prepared.url), std::move(prepared.tunnel)};
}

// A whole unsigned number in the first cell, as text or as a number.
std::optional<std::uint32_t> version_number_from(const domain::QueryResult& result) {
  if (result.rows.empty() || result.rows.front().empty()) return std::nullopt;
  const auto& cell = result.rows.front().front();
  if (cell.is_number_unsigned()) return static_cast<std::uint32_t>(cell.get<std::uint64_t>());
  if (!cell.is_string()) return std::nullopt;
  const std::string& text = cell.get_ref<const std::string&>();
  std::uint32_t value = 0;
  // The whole cell must be digits: "160004" gives 160004, while "16.4" stops at the dot and gives
  // nothing. Leading spaces, a sign, an empty cell and a value beyond 32 bits are refused too.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The version text: the last text cell of the first row.
std::optional<std::string> version_from(const domain::QueryResult& result) {
  if (result.rows.empty()) return std::nullopt;
  const auto& row = result.rows.front();
  // Searching from the end suits replies that put a label first: a row of "version" and "8.0.36"
  // yields "8.0.36". Later rows are not looked at.
  for (auto it = row.rbegin(); it != row.rend(); ++it) {
    if (it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

// The timer lives in the coroutine frame, so it lasts as long as the wait on it.
Task<void> pause(std::chrono::milliseconds duration) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, duration);
  auto waiting = timer.async_wait(asio::use_awaitable);
  co_await std::move(waiting);
}

}  // namespace

// Also the gate of server_version_info: for other engines it answers with nothing before any
// connection is opened.
bool backup_requires_cli_tools(domain::DatabaseType type) {
  using domain::DatabaseType;
  return type == DatabaseType::Postgresql || type == DatabaseType::Mysql || type == DatabaseType::Mariadb ||
         type == DatabaseType::Mongodb;
}

// The settings are copied and not moved, because the prompt time-out is read from the same parts
// for prompts_.
LifecycleService::LifecycleService(Parts parts)
    : storage_(std::move(parts.storage)),
      pool_(std::move(parts.pool)),
      connections_(std::move(parts.connections)),
      settings_(parts.settings),
      prompts_(std::move(parts.emitter), parts.settings.host_key_prompt_timeout) {}

std::shared_ptr<const db::TransportReopener> LifecycleService::make_reopener(const SavedConnection& connection) const {
  // A plain connection can be opened again from its stored URL. An IAM token expires and a
  // tunnel's local port ends with the tunnel, so those two need a fresh transport each time.
  if (!uses_iam(connection.config) && !uses_ssh_tunnel(connection.config)) return nullptr;
  // A snapshot: connect calls this after apply_run_password, so reopening uses the password of
  // that run, and later edits of the saved record do not reach it.
  auto copy = std::make_shared<const SavedConnection>(connection);
  return std::make_shared<const db::TransportReopener>([copy, clock = settings_.clock]() { return reopen_transport(copy, clock); });
}

// ---- opening ------------------------------------------------------------------

Task<void> LifecycleService::register_connection(Registration r) {
  // Held until this coroutine ends, across all its awaits, so two registrations of one key run one
  // after the other and cannot mix their provider, tunnel and stored entry.
  auto lock = pool_->creation_lock(r.key);
  auto guard = co_await lock->lock();
  const auto now = pool_->clock().now();
  pool_->runtime_records_map().upsert(
      r.key, [&] { return domain::new_runtime_record(r.key, now); },
      [&](domain::ConnectionRuntimeInfo& record) {
        ++record.attempt_count;
        record.updated_at = now;
        return true;
      });
  pool_->set_connection_state(r.key, ConnectionRuntimeState::Connecting, ConnectionStateOrigin::User);

  // Filled in before the attempt because both outcomes store it.
  db::StoredConnectionEntry entry;
  entry.target = r.transport.url;
  entry.config = r.config;
  entry.database = r.database_override;
  entry.transport_reopener = r.reopener;
  entry.database_type = r.type;

  db::ProviderHandle handle;
  // Carried out of the handlers so that both kinds of failure share one clean-up. An AppError
  // keeps its own code; any other exception becomes CONN_009 with its text.
  std::optional<AppError> failure;
  try {
    auto building = pool_->create_and_connect_provider(r.config, r.transport.url, r.type);
    handle = co_await std::move(building);
  } catch (const AppError& e) {
    failure = e;
  } catch (const std::exception& e) {
    failure = AppError(ErrorCode::CONN_009, std::string("Failed to create provider: ") + e.what());
  }
  if (failure) {
    // The entry stays so that the pool can try again from it later.
    pool_->insert_stored_connection(r.key, std::move(entry));
    pool_->set_connection_error(r.key, app_error_text(*failure));
    // No provider came to use this tunnel, so this reference to it is given up before the error
    // leaves.
    r.transport.tunnel.reset();
    throw *failure;
  }

  // A failed switch does not fail the opening. The stored entry still names the chosen database,
  // so a later connect tries the switch again.
  if (r.database_override) {
    try {
      // Switching changes the provider for everyone who uses it, so it needs exclusive access,
      // where plain reads take shared access.
      auto taking = handle->exclusive();
      auto access = co_await std::move(taking);
      auto switching = access->switch_database(*r.database_override);
      co_await std::move(switching);
    } catch (const std::exception&) {
      // The provider stays on the database of its URL.
    }
  }

  // From here on lookups find the new provider, while callers that already hold the old handle
  // keep it.
  auto replaced = pool_->providers().insert_or_assign(r.key, handle);
  // The replaced tunnel lives until the replaced provider is closed: a
  // provider must never outlive the port it is pointed at.
  auto replaced_tunnel = r.transport.tunnel ? pool_->tunnels().insert_or_assign(r.key, r.transport.tunnel)
                                            : pool_->tunnels().remove(r.key);
  pool_->insert_stored_connection(r.key, std::move(entry));
  pool_->runtime_records_map().update(r.key, [&](domain::ConnectionRuntimeInfo& record) {
    domain::extend_lease(record, pool_->settings().lease_duration_ms, pool_->clock().now());
    return true;
  });
  // Set only once provider, tunnel and stored entry are in place, so whoever sees Connected can
  // already find them.
  pool_->set_connection_state(r.key, ConnectionRuntimeState::Connected, ConnectionStateOrigin::User);
  if (replaced && *replaced) {
    // Closed in the background: it may still be finishing operations.
    spawn_detached([pool = pool_, old = *replaced, old_tunnel = replaced_tunnel]() -> Task<void> {
      auto closing = pool->close_connection_provider(old);
      co_await std::move(closing);
    });
  }
}

Task<void> LifecycleService::connect(std::string id, std::optional<std::string> password) {
  // Set before any step that can fail, and even if the connection turns out to be open already.
  if (password) connections_->set_runtime_password(id, *password);
  auto active_check = pool_->is_connection_active(id);
  const bool active = co_await std::move(active_check);
  // A database chosen by a switch survives the reopening.
  std::optional<std::string> override;
  // Read before the close below, so the choice does not depend on what closing leaves in the pool.
  if (auto stored = pool_->stored_connection(id)) override = stored->database;
  if (active) {
    // An open connection is left as it is, without a new last_connected stamp. An active one in
    // any other state is closed and built anew.
    const auto record = pool_->runtime_record(id);
    if (record && record->state == ConnectionRuntimeState::Connected) co_return;
    connections_->close_connection_subscriptions(id);
    // A failed close does not stop the new attempt: register_connection replaces whatever provider
    // is still stored under the key.
    try {
      auto closing = pool_->close_connection_pool(id);
      co_await std::move(closing);
    } catch (const std::exception&) {
    }
  }

  auto load = [service = connections_, id] { return service->get_for_secret_use(id); };
  auto loading = run_blocking(std::move(load));
  std::optional<SavedConnection> loaded = co_await std::move(loading);
  if (!loaded) throw not_found();
  // Checked before the transport is prepared, so a refused combination costs no tunnel and no
  // host-key prompt.
  connections::check_ssl_mode_with_ssh_tunnel(loaded->config);
  apply_run_password(*loaded, *connections_, password);

  auto preparing = prepare_abortable(id, *loaded);
  PreparedTransport prepared = co_await std::move(preparing);
  Registration registration;
  registration.key = id;
  // Must come before the transport is moved into the registration on the next line.
  registration.config = provider_config_for(*loaded, prepared);
  registration.transport = std::move(prepared);
  registration.reopener = make_reopener(*loaded);
  registration.type = loaded->database_type;
  registration.database_override = std::move(override);
  auto registering = register_connection(std::move(registration));
  co_await std::move(registering);

  // Reached only when registration succeeded; a failed attempt throws past it and keeps the
  // earlier time.
  auto stamp = [storage = storage_, id] { record_last_connected(storage, id); };
  auto stamping = run_blocking(std::move(stamp));
  co_await std::move(stamping);
}

Task<void> LifecycleService::activate(std::string id) {
  auto write = [storage = storage_, id] { update_connection_status(storage, false, id); };
  auto writing = run_blocking(std::move(write));
  co_await std::move(writing);
}

Task<void> LifecycleService::deactivate(std::string id) {
  auto write = [storage = storage_, id] { update_connection_status(storage, true, id); };
  auto writing = run_blocking(std::move(write));
  co_await std::move(writing);
}

Task<void> LifecycleService::disconnect(std::string id) {
  // Comes first because a connect may still be preparing its transport, perhaps waiting for the
  // user's host-key answer. Once prepare_abortable has returned there is no entry left to abort,
  // and only the close below applies.
  abort_opening(id);
  auto closing = connections_->disconnect(std::move(id));
  co_await std::move(closing);
}

void LifecycleService::set_runtime_password(const std::string& id, std::optional<std::string> password) {
  // No value means forget the password, which differs from an empty one: that is stored.
  if (password) {
    connections_->set_runtime_password(id, std::move(*password));
  } else {
    (void)connections_->remove_runtime_password(id);
  }
}

// ---- database, version, reconnection ---------------------------------------------

Task<std::string> LifecycleService::current_database(std::string id) {
  auto active_check = pool_->is_connection_active(id);
  if (!co_await std::move(active_check)) throw AppError::from_code(ErrorCode::CONN_008);
  // Tested apart from the active check, which suspends: CONN_008 means not active, CONN_002 means
  // active but without a provider.
  auto handle = pool_->find_provider(id);
  if (!handle || !*handle) throw AppError::from_code(ErrorCode::CONN_002);
  auto taking = (*handle)->shared();
  auto access = co_await std::move(taking);
  auto reading = access->current_database();
  co_return co_await std::move(reading);
}

// Looks only at a provider that already exists and never opens one. Having no provider and failing
// to read the state both give an empty result.
Task<std::optional<domain::ports::TlsState>> LifecycleService::tls_info(std::string id) {
  auto handle = pool_->find_provider(id);
  if (!handle || !*handle) co_return std::nullopt;
  try {
    auto taking = (*handle)->shared();
    auto access = co_await std::move(taking);
    auto reading = access->tls_state();
    co_return co_await std::move(reading);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

Task<void> LifecycleService::switch_database(std::string id, std::string database) {
  auto active_check = pool_->is_connection_active(id);
  if (!co_await std::move(active_check)) throw AppError::from_code(ErrorCode::CONN_008);
  auto handle = pool_->find_provider(id);
  if (!handle || !*handle) throw AppError::from_code(ErrorCode::CONN_002);
  auto taking = (*handle)->exclusive();
  auto access = co_await std::move(taking);
  auto switching = access->switch_database(database);
  co_await std::move(switching);
  // Recorded only after the switch succeeded, so a failed one leaves the earlier choice for
  // connect to restore.
  pool_->set_stored_database(id, database);
}

// Tries the cheap way first, rebuilding the provider from the pool's stored entry, and falls back
// to a full connect when there is no entry or the rebuild fails. Only the fallback loads the
// secrets and can ask about a host key.
Task<void> LifecycleService::reconnect(std::string id) {
  auto load = [service = connections_, id] { return service->get(id); };
  auto loading = run_blocking(std::move(load));
  const std::optional<SavedConnection> saved = co_await std::move(loading);
  if (!saved) throw not_found();
  // Cleared before the rebuild, so that earlier failures do not weigh on an attempt the user asked
  // for.
  pool_->reset_failure_bookkeeping(id);
  // A flag is needed because co_await is not allowed inside a catch handler, so the fallback has
  // to run after it.
  bool rebuilt = false;
  if (pool_->stored_connection(id)) {
    try {
      auto rebuilding = pool_->get_or_create_provider(id);
      rebuilt = co_await std::move(rebuilding);
    } catch (const std::exception&) {
      rebuilt = false;
    }
  }
  if (rebuilt) {
    auto stamp = [storage = storage_, id] { record_last_connected(storage, id); };
    auto stamping = run_blocking(std::move(stamp));
    co_await std::move(stamping);
    co_return;
  }
  auto connecting = connect(id, std::nullopt);
  co_await std::move(connecting);
}

// Every standard exception becomes an empty result, since a version is only a hint to the caller.
// Both queries run under the same shared access.
Task<std::optional<ServerVersionInfo>> LifecycleService::read_server_version(std::string key, bool with_number) {
  try {
    auto lookup = pool_->get_connection_provider(key);
    db::ProviderHandle handle = co_await std::move(lookup);
    std::string sql = handle->immediate().database_info_queries().version_sql;
    auto taking = handle->shared();
    auto access = co_await std::move(taking);
    auto running = access->execute_read(std::move(sql), {});
    const domain::QueryResult result = co_await std::move(running);
    auto text = version_from(result);
    if (!text) co_return std::nullopt;
    ServerVersionInfo info{std::move(*text), std::nullopt};
    if (with_number) {
      // The number is a detail: without it the text still answers.
      try {
        auto asking = access->execute_read("SELECT current_setting('server_version_num')", {});
        info.number = version_number_from(co_await std::move(asking));
      } catch (const std::exception&) {
        info.number = std::nullopt;
      }
    }
    co_return info;
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

Task<std::optional<std::string>> LifecycleService::server_version(std::string id) {
  auto probing = server_version_info(std::move(id));
  std::optional<ServerVersionInfo> info = co_await std::move(probing);
  if (!info) co_return std::nullopt;
  co_return std::move(info->text);
}

Task<std::optional<ServerVersionInfo>> LifecycleService::server_version_info(std::string id) {
  auto load = [service = connections_, id] { return service->get_for_secret_use(id); };
  auto loading = run_blocking(std::move(load));
  std::optional<SavedConnection> loaded = co_await std::move(loading);
  if (!loaded) co_return std::nullopt;
  if (!backup_requires_cli_tools(loaded->database_type)) co_return std::nullopt;

  // Read once and used to the end: it decides both which key is read and whether that key is
  // released, so a change of state meanwhile cannot release the user's own connection.
  auto active_check = pool_->is_connection_active(id);
  const bool active = co_await std::move(active_check);
  // A connection that is not live is probed under a key of its own, so the
  // probe neither touches the user's runtime password nor closes a
  // connection the user opens meanwhile.
  std::string key = id;
  if (!active) {
    key = "server_version_" + new_uuid_string();
    apply_run_password(*loaded, *connections_, std::nullopt);
    bool opened = true;
    try {
      connections::check_ssl_mode_with_ssh_tunnel(loaded->config);
      auto opening = open_transient(key, *loaded);
      co_await std::move(opening);
    } catch (const std::exception&) {
      opened = false;
    }
    // Released even though opening failed, because register_connection leaves a stored entry and a
    // runtime record behind on failure. It happens outside the handler, where co_await is allowed.
    if (!opened) {
      auto releasing = release_transient(key);
      co_await std::move(releasing);
      co_return std::nullopt;
    }
  }
  // PostgreSQL's tools are picked by the server's major version, which the
  // number gives exactly whatever the text around it says.
  const bool with_number = loaded->database_type == domain::DatabaseType::Postgresql;
  auto reading = read_server_version(key, with_number);
  std::shared_ptr<const void> keep_alive = pool_;
  // The limit covers only the reading, not the opening above. The pool goes along as keep-alive
  // because the reading works on its providers.
  auto bounded = with_deadline<std::optional<ServerVersionInfo>>(settings_.server_version_timeout, std::move(reading),
                                                                std::move(keep_alive));
  const auto version = co_await std::move(bounded);
  // Also reached after a time-out, so a slow server does not leave the throwaway key in the pool.
  if (!active) {
    auto releasing = release_transient(key);
    co_await std::move(releasing);
  }
  // Two layers of optional: the outer one is empty when the deadline passed, the inner one when
  // the reading failed. Both come out as no version.
  co_return version ? *version : std::nullopt;
}

// ---- transient keys (tests, probes) ---------------------------------------------------

Task<PreparedTransport> LifecycleService::prepare_abortable(std::string key, const SavedConnection& connection) {
  // Listed before the work starts, so abort_opening can reach it from the first wait on. The
  // connection is taken by reference, so the caller must keep it alive until this task ends;
  // connect and open_transient hold it in their own frames.
  auto opening = std::make_shared<korvanest::ssh::TunnelOpening>();
  openings_.insert_or_assign(key, opening);
  std::optional<PreparedTransport> prepared;
  // Kept aside so that the entry is removed on failure as well, before the exception goes on.
  std::exception_ptr failure;
  try {
    auto preparing = prepare_connection_transport(connection, prompts_.make_prompt(), settings_.clock, opening);
    prepared = co_await std::move(preparing);
  } catch (...) {
    failure = std::current_exception();
  }
  // Removes only its own entry. If a second connect for the same key has replaced it meanwhile,
  // the first one to finish leaves that newer entry in place, and it can still be aborted.
  if (auto current = openings_.get(key); current && *current == opening) openings_.remove(key);
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*prepared);
}

// Does nothing when no transport is being prepared for the key. The entry itself is removed by
// prepare_abortable once the aborted work returns.
void LifecycleService::abort_opening(const std::string& key) {
  if (auto opening = openings_.get(key); opening && *opening) (*opening)->abort();
}

// Differs from connect in that it sets no reopener and no database override, and writes no
// last_connected stamp. The caller must call release_transient afterwards, also when this throws.
Task<void> LifecycleService::open_transient(std::string key, SavedConnection connection) {
  auto preparing = prepare_abortable(key, connection);
  PreparedTransport prepared = co_await std::move(preparing);
  Registration registration;
  registration.key = std::move(key);
  registration.config = provider_config_for(connection, prepared);
  registration.transport = std::move(prepared);
  registration.type = connection.database_type;
  auto registering = register_connection(std::move(registration));
  co_await std::move(registering);
}

Task<void> LifecycleService::release_transient(std::string key) {
  try {
    auto closing = pool_->close_connection_pool(key);
    co_await std::move(closing);
  } catch (const std::exception&) {
    // The provider is out of the pool either way.
  }
  // Runs after a failed close too, so that the pool does not gather records of throwaway keys.
  pool_->forget_connection(key);
}

// ---- runtime state -----------------------------------------------------------------------

bool LifecycleService::is_healthy(const std::string& id) const {
  // Both are needed: a record can outlive its provider, and a provider may be there while the
  // state is not Connected. The server itself is not contacted.
  if (!pool_->find_provider(id)) return false;
  const auto record = pool_->runtime_record(id);
  return record && record->state == ConnectionRuntimeState::Connected;
}

std::string LifecycleService::runtime_state(const std::string& id) const {
  const auto record = pool_->runtime_record(id);
  // A key that was never opened has no record and reads as Idle; runtime_info gives JSON null for
  // it.
  return std::string(domain::connection_state_name(record ? record->state : ConnectionRuntimeState::Idle));
}

json LifecycleService::runtime_info(const std::string& id) const {
  const auto record = pool_->runtime_record(id);
  return record ? runtime_info_json(*record) : json(nullptr);
}

json LifecycleService::list_runtime_info() const { return runtime_info_map_json(pool_->runtime_records()); }

// ---- exit --------------------------------------------------------------------------------

Task<void> LifecycleService::disconnect_all() {
  connections_->close_all_subscriptions();
  {
    // The readers notice within one read timeout and send their closing
    // messages; the windows that receive them are still there.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Waits at most 40 times 25 ms, one second in all, and stops as soon as no reader is left.
    for (int i = 0; i < 40 && connections_->live_pubsub_readers() > 0; ++i) {
      timer.expires_after(std::chrono::milliseconds(25));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  // Openings are aborted before the providers are collected, so that connections still being
  // prepared do not hold up the exit.
  for (auto& [key, opening] : openings_.entries()) opening->abort();
  std::vector<db::ProviderHandle> snapshot;
  for (auto& [id, handle] : pool_->providers().entries()) snapshot.push_back(std::move(handle));
  // Emptied before the closes begin, so lookups made during them no longer find a provider that is
  // going away.
  pool_->providers().clear();
  // The tunnels are dropped after the providers that talk through them.
  std::vector<std::shared_ptr<db::TunnelHandle>> tunnels;
  // These references keep the tunnels open when the map is cleared; they are given up only after
  // every close has been waited for.
  for (auto& [id, tunnel] : pool_->tunnels().entries()) tunnels.push_back(std::move(tunnel));
  pool_->tunnels().clear();
  std::vector<Task<void>> closes;
  closes.reserve(snapshot.size());
  // Collected first and then awaited together, so the exit does not wait for one close after
  // another.
  for (auto& handle : snapshot) closes.push_back(pool_->close_connection_provider(std::move(handle)));
  auto all = wait_all(std::move(closes));
  co_await std::move(all);
  tunnels.clear();
  // Forgotten only after the closes, when no connection of this run is left to use them.
  connections_->clear_runtime_passwords();
  auto pausing = pause(settings_.exit_pause);
  co_await std::move(pausing);
}

}  // namespace korvanest::services::lifecycle
