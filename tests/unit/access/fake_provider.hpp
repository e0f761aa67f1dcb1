// A scriptable provider for the pool, heartbeat and tracker tests: ping
// answers in order (true, false, an error, a hang until released), connect
// failures and delays, a log of cancel_query calls. One Script is shared by
// every provider the factory makes from it, so a rebuilt provider follows
// the same script.
#pragma once

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "domain/ports/database_provider.hpp"
#include "support/app_error.hpp"
#include "support/async_event.hpp"

namespace korvanest::testing {

using domain::ports::DatabaseProvider;

// Tag without data: ping recognises it by ruling out the other alternatives, then waits on
// release_hangs and answers true.
struct PingHang {};
// Answers after a timer instead of at once. With a delay beyond the caller's ping bound it acts as
// a time-out that still ends by itself.
struct PingDelay {
  std::chrono::milliseconds delay;
  bool answer = true;
};
using PingStep = std::variant<bool, AppError, PingHang, PingDelay>;

// The mutex covers the queues and logs, and the atomics need no lock. The disconnect, switch and
// delay settings are read without it, so set them before starting the calls that use them.
struct Script {
  std::mutex mutex;
  std::deque<PingStep> pings;  // consumed in order; then default_ping
  PingStep default_ping = true;
  // An empty optional is a success at that position: error, empty, error lets the second attempt
  // through and fails the first and third.
  std::deque<std::optional<AppError>> connects;  // consumed in order; then success
  // Tested before disconnect_hangs, so with both set disconnect throws and does not hang. It is
  // not consumed: every later disconnect throws too.
  std::optional<AppError> disconnect_error;
  bool disconnect_hangs = false;  // disconnect waits for release_hangs (a server that never answers)
  std::optional<AppError> switch_error;
  std::chrono::milliseconds connect_delay{0};

  std::atomic<int> providers_made{0};
  // Counted on entry, so failed attempts are included.
  std::atomic<int> connect_calls{0};
  std::atomic<int> disconnect_calls{0};
  std::atomic<int> ping_calls{0};
  // Pings that have entered and not yet ended. A caller that gave up on a hanging ping still finds
  // it counted here.
  std::atomic<int> pings_running{0};
  std::vector<std::string> cancel_log;      // guarded by mutex
  std::vector<std::string> switch_log;      // guarded by mutex
  std::vector<std::string> connect_targets; // guarded by mutex
  // Stays set once fired: later hanging pings, reads and disconnects of this script then pass at
  // once.
  AsyncEvent release_hangs;  // fired to let hanging pings and reads end
  AsyncEvent read_started;

  // Appends behind whatever is still queued, so steps that an earlier case left unused are
  // answered first.
  void push_pings(std::initializer_list<PingStep> steps) {
    std::lock_guard lock(mutex);
    for (auto& s : steps) pings.push_back(s);
  }
  // Returns a copy, so the caller can inspect it without the lock while further cancels are being
  // logged.
  std::vector<std::string> cancels() {
    std::lock_guard lock(mutex);
    return cancel_log;
  }
  // Taking and removing the step under one lock gives concurrent pings different steps. An empty
  // queue yields default_ping, which is not used up: after {false, false} the third ping gets the
  // default.
  PingStep next_ping() {
    std::lock_guard lock(mutex);
    if (pings.empty()) return default_ping;
    auto step = pings.front();
    pings.pop_front();
    return step;
  }
};

// Keeps almost no state of its own: behaviour and counters live in the shared script, which is why
// const methods can change them through the pointer. Methods that the script does not steer return
// empty or fixed values at once.
class FakeProvider final : public DatabaseProvider {
 public:
  FakeProvider(std::shared_ptr<Script> script, domain::ProviderConfig config)
      : script_(std::move(script)), config_(std::move(config)) {
    ++script_->providers_made;
  }

