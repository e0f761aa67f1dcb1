// The MongoDB engine: statements are shell-style commands (command/), sent as
// command documents through libmongoc's pooled clients. Every libmongoc call
// runs on the blocking pool.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "domain/database_type.hpp"
#include "domain/ports/database_provider.hpp"
#include "providers/database/mongodb/command/mongo_command.hpp"
#include "providers/database/mongodb/document_cells.hpp"
#include "providers/database/mongodb/mongo_client.hpp"
#include "support/runtime.hpp"

namespace korvanest::providers::database::mongodb {

namespace ports = domain::ports;
using domain::DbValue;
using domain::ProviderConfig;
using domain::QueryResult;
using domain::WriteResult;

// The provider's open transaction: the pooled client that started the session
// and the session. Commands of the provider lock it for their whole run, so
// they are serialised while a transaction is open. A fork has a slot of its own.
struct TransactionSlot {
  std::mutex mutex;
  std::unique_ptr<MongoPool::Lease> lease;
  mongoc_client_session_t* session = nullptr;
  std::shared_ptr<MongoPool> pool;  // keeps the lease's pool alive
};

// Runs `work(client, session)` in the open transaction (the slot locked for
// the whole run), or else on a client of the pool with `own_session` of its own
// (or none). Blocking: call on the blocking pool.
template <class Work>
auto with_client(MongoPool& pool, TransactionSlot& slot, bool own_session, Work&& work) {
  std::unique_lock lock(slot.mutex);
  if (slot.session) return work(slot.lease->get(), slot.session);
  lock.unlock();
  MongoPool::Lease lease(pool);
  if (!own_session) return work(lease.get(), static_cast<mongoc_client_session_t*>(nullptr));
  bson_error_t error{};
  mongoc_client_session_t* session = mongoc_client_start_session(lease.get(), nullptr, &error);
  if (!session) throw mongo_session_error(error);
  std::unique_ptr<mongoc_client_session_t, void (*)(mongoc_client_session_t*)> owned(session,
                                                                                       mongoc_client_session_destroy);
  return work(lease.get(), session);
}

// A read keeps at most this many documents of one cursor.
inline constexpr std::size_t kMongoDocumentCap = 10000;

// The checks of a connection string that come before libmongoc parses it:
// the two scheme messages; nullopt when the scheme is mongodb or mongodb+srv.
std::optional<std::string> mongo_scheme_problem(std::string_view uri);

// The text of updateOne by _id that a table's cell edit runs.
ports::BuiltStatement build_mongo_update_cell(std::string_view collection, const domain::json& row_id,
                                              std::string_view column, const domain::json& value);

// The stages that yield one document whose "fields" lists every top-level key
// of the documents a find would return (`capped`: of at most the first 10,000).
std::vector<BsonDocument> field_union_pipeline(const cmd::Find& find, bool capped);

// A LIKE pattern as an anchored regular expression (% and _ as wildcards).
std::string like_pattern_to_regex(std::string_view pattern);
// The grid's filter conditions as one filter document.
domain::json mongo_filter_from_conditions(const std::vector<domain::FilterCondition>& filters);

// True when a stage of the pipeline writes its output ($out or $merge at the top).
bool pipeline_writes_output(const std::vector<BsonDocument>& stages);
// The plan view of one stage of an explain reply, and of the whole reply: the
// measured stages, else the winning plan, else an aggregation's stage list.
domain::PlanNode mongo_explain_node(const domain::json& stage);
std::optional<domain::PlanNode> mongo_explain_tree(const domain::json& reply);

// What a sample of documents shows of a collection's fields: paths, the type
// names seen there, how often they occur (children relative to their parent).
std::vector<domain::InferredField> infer_document_fields(const std::vector<BsonDocument>& sample,
                                                         const std::set<std::string>& indexed_paths);
// One index entry of listIndexes as the structure view shows it.
domain::DocumentIndex document_index_from_entry(const BsonDocument& entry,
                                                const std::map<std::string, std::int64_t>& sizes);

// Whether a command only reads, decided on the document that is sent.
bool mongo_command_reads_only(const MongoCommand& command);
// An aggregation opening a change stream (its first stage $changeStream):
// its cursor stays open and gives empty batches while nothing changes.
bool mongo_is_change_stream(const MongoCommand& command);

class MongodbProvider final : public ports::DatabaseProvider {
 public:
  explicit MongodbProvider(ProviderConfig config);
  ~MongodbProvider() override;

  // ConnectionPort
  Task<void> connect(std::string connection_string) const override;
  Task<void> connect_with_config(std::string connection_string, ProviderConfig config) const override;
  Task<void> disconnect() const override;
  Task<bool> is_connected() const override;
  Task<void> test_connection() const override;
  Task<bool> ping() const override;
  const ProviderConfig& config() const override;
  void set_read_only(bool read_only) const override;

