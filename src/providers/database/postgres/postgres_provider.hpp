// The provider for PostgreSQL and CockroachDB servers.
//
// One value serves one live connection: it owns its configuration, a pool of
// server connections (shared with forks), the URL it connected with, a slot
// for the dedicated connection of an open transaction (never shared) and the
// map of running tracked statements (shared with forks) through which
// cancel_query reaches them.
//
// Every statement takes the transaction slot's lock first: while a
// transaction is open it runs on that connection (holding the lock until it
// has finished), otherwise on a pooled connection. connect_with_config,
// disconnect and switch_database replace pool and URL and run under the
// caller's exclusive access; everything else may run concurrently.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "domain/database_type.hpp"
#include "domain/ports/copy_stream.hpp"
#include "domain/ports/database_provider.hpp"
#include "domain/ports/schema_qualified_admin.hpp"
#include "domain/ports/statement_pipeline.hpp"
#include "domain/ports/text_stream.hpp"
#include "providers/database/postgres/param_binding.hpp"
#include "providers/database/postgres/pg_pool.hpp"
#include "sql/auto_limit_wrap.hpp"
#include "providers/database/postgres/pg_types.hpp"
#include "providers/database/postgres/value_conversion.hpp"
#include "support/async_rwlock.hpp"
#include "support/concurrent_map.hpp"

namespace korvanest::providers::database::postgres {

namespace ports = domain::ports;
using domain::ColumnInfo;
using domain::DbValue;
using domain::ProviderConfig;
using domain::QueryResult;
using domain::WriteResult;

// What the provider learned about one database's catalogue: user types, and
// the primary-key columns of tables (kept briefly, dropped on any write made
// through the provider, since DDL may change them).
class CatalogCache {
 public:
  PgTypeCache& types() noexcept { return types_; }
  // Keys known for these tables (fresh entries only); `missing` receives
  // the tables to look up.
  PrimaryKeyMap keys_for(const std::vector<Oid32>& tables, std::vector<Oid32>& missing) const;
  void store_keys(const std::vector<Oid32>& looked_up, const PrimaryKeyMap& found);
  void forget_keys();

 private:
  struct Entry {
    std::vector<int> attnums;
    SteadyTime at;
  };
  PgTypeCache types_;
  mutable std::mutex mutex_;
  std::unordered_map<Oid32, Entry> keys_;
};

// The pool and what belongs to its database.
struct PoolContext {
  std::shared_ptr<PgPool> pool;
  std::shared_ptr<CatalogCache> catalog;
  // The program's own catalogue questions (execute_catalogue_read), on
  // connections opened when first asked, where nothing else runs: never
  // reset, they keep the questions prepared.
  std::shared_ptr<PgPool> questions;
  Task<void> close() const;
};

// Whether a tracked statement still runs and whether a cancel went out for
// it: a cancel is sent only while the statement runs, and a pooled
// connection a cancel was sent to is closed, never lent again, since the
// server may act on the request after the statement ended and would then
// stop the next statement on that session.
struct CancelGate {
  std::mutex mutex;
  bool finished = false;        // guarded by mutex
  bool cancel_started = false;  // guarded by mutex
};

// A statement registered for cancellation under its query id. A cancel
// takes it off the map, except a repeatable one (a run of queued
// statements), which every cancel reaches until it has ended: a cancel
// that came while the server was between two of them is lost, and the
// caller's next one must still stop whichever runs by then.
struct TrackedStatement {
  std::int32_t backend_pid = 0;
  std::shared_ptr<PgCancelToken> cancel;
  std::shared_ptr<CancelGate> gate;
  bool repeatable = false;
};
using TrackedStatements = ConcurrentMap<std::string, TrackedStatement>;

struct TransactionSlot {
  AsyncMutex lock;
  std::unique_ptr<PgConnection> conn;  // guarded by lock
  std::shared_ptr<CatalogCache> catalog;
  // The connection is the provider's for good (pin_session): a transaction
  // on it is the server's, and ending one keeps the connection.
  bool pinned = false;  // guarded by lock

