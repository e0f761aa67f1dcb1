/*
 * Runs a list of statements inside one transaction of its own and reports the outcome as a value,
 * which can also be written as JSON. After the option count is checked, a transaction is opened,
 * the statements run in order on its target, and the batch is committed or rolled back. Two shared
 * records, the number of statements sent and the results of those that succeeded, outlive a
 * failure and let the error path work out what the server kept despite the rollback.
 */
#include "services/database/batch.hpp"

#include "sql/implicit_commit.hpp"
#include "services/database/own_transaction.hpp"
#include "services/database/read_only_guard.hpp"

namespace korvanest::services::database {
namespace {

namespace sql = korvanest::sql;

// "statement 2", "statements 1 to 3".
std::string statements_named(std::size_t first, std::size_t last) {
  if (first == last) return "statement " + std::to_string(first);
  return "statements " + std::to_string(first) + " to " + std::to_string(last);
}

// What the server kept of a batch that failed after `ran` statements had
// been sent, `succeeded` of them without error: MariaDB/MySQL commit the
// open transaction before DDL and the like (and after it), and cannot undo
// what was written to a non-transactional table. Empty when the rollback
// undid everything.
std::string kept_after_failure(const std::vector<std::string>& statements, std::size_t ran, std::size_t succeeded,
                               domain::ports::ParserDialect dialect, bool undone) {
  std::string out;
  std::size_t committed = 0;  // statements 1 .. committed stay committed
  if (dialect == domain::ports::ParserDialect::Mysql) {
    // Searches backwards, since the last committing statement sent also covers everything before
    // it. With 3 sent and 2 succeeded, a failed DDL as statement 3 gives committed = 2; a DDL that
    // ran as statement 2 gives 2 as well.
    for (std::size_t i = ran; i > 0; --i) {
      if (!sql::causes_implicit_commit(statements[i - 1], sql::SqlDialect::Mysql)) continue;
      // One that ran commits itself too; one that failed, what came before it.
      committed = i <= succeeded ? i : i - 1;
      // Zero happens when the very first statement is the committing one and fails: nothing came
      // before it, so there is nothing to report.
      if (committed > 0) {
        out = "Not rolled back: statement " + std::to_string(i) +
              " makes MariaDB/MySQL commit the open transaction, so " + statements_named(1, committed) +
              (committed == 1 ? " was committed and stays." : " were committed and stay.");
      }
      break;
    }
  }
  // Covers just the statements after the last implicit commit, as the earlier ones are already
  // reported. With committed = 2 and ran = 4 it names statements 3 to 4.
  if (!undone && ran > committed) {
    if (!out.empty()) out += ' ';
    out += "The server could not undo every change of " + statements_named(committed + 1, ran) +
           ": a table changed there uses a non-transactional engine (such as MyISAM or Aria), and those changes "
           "stay.";
  }
  return out;
}

}  // namespace

std::string serialize_batch_result(const TransactionBatchResult& result) {
  std::string out = "{\"success\":";
  out += result.success ? "true" : "false";
  out += ",\"results\":[";
  for (std::size_t i = 0; i < result.results.size(); ++i) {
    if (i) out += ',';
    domain::write_query_result_json(out, result.results[i]);
  }
  out += "],\"error\":";
  if (result.error) domain::append_json_string(out, *result.error);
  else out += "null";
  // These two members appear only for a failed batch, so readers must not expect them after a
  // success.
  if (!result.success) {
    out += ",\"rolledBack\":";
    out += result.rolled_back ? "true" : "false";
    out += ",\"kept\":";
    if (result.kept) domain::append_json_string(out, *result.kept);
    else out += "null";
  }
  out += '}';
  return out;
}

Task<TransactionBatchResult> execute_in_transaction(DatabaseService& service, std::string connection_id,
                                                    std::vector<std::string> statements,
                                                    std::optional<std::string> database, bool save_to_history,
                                                    std::optional<std::string> tab_id,
                                                    std::vector<BatchStatementOptions> per_statement,
                                                    std::optional<std::uint64_t> expected_rows) {
  TransactionBatchResult out;
  if (statements.empty()) co_return out;
  // An empty list means no options at all. Otherwise there must be one entry per statement,
  // because the loop below indexes both lists with the same i.
  if (!per_statement.empty() && per_statement.size() != statements.size()) {
    out.success = false;
    out.error = AppError(ErrorCode::VALID_001, "statement options: " + std::to_string(per_statement.size()) +
                                                   " entries for " + std::to_string(statements.size()) + " queries")
                    .what();
    co_return out;
  }
  // Shared with the body, so that both records are still readable here after it has thrown.
  auto results = std::make_shared<std::vector<QueryResult>>();
  auto ran = std::make_shared<std::size_t>(0);  // statements sent to the server
  std::function<Task<int>(ExecutionTarget)> body = [&service, connection_id, statements, database, save_to_history,
                                                    tab_id, results, per_statement, expected_rows,
                                                    ran](ExecutionTarget target) -> Task<int> {
    // Staged edits on a read-only connection are refused as a whole before
    // the first one is sent.
    for (const auto& statement : statements) {
      // One statement that is not read-only is enough to ask for the check, so the loop stops
      // there. A purely reading batch never asks.
      if (!target.immediate().classify_statement(statement).read_only) {
        co_await refuse_when_read_only(service, connection_id, "Changing data");
        break;
      }
    }
    for (std::size_t i = 0; i < statements.size(); ++i) {
      const std::string& statement = statements[i];
      // A COMMIT in the list would end the surrounding transaction and leave nothing to roll back.
      // The throw comes before the statement is counted as sent, but earlier ones have already run
      // and are rolled back.
      if (target.immediate().classify_statement(statement).kind == domain::StatementKind::Tcl) {
        throw AppError(ErrorCode::VALID_001,
                       "Transaction control statements cannot run in a batch, which runs in a transaction of its "
                       "own: " + statement);
      }
      ExecuteOptions options;
      options.database = database;
      options.tab_id = tab_id;
      options.save_to_history = save_to_history;
      options.user_authored = true;
      if (!per_statement.empty()) {
        options.params = per_statement[i].params;
        options.table_context = per_statement[i].table_context;
      }
      // Counted before the call, so a statement that fails still counts as sent. The results grow
      // only after success, so on failure the count can be one ahead of them.
      ++*ran;
      auto result = co_await service.execute_on(target, connection_id, statement, std::move(options));
      // Throwing here rolls the whole batch back. With 1 expected and 0 found, the first statement
      // fails with "0 rows matched statement 1 where exactly 1 was expected".
      if (expected_rows && result.total_rows != *expected_rows) {
        throw AppError(ErrorCode::QUERY_004, std::to_string(result.total_rows) + " rows matched statement " +
                                                 std::to_string(i + 1) + " where exactly " +
                                                 std::to_string(*expected_rows) + " was expected");
      }
      results->push_back(std::move(result));
    }
    co_return 0;
  };
  std::optional<OwnTransaction> transaction;
  bool undone = true;
  try {
    transaction = co_await open_own_transaction(service, connection_id);
    std::exception_ptr failure;
    try {
      co_await body(transaction->target);
    } catch (...) {
      // C++ does not allow co_await inside a catch handler, so the exception is kept and the
      // rollback runs after the handler has ended.
      failure = std::current_exception();
    }
    if (failure) {
      undone = co_await rollback_own_transaction(*transaction);
      // Passes the original error on to the outer handler, which builds the failed result.
      std::rethrow_exception(failure);
    }
    co_await commit_own_transaction(*transaction);
  } catch (const std::exception& e) {
    out.success = false;
    out.error = e.what();
    out.rolled_back = true;
    // If opening failed there is no transaction to take the dialect from, and if nothing was sent
    // the server can have kept nothing.
    if (transaction && *ran > 0) {
      const std::string kept =
          kept_after_failure(statements, *ran, results->size(), transaction->dialect, undone);
      if (!kept.empty()) {
        out.rolled_back = false;
        out.kept = kept;
        *out.error += " " + kept;
      }
    }
  }
  // After a failure this still holds the results of the statements that succeeded before it, even
  // when their changes were rolled back.
  out.results = std::move(*results);
  co_return out;
}

}  // namespace korvanest::services::database
