// A one-shot event for coroutines, and the cancellation signal built on it:
// copies share one state; firing is idempotent and seen through every copy;
// waiting suspends the task until the event fires (at once when it has).
#pragma once

#include <asio/use_awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "support/async_waiters.hpp"
#include "support/runtime.hpp"

namespace korvanest {

class AsyncEvent {
  struct State;

 public:
  AsyncEvent();

  // Fires the event; true for the call that fired it, false afterwards.
  bool set() noexcept;
  bool is_set() const noexcept;
  // Completes when the event fires. Cancellable (throws operation_aborted).
  Task<void> wait() const;

  template <class Token>
  auto async_wait(Token&& token) const {
    return asio::async_initiate<Token, void(std::error_code, Fired)>(
        [state = state_](auto handler) {
          detail::park_or_grant<Fired>(
              state, [](State& s) -> detail::WaitQueue<Fired>& { return s.queue; }, 0,
              [&]() -> std::optional<Fired> {
                if (state->fired.load(std::memory_order_acquire)) return Fired{};
                return std::nullopt;
              },
              std::move(handler));
        },
        token);
  }

  bool operator==(const AsyncEvent& other) const noexcept { return state_ == other.state_; }

  struct Fired {};

 private:
  struct State {
    std::mutex mutex;
    std::atomic<bool> fired{false};
    std::uint64_t next_wait_id = 0;
    detail::WaitQueue<Fired> queue;
    void on_wait_removed() noexcept {}
  };
  std::shared_ptr<State> state_;
};

// The cancellation signal of a tracked operation: the operation holds a copy
// and watches it; a cancel fires it once.
class CancellationSignal {
 public:
  void fire() noexcept { event_.set(); }
  bool fired() const noexcept { return event_.is_set(); }
  Task<void> wait() const { return event_.wait(); }
  bool same_as(const CancellationSignal& other) const noexcept { return event_ == other.event_; }

 private:
  AsyncEvent event_;
};

}  // namespace korvanest
