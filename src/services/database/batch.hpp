// A list of statements run one after another on one connection, all or
// nothing: inside a transaction of its own, rolled back at the first
// failure, committed when every statement succeeded.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "domain/query_result.hpp"
#include "services/database/service.hpp"

namespace korvanest::services::database {

struct TransactionBatchResult {
  bool success = true;
  std::vector<QueryResult> results;  // of the statements that ran, in order
  std::optional<std::string> error;  // the text form of the first failure
};

// {"success":..,"results":[..],"error":text or null}
std::string serialize_batch_result(const TransactionBatchResult& result);

// Never fails: every failure (the connection, a statement, the commit) is
// reported through `success` false and `error`. Transaction control
// statements are refused, since a COMMIT inside would end the batch's own
// transaction half way.
//
// Grid commits give each statement its bound values and table (`per_statement`,
// aligned with `statements`; only params and table_context are taken) and
// the number of rows each must change (`expected_rows`): any other count
// fails the batch, so nothing of it stays.
struct BatchStatementOptions {
  std::vector<domain::QueryParamInput> params;
  std::optional<domain::TableContext> table_context;
};
Task<TransactionBatchResult> execute_in_transaction(DatabaseService& service, std::string connection_id,
                                                    std::vector<std::string> statements,
                                                    std::optional<std::string> database, bool save_to_history,
                                                    std::optional<std::string> tab_id,
                                                    std::vector<BatchStatementOptions> per_statement = {},
                                                    std::optional<std::uint64_t> expected_rows = std::nullopt);

}  // namespace korvanest::services::database
