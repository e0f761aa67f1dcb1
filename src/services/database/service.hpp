// The database service: the one path every statement takes (read-only rule,
// automatic row limit, typed parameters, the provider operation by statement
// kind, result completion, recording, liveness), and the small operations
// around it that other features reuse.
//
// It holds shared references to the local store, the pool manager, the
// column registry and the query tracker, and the once-set event emitter; it
// keeps no state of its own between calls. Provider errors pass through
// unchanged except for the liveness rule. Nothing is retried.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "domain/execution_log_batch.hpp"
#include "domain/execute_options.hpp"
#include "domain/ports/database_provider.hpp"
#include "domain/query_result.hpp"
#include "providers/database/pool/connection_pool_manager.hpp"
#include "providers/database/query_tracker/query_tracker.hpp"
#include "repositories/store/storage.hpp"
#include "services/database/column_registry.hpp"
#include "services/database/execution_history.hpp"
#include "support/async_event.hpp"
#include "support/runtime.hpp"

namespace korvanest::services::database {

using domain::ExecuteOptions;
using domain::QueryResult;
using domain::ports::DatabaseProvider;
using providers::database::ProviderAccess;
using providers::database::ProviderHandle;

// Where a statement runs: the pool's provider (shared access taken per call),
// or a private provider over the same pool that holds an open transaction of
// its own and is used by one task only.
struct ExecutionTarget {
  ProviderHandle handle;
  std::shared_ptr<const DatabaseProvider> pinned;

  const DatabaseProvider& immediate() const { return pinned ? *pinned : handle->immediate(); }
  Task<ProviderAccess> access() const;
};

class DatabaseService : public std::enable_shared_from_this<DatabaseService> {
 public:
  struct Parts {
    std::shared_ptr<repositories::store::Storage> store;
    std::shared_ptr<providers::database::ConnectionPoolManager> pool;
    std::shared_ptr<ColumnRegistry> registry;
    std::shared_ptr<providers::database::QueryTracker> tracker;
  };
  explicit DatabaseService(Parts parts);

  // Set once by setup; later calls keep the first emitter.
  void set_event_emitter(std::shared_ptr<domain::EventEmitter> emitter) { emitter_.set(std::move(emitter)); }
  // The emitter set by setup; null before.
  std::shared_ptr<domain::EventEmitter> event_emitter() const { return emitter_.get(); }

  const repositories::store::Storage& store() const { return *parts_.store; }
  providers::database::ConnectionPoolManager& pool() const { return *parts_.pool; }
  const std::shared_ptr<providers::database::ConnectionPoolManager>& pool_ptr() const { return parts_.pool; }
  ColumnRegistry& registry() const { return *parts_.registry; }
  providers::database::QueryTracker& tracker() const { return *parts_.tracker; }

  // Statements a user or a session submits: refuses, with TX_001, a
  // user-authored statement of a session on a connection whose open
  // transaction belongs to another session; then execute_query_traced.
  Task<QueryResult> execute_user_query(std::string connection_id, std::string sql, ExecuteOptions options,
                                       std::optional<CancellationSignal> cancelled = std::nullopt);
  // The entry of every internal caller.
  Task<QueryResult> execute_query_traced(std::string connection_id, std::string sql, ExecuteOptions options,
                                         std::optional<CancellationSignal> cancelled = std::nullopt);
  // One of the program's own fixed catalogue questions (the read rule's),
  // outside any transaction: execute_catalogue_read with `params` bound, at
  // most `row_cap` rows, logged as every statement is, and a failure of the
  // provider probed as execute_on's are. Not read for limits or classified:
  // the text is the program's.
  Task<QueryResult> ask_catalogue(std::string connection_id, std::string sql, std::vector<domain::DbValue> params,
                                  std::uint64_t row_cap, std::chrono::milliseconds time_limit);
  // The same path on a given target (a private transaction's provider).
  // `cancelled`, when it has fired before the provider call, stops the
  // statement from being sent at all (QUERY_002).
  // `script`, for a statement of a script: the connection's facts read once
  // for the whole script, and the batch its log event joins (a history row
  // is never deferred).
  Task<QueryResult> execute_on(ExecutionTarget target, std::string connection_id, std::string sql,
                               ExecuteOptions options, std::optional<CancellationSignal> cancelled = std::nullopt,
                               std::shared_ptr<const domain::ScriptStatementContext> script = nullptr);

