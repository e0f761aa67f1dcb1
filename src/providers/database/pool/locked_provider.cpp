#include "providers/database/pool/locked_provider.hpp"

#include "support/app_error.hpp"
#include "support/deadline.hpp"

namespace korvanest::providers::database {

LockedProvider::LockedProvider(std::shared_ptr<DatabaseProvider> provider) : provider_(std::move(provider)) {}

Task<ProviderAccess> LockedProvider::shared() {
  if (closing()) throw AppError::from_code(ErrorCode::CONN_008);
  auto guard = co_await lock_.lock_shared();
  co_return ProviderAccess(std::move(guard), provider_);
}

Task<ProviderAccess> LockedProvider::exclusive() {
  auto guard = co_await lock_.lock();
  co_return ProviderAccess(std::move(guard), provider_);
}

std::optional<ProviderAccess> LockedProvider::try_shared() {
  if (closing()) return std::nullopt;
  auto guard = lock_.try_lock_shared();
  if (!guard) return std::nullopt;
  return ProviderAccess(std::move(*guard), provider_);
}

Task<void> LockedProvider::close(std::chrono::milliseconds grace) {
  if (close_started_.exchange(true)) co_return;
  closing_.fire();
  // The guard, when it comes, is kept until the disconnect has finished.
  // The operation is named, not a temporary inside the co_await (GCC 12).
  auto acquire = lock_.lock();
  auto bounded = with_deadline<AsyncRwLock::Guard>(grace, std::move(acquire));
  auto guard = co_await std::move(bounded);
  co_await provider_->disconnect();
}

}  // namespace korvanest::providers::database
