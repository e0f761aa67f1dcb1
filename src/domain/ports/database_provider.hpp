// The one interface through which every service talks to a database server.
// One implementation per engine; services never know which engine they hold.
//
// Ownership: one provider object per live connection, created unconnected by
// the factory and owned through shared_ptr. The pool manager keeps one
// reference; every caller holds its own for the length of its call, so a
// provider removed from the pool lives until its last operation returns.
//
// Concurrency (what an engine must honour):
// - Every operation is const; the engine guards its own mutable state (pool,
//   open transaction, tracked sessions, current database) inside itself.
// - Callers reach a provider through the pool's handle (LockedProvider):
//   connect, connect_with_config, disconnect and switch_database run under
//   exclusive access; every other operation runs under shared access and may
//   run at the same time as any other of them on the same provider (a ping or
//   a cancel_query while a long read runs). Whatever must not overlap inside
//   the engine (one client connection, an open transaction) the engine
//   serialises itself.
// - Asynchronous operations return Task<T> and complete on the runtime. An
//   engine whose driver blocks runs each driver call through run_blocking();
//   nothing blocks an io_context thread.
// - Arguments of asynchronous operations are taken by value: a caller may
//   abandon the await (a time bound, a cancellation) while the operation goes
//   on, so an engine never keeps references to the caller's data. Abandoning
//   means the awaiting task is cancelled at an await point; the engine then
//   releases what it holds.
// - The immediate operations (classification, dialect, flags, names,
//   builders, config) are pure functions of their arguments and the
//   provider's fixed state, safe from any thread, and never touch the network.
//
// Failures: every failing operation throws korvanest::AppError. Error texts
// taken from a driver pass through redact_secrets() first, since drivers echo
// connection URLs with their passwords.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/db_value.hpp"
#include "domain/execute_options.hpp"
#include "domain/ports/provider_types.hpp"
#include "domain/provider_config.hpp"
#include "domain/query_result.hpp"
#include "domain/schema_records.hpp"
#include "support/runtime.hpp"

namespace korvanest::domain::ports {

struct TableDdlParts {
  std::string create;
  std::vector<std::string> foreign_keys;  // "CONSTRAINT ... FOREIGN KEY ..." clauses
};

class ConnectionPort {
 public:
  virtual ~ConnectionPort() = default;

  // Connects from the string alone with the engine's built-in configuration.
  virtual Task<void> connect(std::string connection_string) const = 0;
  // Opens the engine's pool or client and keeps a copy of the configuration.
  virtual Task<void> connect_with_config(std::string connection_string, ProviderConfig config) const = 0;
  // Closes the pool or client. Safe on a provider that never connected.
  virtual Task<void> disconnect() const = 0;
  // Whether a usable connection is held; never fails.
  virtual Task<bool> is_connected() const = 0;
  // One trivial round trip ("SELECT 1", PING, ping command); any failure throws.
  virtual Task<void> test_connection() const = 0;
  // The same round trip: false when the statement fails; throws when no
  // connection can be obtained at all.
  virtual Task<bool> ping() const = 0;
  virtual const ProviderConfig& config() const = 0;
  // The saved connection's read-only switch changed while connected: engines
  // that enforce it on their sessions apply it to every later statement.
  virtual void set_read_only(bool /*read_only*/) const {}
  // What TLS a pooled connection negotiated; none for an engine that does
  // not tell (the default). Throws as the engine's connection operations do.
  virtual Task<std::optional<TlsState>> tls_state() const { co_return std::nullopt; }
};

class QueryPort {
 public:
  virtual ~QueryPort() = default;

