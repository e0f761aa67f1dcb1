// The provider for MySQL and MariaDB servers (one code for both; only the
// display name differs).
//
// One value serves one live connection: its configuration, a pool of server
// connections (shared with forks), the URL it connected with, a slot for the
// dedicated connection of an open transaction (never shared) and the
// registry of running statements (shared with forks) through which
// cancel_query reaches them.
//
// Every statement takes the transaction slot's lock first: while a
// transaction is open it runs on that connection (holding the lock until its
// rows are read), otherwise on a pooled connection. connect_with_config,
// disconnect and switch_database replace pool and URL under the caller's
// exclusive access; everything else may run concurrently.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "domain/database_type.hpp"
#include "domain/ports/database_provider.hpp"
#include "domain/ports/row_insert_stream.hpp"
#include "domain/ports/text_stream.hpp"
#include "providers/database/mysql/my_pool.hpp"
#include "providers/database/mysql/running_queries.hpp"
#include "sql/table_builders.hpp"
#include "support/async_rwlock.hpp"

namespace korvanest::providers::database::mysql {

namespace ports = domain::ports;
using domain::ColumnInfo;
using domain::DbValue;
using domain::ProviderConfig;
using domain::QueryResult;
using domain::WriteResult;

// SHOW CREATE TABLE's text without its foreign keys, and those keys as
// clauses ("CONSTRAINT `n` FOREIGN KEY ... REFERENCES ..."). The server
// writes one definition per line, with string literals escaped, so a key is
// one line; the comma of the definition before a removed last key goes too.
ports::TableDdlParts split_foreign_keys(std::string_view ddl);

// After a ROLLBACK (or ROLLBACK TO SAVEPOINT) on `conn`: whether the server
// says it could not undo changes to tables of a non-transactional engine
// (warning 1196). Never fails: unread, the rollback is taken for whole.
Task<bool> kept_non_transactional_changes(MyConnection& conn);

struct MyTransactionSlot {
  AsyncMutex lock;
  std::unique_ptr<MyConnection> conn;  // guarded by lock
  // The connection is the provider's for good (pin_session): a transaction
  // on it is the server's, and ending one keeps the connection.
  bool pinned = false;  // guarded by lock
};

class MysqlProvider final : public ports::DatabaseProvider,
                            public ports::TextStreamPort,
                            public ports::RowInsertStreamPort {
 public:
  MysqlProvider(ProviderConfig config, bool is_mariadb);
  ~MysqlProvider() override;

  // ConnectionPort
  Task<void> connect(std::string connection_string) const override;
  Task<void> connect_with_config(std::string connection_string, ProviderConfig config) const override;
  Task<void> disconnect() const override;
  Task<bool> is_connected() const override;
  Task<void> test_connection() const override;
  Task<bool> ping() const override;
  const ProviderConfig& config() const override;

  // QueryPort
  ports::StatementClassification classify_statement(std::string_view sql) const override;
  ports::ParserDialect sql_dialect() const override { return ports::ParserDialect::Mysql; }
  bool has_limit_clause(std::string_view sql) const override;
  Task<QueryResult> execute_read(std::string sql, std::vector<DbValue> params) const override;
  Task<ports::StreamSummary> execute_read_streaming(std::string sql, std::vector<DbValue> params,
                                                    std::size_t rows_per_batch, ports::BatchConsumer consumer,
                                                    std::optional<std::string> query_id) const override;
  // Outside a transaction the rows of the text protocol go to the pages as
  // they arrive, without a value per cell; inside one, none (the caller
  // streams values).
  Task<std::optional<ports::StreamSummary>> execute_read_streaming_text(std::string sql, std::size_t rows_per_batch,
                                                                        ports::TextPageConsumer consumer,
                                                                        std::optional<std::string> query_id) const override;
  // The same for the grid's JSON rows (a kept answer's file).
  Task<std::optional<ports::StreamSummary>> execute_read_streaming_grid_text(
      std::string sql, std::size_t rows_per_batch, ports::TextPageConsumer consumer,
      std::optional<std::string> query_id) const override;
  Task<WriteResult> execute_write(std::string sql, std::vector<DbValue> params) const override;
  Task<domain::ExplainResult> explain(std::string sql) const override;
  Task<domain::ExplainResult> explain_analyze(std::string sql) const override;
  Task<QueryResult> execute_read_isolated(std::string sql, std::vector<DbValue> params,
                                          std::chrono::milliseconds time_limit) const override;
  Task<domain::ExplainResult> explain_isolated(std::string sql, std::chrono::milliseconds time_limit) const override;
  Task<QueryResult> execute_read_with_params(std::string sql, std::vector<DbValue> params,
                                             ports::ParamDescriptors descriptors) const override;
  Task<WriteResult> execute_write_with_params(std::string sql, std::vector<DbValue> params,
                                              ports::ParamDescriptors descriptors) const override;
  Task<QueryResult> execute_read_with_pagination(std::string sql, std::vector<DbValue> params, std::uint64_t limit,
                                                 std::uint64_t offset) const override;
  // The page's LIMIT never goes past the session's own sql_select_limit.
  Task<std::optional<QueryResult>> execute_read_page(std::optional<std::string> query_id, std::string sql,
                                                     std::vector<DbValue> params, ports::ParamDescriptors descriptors,
                                                     std::uint64_t limit, std::uint64_t offset) const override;
  // The same page streamed, under the same cap.
  Task<std::optional<ports::StreamSummary>> execute_read_page_streaming(
      std::string sql, std::vector<DbValue> params, std::uint64_t limit, std::uint64_t offset,
      std::size_t rows_per_batch, ports::BatchConsumer consumer, std::optional<std::string> query_id) const override;

  // A page of a plain query: the statement (a view that outlives the call), its limit and offset.
  struct Page {
    std::string_view statement;
    std::uint64_t limit = 0;
    std::uint64_t offset = 0;
  };
  ports::AutoLimitDecision classify_for_auto_limit(std::string_view sql) const override;
  bool should_auto_limit(std::string_view sql) const override;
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
  // In the open transaction on a server that takes array binding (MariaDB),
  // requests of many rows; none otherwise.
  Task<std::optional<WriteResult>> insert_rows_stream(std::string query_id, std::string statement,
                                                      ports::RowInsertOptions options,
                                                      ports::RowSource source) const override;
  Task<void> cancel_query(std::string query_id) const override;
  Task<std::string> export_rows(std::string database, std::string table, std::vector<domain::FilterCondition> filters,
                                std::optional<std::vector<std::string>> columns,
                                std::optional<ports::ColumnTypeMap> column_types) const override;
  Task<BoundExport> export_rows_bound(std::string database, std::string table,
                                      std::vector<domain::FilterCondition> filters,
                                      std::optional<std::vector<std::string>> columns,
                                      std::optional<ports::ColumnTypeMap> column_types) const override;
  Task<std::vector<std::string>> truncate_table(std::string database, std::string table,
                                                domain::TruncateOptions options) const override;
  Task<bool> truncate_on_one_session(std::string database, std::string table,
                                     domain::TruncateOptions options) const override;
  Task<ports::BuiltStatement> import_rows(std::string database, std::string table, std::vector<ports::ImportRow> rows,
                                          std::optional<ports::ColumnTypeMap> column_types) const override;
  Task<std::vector<std::string>> drop_object(std::string database, std::string name, ports::DropObjectKind kind,
                                             std::optional<std::string> signature) const override;
  std::string build_rename_table_sql(std::string_view database, std::string_view old_name,
                                     std::string_view new_name) const override;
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
  // The schema is ignored: `database` holds the table.
  Task<ports::TableDdlParts> get_table_ddl_parts(std::string database, std::string schema,
                                                 std::string name) const override;
  Task<std::string> get_routine_ddl(std::string database, std::string name, std::string routine_type,
                                    std::optional<std::string> signature) const override;
  Task<std::optional<domain::TableProperties>> get_table_properties(std::string database,
                                                                    std::string table) const override;
  domain::DatabaseInfoQueries database_info_queries() const override;
  std::optional<std::string> introspection_query(std::string_view database, std::string_view table) const override;
  std::vector<ColumnInfo> detect_auto_increment(const QueryResult& result) const override;

  // TransactionPort
  Task<void> begin_transaction() const override;
  Task<void> begin_transaction_with(std::string opening) const override;
  Task<void> commit_transaction() const override;
  Task<void> rollback_transaction() const override;
  Task<bool> rollback_transaction_undoing_all() const override;
  Task<bool> transaction_state() const override;
  Task<domain::ports::TransactionTurn> transaction_turn() const override;
  Task<bool> pin_session() const override;

  // Own operations
  std::string_view provider_name() const override { return is_mariadb_ ? "MariaDB" : "MySQL"; }
  bool supports_schemas() const override { return false; }
  bool supports_transactions() const override { return true; }
  bool supports_transactional_ddl() const override { return false; }
  bool is_sql() const override { return true; }
  bool supports_streaming() const override { return true; }
  bool is_file_database() const override { return false; }
  bool supports_pinned_script_session() const override { return true; }
  bool is_key_value_store() const override { return false; }
  bool is_postgres_family() const override { return false; }
  std::shared_ptr<ports::DatabaseProvider> fork_with_shared_pool() const override;
  std::shared_ptr<ports::ColumnTypeResolver> column_type_resolver() const override;

  // Runs a truncate plan on one held connection, its restoring statements
  // on every path; a connection they could not restore is closed instead of
  // given back (the error then carries "discard_session").
  Task<void> run_truncate_plan(korvanest::sql::TruncatePlan plan) const;

  // For tests and diagnostics.
  std::optional<MyPool::Stats> pool_stats() const;
  std::size_t running_count() const { return running_->size(); }
  // The TLS mode the pool connects with.
  std::optional<std::string> tls_summary() const;
  // The mode and what a pooled connection negotiated under it (PREFERRED
  // may have fallen back to a plain connection). CONN_008 when not connected.
  Task<std::optional<ports::TlsState>> tls_state() const override;
  // Every connection of the pool (the tab sessions' and transactions' too)
  // follows the switch before its next statement.
  void set_read_only(bool read_only) const override;

 private:
  std::shared_ptr<MyPool> pool_or_not_connected() const;
  std::shared_ptr<MyPool> current_pool() const;
  Task<std::shared_ptr<MyPool>> my_connect(const std::string& url) const;

  // What a stream outside a transaction fills page by page.
  struct RowPages {
    virtual ~RowPages() = default;
    virtual void begin(const std::vector<MyField>& fields) = 0;
    virtual void take(const MyRow& row) = 0;
    virtual std::size_t rows() const = 0;
    // Hands the page over and starts the next; `last` after the stream ended.
    virtual Task<void> hand_over(bool last) = 0;
  };
  // The text roads: cells as the CSV writer or, with `grid`, as the grid's
  // JSON rows write them.
  Task<std::optional<ports::StreamSummary>> stream_texts(std::string sql, bool grid, std::size_t rows_per_batch,
                                                         ports::TextPageConsumer consumer,
                                                         std::optional<std::string> query_id) const;
  // With `page`, the text streamed is the page's paged form on the
  // connection that streams it (`text` is not read), its errors told about
  // the page's statement.
  Task<ports::StreamSummary> stream_pages(std::string text, MyParams bound, std::size_t rows_per_batch,
                                          std::optional<std::string> query_id, RowPages& pages,
                                          const Page* page = nullptr) const;
  // Cell values to `consumer`: the pages above outside a transaction, the
  // whole result as one batch inside one.
  Task<ports::StreamSummary> stream_values(std::string text, std::vector<DbValue> params, std::size_t rows_per_batch,
                                           ports::BatchConsumer consumer, std::optional<std::string> query_id,
                                           const Page* page) const;

  enum class Mapping { Lost, None };
  // With `page`, the text run is the page's paged form on the connection
  // that runs it (`sql` is not read), and its errors speak of the page's
  // statement.
  Task<MyRows> run_rows(std::string sql, MyParams params, bool bound, Mapping mapping, bool write,
                        const Page* page = nullptr) const;
  Task<MyRows> run_tracked(std::string query_id, std::string sql, MyParams bound, bool has_params, bool write,
                           const Page* page = nullptr) const;
  Task<void> kill_backend_query(std::shared_ptr<RunningQuery> entry) const;
  Task<domain::ExplainResult> run_explain(std::string sql, bool analyze) const;
  // Catalogue statements through the pool, names bound.
  Task<MyRows> catalog(std::string sql, std::vector<std::string> params) const;
  Task<std::vector<domain::SchemaObjectEntry>> list_tables_on(MyConnection& conn,
                                                              std::optional<std::string> database) const;
  Task<std::string> database_or_current(std::optional<std::string> database, bool empty_is_current) const;

  mutable std::mutex state_mutex_;  // guards pool_, connection_url_
  mutable std::shared_ptr<MyPool> pool_;
  mutable std::optional<std::string> connection_url_;
  mutable ProviderConfig config_;  // replaced only under exclusive access
  std::shared_ptr<MyTransactionSlot> transaction_;
  std::shared_ptr<RunningQueries> running_;
  std::shared_ptr<std::atomic<bool>> read_only_;  // shared with the pool's connections
  bool is_mariadb_;
};

// The factory's constructor for "mysql" and "mariadb".
std::shared_ptr<ports::DatabaseProvider> make_mysql_provider(domain::DatabaseType type, const ProviderConfig& config);

// The error of a failed statement: prefix + the client's text (secrets
// masked); with the lost-connection mapping, a broken connection or SQLSTATE
// class 08 (not 08004) gives CONN_011 and a pool time-out is marked for the
// liveness probe.
AppError driver_error(ErrorCode code, std::string_view prefix, const MyError& error);
AppError map_driver_error(AppError built, const MyError& error);

// The plan of an EXPLAIN FORMAT=JSON (MySQL) or ANALYZE FORMAT=JSON
// (MariaDB) text: tables found inside join and ordering wrappers, with
// MySQL's and MariaDB's row and cost figures; no tree when the text is not
// such a plan.
domain::ExplainResult mysql_explain_result(std::string query, const std::string& raw);

// True for one plain SELECT that the classifier would let the row limit
// touch, unless it reads server variables or connection functions
// (SELECT @@x, DATABASE(), VERSION(), USER(), CONNECTION_ID(),
// LAST_INSERT_ID(), CURRENT_USER …) or is an aggregate without grouping: a
// COUNT/SUM/AVG/MAX/MIN call in its own select (not inside a subquery, not a
// window function) and no GROUP BY of its own. Read through the lexer and
// parser, so names, strings and comments that merely contain these words
// do not count.
bool mysql_should_auto_limit(std::string_view sql);

}  // namespace korvanest::providers::database::mysql
