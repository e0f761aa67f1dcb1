// Connecting, the pool's life, liveness and transactions.
#include "providers/database/mssql/mssql_provider.hpp"

#include "providers/database/mssql/ms_client_config.hpp"
#include "support/redact.hpp"

namespace korvanest::providers::database::mssql {

namespace {

std::string masked(std::string text, const SqlServerConnectParams& params) {
  // The password is optional in the parameters, and an empty one is skipped: searching for an
  // empty text matches at every position, so there would be nothing to mask.
  if (params.password && !params.password->empty()) {
    for (auto at = text.find(*params.password); at != std::string::npos; at = text.find(*params.password, at)) {
      text.replace(at, params.password->size(), "***");
    }
  }
  return redact_secrets(text);
}

// Runs one statement on a session and drops its rows (the handshake, BEGIN,
// COMMIT, ROLLBACK). Throws MsError.
Task<void> run_plain(MsConnection& conn, std::string sql) {
  // The job owns the statement text but only borrows the session, so the caller must keep its
  // lease or pointer alive until the co_await returns. Reading every result set to its end leaves
  // nothing pending when the next statement is sent on the same session.
  auto job = [&conn, sql = std::move(sql)] {
    conn.send(sql, {});
    while (conn.next_result()) {
      while (conn.has_columns() && conn.next_row()) {
      }
    }
  };
  co_await run_blocking(std::move(job));
}

}  // namespace

// The code and prefix passed in apply only when the error is neither a cancellation nor an I/O
// failure. A COMMIT that fails with Kind::Io therefore surfaces as CONN_011 without the commit
// prefix, not as TX_003.
AppError ms_statement_error(ErrorCode code, std::string_view prefix, const MsError& error) {
  switch (error.kind()) {
    case MsError::Kind::Cancelled: return AppError(ErrorCode::QUERY_002, "Query was cancelled");
    case MsError::Kind::Io: return AppError(ErrorCode::CONN_011, redact_secrets(error.text()));
    default: break;
  }
  AppError out(code, std::string(prefix) + redact_secrets(error.text()));
  // A pool timeout keeps the caller's code and prefix and additionally carries the probe_liveness
  // context entry.
  if (error.kind() == MsError::Kind::PoolTimeout) return std::move(out).with_context("probe_liveness", "1");
  return out;
}

AppError ms_connect_error(std::string_view prefix, const MsError& error, const SqlServerConnectParams& params) {
  // Error 18456 returns the server's text alone, without the prefix or the encryption note; any
  // other number gets prefix, masked text and TLS mode, in that order.
  if (error.number() == 18456) return AppError(ErrorCode::CONN_012, masked(error.text(), params));
  // The TLS settings in force belong to every other failure to connect.
  return AppError(ErrorCode::CONN_001, std::string(prefix) + masked(error.text(), params) +
                                           " [encryption: " + client_tls_mode(params) + "]");
}

MssqlProvider::MssqlProvider(ProviderConfig config)
    : config_(std::move(config)),
      transaction_(std::make_shared<MsTransactionSlot>()),
      running_(std::make_shared<MsRunning>()) {}

MssqlProvider::~MssqlProvider() = default;

// Returns a copy of the pointer made under the mutex. The caller's copy keeps the pool object
// alive across a co_await even if disconnect clears pool_ meanwhile, and the mutex is never held
// while suspended.
std::shared_ptr<MsPool> MssqlProvider::current_pool() const {
  std::lock_guard lock(state_mutex_);
  return pool_;
}

std::shared_ptr<MsPool> MssqlProvider::pool_or_not_connected() const {
  auto pool = current_pool();
  if (!pool) throw AppError(ErrorCode::CONN_008, "Not connected to database");
  return pool;
}

std::optional<MsPool::Stats> MssqlProvider::pool_stats() const {
  auto pool = current_pool();
  if (!pool) return std::nullopt;
  return pool->stats();
}

Task<void> MssqlProvider::connect(std::string connection_string) const {
  co_await connect_with_config(std::move(connection_string), domain::default_connection_config());
}

Task<void> MssqlProvider::connect_with_config(std::string connection_string, ProviderConfig config) const {
  // Set before the pool is created because the pool options are read from config_. The new
  // configuration stays in place even when connecting fails.
  config_ = std::move(config);
  const SqlServerConnectParams params = parse_sqlserver_url(connection_string);
  MsLoginParams login;
  login.section = ensure_client_config_section(params);
  login.user = params.user.value_or("");
  login.password = params.password.value_or("");
  login.database = params.database;
  std::shared_ptr<MsPool> pool;
  std::optional<MsError> failure;
  try {
    pool = co_await MsPool::create(std::move(login), driver::pool_options_from(config_.pool));
  } catch (const MsError& e) {
    failure = e;
  }
  if (failure) throw ms_connect_error("Failed to create MSSQL connection pool: ", *failure, params);
  // Tells the two failures of the next block apart: the prefix changes once a session is acquired,
  // so an error from SELECT 1 reads as a failed handshake.
  const char* stage = "Failed to establish MSSQL connection: ";
  try {
    auto lease = co_await pool->acquire();
    stage = "MSSQL connection handshake failed: ";
    co_await run_plain(*lease, "SELECT 1");
  } catch (const MsError& e) {
    // The error is only stored here, because co_await is not allowed in a catch handler and the
    // new pool has to be closed with one. By then the lease, local to the try block, has been
    // released.
    failure = e;
  }
  if (failure) {
    co_await pool->close();
    throw ms_connect_error(stage, *failure, params);
  }
  // Declared outside the locked block so that this reference to the old pool is dropped after
  // state_mutex_ is released. Until this point a failed connect leaves the old pool in use.
  std::shared_ptr<MsPool> previous;
  {
    std::lock_guard lock(state_mutex_);
    previous = std::move(pool_);
    pool_ = std::move(pool);
    connection_string_ = std::move(connection_string);
    params_ = params;
  }
}

Task<void> MssqlProvider::disconnect() const {
  {
    auto slot = transaction_;
    auto guard = co_await slot->lock.lock();
    // Closing the session ends its transaction on the server; nothing is committed.
    slot->conn.reset();
  }
  std::shared_ptr<MsPool> pool;
  {
    std::lock_guard lock(state_mutex_);
    // The pool is taken out under the mutex and closed after it is released, so new callers see
    // "not connected" at once and no suspension happens with the mutex held.
    pool = std::move(pool_);
    pool_.reset();
    connection_string_.reset();
  }
  if (pool) co_await pool->close();
}

// Reports only whether a pool is held and sends nothing to the server; ping is the check that does
// a round trip.
Task<bool> MssqlProvider::is_connected() const { co_return current_pool() != nullptr; }

Task<void> MssqlProvider::test_connection() const {
  auto pool = pool_or_not_connected();
  std::optional<MsError> failure;
  try {
    auto lease = co_await pool->acquire();
    co_await run_plain(*lease, "SELECT 1");
  } catch (const MsError& e) {
    failure = e;
  }
  if (failure) throw ms_statement_error(ErrorCode::CONN_001, "Connection test failed: ", *failure);
}

// Gives false both without a pool and on an MsError; exceptions of other types still reach the
// caller.
Task<bool> MssqlProvider::ping() const {
  auto pool = current_pool();
  if (!pool) co_return false;
  bool ok = false;
  try {
    auto lease = co_await pool->acquire();
    co_await run_plain(*lease, "SELECT 1");
    ok = true;
  } catch (const MsError&) {
  }
  co_return ok;
}

const ProviderConfig& MssqlProvider::config() const { return config_; }

Task<std::optional<ports::TlsState>> MssqlProvider::tls_state() const {
  // Called only for its exception: CONN_008 when there is no pool.
  pool_or_not_connected();
  std::optional<SqlServerConnectParams> params;
  {
    std::lock_guard lock(state_mutex_);
    params = params_;
  }
  if (!params) co_return std::nullopt;
  ports::TlsState out;
  out.mode = client_tls_mode(*params);
  // db-lib does not tell what a session negotiated.
  out.encrypted = params->encryption != EncryptionMode::Off;
  co_return out;
}

std::shared_ptr<ports::DatabaseProvider> MssqlProvider::fork_with_shared_pool() const {
  auto pool = current_pool();
  if (!pool) return nullptr;
  // The constructor gives the fork a transaction slot of its own, so a transaction begun here is
  // invisible to the fork; the pool and the running registry are then shared.
  auto fork = std::make_shared<MssqlProvider>(config_);
  fork->running_ = running_;
  std::lock_guard lock(state_mutex_);
  fork->pool_ = std::move(pool);
  fork->connection_string_ = connection_string_;
  fork->params_ = params_;
  return fork;
}

// ------------------------------------------------------------ transactions

Task<void> MssqlProvider::begin_transaction() const {
  auto slot = transaction_;
  // Held from the check to the final assignment, so of two concurrent calls the second waits and
  // then gets TX_001.
  auto guard = co_await slot->lock.lock();
  if (slot->conn) throw AppError(ErrorCode::TX_001, "A transaction is already active");
  auto pool = pool_or_not_connected();
  std::optional<MsError> failure;
  MsLease lease;
  try {
    lease = co_await pool->acquire();
  } catch (const MsError& e) {
    failure = e;
  }
  if (failure) throw ms_statement_error(ErrorCode::CONN_001, "Failed to acquire connection for transaction: ", *failure);
  try {
    co_await run_plain(*lease, "BEGIN TRANSACTION");
  } catch (const MsError& e) {
    failure = e;
  }
  if (failure) {
    // The session's transaction state is uncertain after a failed BEGIN, so it is discarded and
    // the slot stays empty.
    lease.discard();
    throw ms_statement_error(ErrorCode::TX_002, "Failed to begin transaction: ", *failure);
  }
  // Detaching takes the session out of the lease, so it outlives this call and belongs to the slot
  // until commit, rollback or disconnect.
  slot->conn = lease.detach();
}

namespace {

Task<void> end_transaction(MsTransactionSlot& slot, const char* statement, ErrorCode code, const char* prefix) {
  auto guard = co_await slot.lock.lock();
  // Emptying the slot first means a failed statement also ends the transaction here:
  // transaction_state then gives false and a new begin is accepted. With no open transaction the
  // result is TX_005. The local is destroyed before the guard, so the session is gone when the
  // lock is released.
  auto conn = std::move(slot.conn);
  if (!conn) throw AppError::from_code(ErrorCode::TX_005);
  std::optional<MsError> failure;
  try {
    co_await run_plain(*conn, statement);
  } catch (const MsError& e) {
    failure = e;
  }
  // The session is closed in either case: after a failed COMMIT its state on
  // the server is unknown, and it never goes back to the pool.
  if (failure) throw ms_statement_error(code, prefix, *failure);
}

}  // namespace

Task<void> MssqlProvider::commit_transaction() const {
  // end_transaction takes the slot by reference, so this local shared pointer keeps it alive while
  // the coroutine is suspended.
  auto slot = transaction_;
  co_await end_transaction(*slot, "COMMIT TRANSACTION", ErrorCode::TX_003, "Failed to commit transaction: ");
}

Task<void> MssqlProvider::rollback_transaction() const {
  auto slot = transaction_;
  co_await end_transaction(*slot, "ROLLBACK TRANSACTION", ErrorCode::TX_004, "Failed to rollback transaction: ");
}

Task<bool> MssqlProvider::transaction_state() const {
  auto slot = transaction_;
  // Waits for a begin, commit or rollback in progress, so the answer is never taken halfway
  // through one.
  auto guard = co_await slot->lock.lock();
  co_return slot->conn != nullptr;
}

// The database type is ignored, and the provider comes back without a pool: operations that need
// one throw CONN_008 until connect succeeds.
std::shared_ptr<ports::DatabaseProvider> make_mssql_provider(domain::DatabaseType, const ProviderConfig& config) {
  return std::make_shared<MssqlProvider>(config);
}

}  // namespace korvanest::providers::database::mssql
