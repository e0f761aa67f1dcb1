// Explicit transactions on a dedicated connection of their own.
#include <libpq-fe.h>

#include "providers/database/postgres/connect_options.hpp"
#include "providers/database/postgres/postgres_provider.hpp"
#include "providers/database/postgres/provider_steps.hpp"
#include "support/redact.hpp"

namespace korvanest::providers::database::postgres {

// Opens, ends and reports on explicit transactions through one slot, transaction_, that holds a
// connection, its catalog and a pinned flag. The slot works in two ways: a pinned connection,
// detached from the pool by pin_session, stays there across transactions, while an unpinned one is
// opened for a single transaction and leaves the slot when that ends. The methods that touch the
// slot first acquire its guard and keep it until they finish, including across the server round
// trip. Driver failures surface as AppError with a code for the step that failed.
Task<void> PostgresProvider::begin_transaction() const { co_await PostgresProvider::begin_transaction_with("BEGIN"); }

namespace {

// A transaction on a pinned connection: the statement runs there, and the
// connection stays whatever the outcome.
Task<void> begin_on_pinned(PgConnection& conn, const std::string& opening) {
  // An aborted transaction (PQTRANS_INERROR) is refused here too: it has to be ended before the
  // pinned connection can begin another.
  if (conn.transaction_status() != PQTRANS_IDLE) throw AppError(ErrorCode::TX_002, "A transaction is already active");
  std::optional<PgError> failure;
  try {
    co_await conn.execute(opening);
  } catch (const PgError& e) {
    failure = e;
  }
  if (failure) throw driver_error(ErrorCode::TX_002, "Failed to begin transaction: ", *failure);
  // The opening text comes from the caller, so success alone proves nothing: "SELECT 1" would run
  // without error and leave the connection idle.
  if (conn.transaction_status() != PQTRANS_INTRANS) {
    throw AppError(ErrorCode::TX_002, "Failed to begin transaction: the statement did not open one");
  }
}

Task<void> end_on_pinned(PgConnection& conn, bool commit) {
  // Read before the statement runs, because ending the transaction changes the status and the
  // check after COMMIT needs the earlier one.
  const int status = conn.transaction_status();
  if (status != PQTRANS_INTRANS && status != PQTRANS_INERROR) throw AppError(ErrorCode::TX_005, "No active transaction");
  std::optional<PgError> failure;
  ExecOutcome outcome;
  try {
    outcome = co_await conn.execute(commit ? "COMMIT" : "ROLLBACK");
  } catch (const PgError& e) {
    failure = e;
  }
  if (failure) {
    throw driver_error(commit ? ErrorCode::TX_003 : ErrorCode::TX_004,
                       commit ? "Failed to commit transaction: " : "Failed to rollback transaction: ", *failure);
  }
  // PostgreSQL raises no error when COMMIT meets an aborted transaction, so the loss shows only in
  // the earlier status or the command tag. For a rollback that tag is the expected answer, hence
  // the test on commit.
  if (commit && (status == PQTRANS_INERROR || outcome.command_tag == "ROLLBACK")) {
    throw AppError(ErrorCode::TX_003,
                   "Failed to commit transaction: the transaction was aborted by an earlier error and has been "
                   "rolled back; none of its changes were saved");
  }
}

}  // namespace

// Answers true if the session is pinned, also when it already was, and false if a dedicated
// transaction occupies the slot or there is no pool. When acquiring fails, the slot is left as it
// was, so a later call can try again.
Task<bool> PostgresProvider::pin_session() const {
  auto slot = transaction_;
  auto guard = co_await slot->acquire();
  if (slot->pinned) co_return true;
  if (slot->conn) co_return false;
  auto ctx = current_pool();
  if (!ctx) co_return false;
  std::optional<PgError> failure;
  try {
    // Reset by the pool if the last borrower changed its session; taken
    // out of the pool for good (the pool opens another in its place).
    auto lease = co_await ctx->pool->acquire();
    slot->conn = lease.detach();
  } catch (const PgError& e) {
    failure = e;
  }
  if (failure) throw driver_error(ErrorCode::CONN_001, "Failed to acquire a connection for the session: ", *failure);
  slot->catalog = ctx->catalog;
  // Set only once conn is filled: the other methods dereference slot->conn without a null check
  // whenever pinned is true.
  slot->pinned = true;
  co_return true;
}

// On an unpinned slot the new connection stays in a local until the opening statement is verified,
// so a throw at any step leaves the slot empty.
Task<void> PostgresProvider::begin_transaction_with(std::string opening) const {
  auto slot = transaction_;
  auto guard = co_await slot->acquire();
  if (slot->pinned) {
    co_await begin_on_pinned(*slot->conn, opening);
    co_return;
  }
  if (slot->conn) throw AppError(ErrorCode::TX_002, "A transaction is already active");
  std::optional<std::string> url;
  {
    // The URL is copied in its own block so that the mutex is released before the first co_await
    // below; a coroutine may resume on another thread, and a std::mutex must be unlocked by the
    // thread that locked it.
    std::lock_guard lock(state_mutex_);
    url = connection_url_;
  }
  if (!url) throw AppError(ErrorCode::CONN_008, "Not connected to database");
  ConnectTarget target = pg_connect_options(*url, config_);
  target.read_only = read_only_;
  const auto secrets = target.params.secrets();
  std::unique_ptr<PgConnection> conn;
  std::optional<PgError> failure;
  try {
    conn = co_await open_session(target, std::chrono::steady_clock::now() + config_.pool.acquire_timeout);
  } catch (const PgError& e) {
    failure = e;
  }
  if (failure) {
    throw AppError(ErrorCode::CONN_001,
                   "Failed to create transaction connection: " + mask_secrets(redact_secrets(failure->what()), secrets));
  }
  try {
    co_await conn->execute(opening);
  } catch (const PgError& e) {
    failure = e;
  }
  if (failure) throw driver_error(ErrorCode::TX_002, "Failed to begin transaction: ", *failure);
  // The connection is dropped (and anything it opened with it) unless the
  // statement left it inside a transaction.
  if (conn->transaction_status() != PQTRANS_INTRANS) {
    throw AppError(ErrorCode::TX_002, "Failed to begin transaction: the statement did not open one");
  }
  auto ctx = current_pool();
  // With no pool there is no catalog to share, so the transaction starts with an empty cache of
  // its own.
  slot->catalog = ctx ? ctx->catalog : std::make_shared<CatalogCache>();
  slot->conn = std::move(conn);
}

Task<void> PostgresProvider::commit_transaction() const {
  auto slot = transaction_;
  auto guard = co_await slot->acquire();
  if (slot->pinned) {
    co_await end_on_pinned(*slot->conn, true);
    co_return;
  }
  // The slot is empty from here on, whatever the outcome.
  std::unique_ptr<PgConnection> conn = std::move(slot->conn);
  slot->catalog.reset();
  if (!conn) throw AppError(ErrorCode::TX_005, "No active transaction");
  // A transaction that a failed statement aborted cannot commit: the
  // server answers COMMIT with ROLLBACK and all its work is lost.
  const bool aborted = conn->transaction_status() == PQTRANS_INERROR;
  std::optional<PgError> failure;
  ExecOutcome outcome;
  try {
    outcome = co_await conn->execute("COMMIT");
  } catch (const PgError& e) {
    failure = e;
  }
  // A failed COMMIT cannot be retried: the slot is already empty and the local connection goes
  // away with this call, so a second commit gets TX_005.
  if (failure) throw driver_error(ErrorCode::TX_003, "Failed to commit transaction: ", *failure);
  if (aborted || outcome.command_tag == "ROLLBACK") {
    throw AppError(ErrorCode::TX_003,
                   "Failed to commit transaction: the transaction was aborted by an earlier error and has been "
                   "rolled back; none of its changes were saved");
  }
}

Task<void> PostgresProvider::rollback_transaction() const {
  auto slot = transaction_;
  auto guard = co_await slot->acquire();
  if (slot->pinned) {
    co_await end_on_pinned(*slot->conn, false);
    co_return;
  }
  // Emptied before ROLLBACK is sent, so even a failing one frees the slot for a new transaction;
  // the server discards uncommitted work when the connection closes.
  std::unique_ptr<PgConnection> conn = std::move(slot->conn);
  slot->catalog.reset();
  if (!conn) throw AppError(ErrorCode::TX_005, "No active transaction");
  std::optional<PgError> failure;
  try {
    co_await conn->execute("ROLLBACK");
  } catch (const PgError& e) {
    failure = e;
  }
  if (failure) throw driver_error(ErrorCode::TX_004, "Failed to rollback transaction: ", *failure);
}

Task<bool> PostgresProvider::transaction_state() const {
  auto slot = transaction_;
  auto guard = co_await slot->acquire();
  // Unknown: the connection is gone (the server closed it), and the
  // transaction with it.
  if (slot->pinned) {
    const auto status = slot->conn->transaction_status();
    // An aborted transaction still counts as open, since it needs a rollback.
    co_return status != PQTRANS_IDLE && status != PQTRANS_UNKNOWN;
  }
  // Without pinning, holding a connection is what marks a transaction, so an idle status still
  // answers true here; transaction_turn reports that case as Ended.
  co_return slot->conn != nullptr && slot->conn->transaction_status() != PQTRANS_UNKNOWN;
}

// Only reads the slot: after Ended, a dedicated connection remains there until commit_transaction
// or rollback_transaction takes it out.
Task<domain::ports::TransactionTurn> PostgresProvider::transaction_turn() const {
  auto slot = transaction_;
  auto guard = co_await slot->acquire();
  if (!slot->conn) co_return domain::ports::TransactionTurn::Kept;
  // A typed ABORT, or the server gone: out of the transaction.
  const auto status = slot->conn->transaction_status();
  if (status == PQTRANS_IDLE || status == PQTRANS_UNKNOWN) co_return domain::ports::TransactionTurn::Ended;
  co_return domain::ports::TransactionTurn::Kept;
}

}  // namespace korvanest::providers::database::postgres
