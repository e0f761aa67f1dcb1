// A provider's own pool of server connections, shared by the engines whose
// client libraries have no pool of their own (PostgreSQL, MySQL). The engine
// derives from ServerPool and supplies what differs: how one connection is
// opened and its session prepared, which failures to open are worth another
// attempt, how a pool failure is reported in its own error type, and what
// keeps a returned connection from being reused (an open transaction, an
// unread stream).
//
// Invariants (under mutex_): size_ counts connections that are idle, lent or
// being opened, and never exceeds max_connections; a closed pool lends and
// opens nothing. Waiting tasks are served in arrival order; a connection
// given back goes to the first waiter directly. A connection that comes back
// broken, not reusable for the engine (one still inside a transaction) or
// past its lifetime is closed, never reused. A connection whose session a
// statement may have changed is reset before it is lent again, and closed
// when the reset fails. A detached connection (a transaction's) no longer
// counts.
//
// The connection type needs check_alive() (a health check without waiting),
// broken(), created_at(), idle_since() and touch().
#pragma once

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "domain/provider_config.hpp"
#include "support/async_event.hpp"
#include "support/runtime.hpp"

namespace korvanest::providers::database::driver {

using PoolTime = std::chrono::steady_clock::time_point;

struct PoolOptions {
  std::uint32_t min_connections = 1;
  std::uint32_t max_connections = 10;
  std::chrono::milliseconds acquire_timeout{10000};
  std::chrono::milliseconds idle_timeout{600000};
  std::chrono::milliseconds max_lifetime{1800000};
  // How long close() waits for lent connections before cutting them at
  // their sockets; none: until every one has come back.
  std::optional<std::chrono::milliseconds> close_grace;
};

// The pool part of a connection's saved settings.
inline PoolOptions pool_options_from(const domain::PoolSettings& settings) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  PoolOptions o;
  o.min_connections = settings.min_connections;
  o.max_connections = std::max<std::uint32_t>(settings.max_connections, 1);
  o.acquire_timeout = duration_cast<milliseconds>(settings.acquire_timeout);
  o.idle_timeout = duration_cast<milliseconds>(settings.idle_timeout);
  o.max_lifetime = duration_cast<milliseconds>(settings.max_lifetime);
  return o;
}

// What went wrong in the pool itself (as opposed to opening a connection).
enum class PoolFailure { Timeout, Closed };

inline std::string duration_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

template <class Conn, class Error>
class ServerPool;

// A connection lent by the pool; goes back when released or destroyed.
template <class Conn, class Error>
class PoolLease {
 public:
  using Pool = ServerPool<Conn, Error>;

  PoolLease() = default;
  PoolLease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn) : pool_(std::move(pool)), conn_(std::move(conn)) {}
  PoolLease(PoolLease&&) noexcept = default;
  PoolLease& operator=(PoolLease&& other) noexcept {
    if (this != &other) {
      release();
      pool_ = std::move(other.pool_);
      conn_ = std::move(other.conn_);
    }
    return *this;
  }
  ~PoolLease() { release(); }

  Conn& operator*() const noexcept { return *conn_; }
  Conn* operator->() const noexcept { return conn_.get(); }
  explicit operator bool() const noexcept { return conn_ != nullptr; }

  void release() noexcept { give_back(true); }
  // Closes the connection instead of giving it back.
  void discard() noexcept { give_back(false); }
  // Takes the connection out of the pool for good (the pool may open
  // another in its place).
  std::unique_ptr<Conn> detach() noexcept {
    if (pool_ && conn_) pool_->forget(*conn_);
    pool_.reset();
    return std::move(conn_);
  }

 private:
  void give_back(bool keep) noexcept {
    if (conn_ && pool_) pool_->give_back(std::move(conn_), keep);
    conn_.reset();
    pool_.reset();
  }

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
};

template <class Conn, class Error>
class ServerPool : public std::enable_shared_from_this<ServerPool<Conn, Error>> {
 public:
  using Lease = PoolLease<Conn, Error>;
  struct Stats {
    std::uint32_t size = 0;
    std::uint32_t idle = 0;
    std::uint32_t waiting = 0;
  };

