// A command's work registered under its query id for as long as it runs:
// listed by db_queries_list_active, stopped by db_queries_cancel.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "domain/execute_options.hpp"
#include "services/database/cancellable.hpp"
#include "services/database/service.hpp"

namespace korvanest::services::database {

// Asks the connection's live provider (if any) to cancel the statement it
// runs under the query id. Errors are thrown to the caller.
Task<void> cancel_on_server(std::shared_ptr<providers::database::ConnectionPoolManager> pool,
                            std::string connection_id, std::string query_id);

// Registers, races the work against the entry's signal, and unregisters
// whatever the outcome.
template <class T>
Task<T> run_tracked(DatabaseService& service, std::string query_id, std::string connection_id,
                    domain::SharedText session_id, std::string statement,
                    std::function<Task<T>(CancellationSignal)> make_work, std::function<void()> on_signal = {}) {
  // Named first: a temporary inside a co_await expression is not safe with GCC 12.
  domain::SharedText tracked_id = domain::make_shared_text(query_id);
  domain::SharedText tracked_connection = domain::make_shared_text(connection_id);
  auto signal = co_await service.tracker().register_tracked_query(std::move(statement), std::move(tracked_id),
                                                                  std::move(tracked_connection),
                                                                  std::move(session_id));
  std::function<Task<void>()> resend = [pool = service.pool_ptr(), connection_id, query_id]() -> Task<void> {
    co_await cancel_on_server(pool, connection_id, query_id);
  };
  std::optional<T> value;
  std::exception_ptr error;
  try {
    auto work = make_work(signal);
    value = co_await race_cancellation<T>(std::move(work), signal, std::move(resend), std::move(on_signal));
  } catch (...) {
    error = std::current_exception();
  }
  co_await service.tracker().unregister_tracked_query(query_id);
  if (error) std::rethrow_exception(error);
  co_return std::move(*value);
}

}  // namespace korvanest::services::database
