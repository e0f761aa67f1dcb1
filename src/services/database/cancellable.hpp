// Running a command's work against the cancellation signal of its tracker
// entry.
//
// The work runs as a task of its own, so the command answers as soon as the
// outcome is decided and not when an abandoned driver call returns. When the
// signal fires first, the server-side cancel is repeated a few times while
// the work is given a short grace to end (a cancel that arrived before the
// statement was registered on the server would otherwise be lost):
// - the work ends with an error, or does not end within the grace:
//   QUERY_002 "Query was cancelled";
// - the work ends successfully within the grace: its result stands, since
//   the statement did finish (a write that committed is not reported as
//   cancelled).
#pragma once

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "support/app_error.hpp"
#include "support/async_event.hpp"
#include "support/runtime.hpp"

namespace korvanest::services::database {

struct CancelPolicy {
  std::chrono::milliseconds grace{2000};
  std::chrono::milliseconds resend_every{100};
};

namespace detail {
template <class T>
struct WorkSlot {
  std::mutex mutex;
  std::optional<T> value;
  std::exception_ptr error;
  AsyncEvent done;
};
}  // namespace detail

// `on_signal` runs once when the signal wins (a stream stops its sink
// there); `resend` asks the server to cancel again.
template <class T>
Task<T> race_cancellation(Task<T> work, CancellationSignal signal, std::function<Task<void>()> resend,
                          std::function<void()> on_signal = {}, CancelPolicy policy = {}) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto slot = std::make_shared<detail::WorkSlot<T>>();
  auto wrapped = [](Task<T> inner) -> Task<std::optional<T>> { co_return co_await std::move(inner); };
  asio::co_spawn(asio::make_strand(ex), wrapped(std::move(work)), [slot](std::exception_ptr e, std::optional<T> v) {
    {
      std::lock_guard lock(slot->mutex);
      if (e) slot->error = e;
      else slot->value = std::move(v);
    }
    slot->done.set();
  });

  auto take = [&slot]() -> T {
    std::lock_guard lock(slot->mutex);
    if (slot->error) std::rethrow_exception(slot->error);
    return std::move(*slot->value);
  };

  auto first = co_await (slot->done.async_wait(asio::use_awaitable) || signal.wait());
  if (first.index() == 0) co_return take();
  if (on_signal) on_signal();

  const auto deadline = std::chrono::steady_clock::now() + policy.grace;
  while (!slot->done.is_set() && std::chrono::steady_clock::now() < deadline) {
    if (resend) {
      try {
        co_await resend();
      } catch (const std::exception&) {
        // The signal has fired either way.
      }
    }
    asio::steady_timer timer(ex, policy.resend_every);
    co_await (slot->done.async_wait(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
  }
  bool succeeded = false;
  {
    std::lock_guard lock(slot->mutex);
    succeeded = slot->done.is_set() && !slot->error;
  }
  if (succeeded) co_return take();
  throw AppError::from_code(ErrorCode::QUERY_002);
}

}  // namespace korvanest::services::database
