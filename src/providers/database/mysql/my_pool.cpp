#include "providers/database/mysql/my_pool.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <vector>

namespace korvanest::providers::database::mysql {

using namespace asio::experimental::awaitable_operators;
using std::chrono::steady_clock;

namespace {

// Refused or unreachable servers come back; refusals by the server (a
// wrong password), TLS failures and bad options do not.
bool retryable(const MyError& e) { return e.kind() == MyError::Kind::Io; }

}  // namespace

MyLease& MyLease::operator=(MyLease&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

void MyLease::release() noexcept {
  if (conn_ && pool_) pool_->give_back(std::move(conn_), true);
  conn_.reset();
  pool_.reset();
}

void MyLease::discard() noexcept {
  if (conn_ && pool_) pool_->give_back(std::move(conn_), false);
  conn_.reset();
  pool_.reset();
}

std::unique_ptr<MyConnection> MyLease::detach() noexcept {
  if (pool_ && conn_) {
    pool_->forget_lent(*conn_);
    pool_->slot_freed();
  }
  pool_.reset();
  return std::move(conn_);
}

MyPool::MyPool(Private, MyConnectParams params, MyPoolOptions options)
    : params_(std::move(params)), options_(options) {}

Task<std::shared_ptr<MyPool>> MyPool::create(MyConnectParams params, MyPoolOptions options) {
  options.max_connections = std::max<std::uint32_t>(options.max_connections, 1);
  options.min_connections = std::min(options.min_connections, options.max_connections);
  auto pool = std::make_shared<MyPool>(Private{}, std::move(params), options);
  for (std::uint32_t i = 0; i < options.min_connections; ++i) {
    {
      std::lock_guard lock(pool->mutex_);
      ++pool->size_;
    }
    std::unique_ptr<MyConnection> conn;
    try {
      conn = co_await pool->open_connection(steady_clock::now() + options.acquire_timeout);
    } catch (...) {
      pool->slot_freed();
      throw;
    }
    std::lock_guard lock(pool->mutex_);
    pool->idle_.push_back(std::move(conn));
  }
  co_return pool;
}

Task<std::unique_ptr<MyConnection>> MyPool::open_connection(SteadyTime deadline) {
  auto backoff = std::chrono::milliseconds(10);
  std::optional<MyError> last;
  for (;;) {
    try {
      co_return co_await MyConnection::open(params_, deadline);
    } catch (const MyError& e) {
      if (!retryable(e)) throw;
      if (!last || steady_clock::now() < deadline) last = e;
    }
    const auto now = steady_clock::now();
    if (now >= deadline) {
      throw MyError(MyError::Kind::PoolTimeout,
                    "timed out waiting for a connection to the server; last error: " + last->text());
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, std::min<SteadyTime>(now + backoff, deadline));
    co_await timer.async_wait(asio::use_awaitable);
    backoff *= 2;
  }
}

bool MyPool::expired(const MyConnection& conn, SteadyTime now) const {
  return now - conn.created_at() >= options_.max_lifetime || now - conn.idle_since() >= options_.idle_timeout;
}

MyLease MyPool::lend(std::unique_ptr<MyConnection> conn) {
  {
    std::lock_guard lock(mutex_);
    lent_fds_.insert(conn->socket_fd());
  }
  return MyLease(shared_from_this(), std::move(conn));
}

void MyPool::forget_lent(const MyConnection& conn) noexcept {
  std::lock_guard lock(mutex_);
  lent_fds_.erase(conn.socket_fd());
}

Task<MyLease> MyPool::acquire() {
  const auto deadline = steady_clock::now() + options_.acquire_timeout;
  for (;;) {
    std::unique_ptr<MyConnection> conn;
    std::vector<std::unique_ptr<MyConnection>> stale;
    std::shared_ptr<Waiter> waiter;
    bool may_open = false;
    {
      std::unique_lock lock(mutex_);
      if (closed_) throw MyError(MyError::Kind::PoolClosed, "attempted to acquire a connection on a closed pool");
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
        if (closed_) throw MyError(MyError::Kind::PoolClosed, "attempted to acquire a connection on a closed pool");
        if (steady_clock::now() >= deadline) {
          throw MyError(MyError::Kind::PoolTimeout, "pool timed out while waiting for an open connection");
        }
        continue;
      }
    }
    if (conn) {
      // Tested before lending: an idle connection the server has closed is
      // dropped here instead of failing the caller's statement.
      if (conn->check_alive()) co_return lend(std::move(conn));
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

void MyPool::give_back(std::unique_ptr<MyConnection> conn, bool keep) noexcept {
  std::unique_lock lock(mutex_);
  lent_fds_.erase(conn->socket_fd());
  const bool reusable = keep && !closed_ && !conn->broken() && !conn->streaming() &&
                        steady_clock::now() - conn->created_at() < options_.max_lifetime;
  if (!reusable) {
    slot_freed_locked(lock);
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

void MyPool::slot_freed() noexcept {
  std::unique_lock lock(mutex_);
  slot_freed_locked(lock);
}

void MyPool::slot_freed_locked(std::unique_lock<std::mutex>& lock) noexcept {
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

Task<void> MyPool::close() {
  std::deque<std::unique_ptr<MyConnection>> idle;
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
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer grace(executor, options_.close_grace);
  auto which = co_await (drained_.wait() || grace.async_wait(asio::use_awaitable));
  if (which.index() == 0) co_return;
  // Lent connections still busy after the grace period: cut them, so their
  // statements fail at once and the connections come back to be closed.
  {
    std::lock_guard lock(mutex_);
    for (int fd : lent_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  asio::steady_timer rest(executor, options_.close_grace);
  co_await (drained_.wait() || rest.async_wait(asio::use_awaitable));
}

MyPool::Stats MyPool::stats() const {
  std::lock_guard lock(mutex_);
  return Stats{size_, static_cast<std::uint32_t>(idle_.size()), static_cast<std::uint32_t>(waiters_.size())};
}

}  // namespace korvanest::providers::database::mysql
