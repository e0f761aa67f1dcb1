#include "support/runtime.hpp"

#include <algorithm>
#include <system_error>

namespace korvanest {

namespace {
unsigned pick_workers(unsigned requested) {
  if (requested) return requested;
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
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    else if (t.joinable()) t.detach();
  }
}

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : guard_(asio::make_work_guard(io_)),
      blocking_(blocking_threads ? blocking_threads : std::max(4u, pick_workers(0) * 2)) {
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
