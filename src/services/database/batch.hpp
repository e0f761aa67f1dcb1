// A list of statements run one after another on one connection, all or
// nothing: inside a transaction of its own, rolled back at the first
// failure, committed when every statement succeeded. Where the server
// cannot take everything back (MariaDB/MySQL: DDL's implicit commit, a
// non-transactional table), the failed answer says what stays.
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
  std::optional<std::string> error;  // the text form of the first failure, with `kept` after it
  // A failed batch: whether the server undid everything it ran. Not so on
  // MariaDB/MySQL after a statement that commits implicitly (DDL) or a write
  // to a non-transactional table; `kept` then says what stays.
  bool rolled_back = false;
  std::optional<std::string> kept;
};

// {"success":..,"results":[..],"error":text or null}, and when it failed
// "rolledBack":.., "kept":text or null.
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
