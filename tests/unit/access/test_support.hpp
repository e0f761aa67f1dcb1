// Shared helpers of the access tests: running a task to its end, polling
// with a deadline, and an event sink that records what was sent.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "domain/events.hpp"
#include "runtime_quiesce.hpp"
#include "support/runtime.hpp"

namespace korvanest::testing {

// A fresh strand of the global runtime: tasks that race branches (||) must
// run on one.
inline asio::any_io_executor test_strand() { return asio::make_strand(Runtime::global().executor()); }

// Runs a task on the global runtime and waits for it (bounded, so that a
// hang fails the test instead of stalling the run).
template <class T>
T run_task(Task<T> task, std::chrono::seconds bound = std::chrono::seconds(20)) {
  // Through an optional, so that T need not be default-constructible.
  auto wrapped = [](Task<T> t) -> Task<std::optional<T>> { co_return co_await std::move(t); };
  auto future = asio::co_spawn(test_strand(), wrapped(std::move(task)), asio::use_future);
  if (future.wait_for(bound) != std::future_status::ready) throw std::runtime_error("task did not finish in time");
  return std::move(*future.get());
}

inline void run_task(Task<void> task, std::chrono::seconds bound = std::chrono::seconds(20)) {
  auto future = asio::co_spawn(test_strand(), std::move(task), asio::use_future);
  if (future.wait_for(bound) != std::future_status::ready) throw std::runtime_error("task did not finish in time");
  future.get();
}

// Polls until pred() holds or the deadline passes; returns pred().
inline bool wait_until(const std::function<bool()>& pred,
                       std::chrono::milliseconds deadline = std::chrono::milliseconds(10000)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

class RecordingSink final : public domain::EventEmitter {
 public:
  bool emit_app_event(domain::AppEvent event) override {
    std::lock_guard lock(mutex_);
    if (auto* s = std::get_if<domain::ConnectionStatusEvent>(&event)) statuses_.push_back(*s);
    return true;
  }
  bool emit_json_event(std::string_view, const domain::json&) override { return true; }

  std::vector<domain::ConnectionStatusEvent> statuses() const {
    std::lock_guard lock(mutex_);
    return statuses_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    statuses_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<domain::ConnectionStatusEvent> statuses_;
};

}  // namespace korvanest::testing
