// The provider's own pool of server connections.
//
// Invariants (under mutex_): size_ counts connections that are idle, lent or
// being opened, and never exceeds max_connections; a closed pool lends and
// opens nothing. Waiting tasks are served in arrival order; a connection
// given back goes to the first waiter directly. A connection that comes back
// broken, mid-stream or past its lifetime is closed, never reused. A
// detached connection (a transaction's) no longer counts.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "providers/database/mysql/my_connection.hpp"
#include "support/async_event.hpp"
#include "support/runtime.hpp"

namespace korvanest::providers::database::mysql {

struct MyPoolOptions {
  std::uint32_t min_connections = 1;
  std::uint32_t max_connections = 10;
  std::chrono::milliseconds acquire_timeout{10000};
  std::chrono::milliseconds idle_timeout{600000};
  std::chrono::milliseconds max_lifetime{1800000};
  // How long close() waits for lent connections before cutting them.
  std::chrono::milliseconds close_grace{5000};
};

class MyPool;

// A connection lent by the pool; goes back when released or destroyed.
class MyLease {
 public:
  MyLease() = default;
  MyLease(std::shared_ptr<MyPool> pool, std::unique_ptr<MyConnection> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  MyLease(MyLease&&) noexcept = default;
  MyLease& operator=(MyLease&& other) noexcept;
  ~MyLease() { release(); }

  MyConnection& operator*() const noexcept { return *conn_; }
  MyConnection* operator->() const noexcept { return conn_.get(); }
  explicit operator bool() const noexcept { return conn_ != nullptr; }
  void release() noexcept;
  // Takes the connection out of the pool for good (the pool may open
  // another in its place).
  std::unique_ptr<MyConnection> detach() noexcept;
  // Closes the connection instead of giving it back.
  void discard() noexcept;

 private:
  std::shared_ptr<MyPool> pool_;
  std::unique_ptr<MyConnection> conn_;
};

class MyPool : public std::enable_shared_from_this<MyPool> {
  struct Private {};

 public:
  MyPool(Private, MyConnectParams params, MyPoolOptions options);

  // Opens min_connections connections within the acquire timeout (refused
  // attempts are retried). Throws MyError.
  static Task<std::shared_ptr<MyPool>> create(MyConnectParams params, MyPoolOptions options);

  // Lends a connection within the acquire timeout. Throws MyError
  // (PoolTimeout, PoolClosed, or the failure to connect).
  Task<MyLease> acquire();

  // Lends nothing from now on, wakes waiting tasks, closes idle connections
  // and waits for lent ones; after the grace period the lent connections
  // are cut at their sockets, so that their tasks fail and give them back.
  Task<void> close();

  struct Stats {
    std::uint32_t size = 0;
    std::uint32_t idle = 0;
    std::uint32_t waiting = 0;
  };
  Stats stats() const;
  const MyPoolOptions& options() const noexcept { return options_; }
  const MyConnectParams& params() const noexcept { return params_; }

 private:
  friend class MyLease;
  struct Waiter {
    AsyncEvent ready;
    std::unique_ptr<MyConnection> handed;
    bool may_open = false;
  };

  Task<std::unique_ptr<MyConnection>> open_connection(SteadyTime deadline);
  bool expired(const MyConnection& conn, SteadyTime now) const;
  MyLease lend(std::unique_ptr<MyConnection> conn);
  void give_back(std::unique_ptr<MyConnection> conn, bool keep) noexcept;
  void forget_lent(const MyConnection& conn) noexcept;
  void slot_freed() noexcept;
  void slot_freed_locked(std::unique_lock<std::mutex>& lock) noexcept;

  const MyConnectParams params_;
  const MyPoolOptions options_;

  mutable std::mutex mutex_;
  std::deque<std::unique_ptr<MyConnection>> idle_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
  std::unordered_set<int> lent_fds_;
  std::uint32_t size_ = 0;
  bool closed_ = false;
  AsyncEvent drained_;
};

}  // namespace korvanest::providers::database::mysql