  virtual StatementClassification classify_statement(std::string_view sql) const = 0;
  // None (255) for engines without SQL.
  virtual ParserDialect sql_dialect() const { return ParserDialect::None; }
  virtual bool has_limit_clause(std::string_view sql) const = 0;
  virtual Task<QueryResult> execute_read(std::string sql, std::vector<DbValue> params) const = 0;
  // Default: execute_read, then the whole result handed over as one batch.
  // query_id, when given, is where the engine records the server session
  // that runs the stream, so that cancel_query reaches it.
  virtual Task<StreamSummary> execute_read_streaming(std::string sql, std::vector<DbValue> params,
                                                     std::size_t rows_per_batch, BatchConsumer consumer,
                                                     std::optional<std::string> query_id) const;
  // The stream an export reads: as execute_read_streaming, with each cell
  // of the kind it is stored as where the column's type cannot tell it
  // (SQLite, whose columns hold any kind of value: a BLOB cell comes as a
  // JSON binary value, not as the Base64 text of its bytes), so that every
  // file format can mark it. Default: execute_read_streaming.
  virtual Task<StreamSummary> execute_read_streaming_exact(std::string sql, std::vector<DbValue> params,
                                                           std::size_t rows_per_batch, BatchConsumer consumer,
                                                           std::optional<std::string> query_id) const;
  // Default: forwards every argument to execute_read_streaming.
  virtual Task<StreamSummary> execute_read_streaming_with_context(std::string sql, std::vector<DbValue> params,
                                                                  std::size_t rows_per_batch, BatchConsumer consumer,
                                                                  std::optional<std::string> query_id) const;
  virtual Task<WriteResult> execute_write(std::string sql, std::vector<DbValue> params) const = 0;
  // The assistant's read-only mode, set only by its tool ports. The
  // statement runs on a connection held for it alone (never the one of an
  // open transaction, never the user's session), inside a read-only
  // transaction bounded by `time_limit`, and is rolled back; the connection
  // is closed afterwards so that nothing it did to its session (locks,
  // variables, temporary objects) outlives the call. Default: RES_003.
  virtual Task<QueryResult> execute_read_isolated(std::string sql, std::vector<DbValue> params,
                                                  std::chrono::milliseconds time_limit) const;
  // One of the program's own fixed catalogue questions (the read rule's),
  // run the same way; as it changes nothing on the session once rolled
  // back, an engine may run it on a connection that stays in its pool.
  // Default: execute_read_isolated.
  virtual Task<QueryResult> execute_catalogue_read(std::string sql, std::vector<DbValue> params,
                                                   std::chrono::milliseconds time_limit) const;
  // The plan of a statement, taken the same way. Default: RES_003.
  virtual Task<ExplainResult> explain_isolated(std::string sql, std::chrono::milliseconds time_limit) const;
  // Default: RES_003 "Operation not supported".
  virtual Task<ExplainResult> explain(std::string sql) const;
  virtual Task<ExplainResult> explain_analyze(std::string sql) const;
  // Default: execute_read / execute_write; the descriptors are ignored.
  virtual Task<QueryResult> execute_read_with_params(std::string sql, std::vector<DbValue> params,
                                                     ParamDescriptors descriptors) const;
  virtual Task<WriteResult> execute_write_with_params(std::string sql, std::vector<DbValue> params,
                                                      ParamDescriptors descriptors) const;
  // Default: none.
  virtual std::shared_ptr<RowStreamer> stream_rows() const { return nullptr; }
  virtual bool is_aggregate_query(std::string_view) const { return false; }
  // Paged read; the SQL engines wrap the statement and run execute_read.
  virtual Task<QueryResult> execute_read_with_pagination(std::string sql, std::vector<DbValue> params,
                                                         std::uint64_t limit, std::uint64_t offset) const = 0;
  virtual AutoLimitDecision classify_for_auto_limit(std::string_view sql) const = 0;
  // Whether a statement returns rows one per table row, so that a row cap
  // changes what the user sees only by cutting it short. Default: false.
  virtual bool should_auto_limit(std::string_view /*sql*/) const { return false; }
  // Default: none (no estimate).
  virtual Task<std::optional<std::uint64_t>> estimate_result_count(std::string sql) const;
  // Tracked forms: the server engines record the session that runs the
  // statement under query_id first, so that cancel_query can stop it.
  // Default: the untracked operation.
  virtual Task<QueryResult> execute_read_tracked(std::string query_id, std::string sql,
                                                 std::vector<DbValue> params) const;
  virtual Task<WriteResult> execute_write_tracked(std::string query_id, std::string sql,
                                                  std::vector<DbValue> params) const;
  // Tracked and bound by the columns' types (a session's grid edits). Default:
  // the tracked form when no value has a descriptor, else the typed form,
  // untracked: a value bound by its column's type matters more than a cancel.
  virtual Task<QueryResult> execute_read_tracked_with_params(std::string query_id, std::string sql,
                                                             std::vector<DbValue> params,
                                                             ParamDescriptors descriptors) const;
  virtual Task<WriteResult> execute_write_tracked_with_params(std::string query_id, std::string sql,
                                                              std::vector<DbValue> params,
                                                              ParamDescriptors descriptors) const;
  // A typed read, tracked when query_id is given, whose rows are shown to
  // `tap` while they are read. Default: the tracked or the typed read above;
  // the tap sees nothing.
  virtual Task<QueryResult> execute_read_tapped(std::optional<std::string> query_id, std::string sql,
                                                std::vector<DbValue> params, ParamDescriptors descriptors,
                                                std::shared_ptr<domain::RowTap> tap) const;
  // One page of a plain query without a limit of its own (the automatic row
  // limit), read as execute_read_tracked_with_params reads it (tracked when
  // query_id is given). An engine that pages this way itself answers as the
  // server answers the user's statement: a failure names places in that
  // text, not in the paged form around it, and a row cap the session keeps
  // (MySQL's sql_select_limit) still holds. Default: none, and the caller
  // builds the paged form itself.
  virtual Task<std::optional<QueryResult>> execute_read_page(std::optional<std::string> query_id, std::string sql,
                                                             std::vector<DbValue> params, ParamDescriptors descriptors,
                                                             std::uint64_t limit, std::uint64_t offset) const;
  // The same page streamed: its rows handed to `consumer` in batches as
  // execute_read_streaming_with_context hands them. Default: none, and the
  // caller streams the paged form it builds itself.
  virtual Task<std::optional<StreamSummary>> execute_read_page_streaming(std::string sql, std::vector<DbValue> params,
                                                                         std::uint64_t limit, std::uint64_t offset,
                                                                         std::size_t rows_per_batch,
                                                                         BatchConsumer consumer,
                                                                         std::optional<std::string> query_id) const;
  // Asks the server to stop the statement tracked under query_id. Default: Ok.
  virtual Task<void> cancel_query(std::string query_id) const;
  // Bulk rows for an import: a "COPY ... FROM STDIN" statement and its rows in
  // the text format, tracked under query_id so that cancel_query stops it.
  // None when the engine has no such form (the default): the caller inserts.
  virtual Task<std::optional<WriteResult>> copy_rows_in(std::string query_id, std::string statement,
                                                        std::string data) const;

