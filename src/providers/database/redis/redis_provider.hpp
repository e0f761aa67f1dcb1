// The provider for Redis servers, and the only implementation of RedisKeyPort.
//
// One value serves one live connection over exactly one RESP connection kept
// under an asynchronous lock: every server operation waits for the lock as a
// suspended task (never on a thread of the shared blocking pool), then runs
// on a blocking thread (run_blocking) holding it for its whole length, so a
// slow server holds at most one pool thread, and operations on one provider
// run one after another and a SELECT of one is never interleaved with the
// commands of another. Every server operation first puts the connection on
// its own database: keyed operations on the one they name, editor reads and
// writes, table listings and the transaction commit on the selected one (the
// URL's database after a connect, then whatever switch_database chose). A
// connection that failed at the socket level is replaced by a new one at the
// start of the next operation.
//
// The queued transaction (flag and command lists) has a lock of its own,
// never held together with the connection lock.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "domain/database_type.hpp"
#include "domain/ports/database_provider.hpp"
#include "domain/ports/redis_field_rename.hpp"
#include "providers/database/redis/redis_text.hpp"
#include "providers/database/redis/resp_client.hpp"
#include "support/app_error.hpp"
#include "support/async_rwlock.hpp"
#include "support/runtime.hpp"

namespace korvanest::providers::database::redis {

namespace ports = domain::ports;
using domain::DbValue;
using domain::ProviderConfig;
using domain::QueryResult;
using domain::WriteResult;

// The one connection of a provider and what is needed to open it again.
struct RedisLink {
  AsyncMutex lock;
  std::unique_ptr<RespConnection> conn;  // guarded by lock; null or unusable: reopen
  RespEndpoint endpoint;
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds io_timeout{60000};
  // What the server said of itself at the connect (fixed afterwards).
  bool cluster = false;                           // a cluster node: only db0, keys of this node
  std::shared_ptr<const RedisCommandFlags> flags;  // none when COMMAND was refused
  // How many databases the server has, found on the first listing (by
  // probing SELECT when the login may not read the setting); guarded by lock.
  std::optional<std::uint64_t> database_count;
};

namespace detail {
// Work on the connection takes the connection, or the connection and its
// link (for what is kept with the link, under the link's lock).
template <class F>
decltype(auto) call_with_link(F& work, RespConnection& conn, RedisLink& link) {
  if constexpr (std::is_invocable_v<F&, RespConnection&, RedisLink&>) return work(conn, link);
  else return work(conn);
}
template <class F>
using LinkWorkResult =
    decltype(call_with_link(std::declval<F&>(), std::declval<RespConnection&>(), std::declval<RedisLink&>()));
}  // namespace detail

// Parses a logical database name ("3", "+3", "db3"); QUERY_001
// "Invalid Redis database name: {}" otherwise.
std::uint64_t parse_redis_database(std::string_view name);

// CONN_011 for connection-level failures, saying what happened (the server
// closed the connection mid-reply, did not answer in time, sent a malformed
// reply), otherwise QUERY_001 with the client's (redacted) text.
AppError map_redis_error(const RespError& error);

// A server's error text with its secrets masked (the page's cut of a long
// one is made where every error is sent: cut_for_page).
std::string server_text(std::string_view text);

class RedisProvider final : public ports::DatabaseProvider, public ports::RedisKeyPort, public ports::RedisFieldRename {
 public:
  explicit RedisProvider(ProviderConfig config);
  ~RedisProvider() override;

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
  bool has_limit_clause(std::string_view) const override { return true; }
  Task<QueryResult> execute_read(std::string sql, std::vector<DbValue> params) const override;
  Task<WriteResult> execute_write(std::string sql, std::vector<DbValue> params) const override;
  Task<QueryResult> execute_read_with_pagination(std::string sql, std::vector<DbValue> params, std::uint64_t limit,
                                                 std::uint64_t offset) const override;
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
  // Keys are not tables: RES_003.
  std::string build_rename_table_sql(std::string_view database, std::string_view old_name,
                                     std::string_view new_name) const override;
  // The command name as the statement, key (field) and value as String
  // parameters, each one exact argument.
  ports::BuiltStatement build_update_cell_sql(std::string_view table, const domain::json& row_id,
                                              std::string_view column, const domain::json& value) const override;

