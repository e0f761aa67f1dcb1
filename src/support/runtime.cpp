/*
 * Runs tasks on a fixed set of workers around one io_context, blocking jobs on a pool that grows
 * with demand up to a cap, and counts the waits that servers decide. A pool job raises `busy_`
 * before it is posted and lowers it when it ends; arrived() compares that with the threads
 * started. Shutdown stops and joins the workers first, then the pool.
 */
#include "support/runtime.hpp"

#include <algorithm>
#include <string>
#include <system_error>

#include "support/app_error.hpp"

namespace korvanest {

namespace {
unsigned pick_workers(unsigned requested) {
  if (requested) return requested;
  // hardware_concurrency() may return 0 when the count is unknown; that gives 2 as well.
  return std::max(2u, std::thread::hardware_concurrency());
}
}  // namespace

BlockingPool::BlockingPool(unsigned max_threads)
    : guard_(asio::make_work_guard(io_)), max_(std::max(1u, max_threads)) {}

BlockingPool::~BlockingPool() {
  stop();
  join();
}

void BlockingPool::arrived() {
  const unsigned busy = busy_.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (busy <= started_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(mutex_);
  // Tested again under the lock, since another job may have started a thread after the check
  // above.
  if (stopped_ || threads_.size() >= max_ || busy <= threads_.size()) return;
  try {
    threads_.emplace_back([this] { io_.run(); });
  } catch (const std::system_error&) {
    // No thread to be had now: the job waits for one that is running, and a
    // later job tries again. With none running it could never start.
    if (threads_.empty()) throw;
    return;
  }
  started_.store(static_cast<unsigned>(threads_.size()), std::memory_order_release);
}

void BlockingPool::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  guard_.reset();
  io_.stop();
}

void BlockingPool::join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // Moved out under the lock but joined outside it: a job still running may call arrived(),
    // which takes the same mutex.
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    // A thread cannot join itself, so a pool thread that gets here is detached.
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    else if (t.joinable()) t.detach();
  }
}

WaitAllowance::WaitAllowance(unsigned max)
    : max_(std::max(1u, max)), count_(std::make_shared<std::atomic<unsigned>>(0)) {}

WaitAllowance::Permit WaitAllowance::take() {
  unsigned now = count_->load(std::memory_order_acquire);
  do {
    // A failed exchange reloads `now`, so the limit is tested afresh in each round.
    if (now >= max_) {
      throw AppError(ErrorCode::RES_004,
                     std::to_string(max_) + " commands are waiting on their servers already (blocking commands, "
                                            "cursors waiting for data), the most that may wait at once; cancel one "
                                            "or let one end, then run this again");
    }
  } while (!count_->compare_exchange_weak(now, now + 1, std::memory_order_acq_rel));
  return Permit(count_);
}

WaitAllowance::Permit& WaitAllowance::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    count_ = std::move(other.count_);
  }
  return *this;
}

void WaitAllowance::Permit::release() noexcept {
  if (count_) count_->fetch_sub(1, std::memory_order_acq_rel);
  // With the pointer gone a second release does nothing, so the destructor after an explicit
  // release does not count down twice.
  count_.reset();
}

namespace detail {
void throw_wait_thread_failed(const std::system_error& e) {
  throw AppError(ErrorCode::RES_004, std::string("No thread could be started for this wait: ") + e.what());
}
}  // namespace detail

Runtime::Runtime(unsigned workers, unsigned blocking_threads, unsigned waits)
    : guard_(asio::make_work_guard(io_)),
      blocking_(blocking_threads ? blocking_threads : std::max(4u, pick_workers(0) * 2)),
      waits_(waits) {
  const unsigned n = pick_workers(workers);
  workers_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    workers_.emplace_back([this] { io_.run(); });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  guard_.reset();
  io_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  blocking_.stop();
  blocking_.join();
}

Runtime& Runtime::global() {
  // Leaked on purpose: detached tasks may still run while static destructors
  // run at exit, and they must never find a destroyed runtime.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

}  // namespace korvanest