  // Builders: return texts (and values to bind), never run them.
  virtual Task<std::string> export_rows(std::string database, std::string table, std::vector<FilterCondition> filters,
                                        std::optional<std::vector<std::string>> columns,
                                        std::optional<ColumnTypeMap> column_types) const = 0;
  // The same SELECT with its filter values to bind in placeholder order.
  // Default: export_rows's text (an engine that writes the values into it).
  struct BoundExport {
    std::string sql;
    std::vector<DbValue> params;
  };
  virtual Task<BoundExport> export_rows_bound(std::string database, std::string table,
                                              std::vector<FilterCondition> filters,
                                              std::optional<std::vector<std::string>> columns,
                                              std::optional<ColumnTypeMap> column_types) const {
    auto sql = co_await export_rows(std::move(database), std::move(table), std::move(filters), std::move(columns),
                                    std::move(column_types));
    co_return BoundExport{std::move(sql), {}};
  }
  virtual Task<std::vector<std::string>> truncate_table(std::string database, std::string table,
                                                        TruncateOptions options) const = 0;
  // Runs the truncation itself on one held session when its statements
  // switch session state around the TRUNCATE (restored on every path);
  // false when the engine has no such form and the caller runs
  // truncate_table's statements. Default: false.
  virtual Task<bool> truncate_on_one_session(std::string database, std::string table, TruncateOptions options) const;
  virtual Task<BuiltStatement> import_rows(std::string database, std::string table, std::vector<ImportRow> rows,
                                           std::optional<ColumnTypeMap> column_types) const = 0;
  virtual Task<std::vector<std::string>> drop_object(std::string database, std::string name, DropObjectKind kind,
                                                     std::optional<std::string> signature) const = 0;
  // Default: "RENAME TABLE" with the generic dialect's double-quoted names.
  virtual std::string build_rename_table_sql(std::string_view database, std::string_view old_name,
                                             std::string_view new_name) const;
  virtual BuiltStatement build_update_cell_sql(std::string_view table, const json& row_id, std::string_view column,
                                               const json& value) const = 0;
};

class SchemaPort {
 public:
  virtual ~SchemaPort() = default;