  // The lock, granted on the caller's thread when it is free: a parked wait
  // completes by a post, which wakes another worker and moves the caller
  // there, one such trip per statement of a script. Waiters already queued
  // still go first.
  Task<AsyncMutex::Guard> acquire() {
    if (auto granted = lock.try_lock()) co_return std::move(*granted);
    co_return co_await lock.lock();
  }
};

class PostgresProvider final : public ports::DatabaseProvider,
                               public ports::SchemaQualifiedAdmin,
                               public ports::TextStreamPort,
                               public ports::StatementPipelinePort,
                               public ports::CopyStreamPort {
 public:
  PostgresProvider(ProviderConfig config, bool is_cockroach);
  ~PostgresProvider() override;

  // ConnectionPort
  Task<void> connect(std::string connection_string) const override;
  Task<void> connect_with_config(std::string connection_string, ProviderConfig config) const override;
  Task<void> disconnect() const override;
  Task<bool> is_connected() const override;
  Task<void> test_connection() const override;
  Task<bool> ping() const override;
  const ProviderConfig& config() const override;
  void set_read_only(bool read_only) const override;
  // The sslmode of the pool (libpq's "prefer" when none was given) and what
  // a pooled connection negotiated under it.
  Task<std::optional<ports::TlsState>> tls_state() const override;

  // QueryPort
  ports::StatementClassification classify_statement(std::string_view sql) const override;
  ports::ParserDialect sql_dialect() const override { return ports::ParserDialect::Postgresql; }
  bool has_limit_clause(std::string_view sql) const override;
  Task<QueryResult> execute_read(std::string sql, std::vector<DbValue> params) const override;
  Task<ports::StreamSummary> execute_read_streaming(std::string sql, std::vector<DbValue> params,
                                                    std::size_t rows_per_batch, ports::BatchConsumer consumer,
                                                    std::optional<std::string> query_id) const override;
  Task<std::optional<ports::StreamSummary>> execute_read_streaming_text(std::string sql, std::size_t rows_per_batch,
                                                                        ports::TextPageConsumer consumer,
                                                                        std::optional<std::string> query_id) const override;
  Task<std::optional<ports::StreamSummary>> execute_read_streaming_text_bound(
      std::string sql, std::vector<DbValue> params, std::size_t rows_per_batch, ports::TextPageConsumer consumer,
      std::optional<std::string> query_id) const override;
  Task<std::optional<ports::StreamSummary>> execute_read_streaming_grid_text(
      std::string sql, std::size_t rows_per_batch, ports::TextPageConsumer consumer,
      std::optional<std::string> query_id) const override;
  Task<WriteResult> execute_write(std::string sql, std::vector<DbValue> params) const override;
  Task<domain::ExplainResult> explain(std::string sql) const override;
  Task<domain::ExplainResult> explain_analyze(std::string sql) const override;
  Task<QueryResult> execute_read_with_params(std::string sql, std::vector<DbValue> params,
                                             ports::ParamDescriptors descriptors) const override;
  Task<WriteResult> execute_write_with_params(std::string sql, std::vector<DbValue> params,
                                              ports::ParamDescriptors descriptors) const override;
  Task<QueryResult> execute_read_with_pagination(std::string sql, std::vector<DbValue> params, std::uint64_t limit,
                                                 std::uint64_t offset) const override;
  Task<std::optional<QueryResult>> execute_read_page(std::optional<std::string> query_id, std::string sql,
                                                     std::vector<DbValue> params, ports::ParamDescriptors descriptors,
                                                     std::uint64_t limit, std::uint64_t offset) const override;
  Task<std::optional<ports::StreamSummary>> execute_read_page_streaming(
      std::string sql, std::vector<DbValue> params, std::uint64_t limit, std::uint64_t offset,
      std::size_t rows_per_batch, ports::BatchConsumer consumer, std::optional<std::string> query_id) const override;
  ports::AutoLimitDecision classify_for_auto_limit(std::string_view sql) const override;
  Task<std::optional<std::uint64_t>> estimate_result_count(std::string sql) const override;
  Task<QueryResult> execute_read_tracked(std::string query_id, std::string sql,
                                         std::vector<DbValue> params) const override;
  Task<WriteResult> execute_write_tracked(std::string query_id, std::string sql,
                                          std::vector<DbValue> params) const override;
  Task<QueryResult> execute_read_tracked_with_params(std::string query_id, std::string sql,
                                                     std::vector<DbValue> params,
                                                     ports::ParamDescriptors descriptors) const override;
  Task<WriteResult> execute_write_tracked_with_params(std::string query_id, std::string sql,
                                                      std::vector<DbValue> params,
                                                      ports::ParamDescriptors descriptors) const override;
  Task<QueryResult> execute_read_tapped(std::optional<std::string> query_id, std::string sql,
                                        std::vector<DbValue> params, ports::ParamDescriptors descriptors,
                                        std::shared_ptr<domain::RowTap> tap) const override;
  Task<void> cancel_query(std::string query_id) const override;
  Task<std::optional<WriteResult>> copy_rows_in(std::string query_id, std::string statement,
                                                std::string data) const override;
  Task<std::optional<WriteResult>> copy_rows_in_stream(std::string query_id, std::string statement,
                                                       ports::CopySource source) const override;
  Task<std::string> export_rows(std::string database, std::string table, std::vector<domain::FilterCondition> filters,
                                std::optional<std::vector<std::string>> columns,
                                std::optional<ports::ColumnTypeMap> column_types) const override;
  Task<BoundExport> export_rows_bound(std::string database, std::string table,
                                      std::vector<domain::FilterCondition> filters,
                                      std::optional<std::vector<std::string>> columns,
                                      std::optional<ports::ColumnTypeMap> column_types) const override;
  Task<std::vector<std::string>> truncate_table(std::string database, std::string table,
                                                domain::TruncateOptions options) const override;
  Task<ports::BuiltStatement> import_rows(std::string database, std::string table, std::vector<ports::ImportRow> rows,
                                          std::optional<ports::ColumnTypeMap> column_types) const override;
  Task<std::vector<std::string>> drop_object(std::string database, std::string name, ports::DropObjectKind kind,
                                             std::optional<std::string> signature) const override;
  std::string build_rename_table_sql(std::string_view database, std::string_view old_name,
                                     std::string_view new_name) const override;
  Task<std::vector<std::string>> drop_object_in_schema(std::string database, std::string schema, std::string name,
                                                       ports::DropObjectKind kind,
                                                       std::optional<std::string> signature) const override;
  Task<std::vector<std::string>> truncate_table_in_schema(std::string database, std::string schema, std::string table,
                                                          domain::TruncateOptions options) const override;
  std::string build_rename_table_in_schema_sql(std::string_view database, std::string_view schema,
                                               std::string_view old_name, std::string_view new_name) const override;
  Task<ports::QualifiedObjectName> resolve_object_name(std::string database, std::string text) const override;
  ports::BuiltStatement build_update_cell_sql(std::string_view table, const domain::json& row_id,
                                              std::string_view column, const domain::json& value) const override;

  // SchemaPort
  Task<std::vector<std::string>> fetch_databases() const override;
  Task<domain::DatabaseInfo> get_database_info(std::string database) const override;
  Task<std::vector<domain::SchemaObjectEntry>> fetch_tables(std::optional<std::string> database,
                                                            bool include_system) const override;
  Task<std::vector<domain::SchemaObjectEntry>> list_tables_tracked(std::optional<std::string> database,
                                                                   std::string query_id,
                                                                   bool include_system) const override;
  Task<domain::TableInfo> get_table_size(std::optional<std::string> database, std::string table) const override;
  Task<std::optional<std::int64_t>> get_estimated_count(std::optional<std::string> database,
                                                        std::string table) const override;
  Task<void> create_database(std::string name,
                             std::optional<std::map<std::string, std::string>> options) const override;
  Task<void> drop_database(std::string name) const override;
  Task<void> rename_database(std::string old_name, std::string new_name) const override;
  Task<void> switch_database(std::string database) const override;
  Task<std::string> current_database() const override;
  Task<domain::DatabaseSchema> list_schema_objects(std::string database) const override;
  Task<std::vector<domain::SchemaTable>> list_tables_with_columns(std::string database) const override;
  Task<std::vector<ColumnInfo>> get_columns(std::string database, std::string table) const override;
  Task<domain::TableStructure> get_table_structure(std::string database, std::string table) const override;
  Task<std::string> get_table_ddl(std::string database, std::string table) const override;
  Task<domain::ports::TableDdlParts> get_table_ddl_parts(std::string database, std::string schema,
                                                         std::string name) const override;
  Task<std::string> get_routine_ddl(std::string database, std::string name, std::string routine_type,
                                    std::optional<std::string> signature) const override;
  Task<std::optional<domain::TableProperties>> get_table_properties(std::string database,
                                                                    std::string table) const override;
  domain::DatabaseInfoQueries database_info_queries() const override;
  std::optional<std::string> introspection_query(std::string_view database, std::string_view table) const override;
  std::vector<ColumnInfo> detect_auto_increment(const QueryResult& result) const override;

  Task<QueryResult> execute_read_isolated(std::string sql, std::vector<DbValue> params,
                                          std::chrono::milliseconds time_limit) const override;
  Task<QueryResult> execute_catalogue_read(std::string sql, std::vector<DbValue> params,
                                           std::chrono::milliseconds time_limit) const override;
  Task<domain::ExplainResult> explain_isolated(std::string sql, std::chrono::milliseconds time_limit) const override;

  // StatementPipelinePort
  bool can_pipeline(std::string_view statement) const override;
  Task<bool> execute_writes_pipelined(std::string query_id, ports::PipelineFeed feed,
                                      ports::PipelineSink sink) const override;

  // TransactionPort
  Task<void> begin_transaction() const override;
  Task<void> begin_transaction_with(std::string opening) const override;
  Task<void> commit_transaction() const override;
  Task<void> rollback_transaction() const override;
  Task<bool> transaction_state() const override;
  Task<domain::ports::TransactionTurn> transaction_turn() const override;
  Task<bool> pin_session() const override;

  // Own operations
  std::string_view provider_name() const override { return is_cockroach_ ? "CockroachDB" : "PostgreSQL"; }
  bool supports_schemas() const override { return true; }
  bool supports_transactions() const override { return true; }
  bool supports_transactional_ddl() const override { return true; }
  bool is_sql() const override { return true; }
  bool supports_streaming() const override { return true; }
  bool is_file_database() const override { return false; }
  bool supports_pinned_script_session() const override { return !is_cockroach_; }
  bool is_key_value_store() const override { return false; }
  bool is_postgres_family() const override { return true; }
  std::shared_ptr<ports::DatabaseProvider> fork_with_shared_pool() const override;
  std::shared_ptr<ports::ColumnTypeResolver> column_type_resolver() const override;

  bool is_cockroach() const noexcept { return is_cockroach_; }
  // For tests and diagnostics: the pool's counters (none when not connected)
  // and the number of statements registered for cancellation.
  std::optional<PgPool::Stats> pool_stats() const;
  std::size_t tracked_count() const { return tracked_->size(); }

 private:
  // The pool, or CONN_008 "Not connected to database".
  PoolContext pool_or_not_connected() const;
  // The text road: COPY, or with bound values a cursor. `grid`: cells as
  // the grid's JSON rows write them (append_grid_cell) and the columns'
  // primary keys read, else as the CSV export takes them (append_export_cell).
  Task<std::optional<ports::StreamSummary>> stream_text(std::string sql, const PgParams* params, bool grid,
                                                        std::size_t rows_per_batch, ports::TextPageConsumer consumer,
                                                        std::optional<std::string> query_id) const;
  // The same on the transaction's connection (the slot's
  // lock held by the caller): COPY, or with bound values a cursor.
  Task<std::optional<ports::StreamSummary>> stream_text_on_session(TransactionSlot& slot, const std::string& sql,
                                                                   const PgParams* params, bool grid,
                                                                   std::size_t rows_per_batch,
                                                                   const ports::TextPageConsumer& consumer,
                                                                   const std::optional<std::string>& query_id) const;
  std::optional<PoolContext> current_pool() const;
  Task<PoolContext> pg_connect(const std::string& url) const;

  // Statement steps shared by the query operations.
  enum class Mapping { Lost, None };
  // With `paged`, `sql` is that paged form and its errors are told about
  // the user's statement inside it.
  Task<QueryResult> run_read(std::string sql, PgParams params, Mapping mapping,
                             std::shared_ptr<domain::RowTap> tap = nullptr,
                             const korvanest::sql::PagedQuery* paged = nullptr) const;
  Task<WriteResult> run_write(std::string sql, PgParams params) const;
  Task<QueryResult> run_tracked_read(std::string query_id, std::string sql, PgParams params,
                                     std::shared_ptr<domain::RowTap> tap = nullptr,
                                     const korvanest::sql::PagedQuery* paged = nullptr) const;
  Task<WriteResult> run_tracked_write(std::string query_id, std::string sql, PgParams params) const;
  // Batches of `sql` to `consumer` (the whole result as one inside a
  // transaction); with `paged`, `sql` is that paged form and its errors are
  // told about the user's statement inside it.
  Task<ports::StreamSummary> stream_values(std::string sql, std::vector<DbValue> params, std::size_t rows_per_batch,
                                           ports::BatchConsumer consumer, std::optional<std::string> query_id,
                                           const korvanest::sql::PagedQuery* paged) const;
  Task<domain::ExplainResult> run_explain(std::string sql, bool analyze) const;
  // DROP FUNCTION / PROCEDURE of one overload of schema.routine, chosen by
  // signature (or the only one); QUERY_001 when none or several match.
  Task<std::vector<std::string>> drop_routine(std::string schema, std::string routine, bool function,
                                              std::optional<std::string> signature) const;
  Task<std::vector<domain::SchemaObjectEntry>> list_objects(std::optional<std::string> query_id,
                                                            bool include_system) const;
  std::vector<std::optional<PgTypeDescriptor>> descriptors_for(const ports::ParamDescriptors& descriptors) const;

  // Catalogue statements on the pool: all rows, or the first row if any.
  Task<PgRows> catalog_rows(const PoolContext& ctx, std::string sql, PgParams params) const;
  Task<domain::RelationalStructure> relational_structure(std::string schema, std::string name) const;
  Task<domain::ports::TableDdlParts> table_ddl(std::string schema, std::string name, bool inline_foreign_keys) const;

  mutable std::mutex state_mutex_;  // guards pool_, connection_url_
  mutable std::optional<PoolContext> pool_;
  mutable std::optional<std::string> connection_url_;
  mutable ProviderConfig config_;  // replaced only under exclusive access
  std::shared_ptr<TransactionSlot> transaction_;
  std::shared_ptr<TrackedStatements> tracked_;
  // Followed by every session of the pool and of transactions (shared with forks).
  std::shared_ptr<std::atomic<bool>> read_only_;
  bool is_cockroach_;
};

// The factory's constructor for "postgresql" and "cockroachdb".
std::shared_ptr<ports::DatabaseProvider> make_postgres_provider(domain::DatabaseType type,
                                                                const ProviderConfig& config);

}  // namespace korvanest::providers::database::postgres
