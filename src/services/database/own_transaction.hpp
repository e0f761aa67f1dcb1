// Work that must succeed or change nothing: a statement batch, a row edit
// that must touch exactly one row, an analysed statement that must leave no
// trace. It runs in a transaction of its own:
// - normally on a private provider over the connection's pool (BEGIN ...
//   COMMIT on a session of its own), so that other commands on the same
//   connection never run inside it;
// - on engines without such a provider, on the connection's provider itself;
// - when the connection's provider already holds an open transaction (a
//   session's), inside it under a savepoint, so that it sees the session's
//   uncommitted rows and does not wait on the session's locks.
// Any failure of the work rolls back what it did.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "services/database/service.hpp"

namespace korvanest::services::database {

struct OwnTransaction {
  ExecutionTarget target;
  enum class Mode { Private, Provider, Savepoint } mode = Mode::Private;
  domain::ports::ParserDialect dialect = domain::ports::ParserDialect::None;
};

// The statement of one savepoint step ("open", "undo", "keep") under the
// name; empty where the engine has none (SQL Server has no release).
std::string savepoint_sql(domain::ports::ParserDialect dialect, std::string_view name, std::string_view step);

Task<OwnTransaction> open_own_transaction(DatabaseService& service, std::string connection_id);
// Commits (or releases the savepoint); a failure is thrown.
Task<void> commit_own_transaction(OwnTransaction transaction);
// Rolls back (to the savepoint); never fails. False when the server says
// it kept changes it cannot undo (tables of a non-transactional engine).
Task<bool> rollback_own_transaction(OwnTransaction transaction);

template <class T>
Task<T> run_in_own_transaction(DatabaseService& service, std::string connection_id,
                               std::function<Task<T>(ExecutionTarget)> body, bool keep = true) {
  auto transaction = co_await open_own_transaction(service, std::move(connection_id));
  std::optional<T> value;
  std::exception_ptr error;
  try {
    auto work = body(transaction.target);
    value = co_await std::move(work);
  } catch (...) {
    error = std::current_exception();
  }
  if (error || !keep) {
    co_await rollback_own_transaction(transaction);
    if (error) std::rethrow_exception(error);
  } else {
    co_await commit_own_transaction(transaction);
  }
  co_return std::move(*value);
}

}  // namespace korvanest::services::database
