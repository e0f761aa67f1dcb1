/*
 * Fetches plans through the connection's pooled provider. The plain and the isolated form borrow
 * shared access themselves, while the measured form really runs the statement and therefore hands
 * its work to run_in_own_transaction.
 */
#include "services/database/explain.hpp"

#include "services/database/own_transaction.hpp"

namespace korvanest::services::database {

Task<domain::ExplainResult> explain_query(DatabaseService& service, std::string connection_id, std::string sql) {
  auto handle = co_await service.pool().get_connection_provider(std::move(connection_id));
  auto access = co_await handle->shared();
  co_return co_await access->explain(std::move(sql));
}

Task<domain::ExplainResult> explain_query_isolated(DatabaseService& service, std::string connection_id, std::string sql,
                                                   std::chrono::milliseconds time_limit) {
  auto handle = co_await service.pool().get_connection_provider(connection_id);
  // C++ does not allow co_await inside a catch block, so the error is carried out and the liveness
  // check awaited afterwards. By then the shared access, local to the try block, has been
  // released.
  std::optional<AppError> failure;
  try {
    auto access = co_await handle->shared();
    co_return co_await access->explain_isolated(std::move(sql), time_limit);
  } catch (const AppError& e) {
    failure = e;
  }
  throw co_await service.probe_liveness_on_error(std::move(connection_id), std::move(*failure));
}

Task<domain::ExplainResult> explain_analyze_query(DatabaseService& service, std::string connection_id,
                                                  std::string sql) {
  auto handle = co_await service.pool().get_connection_provider(connection_id);
  // Checked before the transaction is opened, so a refused statement never reaches the server.
  if (!handle->immediate().classify_statement(sql).read_only) {
    throw AppError(ErrorCode::RES_003, std::string(kAnalyzeReadOnlyMessage));
  }
  std::function<Task<domain::ExplainResult>(ExecutionTarget)> body =
      [sql](ExecutionTarget target) -> Task<domain::ExplainResult> {
    // Access comes from the target handed in, not from the handle above, so that the statement
    // runs within the transaction being rolled back.
    auto access = co_await target.access();
    co_return co_await access->explain_analyze(sql);
  };
  co_return co_await run_in_own_transaction<domain::ExplainResult>(service, std::move(connection_id),
                                                                   std::move(body), /*keep=*/false);
}

}  // namespace korvanest::services::database
