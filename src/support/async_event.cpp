/*
 * Fires and queries the state that copies of an event share. set() flips the flag and empties the
 * queue under the mutex, then completes the collected waits after releasing it.
 */
#include "support/async_event.hpp"

#include <vector>

namespace korvanest {

AsyncEvent::AsyncEvent() : state_(std::make_shared<State>()) {}

bool AsyncEvent::set() noexcept {
  std::vector<detail::ParkedWait<Fired>*> waiting;
  {
    std::lock_guard lock(state_->mutex);
    // Parking checks the flag under this same mutex, so a wait either sees it set or is already
    // queued here.
    if (state_->fired.exchange(true, std::memory_order_acq_rel)) return false;
    while (auto* w = state_->queue.pop_front()) waiting.push_back(w);
  }
  for (auto* w : waiting) {
    w->complete({}, Fired{});
    delete w;
  }
  return true;
}

bool AsyncEvent::is_set() const noexcept { return state_->fired.load(std::memory_order_acquire); }

Task<void> AsyncEvent::wait() const {
  co_await async_wait(asio::use_awaitable);
}

}  // namespace korvanest
