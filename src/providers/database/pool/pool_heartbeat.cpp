// The heartbeat of the pool: every interval it pings every live connection in
// state connected or error, all at once, each ping bounded; three failures in
// a row mark a connected connection lost, which is then reconnected with
// exponential back-off or, when the attempts are used up, retired.
//
// A ping that does not come back within its bound is abandoned, not awaited,
// so a provider that hangs holds up neither the others nor the next pass; and
// while an abandoned ping is still running no second one is started for the
// same provider (the pass counts as another time-out).
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include <cmath>

#include "providers/database/pool/connection_pool_manager.hpp"
#include "support/app_error.hpp"
#include "support/deadline.hpp"
#include "support/wait_all.hpp"

namespace korvanest::providers::database {
namespace {

constexpr std::uint32_t kFailureThreshold = 3;
constexpr const char* kAutoReconnectDisabled = "Connection lost, auto-reconnect disabled";

std::string ping_error_text(const std::exception& e) {
  if (const auto* app = dynamic_cast<const AppError*>(&e)) return app_error_text(*app);
  return e.what();
}

}  // namespace

std::string ConnectionPoolManager::ping_timeout_message() const { return format_ping_timeout(settings_.ping_timeout); }

void ConnectionPoolManager::schedule_pool_heartbeat(std::chrono::milliseconds delay) {
  if (heartbeat_started_.exchange(true)) return;
  // Background tasks each get a strand: the races inside them (bounded
  // pings) rely on their branches being serialised.
  asio::co_spawn(
      asio::make_strand(Runtime::global().executor()),
      [self = shared_from_this(), delay]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer timer(ex, delay);
        co_await timer.async_wait(asio::use_awaitable);
        auto loop = self->run_pool_heartbeat();
        co_await std::move(loop);
      },
      asio::detached);
}

