#include "providers/database/postgres/pg_pool.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <libpq-fe.h>

#include <algorithm>
#include <vector>

namespace korvanest::providers::database::postgres {

using namespace asio::experimental::awaitable_operators;
using std::chrono::steady_clock;

namespace {

bool retryable(const PgError& e) {
  // Refused or unreachable servers come back; a server that is starting up
  // too. Refusals, TLS failures and bad options do not, nor a server that
  // asks for a password the connection does not have.
  if (e.kind() == PgErrorKind::Io) return !is_missing_password(e);
  return e.sqlstate() == "57P03";
}

std::string seconds_text(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

}  // namespace

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

void PooledConnection::release() noexcept {
  if (conn_ && pool_) pool_->give_back(std::move(conn_));
  conn_.reset();
  pool_.reset();
}

Task<std::unique_ptr<PgConnection>> open_session(const ConnectTarget& target, std::optional<SteadyTime> deadline) {
  auto conn = co_await PgConnection::open(target.params, deadline);
  if (target.read_only) conn->follow_read_only(target.read_only);
  if (conn->parameter_status("DateStyle").rfind("ISO", 0) != 0) co_await conn->execute("SET DateStyle = ISO, MDY");
  for (const auto& statement : target.session_setup) co_await conn->execute(statement);
  co_return conn;
}

PgPool::PgPool(Private, asio::any_io_executor executor, ConnectTarget target, PoolOptions options)
    : executor_(std::move(executor)), target_(std::move(target)), options_(options) {}

PgPool::~PgPool() {
  std::deque<std::unique_ptr<PgConnection>> idle;
  {
    std::lock_guard lock(mutex_);
    idle.swap(idle_);
  }
}

Task<std::shared_ptr<PgPool>> PgPool::create(ConnectTarget target, PoolOptions options) {
  options.max_connections = std::max<std::uint32_t>(options.max_connections, 1);
  options.min_connections = std::min(options.min_connections, options.max_connections);
  auto pool = std::make_shared<PgPool>(Private{}, co_await asio::this_coro::executor, std::move(target), options);
  for (std::uint32_t i = 0; i < options.min_connections; ++i) {
    {
      std::lock_guard lock(pool->mutex_);
      ++pool->size_;
    }
    std::unique_ptr<PgConnection> conn;
    try {
      conn = co_await pool->open_connection(steady_clock::now() + options.acquire_timeout);
    } catch (...) {
      pool->slot_freed();
      throw;
    }
    if (!pool->server_version_) pool->server_version_ = conn->server_version();
    std::lock_guard lock(pool->mutex_);
    pool->idle_.push_back(std::move(conn));
  }
  co_return pool;
}

Task<std::unique_ptr<PgConnection>> PgPool::open_connection(SteadyTime deadline) {
  auto backoff = std::chrono::milliseconds(10);
  std::optional<PgError> last;
  for (;;) {
    try {
      auto conn = co_await open_session(target_, deadline);
      if (!server_version_) server_version_ = conn->server_version();
      co_return conn;
    } catch (const PgError& e) {
      if (!retryable(e)) throw;
      // An attempt cut short by the deadline says less than the failure before it.
      if (!last || steady_clock::now() < deadline) last = e;
    }
    const auto now = steady_clock::now();
    if (now >= deadline) {
      throw PgError(PgErrorKind::PoolTimeout, "timed out after " + seconds_text(options_.acquire_timeout) +
                                                  " waiting for a connection to the server; last error: " +
                                                  last->text());
    }
    // The last attempt comes at the deadline itself.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::min<SteadyTime>(now + backoff, deadline));
    co_await timer.async_wait(asio::use_awaitable);
    backoff *= 2;
  }
}

bool PgPool::expired(const PgConnection& conn, SteadyTime now) const {
  return now - conn.created_at() >= options_.max_lifetime || now - conn.idle_since() >= options_.idle_timeout;
}

Task<PooledConnection> PgPool::acquire() {
  const auto deadline = steady_clock::now() + options_.acquire_timeout;
  auto self = shared_from_this();
  for (;;) {
    std::unique_ptr<PgConnection> conn;
    std::vector<std::unique_ptr<PgConnection>> stale;
    std::shared_ptr<Waiter> waiter;
    bool may_open = false;
    {
      std::unique_lock lock(mutex_);
      if (closed_) throw PgError(PgErrorKind::PoolClosed, "attempted to acquire a connection on a closed pool");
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
    stale.clear();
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
        if (closed_) throw PgError(PgErrorKind::PoolClosed, "attempted to acquire a connection on a closed pool");
        if (steady_clock::now() >= deadline) {
          throw PgError(PgErrorKind::PoolTimeout, "pool timed out while waiting for an open connection");
        }
        continue;
      }
    }
    if (conn) {
      // The health check before lending: an idle connection the server has
      // closed is dropped here instead of failing the caller's statement.
      if (conn->check_alive()) co_return PooledConnection(self, std::move(conn));
      conn.reset();
      slot_freed();
      continue;
    }
    if (may_open) {
      try {
        co_return PooledConnection(self, co_await open_connection(deadline));
      } catch (...) {
        slot_freed();
        throw;
      }
    }
  }
}

Task<std::optional<PooledConnection>> PgPool::try_acquire() {
  auto self = shared_from_this();
  std::unique_ptr<PgConnection> conn;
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
    if (conn->check_alive()) co_return PooledConnection(self, std::move(conn));
    conn.reset();
    slot_freed();
    co_return std::nullopt;
  }
  try {
    co_return PooledConnection(self, co_await open_connection(steady_clock::now() + options_.acquire_timeout));
  } catch (const PgError&) {
    slot_freed();
  } catch (...) {
    slot_freed();
    throw;
  }
  co_return std::nullopt;
}

void PgPool::give_back(std::unique_ptr<PgConnection> conn) noexcept {
  std::unique_lock lock(mutex_);
  const bool reusable = !closed_ && !conn->broken() && conn->transaction_status() == PQTRANS_IDLE &&
                        steady_clock::now() - conn->created_at() < options_.max_lifetime;
  if (!reusable) {
    slot_freed_locked(lock);
    // lock released by slot_freed_locked; close outside it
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

void PgPool::slot_freed() noexcept {
  std::unique_lock lock(mutex_);
  slot_freed_locked(lock);
}

void PgPool::slot_freed_locked(std::unique_lock<std::mutex>& lock) noexcept {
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

Task<void> PgPool::close() {
  std::deque<std::unique_ptr<PgConnection>> idle;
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
  co_await drained_.wait();
}

bool PgPool::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

PgPool::Stats PgPool::stats() const {
  std::lock_guard lock(mutex_);
  return Stats{size_, static_cast<std::uint32_t>(idle_.size()), static_cast<std::uint32_t>(waiters_.size())};
}

}  // namespace korvanest::providers::database::postgres
