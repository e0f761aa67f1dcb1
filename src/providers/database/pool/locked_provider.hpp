// A live provider behind its asynchronous reader-writer lock: what the pool
// hands out (ProviderHandle = shared ownership of one of these).
//
// Shared access for every provider operation, so that a ping, a cancel_query
// or a listing is never held up by a long read on the same provider.
// Exclusive access only for connect, disconnect and switch_database, which
// change what the other operations run on.
//
// Closing: close() fires closing_signal() first, so that long operations that
// watch it give up their shared access, then waits a bounded time for
// exclusive access and disconnects. Access requested after close() began
// fails with CONN_008.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "domain/ports/database_provider.hpp"
#include "support/async_event.hpp"
#include "support/async_rwlock.hpp"
#include "support/runtime.hpp"

namespace korvanest::providers::database {

using domain::ports::DatabaseProvider;

class ProviderAccess {
 public:
  ProviderAccess() = default;
  ProviderAccess(AsyncRwLock::Guard guard, std::shared_ptr<const DatabaseProvider> provider)
      : guard_(std::move(guard)), provider_(std::move(provider)) {}

  const DatabaseProvider* operator->() const noexcept { return provider_.get(); }
  const DatabaseProvider& operator*() const noexcept { return *provider_; }
  const std::shared_ptr<const DatabaseProvider>& provider() const noexcept { return provider_; }
  bool exclusive() const noexcept { return guard_.exclusive(); }
  // Gives the lock back early; the provider reference stays.
  void release() noexcept { guard_.unlock(); }

 private:
  AsyncRwLock::Guard guard_;
  std::shared_ptr<const DatabaseProvider> provider_;
};

class LockedProvider {
 public:
  explicit LockedProvider(std::shared_ptr<DatabaseProvider> provider);
  LockedProvider(const LockedProvider&) = delete;
  LockedProvider& operator=(const LockedProvider&) = delete;

  // For every operation except connect, disconnect and switch_database.
  Task<ProviderAccess> shared();
  // For connect, disconnect and switch_database.
  Task<ProviderAccess> exclusive();
  std::optional<ProviderAccess> try_shared();

  // Immediate operations (classification, dialect, flags, names, builders,
  // config) are pure and need no lock.
  const DatabaseProvider& immediate() const noexcept { return *provider_; }
  const std::shared_ptr<DatabaseProvider>& provider() const noexcept { return provider_; }

  // Fired when the provider is being closed; long operations race against it.
  const CancellationSignal& closing_signal() const noexcept { return closing_; }
  bool closing() const noexcept { return closing_.fired(); }

  // Closes the provider once: fires closing_signal(), waits up to `grace` for
  // exclusive access (the operations still running after that are abandoned
  // to the engine, whose disconnect must be safe against them), then awaits
  // disconnect. Rethrows the disconnect's error; later calls do nothing.
  Task<void> close(std::chrono::milliseconds grace);

  // Set while a heartbeat ping is running (one ping at a time per provider).
  std::atomic<bool>& ping_in_flight() noexcept { return ping_in_flight_; }

  const AsyncRwLock& lock() const noexcept { return lock_; }

 private:
  std::shared_ptr<DatabaseProvider> provider_;
  AsyncRwLock lock_;
  CancellationSignal closing_;
  std::atomic<bool> close_started_{false};
  std::atomic<bool> ping_in_flight_{false};
};

using ProviderHandle = std::shared_ptr<LockedProvider>;

inline ProviderHandle make_provider_handle(std::shared_ptr<DatabaseProvider> provider) {
  return std::make_shared<LockedProvider>(std::move(provider));
}

}  // namespace korvanest::providers::database
