// The provider for SQLite database files: one connection to one file, served
// by a thread of its own (connection_worker.hpp).
//
// Connection strings are "sqlite://" followed by the path, or the path
// alone; SQLite's own names (":memory:", "", "file:" URIs) pass unchanged. A
// read-only configuration opens the file read-only.
//
// Concurrency: every operation queues its statements on the connection's
// thread and waits without blocking the runtime; a streamed read takes one
// batch per job, so writes, transactions and catalogue reads queued by other
// tasks run between two batches instead of waiting for the stream's
// consumer. Everything that runs on the one connection shares its one
// transaction.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "domain/database_type.hpp"
#include "domain/ports/database_provider.hpp"
#include "domain/ports/schema_qualified_admin.hpp"
#include "domain/ports/row_insert_stream.hpp"
#include "domain/ports/text_stream.hpp"
#include "providers/database/sqlite/connection_worker.hpp"
#include "providers/database/sqlite/query_registry.hpp"
#include "support/app_error.hpp"

namespace korvanest::providers::database::sqlite {

// The records of the contract, by name.
using domain::ColumnInfo;
using domain::DatabaseInfo;
using domain::DatabaseInfoQueries;
using domain::DatabaseSchema;
using domain::DatabaseType;
using domain::DbValue;
using domain::ExplainResult;
using domain::FilterCondition;
using domain::ProviderConfig;
using domain::QueryResult;
using domain::RelationalStructure;
using domain::SchemaObjectEntry;
using domain::SchemaTable;
using domain::TableInfo;
using domain::TableStructure;
using domain::TruncateOptions;
using domain::WriteResult;
using domain::ports::AutoLimitDecision;
using domain::ports::BatchConsumer;
using domain::ports::BuiltStatement;
using domain::ports::ColumnTypeMap;
using domain::ports::DatabaseProvider;
using domain::ports::DropObjectKind;
using domain::ports::ImportRow;
using domain::ports::ParserDialect;
using domain::ports::StatementClassification;
using domain::ports::StreamSummary;

class SqliteProvider final : public DatabaseProvider,
                             public domain::ports::SchemaQualifiedAdmin,
                             public domain::ports::TextStreamPort,
                             public domain::ports::RowInsertStreamPort {
 public:
  explicit SqliteProvider(ProviderConfig config);
  ~SqliteProvider() override;

  // ---- connection
  Task<void> connect(std::string connection_string) const override;
  Task<void> connect_with_config(std::string connection_string, ProviderConfig config) const override;
  Task<void> disconnect() const override;
  Task<bool> is_connected() const override;
  Task<void> test_connection() const override;
  Task<bool> ping() const override;
  const ProviderConfig& config() const override { return options_; }
  // The open connection follows the switch before its next operation.
  void set_read_only(bool read_only) const override;

  // ---- query
  StatementClassification classify_statement(std::string_view sql) const override;
  ParserDialect sql_dialect() const override { return ParserDialect::Sqlite; }
  bool has_limit_clause(std::string_view sql) const override;
  Task<QueryResult> execute_read(std::string sql, std::vector<DbValue> params) const override;
  Task<StreamSummary> execute_read_streaming(std::string sql, std::vector<DbValue> params, std::size_t rows_per_batch,
                                             BatchConsumer consumer,
                                             std::optional<std::string> query_id) const override;
  Task<StreamSummary> execute_read_streaming_exact(std::string sql, std::vector<DbValue> params, std::size_t rows_per_batch,
                                             BatchConsumer consumer,
                                             std::optional<std::string> query_id) const override;
  // The same stream with each batch's cells copied into text pages, without
  // a value per cell; always taken.
  Task<std::optional<StreamSummary>> execute_read_streaming_text(std::string sql, std::size_t rows_per_batch,
                                                                domain::ports::TextPageConsumer consumer,
                                                                std::optional<std::string> query_id) const override;
  Task<WriteResult> execute_write(std::string sql, std::vector<DbValue> params) const override;
  Task<ExplainResult> explain(std::string sql) const override;
  Task<QueryResult> execute_read_isolated(std::string sql, std::vector<DbValue> params,
                                          std::chrono::milliseconds time_limit) const override;
  Task<ExplainResult> explain_isolated(std::string sql, std::chrono::milliseconds time_limit) const override;
  Task<QueryResult> execute_read_with_pagination(std::string sql, std::vector<DbValue> params, std::uint64_t limit,
                                                 std::uint64_t offset) const override;
  AutoLimitDecision classify_for_auto_limit(std::string_view sql) const override;
  Task<QueryResult> execute_read_tracked(std::string query_id, std::string sql,
                                         std::vector<DbValue> params) const override;
  Task<WriteResult> execute_write_tracked(std::string query_id, std::string sql,
                                          std::vector<DbValue> params) const override;
  Task<QueryResult> execute_read_tracked_with_params(std::string query_id, std::string sql,
                                                     std::vector<DbValue> params,
                                                     domain::ports::ParamDescriptors descriptors) const override;
  Task<WriteResult> execute_write_tracked_with_params(std::string query_id, std::string sql,
                                                      std::vector<DbValue> params,
                                                      domain::ports::ParamDescriptors descriptors) const override;
  // One row a step: the options' grouping means nothing here.
  Task<std::optional<WriteResult>> insert_rows_stream(std::string query_id, std::string statement,
                                                      domain::ports::RowInsertOptions options,
                                                      domain::ports::RowSource source) const override;
  Task<void> cancel_query(std::string query_id) const override;
  Task<std::string> export_rows(std::string database, std::string table, std::vector<FilterCondition> filters,
                                std::optional<std::vector<std::string>> columns,
                                std::optional<ColumnTypeMap> column_types) const override;
  Task<std::vector<std::string>> truncate_table(std::string database, std::string table,
                                                TruncateOptions options) const override;
  Task<BuiltStatement> import_rows(std::string database, std::string table, std::vector<ImportRow> rows,
                                   std::optional<ColumnTypeMap> column_types) const override;
  Task<std::vector<std::string>> drop_object(std::string database, std::string name, DropObjectKind kind,
                                             std::optional<std::string> signature) const override;
  std::string build_rename_table_sql(std::string_view database, std::string_view old_name,
                                     std::string_view new_name) const override;
  // The schema is the attached database (main, temp, ...); the name is one
  // name whatever dots it holds.
  Task<std::vector<std::string>> drop_object_in_schema(std::string database, std::string schema, std::string name,
                                                       DropObjectKind kind,
                                                       std::optional<std::string> signature) const override;
  Task<std::vector<std::string>> truncate_table_in_schema(std::string database, std::string schema, std::string table,
                                                          TruncateOptions options) const override;
  std::string build_rename_table_in_schema_sql(std::string_view database, std::string_view schema,
                                               std::string_view old_name, std::string_view new_name) const override;
  // A text sent without a schema is one name, dots and all.
  Task<domain::ports::QualifiedObjectName> resolve_object_name(std::string database, std::string text) const override;
  BuiltStatement build_update_cell_sql(std::string_view table, const json& row_id, std::string_view column,
                                       const json& value) const override;

  // ---- schema
  Task<std::vector<std::string>> fetch_databases() const override;
  Task<DatabaseInfo> get_database_info(std::string database) const override;
  Task<std::vector<SchemaObjectEntry>> fetch_tables(std::optional<std::string> database,
                                                    bool include_system) const override;
  Task<TableInfo> get_table_size(std::optional<std::string> database, std::string table) const override;
  Task<std::optional<std::int64_t>> get_estimated_count(std::optional<std::string> database,
                                                        std::string table) const override;
  Task<void> create_database(std::string name,
                             std::optional<std::map<std::string, std::string>> options) const override;
  Task<void> drop_database(std::string name) const override;
  Task<void> switch_database(std::string database) const override;
  Task<std::string> current_database() const override;
  Task<DatabaseSchema> list_schema_objects(std::string database) const override;
  Task<std::vector<SchemaTable>> list_tables_with_columns(std::string database) const override;
  Task<std::vector<ColumnInfo>> get_columns(std::string database, std::string table) const override;
  Task<TableStructure> get_table_structure(std::string database, std::string table) const override;
  Task<std::string> get_table_ddl(std::string database, std::string table) const override;
  Task<std::string> get_routine_ddl(std::string database, std::string name, std::string routine_type,
                                    std::optional<std::string> signature) const override;
  DatabaseInfoQueries database_info_queries() const override;
  std::optional<std::string> introspection_query(std::string_view database, std::string_view table) const override;
  std::vector<ColumnInfo> detect_auto_increment(const QueryResult& result) const override;

  // ---- transaction
  Task<void> begin_transaction() const override;
  Task<void> begin_transaction_with(std::string opening) const override;
  Task<void> commit_transaction() const override;
  Task<void> rollback_transaction() const override;
  Task<bool> transaction_state() const override;

  // ---- own
  std::string_view provider_name() const override { return "SQLite"; }
  bool supports_schemas() const override { return false; }
  bool supports_transactions() const override { return true; }
  bool supports_transactional_ddl() const override { return true; }
  bool is_sql() const override { return true; }
  bool supports_streaming() const override { return true; }
  bool is_file_database() const override { return true; }
  bool supports_pinned_script_session() const override { return true; }
  bool is_key_value_store() const override { return false; }
  bool is_postgres_family() const override { return false; }

  // The primary-key columns of a table in key order (rowid aliases and
  // WITHOUT ROWID keys included); empty when it declares none.
  Task<std::vector<std::string>> primary_key_columns(std::string table) const;

 private:
  // The open connection, or CONN_008 "Not connected to database".
  std::shared_ptr<ConnectionWorker> require_connection() const;
  Task<QueryResult> read(std::string sql, std::vector<DbValue> params,
                         std::shared_ptr<CancelToken> token) const;
  Task<WriteResult> write(std::string sql, std::vector<DbValue> params,
                          std::shared_ptr<CancelToken> token) const;
  Task<void> run_transaction_statement(std::string sql, ErrorCode code, const char* prefix) const;

  mutable std::mutex mutex_;  // guards connection_ and database_path_, never held across a wait
  mutable std::shared_ptr<ConnectionWorker> connection_;
  mutable std::optional<std::string> database_path_;
  // Replaced at the start of every connect (under exclusive access).
  mutable ProviderConfig options_;
  std::shared_ptr<std::atomic<bool>> read_only_;  // followed by the connection's worker
  std::shared_ptr<QueryRegistry> active_queries_;
};

// The factory's constructor for the "sqlite" type.
std::shared_ptr<DatabaseProvider> make_sqlite_provider(DatabaseType type, const ProviderConfig& config);

// The path of a connection string: what follows "sqlite://" with its "%XX"
// escapes undone, or the whole string unchanged when it does not begin with
// exactly that prefix.
std::string sqlite_path_from_connection_string(std::string_view connection_string);

}  // namespace korvanest::providers::database::sqlite
