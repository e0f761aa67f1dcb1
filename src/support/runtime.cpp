#include "support/runtime.hpp"

#include <algorithm>

namespace korvanest {

namespace {
unsigned pick_workers(unsigned requested) {
  if (requested) return requested;
  return std::max(2u, std::thread::hardware_concurrency());
}
}  // namespace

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