  ServerPool(const ServerPool&) = delete;
  ServerPool& operator=(const ServerPool&) = delete;
  virtual ~ServerPool() {
    std::deque<std::unique_ptr<Conn>> idle;
    {
      std::lock_guard lock(mutex_);
      idle.swap(idle_);
    }
  }

  // Lends a connection within the acquire timeout: an idle one that is still
  // alive, a new one while below the maximum, or the next one given back.
  // Throws Error (Timeout, Closed, or the failure to connect).
  Task<Lease> acquire();
  // Lends an idle connection, or opens one while below the maximum; none
  // when the pool is full or closed, or the connection fails (used for side
  // look-ups that must not wait).
  Task<std::optional<Lease>> try_acquire();

  // Lends nothing from now on, wakes waiting tasks with Closed, closes idle
  // connections and waits for lent ones; past the close grace (if any) the
  // lent connections are cut at their sockets, so that their tasks fail and
  // give them back, and close() returns after a second grace at the latest.
  Task<void> close();
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  Stats stats() const {
    std::lock_guard lock(mutex_);
    return Stats{size_, static_cast<std::uint32_t>(idle_.size()), static_cast<std::uint32_t>(waiters_.size())};
  }
  const PoolOptions& options() const noexcept { return options_; }

 protected:
  explicit ServerPool(PoolOptions options) : options_(normalised(options)) {}

  // Opens min_connections connections (at least one attempt is made within
  // the acquire timeout; refused attempts are retried with a back-off of
  // 10 ms, doubling). The engine's create() calls it once. Throws Error.
  Task<void> fill();

  // One attempt at a connection with its session prepared. Throws Error.
  virtual Task<std::unique_ptr<Conn>> open_one(PoolTime deadline) = 0;
  // Whether a failed attempt is worth another before the deadline.
  virtual bool retryable(const Error& e) const = 0;
  virtual Error failure(PoolFailure kind, std::string text) const = 0;
  // The engine's conditions for reusing a connection given back (beyond
  // broken() and its lifetime).
  virtual bool reusable(const Conn& conn) const = 0;
  // The socket close() may cut when the grace has passed; -1 for none.
  virtual int socket_of(const Conn&) const { return -1; }
  // Whether an idle connection must have its session reset before it is
  // lent (something run on it may have changed what the next caller's
  // statements see), and the reset itself: afterwards the session is as a
  // fresh connection's. A reset that throws closes the connection.
  virtual bool needs_reset(const Conn&) const { return false; }
  virtual Task<void> reset_session(Conn&) { co_return; }

 private:
  friend class PoolLease<Conn, Error>;
  struct Waiter {
    AsyncEvent ready;
    std::unique_ptr<Conn> handed;
    bool may_open = false;
  };

  static PoolOptions normalised(PoolOptions o) {
    o.max_connections = std::max<std::uint32_t>(o.max_connections, 1);
    o.min_connections = std::min(o.min_connections, o.max_connections);
    return o;
  }

  Task<std::unique_ptr<Conn>> open_connection(PoolTime deadline);
  // The checks before an idle connection is lent: alive, and reset when it
  // needs it. False: it is to be closed.
  Task<bool> ready_to_lend(Conn& conn) {
    if (!conn.check_alive()) co_return false;
    if (!needs_reset(conn)) co_return true;
    try {
      co_await reset_session(conn);
    } catch (...) {
      co_return false;
    }
    co_return !conn.broken();
  }
  bool expired(const Conn& conn, PoolTime now) const {
    return now - conn.created_at() >= options_.max_lifetime || now - conn.idle_since() >= options_.idle_timeout;
  }
  Lease lend(std::unique_ptr<Conn> conn) {
    const int fd = socket_of(*conn);
    if (fd >= 0) {
      std::lock_guard lock(mutex_);
      lent_[conn.get()] = fd;
    }
    return Lease(this->shared_from_this(), std::move(conn));
  }
  void forget(const Conn& conn) noexcept {
    std::unique_lock lock(mutex_);
    lent_.erase(&conn);
    slot_freed_locked(lock);
  }
  void give_back(std::unique_ptr<Conn> conn, bool keep) noexcept;
  // A slot was freed: hand it to the first waiter as a right to open.
  void slot_freed() noexcept {
    std::unique_lock lock(mutex_);
    slot_freed_locked(lock);
  }
  void slot_freed_locked(std::unique_lock<std::mutex>& lock) noexcept;

