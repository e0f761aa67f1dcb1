/*
 * Opens, swaps, checks and closes the connection pool of one MySQL or MariaDB provider, and runs
 * transactions on a connection taken out of that pool. The pool pointer and URL are guarded by
 * state_mutex_, held for short copies and swaps and not across a co_await; the transaction slot
 * has its own awaitable lock, held while a transaction is opened or ended. Until a connect has
 * succeeded, calls that need the pool throw CONN_008 or answer empty or false. Client errors that
 * are reported are caught as MyError, kept in an optional and thrown as AppError once the handler
 * is left.
 */
#include "providers/database/mysql/mysql_provider.hpp"

#include "providers/database/mysql/my_url.hpp"
#include "support/redact.hpp"

namespace korvanest::providers::database::mysql {

namespace {

std::string masked(std::string text, const MyConnectParams& params) {
  // The client never echoes a password, but a user name or path might hold
  // one by mistake: mask what the URL carried.
  if (params.password && !params.password->empty()) {
    for (auto at = text.find(*params.password); at != std::string::npos; at = text.find(*params.password, at)) {
      text.replace(at, params.password->size(), "***");
    }
  }
  return redact_secrets(text);
}

// Turns a failure of my_connect into the caller's error. Kinds other than Tls and Server leave the
// failure's default kind, and the SQLSTATE is passed on only when the server itself answered.
AppError connect_error(std::string_view context, const MyError& e, const MyConnectParams& params) {
  ConnectFailure failure;
  failure.display_text = masked(e.text(), params);
  if (e.kind() == MyError::Kind::Tls) failure.kind = ConnectFailure::Kind::Tls;
  else if (e.kind() == MyError::Kind::Server) failure.kind = ConnectFailure::Kind::Server;
  if (!e.sqlstate().empty() && e.kind() == MyError::Kind::Server) failure.sqlstate = e.sqlstate();
  return connect_error_to_app_error(context, failure);
}

}  // namespace

// Only the client's text goes through redaction; the prefix is copied as it is, so it must not
// carry anything secret.
AppError driver_error(ErrorCode code, std::string_view prefix, const MyError& error) {
  return AppError(code, std::string(prefix) + redact_secrets(error.text()));
}

// `built` is the error the caller would otherwise throw. A lost connection replaces it altogether,
// a pool time-out keeps its code and text and only adds context, and the rest return it unchanged.
AppError map_driver_error(AppError built, const MyError& error) {
  const auto lost = [] { return AppError(ErrorCode::CONN_011, "Connection lost - the database server is unreachable"); };
  switch (error.kind()) {
    case MyError::Kind::Io: return lost();
    case MyError::Kind::PoolTimeout: return std::move(built).with_context("probe_liveness", "1");
    case MyError::Kind::Server: {
      const auto& state = error.sqlstate();
      if (state == "57P01") return lost();
      // SQLSTATE 08S01 starts with 08 and counts as lost; 08004 has the same class but means the
      // server rejected the connection, so `built` stands.
      if (state.size() >= 2 && state.compare(0, 2, "08") == 0 && !(state.size() == 5 && state == "08004")) {
        return lost();
      }
      // Server errors that mean the connection went away (KILL CONNECTION,
      // server shutdown) arrive with SQLSTATE 70100 or HY000.
      if (error.number() == 1927 || error.number() == 1053) return lost();
      return built;
    }
    default: return built;
  }
}

// The read-only flag is read from config_, not from the parameter, which has been moved from by
// then; this relies on config_ being declared before read_only_ in the class.
MysqlProvider::MysqlProvider(ProviderConfig config, bool is_mariadb)
    : config_(std::move(config)),
      transaction_(std::make_shared<MyTransactionSlot>()),
      running_(std::make_shared<RunningQueries>()),
      read_only_(std::make_shared<std::atomic<bool>>(config_.read_only)),
      is_mariadb_(is_mariadb) {}

MysqlProvider::~MysqlProvider() = default;

// Returns a copy of the pointer, so a caller keeps its pool alive after the mutex is released,
// even if a reconnect or disconnect swaps pool_ meanwhile.
std::shared_ptr<MyPool> MysqlProvider::current_pool() const {
  std::lock_guard lock(state_mutex_);
  return pool_;
}

std::shared_ptr<MyPool> MysqlProvider::pool_or_not_connected() const {
  auto pool = current_pool();
  if (!pool) throw AppError(ErrorCode::CONN_008, "Not connected to database");
  return pool;
}

std::optional<MyPool::Stats> MysqlProvider::pool_stats() const {
  auto pool = current_pool();
  if (!pool) return std::nullopt;
  return pool->stats();
}

// A coroutine that takes its URL by reference: the string must outlive the await.
// connect_with_config keeps it in its own frame and moves it into connection_url_ only afterwards.
Task<std::shared_ptr<MyPool>> MysqlProvider::my_connect(const std::string& url) const {
  MyConnectParams params = parse_mysql_url(url);
  if (config_.tls && config_.tls->client_key_password) params.ssl_key_passphrase = config_.tls->client_key_password;
  // The pool's connections get the shared flag itself, not its present value, which is how
  // set_read_only reaches them later.
  params.read_only = read_only_;
  // Copied before params is moved into the pool, because connect_error still needs the password to
  // mask it.
  const MyConnectParams for_messages = params;
  std::shared_ptr<MyPool> pool;
  std::optional<MyError> failure;
  try {
    pool = co_await MyPool::create(std::move(params), driver::pool_options_from(config_.pool));
  } catch (const MyError& e) {
    failure = e;
  }
  if (failure) throw connect_error("Failed to create connection pool", *failure, for_messages);
  // One connection is borrowed and given back at once, so that connecting succeeds only if the
  // pool could really hand one out.
  try {
    auto lease = co_await pool->acquire();
    lease.release();
  } catch (const MyError& e) {
    failure = e;
  }
  // Handled outside the catch block because C++ does not allow co_await inside a handler, and the
  // pool has to be closed before the error is thrown.
  if (failure) {
    co_await pool->close();
    throw connect_error("Failed to establish connection", *failure, for_messages);
  }
  co_return pool;
}

Task<void> MysqlProvider::connect(std::string connection_string) const {
  co_await connect_with_config(std::move(connection_string), domain::default_connection_config());
}

Task<void> MysqlProvider::connect_with_config(std::string connection_string, ProviderConfig config) const {
  // Must be set before my_connect, which reads the TLS and pool settings from config_.
  config_ = std::move(config);
  // Stored into the existing atomic rather than a new one, since forks and earlier connections
  // hold this same pointer.
  read_only_->store(config_.read_only);
  auto pool = co_await my_connect(connection_string);
  std::shared_ptr<MyPool> previous;
  {
    // The new pool is in place only now: if my_connect throws, the earlier pool and URL stay as
    // they were.
    std::lock_guard lock(state_mutex_);
    previous = std::move(pool_);
    pool_ = std::move(pool);
    connection_url_ = std::move(connection_string);
  }
  // The previous pool is released, not closed: a fork may still use it.
}

Task<void> MysqlProvider::disconnect() const {
  {
    // The slot's lock is taken and released before the pool is touched, so a statement holding it
    // finishes first.
    auto slot = transaction_;
    auto guard = co_await slot->lock.lock();
    // An open transaction is dropped with its connection, not committed.
    slot->conn.reset();
    // Cleared together with conn: a pinned slot always holds a connection, and the pinned branches
    // dereference it without a null check.
    slot->pinned = false;
  }
  std::shared_ptr<MyPool> pool;
  {
    std::lock_guard lock(state_mutex_);
    pool = std::move(pool_);
    pool_.reset();
    connection_url_.reset();
  }
  // Awaited after the mutex scope has ended; a std::mutex must not be held across a suspension.
  if (pool) co_await pool->close();
}

Task<bool> MysqlProvider::is_connected() const { co_return current_pool() != nullptr; }

Task<void> MysqlProvider::test_connection() const {
  auto pool = pool_or_not_connected();
  std::optional<MyError> failure;
  try {
    auto lease = co_await pool->acquire();
    co_await lease->query("SELECT 1");
  } catch (const MyError& e) {
    failure = e;
  }
  if (failure) throw driver_error(ErrorCode::CONN_001, "Connection test failed: ", *failure);
}

// Answers false both without a pool and when the client reports an error, where test_connection
// throws in either case.
Task<bool> MysqlProvider::ping() const {
  auto pool = current_pool();
  if (!pool) co_return false;
  try {
    auto lease = co_await pool->acquire();
    co_return co_await lease->ping();
  } catch (const MyError&) {
  }
  co_return false;
}

const ProviderConfig& MysqlProvider::config() const { return config_; }

std::optional<std::string> MysqlProvider::tls_summary() const {
  auto pool = current_pool();
  if (!pool) return std::nullopt;
  return std::string(tls_mode_name(pool->params().tls_mode));
}

Task<std::optional<ports::TlsState>> MysqlProvider::tls_state() const {
  auto pool = pool_or_not_connected();
  ports::TlsState out;
  out.mode = std::string(tls_mode_name(pool->params().tls_mode));
  std::optional<MyError> failure;
  try {
    auto lease = co_await pool->acquire();
    out.cipher = lease->tls_cipher();
    out.protocol = lease->tls_version();
  } catch (const MyError& e) {
    failure = e;
  }
  if (failure) throw driver_error(ErrorCode::CONN_001, "Failed to read the TLS state: ", *failure);
  // The mode says only what was asked for; encryption is judged from the cipher of the borrowed
  // connection, so an empty cipher means a plain one.
  out.encrypted = !out.cipher.empty();
  co_return out;
}

void MysqlProvider::set_read_only(bool read_only) const {
  {
    std::lock_guard lock(state_mutex_);
    config_.read_only = read_only;
  }
  read_only_->store(read_only);
}

// The fork shares the pool, the running-statement registry and the read-only flag, but keeps the
// fresh transaction slot its constructor made, so its transactions are separate. Null when not
// connected.
std::shared_ptr<ports::DatabaseProvider> MysqlProvider::fork_with_shared_pool() const {
  auto pool = current_pool();
  if (!pool) return nullptr;
  auto fork = std::make_shared<MysqlProvider>(config_, is_mariadb_);
  fork->running_ = running_;
  fork->read_only_ = read_only_;
  fork->pool_ = std::move(pool);
  // No connection string: a database switch on the fork is refused.
  return fork;
}

// ------------------------------------------------------------ transactions

Task<void> MysqlProvider::begin_transaction() const {
  co_await MysqlProvider::begin_transaction_with("START TRANSACTION");
}

Task<bool> MysqlProvider::pin_session() const {
  auto slot = transaction_;
  auto guard = co_await slot->lock.lock();
  // Tested before conn because a pinned slot also holds a connection. An unpinned slot with a
  // connection belongs to an open transaction and cannot be pinned.
  if (slot->pinned) co_return true;
  if (slot->conn) co_return false;
  auto pool = current_pool();
  if (!pool) co_return false;
  std::optional<MyError> failure;
  try {
    // Reset by the pool if the last borrower changed its session; taken
    // out of the pool for good (the pool opens another in its place).
    auto lease = co_await pool->acquire();
    slot->conn = lease.detach();
  } catch (const MyError& e) {
    failure = e;
  }
  if (failure) throw driver_error(ErrorCode::CONN_001, "Failed to acquire a connection for the session: ", *failure);
  slot->pinned = true;
  co_return true;
}

Task<void> MysqlProvider::begin_transaction_with(std::string opening) const {
  auto slot = transaction_;
  auto guard = co_await slot->lock.lock();
  if (slot->pinned) {
    // The session's own connection: its autocommit setting is the user's.
    if (slot->conn->in_transaction()) throw AppError(ErrorCode::TX_002, "A transaction is already active");
    std::optional<MyError> failure;
    try {
      co_await slot->conn->query(opening);
    } catch (const MyError& e) {
      failure = e;
    }
    if (failure) throw driver_error(ErrorCode::TX_002, "Failed to start transaction: ", *failure);
    co_return;
  }
  if (slot->conn) throw AppError(ErrorCode::TX_002, "A transaction is already active");
  auto pool = pool_or_not_connected();
  std::optional<MyError> failure;
  MyLease lease;
  try {
    lease = co_await pool->acquire();
  } catch (const MyError& e) {
    failure = e;
  }
  if (failure) throw driver_error(ErrorCode::CONN_001, "Failed to acquire connection for transaction: ", *failure);
  try {
    // With autocommit off, a statement that commits implicitly, such as CREATE TABLE, does not end
    // transactional mode: the server opens a new transaction at the next statement that needs one.
    co_await lease->query("SET autocommit = 0");
  } catch (const MyError& e) {
    failure = e;
  }
  if (failure) throw driver_error(ErrorCode::TX_002, "Failed to disable autocommit: ", *failure);
  // From here on the connection must not go back with autocommit off: an
  // abandoned begin leaves it marked broken, so the pool closes it.
  struct Restore {
    MyLease& lease;
    bool armed = true;
    // Declared after `lease`, so it runs before the lease's own destructor and can discard the
    // connection before that gives it back.
    ~Restore() {
      if (armed && lease) lease.discard();
    }
  } restore{lease};
  try {
    co_await lease->query(opening);
  } catch (const MyError& e) {
    failure = e;
  }
  if (failure) {
    bool restored = false;
    try {
      co_await lease->query("SET autocommit = 1");
      restored = true;
    } catch (const MyError&) {
    }
    // With autocommit back on, the connection returns to the pool; otherwise the guard stays armed
    // and discards it as the throw below unwinds.
    restore.armed = !restored;
    if (restored) lease.release();
    throw driver_error(ErrorCode::TX_002, "Failed to start transaction: ", *failure);
  }
  restore.armed = false;
  // The connection leaves the pool with autocommit off and stays in the slot until end_transaction
  // or disconnect takes it out.
  slot->conn = lease.detach();
}

// Must run directly after the rollback on the same connection, as another statement would replace
// the server's warnings. A count of zero saves the round trip.
Task<bool> kept_non_transactional_changes(MyConnection& conn) {
  if (conn.warning_count() == 0) co_return false;
  try {
    auto warnings = co_await conn.query("SHOW WARNINGS");
    for (const auto& row : warnings.rows) {
      // SHOW WARNINGS returns level, code and message, so index 1 is the code, compared as text.
      if (row.size() > 1 && row[1] && *row[1] == "1196") co_return true;
    }
  } catch (const MyError&) {
    // Unread, the rollback is taken for whole as before.
  }
  co_return false;
}

namespace {

// Ends the transaction with `statement`; answers false when a ROLLBACK kept
// changes it could not undo.
Task<bool> end_transaction(MyTransactionSlot& slot, const char* statement, ErrorCode code, const char* prefix) {
  // Decided by the exact text, so a rollback must be passed as "ROLLBACK" for its warnings to be
  // looked at.
  const bool rollback = std::string_view(statement) == "ROLLBACK";
  auto guard = co_await slot.lock.lock();
  if (slot.pinned) {
    // The connection stays the session's; with autocommit off the server
    // opens the next transaction by itself.
    if (!slot.conn->in_transaction()) throw AppError::from_code(ErrorCode::TX_005);
    std::optional<MyError> failure;
    try {
      co_await slot.conn->query(statement);
    } catch (const MyError& e) {
      failure = e;
    }
    if (failure) throw driver_error(code, prefix, *failure);
    if (!rollback) co_return true;
    const bool kept = co_await kept_non_transactional_changes(*slot.conn);
    co_return !kept;
  }
  // Moved out before the statement runs, so the slot is empty whatever happens: even after a
  // failed COMMIT the connection is closed and a new transaction can begin.
  auto conn = std::move(slot.conn);
  if (!conn) throw AppError::from_code(ErrorCode::TX_005);
  std::optional<MyError> failure;
  try {
    co_await conn->query(statement);
  } catch (const MyError& e) {
    failure = e;
  }
  if (failure) throw driver_error(code, prefix, *failure);
  bool whole = true;
  // Asked before the SET below, which would clear the warnings of the rollback.
  if (rollback) whole = !co_await kept_non_transactional_changes(*conn);
  try {
    co_await conn->query("SET autocommit = 1");
  } catch (const MyError&) {
  }
  // The detached connection is closed here, never pooled again.
  co_return whole;
}

}  // namespace

Task<void> MysqlProvider::commit_transaction() const {
  // This copy keeps the slot alive while end_transaction, which holds only a reference, is
  // suspended.
  auto slot = transaction_;
  co_await end_transaction(*slot, "COMMIT", ErrorCode::TX_003, "Failed to commit transaction: ");
}

Task<void> MysqlProvider::rollback_transaction() const {
  auto slot = transaction_;
  // The answer about changes that could not be undone is dropped here;
  // rollback_transaction_undoing_all returns it.
  co_await end_transaction(*slot, "ROLLBACK", ErrorCode::TX_004, "Failed to rollback transaction: ");
}

Task<bool> MysqlProvider::rollback_transaction_undoing_all() const {
  auto slot = transaction_;
  co_return co_await end_transaction(*slot, "ROLLBACK", ErrorCode::TX_004, "Failed to rollback transaction: ");
}

Task<bool> MysqlProvider::transaction_state() const {
  auto slot = transaction_;
  auto guard = co_await slot->lock.lock();
  if (slot->pinned) co_return slot->conn->in_transaction();
  // A transaction's own connection runs with autocommit off: in one until
  // it is ended or the server closes it.
  co_return slot->conn != nullptr && !slot->conn->lost();
}

Task<ports::TransactionTurn> MysqlProvider::transaction_turn() const {
  auto slot = transaction_;
  auto guard = co_await slot->lock.lock();
  if (!slot->conn) co_return ports::TransactionTurn::Kept;
  // Read before the in-transaction test, so it is taken even when the answer turns out to be
  // Ended.
  const bool committed = slot->conn->take_transaction_restart();
  if (!slot->conn->in_transaction()) co_return ports::TransactionTurn::Ended;
  co_return committed ? ports::TransactionTurn::Restarted : ports::TransactionTurn::Kept;
}

std::shared_ptr<ports::DatabaseProvider> make_mysql_provider(domain::DatabaseType type, const ProviderConfig& config) {
  return std::make_shared<MysqlProvider>(config, type == domain::DatabaseType::Mariadb);
}

}  // namespace korvanest::providers::database::mysql
