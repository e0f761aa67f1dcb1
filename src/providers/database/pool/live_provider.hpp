// Work on a connection's live provider that follows the pool manager. The
// manager may put a new provider in the place of the one a command looked
// up and close the old one at any moment (a reconnect, a failed health
// check, a settings change); a command whose step then finds its provider
// closing, or closed under it, takes the provider made in its place instead
// of answering "Not connected to database" for a connection that is
// connected. A lookup that finds no other provider (the user disconnected)
// fails as the old provider did.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "providers/database/pool/connection_pool_manager.hpp"

namespace korvanest::providers::database {

// How many providers one step follows before it gives up: a connection
// replaced again and again fails as its last provider did.
inline constexpr int kLiveProviderTurns = 3;

// A provider and shared access to it. The handle is declared first, so
// that the access (which holds the handle's lock) goes before it.
struct LiveAccess {
  ProviderHandle handle;
  ProviderAccess access;
};

// The provider the lookup gives now in the place of `old`; null when it
// gives none, the same one, or one that is closing too. Never fails.
Task<ProviderHandle> provider_in_place_of(ProviderLookup& lookup, std::string connection_id, ProviderHandle old);

// Shared access to the connection's live provider, for work that must not
// run twice: a provider found closing is looked up again before anything
// runs on it. CONN_008 when none but a closing one is found. `start`, when
// given, is the provider the caller looked up already.
Task<LiveAccess> live_access(ProviderLookup& lookup, std::string connection_id, ProviderHandle start = nullptr);

// Runs `read` on the connection's live provider. When the manager closes
// that provider before or while the read runs and the read fails, it runs
// again on the provider made in its place. Only for work that may run
// twice: a read that hands nothing on before it ends.
template <class T>
Task<T> read_on_live_provider(ProviderLookup& lookup, std::string connection_id,
                              std::function<Task<T>(const ProviderHandle&)> read, ProviderHandle start = nullptr) {
  ProviderHandle handle = std::move(start);
  if (!handle) {
    auto first = lookup.lookup_provider(connection_id);
    handle = co_await std::move(first);
  }
  for (int turn = 1;; ++turn) {
    std::exception_ptr failure;
    try {
      auto work = read(handle);
      co_return co_await std::move(work);
    } catch (...) {
      failure = std::current_exception();
    }
    if (turn == kLiveProviderTurns || !handle->closing()) std::rethrow_exception(failure);
    auto finding = provider_in_place_of(lookup, connection_id, handle);
    ProviderHandle next = co_await std::move(finding);
    if (!next) std::rethrow_exception(failure);
    handle = std::move(next);
  }
}

}  // namespace korvanest::providers::database
