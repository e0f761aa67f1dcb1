/*
 * Opens, commits and rolls back a transaction for work that has to stand or fall as a whole.
 * Opening chooses the session: a fork over the connection's pool where the provider can make one,
 * otherwise the provider itself, and TX_001 when a transaction is already open there. The
 * OwnTransaction it returns carries that choice, and commit or rollback must be given the same one
 * to reach the session that began the work.
 */
#include "services/database/own_transaction.hpp"

namespace korvanest::services::database {
namespace {

using domain::ports::ParserDialect;

constexpr const char* kSavepoint = "korvanest_own_work";

// An empty statement ends here before access is taken, so callers can pass on what savepoint_sql
// gives for a step the engine lacks.
Task<void> run_control(const ExecutionTarget& target, std::string statement) {
  if (statement.empty()) co_return;
  auto access = co_await target.access();
  std::vector<domain::DbValue> no_values;
  co_await access->execute_write(std::move(statement), std::move(no_values));
}

}  // namespace

// A step other than "open" and "undo" counts as the release. The name goes in unquoted, so it must
// be a plain identifier: "undo" with "a" gives ROLLBACK TRANSACTION a for Mssql and ROLLBACK TO
// SAVEPOINT a elsewhere.
std::string savepoint_sql(ParserDialect dialect, std::string_view name_text, std::string_view step) {
  const std::string name(name_text);
  if (dialect == ParserDialect::Mssql) {
    if (step == "open") return "SAVE TRANSACTION " + name;
    if (step == "undo") return "ROLLBACK TRANSACTION " + name;
    return {};  // SQL Server has no release
  }
  if (step == "open") return "SAVEPOINT " + name;
  if (step == "undo") return "ROLLBACK TO SAVEPOINT " + name;
  return "RELEASE SAVEPOINT " + name;
}

Task<OwnTransaction> open_own_transaction(DatabaseService& service, std::string connection_id) {
  auto handle = co_await service.pool().get_connection_provider(connection_id);
  OwnTransaction out;
  out.target.handle = handle;
  out.dialect = handle->immediate().sql_dialect();
  // Declared outside the block because it must outlive the access taken there, which is given up
  // before a transaction begins.
  std::shared_ptr<DatabaseProvider> fork;
  {
    auto access = co_await handle->shared();
    if (co_await access->transaction_state()) {
      out.mode = OwnTransaction::Mode::Savepoint;
    } else {
      // A null fork is no error: it selects Provider mode.
      fork = access->fork_with_shared_pool();
      out.mode = fork ? OwnTransaction::Mode::Private : OwnTransaction::Mode::Provider;
    }
  }
  switch (out.mode) {
    case OwnTransaction::Mode::Savepoint:
      // The open transaction belongs to someone else (a session on an engine
      // without a second connection): this work must not run inside it,
      // where its rollback would silently undo it.
      throw AppError::from_code(ErrorCode::TX_001);
    case OwnTransaction::Mode::Private:
      // Pinned in the target so that the body, the commit and the rollback all reach the session
      // that begins here. If the begin throws, the caller gets no OwnTransaction and has nothing
      // to roll back.
      out.target.pinned = fork;
      co_await fork->begin_transaction();
      break;
    case OwnTransaction::Mode::Provider: {
      auto access = co_await handle->shared();
      co_await access->begin_transaction();
      break;
    }
  }
  co_return out;
}

Task<void> commit_own_transaction(OwnTransaction transaction) {
  if (transaction.mode == OwnTransaction::Mode::Savepoint) {
    auto statement = savepoint_sql(transaction.dialect, kSavepoint, "keep");
    co_await run_control(transaction.target, std::move(statement));
    co_return;
  }
  auto access = co_await transaction.target.access();
  co_await access->commit_transaction();
}

// Only the provider's own report turns the result false; a rollback that throws leaves it true.
// The transaction is taken by value, so the coroutine holds the handle and the fork until it ends.
Task<bool> rollback_own_transaction(OwnTransaction transaction) {
  bool whole = true;
  try {
    if (transaction.mode == OwnTransaction::Mode::Savepoint) {
      auto undo = savepoint_sql(transaction.dialect, kSavepoint, "undo");
      co_await run_control(transaction.target, std::move(undo));
      auto release = savepoint_sql(transaction.dialect, kSavepoint, "keep");
      co_await run_control(transaction.target, std::move(release));
    } else {
      auto access = co_await transaction.target.access();
      whole = co_await access->rollback_transaction_undoing_all();
    }
  } catch (const std::exception&) {
    // A private session that cannot roll back is closed with its provider,
    // and the server rolls back what it held.
  }
  co_return whole;
}

}  // namespace korvanest::services::database
