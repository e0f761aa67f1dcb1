// Every long-running database operation, known by the query id the front end
// chose, so that it can be listed and cancelled. Operations register before
// they start and unregister when they end; they watch the signal they were
// given and stop when it fires.
//
// Cancelling marks the entry, fires its signal, and only then asks the
// provider to stop the statement on the server, so no provider lock is
// awaited while a signal that would free it is still unfired. The entries
// lock is never held while a provider is awaited.
//
// The clean-up cancels interactive operations older than the age limit.
// Exports, imports and backups are never cancelled by age: they may rightly
// run for hours, and killing them half way loses the user's work.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "domain/execute_options.hpp"
#include "support/async_event.hpp"
#include "support/async_rwlock.hpp"
#include "support/clock.hpp"
#include "support/runtime.hpp"
#include "support/time.hpp"

namespace korvanest::providers::database {

class ConnectionPoolManager;
using domain::SharedText;

enum class TrackedKind : std::uint8_t { Interactive, Export, Import, Backup };

struct TrackedQuery {
  std::string statement;  // or a marker text ("-- LIST TABLES")
  SharedText query_id;
  SharedText connection_id;
  SharedText session_id;  // null: none
  std::string target;     // the server, without credentials or options
  TrackedKind kind = TrackedKind::Interactive;
  SystemTime registered_at{};
  bool cancelled = false;
  CancellationSignal signal;
};

class QueryTracker {
 public:
  explicit QueryTracker(std::shared_ptr<const Clock> clock = nullptr);

  // Set once; later calls keep the first value. Without it the tracker
  // neither describes targets nor cancels on the server.
  void set_pool_manager(std::shared_ptr<ConnectionPoolManager> pool);

  // Stores a new entry (replacing one with the same id, whose signal is
  // dropped unfired) and returns a copy of its signal.
  Task<CancellationSignal> register_tracked_query(std::string statement, SharedText query_id,
                                                  SharedText connection_id, SharedText session_id = nullptr,
                                                  TrackedKind kind = TrackedKind::Interactive);
  // Removes the entry; its signal is not fired. Unknown ids do nothing.
  Task<void> unregister_tracked_query(std::string query_id);
  Task<std::vector<std::string>> list_tracked_queries();
  // A copy of the entry, or none.
  Task<std::optional<TrackedQuery>> find_tracked_query(std::string query_id);

  // The user's cancel: marks and fires the entry, then asks its provider for
  // cancel_query. False when no entry has the id. A failed server-side cancel
  // is ignored (the signal has fired either way).
  Task<bool> cancel_tracked_query(std::string query_id);
  // Marks and fires every entry of the session; returns their query ids,
  // then asks the providers to cancel.
  Task<std::vector<std::string>> cancel_session_queries(std::string session_id);

  // One clean-up tick: cancels the interactive entries registered strictly
  // before now - max_age that are not cancelled yet; returns their ids.
  Task<std::vector<std::string>> cleanup_tick(std::chrono::seconds max_age);
  // Ticks every `period`, the first at once, for the rest of the run.
  Task<void> run_cleanup_task(std::chrono::milliseconds period, std::chrono::seconds max_age);

 private:
  struct Collected {
    std::string query_id;
    std::string connection_id;
  };
  // Marks and fires under the write lock; returns what was newly cancelled.
  Task<std::vector<Collected>> mark_cancelled(std::vector<Collected> candidates);
  Task<void> cancel_on_servers(std::vector<Collected> cancelled);
  std::shared_ptr<ConnectionPoolManager> pool() const;

  std::shared_ptr<const Clock> clock_;
  AsyncRwLock lock_;
  std::unordered_map<std::string, TrackedQuery> entries_;  // guarded by lock_
  mutable std::mutex pool_mutex_;
  std::shared_ptr<ConnectionPoolManager> pool_;
};

// The server a connection string points at, without user, password or
// query options ("db.example.com:5432/app").
std::string describe_connection_target(std::string_view target);

}  // namespace korvanest::providers::database