  const PoolOptions options_;

  mutable std::mutex mutex_;
  std::deque<std::unique_ptr<Conn>> idle_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
  // Lent connections and the sockets close() may cut.
  std::unordered_map<const Conn*, int> lent_;
  std::uint32_t size_ = 0;
  bool closed_ = false;
  AsyncEvent drained_;
};

template <class Conn, class Error>
Task<void> ServerPool<Conn, Error>::fill() {
  for (std::uint32_t i = 0; i < options_.min_connections; ++i) {
    {
      std::lock_guard lock(mutex_);
      ++size_;
    }
    std::unique_ptr<Conn> conn;
    try {
      conn = co_await open_connection(std::chrono::steady_clock::now() + options_.acquire_timeout);
    } catch (...) {
      slot_freed();
      throw;
    }
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(conn));
  }
}

template <class Conn, class Error>
Task<std::unique_ptr<Conn>> ServerPool<Conn, Error>::open_connection(PoolTime deadline) {
  using std::chrono::steady_clock;
  auto backoff = std::chrono::milliseconds(10);
  std::optional<Error> last;
  for (;;) {
    try {
      co_return co_await open_one(deadline);
    } catch (const Error& e) {
      if (!retryable(e)) throw;
      // An attempt cut short by the deadline says less than the failure before it.
      if (!last || steady_clock::now() < deadline) last = e;
    }
    const auto now = steady_clock::now();
    if (now >= deadline) {
      throw failure(PoolFailure::Timeout, "timed out after " + duration_text(options_.acquire_timeout) +
                                              " waiting for a connection to the server; last error: " +
                                              std::string(last->what()));
    }
    // The last attempt comes at the deadline itself.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::min<PoolTime>(now + backoff, deadline));
    co_await timer.async_wait(asio::use_awaitable);
    backoff *= 2;
  }
}

template <class Conn, class Error>
Task<PoolLease<Conn, Error>> ServerPool<Conn, Error>::acquire() {
  using namespace asio::experimental::awaitable_operators;
  using std::chrono::steady_clock;
  const auto deadline = steady_clock::now() + options_.acquire_timeout;
  for (;;) {
    std::unique_ptr<Conn> conn;
    std::vector<std::unique_ptr<Conn>> stale;
    std::shared_ptr<Waiter> waiter;
    bool may_open = false;
    {
      std::unique_lock lock(mutex_);
      if (closed_) throw failure(PoolFailure::Closed, "attempted to acquire a connection on a closed pool");
      const auto now = steady_clock::now();
      while (!idle_.empty() && !conn) {
        auto candidate = std::move(idle_.back());
        idle_.pop_back();
        if (expired(*candidate, now)) {
          stale.push_back(std::move(candidate));
          --size_;
        } else {
          conn = std::move(candidate);
        }
      }
      if (!conn) {
        if (size_ < options_.max_connections) {
          ++size_;
          may_open = true;
        } else {
          waiter = std::make_shared<Waiter>();
          waiters_.push_back(waiter);
        }
      }
    }
    stale.clear();  // closed outside the lock
    if (waiter) {
      asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
      co_await (waiter->ready.wait() || timer.async_wait(asio::use_awaitable));
      std::unique_lock lock(mutex_);
      if (waiter->handed) {
        conn = std::move(waiter->handed);
      } else if (waiter->may_open) {
        may_open = true;
      } else {
        auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
        if (it != waiters_.end()) waiters_.erase(it);
        if (closed_) throw failure(PoolFailure::Closed, "attempted to acquire a connection on a closed pool");
        if (steady_clock::now() >= deadline) {
          throw failure(PoolFailure::Timeout, "pool timed out while waiting for an open connection");
        }
        continue;
      }
    }
    if (conn) {
      // The health check before lending: an idle connection the server has
      // closed is dropped here instead of failing the caller's statement.
      if (co_await ready_to_lend(*conn)) co_return lend(std::move(conn));
      conn.reset();
      slot_freed();
      continue;
    }
    if (may_open) {
      try {
        co_return lend(co_await open_connection(deadline));
      } catch (...) {
        slot_freed();
        throw;
      }
    }
  }
}