Task<void> ConnectionPoolManager::run_pool_heartbeat() {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  auto next = std::chrono::steady_clock::now();
  while (!heartbeat_stopped_.load()) {
    co_await heartbeat_pass();
    // Ticks missed by a long pass fire one after another.
    next += settings_.heartbeat_interval;
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

std::vector<ConnectionPoolManager::PingTarget> ConnectionPoolManager::select_ping_targets() const {
  std::vector<PingTarget> targets;
  for (auto& [id, handle] : providers_.entries()) {
    auto record = runtime_records_.get(id);
    if (!record) continue;
    if (record->state != ConnectionRuntimeState::Connected && record->state != ConnectionRuntimeState::Error) continue;
    targets.push_back(PingTarget{id, handle, record->state});
  }
  return targets;
}

Task<void> ConnectionPoolManager::heartbeat_pass() {
  std::vector<Task<void>> pings;
  for (auto& target : select_ping_targets()) pings.push_back(ping_connection(std::move(target)));
  auto all = wait_all(std::move(pings));
  co_await std::move(all);
}

Task<void> ConnectionPoolManager::ping_connection(PingTarget target) {
  auto self = shared_from_this();  // the pass may outlive its caller's reference
  // Through a tunnel the tunnel is asked first: its local port accepts even
  // when the SSH session behind it is gone, so only the session can tell.
  if (auto tunnel = tunnels_.get(target.id); tunnel && *tunnel) {
    auto probing = (*tunnel)->probe(settings_.ping_timeout);
    const bool carries = co_await std::move(probing);
    if (!carries) {
      auto lost = self->handle_tunnel_loss(std::move(target));
      co_await std::move(lost);
      co_return;
    }
  }
  if (target.handle->ping_in_flight().exchange(true)) {
    auto failure = self->handle_ping_failure(target, ping_timeout_message());
    co_await std::move(failure);
    co_return;
  }
  auto op = [](ProviderHandle h) -> Task<bool> {
    struct ClearFlag {
      ProviderHandle h;
      ~ClearFlag() { h->ping_in_flight().store(false); }
    } clear{h};
    auto access = co_await h->shared();
    co_return co_await access->ping();
  };
  std::optional<bool> answer;
  std::optional<std::string> error;
  try {
    // Named locals, not temporaries inside the co_await (GCC 12).
    auto ping = op(target.handle);
    std::shared_ptr<const void> keep_alive = target.handle;
    auto bounded = with_deadline<bool>(settings_.ping_timeout, std::move(ping), std::move(keep_alive));
    answer = co_await std::move(bounded);
  } catch (const std::exception& e) {
    error = "Ping failed: " + ping_error_text(e);
  }
  if (answer && *answer) {
    on_ping_success(target);
    co_return;
  }
  std::string message = error ? *error : !answer ? ping_timeout_message() : std::string("Ping returned false");
  auto failure = handle_ping_failure(std::move(target), std::move(message));
  co_await std::move(failure);
}

void ConnectionPoolManager::on_ping_success(const PingTarget& target) {
  const auto now = clock_->now();
  // Only a record still in connected or error is moved: a connection closed
  // while the ping ran stays closed.
  auto applied = runtime_records_.update(target.id, [&](ConnectionRuntimeInfo& r) {
    if (r.state != ConnectionRuntimeState::Connected && r.state != ConnectionRuntimeState::Error) return false;
    r.last_ping = now;
    r.consecutive_failures = 0;
    domain::change_state(r, ConnectionRuntimeState::Connected, now);
    r.updated_at = now;
    return true;
  });
  if (applied.value_or(false) && target.seen == ConnectionRuntimeState::Error) touch_connection(target.id);
}

// A lost tunnel is a lost connection at once, not after three pings: every
// statement would wait for its time-out meanwhile. A connection already in
// error is rebuilt right away, so it recovers once the SSH server is back.
Task<void> ConnectionPoolManager::handle_tunnel_loss(PingTarget target) {
  if (target.seen != ConnectionRuntimeState::Connected) {
    start_reconnect(target.id);
    co_return;
  }
  runtime_records_.update(target.id, [&](ConnectionRuntimeInfo& r) {
    if (r.state == ConnectionRuntimeState::Connected && r.consecutive_failures + 1 < kFailureThreshold) {
      r.consecutive_failures = kFailureThreshold - 1;
    }
    return true;
  });
  auto failure = handle_ping_failure(std::move(target), std::string(kTunnelLostMessage));
  co_await std::move(failure);
}

Task<void> ConnectionPoolManager::handle_ping_failure(PingTarget target, std::string message) {
  // A connection already in error is not counted again.
  if (target.seen != ConnectionRuntimeState::Connected) co_return;
  const auto now = clock_->now();
  auto failures = runtime_records_.update(target.id, [&](ConnectionRuntimeInfo& r) -> std::uint32_t {
    if (r.state != ConnectionRuntimeState::Connected) return 0;
    ++r.consecutive_failures;
    r.updated_at = now;
    return r.consecutive_failures;
  });
  if (!failures || *failures < kFailureThreshold) co_return;

  set_connection_error(target.id, message);

  enum class Next { Retire, Schedule, Nothing };
  const auto decided_at = clock_->now();
  auto next = runtime_records_.update(target.id, [&](ConnectionRuntimeInfo& r) {
    if (r.state != ConnectionRuntimeState::Error) return Next::Nothing;
    if (!settings_.auto_reconnect) {
      r.error_message = kAutoReconnectDisabled;
      ++r.state_version;
      r.updated_at = decided_at;
      return Next::Retire;
    }
    if (r.retry_count >= settings_.max_attempts) return Next::Retire;
    const double raw = static_cast<double>(settings_.initial_delay_ms) *
                       std::pow(settings_.backoff_multiplier, static_cast<double>(r.retry_count));
    const auto delay_ms = static_cast<std::uint64_t>(std::min(static_cast<double>(settings_.max_delay_ms), raw));
    ++r.retry_count;
    ++r.attempt_count;
    r.next_retry_at = decided_at + std::chrono::milliseconds(delay_ms);
    domain::change_state(r, ConnectionRuntimeState::Reconnecting, decided_at);
    r.updated_at = decided_at;
    return Next::Schedule;
  });
  if (!next) co_return;
  if (*next == Next::Retire) {
    auto retiring = retire_connection(target.id);
    co_await std::move(retiring);
  } else if (*next == Next::Schedule) {
    ++pending_reconnects_;
    // The executor is fetched first: a co_await inside the call's argument
    // list would keep the lambda temporary alive across a suspension.
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        asio::make_strand(ex),
        [self = shared_from_this(), id = target.id]() -> Task<void> {
          auto reconnect = self->run_delayed_reconnect(id);
          co_await std::move(reconnect);
        },
        asio::detached);
  }
}

Task<void> ConnectionPoolManager::run_delayed_reconnect(std::string connection_id) {
  struct Done {
    std::atomic<std::size_t>& n;
    ~Done() { --n; }
  } done{pending_reconnects_};
  std::chrono::milliseconds delay{1000};
  if (auto record = runtime_records_.get(connection_id); record && record->next_retry_at) {
    const auto left = *record->next_retry_at - clock_->now();
    delay = std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(left));
  }
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, delay);
  co_await timer.async_wait(asio::use_awaitable);
  try {
    auto build = get_or_create_provider(connection_id);
    co_await std::move(build);
  } catch (const std::exception&) {
    // The record already says what went wrong.
  }
}

Task<void> ConnectionPoolManager::retire_connection(std::string connection_id) {
  auto conn_lock = connection_lock(connection_id);
  auto conn_guard = co_await conn_lock->lock();
  auto build_lock = creation_lock(connection_id);
  auto build_guard = co_await build_lock->lock();
  if (auto handle = providers_.remove(connection_id); handle && *handle) {
    auto closing = close_connection_provider(*handle);
    co_await std::move(closing);
  }
  tunnels_.remove(connection_id);
  session_bindings_.remove(connection_id);
  stored_connections_.remove(connection_id);
  set_connection_state(connection_id, ConnectionRuntimeState::Disconnected, ConnectionStateOrigin::System);
}

}  // namespace korvanest::providers::database