  // SchemaPort
  Task<std::vector<std::string>> fetch_databases() const override;
  Task<domain::DatabaseInfo> get_database_info(std::string database) const override;
  Task<std::vector<domain::SchemaObjectEntry>> fetch_tables(std::optional<std::string> database,
                                                            bool include_system) const override;
  Task<domain::TableInfo> get_table_size(std::optional<std::string> database, std::string table) const override;
  Task<void> create_database(std::string name,
                             std::optional<std::map<std::string, std::string>> options) const override;
  Task<void> drop_database(std::string name) const override;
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

  // TransactionPort
  Task<void> begin_transaction() const override;
  Task<void> commit_transaction() const override;
  Task<void> rollback_transaction() const override;
  Task<bool> transaction_state() const override;

  // Own operations
  std::string_view provider_name() const override { return "Redis"; }
  bool supports_schemas() const override { return false; }
  bool supports_transactions() const override { return true; }
  bool supports_transactional_ddl() const override { return false; }
  bool is_sql() const override { return false; }
  bool supports_streaming() const override { return false; }
  bool is_file_database() const override { return false; }
  bool supports_pinned_script_session() const override { return false; }
  bool is_key_value_store() const override { return true; }
  bool is_postgres_family() const override { return false; }
  const ports::RedisKeyPort* as_redis() const override { return this; }

  // RedisKeyPort
  Task<ports::RedisPage<ports::RedisKeyEntry>> scan_keys_paged(std::string database, std::string pattern,
                                                               std::uint64_t cursor,
                                                               std::uint64_t count) const override;
  std::optional<ports::PubSubRunner> open_pubsub_subscription(std::string connection_id,
                                                              std::vector<std::string> channels,
                                                              std::vector<std::string> patterns) const override;
  Task<std::int64_t> publish(std::string channel, std::string message) const override;
  Task<QueryResult> execute_command(std::string database, std::string line, std::vector<DbValue> params,
                                    std::optional<std::pair<std::uint64_t, std::uint64_t>> window) const override;
  Task<ports::RedisPage<ports::RedisHashEntry>> hscan_paged(std::string database, std::string key,
                                                            std::uint64_t cursor, std::uint64_t count) const override;
  Task<ports::RedisPage<ports::RedisListEntry>> lrange_paged(std::string database, std::string key,
                                                             std::uint64_t start, std::uint64_t count) const override;
  Task<ports::RedisPage<ports::RedisSetEntry>> sscan_paged(std::string database, std::string key,
                                                           std::uint64_t cursor, std::uint64_t count) const override;
  Task<ports::RedisPage<ports::RedisSortedSetEntry>> zrange_paged(std::string database, std::string key,
                                                                  std::uint64_t start,
                                                                  std::uint64_t count) const override;
  Task<ports::RedisPage<ports::RedisStreamEntry, std::string>> xrevrange_paged(
      std::string database, std::string key, std::optional<std::string> cursor, std::uint64_t count) const override;
  Task<void> create_key(std::string database, std::string key, std::optional<std::uint64_t> ttl_seconds,
                        ports::CreateRedisKeyPayload payload) const override;
  Task<void> set_ttl(std::string database, std::string key, std::optional<std::uint64_t> ttl_seconds) const override;
  Task<void> rename_key(std::string database, std::string old_key, std::string new_key) const override;
  Task<void> delete_key(std::string database, std::string key) const override;
  Task<void> flush_database(std::string database) const override;
  Task<domain::json> get_key_value(std::string database, std::string key) const override;
  Task<std::int64_t> exact_memory_usage(std::string database, std::string key) const override;
  Task<ports::RedisBoundedValue> get_key_value_bounded(std::string database, std::string key,
                                                       std::uint64_t max_elements,
                                                       std::uint64_t max_string_bytes) const override;
  Task<void> hset_field(std::string database, std::string key, std::string field, std::string value) const override;
  Task<void> hdel_field(std::string database, std::string key, std::string field) const override;
  Task<void> hrename_field(std::string database, std::string key, std::string field,
                           std::string new_field) const override;
  Task<void> sadd(std::string database, std::string key, std::string member) const override;
  Task<void> srem(std::string database, std::string key, std::string member) const override;
  Task<void> zadd(std::string database, std::string key, double score, std::string member) const override;
  Task<void> zrem(std::string database, std::string key, std::string member) const override;
  Task<void> lset_at(std::string database, std::string key, std::int64_t index, std::string value) const override;
  Task<void> lpush(std::string database, std::string key, std::string value) const override;
  Task<void> rpush(std::string database, std::string key, std::string value) const override;
  Task<void> lpop(std::string database, std::string key) const override;
  Task<void> rpop(std::string database, std::string key) const override;
  Task<void> set_string(std::string database, std::string key, std::string value) const override;
  Task<std::string> xadd(std::string database, std::string key,
                         std::vector<ports::RedisFieldPair> fields) const override;
  Task<void> xdel(std::string database, std::string key, std::string id) const override;