  Task<void> connect(std::string target) const override { co_await connect_with_config(target, config_); }
  // The passed configuration is ignored; the script alone decides the outcome. The target is
  // logged before the delay and the possible failure, so the log also holds attempts that did not
  // succeed.
  Task<void> connect_with_config(std::string target, domain::ProviderConfig) const override {
    ++script_->connect_calls;
    {
      // The lock is confined to this block because the coroutine may suspend on the timer below
      // and resume on another thread, while a std::mutex must be unlocked by the thread that
      // locked it.
      std::lock_guard lock(script_->mutex);
      script_->connect_targets.push_back(target);
    }
    if (script_->connect_delay.count() > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, script_->connect_delay);
      co_await t.async_wait(asio::use_awaitable);
    }
    std::optional<AppError> failure;
    {
      // The outcome is taken after the delay, so a failure queued while this attempt is waiting
      // still applies to it. With overlapping attempts, the first to finish its delay takes the
      // first entry.
      std::lock_guard lock(script_->mutex);
      if (!script_->connects.empty()) {
        failure = script_->connects.front();
        script_->connects.pop_front();
      }
    }
    if (failure) throw *failure;
    connected_ = true;
  }
  Task<void> disconnect() const override {
    ++script_->disconnect_calls;
    // Cleared before the error or the hang, so is_connected answers false even when disconnect
    // throws or has not returned.
    connected_ = false;
    if (script_->disconnect_error) throw *script_->disconnect_error;
    if (script_->disconnect_hangs) co_await script_->release_hangs.wait();
  }
  Task<bool> is_connected() const override { co_return connected_.load(); }
  Task<void> test_connection() const override { co_return; }
  Task<bool> ping() const override {
    ++script_->ping_calls;
    ++script_->pings_running;
    // Lowers the running count however the coroutine ends: by a return, by a thrown step, or when
    // its frame is destroyed while it is suspended.
    struct Running {
      std::atomic<int>& n;
      ~Running() { --n; }
    } running{script_->pings_running};
    auto step = script_->next_ping();
    if (auto* b = std::get_if<bool>(&step)) co_return *b;
    if (auto* e = std::get_if<AppError>(&step)) throw *e;
    if (auto* d = std::get_if<PingDelay>(&step)) {
      asio::steady_timer t(co_await asio::this_coro::executor, d->delay);
      co_await t.async_wait(asio::use_awaitable);
      co_return d->answer;
    }
    // Only PingHang is left at this point. A new alternative in PingStep would also end up here
    // unless it gets a branch above.
    co_await script_->release_hangs.wait();
    co_return true;
  }
  const domain::ProviderConfig& config() const override { return config_; }

  domain::ports::StatementClassification classify_statement(std::string_view) const override { return {}; }
  bool has_limit_clause(std::string_view) const override { return false; }
  // A read that lasts until the script releases it (a long statement).
  Task<domain::QueryResult> execute_read(std::string, std::vector<domain::DbValue>) const override {
    // Set before the wait, so a test that sees it knows the read has begun and will last until
    // release_hangs fires.
    script_->read_started.set();
    co_await script_->release_hangs.wait();
    co_return domain::QueryResult{};
  }
  Task<domain::WriteResult> execute_write(std::string, std::vector<domain::DbValue>) const override {
    co_return domain::WriteResult{};
  }
  Task<domain::QueryResult> execute_read_with_pagination(std::string, std::vector<domain::DbValue>, std::uint64_t,
                                                         std::uint64_t) const override {
    co_return domain::QueryResult{};
  }
  domain::ports::AutoLimitDecision classify_for_auto_limit(std::string_view) const override {
    return domain::ports::AutoLimitDecision::NotAQuery;
  }
  // Only records the id; a hanging read goes on until release_hangs fires. Holding the lock to the
  // end is fine because nothing is awaited under it.
  Task<void> cancel_query(std::string query_id) const override {
    std::lock_guard lock(script_->mutex);
    script_->cancel_log.push_back(std::move(query_id));
    co_return;
  }
  Task<std::string> export_rows(std::string, std::string, std::vector<domain::FilterCondition>,
                                std::optional<std::vector<std::string>>,
                                std::optional<domain::ports::ColumnTypeMap>) const override {
    co_return std::string();
  }
  Task<std::vector<std::string>> truncate_table(std::string, std::string, domain::TruncateOptions) const override {
    co_return std::vector<std::string>{};
  }
  Task<domain::ports::BuiltStatement> import_rows(std::string, std::string, std::vector<domain::ports::ImportRow>,
                                                  std::optional<domain::ports::ColumnTypeMap>) const override {
    co_return domain::ports::BuiltStatement{};
  }
  Task<std::vector<std::string>> drop_object(std::string, std::string, domain::ports::DropObjectKind,
                                             std::optional<std::string>) const override {
    co_return std::vector<std::string>{};
  }
  domain::ports::BuiltStatement build_update_cell_sql(std::string_view, const json&, std::string_view,
                                                      const json&) const override {
    return {};
  }

