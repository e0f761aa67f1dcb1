// The provider's own pool of server connections.
//
// Invariants (under mutex_): size_ counts connections that are idle, lent or
// being opened, and never exceeds max_connections; a closed pool lends and
// opens nothing, and close() returns once size_ has reached zero. Waiting
// tasks are served in arrival order; a connection given back goes to the
// first waiter directly. A connection that comes back broken, not idle (a
// statement or transaction left open) or past its lifetime is closed, never
// reused.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "providers/database/postgres/connect_options.hpp"
#include "providers/database/postgres/pg_connection.hpp"
#include "support/async_event.hpp"
#include "support/runtime.hpp"

namespace korvanest::providers::database::postgres {

struct PoolOptions {
  std::uint32_t min_connections = 1;
  std::uint32_t max_connections = 10;
  std::chrono::milliseconds acquire_timeout{10000};
  std::chrono::milliseconds idle_timeout{600000};
  std::chrono::milliseconds max_lifetime{1800000};
};

class PgPool;

// Opens one connection and prepares its session: ISO dates (the text forms
// the conversion reads) and the configured session settings.
Task<std::unique_ptr<PgConnection>> open_session(const ConnectTarget& target, std::optional<SteadyTime> deadline);

// A connection lent by the pool; goes back when released or destroyed.
class PooledConnection {
 public:
  PooledConnection() = default;
  PooledConnection(std::shared_ptr<PgPool> pool, std::unique_ptr<PgConnection> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  ~PooledConnection() { release(); }

  PgConnection& operator*() const noexcept { return *conn_; }
  PgConnection* operator->() const noexcept { return conn_.get(); }
  explicit operator bool() const noexcept { return conn_ != nullptr; }
  void release() noexcept;

 private:
  std::shared_ptr<PgPool> pool_;
  std::unique_ptr<PgConnection> conn_;
};

class PgPool : public std::enable_shared_from_this<PgPool> {
  struct Private {};

 public:
  PgPool(Private, asio::any_io_executor executor, ConnectTarget target, PoolOptions options);
  ~PgPool();

  // Opens min_connections connections (at least one attempt is made within
  // the acquire timeout; refused connections are retried with a back-off of
  // 10 ms, doubling). Throws PgError.
  static Task<std::shared_ptr<PgPool>> create(ConnectTarget target, PoolOptions options);

  // Lends a connection within the acquire timeout: an idle one that is still
  // alive, a new one while below the maximum, or the next one given back.
  // Throws PgError (PoolTimeout, PoolClosed, or the failure to connect).
  Task<PooledConnection> acquire();
  // Lends an idle connection, or opens one while below the maximum; none
  // when the pool is full (used for side lookups that must not wait).
  Task<std::optional<PooledConnection>> try_acquire();

  // Lends nothing from now on, wakes waiting tasks with PoolClosed, closes
  // idle connections and waits until every lent connection has come back.
  Task<void> close();
  bool closed() const;

  struct Stats {
    std::uint32_t size = 0;
    std::uint32_t idle = 0;
    std::uint32_t waiting = 0;
  };
  Stats stats() const;
  const PoolOptions& options() const noexcept { return options_; }
  const ConnectTarget& target() const noexcept { return target_; }
  // The server's version number (150004), read from the first connection.
  int server_version() const noexcept { return server_version_; }

 private:
  friend class PooledConnection;
  struct Waiter {
    AsyncEvent ready;
    std::unique_ptr<PgConnection> handed;
    bool may_open = false;
  };

  Task<std::unique_ptr<PgConnection>> open_connection(SteadyTime deadline);
  bool expired(const PgConnection& conn, SteadyTime now) const;
  void give_back(std::unique_ptr<PgConnection> conn) noexcept;
  // A slot was freed: hand it to the first waiter as a right to open.
  void slot_freed() noexcept;
  void slot_freed_locked(std::unique_lock<std::mutex>& lock) noexcept;

  asio::any_io_executor executor_;
  const ConnectTarget target_;
  const PoolOptions options_;
  int server_version_ = 0;

  mutable std::mutex mutex_;
  std::deque<std::unique_ptr<PgConnection>> idle_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
  std::uint32_t size_ = 0;
  bool closed_ = false;
  AsyncEvent drained_;
};

}  // namespace korvanest::providers::database::postgres
