/*
 * Grants shared and exclusive access over one mutex-guarded state: a reader count, a writer flag
 * and a FIFO of parked waits. A request that cannot be granted at once is queued by async_acquire.
 * Each release and each cancelled wait then runs grant_waiting, which admits from the front
 * whatever now fits. Guards share ownership of the state and give their hold back through
 * release().
 */
#include "support/async_rwlock.hpp"

#include <vector>

namespace korvanest {

AsyncRwLock::Guard& AsyncRwLock::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
    exclusive_ = other.exclusive_;
  }
  return *this;
}

void AsyncRwLock::Guard::unlock() noexcept {
  // Moving the pointer out first leaves the guard empty, so a second unlock() or the destructor
  // releases nothing.
  if (auto s = std::move(state_)) s->release(exclusive_);
}

AsyncRwLock::AsyncRwLock() : state_(std::make_shared<State>()) {}

std::optional<AsyncRwLock::Guard> AsyncRwLock::State::try_grant_locked(const std::shared_ptr<State>& self,
                                                                        bool exclusive) {
  // Waiters already queued go first.
  if (!queue.empty() || writer) return std::nullopt;
  if (exclusive) {
    if (readers != 0) return std::nullopt;
    writer = true;
  } else {
    ++readers;
  }
  return Guard(self, exclusive);
}

std::optional<AsyncRwLock::Guard> AsyncRwLock::try_lock_shared() {
  std::lock_guard lock(state_->mutex);
  return state_->try_grant_locked(state_, false);
}

std::optional<AsyncRwLock::Guard> AsyncRwLock::try_lock() {
  std::lock_guard lock(state_->mutex);
  return state_->try_grant_locked(state_, true);
}

AsyncRwLock::Status AsyncRwLock::status() const {
  std::lock_guard lock(state_->mutex);
  Status s;
  s.readers = state_->readers;
  s.writer = state_->writer;
  for (auto* w = state_->queue.front(); w; w = w->next) ++s.queued;
  return s;
}

void AsyncRwLock::State::release(bool exclusive) noexcept {
  std::unique_lock lock(mutex);
  if (exclusive) writer = false;
  else --readers;
  grant_waiting(lock);
}

// The removed wait may have been an exclusive one at the front that held back shared ones behind
// it.
void AsyncRwLock::State::on_wait_removed() noexcept {
  std::unique_lock lock(mutex);
  grant_waiting(lock);
}

// Stops at the first wait that does not fit, which keeps the order: with no holders and shared,
// shared, exclusive, shared queued, the first two are granted and the exclusive one waits because
// readers is 2.
void AsyncRwLock::State::grant_waiting(std::unique_lock<std::mutex>& lock) noexcept {
  std::vector<detail::ParkedWait<Guard>*> granted;
  while (auto* front = queue.front()) {
    if (writer) break;
    if (front->kind == 1) {
      if (readers != 0) break;
      writer = true;
      granted.push_back(queue.pop_front());
      break;
    }
    ++readers;
    granted.push_back(queue.pop_front());
  }
  if (granted.empty()) return;
  // Unlocked before guards are handed out, because dropping a guard locks this mutex again in
  // release().
  lock.unlock();
  auto self = shared_from_this();
  for (auto* w : granted) {
    w->complete({}, Guard(self, w->kind == 1));
    delete w;
  }
}

}  // namespace korvanest
