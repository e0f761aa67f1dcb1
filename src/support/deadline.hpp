// Bounding an asynchronous operation in time without waiting for it.
//
// with_deadline runs the operation as a task of its own and waits for it or
// for the bound, whichever comes first. When the bound wins the operation is
// abandoned, not stopped: it runs to its end in the background and its result
// is dropped. So a driver call that never returns cannot hold up the caller
// beyond the bound. `keep_alive` is held until the operation has ended (pass
// the owner of the object whose member coroutine the operation is).
//
// The operation runs on a strand of its own, so a slow one never delays the
// caller's strand; the race itself runs on the caller's executor, which
// should be a strand: Asio's per-operation cancellation (used by the race)
// is only safe when the racing branches are serialised.
#pragma once

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "support/async_event.hpp"
#include "support/runtime.hpp"

namespace korvanest {

namespace detail {
template <class T>
struct DeadlineSlot {
  std::mutex mutex;
  std::optional<T> value;
  std::exception_ptr error;
  AsyncEvent done;
};
struct Unit {};
}  // namespace detail

// The operation's value, or nullopt when the bound ran out first. An error of
// the operation that arrives in time is rethrown.
template <class T>
Task<std::optional<T>> with_deadline(std::chrono::steady_clock::duration bound, Task<T> op,
                                     std::shared_ptr<const void> keep_alive = {}) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto slot = std::make_shared<detail::DeadlineSlot<T>>();
  // Through an optional, so that T need not be default-constructible.
  auto wrapped = [](Task<T> inner) -> Task<std::optional<T>> { co_return co_await std::move(inner); };
  asio::co_spawn(asio::make_strand(ex), wrapped(std::move(op)), [slot, keep_alive](std::exception_ptr e, std::optional<T> value) mutable {
    {
      std::lock_guard lock(slot->mutex);
      if (e) slot->error = e;
      else slot->value = std::move(value);
    }
    slot->done.set();
  });
  asio::steady_timer timer(ex, bound);
  // Both branches and the race are named locals: GCC 12 mis-destroys
  // temporaries written inside a co_await expression, and here that freed
  // the race's frame while the timer branch could still complete into it.
  auto finished = slot->done.async_wait(asio::use_awaitable);
  auto expired = timer.async_wait(asio::use_awaitable);
  auto race = std::move(finished) || std::move(expired);
  auto first = co_await std::move(race);
  if (first.index() == 1) co_return std::nullopt;
  std::lock_guard lock(slot->mutex);
  if (slot->error) std::rethrow_exception(slot->error);
  co_return std::move(slot->value);
}

// For operations without a value: true when it finished in time.
inline Task<bool> with_deadline(std::chrono::steady_clock::duration bound, Task<void> op,
                                std::shared_ptr<const void> keep_alive = {}) {
  auto wrapped = [](Task<void> inner) -> Task<detail::Unit> {
    co_await std::move(inner);
    co_return detail::Unit{};
  };
  auto bounded = with_deadline<detail::Unit>(bound, wrapped(std::move(op)), std::move(keep_alive));
  auto r = co_await std::move(bounded);
  co_return r.has_value();
}

}  // namespace korvanest
