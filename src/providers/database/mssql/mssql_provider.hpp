// The provider for SQL Server over FreeTDS db-lib.
//
// One value serves one live connection: its configuration, a pool of
// sessions (shared with forks), the connection string it connected with, a
// slot for the session of an open transaction (never shared) and the
// registry of running statements (shared with forks) through which
// cancel_query reaches them.
//
// Every statement takes the transaction slot's lock first: while a
// transaction is open it runs on that session (holding the lock until its
// rows are read), otherwise on a pooled session. db-lib blocks, so each
// session's calls run on the blocking pool, one at a time.
//
// SQL Server has no session-wide read-only switch: for a read-only saved
// connection the statement classifier's refusal of writes is the only guard.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "domain/database_type.hpp"
#include "domain/ports/database_provider.hpp"
#include "providers/database/mssql/ms_pool.hpp"
#include "providers/database/mssql/ms_running.hpp"
#include "providers/database/mssql/ms_url.hpp"
#include "support/app_error.hpp"
#include "support/async_rwlock.hpp"

namespace korvanest::providers::database::mssql {

namespace ports = domain::ports;
using domain::ColumnInfo;
using domain::DbValue;
using domain::ProviderConfig;
using domain::QueryResult;
using domain::WriteResult;

struct MsTransactionSlot {
  AsyncMutex lock;
  std::unique_ptr<MsConnection> conn;  // guarded by lock
};

class MssqlProvider final : public ports::DatabaseProvider {
 public:
  explicit MssqlProvider(ProviderConfig config);
  ~MssqlProvider() override;

  // ConnectionPort
  Task<void> connect(std::string connection_string) const override;
  Task<void> connect_with_config(std::string connection_string, ProviderConfig config) const override;
  Task<void> disconnect() const override;
  Task<bool> is_connected() const override;
  Task<void> test_connection() const override;
  Task<bool> ping() const override;
  const ProviderConfig& config() const override;
  Task<std::optional<ports::TlsState>> tls_state() const override;

  // QueryPort
  ports::StatementClassification classify_statement(std::string_view sql) const override;
  ports::ParserDialect sql_dialect() const override { return ports::ParserDialect::Mssql; }
  bool has_limit_clause(std::string_view sql) const override;
  Task<QueryResult> execute_read(std::string sql, std::vector<DbValue> params) const override;
  Task<ports::StreamSummary> execute_read_streaming(std::string sql, std::vector<DbValue> params,
                                                    std::size_t rows_per_batch, ports::BatchConsumer consumer,
                                                    std::optional<std::string> query_id) const override;
  Task<WriteResult> execute_write(std::string sql, std::vector<DbValue> params) const override;
  // The XML showplan (estimated, or with STATISTICS XML the actual plan) and
  // its operator tree; runs on the open transaction's session when there is
  // one, and switches the mode off again on every path.
  Task<domain::ExplainResult> explain(std::string sql) const override;
  Task<domain::ExplainResult> explain_analyze(std::string sql) const override;
  // No SQL Server runs where this program is tested, so its read-only mode
  // is the guard alone: these are the plain operations.
  Task<QueryResult> execute_read_isolated(std::string sql, std::vector<DbValue> params,
                                          std::chrono::milliseconds time_limit) const override;
  Task<domain::ExplainResult> explain_isolated(std::string sql, std::chrono::milliseconds time_limit) const override;
  Task<QueryResult> execute_read_with_params(std::string sql, std::vector<DbValue> params,
                                             ports::ParamDescriptors descriptors) const override;
  Task<WriteResult> execute_write_with_params(std::string sql, std::vector<DbValue> params,
                                              ports::ParamDescriptors descriptors) const override;
  Task<QueryResult> execute_read_with_pagination(std::string sql, std::vector<DbValue> params, std::uint64_t limit,
                                                 std::uint64_t offset) const override;
  ports::AutoLimitDecision classify_for_auto_limit(std::string_view sql) const override;
  Task<QueryResult> execute_read_tracked(std::string query_id, std::string sql,
                                         std::vector<DbValue> params) const override;
  Task<WriteResult> execute_write_tracked(std::string query_id, std::string sql,
                                          std::vector<DbValue> params) const override;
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
  // Row count and reserved bytes from the partition statistics; absent for
  // a table the server does not know.
  Task<domain::TableInfo> get_table_size(std::optional<std::string> schema, std::string table) const override;
  Task<std::optional<std::int64_t>> get_estimated_count(std::optional<std::string> schema,
                                                        std::string table) const override;
  Task<void> create_database(std::string name,
                             std::optional<std::map<std::string, std::string>> options) const override;
  Task<void> drop_database(std::string name) const override;
  Task<void> switch_database(std::string database) const override;
  Task<std::string> current_database() const override;
  Task<domain::DatabaseSchema> list_schema_objects(std::string database) const override;
  Task<std::vector<domain::SchemaTable>> list_tables_with_columns(std::string database) const override;
  Task<std::vector<ColumnInfo>> get_columns(std::string database, std::string table) const override;
  Task<domain::TableStructure> get_table_structure(std::string database, std::string table) const override;
  // Columns (identity and computed ones as declared), the primary key in
  // key order and the foreign keys; a view's DDL is its own definition.
  Task<std::string> get_table_ddl(std::string database, std::string table) const override;
  Task<ports::TableDdlParts> get_table_ddl_parts(std::string database, std::string schema,
                                                 std::string name) const override;
  Task<std::optional<domain::TableProperties>> get_table_properties(std::string database,
                                                                    std::string table) const override;
  Task<std::string> get_routine_ddl(std::string database, std::string name, std::string routine_type,
                                    std::optional<std::string> signature) const override;
  domain::DatabaseInfoQueries database_info_queries() const override;

