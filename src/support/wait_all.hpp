// Runs tasks concurrently on the caller's executor and waits until every one
// has ended. A task's exception is dropped: callers that care catch inside
// the task.
#pragma once

#include <asio/this_coro.hpp>

#include <atomic>
#include <memory>
#include <vector>

#include "support/async_event.hpp"
#include "support/runtime.hpp"

namespace korvanest {

inline Task<void> wait_all(std::vector<Task<void>> tasks) {
  if (tasks.empty()) co_return;
  struct State {
    std::atomic<std::size_t> left;
    AsyncEvent done;
  };
  auto state = std::make_shared<State>();
  state->left = tasks.size();
  auto ex = co_await asio::this_coro::executor;
  for (auto& t : tasks) {
    asio::co_spawn(ex, std::move(t), [state](std::exception_ptr) {
      if (state->left.fetch_sub(1) == 1) state->done.set();
    });
  }
  co_await state->done.wait();
}

}  // namespace korvanest