  Task<std::vector<std::string>> fetch_databases() const override { co_return std::vector<std::string>{}; }
  Task<domain::DatabaseInfo> get_database_info(std::string) const override { co_return domain::DatabaseInfo{}; }
  Task<std::vector<domain::SchemaObjectEntry>> fetch_tables(std::optional<std::string>, bool) const override {
    co_return std::vector<domain::SchemaObjectEntry>{};
  }
  Task<domain::TableInfo> get_table_size(std::optional<std::string>, std::string) const override {
    co_return domain::TableInfo{};
  }
  Task<void> create_database(std::string, std::optional<std::map<std::string, std::string>>) const override {
    co_return;
  }
  Task<void> drop_database(std::string) const override { co_return; }
  // Logged before the error is raised, so failed switches appear in switch_log as well. Unlike the
  // connect queue, switch_error stays in force for every call.
  Task<void> switch_database(std::string database) const override {
    {
      std::lock_guard lock(script_->mutex);
      script_->switch_log.push_back(database);
    }
    if (script_->switch_error) throw *script_->switch_error;
    co_return;
  }
  Task<std::string> current_database() const override { co_return std::string(); }
  Task<domain::DatabaseSchema> list_schema_objects(std::string) const override { co_return domain::DatabaseSchema{}; }
  Task<std::vector<domain::SchemaTable>> list_tables_with_columns(std::string) const override {
    co_return std::vector<domain::SchemaTable>{};
  }
  Task<std::vector<domain::ColumnInfo>> get_columns(std::string, std::string) const override {
    co_return std::vector<domain::ColumnInfo>{};
  }
  Task<domain::TableStructure> get_table_structure(std::string, std::string) const override {
    co_return domain::TableStructure{};
  }
  Task<std::string> get_table_ddl(std::string, std::string) const override { co_return std::string(); }
  Task<std::string> get_routine_ddl(std::string, std::string, std::string, std::optional<std::string>) const override {
    co_return std::string();
  }

  Task<void> begin_transaction() const override { co_return; }
  Task<void> commit_transaction() const override { co_return; }
  Task<void> rollback_transaction() const override { co_return; }
  Task<bool> transaction_state() const override { co_return false; }

  std::string_view provider_name() const override { return "Fake"; }
  // Of these capability answers only is_sql is true. The transaction methods above still succeed
  // as no-ops although transactions are reported as unsupported.
  bool supports_schemas() const override { return false; }
  bool supports_transactions() const override { return false; }
  bool supports_transactional_ddl() const override { return false; }
  bool is_sql() const override { return true; }
  bool supports_streaming() const override { return false; }
  bool is_file_database() const override { return false; }
  bool supports_pinned_script_session() const override { return false; }
  bool is_key_value_store() const override { return false; }
  bool is_postgres_family() const override { return false; }

 private:
  std::shared_ptr<Script> script_;
  domain::ProviderConfig config_;
  // Mutable because connect and disconnect are const in the interface. It becomes true only at the
  // end of a successful connect.
  mutable std::atomic<bool> connected_{false};
};

}  // namespace korvanest::testing