  // Database names in the engine's order.
  virtual Task<std::vector<std::string>> fetch_databases() const = 0;
  virtual Task<DatabaseInfo> get_database_info(std::string database) const = 0;
  virtual Task<std::vector<SchemaObjectEntry>> fetch_tables(std::optional<std::string> database,
                                                            bool include_system) const = 0;
  // Default: fetch_tables; the query id is not used.
  virtual Task<std::vector<SchemaObjectEntry>> list_tables_tracked(std::optional<std::string> database,
                                                                   std::string query_id, bool include_system) const;
  // database: the schema (or database) holding the table, when given.
  virtual Task<TableInfo> get_table_size(std::optional<std::string> database, std::string table) const = 0;
  // Default: none.
  virtual Task<std::optional<std::int64_t>> get_estimated_count(std::optional<std::string> database,
                                                                std::string table) const;
  virtual Task<void> create_database(std::string name,
                                     std::optional<std::map<std::string, std::string>> options) const = 0;
  virtual Task<void> drop_database(std::string name) const = 0;
  // Default: RES_003 with the rename message.
  virtual Task<void> rename_database(std::string old_name, std::string new_name) const;
  // Called under exclusive access only.
  virtual Task<void> switch_database(std::string database) const = 0;
  virtual Task<std::string> current_database() const = 0;
  virtual Task<DatabaseSchema> list_schema_objects(std::string database) const = 0;
  // Tables with their columns, in one batch.
  virtual Task<std::vector<SchemaTable>> list_tables_with_columns(std::string database) const = 0;
  virtual Task<std::vector<ColumnInfo>> get_columns(std::string database, std::string table) const = 0;
  virtual Task<TableStructure> get_table_structure(std::string database, std::string table) const = 0;
  virtual Task<std::string> get_table_ddl(std::string database, std::string table) const = 0;
  // The definition of the table `name` in `schema` (empty: the engine's
  // default) for a script that creates many tables: the CREATE statement
  // without the foreign keys that an engine can add later, and those keys as
  // clauses for "ALTER TABLE <table> ADD <clause>". The schema and the name
  // are passed apart, so names holding dots stay whole. Default: the
  // engine's DDL of `schema.name` (or `name`) whole, with no clauses.
  virtual Task<TableDdlParts> get_table_ddl_parts(std::string database, std::string schema, std::string name) const;
  virtual Task<std::string> get_routine_ddl(std::string database, std::string name, std::string routine_type,
                                            std::optional<std::string> signature) const = 0;
  // Default: none.
  virtual Task<std::optional<TableProperties>> get_table_properties(std::string database, std::string table) const;
  // Default: the generic texts ("SELECT 0 as count", "SELECT 'unknown' as version").
  virtual DatabaseInfoQueries database_info_queries() const;
  // (structure statement, information comment), both descriptive labels.
  // Default: the pair the four SQL engines share.
  virtual std::pair<std::string, std::string> describe_table_query(std::string_view database,
                                                                   std::string_view table) const;
  // Default: none.
  virtual std::optional<std::string> introspection_query(std::string_view database, std::string_view table) const;
  // Default: an empty list.
  virtual std::vector<ColumnInfo> detect_auto_increment(const QueryResult& result) const;
};

// What the last statement did to the transaction a provider holds, as the
// server tells it.
enum class TransactionTurn : std::uint8_t {
  Kept,       // still in it (or no transaction here)
  Ended,      // the server is out of it: the statement committed or rolled it back
  Restarted,  // the statement committed it and the server went on in a new one
};

class TransactionPort {
 public:
  virtual ~TransactionPort() = default;
  virtual Task<void> begin_transaction() const = 0;
  // Opens the transaction as begin_transaction() does, but with `opening`
  // (one statement that opens a transaction, as the user typed it, e.g.
  // "BEGIN ISOLATION LEVEL SERIALIZABLE") in place of the engine's own
  // BEGIN, so that the transaction runs in the modes it asks for. Default:
  // refused with TX_002.
  virtual Task<void> begin_transaction_with(std::string opening) const;
  virtual Task<void> commit_transaction() const = 0;
  virtual Task<void> rollback_transaction() const = 0;
  // Rolls back as rollback_transaction() does and says whether the server
  // undid everything: false when it kept changes it cannot take back
  // (MariaDB/MySQL tables of a non-transactional engine such as MyISAM).
  // Default: rollback_transaction(), then true.
  virtual Task<bool> rollback_transaction_undoing_all() const;
  // Whether a transaction is open on this provider (on a pinned session:
  // whether the server holds one open on its connection).
  virtual Task<bool> transaction_state() const = 0;
  // After a statement run inside the provider's transaction: whether the
  // server still holds that transaction (a procedure may COMMIT, a typed
  // ABORT end it). Answers a restart once. Default: Kept.
  virtual Task<TransactionTurn> transaction_turn() const;
  // Keeps one server connection for this provider from now on: every
  // statement of the provider runs on it, its transactions too, and a
  // commit or rollback keeps it; it closes with the provider. Meant for a
  // fork that a query tab keeps once its statements changed the session
  // (USE, SET, ...). True when pinned (or already), false when the engine
  // has no such connection to give or a transaction is open. Default: false.
  virtual Task<bool> pin_session() const;
};

class DatabaseProvider : public ConnectionPort, public QueryPort, public SchemaPort, public TransactionPort {
 public:
  ~DatabaseProvider() override = default;

