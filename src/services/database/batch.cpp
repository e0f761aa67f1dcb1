#include "services/database/batch.hpp"

#include "services/database/own_transaction.hpp"
#include "services/database/read_only_guard.hpp"

namespace korvanest::services::database {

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
  if (!per_statement.empty() && per_statement.size() != statements.size()) {
    out.success = false;
    out.error = AppError(ErrorCode::VALID_001, "statement options: " + std::to_string(per_statement.size()) +
                                                   " entries for " + std::to_string(statements.size()) + " queries")
                    .what();
    co_return out;
  }
  auto results = std::make_shared<std::vector<QueryResult>>();
  std::function<Task<int>(ExecutionTarget)> body = [&service, connection_id, statements, database, save_to_history,
                                                    tab_id, results, per_statement,
                                                    expected_rows](ExecutionTarget target) -> Task<int> {
    // Staged edits on a read-only connection are refused as a whole before
    // the first one is sent.
    for (const auto& statement : statements) {
      if (!target.immediate().classify_statement(statement).read_only) {
        co_await refuse_when_read_only(service, connection_id, "Changing data");
        break;
      }
    }
    for (std::size_t i = 0; i < statements.size(); ++i) {
      const std::string& statement = statements[i];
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
      auto result = co_await service.execute_on(target, connection_id, statement, std::move(options));
      if (expected_rows && result.total_rows != *expected_rows) {
        throw AppError(ErrorCode::QUERY_004, std::to_string(result.total_rows) + " rows matched statement " +
                                                 std::to_string(i + 1) + " where exactly " +
                                                 std::to_string(*expected_rows) + " was expected");
      }
      results->push_back(std::move(result));
    }
    co_return 0;
  };
  try {
    co_await run_in_own_transaction<int>(service, connection_id, std::move(body));
  } catch (const std::exception& e) {
    out.success = false;
    out.error = e.what();
  }
  out.results = std::move(*results);
  co_return out;
}

}  // namespace korvanest::services::database
