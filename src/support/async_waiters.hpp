// Waiter queues for the asynchronous locks and events of this folder.
//
// An asynchronous wait is an Asio operation whose handler is parked in a
// queue and completed (by post, never inline) when the wait is granted. A
// parked wait honours per-operation cancellation: cancelling it removes it
// from the queue and completes it with operation_aborted, unless it was
// granted first, in which case the grant stands and the caller's guard
// releases it.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/system_executor.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

namespace korvanest::detail {

// One parked wait; Result is what the wait hands over when granted.
template <class Result>
struct ParkedWait {
  virtual ~ParkedWait() = default;
  // Completes the wait (posted to the handler's executor). Called once.
  virtual void complete(std::error_code ec, Result result) = 0;
  ParkedWait* next = nullptr;
  ParkedWait* prev = nullptr;
  int kind = 0;           // user tag (shared/exclusive)
  std::uint64_t id = 0;   // identifies the wait to its cancellation handler
};

template <class Result, class Handler>
class ParkedWaitImpl final : public ParkedWait<Result> {
 public:
  explicit ParkedWaitImpl(Handler h) : handler_(std::move(h)) {}
  void complete(std::error_code ec, Result result) override {
    auto ex = asio::get_associated_executor(handler_, asio::system_executor());
    asio::post(ex, [h = std::move(handler_), ec, r = std::move(result)]() mutable { std::move(h)(ec, std::move(r)); });
  }

 private:
  Handler handler_;
};

// An intrusive FIFO of parked waits; the owner guards it with its mutex.
template <class Result>
class WaitQueue {
 public:
  using Wait = ParkedWait<Result>;
  ~WaitQueue() {
    while (Wait* w = pop_front()) delete w;
  }
  bool empty() const noexcept { return head_ == nullptr; }
  Wait* front() const noexcept { return head_; }
  void push_back(Wait* w) noexcept {
    w->prev = tail_;
    w->next = nullptr;
    if (tail_) tail_->next = w;
    else head_ = w;
    tail_ = w;
  }
  Wait* pop_front() noexcept {
    Wait* w = head_;
    if (w) unlink(w);
    return w;
  }
  // The queued wait with this id, removed; null when it was granted already.
  Wait* remove(std::uint64_t id) noexcept {
    for (Wait* p = head_; p; p = p->next) {
      if (p->id == id) {
        unlink(p);
        return p;
      }
    }
    return nullptr;
  }

 private:
  void unlink(Wait* w) noexcept {
    if (w->prev) w->prev->next = w->next;
    else head_ = w->next;
    if (w->next) w->next->prev = w->prev;
    else tail_ = w->prev;
    w->next = w->prev = nullptr;
  }
  Wait* head_ = nullptr;
  Wait* tail_ = nullptr;
};

// Parks `handler` in the queue of `state` (which has a `mutex`, a counter
// `next_wait_id` and a hook `on_wait_removed()` run after a cancelled wait
// left the queue, without the mutex), connecting cancellation.
// `try_grant` runs under the mutex first: when it yields a result the wait
// completes at once without being parked.
template <class Result, class State, class QueueOf, class TryGrant, class Handler>
void park_or_grant(const std::shared_ptr<State>& state, QueueOf queue_of, int kind, TryGrant try_grant,
                   Handler handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  using Impl = ParkedWaitImpl<Result, Handler>;
  std::unique_lock lock(state->mutex);
  if (auto granted = try_grant()) {
    lock.unlock();
    Impl(std::move(handler)).complete({}, std::move(*granted));
    return;
  }
  auto* wait = new Impl(std::move(handler));
  wait->kind = kind;
  wait->id = ++state->next_wait_id;
  queue_of(*state).push_back(wait);
  if (slot.is_connected()) {
    std::weak_ptr<State> weak = state;
    slot.assign([weak, id = wait->id, queue_of](asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      auto s = weak.lock();
      if (!s) return;
      std::unique_lock l(s->mutex);
      auto* wait = queue_of(*s).remove(id);
      if (!wait) return;  // granted already: the grant stands
      l.unlock();
      wait->complete(asio::error::operation_aborted, Result{});
      delete wait;
      s->on_wait_removed();
    });
  }
}

}  // namespace korvanest::detail