  // QueryPort
  ports::StatementClassification classify_statement(std::string_view sql) const override;
  bool has_limit_clause(std::string_view sql) const override;
  Task<QueryResult> execute_read(std::string sql, std::vector<DbValue> params) const override;
  Task<WriteResult> execute_write(std::string sql, std::vector<DbValue> params) const override;
  // Tracked reads: cancel_query stops the cursor loop before its next batch
  // and kills the server's cursor. A disconnect does the same to every loop
  // this provider started (all of the pool's, for the provider that owns it).
  Task<QueryResult> execute_read_tracked(std::string query_id, std::string sql,
                                         std::vector<DbValue> params) const override;
  Task<void> cancel_query(std::string query_id) const override;
  // Chunks of the caller's size; a find's chunks all carry the columns of the
  // fields its documents have (inferred first). No cap.
  Task<ports::StreamSummary> execute_read_streaming(std::string sql, std::vector<DbValue> params,
                                                    std::size_t rows_per_batch, ports::BatchConsumer consumer,
                                                    std::optional<std::string> query_id) const override;
  // The table view: as above, stopping after 10,000 documents.
  Task<ports::StreamSummary> execute_read_streaming_with_context(std::string sql, std::vector<DbValue> params,
                                                                 std::size_t rows_per_batch,
                                                                 ports::BatchConsumer consumer,
                                                                 std::optional<std::string> query_id) const override;
  Task<QueryResult> execute_read_with_pagination(std::string sql, std::vector<DbValue> params, std::uint64_t limit,
                                                 std::uint64_t offset) const override;
  Task<domain::ExplainResult> explain(std::string sql) const override;
  Task<domain::ExplainResult> explain_analyze(std::string sql) const override;
  ports::AutoLimitDecision classify_for_auto_limit(std::string_view sql) const override;
  Task<std::string> export_rows(std::string database, std::string table, std::vector<domain::FilterCondition> filters,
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
  Task<std::vector<domain::ColumnInfo>> get_columns(std::string database, std::string table) const override;
  Task<domain::TableStructure> get_table_structure(std::string database, std::string table) const override;
  Task<std::string> get_table_ddl(std::string database, std::string table) const override;
  Task<std::string> get_routine_ddl(std::string database, std::string name, std::string routine_type,
                                    std::optional<std::string> signature) const override;
  std::pair<std::string, std::string> describe_table_query(std::string_view database,
                                                           std::string_view table) const override;
  std::vector<domain::ColumnInfo> detect_auto_increment(const QueryResult&) const override { return {}; }

  // TransactionPort: replica sets only; the open transaction lives in the slot.
  Task<void> begin_transaction() const override;
  Task<void> commit_transaction() const override;
  Task<void> rollback_transaction() const override;
  Task<bool> transaction_state() const override;

  // Own operations
  std::string_view provider_name() const override { return "MongoDB"; }
  bool supports_schemas() const override { return false; }
  bool supports_transactions() const override { return server_is_replica_set(); }
  bool supports_transactional_ddl() const override { return false; }
  bool is_sql() const override { return false; }
  bool supports_streaming() const override { return true; }
  bool is_file_database() const override { return false; }
  bool supports_pinned_script_session() const override { return false; }
  bool is_key_value_store() const override { return false; }
  bool is_postgres_family() const override { return false; }
  std::shared_ptr<ports::DatabaseProvider> fork_with_shared_pool() const override;

  // True when the server that answered the connect is a replica-set member.
  bool server_is_replica_set() const;

 private:
  struct Target {
    std::shared_ptr<MongoPool> pool;
    std::string database;
  };
  // The pool and selected database, or CONN_008.
  Target target() const;
  std::shared_ptr<MongoPool> pool_or_throw() const;
  void refuse_if_read_only(std::string_view what) const;
  // The statement's command, parsed once: the checks that come before a run
  // (classify, limits) leave their parse for the run of the same text, which
  // takes it (so that ObjectId() and ISODate() give new values each run).
  std::shared_ptr<const MongoCommand> peek_parsed(std::string_view sql) const;
  MongoCommand take_parsed(std::string_view sql) const;
  // A read; its cursor loop stops on a cancel of `query_id` or a disconnect.
  Task<QueryResult> read(MongoCommand command, std::optional<std::string> query_id = std::nullopt) const;
  Task<domain::ExplainResult> run_explain(std::string sql, std::string verbosity) const;
  Task<ports::StreamSummary> stream(std::string sql, std::size_t chunk_size, ports::BatchConsumer consumer,
                                    bool table_view, std::optional<std::string> query_id) const;

  mutable std::mutex state_mutex_;
  mutable ProviderConfig config_;
  mutable std::optional<std::string> selected_database_;
  mutable std::shared_ptr<MongoPool> pool_;
  mutable bool replica_set_ = false;
  mutable bool is_fork_ = false;
  mutable std::mutex parsed_mutex_;
  mutable std::string parsed_text_;
  mutable std::shared_ptr<const MongoCommand> parsed_;
  std::shared_ptr<TransactionSlot> transaction_ = std::make_shared<TransactionSlot>();
};

std::shared_ptr<ports::DatabaseProvider> make_mongodb_provider(domain::DatabaseType type, const ProviderConfig& config);

}  // namespace korvanest::providers::database::mongodb
