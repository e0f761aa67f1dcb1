// The process-wide task runtime: an io_context run by worker threads for
// command tasks and background tasks, and a separate thread pool for blocking
// work (driver calls, file I/O, key derivation) whose threads start as it comes.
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
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace korvanest {

template <class T>
using Task = asio::awaitable<T>;

class BlockingPool;

// The executor of a BlockingPool: the pool's io_context executor that tells the
// pool of each job it is given, so that the pool can start a thread for it when
// every thread it has is busy. Properties are those of the io_context executor.
template <class Inner>
class BlockingExecutor {
 public:
  BlockingExecutor(BlockingPool* pool, const Inner& inner) noexcept : pool_(pool), inner_(inner) {}

  template <class F>
  void execute(F&& f) const;

  template <class Property>
  auto query(const Property& p) const noexcept(noexcept(asio::query(std::declval<const Inner&>(), p)))
      -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(inner_, p);
  }

  template <class Property>
  auto require(const Property& p) const
      -> BlockingExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
    return {pool_, asio::require(inner_, p)};
  }

  template <class Property>
  auto prefer(const Property& p) const
      -> BlockingExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
    return {pool_, asio::prefer(inner_, p)};
  }

  friend bool operator==(const BlockingExecutor& a, const BlockingExecutor& b) noexcept {
    return a.pool_ == b.pool_ && a.inner_ == b.inner_;
  }
  friend bool operator!=(const BlockingExecutor& a, const BlockingExecutor& b) noexcept { return !(a == b); }

 private:
  template <class>
  friend class BlockingExecutor;
  BlockingPool* pool_;
  Inner inner_;
};

// Threads for blocking work, started as the work comes: a job that finds every
// started thread busy starts one more, up to max_threads. A program that does
// no blocking work yet runs none of them (each idle thread keeps its stack and
// its share of the allocator's memory).
class BlockingPool {
 public:
  using executor_type = BlockingExecutor<asio::io_context::executor_type>;

  explicit BlockingPool(unsigned max_threads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  executor_type get_executor() noexcept { return {this, io_.get_executor()}; }
  // Stops the threads once their jobs at hand end; jobs still queued are dropped.
  void stop();
  void join();
  unsigned max_threads() const noexcept { return max_; }
  unsigned threads_started() const noexcept { return started_.load(std::memory_order_acquire); }

 private:
  template <class>
  friend class BlockingExecutor;
  // A job was given (it counts as busy until it ends) and one ended.
  void arrived();
  void ended() noexcept { busy_.fetch_sub(1, std::memory_order_acq_rel); }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  const unsigned max_;
  std::atomic<unsigned> busy_{0};
  std::atomic<unsigned> started_{0};
  std::mutex mutex_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

template <class Inner>
template <class F>
void BlockingExecutor<Inner>::execute(F&& f) const {
  struct Job {
    BlockingPool* pool;
    std::decay_t<F> fn;
    void operator()() {
      struct End {
        BlockingPool* pool;
        ~End() { pool->ended(); }
      } end{pool};
      fn();
    }
  };
  pool_->arrived();
  try {
    asio::execution::execute(inner_, Job{pool_, std::forward<F>(f)});
  } catch (...) {
    pool_->ended();
    throw;
  }
}

class Runtime {
 public:
  // workers = 0 picks the machine's core count (at least 2); blocking_threads = 0,
  // twice that (at least 4) as the most blocking threads that may run.
  explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() noexcept { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  BlockingPool& blocking_pool() noexcept { return blocking_; }

  // Stops the workers and joins them; idempotent. Pending tasks are dropped.
  void shutdown();

  // The process-wide runtime, created on first use.
  static Runtime& global();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  BlockingPool blocking_;
  std::vector<std::thread> workers_;
  bool stopped_ = false;
};

// Runs a blocking callable on the global blocking pool and resumes the calling
// coroutine on its own executor with the result (or the exception).
template <class F>
auto run_blocking(F f) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto& pool = Runtime::global().blocking_pool();
  // Named, not a temporary inside the co_await: GCC 12 destroys twice the
  // members of an object made member by member (a lambda's captures by copy,
  // a braced aggregate, {} included) in a full-expression that holds a
  // co_await. Callers name such objects in a statement of their own, or
  // value-initialise an empty one with (); scripts/find-coroutine-hazards.sh
  // lists any left.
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