template <class Conn, class Error>
Task<std::optional<PoolLease<Conn, Error>>> ServerPool<Conn, Error>::try_acquire() {
  std::unique_ptr<Conn> conn;
  {
    std::lock_guard lock(mutex_);
    if (closed_) co_return std::nullopt;
    if (!idle_.empty()) {
      conn = std::move(idle_.back());
      idle_.pop_back();
    } else if (size_ < options_.max_connections) {
      ++size_;
    } else {
      co_return std::nullopt;
    }
  }
  if (conn) {
    if (co_await ready_to_lend(*conn)) co_return lend(std::move(conn));
    conn.reset();
    slot_freed();
    co_return std::nullopt;
  }
  try {
    co_return lend(co_await open_connection(std::chrono::steady_clock::now() + options_.acquire_timeout));
  } catch (const Error&) {
    slot_freed();
  } catch (...) {
    slot_freed();
    throw;
  }
  co_return std::nullopt;
}

template <class Conn, class Error>
void ServerPool<Conn, Error>::give_back(std::unique_ptr<Conn> conn, bool keep) noexcept {
  std::unique_lock lock(mutex_);
  lent_.erase(conn.get());
  const bool reuse = keep && !closed_ && !conn->broken() && reusable(*conn) &&
                     std::chrono::steady_clock::now() - conn->created_at() < options_.max_lifetime;
  if (!reuse) {
    slot_freed_locked(lock);  // releases the lock: the connection closes outside it
    conn.reset();
    return;
  }
  conn->touch();
  if (!waiters_.empty()) {
    auto waiter = std::move(waiters_.front());
    waiters_.pop_front();
    waiter->handed = std::move(conn);
    lock.unlock();
    waiter->ready.set();
    return;
  }
  idle_.push_back(std::move(conn));
}

template <class Conn, class Error>
void ServerPool<Conn, Error>::slot_freed_locked(std::unique_lock<std::mutex>& lock) noexcept {
  --size_;
  if (closed_) {
    const bool empty = size_ == 0;
    lock.unlock();
    if (empty) drained_.set();
    return;
  }
  if (!waiters_.empty()) {
    auto waiter = std::move(waiters_.front());
    waiters_.pop_front();
    waiter->may_open = true;
    ++size_;
    lock.unlock();
    waiter->ready.set();
    return;
  }
  lock.unlock();
}

template <class Conn, class Error>
Task<void> ServerPool<Conn, Error>::close() {
  using namespace asio::experimental::awaitable_operators;
  std::deque<std::unique_ptr<Conn>> idle;
  std::deque<std::shared_ptr<Waiter>> waiters;
  bool empty = false;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    idle.swap(idle_);
    size_ -= static_cast<std::uint32_t>(idle.size());
    waiters.swap(waiters_);
    empty = size_ == 0;
  }
  for (auto& w : waiters) w->ready.set();
  idle.clear();
  if (empty) drained_.set();
  if (!options_.close_grace) {
    co_await drained_.wait();
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer grace(executor, *options_.close_grace);
  auto which = co_await (drained_.wait() || grace.async_wait(asio::use_awaitable));
  if (which.index() == 0) co_return;
  // Lent connections still busy after the grace period: cut them, so their
  // statements fail at once and the connections come back to be closed.
  {
    std::lock_guard lock(mutex_);
    for (const auto& [conn, fd] : lent_) ::shutdown(fd, SHUT_RDWR);
  }
  asio::steady_timer rest(executor, *options_.close_grace);
  co_await (drained_.wait() || rest.async_wait(asio::use_awaitable));
}

}  // namespace korvanest::providers::database::driver
