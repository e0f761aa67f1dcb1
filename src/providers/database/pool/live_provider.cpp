#include "providers/database/pool/live_provider.hpp"

#include "support/app_error.hpp"

namespace korvanest::providers::database {

Task<ProviderHandle> provider_in_place_of(ProviderLookup& lookup, std::string connection_id, ProviderHandle old) {
  ProviderHandle next;
  try {
    auto finding = lookup.lookup_provider(std::move(connection_id));
    next = co_await std::move(finding);
  } catch (const std::exception&) {
    co_return nullptr;
  }
  if (!next || next == old || next->closing()) co_return nullptr;
  co_return next;
}

Task<LiveAccess> live_access(ProviderLookup& lookup, std::string connection_id, ProviderHandle start) {
  ProviderHandle handle = std::move(start);
  if (!handle) {
    auto first = lookup.lookup_provider(connection_id);
    handle = co_await std::move(first);
  }
  for (int turn = 1;; ++turn) {
    std::optional<ProviderAccess> access;
    if (!handle->closing()) {
      try {
        access = co_await handle->shared();
      } catch (const AppError&) {
        // Refused because a close began meanwhile; anything else is the caller's.
        if (!handle->closing()) throw;
      }
    }
    // A close that began while the access was awaited disconnects the
    // provider once its grace is over: not worth starting on.
    if (access && !handle->closing()) co_return LiveAccess{std::move(handle), std::move(*access)};
    access.reset();
    if (turn == kLiveProviderTurns) throw AppError::from_code(ErrorCode::CONN_008);
    auto finding = provider_in_place_of(lookup, connection_id, handle);
    ProviderHandle next = co_await std::move(finding);
    if (!next) throw AppError::from_code(ErrorCode::CONN_008);
    handle = std::move(next);
  }
}

}  // namespace korvanest::providers::database