  // Tracked forms: a blocking command (BLPOP, XREAD BLOCK, WAIT, ...) runs
  // on a connection of its own, registered under the query id so that
  // cancel_query closes it (the server then unblocks it). Its wait holds a
  // thread of the process's wait allowance (run_waiting), never one of the
  // blocking pool; disconnect closes every such connection.
  Task<QueryResult> execute_read_tracked(std::string query_id, std::string sql,
                                         std::vector<DbValue> params) const override;
  Task<WriteResult> execute_write_tracked(std::string query_id, std::string sql,
                                          std::vector<DbValue> params) const override;
  Task<void> cancel_query(std::string query_id) const override;

  // Runs `work` on the provider's connection under its lock on a blocking
  // thread; `work` may take the link as its second argument. CONN_008 when
  // not connected; a connection broken earlier is reopened first.
  template <class F>
  auto with_connection(F work) const -> Task<detail::LinkWorkResult<F>>;

  // Runs `work` on a new connection of its own (same endpoint, put on `db`)
  // on a thread of the wait allowance (RES_004 when it is spent), outside
  // the provider's lock, and closes it after; registered under `query_id`
  // while it runs. QUERY_002 when cancelled or disconnected.
  template <class F>
  auto with_own_connection(std::optional<std::string> query_id, std::uint64_t db, F work) const
      -> Task<std::invoke_result_t<F&, RespConnection&>>;

  // The selected database number (what the editor paths SELECT).
  std::uint64_t selected_database_number() const;

 private:
  std::shared_ptr<RedisLink> link() const;
  static RespConnection& usable_connection(RedisLink& link);
  // One keyed write command on `database`; failures "Redis command failed: {}".
  Task<RespReply> keyed_command(std::string database, std::vector<std::string> argv, bool is_write) const;
  void refuse_if_read_only() const;
  // A listing reply keeps at most `row_limit` rows.
  Task<QueryResult> read_line(std::optional<std::string> query_id, std::string sql, std::vector<DbValue> params,
                              std::size_t row_limit) const;
  Task<WriteResult> write_line(std::optional<std::string> query_id, std::string sql, std::vector<DbValue> params) const;

 public:
  // A connection of its own while it runs: what cancel_query closes.
  struct OwnRun {
    std::mutex mutex;
    RespConnection* conn = nullptr;  // while the command runs
    bool cancelled = false;
  };

