// The process-wide task runtime: an io_context run by worker threads for
// command tasks and background tasks, a separate thread pool for blocking
// work (driver calls, file I/O, key derivation) whose threads start as it
// comes, and an allowance of threads for waits whose end a server decides.
//
// Invariants: nothing blocking runs on an io_context worker; it goes through
// run_blocking(), which resumes the caller on its own executor afterwards.
// Nothing that may wait as long as a server likes (a blocking command, a
// cursor waiting for new data) runs on the blocking pool: it goes through
// run_waiting(), so that such waits can never take the threads that other
// connections need.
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

#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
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

// How many waits whose end a server decides may run at once, each on a
// thread of its own. A permit is taken before the wait starts and given back
// when it ends; with every permit out, one more is refused at once (RES_004,
// saying so), never queued behind waits that may last for ever.
class WaitAllowance {
 public:
  explicit WaitAllowance(unsigned max);
  WaitAllowance(const WaitAllowance&) = delete;
  WaitAllowance& operator=(const WaitAllowance&) = delete;

  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : count_(std::move(other.count_)) {}
    Permit& operator=(Permit&& other) noexcept;
    ~Permit() { release(); }
    void release() noexcept;

   private:
    friend class WaitAllowance;
    explicit Permit(std::shared_ptr<std::atomic<unsigned>> count) : count_(std::move(count)) {}
    std::shared_ptr<std::atomic<unsigned>> count_;  // shared: a permit may outlive its allowance
  };

  // A permit, or AppError RES_004 when `max` waits run already.
  Permit take();
  unsigned max() const noexcept { return max_; }
  unsigned running() const noexcept { return count_->load(std::memory_order_acquire); }

 private:
  const unsigned max_;
  std::shared_ptr<std::atomic<unsigned>> count_;
};

// Waits that may run at once in the process: enough for dozens of tabs each
// blocked on a server; each holds a thread (its stack) while it waits.
inline constexpr unsigned kMaxServerWaits = 64;

class Runtime {
 public:
  // workers = 0 picks the machine's core count (at least 2); blocking_threads = 0,
  // twice that (at least 4) as the most blocking threads that may run.
  explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 0, unsigned waits = kMaxServerWaits);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() noexcept { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  BlockingPool& blocking_pool() noexcept { return blocking_; }
  WaitAllowance& waits() noexcept { return waits_; }

  // Stops the workers and joins them; idempotent. Pending tasks are dropped.
  void shutdown();

  // The process-wide runtime, created on first use.
  static Runtime& global();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  BlockingPool blocking_;
  WaitAllowance waits_;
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

namespace detail {
template <class R>
struct WaitOutcome {
  std::optional<R> value;
  template <class F>
  void run(F& f) { value.emplace(f()); }
  R take() { return std::move(*value); }
};
template <>
struct WaitOutcome<void> {
  template <class F>
  void run(F& f) { f(); }
  void take() {}
};
// The thread of one wait could not be started.
[[noreturn]] void throw_wait_thread_failed(const std::system_error& e);
}  // namespace detail

// Runs a blocking callable whose end a server decides (a blocking command,
// a cursor that waits for new data) on a thread of its own under
// `allowance`, and resumes the calling coroutine on its own executor with
// the result (or the exception). Refused with RES_004 before `f` runs when
// the allowance is spent. Nothing of the blocking pool is held meanwhile.
// The callable must end on its own: its owner bounds it (a deadline) and
// ends it on cancel (closing its connection, raising its stop flag).
template <class F>
auto run_waiting(WaitAllowance& allowance, F f) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto outcome = std::make_shared<detail::WaitOutcome<R>>();
  auto permit = allowance.take();
  auto start = [&outcome, &permit, &f](auto handler) {
    using Handler = decltype(handler);
    // Shared, so that a thread that cannot start leaves the handler here.
    auto held = std::make_shared<std::optional<Handler>>(std::move(handler));
    auto finish = [held](std::exception_ptr error) {
      auto executor = asio::get_associated_executor(**held);
      asio::dispatch(executor, [held, error]() mutable {
        Handler h = std::move(**held);
        held->reset();
        std::move(h)(error);
      });
    };
    try {
      std::thread([outcome, finish, permit = std::move(permit), fn = std::move(f)]() mutable {
        std::exception_ptr error;
        try {
          outcome->run(fn);
        } catch (...) {
          error = std::current_exception();
        }
        permit.release();
        finish(error);
      }).detach();
    } catch (const std::system_error& e) {
      try {
        detail::throw_wait_thread_failed(e);
      } catch (...) {
        finish(std::current_exception());
      }
    }
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(start, asio::use_awaitable);
  co_return outcome->take();
}

// The same under the global runtime's allowance.
template <class F>
auto run_waiting(F f) -> Task<std::invoke_result_t<F&>> {
  co_return co_await run_waiting(Runtime::global().waits(), std::move(f));
}

// Starts a task on the global runtime, on a strand of its own (so that work
// raced inside the task never runs on two threads at once), detached.
template <class Awaitable>
void spawn_detached(Awaitable&& task) {
  asio::co_spawn(asio::make_strand(Runtime::global().executor()), std::forward<Awaitable>(task), asio::detached);
}

}  // namespace korvanest
