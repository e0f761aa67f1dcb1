/*
 * Keeps, by connection id, the provider, its tunnel, the stored settings needed to rebuild it and
 * a runtime record whose state changes are sent out as events. A lookup returns the provider at
 * hand unless the record is in error or disconnected; then get_or_create_provider pings it and, if
 * needed, reopens the tunnel and builds a new one under the id's creation lock. Replaced providers
 * are closed in the background. Closing takes the connection lock first and the creation lock
 * second, and code that needs both must keep that order.
 */
#include "providers/database/pool/connection_pool_manager.hpp"

#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include <cmath>

#include "providers/database/factory/provider_factory.hpp"
#include "support/app_error.hpp"
#include "support/deadline.hpp"
#include "support/redact.hpp"
#include "support/wait_all.hpp"

namespace korvanest::providers::database {
namespace {

std::string display_text(const std::exception& e) {
  if (const auto* app = dynamic_cast<const AppError*>(&e)) return app_error_text(*app);
  return e.what();
}

// Copies an error with its message and context values redacted. The code survives in either case:
// a known one as its enum value, another one as raw text.
AppError redacted(const AppError& e) {
  auto code = parse_error_code(e.code());
  AppError out = code ? AppError(*code, redact_secrets(e.message()))
                      : AppError::with_raw_code(e.code(), redact_secrets(e.message()));
  if (e.context()) {
    for (const auto& [k, v] : *e.context()) out.add_context(k, redact_secrets(v));
  }
  return out;
}

}  // namespace

// Whole seconds are written as seconds and the rest as milliseconds: 5000 ms gives "(5s)" and 1500
// ms gives "(1500ms)".
std::string format_ping_timeout(std::chrono::milliseconds bound) {
  if (bound.count() % 1000 == 0) return "Ping timeout (" + std::to_string(bound.count() / 1000) + "s)";
  return "Ping timeout (" + std::to_string(bound.count()) + "ms)";
}

std::shared_ptr<ConnectionPoolManager> ConnectionPoolManager::create(PoolManagerSettings settings,
                                                                     Dependencies deps) {
  // The manager has to be owned by a shared_ptr, because its background work calls
  // shared_from_this().
  return std::shared_ptr<ConnectionPoolManager>(new ConnectionPoolManager(settings, std::move(deps)));
}

ConnectionPoolManager::ConnectionPoolManager(PoolManagerSettings settings, Dependencies deps)
    : settings_(settings),
      create_provider_(deps.create_provider ? std::move(deps.create_provider) : ProviderCreator(&create_provider)),
      clock_(deps.clock ? std::move(deps.clock) : system_clock()) {}

// The first emitter stays; later calls change nothing.
void ConnectionPoolManager::set_event_emitter(std::shared_ptr<domain::EventEmitter> emitter) {
  std::lock_guard lock(slots_mutex_);
  if (!event_emitter_) event_emitter_ = std::move(emitter);
}

void ConnectionPoolManager::set_reset_listener(std::function<void(const std::string&)> listener) {
  std::lock_guard lock(slots_mutex_);
  // Also set only once. It is held by shared pointer so that a caller can copy the pointer under
  // the lock and call the function after letting go of it.
  if (!reset_listener_) reset_listener_ = std::make_shared<const std::function<void(const std::string&)>>(std::move(listener));
}

// ---------------------------------------------------------------------------
// Runtime records

template <class Fn>
ConnectionRuntimeInfo ConnectionPoolManager::with_record(const std::string& connection_id, Fn&& fn) {
  // One time is used both for a new record and for the change. An id without a record gets one
  // here, and the caller receives a copy to build its event from.
  const auto now = clock_->now();
  return runtime_records_.upsert(
      connection_id, [&] { return domain::new_runtime_record(connection_id, now); },
      [&](ConnectionRuntimeInfo& r) {
        fn(r, now);
        return r;
      });
}

std::optional<ConnectionRuntimeInfo> ConnectionPoolManager::runtime_record(const std::string& connection_id) const {
  return runtime_records_.get(connection_id);
}

std::vector<ConnectionRuntimeInfo> ConnectionPoolManager::runtime_records() const {
  std::vector<ConnectionRuntimeInfo> out;
  for (auto& [id, r] : runtime_records_.entries()) out.push_back(std::move(r));
  return out;
}

void ConnectionPoolManager::emit_status(const ConnectionRuntimeInfo& snapshot, ConnectionStateOrigin origin,
                                        std::optional<std::string> message) {
  std::shared_ptr<domain::EventEmitter> emitter;
  {
    // The lock covers only the copy of the pointer. An emitter that calls back into the manager
    // would otherwise block on slots_mutex_.
    std::lock_guard lock(slots_mutex_);
    emitter = event_emitter_;
  }
  if (!emitter) return;
  domain::ConnectionStatusEvent event;
  // The event describes the snapshot, not the live record, which another thread may have changed
  // since.
  event.connection_id = snapshot.connection_id;
  event.state = snapshot.state;
  event.state_version = snapshot.state_version;
  event.lease_expiry = snapshot.lease_expiry;
  event.attempt = snapshot.attempt_count;
  event.origin = origin;
  event.ts = clock_->now();
  event.error_message = std::move(message);
  emitter->emit_app_event(std::move(event));
}

void ConnectionPoolManager::set_connection_state(const std::string& connection_id, ConnectionRuntimeState state,
                                                 ConnectionStateOrigin origin) {
  auto snapshot = with_record(connection_id, [&](ConnectionRuntimeInfo& r, SystemTime now) {
    domain::change_state(r, state, now);
  });
  emit_status(snapshot, origin, std::nullopt);
}

void ConnectionPoolManager::set_connection_error(const std::string& connection_id, std::string_view message) {
  // Redacted once, before the text reaches either the record or the event.
  std::string text = redact_secrets(message);
  auto snapshot = with_record(connection_id, [&](ConnectionRuntimeInfo& r, SystemTime now) {
    domain::record_error_on_runtime(r, text, now);
  });
  emit_status(snapshot, ConnectionStateOrigin::System, std::move(text));
}

void ConnectionPoolManager::touch_connection(const std::string& connection_id) {
  const auto now = clock_->now();
  // Done before the state change below, so that the event sent there already carries the cleared
  // failures and the new lease expiry.
  runtime_records_.update(connection_id, [&](ConnectionRuntimeInfo& r) {
    domain::reset_failure_bookkeeping(r, now);
    domain::extend_lease(r, settings_.lease_duration_ms, now);
    return true;
  });
  set_connection_state(connection_id, ConnectionRuntimeState::Connected, ConnectionStateOrigin::System);
}

void ConnectionPoolManager::mark_connection_unreachable(const std::string& connection_id, std::string_view message) {
  std::string text = redact_secrets(message);
  const auto now = clock_->now();
  // The state test and the change happen in one update, so of several callers reporting the same
  // loss only the first gets a snapshot. The outer optional is for a missing record, the inner one
  // for a record that was not connected and stays as it is.
  auto snapshot = runtime_records_.update(connection_id, [&](ConnectionRuntimeInfo& r) {
    std::optional<ConnectionRuntimeInfo> changed;
    if (r.state != ConnectionRuntimeState::Connected) return changed;
    domain::record_error_on_runtime(r, text, now);
    changed = r;
    return changed;
  });
  if (snapshot && *snapshot) {
    emit_status(**snapshot, ConnectionStateOrigin::System, std::move(text));
    // Only a connection with a tunnel is rebuilt at once. Others are left in error, which makes
    // the next get_provider check them.
    if (tunnels_.contains(connection_id)) start_reconnect(connection_id);
  }
}

void ConnectionPoolManager::reset_failure_bookkeeping(const std::string& connection_id) {
  const auto now = clock_->now();
  runtime_records_.update(connection_id, [&](ConnectionRuntimeInfo& r) {
    domain::reset_failure_bookkeeping(r, now);
    return true;
  });
}

// ---------------------------------------------------------------------------
// Maps the lifecycle fills

void ConnectionPoolManager::insert_stored_connection(const std::string& connection_id, StoredConnectionEntry entry) {
  stored_connections_.insert_or_assign(connection_id, std::move(entry));
}

std::optional<StoredConnectionEntry> ConnectionPoolManager::stored_connection(const std::string& connection_id) const {
  return stored_connections_.get(connection_id);
}

// Remembers the database chosen last, so that a rebuilt provider can be switched back to it.
void ConnectionPoolManager::set_stored_database(const std::string& connection_id,
                                                std::optional<std::string> database) {
  stored_connections_.update(connection_id, [&](StoredConnectionEntry& e) {
    e.database = std::move(database);
    return true;
  });
}

// The switch has to reach three places: the stored settings for later builds, the current
// provider, and second file connections that are still in use. The settings are written first, so
// that a second connection being opened meanwhile finds the new value in its final check.
void ConnectionPoolManager::set_read_only(const std::string& connection_id, bool read_only) {
  stored_connections_.update(connection_id, [&](StoredConnectionEntry& e) {
    e.config.read_only = read_only;
    return true;
  });
  if (auto handle = providers_.get(connection_id)) (*handle)->immediate().set_read_only(read_only);
  // Their users keep the provider, not the handle: followed by provider.
  std::vector<std::shared_ptr<DatabaseProvider>> seconds;
  second_file_connections_.update(connection_id, [&](std::vector<std::weak_ptr<DatabaseProvider>>& open) {
    std::erase_if(open, [](const auto& w) { return w.expired(); });
    for (const auto& w : open) {
      if (auto p = w.lock()) seconds.push_back(std::move(p));
    }
    return true;
  });
  for (const auto& p : seconds) p->set_read_only(read_only);
}

void ConnectionPoolManager::insert_provider(const std::string& connection_id, ProviderHandle handle) {
  providers_.insert_or_assign(connection_id, std::move(handle));
}

void ConnectionPoolManager::insert_tunnel(const std::string& connection_id, std::shared_ptr<TunnelHandle> tunnel) {
  tunnels_.insert_or_assign(connection_id, std::move(tunnel));
}

std::optional<ProviderHandle> ConnectionPoolManager::find_provider(const std::string& connection_id) const {
  return providers_.get(connection_id);
}

// The outer of the two locks for an id: close_connection_pool takes it before the creation lock.
std::shared_ptr<AsyncMutex> ConnectionPoolManager::connection_lock(const std::string& connection_id) {
  return connection_locks_.get_or_insert(connection_id, [] { return std::make_shared<AsyncMutex>(); });
}

// Makes builds for one id take turns, while builds for different ids do not wait for each other.
std::shared_ptr<AsyncMutex> ConnectionPoolManager::creation_lock(const std::string& connection_id) {
  return creation_locks_.get_or_insert(connection_id, [] { return std::make_shared<AsyncMutex>(); });
}

std::shared_ptr<AsyncMutex> ConnectionPoolManager::session_lock(const std::string& session_id) {
  return session_locks_.get_or_insert(session_id, [] { return std::make_shared<AsyncMutex>(); });
}

void ConnectionPoolManager::prune_session_lock(const std::string& session_id) {
  session_locks_.remove_if(session_id, [](const std::shared_ptr<AsyncMutex>& lock) {
    // A count of 1 means that only the map holds the lock. Someone who has fetched it and is about
    // to wait owns a second reference, so the entry stays and both sides go on using the same
    // mutex.
    return lock.use_count() == 1 && !lock->locked();
  });
}

// ---------------------------------------------------------------------------
// Lookups and builds

Task<ProviderHandle> ConnectionPoolManager::get_connection_provider(std::string connection_id) {
  auto lookup = get_provider(std::move(connection_id));
  co_return co_await std::move(lookup);
}

Task<ProviderHandle> ConnectionPoolManager::lookup_provider(std::string connection_id) {
  auto lookup = get_provider(std::move(connection_id));
  co_return co_await std::move(lookup);
}

Task<ProviderHandle> ConnectionPoolManager::get_provider(std::string connection_id) {
  const auto record = runtime_records_.get(connection_id);
  // A provider whose record says error or disconnected is not handed out straight away;
  // get_or_create_provider pings it first.
  const bool revalidate = record && (record->state == ConnectionRuntimeState::Error ||
                                     record->state == ConnectionRuntimeState::Disconnected);
  if (!revalidate) {
    if (auto handle = providers_.get(connection_id)) co_return *handle;
  }
  // Without stored settings nothing can be built, so an id that was closed or never stored goes
  // straight to the last lookup.
  if (stored_connections_.contains(connection_id)) {
    auto build = get_or_create_provider(connection_id);
    co_await std::move(build);
  }
  if (auto handle = providers_.get(connection_id)) co_return *handle;
  throw AppError::from_code(ErrorCode::CONN_002);
}

// Pings with shared access and a time limit. The handle is also passed as keep-alive, so the
// provider is not destroyed under a ping that is still going on when the limit is reached.
Task<std::optional<bool>> ConnectionPoolManager::bounded_ping(ProviderHandle handle) {
  auto op = [](ProviderHandle h) -> Task<bool> {
    auto access = co_await h->shared();
    co_return co_await access->ping();
  };
  // Named locals, not temporaries inside the co_await (GCC 12).
  auto ping = op(handle);
  std::shared_ptr<const void> keep_alive = handle;
  auto bounded = with_deadline<bool>(settings_.ping_timeout, std::move(ping), std::move(keep_alive));
  co_return co_await std::move(bounded);
}

// Leaves the id with a working provider and answers true, or answers false when settings are
// missing or the build fails. A tunnel that cannot be reopened throws instead. Whoever waited for
// the lock meets the provider that the holder has just built, and a successful ping then spares a
// second build.
Task<bool> ConnectionPoolManager::get_or_create_provider(std::string connection_id) {
  auto lock = creation_lock(connection_id);
  auto creation_guard = co_await lock->lock();

  // A provider behind a finished tunnel is not kept even if its pooled
  // connection still answers: new connections to that port go nowhere.
  const auto current_tunnel = tunnels_.get(connection_id);
  const bool tunnel_finished = current_tunnel && *current_tunnel && (*current_tunnel)->listener_finished();
  if (auto existing = providers_.get(connection_id); existing && !tunnel_finished) {
    bool alive = false;
    try {
      auto ping = bounded_ping(*existing);
      // No answer within the limit counts the same as a failed ping.
      alive = (co_await std::move(ping)).value_or(false);
    } catch (const std::exception&) {
      alive = false;  // a failed ping only means: build a new one
    }
    if (alive) {
      touch_connection(connection_id);
      co_return true;
    }
  }

  set_connection_state(connection_id, ConnectionRuntimeState::Reconnecting, ConnectionStateOrigin::System);
  // Looked up only now, under the creation lock. close_connection_pool removes the entry under the
  // same lock, so a connection closed while this call was waiting is not built again.
  auto entry = stored_connections_.get(connection_id);
  if (!entry) {
    set_connection_error(connection_id, "No stored connection configuration");
    co_return false;
  }
  {
    const auto now = clock_->now();
    runtime_records_.update(connection_id, [&](ConnectionRuntimeInfo& r) {
      // Counts the attempt without sending an event; the next event for this id carries the
      // number.
      ++r.attempt_count;
      r.updated_at = now;
      return true;
    });
  }

  std::string target = entry->target;
  if (entry->transport_reopener) {
    auto tunnel = tunnels_.get(connection_id);
    // A tunnel that still listens is kept and the stored target is used with it. Only a missing or
    // finished one is reopened.
    if (!tunnel || !*tunnel || (*tunnel)->listener_finished()) {
      std::optional<ReopenedTransport> reopened;
      std::optional<AppError> failure;
      try {
        reopened = co_await (*entry->transport_reopener)();
      } catch (const AppError& e) {
        failure = redacted(e);
      } catch (const std::exception& e) {
        failure = AppError(ErrorCode::SSH_001, redact_secrets(e.what()));
      }
      if (failure) {
        // Left in "reconnecting" the connection would never be pinged or
        // rebuilt again; error lets the next use or ping retry it.
        set_connection_error(connection_id, app_error_text(*failure));
        throw *failure;
      }
      target = reopened->target;
      if (reopened->tunnel) {
        auto old_tunnel = tunnels_.insert_or_assign(connection_id, reopened->tunnel);
        // The new target is stored as well, so that a later build which finds this tunnel alive
        // connects to the right port.
        stored_connections_.update(connection_id, [&](StoredConnectionEntry& e) {
          e.target = target;
          return true;
        });
        // The old provider is pointed at the old tunnel's port: it leaves
        // the map now (it must not be handed out, not even when the build
        // below fails) and the old port is held until it is closed, so that
        // nothing of ours ever connects to a port someone else may bind.
        auto old = providers_.remove(connection_id);
        retire_in_background(old ? *old : ProviderHandle{}, old_tunnel ? *old_tunnel : nullptr);
      }
    }
  }

  ProviderHandle handle;
  std::optional<std::string> build_error;
  // The error is turned into text here and handled after the block, where the record is set to
  // error and the caller gets false rather than an exception.
  try {
    auto build = create_and_connect_provider(entry->config, target, entry->database_type);
    handle = co_await std::move(build);
  } catch (const std::exception& e) {
    build_error = display_text(e);
  }
  if (build_error) {
    set_connection_error(connection_id, "Failed to create provider: " + *build_error);
    co_return false;
  }

  if (auto replaced = providers_.insert_or_assign(connection_id, handle); replaced && *replaced) {
    // The replaced provider failed its ping; close its pool rather than leave
    // it to its last reference.
    retire_in_background(*replaced, nullptr);
  }

  // A new provider starts on its default database, so the one chosen earlier is selected again
  // before the connection is reported as connected.
  if (entry->database) {
    try {
      auto access = co_await handle->exclusive();
      auto switching = access->switch_database(*entry->database);
      co_await std::move(switching);
    } catch (const std::exception&) {
      // The provider stays on its default database.
    }
  }

  touch_connection(connection_id);
  std::shared_ptr<const std::function<void(const std::string&)>> listener;
  {
    std::lock_guard slots(slots_mutex_);
    listener = reset_listener_;
  }
  // Called after a new provider has been put in place, not after a mere successful ping. The
  // creation lock is still held at this point, so a listener must not wait for another build of
  // the same id.
  if (listener && *listener) (*listener)(connection_id);
  co_return true;
}

void ConnectionPoolManager::retire_in_background(ProviderHandle old, std::shared_ptr<TunnelHandle> old_tunnel) {
  if (!old) return;  // a tunnel without a provider is simply released
  asio::co_spawn(
      asio::make_strand(Runtime::global().executor()),
      [self = shared_from_this(), old = std::move(old), old_tunnel = std::move(old_tunnel)]() mutable -> Task<void> {
        // The lambda owns the provider and the tunnel, and self keeps the manager alive, so the
        // caller returns without waiting for the close grace period.
        auto closing = self->close_connection_provider(old);
        co_await std::move(closing);
        // The tunnel goes last, because the provider talks through it while it closes.
        old_tunnel.reset();
      },
      asio::detached);
}

// Starts a rebuild without waiting for it. An id without stored settings is ignored, since the
// build could only fail.
void ConnectionPoolManager::start_reconnect(const std::string& connection_id) {
  if (!stored_connections_.contains(connection_id)) return;
  // Counted before the coroutine is spawned, so that a rebuild which has not started running yet
  // is included too.
  ++pending_reconnects_;
  asio::co_spawn(
      asio::make_strand(Runtime::global().executor()),
      [self = shared_from_this(), id = connection_id]() -> Task<void> {
        // Lowers the counter however the rebuild ends.
        struct Done {
          std::atomic<std::size_t>& n;
          ~Done() { --n; }
        } done{self->pending_reconnects_};
        try {
          auto build = self->get_or_create_provider(id);
          co_await std::move(build);
        } catch (const std::exception&) {
          // The record says what went wrong.
        }
      },
      asio::detached);
}

// Opens another connection to the same database file. Null means that the caller has to do with
// the handle it has: the provider is not a file database, nothing is stored for the id, or the
// database lives in memory, where a second connection would normally see a different, empty
// database. A failed connect throws.
Task<ProviderHandle> ConnectionPoolManager::open_second_file_connection(std::string connection_id,
                                                                       ProviderHandle handle) {
  if (!handle || !handle->immediate().is_file_database()) co_return nullptr;
  auto stored = stored_connection(connection_id);
  if (!stored) co_return nullptr;
  const std::string& target = stored->target;
  if (target.find(":memory:") != std::string::npos || target.find("mode=memory") != std::string::npos) {
    co_return nullptr;
  }
  auto connecting = create_and_connect_provider(stored->config, stored->target, stored->database_type);
  ProviderHandle second = co_await std::move(connecting);
  // Only weak references are kept, so this list does not hold a connection open after its last
  // user has let go. It exists for set_read_only.
  second_file_connections_.upsert(
      connection_id, [] { return std::vector<std::weak_ptr<DatabaseProvider>>{}; },
      [&](std::vector<std::weak_ptr<DatabaseProvider>>& open) {
        std::erase_if(open, [](const auto& w) { return w.expired(); });
        open.push_back(second->provider());
        return true;
      });
  // The switch may have moved while the connection opened.
  if (auto now = stored_connection(connection_id); now && now->config.read_only != stored->config.read_only) {
    second->immediate().set_read_only(now->config.read_only);
  }
  co_return second;
}

// Builds a provider and connects it, with default settings if none are given. Each failure leaves
// as an AppError with redacted text, and nothing is put in the maps; that is up to the caller.
Task<ProviderHandle> ConnectionPoolManager::create_and_connect_provider(std::optional<ProviderConfig> config,
                                                                       std::string target, DatabaseType type) {
  ProviderConfig cfg = config ? std::move(*config) : domain::default_connection_config();
  std::optional<std::string> failure;
  std::optional<std::string> inner_code;
  std::shared_ptr<DatabaseProvider> provider;
  try {
    provider = create_provider_(type, cfg);
    auto connecting = provider->connect_with_config(std::move(target), cfg);
    co_await std::move(connecting);
  } catch (const std::exception& e) {
    failure = display_text(e);
    if (const auto* app = dynamic_cast<const AppError*>(&e)) inner_code = app->code();
  }
  if (failure) {
    // A provider that was created but failed to connect is dropped before the error goes out.
    provider.reset();
    // The answer's code is the engine's own (a refused password, a refused
    // connection), so that callers need not read it out of the text.
    std::string text = redact_secrets("Failed to create provider: " + *failure);
    // An error without a code of its own becomes CONN_009. A code that parse_error_code does not
    // know is passed on as raw text.
    const auto code = inner_code ? parse_error_code(*inner_code) : std::optional<ErrorCode>(ErrorCode::CONN_009);
    if (code) throw AppError(*code, std::move(text));
    throw AppError::with_raw_code(*inner_code, std::move(text));
  }
  co_return make_provider_handle(std::move(provider));
}

// Closes within the grace period and swallows standard exceptions, so that retiring a provider or
// closing many is not stopped by one engine's error.
Task<void> ConnectionPoolManager::close_connection_provider(ProviderHandle handle) {
  if (!handle) co_return;
  try {
    co_await handle->close(settings_.close_grace);
  } catch (const std::exception&) {
    // Closing goes on whatever the engine says.
  }
}

// Any standard exception counts as not active. The runtime record is neither read nor changed.
Task<bool> ConnectionPoolManager::is_connection_active(std::string connection_id) {
  auto handle = providers_.get(connection_id);
  if (!handle) co_return false;
  try {
    auto access = co_await (*handle)->shared();
    co_return co_await access->is_connected();
  } catch (const std::exception&) {
    co_return false;
  }
}

Task<void> ConnectionPoolManager::close_connection_pool(std::string connection_id, ConnectionStateOrigin origin) {
  auto conn_lock = connection_lock(connection_id);
  auto conn_guard = co_await conn_lock->lock();
  // Waits for a build in progress, so that it cannot put a provider back after the maps have been
  // emptied below.
  auto build_lock = creation_lock(connection_id);
  auto build_guard = co_await build_lock->lock();

  session_bindings_.remove(connection_id);
  // The stored entry goes too: a connection the user closed is not rebuilt
  // behind their back by the next command that names it.
  stored_connections_.remove(connection_id);
  auto tunnel = tunnels_.remove(connection_id);
  auto handle = providers_.remove(connection_id);
  // Without a provider there is nothing to close, and no state change is sent. A tunnel taken out
  // above is released on return.
  if (!handle || !*handle) co_return;

  std::optional<AppError> failure;
  try {
    co_await (*handle)->close(settings_.close_grace);
  } catch (const AppError& e) {
    failure = redacted(e);
  } catch (const std::exception& e) {
    failure = AppError(ErrorCode::CONN_001, redact_secrets(e.what()));
  }
  tunnel.reset();  // after the provider, which talks through it
  // When closing fails the caller gets the redacted error and the disconnected event is not sent,
  // although the id has already left the maps.
  if (failure) throw *failure;
  set_connection_state(connection_id, ConnectionRuntimeState::Disconnected, origin);
}

// Drops the bookkeeping for a key but closes nothing: the provider and tunnel maps are not touched
// here.
void ConnectionPoolManager::forget_connection(const std::string& key) {
  runtime_records_.remove(key);
  stored_connections_.remove(key);
  creation_locks_.remove(key);
  connection_locks_.remove(key);
  second_file_connections_.remove(key);
}

Task<void> ConnectionPoolManager::disconnect_all() {
  std::vector<Task<void>> closes;
  // close_connection_provider keeps standard exceptions to itself, so one failing close does not
  // keep the others from being waited for. The handles stay in the map afterwards.
  for (auto& [id, handle] : providers_.entries()) closes.push_back(close_connection_provider(handle));
  auto all = wait_all(std::move(closes));
  co_await std::move(all);
}

}  // namespace korvanest::providers::database