 private:
  // The runs of the moment, by query id (and those without one); shared
  // with each run, which may end after the provider is gone.
  struct OwnRuns {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<OwnRun>> named;
    std::set<std::shared_ptr<OwnRun>> unnamed;
    void end(const std::optional<std::string>& query_id, const std::shared_ptr<OwnRun>& run);
  };
  std::shared_ptr<OwnRun> start_own_run(const std::optional<std::string>& query_id) const;
  // Closes every connection of its own (disconnect).
  void abort_own_runs() const;
  std::shared_ptr<OwnRuns> runs_ = std::make_shared<OwnRuns>();
  // Sends the block; an error when it ran but some of its commands failed.
  Task<std::optional<AppError>> run_commit(std::vector<std::vector<std::string>> commands) const;

  mutable std::mutex state_mutex_;  // config_, client_, link_, selected_
  mutable ProviderConfig config_;
  mutable std::optional<RespEndpoint> client_;
  mutable std::shared_ptr<RedisLink> link_;
  mutable std::optional<std::uint64_t> selected_;

  // The queued transaction: the flag and the stored commands (token lists).
  mutable std::mutex tx_mutex_;
  mutable bool tx_open_ = false;
  mutable std::vector<std::vector<std::string>> tx_commands_;
};

// Puts the connection on `db` (no round trip when it is there already).
// Failures as map_redis_error with the context entry "op" = "SELECT n".
void select_database(RespConnection& conn, std::uint64_t db);

template <class F>
auto RedisProvider::with_own_connection(std::optional<std::string> query_id, std::uint64_t db, F work) const
    -> Task<std::invoke_result_t<F&, RespConnection&>> {
  std::shared_ptr<RedisLink> held = link();
  std::shared_ptr<OwnRun> run = start_own_run(query_id);
  struct End {
    std::shared_ptr<OwnRuns> runs;
    std::optional<std::string> id;
    std::shared_ptr<OwnRun> run;
    ~End() { runs->end(id, run); }
  } end{runs_, query_id, run};
  auto job = [held, run, db, fn = std::move(work)]() mutable {
    std::unique_ptr<RespConnection> conn;
    try {
      conn = RespConnection::open(held->endpoint, Clock::now() + held->connect_timeout);
    } catch (const RespError& e) {
      throw map_redis_error(e);
    }
    conn->set_io_timeout(held->io_timeout);
    {
      std::lock_guard lock(run->mutex);
      if (run->cancelled) throw AppError::from_code(ErrorCode::QUERY_002);
      run->conn = conn.get();
    }
    struct Detach {
      OwnRun& run;
      ~Detach() {
        std::lock_guard lock(run.mutex);
        run.conn = nullptr;
      }
    } detach{*run};
    try {
      select_database(*conn, db);
      return fn(*conn);
    } catch (...) {
      std::lock_guard lock(run->mutex);
      if (run->cancelled) throw AppError::from_code(ErrorCode::QUERY_002);
      throw;
    }
  };
  // The server decides when a blocking command ends: it waits outside the
  // blocking pool, so that many of them leave other connections their threads.
  co_return co_await run_waiting(std::move(job));
}

template <class F>
auto RedisProvider::with_connection(F work) const -> Task<detail::LinkWorkResult<F>> {
  std::shared_ptr<RedisLink> held = link();
  // The lock first, as a suspended wait: callers queued behind a slow server
  // take no thread. The guard goes with the job, so it is released only when
  // the work on the connection has ended, even if the caller stopped waiting.
  AsyncMutex::Guard locked = co_await held->lock.lock();
  auto guard = std::make_shared<AsyncMutex::Guard>(std::move(locked));
  auto job = [held, guard, fn = std::move(work)]() mutable {
    auto release = std::move(guard);
    return detail::call_with_link(fn, usable_connection(*held), *held);
  };
  co_return co_await run_blocking(std::move(job));
}

std::shared_ptr<ports::DatabaseProvider> make_redis_provider(domain::DatabaseType type, const ProviderConfig& config);

}  // namespace korvanest::providers::database::redis
