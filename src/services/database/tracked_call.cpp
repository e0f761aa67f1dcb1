/*
 * Passes a cancel request for one query id to the connection's provider, under shared access, and
 * quietly does nothing without a live provider.
 */
#include "services/database/tracked_call.hpp"

namespace korvanest::services::database {

Task<void> cancel_on_server(std::shared_ptr<providers::database::ConnectionPoolManager> pool,
                            std::string connection_id, std::string query_id) {
  auto handle = pool->find_provider(connection_id);
  if (!handle) co_return;
  auto access = co_await (*handle)->shared();
  co_await access->cancel_query(std::move(query_id));
}

}  // namespace korvanest::services::database