  // A script's writes queued on an open transaction without a round trip
  // each, where the engine can (run_queued_writes).
  struct QueuedWrites {
    // False: the target queues nothing (no transaction open there);
    // nothing ran and the first statement is handed back in `held`.
    bool queued = false;
    // Taken from the feed but not queued (not a write, or one the engine
    // cannot queue): it runs next, on its own.
    std::optional<std::string> held;
    // The statement that failed, as execute_on reports it; nothing after it
    // ran. Its log event has been added.
    std::optional<AppError> failure;
  };
  using WriteFeed = std::function<std::optional<std::string>()>;
  using WriteAnswered = std::function<void(std::uint64_t rows_affected)>;
  // Whether the statement may start run_queued_writes: a write of a script
  // whose connection facts are known and allow it, on a transaction's
  // private provider of an engine that queues it.
  bool can_queue_write(const ExecutionTarget& target, const ExecuteOptions& options,
                       const domain::ScriptStatementContext* script, std::string_view statement) const;
  // Runs `first` and then what `next` gives, as long as it gives writes the
  // engine queues, in the target's transaction under the options' query id:
  // the same checks, log events (into the script's batch, each its own, in
  // order, the failure last) and results as execute_on one by one, but
  // without waiting for each answer before sending the next. `answered` is
  // called after each statement that succeeded, in order; neither callback
  // may throw. `next` is not asked again after a failure.
  Task<QueuedWrites> run_queued_writes(ExecutionTarget target, std::string connection_id, std::string first,
                                       WriteFeed next, ExecuteOptions options,
                                       std::shared_ptr<const domain::ScriptStatementContext> script,
                                       WriteAnswered answered);

  // The error to report for a provider failure on the connection: CONN_011
  // marks the runtime record; any other provider error is checked with a
  // TCP probe, and an unreachable server turns it into CONN_011 (marked).
  Task<AppError> probe_liveness_on_error(std::string connection_id, AppError error);

  // Records a finished statement (history row when asked for, then the
  // "execution-log" event). Never fails.
  // The passwords the live connection's stored entry carries (its
  // connection string, its client key), masked wherever a history row
  // would hold them.
  std::vector<std::string> connection_secrets(const std::string& connection_id) const;
  Task<void> record_execution(std::string connection_id, std::string statement, std::chrono::nanoseconds elapsed,
                              ExecutionOutcome outcome, bool save_to_history, std::optional<std::string> tab_id);
  // Sends one "execution-log" event for a non-statement operation.
  void emit_operation(domain::ExecutionLogEvent event, std::optional<std::string> error_text) const;

  Task<std::string> get_provider_type_name(std::string connection_id);

  // The engine's row estimate of a table (none when it has none), read on a
  // private provider unless a transaction is open; announced as
  // "-- ESTIMATED COUNT: <table>" and never written to the history.
  Task<std::optional<std::int64_t>> estimate_table_row_count(std::string connection_id, std::string table,
                                                             std::optional<std::string> schema,
                                                             std::optional<std::string> tab_id);

  // Makes sure the registry holds the connection's column-type resolver.
  Task<void> column_registry_for_connection(std::string connection_id);
  // Applies the registry to the result's columns by name; never fails.
  Task<void> enrich_result_columns(QueryResult& result, std::string connection_id,
                                   std::optional<domain::TableContext> table);
  // The table's primary-key column names; none when they cannot be read.
  Task<std::optional<std::set<std::string>>> load_primary_key_names(ExecutionTarget target,
                                                                    domain::TableContext table);

  // Whether the connection's live provider (if any) has an open transaction.
  Task<bool> connection_in_transaction(std::string connection_id);

  // A user setting; none when missing or unreadable. Blocking.
  std::optional<std::string> read_setting(std::string_view key) const;

  // A read as execute_query_traced would send it under the automatic row
  // limit: `text` is the statement with the limit written into it (or as
  // it is when no limit applies), none when a limit applies that only the
  // provider's own paging or a cut of the answer can apply.
  struct LimitedStatement {
    std::optional<std::string> text;
    std::optional<std::uint64_t> limit;  // the limit written into `text`
  };
  Task<LimitedStatement> limited_statement(const DatabaseProvider& immediate, const ExecuteOptions& options,
                                           std::string statement);

 private:
  Parts parts_;
  EmitterCell emitter_;
  HistoryWriteNotice history_notice_;
};

}  // namespace korvanest::services::database