  // "PostgreSQL", "CockroachDB", "MySQL", "MariaDB", "SQLite", "MSSQL", "Redis", "MongoDB".
  virtual std::string_view provider_name() const = 0;
  virtual bool supports_schemas() const = 0;
  virtual bool supports_transactions() const = 0;
  // DDL can run inside a transaction and be rolled back.
  virtual bool supports_transactional_ddl() const = 0;
  virtual bool is_sql() const = 0;
  virtual bool supports_streaming() const = 0;
  virtual bool is_file_database() const = 0;
  // A script can run start to end on one dedicated session.
  virtual bool supports_pinned_script_session() const = 0;
  virtual bool is_key_value_store() const = 0;
  virtual bool is_postgres_family() const = 0;
  // A view of this same provider; null for every engine but Redis.
  virtual const RedisKeyPort* as_redis() const { return nullptr; }
  // A second provider over the same engine pool: a copy of the configuration,
  // no open transaction, the same pool and tracked-session map. Null when not
  // connected, and always for SQLite and Redis.
  virtual std::shared_ptr<DatabaseProvider> fork_with_shared_pool() const { return nullptr; }
  // Reads column type descriptions over the engine's pool; null when the
  // engine has none or is not connected.
  virtual std::shared_ptr<ColumnTypeResolver> column_type_resolver() const { return nullptr; }
};

// The message of the failure when a Redis-only operation meets another engine:
// name + " is only available for Redis connections".
std::string redis_only_message(std::string_view operation);

}  // namespace korvanest::domain::ports
