// A reader-writer lock for coroutines: waiting suspends the task, never a
// thread. FIFO-fair: a queued exclusive request holds back shared requests
// that arrive after it, so writers are not starved by a stream of readers.
//
// Guards are move-only and release on destruction; a guard may outlive the
// AsyncRwLock object (it shares the lock's state). A wait that is cancelled
// (per-operation cancellation of the awaiting task) leaves the queue and
// throws operation_aborted; if it was granted first, the grant stands and is
// released by the guard the task then drops.
#pragma once

#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "support/async_waiters.hpp"
#include "support/runtime.hpp"

namespace korvanest {

class AsyncRwLock {
  struct State;

 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : state_(std::move(other.state_)), exclusive_(other.exclusive_) {}
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    void unlock() noexcept;
    bool owns_lock() const noexcept { return state_ != nullptr; }
    bool exclusive() const noexcept { return exclusive_; }

   private:
    friend class AsyncRwLock;
    friend struct State;
    Guard(std::shared_ptr<State> state, bool exclusive) : state_(std::move(state)), exclusive_(exclusive) {}
    std::shared_ptr<State> state_;
    bool exclusive_ = false;
  };

  AsyncRwLock();
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  Task<Guard> lock_shared();
  Task<Guard> lock();
  std::optional<Guard> try_lock_shared();
  std::optional<Guard> try_lock();

  // Snapshot for diagnostics and tests.
  struct Status {
    std::uint32_t readers = 0;
    bool writer = false;
    std::size_t queued = 0;
  };
  Status status() const;

  template <class Token>
  auto async_acquire(bool exclusive, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, Guard)>(
        [state = state_, exclusive](auto handler) {
          detail::park_or_grant<Guard>(
              state, [](State& s) -> detail::WaitQueue<Guard>& { return s.queue; }, exclusive ? 1 : 0,
              [&]() -> std::optional<Guard> { return state->try_grant_locked(state, exclusive); },
              std::move(handler));
        },
        token);
  }

 private:
  struct State : std::enable_shared_from_this<State> {
    std::mutex mutex;
    std::uint32_t readers = 0;
    bool writer = false;
    std::uint64_t next_wait_id = 0;
    detail::WaitQueue<Guard> queue;

    // Under the mutex: a guard when the request can be granted now.
    std::optional<Guard> try_grant_locked(const std::shared_ptr<State>& self, bool exclusive);
    void release(bool exclusive) noexcept;
    void on_wait_removed() noexcept;
    // Grants queued waits from the front; call without the mutex.
    void grant_waiting(std::unique_lock<std::mutex>& lock) noexcept;
  };
  std::shared_ptr<State> state_;
};

inline Task<AsyncRwLock::Guard> AsyncRwLock::lock_shared() { return async_acquire(false, asio::use_awaitable); }
inline Task<AsyncRwLock::Guard> AsyncRwLock::lock() { return async_acquire(true, asio::use_awaitable); }

// A one-permit asynchronous lock (the exclusive side of AsyncRwLock).
class AsyncMutex {
 public:
  using Guard = AsyncRwLock::Guard;
  Task<Guard> lock() { return lock_.lock(); }
  std::optional<Guard> try_lock() { return lock_.try_lock(); }
  bool locked() const { return lock_.status().writer; }

 private:
  AsyncRwLock lock_;
};

}  // namespace korvanest