  // TransactionPort
  Task<void> begin_transaction() const override;
  Task<void> commit_transaction() const override;
  Task<void> rollback_transaction() const override;
  Task<bool> transaction_state() const override;

  // Own operations
  std::string_view provider_name() const override { return "MSSQL"; }
  bool supports_schemas() const override { return true; }
  bool supports_transactions() const override { return true; }
  bool supports_transactional_ddl() const override { return true; }
  bool is_sql() const override { return true; }
  bool supports_streaming() const override { return true; }
  bool is_file_database() const override { return false; }
  bool supports_pinned_script_session() const override { return false; }
  bool is_key_value_store() const override { return false; }
  bool is_postgres_family() const override { return false; }
  std::shared_ptr<ports::DatabaseProvider> fork_with_shared_pool() const override;
  // Column declarations from INFORMATION_SCHEMA.COLUMNS (types NULL
  // parameters take); none when not connected.
  std::shared_ptr<ports::ColumnTypeResolver> column_type_resolver() const override;

  // For tests and diagnostics.
  std::size_t running_count() const { return running_->size(); }
  std::optional<MsPool::Stats> pool_stats() const;

 private:
  std::shared_ptr<MsPool> pool_or_not_connected() const;
  std::shared_ptr<MsPool> current_pool() const;

  enum class Mode { Read, Write };
  struct Outcome {
    QueryResult result;
    std::uint64_t affected = 0;
  };
  // Runs one statement on the transaction's session when one is open, else
  // on a pooled one; registered under query_id when given.
  Task<Outcome> run_statement(std::string sql, std::vector<MsParam> params, Mode mode,
                              std::optional<std::string> query_id) const;
  Task<domain::ExplainResult> run_explain(std::string sql, bool analyze) const;
  Task<ports::TableDdlParts> table_ddl(std::string schema, std::string name, bool with_foreign_keys) const;
  Task<domain::TableProperties> table_properties(std::string schema, std::string name) const;
  // Catalogue statements through the pool (or the open transaction).
  Task<QueryResult> catalog(std::string sql, std::vector<DbValue> params) const;

  mutable std::mutex state_mutex_;  // guards pool_, connection_string_, params_
  mutable std::shared_ptr<MsPool> pool_;
  mutable std::optional<std::string> connection_string_;
  mutable std::optional<SqlServerConnectParams> params_;
  mutable ProviderConfig config_;  // replaced only under exclusive access
  std::shared_ptr<MsTransactionSlot> transaction_;
  std::shared_ptr<MsRunning> running_;
};

std::shared_ptr<ports::DatabaseProvider> make_mssql_provider(domain::DatabaseType type, const ProviderConfig& config);

// The failure of a statement: prefix + the client's or server's text
// (secrets masked); a lost session gives CONN_011, a cancelled one QUERY_002.
// "schema.name" (schema "dbo" when none): the first dot separates them
// unless the parts are bracket-quoted ("[a.b].[c]"); VALID_004 for a
// malformed quoted text.
std::pair<std::string, std::string> ms_split_object_name(std::string_view text);

AppError ms_statement_error(ErrorCode code, std::string_view prefix, const MsError& error);
// The failure of a login: a refused login (18456) is CONN_012, so that the
// password prompt opens; the rest CONN_001 with the prefix.
AppError ms_connect_error(std::string_view prefix, const MsError& error, const SqlServerConnectParams& params);

}  // namespace korvanest::providers::database::mssql
