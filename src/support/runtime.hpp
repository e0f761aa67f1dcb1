// The process-wide task runtime: an io_context run by worker threads for
// command tasks and background tasks, and a separate thread pool for blocking
// work (driver calls, file I/O, key derivation).
//
// Invariant: nothing blocking runs on an io_context worker; it goes through
// run_blocking(), which resumes the caller on its own executor afterwards.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

namespace korvanest {

template <class T>
using Task = asio::awaitable<T>;

class Runtime {
 public:
  // workers = 0 picks the machine's core count (at least 2).
  explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() noexcept { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() noexcept { return blocking_; }

  // Stops the workers and joins them; idempotent. Pending tasks are dropped.
  void shutdown();

  // The process-wide runtime, created on first use.
  static Runtime& global();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
  bool stopped_ = false;
};

// Runs a blocking callable on the global blocking pool and resumes the calling
// coroutine on its own executor with the result (or the exception).
template <class F>
auto run_blocking(F f) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto& pool = Runtime::global().blocking_pool();
  // Named, not a temporary inside the co_await: GCC 12 destroys a lambda
  // temporary with non-trivial captures twice there. Callers must name such
  // lambdas too before passing them to a co_await.
  auto job = [fn = std::move(f)]() mutable -> Task<R> {
    if constexpr (std::is_void_v<R>) {
      fn();
      co_return;
    } else {
      co_return fn();
    }
  };
  co_return co_await asio::co_spawn(pool.get_executor(), std::move(job), asio::use_awaitable);
}

// Starts a task on the global runtime, on a strand of its own (so that work
// raced inside the task never runs on two threads at once), detached.
template <class Awaitable>
void spawn_detached(Awaitable&& task) {
  asio::co_spawn(asio::make_strand(Runtime::global().executor()), std::forward<Awaitable>(task), asio::detached);
}

}  // namespace korvanest
